/*
 * Turns configuration keys into an instrument driver. Each par/val pair becomes an entry of
 * definitions_, and loading makes one property per entry in the same order, so one index serves
 * both lists. Formats pass a checker when the key is defined, and only the checked copies reach
 * printf or scanf later. Loading parses the keys, builds the properties, opens the session and
 * sends the init commands before stored values go out. Commands then write or query single
 * properties through link_, and Reopen brings the instrument back to the chosen values after an
 * outage.
 */
#include "drivers/sources/easy_gpib.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/c_locale.h"
#include "core/ini_file.h"
#include "core/mail_box.h"
#include "core/text_utils.h"
#include "core/units.h"
#include "drivers/device_groups.h"
#include "framework/device_interface.h"
#include "framework/property_rows.h"
#include "framework/text_session.h"

namespace {

constexpr const char* kEasyGpibInterface = "EMVISA";
constexpr int32_t kReadAction = 1000;
constexpr int32_t kEasyGpibAccessWriteSync = 0x22;
constexpr int32_t kAccessRead = 0x01;
// Holds the bits of both modes above: 0x22 | 0x01 = 0x23.
constexpr int32_t kAccessReadWrite = 0x23;
constexpr uint8_t kAsynchronous = 1;
constexpr const char* kIgnoredKey = "xxxxxxxxx";

// The order of the fields here is the order in which DefinePar reads its seven pieces.
constexpr const char* kParHelp =
    "<name>, <unit>, [r/w/(rw)], [sel/(val)], <write command>, <request command>, <read format>";
constexpr const char* kValHelp =
    "if selection: <choice1>, <arg1>, <choice2>, <arg2>, ...\n"
    "if value: [fu min], [fu max], [fu increment], [fu min_increment]";
constexpr const char* kCommandHelp = "<GPIB command or many>";

// The words of the keys, in the order they are recognised.
enum class SKeyWord { kPar, kVal, kDeinit, kInit, kReset, kNone };
// "deinit" has to stand before "init": the word is searched for anywhere in the key, so "deinit0"
// would otherwise match "init" and land in the wrong list.
constexpr std::pair<const char*, SKeyWord> kWords[] = {
    {"par", SKeyWord::kPar},   {"val", SKeyWord::kVal},     {"deinit", SKeyWord::kDeinit},
    {"init", SKeyWord::kInit}, {"reset", SKeyWord::kReset},
};

// The number after the word, limited to 0..100.
std::size_t KeyNumber(std::string_view name, std::size_t after) {
  // Reads digits up to the first other character: "par12" gives 12, and a bare "par" gives 0.
  long long n = 0;
  for (std::size_t i = after; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]));
       ++i) {
    n = n * 10 + (name[i] - '0');
    // Limiting inside the loop keeps a long run of digits from overflowing: "5000" goes 5, 50, 100
    // (from 500), 100 (from 1000). It also bounds the lists that Entry grows to 101 elements.
    if (n > SEasyGPIB::kMaxIndex) n = SEasyGPIB::kMaxIndex;
  }
  return static_cast<std::size_t>(n);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, so bytes above 127 go through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Gives element n, growing the list with default elements when it is shorter, so keys may arrive
// in any order and gaps stay empty. The reference is good only until the list grows again.
template <class T>
T& Entry(std::vector<T>& list, std::size_t n) {
  if (list.size() <= n) list.resize(n + 1);
  return list[n];
}

}  // namespace

// ---------------------------------------------------------------- formats

namespace {
// strchr finds the terminator too: a NUL would pass for a flag or a
// conversion and then end the format early in the C library.
bool OneOf(const char* set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

// Copies the digits at i (at most kMaxDigits of them) to out.
bool Digits(std::string_view f, std::size_t& i, std::string& out) {
  constexpr int kMaxDigits = 3;
  int n = 0;
  while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
    // A fourth digit refuses the whole format, so widths and precisions end at 999. No digits at
    // all is fine, since both are optional.
    if (++n > kMaxDigits) return false;
    out += f[i++];
  }
  return true;
}
}  // namespace

// Rebuilds the format piece by piece and returns nothing at the first element it does not know.
// "VOLT %8.3f" passes for a value and "FUNC %s" for a selection. "%n" is refused as a conversion,
// and "%*f" because '*' would take a second argument that is never passed.
std::string SEasyGPIB::CheckWriteFormat(std::string_view f, bool selection) {
  if (f.find('\0') != std::string_view::npos) return {};
  std::string out;
  int conversions = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    out += f[i];
    if (f[i] != '%') continue;
    if (++i >= f.size()) return {};  // a lone trailing '%'
    // "%%" prints a percent sign and uses no argument, so it is copied without being counted.
    if (f[i] == '%') {
      out += '%';
      continue;
    }
    while (i < f.size() && OneOf("-+ #0", f[i])) out += f[i++];
    // Widths and precisions the C library can hold in an int.
    if (!Digits(f, i, out)) return {};
    if (i < f.size() && f[i] == '.') {
      out += f[i++];
      if (!Digits(f, i, out)) return {};
    }
    // printf treats "%lf" like "%f", so the 'l' is kept for a value. Before 's' it would ask for
    // wide characters, so a selection refuses it.
    if (!selection && i < f.size() && f[i] == 'l') out += f[i++];
    if (i >= f.size()) return {};
    const char c = f[i];
    if (selection ? c != 's' : !OneOf("eEfFgG", c)) return {};
    out += c;
    ++conversions;
  }
  // The callers pass a single argument: two conversions would read one that is not there, and none
  // would send the same text for every value.
  return conversions == 1 ? out : std::string();
}

// Rewrites each accepted conversion for a double target: "%f" and "%lf" both come out as "%lf",
// "%5f" as "%5lf". Suppression with '*' is refused, because such a conversion stores nothing.
std::string SEasyGPIB::CheckReadFormat(std::string_view f) {
  if (f.find('\0') != std::string_view::npos) return {};
  std::string out;
  int conversions = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    out += f[i];
    if (f[i] != '%') continue;
    if (++i >= f.size()) return {};
    if (f[i] == '%') {
      out += '%';
      continue;
    }
    if (!Digits(f, i, out)) return {};
    // The user's own 'l' is skipped here, since one is added below in any case; copying it too
    // would give "ll".
    if (i < f.size() && f[i] == 'l') ++i;
    if (i >= f.size() || !OneOf("efgEGa", f[i])) return {};
    // Always into a double.
    out += 'l';
    out += f[i];
    ++conversions;
  }
  // ScanNumber passes the address of one double, so exactly one conversion may store.
  return conversions == 1 ? out : std::string();
}

// The formats below are checked by CheckWriteFormat / CheckReadFormat: one
// conversion of the kind the argument has, nothing that writes memory.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string SEasyGPIB::FormatValue(const std::string& safe, double value) {
  if (safe.empty()) return {};
  // One byte more than the longest command, for the terminator; snprintf cuts longer text at 128
  // characters.
  char buffer[kCommandLength + 1];
  // Keeps the decimal point a '.' whatever the user's locale: "VOLT %.2f" with 1.5 gives "VOLT
  // 1.50", not "VOLT 1,50". It must be in place before the formatting.
  const SCLocaleScope cLocale;
  std::snprintf(buffer, sizeof buffer, safe.c_str(), value);
  return buffer;
}

std::string SEasyGPIB::FormatText(const std::string& safe, const std::string& text) {
  if (safe.empty()) return {};
  char buffer[kCommandLength + 1];
  // The argument text is data, not a format, so a '%' inside it is sent as it stands.
  std::snprintf(buffer, sizeof buffer, safe.c_str(), text.c_str());
  return buffer;
}

double SEasyGPIB::ScanReply(const std::string& safe, const std::string& reply) {
  // Unlike ScanNumber, an empty format here gives 0 and does not try the reply as a plain number.
  if (safe.empty()) return 0;
  return ScanNumber(safe, reply).value_or(0);
}

std::optional<double> SEasyGPIB::ScanNumber(const std::string& safe, std::string_view reply) {
  if (safe.empty()) return STextLink::ParseNumber(reply);
  double value = 0;
  const SCLocaleScope cLocale;
  // sscanf needs a terminated string, hence the copy. It returns 1 only when the number was
  // stored: "VOLT %lf" reads 1.25 from "VOLT 1.25" and gives none for "CURR 1.25". Text of the
  // format after the conversion is not verified by this count.
  if (std::sscanf(std::string(reply).c_str(), safe.c_str(), &value) != 1) return std::nullopt;
  return value;
}
#pragma GCC diagnostic pop

// ---------------------------------------------------------------- device

SEasyGPIB::SEasyGPIB(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SDevice(name, ini, registry) {
  SetDescription("Universal GPIB Device");
  SetVersion("0.8");
  InterfaceModules().emplace_back(kEasyGpibInterface);
}

SEasyGPIB::~SEasyGPIB() { SEasyGPIB::Close(); }

// Recognises the word in the lowercased key, stores the value under its number and registers the
// key under its original name. For par and val the registered text is the one rebuilt from what
// was parsed, so defaults and ignored pieces show. Keys without a known word are left to the
// session.
SConfigKey* SEasyGPIB::DefineConfigKey(std::string_view name, std::string_view value,
                                       std::string_view /*help*/) {
  if (name == kIgnoredKey) return nullptr;
  const std::string lower = Lower(name);
  for (const auto& [word, kind] : kWords) {
    const std::size_t at = lower.find(word);
    if (at == std::string::npos) continue;
    const std::size_t n = KeyNumber(lower, at + std::strlen(word));
    switch (kind) {
      case SKeyWord::kPar: return SDevice::DefineConfigKey(name, DefinePar(n, value), kParHelp);
      case SKeyWord::kVal: return SDevice::DefineConfigKey(name, DefineVal(n, value), kValHelp);
      case SKeyWord::kDeinit:
        Entry(deinit_, n) = value;
        return SDevice::DefineConfigKey(name, value, kCommandHelp);
      case SKeyWord::kInit:
        Entry(init_, n) = value;
        return SDevice::DefineConfigKey(name, value, kCommandHelp);
      case SKeyWord::kReset:
        Entry(reset_, n) = value;
        return SDevice::DefineConfigKey(name, value, kCommandHelp);
      case SKeyWord::kNone: break;
    }
  }
  return DefineSessionKey(session_, name, value);
}

// Fills entry n from the seven comma-separated pieces. Access is read and write unless the piece
// is exactly "r" or "w", and the kind is a value unless it is exactly "sel".
std::string SEasyGPIB::DefinePar(std::size_t n, std::string_view value) {
  std::vector<std::string> piece;
  SplitList(value, piece, 7, ",", "\\");
  SEasyGPIBProp& p = Entry(definitions_, n);
  // Starts from a blank entry, which also drops choices, limits and checked formats of an earlier
  // definition. A val key for the same number therefore has to come after its par key.
  p = SEasyGPIBProp{};
  p.Name = piece[0];
  p.Unit = piece[1];
  const std::string access(Trim(piece[2]));
  p.Access = access == "w"   ? kEasyGpibAccessWriteSync
             : access == "r" ? kAccessRead
                             : kAccessReadWrite;
  p.Kind = Trim(piece[3]) == "sel" ? kKindSelection : 0;
  p.WriteCommand = piece[4];
  p.RequestCommand = piece[5];
  p.ReadFormat = piece[6];
  CheckFormats(p, n);
  const std::string rw = std::string((p.Access & kAccessRead) ? "r" : "") +
                         ((p.Access & SPropImage::kAccessWrite) ? "w" : "");
  return p.Name + "," + p.Unit + "," + rw + "," + (p.Kind ? "sel" : "val") + "," + p.WriteCommand +
         "," + p.RequestCommand + "," + p.ReadFormat;
}

// Keeps the user's text for display and the accepted copy for use. An empty format is no error and
// is not logged; a refused one leaves its checked copy empty, which later blocks the write or the
// read.
void SEasyGPIB::CheckFormats(SEasyGPIBProp& p, std::size_t n) {
  if (!p.WriteCommand.empty()) {
    p.SafeWrite = CheckWriteFormat(p.WriteCommand, p.Kind == kKindSelection);
    if (p.SafeWrite.empty())
      SMailBox::Printf(ServerLog, GetName(), mlError,
                       "par%zu: the write command '%s' is refused; it needs exactly one %s.", n,
                       p.WriteCommand.c_str(),
                       p.Kind == kKindSelection ? "%s" : "of %e %f %g (%E %F %G)");
  }
  if (!p.ReadFormat.empty()) {
    p.SafeRead = CheckReadFormat(p.ReadFormat);
    if (p.SafeRead.empty())
      SMailBox::Printf(ServerLog, GetName(), mlError,
                       "par%zu: the read format '%s' is refused; it needs exactly one of %%e %%f "
                       "%%g %%E %%G %%a.",
                       n, p.ReadFormat.c_str());
  }
}

// Reads the value according to the kind and unit that the par key set, so that key must have been
// handled first. For a selection, "Low,1,High" has three pieces and gives only the pair Low/1.
std::string SEasyGPIB::DefineVal(std::size_t n, std::string_view value) {
  std::vector<std::string> piece;
  const auto found = static_cast<std::size_t>(SplitList(value, piece, 4, ",", "\\"));
  SEasyGPIBProp& p = Entry(definitions_, n);
  if (p.Kind == kKindSelection) {
    std::string text;
    // Only whole pairs of what the text holds, not the padding.
    for (std::size_t i = 0; i + 1 < found && i + 1 < piece.size(); i += 2) {
      p.Choices.push_back(piece[i]);
      p.Arguments.push_back(piece[i + 1]);
      if (!text.empty()) text += ",";
      text += piece[i] + "," + piece[i + 1];
    }
    return text;
  }
  // A piece that does not parse falls back to 0 for both limits and the smallest increment, and to
  // 1 for the increment.
  p.Minimum = static_cast<double>(ParseValueWithUnitOr(piece[0], p.Unit, 0));
  p.Maximum = static_cast<double>(ParseValueWithUnitOr(piece[1], p.Unit, 0));
  p.Increment = static_cast<double>(ParseValueWithUnitOr(piece[2], p.Unit, 1));
  p.MinIncrement = static_cast<double>(ParseValueWithUnitOr(piece[3], p.Unit, 0));
  std::string text;
  for (double v : {p.Minimum, p.Maximum, p.Increment, p.MinIncrement}) {
    if (!text.empty()) text += ",";
    text += FormatWithPrefix(v, p.Unit, 1, -3, true);
  }
  return text;
}

std::string SEasyGPIB::GetInfoText(int32_t kind, int32_t index) {
  std::string text = SDevice::GetInfoText(kind, index) + "\n";
  if (kind == kInfoDevice) {
    text +=
        "Property definition convention\n"
        "par[n0] = <name>, <unit>, [r/w/(rw)], [sel/(val)], <write command>, <request command>, "
        "<read format>\n"
        "if selection: val[n0]  = <choice1>, <arg1>, <choice2>, <arg2>, ...\n"
        "if value    : val[n0]  = [fu min], [fu max], [fu increment], [fu min_increment]\n"
        "\n"
        "init[n0] = <GPIB command>\n"
        "deinit[n0] = <GPIB command>\n"
        "reset[n0] = <GPIB command>\n"
        "See help for the wildcards information";
  } else if (kind == kInfoProperty && index >= 0 &&
             static_cast<std::size_t>(index) < definitions_.size()) {
    const SEasyGPIBProp& p = definitions_[static_cast<std::size_t>(index)];
    // Shows the texts as configured, so a refused format can still be looked up here.
    text += "\nWrite:    " + p.WriteCommand + "\nQuery:    " + p.RequestCommand +
            "\nRead format: " + p.ReadFormat + "\n";
  }
  return text;
}

bool SEasyGPIB::SendAll(const std::vector<std::string>& commands) {
  return link_.SendAll(commands);
}

// Without an open session neither the reset commands nor the base reset run. A reset command that
// fails does not hold back the base reset.
void SEasyGPIB::ResetToIdle() {
  if (!session_ || !session_->IsOpen()) return;
  SendAll(reset_);
  SDevice::ResetToIdle();
}

void SEasyGPIB::LoadSettings(SIniFileEx* ini) {
  // The device counts as failed until the opening commands have gone through; an early return
  // below leaves this state standing.
  SetState(kStateCommError);
  CloseHeldSession(session_);
  definitions_.clear();
  // Numbers count up from 0 and the first missing one ends the list: with par0, par1 and par3, the
  // last is not read. The partner key is read straight after its par key, as DefineVal needs.
  const auto read = [&](const char* word, const char* other) {
    for (int n = 0; ini && ini->ValueExists(GetName(), word + std::to_string(n)); ++n) {
      ReadConfigKey(ini, word + std::to_string(n), "");
      if (other) ReadConfigKey(ini, other + std::to_string(n), "");
    }
  };
  read("par", "val");
  init_.clear();
  read("init", nullptr);
  deinit_.clear();
  read("deinit", nullptr);
  reset_.clear();
  read("reset", nullptr);
  // Properties are rebuilt in the order of definitions_, one for each entry. DoCommand, ReadValue
  // and SendValue use the same index in both, so no entry may be skipped here.
  ClearProperties();
  for (const SEasyGPIBProp& p : definitions_) {
    SDeviceProp* prop = AddProperty(kGroup, p.Name, p.Unit, p.Access);
    prop->SetFlagWord(p.Kind);
    if (p.Kind == kKindSelection) {
      for (const std::string& c : p.Choices) prop->AddListItem(c);
    } else {
      prop->SetRange(p.Minimum, p.Maximum, true);
      prop->SetIncrements(p.Increment, p.MinIncrement, -1);
    }
  }
  session_ = OpenTextSession(kEasyGpibInterface, ini, kAsynchronous, kOpenKeepState);
  link_.SetSession(session_);
  setUp_.store(false);
  HoldStoredSettings(nullptr);
  if (!session_ || !session_->IsOpen() || !SendAll(init_)) {
    // The reopen that brings it back sends what the user stored.
    if (session_) HoldStoredSettings(ini);
    return;
  }
  // Set only after every init command was taken; Reopen tells from it whether the stored settings
  // still have to be sent.
  setUp_.store(true);
  SetState(kStateIdle);
  // What the lab stored goes to the instrument as with every other driver.
  SDevice::LoadSettings(ini);
}

// Opens the link, repeats the init commands and then restores values. The failure count is taken
// first, so an error during the restoring makes the whole reopen fail.
bool SEasyGPIB::Reopen() {
  const uint64_t failures = link_.Failures();
  if (!link_.Reopen() || !SendAll(init_)) return false;
  SetState(kStateIdle);
  // The exchange reads the old flag and sets it in one step. False means no opening had succeeded
  // yet, so the settings held at loading go out now; the next reopen takes the other branch.
  if (!setUp_.exchange(true)) {
    LoadHeldSettings();
  } else {
    // Back from an outage: what the user chose goes to it again.
    for (int32_t i = 0; i < GetPropCount(); ++i)
      if (GetProperty(i)->IsChosen()) SendValue(i, GetProperty(i)->GetValue());
  }
  return GetState() == kStateIdle && link_.Failures() == failures;
}

void SEasyGPIB::Close() {
  // The deinit commands need the open session, so they go first. The link then lets go of the
  // session before it is closed and keeps no pointer to it.
  if (session_ && session_->IsOpen()) SendAll(deinit_);
  link_.SetSession(nullptr);
  CloseHeldSession(session_);
  SDevice::Close();
}

void SEasyGPIB::DoCommand(SInputCommand& command, bool discard) {
  // Marked done before any test, so a command that is ignored below is finished as well.
  command.Done = 1;
  if (!session_) return;
  if (command.Code == GetDataCommand) {
    // The run's data request: every property read as a signal is asked now.
    if (discard) return;
    for (int32_t i = 0; i < GetPropCount(); ++i)
      if (GetProperty(i)->readActive) ReadValue(i);
    return;
  }
  // The code is a property index and comes from outside, while ReadValue and SendValue index
  // definitions_ unchecked; this is the test they rely on.
  if (command.Code < 0 || static_cast<std::size_t>(command.Code) >= definitions_.size() ||
      !GetProperty(command.Code))
    return;
  if (command.Action == kReadAction) {
    ReadValue(command.Code);
    return;
  }
  SendValue(command.Code, command.Value);
}

std::string SEasyGPIB::ReadRefusal(int32_t index) const {
  std::string refusal = SDevice::ReadRefusal(index);
  if (!refusal.empty() || index < 0 || static_cast<std::size_t>(index) >= definitions_.size())
    return refusal;
  // Applies the same two conditions as ReadValue, so that a scan is refused with a reason where
  // ReadValue would quietly return.
  const SEasyGPIBProp& p = definitions_[static_cast<std::size_t>(index)];
  const std::string name = "'" + p.Name + "@" + GetName() + "' cannot be read at a point: ";
  if (p.RequestCommand.empty()) return name + "it has no request command.";
  if (p.SafeRead.empty() && !p.ReadFormat.empty()) return name + "its read format was refused.";
  return {};
}

void SEasyGPIB::ReadValue(int32_t index) {
  const SEasyGPIBProp& p = definitions_[static_cast<std::size_t>(index)];
  // Two cases leave SafeRead empty: without any read format the reply is taken as a plain number,
  // but with a refused one nothing is asked.
  if (p.RequestCommand.empty() || (p.SafeRead.empty() && !p.ReadFormat.empty())) return;
  // An unreadable reply fails the point; it is never streamed as a value.
  const std::optional<double> value = link_.QueryNumber(
      p.RequestCommand, [&p](std::string_view reply) { return ScanNumber(p.SafeRead, reply); });
  if (!value) return;
  double v = *value;
  StreamArray(index, 0, &v, 1, 1, 1.0);
}

// Builds the command from the checked format and sends it. The property changes only after the
// send succeeded, so a failure leaves the previous value on show.
bool SEasyGPIB::SendValue(int32_t index, double value) {
  const SEasyGPIBProp& p = definitions_[static_cast<std::size_t>(index)];
  SDeviceProp* prop = GetProperty(index);
  if (p.SafeWrite.empty() || !prop) return false;
  double shown = value;
  std::string text;
  if (p.Kind == kKindSelection) {
    if (p.Arguments.empty()) return false;
    // Rounds to the nearest index, halves upwards: 1.4 gives 1 and 1.5 gives 2. With three
    // arguments, 7, -1 or NaN fail the range test and fall back to the first choice.
    const double rounded = std::floor(value + 0.5);
    std::size_t item = 0;
    if (rounded >= 0 && rounded < static_cast<double>(p.Arguments.size()))
      item = static_cast<std::size_t>(rounded);
    // The index actually used is shown, not the raw request: 1.4 is stored as 1.
    shown = static_cast<double>(item);
    text = FormatText(p.SafeWrite, p.Arguments[item]);
  } else {
    text = FormatValue(p.SafeWrite, value);
  }
  // The property shows what the instrument was given.
  if (!link_.Send(text)) {
    LogValueKept(link_, *prop);
    return false;
  }
  prop->SetValue(shown);
  // Reopen sends only properties marked here, so values the user never set are not forced on the
  // instrument.
  prop->MarkChosen();
  return true;
}
