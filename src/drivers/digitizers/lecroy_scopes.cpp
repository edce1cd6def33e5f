/*
 * Drives LeCroy oscilloscopes over text links: the WaveMaster as a full digitizer, the 94xx as an
 * opened session only. Each WaveMaster setting is a row of kWaveMasterKindRows, which both dresses
 * the property and, through SendKindRow, makes the command. A measurement runs in the order
 * ConfigureAcquisition, StartAcquisition, CheckAcquisition until ready, then ReadData, which
 * depends on the mode_ and samples_ left by the first step. Likewise triggerSource_, kept by
 * SetTrigger, addresses the later trigger coupling, slope and level commands. Replies pass through
 * ReadLeCroyBlock to strip their framing and DecodeLeCroyTrace to become volts.
 */
#include "drivers/digitizers/lecroy_scopes.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/mail_box.h"
#include "core/units.h"
#include "framework/device_interface.h"
#include "framework/ieee488_block.h"
#include "framework/property_rows.h"
#include "framework/text_session.h"

namespace {

constexpr const char* kWaveMasterInterface = "NIVISA";
constexpr const char* k94xxInterface = "EMVISA";

// Indexed by the channel number counted from 0, so channel 2 is "C3".
constexpr const char* kChannelCodes[] = {"C1", "C2", "C3", "C4"};
// The volts per division, as the instrument takes them.
constexpr const char* kScales[] = {"1mV",   "2mV",   "5mV", "10mV", "20mV", "50mV", "100mV",
                                   "200mV", "500mV", "1V",  "2V",   "5V",   "10V"};
// The one option needs no code list: its row sends "D50" as fixed text.
constexpr const char* kCouplings[] = {"DC 50"};
constexpr const char* kBandwidths[] = {"Full", "20 MHz", "200 MHz", "1 GHz"};
// Parallel to kBandwidths: the option's index picks the code, so both lists must keep the same
// order.
constexpr const char* kBandwidthCodes[] = {"OFF", "ON", "200MHz", "1GHz"};
// "Line" twice on purpose: stored configurations and clients know option 7
// by its index, and it is the line trigger too.
constexpr const char* kTriggers[] = {"Channel 1", "Channel 2", "Channel 3", "Channel 4",
                                     "Line",      "External",  "Ext/10",    "Line"};
constexpr const char* kTriggerCodes[] = {"C1", "C2", "C3", "C4", "LINE", "EX", "EX10", "LINE"};
// Trigger options 0 to 3 are the input channels; those above are outside sources, for which
// SetTriggerCoupling allows other couplings.
constexpr int32_t kLastChannelTrigger = 3;
constexpr const char* kLecroyScopesTriggerCouplings[] = {"DC", "DC 50 (ext)", "GND (ext)",
                                                         "DC 1M (ext)", "AC 1M (ext)"};
// Entry 0 is the one used for channel triggers, entries 1 to 4 belong to outside sources.
// SetTriggerCoupling relies on this split, so a new coupling must not be put in front.
constexpr const char* kTriggerCouplingCodes[] = {"DC", "DC50", "GND", "DC1M", "AC1M"};
constexpr const char* kSlopes[] = {"Neg", "Pos"};
constexpr const char* kSlopeCodes[] = {"NEG", "POS"};

// Two steps here are preconditions of the decoding below. "CORD LO" asks for low byte first,
// without which the descriptor is refused, and "CHDR OFF" drops the command header from replies,
// so that numbers come bare and a waveform reply starts with its short block name.
constexpr SCommandRow kWaveMasterSteps[] = {
    {.Command = "*CLS; CORD LO"},
    {.Command = "CHDR OFF"},
    // Reading the registers clears them; their values are of no use here.
    {.Command = "CMR?", .Ask = true},
    {.Command = "EXR?", .Ask = true},
    {.Command = "DDR?", .Ask = true},
    {.Command = "TRMD NORM"},
};
// Its session's modes and options are set before the opening is sent; its
// stored settings are loaded also when it does not answer.
constexpr STextOpening kWaveMasterOpening = {.Interface = kWaveMasterInterface,
                                             .TransferMode = 0,
                                             .TransferOption = 0,
                                             .KeepState = true,
                                             .LoadRefused = true,
                                             .Commands = kWaveMasterSteps,
                                             .SessionKeys = SDevice::SSessionKeyState::kWhenTaken};
// The 94xx is only opened: nothing is sent to it.
constexpr STextOpening k94xxOpening = {.Interface = k94xxInterface,
                                       .TransferMode = 1,
                                       .SessionKeys = SDevice::SSessionKeyState::kWhenTaken};
// Must agree with the readers: DEF9 is a definite-length block with nine length digits, as
// ReadLeCroyBlock expects, and BYTE gives one signed byte per point, as DecodeLeCroyTrace reads
// them. Changing to words would need a new decoder.
constexpr const char* kFormat = "CFMT DEF9, BYTE,BIN";
constexpr const char* kSequenceOff = "SEQ OFF;";
constexpr const char* kSequenceOn = "SEQ ON,";  // + waveforms
constexpr const char* kOperationComplete = "*OPC?";
// The status is cleared before ARM, so that the end of an earlier acquisition is not taken for the
// end of the new one.
constexpr const char* kArm = "*CLS;CLSW;ARM";
constexpr const char* kStatusRegister = "INR?";
constexpr const char* kStop = "STOP";
constexpr const char* kForceTrigger = "FRTR";
constexpr const char* kDescriptor = ":WF? DESC";  // after the channel code
constexpr const char* kWaveData = ":WF? DAT1";

// The instrument's number forms.
std::string WaveMasterVolts(double v) { return FormatWithPrefix(v, "V", 1, -3, false); }
std::string WaveMasterLevel(double v) { return FormatWithPrefix(v, "V", 2, -3, false); }
std::string WaveMasterTimebase(double v) { return FormatWithPrefix(v, "S", 1, -9, false); }
std::string WaveMasterSeconds(double v) { return FormatWithPrefix(v, "s", 1, -9, false); }

// The base's settings by kind: command, options and codes or range. A "{}"
// before the value's takes the channel's code or, for the trigger's
// settings, the trigger source's.
constexpr SPropertyRow kWaveMasterKindRows[] = {
    {.Kind = SDigitalScope::kKindScale, .Set = "{}:VDIV {}", .Options = kScales, .Codes = kScales},
    {.Kind = SDigitalScope::kKindOffset,
     .Set = "{}:OFST {}",
     .Range = {0, 2, 0.01, 0.001, -3},
     .Unit = "V",
     .Format = WaveMasterVolts},
    {.Kind = SDigitalScope::kKindCoupling, .Set = "{}:CPL D50", .Options = kCouplings},
    {.Kind = SDigitalScope::kKindBandwidth,
     .Set = "BWL {},{}",
     .Options = kBandwidths,
     .Codes = kBandwidthCodes},
    {.Kind = SDigitalScope::kKindSampling,
     .Set = "TDIV {}",
     .Range = {2e-10, 0.1, 1e-8, 2e-10, -10},
     .Unit = "s",
     .Format = WaveMasterTimebase},
    {.Kind = SDigitalScope::kKindDelay,
     .Set = "TRDL {}",
     .Range = {-15, 15, 1e-6, 1e-9, -9},
     .Unit = "s",
     .Format = WaveMasterSeconds},
    {.Kind = SDigitalScope::kKindTrigger,
     .Set = "TRSE EDGE, SR,{},HT,OFF",
     .Options = kTriggers,
     .Codes = kTriggerCodes},
    {.Kind = SDigitalScope::kKindTriggerCoupling,
     .Set = "{}:TRCP {}",
     .Options = kLecroyScopesTriggerCouplings,
     .Codes = kTriggerCouplingCodes},
    {.Kind = SDigitalScope::kKindTriggerSlope,
     .Set = "{}:TRSL {}",
     .Options = kSlopes,
     .Codes = kSlopeCodes},
    {.Kind = SDigitalScope::kKindTriggerLevel,
     .Set = "{}:TRLV {}",
     .Range = {-5, 5, 0.01, 0.001, -3},
     .Unit = "V",
     .Format = WaveMasterLevel},
};
// Stands for an unknown kind: it has no options and no command, so SendKindRow sends nothing and
// returns the value unchanged.
constexpr SPropertyRow kNoWaveMasterRow{};

// Returns the first row of the kind and never a null, so callers can use the result without a
// check.
const SPropertyRow& WaveMasterRow(int16_t kind) {
  for (const SPropertyRow& row : kWaveMasterKindRows)
    if (row.Kind == kind) return row;
  return kNoWaveMasterRow;
}

// Codes are picked by the option's index, so a list shorter than its options would be read past
// its end. Equal lengths are checked here, equal order is not.
static_assert(std::size(kBandwidthCodes) == std::size(kBandwidths) &&
              std::size(kTriggerCodes) == std::size(kTriggers) &&
              std::size(kTriggerCouplingCodes) == std::size(kLecroyScopesTriggerCouplings) &&
              std::size(kSlopeCodes) == std::size(kSlopes));

// Out-of-range channels are clamped instead of refused: -1 gives "C1" and 7 gives "C4".
const char* ChannelCode(int32_t channel) {
  return kChannelCodes[std::clamp(channel, 0, static_cast<int32_t>(std::size(kChannelCodes)) - 1)];
}

}  // namespace

// ------------------------------------------------------------ replies

bool ReadLeCroyBlock(std::string_view reply, std::string_view& block) {
  // The name before the comma may have at most 8 characters. "DAT1,#9..." has its comma at 4 and
  // passes; a reply with its header still on, "C1:WF DAT1,#9...", has it at 10 and is refused.
  const std::size_t comma = reply.find(',');
  if (comma == std::string_view::npos || comma > 8) return false;
  const std::string_view rest = reply.substr(comma + 1);
  SDefiniteBlock found;
  if (!ReadDefiniteBlock(rest, found)) return false;
  // The block is a view into the caller's reply, not a copy, and lives only as long as that text
  // stays untouched.
  block = rest.substr(found.Offset, found.Length);
  return true;
}

// Fills a trace of exactly samples values, however many codes arrived, so the caller can stream a
// fixed length. With gain 0.5 and offset 2, code 10 becomes 3 V and code -10 becomes -7 V.
bool DecodeLeCroyTrace(const SLeCroyWaveMasterAux& desc, std::string_view data, bool sequence,
                       uint32_t samples, std::vector<double>& out) {
  out.clear();
  const long double gain = desc.VerticalGain, offset = desc.VerticalOffset;
  // A negative count from the descriptor becomes 0 here, before the unsigned conversion could turn
  // it into a huge one.
  const std::size_t count = static_cast<std::size_t>(std::max(desc.WaveArrayCount, 0));
  const std::size_t s = samples;
  // The cast to int8_t carries the sign: byte 0xFF is code -1, not 255, whatever the signedness of
  // char.
  auto code = [&](std::size_t i) { return static_cast<long double>(static_cast<int8_t>(data[i])); };
  std::size_t n = 0;
  // Points without a code keep this value; with an offset of 2 V they read -2 V.
  std::vector<double> values(s, static_cast<double>(-offset));  // the value of code 0
  if (!sequence) {
    // The least of the announced points, the bytes received and the trace's length, so neither
    // data nor values is overrun.
    n = std::min({count, data.size(), s});
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>(code(i) * gain - offset);
  } else {
    // Guards the division below; out is already empty at this point.
    if (desc.NomSubarrayCount <= 0) return false;
    const std::size_t segments = static_cast<std::size_t>(desc.NomSubarrayCount);
    // Integer division: 1000 points in 4 segments give 250 each. If only 600 bytes arrived, 600 /
    // 250 leaves 2 whole segments, and the last 100 bytes are ignored.
    const std::size_t length = count / segments;  // a segment's real length
    if (length == 0) return false;
    // Only segments that arrived whole are averaged.
    const std::size_t whole = std::min(segments, data.size() / length);
    // Without a whole segment the average would divide by 0.
    if (whole == 0) return false;
    n = std::min(length, s);
    for (std::size_t i = 0; i < n; ++i) {
      long double sum = 0;
      // Point i of segment l lies at i + l * length. As i is below length and l below whole, the
      // index stays inside data.
      for (std::size_t l = 0; l < whole; ++l) sum += code(i + l * length) * gain - offset;
      values[i] = static_cast<double>(sum / static_cast<long double>(whole));
    }
  }
  out = std::move(values);
  return true;
}

// A value of 0 is sent, only a negative one leaves its item out: (0, 500, 0, 0) gives "WFSU
// SP,0,NP,500,FP,0,SN,0", (-1, 500, -1, 2) gives "WFSU NP,500,SN,2", and four negative values give
// a bare "WFSU".
std::string FormatWaveformSetup(int32_t sparsing, int32_t points, int32_t first, int32_t segment) {
  std::string text = "WFSU";
  const std::pair<const char*, int32_t> items[] = {
      {"SP", sparsing}, {"NP", points}, {"FP", first}, {"SN", segment}};
  // Tells the first written item, which follows a blank, from the later ones, which follow a
  // comma, whichever items are left out.
  bool any = false;
  for (const auto& [name, value] : items) {
    if (value < 0) continue;
    text += any ? "," : " ";
    text += std::string(name) + "," + std::to_string(value);
    any = true;
  }
  return text;
}

// ------------------------------------------------------------ WaveMaster

SLeCroyWaveMaster::SLeCroyWaveMaster(std::string_view name, SIniFileEx* ini,
                                     SDeviceInterface* registry)
    : STextDriver(name, ini, registry, kWaveMasterOpening) {
  SetDescription("LeCroy WaveMaster oscilloscope.");
  SetVersion("1.1.5.60 beta");
  SetDeviceMaxima(1000000, 65535, 1, 1);
  // One channel's properties serve until LoadSettings rebuilds them for four.
  RebuildProperties(1);
}

SLeCroyWaveMaster::~SLeCroyWaveMaster() { Close(); }

// The base creates the properties, then each row is applied to every property of its kind, since a
// channel setting exists once per channel. This happens at each rebuild, because the new
// properties start without the rows.
void SLeCroyWaveMaster::BuildProperties(uint32_t count) {
  SDigitalScope::BuildProperties(count);
  std::vector<int32_t> indices;
  for (const SPropertyRow& row : kWaveMasterKindRows) {
    GetKindProperties(static_cast<int16_t>(row.Kind), indices);
    for (int32_t index : indices)
      if (SDeviceProp* prop = GetProperty(index)) ApplyRow(*prop, row);
  }
}

// The session is closed before the properties are replaced, and the four channels exist before the
// base class loads the settings into them.
void SLeCroyWaveMaster::LoadSettings(SIniFileEx* ini) {
  Close();
  RebuildProperties(4);
  STextDriver::LoadSettings(ini);
}

bool SLeCroyWaveMaster::Opened(bool again) {
  // Set before the base class continues the opening; Close takes it back after the link is closed.
  SetSessionOpen(true);
  return STextDriver::Opened(again);
}

void SLeCroyWaveMaster::Close() {
  STextDriver::Close();
  SetSessionOpen(false);
}

bool SLeCroyWaveMaster::QueryBlock(const std::string& command, std::string& reply,
                                   std::string_view& block) {
  // Emptied first, so that after a failure the caller can tell the cases apart: an empty reply
  // means the exchange failed, a filled one that its content was unusable.
  reply.clear();
  std::optional<std::string> got = link_.QueryRaw(command, kReceiveBufferSize + 1);
  if (!got) return false;
  // The text must be in its final place before the block is cut from it: moving a string can move
  // its characters and would leave the view dangling.
  reply = std::move(*got);
  return ReadLeCroyBlock(reply, block);
}

void SLeCroyWaveMaster::FailPoint(const std::string& text) {
  SMailBox::Print(ServerLog, GetName(), mlError, text);
  NoteCommandFailure(text);
}

void SLeCroyWaveMaster::StopAcquisition() { link_.Send(kStop); }

void SLeCroyWaveMaster::ForceTrigger() { link_.Send(kForceTrigger); }

void SLeCroyWaveMaster::ConfigureAcquisition(const SChannelList& /*channels*/,
                                             const uint32_t requested[4]) {
  const uint64_t product =
      static_cast<uint64_t>(requested[kWaveforms]) * requested[kSegments] * requested[kCycles];
  // One waveform, one segment and one cycle make a product of 1 and a single acquisition. With 100
  // waveforms the product is 100, and "SEQ ON,100" is sent below.
  mode_ = product == 1 ? kModeSingle : kModeSequence;
  if (mode_ == kModeSingle) {
    // The semicolon that ends kSequenceOff joins both commands into one message.
    link_.Send(std::string(kSequenceOff) + kFormat);
  } else {
    link_.Send(kSequenceOn + std::to_string(requested[kWaveforms]));
    link_.Send(kFormat);
  }
  link_.QueryNumber(kOperationComplete);  // waits; the value is of no use
  // Kept for ReadData: every trace gets this length, also when the scope returns fewer points.
  samples_ = requested[kSamples];
  link_.Send(FormatWaveformSetup(0, static_cast<int32_t>(samples_), 0, 0));
  data_.assign(samples_, 0.0);
}

void SLeCroyWaveMaster::StartAcquisition() {
  link_.Send(kArm);
  // The query returns once the scope has answered, so polling starts after the arm command was
  // taken.
  link_.QueryNumber(kOperationComplete);
}

int32_t SLeCroyWaveMaster::CheckAcquisition(int32_t /*waitMs*/) {
  const std::optional<double> status = link_.QueryNumber(kStatusRegister);
  if (!status || *status < 0) return kAcquisitionFailed;
  // Bit 0 reports a new acquisition, the other bits are ignored: 8193 (8192 + 1) is ready, 8192
  // alone is still running.
  return (static_cast<int64_t>(*status) & 1) ? kAcquisitionReady : kAcquisitionRunning;
}

void SLeCroyWaveMaster::ReadData(const SChannelList& channels) {
  if (channels.empty() || !link_.Session()) return;
  std::string reply;
  std::string_view block;
  SLeCroyWaveMasterAux desc;
  if (!QueryBlock(ChannelCode(channels.front().Channel) + std::string(kDescriptor), reply, block) ||
      !desc.Decode(block.data(), block.size())) {
    // Without a reply the link has said why.
    if (!reply.empty()) FailPoint("Error in WAVEDESCriptor decoding.");
    return;
  }
  // reply and block are reused for each channel. That is possible because desc holds its own
  // copies of the descriptor's fields, not views into the first reply.
  for (const SScopeChannel& channel : channels) {
    const char* code = ChannelCode(channel.Channel);
    if (!QueryBlock(code + std::string(kWaveData), reply, block)) {
      if (!reply.empty())
        FailPoint(std::string("Waveform data of ") + code + ": no complete block.");
      // A channel that fails is skipped after its failure is noted; the remaining channels are
      // still read.
      continue;
    }
    // Only sequence mode can fail here; a single trace that is too short is filled up instead.
    if (!DecodeLeCroyTrace(desc, block, mode_ == kModeSequence, samples_, data_)) {
      FailPoint(std::string("Waveform data of ") + code + ": the sequence has no segment.");
      continue;
    }
    if (!data_.empty())
      StreamArrayDouble(channel.Property, 0, data_.data(), static_cast<uint32_t>(data_.size()), 1,
                        static_cast<double>(desc.HorizInterval));
  }
}

// Common path of all setters. An option setting is first brought to an option by RowOption, a
// number is handed on as it came, and the result is returned so that the property shows what was
// sent.
double SLeCroyWaveMaster::SendKindRow(int16_t kind, double value,
                                      std::initializer_list<std::string_view> place) {
  const SPropertyRow& row = WaveMasterRow(kind);
  const double sent = row.Options.empty() ? value : RowOption(row, value);
  if (row.Set) link_.Send(RowCommand(row, sent, place));
  return sent;
}

// The place fills the row's first "{}", the value the second: channel 1 with option 7 gives
// "C2:VDIV 200mV".
double SLeCroyWaveMaster::SetScale(int32_t channel, double value) {
  return SendKindRow(kKindScale, value, {ChannelCode(channel)});
}

double SLeCroyWaveMaster::SetOffset(int32_t channel, double value) {
  return SendKindRow(kKindOffset, value, {ChannelCode(channel)});
}

double SLeCroyWaveMaster::SetCoupling(int32_t channel, double value) {
  return SendKindRow(kKindCoupling, value, {ChannelCode(channel)});
}

double SLeCroyWaveMaster::SetBandwidth(int32_t channel, double value) {
  return SendKindRow(kKindBandwidth, value, {ChannelCode(channel)});
}

double SLeCroyWaveMaster::SetSampling(double value) { return SendKindRow(kKindSampling, value); }

double SLeCroyWaveMaster::SetDelay(double value) { return SendKindRow(kKindDelay, value); }

double SLeCroyWaveMaster::SetTrigger(double value) {
  // Must stay an index into kTriggerCodes, as the three setters below use it without a check. A
  // change of source does not send coupling, slope or level again.
  triggerSource_ = static_cast<int32_t>(SendKindRow(kKindTrigger, value));
  return triggerSource_;
}

double SLeCroyWaveMaster::SetTriggerCoupling(double value) {
  // A channel trigger couples DC only; an outside one has no plain DC.
  const double k = RowOption(WaveMasterRow(kKindTriggerCoupling), value);
  // With source 2 any choice becomes option 0, "C3:TRCP DC". With source 5, option 0 is raised to
  // 1, "EX:TRCP DC50", while option 3 stays.
  const double coupling = triggerSource_ <= kLastChannelTrigger ? 0 : std::max(k, 1.0);
  return SendKindRow(kKindTriggerCoupling, coupling, {kTriggerCodes[triggerSource_]});
}

double SLeCroyWaveMaster::SetTriggerSlope(double value) {
  return SendKindRow(kKindTriggerSlope, value, {kTriggerCodes[triggerSource_]});
}

double SLeCroyWaveMaster::SetTriggerLevel(double value) {
  return SendKindRow(kKindTriggerLevel, value, {kTriggerCodes[triggerSource_]});
}

// ------------------------------------------------------------ 94xx

SLeCroy94xx::SLeCroy94xx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : STextDevice(name, ini, registry, k94xxOpening) {
  SetDescription("LeCroy 9410/14/20/24/30/50 Digital Oscilloscopes");
  SetVersion("0.0 alpha");
}
