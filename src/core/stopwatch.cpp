/*
 * Measures elapsed time, busy-waits and formats times, all from one nanosecond reading of the
 * steady clock. The caller keeps the start value and hands it back to later calls, which subtract
 * it from a fresh reading. Counter names and totals live in process-wide arrays built on first
 * use.
 */
#include "core/stopwatch.h"

#include "core/units.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace {

constexpr int64_t kFrequency = 1'000'000'000;

int64_t Counter() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Split so that ticks x 1000000 cannot overflow for long runs.
int64_t Micros(int64_t ticks, int64_t frequency) {
  // At 1e9 ticks per second, 2500000123 ticks give 2 x 1000000 + 500000123 x 1000000 / 1e9 =
  // 2500000; the part below a microsecond is cut off.
  return ticks / frequency * 1'000'000 + ticks % frequency * 1'000'000 / frequency;
}

}  // namespace

bool StartStopwatch(int64_t& frequency, int64_t& counter) {
  frequency = kFrequency;
  counter = Counter();
  return true;
}

int64_t ElapsedTicks(int64_t start) { return Counter() - start; }

void ElapsedTicks(int64_t& ticks, int64_t start) { ticks = ElapsedTicks(start); }

std::string ElapsedTimeText(int64_t frequency, int64_t start) {
  // Micros divides by the frequency, so zero or less falls back to nanosecond ticks.
  if (frequency <= 0) frequency = kFrequency;
  return FormatWithPrefix(static_cast<double>(Micros(Counter() - start, frequency)) * 1e-6, "s", 1,
                          -6, true);
}

void ElapsedTimeText(std::string& out, int64_t frequency, int64_t start) {
  out = ElapsedTimeText(frequency, start);
}

void WaitSeconds(double seconds, bool noYield) {
  // The negated test also catches NaN, which compares false with everything.
  if (!(seconds > 0)) return;
  // A day is far beyond any use; the cap keeps the tick count in range.
  const double ticks = std::floor(std::fmin(seconds, 86400.0) * static_cast<double>(kFrequency));
  const int64_t target = Counter() + static_cast<int64_t>(ticks);
  // A yield may return late, so the wait can overrun the target but does not end before it.
  while (Counter() < target)
    if (!noYield) std::this_thread::yield();
}

std::array<std::string, kPerformanceCounterCount>& PerformanceCounterNames() {
  static std::array<std::string, kPerformanceCounterCount> names;
  return names;
}

std::array<SPerformanceCounter, kPerformanceCounterCount>& PerformanceCounters() {
  static std::array<SPerformanceCounter, kPerformanceCounterCount> counters;
  return counters;
}

void ResetPerformanceCounters() {
  for (auto& counter : PerformanceCounters()) counter.Reset();
}

std::string PerformanceCounterLine(const std::string& name, int64_t count, int64_t ticks,
                                   int64_t frequency) {
  if (count == 0) return {};
  if (frequency <= 0) frequency = kFrequency;
  // For 3 calls and 10000 ticks at 1e9 this is 10 / 3, about 3.33 microseconds a call.
  const double average = static_cast<double>(Micros(ticks, frequency)) / static_cast<double>(count);
  return "'" + name + "' " + FormatWithPrefix(average * 1e-6, "s", 1, -6, true) + " (" +
         std::to_string(count) + ")";
}
