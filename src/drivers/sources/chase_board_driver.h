#pragma once
// What the drivers of Chase boards share: the Clock key, the info text, and
// the sine segment that the two sine sources upload as a lead-in record and
// a triggered one sharing the samples.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text_utils.h"
#include "interfaces/chase_segment.h"

namespace chase_driver {

// Key names match without case.
using ::SameText;

// The Clock key's value in Hz; fallback (logged under deviceName, shown as
// fallbackText) when the text is no positive frequency.
double ParseClock(std::string_view value, double fallback, const char* fallbackText,
                  const std::string& deviceName);

// text, then "Board was not found." without a board, else for the device's
// own info about and the clock in MHz.
std::string InfoText(std::string text, bool boardFound, bool deviceInfo, std::string_view about,
                     double clockHz);

// count samples of zero + amplitude * sin(2 pi cycles j / span + phase).
std::vector<uint16_t> SineSamples(int32_t count, int32_t cycles, int32_t span, double zero,
                                  double amplitude, double phaseDegrees);

// Record 0 plays the samples leadRepeats more times and goes on to record
// 1, which waits for the trigger and ends the chain; both rest at level.
std::array<SChaseSegment, 2> LeadInRecords(uint16_t* samples, uint32_t points, uint32_t leadRepeats,
                                           int32_t level);

}  // namespace chase_driver
