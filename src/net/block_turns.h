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
// the costly ones out. The lab's blocks (SWho::lab) have lanes of their own
// that go before every other's: they wait for the block that runs at most.
// A waiter whose connection closes leaves at once (Abandon), and picking the
// next turn costs the same however many wait.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

class SBlockTurns {
public:
  enum class ELane { kCheap = 0, kCostly = 1 };
  // Cheap blocks that run in a row while a costly one waits (a value of
  // ours: a question takes well under a millisecond).
  static constexpr int kCheapRun = 64;

  // Who waits for a turn.
  struct SWho {
    std::string_view address;
    // A block of the lab's (the operator's, or of an address the lab is
    // known by): it goes before every other's.
    bool lab = false;
    // Its connection's close: once it is set, Abandon(*closed) takes the
    // waiter out, and Enter gives no turn.
    const std::atomic<bool>* closed = nullptr;
    // Asked, under the turns' lock, as its turn comes: true drops it
    // without the turn (a client that has gone), so that no turn waits for
    // a thread to be scheduled only to find its connection gone.
    std::function<bool()> gone;
    // Counts the waiters of its connection while they enter (before the
    // close is looked at): a close that finds none needs no Abandon, and
    // takes no lock that every turn takes.
    std::atomic<int>* entering = nullptr;
  };

  // Waits until the turn of a block of that address has come; false when
  // its connection closed before or meanwhile: it has no turn (no Leave).
  bool Enter(ELane lane, const SWho& who);
  bool Enter(ELane lane, std::string_view address) {
    return Enter(lane, SWho{address, false, nullptr, nullptr, nullptr});
  }
  // Ends the turn and gives it to the next.
  void Leave();
  // The connection of that flag closed: its waiter, if any, leaves at once
  // without its turn.
  void Abandon(const std::atomic<bool>& closed);
  // Blocks waiting for their turn, and of them the lab's (tests).
  std::size_t Waiting();
  std::size_t WaitingOfTheLab();

private:
  struct SAddressQueue;
  struct SLane;
  struct SWaiter {
    std::condition_variable cv;
    const SWho* who = nullptr;
    uint64_t seq = 0;  // the order it came in
    SLane* lane = nullptr;
    SAddressQueue* queue = nullptr;
    std::list<SWaiter*>::iterator at;
    bool granted = false;
    bool dropped = false;
  };
  // An address's waiters in the order they came, and its rank: 0 when it
  // was not served lately, else the turn it was last served + 1.
  struct SAddressQueue {
    std::string address;
    std::list<SWaiter*> waiters;
    uint64_t rank = 0;
  };
  // The addresses that wait, by rank and then by their oldest waiter: the
  // first is the one served longest ago.
  using SKey = std::tuple<uint64_t, uint64_t, SAddressQueue*>;
  struct SLane {
    std::unordered_map<std::string, SAddressQueue> addresses;  // those that wait
    std::set<SKey> order;
    // The turn each address was last given (addresses that wait, and a
    // bounded number of others).
    std::unordered_map<std::string, uint64_t> served;
    uint64_t turns = 0;
    std::size_t waiting = 0;
  };
  // A cheap and a costly lane, and the cheap blocks run since the last
  // costly one.
  struct SLanes {
    SLane lanes[2];
    int cheapInRow = 0;
  };

  void Push(SLane& lane, SWaiter& waiter);
  void Remove(SWaiter& waiter);
  // Takes the next waiter: the lab's lanes first, then the others'; of a
  // lane, the oldest of the address served longest ago. None when none waits.
  SWaiter* Pick();
  SWaiter* Next(SLane& lane);
  void Forget(SWaiter& waiter);

  std::mutex mutex_;  // every field
  bool busy_ = false;
  std::size_t waiting_ = 0;
  uint64_t seq_ = 0;
  SLanes lab_;
  SLanes others_;
  std::unordered_multimap<const std::atomic<bool>*, SWaiter*> byClose_;
};

// A turn held for a scope: Enter at its start, Leave at its end (when it
// was entered: a waiter whose connection closed has no turn).
class SBlockTurn {
public:
  SBlockTurn(SBlockTurns& turns, SBlockTurns::ELane lane, std::string_view address)
      : turns_(turns), entered_(turns_.Enter(lane, address)) {}
  SBlockTurn(SBlockTurns& turns, SBlockTurns::ELane lane, const SBlockTurns::SWho& who)
      : turns_(turns), entered_(turns_.Enter(lane, who)) {}
  ~SBlockTurn() {
    if (entered_) turns_.Leave();
  }
  SBlockTurn(const SBlockTurn&) = delete;
  SBlockTurn& operator=(const SBlockTurn&) = delete;
  bool Entered() const { return entered_; }

private:
  SBlockTurns& turns_;
  const bool entered_;
};
