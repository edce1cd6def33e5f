/*
 * Helpers without state for the Chase drivers: they read the clock setting, finish the info text
 * and build the sine upload. A driver first computes the samples and then wraps them in records,
 * which hold only a pointer, so the sample buffer has to outlive them.
 */
#include "drivers/sources/chase_board_driver.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

#include "core/c_locale.h"
#include "core/mail_box.h"
#include "core/units.h"

namespace chase_driver {

double ParseClock(std::string_view value, double fallback, const char* fallbackText,
                  const std::string& deviceName) {
  // NaN stands for unreadable text, which then fails the same test as zero, negative and infinite
  // values.
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  const long double hz = ParseValueWithUnitOr(value, "Hz", nan);
  if (std::isfinite(hz) && hz > 0) return static_cast<double>(hz);
  SMailBox::Printf(ServerLog, deviceName, mlWarning, "Clock '%s' is not a frequency; %s is used.",
                   std::string(value).c_str(), fallbackText);
  return fallback;
}

std::string InfoText(std::string text, bool boardFound, bool deviceInfo, std::string_view about,
                     double clockHz) {
  if (!boardFound) return text + "Board was not found.\n";
  if (deviceInfo) {
    char clock[64];
    // The decimal separator of %g depends on the locale, hence the scope around the call.
    const SCLocaleScope cLocale;
    std::snprintf(clock, sizeof clock, "Clock=%gMHz\n", clockHz * 1e-6);
    text += about;
    text += clock;
  }
  return text;
}

// Fractions are cut off. The amplitude must not exceed the zero level, or a sum turns negative,
// which uint16_t cannot hold. With 8 cycles in 64 samples, level 2047, amplitude 455 and no phase,
// sample 2 is the crest, 2502.
std::vector<uint16_t> SineSamples(int32_t count, int32_t cycles, int32_t span, double zero,
                                  double amplitude, double phaseDegrees) {
  std::vector<uint16_t> samples(static_cast<std::size_t>(count));
  for (int32_t j = 0; j < count; ++j)
    samples[static_cast<std::size_t>(j)] =
        static_cast<uint16_t>(zero + amplitude * std::sin(2 * std::numbers::pi * cycles * j / span +
                                                          phaseDegrees * std::numbers::pi / 180));
  return samples;
}

std::array<SChaseSegment, 2> LeadInRecords(uint16_t* samples, uint32_t points, uint32_t leadRepeats,
                                           int32_t level) {
  std::array<SChaseSegment, 2> records{};
  records[0].Number = 0;
  records[0].Data = samples;
  records[0].Points = points;
  records[0].Repeats = leadRepeats;
  records[0].BeginValue = level;
  records[0].EndValue = level;
  records[0].TriggerFlag = 0;
  records[0].Next = 1;
  // Copied once record 0 is complete; a field set there later would be missing from record 1.
  records[1] = records[0];
  records[1].Number = 1;
  records[1].Repeats = 0;
  records[1].TriggerFlag = 1;
  records[1].Next = 0;
  return records;
}

}  // namespace chase_driver
