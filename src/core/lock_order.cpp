#include "core/lock_order.h"

#ifndef NDEBUG

#include <cstdio>
#include <cstdlib>

namespace lock_order {

namespace {

struct SHeld {
  const void* Lock;
  SLockRank Rank;
  const char* Name;
};

// Deeper nesting than this is itself a fault; the check then stops recording.
constexpr int kMaxHeld = 64;

struct SHeldLocks {
  SHeld Locks[kMaxHeld];
  int Count = 0;
};

thread_local SHeldLocks held;

bool Holds(const void* lock) {
  for (int i = 0; i < held.Count; ++i)
    if (held.Locks[i].Lock == lock) return true;
  return false;
}

}  // namespace

void Acquire(const void* lock, SLockRank rank, const char* name, bool check) {
  if (check && !Holds(lock)) {
    for (int i = 0; i < held.Count; ++i) {
      if (held.Locks[i].Rank > rank) {
        std::fprintf(stderr,
                     "Lock order inversion: %s (rank %u) taken while holding %s (rank %u)\n",
                     name ? name : "?", static_cast<unsigned>(rank),
                     held.Locks[i].Name ? held.Locks[i].Name : "?",
                     static_cast<unsigned>(held.Locks[i].Rank));
        std::abort();
      }
    }
  }
  if (held.Count < kMaxHeld) held.Locks[held.Count++] = {lock, rank, name};
}

void Release(const void* lock) {
  // The latest hold of that lock (a recursive one may be held several times).
  for (int i = held.Count - 1; i >= 0; --i) {
    if (held.Locks[i].Lock != lock) continue;
    for (int k = i; k + 1 < held.Count; ++k) held.Locks[k] = held.Locks[k + 1];
    --held.Count;
    return;
  }
}

}  // namespace lock_order

#endif
