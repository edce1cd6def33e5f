#pragma once
// A short bounded poll before a thread blocks. Threads that hand each other
// work every few microseconds (the run loop and its device threads) would
// otherwise pay a kernel wake-up, tens of microseconds, on every hand-over.
//
// The poll never gives its core away (no sched_yield): on a machine with more
// runnable threads than cores a yield hands the core to another process for
// its whole time slice, milliseconds, and the hand-over then costs that
// instead of a wake-up. A thread whose polls keep running out stops polling
// for a growing number of waits and blocks at once; a thread allowed on one
// core only never polls, since the thread it waits for cannot run meanwhile.
//
// A thread the scheduler preempted between two polls that ran out shares its
// cores with other work: until a run-out finds it was not preempted again,
// it polls only kSpinContended. There a long poll holds a core the partner
// is waiting for (on a loaded machine full polls made some runs of the run
// loop with a device thread several times slower a point), while on a quiet
// one they keep a command round trip at a few microseconds.
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

inline constexpr std::chrono::microseconds kSpinLimit{100};
// Longest poll of a thread that competes for its core.
inline constexpr std::chrono::microseconds kSpinContended{10};
// Most waits in a row that block without polling after polls ran out.
inline constexpr uint32_t kSpinMostSkipped = 64;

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

// How long the next poll may last, never more than the caller's limit.
inline std::chrono::microseconds PollLength(const SSpinHistory& history,
                                            std::chrono::microseconds limit) {
  return history.Contended ? std::min(limit, kSpinContended) : limit;
}

// A poll ran out, `preemptions` the thread's count now: the next waits block
// at once, for longer each time, and whether the thread competes for its
// core is looked at again.
inline void NoteRunOut(SSpinHistory& history, long preemptions) {
  history.Contended = history.Preemptions >= 0 && preemptions != history.Preemptions;
  history.Preemptions = preemptions;
  history.Backoff = std::clamp<uint32_t>(history.Backoff * 2, 1, kSpinMostSkipped);
  history.Skip = history.Backoff;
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
  const auto end = std::chrono::steady_clock::now() + spin_wait::PollLength(history, limit);
  do {
    // The clock is read once per batch of polls: it costs more than a poll.
    for (int i = 0; i < 64; ++i) {
      if (ready()) {
        history.Backoff = 0;
        return true;
      }
      spin_wait::CpuRelax();
    }
  } while (std::chrono::steady_clock::now() < end);
  if (ready()) {
    history.Backoff = 0;
    return true;
  }
  spin_wait::NoteRunOut(history, spin_wait::ThreadPreemptions());
  return false;
}
