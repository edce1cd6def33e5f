#pragma once
// The steps an acquired trace goes through before it is stored: baseline
// correction, reduction to one number over the integration window, and the
// magnitude spectrum. Each works in place on the caller's array, for double
// and for int32 traces (int32 results are truncated toward zero).
#include <cstdint>

class SIntegrationWindows;

// Baseline options of the integration windows.
enum : int32_t {
  kBaselineNone = -1,
  kBaselineConstant = 0,
  kBaselineLinear = 1,
};

// Acquisition types with this bit reduce a trace to one number.
inline constexpr uint16_t kAcqIntegrating = 0x1000;

// The seven window values, read once per trace so that a change of the
// settings during a trace cannot mix two settings.
struct STraceWindows {
  int32_t position = 0;  // integration window
  int32_t width = 100;
  int32_t baselinePosition[2] = {-1, -1};  // negative: window off
  int32_t baselineWidth[2] = {100, 100};
  int32_t baselineOption = kBaselineNone;

  static STraceWindows From(const SIntegrationWindows& windows);
};

// Indexes [from, to) of a trace, always inside it.
struct STraceRange {
  uint32_t from = 0;
  uint32_t to = 0;
  bool Empty() const { return from >= to; }
};

// The range the baseline is subtracted from and an integrating type reduces:
// the integration window cut to the trace for an integrating type and n of
// 2 or more, else the whole trace.
STraceRange WorkingRange(uint16_t acquisitionType, const STraceWindows& windows, uint32_t n);

// Subtracts the constant or linear baseline fitted over the baseline windows
// from y[range]; nothing when the windows hold too few points.
void CorrectBaseline(double* y, uint32_t n, const STraceWindows& windows, STraceRange range);
void CorrectBaseline(int32_t* y, uint32_t n, const STraceWindows& windows, STraceRange range);

// y[0] = mean, peak-to-peak or RMS per x step over the range, by the
// integrating type; 0 for an empty range. Nothing for n below 2 or another
// type.
void IntegrateWindow(uint16_t acquisitionType, double* y, uint32_t n, STraceRange range,
                     double xStep);
void IntegrateWindow(uint16_t acquisitionType, int32_t* y, uint32_t n, STraceRange range,
                     double xStep);

// Longest trace whose spectrum is computed (its transform then has twice the
// largest power of two not above it).
inline constexpr uint32_t kMaxSpectrumInput = 1u << 24;

// The first n points of the magnitude spectrum of y, zero-padded to twice the
// largest power of two not above n; xStep becomes the frequency step. The
// work arrays belong to the call, so threads may compute at once. False,
// nothing changed, for n of 0 or above kMaxSpectrumInput.
bool MagnitudeSpectrum(double* y, uint32_t n, double& xStep);
bool MagnitudeSpectrum(int32_t* y, uint32_t n, double& xStep);

// Truncated toward zero and held inside the int32 range (NaN gives 0).
int32_t TruncateToInt32(double v);
