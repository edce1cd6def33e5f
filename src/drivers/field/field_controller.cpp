/*
 * Holds what a field controller needs whatever its hardware: settings, unit conversion,
 * properties, the state of a remote window and a thread that repeats control steps. Keys change
 * the settings, and their After hooks rebuild the conversion tables or the window's options. A
 * measured field enters through SetField, which updates properties and window state;
 * RunControlStep sends that state after each step. Window commands enter through ApplyFormCommands
 * and are passed on to operations that a driver overrides and that do little or nothing here.
 */
#include "drivers/field/field_controller.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "core/error.h"
#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "core/units.h"
#include "drivers/device_groups.h"
#include "drivers/field/field_thread.h"
#include "framework/config_key_table.h"
#include "framework/form_sink.h"

namespace {

constexpr std::array<const char*, 3> kUnitNames = {"T", "G", "A"};
constexpr std::array<const char*, 2> kControlOptions = {"Manual", "Remote"};
constexpr std::array<const char*, 3> kAutoControlOptions = {"Manual", "Run only", "Run&Tune"};
// A coefficient this small would divide by zero.
constexpr double kMinCoefficient = 1e-10;
constexpr double kFieldControllerGaussPerTesla = 10000.0;
constexpr double kFieldControllerTeslaPerGauss = 0.0001;
// Fall-backs of keys that do not parse.
constexpr double kCoefficientFallBack = 10.0;
// Property ranges at construction.
constexpr double kFieldRange = 1.0;
constexpr double kFieldControllerOffsetRange = 1000000.0;
constexpr double kRateRange = 1000.0;
// The window's digits per unit T, G, A.
constexpr std::array<int32_t, 3> kFieldControllerFormDigits = {-4, 1, -1};
// Rates offered to a window that has none: the SweepRate range in quarters.
constexpr int kFormRateSteps = 4;

using Form = SFieldFormOptions;

std::string Number(double v) { return FormatGeneral(v); }

}  // namespace

SFieldController::SFieldController(std::string_view name, SIniFileEx* ini,
                                   SDeviceInterface* registry)
    : SDevice(name, ini, registry) {
  {
    // Start tables with 1 T per A and no centre field, so conversions work before the keys are
    // read. The rate table keeps these values until RampRateCurrent2Field is defined, since that
    // key is not read at the start.
    const std::lock_guard lock(settingsMutex_);
    fieldTable_ = MakeTable(0.0, 1.0);
    rateTable_ = MakeTable(0.0, 1.0);
  }
  form_.SetStatus(0);
  form_.SetCapabilities(0);
  form_.SetState(Form::kStateIdle);
  form_.SetPresentField(0.0);
  form_.SetControlsEnabled(true);
  form_.SetRate(0.0, true);
  form_.SetDigits(kFieldControllerFormDigits);
  // The unit keys come first in the table: the later defaults follow them.
  ReadTableKeys(*this, KeyRows(), ini, [this](std::string_view def) {
    return config_key_table::Substitute(def, {{"{length}", LengthUnit(Settings().DeviceUnit)}});
  });
  const SSettings s = Settings();
  form_.SetDisplayUnit(s.Unit);
  // Makes the first send to a window carry the complete state and not just later changes.
  form_.MarkAllChanged();

  SDeviceProp* control = AddProperty(kGroup, "Control", "", SPropImage::kAccessWrite);
  for (const char* option : kControlOptions) control->AddListItem(option);
  SDeviceProp* autoControl = AddProperty(kGroup, "AutoControl", "", SPropImage::kAccessWrite);
  for (const char* option : kAutoControlOptions) autoControl->AddListItem(option);
  const int32_t readWrite = SPropImage::kAccessRead | SPropImage::kAccessWrite;
  SDeviceProp* field = AddProperty(kGroup, "Field", UnitName(s.Unit), readWrite);
  field->SetRange(-kFieldRange, kFieldRange, true);
  SDeviceProp* offset = AddProperty(kGroup, "FieldOffset", UnitName(s.Unit), readWrite);
  offset->SetRange(-kFieldControllerOffsetRange, kFieldControllerOffsetRange, true);
  offset->SetValue(0.0);
  SDeviceProp* aux = AddProperty(kGroup, "FieldAUX", UnitName(s.AuxillaryFieldUnit), readWrite);
  aux->SetRange(-kFieldRange, kFieldRange, true);
  SDeviceProp* rate =
      AddProperty(kGroup, "SweepRate", std::string(UnitName(s.SweepRateUnit)) + "/s",
                  readWrite | SPropImage::kAccessSync);
  rate->SetRange(-kRateRange, kRateRange, true);
}

// The thread refers to this object, so it must have finished before the members go.
SFieldController::~SFieldController() { StopControlThread(true); }

// A number outside the table is shown as T, the same unit ParseUnit falls back to.
const char* SFieldController::UnitName(uint8_t unit) {
  return unit < kUnitNames.size() ? kUnitNames[unit] : kUnitNames[kUnitT];
}

uint8_t SFieldController::ParseUnit(std::string_view text) {
  if (text == "G") return kUnitG;
  if (text == "A") return kUnitA;
  return kUnitT;
}

// Returns a copy taken under the lock, so a caller works with one consistent set of values while
// keys may be changing. Take one copy when several values must match.
SFieldController::SSettings SFieldController::Settings() const {
  const std::lock_guard lock(settingsMutex_);
  return settings_;
}

// The change runs with the lock held, so values set together in one call become visible together.
void SFieldController::UpdateSettings(const std::function<void(SSettings&)>& change) {
  const std::lock_guard lock(settingsMutex_);
  change(settings_);
}

// A configured timeout wins. Otherwise the wait is three times the expected travel time, but not
// less than the minimum: a distance of 2 at a rate of 0.01 per second takes 200 s and is given 600
// s. Distance and rate must be in the same unit; their signs do not matter. A rate of zero, or a
// quotient that is not finite, leaves the minimum.
std::chrono::milliseconds SFieldController::FieldTimeout(double distance, double rate) const {
  double seconds = Settings().FieldSetTimeout;
  if (!(seconds > 0.0)) {
    seconds = kMinFieldTimeout;
    if (rate != 0.0 && std::isfinite(distance / rate))
      seconds = std::max(seconds, 3.0 * std::fabs(distance / rate));
  }
  // A day is as long as any wait for a field needs to be.
  seconds = std::min(seconds, 86400.0);
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0));
}

// Stops are counted, not flagged, so nobody has to reset anything and several waiters can notice
// the same stop. Counting under the mutex keeps a stop from falling between a waiter's check and
// its sleep.
void SFieldController::SignalStop() {
  {
    const std::lock_guard lock(stopMutex_);
    stops_.fetch_add(1);
  }
  stopCv_.notify_all();
}

// True when the whole time passed; false when a stop came or done reported true, and the caller
// has to tell these apart. "since" is the stop count the caller read earlier: a stop raised
// between that reading and this call ends the wait at once. done is called with stopMutex_ held.
bool SFieldController::PauseOrStop(std::chrono::milliseconds time, uint64_t since,
                                   const std::function<bool()>& done) {
  std::unique_lock lock(stopMutex_);
  return !stopCv_.wait_for(lock, time, [&] { return stops_.load() != since || (done && done()); });
}

// For conditions that change outside stopMutex_. Passing through the mutex makes sure that a
// waiter which has just tested the old state is asleep before the notification, so it cannot miss
// it.
void SFieldController::WakeWaiters() {
  { const std::lock_guard lock(stopMutex_); }
  stopCv_.notify_all();
}

// ---------------------------------------------------------------------------
// Keys

namespace {

using Row = SConfigKeyRow<SFieldController, SFieldController::SSettings>;
using KeySettings = SFieldController::SSettings;
using Kind = SConfigKeyKind;

constexpr SConfigKeyChoice kUnitChoices[] = {{"T", SFieldController::kUnitT},
                                             {"G", SFieldController::kUnitG},
                                             {"A", SFieldController::kUnitA}};
constexpr SConfigKeyChoice kPolarityChoices[] = {
    {"None", 0},
    {"Manual", SFieldController::kOptionPolarityManual},
    {"Automatic", SFieldController::kOptionPolarityAutomatic}};
constexpr SConfigKeyChoice kHeaterChoices[] = {
    {"None", 0},
    {"Manual", SFieldController::kOptionHeaterManual},
    {"Automatic", SFieldController::kOptionHeaterAutomatic}};
constexpr SConfigKeyChoice kReverseChoices[] = {{"off", 0},
                                                {"on", SFieldController::kOptionReversed}};
// PolarityControl, ReversePolarity and SwitchControl share the one Options word. Each row's mask
// names the bits that belong to its key, and a choice of 0 stands for none of them.
constexpr uint32_t kPolarityBits =
    SFieldController::kOptionPolarityManual | SFieldController::kOptionPolarityAutomatic;
constexpr uint32_t kHeaterBits =
    SFieldController::kOptionHeaterManual | SFieldController::kOptionHeaterAutomatic;

}  // namespace

std::span<const Row> SFieldController::KeyRows() {
  // "{length}" is the device's length unit, "{unit}" the unit of Field.
  static const Row kRows[] = {
      {.Name = "Unit",
       .Default = "T",
       .Help = "Unit of Field property <(T)/G/A>",
       .Kind = Kind::kChoice,
       .Target = &KeySettings::Unit,
       .Choices = kUnitChoices},
      {.Name = "AuxillaryFieldUnit",
       .Default = "T",
       .Help = "Unit of FieldAUX property <(T)/G/A>",
       .Kind = Kind::kChoice,
       .Target = &KeySettings::AuxillaryFieldUnit,
       .Choices = kUnitChoices},
      {.Name = "DeviceUnit",
       .Default = "T",
       .Help = "Unit of field controller <(T)/G/A>",
       .Kind = Kind::kChoice,
       .Target = &KeySettings::DeviceUnit,
       .Choices = kUnitChoices},
      {.Name = "SweepRateUnit",
       .Default = "T",
       .Help = "Unit of field controller sweep rate <(T)/G/A>",
       .Kind = Kind::kChoice,
       .Target = &KeySettings::SweepRateUnit,
       .Choices = kUnitChoices,
       .After = &SFieldController::AfterSweepRateUnit},
      {.Name = "CenterField",
       .Default = "0 {length}",
       .Help = "Center field, {length}",
       .Kind = Kind::kNumber,
       .Target = &KeySettings::CenterField,
       .Unit = "{length}",
       .After = &SFieldController::RebuildFieldTableHeld},
      {.Name = "Current2Field",
       .Default = "1 {length}/A",
       .Help = "Current to field conversion coefficient, {length}/A",
       .Kind = Kind::kNumber,
       .Target = &KeySettings::Current2Field,
       .Unit = "{length}/A",
       .FallBackNumber = kCoefficientFallBack,
       .After = &SFieldController::RebuildFieldTableHeld},
      {.Name = "DeviceTC",
       .Default = "2000 ms",
       .Help = "Device time constant, s",
       .Kind = Kind::kNumber,
       .Target = &KeySettings::DeviceTC,
       .Unit = "s",
       .FormatMode = 1,
       .FormatDigits = 8},
      {.Name = "ControlInterval",
       .Default = "100 ms",
       .Help = "Period between field control actions, s",
       .Kind = Kind::kNumber,
       .Target = &KeySettings::ControlInterval,
       .Unit = "s",
       .FormatMode = 1,
       .FormatDigits = -6,
       .After = &SFieldController::AfterControlInterval},
      {.Name = "FieldError",
       .Default = "0.1 {length}",
       .Help = "Acceptable field error, {unit}",
       .Kind = Kind::kNumber,
       .Target = &KeySettings::FieldError,
       .Unit = "{unit}",
       .Absolute = true,
       .Lowest = kMinFieldError},
      {.Name = "PolarityControl",
       .Default = "None",
       .Help = "Change of Polarity <Manual/Automatic/(None)>",
       .Kind = Kind::kChoice,
       .Target = &KeySettings::Options,
       .Choices = kPolarityChoices,
       .Mask = kPolarityBits,
       .After = &SFieldController::AfterPolarityControl},
      {.Name = "ReversePolarity",
       .Default = "off",
       .Help = "The magnet has a reverse polarity <on/off>",
       .Kind = Kind::kChoice,
       .Target = &KeySettings::Options,
       .Choices = kReverseChoices,
       .Mask = SFieldController::kOptionReversed,
       .After = &SFieldController::AfterReversePolarity},
      {.Name = "SwitchControl",
       .Default = "None",
       .Help = "Heater Operation <Manual/Automatic/(None)>",
       .Kind = Kind::kChoice,
       .Target = &KeySettings::Options,
       .Choices = kHeaterChoices,
       .Mask = kHeaterBits,
       .After = &SFieldController::AfterSwitchControl},
      {.Name = "FormCaption",
       .Default = "Magnetic Field",
       .Help = "The caption of the DDI form",
       .Kind = Kind::kCustom,
       .Read = &SFieldController::ReadFormCaption},
      {.Name = "Rates4TheForm",
       .Default = "",
       .Help = "List of charge rates for the form, {unit}/s",
       .Kind = Kind::kCustom,
       .Read = &SFieldController::ReadFormRates},
      // Read when the configuration has them.
      {.Name = "PID",
       .Help = "P,I,D (1,0,0)",
       .Kind = Kind::kCustom,
       .ReadAtStart = false,
       .Read = &SFieldController::ReadPID},
      {.Name = "RampRateCurrent2Field",
       .Help = "Ch. rate current to field conversion coefficient, {length}/A/s",
       .Kind = Kind::kNumber,
       .Target = &KeySettings::RampRateCurrent2Field,
       .ReadAtStart = false,
       .Unit = "{length}/A/s",
       .FallBackNumber = kCoefficientFallBack,
       .After = &SFieldController::RebuildRateTableHeld},
      {.Name = "MaxCurrent",
       .Help = "Maximum current, A",
       .Kind = Kind::kNumber,
       .Target = &KeySettings::MaxCurrent,
       .ReadAtStart = false,
       .Unit = "A",
       .FormatMode = 2,
       .FormatDigits = -6},
      {.Name = "MaxVoltage",
       .Help = "Maximum voltage, V",
       .Kind = Kind::kNumber,
       .Target = &KeySettings::MaxVoltage,
       .ReadAtStart = false,
       .Unit = "V",
       .FormatMode = 2,
       .FormatDigits = -3},
      {.Name = "FieldSetTimeout",
       .Help = "Longest wait for the field, s (0: from the distance and the rate, at least 60 s)",
       .Kind = Kind::kNumber,
       .Target = &KeySettings::FieldSetTimeout,
       .ReadAtStart = false,
       .Unit = "s",
       .FormatMode = 1,
       .FormatDigits = -3,
       .Lowest = 0.0},
  };
  // Static storage, because the span handed out only points at the rows.
  return kRows;
}

// The change is passed to UpdateSettings so that a parsed value is written under the settings
// lock. The placeholders are filled from the units in force now, so a unit key has to be defined
// before the keys whose text depends on it.
SConfigKey* SFieldController::DefineConfigKey(std::string_view name, std::string_view value,
                                              std::string_view /*help*/) {
  const SSettings s = Settings();
  return DefineTableKey<SFieldController, SSettings>(
      *this, KeyRows(), name, value, [this](const auto& change) { UpdateSettings(change); },
      {{"{length}", LengthUnit(s.DeviceUnit)}, {"{unit}", UnitName(s.Unit)}});
}

void SFieldController::AfterSweepRateUnit() { form_.SetRateUnit(Settings().SweepRateUnit); }

// Lets ControlWaitInterval warn again if the new interval is too short as well.
void SFieldController::AfterControlInterval() { floorLogged_.store(false); }

// Without polarity control the window loses the option and the polarity returns to positive, so a
// negative choice made earlier does not linger.
void SFieldController::AfterPolarityControl() {
  if (Settings().Options & kPolarityBits) {
    form_.ChangeCapabilities(Form::kCapabilityPolarity, 0);
  } else {
    form_.ChangeCapabilities(0, Form::kCapabilityPolarity);
    polarity_.store(1);
  }
}

void SFieldController::AfterReversePolarity() {
  // "off" undoes an earlier "on".
  UpdateSettings([](SSettings& st) { st.ReverseSign = (st.Options & kOptionReversed) ? -1 : 1; });
}

void SFieldController::AfterSwitchControl() {
  if (Settings().Options & kHeaterBits)
    form_.ChangeCapabilities(Form::kCapabilityHeater, 0);
  else
    form_.ChangeCapabilities(0, Form::kCapabilityHeater);
}

std::string SFieldController::ReadFormCaption(const std::string& text) {
  form_.SetCaption(text);
  return text;
}

// Reads up to three numbers with one separator character between them. "2, 0.5" gives P = 2 and I
// = 0.5, D keeps its fall-back 0, and the key's text becomes "2, 0.5, 0" without a warning.
std::string SFieldController::ReadPID(const std::string& text) {
  std::istringstream in(text);
  std::array<double, 3> pid = {1.0, 0.0, 0.0};
  bool refused = false;
  for (std::size_t k = 0; k < pid.size(); ++k) {
    // A missing number keeps its fall-back quietly; text that does not
    // read is told, as the gains change what the magnet does.
    in >> std::ws;
    // Noted before the read, because afterwards a missing number and an unreadable one look the
    // same. Peeking at the end sets the stream's end state, which has to be cleared for the next
    // steps.
    const bool given = in.peek() != std::char_traits<char>::eof();
    in.clear();
    char prefix = 0;
    try {
      pid[k] = static_cast<double>(ReadValueWithUnit(in, "", prefix));
    } catch (const SConvertError&) {
      refused = refused || given;
    }
    in.clear();
    if (in.peek() != std::char_traits<char>::eof()) in.get();
  }
  if (refused)
    SMailBox::Printf(ServerLog, GetName(), mlWarning,
                     "PID: '%s' is not read as P,I,D; %s, %s, %s are used.", text.c_str(),
                     Number(pid[0]).c_str(), Number(pid[1]).c_str(), Number(pid[2]).c_str());
  // The three gains are stored in one change, so a reader cannot get a mixture of old and new
  // ones.
  UpdateSettings([&](SSettings& st) {
    st.P = pid[0];
    st.I = pid[1];
    st.D = pid[2];
  });
  return Number(pid[0]) + ", " + Number(pid[1]) + ", " + Number(pid[2]);
}

// Returns the list in a uniform notation for the key. An empty text gives an empty list, and the
// window's refresh command then offers steps of the SweepRate range instead.
std::string SFieldController::ReadFormRates(const std::string& text) {
  const std::string u = std::string(UnitName(GetUnit())) + "/s";
  std::vector<double> rates;
  std::istringstream in(text);
  while (in.peek() != std::char_traits<char>::eof()) {
    // A plain number counts in the unit; an entry that does not read ends the list.
    char prefix = ' ';
    try {
      rates.push_back(static_cast<double>(ReadValueWithUnit(in, u, prefix)));
    } catch (const std::exception&) {
      SMailBox::Printf(ServerLog, GetName(), mlWarning,
                       "Rates4TheForm: '%s' is not a rate in %s; the list ends before it.",
                       text.c_str(), u.c_str());
      break;
    }
    if (in.peek() != std::char_traits<char>::eof()) in.get();
  }
  // Built before the rates are moved into the window state, after which the local list can no
  // longer be relied on.
  std::string canonical;
  for (const double r : rates) {
    if (!canonical.empty()) canonical += ", ";
    canonical += FormatWithPrefix(r, u, 1, 5, true);
  }
  form_.SetRates(std::move(rates));
  // The key is defined after this returns; the window hears of the list now.
  if (IsPending()) SendFormState();
  return canonical;
}

// Rows are the source unit and columns the target, both in the order T, G, A. The centre is in T
// and c in T per A, with field = c * current + centre. For centre 0.1 and c 0.05, 10 A give 0.6 T
// or 6000 G; back from G, 6000 / 500 - 0.1 / 0.05 = 10 A.
SFieldController::STable SFieldController::MakeTable(double centre, double c) {
  // The coefficient is a divisor below; one too close to zero is replaced by 1 T per A.
  if (std::fabs(c) < kMinCoefficient) c = 1.0;
  STable t;
  t.Scale[kUnitT] = {1.0, kFieldControllerGaussPerTesla, 1.0 / c};
  t.Offset[kUnitT] = {0.0, 0.0, -centre / c};
  t.Scale[kUnitG] = {kFieldControllerTeslaPerGauss, 1.0, 1.0 / (kFieldControllerGaussPerTesla * c)};
  t.Offset[kUnitG] = {0.0, 0.0, -centre / c};
  t.Scale[kUnitA] = {c, kFieldControllerGaussPerTesla * c, 1.0};
  t.Offset[kUnitA] = {centre, kFieldControllerGaussPerTesla * centre, 0.0};
  return t;
}

// The table is computed first and replaced as a whole under the lock, so a conversion cannot
// combine an old scale with a new offset.
void SFieldController::BuildFieldTable(double centre, double coefficient) {
  const STable t = MakeTable(centre, coefficient);
  const std::lock_guard lock(settingsMutex_);
  fieldTable_ = t;
}

void SFieldController::BuildRateTable(double coefficient) {
  const STable t = MakeTable(0.0, coefficient);
  const std::lock_guard lock(settingsMutex_);
  rateTable_ = t;
}

// Runs after CenterField and after Current2Field and takes both from the settings, so either key
// may change alone. With DeviceUnit G, 500 G/A becomes 0.05 T/A.
void SFieldController::RebuildFieldTableHeld() {
  const SSettings s = Settings();
  // The tables work in T and T per A.
  const double k = s.DeviceUnit == kUnitG ? kFieldControllerTeslaPerGauss : 1.0;
  BuildFieldTable(s.CenterField * k, s.Current2Field * k);
}

// The centre is left out because a rate of change has no zero point to shift.
void SFieldController::RebuildRateTableHeld() {
  const SSettings s = Settings();
  const double k = s.DeviceUnit == kUnitG ? kFieldControllerTeslaPerGauss : 1.0;
  BuildRateTable(s.RampRateCurrent2Field * k);
}

// For absolute fields: the centre field is included. A unit number out of range returns the value
// unchanged.
double SFieldController::ConvertField(uint8_t from, double value, uint8_t to) const {
  if (from >= kUnitCount || to >= kUnitCount) return value;
  const std::lock_guard lock(settingsMutex_);
  return value * fieldTable_.Scale[from][to] + fieldTable_.Offset[from][to];
}

// For differences and rates: only the scale applies. With centre 0.1 T and 0.05 T/A, 10 A are a
// span of 0.5 T, while ConvertField gives a field of 0.6 T.
double SFieldController::ConvertFieldSpan(uint8_t from, double value, uint8_t to) const {
  if (from >= kUnitCount || to >= kUnitCount) return value;
  const std::lock_guard lock(settingsMutex_);
  return value * fieldTable_.Scale[from][to];
}

// Uses the rate table, whose coefficient comes from RampRateCurrent2Field and may differ from the
// one for fields.
double SFieldController::ConvertControlField(uint8_t from, double value, uint8_t to) const {
  if (from >= kUnitCount || to >= kUnitCount) return value;
  const std::lock_guard lock(settingsMutex_);
  return value * rateTable_.Scale[from][to] + rateTable_.Offset[from][to];
}

// ---------------------------------------------------------------------------
// Base behaviour of the operations the variants and drivers override

void SFieldController::SetField(double value, uint8_t unit) {
  // The window gets the field as given, in its display unit, while the Field property has
  // FieldOffset subtracted: 0.35 T with an offset of 0.05 T appears as 0.35 in the window and 0.30
  // in Field. FieldAUX is derived from Field and so must be set after it. Nothing is sent here;
  // the change waits for the next SendFormState.
  const SSettings s = Settings();
  const uint8_t display = form_.Values().DisplayUnit;
  form_.SetPresentField(ConvertField(unit, value, display));
  SDeviceProp* field = GetProperty(kField);
  field->SetValue(ConvertField(unit, value, s.Unit) - GetProperty(kFieldOffset)->GetValue());
  GetProperty(kFieldAUX)->SetValue(ConvertField(s.Unit, field->GetValue(), s.AuxillaryFieldUnit));
}

// The base has no instrument to read: it returns 0 and leaves the validity flag as the caller set
// it.
double SFieldController::ReadField(uint8_t /*unit*/, bool& /*valid*/) { return 0.0; }
void SFieldController::ApplyControlMode(bool /*remote*/) {}
int32_t SFieldController::GetPolarity(int32_t /*requested*/) { return polarity_.load(); }

// Without hardware the choice is taken over at once and reported as done.
bool SFieldController::ChangePolarity(int32_t& polarity) {
  polarity_.store(polarity);
  // A mode change may be waiting for the choice.
  WakeWaiters();
  return true;
}

void SFieldController::StopControl() {}
void SFieldController::GoToField(double /*value*/, uint8_t /*unit*/) {}
void SFieldController::MoveField(bool /*up*/) {}
void SFieldController::SetSweepRate(double /*value*/, uint8_t /*unit*/) {}
void SFieldController::SetMonitoring(bool /*on*/) {}
void SFieldController::SetZeroField() {}
std::string SFieldController::GetFormCaption() { return {}; }
// False tells the caller of RunControlStep that there is no further step to do.
bool SFieldController::ControlStep() { return false; }

std::string SFieldController::GetInfoText(int32_t kind, int32_t index) {
  return SDevice::GetInfoText(kind, index);
}

// Handles only sets. SweepRate and AutoControl are merely stored, and Field, FieldOffset and
// FieldAUX fall through to the default without effect, so a driver that acts on them has to
// override this.
void SFieldController::DoCommand(SInputCommand& command, bool /*discard*/) {
  if (command.Action != kActionSet) return;
  SDeviceProp* prop = GetProperty(command.Code);
  switch (command.Code) {
    case kControl: {
      // Compared by the choice it makes: 1.4 twice selects "Remote" once.
      const uint32_t before = prop->GetListIndex();
      prop->SetListIndex(command.Value);
      const uint32_t after = prop->GetListIndex();
      // ApplyControlMode is called only on a real change of choice, so repeating "Remote" does not
      // switch the device again. Index 0 is "Manual", anything else counts as remote.
      if (after != before) ApplyControlMode(after != 0);
      break;
    }
    case kAutoControl: prop->SetListIndex(command.Value); break;
    case kSweepRate: prop->SetValue(command.Value); break;
    default: break;
  }
}

// ---------------------------------------------------------------------------
// The window

void SFieldController::SendFormState() {
  if (!IsPending() || !HasFormSink()) return;
  // Packed outside the sink's lock, which is then held for the send alone.
  auto block = std::make_unique<STCPIPSerialBlock>(tcpPeerThreadConfig);
  // Takes the marked changes and clears the marks. The early return above comes before this, so
  // changes made while no window is attached stay marked for later.
  form_.SerializeAndClear(*block);
  block->WindowHandle = GetPendingWindow();
  block->TargetClient = GetPendingClient();
  block->BuildDataBlock();
  // A sink removed meanwhile (the server going): everything goes again later.
  if (!WithFormSink([&](SFormSink& sink) { sink.SendToWindow(std::move(block)); }))
    form_.MarkAllChanged();
}

// The moving codes set only their status bit; the window's state is left to the caller. A stop
// clears both moving bits and returns the state to idle. An unknown code leaves before anything is
// stored or sent.
void SFieldController::SetFormStatus(int16_t code) {
  switch (code) {
    case Form::kCodeZeroing: form_.SetState(Form::kStateZeroing); break;
    case Form::kCodeStopped:
      form_.ChangeStatus(0, Form::kStatusMovingDown | Form::kStatusMovingUp);
      form_.SetState(Form::kStateIdle);
      break;
    case Form::kCodeMovingDown: form_.ChangeStatus(Form::kStatusMovingDown, 0); break;
    case Form::kCodeMovingUp: form_.ChangeStatus(Form::kStatusMovingUp, 0); break;
    default: return;
  }
  formStatus_.store(code);
  // Called before the send, so window state changed in this hook goes out with the same block.
  OnFormStatus(code);
  SendFormState();
}

// ChangeStatus takes the bits to set and then the bits to clear. It is called only when the flag
// differs from the validity now known. The send happens either way, which also delivers a field
// that SetField stored during the step.
void SFieldController::UpdateFieldStatus() {
  if (!IsPending()) return;
  const bool valid = fieldValid_.load();
  const bool flagged = (form_.Values().Status & Form::kStatusNotValid) != 0;
  if (valid && flagged) form_.ChangeStatus(0, Form::kStatusNotValid);
  if (!valid && !flagged) form_.ChangeStatus(Form::kStatusNotValid, 0);
  SendFormState();
}

// The limits are kept in Unit but shown in the display unit, so this has to run again whenever the
// display unit changes.
void SFieldController::RefreshFormLimits() {
  const uint8_t unit = GetUnit();
  const uint8_t display = form_.Values().DisplayUnit;
  const SPropImage* field = GetPropImage(kField);
  form_.SetLimits(ConvertField(unit, field->GetLowerLimit(), display),
                  ConvertField(unit, field->GetUpperLimit(), display));
  SendFormState();
}

// False means the item did not hold a number; it is then already marked as failed, and the caller
// just returns without acting.
bool SFieldController::ReadCommandValue(const SSerialBlock& item, int32_t& value) {
  if (item.GetInt(value)) return true;
  MarkItemFailed(item.Id);
  return false;
}

bool SFieldController::ReadCommandValue(const SSerialBlock& item, double& value) {
  if (item.GetDouble(value)) return true;
  MarkItemFailed(item.Id);
  return false;
}

// The commands run in the order they were packed. One that fails marks its own item and does not
// hold back those after it.
void SFieldController::ApplyFormCommands(const SSerialBlock& item) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(item, items);
  for (const SSerialBlock& command : items) ApplyFormCommand(command);
}

void SFieldController::ApplyFormCommand(const SSerialBlock& item) {
  // Left and right in the window are directions on screen: with positive or zero polarity right
  // means up, with negative polarity it means down.
  const int32_t polarity = form_.Values().Polarity;
  const bool positive = polarity >= 0;
  switch (item.Id) {
    case Form::kCommandPolarity: {
      int32_t p = 0;
      if (!ReadCommandValue(item, p)) return;
      ChangePolarity(p);
      form_.SetPolarity(p);
      // A polarity of 0 is no choice yet, so the controls and the state stay as they are until a
      // real one arrives.
      if (p != 0) {
        form_.SetControlsEnabled(true);
        form_.SetState(Form::kStateIdle);
      }
      SendFormState();
      break;
    }
    case Form::kCommandStop:
      // The stop is carried out first and reported afterwards; SetFormStatus also does the
      // sending.
      StopControl();
      SetFormStatus(Form::kCodeStopped);
      break;
    case Form::kCommandZero:
      // Zeroing is shown before it starts, so a status that SetZeroField sets itself comes later
      // and stands.
      SetFormStatus(Form::kCodeZeroing);
      SetZeroField();
      break;
    case Form::kCommandMoveRight:
      form_.SetState(positive ? Form::kStateMovingUp : Form::kStateMovingDown);
      MoveField(positive);
      SetFormStatus(positive ? Form::kCodeMovingUp : Form::kCodeMovingDown);
      break;
    case Form::kCommandMoveLeft:
      form_.SetState(positive ? Form::kStateMovingDown : Form::kStateMovingUp);
      SetFormStatus(positive ? Form::kCodeMovingDown : Form::kCodeMovingUp);
      MoveField(!positive);
      break;
    case Form::kCommandGoToField: {
      double v = 0.0;
      if (!ReadCommandValue(item, v)) return;
      // The limits are in Unit: the value is converted before the clamp.
      const uint8_t unit = GetUnit();
      const double inUnit = ConvertField(form_.Values().DisplayUnit, v, unit);
      GoToField(GetPropImage(kField)->Clamp(inUnit), unit);
      break;
    }
    case Form::kCommandMonitorOff:
      form_.ChangeStatus(0, Form::kStatusMonitoring);
      SetMonitoring(false);
      break;
    case Form::kCommandMonitorOn:
      form_.ChangeStatus(Form::kStatusMonitoring, 0);
      SetMonitoring(true);
      break;
    case Form::kCommandRate: {
      double v = 0.0;
      if (!ReadCommandValue(item, v)) return;
      // The window's rate is passed on in the window's rate unit, without conversion here;
      // SetSweepRate receives that unit along with the number.
      form_.SetRate(v, false);
      SetSweepRate(v, form_.Values().RateUnit);
      break;
    }
    case Form::kCommandDisplayUnit: {
      int32_t u = 0;
      if (!ReadCommandValue(item, u)) return;
      // Checked as a full integer before the cast to eight bits; otherwise 257 would turn into 1
      // and pass as a valid unit.
      if (u < 0 || u >= kUnitCount) {
        MarkItemFailed(item.Id);
        return;
      }
      const auto display = static_cast<uint8_t>(u);
      form_.SetDisplayUnit(display);
      form_.SetPresentField(ConvertField(GetUnit(), GetPropImage(kField)->GetValue(), display));
      RefreshFormLimits();
      break;
    }
    case Form::kCommandRefresh: {
      // A window asking for a refresh may hold nothing yet, so the complete state is marked;
      // RefreshFormLimits at the end sends it.
      form_.MarkAllChanged();
      const SSettings s = Settings();
      const SPropImage* rate = GetPropImage(kSweepRate);
      const double lo = rate->GetLowerLimit(), hi = rate->GetUpperLimit();
      const uint8_t rateUnit = form_.Values().RateUnit;
      std::vector<double> rates;
      // Both ends are included, so four steps give five rates: a range of -1000 to 1000 yields
      // -1000, -500, 0, 500 and 1000 before conversion. They count only if the list is still
      // empty, so configured rates are kept.
      for (int k = 0; k <= kFormRateSteps; ++k)
        rates.push_back(
            ConvertFieldSpan(s.SweepRateUnit, lo + (hi - lo) * k / kFormRateSteps, rateUnit));
      form_.SetRatesIfEmpty(std::move(rates));
      RefreshFormLimits();
      break;
    }
    default: break;
  }
}

// ---------------------------------------------------------------------------
// The control thread

bool SFieldController::OnControlThread() const {
  // Lets code that may run inside a step find out that it must not wait for the control thread.
  const ControlGuard lock(controlMutex_);
  return thread_ && thread_->IsCurrent();
}

// The shared handle keeps the thread object alive for the caller even if it is replaced or stopped
// meanwhile.
std::shared_ptr<SFieldThread> SFieldController::ControlThreadHandle() const {
  const ControlGuard lock(controlMutex_);
  return thread_;
}

// A thread that was told to terminate still counts as running until it has finished.
bool SFieldController::IsControlRunning() const {
  const ControlGuard lock(controlMutex_);
  return thread_ && !thread_->IsFinished();
}

// Leaves a healthy thread alone and replaces one that has finished or is terminating. Test and
// replacement happen under one lock, so two callers at the same time cannot both create a thread.
void SFieldController::StartControlThread() {
  std::shared_ptr<SFieldThread> old;
  {
    const ControlGuard lock(controlMutex_);
    if (thread_ && thread_->IsCurrent()) return;  // a step cannot replace its own thread
    if (thread_ && !thread_->IsFinished() && !thread_->IsTerminating()) return;
    old = std::move(thread_);
    thread_ = std::make_shared<SFieldThread>(*this);
  }
  // Freed outside the lock: its last step may need it. The step lock keeps
  // the two threads' steps apart meanwhile.
  if (old) old->Terminate();
}

// Asks the thread to end and, with wait, stays until it has. Without wait the handle remains, so a
// later call can still wait for the same thread. Called from the thread itself it never waits,
// since that wait could not end.
void SFieldController::StopControlThread(bool wait) {
  std::shared_ptr<SFieldThread> thread;
  {
    const ControlGuard lock(controlMutex_);
    if (!thread_) return;
    thread_->Terminate();
    if (!wait || thread_->IsCurrent()) return;
    // Taken out of the member so that the wait runs without controlMutex_; the last step may need
    // that lock, for example in OnControlThread, and would otherwise block for good.
    thread = std::move(thread_);
  }
  thread->WaitFinished(kForever);
}

// Waits without asking the thread to stop. True if it finished in time, if there is none, or if
// the caller is the control thread itself, which cannot wait for its own end.
bool SFieldController::WaitForControlThread(std::chrono::milliseconds timeout) {
  std::shared_ptr<SFieldThread> thread;
  {
    const ControlGuard lock(controlMutex_);
    if (!thread_ || thread_->IsCurrent()) return true;
    thread = thread_;
  }
  return thread->WaitFinished(timeout);
}

// The step lock lets one step run at a time, even while an old thread is finishing and its
// replacement has started. The result is what ControlStep returned.
bool SFieldController::RunControlStep() {
  bool more = false;
  {
    const std::lock_guard lock(stepMutex_);
    more = ControlStep();
  }
  // Sent outside the step lock: the send takes the sink's lock.
  UpdateFieldStatus();
  return more;
}

// Turns the interval into whole milliseconds, cutting off fractions: 0.1 s gives 100 ms. Too short
// an interval, or a NaN, is replaced by the thread's minimum.
std::chrono::milliseconds SFieldController::ControlWaitInterval() {
  const double seconds = Settings().ControlInterval;
  const double ms = std::trunc(seconds * 1000.0);
  const double floor = static_cast<double>(SFieldThread::kMinInterval.count());
  if (!(ms >= floor)) {
    // The exchange lets only the first caller log, so the warning does not repeat with each step;
    // AfterControlInterval arms it again.
    if (!floorLogged_.exchange(true))
      SMailBox::Printf(ServerLog, GetName(), mlWarning,
                       "ControlInterval %s is below %s; the field control steps every %s.",
                       FormatWithPrefix(seconds, "s", 1, -6, true).c_str(),
                       FormatWithPrefix(floor * 0.001, "s", 1, -6, true).c_str(),
                       FormatWithPrefix(floor * 0.001, "s", 1, -6, true).c_str());
    return SFieldThread::kMinInterval;
  }
  // Beyond a day is as good as a day; a stop ends the wait anyway.
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, 86400000.0)));
}
