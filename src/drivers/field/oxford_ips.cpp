#include "drivers/field/oxford_ips.h"

#include <optional>

namespace {

constexpr const char* kOxfordIpsDescription =
    "Oxford superconducting Magnet Power Supply IPS120-10";
constexpr const char* kOxfordIpsVersion = "0.0";
// The supply's commands; "{}" takes the parameter's number.
constexpr struct {
  const char* Activity[SOxfordIPS::kActivityCount] = {"A0", "A1", "A2", "A3"};
  const char* ReadParameter = "R {}";
} kOxfordIpsCommand;
// Closing leaves the supply holding its output.
constexpr STextOpeningStep kOxfordIpsClosing[] = {
    {.Ask = kOxfordIpsCommand.Activity[SOxfordIPS::kActivityHold]}};
constexpr STextOpening kOxfordIpsOpening = {
    .Interface = "EMVISA",
    .KeepState = true,
    .ReportOtherKind = true,
    .Identify = "V",
    .Closing = kOxfordIpsClosing,
    .ClosedState = SDeviceImage::kStateCommError,
};

}  // namespace

SOxfordIPS::SOxfordIPS(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SFieldFeedbackSweep(name, ini, registry), instrument_(*this, link_, kOxfordIpsOpening) {
  SetDescription(kOxfordIpsDescription);
  SetVersion(kOxfordIpsVersion);
  InterfaceModules().assign(1, std::string(kOxfordIpsOpening.Interface));
  FormOptions().SetCapabilities(SFieldFormOptions::kCapabilityMonitoring);
}

SOxfordIPS::~SOxfordIPS() { SOxfordIPS::Close(); }

SConfigKey* SOxfordIPS::DefineConfigKey(std::string_view name, std::string_view value,
                                        std::string_view help) {
  if (SConfigKey* key = SFieldFeedbackSweep::DefineConfigKey(name, value, help)) return key;
  return instrument_.DefineSessionKey(name, value);
}

void SOxfordIPS::LoadSettings(SIniFileEx* ini) {
  if (!instrument_.Open(ini)) return;
  SetState(kStateIdle);
  const uint8_t unit = GetUnit();
  bool valid = false;
  const double field = ReadField(unit, valid);
  SetFieldValid(valid);
  if (valid) SetField(field, unit);
  SDevice::LoadSettings(ini);
}

bool SOxfordIPS::Reopen() {
  if (!instrument_.Reopen()) return false;
  SetState(kStateIdle);
  return true;
}

void SOxfordIPS::Close() {
  StopSweepWork();
  instrument_.Close();
  SDevice::Close();
}

std::string SOxfordIPS::GetIdentification() const { return instrument_.Identity(); }

bool SOxfordIPS::ParseParameterReply(std::string_view reply, double& value) {
  // The number follows the "R" at once; a blank there makes it another reply.
  if (reply.size() < 2 || reply[0] != 'R' || reply[1] == ' ' || reply[1] == '\t') return false;
  const std::optional<double> number = STextLink::ParseNumber(reply.substr(1));
  if (number) value = *number;
  return number.has_value();
}

bool SOxfordIPS::ReadParameter(uint8_t parameter, double& value) {
  if (!link_.Session()) return false;
  const std::optional<double> number = link_.QueryNumber(
      STextLink::Fill(kOxfordIpsCommand.ReadParameter, {std::to_string(parameter)}),
      [](std::string_view reply) {
        double v = 0.0;
        return ParseParameterReply(reply, v) ? std::optional(v) : std::nullopt;
      });
  if (number) value = *number;
  return number.has_value();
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
  // A failed read leaves the last good reading in place.
  double amperes = lastCurrent_.load();
  valid = ReadParameter(kOutputCurrentParameter, amperes);
  if (valid) lastCurrent_.store(amperes);
  return ConvertField(kUnitA, amperes, unit);
}
