// The pulse configuration model: finding and adding commands, patterns and
// channels.
#include "experiment/pulse_config.h"

#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "core/text_utils.h"

#include <algorithm>
#include <charconv>

namespace {

constexpr const char* kPulseConfigSource = "SPulseConfig";

void Log(const char* source, std::uint8_t level, const std::string& text) {
  SMailBox::Print(ServerLog, source, level, text);
}

template <class Vec, class Name>
auto FindByName(Vec& list, const Name& name) -> decltype(list.data()) {
  for (auto& e : list)
    if (e.name == name) return &e;
  return nullptr;
}

// The element whose name is the same as `name` but for letter case, the
// one of exactly that name first; none when there is none. `index`, when
// given, holds every name of the list.
template <class Vec>
auto SameNameAs(Vec& list, const std::string& name, SNameIndex* index) -> decltype(list.data()) {
  if (index) {
    const auto it = index->find(UpperCase(name));
    return it == index->end() ? nullptr : &list[it->second];
  }
  if (auto* exact = FindByName(list, name)) return exact;
  for (auto& e : list)
    if (SameText(e.name, name)) return &e;
  return nullptr;
}

// Appends an element of that name unless one exists (logged as "<what> with
// the name X already exist."). A name that differs from an existing one only
// in letter case is refused too, since the ".cfp" file has one section per
// name and matches section names without case; `owner` ends that line.
template <class Vec>
bool AddByName(Vec& list, const std::string& name, const char* source, const char* what,
               const std::string& owner, SNameIndex* index) {
  if (const auto* e = SameNameAs(list, name, index)) {
    if (e->name == name)
      Log(source, mlError, std::string(what) + " with the name " + name + " already exist.");
    else
      Log(source, mlError,
          std::string(what) + " " + name + owner + " differs from " + e->name +
              " only in letter case.");
    return false;
  }
  if (index) index->emplace(UpperCase(name), list.size());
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

// The configuration a file or a block is being read into, so that a pattern
// can weigh what it would grow to against all the others.
thread_local const SPulseConfig* SPulseConfigReading::current_ = nullptr;

// -------------------------------------------------------------------- SPattern

std::uint64_t SPattern::StateCells() const {
  std::uint64_t cells = 0;
  for (const auto& ch : channels) cells += ch.states.size();
  return cells;
}

bool SPattern::StateCellsFit(std::uint64_t states, std::uint64_t channelCount,
                             const char* refused) const {
  const SPulseConfig* config = SPulseConfigReading::Current();
  const std::uint64_t own = StateCells();
  const std::uint64_t all = config ? std::max(config->StateCells(), own) : own;
  return StateCellsFitBeside(all - own, states, channelCount, refused);
}

bool SPattern::StateCellsFitBeside(std::uint64_t others, std::uint64_t states,
                                   std::uint64_t channelCount, const char* refused) const {
  const std::uint64_t wanted = states * channelCount;  // each below 2^32: no overflow
  if (wanted <= SPattern::kMaxStateCells && others <= SPattern::kMaxStateCells - wanted)
    return true;
  Log(kPulseConfigSource, mlError,
      "Pattern " + name + ": " + std::to_string(states) + " states on " +
          std::to_string(channelCount) + " channels are more than a configuration may hold (" +
          std::to_string(SPattern::kMaxStateCells) + " states of all channels together); " +
          refused + ".");
  return false;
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
    Log(kPulseConfigSource, mlError,
        "Pattern " + name + " does not contain " + number + " channel.");
    return nullptr;
  }
  return &channels[static_cast<std::size_t>(n - 1)];
}

// --------------------------------------------------------------- SPulseCommand

void SPulseCommand::SetName(const std::string& text) {
  name = text;
  MarkItem(0);
  changes |= pcChanged;
}

SPattern* SPulseCommand::FindPattern(const std::string& patternName) {
  return FindByName(patterns, patternName);
}

bool SPulseCommand::AddPattern(const std::string& patternName, SNameIndex* index) {
  // A pattern without a name has no section of its own in a saved file.
  if (patternName.empty()) {
    Log("SPulseCommand", mlError, "Pattern without a name in " + name + " command.");
    return false;
  }
  if (!AddByName(patterns, patternName, "SPulseCommand", "Pattern", " of " + name + " command",
                 index))
    return false;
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

std::uint64_t SPulseConfig::StateCells() const {
  std::uint64_t cells = 0;
  for (const auto& command : commands)
    for (const auto& pattern : command.patterns) cells += pattern.StateCells();
  return cells;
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

bool SPulseConfig::AddCommand(const std::string& commandName, SNameIndex* index) {
  if (commandName.empty()) {
    Log(kPulseConfigSource, mlError, "Command without a name.");
    return false;
  }
  if (!AddByName(commands, commandName, kPulseConfigSource, "Command", "", index)) return false;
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
