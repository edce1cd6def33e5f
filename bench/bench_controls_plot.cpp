// Redraw of a 1-D plot on a full-HD bitmap with long traces, beside a naive
// polyline of every point and a hand-written per-column min/max decimation.
#include "controls/plot_1d.h"

#include <benchmark/benchmark.h>
#include <QApplication>
#include <QImage>
#include <QLineF>
#include <QPainter>
#include <QPointF>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "in_turns.h"
#include "qt_bench.h"

namespace {

// A spectrum-like trace: a derivative line shape over the sweep with 2% noise
// (`noise` 0.02), or a worst case whose every pixel column spans 40% of the height
// (`noise` 0.2, alternating at every point).
struct Trace {
  std::vector<double> x, y;
  double yMin = 0, yMax = 0;
};

Trace MakeTrace(std::size_t n, double noise) {
  Trace t;
  t.x.resize(n);
  t.y.resize(n);
  uint32_t seed = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    t.x[i] = double(i);
    const double u = (double(i) / double(n) - 0.5) * 20;
    seed = seed * 1664525u + 1013904223u;
    t.y[i] = -2 * u / ((1 + u * u) * (1 + u * u)) +
             noise * (double(seed >> 8) / double(1u << 24) - 0.5) * 2;
  }
  const auto [lo, hi] = std::minmax_element(t.y.begin(), t.y.end());
  t.yMin = *lo;
  t.yMax = *hi;
  return t;
}

// The plot's own redraw of the trace.
void DrawTrace(benchmark::State& state, double noise) {
  Trace t = MakeTrace(static_cast<std::size_t>(state.range(0)), noise);
  RedrawFullHdPlot(state, t.x, t.y);
}

// The references draw the same trace on a full-HD image of their own.
constexpr int kWidth = 1920, kHeight = 1080;

// Every point mapped to a pixel and drawn as one polyline.
void BM_NaivePolyline(benchmark::State& state) {
  const Trace t = MakeTrace(static_cast<std::size_t>(state.range(0)), 0.02);
  QImage image(kWidth, kHeight, QImage::Format_RGB32);
  std::vector<QPointF> points(t.x.size());
  const double sx = (kWidth - 1) / (t.x.back() - t.x.front());
  const double sy = (kHeight - 1) / (t.yMax - t.yMin);
  for (auto _ : state) {
    for (std::size_t i = 0; i < t.x.size(); ++i)
      points[i] = QPointF((t.x[i] - t.x.front()) * sx, (t.yMax - t.y[i]) * sy);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::blue);
    painter.drawPolyline(points.data(), static_cast<int>(points.size()));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// By hand: each pixel column's min and max, drawn as a vertical line per
// column joined to the next.
void BM_HandMinMaxDecimation(benchmark::State& state) {
  const Trace t = MakeTrace(static_cast<std::size_t>(state.range(0)), 0.02);
  HandMinMaxPlot plot(kWidth, kHeight);
  for (auto _ : state) plot.Draw(t.x.data(), t.y.data(), t.x.size(), t.yMin, t.yMax);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PlotDrawAll(benchmark::State& state) { DrawTrace(state, 0.02); }
void BM_PlotDrawAllNoisy(benchmark::State& state) { DrawTrace(state, 0.2); }

// The plot's redraw and the hand decimation of the same trace, in turns
// within each iteration.
void BM_PlotDrawAllBesideHandDecimation(benchmark::State& state) {
  Trace t = MakeTrace(static_cast<std::size_t>(state.range(0)), 0.02);
  SPlot1D plot;
  plot.resize(kWidth, kHeight);
  SPlotTrace trace;
  trace.X = t.x.data();
  trace.Y = t.y.data();
  trace.Count = static_cast<uint32_t>(t.y.size());
  trace.Used = true;
  plot.SetData(trace);
  plot.SetFullScale(true);
  HandMinMaxPlot hand(kWidth, kHeight);
  InTurns(
      state, 1, [&] { plot.DrawAll(true); },
      [&] { hand.Draw(t.x.data(), t.y.data(), t.x.size(), t.yMin, t.yMax); });
}

BENCHMARK(BM_PlotDrawAll)->Arg(10000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlotDrawAllNoisy)->Arg(10000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NaivePolyline)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandMinMaxDecimation)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlotDrawAllBesideHandDecimation)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

MORVASK_QT_BENCHMARK_MAIN();
