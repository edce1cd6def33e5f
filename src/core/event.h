#pragma once
// A manual-reset event: stays signalled from Set until Reset; every waiter
// passes while it is signalled.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class Event {
public:
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  explicit Event(bool signalled = false) : signalled_(signalled), flag_(signalled) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // For an owner that keeps state the event follows: change(signalled) runs
  // under the event's lock, may change what the owner keeps there and set or
  // reset the event; waiters are woken once the lock is left (a waiter woken
  // on the changer's core would otherwise find the lock still held).
  template <class Change>
  void Update(Change change) {
    bool set = false;
    {
      std::lock_guard lock(mutex_);
      change(signalled_);
      flag_.store(signalled_, std::memory_order_release);
      set = signalled_;
    }
    if (set) cv_.notify_all();
  }
  // read() under the event's lock: for state an owner changes in Update.
  template <class Read>
  auto Inspect(Read read) const {
    std::lock_guard lock(mutex_);
    return read();
  }
  bool IsSet() const;
  // Waits until signalled; false when the time ran out first.
  bool Wait(std::chrono::milliseconds timeout);
  // Milliseconds; kInfinite waits for ever.
  bool WaitMs(uint32_t ms);
  void Wait();

private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_;
  // signalled_ for a waiter that polls briefly before it blocks.
  std::atomic<bool> flag_;
};
