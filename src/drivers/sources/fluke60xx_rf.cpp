#include "drivers/sources/fluke60xx_rf.h"

#include <cmath>
#include <limits>

#include "core/mail_box.h"
#include "core/text_utils.h"
#include "core/units.h"

namespace {

// ------------------------------------------------------------------ tables

constexpr const char* kDescription = "Fluke/Giga-tronics 6080A & 6082A RD source.";
constexpr const char* kVersion = "1.1.5.40";

using G = SSignalGenerator;
constexpr G::SChannelSpec kChannels[] = {
    {"AM_Ext_AC", G::kModAM},
    {"AM_Ext_DC", G::kModAM},
    {"AM_Int", G::kModAM | G::kModFrequency},
    {"FM_Ext_AC", G::kModFM},
    {"FM_Ext_DC", G::kModFM},
    {"FM_Int", G::kModFM | G::kModFrequency},
    {"PhM", G::kModPhM},
    {"Pulse_Ext", G::kModPulse},
    {"Pulse_Int", G::kModPulse | G::kModFrequency | G::kModPulseLength}};
// The switch of each channel, followed by " 1" or " 0".
constexpr const char* kSwitches[] = {"EXTAC_AM", "EXTDC_AM", "INT_AM",    "EXTAC_FM", "EXTDC_FM",
                                     "INT_FM",   "HIRATEPM", "EXT_PULSE", "INT_PULSE"};
constexpr int32_t kLastAMChannel = 2;
constexpr int32_t kLastFMChannel = 5;
constexpr int32_t kAMIntChannel = 2;
constexpr int32_t kFMIntChannel = 5;
constexpr int32_t kPulseIntChannel = 8;

struct SRange {
  double Min, Max, Step, MinStep;
  int32_t Digits;
};
constexpr SRange kFrequencyRange = {500, 2.2e9, 10000, 1000, 0};
constexpr SRange kPowerRange = {-50, 20, 1, 0.1, -1};
constexpr SRange kAMDepthRange = {0, 100, 1, 0.1, -1};
constexpr SRange kFMDeviationRange = {0, 2e6, 1000, 100, -1};
constexpr SRange kModFrequencyRange = {0, 2e6, 1000, 100, -1};
constexpr SRange kPulseLengthRange = {0, 1, 1e-6, 0.001, -9};

constexpr const char* kClear = "*CLS";
constexpr const char* kIdentify = "*IDN?";
constexpr const char* kFrequency = "FREQ ";
constexpr const char* kAmplitude = "AMPL ";
constexpr const char* kOutputOn = "RFOUT 1";
constexpr const char* kOutputOff = "RFOUT 0";
constexpr const char* kAMDepth = "AM ";
constexpr const char* kFMDeviation = "FM ";
constexpr const char* kModFrequencyCommand = "MODF ";
constexpr const char* kPulseWidth = "PULSE_WIDTH ";
constexpr const char* kQueryFrequency = "FREQ?";
constexpr const char* kQueryAmplitude = "AMPL?";
constexpr const char* kHz = "HZ";
constexpr const char* kDBm = "DBM";
constexpr const char* kSeconds = "S";

// Values with their units: an SI prefix, one blank; powers without a prefix.
std::string Hertz(double hz) { return FormatWithPrefix(hz, kHz, 1, 0, true); }
std::string Percent(double percent) { return FormatWithPrefix(percent, "%", 1, 0, true); }
std::string Seconds(double s) { return FormatWithPrefix(s, kSeconds, 1, -9, true); }
std::string DBm(double dbm) { return FormatWithPrefix(dbm, kDBm, 2, -1, true); }

void ApplyRange(SDeviceProp& prop, const SRange& r) {
  prop.SetRange(r.Min, r.Max, true);
  prop.SetIncrements(r.Step, r.MinStep, r.Digits);
}

}  // namespace

std::optional<double> ParseFlukeReply(std::string_view reply, std::string_view unit) {
  std::string text(Trim(reply, " \t\r\n"));
  if (const std::size_t comma = text.find(','); comma != std::string::npos) text[comma] = ' ';
  const long double v =
      ParseValueWithUnitOr(text, unit, std::numeric_limits<long double>::quiet_NaN());
  if (std::isnan(v)) return std::nullopt;
  return static_cast<double>(v);
}

SFluke60xxRF::SFluke60xxRF(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SSignalGenerator(name, ini, registry) {
  SetDescription(kDescription);
  SetVersion(kVersion);
  BuildProperties(1, kChannels);
}

SFluke60xxRF::~SFluke60xxRF() { SFluke60xxRF::Close(); }

SConfigKey* SFluke60xxRF::DefineConfigKey(std::string_view name, std::string_view value,
                                          std::string_view help) {
  if (SConfigKey* key = SSignalGenerator::DefineConfigKey(name, value, help)) return key;
  return DefineSessionKey(name, value);
}

void SFluke60xxRF::LoadSettings(SIniFileEx* ini) {
  if (!OpenSession(ini)) return;
  SetState(kStateIdle);
  Write(kClear);
  SetIdentity(std::string(Trim(Query(kIdentify), " \r\n")));
  // Every modulation off; the on/off properties are not changed by this.
  for (int32_t j = 0; j < static_cast<int32_t>(std::size(kSwitches)); ++j) SetModulation(j, false);
  std::vector<int32_t> first;
  auto store = [&](int32_t kind, double value) {
    ListPropertiesOfKind(kind, first);
    if (!first.empty() && !std::isnan(value)) GetProperty(first.front())->SetValue(value);
  };
  store(kKindFrequency, ReadFrequency(0));
  store(kKindPower, ReadPower(0));
  SDevice::LoadSettings(ini);
}

void SFluke60xxRF::Close() { CloseSession(); }

void SFluke60xxRF::InitProperty(SDeviceProp* prop, int32_t kind, int32_t channel) {
  SSignalGenerator::InitProperty(prop, kind, channel);
  switch (kind) {
    case kKindFrequency: ApplyRange(*prop, kFrequencyRange); break;
    case kKindPower: ApplyRange(*prop, kPowerRange); break;
    case kKindModDepth:
      if (channel >= 0 && channel <= kLastAMChannel) ApplyRange(*prop, kAMDepthRange);
      if (channel > kLastAMChannel && channel <= kLastFMChannel)
        ApplyRange(*prop, kFMDeviationRange);
      break;
    case kKindModFrequency: ApplyRange(*prop, kModFrequencyRange); break;
    case kKindPulseLength: ApplyRange(*prop, kPulseLengthRange); break;
    default: break;
  }
}

double SFluke60xxRF::SetFrequency(int32_t /*channel*/, double hz) {
  Write(kFrequency + Hertz(hz));
  return hz;
}

double SFluke60xxRF::SetPower(int32_t /*channel*/, double dbm) {
  Write(kAmplitude + DBm(dbm));
  return dbm;
}

bool SFluke60xxRF::SetOutput(int32_t /*channel*/, bool on) {
  Write(on ? kOutputOn : kOutputOff);
  return on;
}

bool SFluke60xxRF::SetModulation(int32_t channel, bool on) {
  if (channel >= 0 && channel < static_cast<int32_t>(std::size(kSwitches)))
    Write(std::string(kSwitches[channel]) + (on ? " 1" : " 0"));
  return on;
}

double SFluke60xxRF::SetModulationDepth(int32_t channel, double depth) {
  if (channel >= 0 && channel <= kLastAMChannel) Write(kAMDepth + Percent(depth));
  if (channel > kLastAMChannel && channel <= kLastFMChannel) Write(kFMDeviation + Hertz(depth));
  return depth;  // the PhM deviation is only kept
}

double SFluke60xxRF::SetPulseLength(int32_t channel, double seconds) {
  if (channel == kPulseIntChannel) Write(kPulseWidth + Seconds(seconds));
  return seconds;
}

double SFluke60xxRF::SetModulationFrequency(int32_t channel, double hz) {
  // The internal pulse frequency is only kept.
  if (channel == kAMIntChannel || channel == kFMIntChannel) Write(kModFrequencyCommand + Hertz(hz));
  return hz;
}

double SFluke60xxRF::QueryWithUnit(const char* command, std::string_view unit) {
  const std::string reply = Query(command);
  if (const std::optional<double> v = ParseFlukeReply(reply, unit)) return *v;
  SMailBox::Printf(ServerLog, GetName(), mlError, "Unreadable reply '%s' to '%s'.", reply.c_str(),
                   command);
  return kNoReading;
}

double SFluke60xxRF::ReadFrequency(int32_t /*channel*/) {
  return QueryWithUnit(kQueryFrequency, kHz);
}

double SFluke60xxRF::ReadPower(int32_t /*channel*/) { return QueryWithUnit(kQueryAmplitude, kDBm); }
