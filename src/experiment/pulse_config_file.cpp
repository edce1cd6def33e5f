// The ".cfp" file of a pulse configuration.
#include "experiment/pulse_config.h"

#include "core/ini_file.h"
#include "core/mail_box.h"
#include "core/text_utils.h"
#include "core/units.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

namespace {

// Converts a pulse configuration to and from an ini file with a "general" section, one section for
// each command and one "command/pattern" section for each pattern. Loading goes down that tree and
// carries a running count of states, so that one pattern over the bound ends the whole read. It
// fills a fresh configuration, which replaces the current one only when everything was read.
// Saving walks the same tree and writes the keys that loading looks for. Channel settings lie in
// comma-separated lists in which entry i belongs to channel i, so empty entries must keep their
// place.
constexpr const char* kPulseConfigFileSource = "SPulseConfig";
constexpr const char* kCommandSource = "SPulseCommand";

// Per-channel lists are comma separated: hardware texts and values with a
// unit hold blanks. Calls f(entry, last) for each entry, blanks trimmed,
// until f returns false; a value of blanks only has none.
template <class F>
void ForEachEntry(std::string_view value, F&& f) {
  // Without this exit a blank value would still give one empty entry, and a pattern without a
  // "channels" key would get a channel.
  if (Trim(value, " ").empty()) return;
  for (;;) {
    const auto comma = value.find(',');
    const bool last = comma == std::string_view::npos;
    // With no comma left, substr(0, npos) takes the whole rest. "1,0," gives "1", "0" and then ""
    // with last set, so a trailing comma yields an empty last entry.
    if (!f(Trim(value.substr(0, comma), " "), last) || last) return;
    value.remove_prefix(comma + 1);
  }
}

// Copies the entries, since ForEachEntry hands out views into the text; the list may outlive the
// value it was cut from.
std::vector<std::string> SplitCommas(const std::string& value) {
  std::vector<std::string> out;
  ForEachEntry(value, [&out](std::string_view entry, bool) {
    out.emplace_back(entry);
    return true;
  });
  return out;
}

// Lists may be shorter than the channel count; what they lack reads as empty text.
std::string Entry(const std::vector<std::string>& list, std::size_t i) {
  return i < list.size() ? list[i] : std::string();
}

// Empty entries count as missing ones: "1us,,3us" read for four channels parses entries 1 and 3
// and gives def for channels 2 and 4.
long double EntryValue(const std::vector<std::string>& list, std::size_t i, const char* unit,
                       long double def) {
  // A list shorter than the channels is common: no parse (and no exception
  // thrown) for each entry it lacks.
  if (i >= list.size() || list[i].empty()) return def;
  return ParseValueWithUnitOr(list[i], unit, def);
}

// "1" and "2.7" set the flag; "0.5", "0" and plain words do not. Text after a leading number is
// not looked at.
bool EntryFlag(const std::vector<std::string>& list, std::size_t i) {
  const std::string e = Entry(list, i);
  if (e.empty()) return false;
  // A number that truncates to a non-zero integer sets the flag.
  double v = 0;
  const auto res = std::from_chars(e.data(), e.data() + e.size(), v);
  // from_chars also accepts "inf" and "nan", and both would pass the non-zero test below.
  if (res.ec != std::errc() || !std::isfinite(v)) return false;
  return std::trunc(v) != 0;
}

// Times are narrowed to double here, so the file holds no more than double precision even for long
// double fields.
std::string Time(long double v, int mode, int digits) {
  return FormatWithPrefix(static_cast<double>(v), "s", mode, digits, true);
}

const char* BoolText(bool v) { return v ? "1" : "0"; }

}  // namespace

// The channels are built before the states because their number is one factor of the product
// weighed against the bound. After a false return the fields read so far stay set, so the caller
// has to discard the object, as SPulseConfig::Load does.
bool SPattern::Load(SIniFileEx& ini, const std::string& section, std::uint64_t others) {
  // "Cmd/Pat" gives the command "Cmd" and the pattern "Pat"; the split is at the last "/", and
  // without one the command stays empty.
  const auto slash = section.rfind('/');
  const std::string commandName = slash == std::string::npos ? std::string() : section.substr(0, slash);
  name = slash == std::string::npos ? section : section.substr(slash + 1);

  movable = IniReadBool(ini, section, "movable", false) ? 1 : 0;
  tail = IniReadValueWithUnit(ini, section, "tail", 0, "s");
  offset = IniReadValueWithUnit(ini, section, "offset", 0, "s");
  tailMin = IniReadValueWithUnit(ini, section, "tailmin", 0, "s");
  offsetMin = IniReadValueWithUnit(ini, section, "offsetmin", 0, "s");
  tailMax = IniReadValueWithUnit(ini, section, "tailmax", 0, "s");
  offsetMax = IniReadValueWithUnit(ini, section, "offsetmax", 0, "s");

  const auto list = [&](const char* key) { return SplitCommas(IniReadString(ini, section, key, "")); };
  const auto hard = list("channels");
  const auto leads = list("leads");
  const auto trails = list("trails");
  const auto types = list("type");
  const auto lengths = list("length");
  const auto spaces = list("connectspace");
  const auto duties = list("dutycycle");
  const auto maxLengths = list("maxlength");
  const auto polarity = list("polarity");
  const auto fit = list("fit");
  const auto protect = list("protect");

  // "type" names every channel, so a lone channel without a hardware text
  // (an empty "channels" value) is not lost.
  const std::size_t count = std::max(hard.size(), types.size());
  channels.clear();
  channels.reserve(count);
  // With three "channels" entries and two "type" entries three channels are made; the third gets
  // its mode from an empty text.
  for (std::size_t i = 0; i < count; ++i) {
    SVirtChannel ch;
    // The path counts channels from 1, the form SPulseConfig::FindChannel takes, while the level
    // keys count from 0: the first channel is "1@Pat@Cmd", but its levels are under "ch0".
    ch.path = std::to_string(i + 1) + "@" + name + "@" + commandName;
    // The flag lines below only set bits, so they need a cleared start.
    ch.flags = 0;
    ch.lead = EntryValue(leads, i, "s", 0);
    ch.trail = EntryValue(trails, i, "s", 0);
    ch.mode = SVirtChannel::TextToMode(Entry(types, i));
    ch.maxDutyCycle = static_cast<double>(EntryValue(duties, i, "%", 100));
    ch.maxLength = EntryValue(maxLengths, i, "s", 1);
    ch.length = EntryValue(lengths, i, "s", 0);
    ch.connectSpace = EntryValue(spaces, i, "s", 1);
    if (EntryFlag(polarity, i)) ch.flags |= vcPolarity;
    if (EntryFlag(fit, i)) ch.flags |= vcFit;
    if (EntryFlag(protect, i)) ch.flags |= vcProtect;
    ch.ParseHardChannels(Entry(hard, i));
    channels.push_back(std::move(ch));
  }

  // Read wider than int: a huge count is bounded, and then weighed.
  long long n = 1;
  ParseInteger(IniReadString(ini, section, "selnumber", ""), n);
  // Zero and negative counts become 1. A count of 5000000 becomes 1048576, which even on one
  // channel is above the 262144 cells of kMaxStateCells; without channels the product is 0 and
  // this clamp alone limits the count.
  n = std::clamp<long long>(n, 1, kMaxStateCount);
  // Refused before any state is made.
  if (!StateCellsFitBeside(others, static_cast<std::uint64_t>(n), channels.size(),
                           "the file is refused"))
    return false;
  stateCount = static_cast<std::uint32_t>(n);
  defaultState = ini.ReadInteger(section, "default", 0);
  // Has no key of its own: a channel value starting with "$" sets it in the loop below.
  bitSelection = 0;

  for (std::size_t i = 0; i < channels.size(); ++i) {
    auto& states = channels[i].states;
    // States the value does not reach stay false.
    states.assign(stateCount, false);
    const std::string value = IniReadString(ini, section, "ch" + std::to_string(i), "");
    if (!value.empty() && value.front() == '$') {
      // One such channel switches the whole pattern, and Save then writes "$" for each channel.
      bitSelection = 1;
      continue;
    }
    // Read in place: a value may hold a level for each of many states.
    bool previous = false;
    std::size_t s = 0;
    // With four states "1,0,+," gives 1, 0, 1, 1, the last one repeated, while "1," gives 1, 1, 0,
    // 0. An empty entry in the middle is low. Entries beyond the state count end the walk.
    ForEachEntry(value, [&](std::string_view entry, bool last) {
      if (s >= states.size()) return false;
      bool level = false;
      if (entry.empty() && last && s > 0)
        level = previous;  // "1," repeats the last level once
      else
        level = !entry.empty() && (entry.front() == '1' || entry.front() == '+');
      states[s++] = level;
      previous = level;
      return true;
    });
  }
  // What was read is the new baseline; marks left here would put the pattern into the next
  // changed-only block.
  ClearChanges();
  return true;
}

void SPattern::Save(SIniFileEx& ini, const std::string& commandName, int significantDigit) const {
  const std::string section = commandName + "/" + name;
  IniWriteString(ini, section, "movable", BoolText(movable != 0));
  // Tails and offsets go even for fixed patterns, so that a save and a load
  // give back the same configuration.
  IniWriteValueWithUnit(ini, section, "tail", significantDigit, tail, "s");
  IniWriteValueWithUnit(ini, section, "offset", significantDigit, offset, "s");
  IniWriteValueWithUnit(ini, section, "tailmin", significantDigit, tailMin, "s");
  IniWriteValueWithUnit(ini, section, "offsetmin", significantDigit, offsetMin, "s");
  IniWriteValueWithUnit(ini, section, "tailmax", significantDigit, tailMax, "s");
  IniWriteValueWithUnit(ini, section, "offsetmax", significantDigit, offsetMax, "s");

  // An empty text still gets its comma, so later channels keep their position: "A", "" and "B"
  // become "A,,B". Without channels the value is empty, which Load reads as no entry.
  const auto join = [&](const char* key, auto&& text) {
    std::string out;
    for (std::size_t i = 0; i < channels.size(); ++i) {
      if (i) out += ',';
      out += text(channels[i]);
    }
    IniWriteString(ini, section, key, out);
  };
  join("channels", [](const SVirtChannel& c) { return c.hardText; });
  join("leads", [&](const SVirtChannel& c) { return Time(c.lead, -3, significantDigit); });
  join("trails", [&](const SVirtChannel& c) { return Time(c.trail, -3, significantDigit); });
  join("type", [](const SVirtChannel& c) { return c.GetModeText(); });
  join("length", [&](const SVirtChannel& c) { return Time(c.length, -4, significantDigit); });
  join("connectspace",
       [&](const SVirtChannel& c) { return Time(c.connectSpace, -3, significantDigit); });
  // The duty cycle does not follow significantDigit; that setting reaches the times only.
  join("dutycycle", [](const SVirtChannel& c) {
    return FormatWithPrefix(c.maxDutyCycle, "%", 2, -1, true);
  });
  join("maxlength", [&](const SVirtChannel& c) { return Time(c.maxLength, -3, significantDigit); });
  // The masked bit turns into a bool in the call, so "1" is written whichever bit the mask uses.
  join("polarity", [](const SVirtChannel& c) { return std::string(BoolText(c.flags & vcPolarity)); });
  join("fit", [](const SVirtChannel& c) { return std::string(BoolText(c.flags & vcFit)); });
  join("protect", [](const SVirtChannel& c) { return std::string(BoolText(c.flags & vcProtect)); });
  IniWriteString(ini, section, "selnumber", std::to_string(stateCount));
  IniWriteString(ini, section, "default", std::to_string(defaultState));
  for (std::size_t i = 0; i < channels.size(); ++i) {
    std::string levels;
    if (bitSelection) {
      levels = "$";
    } else {
      // Each state is written out, so reading back does not lean on the trailing-comma repeat.
      for (std::size_t s = 0; s < channels[i].states.size(); ++s) {
        if (s) levels += ',';
        levels += channels[i].states[s] ? '1' : '0';
      }
    }
    IniWriteString(ini, section, "ch" + std::to_string(i), levels);
  }
}

bool SPulseCommand::Load(SIniFileEx& ini, const std::string& commandName, std::uint64_t& held) {
  name = commandName;
  patterns.clear();
  std::vector<std::string> names;
  IniReadListDefault(ini, names, commandName, "", "arguments");
  // An empty name would add a nameless pattern read from the section "command/".
  names.erase(std::remove(names.begin(), names.end(), std::string()), names.end());
  if (names.empty()) {
    // Logged under the command's own source, as the command's other messages.
    SMailBox::Print(ServerLog, kCommandSource, mlWarning, "Empty arguments list in " + commandName + " command.");
    // Not a refusal: the command stays, without patterns, and the read goes on. ClearChanges is
    // skipped here, but ReadFile clears the whole tree at its end.
    return true;
  }
  SNameIndex index;
  // For a name without "/", npos + 1 wraps to 0 and the whole name is kept. Two entries with the
  // same last part count as duplicates, and the section of the second is not read.
  for (const auto& n : names) {
    // The pattern is named by its section's part after the last "/".
    if (!AddPattern(n.substr(n.rfind('/') + 1), &index)) continue;
    if (!patterns.back().Load(ini, commandName + "/" + n, held)) return false;
    // Added only after the pattern has passed, since Load expects the states of the others: 2
    // channels of 100 states add 200 for the next pattern.
    held += patterns.back().StateCells();
  }
  ClearChanges();
  return true;
}

void SPulseCommand::Save(SIniFileEx& ini, int significantDigit) const {
  std::string arguments;
  // Names are separated by blanks; an empty name after the last blank would be dropped on loading.
  for (const auto& p : patterns) arguments += p.name + " ";
  IniWriteString(ini, name, "arguments", arguments);
  for (const auto& p : patterns) p.Save(ini, name, significantDigit);
}

void SPulseConfig::Load(const std::string& directory, const std::string& file) {
  const std::string path = JoinPath(directory, file);
  // ReadFile sets fields before it can fail, so it works on a separate object. The final move
  // assigns the SPulseConfig part only; members of a derived class are left alone.
  SPulseConfig next;
  if (!next.ReadFile(path, file)) {
    SMailBox::Print(ServerLog, kPulseConfigFileSource, mlError,
                    "Pulse configuration file '" + path +
                        "' is refused; the configuration loaded before is kept.");
    return;
  }
  *this = std::move(next);
}

bool SPulseConfig::ReadFile(const std::string& path, const std::string& file) {
  SIniFileEx ini(path);
  const std::string g = "general";

  // Values below -12 are raised to -12; larger ones pass unchanged.
  significantDigit = std::max(ini.ReadInteger(g, "SignificantDigit", kDefaultSignificantDigit), -12);
  std::vector<std::string> names;
  IniReadListDefault(ini, names, g, "", "commands");
  name = IniReadString(ini, g, "name", "");
  dwellTime = IniReadValueWithUnit(ini, g, "DwellTime", 1e-9, "s");
  // Written as a negated comparison so that NaN is caught along with zero and negative values.
  if (!(dwellTime > 0)) dwellTime = 1e-9L;
  keepDwellTime = IniReadBool(ini, g, "KeepDwellTime", false) ? 1 : 0;
  // Needs the corrected dwell time from above: with 1e-9 s the default is 1000 * 1e-9 = 1e-6 s.
  minRepTime = IniReadValueWithUnit(ini, g, "MinRepTime", static_cast<double>(1000 * dwellTime), "s");
  if (!(minRepTime > 0)) minRepTime = 0;
  maxRepTime = IniReadValueWithUnit(ini, g, "MaxRepTime", 1, "s");
  // A missing key gives 1 s, but a value that is zero, negative or NaN gives 10 s.
  if (!(maxRepTime > 0)) maxRepTime = 10;
  softSyncRepTime = IniReadBool(ini, g, "SoftSyncRepTime", false) ? 1 : 0;
  softRepTimeSync = static_cast<std::uint8_t>(ini.ReadInteger(g, "SoftRepTimeSync", 0));
  eosAtEnd = UpperCase(IniReadString(ini, g, "eos", "begin")) == "BEGIN" ? 0 : 1;
  eorAtEnd = UpperCase(IniReadString(ini, g, "eor", "begin")) == "BEGIN" ? 0 : 1;
  const std::string rep = UpperCase(IniReadString(ini, g, "RepTime", "begin"));
  // Case does not matter, and a text other than "begin" or "none" counts as End.
  repTimeMode = rep == "BEGIN" ? 0 : rep == "NONE" ? 2 : 1;
  repTypeFixed = UpperCase(IniReadString(ini, g, "reptype", "exact")) == "EXACT" ? 0 : 1;

  commands.clear();
  SNameIndex index;
  std::uint64_t held = 0;  // states of the commands read so far
  for (const auto& n : names) {
    if (n.empty() || !AddCommand(n, &index)) continue;
    // The bound covers the sum over the commands: after 200000 states, a pattern wanting 70000
    // would make 270000, above 262144, and ends the read.
    if (!commands.back().Load(ini, n, held)) return false;
  }
  fileName = file;
  ClearChanges();
  return true;
}

// Leaves fileName and the change marks as they are, so saving does not affect what clients are
// sent next.
bool SPulseConfig::Save(const std::string& directory, const std::string& file) {
  const std::string path = JoinPath(directory, file);
  bool ok = true;
  try {
    SIniFileEx ini(path);
    // Start empty: sections of an older version must not survive. The ini
    // writes through a temporary file, so a failed save leaves the old file.
    ini.LoadFromText("");
    const std::string g = "general";
    IniWriteString(ini, g, "name", name);
    for (const auto& c : commands) c.Save(ini, significantDigit);
    std::string list;
    for (const auto& c : commands) list += c.name + " ";
    IniWriteString(ini, g, "commands", list);
    IniWriteString(ini, g, "eos", eosAtEnd ? "End" : "Begin");
    IniWriteString(ini, g, "eor", eorAtEnd ? "End" : "Begin");
    // The inverse of the mapping in ReadFile: 0 and 2 have their own words, any other value is
    // written as "End" and reads back as 1.
    IniWriteString(ini, g, "RepTime",
                   repTimeMode == 0 ? "Begin" : repTimeMode == 2 ? "None" : "End");
    IniWriteString(ini, g, "reptype", repTypeFixed ? "Fixed" : "Exact");
    IniWriteValueWithUnit(ini, g, "DwellTime", significantDigit, static_cast<double>(dwellTime),
                          "s");
    IniWriteString(ini, g, "KeepDwellTime", BoolText(keepDwellTime != 0));
    IniWriteString(ini, g, "SignificantDigit", std::to_string(significantDigit));
    IniWriteValueWithUnit(ini, g, "MinRepTime", significantDigit,
                          static_cast<double>(minRepTime), "s");
    IniWriteValueWithUnit(ini, g, "MaxRepTime", significantDigit,
                          static_cast<double>(maxRepTime), "s");
    IniWriteString(ini, g, "SoftSyncRepTime", BoolText(softSyncRepTime != 0));
    IniWriteString(ini, g, "SoftRepTimeSync", std::to_string(softRepTimeSync));
    ini.UpdateFile();
  } catch (const std::exception& e) {
    // A standard exception from the writes or the update ends as a log line and a false result.
    SMailBox::Print(ServerLog, kPulseConfigFileSource, mlError, e.what());
    ok = false;
  }
  if (!ok) return false;
  SMailBox::Print(ServerLog, kPulseConfigFileSource, mlNotice,
                  "Pulse configuration file '" + path + "' is saved.");
  return true;
}
