#pragma once
// Other work on the cores a benchmark may use, so that hand-overs between
// threads meet the loads a lab PC has.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

// 0: none added; 1 (moderate): one thread busy half the time, in 1 ms
// bursts, so that a hand-over's two threads mostly find a core; 2
// (overloaded): two always-busy threads per core, more runnable threads than
// cores all the time.
class BenchCpuLoad {
public:
  explicit BenchCpuLoad(int64_t level) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 2;
    const int threads = level == 1 ? 1 : level == 2 ? 2 * cores : 0;
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([level](std::stop_token stop) {
        using Clock = std::chrono::steady_clock;
        while (!stop.stop_requested()) {
          const auto until = Clock::now() + std::chrono::milliseconds(1);
          while (Clock::now() < until) benchmark::ClobberMemory();
          if (level == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
  }

private:
  std::vector<std::jthread> threads_;
};
