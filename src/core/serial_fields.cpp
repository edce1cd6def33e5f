/*
 * Reads one received item into a text, a string list or an integer; every check comes before the
 * assignment, so a refused item leaves the caller's value untouched.
 */
#include "core/serial_fields.h"

namespace serial_fields {

namespace {

// A packed list starts with its holder id and total length.
constexpr std::size_t kListHeadSize = 8;

}  // namespace

bool ReadText(const SSerialBlock& item, uint32_t cap, std::string& value) {
  if (cap != 0 && item.Bytes.size() > cap) return false;
  value = item.GetText();
  return true;
}

bool ReadTexts(const SSerialBlock& item, uint32_t cap, std::vector<std::string>& value) {
  if (item.Bytes.size() < kListHeadSize) return false;
  std::vector<std::string> texts;
  STCPIPSerialBlock::UnpackStrings(item, texts);
  if (cap != 0 && texts.size() > cap) return false;
  value = std::move(texts);
  return true;
}

// The 64-bit result holds both 32-bit ranges, so an unsigned 4294967295 does not turn into -1.
bool ReadInteger(const SSerialBlock& item, SFieldKind kind, uint32_t cap, int64_t& value) {
  if (kind == SFieldKind::kUInt) {
    uint32_t u = 0;
    if (!item.GetUInt(u) || (cap != 0 && u > cap)) return false;
    value = u;
    return true;
  }
  int32_t i = 0;
  // The sign is tested first because the cast turns -1 into 4294967295; without a cap, negative
  // values pass.
  if (!item.GetInt(i) || (cap != 0 && (i < 0 || static_cast<uint32_t>(i) > cap))) return false;
  value = i;
  return true;
}

}  // namespace serial_fields
