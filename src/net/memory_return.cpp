#include "net/memory_return.h"

#include <algorithm>

bool SMemoryReturn::Due(const SLook& look) {
  if (!started_) {
    // What came before the first look is nothing this object saw go.
    started_ = true;
    receivedAt_ = receivedLastTick_ = look.received;
    last_ = look.now - kPeriod;
  }
  queuedPeak_ = std::max(queuedPeak_, look.queued);
  const bool gone = look.disconnects != disconnectsAt_;
  const bool drained = queuedPeak_ - look.queued >= kMuch;
  const bool burstEnded =
      look.received - receivedAt_ >= kMuch && look.received - receivedLastTick_ < kQuiet;
  receivedLastTick_ = look.received;
  if (!(gone || drained || burstEnded) || look.now - last_ < kPeriod || look.runActive)
    return false;
  last_ = look.now;
  disconnectsAt_ = look.disconnects;
  queuedPeak_ = look.queued;
  receivedAt_ = look.received;
  return true;
}
