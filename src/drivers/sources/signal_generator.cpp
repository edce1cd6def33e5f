#include "drivers/sources/signal_generator.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "core/error.h"
#include "core/mail_box.h"
#include "core/text_utils.h"
#include "core/units.h"
#include "drivers/device_groups.h"
#include "framework/config_key_table.h"
#include "framework/device_interface.h"
#include "framework/property_rows.h"
#include "framework/text_session.h"

namespace {

constexpr int32_t kSignalGeneratorAccess =
    SPropImage::kAccessRead | SPropImage::kAccessWrite | SPropImage::kAccessSync;

constexpr const char* kDefaultInterface = "NIVISA";
// A generator that does not take the opening is not there.
constexpr STextOpening kSignalGeneratorOpening = {.Interface = kDefaultInterface};
// The text buses and the dummy one (the example spectrometer's).
constexpr SConfigKeyChoice kInterfaces[] = {{"NIVISA"}, {"EMVISA"}, {"COMMON"}, {"DUMMYTB"}};

// The general properties of one generator, kinds 0 to 4.
constexpr const char* kOnOff[] = {"off", "on"};
constexpr const char* kSignalGeneratorModes[] = {"Fixed", "Sweep", "List"};
constexpr const char* kSignalGeneratorCouplings[] = {"AC", "DC"};
constexpr const char* kSources[] = {"Int", "Ext"};
struct SGeneralSpec {
  const char* Name;
  const char* Unit;
  std::span<const char* const> Items;
};
constexpr SGeneralSpec kSignalGeneratorGeneral[] = {
    {"Frequency", "Hz", {}},   {"Power", "dBm", {}},
    {"RF output", "", kOnOff}, {"FreqMode", "", kSignalGeneratorModes},
    {"SweepSpan", "Hz", {}},
};
constexpr std::string_view kGeneratorLetters = "ABCDEFGH";

// Type bits, lowest first, and their prefixes.
struct SPrefix {
  int32_t Bit;
  const char* Text;
};
constexpr SPrefix kPrefixes[] = {{SSignalGenerator::kModAM, "AM"},
                                 {SSignalGenerator::kModFM, "FM"},
                                 {SSignalGenerator::kModPhM, "PhM"},
                                 {SSignalGenerator::kModPulse, "Pulse"}};

// A list index from a command value: the fraction cut off, kept in range.
int32_t TruncatedIndex(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<int32_t>(std::trunc(std::clamp(value, -2147483648.0, 2147483647.0)));
}

uint8_t ByteIndex(double value) {
  return static_cast<uint8_t>(std::clamp(TruncatedIndex(value), 0, 255));
}

class SSystemSettleClock final : public SSettleClock {
public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void WaitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
               std::chrono::nanoseconds time) override {
    wake.wait_for(lock, time);
  }
};

}  // namespace

SSettleClock& SSettleClock::System() {
  static SSystemSettleClock clock;
  return clock;
}

// ---------------------------------------------------------------- replies

std::optional<double> ParseNumberReply(std::string_view reply) {
  return STextLink::ParseNumber(reply);
}

uint8_t ParseFrequencyModeReply(std::string_view reply) {
  if (reply == "SWE") return SSignalGenerator::kModeSweep;
  if (reply == "LIST") return SSignalGenerator::kModeList;
  return SSignalGenerator::kModeFixed;  // "FIX" and anything unknown
}

bool ParseOutputReply(std::string_view reply) {
  const std::optional<double> v = ParseNumberReply(reply);
  return v && *v > 0.5;
}

std::string FormatRoundTrip(double value) {
  // Where "%g" is exact its text stays (instruments and logs know "2e+09").
  std::string text = FormatGeneral(value, 6);
  double back = 0.0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), back);
  if (parsed.ec == std::errc() && back == value) return text;
  char shortest[64];
  const auto r = std::to_chars(shortest, shortest + sizeof shortest, value);
  return std::string(shortest, r.ptr);
}

// ---------------------------------------------------------------- device

SSignalGenerator::SSignalGenerator(std::string_view name, SIniFileEx* ini,
                                   SDeviceInterface* registry)
    : STextDevice(name, ini, registry, kSignalGeneratorOpening) {
  ReadTableKeys(*this, KeyRows(), ini);
}

SSignalGenerator::~SSignalGenerator() = default;

std::span<const SConfigKeyRow<SSignalGenerator>> SSignalGenerator::KeyRows() {
  static const SConfigKeyRow<SSignalGenerator> kRows[] = {
      [] {
        auto row = InterfaceKeyRow(&SSignalGenerator::interfaceKey_, kDefaultInterface, "EMVISA",
                                   kInterfaces);
        row.After = &SSignalGenerator::SetInterfaceKey;
        return row;
      }(),
      {.Name = "Modulation",
       .Help = "List of modulation input's number (e.g. 1,2,3)\n or empty.",
       .Kind = SConfigKeyKind::kCustom,
       .MatchPart = true,
       .Read = &SSignalGenerator::ReadModulationKey},
  };
  return kRows;
}

SConfigKey* SSignalGenerator::DefineConfigKey(std::string_view name, std::string_view value,
                                              std::string_view help) {
  // An empty interface (no configuration file) takes the default, any other
  // unknown one the fall-back.
  std::string_view text = value;
  if (FindTableKey(KeyRows(), name) == &KeyRows().front()) {
    text = Trim(value);
    if (text.empty()) text = kDefaultInterface;
  }
  if (SConfigKey* key = DefineTableKey(*this, KeyRows(), name, text)) return key;
  return STextDevice::DefineConfigKey(name, value, help);
}

std::string SSignalGenerator::ReadModulationKey(const std::string& value) {
  inputs_.clear();
  bool firstPieceIsNumber = false;
  const std::vector<std::string> pieces = SplitList(value, ",");
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    try {
      const long double n = ParseValueWithUnit(pieces[i], "");
      // Channel numbers only; a number no channel can have is no input.
      if (!(std::fabs(n) < 2147483648.0L)) continue;
      inputs_.push_back(static_cast<int32_t>(std::trunc(n)));
      if (i == 0) firstPieceIsNumber = true;
    } catch (const SConvertError&) {}
  }
  // The shown list has no leading comma only when the first piece was a number.
  std::string shown;
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    if (i > 0 || !firstPieceIsNumber) shown += ',';
    shown += std::to_string(inputs_[i]);
  }
  return shown;
}

std::string SSignalGenerator::GetInfoText(int32_t kind, int32_t index) {
  std::string text = STextDevice::GetInfoText(kind, index);
  if (kind != kInfoDevice) return text;
  text += GetIdentity() + "\n";
  text += "Modulation inputs:\n";
  for (std::size_t j = 0; j < channels_.size(); ++j)
    text += std::to_string(j) + ": " + channels_[j].Name + "\n";
  return text;
}

// ---------------------------------------------------------------- properties

SDeviceProp* SSignalGenerator::AddGeneratorProperty(const std::string& name, std::string_view unit,
                                                    std::span<const char* const> items,
                                                    int32_t kind, int32_t channel) {
  SDeviceProp* prop = AddProperty(kGroup, name, unit, kSignalGeneratorAccess);
  for (const char* item : items) prop->AddListItem(item);
  InitProperty(prop, kind, channel);
  return prop;
}

void SSignalGenerator::BuildProperties(int32_t generators, std::span<const SChannelSpec> channels) {
  ClearProperties();
  TakeKeptChoices();  // of the properties gone
  words_.clear();
  baseCount_ = 0;
  channels_.clear();
  for (std::size_t j = 0; j < channels.size(); ++j) {
    const bool enabled = inputs_.empty() || std::find(inputs_.begin(), inputs_.end(),
                                                      static_cast<int32_t>(j)) != inputs_.end();
    channels_.push_back({channels[j].Name, channels[j].Flags, enabled});
  }
  const int32_t n = std::clamp(generators, 0, kMaxGenerators);
  for (int32_t g = 0; g < n; ++g) {
    const std::string suffix =
        n < 2 ? std::string() : std::string(1, kGeneratorLetters[static_cast<std::size_t>(g)]);
    int32_t kind = kKindFrequency;
    for (const SGeneralSpec& spec : kSignalGeneratorGeneral)
      AddGeneratorProperty(spec.Name + suffix, spec.Unit, spec.Items, kind++, g);
  }
  for (std::size_t j = 0; j < channels_.size(); ++j) {
    const SSGModChannel& c = channels_[j];
    if ((c.Flags & kModNoProperty) || !c.Enabled) continue;
    const auto ch = static_cast<int32_t>(j);
    std::string prefix;
    WriteModulationPrefix(prefix, c.Flags);
    AddGeneratorProperty(c.Name, "", kOnOff, kKindModulation, ch);
    if (c.Flags & kModAM)
      AddGeneratorProperty(prefix + " Depth", "%", {}, kKindModDepth, ch);
    else if (c.Flags & (kModFM | kModPhM))
      AddGeneratorProperty(prefix + " Depth", "Hz", {}, kKindModDepth, ch);
    if (c.Flags & kModPulseLength)
      AddGeneratorProperty("Pulse length", "s", {}, kKindPulseLength, ch);
    if (c.Flags & kModFrequency)
      AddGeneratorProperty(prefix + " Freq", "Hz", {}, kKindModFrequency, ch);
    if (c.Flags & kModCoupling)
      AddGeneratorProperty(prefix + " Cpl", "", kSignalGeneratorCouplings, kKindCoupling, ch);
    if (c.Flags & kModCoupling2)
      AddGeneratorProperty(prefix + " Cpl2", "", kSignalGeneratorCouplings, kKindCoupling2, ch);
    if (c.Flags & kModSource) AddGeneratorProperty(prefix + " Src", "", kSources, kKindSource, ch);
  }
  baseCount_ = GetPropCount();
}

void SSignalGenerator::InitProperty(SDeviceProp* prop, int32_t kind, int32_t channel) {
  if (!prop || prop->GetIndex() < 0) return;
  const auto index = static_cast<std::size_t>(prop->GetIndex());
  if (words_.size() <= index) words_.resize(index + 1);
  words_[index] = {kind, channel};
  const SPropertyRow* row = FindKindRow(rows_, kind, channel);
  if (row && row->Range.Min != row->Range.Max)
    ApplyRange(*prop, row->Range);
  else if (kind == kKindSweepSpan)
    ApplySpanRange(*prop, channel);
}

void SSignalGenerator::ApplySpanRange(SDeviceProp& span, int32_t channel) {
  // The widest span is the generator's whole frequency range; its
  // frequency property stands before it.
  for (std::size_t i = 0; i < words_.size() && static_cast<int32_t>(i) < span.GetIndex(); ++i) {
    const SDeviceProp* frequency = GetProperty(static_cast<int32_t>(i));
    if (words_[i].Kind != kKindFrequency || words_[i].Channel != channel || !frequency) continue;
    const double width = frequency->GetRangeMax() - frequency->GetRangeMin();
    if (width > 0) ApplyRange(span, {.Min = 0, .Max = width});
    return;
  }
}

int32_t SSignalGenerator::GetPropertyKind(int32_t index, std::vector<int32_t>& channels) const {
  channels.clear();
  if (index >= baseCount_) {
    channels.push_back(index - baseCount_);
    return kKindExtra;
  }
  if (index < 0 || static_cast<std::size_t>(index) >= words_.size()) {
    channels.push_back(0);
    return -1;
  }
  const SPropWords& w = words_[static_cast<std::size_t>(index)];
  channels.push_back(w.Channel);
  return w.Kind;
}

void SSignalGenerator::ListPropertiesOfKind(int32_t kind, std::vector<int32_t>& indexes) const {
  indexes.clear();
  const int32_t end = std::min({baseCount_, GetPropCount(), static_cast<int32_t>(words_.size())});
  for (int32_t i = 0; i < end; ++i)
    if (words_[static_cast<std::size_t>(i)].Kind == kind) indexes.push_back(i);
}

SDeviceProp* SSignalGenerator::FindChannelProperty(int32_t kind, int32_t channel) const {
  const int32_t end = std::min({baseCount_, GetPropCount(), static_cast<int32_t>(words_.size())});
  for (int32_t i = 0; i < end; ++i) {
    const SPropWords& w = words_[static_cast<std::size_t>(i)];
    if (w.Kind == kind && w.Channel == channel) return GetProperty(i);
  }
  return nullptr;
}

void SSignalGenerator::WriteModulationPrefix(std::string& out, int32_t flags) {
  out.clear();
  for (const SPrefix& p : kPrefixes) {
    if (flags & p.Bit) {
      out = p.Text;
      return;
    }
  }
  out = "?";
}

double SSignalGenerator::HeldValue(int32_t kind, int32_t channel, double fallback) const {
  const SDeviceProp* prop = FindChannelProperty(kind, channel);
  return prop ? prop->GetValue() : fallback;
}

// ---------------------------------------------------------------- commands

void SSignalGenerator::DoCommand(SInputCommand& command, bool discard) {
  if (GetState() <= kStateDeviceError) return;
  SDeviceProp* prop = GetProperty(command.Code);
  if (!prop) {
    // The run's data request: a property read as a signal is read now,
    // with its query; the other coded commands mean nothing to a generator.
    if (command.Code == GetDataCommand) {
      discard_ = discard;
      ReadSignals();
      discard_ = false;
    }
    return;
  }
  std::vector<int32_t> channels;
  const int32_t kind = GetPropertyKind(command.Code, channels);
  const int32_t channel = channels.empty() ? 0 : channels.front();
  discard_ = discard;
  if (command.Action == kActionSet)
    RunSet(*prop, kind, channel, command.Value);
  else if (command.Action == kActionGet)
    RunGet(command.Code, kind, channel);
  discard_ = false;
}

std::string SSignalGenerator::ReadRefusal(int32_t index) const {
  std::vector<int32_t> channels;
  const int32_t kind = GetPropertyKind(index, channels);
  // Only a query reads the instrument: what a property holds is no measurement.
  if ((kind == kKindFrequency || kind == kKindPower) && HasReadBack(kind))
    return SDevice::ReadRefusal(index);
  if (!GetPropImage(index)) return SDevice::ReadRefusal(index);
  return "'" + GetPropImage(index)->GetName() + "@" + GetName() +
         "' cannot be read at a point: the instrument has no query for it.";
}

void SSignalGenerator::RunSet(SDeviceProp& prop, int32_t kind, int32_t channel, double value) {
  if (const SPropertyRow* row = FindKindRow(rows_, kind, channel)) {
    SetRowProperty(Link(), prop, *row, value);
    return;
  }
  const bool on = value > 0.5;
  // A flag is stored as 1 or 0, an index as its number.
  const auto number = [](const auto& taken) -> std::optional<double> {
    if (!taken) return std::nullopt;
    return static_cast<double>(*taken);
  };
  // What to store, and how.
  enum class Store { kValue, kListIndex } how = Store::kValue;
  std::optional<double> result;
  switch (kind) {
    case kKindFrequency: result = SetFrequency(channel, value); break;
    case kKindPower: result = SetPower(channel, value); break;
    case kKindSweepSpan: result = SetSweepSpan(channel, value); break;
    case kKindModDepth: result = SetModulationDepth(channel, value); break;
    case kKindModFrequency: result = SetModulationFrequency(channel, value); break;
    case kKindPulseLength: result = SetPulseLength(channel, value); break;
    case kKindExtra: result = SetExtraProperty(channel, value); break;
    case kKindOutput:
      result = number(SetOutput(channel, on));
      how = Store::kListIndex;
      break;
    case kKindModulation: result = number(SetModulation(channel, on)); break;
    case kKindFreqMode:
      result = number(SetFrequencyMode(channel, ByteIndex(value)));
      how = Store::kListIndex;
      break;
    case kKindCoupling:
      result = number(SetModulationCoupling(channel, ByteIndex(value)));
      how = Store::kListIndex;
      break;
    case kKindCoupling2:
      result = number(SetModulationCoupling2(channel, ByteIndex(value)));
      how = Store::kListIndex;
      break;
    case kKindSource:
      result = number(SetModulationSource(channel, TruncatedIndex(value)));
      how = Store::kListIndex;
      break;
    default: return;
  }
  // A command the instrument did not take: it still holds the old value.
  if (!result) {
    LogValueKept(Link(), prop);
    return;
  }
  if (how == Store::kListIndex)
    prop.SetListIndex(*result);
  else
    prop.SetValue(*result);
  prop.MarkChosen();
}

void SSignalGenerator::ReadSignals() {
  for (int32_t index = 0; index < GetPropCount(); ++index) {
    if (!GetProperty(index)->readActive) continue;
    std::vector<int32_t> channels;
    const int32_t kind = GetPropertyKind(index, channels);
    RunGet(index, kind, channels.empty() ? 0 : channels.front());
  }
}

void SSignalGenerator::RunGet(int32_t index, int32_t kind, int32_t channel) {
  SDeviceProp* prop = GetProperty(index);
  // A kind without a query is never read: what it holds is not streamed.
  double value = kNoReading;
  if (kind == kKindFrequency)
    value = ReadFrequency(channel);
  else if (kind == kKindPower)
    value = ReadPower(channel);
  if (std::isnan(value)) return;
  // A reading goes to the data; the property keeps the value that was set,
  // and one not known (a stored value refused) becomes what was read.
  const double kept = prop->GetValue();
  StreamArray(index, 0, &value, 1, 1, 1.0);
  if (std::isnan(kept))
    prop->ShowReading(value);
  else if (prop->GetValue() != kept)
    prop->SetValue(kept);
}

void SSignalGenerator::LoadSettings(SIniFileEx* ini) {
  STextDevice::LoadSettings(ini);
  // What the properties started with (a range's end, 0 dBm) is no value of
  // this instrument's: a client and the grid see "not known" until the
  // reopen that brings it back reads or sets them.
  if (!IsSetUp()) ForgetValues();
  // A load starts from its stored settings: no earlier choice goes back.
  TakeKeptChoices();
}

void SSignalGenerator::RefusedAsOtherModel() {
  // What it showed was the instrument refused now, not this one.
  ForgetValues();
}

void SSignalGenerator::ForgetValues() {
  const std::lock_guard lock(keptMutex_);
  for (int32_t index = 0; index < GetPropCount(); ++index) {
    SDeviceProp* prop = GetProperty(index);
    if (!prop) continue;
    const double value = prop->GetValue();
    if (std::isnan(value)) continue;
    if (prop->IsChosen()) keptChoices_.emplace_back(index, value);
    prop->ForgetValue();
  }
}

std::vector<std::pair<int32_t, double>> SSignalGenerator::TakeKeptChoices() {
  const std::lock_guard lock(keptMutex_);
  return std::exchange(keptChoices_, {});
}

void SSignalGenerator::MarkDeleting() {
  SDevice::MarkDeleting();
  // Taken between the flag and the wake-up, so a wait that has just looked
  // at the flag is already waiting when it is woken.
  { std::lock_guard lock(waitMutex_); }
  waitWake_.notify_all();
}

bool SSignalGenerator::SettleWait(std::chrono::nanoseconds time) {
  if (discard_) return false;
  std::unique_lock lock(waitMutex_);
  const SSettleClock::TimePoint end = clock_->Now() + time;
  for (;;) {
    if (IsBeingDeleted()) return false;
    const SSettleClock::TimePoint now = clock_->Now();
    if (now >= end) return true;
    clock_->WaitFor(waitWake_, lock, end - now);
  }
}

// ---------------------------------------------------------------- session

void SSignalGenerator::SetOpening(const SOpening& opening) {
  Opening().Commands = opening.Commands;
  Opening().Identify = opening.Identify;
  Opening().Models = opening.Models;
  Opening().Closing = opening.Closing;
}

bool SSignalGenerator::Opened(bool again) {
  if (!STextDevice::Opened(again)) return false;
  // A choice a refusal of another model hid from the windows is the user's still.
  std::vector<std::pair<int32_t, double>> chosen = TakeKeptChoices();
  if (again)
    for (int32_t index = 0; index < GetPropCount(); ++index)
      if (const SDeviceProp* prop = GetProperty(index);
          prop && prop->IsChosen() && !std::isnan(prop->GetValue()))
        chosen.emplace_back(index, prop->GetValue());
  ReadBackSettings();
  // An instrument switched off and on is at its power-on settings: what the
  // user chose goes back to it where it differs from what was read back.
  for (const auto& [index, value] : chosen) {
    std::vector<int32_t> channels;
    const int32_t kind = GetPropertyKind(index, channels);
    RunSet(*GetProperty(index), kind, channels.empty() ? 0 : channels.front(), value);
  }
  return true;
}

void SSignalGenerator::ReadBackSettings() {
  StoreReading(kKindFrequency, ReadFrequency(0));
  StoreReading(kKindPower, ReadPower(0));
}

void SSignalGenerator::StoreReading(int32_t kind, double value) {
  std::vector<int32_t> first;
  ListPropertiesOfKind(kind, first);
  if (!first.empty() && !std::isnan(value)) GetProperty(first.front())->SetValue(value);
}

double SSignalGenerator::QueryNumber(std::string_view command) {
  return Link().QueryNumber(command).value_or(kNoReading);
}

// ---------------------------------------------------------------- base operations

std::optional<double> SSignalGenerator::SetFrequency(int32_t /*channel*/, double hz) { return hz; }
void SSignalGenerator::SetSweepRange(int32_t, double, double, double) {}
std::optional<double> SSignalGenerator::SetPower(int32_t /*channel*/, double dbm) { return dbm; }
std::optional<bool> SSignalGenerator::SetOutput(int32_t /*channel*/, bool /*on*/) { return true; }
std::optional<uint8_t> SSignalGenerator::SetFrequencyMode(int32_t /*channel*/, uint8_t /*mode*/) {
  return kModeFixed;
}
std::optional<double> SSignalGenerator::SetSweepSpan(int32_t /*channel*/, double hz) { return hz; }
std::optional<bool> SSignalGenerator::SetModulation(int32_t /*channel*/, bool /*on*/) {
  return false;
}
std::optional<double> SSignalGenerator::SetModulationDepth(int32_t /*channel*/, double depth) {
  return depth;
}
std::optional<double> SSignalGenerator::SetPulseLength(int32_t /*channel*/, double seconds) {
  return seconds;
}
std::optional<double> SSignalGenerator::SetModulationFrequency(int32_t /*channel*/, double hz) {
  return hz;
}
std::optional<uint8_t> SSignalGenerator::SetModulationCoupling(int32_t /*channel*/, uint8_t index) {
  return index;
}
std::optional<uint8_t> SSignalGenerator::SetModulationCoupling2(int32_t /*channel*/,
                                                                uint8_t index) {
  return index;
}
std::optional<int32_t> SSignalGenerator::SetModulationSource(int32_t /*channel*/, int32_t index) {
  return index;
}
std::optional<double> SSignalGenerator::SetExtraProperty(int32_t /*extra*/, double value) {
  return value;
}
// Without a query nothing is read: not 0 in the property or in the data.
double SSignalGenerator::ReadFrequency(int32_t /*channel*/) { return kNoReading; }
double SSignalGenerator::ReadPower(int32_t /*channel*/) { return kNoReading; }
bool SSignalGenerator::HasReadBack(int32_t /*kind*/) const { return false; }
bool SSignalGenerator::ReadOutput(int32_t /*channel*/) { return false; }
