#include "net/memory_return.h"

#include <algorithm>

bool SMemoryReturn::Due(const SLook& look) {
  if (!started_) {
    // What came before the first look is nothing this object saw go.
    started_ = true;
    receivedAt_ = receivedLastTick_ = look.received;
    last_ = lastHeap_ = look.now - kPeriod;
  }
  queuedPeak_ = std::max(queuedPeak_, look.queued);
  const bool quiet = look.received - receivedLastTick_ < kQuiet;
  receivedLastTick_ = look.received;
  if (look.runActive || look.now - last_ < kPeriod) return false;
  const bool gone = look.disconnects != disconnectsAt_;
  const bool drained = queuedPeak_ - look.queued >= kMuch;
  const bool burstEnded = look.received - receivedAt_ >= kMuch && quiet;
  if (!(gone || drained || burstEnded) && !(quiet && HeapHoldsMore(look))) return false;
  last_ = look.now;
  disconnectsAt_ = look.disconnects;
  queuedPeak_ = look.queued;
  receivedAt_ = look.received;
  return true;
}

bool SMemoryReturn::HeapHoldsMore(const SLook& look) {
  if (!look.heapFree || look.now - lastHeap_ < kPeriod) return false;
  lastHeap_ = look.now;
  const std::size_t free = look.heapFree();
  heapFreeLow_ = std::min(heapFreeLow_, free);
  if (free - heapFreeLow_ < kMoreFree) return false;
  // A return leaves the free blocks where they are (only their pages go).
  heapFreeLow_ = free;
  return true;
}
