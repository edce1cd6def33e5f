/*
 * Keeps a count of outstanding jobs and drives an event from it. Each change of the count or of
 * the counting switch runs inside Event::Update, so the signal and the count move together.
 * Release overrides the count until Resume derives the signal from it again. The deadline is
 * separate state under its own mutex.
 */
#include "core/counter_event.h"

#include "core/mail_box.h"

#include <chrono>
#include <cmath>

namespace {
const char* const kCounterEventSource = "SCounterEvent";
}  // namespace

SCounterEvent::SCounterEvent() { SetCount(0); }

void SCounterEvent::Increment() {
  event_.Update([this](bool& signalled) {
    const int32_t c = ++count_;
    // With counting off the count still moves, but the signal stays as it is.
    if (counting_) signalled = c == 0;
  });
}

void SCounterEvent::Decrement() {
  bool below = false;
  event_.Update([&](bool& signalled) {
    const int32_t c = --count_;
    if (!counting_) return;
    if (c < 0)
      below = true;
    else
      signalled = c == 0;
  });
  // Logged outside the lock: the log's owner may take locks of its own.
  if (below)
    SMailBox::Printf(Log ? Log : ServerLog, kCounterEventSource, mlWarning, "Counter below 0");
}

void SCounterEvent::SetCount(int32_t value) {
  event_.Update([&](bool& signalled) {
    count_ = value;
    if (counting_) signalled = value == 0;
  });
}

void SCounterEvent::Release() {
  event_.Update([this](bool& signalled) {
    signalled = true;
    counting_ = false;
  });
}

void SCounterEvent::Resume() {
  event_.Update([this](bool& signalled) {
    counting_ = true;
    // Changes made while released were counted, so a count of 2 clears the event here.
    signalled = count_.load() == 0;
  });
}

bool SCounterEvent::IsCounting() const {
  return event_.Inspect([this] { return counting_; });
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
  // The negated range test also catches NaN, which fails both comparisons.
  if (!(candidate > -kMax && candidate < kMax)) return;
  const auto c = static_cast<int64_t>(candidate);
  if (hasDeadline_.load()) {
    if (c > deadline_.load()) deadline_.store(c);
  } else {
    deadline_.store(c);
    // Stored after the value, so a reader that sees the flag without the lock finds the new
    // deadline.
    hasDeadline_.store(true);
  }
}

void SCounterEvent::ClearDeadline() {
  std::lock_guard lock(lock_);
  hasDeadline_.store(false);
}
