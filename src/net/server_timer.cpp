/*
 * Runs a handler periodically on a thread of its own, or once per call of Tick. Both timers guard
 * handler and period with a mutex, but only the manual one holds it while the handler runs.
 */
#include "net/server_timer.h"

// ---------------------------------------------------------------------------
// SSteadyTimer

void SSteadyTimer::Start(Handler handler, std::chrono::milliseconds period) {
  Stop();
  {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    period_ = period;
  }
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void SSteadyTimer::SetPeriod(std::chrono::milliseconds period) {
  {
    std::lock_guard lock(mutex_);
    period_ = period;
  }
  wake_.notify_all();
}

// Joins the ticking thread, so the handler must not call this or Start.
void SSteadyTimer::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  wake_.notify_all();
  thread_.join();
  thread_ = std::jthread();
}

void SSteadyTimer::Run(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    const auto period = std::max(period_, std::chrono::milliseconds(1));
    // Counted from the last due time, not from the handler's end, so its run time adds no drift.
    // With 500 ms, a tick due at 1000 that ends at 1700 makes the next due at 1700, then 2200.
    next += period;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // a slow tick is not made up by a burst
    // Wakes early only to stop; a new period counts from the next tick.
    if (wake_.wait_until(lock, stop, next, [] { return false; })) break;
    if (stop.stop_requested()) break;
    // Copied and called unlocked, so the handler may call SetPeriod.
    Handler handler = handler_;
    lock.unlock();
    handler();
    lock.lock();
  }
}

// ---------------------------------------------------------------------------
// SManualTimer

void SManualTimer::Start(Handler handler, std::chrono::milliseconds period) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
  period_ = period;
}

void SManualTimer::SetPeriod(std::chrono::milliseconds period) {
  std::lock_guard lock(mutex_);
  period_ = period;
}

void SManualTimer::Stop() {
  std::lock_guard lock(mutex_);
  handler_ = nullptr;
}

// The handler must not call this timer's methods: the mutex is not recursive.
bool SManualTimer::Tick() {
  std::lock_guard lock(mutex_);
  if (!handler_) return false;
  handler_();
  return true;
}

std::chrono::milliseconds SManualTimer::Period() const {
  std::lock_guard lock(mutex_);
  return period_;
}
