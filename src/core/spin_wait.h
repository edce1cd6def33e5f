#pragma once
// A short bounded poll before a thread blocks. Threads that hand each other
// work every few microseconds (the run loop and its device threads) would
// otherwise pay a kernel wake-up, tens of microseconds, on every hand-over.
//
// A poll keeps its core only while there is a core to spare: the threads
// that hand each other work (the device threads, counted while they live
// and are not blocked waiting for work, and the thread feeding them) fit
// on the cores this thread may use, and a core is left for the thread
// polled for beside those polling already.
// Otherwise each polling thread would burn the slice another one needs: the
// poll gives its core away between looks (sched_yield), so that the threads
// it waits for run in its place. A thread whose polls keep running out stops
// polling for a growing number of waits and blocks at once; a thread allowed
// on one core only never polls, since the thread it waits for cannot run
// meanwhile.
//
// A thread the scheduler preempted between two polls that ran out shares its
// cores with other work (a poll that gave its core to another thread counts
// as preempted): until a run-out finds it was not preempted again, its polls
// give the core away between looks even where there is a core to
// spare. There a poll that keeps its core is preempted by the other work in
// the middle of a hand-over, or holds a core its partner is waiting for (on
// a loaded machine such polls made some runs of the run loop with a device
// thread three times slower a point than a poll that gives its core away),
// while on a quiet one they keep a command round trip at a few microseconds.
//
// Whether a thread polls at all is its own choice, made wait by wait from
// what its polls have been losing: the time the scheduler gave its core to
// other work during a poll (gaps between looks longer than kLostCore), as
// a mean over its last few hundred polls. While that mean is above what a
// kernel wake-up costs a hand-over (kWakeUpCost), and more than one of its
// last 32 polls lost the core, it blocks at once, trying
// polls again for a few waits once the waits since its last try took a few
// dozen times what those polls would lose (a try ends at a poll that loses
// the core). On a machine with more busy threads than cores a poll queues
// behind them (sched_yield hands the core over for a whole slice) while a
// thread that blocks wakes ahead of them; on a loaded machine with cores to
// spare the poll saves a wake-up a hand-over. The choice is a thread's, and
// looks at what the machine does to its polls only, not at how long its
// partner takes: a partner that blocks makes a poll wait longer, and two
// threads judging by that would each block because the other does. One lost
// poll is no pattern: a virtual machine's processor is taken from it for a
// few milliseconds now and then, and blocking after that for up to
// kLongestLookAway paid a wake-up a hand-over on a machine with cores idle.
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>

inline constexpr std::chrono::microseconds kSpinLimit{100};
// Most waits in a row that block without polling after polls ran out.
inline constexpr uint32_t kSpinMostSkipped = 64;
// A gap between two looks of a poll longer than this: the thread lost its
// core (far more than the device threads' commands take, less than the
// slice a busy process holds a core for). Counted only.
inline constexpr std::chrono::microseconds kLostCore{500};
// What a hand-over costs a thread that blocked at once: the kernel's
// wake-up on a loaded machine.
inline constexpr std::chrono::microseconds kWakeUpCost{50};
// What polls lose is the mean over their last few hundred (a core lost now
// and then is a cost, and rare: a mean over a few polls would make it the
// rule).
inline constexpr uint32_t kLostCostWindow = 256;
// Polls are tried for this many waits in a row once the waits have taken
// kLookAwayFactor times what those would lose since they were last tried
// (a few % of the time when each loses a slice), and at least every
// kLongestLookAway.
inline constexpr uint32_t kLookAwayWaits = 16;
inline constexpr int kLookAwayFactor = 32;
inline constexpr std::chrono::milliseconds kLongestLookAway{200};
// Polls among the last 32 that lost the core before a thread blocks at once.
inline constexpr int kLostPollsToBlock = 2;
// A thread that blocks at once moves to the core of the thread that hands
// it work at most this often (SHandOverCore).
inline constexpr std::chrono::milliseconds kHandOverMoveEvery{100};

namespace spin_wait {

// Per thread: how a thread's recent polls went.
struct SSpinHistory {
  uint32_t Skip = 0;     // waits left that block without polling
  uint32_t Backoff = 0;  // Skip after the next poll that runs out
  int Cores = 0;         // cores the thread may run on; 0 until asked
  // Preempted between its last two polls that ran out.
  bool Contended = false;
  long Preemptions = -1;  // the thread's count at its last run-out; -1 unread
};

// Per thread: what its polls have been losing, and its tries of polls.
struct SPollLosses {
  using Clock = std::chrono::steady_clock;
  Clock::duration Total{};  // lost over Count polls
  uint32_t Count = 0;
  Clock::time_point LastPoll{};  // the thread's last poll began then
  uint32_t TriesLeft = 0;        // polls still to try
  bool LastLost = false;         // the last poll lost its core
  uint32_t LostBits = 0;         // the last 32 polls, newest lowest: 1 lost its core

  Clock::duration Mean() const { return Count == 0 ? Clock::duration{} : Total / Count; }
  // The mean kept as that of `count` polls at most (fewer count more).
  void KeepAsMany(uint32_t count) {
    const Clock::duration mean = Mean();
    Count = std::min(Count, count);
    Total = mean * Count;
  }
};

// Whether polls with these losses lose their core: their mean loss is
// above what a wake-up costs, and more than one of the last 32 lost it.
inline bool LosesTheCore(const SPollLosses& losses) {
  return losses.Mean() > kWakeUpCost && std::popcount(losses.LostBits) >= kLostPollsToBlock;
}

// A poll ended, having lost its core for `lost`.
inline void NotePollLoss(SPollLosses& losses, SPollLosses::Clock::duration lost) {
  losses.Total += lost;
  if (++losses.Count >= kLostCostWindow) losses.KeepAsMany(kLostCostWindow / 2);
  losses.LastLost = lost > SPollLosses::Clock::duration{};
  losses.LostBits = (losses.LostBits << 1) | (losses.LastLost ? 1u : 0u);
}

// Whether the wait starting at `now` polls: while polls lose no more than
// a wake-up costs, or only one of the last 32 lost the core; otherwise in
// tries of kLookAwayWaits polls, once the waits since its last poll took
// kLookAwayFactor times what those would lose. The polls before a try then
// count as two: what the try finds now
// decides (a crowded stretch's losses are not held against a quiet machine
// for long). A try ends at a poll that lost its core.
inline bool ChoosePoll(SPollLosses& losses, SPollLosses::Clock::time_point now) {
  if (losses.TriesLeft > 0 && !losses.LastLost) {
    --losses.TriesLeft;
  } else {
    losses.TriesLeft = 0;
    const auto mean = losses.Mean();
    if (LosesTheCore(losses)) {
      const auto lookAway = std::min<SPollLosses::Clock::duration>(
          mean * (kLookAwayFactor * kLookAwayWaits), kLongestLookAway);
      if (now - losses.LastPoll < lookAway) return false;
      losses.KeepAsMany(2);
      losses.TriesLeft = kLookAwayWaits - 1;
    }
  }
  losses.LastPoll = now;
  return true;
}

// Whether the next poll may keep its core where there is one to spare.
inline bool PollMayKeepCore(const SSpinHistory& history) { return !history.Contended; }

// A poll ran out, `preemptions` the thread's count now: the next waits block
// at once, for longer each time, and whether the thread competes for its
// core is looked at again.
inline void NoteRunOut(SSpinHistory& history, long preemptions) {
  history.Contended = history.Preemptions >= 0 && preemptions != history.Preemptions;
  history.Preemptions = preemptions;
  history.Backoff = std::clamp<uint32_t>(history.Backoff * 2, 1, kSpinMostSkipped);
  history.Skip = history.Backoff;
}

// Process-wide: who may poll now, and how the polls went (counted, so that a
// test can tell which kind of poll threads made).
struct SSpinCensus {
  std::atomic<int> Partners{0};  // device threads alive and not resting
  std::atomic<int> Keeping{0};   // threads in a poll that keeps its core
  // Polls begun that kept their core / gave it away, by all threads and by
  // device threads.
  std::atomic<uint64_t> KeptPolls{0}, YieldedPolls{0};
  std::atomic<uint64_t> PartnerKeptPolls{0}, PartnerYieldedPolls{0};
  // Polls during which the thread lost its core; waits that blocked at once
  // because the thread's polls have been losing it.
  std::atomic<uint64_t> LostCorePolls{0}, ChoseBlockWaits{0};
  // Moves of a thread to the core of the thread that hands it work.
  std::atomic<uint64_t> HandOverMoves{0};
};

inline SSpinCensus& Census() {
  static SSpinCensus census;
  return census;
}

// True on a thread counted among the partners.
inline bool& ThreadIsPartner() {
  thread_local bool partner = false;
  return partner;
}

// Counts the calling thread among the partners while it lives: a device
// thread, from its start to its end.
class SPartner {
public:
  SPartner() {
    ThreadIsPartner() = true;
    Census().Partners.fetch_add(1, std::memory_order_relaxed);
  }
  ~SPartner() {
    Census().Partners.fetch_sub(1, std::memory_order_relaxed);
    ThreadIsPartner() = false;
  }
  SPartner(const SPartner&) = delete;
  SPartner& operator=(const SPartner&) = delete;
};

// A partner that blocks until work is handed to it takes no core: it leaves
// the count while it rests and is back once work is handed to it (it is
// about to run) or it wakes, whichever comes first. Begin and the handing
// over of work must be under one lock, the one its wait holds, so that work
// handed over before it rests does not count it while it sleeps.
class SPartnerRest {
public:
  SPartnerRest() = default;
  SPartnerRest(const SPartnerRest&) = delete;
  SPartnerRest& operator=(const SPartnerRest&) = delete;

  void Begin() {
    Census().Partners.fetch_sub(1, std::memory_order_relaxed);
    resting_.store(true, std::memory_order_relaxed);
  }
  void End() {
    if (resting_.exchange(false, std::memory_order_relaxed))
      Census().Partners.fetch_add(1, std::memory_order_relaxed);
  }

  // Rests from its making to its end.
  class Scope {
  public:
    explicit Scope(SPartnerRest& rest) : rest_(rest) { rest_.Begin(); }
    ~Scope() { rest_.End(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

  private:
    SPartnerRest& rest_;
  };

private:
  std::atomic<bool> resting_{false};
};

// Whether a poll may keep its core: the partners and the thread feeding them
// fit on `cores`, and one is left beside `keeping` polls for the thread
// polled for.
inline bool MayKeepCore(int cores, int partners, int keeping) {
  return partners + 1 <= cores && keeping + 1 < cores;
}

inline SSpinHistory& ThreadSpinHistory() {
  thread_local SSpinHistory history;
  return history;
}

inline SPollLosses& ThreadPollLosses() {
  thread_local SPollLosses losses;
  return losses;
}

// Whether this thread's polls have been losing their core, so that its
// waits block at once (ChoosePoll's test).
inline bool PollsLoseTheirCore() { return LosesTheCore(ThreadPollLosses()); }

// The core of the thread that hands work to another, for the one that takes
// it. Two threads that block at every hand-over each wake the other; a
// wake-up on another core, whose own work holds it, costs several times one
// on the waker's (30-60 against 4 us on a virtual machine with every core
// busy), and the kernel keeps such a pair where it finds it. The taker
// therefore moves to the giver's core before it blocks, now and then: it
// runs only while the giver waits for it. A move is no pin: the thread's
// cores are set back at once, and the kernel may move it again.
class SHandOverCore {
public:
  // The giver, as it hands work over.
  void NoteGiver() { giver_.store(sched_getcpu(), std::memory_order_relaxed); }

  // The taker, before it blocks: moves while its polls lose their core, the
  // giver's core is one of its own, and its last move was kHandOverMoveEvery
  // ago (on the clock `now`). True when it moved.
  using Clock = std::chrono::steady_clock;
  bool JoinGiver(Clock::time_point (*now)() = &Clock::now) {
    if (!PollsLoseTheirCore()) return false;
    const int to = giver_.load(std::memory_order_relaxed);
    if (to < 0 || to >= CPU_SETSIZE || to == sched_getcpu()) return false;
    const Clock::time_point at = now();
    if (lastMove_ != Clock::time_point{} && at - lastMove_ < kHandOverMoveEvery) return false;
    lastMove_ = at;
    cpu_set_t own;
    CPU_ZERO(&own);
    if (sched_getaffinity(0, sizeof own, &own) != 0 || !CPU_ISSET(to, &own)) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(to, &one);
    // The kernel moves a thread whose cores it narrows before the call returns.
    const bool moved = sched_setaffinity(0, sizeof one, &one) == 0;
    if (moved && sched_setaffinity(0, sizeof own, &own) != 0) {
      // The cores it had are no longer allowed (the process's were changed
      // meanwhile): every core, as far as its set of cores allows.
      cpu_set_t every;
      CPU_ZERO(&every);
      for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &every);
      sched_setaffinity(0, sizeof every, &every);
    }
    if (moved) Census().HandOverMoves.fetch_add(1, std::memory_order_relaxed);
    return moved;
  }

private:
  std::atomic<int> giver_{-1};
  Clock::time_point lastMove_{};  // the taker's own
};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#else
  asm volatile("" ::: "memory");
#endif
}

// Times the scheduler took the core from this thread for another.
inline long ThreadPreemptions() {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return usage.ru_nivcsw;
}

inline int AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 2;
  return CPU_COUNT(&set);
}

}  // namespace spin_wait

// True as soon as ready() is; false when the poll (never longer than limit)
// ran out first, or at once when this thread does not poll now.
template <class Ready>
bool SpinUntil(Ready&& ready, std::chrono::microseconds limit = kSpinLimit) {
  // A wait that need not wait is no poll: it costs no clock and no count.
  if (ready()) return true;
  spin_wait::SSpinHistory& history = spin_wait::ThreadSpinHistory();
  if (history.Cores == 0) history.Cores = spin_wait::AllowedCores();
  if (history.Cores < 2) return false;
  if (history.Skip > 0) {
    --history.Skip;
    return false;
  }
  spin_wait::SPollLosses& losses = spin_wait::ThreadPollLosses();
  spin_wait::SSpinCensus& census = spin_wait::Census();
  auto now = std::chrono::steady_clock::now();
  if (!spin_wait::ChoosePoll(losses, now)) {
    census.ChoseBlockWaits.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const bool partner = spin_wait::ThreadIsPartner();
  const int keeping = census.Keeping.fetch_add(1, std::memory_order_relaxed);
  const bool keep = spin_wait::PollMayKeepCore(history) &&
                    spin_wait::MayKeepCore(
                        history.Cores, census.Partners.load(std::memory_order_relaxed), keeping);
  if (!keep) census.Keeping.fetch_sub(1, std::memory_order_relaxed);
  (keep ? census.KeptPolls : census.YieldedPolls).fetch_add(1, std::memory_order_relaxed);
  if (partner)
    (keep ? census.PartnerKeptPolls : census.PartnerYieldedPolls)
        .fetch_add(1, std::memory_order_relaxed);
  const auto end = now + limit;
  bool done = false;
  std::chrono::steady_clock::duration lost{};
  do {
    // The clock is read once per batch of looks: it costs more than a look.
    for (int i = 0; i < (keep ? 64 : 4); ++i) {
      if (ready()) {
        done = true;
        break;
      }
      if (keep)
        spin_wait::CpuRelax();
      else
        sched_yield();
    }
    const auto last = now;
    now = std::chrono::steady_clock::now();
    if (now - last > kLostCore) lost += now - last;
  } while (!done && now < end);
  if (keep) census.Keeping.fetch_sub(1, std::memory_order_relaxed);
  if (lost != decltype(lost){}) census.LostCorePolls.fetch_add(1, std::memory_order_relaxed);
  spin_wait::NotePollLoss(losses, lost);
  if (done || ready()) {
    history.Backoff = 0;
    return true;
  }
  spin_wait::NoteRunOut(history, spin_wait::ThreadPreemptions());
  return false;
}
