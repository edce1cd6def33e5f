#include "core/counter_event.h"

#include "core/mail_box.h"

#include <chrono>
#include <cmath>

namespace {
const char* const kCounterEventSource = "SCounterEvent";
}  // namespace

SCounterEvent::SCounterEvent() { SetCount(0); }

void SCounterEvent::FollowCount() {
  if (count_.load() == 0)
    event_.Set();
  else
    event_.Reset();
}

void SCounterEvent::Increment() {
  std::lock_guard lock(lock_);
  ++count_;
  if (counting_) FollowCount();
}

void SCounterEvent::Decrement() {
  bool below = false;
  {
    std::lock_guard lock(lock_);
    const int32_t c = --count_;
    if (counting_) {
      if (c < 0)
        below = true;
      else
        FollowCount();
    }
  }
  // Logged outside the lock: the log's owner may take locks of its own.
  if (below)
    SMailBox::Printf(Log ? Log : ServerLog, kCounterEventSource, mlWarning, "Counter below 0");
}

void SCounterEvent::SetCount(int32_t value) {
  std::lock_guard lock(lock_);
  count_ = value;
  if (counting_) FollowCount();
}

void SCounterEvent::Release() {
  std::lock_guard lock(lock_);
  event_.Set();
  counting_ = false;
}

void SCounterEvent::Resume() {
  std::lock_guard lock(lock_);
  counting_ = true;
  FollowCount();
}

bool SCounterEvent::IsCounting() const {
  std::lock_guard lock(lock_);
  return counting_;
}

int SCounterEvent::Wait(uint32_t ms) { return event_.WaitMs(ms) ? kWaitSignalled : kWaitTimeout; }

int64_t SCounterEvent::CounterNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t SCounterEvent::CounterFrequency() { return 1000000000; }

void SCounterEvent::ExtendDeadline(long double seconds) {
  std::lock_guard lock(lock_);
  const long double candidate =
      std::trunc(seconds * static_cast<long double>(CounterFrequency()) + static_cast<long double>(CounterNow()));
  // A value outside int64 (or not a number) would be undefined to convert.
  constexpr long double kMax = 9.2e18L;
  if (!(candidate > -kMax && candidate < kMax)) return;
  const auto c = static_cast<int64_t>(candidate);
  if (hasDeadline_.load()) {
    if (c > deadline_.load()) deadline_.store(c);
  } else {
    deadline_.store(c);
    hasDeadline_.store(true);
  }
}

void SCounterEvent::ClearDeadline() {
  std::lock_guard lock(lock_);
  hasDeadline_.store(false);
}
