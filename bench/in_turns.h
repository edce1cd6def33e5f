#pragma once
// Ours beside an outside reference doing the same work, in turns within
// every iteration (which goes first alternates), so that a busy machine
// weighs on both alike: the time of each per call and their ratio (ours over
// the reference; below 1 is faster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

template <class Ours, class Reference>
void InTurns(benchmark::State& state, int64_t calls, Ours&& ours, Reference&& reference) {
  using Clock = std::chrono::steady_clock;
  Clock::duration oursTime{}, referenceTime{};
  bool oursFirst = true;
  const auto timed = [calls](auto& work, Clock::duration& into) {
    const auto t0 = Clock::now();
    for (int64_t i = 0; i < calls; ++i) work();
    benchmark::ClobberMemory();
    into += Clock::now() - t0;
  };
  for (auto _ : state) {
    if (oursFirst) {
      timed(ours, oursTime);
      timed(reference, referenceTime);
    } else {
      timed(reference, referenceTime);
      timed(ours, oursTime);
    }
    oursFirst = !oursFirst;
  }
  const double count = static_cast<double>(state.iterations()) * static_cast<double>(calls);
  state.counters["ours_us"] = std::chrono::duration<double, std::micro>(oursTime).count() / count;
  state.counters["ref_us"] =
      std::chrono::duration<double, std::micro>(referenceTime).count() / count;
  state.counters["ratio"] =
      std::chrono::duration<double>(oursTime) / std::chrono::duration<double>(referenceTime);
}

// The middle of a set of per-turn figures (0 for none): a turn the machine
// held up weighs no more than any other, where in a sum it moves the whole.
inline double MedianOfTurns(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}
