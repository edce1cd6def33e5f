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

constexpr const char* kClear[] = {"*CLS"};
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

constexpr SValueRange kHzRange = {0, 2e6, 1000, 100, -1};

// What is sent for each property. The PhM deviation and the internal pulse
// frequency have no command: they are only kept.
constexpr G::SCommandRow kFluke60xxRfRows[] = {
    {.Kind = G::kKindFrequency,
     .Row = {.Set = "FREQ {}", .Range = {500, 2.2e9, 10000, 1000, 0}, .Format = Hertz}},
    {.Kind = G::kKindPower,
     .Row = {.Set = "AMPL {}", .Range = {-50, 20, 1, 0.1, -1}, .Format = DBm}},
    {.Kind = G::kKindOutput, .Row = {.Set = "RFOUT {}", .Quantize = G::OnOff}},
    {.Kind = G::kKindModulation,
     .First = 0,
     .Last = 0,
     .Row = {.Set = "EXTAC_AM {}", .Quantize = G::OnOff}},
    {.Kind = G::kKindModulation,
     .First = 1,
     .Last = 1,
     .Row = {.Set = "EXTDC_AM {}", .Quantize = G::OnOff}},
    {.Kind = G::kKindModulation,
     .First = 2,
     .Last = 2,
     .Row = {.Set = "INT_AM {}", .Quantize = G::OnOff}},
    {.Kind = G::kKindModulation,
     .First = 3,
     .Last = 3,
     .Row = {.Set = "EXTAC_FM {}", .Quantize = G::OnOff}},
    {.Kind = G::kKindModulation,
     .First = 4,
     .Last = 4,
     .Row = {.Set = "EXTDC_FM {}", .Quantize = G::OnOff}},
    {.Kind = G::kKindModulation,
     .First = 5,
     .Last = 5,
     .Row = {.Set = "INT_FM {}", .Quantize = G::OnOff}},
    {.Kind = G::kKindModulation,
     .First = 6,
     .Last = 6,
     .Row = {.Set = "HIRATEPM {}", .Quantize = G::OnOff}},
    {.Kind = G::kKindModulation,
     .First = 7,
     .Last = 7,
     .Row = {.Set = "EXT_PULSE {}", .Quantize = G::OnOff}},
    {.Kind = G::kKindModulation,
     .First = 8,
     .Last = 8,
     .Row = {.Set = "INT_PULSE {}", .Quantize = G::OnOff}},
    {.Kind = G::kKindModDepth,
     .First = 0,
     .Last = 2,
     .Row = {.Set = "AM {}", .Range = {0, 100, 1, 0.1, -1}, .Format = Percent}},
    {.Kind = G::kKindModDepth,
     .First = 3,
     .Last = 5,
     .Row = {.Set = "FM {}", .Range = kHzRange, .Format = Hertz}},
    {.Kind = G::kKindModDepth, .First = 6, .Last = 6, .Row = {}},
    {.Kind = G::kKindModFrequency,
     .First = 2,
     .Last = 2,
     .Row = {.Set = "MODF {}", .Range = kHzRange, .Format = Hertz}},
    {.Kind = G::kKindModFrequency,
     .First = 5,
     .Last = 5,
     .Row = {.Set = "MODF {}", .Range = kHzRange, .Format = Hertz}},
    {.Kind = G::kKindModFrequency, .First = 8, .Last = 8, .Row = {.Range = kHzRange}},
    {.Kind = G::kKindPulseLength,
     .First = 8,
     .Last = 8,
     .Row = {.Set = "PULSE_WIDTH {}", .Range = {0, 1, 1e-6, 0.001, -9}, .Format = Seconds}},
};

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
  SetDescription(kFluke60xxRfDescription);
  SetVersion(kFluke60xxRfVersion);
  SetOpening(kFluke60xxRfOpening);
  SetCommandRows(kFluke60xxRfRows);
  BuildProperties(1, kChannels);
}

SFluke60xxRF::~SFluke60xxRF() { SFluke60xxRF::Close(); }

void SFluke60xxRF::ReadBackSettings() {
  // The on/off properties are not changed by this.
  for (const SCommandRow& row : kFluke60xxRfRows)
    if (row.Kind == kKindModulation) Link().Send(RowCommand(row.Row, 0));
  SSignalGenerator::ReadBackSettings();
}

double SFluke60xxRF::ReadFrequency(int32_t /*channel*/) {
  return Link()
      .QueryNumber(kQueryFrequency, [](std::string_view r) { return ParseFlukeReply(r, kHz); })
      .value_or(kNoReading);
}

double SFluke60xxRF::ReadPower(int32_t /*channel*/) {
  return Link()
      .QueryNumber(kQueryAmplitude, [](std::string_view r) { return ParseFlukeReply(r, kDBm); })
      .value_or(kNoReading);
}
