#include "framework/device.h"

#include <cmath>
#include <cstdint>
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

namespace {

// "Range: -30 dBm .. -5 dBm. ", as every range is quoted; an open end is not
// written ("Range: from 0 V. ", "Range: up to 5 V. ").
std::string RangeInfo(const SPropImage& prop) {
  const bool low = prop.GetRangeMin() != -std::numeric_limits<double>::max();
  const bool high = prop.GetRangeMax() != std::numeric_limits<double>::max();
  const std::string lower = FormatPropValue(prop, prop.GetRangeMin());
  const std::string upper = FormatPropValue(prop, prop.GetRangeMax());
  if (low && high) return "Range: " + RangeText(lower, upper) + ". ";
  if (low) return "Range: from " + lower + ". ";
  if (high) return "Range: up to " + upper + ". ";
  return {};
}

}  // namespace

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
      text += RangeInfo(*prop);
    }
    switch (LoadMode(*prop)) {
      case 0: text += "Not modified at start up. "; break;
      case 1: text += "Set at start up. "; break;
      case 2:
        text += std::isnan(prop->GetSafeValue())
                    ? "No safe value: not modified at start up. "
                    : "Set to safe value " + FormatPropValue(*prop, prop->GetSafeValue()) +
                          " at start up. ";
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
    SMailBox::Printf(
        ServerLog, GetName(), mlError, "'%s' value (%s) is out of range (%s).",
        prop->GetName().c_str(),
        (prop->IsList() ? FormatPropValue(*prop, value) : FormatKeyValue(*prop, value)).c_str(),
        RangeText(FormatPropValue(*prop, prop->GetLowerLimit()),
                  FormatPropValue(*prop, prop->GetUpperLimit()))
            .c_str());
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
  return ReadPropertyLine(ini, index, ini ? ini->FileName() : std::string()).value;
}

// Every refusal of a stored line is a notice or an error: the default report
// level shows both. A slip in a stored line is the lab's to mend, like an
// edit's, so none of them stops the runner.
void SDevice::NameStoredLine(const std::string& key, const std::string& file,
                             const std::string& what, const std::string& why) {
  SMailBox::Printf(ServerLog, GetName(), mlNotice,
                   "LoadFromFile: %s: %s of %s %s; nothing of the line is set.", key.c_str(),
                   what.c_str(), file.empty() ? "the configuration" : file.c_str(), why.c_str());
}

bool SDevice::ReadPropertyField(const std::string& text, std::string_view unit, double& out,
                                const std::string& key, const std::string& file) {
  std::string reason;
  if (text.empty()) return false;
  if (ReadWholeValue(text, unit, ' ', out, &reason)) return true;
  SMailBox::Printf(ServerLog, GetName(), mlNotice,
                   "LoadFromFile: %s: \"%s\" of %s %s; left as it is.", key.c_str(), text.c_str(),
                   file.empty() ? "the configuration" : file.c_str(), reason.c_str());
  return false;
}

namespace {

// A stored number in a refusal: as the lab wrote it when that is where it
// came from (the window's digits would hide the ones that put it outside),
// else as the window shows it.
std::string QuotedStored(const SPropImage& prop, std::string_view written, double value) {
  const std::string unit = prop.IsList() ? std::string() : prop.GetUnit();
  double read = 0;
  if (written.empty() || !ReadWholeValue(written, unit, ' ', read, nullptr) || read != value)
    return prop.IsList() ? FormatGeneral(value, 17) : FormatPropValue(prop, value);
  // A bare number is in the property's own unit.
  std::string text(Trim(written));
  if (!unit.empty() && ReadWholeValue(written, "", ' ', read, nullptr)) text += " " + unit;
  return text;
}

}  // namespace

double SDevice::CheckStoredValue(const SPropImage& prop, double value, const char* what,
                                 const SWrittenFields& written) {
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  const SEditErrorScope slip;
  const std::string quoted = QuotedStored(prop, written.value, value);
  if (prop.IsList()) {
    const std::vector<std::string> options = prop.GetOptions();
    if (value >= 0.0 && value < static_cast<double>(options.size()) && value == std::trunc(value))
      return value;
    std::string named;
    for (std::size_t i = 0; i < options.size(); ++i)
      named += (i ? ", " : "") + std::to_string(i) + ": " + options[i];
    SMailBox::Printf(ServerLog, GetName(), mlError, "'%s' %s (%s) is not one of the options (%s).",
                     prop.GetName().c_str(), what, quoted.c_str(), named.c_str());
    return kNone;
  }
  const double lower = prop.GetLowerLimit(), upper = prop.GetUpperLimit();
  if (lower <= value && value <= upper) return value;
  if (!(prop.GetRangeMin() <= value && value <= prop.GetRangeMax())) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "'%s' %s (%s) is out of range (%s).",
                     prop.GetName().c_str(), what, quoted.c_str(),
                     RangeText(FormatPropValue(prop, prop.GetRangeMin()),
                               FormatPropValue(prop, prop.GetRangeMax()))
                         .c_str());
    return kNone;
  }
  // Inside what the instrument takes but outside what the lab allows (an
  // amplifier behind it): the lab's limit is what the lab chose.
  const double limited = value < lower ? lower : upper;
  const std::string lowerText = QuotedStored(prop, written.lower, lower);
  const std::string upperText = QuotedStored(prop, written.upper, upper);
  SMailBox::Printf(ServerLog, GetName(), mlNotice,
                   "'%s' %s (%s) is outside the limits of the configuration (%s); %s is set.",
                   prop.GetName().c_str(), what, quoted.c_str(),
                   RangeText(lowerText, upperText).c_str(),
                   (value < lower ? lowerText : upperText).c_str());
  return limited;
}

namespace {

// The first comma between two digits in a numeric property's line, as the
// two fields it joins ("-20,5 dBm"); empty when there is none. Read as a
// separator it would shift every field after it. The comma after the flags
// is one: the flags are a whole number and the program writes the safe
// value right after them ("16,0 dBm").
std::string DecimalCommaOf(std::string_view text, const std::vector<std::string>& fields,
                           std::size_t* field = nullptr) {
  std::size_t comma = text.find(',');
  for (std::size_t n = 0; comma != std::string_view::npos; ++n, comma = text.find(',', comma + 1)) {
    if (n == kFieldFlags || comma == 0 || n + 1 >= fields.size()) continue;
    if (HasDecimalComma(text.substr(comma - 1, 3))) {
      if (field) *field = n;
      return fields[n] + "," + fields[n + 1];
    }
  }
  return {};
}

bool SameValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

SDevice::SStoredRead SDevice::ReadPropertyLine(SIniFileEx* ini, int32_t index,
                                               const std::string& file) {
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  SDeviceProp* prop = GetProperty(index);
  if (!ini || !prop) return {};
  const SEditErrorScope slip;
  SStoredLine line;
  line.present = ini->ValueExists(GetName(), prop->GetName());
  line.text = IniReadString(*ini, GetName(), prop->GetName(), "");
  line.file = file;
  std::vector<std::string> fields;
  SplitList(line.text, fields, kFieldsRead, ",", "");
  for (std::string& field : fields) field = std::string(Trim(field));
  line.value = fields[kFieldValue];
  line.flags = fields[kFieldFlags];
  line.safe = fields[kFieldSafe];
  line.lower = fields[kFieldLower];
  line.upper = fields[kFieldUpper];
  const std::string& key = prop->GetName();

  // An option index is a whole number: in a list's line every comma
  // separates fields. In a numeric line a comma between digits is a
  // probable decimal comma.
  std::size_t commaField = 0;
  const std::string comma =
      prop->IsList() ? std::string() : DecimalCommaOf(line.text, fields, &commaField);
  long long fileFlags = 0;
  const bool flagsRead =
      fields[kFieldFlags].empty() || (ParseInteger(fields[kFieldFlags], fileFlags) &&
                                      fileFlags >= INT16_MIN && fileFlags <= UINT16_MAX);
  const uint16_t flags = prop->GetFlagWord() & ~SPropImage::kFileFlags;
  if (!comma.empty() || !flagsRead) {
    if (!comma.empty())
      NameStoredLine(
          key, file, "\"" + line.text + "\"",
          "has a probable decimal comma (\"" + comma + "\"; a decimal is written with a point)");
    else
      NameStoredLine(key, file, "the flags \"" + fields[kFieldFlags] + "\"",
                     "do not read as a whole number");
    line.refused = true;
    // A decimal comma in the value moves the flags one field on.
    const std::string& labFlags = fields[commaField == kFieldValue ? kFieldFlags + 1 : kFieldFlags];
    long long labWord = 0;
    if (!comma.empty() && !labFlags.empty() && ParseInteger(labFlags, labWord) &&
        labWord >= INT16_MIN && labWord <= UINT16_MAX)
      line.labFlags = labFlags;
    prop->SetFlagWord(flags);
    prop->SetSafeValue(kNone);
    KeepStoredLine(index, std::move(line), *prop);
    return {kNone, true};
  }
  prop->SetFlagWord(flags | (static_cast<uint16_t>(fileFlags) & SPropImage::kFileFlags));

  // A bare number is in the property's own unit (an option index for a
  // list); a text that does not read, or a value the instrument cannot
  // take, stands for nothing: never the range's end in its place.
  const std::string unit = prop->IsList() ? std::string() : prop->GetUnit();
  if (!prop->IsList()) {
    double lower = prop->GetRangeMin(), upper = prop->GetRangeMax();
    ReadPropertyField(fields[kFieldLower], unit, lower, key, file);
    ReadPropertyField(fields[kFieldUpper], unit, upper, key, file);
    prop->SetLimits(lower, upper);
  } else {
    prop->SetLimits(prop->GetLowerLimit(), prop->GetUpperLimit());
  }
  // A safe value the flags do not use is kept unchecked: the program's own
  // files used to hold a 0 there. It is checked when it is used (the unload
  // checks it again).
  double safe = kNone;
  const uint16_t uses = prop->GetFlagWord();
  if (ReadPropertyField(fields[kFieldSafe], unit, safe, key, file) &&
      ((uses & SPropImage::kLoadSafeValue) ||
       (uses & SPropImage::kUnloadModeMask) == SPropImage::kUnloadSafeValue))
    safe = CheckStoredValue(*prop, safe, "safe value",
                            {fields[kFieldSafe], fields[kFieldLower], fields[kFieldUpper]});
  prop->SetSafeValue(safe);
  // So is a value nothing sets at the load.
  double value = kNone;
  const bool setsValue = (uses & SPropImage::kLoadModeMask) == SPropImage::kLoadSavedValue;
  if (ReadPropertyField(fields[kFieldValue], unit, value, key, file) && setsValue)
    value = CheckStoredValue(*prop, value, "value",
                             {fields[kFieldValue], fields[kFieldLower], fields[kFieldUpper]});
  const bool refused = setsValue && !line.value.empty() && std::isnan(value);
  line.valueSet = setsValue && !std::isnan(value);
  line.valueRefused = refused;
  KeepStoredLine(index, std::move(line), *prop);
  return {value, refused};
}

void SDevice::KeepStoredLine(int32_t index, SStoredLine line, const SDeviceProp& prop) {
  // What the line left in force: a field still so when the configuration
  // is saved goes back as the lab wrote it.
  line.flagWord = prop.GetFlagWord();
  line.safeValue = prop.GetSafeValue();
  line.lowerLimit = prop.GetLowerLimit();
  line.upperLimit = prop.GetUpperLimit();
  line.stores = prop.ValueStores();
  line.requests = prop.SetRequests();
  const std::lock_guard lock(storedLinesMutex_);
  if (index < 0) return;
  if (storedLines_.size() <= static_cast<std::size_t>(index))
    storedLines_.resize(static_cast<std::size_t>(index) + 1);
  storedLines_[static_cast<std::size_t>(index)] = std::move(line);
}

SDevice::SStoredLine SDevice::StoredLine(int32_t index) const {
  const std::lock_guard lock(storedLinesMutex_);
  if (index < 0 || storedLines_.size() <= static_cast<std::size_t>(index)) return {};
  return storedLines_[static_cast<std::size_t>(index)];
}

SDevice::SStoredRead SDevice::ReadStartUpSet(SIniFileEx* ini, int32_t index,
                                             const std::string& file) {
  SStoredRead read = ReadPropertyLine(ini, index, file);
  const SPropImage* prop = GetPropImage(index);
  if (!prop) return {};
  const uint16_t flags = prop->GetFlagWord();
  if (flags & SPropImage::kLoadSafeValue)
    read.value = prop->GetSafeValue();
  else if (!(flags & SPropImage::kLoadSavedValue))
    read.value = std::numeric_limits<double>::quiet_NaN();
  // A load that was to set a value and has none to set (refused, empty)
  // leaves a value nobody chose: not known until read or set.
  if ((flags & SPropImage::kLoadModeMask) && std::isnan(read.value)) read.refused = true;
  return read;
}

void SDevice::SetStartUpValue(int32_t index, const SStoredRead& read, bool atOnce) {
  SDeviceProp* prop = GetProperty(index);
  if (!prop) return;
  if (!std::isnan(read.value)) {
    if (!atOnce) {
      QueueSetValue(index, read.value, 1, nullptr, kActionNone);
      return;
    }
    SInputCommand command(this, index, 1, kActionSet, read.value, nullptr, 1);
    DoCommand(command, false);
    return;
  }
  if (!read.refused) return;
  // A refused value leaves the instrument's own setting, which the property
  // shows once read; until then, and for good when it cannot be read, the
  // value is not known (never the range's end or the driver's start), unless
  // the opening read or set it already.
  if (!prop->StoredSinceBuilt()) prop->ForgetValue();
  if (!(prop->GetAccess() & SPropImage::kAccessRead)) return;
  if (!atOnce) {
    QueueRead(index, nullptr, kActionNone);
  } else {
    SInputCommand command(this, index, 0, kActionGet, 0.0, nullptr, 1);
    DoCommand(command, false);
  }
}

void SDevice::NoteBuilt() {
  for (int32_t i = 0; i < GetPropCount(); ++i)
    if (SDeviceProp* prop = GetProperty(i)) prop->NoteBuilt();
}

void SDevice::LoadPropertyKey(SIniFileEx* ini, int32_t index, bool atOnce) {
  if (!ini || !GetPropImage(index) || IsBeingDeleted()) return;
  SetStartUpValue(index, ReadStartUpSet(ini, index, ini->FileName()), atOnce);
}

void SDevice::HoldStoredSettings(SIniFileEx* ini) {
  std::vector<SStoredRead> held;
  // Read now, while the configuration is at hand: the limits, flags and
  // safe values are in force from the load on, only the sets wait.
  for (int32_t i = 0; ini && i < GetPropCount(); ++i) {
    const SPropImage* prop = GetPropImage(i);
    held.push_back((prop->GetAccess() & SPropImage::kAccessWrite) &&
                           ini->ValueExists(GetName(), prop->GetName())
                       ? ReadStartUpSet(ini, i, ini->FileName())
                       : SStoredRead{});
  }
  const std::lock_guard lock(heldMutex_);
  held_ = std::move(held);
  holding_ = ini != nullptr;
}

bool SDevice::LoadHeldSettings() {
  std::vector<SStoredRead> held;
  {
    const std::lock_guard lock(heldMutex_);
    if (!holding_) return false;
    held = std::move(held_);
    held_.clear();
    holding_ = false;
  }
  for (int32_t i = 0; i < static_cast<int32_t>(held.size()); ++i)
    SetStartUpValue(i, held[static_cast<std::size_t>(i)], true);
  return true;
}

void SDevice::RetakeHeldSettings(std::span<const int32_t> indices) {
  {
    const std::lock_guard lock(heldMutex_);
    if (!holding_) return;
  }
  for (const int32_t index : indices) {
    const SStoredLine line = StoredLine(index);
    if (!line.present || !GetPropImage(index)) continue;
    // The line as the lab wrote it, read as a load reads it.
    SIniFileEx again("");
    again.WriteString(GetName(), GetPropImage(index)->GetName(), line.text);
    const SStoredRead read = ReadStartUpSet(&again, index, line.file);
    // The line was refused with a line of its own: so is its taking now.
    if (line.valueRefused && !std::isnan(read.value)) {
      const SPropImage& prop = *GetPropImage(index);
      const std::string what = prop.IsList() ? "one of the options (" +
                                                   std::to_string(std::llround(read.value)) + ": " +
                                                   FormatPropValue(prop, read.value) + ")"
                                             : "inside the range";
      SMailBox::Printf(ServerLog, GetName(), mlNotice,
                       "'%s' value (%s), refused at the load, is %s of the model that answers; "
                       "it is set.",
                       prop.GetName().c_str(), QuotedStored(prop, line.value, read.value).c_str(),
                       what.c_str());
    }
    const std::lock_guard lock(heldMutex_);
    if (static_cast<std::size_t>(index) < held_.size())
      held_[static_cast<std::size_t>(index)] = read;
  }
}

void SDevice::WritePropertyKey(SIniFileEx* ini, int32_t index, bool full) {
  const SPropImage* prop = GetPropImage(index);
  if (ini && prop && (prop->GetAccess() & SPropImage::kAccessWrite))
    WritePropertyValue(ini, prop->GetValue(), index, full);
}

void SDevice::WritePropertyValue(SIniFileEx* ini, double value, int32_t index, bool full) {
  const SDeviceProp* prop = GetProperty(index);
  if (!ini || !prop || !(prop->GetAccess() & SPropImage::kAccessWrite)) return;
  // Each field the program did not take, or took and still holds as the
  // lab wrote it, goes back as written; what was set, read or edited since
  // is written as it is now.
  const SStoredLine line = StoredLine(index);
  const double safe = prop->GetSafeValue();
  const double lower = prop->GetLowerLimit(), upper = prop->GetUpperLimit();
  const bool settingsKept = line.present && prop->GetFlagWord() == line.flagWord &&
                            SameValue(safe, line.safeValue) && SameValue(lower, line.lowerLimit) &&
                            SameValue(upper, line.upperLimit);
  if (line.refused && settingsKept && prop->SetRequests() == line.requests) {
    ini->WriteString(GetName(), prop->GetName(), line.text);
    return;
  }
  const bool taken = line.present && !line.refused;
  // Not known: what the lab wrote, refused again at the next load, or
  // nothing; a stored value whose set never went through stays as written.
  // A value the load refused stays the lab's until the lab sets one: the
  // instrument's read-back with the lab's load flags would be sent next time.
  const bool labsValue = std::isnan(value) ||
                         (taken && line.valueSet && prop->ValueStores() == line.stores &&
                          SameValue(value, prop->GetValue())) ||
                         (taken && line.valueRefused && prop->SetRequests() == line.requests);
  std::string text = !labsValue ? FormatKeyValue(*prop, value) : taken ? line.value : "";
  if (full) {
    const auto kept = [&](const std::string& field, double now, double loaded) {
      return taken && !field.empty() && SameValue(now, loaded);
    };
    const bool flagsKept = prop->GetFlagWord() == line.flagWord;
    text += ", " + (taken && !line.flags.empty() && flagsKept ? line.flags
                    : line.present && line.refused && !line.labFlags.empty() && flagsKept
                        ? line.labFlags
                        : std::to_string(static_cast<int16_t>(prop->GetFlagWord())));
    text += "," + (taken && SameValue(safe, line.safeValue) ? line.safe
                   : std::isnan(safe)                       ? std::string()
                                                            : FormatKeyValue(*prop, safe));
    if (!prop->IsList())
      text +=
          ", " +
          (kept(line.lower, lower, line.lowerLimit) ? line.lower : FormatKeyValue(*prop, lower)) +
          ", " +
          (kept(line.upper, upper, line.upperLimit) ? line.upper : FormatKeyValue(*prop, upper));
  }
  ini->WriteString(GetName(), prop->GetName(), text);
}

void SDevice::LoadSettings(SIniFileEx* ini) {
  for (int32_t i = 0; i < GetPropCount(); ++i)
    if (GetPropImage(i)->GetAccess() & SPropImage::kAccessWrite) LoadPropertyKey(ini, i);
}

void SDevice::ApplyUnloadValues(SCounterEvent* counter) {
  if (GetState() < kStateDeviceError) return;
  // The load's start-up sets go first: a safe value sent before them would
  // be overwritten.
  SDeviceThread* thread = thread_.load();
  if (thread && !thread->IsStopped() && !thread->WaitDrained(SDeviceInterface::kDrainWait))
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "The commands queued before the unload did not end in time.");
  for (int32_t i = 0; i < GetPropCount(); ++i) {
    const SPropImage* prop = GetPropImage(i);
    if ((prop->GetFlagWord() & SPropImage::kUnloadModeMask) != SPropImage::kUnloadSafeValue ||
        std::isnan(prop->GetSafeValue()))
      continue;
    // The flags may have been changed since the load.
    const SStoredLine line = StoredLine(i);
    const double safe = CheckStoredValue(*prop, prop->GetSafeValue(), "safe value",
                                         {line.safe, line.lower, line.upper});
    if (std::isnan(safe)) continue;
    SInputCommand command(this, i, 1, kActionSet, safe, counter, 1);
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

void SDevice::NoteOtherModel(std::string identity) {
  const bool other = !identity.empty();
  {
    const std::lock_guard lock(otherModelMutex_);
    otherModel_ = std::move(identity);
  }
  if (other) RefusedAsOtherModel();
}

std::string SDevice::OtherModel() const {
  const std::lock_guard lock(otherModelMutex_);
  return otherModel_;
}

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
