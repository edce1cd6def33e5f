/*
 * Reads a superconducting-magnet supply over a text session, taking the field from its output
 * current. ReadParameter does the query for both ReadField and ReadOutput, which differ on
 * failure: ReadField falls back to the last good current, while ReadOutput leaves the caller's
 * value alone. Closing stops the sweep work and then lets the text driver send the hold command.
 */
#include "drivers/field/oxford_ips.h"

#include <optional>
#include <string>

namespace {

constexpr const char* kOxfordIpsDescription =
    "Oxford superconducting Magnet Power Supply IPS120-10";
constexpr const char* kOxfordIpsVersion = "0.0";
// The supply's commands; "{}" takes the parameter's number, whose reply is
// "R" and the number.
constexpr struct {
  const char* Activity[SOxfordIPS::kActivityCount] = {"A0", "A1", "A2", "A3"};
  const char* ReadParameter = "R {}";
  const char* ParameterReply = "R";
} kOxfordIpsCommand;
// Closing leaves the supply holding its output.
constexpr SCommandRow kOxfordIpsClosing[] = {
    {.Command = kOxfordIpsCommand.Activity[SOxfordIPS::kActivityHold], .Ask = true}};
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
    : STextDriver(name, ini, registry, kOxfordIpsOpening) {
  SetDescription(kOxfordIpsDescription);
  SetVersion(kOxfordIpsVersion);
  FormOptions().SetCapabilities(SFieldFormOptions::kCapabilityMonitoring);
}

SOxfordIPS::~SOxfordIPS() { SOxfordIPS::Close(); }

bool SOxfordIPS::Opened(bool again) {
  STextDriver::Opened(again);
  if (again) return true;
  ShowFieldRead();
  return true;
}

void SOxfordIPS::Close() {
  // Sweep work ends before the session closes, so that it does not go on using a link that is
  // being let go.
  StopSweepWork();
  STextDriver::Close();
}

bool SOxfordIPS::ReadParameter(uint8_t parameter, double& value) {
  if (!link_.Session()) return false;
  const std::optional<double> number = link_.QueryNumberAfter(
      STextLink::Fill(kOxfordIpsCommand.ReadParameter, {std::to_string(parameter)}),
      kOxfordIpsCommand.ParameterReply);
  if (number) value = *number;
  return number.has_value();
}

bool SOxfordIPS::SetActivity(int32_t code) {
  // The range check comes before the code is used as an index into the Activity table.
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
