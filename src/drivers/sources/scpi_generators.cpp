#include "drivers/sources/scpi_generators.h"

#include <strings.h>

#include <algorithm>
#include <cmath>

#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "core/text_utils.h"
#include "core/units.h"

// A range as InitProperty sets it: the range (user limits reset to it), then
// increment, minimal increment and last significant digit.
struct SRangeSpec {
  double Min, Max, Step, MinStep;
  int32_t Digits;
};

struct SScpiCommandSet {
  const char* Description;
  const char* Version;
  SRangeSpec FrequencyRange;
  SRangeSpec PowerRange;
  // Values with a unit and SI prefix ("%s" with the text of FormatWithPrefix)
  // instead of a plain number after the command.
  bool PrefixedValues;
  const char* Frequency;  // followed by the value
  const char* Power;
  const char* OutputOn;
  const char* OutputOff;
  bool OutputAlwaysSent;
  // Modes 0 to 2; none: the instrument has no frequency modes.
  const char* const* Modes;
  // ":FREQ:START %s; :FREQ:STOP %s[; :FREQ:STEP %s]" as one command, or
  // start and stop as two (prefixed); none: no sweep range.
  const char* SweepStart;
  const char* SweepStop;
  const char* SweepStep;
  bool SweepInOneCommand;
  // Read-backs; none: the base's.
  const char* QueryFrequency;
  const char* QueryPower;
  const char* QueryOutput;
  const char* QueryMode;
};

namespace {

// ------------------------------------------------------------------ tables

constexpr const char* kClear = "*CLS";
constexpr const char* kReset = "*RST";
constexpr const char* kIdentify = "*IDN?";

constexpr const char* kScpiModes[] = {":FREQ:MODE CW", ":FREQ:MODE SWE", ":FREQ:MODE LIST"};

constexpr double kFrequencyThreshold = 1000.0;  // Hz
constexpr double kPowerThreshold = 0.1;         // dB

constexpr SRangeSpec kGHzRange = {1e9, 4e9, 1e6, 1000, 3};

const SScpiCommandSet kESG = {
    "Agilent signal generator.",
    "1.1.5.40 beta",
    kGHzRange,
    {-50, 20, 1, 0.1, -1},
    false,
    ":FREQ:CW ",
    ":POW ",
    ":OUTP:STAT ON",
    ":OUTP:STAT OFF",
    true,
    kScpiModes,
    ":FREQ:START ",
    "; :FREQ:STOP ",
    "; :FREQ:STEP ",
    true,
    ":FREQ:CW?",
    ":POW?",
    ":OUTP:STAT?",
    ":FREQ:MODE?",
};

const SScpiCommandSet kSMR = {
    "Rohde&Schwarz microwave signal generator.",
    "1.1.5.40 beta",
    kGHzRange,
    {-30, 25, 1, 0.1, -1},
    false,
    ":FREQ:CW ",
    ":POW ",
    ":OUTP:STAT ON",
    ":OUTP:STAT OFF",
    false,
    kScpiModes,
    ":FREQ:START ",
    "; :FREQ:STOP ",
    "; :FREQ:STEP ",
    true,
    ":FREQ:CW?",
    ":POW?",
    ":OUTP:STAT?",
    ":FREQ:MODE?",
};

const SScpiCommandSet kSMT = {
    "Rohde&Schwarz SMT02 100 kHz...1000MHz signal generator.",
    "0.8",
    {5000, 1.5e9, 10000, 1000, 3},
    {-130, 25, 1, 0.1, -1},
    true,
    ":FREQ ",
    ":POW ",
    ":OUTP:STAT ON",
    ":OUTP:STAT OFF",
    false,
    kScpiModes,
    ":FREQ:STAR ",
    ":FREQ:STOP ",
    nullptr,
    false,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

const SScpiCommandSet kSMX = {
    "Rohde&Schwarz SMX 100 kHz...1000MHz signal generator.",
    "1.1.5.40",
    kGHzRange,
    {-30, 25, 1, 0.1, -1},
    false,
    "RF ",
    "L",
    "L:ON",
    "L:OFF",
    false,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    false,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Channel tables.
constexpr SSignalGenerator::SChannelSpec kESGChannels[] = {
    {"Pulse Ext", SSignalGenerator::kModPulse}};
constexpr SSignalGenerator::SChannelSpec kSMTChannels[] = {
    {"AM", SSignalGenerator::kModAM},
    {"FM1", SSignalGenerator::kModFM | SSignalGenerator::kModSource},
    {"FM2", SSignalGenerator::kModFM | SSignalGenerator::kModSource},
    {"PhM1", SSignalGenerator::kModPhM},
    {"PhM2", SSignalGenerator::kModPhM},
    {"Pulse", SSignalGenerator::kModPulse}};

// ESG: the range switch.
constexpr const char* kRangeSwitchDelayKey = "RangeSwitchDelay";
constexpr const char* kRangeSwitchDelayDefault = "2 s";
constexpr const char* kRangeSwitchDelayHelp = "Time to wait when\nranges changing, s";
constexpr double kRangeBoundaries[] = {400e3, 25e6, 250e6};
constexpr double kMaxRangeSwitchDelay = 3600.0;  // s; a longer text is taken as this
constexpr const char* kPulseOn = ":PULM:STAT ON";
constexpr const char* kPulseOff = ":PULM:STAT OFF";
constexpr const char* kPulseSource = ":PULM:SOUR EXT2";

// SMT: modulation switches of channels 0 to 5.
constexpr const char* kSMTModulationOn[] = {":AM:STAT ON",  ":FM1:STAT ON", ":FM2:STAT ON",
                                            ":PM1:STAT ON", ":PM2:STAT ON", ":PULM:STAT ON"};
constexpr const char* kSMTModulationOff[] = {":AM:STAT OFF",  ":FM1:STAT OFF", ":FM2:STAT OFF",
                                             ":PM1:STAT OFF", ":PM2:STAT OFF", ":PULM:STAT OFF"};
constexpr SRangeSpec kSMTAMDepth = {0, 100, 1, 0.1, -1};
constexpr SRangeSpec kSMTFMDeviation = {0, 2e6, 1000, 1, 0};
constexpr SRangeSpec kSMTPhMDeviation = {-360, 360, 1, 0.1, -1};
constexpr const char* kSMTSourceItems[] = {"Int 1", "Int 2", "Ext 1", "Ext 2"};
constexpr const char* kSMTExtras[] = {"ExtCpl1", "ExtCpl2"};
constexpr const char* kSMTCouplings[] = {"AC", "DC"};
constexpr double kSMTInternalFMFrequency = 1000.0;  // Hz
// Sources of an FM path: internal generator 1 or 2, external input 1 or 2.
enum : int32_t { kFMInt1 = 0, kFMInt2 = 1, kFMExt1 = 2, kFMExt2 = 3 };

void ApplyRange(SDeviceProp& prop, const SRangeSpec& r) {
  prop.SetRange(r.Min, r.Max, true);
  prop.SetIncrements(r.Step, r.MinStep, r.Digits);
}

// A list property's options replaced, through the image's own item.
void ReplaceListItems(SPropImage& prop, std::span<const char* const> items) {
  SSerialBlock options(SPropImage::kItemOptions);
  STCPIPSerialBlock::PackStrings(options, std::vector<std::string>(items.begin(), items.end()));
  prop.ApplySerialItem(options);
  prop.SetRange(0.0, static_cast<double>(items.size()) - 1.0, true);
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool InChannels(int32_t channel, std::size_t count) {
  return channel >= 0 && static_cast<std::size_t>(channel) < count;
}

}  // namespace

// ------------------------------------------------------------------ family

SScpiGenerator::SScpiGenerator(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry,
                               const SScpiCommandSet& commands)
    : SSignalGenerator(name, ini, registry), commands_(commands) {
  SetDescription(commands.Description);
  SetVersion(commands.Version);
}

SScpiGenerator::~SScpiGenerator() = default;

SConfigKey* SScpiGenerator::DefineConfigKey(std::string_view name, std::string_view value,
                                            std::string_view help) {
  if (SConfigKey* key = SSignalGenerator::DefineConfigKey(name, value, help)) return key;
  return DefineSessionKey(name, value);
}

void SScpiGenerator::Close() { CloseSession(); }

void SScpiGenerator::InitProperty(SDeviceProp* prop, int32_t kind, int32_t channel) {
  SSignalGenerator::InitProperty(prop, kind, channel);
  if (kind == kKindFrequency) ApplyRange(*prop, commands_.FrequencyRange);
  if (kind == kKindPower) ApplyRange(*prop, commands_.PowerRange);
}

std::string SScpiGenerator::NumberText(double value, std::string_view unit, int digits) const {
  if (!commands_.PrefixedValues) return FormatRoundTrip(value);
  // Powers in dBm take no prefix ("500 mdBm" is no power).
  return FormatWithPrefix(value, unit, unit == "dBm" ? 2 : 1, digits, true);
}

double SScpiGenerator::SetFrequency(int32_t channel, double hz) {
  const double held = HeldValue(kKindFrequency, channel, hz);
  if (std::fabs(hz - held) < kFrequencyThreshold) return hz;
  if (!Write(commands_.Frequency + NumberText(hz, "Hz", 0))) return held;
  AfterFrequencyChange(held, hz);
  return hz;
}

void SScpiGenerator::SetSweepRange(int32_t channel, double start, double stop, double step) {
  if (!commands_.SweepStart) return SSignalGenerator::SetSweepRange(channel, start, stop, step);
  if (commands_.SweepInOneCommand) {
    std::string command = commands_.SweepStart + NumberText(start, "Hz", 0) + commands_.SweepStop +
                          NumberText(stop, "Hz", 0);
    if (step > 0 && commands_.SweepStep) command += commands_.SweepStep + NumberText(step, "Hz", 0);
    Write(command);
    return;
  }
  if (Write(commands_.SweepStart + NumberText(start, "Hz", 0)))
    Write(commands_.SweepStop + NumberText(stop, "Hz", 0));
}

double SScpiGenerator::SetPower(int32_t channel, double dbm) {
  const double held = HeldValue(kKindPower, channel, dbm);
  if (std::fabs(dbm - held) < kPowerThreshold) return dbm;
  Write(commands_.Power + NumberText(dbm, "dBm", -1));
  return dbm;
}

bool SScpiGenerator::SetOutput(int32_t channel, bool on) {
  const bool held = HeldValue(kKindOutput, channel, on ? 0.0 : 1.0) > 0.5;
  if (!commands_.OutputAlwaysSent && held == on) return on;
  Write(on ? commands_.OutputOn : commands_.OutputOff);
  return on;
}

uint8_t SScpiGenerator::SetFrequencyMode(int32_t channel, uint8_t mode) {
  if (!commands_.Modes) return SSignalGenerator::SetFrequencyMode(channel, mode);
  const double held = std::floor(HeldValue(kKindFreqMode, channel, kModeFixed) + 0.5);
  if (mode > kModeList) return static_cast<uint8_t>(std::clamp(held, 0.0, 2.0));
  if (held == mode) return mode;
  Write(commands_.Modes[mode]);
  return mode;
}

double SScpiGenerator::ReadFrequency(int32_t channel) {
  if (!commands_.QueryFrequency) return SSignalGenerator::ReadFrequency(channel);
  return QueryNumber(commands_.QueryFrequency);
}

double SScpiGenerator::ReadPower(int32_t channel) {
  if (!commands_.QueryPower) return SSignalGenerator::ReadPower(channel);
  return QueryNumber(commands_.QueryPower);
}

bool SScpiGenerator::ReadOutput(int32_t channel) {
  if (!commands_.QueryOutput) return SSignalGenerator::ReadOutput(channel);
  return ParseOutputReply(Query(commands_.QueryOutput));
}

uint8_t SScpiGenerator::ReadFrequencyMode() {
  if (!commands_.QueryMode) return kModeFixed;
  return ParseFrequencyModeReply(Query(commands_.QueryMode));
}

void SScpiGenerator::ReadBackSettings() {
  std::vector<int32_t> first;
  auto store = [&](int32_t kind, double value) {
    ListPropertiesOfKind(kind, first);
    if (!first.empty() && !std::isnan(value)) GetProperty(first.front())->SetValue(value);
  };
  store(kKindFrequency, ReadFrequency(0));
  store(kKindPower, ReadPower(0));
  store(kKindFreqMode, ReadFrequencyMode());
  store(kKindOutput, ReadOutput(0) ? 1.0 : 0.0);
}

// ------------------------------------------------------------------ ESG

SESGxx::SESGxx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SScpiGenerator(name, ini, registry, kESG) {
  ReadConfigKey(ini, kRangeSwitchDelayKey, kRangeSwitchDelayDefault);
  BuildProperties(1, kESGChannels);
}

SESGxx::~SESGxx() { SESGxx::Close(); }

SConfigKey* SESGxx::DefineConfigKey(std::string_view name, std::string_view value,
                                    std::string_view help) {
  if (SConfigKey* key = SSignalGenerator::DefineConfigKey(name, value, help)) return key;
  if (SameText(name, kRangeSwitchDelayKey)) {
    const double delay = static_cast<double>(ParseValueWithUnitOr(value, "s", 1.0L));
    rangeSwitchDelay_ = std::clamp(delay, 0.0, kMaxRangeSwitchDelay);
    return SDevice::DefineConfigKey(name, FormatWithPrefix(rangeSwitchDelay_, "s", 1, -3, true),
                                    kRangeSwitchDelayHelp);
  }
  return DefineSessionKey(name, value);
}

void SESGxx::LoadSettings(SIniFileEx* ini) {
  if (!OpenSession(ini)) return;
  Write(kClear);
  SetIdentity(std::string(Trim(Query(kIdentify), " \r\n")));
  ReadBackSettings();
  SetState(kStateIdle);
  SDevice::LoadSettings(ini);
}

void SESGxx::Close() {
  if (Session()) Write(Commands().OutputOff);
  SScpiGenerator::Close();
}

bool SESGxx::SetModulation(int32_t channel, bool on) {
  if (channel == 0 && Write(on ? kPulseOn : kPulseOff)) Write(kPulseSource);
  return on;
}

void SESGxx::AfterFrequencyChange(double from, double to) {
  const bool crosses = std::any_of(std::begin(kRangeBoundaries), std::end(kRangeBoundaries),
                                   [&](double b) { return (from >= b) != (to >= b); });
  if (!crosses) return;
  SMailBox::Printf(ServerLog, GetName(), mlWarning,
                   "Attention. Switching the ranges. Waiting time %5.1lfs.", rangeSwitchDelay_);
  SettleWait(std::chrono::milliseconds(static_cast<int64_t>(rangeSwitchDelay_ * 1000)));
}

// ------------------------------------------------------------------ SMR

SRS_SMR::SRS_SMR(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SScpiGenerator(name, ini, registry, kSMR) {
  BuildProperties(1, {});
}

SRS_SMR::~SRS_SMR() { SRS_SMR::Close(); }

void SRS_SMR::LoadSettings(SIniFileEx* ini) {
  if (!OpenSession(ini)) return;
  Write(kClear);
  SetIdentity(std::string(Trim(Query(kIdentify), " \r\n")));
  ReadBackSettings();
  SetState(kStateIdle);
  SDevice::LoadSettings(ini);
}

// ------------------------------------------------------------------ SMT

SRS_SMT::SRS_SMT(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SScpiGenerator(name, ini, registry, kSMT) {
  BuildProperties(1, kSMTChannels);
  for (const char* extra : kSMTExtras) {
    SDeviceProp* prop =
        AddProperty("General", extra, "",
                    SPropImage::kAccessRead | SPropImage::kAccessWrite | SPropImage::kAccessSync);
    InitProperty(prop, kKindExtra, prop->GetIndex() - GetBasePropertyCount());
  }
}

SRS_SMT::~SRS_SMT() { SRS_SMT::Close(); }

void SRS_SMT::LoadSettings(SIniFileEx* ini) {
  if (!OpenSession(ini)) return;
  SetState(kStateIdle);
  Write(kClear);
  Write(kReset);
  SetIdentity(std::string(Trim(Query(kIdentify), " \r\n")));
  SDevice::LoadSettings(ini);
}

void SRS_SMT::InitProperty(SDeviceProp* prop, int32_t kind, int32_t channel) {
  SScpiGenerator::InitProperty(prop, kind, channel);
  if (kind == kKindModDepth) {
    if (channel == 0) ApplyRange(*prop, kSMTAMDepth);
    if (channel == 1 || channel == 2) ApplyRange(*prop, kSMTFMDeviation);
    if (channel == 3 || channel == 4) ApplyRange(*prop, kSMTPhMDeviation);
  }
  if (kind == kKindSource) ReplaceListItems(*prop, kSMTSourceItems);
  if (kind == kKindExtra)
    for (const char* item : kSMTCouplings) prop->AddListItem(item);
}

bool SRS_SMT::SetModulation(int32_t channel, bool on) {
  if (InChannels(channel, std::size(kSMTModulationOn)))
    Write(on ? kSMTModulationOn[channel] : kSMTModulationOff[channel]);
  return on;
}

double SRS_SMT::SetModulationDepth(int32_t channel, double depth) {
  // Only the FM deviations are sent; AM depth and PhM deviations are kept.
  if (channel == 1 || channel == 2)
    Write(":FM" + std::to_string(channel) + " " + FormatWithPrefix(depth, "Hz", 1, 0, true));
  return depth;
}

double SRS_SMT::SetModulationFrequency(int32_t /*channel*/, double hz) { return hz; }

int32_t SRS_SMT::SetModulationSource(int32_t channel, int32_t index) {
  return SetFMSource(channel, index);
}

int32_t SRS_SMT::SetFMSource(int32_t channel, int32_t index) {
  if (channel != 1 && channel != 2) return index;
  const std::string path = ":FM" + std::to_string(channel);
  switch (index) {
    case kFMInt1:
    case kFMInt2:
      if (Write(path + ":SOUR INT"))
        Write(path + ":INT:FREQ " + FormatWithPrefix(kSMTInternalFMFrequency, "Hz", 1, 0, true));
      break;
    case kFMExt1: Write(path + ":SOUR EXT1"); break;
    case kFMExt2: Write(path + ":SOUR EXT2"); break;
    default: break;
  }
  return index;
}

double SRS_SMT::SetExtraProperty(int32_t extra, double value) {
  const bool dc = value > 0.5;
  if (extra == kExtCpl1) Write(dc ? ":FM:EXT1:COUP DC" : ":FM:EXT1:COUP AC");
  if (extra == kExtCpl2) Write(dc ? ":FM:EXT2:COUP DC" : ":FM:EXT2:COUP AC");
  return dc ? 1.0 : 0.0;
}

// ------------------------------------------------------------------ SMX

SRS_SMX::SRS_SMX(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SScpiGenerator(name, ini, registry, kSMX) {
  BuildProperties(1, {});
}

SRS_SMX::~SRS_SMX() { SRS_SMX::Close(); }

void SRS_SMX::LoadSettings(SIniFileEx* ini) {
  if (!OpenSession(ini)) return;
  Write(kClear);
  SetIdentity(std::string(Trim(Query(kIdentify), " \r\n")));
  SetState(kStateIdle);
  SDevice::LoadSettings(ini);
}
