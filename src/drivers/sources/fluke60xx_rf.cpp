/*
 * Describes an RF generator to the shared SSignalGenerator class, mostly as data. The constructor
 * hands over the opening commands, the channels and a table that pairs each property with its
 * command, range and text format; the base class works from these. Only reading back has code of
 * its own: the two queries go through the link, and their replies are parsed by ParseFlukeReply,
 * which separates an unreadable reply from a real zero.
 */
#include "drivers/sources/fluke60xx_rf.h"

#include <cmath>
#include <limits>

#include "core/text_utils.h"
#include "core/units.h"

namespace {

// ------------------------------------------------------------------ tables

constexpr const char* kFluke60xxRfDescription = "Fluke/Giga-tronics 6080A & 6082A RD source.";
constexpr const char* kFluke60xxRfVersion = "1.1.5.40";

using G = SSignalGenerator;
// The position is the channel number used in kFluke60xxRfRows: 0 to 2 are AM, 3 to 5 FM, 6 PhM, 7
// and 8 pulse. Inserting or moving an entry means renumbering the rows.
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

// The IEEE 488.2 common command that clears the status registers and the error queue; it does not
// change the output settings.
constexpr SCommandRow kClear[] = {{.Command = "*CLS"}};
constexpr G::SOpening kFluke60xxRfOpening = {.Commands = kClear, .Identify = "*IDN?"};
constexpr const char* kQueryFrequency = "FREQ?";
constexpr const char* kQueryAmplitude = "AMPL?";
constexpr const char* kHz = "HZ";
constexpr const char* kDBm = "DBM";

// Values with their units: an SI prefix, one blank; powers without a prefix.
std::string Hertz(double hz) { return FormatWithPrefix(hz, kHz, 1, 0, true); }
std::string Percent(double percent) { return FormatWithPrefix(percent, "%", 1, 0, true); }
std::string Seconds(double s) { return FormatWithPrefix(s, "S", 1, -9, true); }
std::string DBm(double dbm) { return FormatWithPrefix(dbm, kDBm, 2, -1, true); }

// Shared by the FM deviation and by the modulation frequencies of channels 2, 5 and 8, so a change
// here moves all of them.
constexpr SValueRange kHzRange = {0, 2e6, 1000, 100, -1};

// What is sent for each property. The PhM deviation and the internal pulse
// frequency have no command: they are only kept.
constexpr SPropertyRow kFluke60xxRfRows[] = {
    {.Kind = G::kKindFrequency,
     .Set = "FREQ {}",
     .Range = {500, 2.2e9, 10000, 1000, 0},
     .Format = Hertz},
    {.Kind = G::kKindPower, .Set = "AMPL {}", .Range = {-50, 20, 1, 0.1, -1}, .Format = DBm},
    {.Kind = G::kKindOutput, .Set = "RFOUT {}", .Quantize = G::OnOff},
    {.Kind = G::kKindModulation, .Channel = 0, .Set = "EXTAC_AM {}", .Quantize = G::OnOff},
    {.Kind = G::kKindModulation, .Channel = 1, .Set = "EXTDC_AM {}", .Quantize = G::OnOff},
    {.Kind = G::kKindModulation, .Channel = 2, .Set = "INT_AM {}", .Quantize = G::OnOff},
    {.Kind = G::kKindModulation, .Channel = 3, .Set = "EXTAC_FM {}", .Quantize = G::OnOff},
    {.Kind = G::kKindModulation, .Channel = 4, .Set = "EXTDC_FM {}", .Quantize = G::OnOff},
    {.Kind = G::kKindModulation, .Channel = 5, .Set = "INT_FM {}", .Quantize = G::OnOff},
    {.Kind = G::kKindModulation, .Channel = 6, .Set = "HIRATEPM {}", .Quantize = G::OnOff},
    {.Kind = G::kKindModulation, .Channel = 7, .Set = "EXT_PULSE {}", .Quantize = G::OnOff},
    {.Kind = G::kKindModulation, .Channel = 8, .Set = "INT_PULSE {}", .Quantize = G::OnOff},
    {.Kind = G::kKindModDepth,
     .Channel = 0,
     .LastChannel = 2,
     .Set = "AM {}",
     .Range = {0, 100, 1, 0.1, -1},
     .Format = Percent},
    {.Kind = G::kKindModDepth,
     .Channel = 3,
     .LastChannel = 5,
     .Set = "FM {}",
     .Range = kHzRange,
     .Format = Hertz},
    {.Kind = G::kKindModDepth, .Channel = 6},
    {.Kind = G::kKindModFrequency,
     .Channel = 2,
     .Set = "MODF {}",
     .Range = kHzRange,
     .Format = Hertz},
    {.Kind = G::kKindModFrequency,
     .Channel = 5,
     .Set = "MODF {}",
     .Range = kHzRange,
     .Format = Hertz},
    {.Kind = G::kKindModFrequency, .Channel = 8, .Range = kHzRange},
    {.Kind = G::kKindPulseLength,
     .Channel = 8,
     .Set = "PULSE_WIDTH {}",
     .Range = {0, 1, 1e-6, 0.001, -9},
     .Format = Seconds},
};

}  // namespace

// Turns "100,HZ" into "100 HZ" and reads 100 with the unit given. Only the first comma is
// replaced.
std::optional<double> ParseFlukeReply(std::string_view reply, std::string_view unit) {
  std::string text(Trim(reply, " \t\r\n"));
  if (const std::size_t comma = text.find(','); comma != std::string::npos) text[comma] = ' ';
  // NaN as the fallback marks a failed parse; a fallback of 0 could not be told from a genuine
  // reply of 0 dBm.
  const long double v =
      ParseValueWithUnitOr(text, unit, std::numeric_limits<long double>::quiet_NaN());
  if (std::isnan(v)) return std::nullopt;
  return static_cast<double>(v);
}

SFluke60xxRF::SFluke60xxRF(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SSignalGenerator(name, ini, registry) {
  // The tables passed here are constants with static storage, so they outlive the device whether
  // the base class copies them or refers to them.
  SetDescription(kFluke60xxRfDescription);
  SetVersion(kFluke60xxRfVersion);
  SetOpening(kFluke60xxRfOpening);
  SetCommandRows(kFluke60xxRfRows);
  BuildProperties(1, kChannels);
}

// The qualified name fixes the call to this class's Close; a destructor does not dispatch to a
// further derived class.
SFluke60xxRF::~SFluke60xxRF() { SFluke60xxRF::Close(); }

// Walks the command table and sends each of the nine modulation switches its command with 0,
// whatever the properties hold. The results of the sends are ignored, so one failure stops neither
// the other switches nor the base read-back.
void SFluke60xxRF::ReadBackSettings() {
  // The on/off properties are not changed by this.
  for (const SPropertyRow& row : kFluke60xxRfRows)
    if (row.Kind == kKindModulation) Link().Send(RowCommand(row, 0));
  SSignalGenerator::ReadBackSettings();
}

// The channel is ignored, as the query names none. No reply and an unreadable one both end as
// kNoReading, so callers must test for that value before using the result as a frequency.
double SFluke60xxRF::ReadFrequency(int32_t /*channel*/) {
  return Link()
      .QueryNumber(kQueryFrequency, [](std::string_view r) { return ParseFlukeReply(r, kHz); })
      .value_or(kNoReading);
}

// Works like ReadFrequency, with the reply read in dBm.
double SFluke60xxRF::ReadPower(int32_t /*channel*/) {
  return Link()
      .QueryNumber(kQueryAmplitude, [](std::string_view r) { return ParseFlukeReply(r, kDBm); })
      .value_or(kNoReading);
}
