#pragma once
// Stopwatch and busy wait on the high-resolution monotonic clock (the
// performance counter of the system). Counter values are nanoseconds of
// std::chrono::steady_clock; the frequency is therefore 1e9 per second.
#include <array>
#include <atomic>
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

// Program-wide call counts and accumulated ticks of the same counters; any
// thread may add, the main window shows, resets and logs them.
struct SPerformanceCounter {
  std::atomic<int64_t> Count{0};
  std::atomic<int64_t> Ticks{0};
  void Add(int64_t ticks) {
    Count.fetch_add(1, std::memory_order_relaxed);
    Ticks.fetch_add(ticks, std::memory_order_relaxed);
  }
  void Reset() {
    Count.store(0, std::memory_order_relaxed);
    Ticks.store(0, std::memory_order_relaxed);
  }
};
std::array<SPerformanceCounter, kPerformanceCounterCount>& PerformanceCounters();
// Counts and ticks of every counter back to 0; the names stay.
void ResetPerformanceCounters();
// "'<name>' <average time> (<count>)", the average with an SI prefix at
// microsecond resolution; empty for a count of 0.
std::string PerformanceCounterLine(const std::string& name, int64_t count, int64_t ticks,
                                   int64_t frequency);
