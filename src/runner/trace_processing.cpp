/*
 * Turns a trace into what is stored, with each public overload forwarding to one template shared
 * by double and int32. WorkingRange first picks the points; CorrectBaseline then subtracts from
 * that range, and IntegrateWindow reduces the same range into y[0]. The baseline has to come
 * first, since the reduction overwrites a point of the trace. Nothing is kept between calls.
 */
#include "runner/trace_processing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "core/data_index.h"
#include "core/fft.h"
#include "core/integration_windows.h"

namespace {

// Window arithmetic in 64 bits: position + width of any two int32 values.
STraceRange Clip(int64_t first, int64_t end, uint32_t n) {
  // The end is clamped against the clamped start, so from never exceeds to. For n = 100, [-5, 10)
  // becomes [0, 10), while [120, 150) becomes [100, 100), which is empty, as is any window of
  // negative width.
  const int64_t from = std::clamp<int64_t>(first, 0, n);
  const int64_t to = std::clamp<int64_t>(end, from, n);
  return {static_cast<uint32_t>(from), static_cast<uint32_t>(to)};
}

// The points of the baseline windows that are on, cut to the trace.
template <class Visit>
void ForBaselinePoints(const STraceWindows& w, uint32_t n, Visit visit) {
  // The windows are visited one after the other, so a point inside both counts twice in the fit.
  for (int k = 0; k < 2; ++k) {
    if (w.baselinePosition[k] < 0) continue;
    const STraceRange r =
        Clip(w.baselinePosition[k], int64_t{w.baselinePosition[k]} + w.baselineWidth[k], n);
    for (uint32_t i = r.from; i < r.to; ++i) visit(i);
  }
}

template <class T>
void Store(T& target, double v) {
  // Converting a NaN or an out-of-range double straight to int32 is undefined in C++, hence the
  // detour.
  if constexpr (std::is_same_v<T, int32_t>)
    target = TruncateToInt32(v);
  else
    target = v;
}

template <class T>
void CorrectBaselineOf(T* y, uint32_t n, const STraceWindows& w, STraceRange range) {
  if (w.baselineOption == kBaselineConstant) {
    double sum = 0.0;
    uint64_t count = 0;
    ForBaselinePoints(w, n, [&](uint32_t i) {
      sum += static_cast<double>(y[i]);
      ++count;
    });
    if (count == 0) return;
    // The mean is complete before the first subtraction, because the range may overlap the windows
    // it was taken from.
    const double mean = sum / static_cast<double>(count);
    for (uint32_t i = range.from; i < range.to; ++i) Store(y[i], static_cast<double>(y[i]) - mean);
  } else if (w.baselineOption == kBaselineLinear) {
    // Sums for a least-squares line. Points (0,1), (1,3), (2,5) give count 3, si 3, sy 9, sii 5,
    // siy 13: spread 2, slope 2, intercept 1.
    double count = 0.0, si = 0.0, sy = 0.0, sii = 0.0, siy = 0.0;
    ForBaselinePoints(w, n, [&](uint32_t i) {
      const double x = i;
      const double v = static_cast<double>(y[i]);
      count += 1.0;
      si += x;
      sy += v;
      sii += x * x;
      siy += x * v;
    });
    if (count < 2.0) return;
    // Overlapping windows may give several points at one index only: no line.
    const double spread = sii - si * si / count;
    // Written as a negation so that a NaN spread is turned away too.
    if (!(spread > 0.0)) return;
    const double slope = (siy - si * sy / count) / spread;
    const double intercept = (sy - slope * si) / count;
    for (uint32_t i = range.from; i < range.to; ++i)
      Store(y[i], static_cast<double>(y[i]) - (i * slope + intercept));
  }
}

template <class T>
void IntegrateWindowOf(uint16_t type, T* y, uint32_t n, STraceRange range, double xStep) {
  if (n < 2) return;
  if (type != SDataIndex::kAcqDetect1 && type != SDataIndex::kAcqDetect2 &&
      type != SDataIndex::kAcqDetect3)
    return;
  if (range.Empty()) {
    y[0] = 0;
    return;
  }
  const double length = range.to - range.from;
  double result = 0.0;
  if (type == SDataIndex::kAcqDetect1) {
    double sum = 0.0;
    for (uint32_t i = range.from; i < range.to; ++i) sum += static_cast<double>(y[i]);
    result = sum / length;
  } else if (type == SDataIndex::kAcqDetect2) {
    if constexpr (std::is_same_v<T, int32_t>) {
      // Held in 64 bits because the difference can exceed int32: -2e9 to 2e9 gives 4e9, which
      // Store then holds at 2147483647.
      int64_t lo = std::numeric_limits<int32_t>::max(), hi = -lo;
      for (uint32_t i = range.from; i < range.to; ++i) {
        lo = std::min<int64_t>(lo, y[i]);
        hi = std::max<int64_t>(hi, y[i]);
      }
      result = static_cast<double>(hi - lo);
    } else {
      double lo = std::numeric_limits<double>::max(), hi = -lo;
      for (uint32_t i = range.from; i < range.to; ++i) {
        lo = std::min(lo, y[i]);
        hi = std::max(hi, y[i]);
      }
      result = hi - lo;
    }
  } else {
    double squares = 0.0;
    for (uint32_t i = range.from; i < range.to; ++i)
      squares += static_cast<double>(y[i]) * static_cast<double>(y[i]);
    // Values 3 and 4 with xStep 0.5 give sqrt(25 / 2 / 0.5) = 5. The step must be positive.
    result = std::sqrt(squares / length / xStep);
  }
  // Written only after the whole range was read, since y[0] may belong to it. The other points
  // keep their values.
  Store(y[0], result);
}

template <class T>
bool MagnitudeSpectrumOf(T* y, uint32_t n, double& xStep) {
  if (n == 0 || n > kMaxSpectrumInput) return false;
  // Twice the power of two is always above n, so every point fits: n = 1000 gives 512 and a
  // transform of 1024.
  const uint32_t n2 = 2 * FloorPowerOfTwo(n);
  std::vector<double> re(n2, 0.0), outRe(n2), outIm(n2);
  for (uint32_t i = 0; i < n; ++i) re[i] = static_cast<double>(y[i]);
  if (!FftRadix2(re.data(), nullptr, outRe.data(), outIm.data(), n2, false)) return false;
  // Reached only after the transform succeeded, so a failure leaves y and xStep as they were. A
  // step of 0.001 with 1024 points becomes 0.9765625.
  xStep = 1.0 / (xStep * n2);
  for (uint32_t i = 0; i < n; ++i)
    Store(y[i], std::sqrt(outRe[i] * outRe[i] + outIm[i] * outIm[i]));
  return true;
}

}  // namespace

STraceWindows STraceWindows::From(const SIntegrationWindows& windows) {
  STraceWindows w;
  w.position = windows.GetValue(SIntegrationWindows::sidIFirstPoint);
  w.width = windows.GetValue(SIntegrationWindows::sidIWidth);
  w.baselinePosition[0] = windows.GetValue(SIntegrationWindows::sidBFirstPoint);
  w.baselineWidth[0] = windows.GetValue(SIntegrationWindows::sidBWidth);
  w.baselinePosition[1] = windows.GetValue(SIntegrationWindows::sidBFirstPoint1);
  w.baselineWidth[1] = windows.GetValue(SIntegrationWindows::sidBWidth1);
  w.baselineOption = windows.GetValue(SIntegrationWindows::sidBOption);
  return w;
}

STraceRange WorkingRange(uint16_t acquisitionType, const STraceWindows& w, uint32_t n) {
  if ((acquisitionType & kAcqIntegrating) && n >= 2)
    return Clip(w.position, int64_t{w.position} + w.width, n);
  return {0, n};
}

void CorrectBaseline(double* y, uint32_t n, const STraceWindows& w, STraceRange range) {
  CorrectBaselineOf(y, n, w, range);
}

void CorrectBaseline(int32_t* y, uint32_t n, const STraceWindows& w, STraceRange range) {
  CorrectBaselineOf(y, n, w, range);
}

void IntegrateWindow(uint16_t type, double* y, uint32_t n, STraceRange range, double xStep) {
  IntegrateWindowOf(type, y, n, range, xStep);
}

void IntegrateWindow(uint16_t type, int32_t* y, uint32_t n, STraceRange range, double xStep) {
  IntegrateWindowOf(type, y, n, range, xStep);
}

bool MagnitudeSpectrum(double* y, uint32_t n, double& xStep) {
  return MagnitudeSpectrumOf(y, n, xStep);
}

bool MagnitudeSpectrum(int32_t* y, uint32_t n, double& xStep) {
  return MagnitudeSpectrumOf(y, n, xStep);
}

int32_t TruncateToInt32(double v) {
  // Tested first because clamp would pass NaN through to the cast. Both int32 limits are exact as
  // doubles: 3e9 gives 2147483647, and -2.9 gives -2.
  if (std::isnan(v)) return 0;
  constexpr double kLow = std::numeric_limits<int32_t>::min();
  constexpr double kHigh = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::clamp(v, kLow, kHigh));
}
