/*
 * Simulates a magnet supply behind the field controller interface. SetSweepDirection sets a ramp's
 * direction, rate and end; no timer moves the current, which Advance brings up to date from the
 * elapsed time whenever a reading, a stop or a new direction needs it. ReadField adds noise and
 * the polarity's sign, and StopRun freezes the current where it has got to. The simulated current
 * is a magnitude, and it shares mutex_ with the ramp, the dead zone and the random generator.
 */
#include "drivers/field/wfld_controller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "core/error.h"
#include "core/mail_box.h"
#include "core/text_utils.h"
#include "core/units.h"

namespace {

constexpr const char* kWfldControllerDescription = "CIM-16 field controller";
constexpr const char* kWfldControllerVersion = "0.8";
constexpr double kDefaultDeadZone = 0.0005;
// The simulated supply's reading noise spans half its dead zone (a quarter
// either side), and an approach ends within half of it: a current held where
// the approach ended reads within the dead zone of its target.
constexpr double kNoiseShare = 0.5;
// With a dead zone of 0.01 A the approach ends within 0.005 A and the noise adds at most 0.0025 A,
// so a held current reads within 0.0075 A of its target.
constexpr double kApproachShare = 0.5;
// An approach with no dead zone ends this close (A) to its target.
constexpr double kLeastApproach = 1e-6;
constexpr int32_t kRandomMax = 32767;
// ChangeMode waits for the polarity in steps of this, and says so every so many.
constexpr auto kPolarityWait = std::chrono::milliseconds(400);
constexpr int kPolarityNoteEvery = 15;
// Property ranges of the CIM-16.
constexpr double kRateMax = 1.0;
constexpr double kFieldMax = 5.0;
constexpr double kAuxRange = 40.0;

using Form = SFieldFormOptions;

uint32_t ClockSeed() {
  return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

SWFldController::SWFldController(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SFieldFeedbackSweep(name, ini, registry) {
  SetDescription(kWfldControllerDescription);
  SetVersion(kWfldControllerVersion);
  // The clock's seed is set before the keys are read, so it stands when the Seed key is empty or
  // not an integer.
  seed_ = ClockSeed();
  moved_ = Clock::now();
  ReadConfigKey(ini, "DeadZone", "0.5mT");
  ReadConfigKey(ini, "Seed", "");
  random_.seed(seed_);
  zeroCurrent_ = kZeroCurrent;
  const SSettings s = Settings();
  SDeviceProp* rate = GetProperty(kSweepRate);
  rate->SetRange(0.0, kRateMax, false);
  rate->SetIncrements(0.001, 0.001, -3);
  SDeviceProp* field = GetProperty(kField);
  field->SetRange(0.0, kFieldMax, false);
  field->SetLimits(ConvertField(kUnitA, -s.MaxCurrent, s.Unit),
                   ConvertField(kUnitA, s.MaxCurrent, s.Unit));
  field->SetIncrements(0.0001, 1e-7, -8);
  SDeviceProp* aux = GetProperty(kFieldAUX);
  aux->SetRange(-kAuxRange, kAuxRange, false);
  aux->SetLimits(-s.MaxCurrent, s.MaxCurrent);
  aux->SetIncrements(0.1, 0.1, -3);
  FormOptions().SetCapabilities(Form::kCapabilityPolarity | Form::kCapabilityMonitoring);
}

SWFldController::~SWFldController() {
  // Close in this class only runs SDevice's closing, so the set-up work and the control thread are
  // stopped here first, while the members they may use still exist.
  SignalStop();
  StopAutoSet();
  StopControlThread(true);
  Close();
}

SConfigKey* SWFldController::DefineConfigKey(std::string_view name, std::string_view value,
                                             std::string_view help) {
  if (SConfigKey* key = SFieldFeedbackSweep::DefineConfigKey(name, value, help)) return key;
  const std::string text(value);
  if (name == "DeadZone") {
    SConfigKey* key = SDevice::DefineConfigKey(name, value, "Dead zone of magnet, T");
    const uint8_t unit = GetUnit();
    const double v = static_cast<double>(
        ParseValueWithUnitOr(text, "T", static_cast<long double>(kDefaultDeadZone)));
    // A dead zone is a width: converted without the centre field.
    const double amperes = std::fabs(ConvertFieldSpan(unit, v, kUnitA));
    ApplyDeadZone(amperes);
    key->Value = FormatGeneral(ConvertFieldSpan(kUnitA, amperes, unit)) + " " + UnitName(unit);
    return key;
  }
  if (name == "Seed") {
    SConfigKey* key = SDevice::DefineConfigKey(
        name, value, "Seed of the simulated readings; empty: from the clock");
    long long seed = 0;
    const std::string trimmed(Trim(text));
    // Text that is not an integer keeps the present seed. An accepted one is reduced to 32 bits,
    // so -1 becomes 4294967295, and restarts the sequence of readings.
    if (!trimmed.empty() && ParseInteger(trimmed, seed)) {
      const std::lock_guard lock(mutex_);
      seed_ = static_cast<uint32_t>(seed);
      random_.seed(seed_);
    }
    key->Value = trimmed;
    return key;
  }
  return nullptr;
}

std::string SWFldController::GetInfoText(int32_t kind, int32_t index) {
  std::string text = SDevice::GetInfoText(kind, index) + "\n";
  if (kind == kInfoDevice) {
    const int32_t p = GetPolarityWord();
    text += std::string("Polarity = ") + (p > 0 ? "+" : p < 0 ? "-" : "unknown") + ",  \n";
    text += "Usage notes\n";
    text += "Field controller has two modes: Point-by-point and sweep, which are ";
    text += "activated by setting property Sweep to 0 / 1.\n";
    text += "For more details see info on isSweep and ChargeRate properties.\n";
    text += "The readings are a simulation (seed " + std::to_string(GetSeed()) +
            "); no instrument is reached.";
  } else if (kind == kInfoProperty) {
    switch (index) {
      case kField: text += "Magnetic field."; break;
      case kFieldAUX: text += "Current."; break;
      case kSweepRate: text += "Control charge rate in sweep mode (Sweep = 1)."; break;
      case kSweep:
        text += "Set 0 to set-up field in each point,";
        text += "1 - to sweep over the range starting from first value to the last. ";
        text += "Use ChargeRate to control the charge rate.";
        break;
      default: break;
    }
  }
  return text;
}

// Gives 0 to 1, both ends included, in steps of 1/32767. It advances random_, so the caller must
// hold mutex_.
double SWFldController::Random() {
  return static_cast<double>(std::uniform_int_distribution<int32_t>(0, kRandomMax)(random_)) /
         kRandomMax;
}

void SWFldController::ApplyDeadZone(double amperes) {
  {
    const std::lock_guard lock(mutex_);
    deadZone_ = amperes;
  }
  // Taken only after mutex_ is released, so the two locks are never nested here. With a dead zone
  // of 0 the tolerance falls back to kLeastApproach.
  const auto lock = LockControl();
  approachTolerance_ = std::max(kApproachShare * amperes, kLeastApproach);
}

// Moves the current by the time since the last call; the caller holds mutex_. At 2 A, rising at
// 0.5 A/s, 3 s later it is 3.5 A, or 3 A if the ramp ends there. The clock may be one given to
// SetClock.
void SWFldController::Advance() {
  const Clock::time_point now = clock_ ? clock_() : Clock::now();
  const double seconds = std::chrono::duration<double>(now - moved_).count();
  // Updated even without a ramp, so that idle time is not counted when the next ramp starts.
  moved_ = now;
  if (ramp_ == 0 || !(seconds > 0.0)) return;
  const double step = rampRate_ * seconds;
  current_ = ramp_ > 0 ? std::min(current_ + step, rampEnd_) : std::max(current_ - step, rampEnd_);
  // Exact comparison works because min and max return rampEnd_ itself once it is reached.
  if (current_ == rampEnd_) ramp_ = 0;
}

// Gives a rate in A that is always positive and finite: the SweepRate property if usable, else the
// full current over kFullRampTime, else 1. A property of 0 therefore does not hold the ramp still.
double SWFldController::RampRate() const {
  const SSettings s = Settings();
  const double rate =
      std::fabs(ConvertFieldSpan(s.SweepRateUnit, GetPropImage(kSweepRate)->GetValue(), kUnitA));
  if (rate > 0.0 && std::isfinite(rate)) return rate;
  const double whole = std::fabs(s.MaxCurrent) / static_cast<double>(kFullRampTime.count());
  return whole > 0.0 && std::isfinite(whole) ? whole : 1.0;
}

double SWFldController::ReadField(uint8_t unit, bool& valid) {
  const double s = PolaritySign(1.0);
  double current = 0.0;
  {
    const std::lock_guard lock(mutex_);
    Advance();
    // A share of 0.25 makes a reading valid when the draw exceeds 0.75; a share of 0 never does.
    // This draw comes before the noise draw, and swapping them would change the readings a given
    // seed produces.
    valid = Random() > 1.0 - validShare_;
    // The magnitude is taken after the noise, so that noise around 0 A cannot flip the sign that
    // the polarity gives.
    current = std::fabs(current_ + (Random() - 0.5) * kNoiseShare * deadZone_);
  }
  return ConvertField(kUnitA, s * current, unit);
}

void SWFldController::LoadSettings(SIniFileEx* ini) {
  SMailBox::Printf(ServerLog, GetName(), mlNotice,
                   "%s: no instrument is reached; the readings are a simulation (seed %u).",
                   kWfldControllerDescription, GetSeed());
  const uint8_t unit = GetUnit();
  bool valid = false;
  const double field = ReadField(unit, valid);
  {
    // The set point starts at the field just read, so control begins from where the supply is.
    const auto lock = LockControl();
    setPoint_ = field;
  }
  SetFieldValid(valid);
  SetField(field, unit);
  // Without a polarity control (the default) the supply has its polarity
  // already: the field window shows it and offers its controls at once.
  if (const int32_t polarity = GetPolarityWord(); polarity != 0) {
    FormOptions().SetPolarity(polarity);
    FormOptions().SetControlsEnabled(true);
    FormOptions().SetState(Form::kStateIdle);
  }
  SetState(kStateIdle);
  SDevice::LoadSettings(ini);
}

void SWFldController::Close() { SDevice::Close(); }

void SWFldController::Trigger(SCounterEvent* /*counter*/) {}

// Holds the caller until a polarity is known, and returns at once if it already is. An idle
// request or the time limit ends the wait with an exception instead.
void SWFldController::ChangeMode(int8_t state) {
  SDevice::ChangeMode(state);
  const auto limit = FieldTimeout(0.0, 0.0);
  const auto end = std::chrono::steady_clock::now() + limit;
  // Taken before the loop, so that a stop arriving between the state check and the pause can still
  // be told from earlier ones.
  const uint64_t stops = StopCount();
  for (int i = 0; GetPolarityWord() == 0; ++i) {
    if (GetState() == kStateIdleRequested) {
      SMailBox::Printf(ServerLog, GetName(), mlNotice,
                       "Source polarity was not set. Use device form. Exception is generated.");
      throw SError("Polarity set-up failed.");
    }
    if (std::chrono::steady_clock::now() >= end) {
      SMailBox::Printf(
          ServerLog, GetName(), mlError, "Source polarity was not chosen within %s.",
          FormatWithPrefix(static_cast<double>(limit.count()) * 0.001, "s", 1, -3, true).c_str());
      throw SError("Polarity set-up failed.");
    }
    // The first note comes at once and the next after 15 waits of 400 ms, about every 6 s.
    if (i % kPolarityNoteEvery == 0)
      SMailBox::Printf(ServerLog, GetName(), mlNotice,
                       "Input of polarity to the device form is expected.");
    // A stop (an idle request) or a chosen polarity ends the step early.
    PauseOrStop(kPolarityWait, stops, [this] { return GetPolarityWord() != 0; });
  }
}

void SWFldController::StopControl() { StopRun(); }

void SWFldController::StopRun() {
  uint8_t flags = 0;
  {
    const std::lock_guard lock(mutex_);
    // Counts the ramp up to this moment before ending it; otherwise the time since the last
    // reading would be lost from the current.
    Advance();
    ramp_ = 0;
    runFlags_ = static_cast<uint8_t>(runFlags_ & ~kRunFlagsRunning);
    flags = runFlags_;
  }
  SendCommand(kCommandStop, flags);
  SMailBox::Printf(ServerLog, GetName(), mlDetail, "Stop");
}

// These do nothing, since the ramp state alone moves the simulated current. StopRun and
// SetSweepDirection call them after releasing mutex_, so a body here could use the accessors that
// lock it.
void SWFldController::SendCommand(int32_t /*code*/, uint8_t /*runFlags*/) {}
void SWFldController::SweepUp() {}
void SWFldController::SweepDown() {}

void SWFldController::SetSweepDirection(bool up) {
  // A set-up's goal is where the supply stops by itself; a move by hand
  // goes on until it is stopped (or the supply is at an end).
  const double goal = RampGoal();
  const double rate = RampRate();
  const double sign = PolaritySign(1.0);
  const double most = std::fabs(Settings().MaxCurrent);
  {
    const std::lock_guard lock(mutex_);
    // The time so far is counted at the old rate and direction before either is replaced.
    Advance();
    rampRate_ = rate;
    if (std::isnan(goal)) {
      // The direction refers to the signed field while current_ is a magnitude: going up with
      // negative polarity lowers it towards 0, where the ramp ends without crossing over.
      ramp_ = (up ? 1.0 : -1.0) * sign > 0.0 ? 1 : -1;
      // A current already above the maximum stays where it is: at 12 A with a maximum of 10 A the
      // end is 12 A, not a jump down to 10 A.
      rampEnd_ = ramp_ > 0 ? std::max(most, current_) : 0.0;
    } else {
      rampEnd_ = std::fabs(goal);
      // With a goal, the direction comes from the current and not from up: a goal of -3 A at 5 A
      // ramps down to 3 A, and an equal current does not ramp.
      ramp_ = rampEnd_ > current_ ? 1 : rampEnd_ < current_ ? -1 : 0;
    }
  }
  if (up)
    SweepUp();
  else
    SweepDown();
}

double SWFldController::GetDeadZone() const {
  const std::lock_guard lock(mutex_);
  return deadZone_;
}

uint8_t SWFldController::GetRunFlags() const {
  const std::lock_guard lock(mutex_);
  return runFlags_;
}

// Returns the current as of the last Advance; a ramp in progress is not brought up to date here.
double SWFldController::GetSimulatedCurrent() const {
  const std::lock_guard lock(mutex_);
  return current_;
}

void SWFldController::SetValidShare(double share) {
  const std::lock_guard lock(mutex_);
  validShare_ = share;
}

// Leaves the ramp and moved_ alone, so a ramp in progress goes on from the new current, and the
// next Advance still counts the time since the previous one.
void SWFldController::SetSimulatedCurrent(double amperes) {
  const std::lock_guard lock(mutex_);
  current_ = amperes;
}

void SWFldController::SetClock(std::function<Clock::time_point()> clock) {
  const std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
  // Restarted on the new clock, because the difference between two unrelated clocks would
  // otherwise count as ramp time. An empty function goes back to Clock::now.
  moved_ = clock_ ? clock_() : Clock::now();
}
