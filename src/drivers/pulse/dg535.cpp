#include "drivers/pulse/dg535.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/mail_box.h"
#include "core/text_utils.h"
#include "core/units.h"
#include "drivers/device_groups.h"
#include "framework/device_interface.h"
#include "framework/property_rows.h"
#include "framework/text_session.h"

namespace {

// Opening clears the instrument and reads its error status (Opened); a
// device in error keeps its state.
constexpr STextOpening kDg535Opening = {.Interface = "NIVISA",
                                        .KeepState = true,
                                        .TakeUnopened = true,
                                        .SessionKeys = SDevice::SSessionKeyState::kWhenTaken};

// The instrument's commands; "{}" takes the values in turn. Commands on one
// line are separated by ';', a line ends in a line feed.
constexpr struct {
  const char* Clear = "CL\n";
  const char* ErrorStatus = "ES\n";
  const char* Greeting = "DS_HALLO_\n";
  const char* SingleShotMode = "TM 2\n";
  const char* SingleShot = "SS\n";
  const char* StartBurst = "TM 3\n";
  const char* OutputMode = "TZ {},{};OM {},{}\n";    // channel, impedance, channel, mode
  const char* OutputPolarity = "OP {},{}\n";         // channel, polarity
  const char* OutputLevels = "OA {},{};OO {},{}\n";  // channel, amplitude, channel, offset
  const char* Delay = "DT{},{},{}";                  // channel, reference, time
  const char* DelaySeparator = ";";
} kDg535Command;

// A trigger set-up's command and what its "{}" take, in turn (values past
// the last "{}" are not sent).
enum class SSetUpValue : uint8_t {
  kRate,
  kCount,
  kPeriod,
  kInputImpedance,
  kInputLevel,
  kInputSlope
};
struct SSetUpRow {
  const char* Command = nullptr;  // none: nothing is sent
  std::array<SSetUpValue, 3> Values{};
};
// By SDG535::SetUpKind. A burst of one is set up as a single shot.
constexpr SSetUpRow kSetUps[] = {
    {},
    {.Command = kDg535Command.SingleShotMode},
    {.Command = "TM 0;TR 0,{}\n", .Values = {SSetUpValue::kRate}},
    {.Command = "TR 1,{};BC {};BP {}\n",
     .Values = {SSetUpValue::kRate, SSetUpValue::kCount, SSetUpValue::kPeriod}},
    {.Command = "TM 1;TZ 0,{};TL {};TS {}\n",
     .Values = {SSetUpValue::kInputImpedance, SSetUpValue::kInputLevel, SSetUpValue::kInputSlope}},
};

// What each trigger mode sets up when it is chosen and at a run's start,
// what a trigger sends, and whether the instrument waits in single shot
// when the run ends.
enum class SShot : uint8_t { kNone, kSingleShot, kBurst };
struct STriggerModeRow {
  const char* Name;
  SDG535::SetUpKind OnChoice = SDG535::kSetUpNone;
  SDG535::SetUpKind AtRunStart = SDG535::kSetUpNone;
  SShot Trigger = SShot::kNone;
  bool SingleShotAtEnd = false;
};
// By the "Trigger" property's value.
constexpr STriggerModeRow kTriggerModes[] = {
    {.Name = "Software",
     .OnChoice = SDG535::kSetUpSingleShot,
     .AtRunStart = SDG535::kSetUpSingleShot,
     .Trigger = SShot::kSingleShot,
     .SingleShotAtEnd = true},
    {.Name = "Internal", .OnChoice = SDG535::kSetUpInternal},
    {.Name = "Burst",
     .OnChoice = SDG535::kSetUpBurst,
     .AtRunStart = SDG535::kSetUpBurst,
     .Trigger = SShot::kBurst,
     .SingleShotAtEnd = true},
    {.Name = "External", .OnChoice = SDG535::kSetUpExternal, .AtRunStart = SDG535::kSetUpExternal},
    // Follows the program's repetition time and loop; set up with the program.
    {.Name = "Burst/Auto",
     .OnChoice = SDG535::kSetUpSingleShot,
     .AtRunStart = SDG535::kSetUpBurst,
     .Trigger = SShot::kBurst,
     .SingleShotAtEnd = true},
};

// The instrument takes a while to clear before it answers.
constexpr auto kClearSettling = std::chrono::milliseconds(100);

// Error-status bits, the highest first.
constexpr std::pair<int32_t, const char*> kErrorBits[] = {
    {0x40, " Recalled data was corrupt"},
    {0x20, " Delay range error"},
    {0x10, " Delay linkage error"},
    {0x08, " Wrong mode for the command"},
    {0x04, " Value is outside of allowed range"},
    {0x02, " Wrong number of parameters"},
    {0x01, " Unrecognised command"},
};

// Output modes as keys write them, by "OM" value, and the order in which a
// key's word is looked for them (none found: ECL).
constexpr const char* kOutputModeWords[] = {"TTL", "NIM", "ECL", "VAR"};
constexpr int32_t kOutputModeSearch[] = {SDG535::kModeVAR, SDG535::kModeTTL, SDG535::kModeNIM};

// A two-way word of a key: 1 when the item holds Word, else 0; written back
// as Word or Otherwise.
struct SWordChoice {
  const char* Word;
  const char* Otherwise;
};
constexpr SWordChoice kSlope = {.Word = "RISING", .Otherwise = "FALLING"};
constexpr SWordChoice kImpedance = {.Word = "HIGHZ", .Otherwise = "LOWZ"};
constexpr SWordChoice kPolarity = {.Word = "NEGATIVE", .Otherwise = "POSITIVE"};

constexpr double kDefaultTriggerLevel = -1.0;       // V, for a level that does not read
constexpr double kDefaultAmplitude = 2.0;           // V
constexpr long double kDefaultBurstPause = 100.0L;  // ms

// Two delays closer than this are the same.
constexpr long double kSameTime = 1e-10L;
constexpr double kDefaultRate = 1000.0;
// Significant digits of a delay: differences of edge times carry noise below.
constexpr int kDelayDigits = 10;
// Decimals of a voltage.
constexpr int kVoltDecimals = 6;

constexpr int32_t kRW = SPropImage::kAccessWrite | SPropImage::kAccessSync;
constexpr int32_t kRWR = kRW | SPropImage::kAccessRead;
// Properties 1..3, after "Trigger".
constexpr SPropertyRow kSettings[] = {
    {.Name = "TriggerRate",
     .Range = {0.001, 100000, 1, 1, 0},
     .Unit = "Hz",
     .Initial = kDefaultRate},
    {.Name = "BurstCount", .Range = {1, 32766, 1, 1, 0}, .Initial = 2},
    {.Name = "BurstPeriod", .Range = {4, 32766, 1, 1, 0}, .Initial = 100},
};
// Properties 4..7, the four times: AB and CD as programmed, T_AB and T_CD as sent.
constexpr SValueRange kTimeRange = {0, 10, 1e-9, 1e-10, -10};
constexpr SPropertyRow kTimes[] = {
    {.Name = "AB", .Range = kTimeRange, .Unit = "s"},
    {.Name = "CD", .Range = kTimeRange, .Unit = "s"},
    {.Name = "T_AB", .Range = kTimeRange, .Unit = "s"},
    {.Name = "T_CD", .Range = kTimeRange, .Unit = "s"},
};
// Properties 4..7: the current and sent time each shows.
constexpr std::size_t kTimeOfProperty[] = {1, 3, 0, 2};

constexpr const char* kDg535InfoLines[] = {
    "'Trigger'\n",
    "  Software    - single software trigger will be sent to DG\n",
    "  Internal    - trigger is repeated at the rate specified in 'TriggerRate' property\n",
    "  External    - external trigger\n",
    "  Burst       - a burst of 'BurstCount' pulses at 'TriggerRate' rate and repeated after "
    "'BurstPeriod' will be generated\n",
    "  Burst/Auto  - similar to the Burst but 'BurstCount' set equal to shots, 'TriggerRate' "
    "set to 1/RepRate\n",
    "              and 'BurstPeriod' to BurstCount+BurstAddDel/RepTime+2\n",
    "  NOTE: if BurstCount==1, the trigger mode set to Software automatically\n",
    "CFG keys\n",
    "  External = TriggerLevel [V], <Rising/(Falling)>, Impedance <highz/(lowz)>\n",
    "  outT0 or outA or outB or outAB or outC or outD or outCD\n",
    "  = <(ECL)/TTL/NIM/VAR>, Impedance <highz/(LowZ)>,\n if <VAR> Amplitude <[V]> otherwise "
    "Polarity <Negative/(Positive)>\n",
    "  Visa WriteTime has to be about 35ms\n",
    "  BurstAddDel= time in ms to add between bursts\n",
};

std::string Int(int32_t v) { return std::to_string(v); }

const STriggerModeRow& ModeRow(int32_t mode) {
  return kTriggerModes[mode >= 0 && mode < std::ssize(kTriggerModes) ? mode : SDG535::kSoftware];
}

std::string Volts(double v) {
  char text[64];
  const auto r =
      std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, kVoltDecimals);
  return std::string(text, r.ptr);
}

std::vector<std::string> Items(std::string_view value) {
  std::vector<std::string> items = SplitList(value, ",");
  if (items.size() > 3) items.resize(3);
  for (std::string& item : items) {
    if (item.size() > 255) item.resize(255);
    item = std::string(Trim(item, " \t"));
  }
  items.resize(3);
  return items;
}

bool Has(const std::string& item, std::string_view word) {
  return UpperCase(item).find(word) != std::string::npos;
}

int32_t Choose(const std::string& item, const SWordChoice& choice) {
  return Has(item, choice.Word) ? 1 : 0;
}

const char* Shown(const SWordChoice& choice, int32_t value) {
  return value ? choice.Word : choice.Otherwise;
}

std::string VoltsShown(double v) { return FormatWithPrefix(v, "V", 1, -3, true); }

void AppendDelay(std::string& text, int32_t channel, int32_t reference, long double time) {
  if (!text.empty()) text += kDg535Command.DelaySeparator;
  text += STextLink::Fill(
      kDg535Command.Delay,
      {Int(channel), Int(reference), FormatGeneral(static_cast<double>(time), kDelayDigits)});
}

}  // namespace

std::optional<int32_t> ParseDG535ErrorStatus(std::string_view reply) {
  long long value = 0;
  if (!ParseInteger(Trim(reply, " \t\r\n"), value) || value < 0 || value > 255) return std::nullopt;
  return static_cast<int32_t>(value);
}

SDG535::SDG535(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : STextDevice(name, ini, registry, kDg535Opening) {
  SetDescription("Standford Research Systems DG535 Digital Delay/Pulse Generator");
  SetVersion("1.1.1.19c");
  EnableCommands(kAcceptSendProgram);
  ReadTableKeys(*this, KeyRows(), ini);
  SDeviceProp* trigger = AddProperty(kGroup, "Trigger", "", kRW);
  for (const STriggerModeRow& mode : kTriggerModes) trigger->AddListItem(mode.Name);
  trigger->SetValue(kSoftware);
  for (const SPropertyRow& row : kSettings) AddRowProperty(*this, kGroup, row, kRW);
  for (const SPropertyRow& row : kTimes) AddRowProperty(*this, kGroup, row, kRWR);
  AddOutput("ab", 1);
  AddOutput("cd", 1);
}

SDG535::~SDG535() { Close(); }

bool SDG535::Active() const { return Session() && GetState() != kStateCommError; }

std::string SDG535::ErrorStatusText(int32_t bits) {
  std::string text = "Error Status:";
  for (const auto& [bit, name] : kErrorBits)
    if (bits & bit) text += name;
  return text;
}

// ------------------------------------------------------------ keys

std::span<const SConfigKeyRow<SDG535>> SDG535::KeyRows() {
  using K = SConfigKeyRow<SDG535>;
  // An output's key, "DGout" and the output's name.
  const auto output = [](std::string_view name, std::string (SDG535::*read)(const std::string&)) {
    return K{.Name = name,
             .Default = "TTL, LOWZ, POSITIVE",
             .Help =
                 "<(ECL)/TTL/NIM/VAR>, Impedance <highz/(LowZ)>,\nif <VAR> Amplitude <[V]> "
                 "otherwise Polarity <Negative/(Positive)>",
             .Kind = SConfigKeyKind::kCustom,
             .Read = read};
  };
  static const K kRows[] = {
      {.Name = "External",
       .Default = "1 V, FALLING, LOWZ",
       .Help = "TriggerLevel [V], <Rising/(Falling)>, Impedance <highz/(lowz)>",
       .Kind = SConfigKeyKind::kCustom,
       .MatchPart = true,
       .Read = &SDG535::ReadExternalKey},
      output("DGoutT0", &SDG535::ReadOutputKey<kT0>),
      output("DGoutA", &SDG535::ReadOutputKey<kA>),
      output("DGoutB", &SDG535::ReadOutputKey<kB>),
      output("DGoutAB", &SDG535::ReadOutputKey<kAB>),
      output("DGoutC", &SDG535::ReadOutputKey<kC>),
      output("DGoutD", &SDG535::ReadOutputKey<kD>),
      output("DGoutCD", &SDG535::ReadOutputKey<kCD>),
      {.Name = "BurstAddDel",
       .Default = "100 ms",
       .Help = "Delay <[ms]>",
       .Kind = SConfigKeyKind::kCustom,
       .MatchPart = true,
       .Read = &SDG535::ReadBurstPauseKey},
  };
  return kRows;
}

SConfigKey* SDG535::DefineConfigKey(std::string_view name, std::string_view value,
                                    std::string_view help) {
  if (SConfigKey* key = DefineTableKey(*this, KeyRows(), name, value)) return key;
  return STextDevice::DefineConfigKey(name, value, help);
}

std::string SDG535::ReadExternalKey(const std::string& value) {
  const std::vector<std::string> items = Items(value);
  SChannel& input = channels_[kTriggerInput];
  input.Value = static_cast<double>(ParseValueWithUnitOr(items[0], "V", kDefaultTriggerLevel));
  input.Polarity = Choose(items[1], kSlope);
  input.Impedance = Choose(items[2], kImpedance);
  return VoltsShown(input.Value) + "," + Shown(kSlope, input.Polarity) + "," +
         Shown(kImpedance, input.Impedance);
}

std::string SDG535::ReadOutput(int32_t channel, const std::string& value) {
  const std::vector<std::string> items = Items(value);
  SChannel& c = channels_[static_cast<std::size_t>(channel)];
  c.Mode = kModeECL;
  for (const int32_t mode : kOutputModeSearch)
    if (Has(items[0], kOutputModeWords[mode])) {
      c.Mode = mode;
      break;
    }
  c.Impedance = Choose(items[1], kImpedance);
  std::string shown =
      std::string(kOutputModeWords[c.Mode]) + "," + Shown(kImpedance, c.Impedance) + ",";
  if (c.Mode == kModeVAR) {
    c.Value = static_cast<double>(ParseValueWithUnitOr(items[2], "V", kDefaultAmplitude));
    c.Polarity = 0;
    shown += VoltsShown(c.Value);
  } else {
    c.Polarity = Choose(items[2], kPolarity);
    shown += Shown(kPolarity, c.Polarity);
  }
  SetOutput(channel);
  return shown;
}

std::string SDG535::ReadBurstPauseKey(const std::string& value) {
  burstPause_ = ParseValueWithUnitOr(Items(value)[0], "ms", kDefaultBurstPause);
  return FormatGeneral(static_cast<double>(burstPause_)) + "ms";
}

// ------------------------------------------------------------ instrument set-up

void SDG535::SetOutput(int32_t channel) {
  if (!Active() || channel < kT0 || channel > kCD) return;
  const SChannel& c = channels_[static_cast<std::size_t>(channel)];
  if (c.Impedance > 1 || c.Mode > kModeVAR) return;
  const std::string n = Int(channel);
  Link().Send(STextLink::Fill(kDg535Command.OutputMode, {n, Int(c.Impedance), n, Int(c.Mode)}));
  // The pulse outputs AB and CD have no polarity of their own.
  if (channel != kAB && channel != kCD)
    Link().Send(STextLink::Fill(kDg535Command.OutputPolarity,
                                {n, Int(c.Mode == kModeVAR ? 0 : c.Polarity)}));
  if (c.Mode == kModeVAR)
    Link().Send(STextLink::Fill(kDg535Command.OutputLevels, {n, Volts(c.Value), n, Volts(0)}));
}

void SDG535::SetUp(SetUpKind what) {
  if (!Active()) return;
  if (what == kSetUpBurst && GetProperty(kBurstCount)->GetValue() < 2) what = kSetUpSingleShot;
  const SSetUpRow& row = kSetUps[what];
  if (!row.Command) return;
  const SChannel& input = channels_[kTriggerInput];
  const auto text = [&](SSetUpValue value) {
    switch (value) {
      case SSetUpValue::kRate:
        return STextLink::FormatNumber(GetProperty(kTriggerRate)->GetValue());
      case SSetUpValue::kCount:
        return Int(static_cast<int32_t>(GetProperty(kBurstCount)->GetValue()));
      case SSetUpValue::kPeriod:
        return Int(static_cast<int32_t>(GetProperty(kBurstPeriod)->GetValue()));
      case SSetUpValue::kInputImpedance: return Int(input.Impedance);
      case SSetUpValue::kInputLevel: return STextLink::FormatNumber(input.Value);
      case SSetUpValue::kInputSlope: return Int(input.Polarity);
    }
    return std::string();
  };
  Link().Send(STextLink::Fill(row.Command,
                              {text(row.Values[0]), text(row.Values[1]), text(row.Values[2])}));
}

int32_t SDG535::ReadErrorStatus() {
  const std::optional<double> status =
      Link().QueryNumber(kDg535Command.ErrorStatus, [](std::string_view reply) {
        const std::optional<int32_t> bits = ParseDG535ErrorStatus(reply);
        return bits ? std::optional<double>(*bits) : std::nullopt;
      });
  if (!status) return -1;  // the link reported why
  const auto bits = static_cast<int32_t>(*status);
  if (bits != 0) SMailBox::Print(ServerLog, GetName(), mlWarning, ErrorStatusText(bits).c_str());
  return bits;
}

void SDG535::Reinitialize() {
  SetState(kStateCommError);
  if (!Session()) return;
  SetState(kStateDeviceError);
  Link().ClearFailureCount();
  if (Link().Send(kDg535Command.Clear)) std::this_thread::sleep_for(kClearSettling);
  if (ReadErrorStatus() == 0) SetState(kStateIdle);
  for (int32_t channel = kT0; channel <= kCD; ++channel) SetOutput(channel);
}

// ------------------------------------------------------------ opening

bool SDG535::Opened(bool again) {
  Reinitialize();
  if (!again) {
    if (GetState() == kStateIdle) Link().Send(kDg535Command.Greeting);
    return true;  // the stored properties load even for an instrument in error
  }
  SetUp(ModeRow(triggerMode_.load()).OnChoice);
  resend_ = true;  // the instrument may hold other delays now
  return GetState() == kStateIdle;
}

std::string SDG535::GetInfoText(int32_t kind, int32_t index) {
  std::string text = STextDevice::GetInfoText(kind, index);
  if (kind != kInfoDevice) return text;
  text += std::string("Trigger: ") + ModeRow(triggerMode_.load()).Name + "\n";
  for (const char* line : kDg535InfoLines) text += line;
  return text;
}

// ------------------------------------------------------------ runs

void SDG535::ChangeMode(int8_t state) {
  current_ = sent_;
  SetUp(ModeRow(triggerMode_.load()).AtRunStart);
  resend_ = true;
  burstStarted_.store(false);
  // After trouble the instrument is cleared and set up again.
  if (GetState() == kStateDeviceError || Link().FailureCount() > 0) Reinitialize();
  if (GetState() >= kStateIdle) SDevice::ChangeMode(state);
}

void SDG535::ResetToIdle() {
  // The base brings the state back from the run modes.
  SDevice::ResetToIdle();
  if (Active() && ModeRow(triggerMode_.load()).SingleShotAtEnd)
    Link().Send(kDg535Command.SingleShotMode);
}

void SDG535::SelectSequence(int32_t index, bool newProgram) {
  SDevice::SelectSequence(index, newProgram);
  newProgram_ = newProgram;
}

void SDG535::SetOutputPolarity(int32_t /*output*/, int32_t action, int32_t /*which*/) {
  if (action == 1)
    SMailBox::Print(ServerLog, GetName(), mlWarning,
                    "For inverse pulse polarity connect inverse outputs.");
}

int32_t SDG535::AddPulseEdge(int32_t owner, int32_t output, long double time, uint8_t kind) {
  if (owner == -1) return -1;
  const int32_t rc = SDevice::AddPulseEdge(owner, output, time, kind);
  if (rc != 1) return rc;
  const int32_t edges = GetOutput(output)->EdgeCount;
  current_[static_cast<std::size_t>(2 * output + ((edges - 1) & 1))] = time;
  return rc;
}

void SDG535::SetLoopDimensions(const SAcquisitionSlice& record) {
  SDevice::SetLoopDimensions(record);
  const SAcquisitionSlice& loops = GetLoopDimensions();
  for (int i = 2; i <= SLoopDimensions::kLevels; ++i)
    if (loops.sizes[i] > 1) throw SError("SDG535 driver supports only one nested loops.");
}

void SDG535::SendProgram(SCounterEvent* counter, bool send) {
  // A transfer queued now would run while the runner builds sequence 0.
  if (GetCurrentSequence() < 0) return;
  SDevice::SendProgram(counter, send);
}

void SDG535::Trigger(SCounterEvent* /*counter*/) {
  const SShot shot = ModeRow(triggerMode_.load()).Trigger;
  if (!Active() || shot == SShot::kNone) return;
  // A burst of one is a single shot; a burst starts once a run.
  if (shot == SShot::kSingleShot || GetProperty(kBurstCount)->GetValue() < 2)
    Link().Send(kDg535Command.SingleShot);
  else if (!burstStarted_.exchange(true))
    Link().Send(kDg535Command.StartBurst);
}

void SDG535::SendTheProgram() {
  if (!newProgram_) return;
  if (triggerMode_.load() == kBurstAuto) {
    const long double repTime = GetStoredValue();
    GetProperty(kTriggerRate)
        ->SetValue(repTime > 0 ? static_cast<double>(1 / repTime) : kDefaultRate);
    std::vector<int32_t> counts;
    GetOpeningLoopCounts(counts);
    if (counts.size() >= 2) throw SError("SDG535 driver supports only one nested loop.");
    const int32_t count = counts.empty() ? 1 : counts[0];
    GetProperty(kBurstCount)->SetValue(count);
    const long double extra = repTime > 0 ? std::floor(burstPause_ * 0.001L / repTime) : 0;
    const long double period = std::isfinite(extra) && extra < 1e9L ? count + extra + 2 : count + 2;
    GetProperty(kBurstPeriod)->SetValue(static_cast<double>(std::trunc(period)));
  }
  const int32_t mode = triggerMode_.load();
  if (mode == kBurst || (mode == kBurstAuto && GetState() == kStateTune)) SetUp(kSetUpBurst);
  // An unfinished pulse writes nothing; the delays stay for the next send.
  constexpr const char* kMistakes[] = {"Channel AB, mistake in pulse programming",
                                       "Channel CD, mistake in pulse programming"};
  for (int32_t output = 0; output < 2; ++output)
    if (GetOutput(output)->EdgeCount % 2 != 0) {
      SMailBox::Print(ServerLog, GetName(), mlError, kMistakes[output]);
      throw SError(kMistakes[output]);
    }
  std::string text;
  std::array<long double, 4> sent = sent_;
  constexpr int32_t kChannels[2][2] = {{kA, kB}, {kC, kD}};
  for (std::size_t output = 0; output < 2; ++output) {
    const int32_t first = kChannels[output][0], second = kChannels[output][1];
    long double& start = sent[2 * output];
    long double& end = sent[2 * output + 1];
    if (GetOutput(static_cast<int32_t>(output))->EdgeCount > 0) {
      const long double begin = current_[2 * output], finish = current_[2 * output + 1];
      const long double length = end - start;
      if (std::fabs(start - begin) > kSameTime || resend_) {
        start = begin;
        AppendDelay(text, first, kT0, begin);
      }
      if (std::fabs((finish - begin) - length) > kSameTime || resend_) {
        end = finish;
        AppendDelay(text, second, first, finish - begin);
      }
    } else if (resend_) {
      end = 0;
      AppendDelay(text, second, first, 0);
    }
  }
  if (!text.empty() && !Link().Send(text)) return;  // not written: the next send tries again
  sent_ = sent;
  resend_ = false;
}

void SDG535::DoCommand(SInputCommand& command, bool /*discard*/) {
  switch (command.Code) {
    case kTrigger: {
      const int32_t index = GetProperty(kTrigger)->SetListIndex(command.Value);
      const auto rounded = static_cast<int32_t>(std::lround(command.Value));
      const int32_t mode =
          rounded >= 0 && rounded < std::ssize(kTriggerModes) ? rounded : kSoftware;
      if (mode != index) GetProperty(kTrigger)->SetListIndex(mode);
      triggerMode_.store(mode);
      SetUp(ModeRow(triggerMode_.load()).OnChoice);
      break;
    }
    case kTriggerRate:
      GetProperty(kTriggerRate)->SetValue(command.Value);
      SetUp(ModeRow(triggerMode_.load()).OnChoice);
      break;
    case kBurstCount:
    case kBurstPeriod: GetProperty(command.Code)->SetValue(command.Value); break;
    case kPropAB:
    case kPropCD:
    case kPropT_AB:
    case kPropT_CD: {
      const std::size_t time = kTimeOfProperty[command.Code - kPropAB];
      if (command.Action == kActionGet) {
        double value = static_cast<double>(sent_[time]);
        StreamArray(command.Code, 0, &value, 1, 1, 1.0);
      } else {
        current_[time] = command.Value;
        GetProperty(command.Code)->SetValue(command.Value);
      }
      break;
    }
    case SendProgram2Device: SendTheProgram(); break;
    default: break;
  }
}
