/*
 * Moves the magnetic field to a target, either by ramping a set point or by correcting it from
 * readings. Commands that set the field, its offset or the auxiliary field all end in
 * SetFieldTarget, which stops the old control thread, picks the mode and starts a new thread.
 * ControlStep then runs once per interval until it returns false. Both sides share the target, set
 * point, step and control state under the controller lock, which is released before the thread is
 * started or waited for. During a run the caller also waits for the end of the move and the
 * settling delay.
 */
#include "drivers/field/field_feedback_setup.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/error.h"
#include "core/mail_box.h"
#include "core/units.h"
#include "drivers/device_groups.h"

namespace {

// The order matters: the list index becomes method_, which SetFieldTarget compares with
// kMethodNoFeedback.
constexpr const char* kMethodOptions[] = {"No feedback", "PID"};
constexpr double kMaxSetDelay = 10.0;
// Spacing of the time stamps that a reset gives the history.
constexpr uint32_t kResetSpacingMs = 10;
// A wait for the field goes on this much longer than its steps may take.
constexpr auto kStepSlack = std::chrono::milliseconds(1000);

using Form = SFieldFormOptions;

}  // namespace

SFieldFeedbackSetup::SFieldFeedbackSetup(std::string_view name, SIniFileEx* ini,
                                         SDeviceInterface* registry)
    : SFieldController(name, ini, registry) {
  SDeviceProp* method = AddProperty(kGroup, "Method", "", SPropImage::kAccessWrite);
  for (const char* option : kMethodOptions) method->AddListItem(option);
  SDeviceProp* delay = AddProperty(kGroup, "FieldSetDelay", "s", SPropImage::kAccessWrite);
  delay->SetRange(0.0, kMaxSetDelay, true);
  delay->SetValue(1.0);
  ReadConfigKey(ini, "PID", "1,0,0");
  ReadConfigKey(ini, "FieldSetTimeout", "0 s");
  SetDirectControl("FIELDFSWEEP", "Set Field");
  FormOptions().SetStatus(0);
  FormOptions().SetState(Form::kStateIdle);
  FormOptions().SetPresentField(0.0);
  FormOptions().SetControlsEnabled(true);
  FormOptions().MarkAllChanged();
  const auto lock = LockControl();
  controlState_ = kStateRamp;
  setPoint_ = GetPropImage(kField)->GetValue() + GetPropImage(kFieldOffset)->GetValue();
}

// The thread must end here because its steps use this class's ControlStep and history_, which are
// gone by the time the base destructor runs.
SFieldFeedbackSetup::~SFieldFeedbackSetup() {
  SignalStop();
  StopControlThread(true);
}

// Only tells the thread to end, without joining it, so a state change does not block on a step in
// progress.
void SFieldFeedbackSetup::SetState(int8_t state) {
  if (state == kStateCommError || state == kStateDeviceError || state == kStateIdleRequested) {
    StopControlThread(false);
    SignalStop();
  }
  SDeviceImage::SetState(state);
}

void SFieldFeedbackSetup::ResetToIdle() {
  // Signalled before the join, so a waiting SetFieldTarget sees a changed stop count and skips its
  // settling delay.
  SignalStop();
  StopControl();
  SDevice::ResetToIdle();
}

void SFieldFeedbackSetup::StopControl() { StopControlThread(true); }

void SFieldFeedbackSetup::GoToField(double value, uint8_t unit) {
  SetFieldTarget(value, unit, false);
}

void SFieldFeedbackSetup::DoCommand(SInputCommand& command, bool discard) {
  if (GetState() <= kStateDeviceError) return;
  const int32_t index = command.Code;
  SDeviceProp* prop = GetProperty(index);
  switch (index) {
    case kControl:
    case kAutoControl:
    case kSweepRate: SFieldController::DoCommand(command, discard); return;
    case kField:
    case kFieldOffset:
    case kFieldAUX: break;
    case kMethod:
      if (command.Action == kActionSet) {
        prop->SetListIndex(command.Value);
        // Takes the index the property reports after the set. A move under way keeps its
        // controlState_; the new method counts from the next SetFieldTarget.
        method_.store(static_cast<uint8_t>(prop->GetListIndex()));
      }
      return;
    case kFieldSetDelay:
      if (prop) prop->SetValue(command.Value);
      return;
    default: return;
  }

  const SSettings s = Settings();
  if (command.Action == kActionGet) {
    // Starts from the current flag because a ReadField that does not judge validity leaves it
    // alone.
    bool valid = IsFieldValid();
    double reading = ReadField(index == kField ? s.Unit : s.AuxillaryFieldUnit, valid);
    SetFieldValid(valid);
    StreamArray(index, 0, &reading, 1, 1, 1.0);
    return;
  }
  if (command.Action != kActionSet) return;
  if (!command.Request) {
    // The runner's sets: AutoControl decides.
    const uint32_t automatic = GetProperty(kAutoControl)->GetListIndex();
    if (automatic == kAutoManual) return;
    if (automatic == kAutoRunOnly && GetState() == kStateTune) return;
  }
  SDeviceProp* offset = GetProperty(kFieldOffset);
  if (index == kFieldOffset) {
    // Field is kept and the total moves: with Field 2 and an offset changed from 0.5 to 0.7, the
    // target becomes 2.7.
    const double field = GetProperty(kField)->GetValue();
    offset->SetValue(command.Value);
    SetFieldTarget(offset->GetValue() + field, s.Unit, GetState() == kStateRun);
  } else if (index == kField) {
    SetFieldTarget(offset->GetValue() + command.Value, s.Unit, GetState() == kStateRun);
  } else {
    // The offset is held in Unit. Only its scale is converted here, since SetFieldTarget applies
    // the table's own offset once to the whole sum.
    const double base = ConvertFieldSpan(s.Unit, offset->GetValue(), s.AuxillaryFieldUnit);
    SetFieldTarget(base + command.Value, s.AuxillaryFieldUnit, GetState() == kStateRun);
  }
}

void SFieldFeedbackSetup::SetFieldTarget(double value, uint8_t unit, bool wait) {
  // Joined before the lock is taken: a step needs that lock to finish, and an old step could
  // otherwise still change setPoint_.
  StopControlThread(true);
  const SSettings s = Settings();
  const SPropImage* field = GetPropImage(kField);
  const SPropImage* rate = GetPropImage(kSweepRate);
  const double target =
      std::clamp(ConvertField(unit, value, s.Unit), field->GetLowerLimit(), field->GetUpperLimit());
  const double upperRate = rate->GetUpperLimit();
  double distance = 0.0;
  double speed = std::fabs(upperRate);
  {
    const auto lock = LockControl();
    target_ = target;
    distance = std::fabs(setPoint_ - target);
    // The farthest the field may move in one interval. With an upper rate of 0.01 per second and
    // 0.5 s, distances under 0.005 are written at once.
    const double largestStep = std::fabs(upperRate) * s.ControlInterval;
    if (distance < s.FieldError || distance < largestStep) {
      setPoint_ = target;
    } else if (method_.load() == kMethodNoFeedback) {
      const double v = rate->GetValue();
      speed = v > 0.0 ? std::min(v, upperRate) : upperRate;
      controlState_ = kStateRamp;
      step_ = target > setPoint_ ? speed : -speed;
      // One and a half steps, or less near the upper rate; at the upper rate itself it is exactly
      // one step.
      tolerance_ = std::min(1.5 * speed, upperRate) * s.ControlInterval;
      distance = -distance;  // marks the ramp
    } else {
      // Clears the history, so errors from an earlier move do not enter the mean.
      ComputeCorrection(0.0, kCorrectionReset);
      controlState_ = kStateFeedback;
      distance = -distance;
    }
  }
  if (distance >= 0.0) {
    // Close enough: written at once, no thread, no delay.
    SetField(target, s.Unit);
    return;
  }
  distance = -distance;
  FormOptions().SetState(Form::kStateSetting);
  const int8_t state = GetState();
  if (state < kStateIdle || state == kStateIdleRequested) return;
  // Taken before the thread starts, so a stop at any later moment shows as a changed count.
  const uint64_t stops = StopCount();
  StartControlThread();
  if (!wait) return;

  const auto timeout = FieldTimeout(distance, speed);
  const bool ended = WaitForControlThread(timeout + kStepSlack);
  const bool stopped = StopCount() != stops;
  // Needed on both outcomes: it joins a finished thread, and keeps one that ran out of time from
  // writing on after the error is thrown.
  StopControl();
  if (!ended) {
    const std::string shown = FormatWithPrefix(target, UnitName(s.Unit), 1, -7, true);
    SMailBox::Printf(
        ServerLog, GetName(), mlError, "Field %s was not reached within %s.", shown.c_str(),
        FormatWithPrefix(static_cast<double>(timeout.count()) * 0.001, "s", 1, -3, true).c_str());
    throw SError("Field " + shown + " was not reached.");
  }
  if (stopped) return;
  const double delay = GetPropImage(kFieldSetDelay)->GetValue();
  PauseOrStop(std::chrono::milliseconds(static_cast<int64_t>(delay * 1000.0)), stops);
}

// The 32-bit count wraps after about 49.7 days, so use only differences of stamps, never their
// order.
uint32_t SFieldFeedbackSetup::NowMs() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

double SFieldFeedbackSetup::ComputeCorrection(double error, int32_t mode) {
  const uint32_t now = NowMs();
  const auto lock = LockControl();
  if (mode == kCorrectionReset) {
    for (std::size_t k = 0; k < history_.size(); ++k)
      history_[k] = {error, now - kResetSpacingMs * static_cast<uint32_t>(k)};
    return error;
  }
  if (mode != kCorrectionStep) return error;
  // Two calls within the same millisecond share one entry, which avoids an interval of zero width.
  // The copy runs backward because the ranges overlap.
  if (history_[0].Stamp != now) {
    std::copy_backward(history_.begin(), history_.end() - 1, history_.end());
    history_[0].Stamp = now;
  }
  history_[0].Value = error;
  // The time-weighted mean error; differences of the 32-bit stamps wrap.
  double sum = 0.0;
  for (std::size_t k = 0; k + 1 < history_.size(); ++k)
    sum += (history_[k].Value + history_[k + 1].Value) *
           static_cast<double>(history_[k].Stamp - history_[k + 1].Stamp) * 0.5;
  const uint32_t span = history_[0].Stamp - history_[history_.size() - 1].Stamp;
  // A zero span would divide by zero, so the error itself stands in for the mean.
  const double mean = span != 0 ? sum / static_cast<double>(span) : error;
  const SSettings s = Settings();
  const double out = s.P * error + s.I * mean;
  const double limit = std::fabs(GetPropImage(kSweepRate)->GetUpperLimit() * s.ControlInterval);
  // Limits the size and keeps the sign: with a limit of 0.005, an output of -0.02 becomes -0.005.
  const double result = out == 0.0 ? 0.0 : std::copysign(std::min(std::fabs(out), limit), out);
  history_[0].Value = result;
  return result;
}

void SFieldFeedbackSetup::SetSweepRate(double value, uint8_t unit) {
  const double rate = ConvertFieldSpan(unit, value, GetUnit());
  const auto lock = LockControl();
  // The sign comes from the target's side, whatever sign the caller passes. A running ramp uses
  // the new step at its next interval.
  step_ = target_ < setPoint_ ? -std::fabs(rate) : std::fabs(rate);
}

// Heads for the upper or lower field limit and returns without waiting. A thread already running
// takes up the new target at its next step.
void SFieldFeedbackSetup::MoveField(bool up) {
  const SPropImage* field = GetPropImage(kField);
  const auto v = FormOptions().Values();
  const double rate = ConvertFieldSpan(v.RateUnit, v.Rate, GetUnit());
  {
    const auto lock = LockControl();
    target_ = up ? field->GetUpperLimit() : field->GetLowerLimit();
    step_ = target_ < setPoint_ ? -std::fabs(rate) : std::fabs(rate);
    controlState_ = kStateRamp;
  }
  StartControlThread();
}

bool SFieldFeedbackSetup::ControlStep() {
  const SSettings s = Settings();
  double write = 0.0;
  bool more = true;
  int32_t state = kStateRamp;
  double target = 0.0;
  {
    const auto lock = LockControl();
    state = controlState_;
    target = target_;
    if (state == kStateRamp) {
      // From 0 to 0.03 with step 0.01, a 1 s interval and tolerance 0.015, the set point goes
      // 0.01, 0.02, then lands exactly on 0.03 because the remaining 0.01 is below the tolerance.
      if ((step_ >= 0.0 && target_ - setPoint_ >= tolerance_) ||
          (step_ <= 0.0 && setPoint_ - target_ >= tolerance_)) {
        setPoint_ += step_ * s.ControlInterval;
      } else {
        setPoint_ = target_;
        more = false;
      }
      write = setPoint_;
    } else if (state != kStateFeedback) {
      return false;
    }
  }
  if (state == kStateFeedback) {
    bool valid = IsFieldValid();
    const double reading = ReadField(s.Unit, valid);
    SetFieldValid(valid);
    if (std::fabs(target - reading) >= s.FieldError) {
      // The correction is added to the reading, not to the last set point: target 1.0, reading
      // 0.9, P 1, I 0 and a limit of 0.02 give 0.92.
      write = reading + ComputeCorrection(target - reading, kCorrectionStep);
    } else {
      write = target;
      more = false;
    }
    const auto lock = LockControl();
    // Kept current under feedback too, since the next SetFieldTarget measures its distance from
    // here.
    setPoint_ = write;
  } else {
    SetFieldValid(true);
  }
  SetField(write, s.Unit);
  if (!more) FormOptions().SetState(Form::kStateIdle);
  return more;
}
