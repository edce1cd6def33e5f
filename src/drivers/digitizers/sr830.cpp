#include "drivers/digitizers/sr830.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "core/error.h"
#include "core/mail_box.h"
#include "core/units.h"
#include "framework/device_interface.h"
#include "framework/text_session.h"

namespace {

constexpr const char* kSource = "SR830";
constexpr const char* kInterface = "EMVISA";
constexpr const char* kGroup = "General";
constexpr const char* kVersion = "0.8 alpha";
constexpr const char* kDescriptions[] = {"Stanford Research Systems SR830 Lock-In Amplifier.",
                                         "Stanford Research Systems SR844 Lock-In Amplifier."};
constexpr const char* kModelTexts[] = {"830", "844"};
constexpr const char* kModelKey = "Model";
constexpr const char* kModelHelp = "<830/844>";
constexpr const char* kChannelKey = "Channel";
constexpr const char* kChannelHelp = "<X/Y/R/th>";
constexpr const char* kChannelDefaults[] = {"X", "Y", "-", "-"};

// Option index = the instrument's code.
const std::vector<const char*> kSensitivities[] = {
    {"2 nV/fA",   "5 nV/fA",   "10 nV/fA",  "20 nV/fA",  "50 nV/fA", "100 nV/fA", "200 nV/fA",
     "500 nV/fA", "1 uV/pA",   "2 uV/pA",   "5 uV/pA",   "10 uV/pA", "20 uV/pA",  "50 uV/pA",
     "100 uV/pA", "200 uV/pA", "500 uV/pA", "1 mV/nA",   "2 mV/nA",  "5 mV/nA",   "10 mV/nA",
     "20 mV/nA",  "50 mV/nA",  "100 mV/nA", "200 mV/nA", "500 mV/nA"},
    {"100 nV", "300 nV", "1 uV", "3 uV", "10 uV", "30 uV", "100 uV", "300 uV", "1 mV", "3 mV",
     "10 mV", "30 mV", "100 mV", "300 mV", "1 V"}};
const std::vector<const char*> kTimeConstants[] = {
    {"10 us", "30 us", "100 us", "300 us", "1 ms",  "3 ms",  "10 ms", "30 ms", "100 ms", "300 ms",
     "1 s",   "3 s",   "10 s",   "30 s",   "100 s", "300 s", "1 ks",  "3 ks",  "10 ks",  "30 ks"},
    {"100 us", "300 us", "1 ms", "3 ms", "10 ms", "30 ms", "100 ms", "300 ms", "1 s", "3 s", "10 s",
     "30 s", "100 s", "300 s", "1 ks", "3 ks", "10 ks", "30 ks"}};

struct SOutputName {
  int32_t Code;
  const char* Name;
};
constexpr SOutputName kOutputNames[] = {{SSR830::kOutputX, "X"},
                                        {SSR830::kOutputY, "Y"},
                                        {SSR830::kOutputR, "R"},
                                        {SSR830::kOutputTheta, "th"}};
constexpr const char* kNoOutput = "-";
// The SR844's parameter number of theta (4 is R in dBm there).
constexpr int32_t kSR844Theta = 5;

// Property indexes and commands.
constexpr int32_t kSensitivity = 0;
constexpr int32_t kTimeConstant = 1;
constexpr int32_t kPhase = 2;
constexpr double kPhaseLimit = 360.0;
constexpr const char* kSensitivityCommand = "SENS ";
constexpr const char* kTimeConstantCommand = "OFLT ";
constexpr const char* kPhaseCommand = "PHAS ";
constexpr const char* kIdentityQuery = "*IDN?";
constexpr const char* kOutputQuery = "outp?";
constexpr const char* kSnapQuery = "snap?";
// One "snap?" carries two to six parameters.
constexpr std::size_t kMostSnapped = 6;

}  // namespace

std::vector<double> ParseLockInReply(std::string_view reply, std::size_t count) {
  std::vector<double> values;
  std::istringstream in{std::string(reply)};
  while (values.size() < count) {
    in >> std::ws;
    if (in.peek() == std::char_traits<char>::eof()) break;
    char prefix = 0;
    long double v = 0;
    try {
      v = ReadValueWithUnit(in, "", prefix);
    } catch (const SConvertError&) {
      break;
    }
    const double d = static_cast<double>(v);
    if (!std::isfinite(d)) break;
    values.push_back(d);
    in >> std::ws;
    if (in.peek() == ',') in.get();
  }
  return values;
}

SSR830::SSR830(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SDevice(name, ini, registry) {
  SetDescription("SSR830");
  SetVersion(kVersion);
  InterfaceModules().emplace_back(kInterface);
  for (auto& o : outputs_) o.store(kOutputNone);
  const SConfigKey* model = ReadConfigKey(ini, kModelKey, "844");
  model_ = model && model->Value == kModelTexts[kModelSR830] ? kModelSR830 : kModelSR844;
  for (int32_t n = 0; n < kChannelKeys; ++n)
    ReadConfigKey(ini, kChannelKey + std::to_string(n), kChannelDefaults[n]);

  SDeviceProp* prop = AddProperty(kGroup, "Sensitivity", "", SPropImage::kAccessWrite);
  for (const char* option : kSensitivities[model_]) prop->AddListItem(option);
  prop = AddProperty(kGroup, "Time constant", "", SPropImage::kAccessWrite);
  for (const char* option : kTimeConstants[model_]) prop->AddListItem(option);
  prop = AddProperty(kGroup, "Phase", "", SPropImage::kAccessWrite);
  prop->SetRange(-kPhaseLimit, kPhaseLimit, true);
  prop->SetValue(0.0);
  // The channels follow the keys up to the first one reading nothing.
  for (int32_t n = 0; n < kChannelKeys && outputs_[n].load() != kOutputNone; ++n)
    AddProperty(kGroup, OutputName(outputs_[n].load()), "V", SPropImage::kAccessRead);
}

SSR830::~SSR830() { SSR830::Close(); }

int32_t SSR830::NameToOutput(std::string_view name) {
  for (const SOutputName& o : kOutputNames)
    if (name == o.Name) return o.Code;
  return kOutputNone;
}

std::string SSR830::OutputName(int32_t code) {
  for (const SOutputName& o : kOutputNames)
    if (code == o.Code) return o.Name;
  return kNoOutput;
}

int32_t SSR830::InstrumentCode(int32_t model, int32_t output) {
  return model == kModelSR844 && output == kOutputTheta ? kSR844Theta : output;
}

SConfigKey* SSR830::DefineConfigKey(std::string_view name, std::string_view value,
                                    std::string_view help) {
  if (name == kModelKey) {
    const int32_t model = value == kModelTexts[kModelSR830] ? kModelSR830 : kModelSR844;
    SetDescription(kDescriptions[model]);
    return SDevice::DefineConfigKey(name, kModelTexts[model], kModelHelp);
  }
  if (name.rfind(kChannelKey, 0) == 0) {
    const std::string_view number = name.substr(std::string_view(kChannelKey).size());
    const int32_t code = NameToOutput(value);
    if (number.size() == 1 && number[0] >= '0' && number[0] < '0' + kChannelKeys)
      outputs_[static_cast<std::size_t>(number[0] - '0')].store(code);
    return SDevice::DefineConfigKey(name, OutputName(code), kChannelHelp);
  }
  (void)help;
  return DefineSessionKey(session_, name, value, SSessionKeyState::kAlways);
}

std::string SSR830::GetInfoText(int32_t kind, int32_t index) {
  std::string text = SDevice::GetInfoText(kind, index) + "\n";
  if (kind == kInfoDevice)
    text += identity_ +
            "\nThe Channel definition has to be consequent. \nThe Channel options are read on "
            "startup only!";
  return text;
}

void SSR830::LoadSettings(SIniFileEx* ini) {
  SetState(kStateCommError);
  CloseHeldSession(session_);
  session_ = OpenTextSession(kInterface, ini, 1);
  link_.SetSession(session_);
  if (!session_) return;
  SetState(Identify() ? kStateIdle : kStateCommError);
  SDevice::LoadSettings(ini);
}

bool SSR830::Identify() {
  identity_.clear();
  if (!session_ || !session_->IsOpen()) {
    SMailBox::Print(ServerLog, GetName(), mlError, "The lock-in is not connected.");
    return false;
  }
  const std::optional<std::string> identity = link_.Query(kIdentityQuery);
  if (!identity) return false;  // the link logged why
  identity_ = *identity;
  return true;
}

bool SSR830::Reopen() {
  if (!session_) return false;
  session_->Reopen();
  link_.SetSession(session_);
  if (!Identify()) return false;
  SetState(kStateIdle);
  SetSensitivityOrTimeConstant(kSensitivity, kSensitivityCommand,
                               GetProperty(kSensitivity)->GetValue());
  SetSensitivityOrTimeConstant(kTimeConstant, kTimeConstantCommand,
                               GetProperty(kTimeConstant)->GetValue());
  SetPhase(GetProperty(kPhase)->GetValue());
  return true;
}

void SSR830::Close() {
  link_.SetSession(nullptr);
  CloseHeldSession(session_);
  SDevice::Close();
}

int32_t SSR830::OutputOf(int32_t index) const {
  const int32_t n = index - kFirstChannel;
  if (n < 0 || n >= kChannelKeys) return kOutputNone;
  return outputs_[static_cast<std::size_t>(n)].load();
}

void SSR830::DoCommand(SInputCommand& command, bool discard) {
  if (!session_ || GetState() < kStateIdle) return;
  const int32_t c = command.Code;
  if (c == GetDataCommand) {
    if (discard) return;
    std::vector<int32_t> bound;
    for (int32_t i = kFirstChannel; i < GetPropCount(); ++i)
      if (GetProperty(i)->readActive) bound.push_back(i);
    ReadChannels(bound);
    return;
  }
  if (command.Action == kActionSet) {
    switch (c) {
      case kSensitivity: SetSensitivityOrTimeConstant(c, kSensitivityCommand, command.Value); break;
      case kTimeConstant:
        SetSensitivityOrTimeConstant(c, kTimeConstantCommand, command.Value);
        break;
      case kPhase: SetPhase(command.Value); break;
      default: break;
    }
    return;
  }
  if (command.Action == kActionGet && c >= kFirstChannel && c < GetPropCount() && !discard)
    ReadChannels({c});
}

void SSR830::SetSensitivityOrTimeConstant(int32_t index, const char* command, double value) {
  SDeviceProp* prop = GetProperty(index);
  if (!prop) return;
  // The option sent is the option shown: nearest, within the list.
  const auto k = static_cast<int32_t>(prop->Clamp(std::floor(value + 0.5)));
  // A command not taken keeps the value shown; the link logged it.
  if (link_.Send(command + std::to_string(k))) prop->SetValue(k);
}

void SSR830::SetPhase(double value) {
  SDeviceProp* prop = GetProperty(kPhase);
  if (!prop) return;
  // Clamped first, so that the instrument gets the phase the property shows.
  const double phase = prop->Clamp(value);
  if (link_.Send(kPhaseCommand + STextLink::FormatNumber(phase))) prop->SetValue(phase);
}

void SSR830::ReadChannels(const std::vector<int32_t>& indices) {
  std::vector<int32_t> channels;
  std::string query;
  for (const int32_t index : indices) {
    const int32_t output = OutputOf(index);
    if (output == kOutputNone || channels.size() >= kMostSnapped) continue;
    query += (channels.empty() ? "" : ",") + std::to_string(InstrumentCode(model_, output));
    channels.push_back(index);
  }
  if (channels.empty()) return;
  query = (channels.size() == 1 ? kOutputQuery : kSnapQuery) + query;
  // A reply without a value for every channel fails the point whole.
  const auto values = link_.QueryNumbers(query, channels.size());
  if (!values) return;
  for (std::size_t k = 0; k < values->size(); ++k) {
    double v = (*values)[k];
    StreamArray(channels[k], 0, &v, 1, 1, 1.0);
  }
}
