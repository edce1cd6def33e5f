#pragma once
// A count of outstanding jobs with an event that is signalled exactly while
// the count is 0 (or while counting is off), and a deadline that devices can
// push later.
#include "core/event.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class SMailBox;

class SCounterEvent {
public:
  static constexpr int kWaitSignalled = 0;
  static constexpr int kWaitTimeout = 258;

  // Private to this process: nothing is shared with another instance.
  SCounterEvent();
  SCounterEvent(const SCounterEvent&) = delete;
  SCounterEvent& operator=(const SCounterEvent&) = delete;

  void Increment();
  // A count below 0 logs "Counter below 0" and leaves the event as it was.
  void Decrement();
  void SetCount(int32_t value);
  // Sets the event and switches counting off: waiters pass from now on.
  void Release();
  // Counting on again; the event follows the count.
  void Resume();
  static constexpr uint32_t kInfinite = Event::kInfinite;
  // kWaitSignalled, or kWaitTimeout when ms ran out (kInfinite: for ever).
  int Wait(uint32_t ms);
  int32_t GetCount() const { return count_.load(); }
  bool IsSet() const { return event_.IsSet(); }
  bool IsCounting() const;

  // Deadline in counter ticks (CounterNow); a later candidate moves it, an
  // earlier one is ignored.
  void ExtendDeadline(long double seconds);
  void ClearDeadline();
  bool HasDeadline() const { return hasDeadline_.load(); }
  int64_t GetDeadline() const { return deadline_.load(); }

  // The counter the deadline is measured on (steady clock) and its ticks per
  // second.
  static int64_t CounterNow();
  static int64_t CounterFrequency();

  // Where the warning goes; null: the server's log.
  SMailBox* Log = nullptr;

private:
  // The count and counting_ change under the event's own lock (Event::Update),
  // so that the event follows them exactly and no second lock is held.
  Event event_;
  mutable std::mutex lock_;  // the deadline's
  std::atomic<int32_t> count_{0};
  bool counting_ = true;
  std::atomic<bool> hasDeadline_{false};
  std::atomic<int64_t> deadline_{0};
};
