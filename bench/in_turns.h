#pragma once
// Ours beside an outside reference doing the same work, in turns within
// every iteration (which goes first alternates), so that a busy machine
// weighs on both alike: the time of each per call and their ratio (ours over
// the reference; below 1 is faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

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
