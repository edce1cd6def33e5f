/*
 * Runs an oscilloscope over a text session and delivers one trace per bound channel at each
 * measured point. AllocateSequences notes the channels and sizes wanted and posts a command;
 * Configure then sends the set-up and reads the scaling, ArmAcquisition starts a sequence, and
 * GetData waits for the triggers, fetches the curves and streams them as volts. GetData works from
 * the state Configure leaves and refuses a point until a set-up has completed. Waits go through
 * Pause, which Close and SetState can cut short. User settings are table rows, addressed by
 * property index.
 */
#include "drivers/digitizers/tds520a.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>

#include "core/byte_order.h"
#include "core/mail_box.h"
#include "core/text_utils.h"
#include "drivers/device_groups.h"
#include "framework/device_interface.h"
#include "framework/ieee488_block.h"
#include "framework/property_rows.h"
#include "framework/text_session.h"

namespace {

// Reply limit for the short text queries; the callers ask for one byte more.
constexpr std::size_t kPreambleReply = 256;
// Room for a block header and a separator besides the samples of a channel.
constexpr std::size_t kBlockOverhead = 16;

// The position is the channel's index from 0, and the scope's number is one higher: Aux1 is index
// 2 and goes out as CH3. The names also prefix each channel's property names.
constexpr const char* kChannelNames[] = {"Ch1", "Ch2", "Aux1", "Aux2"};
constexpr const char* kTds520aCouplings[] = {"AC", "DC", "GND"};
constexpr const char* kImpedances[] = {"50 Ohm", "1 MOhm"};
// Paired by index with kImpedances: choosing "50 Ohm" sends FIF, "1 MOhm" sends MEG. A reordering
// has to be made in both lists, since the static_assert below compares only their lengths.
constexpr const char* kImpedanceCodes[] = {"FIF", "MEG"};
// Padded to seven characters as the instrument's menu shows them.
constexpr const char* kTds520aBandwidths[] = {"Full   ", "250 MHz", "100 MHz", "20 MHz "};
// Same order as kTds520aBandwidths, so "250 MHz" at index 1 goes out as TWO.
constexpr const char* kTds520aBandwidthCodes[] = {"FUL", "TWO", "HUN", "TWE"};
// Aux, the fifth entry, is a source of its own, apart from the inputs Aux1 and Aux2.
constexpr const char* kTrigSources[] = {"Ch1", "Ch2", "Aux1", "Aux2", "Aux", "Line"};
// The auxiliary inputs are the instrument's channels 3 and 4.
constexpr const char* kTrigSourceCodes[] = {"Ch1", "Ch2", "CH3", "CH4", "Aux", "Line"};
constexpr const char* kTrigCouplings[] = {"AC", "DC", "HFrej", "LFrej", "NOISErej"};
constexpr const char* kTrigSlopes[] = {"Rise", "Fall"};
constexpr const char* kTds520aTrigModes[] = {"Auto", "Norm"};
// The vertical and horizontal scales, by option.
constexpr double kTds520aScales[] = {1e-3, 2e-3, 5e-3, 1e-2, 2e-2, 5e-2, 0.1, 0.2, 0.5, 1, 2, 5};
// The text shown for each entry of kTds520aScales. Choosing "50 mV", index 5, sends the number
// 5e-2 at that index, not the text.
constexpr const char* kScaleTexts[] = {"1 mV",   "2 mV",   "5 mV",   "10 mV", "20 mV", "50 mV",
                                       "100 mV", "200 mV", "500 mV", "1 V",   "2 V",   "5 V"};
// Seconds per division, index for index with kHorScaleTexts.
constexpr double kHorScales[] = {5e-10, 1e-9, 2e-9, 5e-9, 1e-8, 2e-8, 5e-8, 1e-7, 2e-7, 5e-7,
                                 1e-6,  2e-6, 5e-6, 1e-5, 2e-5, 5e-5, 1e-4, 2e-4, 5e-4, 1e-3,
                                 2e-3,  5e-3, 1e-2, 2e-2, 5e-2, 0.1,  0.2,  0.5};
constexpr const char* kHorScaleTexts[] = {
    "500 ps/dev", "1 ns/dev",   "2 ns/dev",   "5 ns/dev",   "10 ns/dev",  "20 ns/dev",
    "50 ns/dev",  "100 ns/dev", "200 ns/dev", "500 ns/dev", "1 us/dev",   "2 us/dev",
    "5 us/dev",   "10 us/dev",  "20 us/dev",  "50 us/dev",  "100 us/dev", "200 us/dev",
    "500 us/dev", "1 ms/dev",   "2 ms/dev",   "5 ms/dev",   "10 ms/dev",  "20 ms/dev",
    "50 ms/dev",  "100 ms/dev", "200 ms/dev", "500 ms/dev"};
// An index into the two lists above, so it has to move with its entry if one is inserted before
// it.
constexpr int32_t kInitialHorScale = 10;  // 1 us/dev

// The instrument's commands; "{}" takes a channel's number (from 1).
constexpr struct STDS520ACommands {
  // Sent at every opening as the start-up row, on a stop command, and when a point is ended by an
  // idle request.
  const char* Disarm = "ACQ:STATE STOP";
  const char* Arm = "ACQ:STATE RUN";
  const char* ForceTrigger = "TRIG FORC";
  const char* TriggerState = "TRIG:STATE?";
  const char* AcquisitionState = "ACQ:STATE?";
  const char* AcquiredCount = "ACQ:NUMAC?";
  // One query returns the curves of all the sources named by DAT:SOU, a binary block for each,
  // which DecodeTDS520ACurves takes apart.
  const char* Curve = "CURV?";
  const char* WaitForCompletion = "*WAI";
  const char* CenterTrace = "CH{}:POS 0";
  // One message with four queries: the parts after the first semicolon stay under the same
  // WFMPRE:CH branch. The answers come back in this order, which kTds520aPreambleFields has to
  // repeat.
  const char* Preamble = "WFMPRE:CH{}:YOFF?;YMULT?;XINCR?;PT_OFF?";
  const char* YMultiplier = "WFMPRE:CH{}:YMUL?";
} kCommand;

// Opening asks who it is, then disarms the scope, so that no acquisition of
// an earlier process stays armed.
constexpr SCommandRow kTds520aStartUp[] = {{.Command = kCommand.Disarm}};
// What its identity names: the TDS520A and the models it drives in part
// ("TEKTRONIX,TDS 520A,0,CF:91.1CT").
constexpr const char* kTds520aModels[] = {"TDS"};
// A scope that does not answer still shows its stored settings.
constexpr STextOpening kTds520aOpening = {.LoadRefused = true,
                                          .Commands = kTds520aStartUp,
                                          .Identify = "*IDN?",
                                          .Models = kTds520aModels,
                                          .SessionKeys = SDevice::SSessionKeyState::kWhenTaken};

// The acquisition modes' codes, by STDS520A::kModeSample...
constexpr const char* kTds520aAcqModes[] = {"SAM", "PEAK", "HIR", "AVE", "ENV"};
// The acquisition of a set-up without and with averaging: its mode and the
// bytes of a sample the curves carry.
struct STds520aAcquisition {
  // A kMode... code, which is also the index of the mode's text in kTds520aAcqModes.
  int32_t Mode;
  // Sent as DAT:WID and used again to size and decode the reply, so both sides agree on the sample
  // size.
  uint32_t Width;
};
// Index 0 serves a single trigger, index 1 averaging; SetUp chooses by whether averages equals 1.
constexpr STds520aAcquisition kTds520aAcquisitions[] = {
    {.Mode = STDS520A::kModeSample, .Width = 1},
    {.Mode = STDS520A::kModeAverage, .Width = 2},
};
// The condition of a set-up that averages within the scope's limit.
constexpr uint32_t kTds520aAveraging = 1;
// The set-up, in the order the scope is sent it: the acquisition, the
// curves' form and sources, then a single sequence with the trigger at the
// record's start and the display's extras off. Each goes out whatever the
// scope did with the one before. Places: an acquisition mode's code, the
// bytes of a sample, the record length, the averages, the sources ("CH1,
// CH3") and the traces centred ("CH1:POS 0;CH3:POS 0").
constexpr SCommandRow kTds520aSetUpRows[] = {
    {.Command = "ACQ:MOD {mode}"},
    {.Command = "DAT:ENC SRI"},
    {.Command = "DAT:WID {width}"},
    {.Command = "HOR:RECO {length}"},
    {.Command = "ACQ:NUMAV {averages}", .When = kTds520aAveraging},
    {.Command = "DAT:SOU {sources}"},
    {.Command = "{positions}"},
    {.Command = "ACQ:STOPA SEQ"},
    {.Command = "HOR:TRIG:POS 0"},
    {.Command = "HOR:FIT OFF"},
    {.Command = "DIS:TRIGT OFF"},
    {.Command = "DIS:CLOC OFF"},
};
// Has to stay ascending, because RoundRecordLength takes the first length that is large enough.
constexpr uint32_t kRecordLengths[] = {500, 1000, 2500, 5000, 15000};

// A channel's data and settings; a name follows the channel's, the first
// "{}" of a command takes its number.
constexpr SPropertyRow kChannelRows[] = {
    {.Unit = "V", .ReadOnly = true},
    {.Name = " scale",
     .Set = "CH{}:SCAL {}",
     .Unit = "V",
     .Options = kScaleTexts,
     .Format = FormatUpperE,
     .Values = kTds520aScales},
    {.Name = " offset",
     .Set = "CH{}:OFFS {}",
     .Range = {-10, 10, 0.01, 0.0001, -3},
     .Unit = "V",
     .Format = FormatUpperE},
    {.Name = " coupling",
     .Set = "CH{}:COUP {}",
     .Options = kTds520aCouplings,
     .Codes = kTds520aCouplings},
    {.Name = " impedance", .Set = "CH{}:IMP {}", .Options = kImpedances, .Codes = kImpedanceCodes},
    {.Name = " bandwidth",
     .Set = "CH{}:BAN {}",
     .Options = kTds520aBandwidths,
     .Codes = kTds520aBandwidthCodes},
};
// The general properties, from kHorScale on.
constexpr SPropertyRow kGeneralRows[] = {
    {.Name = "HorScale",
     .Set = "HOR:MAI:SCA {}",
     .Unit = "s/dev",
     .Options = kHorScaleTexts,
     .Initial = kInitialHorScale,
     .Format = FormatUpperG,
     .Values = kHorScales},
    {.Name = "Delay",
     .Set = "HOR:DEL:TIM {}",
     .Range = {-1, 1, 1e-8, 1e-9, -9},
     .Unit = "s",
     .Format = FormatUpperG},
    {.Name = "TrigSource",
     .Set = "TRIG:MAI:EDGE:SOU {}",
     .Options = kTrigSources,
     .Codes = kTrigSourceCodes},
    {.Name = "TrigCoupling",
     .Set = "TRIG:MAI:EDGE:COUP {}",
     .Options = kTrigCouplings,
     .Codes = kTrigCouplings},
    {.Name = "TrigSlope",
     .Set = "TRIG:MAI:EDGE:SLO {}",
     .Options = kTrigSlopes,
     .Codes = kTrigSlopes},
    {.Name = "TrigLevel",
     .Set = "TRIG:MAI:LEV {}",
     .Range = {-1, 1, 0.01, 0.001, -3},
     .Unit = "V",
     .Format = FormatUpperE},
    {.Name = "TrigMode",
     .Set = "TRIG:MAI:MOD {}",
     .Options = kTds520aTrigModes,
     .Codes = kTds520aTrigModes},
    {.Name = "TrigHoldOff",
     .Set = "TRIG:MAI:HOL:VAL {}",
     .Range = {0, 100, 1, 0.1, -1},
     .Quantize = TruncateWhole,
     .Format = FormatWhole},
};
// A code or scale for every option.
static_assert(std::size(kTds520aScales) == std::size(kScaleTexts) &&
              std::size(kHorScales) == std::size(kHorScaleTexts) &&
              std::size(kImpedanceCodes) == std::size(kImpedances) &&
              std::size(kTds520aBandwidthCodes) == std::size(kTds520aBandwidths) &&
              std::size(kTrigSourceCodes) == std::size(kTrigSources));
// The properties in the order of their indices: four channels, then the
// general ones from kHorScale on.
constexpr SPropertyBlock kTds520aProperties[] = {
    {.Rows = kChannelRows, .Repeats = kChannelNames},
    {.Rows = kGeneralRows},
};
// The data property of channel c is found at c * kPropsPerChannel, so a row added to kChannelRows
// without changing the constant would shift every later index.
static_assert(std::size(kChannelRows) == STDS520A::kPropsPerChannel &&
              std::size(kChannelNames) == STDS520A::kChannels);
// Four channels of six rows and eight general rows make 32 properties.
static_assert(BlockPropertyCount(kTds520aProperties) == STDS520A::kPropertyCount);

constexpr const char* kInfoLines =
    "Averaging mode is implemented with StopAfter=Sequence.\n"
    "Chage StopAfter to RunStop and Acquisition Mode to Sample\n"
    "to operate scope manually.\n";

// The preamble's reply, "%e;%e;%e;%d".
constexpr SReplyField<STDS520APreamble> kTds520aPreambleFields[] = {
    {.Real = &STDS520APreamble::YOff},
    {.Real = &STDS520APreamble::YMult},
    {.Real = &STDS520APreamble::XIncr},
    {.Whole = &STDS520APreamble::PtOff},
};

// Replies are compared whole with short words such as "REA", so a trailing line end would
// otherwise make the comparison fail.
std::string Trimmed(std::string_view text) { return std::string(Trim(text, " \t\r\n")); }

}  // namespace

// ------------------------------------------------------------ replies

int ParseTDS520APreamble(std::string_view reply, STDS520APreamble& preamble) {
  // The fields are split at semicolons and filled in the order of kTds520aPreambleFields: offset,
  // multiplier, time step, trigger point.
  return ReadReplyFields<STDS520APreamble>(reply, ';', kTds520aPreambleFields, preamble);
}

bool ParseTDS520AFloat(std::string_view reply, float& value) {
  return ScanReplyNumber(reply, value);
}

bool DecodeTDS520ACurves(std::string_view reply, std::size_t channels, uint32_t samples,
                         uint32_t width, float yOff, float yMult,
                         std::vector<std::vector<double>>& out) {
  // Emptied first and again on a failure, so a caller never sees the curves of only some channels.
  out.clear();
  // Also keeps a zero width out of the division below.
  if (width != 1 && width != 2) return false;
  std::size_t at = 0;
  for (std::size_t channel = 0; channel < channels; ++channel) {
    // Blocks may be parted by separators or line ends. Skipping is done only between blocks, as
    // the same byte values are valid samples inside one.
    while (at < reply.size() && (reply[at] == ';' || reply[at] == ',' || reply[at] == ' ' ||
                                 reply[at] == '\r' || reply[at] == '\n'))
      ++at;
    // The block's header gives its length in bytes, so the number of samples it holds is Length /
    // width: 1000 bytes at width 2 are 500 samples. Fewer than asked for fails the whole reply,
    // more is accepted.
    SDefiniteBlock block;
    if (!ReadDefiniteBlock(reply.substr(at), block) ||
        block.Length / width < static_cast<std::size_t>(samples)) {
      out.clear();
      return false;
    }
    const char* data = reply.data() + at + block.Offset;
    std::vector<double>& values = out.emplace_back(samples);
    for (uint32_t i = 0; i < samples; ++i) {
      // Samples are signed and, at two bytes, low byte first, as DAT:ENC SRI asks for. The byte
      // 0xF6 is -10; with yOff 2 and yMult 0.5 it becomes (-10 - 2) * 0.5 = -6 V. Without the
      // int8_t cast the sign of a byte would depend on the platform's char.
      const int32_t raw = width == 1 ? static_cast<int32_t>(static_cast<int8_t>(data[i]))
                                     : static_cast<int16_t>(GetLE16(data + 2 * i));
      values[i] = (static_cast<float>(raw) - yOff) * yMult;
    }
    // Steps over the whole block, not just the samples used: a record rounded up from 600 to 1000
    // samples leaves 400 that must not be read as the next channel's header.
    at += block.Offset + block.Length;
  }
  return true;
}

// ------------------------------------------------------------ the device

STDS520A::STDS520A(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : STextDevice(name, ini, registry, kTds520aOpening) {
  SetDescription(
      "Tektronix TDS520A digital oscilloscope. Partially compatible with models 410A, 420A, "
      "460A, 524A, 540A, 544A, 620A, 640A, 644A, 684A, 744A and 784A.");
  SetVersion("1.1.1.19k");
  ReadTableKeys(*this, KeyRows(), ini);
  // Creates the properties in table order, which fixes the indices that DoCommand and Opened use.
  AddBlockProperties(*this, kGroup, kTds520aProperties);
}

// Closing here, while the mutex and condition variable still exist, lets Close set the stop flag
// and wake a waiter.
STDS520A::~STDS520A() { Close(); }

SConfigKey* STDS520A::DefineConfigKey(std::string_view name, std::string_view value,
                                      std::string_view help) {
  // Keys of the device's own table are taken first; a null result means the name is not among them
  // and the base class gets it.
  if (SConfigKey* key = DefineTableKey(*this, KeyRows(), name, value)) return key;
  return STextDevice::DefineConfigKey(name, value, help);
}

std::span<const SConfigKeyRow<STDS520A>> STDS520A::KeyRows() {
  // Built at the first call, so the rows are ready when the constructor reads its keys.
  static const SConfigKeyRow<STDS520A> kRows[] = {
      InterfaceKeyRow<STDS520A>(&STDS520A::interfaceType_, "NIVISA", "EMVISA"),
  };
  return kRows;
}

std::string STDS520A::GetInfoText(int32_t kind, int32_t index) {
  std::string text = STextDevice::GetInfoText(kind, index);
  if (kind == kInfoDevice) text += kInfoLines;
  return text;
}

// Collects what the coming run needs from the channels that are read. Sizes are the largest over
// those channels, because the scope has one record length and one averaging count for all of them.
// Nothing is sent from here: the bus work is left to Configure through the posted command.
void STDS520A::AllocateSequences(SCounterEvent* counter) {
  SPending p;
  for (int32_t c = 0; c < kChannels; ++c) {
    const SDeviceProp* prop = GetProperty(c * kPropsPerChannel);
    if (!prop->readActive) continue;
    // A size of zero or less counts as one sample; the averages below are held to at least one in
    // the same way.
    p.Samples = std::max(p.Samples, static_cast<uint32_t>(std::max(prop->sizes[0], 1)));
    p.Averages = std::max(p.Averages, static_cast<uint32_t>(std::max(prop->repeats[1], 1)));
    p.Traces = std::max<int64_t>(p.Traces, prop->GetTraceCount());
    p.Width1 = std::max(p.Width1, prop->sizes[1]);
    p.Bound.push_back(c);
  }
  const bool any = !p.Bound.empty();
  {
    // Replaced even when no channel is bound, and before the command is posted, since Configure
    // copies whatever stands here when it runs.
    std::lock_guard lock(pendingMutex_);
    pending_ = std::move(p);
  }
  if (any) PostCommand(SInputCommand(this, kConfigureCommand, 0, kActionNone, 0.0, counter, 1));
}

void STDS520A::LoadSettings(SIniFileEx* ini) {
  // Close leaves stop_ set, which would make every later Pause return at once; it is cleared
  // before the base class loads and opens the session again.
  Close();
  {
    std::lock_guard lock(waitMutex_);
    stop_ = false;
  }
  STextDevice::LoadSettings(ini);
}

bool STDS520A::Opened(bool again) {
  // A newly opened scope has not had the acquisition set-up, so GetData refuses points until
  // Configure has run again.
  configured_ = false;
  // Settings are sent again only after a successful reopen. The loop skips the channels' read-only
  // data rows; its second test keeps HorScale (24) and TrigMode (30), which are multiples of 6
  // like a data row's index but lie beyond the channels.
  if (!STextDevice::Opened(again)) return false;
  // A scope switched off and on has its own settings again: those the user
  // chose go back to it.
  if (again)
    for (int32_t i = 0; i < kPropertyCount; ++i)
      if (i % kPropsPerChannel != kData || i >= kChannels * kPropsPerChannel)
        if (const SDeviceProp* prop = GetProperty(i); prop && prop->IsChosen())
          SetBlockProperty(link_, kTds520aProperties, i, prop->GetValue());
  return true;
}

void STDS520A::Close() {
  {
    // Set under the waiters' mutex and before the notify, so a Pause that has just tested its
    // condition cannot go to sleep and miss it. The session is closed only afterwards.
    std::lock_guard lock(waitMutex_);
    stop_ = true;
  }
  wake_.notify_all();
  STextDevice::Close();
  configured_ = false;
}

void STDS520A::SetState(int8_t state) {
  // The state changes first, then the mutex is taken and released. A Pause that tested the old
  // state is by then really waiting and gets the notify; without the empty lock the wake could
  // fall between its test and its sleep.
  SDevice::SetState(state);
  { std::lock_guard lock(waitMutex_); }
  wake_.notify_all();
}

// ------------------------------------------------------------ bus helpers

bool STDS520A::Stopping() const { return stop_ || GetState() == kStateIdleRequested; }

// Waits for ms, with negative values taken as zero. Returns true when the time ran out undisturbed
// and false when the device is stopping, in which case it returns early.
bool STDS520A::Pause(int64_t ms) {
  std::unique_lock lock(waitMutex_);
  return !wake_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(ms, 0)),
                         [this] { return Stopping(); });
}

uint32_t STDS520A::RoundRecordLength(uint32_t samples) {
  // 600 samples give a record of 1000 and exactly 500 stay at 500; anything above the last entry
  // gets kMaxRecordLength.
  for (uint32_t length : kRecordLengths)
    if (samples <= length) return length;
  return kMaxRecordLength;
}

double STDS520A::TriggerBaseMs() {
  // The time per trigger in seconds, turned into whole milliseconds. A negative or non-finite
  // value counts as 0 and the upper bound is an hour. Rounding up after adding 0.5 keeps the
  // result at 1 or more: 0 s gives 1 ms, 1 s gives 1001 ms.
  double t = static_cast<double>(GetStoredValue());
  if (!std::isfinite(t) || t < 0) t = 0;
  return std::ceil(std::min(t, 3600.0) * 1000.0 + 0.5);
}

// Empty when the query brought no number, which callers treat as a failed point rather than as
// zero triggers. The clamp comes before the cast because converting a double outside the int32_t
// range is undefined.
std::optional<int32_t> STDS520A::GetNumAcquired() {
  const std::optional<double> n = link_.QueryNumber(kCommand.AcquiredCount);
  if (!n) return std::nullopt;
  return static_cast<int32_t>(std::clamp(*n, 0.0, 2147483647.0));
}

// ------------------------------------------------------------ commands

void STDS520A::DoCommand(SInputCommand& command, bool /*discard*/) {
  // Without a session, or below the idle state, every command is dropped before it can reach the
  // bus.
  if (!link_.Session() || GetState() < kStateIdle) return;
  const int32_t m = command.Code;
  // The device's own codes and the framework's commands return from the switch. Any other code
  // falls out of it and is taken as a property index for a set action.
  switch (m) {
    case kConfigureCommand: Configure(); return;
    case kForceTriggerCommand: link_.Send(kCommand.ForceTrigger); return;
    case kStopCommand:
      link_.Send(kCommand.Disarm);
      SMailBox::Printf(ServerLog, GetName(), mlWarning, "Acqusition stoped");
      return;
    case ArmDevCommand: ArmAcquisition(); return;
    case GetDataCommand: GetData(command); return;
    default: break;
  }
  // A refused write keeps what the instrument showed before.
  if (command.Action == kActionSet) SetBlockProperty(link_, kTds520aProperties, m, command.Value);
}

// Turns the pending request into a set-up on the scope. The flag is cleared first and set only at
// the very end, so each early return leaves GetData refusing points instead of decoding with old
// sizes.
void STDS520A::Configure() {
  configured_ = false;
  SPending p;
  {
    // The copy keeps the lock short; no bus traffic happens while AllocateSequences could be
    // waiting for it.
    std::lock_guard lock(pendingMutex_);
    p = pending_;
  }
  bound_ = p.Bound;
  const uint32_t samples = p.Samples, averages = p.Averages;
  const int64_t traces = p.Traces;
  // More than one column per trace is not served, and the trace count has to equal the averages:
  // 16 averages need 16 traces.
  const int32_t width1 = p.Width1;
  // The scope serves one trace per point, averaged over the triggers of dimension 1.
  if (bound_.empty() || width1 > 1 || traces != static_cast<int64_t>(averages)) return;
  // Refused before anything is sent, so the scope keeps its previous acquisition settings.
  if (samples > kMaxRecordLength) {
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "Number of samples (%u) exceeds the longest record (%u).", samples,
                     kMaxRecordLength);
    return;
  }
  SetUp(samples, averages);
  // Values that stand if the preamble query fails: an offset of 0 and a factor of 1 leave the
  // samples as raw counts.
  preamble_.YMult = 1.0f;
  preamble_.YOff = 0.0f;
  ReadPreamble(bound_.back() + 1);
  Pause(10);
  // *WAI makes the scope finish its pending operations before it takes the next command.
  link_.Send(kCommand.WaitForCompletion);
  SMailBox::Printf(ServerLog, GetName(), mlWarning, "WfmPre:%e;%e;%e;%d",
                   static_cast<double>(preamble_.YOff), static_cast<double>(preamble_.YMult),
                   static_cast<double>(preamble_.XIncr), preamble_.PtOff);
  // The first GetData after a set-up asks for the multiplier again, once.
  rereadYMult_ = true;
  configured_ = true;
}

// Derives mode, sample width and record length, sends the whole set-up and keeps the figures
// GetData needs. For 600 samples and 10 averages it sends AVE, width 2, length 1000 and NUMAV 10.
void STDS520A::SetUp(uint32_t samples, uint32_t averages) {
  const STds520aAcquisition& acquisition = kTds520aAcquisitions[averages == 1 ? 0 : 1];
  acqMode_ = acquisition.Mode;
  width_ = acquisition.Width;
  recordLength_ = RoundRecordLength(samples);
  if (recordLength_ != samples)
    SMailBox::Printf(ServerLog, GetName(), mlWarning,
                     "Number of samples was adapted. Use 500/1000/2500/5000/15000 for better "
                     "performance.");
  // The condition that lets the ACQ:NUMAV row out. A single trigger needs no count, and a count
  // above kMaxAverages is reported and not sent.
  const uint32_t when =
      averages > 1 && averages <= static_cast<uint32_t>(kMaxAverages) ? kTds520aAveraging : 0;
  if (averages > static_cast<uint32_t>(kMaxAverages))
    SMailBox::Printf(ServerLog, GetName(), mlError, "Number of averages (%d) is out of range.",
                     static_cast<int>(averages));
  std::string sources;
  std::string positions;
  for (std::size_t i = 0; i < bound_.size(); ++i) {
    // bound_ counts channels from 0, the scope from 1.
    const std::string n = std::to_string(bound_[i] + 1);
    sources += (i ? ", CH" : "CH") + n;
    positions += (i ? ";" : "") + STextLink::Fill(kCommand.CenterTrace, {n});
  }
  SendCommandRows(link_, kTds520aSetUpRows,
                  {{"{mode}", kTds520aAcqModes[acqMode_]},
                   {"{width}", std::to_string(width_)},
                   {"{length}", std::to_string(recordLength_)},
                   {"{averages}", std::to_string(averages)},
                   {"{sources}", sources},
                   {"{positions}", positions}},
                  SCommandRefusal::kGoOn, when);
  // The number asked for, not the rounded record length: only this many samples of each block are
  // decoded and streamed.
  samples_ = samples;
  averages_ = averages;
  // Its size is the byte limit for the curve query. Two channels with a record of 1000 at two
  // bytes give 2 * (2000 + 16) + 1 = 4033.
  raw_.assign(bound_.size() * (recordLength_ * width_ + kBlockOverhead) + 1, 0);
}

void STDS520A::ReadPreamble(int32_t channel) {
  const std::optional<std::string> reply = link_.QueryRaw(
      STextLink::Fill(kCommand.Preamble, {std::to_string(channel)}), kPreambleReply + 1);
  // Without a reply the preamble keeps the values it had.
  if (reply) ParseTDS520APreamble(*reply, preamble_);
}

// Polls until the scope can take a new sequence, then starts it. REA and TRIG are enough by
// themselves; SAV counts only when the acquisition state also reads 0, as an acquisition still
// running there must end first. An idle request ends the polling.
void STDS520A::ArmAcquisition() {
  bool done = false;
  int32_t polls = 0;
  while (!done && GetState() != kStateIdleRequested && polls < kArmPolls) {
    const std::optional<std::string> state = link_.Query(kCommand.TriggerState);
    if (!state) return;  // the point fails; the link said why
    const std::string trig = Trimmed(*state);
    // A reply is quoted as the link quotes it: a binary block that comes
    // instead must not break or flood the log.
    SMailBox::Printf(ServerLog, GetName(), mlWarning, "TrigState: %s",
                     STextLink::Escaped(trig).c_str());
    if (trig == "REA" || trig == "TRIG") {
      done = true;
    } else if (trig == "SAV") {
      const std::optional<std::string> reply = link_.Query(kCommand.AcquisitionState);
      if (!reply) return;
      const std::string acq = Trimmed(*reply);
      SMailBox::Printf(ServerLog, GetName(), mlWarning, "AcqState: %s",
                       STextLink::Escaped(acq).c_str());
      done = acq == "0";
    }
    // Cut short when the device is stopping, so an abort does not have to sit out the interval.
    if (!done) Pause(kArmPollMs);
    ++polls;
  }
  if (polls >= kArmPolls) link_.Fail(kCommand.TriggerState, "Waiting time to ARM > 1 s");
  link_.Send(kCommand.Arm);
  SMailBox::Printf(ServerLog, GetName(), mlWarning, "Acquisition Armed");
}

// Waits for the triggers, fetches all curves with one query and streams them. A lost reply or a
// reply that does not decode returns before anything is streamed, so a point never carries data
// for just some channels.
void STDS520A::GetData(SInputCommand& command) {
  if (!configured_) {
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "GetDataCommand: no acquisition is configured; the point gets no data.");
    // A point without data failed: it is stored as missing, never as zeros.
    NoteCommandFailure("no acquisition is configured");
    return;
  }
  SMailBox::Printf(ServerLog, GetName(), mlWarning, "GetDataCommand");
  // With 1 s per trigger and 10 averages the base is 1001 ms, the first wait 11011 ms and each
  // later poll 1101 ms; the extra tenth is a margin for the scope's own time.
  const double base = TriggerBaseMs();
  const auto interval = static_cast<int64_t>(base * 1.1);
  Pause(static_cast<int64_t>(base * averages_ * 1.1));
  std::optional<int32_t> count = GetNumAcquired();
  if (!count) return;  // the point fails; the link said why
  int32_t acquired = *count;
  // In sample mode the count is not compared with anything, and the curve is fetched right after
  // the first wait.
  const bool averaging = acqMode_ != kModeSample;
  if (averaging) {
    int64_t polls = 0;
    // Ten polls beyond the number of averages, so a trigger that stops coming cannot hold the loop
    // for ever.
    const int64_t limit = static_cast<int64_t>(averages_) + 10;
    while (acquired < static_cast<int32_t>(averages_) && polls < limit && !Stopping()) {
      Pause(interval);
      count = GetNumAcquired();
      if (!count) return;
      acquired = *count;
      ++polls;
    }
    if (polls >= limit)
      SMailBox::Printf(ServerLog, GetName(), mlError, "Waiting time for DATA > 1 s");
  }
  // Too few triggers so far. On an idle request the scope is disarmed and the point ends;
  // otherwise the command is marked as not done and no curve is fetched yet.
  if (averaging && acquired != static_cast<int32_t>(averages_)) {
    if (GetState() == kStateIdleRequested) {
      SMailBox::Printf(ServerLog, GetName(), mlWarning, "Acquisition is terminated.");
      link_.Send(kCommand.Disarm);
      return;
    }
    command.Done = 0;
    // The next poll comes no sooner than one more trigger.
    Pause(interval);
    return;
  }
  const std::optional<std::string> curve = link_.QueryRaw(kCommand.Curve, raw_.size());
  if (!curve) return;  // the point fails; the link said why
  const std::size_t received = curve->size();
  link_.Send(kCommand.WaitForCompletion);
  // A view into the string held by curve, which therefore has to live until the decoding is over.
  const std::string_view reply(*curve);
  if (rereadYMult_) {
    const std::optional<std::string> text =
        link_.QueryRaw(STextLink::Fill(kCommand.YMultiplier, {std::to_string(bound_.front() + 1)}),
                       kPreambleReply + 1);
    link_.Send(kCommand.WaitForCompletion);
    if (text) ParseTDS520AFloat(*text, preamble_.YMult);
    // A factor of 0 would turn every sample into 0 V, so 1 is used instead and the trace shows
    // offset-corrected counts.
    if (preamble_.YMult == 0.0f) {
      preamble_.YMult = 1.0f;
      SMailBox::Printf(ServerLog, GetName(), mlWarning, "YMult adapted to:%e",
                       static_cast<double>(preamble_.YMult));
    }
    rereadYMult_ = false;
  }
  std::vector<std::vector<double>> curves;
  // Expects the blocks in the order of bound_, the order in which SetUp listed the sources.
  const bool ok = DecodeTDS520ACurves(reply, bound_.size(), samples_, width_, preamble_.YOff,
                                      preamble_.YMult, curves);
  const std::string sizes =
      "Query: nSize:" + std::to_string(raw_.size()) + " retCounts:" + std::to_string(received);
  if (!ok) {
    // Reported as a failure of the curve query, with the byte limit and the bytes received to tell
    // a short reply from a malformed one.
    link_.Fail(kCommand.Curve, sizes);
    return;
  }
  SMailBox::Print(ServerLog, GetName(), mlWarning, sizes);
  // curves has one entry per bound channel here, as the decoding succeeded. Each goes to its
  // channel's data property, with the preamble's time step as the spacing of the samples.
  for (std::size_t i = 0; i < bound_.size(); ++i)
    StreamArray(bound_[i] * kPropsPerChannel, 0, curves[i].data(), samples_, 1,
                static_cast<double>(preamble_.XIncr));
  SMailBox::Printf(ServerLog, GetName(), mlDetail, "Acqusition is finished");
}
