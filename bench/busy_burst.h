#pragma once
// The unit of the loads benchmarks put beside their work, so that every
// "moderate" and "heavy" load means the same: busy for 1 ms, then, for a
// half load, idle for 1 ms.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <chrono>
#include <cstdint>
#include <thread>

inline void BenchBusyBurst(bool half) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(1);
  while (Clock::now() < until) benchmark::ClobberMemory();
  if (half) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// How many busy units a load level runs on the cores this program may use:
// 1 (moderate) one, busy half the time; 2 (heavy) two always busy a core;
// 3 (a loaded lab PC: a parallel build beside the program) eight always busy
// a core, a load of 64 on 8 cores.
inline int BenchLoadUnits(int64_t level) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 2;
  return level == 1 ? 1 : level == 2 ? 2 * cores : level == 3 ? 8 * cores : 0;
}
