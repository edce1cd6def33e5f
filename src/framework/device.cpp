#include "framework/device.h"

#include <cmath>
#include <limits>
#include <vector>

#include "core/ini_file.h"
#include "core/mail_box.h"
#include "core/text_utils.h"
#include "core/units.h"
#include "framework/device_interface.h"
#include "framework/text_link.h"
#include "framework/text_session.h"

namespace {

// Fields of a property line in the configuration file.
enum : std::size_t {
  kFieldValue = 0,
  kFieldFlags = 1,
  kFieldSafe = 2,
  kFieldLower = 3,
  kFieldUpper = 4,
  kFieldsRead = 6,
};

int LoadMode(const SPropImage& prop) {
  return (prop.GetFlagWord() & SPropImage::kLoadModeMask) >> 4;
}

}  // namespace

SDevice::SDevice(std::string_view name, SIniFileEx* /*ini*/, SDeviceInterface* registry)
    : registry_(registry) {
  SetName(std::string(Trim(name)));
  SDeviceImage::SetState(kStateDisabled);
}

SDevice::~SDevice() {
  SDeviceThread* thread = thread_.load();
  // A thread the registry has already destroyed is not touched.
  if (thread && (!registry_ || registry_->HasThread(thread))) thread->RemoveDevice(this);
}

std::unique_ptr<SPropImage> SDevice::NewPropImage() {
  return std::make_unique<SDeviceProp>(this, "", "", "", 0);
}

SConfigKey* SDevice::DefineConfigKey(std::string_view name, std::string_view value,
                                     std::string_view help) {
  SConfigKey* key = FindConfigKey(name);
  if (!key) {
    key = &ConfigKeys().emplace_back();
    key->Name = name;
    MarkItem(kItemKeyCount, kImageRefresh);
  }
  key->Value = value;
  key->Help = help;
  return key;
}

SConfigKey* SDevice::ReadConfigKey(SIniFileEx* ini, std::string_view name, std::string_view def) {
  const std::string value = ini ? ini->ReadString(GetName(), name, def) : std::string();
  return DefineConfigKey(name, value, "");
}

SConfigKey* SDevice::DefineSessionKey(SInterfaceSession* session, std::string_view name,
                                      std::string_view value, SSessionKeyState when,
                                      int8_t closedState) {
  if (!session) return nullptr;
  SConfigKey* own = nullptr;
  if (const SConfigKey* key = session->DefineConfigKey(name, value, {}, true)) {
    const std::string keyValue = key->Value, keyHelp = key->Help;
    own = SDevice::DefineConfigKey(name, keyValue, keyHelp);
  } else if (when == SSessionKeyState::kWhenTaken) {
    return nullptr;
  }
  SetState(session->IsOpen() ? static_cast<int8_t>(kStateIdle) : closedState);
  return own;
}

SConfigKey* SDevice::CopyConfigKey(const SConfigKey& key) {
  // Copies: the key may be one of this device's own.
  const std::string name = key.Name, value = key.Value, help = key.Help;
  return SDevice::DefineConfigKey(name, value, help);
}

SInterfaceSession* SDevice::OpenBusSession(std::string_view type, SIniFileEx* ini) {
  return registry_ ? registry_->OpenSession(type, GetName(), ini, 0) : nullptr;
}

void SDevice::CopySessionKeys(SInterfaceSession& session) {
  for (int32_t i = 0; const SConfigKey* key = session.GetConfigKey(i); ++i) CopyConfigKey(*key);
}

STextBasedInterfaceSession* SDevice::OpenTextSession(std::string_view type, SIniFileEx* ini,
                                                     int32_t transferMode, uint8_t flags) {
  SInterfaceSession* opened = OpenBusSession(type, ini);
  if (!opened) return nullptr;
  auto* session = dynamic_cast<STextBasedInterfaceSession*>(opened);
  if (!session) {
    if (flags & kOpenReportOtherKind)
      SMailBox::Printf(ServerLog, GetName(), mlError, "The %s session is not a text session.",
                       std::string(type).c_str());
    registry_->CloseSession(opened);
    return nullptr;
  }
  if (!(flags & kOpenKeepState)) SetState(kStateDeviceError);
  if (transferMode != kKeepTransferMode) {
    session->SetWriteMode(static_cast<uint8_t>(transferMode));
    session->SetReadMode(static_cast<uint8_t>(transferMode));
  }
  if (!(flags & kOpenWithoutKeys)) CopySessionKeys(*session);
  return session;
}

bool SDevice::SessionGone() const { return registry_ && registry_->SessionGone(GetName()); }

void SDevice::ReturnSession(SInterfaceSession* session) {
  if (session && registry_) registry_->CloseSession(session);
}

void SDevice::WriteConfigKeys(SIniFileEx* ini) {
  if (!ini) return;
  for (const SConfigKey& key : ConfigKeys()) ini->WriteString(GetName(), key.Name, key.Value);
}

SDeviceProp* SDevice::AddProperty(std::string_view group, std::string_view name,
                                  std::string_view unit, int32_t access) {
  auto prop = std::make_unique<SDeviceProp>(this, group, name, unit, access);
  prop->SetIndex(GetPropCount());
  SDeviceProp* result = prop.get();
  Properties().push_back(std::move(prop));
  return result;
}

void SDevice::AddOutput(std::string name, int32_t capacity) {
  Outputs().emplace_back(std::move(name), capacity);
}

std::string SDevice::GetInfoText(int32_t kind, int32_t index) {
  std::string text;
  if (kind == kInfoDevice) {
    const SDeviceThread* thread = thread_.load();
    text = GetDescription() + "  (" + typeKeyword_ + ")\n";
    text += "Driver ver. " + GetVersion() + ". State: " + GetStateName() + ",";
    if (IsBeingDeleted()) text += "do not ";
    text += "accept commands,thread (";
    if (thread) text += thread->GetName();
    text += ") ";
    text += !thread ? "disconnected" : thread->IsAccepting() ? "active" : "stopped";
    text += ".\n--------------------\n";
  } else if (kind == kInfoProperty) {
    const SPropImage* prop = GetPropImage(index);
    if (!prop) return {};
    text = prop->GetName() + "@" + GetName() + " = " + prop->FormatValue() + ". ";
    if (prop->IsList()) {
      const auto& options = prop->GetOptions();
      text += "Range: ";
      for (std::size_t i = 0; i < options.size(); ++i)
        text += options[i] + (i + 1 < options.size() ? ", " : ".");
    } else if (prop->GetAccess() & SPropImage::kAccessWrite) {
      if (prop->GetRangeMin() != -std::numeric_limits<double>::max())
        text += "Range: " + FormatPropValue(*prop, prop->GetRangeMin()) + " - ";
      if (prop->GetRangeMax() != std::numeric_limits<double>::max())
        text += FormatPropValue(*prop, prop->GetRangeMax()) + ". ";
    }
    switch (LoadMode(*prop)) {
      case 0: text += "Not modified at start up. "; break;
      case 1: text += "Set at start up. "; break;
      case 2:
        text +=
            "Set to safe value " + FormatPropValue(*prop, prop->GetSafeValue()) + " at start up. ";
        break;
      default: break;
    }
  } else if (kind == kInfoOutput) {
    const SOutputImage* output = GetOutput(index);
    if (!output) return {};
    text = GetName() + ":   " + output->GetName() + ", (" + std::to_string(output->GetCapacity()) +
           " pulses).";
  }
  return text;
}

void SDevice::ChangeMode(int8_t state) {
  if (GetState() > kStateDeviceError) SDeviceImage::SetState(state);
  for (int32_t i = 0; i < GetPropCount(); ++i) GetProperty(i)->readActive = false;
}

void SDevice::AllocateSequences(SCounterEvent* /*counter*/) {}

void SDevice::ResetToIdle() {
  for (int32_t i = 0; i < GetPropCount(); ++i) GetProperty(i)->RemoveEntries();
  if (GetState() >= kStateSuspended) SDeviceImage::SetState(kStateIdle);
}

void SDevice::QueueSetValue(int32_t index, double value, uint8_t request, SCounterEvent* counter,
                            int32_t action) {
  if (IsBeingDeleted()) return;
  const SPropImage* prop = GetPropImage(index);
  if (!prop) return;
  PostCommand(SInputCommand(this, index, request, action == kActionNone ? kActionSet : action,
                            prop->Clamp(value), counter, 1));
}

void SDevice::PrepareSweep(int32_t /*index*/, int32_t /*count*/, const double* /*values*/,
                           SCounterEvent* /*counter*/, int32_t /*flag*/) {}

void SDevice::QueueRead(int32_t index, SCounterEvent* counter, int32_t action) {
  if (IsBeingDeleted() || !GetPropImage(index)) return;
  PostCommand(
      SInputCommand(this, index, 0, action == kActionNone ? kActionGet : action, 0.0, counter, 1));
}

void SDevice::PostCoded(uint8_t bit, int32_t code, double value, SCounterEvent* counter) {
  if (GetAcceptedCommands() & bit)
    PostCommand(SInputCommand(this, code, 0, kActionNone, value, counter, 1));
}

void SDevice::Arm(SCounterEvent* counter, double position) {
  PostCoded(kAcceptArm, ArmDevCommand, position, counter);
}

void SDevice::RequestData(SCounterEvent* counter, double value) {
  PostCoded(kAcceptGetData, GetDataCommand, value, counter);
}

void SDevice::SendProgram(SCounterEvent* counter, bool send) {
  if (send) PostCoded(kAcceptSendProgram, SendProgram2Device, 0.0, counter);
}

void SDevice::ProgramAtOnce(SCounterEvent* counter) {
  PostCoded(kAcceptProgramAtOnce, ProgramDeviceAtOnce, 0.0, counter);
}

void SDevice::Trigger(SCounterEvent* counter) {
  if (!(GetAcceptedCommands() & kAcceptTrigger)) return;
  SInputCommand command(this, TriggerCommand, 0, kActionNone, 0.0, counter, 1);
  DoCommand(command, true);
}

void SDevice::PostCommand(const SInputCommand& command) {
  SDeviceThread* thread = thread_.load();
  if (thread && !IsBeingDeleted()) thread->Push(command);
}

bool SDevice::IsReady() { return true; }

bool SDevice::CheckRange(int32_t index, double value, bool report) {
  const SPropImage* prop = GetPropImage(index);
  if (!prop) return false;
  if (prop->GetLowerLimit() <= value && value <= prop->GetUpperLimit()) return true;
  if (report)
    SMailBox::Printf(ServerLog, GetName(), mlError, "'%s' value (%s) is out of range (%s-%s).",
                     prop->GetName().c_str(), FormatPropValue(*prop, value).c_str(),
                     FormatPropValue(*prop, prop->GetLowerLimit()).c_str(),
                     FormatPropValue(*prop, prop->GetUpperLimit()).c_str());
  return false;
}

void SDevice::SetOutputPolarity(int32_t /*output*/, int32_t /*action*/, int32_t /*which*/) {}

void SDevice::ResetOutputs() {}

void SDevice::SetStoredValue(long double value) {
  std::lock_guard lock(storedMutex_);
  storedValue_ = value;
}

long double SDevice::GetStoredValue() {
  std::lock_guard lock(storedMutex_);
  return storedValue_;
}

void SDevice::MarkDeleting() { deleting_.store(true); }

void SDevice::SetPending(int32_t clientId, int32_t window) {
  pendingWindow_.store(window);
  pendingClient_.store(clientId);
  pending_.store(true);
}

void SDevice::ClearPending() { pending_.store(false); }

double SDevice::LoadFromFile(SIniFileEx* ini, int32_t index) {
  bool safeRead = true;
  return ReadPropertyLine(ini, index, ini ? ini->FileName() : std::string(), safeRead);
}

bool SDevice::ReadPropertyField(const std::string& text, std::string_view unit, double& out,
                                const std::string& key, const std::string& file) {
  if (text.empty()) return false;
  if (ParseWholeValueWithUnit(text, unit, out)) return true;
  const std::string as = unit.empty() ? "a number" : "a value in " + std::string(unit);
  SMailBox::Printf(ServerLog, GetName(), mlWarning,
                   "LoadFromFile: %s: \"%s\" of %s does not read as %s; left as it is.",
                   key.c_str(), text.c_str(), file.empty() ? "the configuration" : file.c_str(),
                   as.c_str());
  return false;
}

double SDevice::ReadPropertyLine(SIniFileEx* ini, int32_t index, const std::string& file,
                                 bool& safeRead) {
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  SPropImage* prop = GetPropImage(index);
  if (!ini || !prop) return 0.0;
  std::vector<std::string> fields;
  SplitList(IniReadString(*ini, GetName(), prop->GetName(), ""), fields, kFieldsRead, ",", "");
  for (std::string& field : fields) field = std::string(Trim(field));

  const uint16_t flags = prop->GetFlagWord();
  long long fileFlags = 0;
  if (fields[kFieldFlags].empty())
    prop->SetFlagWord(flags & ~SPropImage::kFileFlags);
  else if (ParseInteger(fields[kFieldFlags], fileFlags))
    prop->SetFlagWord(flags | (static_cast<uint16_t>(fileFlags) & SPropImage::kFileFlags));

  // A bare number is in the property's own unit (an option index for a
  // list); a text that does not read leaves what it stands for alone: never
  // the range's end in its place.
  const std::string& key = prop->GetName();
  const std::string unit = prop->IsList() ? std::string() : prop->GetUnit();
  double safe = prop->GetRangeMin();
  safeRead =
      fields[kFieldSafe].empty() || ReadPropertyField(fields[kFieldSafe], unit, safe, key, file);
  if (safeRead) prop->SetSafeValue(safe);
  double result = kNone;
  const bool valueRead = ReadPropertyField(fields[kFieldValue], unit, result, key, file);
  if (prop->IsList()) {
    if (fields[kFieldValue].empty() && safeRead) {
      result = safe;
    } else if (valueRead &&
               !(result >= 0.0 && result < static_cast<double>(prop->GetOptions().size()))) {
      SMailBox::Printf(ServerLog, GetName(), mlWarning, "LoadFromFile: %s: value adapted.",
                       key.c_str());
      result = 0.0;
    }
    prop->SetLimits(prop->GetLowerLimit(), prop->GetUpperLimit());
    return result;
  }
  double lower = prop->GetRangeMin(), upper = prop->GetRangeMax();
  ReadPropertyField(fields[kFieldLower], unit, lower, key, file);
  ReadPropertyField(fields[kFieldUpper], unit, upper, key, file);
  prop->SetLimits(lower, upper);
  return result;
}

void SDevice::LoadPropertyKey(SIniFileEx* ini, int32_t index, bool atOnce) {
  LoadPropertyLine(ini, index, atOnce, ini ? ini->FileName() : std::string());
}

void SDevice::LoadPropertyLine(SIniFileEx* ini, int32_t index, bool atOnce,
                               const std::string& file) {
  if (!ini || !GetPropImage(index)) return;
  bool safeRead = true;
  double value = ReadPropertyLine(ini, index, file, safeRead);
  const SPropImage* prop = GetPropImage(index);
  if (prop->GetFlagWord() & SPropImage::kLoadSafeValue)
    value = safeRead ? prop->GetSafeValue() : std::numeric_limits<double>::quiet_NaN();
  else if (!(prop->GetFlagWord() & SPropImage::kLoadSavedValue))
    return;
  // Nothing readable is nothing chosen: the instrument keeps its setting.
  if (std::isnan(value)) return;
  // A stored value outside its limits is refused with them named, not clamped.
  if (!CheckRange(index, value, true)) return;
  if (!atOnce) {
    QueueSetValue(index, value, 1, nullptr, kActionNone);
    return;
  }
  SInputCommand command(this, index, 1, kActionSet, value, nullptr, 1);
  DoCommand(command, false);
}

void SDevice::HoldStoredSettings(SIniFileEx* ini) {
  std::unique_ptr<SIniFileEx> held;
  if (ini) {
    held = std::make_unique<SIniFileEx>("");  // in memory only
    for (int32_t i = 0; i < GetPropCount(); ++i) {
      const SPropImage* prop = GetPropImage(i);
      if ((prop->GetAccess() & SPropImage::kAccessWrite) &&
          ini->ValueExists(GetName(), prop->GetName()))
        held->WriteString(GetName(), prop->GetName(),
                          IniReadString(*ini, GetName(), prop->GetName(), ""));
    }
  }
  const std::lock_guard lock(heldMutex_);
  held_ = std::move(held);
  heldFile_ = ini ? ini->FileName() : std::string();
}

bool SDevice::LoadHeldSettings() {
  std::unique_ptr<SIniFileEx> held;
  std::string file;
  {
    const std::lock_guard lock(heldMutex_);
    held = std::move(held_);
    file = heldFile_;
  }
  if (!held) return false;
  for (int32_t i = 0; i < GetPropCount(); ++i)
    if (GetPropImage(i)->GetAccess() & SPropImage::kAccessWrite)
      LoadPropertyLine(held.get(), i, true, file);
  return true;
}

void SDevice::WritePropertyKey(SIniFileEx* ini, int32_t index, bool full) {
  const SPropImage* prop = GetPropImage(index);
  if (ini && prop && (prop->GetAccess() & SPropImage::kAccessWrite))
    WritePropertyValue(ini, prop->GetValue(), index, full);
}

void SDevice::WritePropertyValue(SIniFileEx* ini, double value, int32_t index, bool full) {
  const SPropImage* prop = GetPropImage(index);
  if (!ini || !prop || !(prop->GetAccess() & SPropImage::kAccessWrite)) return;
  std::string text = FormatKeyValue(*prop, value);
  if (full) {
    text += ", " + std::to_string(static_cast<int16_t>(prop->GetFlagWord()));
    text += "," + FormatKeyValue(*prop, LoadMode(*prop) == 2 ? prop->GetSafeValue() : 0.0);
    if (!prop->IsList())
      text += ", " + FormatPropValue(*prop, prop->GetLowerLimit()) + ", " +
              FormatPropValue(*prop, prop->GetUpperLimit());
  }
  ini->WriteString(GetName(), prop->GetName(), text);
}

void SDevice::LoadSettings(SIniFileEx* ini) {
  for (int32_t i = 0; i < GetPropCount(); ++i)
    if (GetPropImage(i)->GetAccess() & SPropImage::kAccessWrite) LoadPropertyKey(ini, i);
}

void SDevice::ApplyUnloadValues(SCounterEvent* counter) {
  if (GetState() < kStateDeviceError) return;
  for (int32_t i = 0; i < GetPropCount(); ++i) {
    const SPropImage* prop = GetPropImage(i);
    if ((prop->GetFlagWord() & SPropImage::kUnloadModeMask) != SPropImage::kUnloadSafeValue)
      continue;
    SInputCommand command(this, i, 1, kActionSet, prop->GetSafeValue(), counter, 1);
    DoCommand(command, true);
  }
}

void SDevice::Close() { SDeviceImage::SetState(kStateDisabled); }

void SDevice::DoCommand(SInputCommand& /*command*/, bool /*discard*/) {}

std::string SDevice::ReadRefusal(int32_t index) const {
  const SPropImage* prop = GetPropImage(index);
  if (!prop || (prop->GetAccess() & SPropImage::kAccessRead)) return {};
  return "'" + prop->GetName() + "@" + GetName() + "' cannot be read: it is write-only.";
}

void SDevice::LogStateChange() {
  if (GetState() >= kStateDisabled && GetState() <= kStateSuspended)
    SMailBox::Printf(ServerLog, GetName(), mlWarning, "%s", GetStateName());
}

int32_t SDevice::FindValueIndex(int32_t key, const int32_t* table, int32_t length) {
  for (int32_t i = 0; table && i < length; ++i)
    if (table[i] == key) return i;
  return -1;
}

void SDevice::NoteCommandFailure(const std::string& text) {
  pointFailed_.store(true);
  const std::lock_guard lock(failureMutex_);
  if (failed_.load()) return;
  failure_ = text;
  failed_.store(true);
}

void SDevice::ReportDeviceFailure(std::string_view command, std::string_view reason, bool logged) {
  std::string text = "'";
  text += command;
  text += "' failed: ";
  text += reason;
  // Kept before it is logged: a log at error level may stop the run, which
  // then ends on this failure.
  NoteCommandFailure(text);
  // An exchange a Stop cut short did not fail: the stop is what the user asked for.
  if (logged && !SSessionStop::Raised()) SMailBox::Print(ServerLog, GetName(), mlError, text);
}

bool SDevice::Reopen() { return false; }

void SDevice::LoseInstrument() {
  MarkConnectionLost();
  if (STextLink* link = replyLink_.load()) link->Disconnect();
}

void SDevice::WatchReplies(STextLink* link) {
  STextLink* none = nullptr;
  replyLink_.compare_exchange_strong(none, link);
}

void SDevice::ForgetReplies(STextLink* link) {
  STextLink* self = link;
  replyLink_.compare_exchange_strong(self, nullptr);
}

std::string SDevice::TakeCommandFailure() {
  if (!failed_.load()) return {};
  const std::lock_guard lock(failureMutex_);
  failed_.store(false);
  return std::move(failure_);
}
