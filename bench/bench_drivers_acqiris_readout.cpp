// Summing the segments of an Acqiris read the way the DP2xx read plan does
// (1000 samples x 1024 segments, groups of four, int8 and int16), beside a
// plain copy of the same bytes as the memory-bound reference.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "drivers/digitizers/dp2xx.h"
#include "in_turns.h"

namespace {

constexpr int32_t kSamples = 1000;
constexpr int32_t kSegments = 1024;
constexpr int32_t kGroup = 4;

template <typename T>
void SumPlan(benchmark::State& state) {
  std::vector<T> data(static_cast<std::size_t>(kSamples) * kSegments);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<T>(i * 31 % 251 - 125);
  const SAcqReadPlan plan = ComputeAcqReadout(kSamples, kGroup, kSegments, 1, 0);
  std::vector<double> sum(kSamples);
  for (auto _ : state) {
    for (int64_t g = plan.First; g < plan.Triggers; g += plan.Group) {
      SumAcqSegments(data.data(), g * kSamples, kSamples, plan.Summed, kSamples, sum.data());
      benchmark::DoNotOptimize(sum.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

void BM_SumInt8(benchmark::State& state) { SumPlan<int8_t>(state); }
void BM_SumInt16(benchmark::State& state) { SumPlan<int16_t>(state); }

void BM_CopyInt8Reference(benchmark::State& state) {
  std::vector<int8_t> data(static_cast<std::size_t>(kSamples) * kSegments, 3);
  std::vector<int8_t> out(data.size());
  for (auto _ : state) {
    std::memcpy(out.data(), data.data(), data.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

// The int8 sum and the copy in turns within each iteration.
void BM_SumInt8BesideCopy(benchmark::State& state) {
  std::vector<int8_t> data(static_cast<std::size_t>(kSamples) * kSegments);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int8_t>(i * 31 % 251 - 125);
  const SAcqReadPlan plan = ComputeAcqReadout(kSamples, kGroup, kSegments, 1, 0);
  std::vector<double> sum(kSamples);
  std::vector<int8_t> out(data.size());
  InTurns(
      state, 1,
      [&] {
        for (int64_t g = plan.First; g < plan.Triggers; g += plan.Group) {
          SumAcqSegments(data.data(), g * kSamples, kSamples, plan.Summed, kSamples, sum.data());
          benchmark::DoNotOptimize(sum.data());
        }
        benchmark::ClobberMemory();
      },
      [&] {
        std::memcpy(out.data(), data.data(), data.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
      });
}

BENCHMARK(BM_SumInt8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SumInt16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyInt8Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SumInt8BesideCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
