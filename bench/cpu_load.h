#pragma once
// Other work on the cores a benchmark may use, so that hand-overs between
// threads meet the loads a lab PC has.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "busy_burst.h"

// 0: none added; 1 (moderate): one thread busy half the time, in 1 ms
// bursts, so that a hand-over's two threads mostly find a core; 2
// (overloaded): two always-busy threads per core, more runnable threads than
// cores all the time; 3 (a loaded lab PC): eight always-busy threads a core.
class BenchCpuLoad {
public:
  explicit BenchCpuLoad(int64_t level) {
    const int threads = BenchLoadUnits(level);
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([level](std::stop_token stop) {
        while (!stop.stop_requested()) BenchBusyBurst(level == 1);
      });
  }

private:
  std::vector<std::jthread> threads_;
};

// A benchmark of a whole server without load, on an overloaded machine and
// on a loaded lab PC (the BenchCpuLoad level is its argument), timed as a
// whole.
inline void AtLoads(benchmark::internal::Benchmark* b) {
  b->ArgName("load")
      ->Arg(0)
      ->Arg(2)
      ->Arg(3)
      ->Iterations(1)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
}
