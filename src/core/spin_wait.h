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
// A poll during which the thread lost its core for longer than kLostCore
// (the scheduler gave it to other work: a poll that gives its core away
// waited a whole slice of a busy process to get it back, one that keeps it
// was preempted) did not pay, even when it ended with the condition met:
// every thread of the process then blocks at once for a stretch of time,
// longer after each such poll, and shorter once polls have kept their core
// for as long as the stretch lasted. On a machine with more busy threads
// than cores a thread that blocks wakes ahead of them, while one that polls
// queues behind them and spends the share of the core that would have let
// it wake ahead. The stretch is the process's, not a thread's: crowded are
// the cores, and a thread that learned it alone (the run loop's thread is
// new every run) paid a lost poll for every doubling.
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

inline constexpr std::chrono::microseconds kSpinLimit{100};
// Most waits in a row that block without polling after polls ran out.
inline constexpr uint32_t kSpinMostSkipped = 64;
// A gap between two looks of a poll longer than this: the thread lost its
// core (far more than the device threads' commands take, less than the
// slice a busy process holds a core for).
inline constexpr std::chrono::microseconds kLostCore{500};
// The first and the longest stretch of blocking at once after such polls.
inline constexpr std::chrono::milliseconds kFirstBlockStretch{2};
inline constexpr std::chrono::milliseconds kLongestBlockStretch{256};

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

// Waits block at once until BlockUntil, after polls that lost the core.
struct SBlockStretch {
  std::chrono::steady_clock::time_point BlockUntil{};
  std::chrono::steady_clock::duration Stretch{};  // the last such stretch
  // Since then no poll lost the core (the end of the last stretch, or its
  // last shortening).
  std::chrono::steady_clock::time_point CleanSince{};
};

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

// A poll ended at `now`; `lost`: the thread lost its core during it. Lost:
// the next stretch of blocking at once is twice the last one (within its
// bounds). Kept: the stretch is halved (down to none) once polls have kept
// their core for as long as it lasts. One poll that kept its core proves
// little on a crowded machine, where most hand-overs are quick too: halved
// at every such poll, the stretch fell back to none between two losses,
// and each loss cost a busy process's slice.
inline void NotePollEnd(SBlockStretch& stretch, bool lost,
                        std::chrono::steady_clock::time_point now) {
  using Duration = std::chrono::steady_clock::duration;
  if (lost) {
    stretch.Stretch =
        std::clamp<Duration>(stretch.Stretch * 2, kFirstBlockStretch, kLongestBlockStretch);
    stretch.BlockUntil = now + stretch.Stretch;
    stretch.CleanSince = stretch.BlockUntil;
  } else if (stretch.Stretch != Duration{} && now - stretch.CleanSince >= stretch.Stretch) {
    stretch.Stretch = stretch.Stretch / 2 < kFirstBlockStretch ? Duration{} : stretch.Stretch / 2;
    stretch.CleanSince = now;
  }
}

// The process's stretch: read by every wait without a lock, changed under
// one (after a lost poll, or when the stretch is due to shrink).
class SSharedStretch {
public:
  using Clock = std::chrono::steady_clock;

  // Whether waits block at once at `now`; `now` read only while a stretch is set.
  bool Blocks() const {
    const Clock::rep until = blockUntil_.load(std::memory_order_relaxed);
    return until != kNone && Clock::now().time_since_epoch().count() < until;
  }
  void NotePollEnd(bool lost, Clock::time_point now) {
    if (!lost && now.time_since_epoch().count() < shrinkDue_.load(std::memory_order_relaxed))
      return;
    const std::lock_guard lock(mutex_);
    spin_wait::NotePollEnd(stretch_, lost, now);
    Publish();
  }
  SBlockStretch Get() const {
    const std::lock_guard lock(mutex_);
    return stretch_;
  }
  // Forgets every stretch (a test's fresh start).
  void Reset() {
    const std::lock_guard lock(mutex_);
    stretch_ = {};
    Publish();
  }

private:
  static constexpr Clock::rep kNone = 0;
  static constexpr Clock::rep kNever = INT64_MAX;
  void Publish() {
    const bool none = stretch_.Stretch == Clock::duration{};
    blockUntil_.store(none ? kNone : stretch_.BlockUntil.time_since_epoch().count(),
                      std::memory_order_relaxed);
    shrinkDue_.store(
        none ? kNever : (stretch_.CleanSince + stretch_.Stretch).time_since_epoch().count(),
        std::memory_order_relaxed);
  }

  mutable std::mutex mutex_;  // stretch_
  SBlockStretch stretch_;
  // stretch_'s BlockUntil (kNone without a stretch), and when a poll that
  // kept its core would shorten it (kNever without one).
  std::atomic<Clock::rep> blockUntil_{kNone};
  std::atomic<Clock::rep> shrinkDue_{kNever};
};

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
  // in the stretch after one.
  std::atomic<uint64_t> LostCorePolls{0}, StretchBlockedWaits{0};
  SSharedStretch Stretch;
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
// ran out first, or at once when this thread does not poll now (ready() is
// then asked once).
template <class Ready>
bool SpinUntil(Ready&& ready, std::chrono::microseconds limit = kSpinLimit) {
  spin_wait::SSpinHistory& history = spin_wait::ThreadSpinHistory();
  if (history.Cores == 0) history.Cores = spin_wait::AllowedCores();
  if (history.Cores < 2) return ready();
  if (history.Skip > 0) {
    --history.Skip;
    return ready();
  }
  spin_wait::SSpinCensus& census = spin_wait::Census();
  if (census.Stretch.Blocks()) {
    census.StretchBlockedWaits.fetch_add(1, std::memory_order_relaxed);
    return ready();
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
  auto now = std::chrono::steady_clock::now();
  const auto end = now + limit;
  bool done = false, lost = false;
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
    lost = lost || now - last > kLostCore;
  } while (!done && now < end);
  if (keep) census.Keeping.fetch_sub(1, std::memory_order_relaxed);
  if (lost) census.LostCorePolls.fetch_add(1, std::memory_order_relaxed);
  census.Stretch.NotePollEnd(lost, now);
  if (done || ready()) {
    history.Backoff = 0;
    return true;
  }
  spin_wait::NoteRunOut(history, spin_wait::ThreadPreemptions());
  return false;
}
