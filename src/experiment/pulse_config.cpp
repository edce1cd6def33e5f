#include "experiment/pulse_config.h"

#include "core/ini_file.h"
#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "core/units.h"
#include "core/text_utils.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

namespace {

void Log(const char* source, std::uint8_t level, const std::string& text) {
  SMailBox::Print(ServerLog, source, level, text);
}

template <class Vec, class Name>
auto FindByName(Vec& list, const Name& name) -> decltype(list.data()) {
  for (auto& e : list)
    if (e.name == name) return &e;
  return nullptr;
}

// Appends an element of that name unless one exists (logged as "<what> with the name X already exist.").
template <class Vec>
bool AddByName(Vec& list, const std::string& name, const char* source, const char* what) {
  if (FindByName(list, name)) {
    Log(source, 2, std::string(what) + " with the name " + name + " already exist.");
    return false;
  }
  list.emplace_back(name);
  return true;
}

template <class Vec>
bool EraseByName(Vec& list, const std::string& name) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.name == name; });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace

// -------------------------------------------------------------------- SPattern

void SPattern::MarkItem(int id) {
  if (id >= 0 && id < kItemCount) itemChanges[static_cast<std::size_t>(id)] = 1;
}

void SPattern::SetName(const std::string& text) {
  name = text;
  MarkItem(0);
  changes |= pcChanged;
}

void SPattern::SetStateCount(std::uint32_t n) {
  if (n < 1) n = 1;
  if (n > kMaxStateCount) n = kMaxStateCount;
  if (n != stateCount) {
    stateCount = n;
    MarkItem(6);
    changes |= pcChanged;
  }
  for (auto& ch : channels) ch.SetStateCount(n);
}

SVirtChannel* SPattern::FindChannel(const std::string& number) {
  if (number.empty()) return nullptr;
  long long n = 0;
  const char* first = number.data();
  const char* last = first + number.size();
  while (first < last && *first == ' ') ++first;
  if (first < last && *first == '+') ++first;
  const auto res = std::from_chars(first, last, n);
  if (res.ec != std::errc()) n = 0;
  if (n < 1 || static_cast<unsigned long long>(n) > channels.size()) {
    Log("SPulseConfig", 2, "Pattern " + name + " does not contain " + number + " channel.");
    return nullptr;
  }
  return &channels[static_cast<std::size_t>(n - 1)];
}

// --------------------------------------------------------------- SPulseCommand

void SPulseCommand::MarkItem(int id) {
  if (id >= 0 && id < kItemCount) itemChanges[static_cast<std::size_t>(id)] = 1;
}

void SPulseCommand::SetName(const std::string& text) {
  name = text;
  MarkItem(0);
  changes |= pcChanged;
}

SPattern* SPulseCommand::FindPattern(const std::string& patternName) {
  return FindByName(patterns, patternName);
}

bool SPulseCommand::AddPattern(const std::string& patternName) {
  if (!AddByName(patterns, patternName, "SPulseCommand", "Pattern")) return false;
  // The whole list goes with the next changed-only write.
  MarkItem(1);
  changes |= pcChanged | pcStructure;
  return true;
}

bool SPulseCommand::DeletePattern(const std::string& patternName) {
  if (!EraseByName(patterns, patternName)) return false;
  MarkItem(1);
  changes |= pcChanged | pcStructure;
  return true;
}

// ---------------------------------------------------------------- SPulseConfig

void SPulseConfig::MarkItem(int id) {
  if (id >= kFirstItem && id < kFirstItem + kItemCount) Marker(id) = 1;
}

SPulseCommand* SPulseConfig::FindCommand(const std::string& commandName) {
  return FindByName(commands, commandName);
}

std::size_t SPulseConfig::FindCommandIndex(const std::string& commandName) const {
  for (std::size_t i = 0; i < commands.size() && i < kNoCommand; ++i)
    if (commands[i].name == commandName) return i;
  return kNoCommand;
}

long double SPulseConfig::GetMaxChannelLength(std::size_t commandNumber) const {
  long double longest = 0;
  if (commandNumber >= commands.size()) return longest;
  for (const auto& p : commands[commandNumber].patterns)
    for (const auto& ch : p.channels) longest = std::max(longest, ch.length);
  return longest;
}

SVirtChannel* SPulseConfig::FindChannel(const std::string& channelPath) {
  const auto at1 = channelPath.find('@');
  if (at1 == std::string::npos) return nullptr;
  const auto at2 = channelPath.find('@', at1 + 1);
  if (at2 == std::string::npos) return nullptr;
  const std::string number = channelPath.substr(0, at1);
  const std::string patternName = channelPath.substr(at1 + 1, at2 - at1 - 1);
  const std::string commandName = channelPath.substr(at2 + 1);
  SPulseCommand* command = FindCommand(commandName);
  if (!command) return nullptr;
  SPattern* pattern = command->FindPattern(patternName);
  if (!pattern) return nullptr;
  return pattern->FindChannel(number);
}

bool SPulseConfig::AddCommand(const std::string& commandName) {
  if (!AddByName(commands, commandName, "SPulseConfig", "Command")) return false;
  // The whole list goes with the next changed-only write.
  MarkItem(77);
  changes |= pcChanged | pcStructure;
  return true;
}

bool SPulseConfig::DeleteCommand(const std::string& commandName) {
  if (!EraseByName(commands, commandName)) return false;
  MarkItem(77);
  changes |= pcChanged | pcStructure;
  return true;
}

// ---------------------------------------------------------------- serial items

namespace {

// A count from a peer sizes nothing unless that many element items follow.
bool CountFits(const SItemList& items, std::size_t at, std::int32_t elementId,
               std::int32_t count) {
  if (count < 0) return false;
  std::size_t present = 0;
  for (std::size_t k = at + 1; k < items.size(); ++k)
    if (items[k].Id == elementId) ++present;
  return static_cast<std::size_t>(count) <= present;
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

SSerialBlock Nested(std::int32_t id) { return SSerialBlock(id); }

// A whole child list: its count, then every child in full.
template <class Vec>
void WriteWholeList(SItemList& items, const Vec& list, std::int32_t countId, std::int32_t childId) {
  items.push_back(IntItem(countId, static_cast<std::int32_t>(list.size())));
  for (const auto& child : list) {
    SSerialBlock item = Nested(childId);
    child.Serialize(item, false);
    items.push_back(std::move(item));
  }
}

// The changed children only, each after the item that addresses it: by index,
// or by name (nameId >= 0) unless it was renamed, since the receiver does not
// know the new name yet.
template <class Vec>
void WriteChangedChildren(SItemList& items, const Vec& list, std::int32_t indexId, std::int32_t nameId,
                          std::int32_t childId) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& child = list[i];
    if (child.changes == 0) continue;
    if (nameId < 0 || child.itemChanges[0])
      items.push_back(IntItem(indexId, static_cast<std::int32_t>(i)));
    else if constexpr (requires { child.name; })
      items.push_back(TextItem(nameId, child.name));
    SSerialBlock item = Nested(childId);
    child.Serialize(item, true);
    items.push_back(std::move(item));
  }
}

}  // namespace

void SPattern::Serialize(SSerialBlock& block, bool changedOnly) const {
  const auto want = [&](int id) {
    return !changedOnly || itemChanges[static_cast<std::size_t>(id)] != 0;
  };
  SItemList items;
  if (want(0)) items.push_back(TextItem(0, name));
  if (want(5)) items.push_back(IntItem(5, bitSelection));
  if (want(2) || want(6)) {
    // A new channel list goes whole: the receiver's new channels start empty.
    WriteWholeList(items, channels, 2, 4);
  } else {
    WriteChangedChildren(items, channels, 3, -1, 4);
  }
  // After the channels, so that the state lists are already in place.
  if (want(6)) items.push_back(UIntItem(6, stateCount));
  if (want(1)) items.push_back(IntItem(1, defaultState));
  if (want(7)) items.push_back(IntItem(7, movable));
  if (want(8)) items.push_back(DoubleItem(8, tailMin));
  if (want(9)) items.push_back(DoubleItem(9, tailMax));
  if (want(10)) items.push_back(DoubleItem(10, tail));
  if (want(11)) items.push_back(DoubleItem(11, offsetMin));
  if (want(12)) items.push_back(DoubleItem(12, offsetMax));
  if (want(13)) items.push_back(DoubleItem(13, offset));
  STCPIPSerialBlock::PackItems(block, items);
}

std::uint32_t SPattern::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  std::size_t selected = kNone;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SSerialBlock& item = items[i];
    const int id = item.Id;
    const auto fail = [&] {
      if (id >= 0 && id < kItemCount) itemChanges[static_cast<std::size_t>(id)] = 2;
      changes |= pcItemFailed;
    };
    const auto applied = [&](std::uint32_t bits) {
      MarkItem(id);
      changes |= bits;
    };
    std::int32_t v = 0;
    std::uint32_t u = 0;
    double d = 0;
    switch (id) {
      case 0:
        name = item.GetText();
        applied(pcChanged);
        break;
      case 1:
        if (!item.GetInt(v)) { fail(); break; }
        defaultState = v;
        applied(pcChanged);
        break;
      case 2: {
        if (!item.GetInt(v) || !CountFits(items, i, 4, v)) {
          fail();
          selected = kNone;
          break;
        }
        channels.resize(static_cast<std::size_t>(v));
        const std::size_t count = channels.empty() ? 1 : channels.front().states.size();
        for (auto& ch : channels) ch.states.resize(count, false);
        selected = 0;
        applied(pcChanged | pcStructure);
        break;
      }
      case 3:
        if (!item.GetInt(v)) { fail(); selected = kNone; break; }
        selected = v < 0 ? kNone : static_cast<std::size_t>(v);
        break;
      case 4:
        if (selected < channels.size()) {
          const std::uint32_t bits = channels[selected].Deserialize(item);
          changes |= bits & (pcItemFailed | pcValues | pcStructure | pcChanged);
          MarkItem(id);
        }
        if (selected != kNone) ++selected;
        break;
      case 5:
        if (!item.GetInt(v)) { fail(); break; }
        bitSelection = v != 0 ? 1 : 0;
        applied(pcChanged);
        break;
      case 6:
        if (!item.GetUInt(u) || u > kMaxStateCount) { fail(); break; }
        stateCount = u == 0 ? 1 : u;
        for (auto& ch : channels) ch.states.resize(stateCount, false);
        applied(pcChanged);
        break;
      case 7:
        if (!item.GetInt(v)) { fail(); break; }
        MarkItem(id);
        if ((v != 0) != (movable != 0)) {
          movable = v != 0 ? 1 : 0;
          changes |= pcChanged | pcMovable;
        }
        break;
      case 8:
      case 9:
      case 10:
      case 11:
      case 12:
      case 13: {
        if (!item.GetDouble(d)) { fail(); break; }
        double* const fields[] = {&tailMin, &tailMax, &tail, &offsetMin, &offsetMax, &offset};
        *fields[id - 8] = d;
        applied(pcChanged | pcTailOffset | ((id == 10 || id == 13) ? pcValues : 0u));
        break;
      }
      default: break;
    }
  }
  return changes;
}

void SPattern::ClearChanges() {
  changes = 0;
  itemChanges.fill(0);
  for (auto& ch : channels) ch.ClearChanges();
}

void SPulseCommand::Serialize(SSerialBlock& block, bool changedOnly) const {
  SItemList items;
  if (!changedOnly || itemChanges[0]) items.push_back(TextItem(0, name));
  if (!changedOnly || itemChanges[1])
    WriteWholeList(items, patterns, 1, 4);
  else
    WriteChangedChildren(items, patterns, 2, 3, 4);
  STCPIPSerialBlock::PackItems(block, items);
}

std::uint32_t SPulseCommand::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  std::size_t selected = kNone;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SSerialBlock& item = items[i];
    const int id = item.Id;
    const auto fail = [&] {
      if (id >= 0 && id < kItemCount) itemChanges[static_cast<std::size_t>(id)] = 2;
      changes |= pcItemFailed;
    };
    std::int32_t v = 0;
    switch (id) {
      case 0:
        name = item.GetText();
        MarkItem(id);
        changes |= pcChanged;
        break;
      case 1:
        if (!item.GetInt(v) || !CountFits(items, i, 4, v)) {
          fail();
          selected = kNone;
          break;
        }
        patterns.resize(static_cast<std::size_t>(v));
        selected = 0;
        MarkItem(id);
        changes |= pcChanged | pcStructure;
        break;
      case 2:
        if (!item.GetInt(v)) { fail(); selected = kNone; break; }
        selected = v < 0 ? kNone : static_cast<std::size_t>(v);
        break;
      case 3: {
        selected = kNone;
        for (std::size_t k = 0; k < patterns.size(); ++k)
          if (patterns[k].name == item.GetText()) {
            selected = k;
            break;
          }
        break;
      }
      case 4:
        if (selected < patterns.size()) {
          const std::uint32_t bits = patterns[selected].Deserialize(item);
          changes |= bits & (pcItemFailed | pcValues | pcStructure | pcChanged | pcMovable |
                             pcTailOffset);
          MarkItem(id);
        }
        if (selected != kNone) ++selected;
        break;
      case 5:
        if (AddPattern(item.GetText())) {
          selected = patterns.size() - 1;
          MarkItem(id);
          changes |= pcChanged | pcStructure;
        } else {
          selected = kNone;
        }
        break;
      case 6:
        if (DeletePattern(item.GetText())) {
          MarkItem(id);
          changes |= pcChanged | pcStructure;
        }
        selected = kNone;
        break;
      default: break;
    }
  }
  return changes;
}

void SPulseCommand::ClearChanges() {
  changes = 0;
  itemChanges.fill(0);
  for (auto& p : patterns) p.ClearChanges();
}

void SPulseConfig::Serialize(SSerialBlock& block, bool changedOnly) const {
  SItemList items;
  WriteItems(items, changedOnly);
  STCPIPSerialBlock::PackItems(block, items);
}

std::uint32_t SPulseConfig::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  return ReadItems(items);
}

void SPulseConfig::WriteItems(SItemList& items, bool changedOnly) const {
  const auto want = [&](int id) { return !changedOnly || Marker(id) != 0; };
  if (want(64)) items.push_back(TextItem(64, name));
  if (want(65)) items.push_back(TextItem(65, fileName));
  if (want(66)) items.push_back(LongDoubleItem(66, dwellTime));
  if (want(67)) items.push_back(IntItem(67, keepDwellTime));
  if (want(76)) items.push_back(IntItem(76, significantDigit));
  if (want(68)) items.push_back(LongDoubleItem(68, minRepTime));
  if (want(69)) items.push_back(LongDoubleItem(69, maxRepTime));
  if (want(70)) items.push_back(IntItem(70, repTypeFixed));
  if (want(71)) items.push_back(IntItem(71, softSyncRepTime));
  if (want(72)) items.push_back(IntItem(72, softRepTimeSync));
  if (want(73)) items.push_back(IntItem(73, eosAtEnd));
  if (want(74)) items.push_back(IntItem(74, eorAtEnd));
  if (want(75)) items.push_back(IntItem(75, repTimeMode));
  if (want(77))
    WriteWholeList(items, commands, 77, 80);
  else
    WriteChangedChildren(items, commands, 78, 79, 80);
}

std::uint32_t SPulseConfig::ReadItems(const SItemList& items) {
  std::size_t selected = kNone;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SSerialBlock& item = items[i];
    const int id = item.Id;
    const bool known = id >= kFirstItem && id < kFirstItem + kItemCount;
    const auto fail = [&] {
      if (known) Marker(id) = 2;
      changes |= pcItemFailed;
    };
    const auto applied = [&](std::uint32_t bits) {
      if (known) Marker(id) = 1;
      changes |= bits;
    };
    std::int32_t v = 0;
    long double x = 0;
    switch (id) {
      case 64:
        name = item.GetText();
        applied(pcChanged);
        break;
      case 65:
        fileName = item.GetText();
        applied(0);
        break;
      case 66:
      case 68:
      case 69:
        if (!item.GetLongDouble(x)) { fail(); break; }
        (id == 66 ? dwellTime : id == 68 ? minRepTime : maxRepTime) = x;
        applied(id == 66 ? pcTiming | pcChanged : pcTiming | pcChanged | pcValues);
        break;
      case 67:
        if (!item.GetInt(v)) { fail(); break; }
        keepDwellTime = v != 0 ? 1 : 0;
        applied(pcTiming | pcChanged);
        break;
      case 76:
        if (!item.GetInt(v)) { fail(); break; }
        significantDigit = v;
        applied(pcTiming | pcChanged);
        break;
      case 70:
      case 71:
      case 72:
      case 73:
      case 74:
      case 75: {
        if (!item.GetInt(v)) { fail(); break; }
        std::uint8_t* const fields[] = {&repTypeFixed, &softSyncRepTime, &softRepTimeSync,
                                        &eosAtEnd,     &eorAtEnd,        &repTimeMode};
        *fields[id - 70] = static_cast<std::uint8_t>(v);
        applied(pcChanged | pcValues);
        break;
      }
      case 77:
        if (!item.GetInt(v) || !CountFits(items, i, 80, v)) {
          fail();
          selected = kNone;
          break;
        }
        commands.resize(static_cast<std::size_t>(v));
        selected = 0;
        applied(pcChanged | pcStructure);
        break;
      case 78:
        if (!item.GetInt(v)) { fail(); selected = kNone; break; }
        selected = v < 0 ? kNone : static_cast<std::size_t>(v);
        break;
      case 79:
        selected = kNone;
        for (std::size_t k = 0; k < commands.size(); ++k)
          if (commands[k].name == item.GetText()) {
            selected = k;
            break;
          }
        break;
      case 80:
        if (selected < commands.size()) {
          const std::uint32_t bits = commands[selected].Deserialize(item);
          changes |= bits & (pcItemFailed | pcValues | pcStructure | pcChanged | pcMovable |
                             pcTailOffset);
          Marker(id) = 1;
        }
        if (selected != kNone) ++selected;
        break;
      case 81:
        AddCommand(item.GetText());
        applied(pcChanged | pcStructure);
        break;
      case 82:
        if (DeleteCommand(item.GetText())) applied(pcChanged);
        selected = kNone;
        break;
      case 83:
        applied(pcStructure);
        break;
      default: break;
    }
  }
  return changes;
}

void SPulseConfig::ClearChanges() {
  changes = 0;
  itemChanges.fill(0);
  for (auto& c : commands) c.ClearChanges();
}

// ------------------------------------------------------------------ .cfp file

namespace {

// Per-channel lists are comma separated: hardware texts and values with a
// unit hold blanks.
std::vector<std::string> SplitCommas(const std::string& value) {
  std::vector<std::string> out;
  if (Trim(value, " ").empty()) return out;
  std::size_t pos = 0;
  for (;;) {
    const auto comma = value.find(',', pos);
    out.emplace_back(Trim(std::string_view(value).substr(
                              pos, comma == std::string::npos ? std::string::npos : comma - pos),
                          " "));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

long long ReadInt(SIniFileEx& ini, const std::string& section, const std::string& key,
                  long long def) {
  std::string text;
  IniReadString(ini, section, key, text, "");
  long long v = def;
  return ParseInteger(text, v) ? v : def;
}

std::string ReadText(SIniFileEx& ini, const std::string& section, const std::string& key,
                     const std::string& def) {
  std::string text;
  IniReadString(ini, section, key, text, def);
  return text;
}

std::string Upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string Entry(const std::vector<std::string>& list, std::size_t i) {
  return i < list.size() ? list[i] : std::string();
}

long double EntryValue(const std::vector<std::string>& list, std::size_t i, const char* unit,
                       long double def) {
  return ParseValueWithUnitOr(Entry(list, i), unit, def);
}

bool EntryFlag(const std::vector<std::string>& list, std::size_t i) {
  const std::string e = Entry(list, i);
  if (e.empty()) return false;
  // A number that truncates to a non-zero integer sets the flag.
  double v = 0;
  const auto res = std::from_chars(e.data(), e.data() + e.size(), v);
  if (res.ec != std::errc() || !std::isfinite(v)) return false;
  return std::trunc(v) != 0;
}

std::string Time(long double v, int mode, int digits) {
  return FormatWithPrefix(static_cast<double>(v), "s", mode, digits, true);
}

const char* BoolText(bool v) { return v ? "1" : "0"; }

std::string JoinPath(const std::string& directory, const std::string& file) {
  if (directory.empty()) return file;
  const char last = directory.back();
  if (last == '/' || last == '\\') return directory + file;
  return directory + "/" + file;
}

}  // namespace

void SPattern::Load(SIniFileEx& ini, const std::string& section) {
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

  const auto list = [&](const char* key) { return SplitCommas(ReadText(ini, section, key, "")); };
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
  for (std::size_t i = 0; i < count; ++i) {
    SVirtChannel ch;
    ch.path = std::to_string(i + 1) + "@" + name + "@" + commandName;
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

  long long n = ReadInt(ini, section, "selnumber", 1);
  if (n < 1) n = 1;
  if (n > static_cast<long long>(kMaxStateCount)) n = kMaxStateCount;
  stateCount = static_cast<std::uint32_t>(n);
  const long long def = ReadInt(ini, section, "default", 0);
  defaultState = static_cast<std::int32_t>(std::clamp<long long>(def, INT32_MIN, INT32_MAX));
  bitSelection = 0;

  for (std::size_t i = 0; i < channels.size(); ++i) {
    auto& states = channels[i].states;
    states.assign(stateCount, false);
    const std::string value = ReadText(ini, section, "ch" + std::to_string(i), "");
    if (!value.empty() && value.front() == '$') {
      bitSelection = 1;
      continue;
    }
    if (value.empty()) continue;
    const auto levels = SplitCommas(value);
    bool previous = false;
    for (std::size_t s = 0; s < levels.size() && s < states.size(); ++s) {
      bool level = false;
      if (levels[s].empty() && s + 1 == levels.size() && s > 0)
        level = previous;  // "1," repeats the last level once
      else
        level = !levels[s].empty() && (levels[s].front() == '1' || levels[s].front() == '+');
      states[s] = level;
      previous = level;
    }
  }
  ClearChanges();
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
  join("dutycycle", [](const SVirtChannel& c) {
    return FormatWithPrefix(c.maxDutyCycle, "%", 2, -1, true);
  });
  join("maxlength", [&](const SVirtChannel& c) { return Time(c.maxLength, -3, significantDigit); });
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
      for (std::size_t s = 0; s < channels[i].states.size(); ++s) {
        if (s) levels += ',';
        levels += channels[i].states[s] ? '1' : '0';
      }
    }
    IniWriteString(ini, section, "ch" + std::to_string(i), levels);
  }
}

void SPulseCommand::Load(SIniFileEx& ini, const std::string& commandName) {
  name = commandName;
  patterns.clear();
  std::vector<std::string> names;
  IniReadListDefault(ini, names, commandName, "", "arguments");
  names.erase(std::remove(names.begin(), names.end(), std::string()), names.end());
  if (names.empty()) {
    Log("SPulseCommand", 1, "Empty arguments list in " + commandName + " command.");
    return;
  }
  for (const auto& n : names) {
    if (!AddPattern(n)) continue;
    patterns.back().Load(ini, commandName + "/" + n);
  }
  ClearChanges();
}

void SPulseCommand::Save(SIniFileEx& ini, int significantDigit) const {
  std::string arguments;
  for (const auto& p : patterns) arguments += p.name + " ";
  IniWriteString(ini, name, "arguments", arguments);
  for (const auto& p : patterns) p.Save(ini, name, significantDigit);
}

void SPulseConfig::Load(const std::string& directory, const std::string& file) {
  const std::string path = JoinPath(directory, file);
  SIniFileEx ini(path);
  const std::string g = "general";

  long long digits = ReadInt(ini, g, "SignificantDigit", -10);
  if (digits < -12) digits = -12;
  significantDigit = static_cast<std::int32_t>(std::min<long long>(digits, INT32_MAX));
  std::vector<std::string> names;
  IniReadListDefault(ini, names, g, "", "commands");
  name = ReadText(ini, g, "name", "");
  dwellTime = IniReadValueWithUnit(ini, g, "DwellTime", 1e-9, "s");
  if (!(dwellTime > 0)) dwellTime = 1e-9L;
  keepDwellTime = IniReadBool(ini, g, "KeepDwellTime", false) ? 1 : 0;
  minRepTime = IniReadValueWithUnit(ini, g, "MinRepTime", static_cast<double>(1000 * dwellTime), "s");
  if (!(minRepTime > 0)) minRepTime = 0;
  maxRepTime = IniReadValueWithUnit(ini, g, "MaxRepTime", 1, "s");
  if (!(maxRepTime > 0)) maxRepTime = 10;
  softSyncRepTime = IniReadBool(ini, g, "SoftSyncRepTime", false) ? 1 : 0;
  softRepTimeSync = static_cast<std::uint8_t>(ReadInt(ini, g, "SoftRepTimeSync", 0));
  eosAtEnd = Upper(ReadText(ini, g, "eos", "begin")) == "BEGIN" ? 0 : 1;
  eorAtEnd = Upper(ReadText(ini, g, "eor", "begin")) == "BEGIN" ? 0 : 1;
  const std::string rep = Upper(ReadText(ini, g, "RepTime", "begin"));
  repTimeMode = rep == "BEGIN" ? 0 : rep == "NONE" ? 2 : 1;
  repTypeFixed = Upper(ReadText(ini, g, "reptype", "exact")) == "EXACT" ? 0 : 1;

  commands.clear();
  for (const auto& n : names) {
    if (n.empty() || !AddCommand(n)) continue;
    commands.back().Load(ini, n);
  }
  fileName = file;
  ClearChanges();
}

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
    Log("SPulseConfig", 2, e.what());
    ok = false;
  }
  if (!ok) return false;
  Log("SPulseConfig", 4, "Pulse configuration file '" + path + "' is saved.");
  return true;
}
