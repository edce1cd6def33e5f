#pragma once
// The unit of the loads benchmarks put beside their work, so that every
// "moderate" and "heavy" load means the same: busy for 1 ms, then, for a
// half load, idle for 1 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

inline void BenchBusyBurst(bool half) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(1);
  while (Clock::now() < until) benchmark::ClobberMemory();
  if (half) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
