// The scope window's path for one channel trace: the received block through
// the trace reader, the processing chain (captured baseline and magnitude,
// no transform) and a redraw of a full-HD plot, beside the same by hand
// (decode loop, min/max decimation drawn with QPainter). And the transform
// of a channel pair with its magnitude, beside the same steps by hand around
// FFTW. The plot's own redraw and our bare FFT are kept as plain figures.
#include "forms/tools/scope_trace.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <QApplication>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "controls/plot_1d.h"
#include "core/fft.h"
#include "in_turns.h"
#include "qt_bench.h"

namespace {

constexpr double kDx = 1e-9;

std::vector<double> Echo(uint32_t n, double phase) {
  std::vector<double> y(n);
  uint32_t seed = 12345;
  for (uint32_t i = 0; i < n; ++i) {
    const double t = double(i) / double(n);
    seed = seed * 1664525u + 1013904223u;
    y[i] = std::exp(-t * 8) * std::cos(400 * t + phase) +
           0.02 * (double(seed >> 8) / double(1u << 24) - 0.5);
  }
  return y;
}

// The trace record of a data update (after the 68-byte transfer record), as
// the server packs a scope channel: y in 16 bits, x as start and step.
std::string Record(const std::vector<double>& y) {
  const std::vector<double> x = {0.0, kDx};
  const char header[kPackedHeaderSize] = {};
  const std::string xUnit = "s", yUnit = "V";
  std::ostringstream out;
  WritePackedTrace(out, kPackY16 | kPackXLinear, x.data(), y.data(),
                   static_cast<uint32_t>(y.size()), header, &xUnit, &yUnit);
  return out.str().substr(kPackedHeaderSize);
}

// The record's bytes by hand (the layout WritePackedTrace writes for y in
// 16 bits and linear x): y and x filled, the record's y range returned.
struct HandRecord {
  double yMin = 0, yMax = 0;
};

HandRecord HandDecodeY16(const std::string& bytes, double* x, double* y, uint32_t n) {
  const char* p = bytes.data() + 12;  // reserved word, flags, count
  HandRecord r;
  std::memcpy(&r.yMin, p, 8);
  std::memcpy(&r.yMax, p + 8, 8);
  p += 16;
  const double scale = (r.yMax - r.yMin) / 65535;
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    y[i] = r.yMin + v * scale;
  }
  p += 2 * static_cast<std::size_t>(n);
  double x0, dx;
  std::memcpy(&x0, p, 8);
  std::memcpy(&dx, p + 8, 8);
  for (uint32_t i = 0; i < n; ++i) x[i] = x0 + i * dx;
  return r;
}

// The scope's path for one received trace, with the baseline captured from
// another trace before (so that the subtraction leaves a trace to draw).
// pair false: channel 1 alone, one data set drawn; pair true: channel 2
// completing a pair, with the magnitude: three data sets drawn.
class ScopeTraceRig {
public:
  ScopeTraceRig(uint32_t n, bool pair)
      : n_(n),
        k_(pair ? 1 : 0),
        base_(Record(Echo(n, 0.7))),
        one_(Record(Echo(n, 0))),
        two_(Record(Echo(n, 1.5))) {
    chain_.Records[0].Selected = 1;
    chain_.Records[1].Selected = pair ? 2 : 0;
    chain_.Baseline = true;
    chain_.Magnitude = pair;
    plot_.resize(1920, 1080);
    std::string error;
    ReadScopeTrace(base_.data(), base_.size(), chain_.Records[0], error);
    ProcessScopeTrace(chain_, 0);
    if (pair) {
      ReadScopeTrace(base_.data(), base_.size(), chain_.Records[1], error);
      ProcessScopeTrace(chain_, 1);
      ReadScopeTrace(one_.data(), one_.size(), chain_.Records[0], error);
      ProcessScopeTrace(chain_, 0);
      plot_.Acquire();
      for (int i = 0; i < 2; ++i) plot_.SetData(chain_.Records[size_t(i)].Trace, i);
      plot_.Release();
    }
  }
  const std::string& Bytes() const { return k_ == 1 ? two_ : one_; }
  const std::string& Base() const { return base_; }
  const std::string& ChannelOne() const { return one_; }
  bool Pair() const { return k_ == 1; }
  uint32_t Points() const { return n_; }

  bool Pass(std::string& error) {
    plot_.Acquire();
    const std::string& bytes = Bytes();
    if (!ReadScopeTrace(bytes.data(), bytes.size(), chain_.Records[size_t(k_)], error)) {
      plot_.Release();
      return false;
    }
    const SScopeShown shown = ProcessScopeTrace(chain_, k_);
    for (int i = 0; i < 3; ++i)
      if (shown.Set[size_t(i)] || i == k_) plot_.SetData(chain_.Records[size_t(i)].Trace, i);
    plot_.Release();
    plot_.DrawAll(false);
    return true;
  }

private:
  uint32_t n_;
  int k_;
  std::string base_, one_, two_;
  SScopeChain chain_;
  SPlot1D plot_;
};

void BM_ScopeTraceToScreen(benchmark::State& state) {
  ScopeTraceRig rig(static_cast<uint32_t>(state.range(0)), state.range(1) != 0);
  std::string error;
  for (auto _ : state) {
    if (!rig.Pass(error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rig.Points()));
}

// The same trace to screen by hand: the record decoded in a loop, the
// baseline subtracted, the magnitude of a pair, and each pixel column's
// min/max drawn with QPainter on a full-HD image; in turns with the scope's
// path.
void BM_ScopeTraceToScreenBesideHand(benchmark::State& state) {
  ScopeTraceRig rig(static_cast<uint32_t>(state.range(0)), state.range(1) != 0);
  const uint32_t n = rig.Points();
  std::vector<double> x(n), y0(n), y1(n), base0(n), base1(n), magnitude(n);
  HandDecodeY16(rig.Base(), x.data(), base0.data(), n);
  HandDecodeY16(rig.Base(), x.data(), base1.data(), n);
  const HandRecord r0 = HandDecodeY16(rig.ChannelOne(), x.data(), y0.data(), n);
  for (uint32_t i = 0; i < n; ++i) y0[i] -= base0[i];
  HandMinMaxPlot hand(1920, 1080);
  std::string error;
  bool failed = false;
  InTurns(
      state, 1, [&] { failed = !rig.Pass(error) || failed; },
      [&] {
        if (!rig.Pair()) {
          const HandRecord r = HandDecodeY16(rig.Bytes(), x.data(), y0.data(), n);
          for (uint32_t i = 0; i < n; ++i) y0[i] -= base0[i];
          hand.Draw(x.data(), y0.data(), n, r.yMin, r.yMax);
          return;
        }
        const HandRecord r = HandDecodeY16(rig.Bytes(), x.data(), y1.data(), n);
        double lo = 1e300, hi = -1e300;
        for (uint32_t i = 0; i < n; ++i) {
          y1[i] -= base1[i];
          magnitude[i] = std::sqrt(y0[i] * y0[i] + y1[i] * y1[i]);
          lo = std::min(lo, magnitude[i]);
          hi = std::max(hi, magnitude[i]);
        }
        hand.Draw(x.data(), y0.data(), n, r0.yMin, r0.yMax);
        hand.Draw(x.data(), y1.data(), n, r.yMin, r.yMax, false);
        hand.Draw(x.data(), magnitude.data(), n, lo, hi, false);
      });
  if (failed) state.SkipWithError(error.c_str());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

// The plot alone: a redraw of n points already in place.
void BM_ScopeReferencePlotDrawAll(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  std::vector<double> y = Echo(n, 0), x(n);
  for (uint32_t i = 0; i < n; ++i) x[i] = i * kDx;
  RedrawFullHdPlot(state, x, y);
}

// FT of channel 1 + i x channel 2 with the magnitude: both channels' stages,
// as each pair of traces runs them.
class ScopeFftRig {
public:
  explicit ScopeFftRig(uint32_t n) : n_(n) {
    const std::string one = Record(Echo(n, 0)), two = Record(Echo(n, 1.5));
    chain_.Records[0].Selected = 1;
    chain_.Records[1].Selected = 2;
    chain_.FT = true;
    chain_.Magnitude = true;
    chain_.Fft.ShowMode = SScopeFftSettings::kShowFft;
    chain_.Fft.Window = SScopeFftSettings::kWindowHamming;
    std::string error;
    ReadScopeTrace(one.data(), one.size(), chain_.Records[0], error);
    ReadScopeTrace(two.data(), two.size(), chain_.Records[1], error);
    for (int k = 0; k < 2; ++k) {
      const SPlotTrace& t = chain_.Records[size_t(k)].Trace;
      read_[k][0].assign(t.X, t.X + n);
      read_[k][1].assign(t.Y, t.Y + n);
    }
  }
  // The transform rewrites the records: each pass starts from the read data.
  bool Pass() {
    for (int k = 0; k < 2; ++k) {
      SPlotTrace& t = chain_.Records[size_t(k)].Trace;
      std::copy(read_[k][0].begin(), read_[k][0].end(), t.X);
      std::copy(read_[k][1].begin(), read_[k][1].end(), t.Y);
    }
    ProcessScopeTrace(chain_, 0);
    const SScopeShown shown = ProcessScopeTrace(chain_, 1);
    benchmark::DoNotOptimize(chain_.Records[2].Trace.Y[n_ / 2]);
    return shown.Set[2];
  }
  std::size_t FftSize() const { return chain_.ReIn.size(); }
  // The values as read (quantised to 16 bits).
  const std::vector<double>& X() const { return read_[0][0]; }
  const std::vector<double>& Y(int k) const { return read_[k][1]; }

private:
  uint32_t n_;
  std::vector<double> read_[2][2];
  SScopeChain chain_;
};

void BM_ScopeFftWithMagnitude(benchmark::State& state) {
  ScopeFftRig rig(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state)
    if (!rig.Pass()) state.SkipWithError("no magnitude");
  state.counters["fft_size"] = double(rig.FftSize());
}

// The same steps by hand around FFTW (a measured plan made beforehand): the
// falling half-Hamming window on both channels into one complex input, zero
// padding to twice the largest power of two, the offset of the last hundred
// points removed, the transform, zero frequency moved to the middle with its
// frequency axis, and the magnitude; in turns with the scope's chain.
void BM_ScopeFftWithMagnitudeBesideFftw(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  ScopeFftRig rig(n);
  const std::size_t size = 2 * FloorPowerOfTwo(n);
  fftw_complex* in = fftw_alloc_complex(size);
  fftw_complex* out = fftw_alloc_complex(size);
  fftw_plan plan = fftw_plan_dft_1d(static_cast<int>(size), in, out, FFTW_FORWARD, FFTW_MEASURE);
  std::vector<double> window(n), x(n), re(n), im(n), magnitude(n);
  for (uint32_t i = 0; i < n; ++i)
    window[i] = 0.53836 - 0.46164 * std::cos(2 * std::numbers::pi * (i + n) / (2.0 * n - 1.0));
  const double dx = rig.X()[1] - rig.X()[0];
  const std::vector<double>&y0 = rig.Y(0), &y1 = rig.Y(1);
  bool failed = false;
  InTurns(
      state, 1, [&] { failed = !rig.Pass() || failed; },
      [&] {
        for (uint32_t i = 0; i < n; ++i) {
          in[i][0] = window[i] * y0[i];
          in[i][1] = window[i] * y1[i];
        }
        for (std::size_t i = n; i < size; ++i) in[i][0] = in[i][1] = 0;
        double sumRe = 0, sumIm = 0;
        for (uint32_t i = n - 100; i < n; ++i) {
          sumRe += in[i][0];
          sumIm += in[i][1];
        }
        for (uint32_t i = 0; i < n; ++i) {
          in[i][0] -= sumRe / 100;
          in[i][1] -= sumIm / 100;
        }
        fftw_execute(plan);
        const uint32_t h = n / 2;
        for (uint32_t i = 0; i < h; ++i) {
          re[h + i] = out[i][0];
          im[h + i] = out[i][1];
          re[h - 1 - i] = out[size - 1 - i][0];
          im[h - 1 - i] = out[size - 1 - i][1];
        }
        const double step = 1.0 / (dx * double(size));
        for (uint32_t i = 0; i < n; ++i) {
          x[i] = (double(i) - h) * step;
          magnitude[i] = std::sqrt(re[i] * re[i] + im[i] * im[i]);
        }
        benchmark::DoNotOptimize(magnitude[n / 2]);
      });
  if (failed) state.SkipWithError("no magnitude");
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}

// The bare FFT of the same size.
void BM_ScopeReferenceFft(benchmark::State& state) {
  const auto n = 2 * FloorPowerOfTwo(static_cast<unsigned>(state.range(0)));
  std::vector<double> re = Echo(n, 0), im = Echo(n, 1.5), reOut(n), imOut(n);
  for (auto _ : state) {
    FftRadix2(re.data(), im.data(), reOut.data(), imOut.data(), n, false);
    benchmark::DoNotOptimize(reOut[1]);
  }
}

BENCHMARK(BM_ScopeTraceToScreen)
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScopeTraceToScreenBesideHand)
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScopeReferencePlotDrawAll)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScopeFftWithMagnitude)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScopeFftWithMagnitudeBesideFftw)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScopeReferenceFft)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace

MORVASK_QT_BENCHMARK_MAIN();
