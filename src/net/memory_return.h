#pragma once
// When the server gives the memory its threads freed back to the system
// (ReturnFreedMemory, memory_policy.h): the return walks the arena's free
// blocks with the arena held, so it is done at most once a period, never
// while a run or tune is active (a long run's heap makes that seconds in
// which no other thread allocates), and only once much was freed:
// connections went, the clients' send queues let go of a lot, a burst of
// requests (a chat flood from peers that stay) has ended, or the heap holds
// much more free memory than after the last return (what the program's own
// window freed once it caught up with a flood, long after the peers went).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>

class SMemoryReturn {
public:
  using Clock = std::chrono::steady_clock;

  // What one tick sees.
  struct SLook {
    Clock::time_point now;
    uint64_t disconnects = 0;  // connections gone so far
    std::size_t queued = 0;    // bytes in the clients' send queues now
    uint64_t received = 0;     // bytes of requests dispatched so far
    bool runActive = false;
    // The heap's free bytes: read at most once a period, on a quiet tick
    // when nothing else made a return due (a walk of the free blocks too).
    std::function<std::size_t()> heapFree;
  };

  // Values of ours: at most one return and one look at the heap every ten
  // seconds; 64 MiB freed or received since the last return is much, and
  // so is 32 MiB more free in the heap; a tick that brought less than 1 MiB
  // of requests is quiet and ends a burst.
  static constexpr Clock::duration kPeriod = std::chrono::seconds(10);
  static constexpr std::size_t kMuch = std::size_t{64} << 20;
  static constexpr std::size_t kMoreFree = std::size_t{32} << 20;
  static constexpr std::size_t kQuiet = std::size_t{1} << 20;

  // True when the freed memory goes back now (the caller returns it).
  bool Due(const SLook& look);

private:
  // The look at the heap, when it is due; whether it holds much more free.
  bool HeapHoldsMore(const SLook& look);

  bool started_ = false;
  Clock::time_point last_{};      // the last return
  Clock::time_point lastHeap_{};  // the last look at the heap
  uint64_t disconnectsAt_ = 0;    // at the last return
  std::size_t queuedPeak_ = 0;    // the most queued since the last return
  uint64_t receivedAt_ = 0;       // at the last return
  uint64_t receivedLastTick_ = 0;
  // The least the heap held free since the last return that read it.
  std::size_t heapFreeLow_ = std::numeric_limits<std::size_t>::max();
};
