/*
 * Programs a pulse data generator through a text session. Keys set the word period and the data
 * bit of each pod channel; opening sends the setup commands, finds the pods and applies those
 * keys. SetLoopDimensions has to come before SelectSequence, and that before AddPulseEdge, which
 * turns edge times into runs of words in sequence_, with lastTick_ and currentPattern_ carrying
 * the state from one edge to the next. TransferProgram finishes that model, sends its blocks,
 * lines and words in this order and starts the output.
 */
#include "drivers/pulse/tektronix_dg20xx.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include "core/error.h"
#include "core/mail_box.h"
#include "core/text_utils.h"
#include "core/units.h"
#include "drivers/device_groups.h"
#include "framework/device_interface.h"
#include "framework/text_session.h"

namespace {

// What its identity names ("SONY/TEK,DG2020A,0,SCPI:95.0").
constexpr const char* kDg20xxModels[] = {"DG20"};
// Asked what it is before the opening's steps: they stop, clear and empty
// whatever answers at the address.
constexpr STextOpening kTektronixDg20xxOpening = {
    .Interface = "EMVISA",
    .TransferMode = 1,
    .TakeUnopened = true,
    .Identify = "*IDN?",
    .Models = kDg20xxModels,
    .SessionKeys = SDevice::SSessionKeyState::kWhenTaken};
constexpr int32_t kTektronixDg20xxOutputCapacity = 1024;
constexpr std::size_t kReplySize = 1024;
// The position is the pod number that indexes podPresent_ and, times kChannelsPerPod, channels_;
// the letter is what commands and replies carry.
constexpr const char kPodLetters[] = {'A', 'B', 'C'};
// The pattern word holds data bits 0 to 31.
constexpr int32_t kPatternBits = 32;

// Opening: each command, checked, and what a failure logs.
struct SInitStep {
  const char* Command;
  const char* Failure;
  // A query passes when a reply arrives, whatever it says; a plain command passes when Send
  // reports success.
  bool Query = false;
};
// The order matters. Headers are on for OUTPUT?, whose reply FindPods searches for names such as
// PODA, and off again before FindPods compares bare replies with VAR and TTL. The mask 48 is 16 +
// 32, in IEEE 488.2 the message-available and event-summary bits.
constexpr SInitStep kInitSteps[] = {
    {.Command = "*CLS", .Failure = "1. Device initialization error."},
    {.Command = "DESE 255", .Failure = "1a. Device Event Status Enable Register."},
    {.Command = "*ESE 255", .Failure = "1b. Event Status Enable Register."},
    {.Command = "*SRE 48", .Failure = "1c. Service Request Enable Register."},
    {.Command = "STOP", .Failure = "2. Device initialization error."},
    {.Command = "DEB:SNO:STAT OFF", .Failure = "3. Device initialization error."},
    {.Command = "SOUR:OSC:INT:PLL ON", .Failure = "4. Device initialization error."},
    {.Command = "HEAD ON", .Failure = "5a. Device initialization error."},
    {.Command = "VERB 1", .Failure = "5b. Device initialization error."},
    {.Command = "OUTPUT?", .Failure = "5c. Device initialization error.", .Query = true},
    {.Command = "HEAD OFF", .Failure = "6. Device initialization error."},
    {.Command = "VERB OFF", .Failure = "6a. Device initialization error."},
    {.Command = "MODE:UPD MAN\n", .Failure = "8. Device initialization error."},
    {.Command = "DATA:BLOC:DEL:ALL", .Failure = "9. Device initialization error."},
    {.Command = "DATA:SEQ:DEL:ALL", .Failure = "10. Device initialization error."},
    {.Command = "MODE:STAT SINGLE", .Failure = "11. Device initialization error."},
};
// Position of OUTPUT? in kInitSteps, counted from 0. It has to move along when a step is added or
// removed before that entry.
constexpr std::size_t kOutputQueryStep = 9;
constexpr const char* kFinalClear = "*CLS\n";
constexpr const char* kFinalClearFailure = "12. Device initialization error.";

// The instrument's commands; "{}" takes the values in turn.
constexpr struct {
  const char* Frequency = ":SOUR:OSC:INT:FREQ {}\n";
  const char* AssignChannel = ":OUTP:POD{}:CH{}:ASSIG {}";  // pod, channel, data bit
  const char* PodType = ":OUTP:POD{}:TYPE?";
  const char* UpdateManual = "MODE:UPD MAN\n";
  const char* UpdateAuto = "MODE:UPD AUTO\n";
  const char* DisplayOn = "DISP:ENAB ON";
  const char* DisplayOff = "DISP:ENAB OFF";
  const char* Trigger = "*TRG";
  const char* Stop = "STOP";
  const char* Start = "STAR";
  const char* Update = "DATA:UPD";
  const char* DeleteBlocks = "DATA:BLOC:DEL:ALL";
  const char* AddBlock = "DATA:BLOC:ADD {},\"{}\"";  // start, name
  const char* MemorySize = "DATA:MSIZ {}";
  const char* ClearSubSequences = "DATA:SUBS:CLEA";
  const char* DefineSubSequences = ":DATA:SUBS:DEF ";
  const char* DeleteSequence = "DATA:SEQ:DEL:ALL";
  const char* DefineSequence = ":DATA:SEQ:DEF ";
  const char* PatternWords = ":DATA:PATT:WORD {},{},";  // first word, count; then the block
} kTektronixDg20xxCommand;
// Significant digits of the clock frequency.
constexpr int kFrequencyDigits = 4;

// Run modes of "MODE:STAT".
constexpr const char* kRunModes[] = {"MODE:STAT REP", "MODE:STAT SINGLE", "MODE:STAT STE",
                                     "MODE:STAT ENCH"};
// The values index kRunModes and have to follow its order.
enum : int32_t { kRunRepeat = 0, kRunSingle = 1 };

// Keys of the pods that are kept, with an empty value, for their help text.
struct SEmptyKey {
  const char* Stem;
  const char* Help;
};
// The stem may stand anywhere in a key name, so DelayPod covers DelayPodA, DelayPodB and
// DelayPodC.
constexpr SEmptyKey kEmptyKeys[] = {
    {"DelayPod", "Comma separated list of delays\nchannels 8 to 11 only,\ni.e. 0ms, 0ms, 0ms, 0ms"},
    {"HighLevelPod", "Comma separated list of channel high level output,\ni.e. 1V,1.2V"},
    {"LowLevelPod", "Comma separated list of channel low level output,\ni.e. 1V,1.2V"},
    {"InhibitPod", "Comma separated list of inhibit states,\n{OFF}/INT/EXT/BOTHi.e. OFF,OFF"},
};
// The spelling of the help text is kept: configuration files show it.
constexpr const char* kAssignHelp = "Comma separated list of assignements,\ni.e. 0,1";

// Transfer failures.
constexpr const char* kStopFailed = "Sequence programming error 1.";
constexpr const char* kDeleteFailed = "Sequence programming error 2.";
constexpr const char* kBlocksFailed = "Sequence programming error 3.";
constexpr const char* kSubSequencesFailed = "Sequence programming error 4.";
constexpr const char* kSequenceFailed = "Sequence programming error 5.";
constexpr const char* kPatternFailed = "Sequence programming error 6.";
constexpr const char* kStartFailed = "Sequence programming error 7.";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string TrimReply(std::string_view reply) { return std::string(Trim(reply, " \t\r\n")); }

}  // namespace

STektronixDG20xx::STektronixDG20xx(std::string_view name, SIniFileEx* ini,
                                   SDeviceInterface* registry)
    : STextDevice(name, ini, registry, kTektronixDg20xxOpening),
      sequence_(std::make_unique<STekSequence>()) {
  SetDescription("Tektronix DG2020A Data Generator");
  SetVersion("0.8 beta");
  EnableCommands(kAcceptTrigger | kAcceptSendProgram);
  // The order of the items carries meaning: SoftwareTrigger, DoCommand and TransferProgram take
  // index 0 for Internal and As specified, and index 1 of Display for on.
  const std::pair<const char*, std::pair<const char*, const char*>> properties[] = {
      {"Trigger", {"Internal", "External"}},
      {"Cycles", {"As specified", "Infinite"}},
      {"Display", {"off", "on"}},
  };
  for (const auto& [property, items] : properties) {
    SDeviceProp* prop = AddProperty(kGroup, property, "", SPropImage::kAccessWrite);
    prop->AddListItem(items.first);
    prop->AddListItem(items.second);
  }
  ReadConfigKey(ini, "Timebase", "5");
  for (const char* stem : {"AssignPod", "DelayPod", "HighLevelPod", "LowLevelPod", "InhibitPod"})
    for (char pod : kPodLetters) ReadConfigKey(ini, stem + std::string(1, pod), "");
}

// Closing here, while the members still exist, lets overrides of this class take part; from a base
// destructor they would no longer be reached.
STektronixDG20xx::~STektronixDG20xx() { Close(); }

void STektronixDG20xx::LogError(const char* text) {
  SMailBox::Print(ServerLog, GetName(), mlError, text);
}

// ------------------------------------------------------------ keys

SConfigKey* STektronixDG20xx::DefineConfigKey(std::string_view name, std::string_view value,
                                              std::string_view help) {
  // The text is stored first and then replaced by the period in force, so a value beyond the
  // limits shows as the limit it was cut to.
  if (Contains(name, "Timebase")) {
    SConfigKey* key = SDevice::DefineConfigKey(name, value, "Time Base, s");
    SetTimebase(static_cast<double>(ParseValueWithUnitOr(value, "s", 5.0L)));
    key->Value = FormatWithPrefix(timebase_, "s", 1, -12, true);
    return key;
  }
  if (const std::size_t at = name.find("AssignPod"); at != std::string_view::npos) {
    SConfigKey* key = SDevice::DefineConfigKey(name, UpperCase(value), kAssignHelp);
    // AssignPod has 9 letters, so at + 9 is never past the end of the name. With nothing after the
    // stem, substr gives an empty letter and the pod stays -1.
    const std::string_view letter = name.substr(at + 9, 1);
    const int32_t pod = letter == "A" ? 0 : letter == "B" ? 1 : letter == "C" ? 2 : -1;
    // Another letter names no pod: the key is kept and acts on nothing.
    if (pod < 0) return key;
    std::istringstream in(key->Value);
    std::string stored;
    for (int32_t channel = 0; channel < kChannelsPerPod; ++channel) {
      const long double read = ReadValueWithUnitOr(in, "", -1.0L);
      in.get();  // the separator
      // Numbers outside 0 to kMaxDataBit, NaN included, become -1, which SetUpChannels skips; a
      // fraction is cut, so 2.7 means bit 2. The key is rewritten from the results and then lists
      // every channel of the pod.
      const int32_t bit = read >= 0 && read <= kMaxDataBit ? static_cast<int32_t>(read) : -1;
      channels_[pod * kChannelsPerPod + channel].DataBit = bit;
      if (channel > 0) stored += ",";
      stored += std::to_string(bit);
    }
    key->Value = stored;
    return key;
  }
  for (const SEmptyKey& empty : kEmptyKeys)
    if (Contains(name, empty.Stem)) return SDevice::DefineConfigKey(name, "", empty.Help);
  // Trigger exists here as a property, so no key is made for it and the caller gets null.
  if (name == "Trigger") return nullptr;
  return STextDevice::DefineConfigKey(name, value, help);
}

// ------------------------------------------------------------ instrument settings

void STektronixDG20xx::SetTimebase(double seconds) {
  // The negated test also turns NaN into the minimum. Without a session the period is only
  // remembered, and SetUpChannels sends it at the next opening. The command takes a frequency, so
  // a period of 5 s goes out as 0.2.
  timebase_ = !(seconds >= kMinTimebase) ? kMinTimebase : std::min(seconds, kMaxTimebase);
  if (!Session()) return;
  Link().Send(STextLink::Fill(kTektronixDg20xxCommand.Frequency,
                              {FormatGeneral(1.0 / timebase_, kFrequencyDigits)}));
}

void STektronixDG20xx::AssignChannel(int32_t dataBit, int32_t pod, int32_t channel) {
  // channelCount_ is 0 until FindPods has counted the pods, so a call before that sends nothing.
  // The command wants pod, channel and data bit, which is not the order of the parameters.
  if (dataBit < 0 || static_cast<uint32_t>(dataBit) >= channelCount_ || pod < 0 || pod >= kPods ||
      channel < 0 || channel >= kChannelsPerPod || !Session())
    return;
  Link().Send(STextLink::Fill(
      kTektronixDg20xxCommand.AssignChannel,
      {std::string(1, kPodLetters[pod]), std::to_string(channel), std::to_string(dataBit)}));
}

void STektronixDG20xx::SetUpdateMode(bool manual) {
  Link().Send(manual ? kTektronixDg20xxCommand.UpdateManual : kTektronixDg20xxCommand.UpdateAuto);
}

void STektronixDG20xx::SetRunMode(int32_t mode) {
  // A mode outside the table is ignored.
  if (mode >= 0 && mode < static_cast<int32_t>(std::size(kRunModes))) Link().Send(kRunModes[mode]);
}

void STektronixDG20xx::EnableDisplay(bool on) {
  Link().Send(on ? kTektronixDg20xxCommand.DisplayOn : kTektronixDg20xxCommand.DisplayOff);
}

void STektronixDG20xx::SoftwareTrigger() {
  // A trigger goes out only with Trigger on Internal and Cycles on As specified; in the other
  // settings the command does nothing.
  if (!Session() || GetProperty(kTrigger)->GetValue() != 0.0 ||
      !(GetProperty(kCycles)->GetValue() < 0.5))
    return;
  Link().SendNow(kTektronixDg20xxCommand.Trigger);
}

// Packs the words for the transfer, highest byte first, five bytes to a word: 0x00000801 becomes
// 00 00 00 08 01. kBytesPerWord has to agree with the five bytes written here.
std::vector<uint8_t> STektronixDG20xx::EncodeWords(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes(words.size() * kBytesPerWord);
  uint8_t* out = bytes.data();
  for (uint32_t word : words) {
    out[0] = 0;  // data bits 32 to 39
    out[1] = static_cast<uint8_t>(word >> 24);
    out[2] = static_cast<uint8_t>(word >> 16);
    out[3] = static_cast<uint8_t>(word >> 8);
    out[4] = static_cast<uint8_t>(word);
    out += kBytesPerWord;
  }
  return bytes;
}

// ------------------------------------------------------------ open and close

void STektronixDG20xx::LoadSettings(SIniFileEx* ini) {
  // FindPods adds to channelCount_ and marks only the pods it finds, so old results must be
  // cleared before a new search. DataBit is left alone because it comes from the keys and not from
  // the instrument.
  channelCount_ = 0;
  std::fill(std::begin(podPresent_), std::end(podPresent_), false);
  for (SChannel& channel : channels_) {
    channel.Pod = -1;
    channel.PodType = kPodNone;
  }
  STextDevice::LoadSettings(ini);
}

bool STektronixDG20xx::Opened(bool again) {
  // The error state is set first and replaced only at the end, so every early return leaves the
  // device in error, where DoCommand ignores commands.
  SetState(kStateDeviceError);
  identification_ = GetIdentity();
  if (!Link().IsOpen() || !RunOpeningSteps()) return false;
  // The opening steps must come first, as they fetch the output configuration FindPods reads. On a
  // repeated opening the pods found before are kept; searching again would add them to
  // channelCount_ twice. SetUpChannels needs both the pods and the count.
  if (!again) FindPods();
  if (!SetUpChannels()) return false;
  SetState(kStateIdle);
  return true;
}

void STektronixDG20xx::FindPods() {
  for (int32_t pod = 0; pod < kPods; ++pod) {
    const char letter = kPodLetters[pod];
    if (!Contains(outputConfiguration_, std::string("POD") + letter)) continue;
    const std::optional<std::string> reply =
        Link().Query(STextLink::Fill(kTektronixDg20xxCommand.PodType, {std::string(1, letter)}));
    if (!reply)
      SMailBox::Printf(ServerLog, GetName(), mlWarning, "Pod initialization: Pod %c not found).",
                       letter);
    // A missing reply becomes an empty type, which matches neither VAR nor TTL, so after the
    // warning the pod is treated as absent.
    const std::string type = TrimReply(reply.value_or(""));
    const uint8_t podType = type == "VAR" ? kPodVAR : type == "TTL" ? kPodTTL : kPodNone;
    if (podType == kPodNone) continue;
    for (int32_t c = 0; c < kChannelsPerPod; ++c) {
      SChannel& channel = channels_[pod * kChannelsPerPod + c];
      channel.PodType = podType;
      channel.Pod = pod;
    }
    channelCount_ += kChannelsPerPod;
    podPresent_[pod] = true;
  }
  SMailBox::Printf(ServerLog, GetName(), mlNotice, "%u channels found.", channelCount_);
  Outputs().clear();
  // Outputs are numbered by data bit, not by pod position: Ch5 drives bit 5 of the pattern word
  // and appears on whichever pod channel was assigned that bit. With two pods found there are 2 *
  // kChannelsPerPod outputs.
  for (uint32_t i = 0; i < channelCount_; ++i)
    AddOutput("Ch" + std::to_string(i), kTektronixDg20xxOutputCapacity);
  MarkItem(kItemOutputCount, kImageRefresh);
}

bool STektronixDG20xx::RunOpeningSteps() {
  for (std::size_t step = 0; step < std::size(kInitSteps); ++step) {
    const SInitStep& s = kInitSteps[step];
    bool ok = false;
    if (s.Query) {
      const std::optional<std::string> reply = Link().Query(s.Command);
      ok = reply.has_value();
      if (step == kOutputQueryStep) outputConfiguration_ = TrimReply(reply.value_or(""));
    } else {
      ok = Link().Send(s.Command);
    }
    // The first failure ends the opening, so later steps can count on the earlier ones having been
    // accepted.
    if (!ok) {
      LogError(s.Failure);
      return false;
    }
  }
  return true;
}

bool STektronixDG20xx::SetUpChannels() {
  for (int32_t pod = 0; pod < kPods; ++pod) {
    if (!podPresent_[pod]) continue;
    for (int32_t c = 0; c < kChannelsPerPod; ++c) {
      // A channel without a data bit holds -1 and is passed over. AssignChannel also drops bits at
      // or above channelCount_, which could not be checked when the key was read.
      const int32_t bit = channels_[pod * kChannelsPerPod + c].DataBit;
      if (bit >= 0) AssignChannel(bit, pod, c);
    }
  }
  // The key's clock reaches the instrument only with a session.
  SetTimebase(timebase_);
  if (!Link().Send(kFinalClear)) {
    LogError(kFinalClearFailure);
    return false;
  }
  return true;
}

std::string STektronixDG20xx::GetInfoText(int32_t kind, int32_t index) {
  std::string text = STextDevice::GetInfoText(kind, index);
  // Other kinds of information keep the text of the base class; only the device page gets the
  // identity and the pods.
  if (kind != kInfoDevice) return text;
  text += identification_ + "\nChannels available " + std::to_string(channelCount_) +
          ". Pods available: ";
  std::string pods;
  for (int32_t pod = 0; pod < kPods; ++pod)
    if (podPresent_[pod]) pods += kPodLetters[pod];
  text += pods.empty() ? "none." : pods + ".";
  return text + "\n";
}

// ------------------------------------------------------------ building a shot

void STektronixDG20xx::ChangeMode(int8_t state) {
  SDevice::ChangeMode(state);
  // Both words start again at zero with a mode change, so polarities have to be set after it and
  // before SelectSequence copies the initial word.
  initialPattern_ = 0;
  fillPattern_ = 0;
}

void STektronixDG20xx::ResetToIdle() {
  SDevice::ResetToIdle();
  // After a communication error no stop is sent, as the link has already failed.
  if (Session() && GetState() != kStateCommError) Link().Send(kTektronixDg20xxCommand.Stop);
}

void STektronixDG20xx::LoopCounts(int32_t& level, int32_t& c1, int32_t& c2) const {
  const SAcquisitionSlice& record = GetLoopDimensions();
  // The level is the highest one with more than one point, and 1 if there is none. Sizes of 8 and
  // 4 on levels 1 and 2 and 1 above them give level 2.
  level = 1;
  for (int i = 2; i <= SLoopDimensions::kLevels; ++i)
    if (record.sizes[i] > 1) level = i;
  c1 = record.repeats[1];
  c2 = record.repeats[2];
}

void STektronixDG20xx::SetLoopDimensions(const SAcquisitionSlice& record) {
  SDevice::SetLoopDimensions(record);
  // LoopCounts reads the dimensions back from the base class, so the base call has to come first.
  int32_t level = 1, c1 = 1, c2 = 1;
  LoopCounts(level, c1, c2);
  if (level > 2) throw SError("DG2020A driver supports only two nested loops.");
  // Finish can apply a single count: c2 on one joined sub-sequence when c1 is 1, otherwise c1 on
  // the line of each sub-sequence. Two counts above 1 would lose one of them, so they are refused
  // before the model is reset.
  if (level == 2 && c1 > 1 && c2 > 1)
    throw SError("DG2020A driver: only one of nested loops can have more than 1 repetition.");
  sequence_->Reset(CountDimensionPoints(record));
}

void STektronixDG20xx::SendProgram(SCounterEvent* counter, bool send) {
  // A transfer queued now would run while the runner builds sequence 0.
  if (GetCurrentSequence() < 0) return;
  SDevice::SendProgram(counter, send);
}

void STektronixDG20xx::SetOutputPolarity(int32_t output, int32_t action, int32_t which) {
  if (output < 0 || output >= kPatternBits) return;
  // A nonzero which selects the word a sequence starts with, zero the word that pads short blocks.
  // Bit 0 of action sets the output and bit 1 clears it; with both, as in 3, it is set.
  uint32_t& word = which != 0 ? initialPattern_ : fillPattern_;
  const uint32_t bit = uint32_t{1} << output;
  if (action & 1)
    word |= bit;
  else if (action & 2)
    word &= ~bit;
}

void STektronixDG20xx::SelectSequence(int32_t index, bool newProgram) {
  SDevice::SelectSequence(index, newProgram);
  // TransferProgram looks at this flag later: a sequence selected without a new program keeps the
  // model as it is and sends nothing.
  programming_ = newProgram;
  if (!newProgram) return;
  // Each sequence counts its ticks from zero and begins with the initial word, whatever level the
  // previous one ended on.
  lastTick_ = 0;
  currentPattern_ = initialPattern_;
  if (!sequence_->HasLayout())
    SMailBox::Print(ServerLog, GetName(), mlError,
                    "DG2020A driver: no loop dimensions are set; the sequence is not programmed.");
  else if (!sequence_->StartSequence(index))
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "DG2020A driver: sequence %d is not one of the %d sequences of the shot.",
                     index, sequence_->GetSequenceCount());
}

int32_t STektronixDG20xx::AddPulseEdge(int32_t owner, int32_t output, long double time,
                                       uint8_t kind) {
  // The base class gets 0 in place of owner, which serves here as the tag that leads EmitInterval
  // to a run block or the current sub-sequence. A result below 1 is passed on before the model is
  // touched.
  const int32_t rc = SDevice::AddPulseEdge(0, output, time, kind);
  if (rc < 1) return rc;
  if (!sequence_->HasLayout()) {
    SMailBox::Print(ServerLog, GetName(), mlError,
                    "DG2020A driver: no loop dimensions are set; the edge is refused.");
    return -1;
  }
  if (output >= kPatternBits) {
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "DG2020A driver: output Ch%d has no bit in the pattern word.", output);
    return -1;
  }
  // Times are rounded to the nearest word: with a period of 5 s, 12.4 s is tick 2 and 12.5 s is
  // tick 3.
  const long double ticks = std::floor(time / timebase_ + 0.5L);
  // Edges have to arrive in time order, though several may share a tick. The negated test also
  // refuses NaN, and the upper limit keeps the cast to int32_t in range.
  if (!(ticks >= lastTick_) || ticks > std::numeric_limits<int32_t>::max()) {
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "DG2020A driver: the edge at %Lg s of Ch%d can not be placed.", time, output);
    return -1;
  }
  const auto tick = static_cast<int32_t>(ticks);
  // An edge closes the interval before it, so the words carry the pattern from before the change.
  // If Ch3 rises at tick 100 and falls at tick 150, starting from 0, that lays down 100 words of 0
  // and then 50 words of 8. Edges on the same tick add no words and only combine their changes.
  if (tick != lastTick_ &&
      !sequence_->EmitInterval(static_cast<uint8_t>(owner), static_cast<uint32_t>(tick - lastTick_),
                               currentPattern_)) {
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "DG2020A driver: no sequence is being programmed for the edge of Ch%d.",
                     output);
    return -1;
  }
  const uint32_t bit = uint32_t{1} << output;
  // Bit 0 of kind raises the output and bit 1 lowers it; with both it rises. This and the new
  // lastTick_ come after the last refusal, so a refused edge leaves the running state as it was.
  if (kind & 1)
    currentPattern_ |= bit;
  else if (kind & 2)
    currentPattern_ &= ~bit;
  lastTick_ = tick;
  return 1;
}

// ------------------------------------------------------------ commands

void STektronixDG20xx::DoCommand(SInputCommand& command, bool /*discard*/) {
  if (GetState() <= kStateDeviceError) return;
  switch (command.Code) {
    // Nothing is sent here; the choice takes effect when SoftwareTrigger reads it.
    case kTrigger: GetProperty(kTrigger)->SetListIndex(command.Value); break;
    case kCycles:
      // The list and the run modes run in opposite order: index 0, As specified, is the single
      // mode, and index 1, Infinite, is the repeat mode.
      SetRunMode(GetProperty(kCycles)->SetListIndex(command.Value) == 0 ? kRunSingle : kRunRepeat);
      break;
    case kDisplay:
      GetProperty(kDisplay)->SetListIndex(command.Value);
      EnableDisplay(GetProperty(kDisplay)->GetListIndex() == 1);
      break;
    case TriggerCommand: SoftwareTrigger(); break;
    case SendProgram2Device: TransferProgram(); break;
    default: break;
  }
}

// ------------------------------------------------------------ program transfer

void STektronixDG20xx::TransferProgram() {
  if (!programming_) return;
  if (!sequence_->HasLayout())
    throw SError("DG2020A driver: no loop dimensions are set; the program is not sent.");
  int32_t level = 1, c1 = 1, c2 = 1;
  LoopCounts(level, c1, c2);
  // Merging and padding settle which blocks exist and how long they are, so this has to come
  // before addresses are given and anything is defined.
  sequence_->Finish(level, c1, c2, fillPattern_, GetName());
  // With Cycles on Infinite no stop is sent ahead of the transfer.
  if (GetProperty(kCycles)->GetValue() < 0.5 && !Link().Send(kTektronixDg20xxCommand.Stop))
    throw SError(kStopFailed);
  if (!Link().Send(kTektronixDg20xxCommand.DeleteBlocks)) throw SError(kDeleteFailed);
  // Addresses are needed by both DefineBlocks and SendBlockPattern. The end lies one past the last
  // word, so an end of 65535 still passes, with the last word at 65534.
  const int64_t end = sequence_->AssignAddresses(STekSequence::kFirstAddress);
  if (end > STekSequence::kLastAddress) throw SError("Memory size exceeded.");
  SMailBox::Printf(ServerLog, GetName(), mlNotice, "Memory used: %d.", static_cast<int>(end));
  if (!DefineBlocks(end)) throw SError(kBlocksFailed);
  bool ok = Link().Send(kTektronixDg20xxCommand.ClearSubSequences);
  // The definition is called before ok is tested, so it goes out even if the clearing failed;
  // either failure then stops the transfer. The sequence below works the same way.
  if (!DefineSubSequences() || !ok) throw SError(kSubSequencesFailed);
  ok = Link().Send(kTektronixDg20xxCommand.DeleteSequence);
  if (!DefineSequence() || !ok) throw SError(kSequenceFailed);
  for (const auto* list : {&sequence_->FixedAndRepeatBlocks(), &sequence_->PatternBlocks()})
    for (const auto& block : *list)
      if (block->Length > 0 && !SendBlockPattern(*block, 0, block->Segments.size()))
        throw SError(kPatternFailed);
  // The update follows once all definitions and words are sent, and the start comes after it, so
  // that the output begins with the new program.
  ok = Link().Send(kTektronixDg20xxCommand.Update);
  if (!Link().Send(kTektronixDg20xxCommand.Start) || !ok) throw SError(kStartFailed);
  sequence_->Dump(timebase_);
}

bool STektronixDG20xx::DefineBlocks(int64_t end) {
  const auto& fixed = sequence_->FixedAndRepeatBlocks();
  const auto& patterns = sequence_->PatternBlocks();
  if (fixed.empty() && patterns.empty()) return true;
  // Pattern blocks are placed after the fixed and repeat ones, so the last of them ends where the
  // memory in use ends.
  const int64_t size = patterns.empty() ? end : patterns.back()->Start + patterns.back()->Length;
  bool ok =
      Link().Send(STextLink::Fill(kTektronixDg20xxCommand.MemorySize, {std::to_string(size)}));
  for (const auto* list : {&fixed, &patterns})
    for (const auto& block : *list)
      if (block->Length > 0)
        ok = Link().Send(STextLink::Fill(kTektronixDg20xxCommand.AddBlock,
                                         {std::to_string(block->Start), block->Name})) &&
             ok;
  return ok;
}

bool STektronixDG20xx::DefineSubSequences() {
  const auto& subs = sequence_->SubSequences();
  if (subs.empty()) return true;
  std::string text;
  for (const auto& sub : subs) {
    // Sub-sequences without steps are left out, among them those whose steps Finish moved into the
    // first. A line reads like SUB0,S0,1,R2,2: the name, then block and count in pairs.
    if (sub->Steps.empty()) continue;
    if (!text.empty()) text += '\n';
    text += sub->Name;
    for (const STekStep& step : sub->Steps)
      text += "," + step.Name() + "," + std::to_string(step.Repeat);
  }
  return Link().SendBlock(kTektronixDg20xxCommand.DefineSubSequences, text.data(), text.size());
}

bool STektronixDG20xx::DefineSequence() {
  const auto& lines = sequence_->MainLines();
  if (lines.empty()) return true;
  std::string text;
  for (const STekStep& line : lines) {
    if (!text.empty()) text += '\n';
    // A sub-sequence played once, with no option and no flags, gives SUB0,1,0,0,0,0.
    text += line.Name() + "," + std::to_string(line.Repeat) + "," + std::to_string(line.Option);
    for (bool flag : line.Flags) text += flag ? ",1" : ",0";
  }
  return Link().SendBlock(kTektronixDg20xxCommand.DefineSequence, text.data(), text.size());
}

bool STektronixDG20xx::SendBlockPattern(const STekBlock& block, std::size_t firstSegment,
                                        std::size_t lastSegment) {
  std::vector<uint32_t> words;
  int64_t firstWord = 0;
  if (block.Repeat) {
    // A repeat block has no segments; its single word is written out for the full length of the
    // block, and the segment arguments play no part.
    words.assign(static_cast<std::size_t>(block.Length), block.Pattern);
  } else {
    if (block.Segments.empty()) return true;
    // lastSegment is included in the range. Both ends are cut to existing segments, and first
    // never exceeds last, so at least one segment is sent.
    const std::size_t last = std::min(lastSegment, block.Segments.size() - 1);
    const std::size_t first = std::min(firstSegment, last);
    // The offset comes from AssignAddresses, which must have run: with segments of 10 and 54
    // words, sending from the second starts 10 words into the block.
    firstWord = block.Segments[first].Offset;
    for (std::size_t s = first; s <= last; ++s)
      words.insert(words.end(), static_cast<std::size_t>(block.Segments[s].Length),
                   block.Segments[s].Pattern);
  }
  for (std::size_t sent = 0; sent < words.size();) {
    // Long blocks go out in pieces of at most kWordsPerChunk words, each with its own address and
    // count. For a block at 264 sent from its start, the second piece begins at 264 +
    // kWordsPerChunk.
    const std::size_t count = std::min<std::size_t>(words.size() - sent, kWordsPerChunk);
    const std::vector<uint8_t> bytes = EncodeWords(
        std::vector<uint32_t>(words.begin() + static_cast<std::ptrdiff_t>(sent),
                              words.begin() + static_cast<std::ptrdiff_t>(sent + count)));
    const std::string command =
        STextLink::Fill(kTektronixDg20xxCommand.PatternWords,
                        {std::to_string(block.Start + firstWord + static_cast<int64_t>(sent)),
                         std::to_string(count)});
    if (!Link().SendBlock(command, bytes.data(), bytes.size())) {
      SMailBox::Print(ServerLog, GetName(), mlNotice, "SendBlockPattern error.");
      return false;
    }
    sent += count;
  }
  return true;
}
