#pragma once
// The runner's thread: one run, one tune or the whole queue, as the loop
// (SRunLoop) does it. The runner asks the thread to pause, resume and
// terminate; the loop asks it whether a pause is due and waits in it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/thread_priority.h"

class SRunThread;

// What runs in the thread.
class SRunLoop {
public:
  virtual ~SRunLoop() = default;
  // Returns when the run is over; a terminate request must end it soon.
  virtual void Execute(SRunThread& thread) = 0;
};

class SRunThread {
public:
  // Starts at once. finished is called in the thread as its very last step,
  // also after the loop threw (the error is logged).
  SRunThread(std::unique_ptr<SRunLoop> loop, std::function<void()> finished);
  // Terminates, resumes and waits for the thread.
  ~SRunThread();
  SRunThread(const SRunThread&) = delete;
  SRunThread& operator=(const SRunThread&) = delete;

  void RequestTerminate() { stop_.request_stop(); }
  bool IsTerminateRequested() const { return stop_.stop_requested(); }
  std::stop_token GetStopToken() const { return stop_.get_token(); }

  // Runner side.
  void RequestPause() { pauseRequest_.store(true); }
  bool IsPauseRequested() const { return pauseRequest_.load(); }
  bool IsSuspended() const;
  void Resume();
  // 0 idle .. 3 normal .. 6 time critical (core/thread_priority.h).
  void SetPriority(uint8_t priority) { priority_.Set(priority); }
  uint8_t GetPriority() const { return static_cast<uint8_t>(priority_.Get()); }

  // Loop side: takes a pending pause request; the thread then counts as
  // suspended until Resume, so that a resume that comes before the loop
  // waits is not lost.
  bool TakePauseRequest();
  // Loop side: forgets a pending pause request (the run is ending).
  void DropPauseRequest() { pauseRequest_.store(false); }
  // Loop side: waits while suspended; a terminate request ends the wait.
  void WaitWhileSuspended();

private:
  void Body();

  std::unique_ptr<SRunLoop> loop_;
  std::function<void()> finished_;
  std::stop_source stop_;
  std::atomic<bool> pauseRequest_{false};
  SThreadPriority priority_{3};
  mutable std::mutex suspendMutex_;  // guards suspended_
  std::condition_variable_any resumed_;
  bool suspended_ = false;
  std::jthread thread_;  // last: stops and joins before the members above go
};
