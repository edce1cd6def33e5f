// Accepting acquired 8192-point traces through the acquisition manager: a
// double trace with a constant baseline routed into a data set, the same with
// a live scope trace, and an integer trace.
#include "runner/acquisition_manager.h"

#include <benchmark/benchmark.h>

#include <type_traits>
#include <vector>

#include "core/data_index.h"
#include "core/data_stream.h"
#include "core/tcpip_serial_block.h"
#include "in_turns.h"

namespace {

// With 64 rows of 8192 points, a set holds 524288 points, or 4 MiB when they are 8-byte doubles.
constexpr uint32_t kPoints = 8192;
constexpr uint32_t kTraces = 64;

// Axis 0 runs along a trace and axis 1 over the traces, so point i of row r lies at r * 8192 + i;
// row 3 starts at 24576. Sizes and type are filled in before AllocateMemory, which is handed
// neither.
std::unique_ptr<SDataStream> MakeSet(uint8_t type) {
  auto s = std::make_unique<SDataStream>();
  s->name = "Re";
  s->dimensions = 2;
  s->sizes[0] = kPoints;
  s->sizes[1] = kTraces;
  s->total = kPoints * kTraces;
  s->traceLength = kPoints;
  s->axisSlots[0] = 0;
  s->axisSlots[1] = 1;
  s->strides[0] = 1;
  s->strides[1] = kPoints;
  s->transient = true;
  s->SetDataType(type);
  s->AllocateMemory();
  s->AllocateBuffers(kPoints, true);
  s->ClearData();
  // Rows come round again after 64 traces, and each later pass adds to what the row already holds.
  s->acceptanceMode = SDataStream::kAccumulateMode;
  return s;
}

// The manager is given the address of sets, so a Setup has to stay where it was built. Members are
// destroyed in reverse order, so the manager goes before the sets it points to.
struct Setup {
  explicit Setup(uint8_t type, bool scope) {
    sets.push_back(MakeSet(type));
    manager.SetDataStreams(&sets);
    SIntegrationWindows w;
    w.SetValue(SIntegrationWindows::sidBFirstPoint, 0);
    // The hand loop's kBaseline repeats this width; change both together or the two sides average
    // different windows.
    w.SetValue(SIntegrationWindows::sidBWidth, 100);
    w.SetValue(SIntegrationWindows::sidBOption, kBaselineConstant);
    manager.SetIntegrationWindows(w);
    // This entry is the index.dests[0] that Next moves to a new row before each trace.
    index.AddDest(0, 1.0);
    index.traceCount = kPoints;
    index.xStep = 1e-9;
    if (scope) {
      manager.AddChannel(SDataChannel("Re", 0));
      manager.EnableChannel(0);
      // An average that never completes keeps the trace collecting.
      manager.Deserialize([] {
        SSerialBlock block;
        STCPIPSerialBlock::PackItems(
            block, {IntItem(SVirtualAcquisitionEngine::kItemScopeAverage, 1 << 30)});
        return block;
      }());
    }
  }
  // Call it before each accept. The caller owns row, which stays within 0 to 63: after 63, (63 +
  // 1) % 64 gives 0.
  void Next(uint32_t& row) {
    const int32_t positions[4] = {0, static_cast<int32_t>(row), 0, 0};
    manager.PositionStreamDest(index.dests[0], positions);
    row = (row + 1) % kTraces;
  }

  SOwnedList<SDataStream> sets;
  SAcquisitionManager manager;
  SDataIndex index;
};

void BM_AcceptDoubleTraceWithBaseline(benchmark::State& state) {
  Setup setup(SDataStream::kDouble, state.range(0) != 0);
  std::vector<double> trace(kPoints);
  // The first 100 points average 2 + 0.001 * 49.5 = 2.0495, the baseline of the first pass; once
  // corrected, the trace has a baseline near zero.
  for (uint32_t i = 0; i < kPoints; ++i) trace[i] = 0.001 * i + 2.0;
  uint32_t row = 0;
  // The trace is corrected in place again each time: the same work.
  for (auto _ : state) {
    setup.Next(row);
    setup.manager.AcceptDoubleData(setup.index, trace.data(), kPoints);
    benchmark::ClobberMemory();
  }
  // Items are points, so the reported rate is points a second, not traces.
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_AcceptDoubleTraceWithBaseline)
    ->ArgName("scope")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

void BM_AcceptIntTraceWithBaseline(benchmark::State& state) {
  Setup setup(SDataStream::kInt32, false);
  std::vector<int32_t> trace(kPoints);
  // The first 100 values average 51.5, so the baseline of this integer trace is not a whole
  // number.
  for (uint32_t i = 0; i < kPoints; ++i) trace[i] = static_cast<int32_t>(i) + 2;
  uint32_t row = 0;
  for (auto _ : state) {
    setup.Next(row);
    setup.manager.AcceptIntData(setup.index, trace.data(), kPoints);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_AcceptIntTraceWithBaseline)->Unit(benchmark::kMicrosecond);

// By hand, what a trace with a constant baseline costs at least: the mean of
// the baseline window, the corrected trace kept, and added to its row of the
// sum; in turns with the manager (no scope).
template <class T>
void AcceptBesideHandLoop(benchmark::State& state, uint8_t type) {
  Setup setup(type, false);
  std::vector<T> trace(kPoints);
  for (uint32_t i = 0; i < kPoints; ++i) trace[i] = static_cast<T>(i) + T(2);
  std::vector<double> work(kPoints), sum(std::size_t{kPoints} * kTraces);
  // Each side counts its own rows, so the order of the turns does not matter.
  uint32_t row = 0, handRow = 0;
  constexpr uint32_t kBaseline = 100;
  InTurns(
      state, 64,
      [&] {
        setup.Next(row);
        // Only the branch for T is compiled, since a pointer to int32_t would not convert to one
        // to double.
        if constexpr (std::is_same_v<T, double>)
          setup.manager.AcceptDoubleData(setup.index, trace.data(), kPoints);
        else
          setup.manager.AcceptIntData(setup.index, trace.data(), kPoints);
      },
      [&] {
        // The mean has to be complete before the first point is corrected. For the integer trace
        // base is 51.5, and point 0 becomes 2 - 51.5 = -49.5.
        double base = 0;
        for (uint32_t i = 0; i < kBaseline; ++i) base += static_cast<double>(trace[i]);
        base /= kBaseline;
        double* p = sum.data() + std::size_t{handRow} * kPoints;
        for (uint32_t i = 0; i < kPoints; ++i) {
          const double v = static_cast<double>(trace[i]) - base;
          work[i] = v;
          p[i] += v;
        }
        handRow = (handRow + 1) % kTraces;
        // Nothing else reads sum or work, so without these two calls the compiler could drop the
        // loop that fills them.
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(work.data());
      });
}

void BM_AcceptDoubleTraceBesideHandLoop(benchmark::State& state) {
  // The template argument picks the accept call and the tag the set's storage, so they are given
  // as a matching pair.
  AcceptBesideHandLoop<double>(state, SDataStream::kDouble);
}
BENCHMARK(BM_AcceptDoubleTraceBesideHandLoop)->Unit(benchmark::kMicrosecond);

void BM_AcceptIntTraceBesideHandLoop(benchmark::State& state) {
  AcceptBesideHandLoop<int32_t>(state, SDataStream::kInt32);
}
BENCHMARK(BM_AcceptIntTraceBesideHandLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
