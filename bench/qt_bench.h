#pragma once
// Shared by the benchmark programs that draw widgets.
#include <benchmark/benchmark.h>
#include <QApplication>
#include <QImage>
#include <QLineF>
#include <QPainter>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "controls/plot_1d.h"

// Redraws of a full-HD plot holding one trace of x and y, all of it in view.
inline void RedrawFullHdPlot(benchmark::State& state, std::vector<double>& x,
                             std::vector<double>& y) {
  SPlot1D plot;
  plot.resize(1920, 1080);
  SPlotTrace trace;
  trace.X = x.data();
  trace.Y = y.data();
  trace.Count = static_cast<uint32_t>(y.size());
  trace.Used = true;
  plot.SetData(trace);
  plot.SetFullScale(true);
  for (auto _ : state) plot.DrawAll(true);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(y.size()));
}

// The reference plot by hand: each pixel column's min and max of y over x
// (in [x0, x1], y in [yMin, yMax]), drawn as a vertical line per column
// joined to the next, on a white image (cleared first unless `clear` is
// false, so that several traces share one image).
class HandMinMaxPlot {
public:
  explicit HandMinMaxPlot(int width, int height)
      : image_(width, height, QImage::Format_RGB32), lo_(width), hi_(width) {
    lines_.reserve(2 * static_cast<std::size_t>(width));
  }
  void Draw(const double* x, const double* y, std::size_t n, double yMin, double yMax,
            bool clear = true) {
    const int width = image_.width();
    const double sx = (width - 1) / (x[n - 1] - x[0]);
    const double sy = (image_.height() - 1) / (yMax - yMin);
    std::fill(lo_.begin(), lo_.end(), 1e300);
    std::fill(hi_.begin(), hi_.end(), -1e300);
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<std::size_t>((x[i] - x[0]) * sx);
      lo_[c] = std::min(lo_[c], y[i]);
      hi_[c] = std::max(hi_[c], y[i]);
    }
    lines_.clear();
    for (int c = 0; c < width; ++c) {
      if (lo_[c] > hi_[c]) continue;
      lines_.emplace_back(c, (yMax - hi_[c]) * sy, c, (yMax - lo_[c]) * sy);
      if (c + 1 < width && lo_[c + 1] <= hi_[c + 1])
        lines_.emplace_back(c, (yMax - lo_[c]) * sy, c + 1, (yMax - hi_[c + 1]) * sy);
    }
    if (clear) image_.fill(Qt::white);
    QPainter painter(&image_);
    painter.setPen(Qt::blue);
    painter.drawLines(lines_.data(), static_cast<int>(lines_.size()));
  }

private:
  QImage image_;
  std::vector<double> lo_, hi_;
  std::vector<QLineF> lines_;
};

// The main of a program whose benchmarks need widgets: offscreen unless the
// caller chose a platform.
#define MORVASK_QT_BENCHMARK_MAIN()                                                              \
  int main(int argc, char** argv) {                                                              \
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen"); \
    QApplication app(argc, argv);                                                                \
    benchmark::Initialize(&argc, argv);                                                          \
    benchmark::RunSpecifiedBenchmarks();                                                         \
    benchmark::Shutdown();                                                                       \
    return 0;                                                                                    \
  }                                                                                              \
  int main(int, char**)
