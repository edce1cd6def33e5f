/*
 * Keeps the signalled state under a mutex, with an atomic copy that waiters poll before blocking
 * on the condition variable. Set and Reset change both under the lock, so the two agree whenever
 * it is free.
 */
#include "core/event.h"

#include "core/spin_wait.h"

void Event::Set() {
  Update([](bool& signalled) { signalled = true; });
}

void Event::Reset() {
  std::lock_guard lock(mutex_);
  signalled_ = false;
  flag_.store(false, std::memory_order_release);
}

bool Event::IsSet() const {
  std::lock_guard lock(mutex_);
  return signalled_;
}

bool Event::Wait(std::chrono::milliseconds timeout) {
  // A zero timeout skips the polling and just tests the state once under the lock.
  if (timeout.count() != 0 && SpinUntil([this] { return flag_.load(std::memory_order_acquire); }))
    return true;
  std::unique_lock lock(mutex_);
  if (timeout.count() < 0) {
    cv_.wait(lock, [this] { return signalled_; });
    return true;
  }
  return cv_.wait_for(lock, timeout, [this] { return signalled_; });
}

bool Event::WaitMs(uint32_t ms) {
  if (ms == kInfinite) {
    Wait();
    return true;
  }
  return Wait(std::chrono::milliseconds(ms));
}

void Event::Wait() {
  if (SpinUntil([this] { return flag_.load(std::memory_order_acquire); })) return;
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return signalled_; });
}
