// Names shared by the sources of the server's TCP side (tcp_server*.cpp) and
// by nothing else.
#pragma once

#include <cstddef>
#include <memory>

#include "core/data_block.h"

namespace tcp_server_internal {

// What one queued block costs: the memory the block holds, and the queue's
// entry with the block's shared ownership (a queue's limit holds in bytes
// of memory, not in bytes on the wire).
inline std::size_t QueueCost(const SDataBlock& block) {
  constexpr std::size_t kEntry = sizeof(std::shared_ptr<const SDataBlock>) + 2 * sizeof(void*) + 16;
  return block.HeldBytes() + kEntry;
}

}  // namespace tcp_server_internal
