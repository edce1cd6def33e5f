/*
 * Hands one turn at a time to threads that block in Enter until they get it or are dropped. A
 * waiter lives on its thread's stack; Push links it into a lane and byClose_ finds it by its close
 * flag. Leave picks the next waiter, marks it and wakes it, while Abandon takes waiters out early.
 * One mutex guards all of this, and each true result of Enter needs one Leave.
 */
#include "net/block_turns.h"

#include <iterator>

namespace {
// Addresses remembered by a lane beyond those that wait.
constexpr std::size_t kServedKept = 1024;
}  // namespace

bool SBlockTurns::Enter(ELane lane, const SWho& who) {
  struct SEntering {
    std::atomic<int>* count;
    explicit SEntering(std::atomic<int>* c) : count(c) {
      if (count != nullptr) count->fetch_add(1);
    }
    ~SEntering() {
      if (count != nullptr) count->fetch_sub(1);
    }
  } entering(who.entering);
  std::unique_lock lock(mutex_);
  // Abandon takes the same mutex, so a flag set before it is called is either seen here, or
  // Abandon finds the waiter registered below.
  if (who.closed != nullptr && who.closed->load()) return false;
  if (!busy_ && waiting_ == 0) {
    busy_ = true;
    return true;
  }
  // Each waiter is woken alone when its turn comes, or when its connection
  // closes: thousands of readers of connections that came and went once
  // waited for their turns only to find their connections gone, and no
  // block ran for seconds.
  SWaiter mine;
  mine.who = &who;
  mine.seq = seq_++;
  Push((who.lab ? lab_ : others_).lanes[static_cast<std::size_t>(lane)], mine);
  if (who.closed != nullptr) byClose_.emplace(who.closed, &mine);
  mine.cv.wait(lock, [&] { return mine.granted || mine.dropped; });
  return mine.granted;
}

void SBlockTurns::Leave() {
  const std::lock_guard lock(mutex_);
  // busy_ stays true during the handover, so a thread that enters next queues up instead of
  // overtaking the one picked.
  while (SWaiter* waiter = Pick()) {
    // Pick has already unlinked the waiter from its lane; an entry left in byClose_ would let
    // Abandon remove it a second time.
    Forget(*waiter);
    if (waiter->who->gone && waiter->who->gone()) {
      waiter->dropped = true;
    } else {
      waiter->granted = true;
    }
    // Under the lock: the waiter's condition lives on its stack.
    waiter->cv.notify_one();
    if (waiter->granted) return;
  }
  busy_ = false;
}

void SBlockTurns::Abandon(const std::atomic<bool>& closed) {
  const std::lock_guard lock(mutex_);
  const auto [first, last] = byClose_.equal_range(&closed);
  for (auto it = first; it != last; ++it) {
    SWaiter& waiter = *it->second;
    Remove(waiter);
    waiter.dropped = true;
    waiter.cv.notify_one();
  }
  // Remove leaves byClose_ alone, so the loop's iterators stay valid and the whole range goes at
  // once.
  byClose_.erase(first, last);
}

std::size_t SBlockTurns::Waiting() {
  const std::lock_guard lock(mutex_);
  return waiting_;
}

std::size_t SBlockTurns::WaitingOfTheLab() {
  const std::lock_guard lock(mutex_);
  return lab_.lanes[0].waiting + lab_.lanes[1].waiting;
}

void SBlockTurns::Push(SLane& lane, SWaiter& waiter) {
  const auto [at, fresh] = lane.addresses.try_emplace(std::string(waiter.who->address));
  SAddressQueue& queue = at->second;
  if (fresh) {
    queue.address = at->first;
    const auto served = lane.served.find(at->first);
    // An address last given turn 4 gets rank 5 and sorts behind one that has no entry, which gets
    // 0.
    queue.rank = served == lane.served.end() ? 0 : served->second + 1;
  }
  queue.waiters.push_back(&waiter);
  waiter.at = std::prev(queue.waiters.end());
  waiter.queue = &queue;
  waiter.lane = &lane;
  // Only the front waiter of an address has a key in order, so later ones just join the list.
  if (queue.waiters.size() == 1) lane.order.emplace(queue.rank, waiter.seq, &queue);
  ++lane.waiting;
  ++waiting_;
}

void SBlockTurns::Remove(SWaiter& waiter) {
  SLane& lane = *waiter.lane;
  SAddressQueue& queue = *waiter.queue;
  const bool front = queue.waiters.front() == &waiter;
  if (front) lane.order.erase(SKey{queue.rank, waiter.seq, &queue});
  queue.waiters.erase(waiter.at);
  --lane.waiting;
  --waiting_;
  if (queue.waiters.empty()) {
    // A copy, because erasing the entry destroys the queue that holds the string.
    const std::string address = queue.address;
    lane.addresses.erase(address);
  } else if (front) {
    lane.order.emplace(queue.rank, queue.waiters.front()->seq, &queue);
  }
}

SBlockTurns::SWaiter* SBlockTurns::Pick() {
  for (SLanes* lanes : {&lab_, &others_}) {
    SLane& cheap = lanes->lanes[static_cast<std::size_t>(ELane::kCheap)];
    SLane& costly = lanes->lanes[static_cast<std::size_t>(ELane::kCostly)];
    if (cheap.waiting == 0 && costly.waiting == 0) continue;
    // The run also grows while no costly block waits: after 100 cheap picks in a row, a costly
    // block that arrives is picked next.
    const bool cheapNext =
        cheap.waiting > 0 && (costly.waiting == 0 || lanes->cheapInRow < kCheapRun);
    lanes->cheapInRow = cheapNext ? lanes->cheapInRow + 1 : 0;
    return Next(cheapNext ? cheap : costly);
  }
  return nullptr;
}

SBlockTurns::SWaiter* SBlockTurns::Next(SLane& lane) {
  SAddressQueue& queue = *std::get<2>(*lane.order.begin());
  SWaiter* waiter = queue.waiters.front();
  const bool more = queue.waiters.size() > 1;  // the queue outlives the Remove
  if (lane.served.size() >= kServedKept) lane.served.clear();
  const uint64_t turn = lane.turns++;
  lane.served[queue.address] = turn;
  Remove(*waiter);
  // Its address is served again after every address served before this turn.
  if (more) {
    // With A waiting twice and B once, all at rank 0, turn 0 goes to A, whose rank becomes 1, so B
    // comes before A's second block. The key is taken out before the rank changes, since it could
    // not be found afterwards.
    lane.order.erase(SKey{queue.rank, queue.waiters.front()->seq, &queue});
    queue.rank = turn + 1;
    lane.order.emplace(queue.rank, queue.waiters.front()->seq, &queue);
  }
  return waiter;
}

void SBlockTurns::Forget(SWaiter& waiter) {
  if (waiter.who->closed == nullptr) return;
  const auto [first, last] = byClose_.equal_range(waiter.who->closed);
  for (auto it = first; it != last; ++it)
    if (it->second == &waiter) {
      byClose_.erase(it);
      return;
    }
}
