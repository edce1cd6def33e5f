#pragma once
// A first-in first-out queue of blocks under its own lock. Push and pop move
// a pointer only; the payload is never copied.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>

#include "core/data_block.h"

class SBlockQueue {
public:
  SBlockQueue() = default;
  SBlockQueue(const SBlockQueue&) = delete;
  SBlockQueue& operator=(const SBlockQueue&) = delete;

  void Push(std::unique_ptr<SDataBlock> block) {
    if (!block) return;
    bool waiting = false;
    {
      std::lock_guard lock(mutex_);
      blocks_.push_back(std::move(block));
      waiting = waiters_ > 0;
    }
    if (waiting) ready_.notify_one();
  }
  // The oldest block, or none.
  std::unique_ptr<SDataBlock> Pop() {
    std::lock_guard lock(mutex_);
    if (blocks_.empty()) return nullptr;
    std::unique_ptr<SDataBlock> block = std::move(blocks_.front());
    blocks_.pop_front();
    return block;
  }
  // The oldest block, waiting up to timeout for one; none on time-out or stop.
  std::unique_ptr<SDataBlock> WaitPop(std::stop_token stop, std::chrono::milliseconds timeout) {
    std::stop_callback wake(stop, [this] {
      std::lock_guard lock(mutex_);
      ready_.notify_all();
    });
    std::unique_lock lock(mutex_);
    ++waiters_;
    ready_.wait_for(lock, timeout, [&] { return !blocks_.empty() || stop.stop_requested(); });
    --waiters_;
    if (blocks_.empty() || stop.stop_requested()) return nullptr;
    std::unique_ptr<SDataBlock> block = std::move(blocks_.front());
    blocks_.pop_front();
    return block;
  }
  // Deletes every block still queued.
  void Clear() {
    std::deque<std::unique_ptr<SDataBlock>> gone;
    std::lock_guard lock(mutex_);
    gone.swap(blocks_);
  }

private:
  std::mutex mutex_;  // blocks_, waiters_
  std::deque<std::unique_ptr<SDataBlock>> blocks_;
  int waiters_ = 0;
  std::condition_variable ready_;
};
