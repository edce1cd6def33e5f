/*
 * Runs a field controller's steps on a thread of their own: Execute waits the interval the
 * controller asks for, then takes one step, until a step wants no more, fails with an exception or
 * a stop is requested. Other threads steer and watch it through the stop token, the atomics and
 * finished_, which Execute sets under finishedMutex_ on its way out.
 */
#include "drivers/field/field_thread.h"

#include <exception>

#include "core/mail_box.h"
#include "drivers/field/field_controller.h"

SFieldThread::SFieldThread(SFieldController& controller) : controller_(controller) {
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

SFieldThread::~SFieldThread() {
  Terminate();
  if (thread_.joinable() && !IsCurrent()) thread_.join();
  // A thread that would free itself is left to end on its own.
  if (thread_.joinable()) thread_.detach();
}

void SFieldThread::Terminate() {
  terminating_.store(true);
  thread_.request_stop();
}

bool SFieldThread::IsFinished() const {
  const std::lock_guard lock(finishedMutex_);
  return finished_;
}

bool SFieldThread::WaitFinished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(finishedMutex_);
  if (timeout == std::chrono::milliseconds::max()) {
    finishedCv_.wait(lock, [this] { return finished_; });
    return true;
  }
  return finishedCv_.wait_for(lock, timeout, [this] { return finished_; });
}

void SFieldThread::Execute(std::stop_token stop) {
  id_.store(std::this_thread::get_id());
  while (!stop.stop_requested()) {
    const std::chrono::milliseconds interval = controller_.ControlWaitInterval();
    controller_.OnControlWait(interval);
    {
      std::unique_lock lock(waitMutex_);
      // The predicate is constantly false, so a spurious wake-up goes back to waiting; the
      // interval's end or the stop token ends it.
      wake_.wait_for(lock, stop, interval, [] { return false; });
    }
    if (stop.stop_requested()) break;
    // Stays false when the step throws, so a failed step is still counted and then ends the loop.
    bool more = false;
    try {
      more = controller_.RunControlStep();
    } catch (const std::exception& e) {
      SMailBox::Printf(ServerLog, controller_.GetName(), mlError, "Field control step failed. %s",
                       e.what());
    }
    steps_.fetch_add(1);
    if (!more) break;
  }
  {
    const std::lock_guard lock(finishedMutex_);
    finished_ = true;
  }
  finishedCv_.notify_all();
}
