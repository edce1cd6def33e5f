/*
 * Holds the text dialogue with a Cryogenic SMS supply. Opening prepares the session, selects the
 * supply's unit, empties its output and sends the voltage limit; closing stops the sweep work and
 * pauses the supply before the link goes. Settings and readings share one path: a command is sent,
 * and its reply line is cut at fixed key words into one or two numbers. The supply works in
 * amperes or tesla as configured, so gauss values are converted on the way out and back. A
 * validity flag links a query with the parse that follows it, and the last good output stands in
 * when a reading fails.
 */
#include "drivers/field/cryo_sms.h"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

#include "core/mail_box.h"
#include "core/units.h"
#include "framework/device_interface.h"
#include "framework/text_session.h"

namespace {

constexpr const char* kCryoSmsDescription = "Cryogenic SMS 80C and 150C";
constexpr const char* kCryoSmsVersion = "0.8";
constexpr STextOpening kCryoSmsOpening = {
    .Interface = "EMVISA", .KeepState = true, .ReportOtherKind = true};
constexpr const char* kInitNote = "Controller requires at least 2.5 seconds for initialization.";

// Set commands: the command letters and the reply kind that answers them.
struct SSetCommand {
  const char* Prefix;
  int32_t ReplyKind;
};
// SetParameter indexes this table by set kind, so the rows must stay in the order of those
// constants. A row left out at the end would compile and leave a null Prefix.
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
constexpr auto kHeaterReadDelay = std::chrono::milliseconds(200);
// Waited before each read of a drain, so five empty reads take at least 125 ms and the cap of 100
// reads allows 2.5 s of pauses.
constexpr auto kDrainReadDelay = std::chrono::milliseconds(25);
// GPIB settings of the supply's session: repeat addressing, and reads that
// end at a line feed compared on all 8 bits (end of string 0x140A).
constexpr const char* kRepeatAddressing = "ibconfig=6,1";
constexpr const char* kEndOfString = "ibeos=0x140A";
// Empty reads are counted over the whole drain; text that arrives between them does not reset the
// count.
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
  // from_chars does not accept a leading plus sign, so the sign is taken off here: " +12.5 A"
  // gives 12.5.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  double v = 0.0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // Numbers out of range and the words inf and nan also give 0, so callers get a finite value.
  if (r.ec != std::errc() || !std::isfinite(v)) return 0.0;
  return negative ? -v : v;
}

// The text between the end of key a and the start of key b (searched after
// a); false when either is missing.
bool Between(std::string_view reply, std::string_view a, std::string_view b,
             std::string_view& text) {
  // The result is a view into reply and lives no longer than it does; text is left alone on
  // failure. "RAMP RATE: 0.5 A/SEC" cut at "RAMP RATE:" and "A/SEC" gives " 0.5 ".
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
    : STextDriver(name, ini, registry, kCryoSmsOpening) {
  SetDescription(kCryoSmsDescription);
  SetVersion(kCryoSmsVersion);
  SDeviceProp* field = GetProperty(kField);
  // The increment is one gauss expressed in the unit Field has now.
  field->SetIncrements(ConvertFieldSpan(kUnitG, 1.0, GetUnit()), 0.0, -7);
  FormOptions().SetCapabilities(SFieldFormOptions::kCapabilityMonitoring);
}

// Closes while this class's members still exist; inside a destructor a virtual call would not
// reach a derived class anyway.
SCryoSMSxxx::~SCryoSMSxxx() { SCryoSMSxxx::Close(); }

// A configured unit other than kUnitA counts as tesla, gauss included.
bool SCryoSMSxxx::DeviceInAmps() const { return Settings().DeviceUnit == kUnitA; }

SConfigKey* SCryoSMSxxx::DefineConfigKey(std::string_view name, std::string_view value,
                                         std::string_view help) {
  SConfigKey* key = STextDriver::DefineConfigKey(name, value, help);
  // Comes after the base class has handled the key, because DeviceInAmps reads the settings. With
  // the link closed nothing is sent; Opened selects the unit later.
  if (key && name == "Unit" && link_.IsOpen()) SetUnits(!DeviceInAmps());
  return key;
}

std::string SCryoSMSxxx::GetInfoText(int32_t kind, int32_t index) {
  std::string text = STextDriver::GetInfoText(kind, index);
  if (kind == kInfoDevice) text += std::string("\n") + kInitNote;
  return text;
}

void SCryoSMSxxx::PrepareSession(STextBasedInterfaceSession& session) {
  session.SetWriteMode(1);
  session.SetReadMode(1);
  session.SetWriteOption(0);
  session.SetReadOption(0);
  session.ApplyOptions(kRepeatAddressing);  // buses other than GPIB take no notice
  session.SetReadBufferSize(kReadBufferSize);
  session.ApplyOptions(kEndOfString);
}

bool SCryoSMSxxx::Opened(bool again) {
  PrepareSession(*link_.Session());
  // A reopened supply only gets its unit again, without the drain or the voltage limit. If it does
  // not confirm the unit, the base class's Opened is not run and the opening fails.
  if (again) return SetUnits(!DeviceInAmps()) && STextDriver::Opened(again);
  const bool tesla = !DeviceInAmps();
  // The unit is sent once before the settling wait and again after the drain, when leftover text
  // is less likely to be taken for the answer.
  SetUnits(tesla);
  PauseOrStop(settle_, StopCount());
  DrainReplies();
  SetUnits(tesla);
  if (Settings().Options & kOptionHeaterAutomatic) SwitchHeater(true);
  if (Settings().Options & kOptionPolarityAutomatic) GetPolarity(1);
  double limit = Settings().MaxVoltage;
  // SetParameter replaces limit with the figure the supply reports, so the settings then show what
  // it took; on failure they keep the configured value.
  if (SetParameter(kSetVoltageLimit, limit))
    UpdateSettings([&](SSettings& s) { s.MaxVoltage = limit; });
  ShowFieldRead();
  return STextDriver::Opened(again);
}

void SCryoSMSxxx::Close() {
  // The order matters: the sweep work ends first so that it cannot follow the pause with commands
  // of its own, and the pause needs the session that the base class then closes.
  StopSweepWork();
  if (link_.Session()) SetPause(true);
  STextDriver::Close();
}

int32_t SCryoSMSxxx::GetPolarity(int32_t /*requested*/) { return 0; }
bool SCryoSMSxxx::ChangePolarity(int32_t& /*polarity*/) { return false; }
int32_t SCryoSMSxxx::SwitchHeater(bool /*on*/) { return 0; }
bool SCryoSMSxxx::ReadOutput(double& /*value*/, uint8_t /*unit*/) { return false; }
int32_t SCryoSMSxxx::SupplyStatus() { return 0; }

bool SCryoSMSxxx::QueryReply(int32_t kind, std::string& reply) {
  reply.clear();
  // False stands for a kind out of range, no session or a failed exchange. A kind without a get
  // command gives true with an empty reply, which ParseReplyText then refuses.
  if (kind < 0 || kind >= kReplyKindCount || !link_.Session()) return false;
  const char* command = kGetCommands[static_cast<std::size_t>(kind)];
  if (!command) return true;
  std::optional<std::string> answer;
  if (kind == kReplyHeaterStatus) {
    // The supply needs a moment before it tells the heater's state.
    if (!link_.Send(command)) return false;
    // The read follows even when a stop cuts this wait short, so the answer already asked for is
    // collected instead of being left for the next exchange.
    PauseOrStop(kHeaterReadDelay, StopCount());
    answer = link_.Read(command);
  } else {
    answer = link_.Query(command);
  }
  if (!answer) return false;  // the link logged why
  reply = std::move(*answer);
  return true;
}

std::string SCryoSMSxxx::Query(int32_t kind) {
  // Cleared first, so that without a session the next ParseReply fails at once.
  replyValid_.store(false);
  if (!link_.Session()) return {};
  std::string reply;
  QueryReply(kind, reply);
  // Set even when QueryReply failed: the reply is then empty, and ParseReplyText finds no key in
  // it for any kind.
  replyValid_.store(true);
  return reply;
}

bool SCryoSMSxxx::ParseReply(int32_t kind, std::string_view reply, double& first, double& second) {
  // After one failed parse further calls fail too, until Query or a successful SetUnits raises the
  // flag again.
  if (!replyValid_.load()) return false;
  const bool ok = ParseReplyText(kind, reply, DeviceInAmps(), first, second);
  replyValid_.store(ok);
  return ok;
}

// value goes both ways: on success it becomes the setting the supply reports, in the caller's
// unit, and on failure it stays as passed.
bool SCryoSMSxxx::SetParameter(int32_t kind, double& value) {
  if (!link_.Session() || kind < 0 || kind >= kSetKindCount) return false;
  const SSetCommand& set = kSetCommands[static_cast<std::size_t>(kind)];
  // Only the two field settings are converted, and only when the unit is gauss: 5000 G is sent as
  // 0.5, and a reported 0.5 comes back as 5000.
  const bool gauss = (kind == kSetMid || kind == kSetMax) && GetUnit() == kUnitG;
  const double sent = gauss ? value * kTeslaPerGauss : value;
  std::string command = set.Prefix;
  if (kind == kSetHeater)
    command += sent > 0.5 ? " ON" : " OFF";
  else if (kind == kSetDirection)
    command += sent > 0.5 ? " +" : " -";
  else
    command += " " + FormatGeneral(sent);
  // The direction command has no reply kind; nothing is read back, and value stays as it was.
  if (kind == kSetDirection) return link_.Send(command);

  std::optional<std::string> reply = link_.Query(command);
  if (!reply) return false;  // the link logged why
  const int32_t cls = ClassifyReply(*reply);
  if (cls != kClassAnswer && cls != kClassDotted) {
    // Not the answer line: the supply is asked for the setting.
    SMailBox::Printf(ServerLog, GetName(), mlNotice, "%s", reply->c_str());
    // This second reply is not classified but goes straight to the parser. When the kind has no
    // get command it is empty, and the parse below fails.
    if (!QueryReply(set.ReplyKind, *reply)) return false;
  }
  double first = 0.0, scratch = 0.0;
  if (!ParseReplyText(set.ReplyKind, *reply, DeviceInAmps(), first, scratch)) {
    link_.Fail(command, "the reply " + STextLink::Quoted(*reply) +
                            " does not hold the setting; it is not taken");
    return false;
  }
  value = gauss ? first * kGaussPerTesla : first;
  return true;
}

bool SCryoSMSxxx::SetUnits(bool tesla) {
  bool ok = false;
  for (int attempt = 0; attempt < kUnitsAttempts && !ok; ++attempt) {
    double v = tesla ? 1.0 : 0.0;
    ok = SetParameter(kSetUnits, v);
    // Clears out a late answer to this attempt, so that the next one does not read it as its own.
    if (!ok) DrainReplies();
  }
  // Text parsed through ParseReply is refused after a failed change of unit, until the next Query.
  replyValid_.store(ok);
  return ok;
}

bool SCryoSMSxxx::SetPause(bool on) {
  // True means only that an answer came, not what pause status it holds.
  if (!link_.Session()) return false;
  // The pause status that comes back is not needed.
  return link_.Query(on ? "P1" : "P0").has_value();
}

std::string SCryoSMSxxx::DrainReplies() {
  // Not an exchange: silence ends the drain, so reads that bring nothing
  // are no failure and the session is read directly.
  if (!link_.Session()) return {};
  auto options = link_.Session()->NewReadOptions(false);
  options->Mode = 1;
  options->BufferSize = kReadBufferSize;
  std::string drained;
  int empty = 0;
  // Taken once before the loop, so a stop asked for at any moment of the drain ends it at the next
  // pause.
  const uint64_t since = StopCount();
  for (int reads = 0; empty < kDrainEmptyReads && reads < kDrainMaxReads; ++reads) {
    if (!PauseOrStop(kDrainReadDelay, since)) break;
    const std::string reply = link_.Session()->ReadString(options.get());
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
  // Read once, so that the parse and the conversion below agree on the unit even if the setting
  // changes in between.
  const bool amps = DeviceInAmps();
  valid =
      QueryReply(kReplyOutput, reply) && ParseReplyText(kReplyOutput, reply, amps, first, second);
  if (valid)
    lastOutput_.store(first);
  else
    first = lastOutput_.load();
  // lastOutput_ is kept in the supply's own unit and converted only here. After a good 2.5 T, a
  // failed read asked for in gauss returns 25000 with valid false.
  return ConvertField(amps ? kUnitA : kUnitT, first, unit);
}

int32_t SCryoSMSxxx::ClassifyReply(std::string_view reply) {
  constexpr std::size_t kShortest = 9;
  // Also keeps the two index checks below within the text.
  if (reply.size() < kShortest) return kClassOther;
  // An answer line starts in the shape of a clock time, such as "10:25:07", with colons at
  // positions 2 and 5. It is tested first, so such a line counts as an answer whatever marks
  // follow. SetParameter reads the setting from this class and the dotted one, and asks again for
  // the others.
  if (reply[2] == ':' && reply[5] == ':') return kClassAnswer;
  if (Has(reply, "........")) return kClassDotted;
  if (Has(reply, "=======>")) return kClassArrow;
  if (Has(reply, "------->")) return kClassDashed;
  return kClassOther;
}

bool SCryoSMSxxx::ParseReplyText(int32_t kind, std::string_view reply, bool amps, double& first,
                                 double& second) {
  // The reply names its unit, so amps must match what the supply is set to: a line in tesla parsed
  // with amps true finds no key and fails.
  const std::string unit = amps ? "AMPS" : "TESLA";
  const std::string unitAt = unit + " AT";
  std::string_view text;
  // Kinds whose one number lies between two keys.
  auto one = [&](std::string_view a, std::string_view b) {
    // Only first is written; second keeps the caller's value.
    if (!Between(reply, a, b, text)) return false;
    first = LeadingValue(text);
    return true;
  };
  switch (kind) {
    case kReplyOutput:
    case kReplyOutputSign: {
      // "OUTPUT: 1.25 TESLA AT 0.40 VOLTS" gives first 1.25 and second 0.40. Both parts must be
      // present before either number is written.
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
      // first tells the state and second the figure that goes with it: the held value when 0, the
      // starting value when 1. "RAMPING FROM 0.5 TO 2.0 TESLA" gives 1 and 0.5. Other states fail
      // and leave both untouched.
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
      // Each comma expression sets first and found together. If both words occur, the later test
      // wins, here NEGATIVE.
      bool found = false;
      if (Has(reply, "POSITIVE")) found = (first = 1.0, true);
      if (Has(reply, "NEGATIVE")) found = (first = -1.0, true);
      return found;
    }
    case kReplyUnits: {
      // 1 stands for tesla and 0 for amperes, the same coding SetUnits sends.
      bool found = false;
      if (Has(reply, "TESLA")) found = (first = 1.0, true);
      if (Has(reply, "AMPS")) found = (first = 0.0, true);
      return found;
    }
    case kReplyPause: {
      const std::string_view status = After(reply, "PAUSE STATUS:");
      // Off is -1 here, not 0 as for the heater status.
      bool found = false;
      if (Has(status, "ON")) found = (first = 1.0, true);
      if (Has(status, "OFF")) found = (first = -1.0, true);
      return found;
    }
    case kReplyHeaterStatus: {
      const std::string_view status = After(reply, "HEATER STATUS:");
      // Tested before the plain words, since this form also contains "OFF" and the field would be
      // lost. "SWITCHED OFF AT 1.5 TESLA" gives 0 and 1.5.
      if (Between(status, "SWITCHED OFF AT", unit, text)) {
        first = 0.0;
        second = LeadingValue(text);
        return true;
      }
      second = 0.0;
      // Unlike the other kinds, this one writes its outputs even when it fails: -1 marks a status
      // with neither word.
      first = -1.0;
      bool found = false;
      if (Has(status, "ON")) found = (first = 1.0, true);
      if (Has(status, "OFF")) found = (first = 0.0, true);
      return found;
    }
    default: return false;
  }
}
