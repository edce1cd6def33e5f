#include "core/memory_policy.h"

#include <malloc.h>

#include <mutex>

void KeepFreedMemoryForReuse() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Up to 64 MiB of free memory at the heap's top is kept; allocations
    // up to 4 MiB come from the heap (larger ones are mapped and returned
    // when freed).
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
  });
}
