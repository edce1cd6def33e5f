/*
 * Drives a two-channel waveform generator over a text link, turning configuration keys and
 * property commands into instrument commands. The keys build one FGenerator per channel and one
 * Trigger; these objects hold the values, and the property list is derived from the generators.
 * Once Opened has set the idle state, ChangeMode sends the trigger and then the served channels,
 * while DoCommand alters one stored value and sends its trigger or channel again. With
 * StateControl on, ProgramChannel asks for errors between its steps and may start over. The name,
 * mnemonic and pattern tables are indexed by enumerator value, so their order must follow the
 * enumerations.
 */
#include "drivers/sources/lw420.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <thread>
#include <tuple>

#include "core/mail_box.h"
#include "core/text_utils.h"
#include "core/units.h"
#include "drivers/device_groups.h"
#include "framework/device_interface.h"
#include "framework/property_rows.h"
#include "framework/text_session.h"

namespace {

// What the identities of the generators the driver knows begin with (the
// unit and firmware follow).
constexpr const char* kLw420Models[] = {"LeCroy,LW400,LW420/U", "LeCroy,LW400A,LW420B"};
// The status set-up, sent only to a generator whose identity it takes.
constexpr SCommandRow kLw420StatusSetUp[] = {{.Command = "*CLS\n"},
                                             {.Command = "*ESE 255\n"},
                                             {.Command = "*SRE 0\n"},
                                             {.Command = "*CLS\n"}};
// Asked what it is at every opening, whatever channels it serves.
constexpr STextOpening kLw420Opening = {.Interface = "NIVISA",
                                        .TransferMode = 1,
                                        .KeepState = true,
                                        .TakeUnopened = true,
                                        .Commands = kLw420StatusSetUp,
                                        .Identify = "*IDN?\n",
                                        .Models = kLw420Models,
                                        .SessionKeys = SDevice::SSessionKeyState::kWhenTaken};
constexpr int32_t kLw420Access =
    SPropImage::kAccessRead | SPropImage::kAccessWrite | SPropImage::kAccessSync;

// Name becomes the middle part of a channel property's name and Unit its unit;
// RebuildChannelProperties reads both.
struct SKindRow {
  const char* Name;
  const char* Unit;
};
// Indexed by AWGProperty, so a row must stand at the position of its enumerator.
constexpr SKindRow kLw420Kinds[] = {
    {"TrigDelay", "s"},
    {"TrigLevel", "V"},
    {"TrigPolarity", ""},
    {"TrigBurstCount", ""},
    {"On", ""},
    {"Amplitude", "V"},
    {"Level", "V"},
    {"Frequency", "Hz"},
    {"Phase", "deg"},
    {"Edgetime", "s"},
    {"Width", "s"},
    {"Invert", ""},
    {"SweepState", ""},
    {"SweepLinear", ""},
    {"SweepStart", "Hz"},
    {"SweepStop", "Hz"},
    {"SweepTime", "s"},
    {"NTones", ""},
    {"TonAmplitude", "V"},
    {"TonFrequency", "Hz"},
    {"StartPosition", "s"},
    {"Offset", "V"},
    {"Base", "V"},
    {"Delay", "s"},
    {"Period", "s"},
    {"None", ""},
};
// Compares the counts alone: two rows in swapped places would still compile and give properties
// each other's name and unit.
static_assert(std::size(kLw420Kinds) == SLW420::kAWGPropertyCount);

// Indexed by generator type, with NONE last; TypeName limits larger numbers to that last entry.
// The texts open the channel property names, as in "SineAmplitude1".
constexpr const char* kTypeNames[] = {"DC",   "Multitone", "Pulse",    "Ramp",
                                      "Sine", "Square",    "Triangle", "None"};
// Upper case because DefineConfigKey compares them with the upper-cased key value; the position
// found is the generator type.
constexpr const char* kTypeKeys[] = {"DC",   "MULTITONE", "PULSE",    "RAMP",
                                     "SINE", "SQUARE",    "TRIANGLE", "NONE"};
// Indexed by generator type. The empty entry for NONE is not sent, since ProgramChannel returns
// before it builds a command for that type.
constexpr const char* kMnemonics[] = {"DC", "MULT", "PULS", "RAMP", "SINE", "SQU", "TRI", ""};

// The instrument's commands; "{}" takes the values in turn.
constexpr struct {
  const char* ClearStatus = "*CLS\n";
  const char* Error = "SYST:ERR?\n";
  const char* EventStatus = "*ESR?\n";
  const char* ChannelState = "FGEN{}:STATE {}\n";  // channel, ON/OFF
  const char* Filter = "OUTP{}:FILT:FREQ {}\n";    // output, frequency
  const char* Noise = "OUTP{}:NOIS:STAT {}\n";     // output, 1/0
  const char* Output = "OUTP{}:STAT {}\n";         // output, 1/0
  const char* Select = "FGEN{}:SEL {}\n";          // channel, mnemonic
  // Channel, mnemonic, then the type's parameter line.
  const char* Parameters = "FGEN{}:{}{}\n";
  const char* Tone = "FGEN{}:MULT:TONE{}:RAMP {};FREQ {}\n";  // channel, tone, amplitude, frequency
  // Channel, mnemonic, LIN or LOG, start, stop, time.
  const char* SweepOn = "FGEN{}:{}:SWEEP:STATE ON;SPAC {};STAR {};STOP {};TIME {}\n";
  const char* SweepOff = "FGEN{}:{}:SWEEP:STATE OFF\n";  // channel, mnemonic
  const char* Continuous = "TRIG:MODE CONT\n";
  // Delay, level, slope, then the mode's tail.
  const char* Triggered = "TRIG:DEL {};LEV {};SLOP {};{}\n";
  // The source commands go as they stand, without a line end.
  const char* InternalSource = "TRIG:SOUR INT";
  const char* ExternalSource = "TRIG:SOUR EXT";
} kLw420Command;

// The parameter line of each generator type, by type, and the values it
// takes ("{}" in turn).
struct SParameterLine {
  // Holds as many "{}" as the type has parameters. For DC it is ":LEV {}", so of the five values
  // prepared just the first has a place.
  const char* Pattern;
  // Places a row leaves out are zero-initialized; ProgramChannel still makes a text for them, but
  // the pattern has no "{}" to take it. A type with more than five parameters needs a longer array
  // here and more arguments in ProgramChannel.
  std::array<SLW420::AWGProperty, 5> Values;
};
// Shared by sine and triangle, which differ only in the mnemonic put before the line. The offset
// is read as kLevel because kLevel, kOffset and kBase name the same field.
constexpr SParameterLine kSineLine = {
    .Pattern = ":AMPL {};FREQ {};OFFS {};PHAS {}",
    .Values = {SLW420::kAmplitude, SLW420::kFrequency, SLW420::kLevel, SLW420::kPhase}};
// Indexed by generator type and has no row for NONE, so that type must be turned away before the
// lookup. The order of Values must match the order of the "{}" in Pattern.
constexpr SParameterLine kParameterLines[] = {
    {.Pattern = ":LEV {}", .Values = {SLW420::kLevel}},
    {.Pattern = ":AMPL {};NTON {};OFFS {}",
     .Values = {SLW420::kAmplitude, SLW420::kNTones, SLW420::kLevel}},
    // The pulse's delay and width have no command here.
    {.Pattern = ":AMPL {};BAS {};ETIM {};PER {}",
     .Values = {SLW420::kAmplitude, SLW420::kLevel, SLW420::kEdgetime, SLW420::kFrequency}},
    {.Pattern = ":AMPL {};FREQ {};INV {};OFFS {};SPOS {}",
     .Values = {SLW420::kAmplitude, SLW420::kFrequency, SLW420::kInvert, SLW420::kLevel,
                SLW420::kPhase}},
    kSineLine,
    {.Pattern = ":AMPL {};BASE {};ETIM {};FREQ {};TDEL {}",
     .Values = {SLW420::kAmplitude, SLW420::kLevel, SLW420::kEdgetime, SLW420::kFrequency,
                SLW420::kPhase}},
    kSineLine,  // triangle
};
// The tail of the trigger line of the triggered modes, by mode.
constexpr const char* kTriggerTails[] = {"", "MODE SINGLE", "BCO {};MODE BURST", "MODE GATE"};
// The position of a key becomes Trigger::Mode, which also indexes kTriggerTails and
// kLw420TriggerNames; the three tables must keep one order.
constexpr const char* kTriggerKeys[] = {"CONTINUOUS", "SINGLE", "BURST", "GATE"};
constexpr const char* kLw420TriggerNames[] = {"Continuous", "Single", "Burst", "Gate"};
// Picked by the power of ten in Hz, less 4: 4 gives "10E3" (10^4 Hz) and 8 gives "100E6" (10^8
// Hz).
constexpr const char* kFilters[] = {"10E3", "100E3", "1E6", "10E6", "100E6"};
// Indexed by bit number of the standard event status register, bit 0 first.
constexpr const char* kEventBits[] = {"Operation Complete",     "Request Control", "Query Error",
                                      "Device Dependent Error", "Execution Error", "Command Error",
                                      "User Request",           "Power On"};

constexpr double kPulseLimit = 104.8576e-6;  // 1024^2 x 0.1 ns
// 1024^2 x 1 ns, ten times the pulse's limit.
constexpr double kSquareDelayLimit = 1.048576e-3;

std::string Num(double v) { return FormatGeneral(v); }
std::string Flag(bool on) { return on ? "1" : "0"; }

}  // namespace

// Takes the leading number of an error reply and drops the text after it: "-113,\"Undefined
// header\"" gives -113. The result is 0, the same as for no error, when ParseInteger refuses what
// was cut out.
int32_t ParseLW420ErrorReply(std::string_view reply) {
  const std::string_view t = Trim(reply, " \t\r\n");
  std::size_t end = 0;
  if (end < t.size() && (t[end] == '-' || t[end] == '+')) ++end;
  // Nine digits at most: what is read fits the code.
  const std::size_t digits = end;
  // The cast to unsigned char is needed because isdigit is undefined for negative char values.
  // Nine digits reach 999999999, which is below the int32_t limit of 2147483647, so the cast at
  // the end loses nothing.
  while (end < t.size() && end - digits < 9 && std::isdigit(static_cast<unsigned char>(t[end])))
    ++end;
  long long code = 0;
  return ParseInteger(t.substr(0, end), code) ? static_cast<int32_t>(code) : 0;
}

// The register has eight bits, so a number outside 0..255 is treated as an unreadable reply and
// not as a status.
std::optional<int32_t> ParseLW420EventStatus(std::string_view reply) {
  long long value = 0;
  if (!ParseInteger(Trim(reply, " \t\r\n"), value) || value < 0 || value > 255) return std::nullopt;
  return static_cast<int32_t>(value);
}

// Names the lowest set bit only. For 36 (32 + 4) the answer is "Query Error", bit 2, and the
// command error in bit 5 goes unnamed; the caller logs the number as well.
const char* LW420EventStatusText(int32_t value) {
  for (int bit = 0; bit < 8; ++bit)
    if (value & (1 << bit)) return kEventBits[bit];
  return "";
}

// ------------------------------------------------------------ generators

SLW420::FGenerator::FGenerator(uint8_t type) : Type(std::min<uint8_t>(type, kNoType)) {
  // Kinds and Limits grow together, so one index serves both. RebuildChannelProperties and
  // DoChannelCommand rely on this.
  auto add = [this](AWGProperty kind, double min, double max) {
    Kinds.push_back(kind);
    Limits.push_back({min, max});
  };
  // The sweep's start and stop share the upper frequency limit of the type; the time runs from 1
  // ns to 1 s.
  auto sweep = [&](double fmax) {
    add(kSweepLinear, 0, 1);
    add(kSweepStart, 1, fmax);
    add(kSweepState, 0, 1);
    add(kSweepStop, 1, fmax);
    add(kSweepTime, 1e-9, 1);
  };
  // NONE gets the single placeholder kNone and no On switch. RebuildChannelProperties skips the
  // placeholder, so such a channel shows no properties.
  if (Type == kNoType) {
    add(kNone, 0, 0);
    KindCount = 1;
    return;
  }
  add(kOn, 0, 1);
  On = true;
  // The order of the add calls is the order in which the channel's properties appear, and with it
  // their command codes. The assignments after them are the values a newly configured channel
  // starts with.
  switch (Type) {
    case kDC:
      add(kLevel, -5, 5);
      Level = 0.1;
      sweep(1);
      break;
    case kMultitone:
      add(kNTones, 1, kMaxTones);
      add(kOffset, -5, 5);
      for (int i = 0; i < kMaxTones; ++i) {
        add(kTonAmplitude, 0.001, 10);
        add(kTonFrequency, 1, 100e6);
      }
      Tones = kMaxTones;
      // Each tone starts at 0.1 V and 10 MHz.
      ToneList.fill({0.1, 10e6});
      Amplitude = 0.0;  // the channel's own amplitude starts defined
      break;
    case kPulse:
      add(kAmplitude, 0.001, 10);
      add(kBase, -5, 5);
      add(kDelay, 0, kPulseLimit);
      add(kEdgetime, 5e-9, 5e-3);
      add(kPeriod, 20e-9, kPulseLimit);
      add(kWidth, 5e-9, kPulseLimit);
      Amplitude = 0.1;
      EdgeTime = 10e-9;
      // The pulse keeps its period here, in seconds, because kPeriod and kFrequency share the
      // field: 200e-9 is a 200 ns period, or 5 MHz. The "PER {}" of its parameter line reads it
      // back through kFrequency.
      Frequency = 200e-9;
      Width = 50e-9;
      break;
    case kRamp:
      add(kAmplitude, 0.001, 10);
      add(kFrequency, 1, 25e6);
      add(kInvert, 0, 1);
      add(kOffset, -5, 5);
      add(kStartPosition, 0, 100);
      sweep(25e6);
      Amplitude = 1.0;
      Frequency = 10e6;
      break;
    case kSine:
    case kTriangle: {
      // Bounds both the frequency itself and the sweep's start and stop.
      const double fmax = Type == kSine ? 100e6 : 25e6;
      add(kAmplitude, 0.001, 10);
      add(kFrequency, 1, fmax);
      add(kOffset, -5, 5);
      add(kPhase, 0, 360);
      sweep(fmax);
      Amplitude = 0.1;
      Frequency = Type == kSine ? 14e6 : 10e6;
      break;
    }
    case kSquare:
      add(kAmplitude, 0.001, 10);
      add(kEdgetime, 5e-9, 500e-9);
      add(kFrequency, 1, 50e6);
      add(kBase, -5, 5);
      add(kDelay, 0, kSquareDelayLimit);
      sweep(50e6);
      Amplitude = 0.1;
      EdgeTime = 10e-9;
      Frequency = 10e6;
      break;
    default: break;
  }
  KindCount = static_cast<int32_t>(Kinds.size());
}

// Several kinds are views of one field: level, offset and base; frequency and period; phase and
// delay. Flags come back as 1 or 0. A kind without a case gives nullopt, which callers must
// expect: RebuildChannelProperties then sets no value, DoChannelCommand does nothing and
// ProgramChannel sends 0.
std::optional<double> SLW420::FGenerator::Get(AWGProperty kind) const {
  switch (kind) {
    case kOn: return On ? 1 : 0;
    case kAmplitude: return Amplitude;
    case kLevel:
    case kOffset:
    case kBase: return Level;
    case kFrequency:
    case kPeriod: return Frequency;
    case kPhase:
    case kDelay: return Phase;
    case kEdgetime: return EdgeTime;
    case kInvert: return Invert ? 1 : 0;
    case kSweepState: return SweepOn ? 1 : 0;
    case kSweepLinear: return SweepLinear ? 1 : 0;
    case kSweepStart: return SweepStart;
    case kSweepStop: return SweepStop;
    case kSweepTime: return SweepTime;
    default: return std::nullopt;
  }
}

// The counterpart of Get with the same shared fields, so setting kBase also changes what kLevel
// returns. It checks no range; DoChannelCommand compares the value with Limits first. Returns
// false, with nothing changed, for a kind it has no case for.
bool SLW420::FGenerator::Set(AWGProperty kind, double value) {
  switch (kind) {
    case kOn: On = value != 0; return true;
    case kAmplitude: Amplitude = value; return true;
    case kLevel:
    case kOffset:
    case kBase: Level = value; return true;
    case kFrequency:
    case kPeriod: Frequency = value; return true;
    case kPhase:
    case kDelay: Phase = value; return true;
    case kEdgetime: EdgeTime = value; return true;
    case kInvert: Invert = value != 0; return true;
    case kSweepState: SweepOn = value != 0; return true;
    case kSweepLinear: SweepLinear = value != 0; return true;
    case kSweepStart: SweepStart = value; return true;
    case kSweepStop: SweepStop = value; return true;
    case kSweepTime: SweepTime = value; return true;
    default: return false;
  }
}

// An enumerator past the table gives an empty name instead of a read beyond its end.
const char* SLW420::KindName(AWGProperty kind) {
  return kind < kAWGPropertyCount ? kLw420Kinds[kind].Name : "";
}

const char* SLW420::TypeName(uint8_t type) { return kTypeNames[std::min<uint8_t>(type, kNoType)]; }

// ------------------------------------------------------------ the device

SLW420::SLW420(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : STextDevice(name, ini, registry, kLw420Opening) {
  SetDescription("LeCroy arbitrary waveform generator, LW420, LW420B");
  SetVersion("1.0");
  static constexpr const char* kPolarities[] = {"POS", "NEG"};
  static constexpr SPropertyRow kTriggerRows[] = {
      {.Name = "T Delay", .Range = {0, 10}, .Unit = "s"},
      {.Name = "T Level", .Range = {0, 10}, .Unit = "V", .Initial = kDefaultTriggerLevel},
      {.Name = "T Polarity", .Options = kPolarities},
      {.Name = "T BurstCount", .Range = {1, 100}, .Initial = 1},
  };
  // The trigger rows must be added before the channel keys are read: RebuildChannelProperties
  // keeps the first kTriggerProperties entries and appends the channels' own after them. The row
  // order is also what DoCommand takes codes 0 to 3 to mean.
  for (const SPropertyRow& row : kTriggerRows) AddRowProperty(*this, kGroup, row, kLw420Access);
  ReadConfigKey(ini, "Trigger", "Gate");
  ReadConfigKey(ini, "Channel1", "NONE");
  ReadConfigKey(ini, "Channel2", "NONE");
  ReadConfigKey(ini, "StateControl", "false");
}

SLW420::~SLW420() { Close(); }

// Lists channels in ascending order, leaving out those not configured yet and those set to NONE.
// ChangeMode programs just these, so a NONE channel is not touched there.
std::vector<int32_t> SLW420::ServedChannels() const {
  std::vector<int32_t> served;
  for (int32_t n = 1; n <= 2; ++n)
    if (const FGenerator* g = Generator(n); g && g->Type != kNoType) served.push_back(n);
  return served;
}

// Cuts the list back to the trigger properties and appends those of both channels anew.
// channelProperties_ receives one entry for each property added, in the same order, so that a
// command code less kTriggerProperties leads to the channel and to the index in its Kinds.
void SLW420::RebuildChannelProperties() {
  Properties().resize(kTriggerProperties);
  channelProperties_.clear();
  for (int32_t n = 1; n <= 2; ++n) {
    const FGenerator* g = Generator(n);
    if (!g) continue;
    for (std::size_t k = 0; k < g->Kinds.size(); ++k) {
      const AWGProperty kind = g->Kinds[k];
      // Must be skipped in both lists alike; an entry in only one of them would shift the codes
      // that follow.
      if (kind == kNone) continue;
      SDeviceProp* prop =
          AddProperty(kGroup, TypeName(g->Type) + std::string(KindName(kind)) + std::to_string(n),
                      kLw420Kinds[kind].Unit, kLw420Access);
      prop->SetRange(g->Limits[k].Min, g->Limits[k].Max, true);
      if (const std::optional<double> v = g->Get(kind)) prop->SetValue(*v);
      // Stores the index into Kinds, not the kind itself, because the same index also finds the
      // limits.
      channelProperties_.push_back({n, k});
    }
  }
  MarkItem(kItemPropCount, kImageRefresh);
}

// ------------------------------------------------------------ keys

SConfigKey* SLW420::DefineConfigKey(std::string_view name, std::string_view value,
                                    std::string_view help) {
  if (name == "StateControl") {
    SConfigKey* key = SDevice::DefineConfigKey(name, value, "State control, 0/1");
    // Text that can not be read as a number falls back to 0, which leaves the error checks off.
    stateControl_ = ParseValueWithUnitOr(value, "", 0.0L) != 0;
    key->Value = FormatWithPrefix(stateControl_ ? 1.0 : 0.0, "", 2, -1, true);
    return key;
  }
  if (name == "Channel1" || name == "Channel2") {
    SConfigKey* key = SDevice::DefineConfigKey(name, UpperCase(value),
                                               "DC/PULSE/RAMP/SINE\nTRIANGLE/SQUARE/MULTITONE");
    // A name that matches no key leaves NONE, and the key is then rewritten to say so. The
    // comparison ignores case, since the value was upper-cased above.
    uint8_t type = kNoType;
    for (uint8_t t = 0; t < kNoType; ++t)
      if (key->Value == kTypeKeys[t]) type = t;
    // Builds a new generator even when the type stays the same, so values set earlier for this
    // channel return to the defaults of the type.
    generators_[name == "Channel1" ? 0 : 1] = std::make_unique<FGenerator>(type);
    key->Value = kTypeKeys[type];
    // The properties follow the channels, so that no index names another kind.
    RebuildChannelProperties();
    return key;
  }
  if (name == "Trigger") {
    SConfigKey* key =
        SDevice::DefineConfigKey(name, UpperCase(value), "Trigger:CONTINUOUS/SINGLE/BURST/GATE");
    // Starts again from a default Trigger, so earlier delay, level, slope and burst count are
    // dropped. An unknown mode leaves no trigger at all and an empty key value; ProgramTrigger
    // then sends nothing and DoCommand ignores its commands, those for the channels included.
    trigger_.reset();
    for (uint8_t mode = 0; mode < std::size(kTriggerKeys); ++mode)
      if (key->Value == kTriggerKeys[mode]) {
        trigger_ = std::make_unique<Trigger>();
        trigger_->Mode = mode;
      }
    if (!trigger_) key->Value.clear();
    return key;
  }
  return STextDevice::DefineConfigKey(name, value, help);
}

// ------------------------------------------------------------ commands to the instrument

void SLW420::SetChannelState(int32_t n, bool on) {
  // Channels count from 1 as in the instrument's commands. Another number is logged and nothing is
  // sent.
  if (n != 1 && n != 2) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "Wrong channel number %d", n);
    return;
  }
  Link().Send(STextLink::Fill(kLw420Command.ChannelState, {std::to_string(n), on ? "ON" : "OFF"}));
}

// The index is the power of ten of the cut-off in Hz, held to 4..8: 6 selects "1E6", and 2 is
// raised to 4 and selects "10E3".
void SLW420::SetOutputFilter(int32_t n, int32_t index) {
  if (n != 1 && n != 2) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "Wrong output number %d", n);
    return;
  }
  const int32_t i = std::clamp(index, 4, 8);
  Link().Send(STextLink::Fill(kLw420Command.Filter, {std::to_string(n), kFilters[i - 4]}));
}

void SLW420::SetOutputNoise(int32_t n, bool on) {
  if (n != 1 && n != 2) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "Wrong output number %d", n);
    return;
  }
  Link().Send(STextLink::Fill(kLw420Command.Noise, {std::to_string(n), Flag(on)}));
}

void SLW420::SetOutputState(int32_t n, bool on) {
  if (n != 1 && n != 2) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "Wrong output number %d", n);
    return;
  }
  Link().Send(STextLink::Fill(kLw420Command.Output, {std::to_string(n), Flag(on)}));
}

void SLW420::ClearStatus() { Link().Send(kLw420Command.ClearStatus); }

// Drops the stored error together with the instrument's own status and error queue, so that a
// later query does not report an error already dealt with.
void SLW420::ResetErrors() {
  lastError_ = ErrorCode{};
  ClearStatus();
}

// Asks for one entry of the error queue and keeps its text for the log. Without a session it
// returns 0 and leaves the last error as it was; a query without an answer stores an empty text.
int32_t SLW420::QueryError() {
  if (!Session()) return 0;
  // The trimmed view points into the temporary reply, so the copy into a string has to be made
  // within this same statement.
  lastError_.Text = std::string(Trim(Link().Query(kLw420Command.Error).value_or(""), " \t\r\n"));
  lastError_.Code = ParseLW420ErrorReply(lastError_.Text);
  return lastError_.Code;
}

// Leaves its verdict in commandStatus_: 1 when the register was answered with no event set, 0 when
// no reply came, -1 when an event bit is set. Reading the register also clears it in the
// instrument, so a second query reports new events only.
void SLW420::CheckEventStatus() {
  if (!Session()) return;
  const std::optional<std::string> reply = Link().Query(kLw420Command.EventStatus);
  commandStatus_ = reply ? 1 : 0;
  // A missing or unreadable reply counts as no event, so it does not start a retry in
  // ProgramChannel.
  const int32_t value = ParseLW420EventStatus(reply.value_or("")).value_or(0);
  if (value == 0) return;
  SMailBox::Printf(ServerLog, GetName(), mlWarning, "ESR:%d,%s", value,
                   LW420EventStatusText(value));
  commandStatus_ = -1;
}

// Returns true when programming may go on. With StateControl off it asks nothing, which saves a
// query per step. Only negative codes count as errors; on one the channel is switched off, the
// error cleared, and the caller is expected to stop.
bool SLW420::CheckError(int32_t n) {
  if (!stateControl_ || QueryError() >= 0) return true;
  SMailBox::Printf(ServerLog, GetName(), mlWarning, "%s", lastError_.Text.c_str());
  SetChannelState(n, false);
  ResetErrors();
  return false;
}

// Sends the mode line first and the source after it: internal for continuous, external for the
// triggered modes. Without a trigger nothing is sent.
void SLW420::ProgramTrigger() {
  if (!trigger_) return;
  const Trigger& t = *trigger_;
  if (t.Mode == kContinuous) {
    Link().Send(kLw420Command.Continuous);
  } else {
    // A mode number beyond the table is sent as gate, which keeps the lookup below within its
    // bounds.
    const std::size_t mode = t.Mode < std::size(kTriggerTails) ? t.Mode : std::size_t{kGate};
    // The inner Fill completes the tail before the outer one places it. Burst mode with a count of
    // 3 gives "BCO 3;MODE BURST" at the end of the line; the tails of single and gate have no
    // "{}", so the count does not appear there.
    Link().Send(
        STextLink::Fill(kLw420Command.Triggered,
                        {Num(t.Delay), Num(t.Level), t.PositiveSlope ? "POS" : "NEG",
                         STextLink::Fill(kTriggerTails[mode], {std::to_string(t.BurstCount)})}));
  }
  Link().Send(t.Mode == kContinuous ? kLw420Command.InternalSource : kLw420Command.ExternalSource);
}

// Sends a channel's complete set-up: off, type, parameters, tones, sweep, then the On state. The
// type comes before the parameters because these are addressed under its mnemonic. An error found
// by CheckError ends the sequence with the channel off. An event found at the end starts it over
// with depth + 1; callers pass 0.
void SLW420::ProgramChannel(int32_t n, const FGenerator& g, int32_t depth) {
  if (n != 1 && n != 2) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "Wrong channel number %d", n);
    return;
  }
  if (g.Type == kNoType) {
    SetChannelState(n, false);
    return;
  }
  const std::string channel = std::to_string(n);
  const char* mnemonic = kMnemonics[g.Type];
  SetChannelState(n, false);
  Link().Send(STextLink::Fill(kLw420Command.Select, {channel, mnemonic}));
  if (!CheckError(n)) return;
  const SParameterLine& parameters = kParameterLines[g.Type];
  std::array<std::string, std::tuple_size_v<decltype(parameters.Values)>> values;
  // The tone count is taken from the field directly because Get has no case for kNTones. For a DC
  // channel at its default level the line becomes "FGEN1:DC:LEV 0.1".
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] =
        Num(parameters.Values[i] == kNTones ? g.Tones : g.Get(parameters.Values[i]).value_or(0));
  Link().Send(STextLink::Fill(kLw420Command.Parameters,
                              {channel, mnemonic,
                               STextLink::Fill(parameters.Pattern, {values[0], values[1], values[2],
                                                                    values[3], values[4]})}));
  if (!CheckError(n)) return;
  if (g.Type == kMultitone && g.Tones > 0) {
    // Tones count from 1 in the command and from 0 in ToneList; the bound keeps the index within
    // the list.
    for (int32_t i = 0; i < std::min(g.Tones, kMaxTones); ++i) {
      const auto& tone = g.ToneList[static_cast<std::size_t>(i)];
      Link().Send(STextLink::Fill(kLw420Command.Tone, {channel, std::to_string(i + 1),
                                                       Num(tone.Amplitude), Num(tone.Frequency)}));
    }
    if (!CheckError(n)) return;
  }
  // Pulse and multitone have no sweep.
  if (g.Type != kPulse && g.Type != kMultitone) {
    if (g.SweepOn)
      Link().Send(STextLink::Fill(kLw420Command.SweepOn,
                                  {channel, mnemonic, g.SweepLinear ? "LIN" : "LOG",
                                   Num(g.SweepStart), Num(g.SweepStop), Num(g.SweepTime)}));
    else
      Link().Send(STextLink::Fill(kLw420Command.SweepOff, {channel, mnemonic}));
  }
  SetChannelState(n, g.On);
  // The generator takes a moment to switch its output before the next channel.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!CheckError(n)) return;
  if (!stateControl_) return;
  CheckEventStatus();
  // The depth bounds the recursion to kMaxRetries repeats after the first pass. The error text is
  // fetched and logged before ResetErrors, which would otherwise erase it.
  if (commandStatus_ < 0 && depth < kMaxRetries) {
    QueryError();
    SMailBox::Printf(ServerLog, GetName(), mlWarning, "%s", lastError_.Text.c_str());
    ResetErrors();
    ProgramChannel(n, g, depth + 1);
  }
}

// ------------------------------------------------------------ open and close

void SLW420::LoadSettings(SIniFileEx* ini) {
  // Closes the running session before the base class reads the settings again and opens a new one.
  Close();
  STextDevice::LoadSettings(ini);
  // In this state ChangeMode and DoCommand return at once, so nothing is sent without a session.
  if (!Session()) SetState(kStateDeviceError);
}

bool SLW420::Opened(bool /*again*/) {
  Session()->SetReadOption(0);
  // The opening cleared the instrument's status.
  lastError_ = ErrorCode{};
  // ChangeMode does nothing below the idle state, so this is what lets the set-up be sent.
  SetState(kStateIdle);
  return true;
}

// Brings the instrument in line with the stored values: errors cleared, trigger, then each served
// channel followed by its output. Outputs carry the same numbers as the channels.
void SLW420::ChangeMode(int8_t state) {
  if (GetState() < kStateIdle) return;
  SDevice::ChangeMode(state);
  ResetErrors();
  ClearStatus();
  ProgramTrigger();
  for (const int32_t n : ServedChannels()) {
    const FGenerator& g = *Generator(n);
    ProgramChannel(n, g, 0);
    SetOutputNoise(n, false);
    // 8 stands for 10^8 Hz, the widest filter in kFilters.
    SetOutputFilter(n, 8);
    SetChannelState(n, g.On);
    SetOutputState(n, g.On);
  }
}

// ------------------------------------------------------------ property commands

void SLW420::DoCommand(SInputCommand& command, bool /*discard*/) {
  if (GetState() <= kStateDeviceError || !trigger_) return;
  if (command.Code < 0) return;
  if (command.Code >= kTriggerProperties) {
    DoChannelCommand(command);
    return;
  }
  Trigger& t = *trigger_;
  if (command.Action == kActionGet) {
    // In the order of the trigger rows. Polarity is an option index, 0 for POS and 1 for NEG,
    // hence the inverted flag here and the comparison with 0 when it is set.
    const double values[] = {t.Delay, t.Level, t.PositiveSlope ? 0.0 : 1.0,
                             static_cast<double>(t.BurstCount)};
    double value = values[command.Code];
    StreamArray(command.Code, 0, &value, 1, 1, 1.0);
  } else {
    switch (command.Code) {
      case 0: t.Delay = command.Value; break;
      case 1: t.Level = command.Value; break;
      case 2: t.PositiveSlope = command.Value == 0; break;
      // The cast drops the fraction: 2.9 becomes a count of 2.
      default: t.BurstCount = static_cast<int32_t>(command.Value); break;
    }
    // Only kActionSet updates the value the property shows; other actions change the trigger
    // alone.
    if (command.Action == kActionSet) GetProperty(command.Code)->SetValue(command.Value);
  }
  ProgramTrigger();
}

// Finds the channel and kind behind a property code, then either streams the stored value or
// checks, stores and sends a new one. A refused value is logged and leaves both the generator and
// the instrument as they were.
void SLW420::DoChannelCommand(SInputCommand& command) {
  const auto position = static_cast<std::size_t>(command.Code - kTriggerProperties);
  if (position >= channelProperties_.size()) return;
  const SChannelProperty& cp = channelProperties_[position];
  FGenerator* g = generators_[static_cast<std::size_t>(cp.Channel - 1)].get();
  if (!g || cp.Kind >= g->Kinds.size()) return;
  const AWGProperty kind = g->Kinds[cp.Kind];
  SDeviceProp* prop = GetProperty(command.Code);
  if (command.Action == kActionGet) {
    if (std::optional<double> value = g->Get(kind))
      StreamArray(command.Code, 0, &*value, 1, 1, 1.0);
    return;
  }
  // Comes before the general path because the pulse's parameter line has no place for these two; a
  // stored change would never reach the instrument.
  if (g->Type == kPulse && (kind == kDelay || kind == kWidth)) {
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "%s: the pulse's delay and width can not be sent to the generator; the "
                     "value is kept.",
                     prop->GetName().c_str());
    return;
  }
  const std::optional<double> current = g->Get(kind);
  if (!current) return;
  const SLW420::FGenerator::MinMax& limits = g->Limits[cp.Kind];
  // Written as a negated "inside" test so that NaN, for which both comparisons are false, is
  // refused too.
  if (!(command.Value >= limits.Min && command.Value <= limits.Max)) {
    SMailBox::Printf(
        ServerLog, GetName(), mlError, "%s: %s is outside %s; the value is kept.",
        prop->GetName().c_str(), FormatKeyValue(*prop, command.Value).c_str(),
        RangeText(FormatPropValue(*prop, limits.Min), FormatPropValue(*prop, limits.Max)).c_str());
    return;
  }
  // Switches are reduced to 0 or 1 so that the comparison with the stored value works: 0.5 passes
  // the range 0..1 and counts as 1.
  const bool flag = kind == kOn || kind == kInvert || kind == kSweepState || kind == kSweepLinear;
  const double value = flag ? (command.Value != 0 ? 1.0 : 0.0) : command.Value;
  // An unchanged value ends here, which avoids switching the channel off and on for nothing.
  if (value == *current) return;
  g->Set(kind, value);
  if (command.Action == kActionSet) prop->SetValue(value);
  // The whole channel is sent again, not just the changed value, so its output is interrupted for
  // a moment.
  ProgramChannel(cp.Channel, *g, 0);
}

// ------------------------------------------------------------ information

std::string SLW420::GetInfoText(int32_t kind, int32_t index) {
  if (kind == kInfoProperty) return SDevice::GetInfoText(kind, index);
  if (kind != kInfoDevice) return {};
  std::string text;
  for (const int32_t n : ServedChannels()) {
    const FGenerator& g = *Generator(n);
    text += "Channel" + std::to_string(n) + ":" + TypeName(g.Type) + ",";
    // Follows the order of Kinds. A kind without a case still adds its comma, so the On switch
    // leaves an empty field: a DC channel begins "Channel1:DC,,lev=0.1,".
    for (const AWGProperty k : g.Kinds) {
      switch (k) {
        case kAmplitude: text += "ampl=" + FormatWithPrefix(g.Amplitude, "V", 1, -3, true); break;
        case kLevel: text += "lev=" + Num(g.Level); break;
        case kFrequency: text += "freq=" + FormatWithPrefix(g.Frequency, "Hz", 1, 0, true); break;
        case kPhase:
        case kDelay: text += "phase=" + Num(g.Phase); break;
        case kEdgetime: text += "edgetime=" + Num(g.EdgeTime); break;
        case kWidth: text += "width=" + Num(g.Width); break;
        case kInvert: text += "inv=" + Flag(g.Invert); break;
        case kSweepState: text += "state=" + Flag(g.SweepOn); break;
        case kSweepLinear: text += "sweeplin=" + Flag(g.SweepLinear); break;
        case kSweepStart:
          text += "start=" + FormatWithPrefix(g.SweepStart, "Hz", 1, 0, true);
          break;
        case kSweepStop: text += "stop=" + FormatWithPrefix(g.SweepStop, "Hz", 1, 0, true); break;
        case kSweepTime: text += "time=" + Num(g.SweepTime); break;
        case kStartPosition: text += "startpos=" + Num(g.Phase); break;
        case kOffset: text += "offs=" + Num(g.Level); break;
        case kBase: text += "base=" + FormatWithPrefix(g.Level, "V", 1, -3, true); break;
        case kPeriod: text += "period=" + FormatWithPrefix(g.Frequency, "s", 1, -6, true); break;
        case kNTones:
          if (g.Tones > 0) {
            // The first tone carries the labels; the others follow as bare amplitude and frequency
            // pairs.
            text += "nTones=" + std::to_string(g.Tones) + ", tamp=" + Num(g.ToneList[0].Amplitude) +
                    ",tfr=" + Num(g.ToneList[0].Frequency);
            for (int32_t i = 1; i < std::min(g.Tones, kMaxTones); ++i)
              text += "," + Num(g.ToneList[static_cast<std::size_t>(i)].Amplitude) + "," +
                      Num(g.ToneList[static_cast<std::size_t>(i)].Frequency);
            text += ",";
          }
          break;
        default: break;
      }
      text += ",";
    }
    text += "\n";
  }
  if (trigger_) {
    const Trigger& t = *trigger_;
    text += std::string("Trigger:type=") + kLw420TriggerNames[t.Mode] +
            ",burst=" + std::to_string(t.BurstCount) + ",del=" + Num(t.Delay) +
            ",lev=" + Num(t.Level) + ",slop=" + (t.PositiveSlope ? "POS" : "NEG") + "\n";
  }
  text += "StateControl=" + Flag(stateControl_) + "\n";
  text += "Configuration options:\n";
  text += "Channel<1/2>= <Sine/DC/Pulse/Ramp/Triangle/Square/Multitone>,\n";
  text += "PropertyName<1/2>=Default, Has SaveVal, SaveVal, Min value, Max value\n";
  text += "Trigger= <Continuous/Single/Burst/Gate>StateControl=<0/1>\n";
  text +=
      "Please note that the parameters are ordered alphabetically.See LW420 manual for "
      "further details.\n";
  return text;
}
