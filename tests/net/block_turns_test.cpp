#include "net/block_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using ELane = SBlockTurns::ELane;

bool WaitFor(const std::function<bool()>& what) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!what())
    if (std::chrono::steady_clock::now() > until)
      return what();
    else
      std::this_thread::yield();
  return true;
}

struct SArrival {
  std::string name;
  ELane lane;
  std::string address = "10.0.0.1";
  bool lab = false;
};

// While a block of `holder`'s lane runs, blocks arrive in the order given
// (each queued before the next comes); the order they then run in.
std::vector<std::string> RunOrder(ELane holder, const std::vector<SArrival>& arrivals) {
  SBlockTurns turns;
  std::mutex mutex;
  std::vector<std::string> order;
  turns.Enter(holder, "holder");
  std::vector<std::jthread> blocks;
  for (const SArrival& a : arrivals) {
    const std::size_t before = turns.Waiting();
    blocks.emplace_back([&, a] {
      turns.Enter(a.lane, SBlockTurns::SWho{a.address, a.lab, nullptr, nullptr, nullptr});
      {
        const std::lock_guard lock(mutex);
        order.push_back(a.name);
      }
      turns.Leave();
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (turns.Waiting() == before && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  }
  turns.Leave();
  blocks.clear();
  return order;
}

// A question waits for one costly block at most, whatever number of costly
// blocks and questions came before it; a costly block waits for kCheapRun
// questions at most; in a lane the addresses take turns, each keeping the
// order its blocks came in.
TEST(BlockTurns, QuestionsGoFirstAndCostlyBlocksAreNotShutOut) {
  struct Case {
    const char* what;
    ELane holder;
    std::vector<SArrival> arrivals;
    std::vector<std::string> order;
  };
  std::vector<SArrival> flood = {{"c1", ELane::kCostly}, {"c2", ELane::kCostly}};
  std::vector<std::string> floodOrder;
  for (int i = 0; i < SBlockTurns::kCheapRun + 1; ++i) {
    flood.push_back({"q" + std::to_string(i), ELane::kCheap});
    if (i < SBlockTurns::kCheapRun) floodOrder.push_back("q" + std::to_string(i));
  }
  floodOrder.insert(floodOrder.end(), {"c1", "q" + std::to_string(SBlockTurns::kCheapRun), "c2"});
  const std::vector<Case> cases = {
      {"questions behind costly blocks",
       ELane::kCostly,
       {{"c1", ELane::kCostly},
        {"c2", ELane::kCostly},
        {"q1", ELane::kCheap},
        {"c3", ELane::kCostly},
        {"q2", ELane::kCheap}},
       {"q1", "q2", "c1", "c2", "c3"}},
      {"a flood of questions", ELane::kCostly, flood, floodOrder},
      {"addresses take turns",
       ELane::kCostly,
       {{"a1", ELane::kCostly, "10.0.0.2"},
        {"a2", ELane::kCostly, "10.0.0.2"},
        {"a3", ELane::kCostly, "10.0.0.2"},
        {"lab", ELane::kCostly, "10.0.0.3"},
        {"b1", ELane::kCostly, "10.0.0.4"},
        {"b2", ELane::kCostly, "10.0.0.4"}},
       {"a1", "lab", "b1", "a2", "b2", "a3"}},
      {"the lab's blocks before every other's",
       ELane::kCostly,
       {{"q1", ELane::kCheap, "10.0.0.2"},
        {"c1", ELane::kCostly, "10.0.0.2"},
        {"lab load", ELane::kCostly, "10.0.0.1", true},
        {"lab question", ELane::kCheap, "10.0.0.1", true},
        {"q2", ELane::kCheap, "10.0.0.3"}},
       {"lab question", "lab load", "q1", "q2", "c1"}},
      {"one lane only",
       ELane::kCheap,
       {{"c1", ELane::kCostly}, {"c2", ELane::kCostly}, {"c3", ELane::kCostly}},
       {"c1", "c2", "c3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RunOrder(c.holder, c.arrivals), c.order);
  }
}

// A waiter whose connection closes leaves at once, without a turn, while
// the turn is still held; one closed before it came gets none; one whose
// client has gone is dropped as its turn comes, and the next one gets it.
// The others keep their order however many left between them.
TEST(BlockTurns, AClosedWaiterLeavesAtOnceAndTheOthersKeepTheirOrder) {
  SBlockTurns turns;
  ASSERT_TRUE(turns.Enter(ELane::kCheap, "holder"));
  constexpr int kWaiters = 300;
  std::atomic<bool> closed[kWaiters];
  std::atomic<int> results[kWaiters];  // 0 waiting, 1 turn, 2 no turn
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    closed[i].store(false);
    results[i].store(0);
    const std::size_t before = turns.Waiting();
    waiters.emplace_back([&, i] {
      // Every third waiter's client has gone; addresses of three waiters each.
      const std::string address = "10.0.1." + std::to_string(i / 3);
      SBlockTurns::SWho who{address, false, &closed[i], nullptr, nullptr};
      if (i % 3 == 2) who.gone = [] { return true; };
      const bool turn = turns.Enter(i % 2 == 0 ? ELane::kCheap : ELane::kCostly, who);
      if (turn) {
        const std::lock_guard lock(mutex);
        order.push_back(i);
      }
      results[i].store(turn ? 1 : 2);
      if (turn) turns.Leave();
    });
    ASSERT_TRUE(WaitFor([&] { return turns.Waiting() > before; }));
  }
  // Every fifth closes while the holder still holds its turn.
  for (int i = 0; i < kWaiters; i += 5) {
    closed[i].store(true);
    turns.Abandon(closed[i]);
  }
  for (int i = 0; i < kWaiters; i += 5) ASSERT_TRUE(WaitFor([&] { return results[i] == 2; })) << i;
  EXPECT_EQ(turns.Waiting(), static_cast<std::size_t>(kWaiters - kWaiters / 5));
  for (int i = 0; i < kWaiters; ++i)
    if (i % 5 != 0) EXPECT_EQ(results[i].load(), 0) << i;
  // Closed before it came: no turn, no wait.
  std::atomic<bool> gone{true};
  EXPECT_FALSE(
      turns.Enter(ELane::kCheap, SBlockTurns::SWho{"10.0.2.1", false, &gone, nullptr, nullptr}));
  turns.Leave();
  waiters.clear();
  EXPECT_EQ(turns.Waiting(), 0u);
  for (int i = 0; i < kWaiters; ++i) {
    if (i % 5 == 0 || i % 3 == 2) {
      EXPECT_EQ(results[i].load(), 2) << i;
      continue;
    }
    EXPECT_EQ(results[i].load(), 1) << i;
  }
  // Each address's blocks of a lane in the order they came.
  std::map<std::pair<int, int>, int> last;
  for (const int i : order) {
    const auto key = std::make_pair(i / 3, i % 2);
    if (const auto at = last.find(key); at != last.end()) EXPECT_LT(at->second, i);
    last[key] = i;
  }
  // The turns are free again.
  EXPECT_TRUE(turns.Enter(ELane::kCostly, "after"));
  turns.Leave();
}

}  // namespace
