// Redraw of a 1-D plot on a full-HD bitmap with long traces.
#include "controls/plot_1d.h"

#include <QApplication>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// A spectrum-like trace: a derivative line shape over the sweep with 2% noise
// (`noise` 0.02), or a worst case whose every pixel column spans 40% of the height
// (`noise` 0.2, alternating at every point).
void DrawTrace(benchmark::State& state, double noise) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<double> x(n), y(n);
  uint32_t seed = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = double(i);
    const double u = (double(i) / double(n) - 0.5) * 20;
    seed = seed * 1664525u + 1013904223u;
    y[i] = -2 * u / ((1 + u * u) * (1 + u * u)) + noise * (double(seed >> 8) / double(1u << 24) - 0.5) * 2;
  }
  SPlot1D plot;
  plot.resize(1920, 1080);
  SPlotTrace trace;
  trace.X = x.data();
  trace.Y = y.data();
  trace.Count = static_cast<uint32_t>(n);
  trace.Used = true;
  plot.SetData(trace);
  plot.SetFullScale(true);
  for (auto _ : state) plot.DrawAll(true);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

void BM_PlotDrawAll(benchmark::State& state) { DrawTrace(state, 0.02); }
void BM_PlotDrawAllNoisy(benchmark::State& state) { DrawTrace(state, 0.2); }

BENCHMARK(BM_PlotDrawAll)->Arg(10000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlotDrawAllNoisy)->Arg(10000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
