#include "drivers/field/oxford_ips.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "framework/text_session.h"

namespace {

constexpr const char* kOxfordIpsDescription =
    "Oxford superconducting Magnet Power Supply IPS120-10";
constexpr const char* kOxfordIpsVersion = "0.0";
constexpr const char* kOxfordIpsInterfaceType = "EMVISA";
// The supply's commands; "{}" takes the parameter's number.
constexpr struct {
  const char* Identify = "V";
  const char* Activity[SOxfordIPS::kActivityCount] = {"A0", "A1", "A2", "A3"};
  const char* ReadParameter = "R {}";
} kOxfordIpsCommand;

}  // namespace

SOxfordIPS::SOxfordIPS(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SFieldFeedbackSweep(name, ini, registry) {
  SetDescription(kOxfordIpsDescription);
  SetVersion(kOxfordIpsVersion);
  InterfaceModules().assign(1, kOxfordIpsInterfaceType);
  FormOptions().SetCapabilities(SFieldFormOptions::kCapabilityMonitoring);
}

SOxfordIPS::~SOxfordIPS() {
  SignalStop();
  StopAutoSet();
  StopControlThread(true);
  Close();
}

SConfigKey* SOxfordIPS::DefineConfigKey(std::string_view name, std::string_view value,
                                        std::string_view help) {
  if (SConfigKey* key = SFieldFeedbackSweep::DefineConfigKey(name, value, help)) return key;
  return DefineSessionKey(link_.Session(), name, value, SSessionKeyState::kAlways, kStateCommError);
}

void SOxfordIPS::ResetToIdle() {
  StopAutoSet();
  ResumeMonitoring();
  SFieldFeedbackSweep::ResetToIdle();
}

void SOxfordIPS::LoadSettings(SIniFileEx* ini) {
  SetState(kStateCommError);
  ReturnSession(link_.Release());
  link_.SetSession(OpenTextSession(kOxfordIpsInterfaceType, ini, kKeepTransferMode,
                                   kOpenKeepState | kOpenReportOtherKind));
  if (!link_.IsOpen() || !Identify()) return;
  SetState(kStateIdle);
  const uint8_t unit = GetUnit();
  bool valid = false;
  const double field = ReadField(unit, valid);
  SetFieldValid(valid);
  if (valid) SetField(field, unit);
  SDevice::LoadSettings(ini);
}

bool SOxfordIPS::Identify() {
  const std::optional<std::string> identification = link_.Query(kOxfordIpsCommand.Identify);
  const std::lock_guard lock(identificationMutex_);
  identification_ = identification.value_or("");
  return identification.has_value();  // the link logged why not
}

bool SOxfordIPS::Reopen() {
  if (!link_.Reopen() || !Identify()) return false;
  SetState(kStateIdle);
  return true;
}

void SOxfordIPS::Close() {
  SignalStop();
  StopAutoSet();
  StopControlThread(true);
  if (link_.Session()) {
    SetActivity(kActivityHold);
    ReturnSession(link_.Release());
  }
  SDevice::Close();
}

std::string SOxfordIPS::GetIdentification() const {
  const std::lock_guard lock(identificationMutex_);
  return identification_;
}

int32_t SOxfordIPS::SwitchHeater(bool /*on*/) { return -1; }
int32_t SOxfordIPS::SupplyStatus() { return 0; }

bool SOxfordIPS::ParseParameterReply(std::string_view reply, double& value) {
  if (reply.size() < 2 || reply[0] != 'R') return false;
  std::string_view number = reply.substr(1);
  bool negative = false;
  if (number[0] == '+' || number[0] == '-') {
    negative = number[0] == '-';
    number.remove_prefix(1);
  }
  double v = 0.0;
  const auto r = std::from_chars(number.data(), number.data() + number.size(), v);
  if (r.ec != std::errc() || !std::isfinite(v)) return false;
  value = negative ? -v : v;
  return true;
}

bool SOxfordIPS::ReadParameter(uint8_t parameter, double& value) {
  if (!link_.Session()) return false;
  const std::string command =
      STextLink::Fill(kOxfordIpsCommand.ReadParameter, {std::to_string(parameter)});
  const std::optional<std::string> reply = link_.Query(command);
  if (!reply) return false;
  if (!ParseParameterReply(*reply, value)) {
    link_.Fail(command, "the reply " + STextLink::Quoted(*reply) + " is not a reading");
    return false;
  }
  return true;
}

bool SOxfordIPS::SetActivity(int32_t code) {
  if (code < 0 || code >= kActivityCount || !link_.Session()) return false;
  // The supply echoes the command; the echo is read here and dropped.
  return link_.Query(kOxfordIpsCommand.Activity[code]).has_value();
}

bool SOxfordIPS::ReadOutput(double& value, uint8_t unit) {
  double amperes = 0.0;
  if (!ReadParameter(kOutputCurrentParameter, amperes)) return false;
  value = ConvertField(kUnitA, amperes, unit);
  return true;
}

double SOxfordIPS::ReadField(uint8_t unit, bool& valid) {
  double amperes = 0.0;
  valid = ReadParameter(kOutputCurrentParameter, amperes);
  if (valid)
    lastCurrent_.store(amperes);
  else
    amperes = lastCurrent_.load();
  return ConvertField(kUnitA, amperes, unit);
}
