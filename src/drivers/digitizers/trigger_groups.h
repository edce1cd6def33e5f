#pragma once
// What the NI point detectors share: the trigger modes and the delay key.
// Each property's binding is taken when
// the runner binds (the device thread never reads a slice the runner may be
// rewriting); one point's acquisition is as large as the largest binding;
// a channel's readings, one per trigger, are delivered by trigger mode.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class SDevice;
struct SAcquisitionSlice;

namespace trigger_groups {

// The TrigMode items.
inline constexpr int32_t kNormal = 0;     // every trigger; a group's readings combined
inline constexpr int32_t kLastPoint = 1;  // the last reading of each group
inline constexpr int32_t kEndOfRun = 2;   // one trigger per run

// The time a point waits for its triggers, per trigger.
inline constexpr const char* kDelayKey = "AutoTriggerDelay";
inline constexpr const char* kDelayHelp = "Time of auto trigger delay, s";
inline constexpr const char* kDelayDefault = "800 ms";

// The delay key's text as whole milliseconds (0.1 s when it does not parse).
int32_t ParseDelayMs(std::string_view text);
// The text a delay of ms shows.
std::string DelayText(int32_t ms);

}  // namespace trigger_groups

// The figures of one binding.
struct STriggerBinding {
  bool Bound = false;
  int32_t Traces = 1, Samples = 1, Repeats = 1, Width = 1;
};

// Bindings by property index: the runner stores while it binds, the device
// thread reads.
class STriggerBindings {
public:
  void Clear();
  void Store(int32_t index, const SAcquisitionSlice& slice);
  // Not bound for an index never stored.
  STriggerBinding Of(int32_t index) const;

private:
  mutable std::mutex mutex_;  // guards bindings_
  std::vector<STriggerBinding> bindings_;
};

// The largest figures over the bindings included.
struct SAcquisitionSize {
  int32_t Traces = 1, Samples = 1, Repeats = 1, Width = 1;

  void Include(const STriggerBinding& binding);
  // Scans per point: one per run in end-of-run mode, where triggers inside
  // the point are refused (logged under deviceName).
  int32_t Scans(int32_t mode, const std::string& deviceName) const;
};

// Logs that transients (samples > 1) are not acquired.
void WarnTransient(const std::string& deviceName, int32_t mode, int32_t samples);

// Streams the first count readings of one channel to property by mode: in
// normal mode each group of Repeats readings (Width apart) as their sum
// times factor, divided by Repeats when average; in last-point mode every
// Repeats-th reading times factor over Repeats; in end-of-run mode every
// reading times factor. A transient binding in normal mode streams nothing.
void StreamTriggerGroups(SDevice& device, int32_t property, const STriggerBinding& binding,
                         int32_t mode, const int16_t* readings, int64_t count, double factor,
                         bool average);
void StreamTriggerGroups(SDevice& device, int32_t property, const STriggerBinding& binding,
                         int32_t mode, const double* readings, int64_t count, double factor,
                         bool average);
