/*
 * Keeps the sizes of each property's binding and turns a channel's raw trigger readings into
 * streamed values. The runner's figures are copied in under a mutex and handed out as copies, so a
 * reader never holds a reference into the vector. Copies folded together give one acquisition
 * size, and the trigger mode then decides both the number of scans and how the readings are
 * grouped when they are streamed.
 */
#include "drivers/digitizers/trigger_groups.h"

#include <algorithm>
#include <cmath>

#include "core/error.h"
#include "core/mail_box.h"
#include "core/units.h"
#include "framework/acquisition_slice.h"
#include "framework/device.h"

namespace trigger_groups {

int32_t ParseDelayMs(std::string_view text) {
  constexpr double kUnparsed = 0.1;  // s
  // Fractions of a millisecond are cut off: 0.0015 s gives 1. The clamp turns negative times into
  // 0 and keeps the cast within int32_t.
  const double ms = std::trunc(ParseSecondsOr(text, kUnparsed) * 1000);
  return static_cast<int32_t>(std::clamp(ms, 0.0, 2147483647.0));
}

std::string DelayText(int32_t ms) { return FormatWithPrefix(ms * 0.001, "s", 1, -3, true); }

}  // namespace trigger_groups

void STriggerBindings::Clear() {
  std::lock_guard lock(mutex_);
  bindings_.clear();
}

void STriggerBindings::Store(int32_t index, const SAcquisitionSlice& slice) {
  std::lock_guard lock(mutex_);
  // index must be zero or more. Storing 5 first makes six entries, and 0 to 4 stay unbound
  // defaults.
  if (bindings_.size() <= static_cast<std::size_t>(index))
    bindings_.resize(static_cast<std::size_t>(index) + 1);
  bindings_[static_cast<std::size_t>(index)] = {slice.readActive, slice.GetTraceCount(),
                                                slice.sizes[0], slice.repeats[1], slice.sizes[1]};
}

STriggerBinding STriggerBindings::Of(int32_t index) const {
  std::lock_guard lock(mutex_);
  return index >= 0 && static_cast<std::size_t>(index) < bindings_.size()
             ? bindings_[static_cast<std::size_t>(index)]
             : STriggerBinding{};
}

// Each figure is maximised separately, so the result may match no single binding: 10 traces of 1
// sample and 4 traces of 8 give 10 and 8.
void SAcquisitionSize::Include(const STriggerBinding& binding) {
  Traces = std::max(Traces, binding.Traces);
  Samples = std::max(Samples, binding.Samples);
  Repeats = std::max(Repeats, binding.Repeats);
  Width = std::max(Width, binding.Width);
}

int32_t SAcquisitionSize::Scans(int32_t mode, const std::string& deviceName) const {
  if (mode != trigger_groups::kEndOfRun) return Traces;
  if (Width > 1) {
    SMailBox::Print(ServerLog, deviceName, mlError, "Triggers are not supported in EOR mode");
    return Traces;
  }
  // Repeats starts at 1 and only grows, so the division is defined; 12 traces with 3 repeats give
  // 4 scans.
  return Traces / Repeats;
}

void WarnTransient(const std::string& deviceName, int32_t mode, int32_t samples) {
  if (mode == trigger_groups::kEndOfRun && samples > 1)
    SMailBox::Print(
        ServerLog, deviceName, mlError,
        "SetupAcquire: in End Of Run (Single trigger) mode transient acquisition is not allowed");
  if (samples > 1)
    SMailBox::Print(ServerLog, deviceName, mlError, "Transient mode is not supported");
}

namespace {

template <typename T>
void StreamGroups(SDevice& device, int32_t property, const STriggerBinding& binding, int32_t mode,
                  const T* readings, int64_t count, double factor, bool average) {
  // A step of at least 1 keeps the loops below moving.
  const int64_t d = std::max(binding.Repeats, 1), e = std::max(binding.Width, 1);
  const int64_t s = count;
  if (mode == trigger_groups::kNormal && binding.Samples == 1) {
    // With Repeats 2 and Width 3 a group is six readings: 0 and 3 are combined, then 1 and 4, then
    // 2 and 5.
    for (int64_t base = 0; base < s; base += e * d) {
      for (int64_t i = 0; i < e; ++i) {
        if (base + i + (d - 1) * e >= s) break;  // an incomplete group is not combined
        double sum = 0;
        for (int64_t r = 0; r < d; ++r) sum += readings[base + i + r * e];
        double value = average ? sum * factor / static_cast<double>(d) : sum * factor;
        device.StreamArray(property, base + i, &value, 1, 1, 1.0);
      }
    }
  } else if (mode == trigger_groups::kLastPoint) {
    // With Repeats 4 this takes readings 3, 7, 11; an incomplete last group gives none.
    for (int64_t idx = d - 1; idx < s; idx += d) {
      double value = readings[idx] * factor / static_cast<double>(d);
      device.StreamArray(property, 0, &value, 1, 1, 1.0);
    }
  } else if (mode == trigger_groups::kEndOfRun) {
    for (int64_t p = 0; p < s; ++p) {
      double value = readings[p] * factor;
      device.StreamArray(property, 0, &value, 1, 1, 1.0);
    }
  }
}

}  // namespace

void StreamTriggerGroups(SDevice& device, int32_t property, const STriggerBinding& binding,
                         int32_t mode, const int16_t* readings, int64_t count, double factor,
                         bool average) {
  StreamGroups(device, property, binding, mode, readings, count, factor, average);
}

void StreamTriggerGroups(SDevice& device, int32_t property, const STriggerBinding& binding,
                         int32_t mode, const double* readings, int64_t count, double factor,
                         bool average) {
  StreamGroups(device, property, binding, mode, readings, count, factor, average);
}
