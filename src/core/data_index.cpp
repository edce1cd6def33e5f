/*
 * Appends destinations to an index's list and finds them by position; the references and pointers
 * handed out lead into the vector, so a later AddDest may invalidate them.
 */
#include "core/data_index.h"

SStreamDest& SDataIndex::AddDest(int32_t dataSet, double destScale) {
  SStreamDest& dest = dests.emplace_back();
  dest.dataSet = dataSet;
  dest.scale = destScale;
  return dest;
}

SStreamDest* SDataIndex::GetDest(int32_t n) {
  return n >= 0 && static_cast<std::size_t>(n) < dests.size() ? &dests[static_cast<std::size_t>(n)]
                                                              : nullptr;
}

const SStreamDest* SDataIndex::GetDest(int32_t n) const {
  return const_cast<SDataIndex*>(this)->GetDest(n);
}
