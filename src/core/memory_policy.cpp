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
  // One arena: the top of any other never goes back (glibc trims another
  // arena's top only past M_TRIM_THRESHOLD, which its 64 MiB heaps never
  // reach, and malloc_trim leaves it), and a chat flood's 140 MB stayed in
  // three of them. The threads' caches of small blocks keep the readers
  // from meeting on the arena's lock for most allocations.
  std::call_once(once, [] { mallopt(M_ARENA_MAX, 1); });
}

void ReturnFreedMemory() { malloc_trim(0); }

std::size_t FreeHeapBytes() { return mallinfo2().fordblks; }
