/*
 * Drives a signal generator by sending short program codes that join a parameter, a number and a
 * unit. The setters return the value once the link took the command and nothing when it did not.
 * Switching the output or a modulation on has no code of its own: the held power or depth is sent
 * again. State is read back from two replies, a list of status codes that goes to the log and a
 * binary learn string from which frequency and power are decoded. The parsers and the frequency
 * formatter need no device.
 */
#include "drivers/sources/hp8662a.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "core/error.h"
#include "core/mail_box.h"
#include "core/units.h"
#include "framework/property_rows.h"

namespace {

// ------------------------------------------------------------------ tables

constexpr const char* kHp8662aDescription = "Hewlett Packard signal generator HP8662A.";
constexpr const char* kHp8662aVersion = "1.1.5.40";

// The position is the channel number. kChannelSources follows the same order, and kFirstFMChannel
// marks where AM ends, so the three change together.
constexpr SSignalGenerator::SChannelSpec kHp8662aChannels[] = {
    {"AM Ext AC", SSignalGenerator::kModAM}, {"AM Ext DC", SSignalGenerator::kModAM},
    {"AM Int400", SSignalGenerator::kModAM}, {"AM Int1k", SSignalGenerator::kModAM},
    {"FM Ext AC", SSignalGenerator::kModFM}, {"FM Ext DC", SSignalGenerator::kModFM},
    {"FM Int400", SSignalGenerator::kModFM}, {"FM Int1k", SSignalGenerator::kModFM}};
constexpr int32_t kFirstFMChannel = 4;
constexpr int32_t kChannelCount = 8;

// Source numbers: internal 400 Hz, internal 1 kHz, external AC, external DC.
constexpr const char* kSourceCodes[] = {"M1", "M2", "M3", "M4"};
// The source of each channel.
constexpr int32_t kChannelSources[kChannelCount] = {2, 3, 0, 1, 2, 3, 0, 1};

constexpr SValueRange kFrequencyRange = {10000, 1.28e9, 1e6, 0.2, -1};  // also the sweep span
constexpr SValueRange kPowerRange = {-139, 13, 1, 0.1, -1};
constexpr SValueRange kAMDepthRange = {0, 95, 1, 0.1, -1};
// In hertz, while the AM depth above is in percent; InitProperty picks between them by channel.
constexpr SValueRange kFMDeviationRange = {10000, 1e7, 1000, 100, -1};

// Program codes.
constexpr const char* kHp8662aFrequency = "FR";
constexpr const char* kSweepSpan = "FS";
constexpr const char* kHp8662aAmplitude = "AP";
constexpr const char* kHp8662aDBm = "DM";
constexpr const char* kOutputOff = "AO";
constexpr const char* kModulationOff = "MO";
constexpr const char* kAMDepth = "AM";
constexpr const char* kPercent = "PC";
constexpr const char* kFMDeviation = "FM";
constexpr const char* kSweepOff = "W1";
constexpr const char* kSweepOn = "W2";
// Opening clears every modulation and the sweep; the instrument has no identity query.
constexpr SCommandRow kOpeningCommands[] = {{.Command = kModulationOff}, {.Command = kSweepOff}};
constexpr SSignalGenerator::SOpening kHp8662aOpening = {.Commands = kOpeningCommands};
constexpr const char* kStatusQuery = "MS";
constexpr const char* kLearnQuery = "L1";
constexpr std::size_t kStatusBufferSize = 50;
// Must stay at least kLearnBytesRead (103), or the decoder would reject every reply as too short.
constexpr std::size_t kLearnBufferSize = 140;

// Frequency scales, largest first: above the limit, divided by it.
struct SScale {
  double Above;
  int32_t Exponent;
  const char* Unit;
};
// The comparison is strict, so exactly 1e9 Hz is written in MZ and exactly 1e6 Hz in KZ. The last
// entry has exponent 0, which ends the search for zero, negative and NaN values too.
constexpr SScale kHp8662aScales[] = {
    {1e9, 9, "GZ"}, {1e6, 6, "MZ"}, {1e3, 3, "KZ"}, {-1.0, 0, "HZ"}};

struct SStatusText {
  int32_t Code;
  const char* Text;
};
// Codes missing from this list, such as 2 or 14, are reported with the text of kUnknownStatus.
constexpr SStatusText kStatusTexts[] = {
    {0, "No error."},
    {1, "No reference oscillator."},
    {9, "Reverse power at RF output."},
    {10, "Amplitude out of specifications."},
    {11, "FM overmodulated."},
    {12, "Crystal oven not heat stabilized."},
    {13, "External reference selected."},
    {15, "AM overmodulated."},
    {32, "Frequency selection out of range."},
    {33, "Amplitude selection > +16dBm."},
    {34, "Amplitude selection < -139.9 dBm."},
    {35, "Amplitude > +10 dBm or 710 mV. AM not specified."},
    {36, "Amplitude selection >999 mV or < 0uV."},
    {37, "AM selection > 95% or < 0%."},
    {38, "Frequency < 150 kHz. AM invalid."},
    {39, "FM > 200 kHz or < 0 kHz."},
    {40, "FM > 100 kHz for corresponding ranges.."},
    {41, "FM > 50 kHz for corresponding ranges.."},
    {42, "FM > 25 kHz for corresponding ranges.."},
    {43, "Wrong entry protocol."},
    {44, "Too many significant digits prior to decimal point."},
    {45, "Start and stop frequency equal."},
    {46, "Parameter underflow. Defaulted to zero."},
    {47, "Marker out of limits (start-stop)."},
    {48, "Marker out of limits (span)."},
    {49, "Sweep step size is greater than start-stop frequency difference."},
    {50, "Store/Recall error."},
    {51, "Recall 0 invalid (1-9)."},
    {52, "RAM data altered. Re-enter data for Store/Recall registers."},
    {53, "RAM faulty. Re-enter data for Store/Recall registers."},
    {54, "No amplitude correction above +13dBm."},
    {55, "Sweep steps > 10,000. Staircase ramp disabled."},
    {56, "Special function code invalid."},
    {57, "Amplitude reference in Volts invalid.."},
    {58, "Key invalid in mixed modulation mode."},
    {59, "Sweep span out of limits."},
    {99, "Malfunction."},
};
constexpr const char* kUnknownStatus = "Unknown error code.";

// Learn string layout (byte positions from 0; nibbles low first).
constexpr std::size_t kFrequencyFirstByte = 5;
constexpr std::size_t kFrequencyLastByte = 9;
constexpr double kTenthsPerHz = 10.0;               // the first nibble counts tenths of a hertz
constexpr std::size_t kAmplitudeTenthsByte = 32;    // high nibble: tenths of a dB
constexpr std::size_t kAmplitudeUnitsByte = 33;     // low nibble units, high nibble tens
constexpr std::size_t kAmplitudeHundredsByte = 34;  // low nibble hundreds, bit 7 the sign
constexpr uint8_t kNegativeBit = 0x80;
constexpr std::size_t kFlagsByte = 102;
constexpr uint8_t kFrequencyOnlyBit = 0x80;
// The flags byte is the furthest one read, at position 102, so 103 bytes cover every access of the
// decoder.
constexpr std::size_t kLearnBytesRead = kFlagsByte + 1;

// char may be signed; without the cast a byte such as 0x95 would become negative and High would
// not give 9.
uint8_t ByteAt(std::string_view bytes, std::size_t i) { return static_cast<uint8_t>(bytes[i]); }
int32_t Low(uint8_t b) { return b & 0x0F; }
int32_t High(uint8_t b) { return b >> 4; }

}  // namespace

// ------------------------------------------------------------------ readers

std::vector<int32_t> ParseHP86xxStatus(std::string_view reply) {
  // Reads numbers one after another, each followed by one separator: "10,43" gives 10 and 43. An
  // empty or blank reply gives an empty list.
  std::vector<int32_t> codes;
  std::istringstream in{std::string(reply)};
  for (;;) {
    in >> std::ws;
    if (in.peek() == std::char_traits<char>::eof()) break;
    char prefix = 0;
    long double value = 0;
    try {
      value = ReadValueWithUnit(in, "", prefix);
    } catch (const SConvertError&) {
      // Text that is no number ends the reading, but the codes found before it are still returned.
      break;
    }
    // Codes run from 0 to 99; anything far outside stays an unknown code.
    codes.push_back(static_cast<int32_t>(std::trunc(std::clamp(value, -1e6L, 1e6L))));
    // After the last number this get meets the end of the text, and the peek at the top of the
    // loop then stops it.
    in.get();  // the separator
  }
  return codes;
}

// Fills in what can be decoded and leaves the rest unset. Frequency comes first, so a result can
// hold a frequency without a power, and a Problem text beside a good frequency when only the
// amplitude was bad.
SHP86xxLearnString DecodeHP86xxLearnString(std::string_view bytes) {
  SHP86xxLearnString result;
  // The single length check for all positions used below; ByteAt itself does not test its index.
  if (bytes.size() < kLearnBytesRead) {
    result.Problem = "Learn string of " + std::to_string(bytes.size()) +
                     " bytes is too short: frequency and power are kept.";
    return result;
  }
  // Ten decimal digits of rising weight, the first in tenths of a hertz.
  std::vector<int32_t> nibbles;
  // Each byte holds two digits, the lower one in its low nibble. Bytes 5 to 9 of 00 00 00 34 12
  // (hex) give 0,0,0,0,0,0,4,3,2,1, which is 1234000000 tenths or 123.4 MHz.
  for (std::size_t i = kFrequencyFirstByte; i <= kFrequencyLastByte; ++i) {
    nibbles.push_back(Low(ByteAt(bytes, i)));
    nibbles.push_back(High(ByteAt(bytes, i)));
  }
  // Has to come before the general digit test, which would otherwise report such a frequency as
  // not decimal.
  if (nibbles.back() > 9) {
    // The top digit's weight is 1e8 Hz: 1 GHz and above is not settled.
    result.Problem =
        "Learn string frequency at or above 1 GHz is not decoded: frequency and "
        "power are kept.";
    return result;
  }
  if (std::any_of(nibbles.begin(), nibbles.end(), [](int32_t d) { return d > 9; })) {
    result.Problem = "Learn string frequency is not decimal: frequency and power are kept.";
    return result;
  }
  uint64_t tenths = 0;
  // Runs from the highest digit down. Ten digits reach 9999999999, more than 32 bits hold, hence
  // the 64-bit sum.
  for (auto d = nibbles.rbegin(); d != nibbles.rend(); ++d) tenths = tenths * 10 + *d;
  result.Frequency = static_cast<double>(tenths) / kTenthsPerHz;
  // With this bit set the amplitude bytes are not used: the power stays unset and no problem is
  // reported.
  if (ByteAt(bytes, kFlagsByte) & kFrequencyOnlyBit) return result;
  const uint8_t hundreds = ByteAt(bytes, kAmplitudeHundredsByte);
  // The digits are listed from the lowest weight up. Bytes 32 to 34 of 50 13 80 (hex) give 5, 3, 1
  // and 0, thus 13.5, and bit 7 of the last makes it -13.5. Low leaves that sign bit out of the
  // hundreds digit.
  const int32_t digits[] = {High(ByteAt(bytes, kAmplitudeTenthsByte)),
                            Low(ByteAt(bytes, kAmplitudeUnitsByte)),
                            High(ByteAt(bytes, kAmplitudeUnitsByte)), Low(hundreds)};
  if (std::any_of(std::begin(digits), std::end(digits), [](int32_t d) { return d > 9; })) {
    result.Problem = "Learn string amplitude is not decimal: the power is kept.";
    return result;
  }
  // Tenths, units, tens and hundreds of a dB.
  const double power = (digits[0] + 10 * (digits[1] + 10 * (digits[2] + 10 * digits[3]))) / 10.0;
  result.Power = (hundreds & kNegativeBit) ? -power : power;
  return result;
}

// Writes the frequency in the largest unit it exceeds, with as many decimals of a hertz as -digits
// asks for, at most 9. For 123456789.1 Hz and digits -1 the unit is MZ with 6 + 1 = 7 places; the
// integer 1234567891 splits into 123 and 4567891, giving "123.4567891MZ".
std::string FormatHP86xxFrequency(double hz, int32_t digits) {
  const SScale* scale = &kHp8662aScales[0];
  while (!(hz > scale->Above) && scale->Exponent > 0) ++scale;
  const int32_t places = scale->Exponent + std::clamp(-digits, 0, 9);
  const double scaled = std::fabs(hz) * std::pow(10.0, places - scale->Exponent);
  // Beyond what 64 bits hold: the plain round-trip text of the scaled value.
  if (!(scaled < 9e18)) return FormatRoundTrip(hz / std::pow(10.0, scale->Exponent)) + scale->Unit;
  // From here on the work is in integers, so the decimals come out exact and without an exponent.
  const auto n = static_cast<uint64_t>(std::llround(scaled));
  // At most 9 + 9 = 18 places, and 1e18 still fits in 64 bits.
  uint64_t divisor = 1;
  for (int32_t i = 0; i < places; ++i) divisor *= 10;
  std::string text = (hz < 0 ? "-" : "") + std::to_string(n / divisor);
  // With no places the fraction must be empty: a "0" here would be longer than places, and the
  // unsigned subtraction in the next line would wrap round.
  std::string fraction = places > 0 ? std::to_string(n % divisor) : std::string();
  // Restores leading zeros that to_string drops. 1000500 Hz with digits 0 leaves the remainder
  // 500, padded to "000500" and trimmed below, for "1.0005MZ".
  fraction.insert(0, static_cast<std::size_t>(places) - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) text += "." + fraction;
  return text + scale->Unit;
}

// ------------------------------------------------------------------ device

SHP86xx::SHP86xx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SSignalGenerator(name, ini, registry) {
  SetDescription(kHp8662aDescription);
  SetVersion(kHp8662aVersion);
  SetOpening(kHp8662aOpening);
}

SHP86xx::~SHP86xx() { SHP86xx::Close(); }

void SHP86xx::LoadSettings(SIniFileEx* ini) {
  // The channel properties are built at each load, ahead of the base class's loading, not in the
  // constructor.
  BuildProperties(1, kHp8662aChannels);
  SSignalGenerator::LoadSettings(ini);
}

// Does not call the base version: both values come from the learn string in one reply. Messages
// already waiting are logged before it is read.
void SHP86xx::ReadBackSettings() {
  ReadStatus();
  ReadLearnString();
}

void SHP86xx::InitProperty(SDeviceProp* prop, int32_t kind, int32_t channel) {
  // The base class goes first, so that the instrument's own ranges below have the last word.
  SSignalGenerator::InitProperty(prop, kind, channel);
  switch (kind) {
    case kKindFrequency:
    case kKindSweepSpan: ApplyRange(*prop, kFrequencyRange); break;
    case kKindPower: ApplyRange(*prop, kPowerRange); break;
    case kKindModDepth:
      ApplyRange(*prop, channel < kFirstFMChannel ? kAMDepthRange : kFMDeviationRange);
      break;
    default: break;
  }
}

// Uses the resolution of the frequency property, for the sweep span as well. Before the properties
// exist, the digits of kFrequencyRange stand in.
std::string SHP86xx::FrequencyText(double hz) const {
  const SDeviceProp* prop = FindChannelProperty(kKindFrequency, 0);
  return FormatHP86xxFrequency(hz, prop ? prop->GetDigits() : kFrequencyRange.Digits);
}

std::optional<double> SHP86xx::SetFrequency(int32_t /*channel*/, double hz) {
  // The command is code, number and unit without blanks, such as "FR123.4567891MZ". The value
  // returned is the one requested, not the rounded one in the text.
  if (!Link().Send(kHp8662aFrequency + FrequencyText(hz))) return std::nullopt;
  return hz;
}

std::optional<double> SHP86xx::SetPower(int32_t /*channel*/, double dbm) {
  // Gives "AP-10DM" for -10 dBm.
  if (!Link().Send(kHp8662aAmplitude + FormatRoundTrip(dbm) + kHp8662aDBm)) return std::nullopt;
  return dbm;
}

std::optional<bool> SHP86xx::SetOutput(int32_t channel, bool on) {
  // Only switching off has a code. Switching on sends the held power, or the lowest level, -139
  // dBm, when none is held, so that no unexpected level appears.
  if (!on) {
    if (!Link().Send(kOutputOff)) return std::nullopt;
    return false;
  }
  // The amplitude switches the output on again.
  if (!SetPower(channel, HeldValue(kKindPower, channel, kPowerRange.Min))) return std::nullopt;
  return true;
}

std::optional<uint8_t> SHP86xx::SetFrequencyMode(int32_t /*channel*/, uint8_t mode) {
  // Any mode other than the sweep is treated as fixed, and the mode returned says which of the two
  // was set.
  const bool sweep = mode == kModeSweep;
  if (!Link().Send(sweep ? kSweepOn : kSweepOff)) return std::nullopt;
  return sweep ? kModeSweep : kModeFixed;
}

std::optional<double> SHP86xx::SetSweepSpan(int32_t /*channel*/, double hz) {
  if (!Link().Send(kSweepSpan + FrequencyText(hz))) return std::nullopt;
  return hz;
}

std::optional<bool> SHP86xx::SetModulation(int32_t channel, bool on) {
  // One modulation at a time: every switch clears them all first.
  if (!Link().Send(kModulationOff)) return std::nullopt;
  // The depth command also names the source, so it is what starts the modulation. Without a held
  // depth it starts at 0.
  if (on && !SetModulationDepth(channel, HeldValue(kKindModDepth, channel, 0.0)))
    return std::nullopt;
  return on;
}

// Picks the command by channel: 0 to 3 are AM in percent, 4 to 7 FM in hertz. Any other channel
// sends nothing and returns the depth unchanged.
std::optional<double> SHP86xx::SetModulationDepth(int32_t channel, double depth) {
  if (channel >= 0 && channel < kFirstFMChannel) return SetAMDepth(channel, depth);
  if (channel >= kFirstFMChannel && channel < kChannelCount) return SetFMDeviation(channel, depth);
  return depth;
}

std::optional<double> SHP86xx::SetAMDepth(int32_t channel, double percent) {
  // Keeps the index into kChannelSources within the AM channels even when this is called directly.
  if (channel < 0 || channel >= kFirstFMChannel) return percent;
  // Channel 0 has source 2, so a depth of 30 % is sent as "AM30PCM3".
  if (!Link().Send(kAMDepth + FormatRoundTrip(percent) + kPercent +
                   GetSourceCode(kChannelSources[channel])))
    return std::nullopt;
  return percent;
}

std::optional<double> SHP86xx::SetFMDeviation(int32_t channel, double hz) {
  if (channel < kFirstFMChannel || channel >= kChannelCount) return hz;
  // Each channel's depth property has its own resolution. For channel 7 at 25000 Hz and digits -1
  // the command is "FM25KZM2".
  const SDeviceProp* prop = FindChannelProperty(kKindModDepth, channel);
  if (!Link().Send(kFMDeviation +
                   FormatHP86xxFrequency(hz, prop ? prop->GetDigits() : kFMDeviationRange.Digits) +
                   GetSourceCode(kChannelSources[channel])))
    return std::nullopt;
  return hz;
}

std::string SHP86xx::GetSourceCode(int32_t source) {
  // An unknown source gives an empty text, which leaves the command without a source code.
  if (source < 0 || source >= static_cast<int32_t>(std::size(kSourceCodes))) return {};
  return kSourceCodes[source];
}

const char* SHP86xx::GetStatusText(int32_t code) {
  for (const SStatusText& s : kStatusTexts)
    if (s.Code == code) return s.Text;
  return kUnknownStatus;
}

void SHP86xx::ReadStatus() {
  const std::optional<std::string> reply = Link().QueryRaw(kStatusQuery, kStatusBufferSize);
  // Without a reply nothing is logged, and ReadBackSettings still goes on to the learn string.
  if (!reply) return;
  for (const int32_t code : ParseHP86xxStatus(*reply))
    if (code != 0)
      SMailBox::Printf(ServerLog, GetName(), mlNotice, "Status message. %s", GetStatusText(code));
}

void SHP86xx::ReadLearnString() {
  // The learn string is binary: its bytes as received.
  const std::optional<std::string> reply = Link().QueryRaw(kLearnQuery, kLearnBufferSize);
  // No reply leaves the frequency and power shown as they were.
  if (!reply) return;
  const SHP86xxLearnString learned = DecodeHP86xxLearnString(*reply);
  if (!learned.Problem.empty()) SMailBox::Print(ServerLog, GetName(), mlWarning, learned.Problem);
  // The two are stored independently, so a frequency is still taken when the amplitude was
  // unreadable or left out.
  if (learned.Frequency) StoreReading(kKindFrequency, *learned.Frequency);
  if (learned.Power) StoreReading(kKindPower, *learned.Power);
}
