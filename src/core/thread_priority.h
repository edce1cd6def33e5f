#pragma once
// The priority of one thread on the scale the settings use (0 idle, 1 lowest,
// 2 below normal, 3 normal, 4 above normal, 5 highest, 6 time critical),
// carried out as the thread's nice value: 3 keeps the nice value the process
// started with, each step away moves it (see NiceOffsetOfPriority). An
// ordinary user may make a thread nicer but not less nice than the process
// allows (RLIMIT_NICE); a refusal keeps the thread as it is and is logged
// once per process.
#include <atomic>
#include <cstdint>
#include <mutex>

// The nice value of a priority relative to the process's own: 0 +19, 1 +10,
// 2 +5, 3 0, 4 -5, 5 -10, 6 -15; values outside 0..6 are taken as 3.
int NiceOffsetOfPriority(int priority);

class SThreadPriority {
public:
  explicit SThreadPriority(int priority = 3) : priority_(priority) {}

  // The thread itself, at its start: from now on the priority acts on it.
  void Attach();
  // The thread itself, at its end: its system id may be given to another.
  void Detach();
  // Any thread: stores the priority and applies it when attached.
  void Set(int priority);
  int Get() const { return priority_.load(); }
  // The attached thread's system id; 0 when none is attached.
  int64_t SystemId() const { return systemId_.load(); }

private:
  void Apply();

  std::mutex mutex_;  // guards applying, so that the last value set is the one that acts
  std::atomic<int> priority_;
  std::atomic<int64_t> systemId_{0};
};
