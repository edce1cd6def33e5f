// Operations the runner applies to all devices of a run, the wait on the
// completion counter, and the binding of experiment variables to device
// properties.
#include <algorithm>
#include <chrono>

#include "core/mail_box.h"
#include "core/object.h"
#include "core/units.h"
#include "core/variable.h"
#include "framework/acquisition_slice.h"
#include "framework/device.h"
#include "framework/device_interface.h"
#include "runner/spectrometer.h"

namespace {

constexpr const char* kSource = "Spectrometer";
constexpr const char* kRunnerSource = "SDemon";
// The time-out error in TerminateDevices spells this limit out as "5s", so change both together.
constexpr uint32_t kTerminateWaitMs = 5000;
// Longest single sleep inside Wait: a stop request and the time-out are looked at between slices,
// so either is noticed up to about 100 ms late.
constexpr uint32_t kWaitSliceMs = 100;
// Accepted-command bits a run switches off until a bound read asks again.
constexpr uint8_t kArmAndGetData = SDevice::kAcceptArm | SDevice::kAcceptGetData;

// Relies on the numeric order of the state constants: every state from kStateIdle upwards counts
// as active, so a new state's value decides whether the run commands reach it.
bool IsActive(const SDevice& device) { return device.GetState() >= SDeviceImage::kStateIdle; }

// Taken from the steady clock, so a change of the system time cannot stretch or shorten a wait.
// Only differences between two readings mean anything.
uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

// Hands each active device the counter that Wait and WaitDevices wait on. The method does not wait
// on it itself; a caller that needs the work finished must do so.
void SSpectrometer::AllocateAllSequences() {
  ForEachDevice([&](SDevice& device) {
    if (IsActive(device)) device.AllocateSequences(&counter_);
  });
}

void SSpectrometer::ProgramAllDevices() {
  ForEachDevice([&](SDevice& device) {
    if (IsActive(device)) device.ProgramAtOnce(&counter_);
  });
}

void SSpectrometer::ArmAllDevices(double position) {
  ForEachDevice([&](SDevice& device) {
    if (IsActive(device)) device.Arm(&counter_, position);
  });
}

void SSpectrometer::TriggerAllDevices() {
  ForEachDevice([&](SDevice& device) {
    if (IsActive(device)) device.Trigger(&counter_);
  });
}

// The value is narrowed to double for the devices, so digits beyond double precision are lost
// here.
void SSpectrometer::RequestDataAll(long double value) {
  ForEachDevice([&](SDevice& device) {
    if (IsActive(device)) device.RequestData(&counter_, static_cast<double>(value));
  });
}

// Only asks: devices in tune or run get the request state, while idle ones and those in
// communication error keep theirs. The reset itself is done by ReturnDevicesToIdle.
void SSpectrometer::RequestIdleAll() {
  ForEachDevice([](SDevice& device) {
    const int8_t state = device.GetState();
    if (state == SDeviceImage::kStateTune || state == SDeviceImage::kStateRun)
      device.SetState(SDeviceImage::kStateIdleRequested);
  });
}

// The lost mark is cleared before the attempt, so a failure is shown by the communication-error
// state alone. ReopenLostDevices looks for that state too, so its next call tries the device
// again.
void SSpectrometer::ReopenDevice(SDevice& device) {
  device.ClearConnectionLost();
  if (device.Reopen()) {
    SMailBox::Print(ServerLog, device.GetName(), mlNotice, "The instrument is open again.");
  } else {
    device.SetState(SDeviceImage::kStateCommError);
    // Not an error of the run about to start: a run refuses such a device,
    // a tune goes on without it.
    const std::string other = device.OtherModel();
    SMailBox::Print(ServerLog, device.GetName(), mlNotice,
                    other.empty() ? std::string("The instrument does not answer; the device stays "
                                                "in communication error.")
                                  : "The instrument answers as '" + other +
                                        "', another model; the device stays in communication "
                                        "error.");
  }
}

void SSpectrometer::ReopenLostDevices() {
  // The same mutex guards ReopenDuringRun, so the two never open instruments at the same time.
  const std::lock_guard lock(reopenMutex_);
  ForEachDevice([](SDevice& device) {
    const int8_t state = device.GetState();
    // A device is skipped only when all three signs are absent: communication error, the lost
    // mark, and a vanished session. The session is asked about only from idle upwards; a device in
    // a lower state is not reopened for that reason.
    if (state != SDeviceImage::kStateCommError && !device.IsConnectionLost() &&
        !(state >= SDeviceImage::kStateIdle && device.SessionGone()))
      return;
    ReopenDevice(device);
  });
  // Runs over all devices, not just the reopened ones, so that a command failure from before this
  // point is not reported later by TakeDeviceFailure as one of the next run.
  ForEachDevice([](SDevice& device) { device.TakeCommandFailure(); });
}

// Lists only devices that are in run or tune; one already set to communication error is left out
// even if its lost mark is set. The pointers do not pass ownership.
std::vector<SDevice*> SSpectrometer::LostDevices() const {
  std::vector<SDevice*> lost;
  ForEachDevice([&](SDevice& device) {
    const int8_t state = device.GetState();
    if ((state == SDeviceImage::kStateRun || state == SDeviceImage::kStateTune) &&
        device.IsConnectionLost())
      lost.push_back(&device);
  });
  return lost;
}

// Reopens one instrument without taking its device out of the run. The state read at the start is
// put back whether or not the opening worked, so a failure shows in the lost mark and not in the
// state, and LostDevices lists the device again.
bool SSpectrometer::ReopenDuringRun(SDevice& device) {
  const std::lock_guard lock(reopenMutex_);
  const int8_t mode = device.GetState();
  device.ClearConnectionLost();
  const bool back = device.Reopen();
  // The mark was cleared for the attempt and has to be set again, or a device that is still away
  // would pass for a working one.
  if (!back) device.MarkConnectionLost();
  // What failed while it was opened belongs to no point.
  device.TakeCommandFailure();
  device.TakePointOutcome();
  device.SetState(mode);
  // The instrument forgot what the run's start set up: the device sets its
  // acquisition up again before its next point.
  if (back) device.AllocateSequences(&counter_);
  return back;
}

// Takes the point outcome of every device and returns those that failed. A failed device is also
// declared lost when it is in run (not tune), gave no answer at all, has its replies watched, and
// is not marked lost yet. One that answered but failed is listed and stays connected.
std::vector<SDevice*> SSpectrometer::TakeFailedDevices() {
  std::vector<SDevice*> failed;
  ForEachDevice([&](SDevice& device) {
    const SDevice::SPointOutcome outcome = device.TakePointOutcome();
    if (!outcome.failed) return;
    failed.push_back(&device);
    const int8_t state = device.GetState();
    if (state != SDeviceImage::kStateRun || outcome.answered || !device.RepliesWatched() ||
        device.IsConnectionLost())
      return;
    // Not a word for a whole point: gone, whatever its bus says.
    device.LoseInstrument();
  });
  return failed;
}

void SSpectrometer::ReturnDevicesToIdle() {
  ForEachDevice([](SDevice& device) {
    // Devices in a state numerically below communication error are left wholly alone, including
    // their acquisition engine pointer.
    if (device.GetState() < SDeviceImage::kStateCommError) return;
    // A device whose instrument went away shows it until it is opened again.
    if (device.IsConnectionLost()) {
      device.SetState(SDeviceImage::kStateCommError);
      // Drops the engine pointer that EnterRunMode gave out, on this path as on the normal one, so
      // that the device does not hold it past the run.
      device.SetAcquisitionEngine(nullptr);
      return;
    }
    device.ResetToIdle();
    device.SetAcquisitionEngine(nullptr);
  });
  // Stored last, so whoever sees the ready state finds the devices already handled. It is set even
  // when some of them ended in communication error.
  state_.store(kStateReady);
}

// Prepares the counter first and the devices second, so no count from earlier work is left when a
// device enters its mode. Clearing waitReported_ makes the first overlong wait of this run an
// error again. Inactive devices are skipped and keep their state.
void SSpectrometer::EnterRunMode(bool tune, SVirtualAcquisitionEngine* engine) {
  waitReported_.store(false);
  counter_.SetCount(0);
  counter_.Resume();
  ForEachDevice([&](SDevice& device) {
    if (!IsActive(device)) return;
    device.ClearDeleting();
    device.TakePointOutcome();
    device.SetAcquisitionEngine(engine);
    device.ChangeMode(tune ? SDeviceImage::kStateTune : SDeviceImage::kStateRun);
    // SetDeviceValue switches these bits on again, for a record whose readActive is set.
    device.ClearFlagBits(kArmAndGetData);
  });
  state_.store(kStateRunMode);
}

// Marks the devices and shuts off new commands before it waits, so that no new work arrives while
// the old drains. If the counter is not signalled in time, it is released by force. On both paths
// commands are accepted again and the marks removed, so the devices can be used afterwards.
void SSpectrometer::TerminateDevices() {
  ForEachDevice([](SDevice& device) { device.MarkDeleting(); });
  if (registry_) registry_->SetAcceptCommands(false);
  counter_.Resume();
  if (WaitDevices(kTerminateWaitMs) != SCounterEvent::kWaitSignalled) {
    // Logged before the forced release, so the log shows what the devices and threads were doing
    // while they still held up the end.
    LogDeviceStates();
    if (registry_) registry_->LogThreads();
    SMailBox::Print(ServerLog, kSource, mlError, "Not all devices terminated in 5s");
    ForceDevicesDone();
  }
  if (registry_) registry_->SetAcceptCommands(true);
  ForEachDevice([](SDevice& device) { device.ClearDeleting(); });
}

// Acts on the counter alone; no device is stopped or changed by it.
void SSpectrometer::ForceDevicesDone() { counter_.Release(); }

int SSpectrometer::WaitDevices(uint32_t ms) { return counter_.Wait(ms); }

// Every device's failure is taken, but only the first is returned. With failures in A and C the
// result is "A: ..." and C's text is dropped. An empty string means that no device reported one.
std::string SSpectrometer::TakeDeviceFailure() {
  std::string first;
  ForEachDevice([&](SDevice& device) {
    std::string text = device.TakeCommandFailure();
    if (first.empty() && !text.empty()) first = device.GetName() + ": " + text;
  });
  return first;
}

// The time ms is an interval between reports, not a limit: the wait goes on until the counter is
// signalled or reaches 0, or a stop is requested. With ms = 2000 the log says "Waiting 2 s" after
// the first interval and "Waiting 4 s" after the second. A negative ms turns into a huge unsigned
// number, so nothing is reported.
void SSpectrometer::Wait(int ms, std::string_view text, std::stop_token stop) {
  uint64_t start = NowMs();
  int k = 1;
  while (counter_.Wait(kWaitSliceMs) != SCounterEvent::kWaitSignalled) {
    // A device that never finishes must not keep a terminated run alive.
    if (stop.stop_requested()) break;
    const uint64_t now = NowMs();
    if (now - start > static_cast<uint64_t>(ms)) {
      start = now;
      // A hung instrument must be seen: the first wait of a run past its
      // time-out is an error, the ones after it would only repeat it.
      const uint8_t level = waitReported_.exchange(true) ? mlWarning : mlError;
      SMailBox::Printf(ServerLog, kSource, level, "Waiting %g s for %s.", ms * 0.001 * k,
                       std::string(text).c_str());
      ++k;
      LogWaitState();
    }
    // Ends the loop when the count has reached 0 even though the last slice was not reported as
    // signalled.
    if (counter_.GetCount() == 0) break;
  }
  // Only a wait that ran past its time-out failed; one a stop or a forced
  // end cut short did not.
  if (counter_.GetCount() != 0 && k > 1)
    SMailBox::Printf(ServerLog, kRunnerSource, mlWarning, "SSpectrometer::Wait failure (%gs, %s).",
                     ms * 0.001, std::string(text).c_str());
}

void SSpectrometer::LogWaitState() {
  const int32_t count = counter_.GetCount();
  // The work may have finished between the time-out and this call; then there is nothing to log.
  if (count <= 0) return;
  SMailBox::Printf(ServerLog, kSource, mlWarning, "Event counter = %d", count);
  if (registry_) registry_->LogThreads();
}

// Takes the counter's deadline and clears it, so it is used once. With softSyncRepTime the result
// never moves back: previous 500 and deadline 300 give 500, and no deadline gives 500 too.
// Otherwise the same cases give 300 and 0, where 0 stands for no deadline.
int64_t SSpectrometer::TakeDeadline(int64_t previous) {
  const bool hasDeadline = counter_.HasDeadline();
  const int64_t deadline = counter_.GetDeadline();
  if (hasDeadline) counter_.ClearDeadline();
  if (softSyncRepTime) return hasDeadline ? std::max(previous, deadline) : previous;
  return hasDeadline ? deadline : 0;
}

// ------------------------------------------------------------ variables

void SSpectrometer::BindVariable(SVariable& variable) {
  // These variables take unit and digits from the runner's own property table instead of a device.
  // An index without an entry gives an empty unit and leaves the digits as they were.
  if (variable.IsPplVariable()) {
    const SPropImage* image = GetPropImage(kOwnImages, variable.GetParamIndex());
    variable.SetUnit(image ? image->GetUnit() : std::string());
    if (image) variable.SetDigits(image->GetDigits());
    return;
  }
  const int32_t device = FindDeviceIndex(variable.GetDeviceName());
  if (device == -1) {
    variable.Bind(-1, -1);
    return;
  }
  const SDevice* d = GetDevice(device);
  const int32_t property = d->FindProperty(variable.GetPropertyName());
  if (property == -1) {
    variable.Bind(-1, -1);
    return;
  }
  // A signal whose source cannot be read at a point would store nothing
  // measured: the experiment is refused, with the reason, when prepared.
  if (variable.GetObjectType() == SObject::otVariable) {
    const std::string refusal = d->ReadRefusal(property);
    if (!refusal.empty()) {
      SMailBox::Printf(ServerLog, kSource, mlError, "Signal '%s': %s", variable.GetName().c_str(),
                       refusal.c_str());
      variable.RefuseBinding(refusal);
      return;
    }
  }
  variable.Bind(device, property);
  const SPropImage* image = d->GetPropImage(property);
  variable.SetUnit(image->GetUnit());
  variable.SetDigits(image->GetDigits());
  // Comes last, when binding, unit and digits are already set. The early returns above skip it, so
  // an unbound or refused variable is not parsed here.
  variable.ParseDefinition();
}

// Only parameters are checked; other objects pass. An unbound parameter fails, as does one whose
// device is not found. Of the runner's own properties only the repetition time has limits, both
// inclusive, and NaN fails them because its comparisons are false.
bool SSpectrometer::CheckVariableValue(const SVariable& variable, double value) {
  if (variable.GetObjectType() != SObject::otParameter) return true;
  if (!variable.IsBound()) return false;
  if (variable.IsPplVariable()) {
    if (variable.GetParamIndex() != kRepTimeProp) return true;
    return minRepTime <= value && value <= maxRepTime;
  }
  SDevice* device = GetDevice(variable.GetDeviceIndex());
  return device && device->CheckRange(variable.GetParamIndex(), value, true);
}

// Words the refusal for a value that CheckVariableValue turned down; it does not test the range
// again. The runner's branch can quote the repetition time limits outright, since no other
// property of its own is refused there for its value.
std::string SSpectrometer::RefusalOf(const SVariable& variable, double value) {
  const std::string head = "'" + variable.GetName() + "' value (";
  if (!variable.IsBound()) return "'" + variable.GetName() + "' is bound to nothing.";
  if (variable.IsPplVariable()) {
    auto time = [](double t) { return FormatWithPrefix(t, "s", 1, -9, true); };
    return head + time(value) + ") is out of range (" +
           RangeText(time(minRepTime), time(maxRepTime)) + ").";
  }
  SDevice* device = GetDevice(variable.GetDeviceIndex());
  const SPropImage* prop = device ? device->GetPropImage(variable.GetParamIndex()) : nullptr;
  if (!prop) return "'" + variable.GetName() + "' names no property of its device.";
  // The value with every digit it carries: the lab sees what it typed.
  return head + (prop->IsList() ? FormatPropValue(*prop, value) : FormatKeyValue(*prop, value)) +
         ") is out of range (" +
         RangeText(FormatPropValue(*prop, prop->GetLowerLimit()),
                   FormatPropValue(*prop, prop->GetUpperLimit())) +
         ").";
}

// A device index below -1 addresses the runner itself, where only the repetition time can be set:
// it is stored in all devices, active or not, and in repTime_ at once. Other indexes queue the
// value at the device with the counter, and an unknown device or property is ignored.
void SSpectrometer::SetValue(int32_t device, int32_t property, double value, uint8_t flag) {
  if (device < -1) {
    if (property != kRepTimeProp) return;
    ForEachDevice([&](SDevice& d) { d.SetStoredValue(value); });
    repTime_ = value;
    return;
  }
  SDevice* d = GetDevice(device);
  if (d && d->GetProperty(property)) d->QueueSetValue(property, value, flag, &counter_, 0);
}

void SSpectrometer::SetVariableValue(SVariable& variable, double value, uint8_t flag) {
  if (variable.IsBound())
    SetValue(variable.GetDeviceIndex(), variable.GetParamIndex(), value, flag);
  // Cleared for an unbound variable as well, so that it does not stay pending for a value nobody
  // will set.
  variable.SetPending(false);
}

void SSpectrometer::QueueRead(const SVariable& variable, const SDataIndex& index) {
  SDevice* device = GetDevice(variable.GetDeviceIndex());
  if (device) device->QueueRead(variable.GetParamIndex(), index, &counter_, 0);
}

void SSpectrometer::SetDeviceValue(const SVariable& variable, const SAcquisitionSlice& record) {
  SDevice* device = GetDevice(variable.GetDeviceIndex());
  if (!device || !IsActive(*device)) return;
  // Enabled before the value is set, because EnterRunMode cleared these bits for the whole run.
  if (record.readActive) device->EnableCommands(kArmAndGetData);
  device->SetReadValue(variable.GetParamIndex(), &counter_, record);
}

SDataIndex* SSpectrometer::PrepareDataIndex(const SVariable& variable, int32_t position) {
  SDevice* device = GetDevice(variable.GetDeviceIndex());
  // Null when the variable has no device, so the caller must test the result.
  return device ? device->PrepareDataIndex(variable.GetParamIndex(), position) : nullptr;
}

void SSpectrometer::ClearDataIndex(const SVariable& variable) {
  if (SDevice* device = GetDevice(variable.GetDeviceIndex()))
    device->ClearDataIndex(variable.GetParamIndex());
}

void SSpectrometer::PrepareSweep(const SVariable& variable, int32_t count, const double* values) {
  SDevice* device = GetDevice(variable.GetDeviceIndex());
  if (device && IsActive(*device))
    device->PrepareSweep(variable.GetParamIndex(), count, values, &counter_, 0);
}

uint16_t SSpectrometer::GetPropertyFlags(int32_t device, int32_t property) const {
  const SDeviceProp* prop = GetDeviceProperty(device, property);
  // An unknown device or property gives 0, which a caller cannot tell from a property with no
  // flags set.
  return prop ? prop->GetFlagWord() : 0;
}

void SSpectrometer::WritePropertyKey(SIniFileEx* ini, int32_t device, int32_t property, bool full) {
  if (SDevice* d = GetDevice(device)) d->WritePropertyKey(ini, property, full);
}
