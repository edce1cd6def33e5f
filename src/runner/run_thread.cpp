/*
 * Runs a loop object in its own thread and logs what it throws. Pausing takes two steps: the loop
 * takes the request, which marks the thread suspended, then waits for Resume or a stop request.
 */
#include "runner/run_thread.h"

#include <exception>

#include "core/mail_box.h"

namespace {
constexpr const char* kRunThreadSource = "SDemon";
}  // namespace

// Body may start before this constructor returns; thread_ is declared last, so the members Body
// uses are already built.
SRunThread::SRunThread(std::unique_ptr<SRunLoop> loop, std::function<void()> finished)
    : loop_(std::move(loop)), finished_(std::move(finished)), thread_([this] { Body(); }) {}

SRunThread::~SRunThread() {
  stop_.request_stop();
  Resume();
  if (thread_.joinable()) thread_.join();
}

void SRunThread::Body() {
  priority_.Attach();
  try {
    if (loop_) loop_->Execute(*this);
  } catch (const std::exception& e) {
    SMailBox::Printf(ServerLog, kRunThreadSource, mlError, "Error '%s' in the runner thread.",
                     e.what());
  } catch (...) {
    SMailBox::Print(ServerLog, kRunThreadSource, mlError, "Unknown error in the runner thread.");
  }
  priority_.Detach();
  // Outside the try: an exception leaving finished_ would end the process.
  if (finished_) finished_();
}

bool SRunThread::IsSuspended() const {
  const std::lock_guard lock(suspendMutex_);
  return suspended_;
}

void SRunThread::Resume() {
  {
    const std::lock_guard lock(suspendMutex_);
    suspended_ = false;
  }
  resumed_.notify_all();
}

bool SRunThread::TakePauseRequest() {
  const std::lock_guard lock(suspendMutex_);
  // Taken and marked suspended under one lock, so Resume cannot fall between the two.
  if (!pauseRequest_.exchange(false)) return false;
  suspended_ = true;
  return true;
}

void SRunThread::WaitWhileSuspended() {
  std::unique_lock lock(suspendMutex_);
  resumed_.wait(lock, stop_.get_token(), [this] { return !suspended_; });
}
