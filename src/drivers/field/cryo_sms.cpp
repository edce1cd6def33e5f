#include "drivers/field/cryo_sms.h"

#include <array>
#include <charconv>
#include <cmath>
#include <thread>
#include <vector>

#include "core/mail_box.h"
#include "core/units.h"
#include "framework/device_interface.h"
#include "framework/text_session.h"
#include "interfaces/em_visa.h"
#include "interfaces/ni_visa.h"

namespace {

constexpr const char* kDescription = "Cryogenic SMS 80C and 150C";
constexpr const char* kVersion = "0.8";
constexpr const char* kInterfaceType = "EMVISA";
constexpr const char* kInitNote = "Controller requires at least 2.5 seconds for initialization.";

// Set commands: the command letters and the reply kind that answers them.
struct SSetCommand {
  const char* Prefix;
  int32_t ReplyKind;
};
constexpr std::array<SSetCommand, SCryoSMSxxx::kSetKindCount> kSetCommands = {{
    {"S%", SCryoSMSxxx::kReplyMid},
    {"S!", SCryoSMSxxx::kReplyMax},
    {"SR", SCryoSMSxxx::kReplyRampRate},
    {"SL", SCryoSMSxxx::kReplyVoltageLimit},
    {"ST", SCryoSMSxxx::kReplyFieldConstant},
    {"SH", SCryoSMSxxx::kReplyHeaterOutput},
    {"T", SCryoSMSxxx::kReplyUnits},
    {"H", SCryoSMSxxx::kReplyHeaterStatus},
    {"D", SCryoSMSxxx::kReplyNone},
}};

// Get commands by query kind; none for 11, 12 and 13.
constexpr std::array<const char*, SCryoSMSxxx::kReplyKindCount> kGetCommands = {
    "go", "go", "gl", "g%",    "g!",    "gR",    "rS", "gT",
    "gH", "gS", "gP", nullptr, nullptr, nullptr, "h",
};

// The two kinds whose value is a field in the unit of Field.
constexpr double kTeslaPerGauss = 0.0001;
constexpr double kGaussPerTesla = 10000.0;
// Reads of the heater status wait this long first.
constexpr int32_t kHeaterReadDelayMs = 200;
constexpr int32_t kPauseReadDelayMs = 10;
constexpr int32_t kDrainReadDelayMs = 25;
constexpr int kDrainEmptyReads = 5;
// A supply that never stops talking still ends a drain.
constexpr int kDrainMaxReads = 100;

constexpr std::string_view kOutputKey = "OUTPUT:";
constexpr std::string_view kVoltsKey = "VOLTS";

// strtod's reading of the text: leading blanks, a sign, a number; 0 when none.
double LeadingValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
    ++i;
  text.remove_prefix(i);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  double v = 0.0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || !std::isfinite(v)) return 0.0;
  return negative ? -v : v;
}

// The text between the end of key a and the start of key b (searched after
// a); false when either is missing.
bool Between(std::string_view reply, std::string_view a, std::string_view b,
             std::string_view& text) {
  const std::size_t pa = reply.find(a);
  if (pa == std::string_view::npos) return false;
  const std::size_t from = pa + a.size();
  const std::size_t pb = reply.find(b, from);
  if (pb == std::string_view::npos) return false;
  text = reply.substr(from, pb - from);
  return true;
}

bool Has(std::string_view reply, std::string_view key) {
  return reply.find(key) != std::string_view::npos;
}

// The reply after its status key when it has one.
std::string_view After(std::string_view reply, std::string_view key) {
  const std::size_t p = reply.find(key);
  return p == std::string_view::npos ? reply : reply.substr(p + key.size());
}

}  // namespace

SCryoSMSxxx::SCryoSMSxxx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SFieldFeedbackSweep(name, ini, registry) {
  SetDescription(kDescription);
  SetVersion(kVersion);
  InterfaceModules().assign(1, kInterfaceType);
  SDeviceProp* field = GetProperty(kField);
  field->SetIncrements(ConvertFieldSpan(kUnitG, 1.0, GetUnit()), 0.0, -7);
  FormOptions().SetCapabilities(SFieldFormOptions::kCapabilityMonitoring);
}

SCryoSMSxxx::~SCryoSMSxxx() {
  SignalStop();
  StopAutoSet();
  StopControlThread(true);
  Close();
}

bool SCryoSMSxxx::DeviceInAmps() const { return Settings().DeviceUnit == kUnitA; }

SConfigKey* SCryoSMSxxx::DefineConfigKey(std::string_view name, std::string_view value,
                                         std::string_view help) {
  if (SConfigKey* key = SFieldFeedbackSweep::DefineConfigKey(name, value, help)) {
    STextBasedInterfaceSession* session = Session();
    if (name == "Unit" && session && session->IsOpen()) SetUnits(!DeviceInAmps());
    return key;
  }
  return DefineSessionKey(Session(), name, value, SSessionKeyState::kAlways);
}

std::string SCryoSMSxxx::GetInfoText(int32_t kind, int32_t index) {
  std::string text = SDevice::GetInfoText(kind, index) + "\n";
  if (kind == kInfoDevice) text += std::string("\n") + kInitNote;
  return text;
}

void SCryoSMSxxx::ResetToIdle() {
  // A set-up under way ends first, so that monitoring can take the control.
  StopAutoSet();
  ResumeMonitoring();
  SFieldFeedbackSweep::ResetToIdle();
}

void SCryoSMSxxx::PrepareSession(STextBasedInterfaceSession& session) {
  session.SetWriteMode(1);
  session.SetReadMode(1);
  session.SetWriteOption(0);
  session.SetReadOption(0);
  if (auto* gpib = dynamic_cast<SEMVISA*>(&session)) gpib->Config(kGpibRepeatAddressing, 1);
  session.SetReadBufferSize(kReadBufferSize);
  if (auto* gpib = dynamic_cast<SEMVISA*>(&session)) gpib->SetEOS(kEndOfString);
}

void SCryoSMSxxx::LoadSettings(SIniFileEx* ini) {
  SetState(kStateCommError);
  STextBasedInterfaceSession* session = OpenTextSession(kInterfaceType, ini, kKeepTransferMode,
                                                        kOpenKeepState | kOpenReportOtherKind);
  if (!session) return;
  session_.store(session);
  if (!session->IsOpen()) return;
  PrepareSession(*session);
  const bool tesla = !DeviceInAmps();
  SetUnits(tesla);
  PauseOrStop(settle_, StopCount());
  DrainReplies();
  SetUnits(tesla);
  if (Settings().Options & kOptionHeaterAutomatic) SwitchHeater(true);
  if (Settings().Options & kOptionPolarityAutomatic) GetPolarity(1);
  double limit = Settings().MaxVoltage;
  if (SetParameter(kSetVoltageLimit, limit))
    UpdateSettings([&](SSettings& s) { s.MaxVoltage = limit; });
  const uint8_t unit = GetUnit();
  bool valid = false;
  const double field = ReadField(unit, valid);
  SetFieldValid(valid);
  if (valid) SetField(field, unit);
  SetState(kStateIdle);
  SDevice::LoadSettings(ini);
}

void SCryoSMSxxx::Close() {
  SignalStop();
  StopAutoSet();
  StopControlThread(true);
  if (STextBasedInterfaceSession* session = session_.load()) {
    SetPause(true);
    session_.store(nullptr);
    ReturnSession(session);
  }
  SDevice::Close();
}

int32_t SCryoSMSxxx::GetPolarity(int32_t /*requested*/) { return 0; }
bool SCryoSMSxxx::ChangePolarity(int32_t& /*polarity*/) { return false; }
int32_t SCryoSMSxxx::SwitchHeater(bool /*on*/) { return 0; }
bool SCryoSMSxxx::ReadOutput(double& /*value*/, uint8_t /*unit*/) { return false; }
int32_t SCryoSMSxxx::SupplyStatus() { return 0; }

bool SCryoSMSxxx::BusOk(STextBasedInterfaceSession* session) {
  auto* gpib = dynamic_cast<SEMVISA*>(session);
  return !gpib || gpib->ThreadIberr() == 0;
}

bool SCryoSMSxxx::Exchange(const std::string& command, std::string& reply, int32_t readDelay,
                           uint8_t readMode, bool fresh) {
  reply.clear();
  STextBasedInterfaceSession* session = Session();
  if (!session) return false;
  std::unique_ptr<STextBasedInterfaceSession::SReadOptions> options;
  if (fresh) {
    options = session->NewReadOptions(false);
    options->Mode = readMode;
    options->BufferSize = kReadBufferSize;
    if (auto* visa = dynamic_cast<SNIVISA::SVISAReadOptions*>(options.get()))
      visa->Delay = readDelay;
  }
  std::vector<char> buffer(static_cast<std::size_t>(kReadBufferSize) + 1);
  std::size_t length = buffer.size();
  const bool ok = session->Query(command.c_str(), buffer.data(), length, nullptr, options.get());
  if (ok) reply.assign(buffer.data(), length);
  return ok && BusOk(session);
}

bool SCryoSMSxxx::QueryReply(int32_t kind, std::string& reply) {
  reply.clear();
  if (kind < 0 || kind >= kReplyKindCount || !Session()) return false;
  const char* command = kGetCommands[static_cast<std::size_t>(kind)];
  if (!command) return true;
  if (kind == kReplyHeaterStatus) return Exchange(command, reply, kHeaterReadDelayMs, 1, true);
  return Exchange(command, reply);
}

std::string SCryoSMSxxx::Query(int32_t kind) {
  replyValid_.store(false);
  if (!Session()) return {};
  std::string reply;
  QueryReply(kind, reply);
  replyValid_.store(true);
  return reply;
}

bool SCryoSMSxxx::ParseReply(int32_t kind, std::string_view reply, double& first, double& second) {
  if (!replyValid_.load()) return false;
  const bool ok = ParseReplyText(kind, reply, DeviceInAmps(), first, second);
  replyValid_.store(ok);
  return ok;
}

bool SCryoSMSxxx::SetParameter(int32_t kind, double& value) {
  STextBasedInterfaceSession* session = Session();
  if (!session || kind < 0 || kind >= kSetKindCount) return false;
  const SSetCommand& set = kSetCommands[static_cast<std::size_t>(kind)];
  const bool gauss = (kind == kSetMid || kind == kSetMax) && GetUnit() == kUnitG;
  const double sent = gauss ? value * kTeslaPerGauss : value;
  std::string command = set.Prefix;
  if (kind == kSetHeater)
    command += sent > 0.5 ? " ON" : " OFF";
  else if (kind == kSetDirection)
    command += sent > 0.5 ? " +" : " -";
  else
    command += " " + FormatGeneral(sent);
  if (kind == kSetDirection) return session->WriteString(command.c_str()) && BusOk(session);

  std::string reply;
  if (!Exchange(command, reply)) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "%s: no reply. %s", command.c_str(),
                     session->GetLastErrorText().c_str());
    return false;
  }
  const int32_t cls = ClassifyReply(reply);
  if (cls != kClassAnswer && cls != kClassDotted) {
    SMailBox::Printf(ServerLog, GetName(), mlNotice, "%s", reply.c_str());
    if (!QueryReply(set.ReplyKind, reply)) {
      SMailBox::Printf(ServerLog, GetName(), mlError, "%s: the setting could not be read back.",
                       command.c_str());
      return false;
    }
  }
  double first = 0.0, scratch = 0.0;
  if (!ParseReplyText(set.ReplyKind, reply, DeviceInAmps(), first, scratch)) {
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "%s: the reply '%s' does not hold the setting; it is not taken.",
                     command.c_str(), reply.c_str());
    return false;
  }
  value = gauss ? first * kGaussPerTesla : first;
  return BusOk(session);
}

bool SCryoSMSxxx::SetUnits(bool tesla) {
  bool ok = false;
  for (int attempt = 0; attempt < kUnitsAttempts && !ok; ++attempt) {
    double v = tesla ? 1.0 : 0.0;
    ok = SetParameter(kSetUnits, v);
    if (!ok) DrainReplies();
  }
  replyValid_.store(ok);
  return ok;
}

bool SCryoSMSxxx::SetPause(bool on) {
  STextBasedInterfaceSession* session = Session();
  if (!session) return false;
  std::string reply;
  const bool ok = Exchange(on ? "P1" : "P0", reply, kPauseReadDelayMs, 0, false);
  double first = 0.0, second = 0.0;
  ParseReplyText(kReplyPause, reply, DeviceInAmps(), first, second);
  return ok;
}

std::string SCryoSMSxxx::DrainReplies() {
  STextBasedInterfaceSession* session = Session();
  if (!session) return {};
  auto options = session->NewReadOptions(false);
  options->Mode = 1;
  options->BufferSize = kReadBufferSize;
  if (auto* visa = dynamic_cast<SNIVISA::SVISAReadOptions*>(options.get()))
    visa->Delay = kDrainReadDelayMs;
  std::string drained;
  int empty = 0;
  for (int reads = 0; empty < kDrainEmptyReads && reads < kDrainMaxReads; ++reads) {
    const std::string reply = session->ReadString(options.get());
    if (reply.empty()) {
      ++empty;
      continue;
    }
    drained += reply + "\n";
  }
  return drained;
}

double SCryoSMSxxx::ReadField(uint8_t unit, bool& valid) {
  std::string reply;
  double first = 0.0, second = 0.0;
  const bool amps = DeviceInAmps();
  valid =
      QueryReply(kReplyOutput, reply) && ParseReplyText(kReplyOutput, reply, amps, first, second);
  if (valid)
    lastOutput_.store(first);
  else
    first = lastOutput_.load();
  return ConvertField(amps ? kUnitA : kUnitT, first, unit);
}

int32_t SCryoSMSxxx::ClassifyReply(std::string_view reply) {
  constexpr std::size_t kShortest = 9;
  if (reply.size() < kShortest) return kClassOther;
  if (reply[2] == ':' && reply[5] == ':') return kClassAnswer;
  if (Has(reply, "........")) return kClassDotted;
  if (Has(reply, "=======>")) return kClassArrow;
  if (Has(reply, "------->")) return kClassDashed;
  return kClassOther;
}

bool SCryoSMSxxx::ParseReplyText(int32_t kind, std::string_view reply, bool amps, double& first,
                                 double& second) {
  const std::string unit = amps ? "AMPS" : "TESLA";
  const std::string unitAt = unit + " AT";
  std::string_view text;
  // Kinds whose one number lies between two keys.
  auto one = [&](std::string_view a, std::string_view b) {
    if (!Between(reply, a, b, text)) return false;
    first = LeadingValue(text);
    return true;
  };
  switch (kind) {
    case kReplyOutput:
    case kReplyOutputSign: {
      if (!Between(reply, kOutputKey, unitAt, text)) return false;
      const std::string_view number = text;
      std::string_view volts;
      if (!Between(reply, unitAt, kVoltsKey, volts)) return false;
      first = LeadingValue(number);
      if (kind == kReplyOutput)
        second = LeadingValue(volts);
      else
        second = Has(number, "-") ? -1.0 : 1.0;
      return true;
    }
    case kReplyLevel: return one("LEVEL GAUGE:", "mm");
    case kReplyMid: return one("MID SETTING:", unit);
    case kReplyMax: return one("MAX SETTING:", unit);
    case kReplyRampRate: return one("RAMP RATE:", "A/SEC");
    case kReplyFieldConstant: return one("FIELD CONSTANT:", "T/A");
    case kReplyHeaterOutput: return one("HEATER OUTPUT:", kVoltsKey);
    case kReplyVoltageLimit: return one("VOLTAGE LIMIT:", kVoltsKey);
    case kReplyRampStatus: {
      const std::string_view status = After(reply, "RAMP STATUS:");
      if (Between(status, "HOLDING ON TARGET AT", unit, text)) {
        first = 0.0;
        second = LeadingValue(text);
        return true;
      }
      if (Between(status, "RAMPING FROM", "TO", text)) {
        first = 1.0;
        second = LeadingValue(text);
        return true;
      }
      return false;
    }
    case kReplyDirection: {
      bool found = false;
      if (Has(reply, "POSITIVE")) found = (first = 1.0, true);
      if (Has(reply, "NEGATIVE")) found = (first = -1.0, true);
      return found;
    }
    case kReplyUnits: {
      bool found = false;
      if (Has(reply, "TESLA")) found = (first = 1.0, true);
      if (Has(reply, "AMPS")) found = (first = 0.0, true);
      return found;
    }
    case kReplyPause: {
      const std::string_view status = After(reply, "PAUSE STATUS:");
      bool found = false;
      if (Has(status, "ON")) found = (first = 1.0, true);
      if (Has(status, "OFF")) found = (first = -1.0, true);
      return found;
    }
    case kReplyHeaterStatus: {
      const std::string_view status = After(reply, "HEATER STATUS:");
      if (Between(status, "SWITCHED OFF AT", unit, text)) {
        first = 0.0;
        second = LeadingValue(text);
        return true;
      }
      second = 0.0;
      first = -1.0;
      bool found = false;
      if (Has(status, "ON")) found = (first = 1.0, true);
      if (Has(status, "OFF")) found = (first = 0.0, true);
      return found;
    }
    default: return false;
  }
}
