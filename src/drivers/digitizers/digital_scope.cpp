#include "drivers/digitizers/digital_scope.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/mail_box.h"
#include "core/text_utils.h"
#include "core/units.h"

namespace {

constexpr const char* kGeneral = "General";
constexpr const char* kTriggerGroup = "Trigger";
constexpr std::string_view kLetters = "ABCDEFGH";

constexpr const char* kChannelModeKey = "ChannelMode";
constexpr const char* kUnitKey = "Unit";
constexpr const char* kAutoTriggerKey = "AutoTriggerDelay";
constexpr const char* kChannelModeHelp = "Set properties for all channels.\n ALL/EACH";
constexpr const char* kUnitHelp = "bit/V";
constexpr const char* kAutoTriggerHelp = "The forced trigger delay in tune mode, s";
constexpr double kBadDelaySeconds = 0.1;

// Kinds 1 to 10: name and unit (nullptr: "bit" or "V" by the data unit).
struct SKindSpec {
  const char* Name;
  const char* Group;
  const char* Unit;
};
constexpr SKindSpec kKinds[] = {
    {"", kGeneral, nullptr},           {"Scale", kGeneral, nullptr},
    {"Offset", kGeneral, "V"},         {"Coupling", kGeneral, nullptr},
    {"Bandwidth", kGeneral, nullptr},  {"Sampling", kGeneral, "s"},
    {"Delay", kGeneral, "s"},          {"Trigger", kTriggerGroup, ""},
    {"T_Coupling", kTriggerGroup, ""}, {"T_Slope", kTriggerGroup, ""},
    {"T_Level", kTriggerGroup, "%"},
};

}  // namespace

SDigitalScope::SDigitalScope(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SDevice(name, ini, registry) {
  SetDescription("Digital oscilloscope base class.");
  SetVersion("0.0");
  ReadConfigKey(ini, kChannelModeKey, "ALL");
  ReadConfigKey(ini, kUnitKey, "bit");
  ReadConfigKey(ini, kAutoTriggerKey, "800 ms");
  sessionOpen_ = false;
}

SDigitalScope::~SDigitalScope() = default;

char SDigitalScope::ChannelLetter(int32_t channel) {
  return channel >= 0 && channel < static_cast<int32_t>(kLetters.size())
             ? kLetters[static_cast<std::size_t>(channel)]
             : '?';
}

void SDigitalScope::SetDeviceMaxima(uint32_t samples, uint32_t waveforms, uint32_t segments,
                                    uint32_t cycles) {
  maxima_[kSamples] = samples;
  maxima_[kWaveforms] = waveforms;
  maxima_[kSegments] = segments;
  maxima_[kCycles] = cycles;
}

// ------------------------------------------------------------ keys

SConfigKey* SDigitalScope::DefineConfigKey(std::string_view name, std::string_view value,
                                           std::string_view /*help*/) {
  if (name == kChannelModeKey) {
    allMode_ = UpperCase(value) == "ALL";
    SConfigKey* key = SDevice::DefineConfigKey(name, allMode_ ? "ALL" : "EACH", kChannelModeHelp);
    RebuildProperties(channelCount_);
    return key;
  }
  if (name == kUnitKey) {
    volts_ = value == "V";
    return SDevice::DefineConfigKey(name, volts_ ? "V" : "bit", kUnitHelp);
  }
  if (name == kAutoTriggerKey) {
    double seconds = static_cast<double>(ParseValueWithUnitOr(value, "s", kBadDelaySeconds));
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    seconds = std::min(seconds, 4e6);  // whole milliseconds stay in 32 bits
    autoTriggerDelay_ = static_cast<uint32_t>(std::llround(seconds * 1000.0));
    return SDevice::DefineConfigKey(
        name, FormatWithPrefix(autoTriggerDelay_ / 1000.0, "s", 1, -3, true), kAutoTriggerHelp);
  }
  return nullptr;
}

// ------------------------------------------------------------ properties

SDeviceProp* SDigitalScope::AddScopeProperty(std::string_view name, std::string_view unit,
                                             int32_t access, int16_t kind, int32_t channel) {
  SDeviceProp* prop = AddProperty(kKinds[kind].Group, name, unit, access);
  InitProperty(prop, kind, channel);
  return prop;
}

void SDigitalScope::BuildProperties(uint32_t count) {
  ClearProperties();
  tags_.clear();
  channelCount_ = std::min(count, kMaxChannels);
  const std::string dataUnit = volts_ ? "V" : "bit";
  const int32_t n = static_cast<int32_t>(channelCount_);
  for (int32_t c = 0; c < n; ++c) {
    AddScopeProperty(std::string(1, ChannelLetter(c)), dataUnit, SPropImage::kAccessRead, kKindData,
                     c);
    if (allMode_ && c != n - 1) continue;
    const std::string prefix = allMode_ ? "" : std::string(1, ChannelLetter(c)) + " ";
    for (int16_t kind = kKindScale; kind <= kKindBandwidth; ++kind)
      AddScopeProperty(prefix + kKinds[kind].Name, kKinds[kind].Unit ? kKinds[kind].Unit : dataUnit,
                       SPropImage::kAccessWrite, kind, c);
  }
  for (int16_t kind = kKindSampling; kind <= kKindTriggerLevel; ++kind)
    AddScopeProperty(kKinds[kind].Name, kKinds[kind].Unit, SPropImage::kAccessWrite, kind, 0);
  firstDriverProp_ = static_cast<uint32_t>(GetPropCount());
}

void SDigitalScope::InitProperty(SDeviceProp* prop, int16_t kind, int32_t channel) {
  const int32_t index = prop->GetIndex();
  if (index < 0) return;
  if (tags_.size() <= static_cast<std::size_t>(index))
    tags_.resize(static_cast<std::size_t>(index) + 1);
  tags_[static_cast<std::size_t>(index)] = {kind, channel};
}

void SDigitalScope::RebuildProperties(uint32_t count) {
  std::map<std::string, double> kept;
  for (int32_t i = 0; i < GetPropCount(); ++i) {
    const SDeviceProp* prop = GetProperty(i);
    kept.emplace(prop->GetName(), prop->GetValue());
  }
  BuildProperties(count);
  for (int32_t i = 0; i < GetPropCount(); ++i) {
    SDeviceProp* prop = GetProperty(i);
    const auto it = kept.find(prop->GetName());
    if (it == kept.end()) continue;
    if (prop->IsList())
      prop->SetListIndex(it->second);
    else
      prop->SetValue(it->second);
  }
}

int16_t SDigitalScope::ClassifyProperty(int32_t index, std::vector<int32_t>& channels) const {
  channels.clear();
  const auto first = static_cast<int32_t>(firstDriverProp_);
  const auto n = static_cast<int32_t>(channelCount_);
  if (index >= first) {
    channels.push_back(index - first);
    return kKindExtra;
  }
  if (!allMode_) {
    if (index <= 5 * n - 1) {
      channels.push_back(index / 5);
      return static_cast<int16_t>(index % 5);
    }
    return static_cast<int16_t>(index - 5 * n + 5);
  }
  if (index < n) {
    channels.push_back(index);
    return kKindData;
  }
  if (index <= n + 3) {
    for (int32_t c = 0; c < n; ++c) channels.push_back(c);
    return static_cast<int16_t>(index - n + 1);
  }
  channels.push_back(0);
  return static_cast<int16_t>(index - n + 1);
}

void SDigitalScope::GetKindProperties(int16_t kind, std::vector<int32_t>& indices) const {
  indices.clear();
  const auto n = static_cast<int32_t>(channelCount_);
  if (!allMode_) {
    if (kind <= kKindBandwidth)
      for (int32_t c = 0; c < n; ++c) indices.push_back(5 * c + kind);
    else
      indices.push_back(5 * n + kind - 5);
    return;
  }
  if (kind == kKindData)
    for (int32_t c = 0; c < n; ++c) indices.push_back(c);
  else
    indices.push_back(kind + n - 1);
}

int32_t SDigitalScope::FindProperty(int16_t kind, int32_t channel) const {
  for (std::size_t i = 0; i < tags_.size() && i < static_cast<std::size_t>(GetPropCount()); ++i)
    if (tags_[i].Kind == kind && tags_[i].Channel == channel) return static_cast<int32_t>(i);
  return -1;
}

// ------------------------------------------------------------ the cycle

void SDigitalScope::AllocateSequences(SCounterEvent* counter) {
  std::vector<SBoundChannel> bound;
  std::vector<int32_t> data;
  GetKindProperties(kKindData, data);
  for (std::size_t c = 0; c < data.size(); ++c) {
    const SDeviceProp* prop = GetProperty(data[c]);
    if (!prop || !prop->readActive) continue;
    SBoundChannel& b = bound.emplace_back();
    b.Channel = {static_cast<int32_t>(c), data[c]};
    b.Traces = prop->GetTraceCount();
    std::copy(std::begin(prop->sizes), std::end(prop->sizes), b.Sizes);
    std::copy(std::begin(prop->repeats), std::end(prop->repeats), b.Repeats);
    b.DataType = prop->dataType;
  }
  const bool any = !bound.empty();
  {
    std::lock_guard lock(pendingMutex_);
    pending_ = std::move(bound);
  }
  if (any) PostCommand(SInputCommand(this, kConfigureCommand, 0, kActionNone, 0.0, counter, 1));
}

SDigitalScope::SChannelList SDigitalScope::GetChannelList() const {
  std::lock_guard lock(pendingMutex_);
  SChannelList list;
  for (const SBoundChannel& b : pending_) list.push_back(b.Channel);
  return list;
}

void SDigitalScope::Configure() {
  std::vector<SBoundChannel> bound;
  {
    std::lock_guard lock(pendingMutex_);
    bound = pending_;
  }
  channels_.clear();
  shapes_.clear();
  for (const SBoundChannel& b : bound) {
    SBoundShape shape;
    std::copy(std::begin(b.Sizes), std::end(b.Sizes), shape.Sizes);
    std::copy(std::begin(b.Repeats), std::end(b.Repeats), shape.Repeats);
    shape.DataType = b.DataType;
    shapes_.emplace_back(b.Channel.Property, shape);
  }
  uint32_t req[4] = {1, 1, 1, 1};
  int64_t triggers = 1;
  for (const SBoundChannel& b : bound) {
    channels_.push_back(b.Channel);
    req[kSamples] = std::max(req[kSamples], static_cast<uint32_t>(std::max(b.Sizes[0], 1)));
    triggers = std::max<int64_t>(triggers, b.Traces);
  }
  if (!bound.empty()) {
    const SBoundChannel& last = bound.back();
    for (int d = 1; d < SAcquisitionSlice::kDimensions; ++d) {
      const auto size = static_cast<uint32_t>(std::max(last.Sizes[d], 1));
      const auto repeat = static_cast<uint32_t>(std::max(last.Repeats[d], 1));
      if (req[kSegments] == 1) {
        if (size > 1) {
          req[kSegments] = size;
          if (repeat > 1) {
            req[kCycles] = repeat;
            break;
          }
        } else if (repeat > 1) {
          req[kWaveforms] = repeat;
        }
      } else if (size > 1) {
        req[kCycles] = size;
        break;
      } else if (repeat > 1) {
        req[kCycles] = repeat;
        break;
      }
    }
  }
  std::copy(std::begin(req), std::end(req), requested_);
  const bool exceeds = req[kSamples] > maxima_[kSamples] || req[kWaveforms] > maxima_[kWaveforms] ||
                       req[kSegments] > maxima_[kSegments] || req[kCycles] > maxima_[kCycles];
  if (exceeds) {
    const uint64_t maxTriggers =
        static_cast<uint64_t>(maxima_[kWaveforms]) * maxima_[kSegments] * maxima_[kCycles];
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "Requested acquisition mode exceeds device capabilities.");
    SMailBox::Printf(ServerLog, GetName(), mlNotice,
                     "Maximum: Samples %llu. Triggers %llu: waveforms %u, segments %u, cycles %d",
                     static_cast<unsigned long long>(maxima_[kSamples]),
                     static_cast<unsigned long long>(maxTriggers), maxima_[kWaveforms],
                     maxima_[kSegments], static_cast<int>(maxima_[kCycles]));
    SMailBox::Printf(ServerLog, GetName(), mlNotice,
                     "Requested: Samples %u. Triggers %u: waveforms %u, segments %u, cycles %d",
                     req[kSamples], static_cast<uint32_t>(triggers), req[kWaveforms],
                     req[kSegments], static_cast<int>(req[kCycles]));
    return;
  }
  const uint64_t product = static_cast<uint64_t>(req[kWaveforms]) * req[kSegments] * req[kCycles];
  if (product != static_cast<uint64_t>(triggers)) {
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "Triggers %d != waveforms %d * segments %d * cycles %d",
                     static_cast<int>(triggers), static_cast<int>(req[kWaveforms]),
                     static_cast<int>(req[kSegments]), static_cast<int>(req[kCycles]));
    return;
  }
  const uint64_t timeout = static_cast<uint64_t>(triggers) * autoTriggerDelay_;
  tuneTimeout_ =
      static_cast<uint32_t>(std::clamp<uint64_t>(timeout, kMinTuneTimeoutMs, UINT32_MAX));
  ConfigureAcquisition(channels_, requested_);
}

const SDigitalScope::SBoundShape* SDigitalScope::GetBoundShape(int32_t property) const {
  for (const auto& [index, shape] : shapes_)
    if (index == property) return &shape;
  return nullptr;
}

void SDigitalScope::GetData(SInputCommand& command) {
  const int32_t r = CheckAcquisition(kPollWaitMs);
  if (r == kAcquisitionReady) {
    ReadData(channels_);
    return;
  }
  if (r == kAcquisitionFailed) {
    SMailBox::Printf(ServerLog, GetName(), mlWarning, "Scope acquisition error.");
    StopAcquisition();
    return;
  }
  const int8_t state = GetState();
  if (state == kStateTune) {
    const auto now = std::chrono::steady_clock::now();
    if (now - tuneStart_ > std::chrono::milliseconds(tuneTimeout_)) {
      tuneStart_ = now;
      SMailBox::Printf(
          ServerLog, GetName(), mlWarning,
          "Acquisition timeout. Check the trigger or increase AutoTriggerDelay (now %s).",
          FormatWithPrefix(autoTriggerDelay_ / 1000.0, "s", 1, -3, true).c_str());
      ForceTrigger();
    }
    command.Done = 0;
  } else if (state == kStateIdleRequested) {
    SMailBox::Printf(ServerLog, GetName(), mlNotice, "StopAcquisition");
    StopAcquisition();
  } else {
    command.Done = 0;
  }
}

void SDigitalScope::SetProperty(int32_t index, double value) {
  SDeviceProp* prop = GetProperty(index);
  if (!prop) return;
  std::vector<int32_t> channels;
  const int16_t kind = ClassifyProperty(index, channels);
  double v = value;
  switch (kind) {
    case kKindData: return;
    case kKindScale:
      for (int32_t c : channels) v = SetScale(c, v);
      break;
    case kKindOffset:
      for (int32_t c : channels) v = SetOffset(c, v);
      break;
    case kKindCoupling:
      for (int32_t c : channels) v = SetCoupling(c, v);
      break;
    case kKindBandwidth:
      for (int32_t c : channels) v = SetBandwidth(c, v);
      break;
    case kKindSampling: v = SetSampling(v); break;
    case kKindDelay: v = SetDelay(v); break;
    case kKindTrigger: v = SetTrigger(v); break;
    case kKindTriggerCoupling: v = SetTriggerCoupling(v); break;
    case kKindTriggerSlope: v = SetTriggerSlope(v); break;
    case kKindTriggerLevel: v = SetTriggerLevel(v); break;
    default: v = SetExtraProperty(index - static_cast<int32_t>(firstDriverProp_), v); break;
  }
  if (prop->IsList())
    prop->SetListIndex(v);
  else
    prop->SetValue(v);
}

void SDigitalScope::DoCommand(SInputCommand& command, bool /*discard*/) {
  switch (command.Code) {
    case kConfigureCommand: Configure(); return;
    case kForceTriggerCommand: ForceTrigger(); return;
    case kStopCommand: StopAcquisition(); return;
    case ArmDevCommand:
      StartAcquisition();
      if (GetState() == kStateTune) tuneStart_ = std::chrono::steady_clock::now();
      return;
    case GetDataCommand: GetData(command); return;
    default: break;
  }
  if (command.Code < 0) return;
  if (command.Action == kActionGet) {
    std::vector<int32_t> channels;
    if (ClassifyProperty(command.Code, channels) == kKindData && !channels.empty())
      ReadSingleValue(channels.front(), command.Code);
  } else if (command.Action == kActionSet) {
    SetProperty(command.Code, command.Value);
  }
}

// ------------------------------------------------------------ driver defaults

void SDigitalScope::StopAcquisition() {}
void SDigitalScope::ForceTrigger() {}
void SDigitalScope::ConfigureAcquisition(const SChannelList& /*channels*/,
                                         const uint32_t* /*requested*/) {}
void SDigitalScope::StartAcquisition() {}
void SDigitalScope::ReadData(const SChannelList& /*channels*/) {}
double SDigitalScope::SetScale(int32_t /*channel*/, double value) { return value; }
double SDigitalScope::SetOffset(int32_t /*channel*/, double value) { return value; }
double SDigitalScope::SetCoupling(int32_t /*channel*/, double value) { return value; }
double SDigitalScope::SetBandwidth(int32_t /*channel*/, double value) { return value; }
double SDigitalScope::SetSampling(double value) { return value; }
double SDigitalScope::SetDelay(double value) { return value; }
double SDigitalScope::SetTrigger(double value) { return value; }
double SDigitalScope::SetTriggerCoupling(double value) { return value; }
double SDigitalScope::SetTriggerSlope(double value) { return value; }
double SDigitalScope::SetTriggerLevel(double value) { return value; }
double SDigitalScope::SetExtraProperty(int32_t /*index*/, double value) { return value; }
void SDigitalScope::ReadSingleValue(int32_t /*channel*/, int32_t /*property*/) {}
double SDigitalScope::GetScale(int32_t /*channel*/) { return 0; }
double SDigitalScope::GetOffset(int32_t /*channel*/) { return 0; }
double SDigitalScope::GetCoupling(int32_t /*channel*/) { return 0; }
double SDigitalScope::GetBandwidth(int32_t /*channel*/) { return 0; }
double SDigitalScope::GetSampling() { return 0; }
double SDigitalScope::GetDelay() { return 0; }
double SDigitalScope::GetTrigger() { return 0; }
double SDigitalScope::GetTriggerCoupling() { return 0; }
double SDigitalScope::GetTriggerSlope() { return 0; }
double SDigitalScope::GetTriggerLevel() { return 0; }
