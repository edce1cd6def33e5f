// Accepting acquired 8192-point double traces into a data set.
#include "core/data_stream.h"

#include <benchmark/benchmark.h>

#include <limits>
#include <vector>

#include "in_turns.h"

namespace {

constexpr uint32_t kPoints = 8192;
constexpr uint32_t kTraces = 64;

void Prepare(SDataStream& s, uint8_t mode, uint8_t type = SDataStream::kDouble) {
  s.Resize(kPoints * kTraces, type);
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

// A hand-written loop doing what accepting a trace does to the arrays: the
// scaled trace kept, and added to its row of the sum (accumulate) or
// written at the ring position (ring); in turns with the data set.
void BM_AcceptDoubleTraceBesideHandLoop(benchmark::State& state) {
  const auto mode = static_cast<uint8_t>(state.range(0));
  SDataStream s;
  Prepare(s, mode);
  std::vector<double> trace(kPoints), kept(kPoints), sum(std::size_t{kPoints} * kTraces);
  for (uint32_t i = 0; i < kPoints; ++i) trace[i] = 0.001 * i;
  uint32_t row = 0, handRow = 0;
  double scale = 1.0;
  benchmark::DoNotOptimize(scale);
  InTurns(
      state, 64,
      [&] {
        s.SetDoubleData(row * kPoints, scale, 0, trace.data(), kPoints);
        row = (row + 1) % kTraces;
      },
      [&] {
        double* p = sum.data() + std::size_t{handRow} * kPoints;
        if (mode == SDataStream::kRingMode) {
          for (uint32_t i = 0; i < kPoints; ++i) kept[i] = trace[i] * scale;
        } else {
          for (uint32_t i = 0; i < kPoints; ++i) {
            const double v = trace[i] * scale;
            kept[i] = v;
            p[i] += v;
          }
        }
        handRow = (handRow + 1) % kTraces;
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(kept.data());
      });
}
BENCHMARK(BM_AcceptDoubleTraceBesideHandLoop)
    ->Arg(SDataStream::kAccumulateMode)
    ->Arg(SDataStream::kRingMode)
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

// A whole-number set: the trace kept and added into the scan, then a whole
// scan added into the sum.
void BM_AcceptIntTrace(benchmark::State& state) {
  SDataStream s;
  Prepare(s, SDataStream::kAccumulateMode, SDataStream::kInt32);
  std::vector<int32_t> trace(kPoints);
  for (uint32_t i = 0; i < kPoints; ++i) trace[i] = static_cast<int32_t>(i) - 4000;
  uint32_t row = 0;
  for (auto _ : state) {
    uint32_t traceOffset = 0;
    s.SetIntData(row * kPoints, 1.0, traceOffset, trace.data(), kPoints);
    row = (row + 1) % kTraces;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_AcceptIntTrace)->Unit(benchmark::kMicrosecond);

void BM_CompleteIntScan(benchmark::State& state) {
  SDataStream s;
  Prepare(s, SDataStream::kAccumulateMode, SDataStream::kInt32);
  for (auto _ : state) {
    s.CompleteScan(true);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kPoints * kTraces);
}
BENCHMARK(BM_CompleteIntScan)->Unit(benchmark::kMicrosecond);

// A whole scan of doubles added into the sum; arg 1: one point of each scan
// could not be measured (the per-point scan counts taken).
void BM_CompleteDoubleScan(benchmark::State& state) {
  SDataStream s;
  Prepare(s, SDataStream::kAccumulateMode);
  const double missing = std::numeric_limits<double>::quiet_NaN();
  for (auto _ : state) {
    if (state.range(0) != 0) s.SetDoubleData(kPoints + 7, 1.0, 7, &missing, 1);
    s.CompleteScan(true);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kPoints * kTraces);
}
BENCHMARK(BM_CompleteDoubleScan)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
