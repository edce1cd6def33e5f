#pragma once
// Stopwatch and busy wait on the high-resolution monotonic clock (the
// performance counter of the system). Counter values are nanoseconds of
// std::chrono::steady_clock; the frequency is therefore 1e9 per second.
#include <array>
#include <cstdint>
#include <string>

// Reads the counter frequency and the current counter. Always true here: the
// monotonic clock is always present.
bool StartStopwatch(int64_t& frequency, int64_t& counter);
// Current counter minus `start`.
int64_t ElapsedTicks(int64_t start);
void ElapsedTicks(int64_t& ticks, int64_t start);
// Time since `start` as text with an SI prefix and microsecond resolution,
// e.g. "12.345 ms".
std::string ElapsedTimeText(int64_t frequency, int64_t start);
void ElapsedTimeText(std::string& out, int64_t frequency, int64_t start);

// Busy-waits `seconds` (for sub-millisecond gaps between instrument commands).
// Gives up the time slice on each pass unless `noYield`; never sleeps for a
// scheduler tick. Returns at once for zero, negative or NaN seconds.
void WaitSeconds(double seconds, bool noYield);

// Program-wide names of the performance counters (empty at start). Written
// only by the main window.
inline constexpr int kPerformanceCounterCount = 20;
std::array<std::string, kPerformanceCounterCount>& PerformanceCounterNames();
