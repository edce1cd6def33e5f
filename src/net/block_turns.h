#pragma once
// The turns in which the blocks of all connections run, one at a time. A
// block that may cost (an edit, a load, a file, the experiment, a large
// block) waits in a lane of its own, and the cheap blocks (questions,
// subscriptions) go first, up to kCheapRun of them in a row while a costly
// one waits. Within a lane the addresses take turns, each address's blocks
// in the order they were read. So a client's question waits for one costly
// block at most, never for every costly block that peers sent before it; a
// lab's load waits for one block of each other address at most, however
// many connections those keep making; and a stream of questions never shuts
// the costly ones out.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class SBlockTurns {
public:
  enum class ELane { kCheap = 0, kCostly = 1 };
  // Cheap blocks that run in a row while a costly one waits (a value of
  // ours: a question takes well under a millisecond).
  static constexpr int kCheapRun = 64;

  // Waits until the turn of a block of that address has come.
  void Enter(ELane lane, std::string_view address);
  // Ends the turn and gives it to the next.
  void Leave();
  // Blocks waiting for their turn (tests).
  std::size_t Waiting();

private:
  struct SWaiter {
    std::condition_variable cv;
    std::string_view address;
    bool granted = false;
  };
  struct SLane {
    std::deque<SWaiter*> waiters;  // in the order they came
    // The turn each address was last given (addresses that wait, and a
    // bounded number of others).
    std::unordered_map<std::string, uint64_t> served;
    uint64_t turns = 0;
  };
  // Takes the next waiter of the lane: the oldest of the address served
  // longest ago.
  SWaiter* Next(SLane& lane);

  std::mutex mutex_;  // every field
  bool busy_ = false;
  int cheapInRow_ = 0;  // cheap blocks run since the last costly one
  SLane lanes_[2];
};

// A turn held for a scope: Enter at its start, Leave at its end.
class SBlockTurn {
public:
  SBlockTurn(SBlockTurns& turns, SBlockTurns::ELane lane, std::string_view address)
      : turns_(turns) {
    turns_.Enter(lane, address);
  }
  ~SBlockTurn() { turns_.Leave(); }
  SBlockTurn(const SBlockTurn&) = delete;
  SBlockTurn& operator=(const SBlockTurn&) = delete;

private:
  SBlockTurns& turns_;
};
