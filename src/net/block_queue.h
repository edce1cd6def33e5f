#pragma once
// A first-in first-out queue of blocks under its own lock. Push and pop move
// a pointer only; the payload is never copied.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "core/data_block.h"

class SBlockQueue {
public:
  SBlockQueue() = default;
  SBlockQueue(const SBlockQueue&) = delete;
  SBlockQueue& operator=(const SBlockQueue&) = delete;

  // wake false leaves a waiting thread asleep: the pusher takes the block
  // out itself soon (a waiter still finds it at its time-out).
  void Push(std::unique_ptr<SDataBlock> block, bool wake = true) {
    if (!block) return;
    bool waiting = false;
    {
      std::lock_guard lock(mutex_);
      blocks_.push_back(std::move(block));
      size_.store(blocks_.size(), std::memory_order_relaxed);
      waiting = wake && waiters_ > 0;
    }
    if (waiting) ready_.notify_one();
  }
  // Queues block after taking out the queued blocks it replaces (replaces
  // says which), leaving the others in their order; returns those taken out,
  // for the caller to free outside the lock.
  template <class Replaces>
  std::vector<std::unique_ptr<SDataBlock>> PushReplacing(std::unique_ptr<SDataBlock> block,
                                                         Replaces replaces) {
    std::vector<std::unique_ptr<SDataBlock>> gone;
    if (!block) return gone;
    bool waiting = false;
    {
      std::lock_guard lock(mutex_);
      for (auto it = blocks_.begin(); it != blocks_.end();) {
        if (!replaces(static_cast<const SDataBlock&>(**it))) {
          ++it;
          continue;
        }
        gone.push_back(std::move(*it));
        it = blocks_.erase(it);
      }
      blocks_.push_back(std::move(block));
      size_.store(blocks_.size(), std::memory_order_relaxed);
      waiting = waiters_ > 0;
    }
    if (waiting) ready_.notify_one();
    return gone;
  }
  // The oldest block, or none.
  std::unique_ptr<SDataBlock> Pop() {
    std::lock_guard lock(mutex_);
    return TakeFront();
  }
  // The oldest block, waiting up to timeout for one; none on time-out or stop.
  std::unique_ptr<SDataBlock> WaitPop(std::stop_token stop, std::chrono::milliseconds timeout) {
    std::stop_callback wake(stop, [this] { WakeAll(); });
    std::unique_lock lock(mutex_);
    if (!WaitLocked(lock, stop, timeout)) return nullptr;
    return TakeFront();
  }
  // Waits up to timeout for a block without taking it; true when one waits.
  bool WaitReady(std::stop_token stop, std::chrono::milliseconds timeout) {
    std::stop_callback wake(stop, [this] { WakeAll(); });
    std::unique_lock lock(mutex_);
    return WaitLocked(lock, stop, timeout);
  }
  // Whether a block waits, without the lock: for a poll before blocking.
  bool LooksEmpty() const { return size_.load(std::memory_order_relaxed) == 0; }
  // Deletes every block still queued.
  void Clear() {
    std::deque<std::unique_ptr<SDataBlock>> gone;
    std::lock_guard lock(mutex_);
    gone.swap(blocks_);
    size_.store(0, std::memory_order_relaxed);
  }

private:
  // With the lock held.
  std::unique_ptr<SDataBlock> TakeFront() {
    if (blocks_.empty()) return nullptr;
    std::unique_ptr<SDataBlock> block = std::move(blocks_.front());
    blocks_.pop_front();
    size_.store(blocks_.size(), std::memory_order_relaxed);
    return block;
  }
  // With the lock held: true when a block waits and no stop is asked.
  bool WaitLocked(std::unique_lock<std::mutex>& lock, const std::stop_token& stop,
                  std::chrono::milliseconds timeout) {
    ++waiters_;
    ready_.wait_for(lock, timeout, [&] { return !blocks_.empty() || stop.stop_requested(); });
    --waiters_;
    return !blocks_.empty() && !stop.stop_requested();
  }
  // A stop wakes every waiter; taking the lock keeps the wake from falling
  // between a waiter's check and its sleep.
  void WakeAll() {
    std::lock_guard lock(mutex_);
    ready_.notify_all();
  }

  std::mutex mutex_;  // blocks_, waiters_
  std::deque<std::unique_ptr<SDataBlock>> blocks_;
  int waiters_ = 0;
  std::atomic<std::size_t> size_{0};  // blocks_.size(), readable without the lock
  std::condition_variable ready_;
};
