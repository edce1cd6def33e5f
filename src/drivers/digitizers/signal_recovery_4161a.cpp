/*
 * Reads a two-input ADC through text commands on a VISA session. LoadSettings opens the session
 * and Greet checks the identity before the device may become idle; ChangeMode then sends the run
 * commands. For each point ArmInputs sends the sampling command for the active inputs and keeps it
 * in armed_, and ReadInputs takes the reply and hands its values out in input order. Reopen
 * repeats the greeting and, in a run, the run commands.
 */
#include "drivers/digitizers/signal_recovery_4161a.h"

#include <strings.h>

#include <vector>

#include "core/text_utils.h"

#include "core/ini_file.h"
#include "core/mail_box.h"
#include "drivers/device_groups.h"
#include "framework/device_interface.h"
#include "framework/text_session.h"

namespace {

constexpr const char* kSignalRecovery4161aDescription = "Signal Recovery Dual Channel ADC 4161A";
constexpr const char* kSignalRecovery4161aVersion = "0.8 alpha";
// The instrument is reached through VISA whichever VISA the configuration names.
constexpr const char* kSignalRecovery4161aInterface = "NIVISA";
constexpr const char* kOtherVisa = "EMVISA";
constexpr const char* kInterfaceKey = "Interface";

constexpr const char* kIdentityQuery = "ID";
// What its identity names.
constexpr const char* kSignalRecovery4161aModel = "4161";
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
  SetDescription(kSignalRecovery4161aDescription);
  SetVersion(kSignalRecovery4161aVersion);
  InterfaceModules().emplace_back(kSignalRecovery4161aInterface);
  // The order gives A and B the indexes kInputA and kInputB. Both are made here rather than in
  // LoadSettings, and the arm and read steps use them without a null check.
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

void SSignalRecovery4161A::SendAll(std::span<const char* const> commands) {
  // Without a session this does nothing, so ChangeMode and ResetToIdle may be called while the
  // device is closed.
  if (session_) link_.SendAll(commands);
}

void SSignalRecovery4161A::ChangeMode(int8_t state) {
  SDevice::ChangeMode(state);
  SendAll(kRunMode);
}

void SSignalRecovery4161A::ResetToIdle() { SendAll(kIdleMode); }

void SSignalRecovery4161A::LoadSettings(SIniFileEx* ini) {
  SetState(kStateCommError);
  CloseHeldSession(session_);
  if (ini) {
    const std::string named = ini->ReadString(GetName(), kInterfaceKey, "");
    if (strcasecmp(named.c_str(), kOtherVisa) == 0)
      SMailBox::Printf(ServerLog, GetName(), mlNotice, "Interface %s is opened as %s.", kOtherVisa,
                       kSignalRecovery4161aInterface);
  }
  session_ = OpenTextSession(kSignalRecovery4161aInterface, ini, 1, kOpenWithoutKeys);
  // Set even when opening failed, so that the link does not keep a pointer to the session closed
  // above.
  link_.SetSession(session_);
  // Opened from scratch: any identity of its model is taken.
  link_.SetResync({}, {});
  link_.SetIdentityModels({kSignalRecovery4161aModel});
  if (!session_) return;
  const bool greeted = Greet();
  // Comes before the greeting's result is examined, so the keys are copied after a failed greeting
  // as well.
  CopySessionKeys(*session_);
  // An instrument that never answered is not idle: a run would read nothing.
  if (!greeted) {
    SetState(kStateCommError);
    return;
  }
  SetState(kStateIdle);
  SDevice::LoadSettings(ini);
}

bool SSignalRecovery4161A::Greet() {
  // The reply that names the ADC puts replies back in step after a failure.
  const std::optional<std::string> identity = link_.QueryIdentity(kIdentityQuery);
  if (!identity) return false;  // the link logged why
  SMailBox::Print(ServerLog, GetName(), mlNotice, *identity);
  // Sending the command is not enough: the session must also still be open afterwards.
  return link_.Send(kDisplayMode) && session_->IsOpen();
}

bool SSignalRecovery4161A::Reopen() {
  const int8_t state = GetState();
  // SendAll returns no result, so a command that failed shows only as a change in this count: 3
  // before and 4 after means the run mode was not fully taken, and the reopening is reported as
  // failed.
  const uint64_t failures = link_.Failures();
  if (!link_.Reopen() || !Greet()) return false;
  // Reopened during a run: the run's mode again, which the greeting left;
  // back only when it took all of it.
  if (state == kStateRun || state == kStateTune) {
    SendAll(kRunMode);
    return session_->IsOpen() && link_.Failures() == failures;
  }
  SetState(kStateIdle);
  return true;
}

void SSignalRecovery4161A::Close() {
  // The link lets go of the session before it is closed, so it never holds a closed one.
  link_.SetSession(nullptr);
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

// Both inputs active select SAB, A alone SA, B alone SB; with neither, armed_ is empty and nothing
// is sent. armed_ points to string constants, so it stays valid until ReadInputs uses it.
void SSignalRecovery4161A::ArmInputs() {
  const bool a = GetProperty(kInputA)->readActive, b = GetProperty(kInputB)->readActive;
  armed_ = a && b ? kSampleBoth : a ? kSampleA : b ? kSampleB : "";
  if (*armed_) link_.Send(armed_);
}

void SSignalRecovery4161A::ReadInputs() {
  std::vector<int32_t> inputs;
  // Collected in the order A, B, because the reply's values are matched by position: with B alone
  // active, the first value belongs to B.
  for (const int32_t i : {kInputA, kInputB})
    if (GetProperty(i)->readActive) inputs.push_back(i);
  if (inputs.empty()) return;
  const std::optional<std::string> reply = link_.Read(armed_, kNoReply);
  if (!reply) return;
  // Any number of values: those there go to the inputs in order.
  std::vector<double> values = STextLink::ParseNumbers(*reply, 0).value_or(std::vector<double>{});
  // A short reply is reported, yet what it holds is still delivered: one value for two inputs goes
  // to A, and B gets nothing.
  if (values.size() < inputs.size())
    link_.Fail(armed_, "the reply carries " + std::to_string(values.size()) + " of " +
                           std::to_string(inputs.size()) + " values: " + STextLink::Quoted(*reply));
  // Surplus values are dropped without a report: three values for two inputs leave the first two.
  values.resize(std::min(values.size(), inputs.size()));
  for (std::size_t k = 0; k < values.size(); ++k) StreamArray(inputs[k], 0, &values[k], 1, 1, 1.0);
}
