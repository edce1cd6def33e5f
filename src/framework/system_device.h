#pragma once
// The built-in pseudo-device "System": its properties are set like any
// instrument's, but a set records a request for the run loop (repeat counts
// of the axes, a minimum wait of the current point) instead of talking to
// hardware. It has no device thread; sets take effect on the caller's thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "framework/device.h"

class SSystemDevice : public SDevice {
public:
  // Property indexes.
  enum : int32_t {
    kShots = 0,
    kXReps = 1,
    kYReps = 2,
    kZReps = 3,
    kSum1Reps = 4,
    kSum2Reps = 5,
    kI = 6,
    kJ = 7,
    kK = 8,
    kMTDelay = 9,
  };
  static constexpr int kValueFlags = 6;  // one per property kShots .. kSum2Reps

  SSystemDevice(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);

  // Executes at once: stores repeat counts and raises their flags, or
  // extends the counter event's deadline by "MTDelay".
  void QueueSetValue(int32_t index, double value, uint8_t request, SCounterEvent* counter,
                     int32_t action) override;
  void LoadSettings(SIniFileEx* ini) override;

  // Clears the request flag and the value flags; the run loop calls it at a run start.
  void ResetFlags();
  bool HasRequest() const { return request_.load(); }
  // Whether property index (kShots .. kSum2Reps) was set since the last reset.
  bool IsValueSet(int32_t index) const;

private:
  std::atomic<bool> request_{false};
  std::array<std::atomic<bool>, kValueFlags> valueSet_{};
};
