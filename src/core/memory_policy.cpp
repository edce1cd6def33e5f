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

void BoundMallocArenas() {
  static std::once_flag once;
  // Four arenas (a value of ours) keep the readers from waiting on one
  // another's allocations.
  std::call_once(once, [] { mallopt(M_ARENA_MAX, 4); });
}

void ReturnFreedMemory() { malloc_trim(0); }
