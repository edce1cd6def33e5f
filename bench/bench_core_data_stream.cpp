// Accepting acquired 8192-point double traces into a data set.
#include "core/data_stream.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr uint32_t kPoints = 8192;
constexpr uint32_t kTraces = 64;

void Prepare(SDataStream& s, uint8_t mode) {
  s.dimensions = 2;
  s.sizes[0] = kPoints;
  s.sizes[1] = kTraces;
  s.total = kPoints * kTraces;
  s.traceLength = kPoints;
  s.axisSlots[0] = 0;
  s.axisSlots[1] = 1;
  s.strides[0] = 1;
  s.strides[1] = kPoints;
  s.transient = true;
  s.AllocateMemory();
  s.AllocateBuffers(kPoints, true);
  s.ClearData();
  s.acceptanceMode = mode;
}

void BM_AcceptDoubleTrace(benchmark::State& state) {
  SDataStream s;
  Prepare(s, static_cast<uint8_t>(state.range(0)));
  std::vector<double> trace(kPoints);
  for (uint32_t i = 0; i < kPoints; ++i) trace[i] = 0.001 * i;
  uint32_t row = 0;
  for (auto _ : state) {
    s.SetDoubleData(row * kPoints, 1.0, 0, trace.data(), kPoints);
    row = (row + 1) % kTraces;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_AcceptDoubleTrace)->Arg(SDataStream::kAccumulateMode)->Arg(SDataStream::kRingMode)
    ->Unit(benchmark::kMicrosecond);

// The lock alone: one tiny trace, so that the write lock dominates.
void BM_AcceptOnePoint(benchmark::State& state) {
  SDataStream s;
  Prepare(s, SDataStream::kAccumulateMode);
  const double v = 1.0;
  for (auto _ : state) {
    s.SetDoubleData(0, 1.0, 0, &v, 1);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AcceptOnePoint);

}  // namespace

BENCHMARK_MAIN();
