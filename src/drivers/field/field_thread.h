#pragma once
// The control thread of a field controller: it waits one control interval,
// runs one control step and refreshes the window's reading status, and goes
// on while the step asks for more. The wait ends at once on a stop request.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class SFieldController;

class SFieldThread {
public:
  // Shortest interval between two steps (an interval of 0 would spin).
  static constexpr std::chrono::milliseconds kMinInterval{10};

  // Runs at once.
  explicit SFieldThread(SFieldController& controller);
  // Asks the thread to end and joins it; never on the thread itself.
  ~SFieldThread();
  SFieldThread(const SFieldThread&) = delete;
  SFieldThread& operator=(const SFieldThread&) = delete;

  // Asks the loop to end; a wait in progress ends at once, a step in
  // progress is finished first.
  void Terminate();
  bool IsTerminating() const { return terminating_.load(); }
  // The loop has ended (by a step that returned false, a failure or a stop).
  bool IsFinished() const;
  // Waits until the loop has ended; false when the time ran out first
  // (milliseconds::max() waits without a limit).
  bool WaitFinished(std::chrono::milliseconds timeout);
  // Whether the calling thread is this one.
  bool IsCurrent() const { return std::this_thread::get_id() == id_.load(); }
  // Steps taken so far.
  uint64_t Steps() const { return steps_.load(); }

private:
  void Execute(std::stop_token stop);

  SFieldController& controller_;
  std::atomic<bool> terminating_{false};
  std::atomic<uint64_t> steps_{0};
  std::atomic<std::thread::id> id_{};
  std::mutex waitMutex_;                // pairs with wake_ for the interval wait
  std::condition_variable_any wake_;    // the stop request
  mutable std::mutex finishedMutex_;    // guards finished_
  std::condition_variable finishedCv_;  // the loop has ended
  bool finished_ = false;
  std::jthread thread_;
};
