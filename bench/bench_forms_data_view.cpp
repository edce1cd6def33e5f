// A live data set in the main data view: each refresh tick one data update
// arrives, is decoded into its trace and drawn. The tick is 200 ms; the GUI
// thread's share is the time per iteration divided by 200 ms. Beside it, in
// turns, the same floats decoded and drawn by hand (min/max per column).
#include "forms/views/frame_view.h"

#include <benchmark/benchmark.h>
#include <QApplication>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "controls/plot_1d.h"
#include "core/byte_order.h"
#include "core/data_block.h"
#include "core/data_stream.h"
#include "core/parameter.h"
#include "core/plot_records.h"
#include "in_turns.h"
#include "qt_bench.h"

namespace {

// A reply of n points for trace id 0 and the given request number, as the
// server packs it (x as start and step, y as floats).
std::string Reply(int32_t request, uint32_t n, int32_t flags) {
  std::vector<double> x(n), y(n);
  for (uint32_t i = 0; i < n; ++i) {
    x[i] = i;
    const double u = (double(i) / double(n) - 0.5) * 20;
    y[i] = -2 * u / ((1 + u * u) * (1 + u * u));
  }
  char record[kPackedHeaderSize] = {};
  PutLE32(record + 36, static_cast<uint32_t>(request));
  std::ostringstream out;
  WritePackedTrace(out, flags, x.data(), y.data(), n, record, nullptr, nullptr);
  return out.str();
}

void LiveUpdate(benchmark::State& state, int32_t flags) {
  const auto n = static_cast<uint32_t>(state.range(0));
  SParameter axis("B");
  SOwnedList<SDataStream> streams;
  auto stream = std::make_unique<SDataStream>();
  stream->dimensions = 1;
  stream->sizes[0] = n;
  stream->axisDefinitions.push_back({&axis, nullptr, 0});
  streams.push_back(std::move(stream));

  TFrameView view(nullptr, SViewOptions{}, 0, [](std::unique_ptr<SDataBlock>) {});
  view.resize(1280, 800);
  view.show();
  QApplication::processEvents();
  view.SetSource("Live", &streams, 0, true);
  view.SetMode(TFrameView::kModeRun, &streams);
  const std::string reply = Reply(view.Traces().at(0)->Source.RequestNumber, n, flags);
  // The reference by hand: the same n floats taken out of a block into
  // doubles, then drawn by per-column min/max on an image of the plot's size.
  std::vector<float> wire(n);
  for (uint32_t i = 0; i < n; ++i) {
    const double u = (double(i) / double(n) - 0.5) * 20;
    wire[i] = static_cast<float>(-2 * u / ((1 + u * u) * (1 + u * u)));
  }
  const std::string block(reinterpret_cast<const char*>(wire.data()), n * sizeof(float));
  std::vector<double> x(n), y(n);
  HandMinMaxPlot hand(view.Plot()->Bitmap().width(), view.Plot()->Bitmap().height());
  InTurns(
      state, 1,
      [&] {
        view.ReceiveDataUpdate(reply.data(), static_cast<uint32_t>(reply.size()));
        view.UpdatePlot();
      },
      [&] {
        double lo = 1e300, hi = -1e300;
        for (uint32_t i = 0; i < n; ++i) {
          float v;
          std::memcpy(&v, block.data() + 4 * i, 4);
          x[i] = i;
          y[i] = v;
          lo = std::min(lo, y[i]);
          hi = std::max(hi, y[i]);
        }
        hand.Draw(x.data(), y.data(), n, lo, hi);
      });
  if (view.Traces().at(0)->Trace.Count != n) state.SkipWithError("the update was not taken");
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["plot_width"] = view.Plot()->Bitmap().width();
  state.counters["plot_height"] = view.Plot()->Bitmap().height();
}

void BM_DataViewLiveUpdate(benchmark::State& state) { LiveUpdate(state, 0); }
void BM_DataViewLiveUpdatePacked(benchmark::State& state) {
  LiveUpdate(state, kPackY16 | kPackXLinear);
}

BENCHMARK(BM_DataViewLiveUpdate)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataViewLiveUpdatePacked)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

MORVASK_QT_BENCHMARK_MAIN();
