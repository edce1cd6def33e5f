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
