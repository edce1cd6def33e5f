#include "drivers/field/field_controller.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "core/error.h"
#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "core/units.h"
#include "drivers/field/field_thread.h"
#include "framework/form_sink.h"

namespace {

constexpr const char* kGroup = "General";
constexpr std::array<const char*, 3> kUnitNames = {"T", "G", "A"};
constexpr std::array<const char*, 2> kControlOptions = {"Manual", "Remote"};
constexpr std::array<const char*, 3> kAutoControlOptions = {"Manual", "Run only", "Run&Tune"};
// A coefficient this small would divide by zero.
constexpr double kMinCoefficient = 1e-10;
constexpr double kGaussPerTesla = 10000.0;
constexpr double kTeslaPerGauss = 0.0001;
// Fall-backs of keys that do not parse.
constexpr double kCoefficientFallBack = 10.0;
// Property ranges at construction.
constexpr double kFieldRange = 1.0;
constexpr double kOffsetRange = 1000000.0;
constexpr double kRateRange = 1000.0;
// The window's digits per unit T, G, A.
constexpr std::array<int32_t, 3> kFormDigits = {-4, 1, -1};
// Rates offered to a window that has none: the SweepRate range in quarters.
constexpr int kFormRateSteps = 4;

using Form = SFieldFormOptions;

std::string Number(double v) { return FormatGeneral(v); }

}  // namespace

SFieldController::SFieldController(std::string_view name, SIniFileEx* ini,
                                   SDeviceInterface* registry)
    : SDevice(name, ini, registry) {
  {
    const std::lock_guard lock(settingsMutex_);
    fieldTable_ = MakeTable(0.0, 1.0);
    rateTable_ = MakeTable(0.0, 1.0);
  }
  for (const char* key : {"Unit", "AuxillaryFieldUnit", "DeviceUnit", "SweepRateUnit"})
    ReadConfigKey(ini, key, "T");
  const SSettings s = Settings();
  form_.SetDisplayUnit(s.Unit);
  form_.SetRateUnit(s.SweepRateUnit);
  form_.SetStatus(0);
  form_.SetCapabilities(0);
  form_.SetState(Form::kStateIdle);
  form_.SetPresentField(0.0);
  form_.SetControlsEnabled(true);
  form_.SetRate(0.0, true);
  form_.SetDigits(kFormDigits);
  form_.MarkAllChanged();

  const std::string length = LengthUnit(s.DeviceUnit);
  ReadConfigKey(ini, "CenterField", "0 " + length);
  ReadConfigKey(ini, "Current2Field", "1 " + length + "/A");
  ReadConfigKey(ini, "DeviceTC", "2000 ms");
  ReadConfigKey(ini, "ControlInterval", "100 ms");
  ReadConfigKey(ini, "FieldError", "0.1 " + length);
  ReadConfigKey(ini, "PolarityControl", "None");
  ReadConfigKey(ini, "ReversePolarity", "off");
  ReadConfigKey(ini, "SwitchControl", "None");
  ReadConfigKey(ini, "FormCaption", "Magnetic Field");
  ReadConfigKey(ini, "Rates4TheForm", "");

  SDeviceProp* control = AddProperty(kGroup, "Control", "", SPropImage::kAccessWrite);
  for (const char* option : kControlOptions) control->AddListItem(option);
  SDeviceProp* autoControl = AddProperty(kGroup, "AutoControl", "", SPropImage::kAccessWrite);
  for (const char* option : kAutoControlOptions) autoControl->AddListItem(option);
  const int32_t readWrite = SPropImage::kAccessRead | SPropImage::kAccessWrite;
  SDeviceProp* field = AddProperty(kGroup, "Field", UnitName(s.Unit), readWrite);
  field->SetRange(-kFieldRange, kFieldRange, true);
  SDeviceProp* offset = AddProperty(kGroup, "FieldOffset", UnitName(s.Unit), readWrite);
  offset->SetRange(-kOffsetRange, kOffsetRange, true);
  offset->SetValue(0.0);
  SDeviceProp* aux = AddProperty(kGroup, "FieldAUX", UnitName(s.AuxillaryFieldUnit), readWrite);
  aux->SetRange(-kFieldRange, kFieldRange, true);
  SDeviceProp* rate =
      AddProperty(kGroup, "SweepRate", std::string(UnitName(s.SweepRateUnit)) + "/s",
                  readWrite | SPropImage::kAccessSync);
  rate->SetRange(-kRateRange, kRateRange, true);
}

SFieldController::~SFieldController() { StopControlThread(true); }

const char* SFieldController::UnitName(uint8_t unit) {
  return unit < kUnitNames.size() ? kUnitNames[unit] : kUnitNames[kUnitT];
}

uint8_t SFieldController::ParseUnit(std::string_view text) {
  if (text == "G") return kUnitG;
  if (text == "A") return kUnitA;
  return kUnitT;
}

SFieldController::SSettings SFieldController::Settings() const {
  const std::lock_guard lock(settingsMutex_);
  return settings_;
}

void SFieldController::UpdateSettings(const std::function<void(SSettings&)>& change) {
  const std::lock_guard lock(settingsMutex_);
  change(settings_);
}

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

void SFieldController::SignalStop() {
  {
    const std::lock_guard lock(stopMutex_);
    stops_.fetch_add(1);
  }
  stopCv_.notify_all();
}

bool SFieldController::PauseOrStop(std::chrono::milliseconds time, uint64_t since,
                                   const std::function<bool()>& done) {
  std::unique_lock lock(stopMutex_);
  return !stopCv_.wait_for(lock, time, [&] { return stops_.load() != since || (done && done()); });
}

void SFieldController::WakeWaiters() {
  { const std::lock_guard lock(stopMutex_); }
  stopCv_.notify_all();
}

// ---------------------------------------------------------------------------
// Keys

SConfigKey* SFieldController::DefineConfigKey(std::string_view name, std::string_view value,
                                              std::string_view /*help*/) {
  const SSettings s = Settings();
  const std::string length = LengthUnit(s.DeviceUnit);
  const std::string unit = UnitName(s.Unit);
  const std::string text(value);
  auto define = [&](const std::string& helpText) {
    return SDevice::DefineConfigKey(name, value, helpText);
  };
  auto update = [&](auto&& change) {
    const std::lock_guard lock(settingsMutex_);
    change(settings_);
  };
  SConfigKey* key = nullptr;

  if (name == "Unit" || name == "AuxillaryFieldUnit" || name == "DeviceUnit" ||
      name == "SweepRateUnit") {
    static constexpr std::array<std::pair<std::string_view, const char*>, 4> kHelp = {{
        {"Unit", "Unit of Field property <(T)/G/A>"},
        {"AuxillaryFieldUnit", "Unit of FieldAUX property <(T)/G/A>"},
        {"DeviceUnit", "Unit of field controller <(T)/G/A>"},
        {"SweepRateUnit", "Unit of field controller sweep rate <(T)/G/A>"},
    }};
    const auto* entry =
        std::find_if(kHelp.begin(), kHelp.end(), [&](const auto& e) { return e.first == name; });
    key = define(entry->second);
    const uint8_t u = ParseUnit(text);
    update([&](SSettings& st) {
      if (name == "Unit") st.Unit = u;
      if (name == "AuxillaryFieldUnit") st.AuxillaryFieldUnit = u;
      if (name == "DeviceUnit") st.DeviceUnit = u;
      if (name == "SweepRateUnit") st.SweepRateUnit = u;
    });
    if (name == "SweepRateUnit") form_.SetRateUnit(u);
    key->Value = UnitName(u);
  } else if (name == "PolarityControl") {
    key = define("Change of Polarity <Manual/Automatic/(None)>");
    uint16_t bits = 0;
    if (text == "Manual") bits = kOptionPolarityManual;
    if (text == "Automatic") bits = kOptionPolarityAutomatic;
    update([&](SSettings& st) {
      st.Options = static_cast<uint16_t>(
          (st.Options & ~(kOptionPolarityManual | kOptionPolarityAutomatic)) | bits);
    });
    if (bits != 0) {
      form_.ChangeCapabilities(Form::kCapabilityPolarity, 0);
    } else {
      form_.ChangeCapabilities(0, Form::kCapabilityPolarity);
      polarity_.store(1);
    }
    key->Value = bits == kOptionPolarityManual ? "Manual" : bits ? "Automatic" : "None";
  } else if (name == "ReversePolarity") {
    key = define("The magnet has a reverse polarity <on/off>");
    const bool on = text == "on";
    // "off" undoes an earlier "on".
    update([&](SSettings& st) {
      st.ReverseSign = on ? -1 : 1;
      st.Options =
          static_cast<uint16_t>(on ? st.Options | kOptionReversed : st.Options & ~kOptionReversed);
    });
    key->Value = on ? "on" : "off";
  } else if (name == "SwitchControl") {
    key = define("Heater Operation <Manual/Automatic/(None)>");
    uint16_t bits = 0;
    if (text == "Manual") bits = kOptionHeaterManual;
    if (text == "Automatic") bits = kOptionHeaterAutomatic;
    update([&](SSettings& st) {
      st.Options = static_cast<uint16_t>(
          (st.Options & ~(kOptionHeaterManual | kOptionHeaterAutomatic)) | bits);
    });
    if (bits != 0)
      form_.ChangeCapabilities(Form::kCapabilityHeater, 0);
    else
      form_.ChangeCapabilities(0, Form::kCapabilityHeater);
    key->Value = bits == kOptionHeaterManual ? "Manual" : bits ? "Automatic" : "None";
  } else if (name == "CenterField") {
    key = define("Center field, " + length);
    const double v = static_cast<double>(ParseValueWithUnitOr(text, length, 0.0L));
    update([&](SSettings& st) { st.CenterField = v; });
    RebuildFieldTableHeld();
    key->Value = FormatWithPrefix(v, length, 1, -7, true);
  } else if (name == "Current2Field") {
    const std::string u = length + "/A";
    key = define("Current to field conversion coefficient, " + u);
    const double v = static_cast<double>(
        ParseValueWithUnitOr(text, u, static_cast<long double>(kCoefficientFallBack)));
    update([&](SSettings& st) { st.Current2Field = v; });
    RebuildFieldTableHeld();
    key->Value = FormatWithPrefix(v, u, 1, -7, true);
  } else if (name == "ControlInterval") {
    key = define("Period between field control actions, s");
    const double v = static_cast<double>(ParseValueWithUnitOr(text, "s", 0.0L));
    update([&](SSettings& st) { st.ControlInterval = v; });
    floorLogged_.store(false);
    key->Value = FormatWithPrefix(v, "s", 1, -6, true);
  } else if (name == "FieldError") {
    key = define("Acceptable field error, " + unit);
    const double v = std::max(
        std::fabs(static_cast<double>(ParseValueWithUnitOr(text, unit, 0.0L))), kMinFieldError);
    update([&](SSettings& st) { st.FieldError = v; });
    key->Value = FormatWithPrefix(v, unit, 1, -7, true);
  } else if (name == "DeviceTC") {
    key = define("Device time constant, s");
    const double v = static_cast<double>(ParseValueWithUnitOr(text, "s", 0.0L));
    update([&](SSettings& st) { st.DeviceTC = v; });
    key->Value = FormatWithPrefix(v, "s", 1, 8, true);
  } else if (name == "PID") {
    key = define("P,I,D (1,0,0)");
    std::istringstream in(text);
    std::array<double, 3> pid = {1.0, 0.0, 0.0};
    bool refused = false;
    for (std::size_t k = 0; k < pid.size(); ++k) {
      // A missing number keeps its fall-back quietly; text that does not
      // read is told, as the gains change what the magnet does.
      in >> std::ws;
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
    update([&](SSettings& st) {
      st.P = pid[0];
      st.I = pid[1];
      st.D = pid[2];
    });
    key->Value = Number(pid[0]) + ", " + Number(pid[1]) + ", " + Number(pid[2]);
  } else if (name == "RampRateCurrent2Field") {
    const std::string u = length + "/A/s";
    key = define("Ch. rate current to field conversion coefficient, " + u);
    const double v = static_cast<double>(
        ParseValueWithUnitOr(text, u, static_cast<long double>(kCoefficientFallBack)));
    update([&](SSettings& st) { st.RampRateCurrent2Field = v; });
    RebuildRateTableHeld();
    key->Value = FormatWithPrefix(v, u, 1, -7, true);
  } else if (name == "MaxCurrent") {
    key = define("Maximum current, A");
    const double v = static_cast<double>(ParseValueWithUnitOr(text, "A", 0.0L));
    update([&](SSettings& st) { st.MaxCurrent = v; });
    key->Value = FormatWithPrefix(v, "A", 2, -6, true);
  } else if (name == "MaxVoltage") {
    key = define("Maximum voltage, V");
    const double v = static_cast<double>(ParseValueWithUnitOr(text, "V", 0.0L));
    update([&](SSettings& st) { st.MaxVoltage = v; });
    key->Value = FormatWithPrefix(v, "V", 2, -3, true);
  } else if (name == "FieldSetTimeout") {
    key =
        define("Longest wait for the field, s (0: from the distance and the rate, at least 60 s)");
    const double v = std::max(0.0, static_cast<double>(ParseValueWithUnitOr(text, "s", 0.0L)));
    update([&](SSettings& st) { st.FieldSetTimeout = v; });
    key->Value = FormatWithPrefix(v, "s", 1, -3, true);
  } else if (name == "FormCaption") {
    key = define("The caption of the DDI form");
    form_.SetCaption(text);
    key->Value = text;
  } else if (name == "Rates4TheForm") {
    const std::string u = unit + "/s";
    key = define("List of charge rates for the form, " + u);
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
    std::string canonical;
    for (const double r : rates) {
      if (!canonical.empty()) canonical += ", ";
      canonical += FormatWithPrefix(r, u, 1, 5, true);
    }
    form_.SetRates(std::move(rates));
    key->Value = canonical;
    if (IsPending()) SendFormState();
  }
  return key;
}

SFieldController::STable SFieldController::MakeTable(double centre, double c) {
  if (std::fabs(c) < kMinCoefficient) c = 1.0;
  STable t;
  t.Scale[kUnitT] = {1.0, kGaussPerTesla, 1.0 / c};
  t.Offset[kUnitT] = {0.0, 0.0, -centre / c};
  t.Scale[kUnitG] = {kTeslaPerGauss, 1.0, 1.0 / (kGaussPerTesla * c)};
  t.Offset[kUnitG] = {0.0, 0.0, -centre / c};
  t.Scale[kUnitA] = {c, kGaussPerTesla * c, 1.0};
  t.Offset[kUnitA] = {centre, kGaussPerTesla * centre, 0.0};
  return t;
}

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

void SFieldController::RebuildFieldTableHeld() {
  const SSettings s = Settings();
  // The tables work in T and T per A.
  const double k = s.DeviceUnit == kUnitG ? kTeslaPerGauss : 1.0;
  BuildFieldTable(s.CenterField * k, s.Current2Field * k);
}

void SFieldController::RebuildRateTableHeld() {
  const SSettings s = Settings();
  const double k = s.DeviceUnit == kUnitG ? kTeslaPerGauss : 1.0;
  BuildRateTable(s.RampRateCurrent2Field * k);
}

double SFieldController::ConvertField(uint8_t from, double value, uint8_t to) const {
  if (from >= kUnitCount || to >= kUnitCount) return value;
  const std::lock_guard lock(settingsMutex_);
  return value * fieldTable_.Scale[from][to] + fieldTable_.Offset[from][to];
}

double SFieldController::ConvertFieldSpan(uint8_t from, double value, uint8_t to) const {
  if (from >= kUnitCount || to >= kUnitCount) return value;
  const std::lock_guard lock(settingsMutex_);
  return value * fieldTable_.Scale[from][to];
}

double SFieldController::ConvertControlField(uint8_t from, double value, uint8_t to) const {
  if (from >= kUnitCount || to >= kUnitCount) return value;
  const std::lock_guard lock(settingsMutex_);
  return value * rateTable_.Scale[from][to] + rateTable_.Offset[from][to];
}

// ---------------------------------------------------------------------------
// Base behaviour of the operations the variants and drivers override

void SFieldController::SetField(double value, uint8_t unit) {
  const SSettings s = Settings();
  const uint8_t display = form_.Values().DisplayUnit;
  form_.SetPresentField(ConvertField(unit, value, display));
  SDeviceProp* field = GetProperty(kField);
  field->SetValue(ConvertField(unit, value, s.Unit) - GetProperty(kFieldOffset)->GetValue());
  GetProperty(kFieldAUX)->SetValue(ConvertField(s.Unit, field->GetValue(), s.AuxillaryFieldUnit));
}

double SFieldController::ReadField(uint8_t /*unit*/, bool& /*valid*/) { return 0.0; }
void SFieldController::ApplyControlMode(bool /*remote*/) {}
int32_t SFieldController::GetPolarity(int32_t /*requested*/) { return polarity_.load(); }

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
bool SFieldController::ControlStep() { return false; }

std::string SFieldController::GetInfoText(int32_t kind, int32_t index) {
  return SDevice::GetInfoText(kind, index);
}

void SFieldController::DoCommand(SInputCommand& command, bool /*discard*/) {
  if (command.Action != kActionSet) return;
  SDeviceProp* prop = GetProperty(command.Code);
  switch (command.Code) {
    case kControl: {
      // Compared by the choice it makes: 1.4 twice selects "Remote" once.
      const uint32_t before = prop->GetListIndex();
      prop->SetListIndex(command.Value);
      const uint32_t after = prop->GetListIndex();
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
  form_.SerializeAndClear(*block);
  block->WindowHandle = GetPendingWindow();
  block->TargetClient = GetPendingClient();
  block->BuildDataBlock();
  // A sink removed meanwhile (the server going): everything goes again later.
  if (!WithFormSink([&](SFormSink& sink) { sink.SendToWindow(std::move(block)); }))
    form_.MarkAllChanged();
}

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
  OnFormStatus(code);
  SendFormState();
}

void SFieldController::UpdateFieldStatus() {
  if (!IsPending()) return;
  const bool valid = fieldValid_.load();
  const bool flagged = (form_.Values().Status & Form::kStatusNotValid) != 0;
  if (valid && flagged) form_.ChangeStatus(0, Form::kStatusNotValid);
  if (!valid && !flagged) form_.ChangeStatus(Form::kStatusNotValid, 0);
  SendFormState();
}

void SFieldController::RefreshFormLimits() {
  const uint8_t unit = GetUnit();
  const uint8_t display = form_.Values().DisplayUnit;
  const SPropImage* field = GetPropImage(kField);
  form_.SetLimits(ConvertField(unit, field->GetLowerLimit(), display),
                  ConvertField(unit, field->GetUpperLimit(), display));
  SendFormState();
}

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

void SFieldController::ApplyFormCommands(const SSerialBlock& item) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(item, items);
  for (const SSerialBlock& command : items) ApplyFormCommand(command);
}

void SFieldController::ApplyFormCommand(const SSerialBlock& item) {
  const int32_t polarity = form_.Values().Polarity;
  const bool positive = polarity >= 0;
  switch (item.Id) {
    case Form::kCommandPolarity: {
      int32_t p = 0;
      if (!ReadCommandValue(item, p)) return;
      ChangePolarity(p);
      form_.SetPolarity(p);
      if (p != 0) {
        form_.SetControlsEnabled(true);
        form_.SetState(Form::kStateIdle);
      }
      SendFormState();
      break;
    }
    case Form::kCommandStop:
      StopControl();
      SetFormStatus(Form::kCodeStopped);
      break;
    case Form::kCommandZero:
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
      form_.SetRate(v, false);
      SetSweepRate(v, form_.Values().RateUnit);
      break;
    }
    case Form::kCommandDisplayUnit: {
      int32_t u = 0;
      if (!ReadCommandValue(item, u)) return;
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
      form_.MarkAllChanged();
      const SSettings s = Settings();
      const SPropImage* rate = GetPropImage(kSweepRate);
      const double lo = rate->GetLowerLimit(), hi = rate->GetUpperLimit();
      const uint8_t rateUnit = form_.Values().RateUnit;
      std::vector<double> rates;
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
  const ControlGuard lock(controlMutex_);
  return thread_ && thread_->IsCurrent();
}

std::shared_ptr<SFieldThread> SFieldController::ControlThreadHandle() const {
  const ControlGuard lock(controlMutex_);
  return thread_;
}

bool SFieldController::IsControlRunning() const {
  const ControlGuard lock(controlMutex_);
  return thread_ && !thread_->IsFinished();
}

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

void SFieldController::StopControlThread(bool wait) {
  std::shared_ptr<SFieldThread> thread;
  {
    const ControlGuard lock(controlMutex_);
    if (!thread_) return;
    thread_->Terminate();
    if (!wait || thread_->IsCurrent()) return;
    thread = std::move(thread_);
  }
  thread->WaitFinished(kForever);
}

bool SFieldController::WaitForControlThread(std::chrono::milliseconds timeout) {
  std::shared_ptr<SFieldThread> thread;
  {
    const ControlGuard lock(controlMutex_);
    if (!thread_ || thread_->IsCurrent()) return true;
    thread = thread_;
  }
  return thread->WaitFinished(timeout);
}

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

std::chrono::milliseconds SFieldController::ControlWaitInterval() {
  const double seconds = Settings().ControlInterval;
  const double ms = std::trunc(seconds * 1000.0);
  const double floor = static_cast<double>(SFieldThread::kMinInterval.count());
  if (!(ms >= floor)) {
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
