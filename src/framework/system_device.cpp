/*
 * Builds the device's properties from one table and turns sets into stored values and atomic
 * flags. A repeat count updates its property, then its own flag, then the shared request flag;
 * HasRequest and IsValueSet report these until ResetFlags clears them.
 */
#include "framework/system_device.h"

#include "core/counter_event.h"

namespace {

constexpr double kMaxRepeats = 10000000.0;

struct SPropSpec {
  const char* name;
  const char* unit;
  int32_t access;
};

// Row order must match the header's index enum, because the constructor and QueueSetValue choose
// by index: MTDelay has to stay at 9.
constexpr SPropSpec kProps[] = {
    {"Shots", "", SPropImage::kAccessWrite},
    {"XReps", "", SPropImage::kAccessWrite},
    {"YReps", "", SPropImage::kAccessWrite},
    {"ZReps", "", SPropImage::kAccessWrite},
    {"Sum1Reps", "", SPropImage::kAccessWrite},
    {"Sum2Reps", "", SPropImage::kAccessWrite},
    {"i", "", SPropImage::kAccessWrite},
    {"j", "", SPropImage::kAccessWrite},
    {"k", "", SPropImage::kAccessWrite},
    {"MTDelay", "s", SPropImage::kAccessWrite | SPropImage::kAccessSync},
};

}  // namespace

SSystemDevice::SSystemDevice(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SDevice(name, ini, registry) {
  ResetFlags();
  for (const SPropSpec& spec : kProps) {
    SDeviceProp* prop = AddProperty("General", spec.name, spec.unit, spec.access);
    if (prop->GetIndex() == kMTDelay) {
      prop->SetRange(0.0, 10.0, true);
      prop->SetIncrements(0.01, 0.001, -3);
      prop->SetValue(0.01);
    } else {
      prop->SetRange(0.0, kMaxRepeats, true);
      prop->SetIncrements(1.0, 1.0, 0);
      prop->SetValue(0.0);
    }
  }
}

void SSystemDevice::ResetFlags() {
  request_.store(false);
  for (auto& flag : valueSet_) flag.store(false);
}

bool SSystemDevice::IsValueSet(int32_t index) const {
  // Checking the range first makes an index such as 7 answer false instead of reading past the six
  // flags.
  return index >= 0 && index < kValueFlags && valueSet_[static_cast<std::size_t>(index)].load();
}

void SSystemDevice::QueueSetValue(int32_t index, double value, uint8_t /*request*/,
                                  SCounterEvent* counter, int32_t /*action*/) {
  if (index >= kShots && index < kValueFlags) {
    // Stored before the flags go up, so a thread that sees a flag finds the new count.
    GetProperty(index)->SetValue(value);
    valueSet_[static_cast<std::size_t>(index)].store(true);
    request_.store(true);
  } else if (index == kI) {
    // Bound only so that the program can name it.
  } else if (index == kMTDelay) {
    if (counter) counter->ExtendDeadline(value);
    GetProperty(index)->SetValue(value);
  } else {
    // Indexes 7 and 8 arrive here: the request is raised, but no value is stored.
    request_.store(true);
  }
}

void SSystemDevice::LoadSettings(SIniFileEx* ini) {
  SetState(kStateIdle);
  SDevice::LoadSettings(ini);
}
