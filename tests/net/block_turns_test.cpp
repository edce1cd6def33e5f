#include "net/block_turns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using ELane = SBlockTurns::ELane;

struct SArrival {
  std::string name;
  ELane lane;
  std::string address = "10.0.0.1";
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
      turns.Enter(a.lane, a.address);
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

}  // namespace
