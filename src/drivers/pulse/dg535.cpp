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

// The instrument's commands; a "{name}" place takes the value named alike.
// Commands on one line are separated by ';', a line ends in a line feed.
constexpr struct {
  const char* Clear = "CL\n";
  const char* ErrorStatus = "ES\n";
  const char* Greeting = "DS_HALLO_\n";
  const char* SingleShotMode = "TM 2\n";
  const char* SingleShot = "SS\n";
  const char* StartBurst = "TM 3\n";
  const char* Delay = "DT{channel},{reference},{time}";
  const char* DelaySeparator = ";";
} kDg535Command;

// The conditions of an output's commands: an output with a polarity of its
// own, a VAR output.
constexpr uint32_t kDg535OwnPolarity = 1;
constexpr uint32_t kDg535Variable = 2;
// An output's settings, in the order they are sent: its impedance and mode,
// its polarity, a VAR output's amplitude and offset.
constexpr SCommandRow kDg535OutputCommands[] = {
    {.Command = "TZ {channel},{impedance};OM {channel},{mode}\n"},
    {.Command = "OP {channel},{polarity}\n", .When = kDg535OwnPolarity},
    {.Command = "OA {channel},{amplitude};OO {channel},{offset}\n", .When = kDg535Variable},
};

// The outputs a key sets, in the order the instrument is set up. The pulse
// outputs AB and CD have no polarity of their own.
struct SDg535OutputRow {
  int32_t Channel;
  bool OwnPolarity = true;
};
constexpr SDg535OutputRow kDg535Outputs[] = {
    {SDG535::kT0}, {SDG535::kA}, {SDG535::kB},         {SDG535::kAB, false},
    {SDG535::kC},  {SDG535::kD}, {SDG535::kCD, false},
};

// The trigger set-ups, by SDG535::SetUpKind; the trigger input's settings
// (its polarity is its slope) and the trigger properties fill their places.
// A burst of one is set up as a single shot.
constexpr SCommandRow kDg535SetUps[] = {
    {},                                                            // none
    {.Command = kDg535Command.SingleShotMode},                     // single shot
    {.Command = "TM 0;TR 0,{rate}\n"},                             // internal
    {.Command = "TR 1,{rate};BC {count};BP {period}\n"},           // burst
    {.Command = "TM 1;TZ 0,{impedance};TL {level};TS {slope}\n"},  // external
};
static_assert(std::size(kDg535SetUps) == SDG535::kSetUpExternal + 1);

// The pulse outputs: a pulse's start is the delay of Start after T0, its
// length that of End after Start.
struct SDg535PulseOutputRow {
  const char* Name;
  int32_t Start;
  int32_t End;
  const char* Mistake;  // an unfinished pulse
};
constexpr SDg535PulseOutputRow kDg535PulseOutputs[] = {
    {.Name = "ab",
     .Start = SDG535::kA,
     .End = SDG535::kB,
     .Mistake = "Channel AB, mistake in pulse programming"},
    {.Name = "cd",
     .Start = SDG535::kC,
     .End = SDG535::kD,
     .Mistake = "Channel CD, mistake in pulse programming"},
};

// What each trigger mode sets up when it is chosen and at a run's start,
// what a trigger sends, and whether the instrument waits in single shot
// when the run ends.
enum class SDg535Shot : uint8_t { kNone, kSingleShot, kBurst };
struct SDg535TriggerModeRow {
  SDG535::SetUpKind OnChoice = SDG535::kSetUpNone;
  SDG535::SetUpKind AtRunStart = SDG535::kSetUpNone;
  SDg535Shot Trigger = SDg535Shot::kNone;
  bool SingleShotAtEnd = false;
};
// The "Trigger" property's options, and what each does.
constexpr const char* kDg535TriggerNames[] = {"Software", "Internal", "Burst", "External",
                                              "Burst/Auto"};
constexpr SDg535TriggerModeRow kDg535TriggerModes[] = {
    {.OnChoice = SDG535::kSetUpSingleShot,
     .AtRunStart = SDG535::kSetUpSingleShot,
     .Trigger = SDg535Shot::kSingleShot,
     .SingleShotAtEnd = true},
    {.OnChoice = SDG535::kSetUpInternal},
    {.OnChoice = SDG535::kSetUpBurst,
     .AtRunStart = SDG535::kSetUpBurst,
     .Trigger = SDg535Shot::kBurst,
     .SingleShotAtEnd = true},
    {.OnChoice = SDG535::kSetUpExternal, .AtRunStart = SDG535::kSetUpExternal},
    // Follows the program's repetition time and loop; set up with the program.
    {.OnChoice = SDG535::kSetUpSingleShot,
     .AtRunStart = SDG535::kSetUpBurst,
     .Trigger = SDg535Shot::kBurst,
     .SingleShotAtEnd = true},
};
static_assert(std::size(kDg535TriggerNames) == std::size(kDg535TriggerModes));

// The instrument takes a while to clear before it answers.
constexpr auto kDg535ClearSettling = std::chrono::milliseconds(100);

// Error-status bits, the highest first.
constexpr std::pair<int32_t, const char*> kDg535ErrorBits[] = {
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
constexpr const char* kDg535ModeWords[] = {"TTL", "NIM", "ECL", "VAR"};
constexpr int32_t kDg535ModeSearch[] = {SDG535::kModeVAR, SDG535::kModeTTL, SDG535::kModeNIM};

// A two-way word of a key: 1 when the item holds Word, else 0; written back
// as Word or Otherwise.
struct SDg535WordChoice {
  const char* Word;
  const char* Otherwise;
};
constexpr SDg535WordChoice kDg535SlopeWords = {.Word = "RISING", .Otherwise = "FALLING"};
constexpr SDg535WordChoice kDg535ImpedanceWords = {.Word = "HIGHZ", .Otherwise = "LOWZ"};
constexpr SDg535WordChoice kDg535PolarityWords = {.Word = "NEGATIVE", .Otherwise = "POSITIVE"};

// An item of a key's comma list and the channel setting it holds: a
// voltage (Default when it does not read) or a two-way word.
struct SDg535KeyItem {
  double SDG535::SChannel::*Volts = nullptr;
  double Default = 0;  // V
  int32_t SDG535::SChannel::*Word = nullptr;
  SDg535WordChoice Words{};
};
// "External": the trigger input's level, slope and impedance.
constexpr SDg535KeyItem kDg535ExternalItems[] = {
    {.Volts = &SDG535::SChannel::Value, .Default = -1.0},
    {.Word = &SDG535::SChannel::Polarity, .Words = kDg535SlopeWords},
    {.Word = &SDG535::SChannel::Impedance, .Words = kDg535ImpedanceWords},
};
// An output's key: after its mode word the impedance, then the polarity of
// fixed levels or the amplitude of a VAR output.
constexpr SDg535KeyItem kDg535ImpedanceItem = {.Word = &SDG535::SChannel::Impedance,
                                               .Words = kDg535ImpedanceWords};
constexpr SDg535KeyItem kDg535PolarityItem = {.Word = &SDG535::SChannel::Polarity,
                                              .Words = kDg535PolarityWords};
constexpr SDg535KeyItem kDg535AmplitudeItem = {.Volts = &SDG535::SChannel::Value, .Default = 2.0};

constexpr long double kDg535DefaultBurstPause = 100.0L;  // ms

// Two delays closer than this are the same.
constexpr long double kDg535SameTime = 1e-10L;
constexpr double kDg535DefaultRate = 1000.0;
// Significant digits of a delay: differences of edge times carry noise below.
constexpr int kDg535DelayDigits = 10;
// Decimals of a voltage.
constexpr int kDg535VoltDecimals = 6;

constexpr int32_t kDg535RW = SPropImage::kAccessWrite | SPropImage::kAccessSync;
constexpr int32_t kDg535RWR = kDg535RW | SPropImage::kAccessRead;
constexpr SValueRange kDg535TimeRange = {0, 10, 1e-9, 1e-10, -10};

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

std::string Dg535Int(int32_t v) { return std::to_string(v); }

// A mode out of the table is a software trigger.
int32_t Dg535ModeIndex(int32_t mode) {
  return mode >= 0 && mode < std::ssize(kDg535TriggerModes) ? mode : SDG535::kSoftware;
}

const SDg535TriggerModeRow& Dg535ModeRow(int32_t mode) {
  return kDg535TriggerModes[Dg535ModeIndex(mode)];
}

std::string Dg535Volts(double v) {
  char text[64];
  const auto r =
      std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, kDg535VoltDecimals);
  return std::string(text, r.ptr);
}

// A key's first three items, each cut to 255 characters and trimmed.
std::vector<std::string> Dg535Items(std::string_view value) {
  std::vector<std::string> items = SplitList(value, ",", {}, 3);
  items.resize(3);
  for (std::string& item : items) item = std::string(Trim(std::string_view(item).substr(0, 255)));
  return items;
}

bool Dg535Has(const std::string& item, std::string_view word) {
  return UpperCase(item).find(word) != std::string::npos;
}

// Stores what text says into the channel; returns the item as shown.
std::string ReadDg535KeyItem(SDG535::SChannel& channel, const SDg535KeyItem& item,
                             const std::string& text) {
  if (item.Volts) {
    channel.*item.Volts = static_cast<double>(ParseValueWithUnitOr(text, "V", item.Default));
    return FormatWithPrefix(channel.*item.Volts, "V", 1, -3, true);
  }
  channel.*item.Word = Dg535Has(text, item.Words.Word) ? 1 : 0;
  return channel.*item.Word ? item.Words.Word : item.Words.Otherwise;
}

void AppendDg535Delay(std::string& text, int32_t channel, int32_t reference, long double time) {
  if (!text.empty()) text += kDg535Command.DelaySeparator;
  text += FillPlaces(kDg535Command.Delay,
                     {{"{channel}", Dg535Int(channel)},
                      {"{reference}", Dg535Int(reference)},
                      {"{time}", FormatGeneral(static_cast<double>(time), kDg535DelayDigits)}});
}

const SDg535OutputRow* FindDg535Output(int32_t channel) {
  for (const SDg535OutputRow& row : kDg535Outputs)
    if (row.Channel == channel) return &row;
  return nullptr;
}

}  // namespace

// A property and what a command for it does: Handle takes the command, and
// a property of the trigger set-up sets the instrument up again after it.
struct SDG535PropertyRow {
  SPropertyRow Row;
  int32_t Access = kDg535RW;
  void (SDG535::*Handle)(const SInputCommand& command, const SDG535PropertyRow& row) = nullptr;
  bool SetsUp = false;
  std::size_t Time = 0;  // a time property's: the current or sent time it shows
};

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
  for (const SDG535PropertyRow& row : PropertyRows())
    AddRowProperty(*this, kGroup, row.Row, row.Access);
  GetProperty(kTrigger)->SetValue(kSoftware);
  for (const SDg535PulseOutputRow& output : kDg535PulseOutputs) AddOutput(output.Name, 1);
}

std::span<const SDG535PropertyRow> SDG535::PropertyRows() {
  // By property code.
  static constexpr SDG535PropertyRow kRows[] = {
      {.Row = {.Name = "Trigger", .Options = kDg535TriggerNames},
       .Handle = &SDG535::ChooseTrigger,
       .SetsUp = true},
      {.Row = {.Name = "TriggerRate",
               .Range = {0.001, 100000, 1, 1, 0},
               .Unit = "Hz",
               .Initial = kDg535DefaultRate},
       .Handle = &SDG535::KeepSetting,
       .SetsUp = true},
      {.Row = {.Name = "BurstCount", .Range = {1, 32766, 1, 1, 0}, .Initial = 2},
       .Handle = &SDG535::KeepSetting},
      {.Row = {.Name = "BurstPeriod", .Range = {4, 32766, 1, 1, 0}, .Initial = 100},
       .Handle = &SDG535::KeepSetting},
      // The four times: AB and CD as programmed, T_AB and T_CD as sent.
      {.Row = {.Name = "AB", .Range = kDg535TimeRange, .Unit = "s"},
       .Access = kDg535RWR,
       .Handle = &SDG535::ShowTime,
       .Time = 1},
      {.Row = {.Name = "CD", .Range = kDg535TimeRange, .Unit = "s"},
       .Access = kDg535RWR,
       .Handle = &SDG535::ShowTime,
       .Time = 3},
      {.Row = {.Name = "T_AB", .Range = kDg535TimeRange, .Unit = "s"},
       .Access = kDg535RWR,
       .Handle = &SDG535::ShowTime,
       .Time = 0},
      {.Row = {.Name = "T_CD", .Range = kDg535TimeRange, .Unit = "s"},
       .Access = kDg535RWR,
       .Handle = &SDG535::ShowTime,
       .Time = 2},
  };
  static_assert(std::size(kRows) == kPropT_CD + 1);
  return kRows;
}

SDG535::~SDG535() { Close(); }

bool SDG535::Active() const { return Session() && GetState() != kStateCommError; }

std::string SDG535::ErrorStatusText(int32_t bits) {
  std::string text = "Error Status:";
  for (const auto& [bit, name] : kDg535ErrorBits)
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
  const std::vector<std::string> items = Dg535Items(value);
  std::string shown;
  for (std::size_t i = 0; i < std::size(kDg535ExternalItems); ++i)
    shown += (i ? "," : "") +
             ReadDg535KeyItem(channels_[kTriggerInput], kDg535ExternalItems[i], items[i]);
  return shown;
}

std::string SDG535::ReadOutput(int32_t channel, const std::string& value) {
  const std::vector<std::string> items = Dg535Items(value);
  SChannel& c = channels_[static_cast<std::size_t>(channel)];
  c.Mode = kModeECL;
  for (const int32_t mode : kDg535ModeSearch)
    if (Dg535Has(items[0], kDg535ModeWords[mode])) {
      c.Mode = mode;
      break;
    }
  c.Polarity = 0;  // a VAR output has none
  const std::string shown =
      std::string(kDg535ModeWords[c.Mode]) + "," +
      ReadDg535KeyItem(c, kDg535ImpedanceItem, items[1]) + "," +
      ReadDg535KeyItem(c, c.Mode == kModeVAR ? kDg535AmplitudeItem : kDg535PolarityItem, items[2]);
  SetOutput(channel);
  return shown;
}

std::string SDG535::ReadBurstPauseKey(const std::string& value) {
  burstPause_ = ParseValueWithUnitOr(Dg535Items(value)[0], "ms", kDg535DefaultBurstPause);
  return FormatGeneral(static_cast<double>(burstPause_)) + "ms";
}

// ------------------------------------------------------------ instrument set-up

void SDG535::SetOutput(int32_t channel) {
  const SDg535OutputRow* output = FindDg535Output(channel);
  if (!Active() || !output) return;
  const SChannel& c = Channel(channel);
  if (c.Impedance > 1 || c.Mode > kModeVAR) return;
  const bool variable = c.Mode == kModeVAR;
  Taken(SendCommandRows(
      Link(), kDg535OutputCommands,
      {{"{channel}", Dg535Int(channel)},
       {"{impedance}", Dg535Int(c.Impedance)},
       {"{mode}", Dg535Int(c.Mode)},
       {"{polarity}", Dg535Int(variable ? 0 : c.Polarity)},
       {"{amplitude}", Dg535Volts(c.Value)},
       {"{offset}", Dg535Volts(0)}},
      SCommandRefusal::kGoOn,
      (output->OwnPolarity ? kDg535OwnPolarity : 0) | (variable ? kDg535Variable : 0)));
}

void SDG535::SetUp(SetUpKind what) {
  if (!Active()) return;
  if (what == kSetUpBurst && GetProperty(kBurstCount)->GetValue() < 2) what = kSetUpSingleShot;
  const SChannel& input = Channel(kTriggerInput);
  const auto whole = [this](int32_t code) {
    // Not known stays "nan": the link refuses the command.
    const double value = GetProperty(code)->GetValue();
    return std::isnan(value) ? STextLink::FormatNumber(value)
                             : Dg535Int(static_cast<int32_t>(value));
  };
  Taken(SendCommandRows(Link(), std::span(kDg535SetUps).subspan(what, 1),
                        {{"{impedance}", Dg535Int(input.Impedance)},
                         {"{level}", STextLink::FormatNumber(input.Value)},
                         {"{slope}", Dg535Int(input.Polarity)},
                         {"{rate}", STextLink::FormatNumber(GetProperty(kTriggerRate)->GetValue())},
                         {"{count}", whole(kBurstCount)},
                         {"{period}", whole(kBurstPeriod)}},
                        SCommandRefusal::kGoOn));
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

bool SDG535::Taken(bool taken) {
  if (!taken) refused_.store(true);
  return taken;
}

void SDG535::Reinitialize() {
  SetState(kStateCommError);
  if (!Session()) return;
  SetState(kStateDeviceError);
  refused_.store(false);
  if (Taken(Link().Send(kDg535Command.Clear))) std::this_thread::sleep_for(kDg535ClearSettling);
  if (ReadErrorStatus() == 0) SetState(kStateIdle);
  for (const SDg535OutputRow& output : kDg535Outputs) SetOutput(output.Channel);
}

// ------------------------------------------------------------ opening

bool SDG535::Opened(bool again) {
  Reinitialize();
  if (!again) {
    if (GetState() == kStateIdle) Taken(Link().Send(kDg535Command.Greeting));
    return true;  // the stored properties load even for an instrument in error
  }
  SetUp(Dg535ModeRow(triggerMode_.load()).OnChoice);
  resend_ = true;  // the instrument may hold other delays now
  return GetState() == kStateIdle;
}

std::string SDG535::GetInfoText(int32_t kind, int32_t index) {
  std::string text = STextDevice::GetInfoText(kind, index);
  if (kind != kInfoDevice) return text;
  text += std::string("Trigger: ") + kDg535TriggerNames[Dg535ModeIndex(triggerMode_.load())] + "\n";
  for (const char* line : kDg535InfoLines) text += line;
  return text;
}

// ------------------------------------------------------------ runs

void SDG535::ChangeMode(int8_t state) {
  current_ = sent_;
  SetUp(Dg535ModeRow(triggerMode_.load()).AtRunStart);
  resend_ = true;
  burstStarted_.store(false);
  // After trouble the instrument is cleared and set up again.
  if (GetState() == kStateDeviceError || refused_.load()) Reinitialize();
  if (GetState() >= kStateIdle) SDevice::ChangeMode(state);
}

void SDG535::ResetToIdle() {
  // The base brings the state back from the run modes.
  SDevice::ResetToIdle();
  if (Active() && Dg535ModeRow(triggerMode_.load()).SingleShotAtEnd)
    Taken(Link().Send(kDg535Command.SingleShotMode));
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
  const SDg535Shot shot = Dg535ModeRow(triggerMode_.load()).Trigger;
  if (!Active() || shot == SDg535Shot::kNone) return;
  // A burst of one is a single shot; a burst starts once a run.
  if (shot == SDg535Shot::kSingleShot || GetProperty(kBurstCount)->GetValue() < 2)
    Taken(Link().Send(kDg535Command.SingleShot));
  else if (!burstStarted_.exchange(true))
    Taken(Link().Send(kDg535Command.StartBurst));
}

void SDG535::SendTheProgram() {
  if (!newProgram_) return;
  if (triggerMode_.load() == kBurstAuto) {
    const long double repTime = GetStoredValue();
    GetProperty(kTriggerRate)
        ->SetValue(repTime > 0 ? static_cast<double>(1 / repTime) : kDg535DefaultRate);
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
  for (int32_t output = 0; output < std::ssize(kDg535PulseOutputs); ++output)
    if (GetOutput(output)->EdgeCount % 2 != 0) {
      const char* mistake = kDg535PulseOutputs[output].Mistake;
      SMailBox::Print(ServerLog, GetName(), mlError, mistake);
      throw SError(mistake);
    }
  std::string text;
  std::array<long double, 4> sent = sent_;
  for (std::size_t output = 0; output < std::size(kDg535PulseOutputs); ++output) {
    const int32_t first = kDg535PulseOutputs[output].Start, second = kDg535PulseOutputs[output].End;
    long double& start = sent[2 * output];
    long double& end = sent[2 * output + 1];
    if (GetOutput(static_cast<int32_t>(output))->EdgeCount > 0) {
      const long double begin = current_[2 * output], finish = current_[2 * output + 1];
      const long double length = end - start;
      if (std::fabs(start - begin) > kDg535SameTime || resend_) {
        start = begin;
        AppendDg535Delay(text, first, kT0, begin);
      }
      if (std::fabs((finish - begin) - length) > kDg535SameTime || resend_) {
        end = finish;
        AppendDg535Delay(text, second, first, finish - begin);
      }
    } else if (resend_) {
      end = 0;
      AppendDg535Delay(text, second, first, 0);
    }
  }
  if (!text.empty() && !Taken(Link().Send(text))) return;  // not written: the next send tries again
  sent_ = sent;
  resend_ = false;
}

void SDG535::DoCommand(SInputCommand& command, bool /*discard*/) {
  if (command.Code == SendProgram2Device) return SendTheProgram();
  const std::span<const SDG535PropertyRow> rows = PropertyRows();
  if (command.Code < 0 || command.Code >= std::ssize(rows)) return;
  const SDG535PropertyRow& row = rows[static_cast<std::size_t>(command.Code)];
  (this->*row.Handle)(command, row);
  if (row.SetsUp) SetUp(Dg535ModeRow(triggerMode_.load()).OnChoice);
}

void SDG535::ChooseTrigger(const SInputCommand& command, const SDG535PropertyRow& /*row*/) {
  const int32_t index = GetProperty(kTrigger)->SetListIndex(command.Value);
  const int32_t mode = Dg535ModeIndex(static_cast<int32_t>(std::lround(command.Value)));
  if (mode != index) GetProperty(kTrigger)->SetListIndex(mode);
  triggerMode_.store(mode);
}

void SDG535::KeepSetting(const SInputCommand& command, const SDG535PropertyRow& /*row*/) {
  GetProperty(command.Code)->SetValue(command.Value);
}

void SDG535::ShowTime(const SInputCommand& command, const SDG535PropertyRow& row) {
  if (command.Action == kActionGet) {
    double value = static_cast<double>(sent_[row.Time]);
    StreamArray(command.Code, 0, &value, 1, 1, 1.0);
  } else {
    current_[row.Time] = command.Value;
    GetProperty(command.Code)->SetValue(command.Value);
  }
}
