#include "core/counter_event.h"

#include "core/mail_box.h"
#include "core/spin_wait.h"

#include <chrono>
#include <cmath>

namespace {
const char* const kCounterEventSource = "SCounterEvent";
}  // namespace

SCounterEvent::SCounterEvent() { SetCount(0); }

void SCounterEvent::Signal(bool set) {
  set_ = set;
  flag_.store(set, std::memory_order_release);
}

bool SCounterEvent::FollowCount() {
  Signal(count_.load() == 0);
  return set_;
}

void SCounterEvent::Increment() {
  bool set = false;
  {
    std::lock_guard lock(lock_);
    ++count_;
    if (counting_) set = FollowCount();
  }
  if (set) signalled_.notify_all();
}

void SCounterEvent::Decrement() {
  bool below = false;
  bool set = false;
  {
    std::lock_guard lock(lock_);
    const int32_t c = --count_;
    if (counting_) {
      if (c < 0)
        below = true;
      else
        set = FollowCount();
    }
  }
  if (set) signalled_.notify_all();
  // Logged outside the lock: the log's owner may take locks of its own.
  if (below)
    SMailBox::Printf(Log ? Log : ServerLog, kCounterEventSource, mlWarning, "Counter below 0");
}

void SCounterEvent::SetCount(int32_t value) {
  bool set = false;
  {
    std::lock_guard lock(lock_);
    count_ = value;
    if (counting_) set = FollowCount();
  }
  if (set) signalled_.notify_all();
}

void SCounterEvent::Release() {
  {
    std::lock_guard lock(lock_);
    Signal(true);
    counting_ = false;
  }
  signalled_.notify_all();
}

void SCounterEvent::Resume() {
  bool set = false;
  {
    std::lock_guard lock(lock_);
    counting_ = true;
    set = FollowCount();
  }
  if (set) signalled_.notify_all();
}

bool SCounterEvent::IsCounting() const {
  std::lock_guard lock(lock_);
  return counting_;
}

bool SCounterEvent::IsSet() const {
  std::lock_guard lock(lock_);
  return set_;
}

int SCounterEvent::Wait(uint32_t ms) {
  if (ms != 0 && SpinUntil([this] { return flag_.load(std::memory_order_acquire); }))
    return kWaitSignalled;
  std::unique_lock lock(lock_);
  const auto isSet = [this] { return set_; };
  if (ms == kInfinite) {
    signalled_.wait(lock, isSet);
    return kWaitSignalled;
  }
  return signalled_.wait_for(lock, std::chrono::milliseconds(ms), isSet) ? kWaitSignalled
                                                                         : kWaitTimeout;
}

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
