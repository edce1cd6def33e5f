#include "drivers/digitizers/signal_recovery_4161a.h"

#include <strings.h>

#include <vector>

#include "core/ini_file.h"
#include "core/mail_box.h"
#include "drivers/digitizers/sr830.h"
#include "framework/device_interface.h"
#include "framework/text_session.h"

namespace {

constexpr const char* kDescription = "Signal Recovery Dual Channel ADC 4161A";
constexpr const char* kVersion = "0.8 alpha";
constexpr const char* kGroup = "General";
// The instrument is reached through VISA whichever VISA the configuration names.
constexpr const char* kInterface = "NIVISA";
constexpr const char* kOtherVisa = "EMVISA";
constexpr const char* kInterfaceKey = "Interface";

constexpr const char* kIdentityQuery = "ID";
constexpr const char* kDisplayMode = "DSPON;CSF;BSYOFF";
constexpr const char* kRunMode[] = {"DSPOFF", "BSYON", "SSF"};
constexpr const char* kIdleMode[] = {"CSF", "BSYOFF", "DSPON"};
constexpr const char* kSampleBoth = "SAB";
constexpr const char* kSampleA = "SA";
constexpr const char* kSampleB = "SB";
constexpr const char* kNoReply = "No responce from the device.";  // spelling kept: users know it

}  // namespace

SSignalRecovery4161A::SSignalRecovery4161A(std::string_view name, SIniFileEx* ini,
                                           SDeviceInterface* registry)
    : SDevice(name, ini, registry) {
  SetDescription(kDescription);
  SetVersion(kVersion);
  InterfaceModules().emplace_back(kInterface);
  AddProperty(kGroup, "A", "V", SPropImage::kAccessRead);
  AddProperty(kGroup, "B", "V", SPropImage::kAccessRead);
}

SSignalRecovery4161A::~SSignalRecovery4161A() { SSignalRecovery4161A::Close(); }

SConfigKey* SSignalRecovery4161A::DefineConfigKey(std::string_view name, std::string_view value,
                                                  std::string_view /*help*/) {
  return DefineSessionKey(session_, name, value, SSessionKeyState::kAlways);
}

std::string SSignalRecovery4161A::GetInfoText(int32_t kind, int32_t index) {
  return SDevice::GetInfoText(kind, index) + "\n";
}

void SSignalRecovery4161A::Send(const char* command) {
  if (session_ && !session_->WriteString(command))
    SMailBox::Printf(ServerLog, GetName(), mlError, "'%s' was not taken.", command);
}

void SSignalRecovery4161A::ChangeMode(int8_t state) {
  SDevice::ChangeMode(state);
  for (const char* command : kRunMode) Send(command);
}

void SSignalRecovery4161A::ResetToIdle() {
  for (const char* command : kIdleMode) Send(command);
}

void SSignalRecovery4161A::LoadSettings(SIniFileEx* ini) {
  SetState(kStateCommError);
  CloseHeldSession(session_);
  if (ini) {
    const std::string named = ini->ReadString(GetName(), kInterfaceKey, "");
    if (strcasecmp(named.c_str(), kOtherVisa) == 0)
      SMailBox::Printf(ServerLog, GetName(), mlNotice, "Interface %s is opened as %s.", kOtherVisa,
                       kInterface);
  }
  session_ = OpenTextSession(kInterface, ini, 1, kOpenWithoutKeys);
  if (!session_) return;
  std::string identity = session_->QueryString(kIdentityQuery);
  while (!identity.empty() && (identity.back() == '\n' || identity.back() == '\r'))
    identity.pop_back();
  SMailBox::Print(ServerLog, GetName(), mlNotice, identity);
  CopySessionKeys(*session_);
  // An instrument that never answered is not idle: a run would read nothing.
  if (identity.empty()) {
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "'%s' was not answered; the device stays in communication error.",
                     kIdentityQuery);
    return;
  }
  Send(kDisplayMode);
  if (!session_->IsOpen()) return;
  SetState(kStateIdle);
  SDevice::LoadSettings(ini);
}

void SSignalRecovery4161A::Close() {
  CloseHeldSession(session_);
  SDevice::Close();
}

void SSignalRecovery4161A::DoCommand(SInputCommand& command, bool discard) {
  if (!session_ || GetState() < kStateIdle) return;
  if (command.Code == ArmDevCommand)
    ArmInputs();
  else if (command.Code == GetDataCommand && !discard)
    ReadInputs();
}

void SSignalRecovery4161A::ArmInputs() {
  const bool a = GetProperty(kInputA)->readActive, b = GetProperty(kInputB)->readActive;
  if (a && b)
    Send(kSampleBoth);
  else if (a)
    Send(kSampleA);
  else if (b)
    Send(kSampleB);
}

void SSignalRecovery4161A::ReadInputs() {
  std::vector<int32_t> inputs;
  for (const int32_t i : {kInputA, kInputB})
    if (GetProperty(i)->readActive) inputs.push_back(i);
  if (inputs.empty()) return;
  const std::string reply = session_->ReadString();
  if (reply.empty()) {
    SMailBox::Print(ServerLog, GetName(), mlError, kNoReply);
    return;
  }
  const std::vector<double> values = ParseLockInReply(reply, inputs.size());
  if (values.size() < inputs.size())
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "Reply '%s' carries %zu of %zu values; the others are not delivered.",
                     reply.c_str(), values.size(), inputs.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    double v = values[k];
    StreamArray(inputs[k], 0, &v, 1, 1, 1.0);
  }
}
