/*
 * Drives a family of signal generators with text commands, the differences between models being
 * held in constant tables that the shared base class reads through two references. A set from the
 * framework passes through the rounding, the suppression of small changes and the link, and what
 * it returns is what the property then shows. The last values sent are kept in atomics, marked
 * unknown before each send and stored again once the instrument takes the command. An opening
 * first forgets them, then reads back what the table allows, and then the base replays the user's
 * choices against those readings. Concrete drivers build their properties in their own
 * constructors and add range-switch waits or modulation commands where their model has them.
 */
#include "drivers/sources/scpi_generators.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/mail_box.h"
#include "core/text_utils.h"
#include "core/units.h"
#include "framework/property_rows.h"
#include "framework/text_session.h"

// What a family member sends and asks; "{}" takes the value.
struct SScpiCommands {
  const char* Frequency = nullptr;
  const char* Power = nullptr;
  const char* OutputOn = nullptr;
  const char* OutputOff = nullptr;
  // Modes 0 to 2; none: the instrument has no frequency modes.
  const char* const* Modes = nullptr;
  // The sweep range's commands ("{start}", "{stop}" and "{step}" in Hz),
  // sent in turn while the instrument takes them; none: no sweep range.
  std::span<const SCommandRow> Sweep = {};
  // Read-backs; none: the base's.
  const char* QueryFrequency = nullptr;
  // Besides being sent, this pointer and QueryFrequency decide HasReadBack, and through it whether
  // the base lets the property be read at a point.
  const char* QueryPower = nullptr;
  const char* QueryOutput = nullptr;
  const char* QueryMode = nullptr;
};

// A family member: its ranges, how it writes values, its opening and its commands.
struct SScpiCommandSet {
  const char* Description = "";
  const char* Version = "";
  SSignalGenerator::SOpening Opening{};
  // Frequency, power, mode and output read into the properties after the identity.
  bool ReadBack = false;
  SValueRange FrequencyRange{};
  SValueRange PowerRange{};
  // Values with a unit and SI prefix ("1.5 GHz") instead of a plain number.
  bool PrefixedValues = false;
  // The output command is sent even when the property already shows it.
  bool OutputAlwaysSent = false;
  // Must point to a table: the constructor dereferences it without a test. Both tables are held by
  // reference, so they have to outlive the device, which the namespace-scope constants do.
  const SScpiCommands* Commands = nullptr;
};

namespace {

// ------------------------------------------------------------------ tables

constexpr const char* kScpiIdentify = "*IDN?";
constexpr SCommandRow kScpiGeneratorsClear[] = {{.Command = "*CLS"}};
// *RST puts the instrument back to its reset settings at every opening, so a value sent before it
// no longer holds; ForgetSent makes sure such a value is not suppressed as unchanged.
constexpr SCommandRow kScpiClearAndReset[] = {{.Command = "*CLS"}, {.Command = "*RST"}};
// The ESG's RF output goes off before its session goes.
constexpr SCommandRow kESGClosing[] = {{.Command = ":OUTP:STAT OFF"}};

// Indexed directly by the frequency mode, so the order has to stay fixed, sweep, list, the same as
// the property's list items. SetFrequencyMode turns away larger numbers before it indexes.
constexpr const char* kScpiModes[] = {":FREQ:MODE CW", ":FREQ:MODE SWE", ":FREQ:MODE LIST"};
// The conditions of a sweep with a step above 0 and of one without.
constexpr uint32_t kScpiStepped = 1;
// The two conditions are separate bits, and SetSweepRange passes exactly one of them, so one of
// the two rows below goes out for a given sweep.
constexpr uint32_t kScpiUnstepped = 2;
constexpr SCommandRow kScpiSweep[] = {
    {.Command = ":FREQ:START {start}; :FREQ:STOP {stop}", .When = kScpiUnstepped},
    {.Command = ":FREQ:START {start}; :FREQ:STOP {stop}; :FREQ:STEP {step}", .When = kScpiStepped},
};
// The SMT takes no step.
constexpr SCommandRow kSMTSweep[] = {{.Command = ":FREQ:STAR {start}"},
                                     {.Command = ":FREQ:STOP {stop}"}};

// What the identity of each R&S generator names: another model (an SMR
// where an SMT is configured) or another maker's instrument is refused.
constexpr const char* kSMRModels[] = {"SMR"};
constexpr const char* kSMTModels[] = {"SMT"};
constexpr const char* kSMXModels[] = {"SMX"};

// Compared strictly: a change of 999 Hz is held back, one of exactly 1000 Hz is sent. The notice
// text below repeats this number and has to change with it.
constexpr double kScpiFrequencyThreshold = 1000.0;  // Hz
constexpr double kScpiPowerThreshold = 0.1;         // dB
// The thresholds as a notice names them.
constexpr const char* kScpiFrequencyThresholdText = "1 kHz";
constexpr const char* kScpiPowerThresholdText = "0.1 dB";
// The last digit a value with a unit is written to: whole hertz, tenths of a dB.
constexpr int kScpiFrequencyDigits = 0;
// A power of ten, not a count of decimals: -1 means steps of 0.1 dB, 0 would mean whole dB.
constexpr int kScpiPowerDigits = -1;

// Runs from 1 GHz to 4 GHz, so the base gives the sweep span property of a generator using it a
// maximum of 4e9 - 1e9 = 3e9 Hz.
constexpr SValueRange kScpiGHzRange = {1e9, 4e9, 1e6, 1000, 3};

// The ESG and the SMR: SCPI with read-backs and a one-command sweep range.
constexpr SScpiCommands kScpiWithReadBack = {
    .Frequency = ":FREQ:CW {}",
    .Power = ":POW {}",
    .OutputOn = ":OUTP:STAT ON",
    .OutputOff = ":OUTP:STAT OFF",
    .Modes = kScpiModes,
    .Sweep = kScpiSweep,
    .QueryFrequency = ":FREQ:CW?",
    .QueryPower = ":POW?",
    .QueryOutput = ":OUTP:STAT?",
    .QueryMode = ":FREQ:MODE?",
};
// Has no queries, so ReadFrequency and ReadPower give kNoReading and the properties show what was
// set rather than what was measured.
constexpr SScpiCommands kSMTCommands = {
    .Frequency = ":FREQ {}",
    .Power = ":POW {}",
    .OutputOn = ":OUTP:STAT ON",
    .OutputOff = ":OUTP:STAT OFF",
    .Modes = kScpiModes,
    .Sweep = kSMTSweep,
};
// Without modes, sweep rows and queries each of those operations falls through to the base: the
// mode stays fixed, a sweep range is ignored and nothing is read. Numbers go out plain, so 1e9 Hz
// becomes "RF 1e+09" and -10 dBm becomes "L-10".
constexpr SScpiCommands kSMXCommands = {
    .Frequency = "RF {}", .Power = "L{}", .OutputOn = "L:ON", .OutputOff = "L:OFF"};

constexpr SScpiCommandSet kESG = {
    .Description = "Agilent signal generator.",
    .Version = "1.1.5.40 beta",
    .Opening = {.Commands = kScpiGeneratorsClear,
                .Identify = kScpiIdentify,
                .Closing = kESGClosing},
    .ReadBack = true,
    .FrequencyRange = kScpiGHzRange,
    .PowerRange = {-50, 20, 1, 0.1, -1},
    .OutputAlwaysSent = true,
    .Commands = &kScpiWithReadBack,
};
constexpr SScpiCommandSet kSMR = {
    .Description = "Rohde&Schwarz microwave signal generator.",
    .Version = "1.1.5.40 beta",
    .Opening = {.Commands = kScpiGeneratorsClear, .Identify = kScpiIdentify, .Models = kSMRModels},
    .ReadBack = true,
    .FrequencyRange = kScpiGHzRange,
    .PowerRange = {-30, 25, 1, 0.1, -1},
    .Commands = &kScpiWithReadBack,
};
// PrefixedValues is what switches on rounding in SentValue and, with it, the notice of SayRounded;
// the tables that leave it false send the value unrounded.
constexpr SScpiCommandSet kSMT = {
    .Description = "Rohde&Schwarz SMT02 100 kHz...1000MHz signal generator.",
    .Version = "0.8",
    .Opening = {.Commands = kScpiClearAndReset, .Identify = kScpiIdentify, .Models = kSMTModels},
    .FrequencyRange = {5000, 1.5e9, 10000, 1000, 3},
    .PowerRange = {-130, 25, 1, 0.1, -1},
    .PrefixedValues = true,
    .Commands = &kSMTCommands,
};
constexpr SScpiCommandSet kSMX = {
    .Description = "Rohde&Schwarz SMX 100 kHz...1000MHz signal generator.",
    .Version = "1.1.5.40",
    .Opening = {.Commands = kScpiGeneratorsClear, .Identify = kScpiIdentify, .Models = kSMXModels},
    .FrequencyRange = kScpiGHzRange,
    .PowerRange = {-30, 25, 1, 0.1, -1},
    .Commands = &kSMXCommands,
};

// Channel tables.
constexpr SSignalGenerator::SChannelSpec kESGChannels[] = {
    {"Pulse Ext", SSignalGenerator::kModPulse}};
// The position in this table is the channel number that kSMTRows matches on. FM1 and FM2 must also
// stay at 1 and 2, because SetFMSource writes the channel number into the command as the path.
constexpr SSignalGenerator::SChannelSpec kSMTChannels[] = {
    {"AM", SSignalGenerator::kModAM},
    {"FM1", SSignalGenerator::kModFM | SSignalGenerator::kModSource},
    {"FM2", SSignalGenerator::kModFM | SSignalGenerator::kModSource},
    {"PhM1", SSignalGenerator::kModPhM},
    {"PhM2", SSignalGenerator::kModPhM},
    {"Pulse", SSignalGenerator::kModPulse}};

using G = SSignalGenerator;
std::string ScpiOnOffText(double on) { return on > 0.5 ? "ON" : "OFF"; }

// ESG: the range switch, and the pulse modulation (channel 0) followed by
// its source.
constexpr double kESGRangeBoundaries[] = {400e3, 25e6, 250e6};
// Passed straight to RowCommand by SetModulation and not registered with SetCommandRows, because a
// second command has to follow it.
constexpr SPropertyRow kESGPulse = {.Set = ":PULM:STAT {}", .Format = ScpiOnOffText};
constexpr const char* kESGPulseSource = ":PULM:SOUR EXT2";

// SMT: what is sent for the modulation properties and the external
// couplings; the AM depth and the PhM deviations are only kept.
std::string ScpiCoupling(double dc) { return dc > 0.5 ? "DC" : "AC"; }
std::string ScpiPrefixedHz(double hz) { return FormatWithPrefix(hz, "Hz", 1, 0, true); }
// What ScpiPrefixedHz writes: whole hertz.
double ScpiWholeHz(double hz) { return std::round(hz) + 0.0; }
// Depth of an FM channel is a deviation in hertz, here 0 to 2 MHz, not a percentage as for AM.
constexpr SValueRange kSMTFMDeviation = {0, 2e6, 1000, 1, 0};
constexpr SValueRange kSMTPhMDeviation = {-360, 360, 1, 0.1, -1};
// RunSet looks here before it calls any virtual setter, so a kind and channel with a row bypasses
// SetModulation and its like. The FM source has no row and therefore reaches SetModulationSource.
// A row without .Set only supplies a range and keeps the value.
constexpr SPropertyRow kSMTRows[] = {
    {.Kind = G::kKindModulation,
     .Channel = 0,
     .Set = ":AM:STAT {}",
     .Quantize = G::OnOff,
     .Format = ScpiOnOffText},
    {.Kind = G::kKindModulation,
     .Channel = 1,
     .Set = ":FM1:STAT {}",
     .Quantize = G::OnOff,
     .Format = ScpiOnOffText},
    {.Kind = G::kKindModulation,
     .Channel = 2,
     .Set = ":FM2:STAT {}",
     .Quantize = G::OnOff,
     .Format = ScpiOnOffText},
    {.Kind = G::kKindModulation,
     .Channel = 3,
     .Set = ":PM1:STAT {}",
     .Quantize = G::OnOff,
     .Format = ScpiOnOffText},
    {.Kind = G::kKindModulation,
     .Channel = 4,
     .Set = ":PM2:STAT {}",
     .Quantize = G::OnOff,
     .Format = ScpiOnOffText},
    {.Kind = G::kKindModulation,
     .Channel = 5,
     .Set = ":PULM:STAT {}",
     .Quantize = G::OnOff,
     .Format = ScpiOnOffText},
    {.Kind = G::kKindModDepth, .Channel = 0, .Range = {0, 100, 1, 0.1, -1}},
    {.Kind = G::kKindModDepth,
     .Channel = 1,
     .Set = ":FM1 {}",
     .Range = kSMTFMDeviation,
     .Quantize = ScpiWholeHz,
     .Format = ScpiPrefixedHz},
    {.Kind = G::kKindModDepth,
     .Channel = 2,
     .Set = ":FM2 {}",
     .Range = kSMTFMDeviation,
     .Quantize = ScpiWholeHz,
     .Format = ScpiPrefixedHz},
    {.Kind = G::kKindModDepth, .Channel = 3, .LastChannel = 4, .Range = kSMTPhMDeviation},
    {.Kind = G::kKindExtra,
     .Channel = 0,
     .Set = ":FM:EXT1:COUP {}",
     .Quantize = G::OnOff,
     .Format = ScpiCoupling},
    {.Kind = G::kKindExtra,
     .Channel = 1,
     .Set = ":FM:EXT2:COUP {}",
     .Quantize = G::OnOff,
     .Format = ScpiCoupling},
};
// Replaces the base's two-item list. The item number is the index into kSMTFMSources, so both need
// the same length and order.
constexpr const char* kSMTSourceItems[] = {"Int 1", "Int 2", "Ext 1", "Ext 2"};
constexpr const char* kSMTCouplings[] = {"AC", "DC"};
// The external couplings, after the base properties.
constexpr SPropertyRow kSMTExtras[] = {{.Name = "ExtCpl1", .Options = kSMTCouplings},
                                       {.Name = "ExtCpl2", .Options = kSMTCouplings}};
constexpr double kSMTInternalFMFrequency = 1000.0;  // Hz
// The sources of an FM path ("{path}": 1 or 2) by option (internal
// generator 1 or 2, external input 1 or 2): an internal one is followed by
// the generator's frequency, once the instrument took the source.
constexpr SCommandRow kSMTInternalFM[] = {{.Command = ":FM{path}:SOUR INT"},
                                          {.Command = ":FM{path}:INT:FREQ {frequency}"}};
constexpr SCommandRow kSMTExternalFM1[] = {{.Command = ":FM{path}:SOUR EXT1"}};
constexpr SCommandRow kSMTExternalFM2[] = {{.Command = ":FM{path}:SOUR EXT2"}};
constexpr std::span<const SCommandRow> kSMTFMSources[] = {kSMTInternalFM, kSMTInternalFM,
                                                          kSMTExternalFM1, kSMTExternalFM2};

}  // namespace

// ------------------------------------------------------------------ family

SScpiGenerator::SScpiGenerator(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry,
                               const SScpiCommandSet& commands)
    : SSignalGenerator(name, ini, registry),
      commands_(commands),
      sent_(*commands.Commands),
      lastFrequency_(kNoReading),
      lastPower_(kNoReading),
      roundedSaid_(kNoReading) {
  // The properties are not built here: during this constructor a virtual InitProperty would not
  // reach the override of a derived class, so each concrete driver calls BuildProperties itself.
  SetDescription(commands.Description);
  SetVersion(commands.Version);
  SetOpening(commands.Opening);
}

// Closes nothing itself; the destructors of the concrete drivers call Close while their own part
// of the object still exists.
SScpiGenerator::~SScpiGenerator() = default;

// The family range is applied after the base's work and therefore wins over a range from a command
// row. The base creates the frequency property before the sweep span, so the span's maximum is
// already derived from this range: for the SMT 1.5e9 - 5000 = 1499995000 Hz.
void SScpiGenerator::InitProperty(SDeviceProp* prop, int32_t kind, int32_t channel) {
  SSignalGenerator::InitProperty(prop, kind, channel);
  if (kind == kKindFrequency) ApplyRange(*prop, commands_.FrequencyRange);
  if (kind == kKindPower) ApplyRange(*prop, commands_.PowerRange);
}

// Expects a value already passed through SentValue when it is one that will be remembered.
// Unprefixed numbers survive a round trip: 2e9 is written "2e+09", while 1234567890, which six
// digits cannot hold, is written in full.
std::string SScpiGenerator::NumberText(double value, std::string_view unit, int digits) const {
  if (!commands_.PrefixedValues) return FormatRoundTrip(value);
  // Powers in dBm take no prefix ("500 mdBm" is no power).
  return FormatWithPrefix(value, unit, unit == "dBm" ? 2 : 1, digits, true);
}

double SScpiGenerator::SentValue(double value, int digits) const {
  if (!commands_.PrefixedValues) return value;
  // Divided by a whole power of ten, so that -12.6 is the double nearest it.
  // + 0.0: a power rounded to -0 is written as 0.
  if (digits < 0) {
    // With digits -1 the scale is 10: -12.64 becomes -126.4, rounds to -126 and returns as -12.6.
    // Multiplying by 0.1 instead could land on a neighbouring double, and the shown value would
    // carry stray digits.
    const double scale = std::pow(10.0, -digits);
    return std::round(value * scale) / scale + 0.0;
  }
  const double step = std::pow(10.0, digits);
  return std::round(value / step) * step + 0.0;
}

// Unknown is NaN for the values and -1 for the switches, neither of which can equal a request, so
// the next set of each goes out. roundedSaid_ is left alone, so a rounding notice is not repeated
// just because the session was reopened.
void SScpiGenerator::ForgetSent() {
  lastFrequency_.store(kNoReading);
  lastPower_.store(kNoReading);
  lastOutput_.store(-1);
  lastMode_.store(-1);
  keptSaid_.store(false);
}

// Forgetting has to come first: the base call reads the settings back into these same fields and
// then replays the chosen values against them. Done afterwards, it would wipe those readings.
bool SScpiGenerator::Opened(bool again) {
  ForgetSent();
  return SSignalGenerator::Opened(again);
}

namespace {

// A value as a message names it: plain digits, shortest, no exponent.
std::string ScpiShownNumber(double value) {
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest ones need more than 300 after it. The buffer has room for both.
  char text[400];
  const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return std::string(text, r.ptr);
}

}  // namespace

double SScpiGenerator::KeptBelowStep(std::string_view what, double asked, double last,
                                     std::string_view unit, std::string_view threshold) {
  // The exchange lets one notice through until a frequency or power is really sent and clears the
  // flag. The flag is shared, so a power sent also allows a new frequency notice. Asking for
  // exactly the last value says nothing.
  if (asked != last && !keptSaid_.exchange(true))
    SMailBox::Print(ServerLog, GetName(), mlNotice,
                    std::string(what) + " " + ScpiShownNumber(asked) + " " + std::string(unit) +
                        " differs by less than " + std::string(threshold) + " from the " +
                        ScpiShownNumber(last) + " " + std::string(unit) +
                        " it was given: not sent.");
  return last;
}

// roundedSaid_ starts as NaN, which differs from every number, so the first rounded value is
// reported. Frequency and power share it, so a rounded power in between lets the same frequency be
// reported again.
void SScpiGenerator::SayRounded(std::string_view what, double asked, double sent,
                                std::string_view unit) {
  if (asked == sent) return;
  // Every value rounded is said, the same one asked again in a row once.
  if (roundedSaid_.exchange(asked) != asked)
    SMailBox::Print(ServerLog, GetName(), mlNotice,
                    std::string(what) + " " + ScpiShownNumber(asked) + " " + std::string(unit) +
                        " went to the instrument as " + ScpiShownNumber(sent) + " " +
                        std::string(unit) + ", the last digit it takes; that is what is shown.");
}

// Returns the value for the property to show: the rounded one when sent, the previous one when the
// change is too small, or nothing when the command was refused, in which case the caller keeps the
// old value.
std::optional<double> SScpiGenerator::SetFrequency(int32_t channel, double asked) {
  const double hz = SentValue(asked, kScpiFrequencyDigits);
  const double last = lastFrequency_.load();
  // Measured against the value last sent, not the last one asked for, so small steps add up: from
  // 1 GHz, +600 Hz is held back, but a request for +1200 Hz is sent.
  if (!std::isnan(last) && std::fabs(asked - last) < kScpiFrequencyThreshold)
    return KeptBelowStep("Frequency", asked, last, "Hz", kScpiFrequencyThresholdText);
  // When the last value is not known, the property's value stands in for it, and the new one if
  // there is no such property, which then counts as no range change.
  const double from = std::isnan(last) ? HeldValue(kKindFrequency, channel, hz) : last;
  // Cleared before sending: after a refusal the instrument's state is unknown, and a repeat of the
  // same request must not be suppressed.
  lastFrequency_.store(kNoReading);
  if (!Link().Send(STextLink::Fill(sent_.Frequency, {NumberText(hz, "Hz", kScpiFrequencyDigits)})))
    return std::nullopt;
  lastFrequency_.store(hz);
  keptSaid_.store(false);
  SayRounded("Frequency", asked, hz, "Hz");
  // Comes after the value is stored, so a wait cut short still leaves the frequency recorded as
  // sent.
  AfterFrequencyChange(from, hz);
  return hz;
}

void SScpiGenerator::SetSweepRange(int32_t channel, double start, double stop, double step) {
  if (sent_.Sweep.empty()) return SSignalGenerator::SetSweepRange(channel, start, stop, step);
  // A step of 0 or less selects the row without "{step}", so its empty text is not used there.
  // Nothing is returned, so the caller does not learn of a refusal.
  SendCommandRows(Link(), sent_.Sweep,
                  {{"{start}", NumberText(start, "Hz", 0)},
                   {"{stop}", NumberText(stop, "Hz", 0)},
                   {"{step}", step > 0 ? NumberText(step, "Hz", 0) : std::string()}},
                  SCommandRefusal::kStop, step > 0 ? kScpiStepped : kScpiUnstepped);
}

// Follows the same path as SetFrequency: with -10 dBm sent, a request for -10.05 returns -10 and
// sends nothing.
std::optional<double> SScpiGenerator::SetPower(int32_t /*channel*/, double asked) {
  const double dbm = SentValue(asked, kScpiPowerDigits);
  const double last = lastPower_.load();
  if (!std::isnan(last) && std::fabs(asked - last) < kScpiPowerThreshold)
    return KeptBelowStep("Power", asked, last, "dBm", kScpiPowerThresholdText);
  // Not known until the instrument took it.
  lastPower_.store(kNoReading);
  if (!Link().Send(STextLink::Fill(sent_.Power, {NumberText(dbm, "dBm", kScpiPowerDigits)})))
    return std::nullopt;
  lastPower_.store(dbm);
  keptSaid_.store(false);
  SayRounded("Power", asked, dbm, "dBm");
  return dbm;
}

// An output already in the asked state is skipped unless the table demands sending. A refusal
// leaves -1 behind, so the next request goes out whatever it asks for.
std::optional<bool> SScpiGenerator::SetOutput(int32_t /*channel*/, bool on) {
  if (!commands_.OutputAlwaysSent && lastOutput_.load() == (on ? 1 : 0)) return on;
  lastOutput_.store(-1);
  if (!Link().Send(on ? sent_.OutputOn : sent_.OutputOff)) return std::nullopt;
  lastOutput_.store(on ? 1 : 0);
  return on;
}

std::optional<uint8_t> SScpiGenerator::SetFrequencyMode(int32_t channel, uint8_t mode) {
  if (!sent_.Modes) return SSignalGenerator::SetFrequencyMode(channel, mode);
  const double held = std::floor(HeldValue(kKindFreqMode, channel, kModeFixed) + 0.5);
  // The caller passes a byte of up to 255, while the command table has three entries. A larger
  // number sends nothing and returns the mode the property holds, so the display does not change.
  if (mode > kModeList) return static_cast<uint8_t>(std::clamp(held, 0.0, 2.0));
  if (lastMode_.load() == mode) return mode;
  lastMode_.store(-1);
  if (!Link().Send(sent_.Modes[mode])) return std::nullopt;
  lastMode_.store(mode);
  return mode;
}

// Asks the instrument each time and leaves lastFrequency_ untouched; ReadBackSettings is what
// copies a reading there. A reply that holds no number gives kNoReading.
double SScpiGenerator::ReadFrequency(int32_t channel) {
  if (!sent_.QueryFrequency) return SSignalGenerator::ReadFrequency(channel);
  return QueryNumber(sent_.QueryFrequency);
}

bool SScpiGenerator::HasReadBack(int32_t kind) const {
  return kind == kKindFrequency ? sent_.QueryFrequency != nullptr
                                : kind == kKindPower && sent_.QueryPower != nullptr;
}

double SScpiGenerator::ReadPower(int32_t channel) {
  if (!sent_.QueryPower) return SSignalGenerator::ReadPower(channel);
  return QueryNumber(sent_.QueryPower);
}

// A missing reply reads as off, which ReadBackSettings must be able to tell from a real answer, so
// it sends the query itself.
bool SScpiGenerator::ReadOutput(int32_t channel) {
  if (!sent_.QueryOutput) return SSignalGenerator::ReadOutput(channel);
  const std::optional<std::string> reply = Link().Query(sent_.QueryOutput);
  return reply && ParseOutputReply(*reply);
}

uint8_t SScpiGenerator::ReadFrequencyMode() {
  if (!sent_.QueryMode) return kModeFixed;
  const std::optional<std::string> reply = Link().Query(sent_.QueryMode);
  return reply ? ParseFrequencyModeReply(*reply) : uint8_t{kModeFixed};
}

// Runs inside Opened, after ForgetSent and before the user's choices are replayed. A chosen
// frequency within 1 kHz of the reading is then not sent again and shows the reading.
void SScpiGenerator::ReadBackSettings() {
  if (!commands_.ReadBack) return;
  // What it answers is what it holds: a chosen value equal to it is not sent again.
  const double hz = ReadFrequency(0);
  StoreReading(kKindFrequency, hz);
  // A failed reading is NaN here: StoreReading leaves the property as it was, and the last value
  // stays unknown, so the next set is sent.
  lastFrequency_.store(hz);
  const double dbm = ReadPower(0);
  StoreReading(kKindPower, dbm);
  lastPower_.store(dbm);
  const std::optional<std::string> mode =
      sent_.QueryMode ? Link().Query(sent_.QueryMode) : std::nullopt;
  const uint8_t modeRead = mode ? ParseFrequencyModeReply(*mode) : uint8_t{kModeFixed};
  StoreReading(kKindFreqMode, modeRead);
  // Without a reply the property shows fixed, but the last mode stays unknown; otherwise choosing
  // fixed would be skipped on the strength of an answer that was not given. The output below is
  // handled alike.
  if (mode) lastMode_.store(modeRead);
  const std::optional<std::string> output =
      sent_.QueryOutput ? Link().Query(sent_.QueryOutput) : std::nullopt;
  const bool on = output && ParseOutputReply(*output);
  StoreReading(kKindOutput, on ? 1.0 : 0.0);
  if (output) lastOutput_.store(on ? 1 : 0);
}

// ------------------------------------------------------------------ ESG

std::span<const SConfigKeyRow<SESGxx>> SESGxx::KeyRows() {
  // A longer wait than an hour is taken as one.
  static const SConfigKeyRow<SESGxx> kRows[] = {{.Name = "RangeSwitchDelay",
                                                 .Default = "2 s",
                                                 .Help = "Time to wait when\nranges changing, s",
                                                 .Kind = SConfigKeyKind::kNumber,
                                                 .Target = &SESGxx::rangeSwitchDelay_,
                                                 .Unit = "s",
                                                 .FallBackNumber = 1.0,
                                                 .FormatMode = 1,
                                                 .FormatDigits = -3,
                                                 .Lowest = 0,
                                                 .Highest = 3600}};
  return kRows;
}

SESGxx::SESGxx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SScpiGenerator(name, ini, registry, kESG) {
  // Has to happen in this constructor: rangeSwitchDelay_ gets its initial 1.0 after the base
  // constructor finishes, which would overwrite anything read earlier.
  ReadTableKeys(*this, KeyRows(), ini);
  BuildProperties(1, kESGChannels);
}

SESGxx::~SESGxx() { SESGxx::Close(); }

SConfigKey* SESGxx::DefineConfigKey(std::string_view name, std::string_view value,
                                    std::string_view help) {
  if (SConfigKey* key = DefineTableKey(*this, KeyRows(), name, value)) return key;
  return SScpiGenerator::DefineConfigKey(name, value, help);
}

// The source command is sent after switching off as well as on. If either command is refused the
// property keeps its old value; a channel other than 0 sends nothing and is taken as asked.
std::optional<bool> SESGxx::SetModulation(int32_t channel, bool on) {
  // The source follows only a switch the instrument took.
  if (channel == 0 &&
      !(Link().Send(RowCommand(kESGPulse, on ? 1.0 : 0.0)) && Link().Send(kESGPulseSource)))
    return std::nullopt;
  return on;
}

void SESGxx::AfterFrequencyChange(double from, double to) {
  // A boundary belongs to the range above it: going from 20 MHz to 25 MHz crosses, 25 MHz to 30
  // MHz does not. A NaN start compares as below all three, so any target from 400 kHz up waits.
  const bool crosses = std::any_of(std::begin(kESGRangeBoundaries), std::end(kESGRangeBoundaries),
                                   [&](double b) { return (from >= b) != (to >= b); });
  if (!crosses) return;
  SMailBox::Printf(ServerLog, GetName(), mlWarning,
                   "Attention. Switching the ranges. Waiting time %5.1lfs.", rangeSwitchDelay_);
  // Fractions of a millisecond are cut off: 2.5 s waits 2500 ms. The wait ends early when the
  // device is being deleted and is skipped for a discarded command; the frequency counts as set
  // either way.
  SettleWait(std::chrono::milliseconds(static_cast<int64_t>(rangeSwitchDelay_ * 1000)));
}

// ------------------------------------------------------------------ SMR

SRS_SMR::SRS_SMR(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SScpiGenerator(name, ini, registry, kSMR) {
  BuildProperties(1, {});
}

SRS_SMR::~SRS_SMR() { SRS_SMR::Close(); }

// ------------------------------------------------------------------ SMT

SRS_SMT::SRS_SMT(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SScpiGenerator(name, ini, registry, kSMT) {
  // Must precede BuildProperties, since the base's InitProperty takes the deviation and depth
  // ranges from these rows while the properties are created.
  SetCommandRows(kSMTRows);
  BuildProperties(1, kSMTChannels);
  // Must follow BuildProperties, which clears all properties and fixes the base count. Subtracting
  // that count numbers the extras 0 and 1, the channels their kKindExtra rows are found by when a
  // command arrives.
  for (const SPropertyRow& extra : kSMTExtras) {
    SDeviceProp* prop = AddRowProperty(
        *this, "General", extra,
        SPropImage::kAccessRead | SPropImage::kAccessWrite | SPropImage::kAccessSync);
    InitProperty(prop, kKindExtra, prop->GetIndex() - GetBasePropertyCount());
  }
}

SRS_SMT::~SRS_SMT() { SRS_SMT::Close(); }

void SRS_SMT::InitProperty(SDeviceProp* prop, int32_t kind, int32_t channel) {
  SScpiGenerator::InitProperty(prop, kind, channel);
  // The base has already added "Int" and "Ext" by the time this is called, so the list is replaced
  // rather than extended.
  if (kind == kKindSource) ReplaceListOptions(*prop, kSMTSourceItems);
}

std::optional<int32_t> SRS_SMT::SetModulationSource(int32_t channel, int32_t index) {
  return SetFMSource(channel, index);
}

std::optional<int32_t> SRS_SMT::SetFMSource(int32_t channel, int32_t index) {
  // Outside the two FM paths or the four sources nothing is sent, yet the index is returned as
  // accepted and the property will store it.
  if ((channel != 1 && channel != 2) || index < 0 || index >= std::ssize(kSMTFMSources))
    return index;
  // Channel 2 with option 0 sends ":FM2:SOUR INT" and then the 1000 Hz generator frequency;
  // channel 1 with option 3 sends the single command ":FM1:SOUR EXT2". A refusal makes the
  // property keep its previous source.
  if (!SendCommandRows(Link(), kSMTFMSources[index],
                       {{"{path}", std::to_string(channel)},
                        {"{frequency}", ScpiPrefixedHz(kSMTInternalFMFrequency)}},
                       SCommandRefusal::kStop))
    return std::nullopt;
  return index;
}

// ------------------------------------------------------------------ SMX

SRS_SMX::SRS_SMX(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SScpiGenerator(name, ini, registry, kSMX) {
  BuildProperties(1, {});
}

SRS_SMX::~SRS_SMX() { SRS_SMX::Close(); }
