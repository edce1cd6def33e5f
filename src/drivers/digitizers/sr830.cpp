#include "drivers/digitizers/sr830.h"

#include <algorithm>
#include <charconv>
#include <span>

#include "core/mail_box.h"
#include "drivers/device_groups.h"
#include "framework/device_interface.h"
#include "framework/device_prop.h"
#include "framework/property_rows.h"

namespace {

constexpr const char* kSr830Source = "SR830";
constexpr const char* kSr830Version = "0.8 alpha";
constexpr const char* kDescriptions[] = {"Stanford Research Systems SR830 Lock-In Amplifier.",
                                         "Stanford Research Systems SR844 Lock-In Amplifier."};
constexpr SConfigKeyChoice kModels[] = {{"830", SSR830::kModelSR830}, {"844", SSR830::kModelSR844}};
// A "Channel<n>" key names the output read as the channel's property.
constexpr std::string_view kChannelHelp = "<X/Y/R/th>";
constexpr const char* kSr830Note =
    "\nThe Channel definition has to be consequent. \nThe Channel options are read on startup "
    "only!";

// Option index = the instrument's code.
constexpr const char* kSR830Sensitivities[] = {
    "2 nV/fA",   "5 nV/fA",   "10 nV/fA",  "20 nV/fA",  "50 nV/fA", "100 nV/fA", "200 nV/fA",
    "500 nV/fA", "1 uV/pA",   "2 uV/pA",   "5 uV/pA",   "10 uV/pA", "20 uV/pA",  "50 uV/pA",
    "100 uV/pA", "200 uV/pA", "500 uV/pA", "1 mV/nA",   "2 mV/nA",  "5 mV/nA",   "10 mV/nA",
    "20 mV/nA",  "50 mV/nA",  "100 mV/nA", "200 mV/nA", "500 mV/nA"};
constexpr const char* kSR844Sensitivities[] = {"100 nV", "300 nV", "1 uV",   "3 uV",   "10 uV",
                                               "30 uV",  "100 uV", "300 uV", "1 mV",   "3 mV",
                                               "10 mV",  "30 mV",  "100 mV", "300 mV", "1 V"};
constexpr const char* kSR830TimeConstants[] = {
    "10 us", "30 us", "100 us", "300 us", "1 ms",  "3 ms",  "10 ms", "30 ms", "100 ms", "300 ms",
    "1 s",   "3 s",   "10 s",   "30 s",   "100 s", "300 s", "1 ks",  "3 ks",  "10 ks",  "30 ks"};
constexpr const char* kSR844TimeConstants[] = {
    "100 us", "300 us", "1 ms", "3 ms",  "10 ms", "30 ms", "100 ms", "300 ms", "1 s",
    "3 s",    "10 s",   "30 s", "100 s", "300 s", "1 ks",  "3 ks",   "10 ks",  "30 ks"};

// The settable properties, per model; the row index is the property index
// (and the command code).
constexpr int32_t kSettable = 3;
constexpr SPropertyRow kPhaseRow = {
    .Name = "Phase", .Set = "PHAS {}", .Get = "PHAS?", .Range = {-360, 360}};
constexpr SPropertyRow kRows[][kSettable] = {
    {{.Name = "Sensitivity", .Set = "SENS {}", .Get = "SENS?", .Options = kSR830Sensitivities},
     {.Name = "Time constant", .Set = "OFLT {}", .Get = "OFLT?", .Options = kSR830TimeConstants},
     kPhaseRow},
    {{.Name = "Sensitivity", .Set = "SENS {}", .Get = "SENS?", .Options = kSR844Sensitivities},
     {.Name = "Time constant", .Set = "OFLT {}", .Get = "OFLT?", .Options = kSR844TimeConstants},
     kPhaseRow}};

// What a "Channel<n>" key names, its output's code; any other text names none.
constexpr std::string_view kNoOutput = "-";
constexpr SConfigKeyChoice kOutputs[] = {{"X", SSR830::kOutputX},
                                         {"Y", SSR830::kOutputY},
                                         {"R", SSR830::kOutputR},
                                         {"th", SSR830::kOutputTheta},
                                         {kNoOutput, static_cast<uint32_t>(SSR830::kOutputNone)}};

constexpr STextOpening kSr830Opening = {
    .Interface = "EMVISA", .TransferMode = 1, .LoadRefused = true, .Identify = "*IDN?"};
// What the identity names: either model, whatever the "Model" key says (its
// default is the other one); by model code. A change from one to the other
// at a reopen is refused.
constexpr const char* kSr830Models[] = {"SR830", "SR844"};
// An identity is quoted whole in a notice.
constexpr std::size_t kQuotedIdentity = 120;
// The "Model" key's text of each model.
constexpr const char* kModelKeyTexts[] = {"830", "844"};
constexpr const char* kOutputQuery = "outp?";
constexpr const char* kSnapQuery = "snap?";

}  // namespace

SSR830::SSR830(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : STextDevice(name, ini, registry, kSr830Opening) {
  SetDescription("SSR830");
  SetVersion(kSr830Version);
  for (auto& o : outputs_) o.store(kOutputNone);
  ReadTableKeys(*this, KeyRows(), ini);
  model_.store(modelKey_);
  Opening().Models = kSr830Models;

  // Not known until sent: the lock-in holds its own settings until then.
  for (const SPropertyRow& row : kRows[model_.load()])
    AddRowProperty(*this, kGroup, row)->ForgetValue();
  // The channels follow the keys up to the first one reading nothing, each
  // named as its key shows the output.
  for (int32_t n = 0; n < kChannelKeys && outputs_[n].load() != kOutputNone; ++n)
    AddProperty(kGroup, FindConfigKey("Channel" + std::to_string(n))->Value, "V",
                SPropImage::kAccessRead);
}

SSR830::~SSR830() { Close(); }

const SConfigKeyRow<SSR830> SSR830::kKeys[] = {
    {.Name = "Model",
     .Default = "844",
     .Help = "<830/844>",
     .Kind = SConfigKeyKind::kChoice,
     .Target = &SSR830::modelKey_,
     .Choices = kModels,
     .FallBack = "844",
     .After = &SSR830::DescribeModel},
    {.Name = "Channel0",
     .Default = "X",
     .Help = kChannelHelp,
     .Kind = SConfigKeyKind::kCustom,
     .Read = &SSR830::ReadChannelKey<0>},
    {.Name = "Channel1",
     .Default = "Y",
     .Help = kChannelHelp,
     .Kind = SConfigKeyKind::kCustom,
     .Read = &SSR830::ReadChannelKey<1>},
    {.Name = "Channel2",
     .Default = "-",
     .Help = kChannelHelp,
     .Kind = SConfigKeyKind::kCustom,
     .Read = &SSR830::ReadChannelKey<2>},
    {.Name = "Channel3",
     .Default = "-",
     .Help = kChannelHelp,
     .Kind = SConfigKeyKind::kCustom,
     .Read = &SSR830::ReadChannelKey<3>},
};

std::span<const SConfigKeyRow<SSR830>> SSR830::KeyRows() { return kKeys; }

SConfigKey* SSR830::DefineConfigKey(std::string_view name, std::string_view value,
                                    std::string_view help) {
  if (SConfigKey* key = DefineTableKey(*this, KeyRows(), name, value)) return key;
  return STextDevice::DefineConfigKey(name, value, help);
}

void SSR830::DescribeModel() { SetDescription(kDescriptions[modelKey_]); }

namespace {

// The model an identity names; -1 when it names neither or both.
int32_t Sr830ModelOf(std::string_view identity) {
  const auto names = [&](std::string_view model) {
    return std::search(identity.begin(), identity.end(), model.begin(), model.end(),
                       [](char a, char b) {
                         return std::toupper(static_cast<unsigned char>(a)) == b;
                       }) != identity.end();
  };
  const bool sr830 = names(kSr830Models[SSR830::kModelSR830]);
  const bool sr844 = names(kSr830Models[SSR830::kModelSR844]);
  if (sr830 == sr844) return -1;
  return sr830 ? SSR830::kModelSR830 : SSR830::kModelSR844;
}

}  // namespace

void SSR830::DriveAs(int32_t model) {
  if (model < 0 || model == model_.load()) return;
  // No index of one model's list ever goes to the other: the lists change
  // before anything is sent with them, and what the instrument holds is
  // not known until something is sent.
  constexpr int32_t kLists[] = {0, 1};
  for (const int32_t i : kLists)
    if (SDeviceProp* prop = GetProperty(i)) {
      ReplaceListOptions(*prop, kRows[model][i].Options);
      if (!prop->IsChosen()) prop->ForgetValue();
      prop->MarkAllChanged();
    }
  const int32_t keyModel = model_.exchange(model);
  // The key follows, so that a save gives the indices with the model whose
  // lists they index.
  DefineConfigKey("Model", kModelKeyTexts[model], "");
  SetDescription(kDescriptions[model]);
  SMailBox::Print(ServerLog, GetName(), mlNotice,
                  std::string("The instrument answers as an ") + kSr830Models[model] + " ('" +
                      STextLink::Escaped(GetIdentity(), kQuotedIdentity) +
                      "'), though the key Model says " + kModelKeyTexts[keyModel] +
                      ": it is driven with the " + kSr830Models[model] +
                      "'s sensitivity and time-constant lists, and the key now says Model=" +
                      kModelKeyTexts[model] + ", as a save writes it.");
  // Lines kept for the instrument that was off at the load are taken again
  // against these lists, as a load with the instrument on takes them.
  RetakeHeldSettings(kLists);
}

std::string SSR830::ReadChannel(std::size_t n, const std::string& value) {
  const SConfigKeyChoice* output = config_key_table::Choose(kOutputs, value, kNoOutput);
  outputs_[n].store(static_cast<int32_t>(output->Code));
  return std::string(output->Text);
}

std::string SSR830::GetInfoText(int32_t kind, int32_t index) {
  std::string text = STextDevice::GetInfoText(kind, index);
  if (kind == kInfoDevice) text += GetIdentity() + kSr830Note;
  return text;
}

bool SSR830::Opened(bool again) {
  // A reopen takes only an identity of the model it was opened as.
  if (!again) DriveAs(Sr830ModelOf(GetIdentity()));
  STextDevice::Opened(again);
  if (again)
    for (int32_t i = 0; i < kSettable; ++i)
      if (GetProperty(i)->IsChosen()) SetSetting(i, GetProperty(i)->GetValue());
  return true;
}

void SSR830::DoCommand(SInputCommand& command, bool discard) {
  if (!Session() || GetState() < kStateIdle) return;
  const int32_t c = command.Code;
  if (c == GetDataCommand) {
    if (!discard) ReadChannels(kEveryBoundChannel);
    return;
  }
  if (command.Action == kActionSet) {
    SetSetting(c, command.Value);
    return;
  }
  if (command.Action == kActionGet && c >= kFirstChannel && c < GetPropCount() && !discard)
    ReadChannels(c);
}

void SSR830::SetSetting(int32_t index, double value) {
  SDeviceProp* prop = GetProperty(index);
  if (index < 0 || index >= kSettable || !prop) return;
  // The value sent is the value shown: clamped, a list's the nearest option.
  SetRowProperty(link_, *prop, kRows[model_.load()][index], value);
}

void SSR830::ReadChannels(int32_t only) {
  std::array<int32_t, kMostQueried> channels;
  std::array<int32_t, kMostQueried> codes;
  std::size_t count = 0;
  // The query follows the channel keys and the channels read: the same at
  // every point of a run, so the walk compares as it goes and the query is
  // built again only when they change.
  bool same = true;
  const int32_t first = only == kEveryBoundChannel ? kFirstChannel : only;
  const int32_t last = std::min(only == kEveryBoundChannel ? GetPropCount() - 1 : only,
                                kFirstChannel + kChannelKeys - 1);
  for (int32_t index = std::max(first, kFirstChannel); index <= last && count < kMostQueried;
       ++index) {
    const int32_t output = outputs_[static_cast<std::size_t>(index - kFirstChannel)].load();
    if (output == kOutputNone) continue;
    if (only == kEveryBoundChannel && !GetProperty(index)->readActive) continue;
    const int32_t code = InstrumentCode(model_.load(), output);
    same = same && count < queriedCount_ && queried_[count] == code;
    codes[count] = code;
    channels[count++] = index;
  }
  if (count == 0) return;
  if (!same || count != queriedCount_) {
    char text[kMostQueried * 4];
    char* end = text;
    for (std::size_t k = 0; k < count; ++k) {
      if (k > 0) *end++ = ',';
      end = std::to_chars(end, text + sizeof text, codes[k]).ptr;
    }
    query_.assign(count == 1 ? kOutputQuery : kSnapQuery);
    query_.append(text, end);
    std::copy_n(codes.begin(), count, queried_.begin());
    queriedCount_ = count;
  }
  // A reply without a value for every channel fails the point whole.
  std::array<double, kMostQueried> values;
  if (!link_.QueryNumbers(query_, std::span(values.data(), count))) return;
  for (std::size_t k = 0; k < count; ++k) StreamArray(channels[k], 0, &values[k], 1, 1, 1.0);
}
