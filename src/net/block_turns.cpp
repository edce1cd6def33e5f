#include "net/block_turns.h"

#include <iterator>

namespace {
// Addresses remembered by a lane beyond those that wait.
constexpr std::size_t kServedKept = 1024;
}  // namespace

void SBlockTurns::Enter(ELane lane, std::string_view address) {
  std::unique_lock lock(mutex_);
  if (!busy_ && lanes_[0].waiters.empty() && lanes_[1].waiters.empty()) {
    busy_ = true;
    return;
  }
  // Each waiter is woken alone when its turn comes: thousands of readers of
  // connections that came and went, all woken at every turn, took the lock
  // in turn for each block, and no block ran for seconds.
  SWaiter mine;
  mine.address = address;
  lanes_[static_cast<std::size_t>(lane)].waiters.push_back(&mine);
  mine.cv.wait(lock, [&] { return mine.granted; });
}

void SBlockTurns::Leave() {
  const std::lock_guard lock(mutex_);
  SLane& cheap = lanes_[static_cast<std::size_t>(ELane::kCheap)];
  SLane& costly = lanes_[static_cast<std::size_t>(ELane::kCostly)];
  if (cheap.waiters.empty() && costly.waiters.empty()) {
    busy_ = false;
    return;
  }
  const bool cheapNext =
      !cheap.waiters.empty() && (costly.waiters.empty() || cheapInRow_ < kCheapRun);
  cheapInRow_ = cheapNext ? cheapInRow_ + 1 : 0;
  SWaiter* waiter = Next(cheapNext ? cheap : costly);
  waiter->granted = true;
  // Under the lock: the waiter's condition lives on its stack.
  waiter->cv.notify_one();
}

std::size_t SBlockTurns::Waiting() {
  const std::lock_guard lock(mutex_);
  return lanes_[0].waiters.size() + lanes_[1].waiters.size();
}

SBlockTurns::SWaiter* SBlockTurns::Next(SLane& lane) {
  auto best = lane.waiters.begin();
  uint64_t bestServed = UINT64_MAX;
  for (auto it = lane.waiters.begin(); it != lane.waiters.end(); ++it) {
    const auto found = lane.served.find(std::string((*it)->address));
    const uint64_t served = found == lane.served.end() ? 0 : found->second + 1;
    if (served < bestServed) {
      best = it;
      bestServed = served;
      if (served == 0) break;
    }
  }
  SWaiter* waiter = *best;
  lane.waiters.erase(best);
  if (lane.served.size() >= kServedKept) lane.served.clear();
  lane.served[std::string(waiter->address)] = lane.turns++;
  return waiter;
}
