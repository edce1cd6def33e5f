/*
 * Runs the trace functions on small synthetic traces whose results can be worked out by hand. A
 * test describes its windows in an STraceWindows, gets a half-open from/to range from WorkingRange
 * or writes one directly, and passes it on with the trace. The calls overwrite the trace in place:
 * a baseline is subtracted point by point, an integration leaves its result in y[0], and a
 * spectrum replaces the samples. Tests that need the input afterwards therefore copy it, or sum
 * it, before the call.
 */
#include "runner/trace_processing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "core/data_index.h"

namespace {

STraceWindows Windows(int32_t position, int32_t width) {
  STraceWindows w;
  w.position = position;
  w.width = width;
  return w;
}

// Only one baseline window is in use by default: the second gets position -1 and width 0. The
// working window stays at the struct's defaults until a test sets it.
STraceWindows Baseline(int32_t option, int32_t p1, int32_t w1, int32_t p2 = -1, int32_t w2 = 0) {
  STraceWindows w;
  w.baselineOption = option;
  w.baselinePosition[0] = p1;
  w.baselineWidth[0] = w1;
  w.baselinePosition[1] = p2;
  w.baselineWidth[1] = w2;
  return w;
}

TEST(TraceBaseline, ConstantBaselineSubtractsTheWindowMean) {
  std::vector<double> y(50);
  // The ten points under the window are all 2.0, so the mean is exactly 2.0. The ramp begins right
  // behind them, at 15.0, so a window read one point too far would shift every result.
  for (uint32_t i = 0; i < y.size(); ++i) y[i] = i < 10 ? 2.0 : 5.0 + i;
  const std::vector<double> before = y;
  const STraceWindows w = Baseline(kBaselineConstant, 0, 10);
  CorrectBaseline(y.data(), 50, w, WorkingRange(SDataIndex::kAcqPlain, w, 50));
  for (uint32_t i = 0; i < y.size(); ++i) EXPECT_DOUBLE_EQ(y[i], before[i] - 2.0) << i;
}

TEST(TraceBaseline, LinearBaselineOnALineLeavesZeros) {
  std::vector<double> y(100);
  for (uint32_t i = 0; i < y.size(); ++i) y[i] = 3.0 * i + 1.0;
  // The windows cover points 0..9 and 80..89. Both lie on 3i + 1, so a line fitted through them is
  // the trace itself, and the points between and behind the windows must vanish too.
  const STraceWindows w = Baseline(kBaselineLinear, 0, 10, 80, 10);
  CorrectBaseline(y.data(), 100, w, WorkingRange(SDataIndex::kAcqPlain, w, 100));
  for (uint32_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], 0.0, 1e-9) << i;
}

TEST(TraceBaseline, BaselineOnlyInsideTheWorkingRange) {
  std::vector<double> y(40, 1.0);
  STraceWindows w = Baseline(kBaselineConstant, 0, 5);
  // The baseline window 0..4 lies outside the working range 10..14: the mean of 1.0 is taken from
  // the former and subtracted only in the latter.
  w.position = 10;
  w.width = 5;
  CorrectBaseline(y.data(), 40, w, WorkingRange(SDataIndex::kAcqDetect1, w, 40));
  for (uint32_t i = 0; i < y.size(); ++i) EXPECT_EQ(y[i], (i >= 10 && i < 15) ? 0.0 : 1.0) << i;
}

TEST(TraceBaseline, TooFewPointsChangeNothing) {
  struct Case {
    const char* what;
    STraceWindows windows;
  };
  // A line needs two different positions. One point gives no slope, and two windows on index 3
  // give two points with the same x, where a slope would divide by zero.
  const std::vector<Case> cases = {
      {"constant, both windows off", Baseline(kBaselineConstant, -1, 10)},
      {"constant, window past the end", Baseline(kBaselineConstant, 30, 10)},
      {"constant, negative width", Baseline(kBaselineConstant, 2, -5)},
      {"linear, one point", Baseline(kBaselineLinear, 3, 1)},
      {"linear, two windows on one index", Baseline(kBaselineLinear, 3, 1, 3, 1)},
      {"no correction", Baseline(kBaselineNone, 0, 10)},
      {"unknown option", Baseline(7, 0, 10)},
  };
  for (const Case& c : cases) {
    std::vector<double> y = {4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    const std::vector<double> before = y;
    // The range spans the whole trace, so an unchanged result comes from the baseline settings and
    // not from an empty range.
    CorrectBaseline(y.data(), 10, c.windows, {0, 10});
    EXPECT_EQ(y, before) << c.what;
  }
}

TEST(TraceBaseline, IntegersAreCorrectedInDoublesAndTruncated) {
  std::vector<int32_t> y = {2, 3, 10, -10, 0};
  CorrectBaseline(y.data(), 5, Baseline(kBaselineConstant, 0, 2), {0, 5});  // mean 2.5
  // Rounding goes towards zero: 10 - 2.5 = 7.5 gives 7, and -10 - 2.5 = -12.5 gives -12, where
  // rounding down would give -13.
  EXPECT_EQ(y, (std::vector<int32_t>{0, 0, 7, -12, -2}));
}

TEST(TraceWindow, MeanOfTheIntegrationWindow) {
  std::vector<double> y(100);
  for (uint32_t i = 0; i < y.size(); ++i) y[i] = i * i;
  const STraceWindows w = Windows(10, 20);
  const STraceRange range = WorkingRange(SDataIndex::kAcqDetect1, w, 100);
  double sum = 0;
  for (uint32_t i = 10; i < 30; ++i) sum += y[i];
  IntegrateWindow(SDataIndex::kAcqDetect1, y.data(), 100, range, 1e-9);
  EXPECT_DOUBLE_EQ(y[0], sum / 20);
}

TEST(TraceWindow, PeakToPeakAndRms) {
  std::vector<double> y = {9, 1, -3, 4, 2, 100};
  // The range 1..4 leaves out the 9 and the 100, which would both change the result: 4 - (-3) = 7.
  IntegrateWindow(SDataIndex::kAcqDetect2, y.data(), 6, {1, 5}, 1.0);
  EXPECT_DOUBLE_EQ(y[0], 7.0);
  y = {9, 3, 4, 100};
  IntegrateWindow(SDataIndex::kAcqDetect3, y.data(), 4, {1, 3}, 0.5);
  // The mean square is divided by the last argument before the root: 25 / 2 / 0.5 = 25, so the
  // result is 5.
  EXPECT_DOUBLE_EQ(y[0], std::sqrt((9.0 + 16.0) / 2 / 0.5));
  // Integers: truncated, and a peak-to-peak wider than int32 holds at its top.
  std::vector<int32_t> v = {0, -7, 2};
  IntegrateWindow(SDataIndex::kAcqDetect1, v.data(), 3, {0, 3}, 1.0);
  EXPECT_EQ(v[0], -1);  // -5/3
  v = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
  IntegrateWindow(SDataIndex::kAcqDetect2, v.data(), 2, {0, 2}, 1.0);
  EXPECT_EQ(v[0], std::numeric_limits<int32_t>::max());
}

// Windows at or past the end, with a negative position or width: cut to the
// trace; an empty one gives 0 and never a NaN or a read past the end.
TEST(TraceWindow, WindowsAreCutToTheTrace) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    int32_t position, width;
    uint32_t from, to;
  };
  // The end is counted from the position as given, before the cut: -5 with width 20 ends at 15,
  // not at 20. kMax + kMax does not fit an int32, so that row fails if the end is computed in 32
  // bits.
  const std::vector<Case> cases = {
      {10, 20, 10, 30},   {90, 50, 90, 100},      {100, 5, 100, 100},
      {150, 5, 100, 100}, {-5, 20, 0, 15},        {-50, 20, 0, 0},
      {20, -5, 20, 20},   {kMax, kMax, 100, 100}, {-kMax, kMax, 0, 0},
  };
  for (const Case& c : cases) {
    const STraceRange r = WorkingRange(SDataIndex::kAcqDetect1, Windows(c.position, c.width), 100);
    EXPECT_EQ(r.from, c.from) << c.position << "," << c.width;
    EXPECT_EQ(r.to, c.to) << c.position << "," << c.width;
    for (uint16_t type :
         {SDataIndex::kAcqDetect1, SDataIndex::kAcqDetect2, SDataIndex::kAcqDetect3}) {
      std::vector<double> y(100, 3.0);
      IntegrateWindow(type, y.data(), 100, r, 1.0);
      EXPECT_TRUE(std::isfinite(y[0])) << c.position << "," << c.width << " type " << type;
      if (r.Empty()) {
        EXPECT_EQ(y[0], 0.0);
      }
    }
  }
  // Plain traces and single points keep the whole trace.
  EXPECT_EQ(WorkingRange(SDataIndex::kAcqPlain, Windows(10, 5), 100).to, 100u);
  // The window 10..14 lies wholly past a one-point trace, yet the point is kept instead of giving
  // the 0 of an empty window.
  EXPECT_EQ(WorkingRange(SDataIndex::kAcqDetect1, Windows(10, 5), 1).to, 1u);
  std::vector<double> one = {4.0};
  IntegrateWindow(SDataIndex::kAcqDetect1, one.data(), 1, {0, 1}, 1.0);
  EXPECT_EQ(one[0], 4.0);
}

// |DFT| of y zero-padded to n2 points at bin k.
double DirectMagnitude(const std::vector<double>& y, uint32_t n2, uint32_t k) {
  std::complex<double> sum = 0;
  // Summing over the real samples is enough, since the padding zeros add nothing; n2 only sets the
  // bin spacing.
  for (uint32_t t = 0; t < y.size(); ++t)
    sum += y[t] * std::polar(1.0, -2.0 * std::numbers::pi * k * t / n2);
  return std::abs(sum);
}

TEST(TraceSpectrum, MagnitudeOfTheZeroPaddedTransform) {
  std::vector<double> y(1000);
  for (uint32_t i = 0; i < y.size(); ++i) y[i] = std::sin(0.3 * i) + 0.2 * std::cos(1.1 * i) + 0.5;
  const std::vector<double> trace = y;
  double xStep = 1e-9;
  ASSERT_TRUE(MagnitudeSpectrum(y.data(), 1000, xStep));
  EXPECT_DOUBLE_EQ(xStep, 976562.5);  // 1 / (1 ns x 1024)
  // Bins 49 and 179 are next to the two tones (0.3 x 1024 / 2pi = 48.9 and 1.1 x 1024 / 2pi =
  // 179.3), 0 holds the offset, 512 is the middle of the transform, and 999 is the last bin that
  // fits the trace.
  for (uint32_t k : {0u, 1u, 49u, 179u, 511u, 512u, 999u})
    EXPECT_NEAR(y[k], DirectMagnitude(trace, 1024, k), 1e-8) << k;
}

TEST(TraceSpectrum, LongTracesUseBuffersOfTheirOwn) {
  // 65536 points and more: the transform has 131072 points.
  constexpr uint32_t n = 70000;
  std::vector<int32_t> y(n);
  for (uint32_t i = 0; i < n; ++i)
    y[i] = static_cast<int32_t>(1000 * std::cos(2 * std::numbers::pi * 4096.0 * i / 131072));
  double xStep = 1.0;
  ASSERT_TRUE(MagnitudeSpectrum(y.data(), n, xStep));
  EXPECT_DOUBLE_EQ(xStep, 1.0 / 131072);
  uint32_t peak = 0;
  // The first half of the trace is enough, as the tone makes 4096 whole turns in 131072 points.
  // Its peak is about 1000 x 70000 / 2 = 35 million, which fits an int32.
  for (uint32_t i = 1; i < n / 2; ++i)
    if (y[i] > y[peak]) peak = i;
  EXPECT_EQ(peak, 4096u);
  double empty = 1.0;
  EXPECT_FALSE(MagnitudeSpectrum(y.data(), 0, empty));
  EXPECT_EQ(empty, 1.0);
}

TEST(TraceValues, TruncationStaysInsideInt32) {
  EXPECT_EQ(TruncateToInt32(-2.9), -2);
  EXPECT_EQ(TruncateToInt32(2.9), 2);
  EXPECT_EQ(TruncateToInt32(1e12), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(TruncateToInt32(-1e12), std::numeric_limits<int32_t>::min());
  // Converting a NaN or an out-of-range double to an integer is undefined in C++, so these results
  // have to come from explicit checks.
  EXPECT_EQ(TruncateToInt32(std::nan("")), 0);
}

}  // namespace
