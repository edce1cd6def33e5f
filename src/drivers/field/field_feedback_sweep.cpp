/*
 * Drives a magnet supply that ramps by itself by steering two threads: a set-up thread that plans
 * a move and a control thread that watches the current. A request stores its target under the
 * controller lock and replaces any set-up under way. The set-up then reads the current, brings it
 * to zero if the target has another sign, and runs the approach. For each phase it writes the
 * control state and starts the control thread, whose ControlStep reads that state and ends the
 * thread when the phase is done. Errors inside a set-up are logged and kept as text, which a
 * waiting caller picks up and throws. Shutting down must stop the set-up before the control
 * thread, because a live set-up can start a new one.
 */
#include "drivers/field/field_feedback_sweep.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "core/units.h"
#include "drivers/device_groups.h"
#include "drivers/field/field_thread.h"

namespace {

constexpr const char* kSweepOptions[] = {"Pnt by pnt", "Sweep"};
// The order must match the kMonitor values, because ResumeMonitoring switches on the list index of
// the chosen option.
constexpr const char* kMonitoringOptions[] = {"Always", "Idle and Tune", "Idle only", "Never"};
// In A. ControlStep ends a ramp to zero once the magnitude is below this, and RunSetField skips
// the zeroing phase for targets that are not above it.
constexpr double kDefaultZeroCurrent = 0.001;
// A run's wait for a set-up covers its read, zeroing and approach waits.
constexpr int kSetUpWaits = 3;
// Added to the caller's limit so that the set-up's own time-outs, which give the more exact
// message, run out first.
constexpr auto kSetUpSlack = std::chrono::milliseconds(2000);

using Form = SFieldFormOptions;
using Clock = std::chrono::steady_clock;

// Zero has a sign of its own: with a present current of 0 and a target of 5 A the signs 0 and 1
// differ, so RunSetField still runs the zeroing phase, which ends as soon as a reading is below
// the zero current.
int Sign(double v) { return v > 0.0 ? 1 : v < 0.0 ? -1 : 0; }

std::string Seconds(std::chrono::milliseconds t) {
  return FormatWithPrefix(static_cast<double>(t.count()) * 0.001, "s", 1, -3, true);
}

}  // namespace

// ---------------------------------------------------------------------------
// SAutoSetThread

SAutoSetThread::SAutoSetThread(SFieldFeedbackSweep& controller, uint8_t mode)
    : controller_(controller), mode_(mode) {
  // Started in the constructor body, when the other members are ready, since Execute uses the
  // mode, the mutex and the flag at once. For the same reason thread_ is declared last in the
  // class.
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

// Blocks until the body has returned, so the last holder of the shared pointer does the joining.
// That must not be the set-up thread itself.
SAutoSetThread::~SAutoSetThread() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool SAutoSetThread::WaitFinished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The longest duration is taken as "no limit" and waited for without a deadline, because adding
  // it to the present time in wait_for could overflow the clock.
  if (timeout == std::chrono::milliseconds::max()) {
    finishedCv_.wait(lock, [this] { return finished_; });
    return true;
  }
  return finishedCv_.wait_for(lock, timeout, [this] { return finished_; });
}

void SAutoSetThread::Execute(std::stop_token stop) {
  try {
    // The mode changes only after both tests, so one set-up runs one body.
    if (mode_.load() == kModeSetField) controller_.RunSetField(stop);
    if (mode_.load() == kModeZero) controller_.RunToZero(stop);
  } catch (const std::exception& e) {
    SMailBox::Printf(ServerLog, controller_.GetName(), mlError, "Field set-up failed. %s",
                     e.what());
  }
  mode_.store(kModeFinished);
  {
    // Set under the mutex so that a waiter cannot miss the notification between testing the flag
    // and going to sleep.
    const std::lock_guard lock(mutex_);
    finished_ = true;
  }
  finishedCv_.notify_all();
}

// ---------------------------------------------------------------------------
// SFieldFeedbackSweep

SFieldFeedbackSweep::SFieldFeedbackSweep(std::string_view name, SIniFileEx* ini,
                                         SDeviceInterface* registry)
    : SFieldController(name, ini, registry) {
  zeroCurrent_ = kDefaultZeroCurrent;
  SetFormStatusQuietly(Form::kCodeStopped);
  const int32_t flags = SPropImage::kAccessWrite | SPropImage::kAccessSync;
  SDeviceProp* sweep = AddProperty(kGroup, "Sweep", "", flags);
  for (const char* option : kSweepOptions) sweep->AddListItem(option);
  SDeviceProp* monitoring = AddProperty(kGroup, "Monitoring", "", flags);
  for (const char* option : kMonitoringOptions) monitoring->AddListItem(option);
  ReadConfigKey(ini, "RampRateCurrent2Field", "0.1 T/A");
  ReadConfigKey(ini, "MaxCurrent", "10A");
  ReadConfigKey(ini, "MaxVoltage", "5V");
  ReadConfigKey(ini, "RampFieldDelay", "0 s");
  ReadConfigKey(ini, "FieldSetTimeout", "0 s");
  // Taken after the keys are read, because the range of the Field property is derived from
  // MaxCurrent, converted to the field unit and used on both sides of zero.
  const SSettings s = Settings();
  const double m = ConvertField(kUnitA, s.MaxCurrent, s.Unit);
  SDeviceProp* field = GetProperty(kField);
  field->SetRange(-m, m, true);
  field->SetIncrements(0.0001, field->GetMinStep(), field->GetDigits());
  field->SetValue(0.0);
  SDeviceProp* aux = GetProperty(kFieldAUX);
  aux->SetRange(-1.0, 1.0, true);
  aux->SetIncrements(0.1, aux->GetMinStep(), aux->GetDigits());
  aux->SetValue(0.0);
  sweep->SetListIndex(0);
  SDeviceProp* rate = GetProperty(kSweepRate);
  rate->SetIncrements(0.001, rate->GetMinStep(), rate->GetDigits());
  monitoring->SetListIndex(kMonitorIdleAndTune);
  SetDirectControl("FIELDFSWEEP", "Set Field");
  FormOptions().SetStatus(0);
  FormOptions().SetCapabilities(0);
  FormOptions().SetState(Form::kStatePolarity);
  FormOptions().SetPresentField(0.0);
  FormOptions().SetPolarity(0);
  FormOptions().MarkAllChanged();
}

// The threads call virtual methods of this object. When this destructor runs, the overrides of a
// derived driver are already gone, so a driver has to call StopSweepWork in its own destructor,
// before its members go.
SFieldFeedbackSweep::~SFieldFeedbackSweep() { StopSweepWork(); }

void SFieldFeedbackSweep::StopSweepWork() {
  // The order matters: the stop signal comes first, then the set-up is ended and waited for, and
  // the control thread goes last. Stopping the control thread earlier would let RunControl start
  // another one behind it.
  SignalStop();
  StopAutoSet();
  StopControlThread(true);
}

SConfigKey* SFieldFeedbackSweep::DefineConfigKey(std::string_view name, std::string_view value,
                                                 std::string_view help) {
  const std::string text(value);
  if (name == "MaxCurrent" || name == "MaxVoltage") {
    const bool current = name == "MaxCurrent";
    const char* unit = current ? "A" : "V";
    SConfigKey* key = SDevice::DefineConfigKey(
        name, value, current ? "Maximum current, A" : "Maximum voltage, V");
    // Text that cannot be parsed counts as 0. The number goes into the settings, while the key
    // keeps a uniformly formatted text of it.
    const double v = static_cast<double>(ParseValueWithUnitOr(text, unit, 0.0L));
    UpdateSettings([&](SSettings& s) { (current ? s.MaxCurrent : s.MaxVoltage) = v; });
    key->Value = FormatWithPrefix(v, unit, 2, -3, true);
    return key;
  }
  if (name == "RampFieldDelay") {
    SConfigKey* key =
        SDevice::DefineConfigKey(name, value, "Delay after ramp of the field is started, s");
    const double v = static_cast<double>(ParseValueWithUnitOr(text, "s", 0.0L));
    // Held as whole milliseconds: "1.5 s" becomes 1500. The clamp keeps the product inside the
    // range of int32_t, since converting a larger double would be undefined.
    const auto ms = static_cast<int32_t>(std::clamp(v * 1000.0, -2e9, 2e9));
    UpdateSettings([&](SSettings& s) { s.RampDelay = ms; });
    key->Value = FormatWithPrefix(ms * 0.001, "s", 2, -3, true);
    return key;
  }
  return SFieldController::DefineConfigKey(name, value, help);
}

void SFieldFeedbackSweep::SetState(int8_t state) {
  if (state == kStateCommError || state == kStateDeviceError || state == kStateIdleRequested) {
    // Ends the waits of a set-up without waiting here.
    {
      // The lock keeps the pointer valid during the call, as StopAutoSet may be moving it out in
      // another thread. The ended set-up stays in autoSet_ until StopAutoSet removes it.
      const std::lock_guard lock(autoSetMutex_);
      if (autoSet_) autoSet_->Terminate();
    }
    SignalStop();
  }
  SDeviceImage::SetState(state);
}

void SFieldFeedbackSweep::ResetToIdle() {
  // A set-up under way ends first, so that monitoring can take the control.
  StopAutoSet();
  ResumeMonitoring();
  SDevice::ResetToIdle();
  SetFormStatus(Form::kCodeStopped);
  SMailBox::Printf(ServerLog, GetName(), mlDetail, "Reset");
}

void SFieldFeedbackSweep::ShowFieldRead() {
  const uint8_t unit = GetUnit();
  bool valid = false;
  const double field = ReadField(unit, valid);
  // A failed read marks the field as not valid but leaves the last value on display.
  SetFieldValid(valid);
  if (valid) SetField(field, unit);
}

void SFieldFeedbackSweep::ApplyFormCommands(const SSerialBlock& item) {
  // The window's stop also ends a set-up that is under way.
  SItemList items;
  STCPIPSerialBlock::UnpackItems(item, items);
  for (const SSerialBlock& command : items) {
    if (command.Id != Form::kCommandStop) continue;
    {
      const std::lock_guard lock(autoSetMutex_);
      if (autoSet_) autoSet_->Terminate();
    }
    SignalStop();
    break;
  }
  // The whole block goes on to the base class, the stop command included.
  SFieldController::ApplyFormCommands(item);
}

void SFieldFeedbackSweep::QueueRead(int32_t index, SCounterEvent* /*counter*/, int32_t /*action*/) {
  // Nothing is queued: the value the controller holds is delivered at once.
  if (IsBeingDeleted()) return;
  SDeviceProp* prop = GetProperty(index);
  if (!prop) return;
  switch (index) {
    case kField:
    case kFieldAUX:
    case kSweepRate:
    case kSweep:
    case kMonitoring: {
      double value = prop->GetValue();
      StreamArray(index, 0, &value, 1, 1, 1.0);
      break;
    }
    default: break;
  }
}

void SFieldFeedbackSweep::DoCommand(SInputCommand& command, bool discard) {
  if (GetState() <= kStateDeviceError) return;
  const int32_t index = command.Code;
  if (index == GetDataCommand) {
    // The readings bound to streams: the field read at this point (a
    // reading that is not valid leaves the last one), the others as held.
    for (const int32_t p : {kField, kFieldOffset, kFieldAUX, kSweepRate}) {
      SDeviceProp* prop = GetProperty(p);
      if (!prop->readActive) continue;
      if (p == kField) ShowFieldRead();
      // At least one trace of at least one point is sent, and each point repeats the single held
      // value: with a size of 4 and 2 traces, both traces get four equal points.
      const int32_t traces = std::max(prop->GetTraceCount(), 1);
      std::vector<double> values(static_cast<std::size_t>(std::max(prop->sizes[0], 1)),
                                 prop->GetValue());
      for (int32_t t = 0; t < traces; ++t)
        StreamArray(p, t, values.data(), static_cast<uint32_t>(values.size()), 1, 1.0);
    }
    return;
  }
  SDeviceProp* prop = GetProperty(index);
  if (!prop) return;
  if (index >= kSweepRate && index <= kMonitoring) {
    // A get answers with the held value and changes nothing; any other action stores the value
    // before the switch below acts on it.
    if (command.Action == kActionGet) {
      double value = prop->GetValue();
      StreamArray(index, 0, &value, 1, 1, 1.0);
      return;
    }
    prop->SetValue(command.Value);
  }
  // Only in the run state does a field command wait for its set-up, and so throw when the set-up
  // fails. Otherwise the command returns while the set-up is still working.
  const bool run = GetState() == kStateRun;
  switch (index) {
    case kControl:
    case kAutoControl:
    case kSweepRate: SFieldController::DoCommand(command, discard); break;
    case kField: StartFieldSweep(command.Value, GetUnit(), run); break;
    case kFieldAUX: StartFieldSweep(command.Value, Settings().AuxillaryFieldUnit, run); break;
    case kSweep:
    case kMonitoring: prop->SetListIndex(command.Value); break;
    default: break;
  }
}

void SFieldFeedbackSweep::GoToField(double value, uint8_t unit) {
  StartFieldSweep(value, unit, false);
}

void SFieldFeedbackSweep::MoveField(bool up) {
  // NaN marks a move by hand, without a goal. It is set before the direction because
  // SetSweepDirection is where a driver starts its supply and may ask for RampGoal.
  SetRampGoal(std::numeric_limits<double>::quiet_NaN());
  SetSweepDirection(up);
}

void SFieldFeedbackSweep::SetMonitoring(bool on) {
  {
    const auto lock = LockControl();
    // Written before the old thread is stopped and the new one started, so the new thread finds
    // the monitor state at its first step. Unlike ResumeMonitoring, this does not look at the
    // Monitoring option.
    controlState_ = kStateMonitor;
  }
  StopControlThread(true);
  if (on) StartControlThread();
}

void SFieldFeedbackSweep::SetZeroField() { StartAutoSet(SAutoSetThread::kModeZero); }

// These defaults let a driver override just what its supply can do. ReadOutput returns false
// without touching value.
int32_t SFieldFeedbackSweep::SwitchHeater(bool /*on*/) { return -1; }
bool SFieldFeedbackSweep::ReadOutput(double& /*value*/, uint8_t /*unit*/) { return false; }
int32_t SFieldFeedbackSweep::SupplyStatus() { return 0; }
void SFieldFeedbackSweep::SetSweepDirection(bool /*up*/) {}

double SFieldFeedbackSweep::PolaritySign(double v) const {
  // With a polarity word of -1 and a reverse sign of 1 the product is -1, so 3 becomes -3; with
  // both at -1 the product is 1 and 3 stays 3. A polarity word of 0 leaves the value unchanged.
  return GetPolarityWord() * Settings().ReverseSign < 0 ? -v : v;
}

double SFieldFeedbackSweep::RampGoal() const {
  const auto lock = LockControl();
  return rampGoal_;
}

void SFieldFeedbackSweep::SetRampGoal(double amperes) {
  const auto lock = LockControl();
  rampGoal_ = amperes;
}

int32_t SFieldFeedbackSweep::GetControlState() const {
  const auto lock = LockControl();
  return controlState_;
}

void SFieldFeedbackSweep::StartFieldSweep(double value, uint8_t unit, bool wait) {
  const SSettings s = Settings();
  const double target = ConvertField(unit, value, s.Unit);
  {
    const auto lock = LockControl();
    // Here target_ is signed and in the settings' field unit. RunSetField reads it in that form
    // and later replaces it with a magnitude in A for the approach.
    target_ = target;
  }
  // Drops a failure left by an earlier set-up, so that the wait below does not report it as its
  // own.
  TakeAutoSetFailure();
  StartAutoSet(SAutoSetThread::kModeSetField);
  if (!wait) return;
  // Long enough for the set-up's own waits, which end it with a message.
  const double present = GetPropImage(kField)->GetValue() + GetPropImage(kFieldOffset)->GetValue();
  const double rate =
      ConvertFieldSpan(s.SweepRateUnit, GetPropImage(kSweepRate)->GetValue(), s.Unit);
  // If FieldTimeout gives 60 s, the limit is 3 * 60 s + 2 s = 182 s.
  const auto limit = kSetUpWaits * FieldTimeout(target - present, rate) + kSetUpSlack;
  const bool ended = WaitForAutoSet(limit);
  // Needed after a time-out to end the set-up, and in both cases it waits for the thread, so a
  // failure noted late is in place before it is taken.
  StopAutoSet();
  std::string failure = TakeAutoSetFailure();
  const std::string shown = FormatWithPrefix(target, UnitName(s.Unit), 1, -7, true);
  // The set-up's own message is preferred; this general one is made only when there is none. A
  // set-up ended by a stop leaves no text, so the caller returns without an error.
  if (!ended && failure.empty()) {
    failure = "Field " + shown + " was not reached within " + Seconds(limit) + ".";
    SMailBox::Printf(ServerLog, GetName(), mlError, "%s", failure.c_str());
  }
  if (!failure.empty()) throw SError(failure);
}

void SFieldFeedbackSweep::StartAutoSet(uint8_t mode) {
  for (;;) {
    // Called without the lock, because StopAutoSet takes the same mutex, which is not recursive.
    // Another caller can therefore put in its set-up before the lock is taken below, which is why
    // the pointer is tested again.
    StopAutoSet();
    const std::lock_guard lock(autoSetMutex_);
    if (autoSet_) continue;  // another start came first: end that one too
    autoSet_ = std::make_shared<SAutoSetThread>(*this, mode);
    return;
  }
}

void SFieldFeedbackSweep::StopAutoSet() {
  std::shared_ptr<SAutoSetThread> thread;
  {
    const std::lock_guard lock(autoSetMutex_);
    // Moving the pointer out leaves autoSet_ empty, and the wait happens after the lock is
    // released, so SetState and the form's stop are not held up. The set-up thread must not call
    // this, as it would wait for itself.
    thread = std::move(autoSet_);
  }
  if (!thread) return;
  thread->Terminate();
  // Freed here (joined) unless a waiter still holds it; its waits end
  // within one interval of the request.
  thread->WaitFinished(kForever);
}

bool SFieldFeedbackSweep::IsAutoSetRunning() {
  const std::lock_guard lock(autoSetMutex_);
  return autoSet_ && autoSet_->GetMode() != SAutoSetThread::kModeFinished;
}

bool SFieldFeedbackSweep::WaitForAutoSet(std::chrono::milliseconds timeout) {
  std::shared_ptr<SAutoSetThread> thread;
  {
    const std::lock_guard lock(autoSetMutex_);
    // The copy keeps the thread object alive during the wait even if StopAutoSet drops it
    // meanwhile. With no set-up the result is true at once.
    thread = autoSet_;
  }
  return !thread || thread->WaitFinished(timeout);
}

void SFieldFeedbackSweep::NoteFailure(const std::string& text) {
  const std::lock_guard lock(failureMutex_);
  // The first failure is kept until it is taken, so a later one cannot hide the cause.
  if (failure_.empty()) failure_ = text;
}

std::string SFieldFeedbackSweep::TakeAutoSetFailure() {
  const std::lock_guard lock(failureMutex_);
  // Reads and clears in one step under the lock, so a failure is handed out once.
  return std::exchange(failure_, std::string());
}

std::chrono::milliseconds SFieldFeedbackSweep::SliceInterval() { return ControlWaitInterval(); }

bool SFieldFeedbackSweep::ReadValidCurrent(const std::stop_token& stop, double& reading) {
  // No distance and no rate: nothing is moving yet, so this is the time-out for a read alone.
  const auto timeout = FieldTimeout(0.0, 0.0);
  const auto end = Clock::now() + timeout;
  std::mutex pauseMutex;
  std::condition_variable_any pause;
  for (;;) {
    bool valid = false;
    // The supply is read at least once before the stop and the deadline are looked at. When the
    // method returns false, reading is left as it was.
    const double r = ReadField(kUnitA, valid);
    if (valid) {
      reading = r;
      return true;
    }
    if (stop.stop_requested()) return false;
    if (Clock::now() >= end) {
      const std::string text =
          "No valid reading of the current within " + Seconds(timeout) + "; the field is not set.";
      SMailBox::Printf(ServerLog, GetName(), mlError, "%s", text.c_str());
      NoteFailure(text);
      return false;
    }
    std::unique_lock lock(pauseMutex);
    // The predicate is never true and nobody notifies, so the pause ends after one interval or as
    // soon as a stop is requested. The mutex is local because it guards no data; the wait merely
    // requires one.
    pause.wait_for(lock, stop, SliceInterval(), [] { return false; });
  }
}

bool SFieldFeedbackSweep::RunControl(const std::stop_token& stop, int32_t state,
                                     std::chrono::milliseconds timeout, const std::string& what) {
  {
    const auto lock = LockControl();
    // Set before the thread starts, so that its first ControlStep already works in the wanted
    // phase.
    controlState_ = state;
  }
  StartControlThread();
  // This control's thread: one that replaces it later is not waited for.
  const std::shared_ptr<SFieldThread> control = ControlThreadHandle();
  const auto end = Clock::now() + timeout;
  for (;;) {
    // This wait also paces the loop: a stop or the deadline is noticed within about one interval.
    // The end of the thread is tested first, so a phase that finishes in the last interval counts
    // as done and not as timed out.
    if (!control || control->WaitFinished(SliceInterval())) break;
    if (stop.stop_requested()) break;
    if (Clock::now() >= end) {
      // The thread ends before the supply is stopped, so no further step runs during the stop.
      StopControlThread(true);
      StopControl();
      const std::string text = what + " did not end within " + Seconds(timeout) + ".";
      SMailBox::Printf(ServerLog, GetName(), mlError, "%s", text.c_str());
      NoteFailure(text);
      SetFormStatus(Form::kCodeStopped);
      return false;
    }
  }
  StopControlThread(true);
  // True means that the phase ended without a stop; the caller then stops the supply itself.
  return !stop.stop_requested();
}

void SFieldFeedbackSweep::RunSetField(const std::stop_token& stop) {
  // Ends monitoring first, as the control thread would otherwise keep running while this set-up
  // changes the control state it reads.
  StopControlThread(true);
  double reading = 0.0;
  // Without a valid reading neither the side of zero nor the distance is known, so nothing is
  // moved.
  if (!ReadValidCurrent(stop, reading)) return;
  const SSettings s = Settings();
  const double present = PolaritySign(reading);
  double target = 0.0;
  {
    const auto lock = LockControl();
    target = target_;
  }
  const double wanted = ConvertField(s.Unit, target, kUnitA);
  const std::string shown = FormatWithPrefix(target, UnitName(s.Unit), 1, -7, true);
  const double rate =
      ConvertFieldSpan(s.SweepRateUnit, GetPropImage(kSweepRate)->GetValue(), kUnitA);
  // From 3 A to -5 A the signs differ and 5 is above the zero current, so the current goes to zero
  // first. A target of 0 does not pass the second test and goes straight to the approach.
  if (Sign(wanted) != Sign(present) && std::fabs(wanted) > zeroCurrent_) {
    // The goal is stored before the direction is given, so a driver whose supply ramps to a set
    // point can fetch it in SetSweepDirection.
    SetRampGoal(0.0);
    SetSweepDirection(false);
    SetFormStatus(GetPolarityWord() < 0 ? Form::kCodeMovingUp : Form::kCodeMovingDown);
    SetFormStatus(Form::kCodeZeroing);
    if (!RunControl(stop, kStateToZero, FieldTimeout(present, rate),
                    "Bringing the current to zero for field " + shown))
      return;
    StopControl();
  }
  {
    const auto lock = LockControl();
    controlState_ = kStateApproach;
    setPoint_ = std::fabs(present);
    // From here on target_ is a magnitude in A, as ControlStep expects in the approach. A request
    // of -5 A becomes 5, and a reading of -4.95 A is then 0.05 away, inside the default tolerance
    // of 0.1.
    target_ = std::fabs(wanted);
    rampGoal_ = target_;
  }
  const double up = std::fabs(wanted) > std::fabs(present) ? 1.0 : -1.0;
  SetFormStatus(PolaritySign(1.0) * up > 0 ? Form::kCodeMovingUp : Form::kCodeMovingDown);
  SetSweepDirection(wanted > present);
  if (!RunControl(stop, kStateApproach, FieldTimeout(std::fabs(wanted) - std::fabs(present), rate),
                  "The approach to field " + shown))
    return;
  StopControl();
  SetFormStatus(Form::kCodeStopped);
  // Comes after the supply is stopped, since it replaces the control thread and sets the monitor
  // state. A set-up that failed or was stopped has returned before this.
  ResumeMonitoring();
}

void SFieldFeedbackSweep::RunToZero(const std::stop_token& stop) {
  StopControlThread(true);
  double reading = 0.0;
  if (!ReadValidCurrent(stop, reading)) return;
  // This limit is wider than the one that ends the ramp: a current of 0.05 A is left alone, while
  // a ramp begun at 2 A goes on until the reading is below zeroCurrent_, 0.001 A by default.
  if (std::fabs(reading) < kZeroAlready) return;
  SetRampGoal(0.0);
  SetSweepDirection(false);
  SetFormStatus(GetPolarityWord() < 0 ? Form::kCodeMovingUp : Form::kCodeMovingDown);
  SetFormStatus(Form::kCodeZeroing);
  const double rate =
      ConvertFieldSpan(Settings().SweepRateUnit, GetPropImage(kSweepRate)->GetValue(), kUnitA);
  if (!RunControl(stop, kStateToZero, FieldTimeout(reading, rate), "Bringing the current to zero"))
    return;
  StopControl();
  SetFormStatus(Form::kCodeStopped);
  ResumeMonitoring();
}

void SFieldFeedbackSweep::ResumeMonitoring() {
  const int8_t state = GetState();
  bool allowed = false;
  // In the device error state monitoring stays off, even with the option "Always".
  if (state != kStateDeviceError) {
    uint32_t choice = GetProperty(kMonitoring)->GetListIndex();
    switch (choice) {
      case kMonitorAlways: allowed = true; break;
      case kMonitorIdleAndTune: allowed = state == kStateIdle || state == kStateTune; break;
      case kMonitorIdleOnly: allowed = state == kStateIdle; break;
      default: break;
    }
    // Automatic control during a run needs the readings, so it overrides the option, "Never"
    // included.
    if (GetPropImage(kAutoControl)->GetValue() > 0.5 && state == kStateRun) allowed = true;
  }
  // Done even when monitoring is not allowed, so that a monitor started under an earlier state or
  // option ends here.
  StopControlThread(true);
  if (!allowed) return;
  {
    const auto lock = LockControl();
    controlState_ = kStateMonitor;
  }
  StartControlThread();
}

// One pass of the control thread: true asks for another, false ends the thread and so the phase
// RunControl is waiting for. The shared values are copied under the lock, which is free again
// while the supply is read.
bool SFieldFeedbackSweep::ControlStep() {
  int32_t state = kStateMonitor;
  double target = 0.0;
  double tolerance = kApproachTolerance;
  {
    const auto lock = LockControl();
    state = controlState_;
    target = target_;
    tolerance = approachTolerance_;
  }
  const uint8_t unit = GetUnit();
  switch (state) {
    case kStateMonitor: {
      bool valid = IsFieldValid();
      const double reading = ReadField(unit, valid);
      SetFieldValid(valid);
      {
        const auto lock = LockControl();
        setPoint_ = reading;
      }
      SetField(reading, unit);
      // Monitoring has no end of its own; it runs until StopControlThread.
      return true;
    }
    case kStateApproach: {
      bool valid = IsFieldValid();
      const double reading = ReadField(kUnitA, valid);
      SetFieldValid(valid);
      {
        const auto lock = LockControl();
        setPoint_ = reading;
      }
      SetField(reading, kUnitA);
      // The target is a magnitude; so is the reading compared with it.
      return std::fabs(std::fabs(reading) - target) >= tolerance;
    }
    case kStateToZero: {
      bool valid = false;
      const double current = ReadField(kUnitA, valid);
      // The converted value is for the set point and the display. The test for zero below uses the
      // current in A, so it does not depend on the unit shown.
      const double field = ConvertField(kUnitA, current, unit);
      {
        const auto lock = LockControl();
        setPoint_ = field;
      }
      SetField(field, unit);
      return std::fabs(current) >= zeroCurrent_;
    }
    // An unknown state ends the thread instead of letting it run without a goal.
    default: return false;
  }
}
