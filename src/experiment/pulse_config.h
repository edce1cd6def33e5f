#pragma once
// The pulse configuration of a spectrometer: named pulse commands, their
// patterns (arguments) and the virtual channels of each pattern, with the
// repetition-time and dwell-time settings; read from and written to the
// ".cfp" ini file and mirrored to clients as serial items.
#include "core/serial_block.h"
#include "experiment/virt_channel.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class SIniFileEx;

// The names a reader has added to one list (commands, or one command's
// patterns), upper-cased, with their positions: a file's long list of names
// is checked against those before it a name at a time, not against each.
using SNameIndex = std::unordered_map<std::string, std::size_t>;

class SPattern {
public:
  static constexpr int kItemCount = 14;
  // Upper bound of a state count from a file or a peer; a bit-selection
  // pattern of 20 channels has this many states.
  static constexpr std::uint32_t kMaxStateCount = 1u << 20;
  // What a whole configuration may hold of states × channels, from a file
  // or a peer's block: what the pattern editor can make (its most channels
  // times its most states). Each one goes to every client as a 12-byte item
  // (3 MiB at the bound).
  static constexpr std::uint64_t kStateItemBytes = 12;
  static constexpr std::uint32_t kEditorMaxChannels = 512;
  static constexpr std::uint32_t kEditorMaxStates = 512;
  static constexpr std::uint64_t kMaxStateCells =
      std::uint64_t{kEditorMaxChannels} * kEditorMaxStates;

  std::string name;
  std::vector<SVirtChannel> channels;
  std::int32_t defaultState = 0;
  std::uint32_t stateCount = 1;
  std::uint8_t movable = 0;
  std::uint8_t bitSelection = 0;
  double tailMin = 0, tailMax = 0, tail = 0;
  double offsetMin = 0, offsetMax = 0, offset = 0;
  std::uint32_t changes = 0;
  SItemStates itemChanges{kItemCount};

  SPattern() = default;
  explicit SPattern(std::string patternName) : name(std::move(patternName)) {}

  const std::string& GetName() const { return name; }
  void SetName(const std::string& text);
  // Resizes every channel's state list; 0 counts as 1.
  void SetStateCount(std::uint32_t n);
  void MarkItem(int id) { itemChanges.Mark(id); }
  // A change or a marked item here or in a channel: what a changed-only
  // block of the command carries.
  bool HasChanges() const;

  // Channel by its 1-based number as text; logs unknown numbers.
  SVirtChannel* FindChannel(const std::string& number);
  // States held over all channels.
  std::uint64_t StateCells() const;
  // Whether `states` on `channels` channels keep the configuration being
  // read (a file's or a peer's block) within kMaxStateCells; logs why not.
  bool StateCellsFit(std::uint64_t states, std::uint64_t channels, const char* refused) const;
  // The same beside `others` states held by the rest of the configuration.
  bool StateCellsFitBeside(std::uint64_t others, std::uint64_t states, std::uint64_t channels,
                           const char* refused) const;

  // Reads the section "command/pattern" of the file; the names come from
  // the section name. False, logged, when its states beside the `others`
  // the configuration read so far holds would take it over kMaxStateCells:
  // nothing of it is made.
  bool Load(SIniFileEx& ini, const std::string& section, std::uint64_t others);
  void Save(SIniFileEx& ini, const std::string& commandName, int significantDigit) const;

  void Serialize(SSerialBlock& block, bool changedOnly) const;
  std::uint32_t Deserialize(const SSerialBlock& block);
  void ClearChanges();
};

class SPulseCommand {
public:
  static constexpr int kItemCount = 7;

  std::string name;
  std::vector<SPattern> patterns;
  std::uint32_t changes = 0;
  SItemStates itemChanges{kItemCount};

  SPulseCommand() = default;
  explicit SPulseCommand(std::string commandName) : name(std::move(commandName)) {}

  const std::string& GetName() const { return name; }
  void SetName(const std::string& text);
  void MarkItem(int id) { itemChanges.Mark(id); }
  // A change or a marked item here or in a pattern.
  bool HasChanges() const;

  SPattern* FindPattern(const std::string& patternName);
  // False (and a log line) when the name exists; `index` (the names added
  // through it) stands for the list when given.
  bool AddPattern(const std::string& patternName, SNameIndex* index = nullptr);
  bool DeletePattern(const std::string& patternName);

  // Reads the command's "arguments" and one section per pattern; `held`
  // counts the states of the configuration read so far, these included.
  // False when a pattern was refused (see SPattern::Load).
  bool Load(SIniFileEx& ini, const std::string& commandName, std::uint64_t& held);
  void Save(SIniFileEx& ini, int significantDigit) const;

  void Serialize(SSerialBlock& block, bool changedOnly) const;
  std::uint32_t Deserialize(const SSerialBlock& block);
  void ClearChanges();
};

class SPulseConfig {
public:
  static constexpr int kFirstItem = 64;
  static constexpr int kItemCount = 20;  // ids 64..83
  static constexpr std::size_t kNoCommand = 255;

  std::vector<SPulseCommand> commands;
  std::uint8_t eosAtEnd = 0;
  std::uint8_t eorAtEnd = 0;
  std::uint8_t repTimeMode = 0;  // 0 Begin, 1 End, 2 None
  long double minRepTime = 0;
  long double maxRepTime = 1000;
  std::uint8_t repTypeFixed = 0;
  std::uint8_t softSyncRepTime = 0;
  std::uint8_t softRepTimeSync = 0;
  long double dwellTime = 1e-9L;
  std::uint8_t keepDwellTime = 0;
  // What a file without the key gets, so that a configuration built in code
  // saves its times as exactly as a loaded one.
  static constexpr std::int32_t kDefaultSignificantDigit = -10;
  std::int32_t significantDigit = kDefaultSignificantDigit;
  std::string name;
  std::string fileName;
  std::uint32_t changes = 0;
  SItemStates itemChanges{kItemCount, kFirstItem};

  SPulseConfig() = default;
  virtual ~SPulseConfig() = default;
  SPulseConfig(const SPulseConfig&) = default;
  SPulseConfig& operator=(const SPulseConfig&) = default;
  SPulseConfig(SPulseConfig&&) = default;
  SPulseConfig& operator=(SPulseConfig&&) = default;

  // Reads directory/file; a missing file gives the defaults and no command.
  // A file over the state bound is refused whole, logged, and the
  // configuration stays as it was: a cut one is never held, nor saved.
  virtual void Load(const std::string& directory, const std::string& file);
  // Writes directory/file (through a temporary file); false when it failed.
  virtual bool Save(const std::string& directory, const std::string& file);

  const std::string& GetConfigName() const { return name; }
  void MarkItem(int id) { itemChanges.Mark(id); }
  // A change or a marked item here or in a command.
  bool HasChanges() const;

  SPulseCommand* FindCommand(const std::string& commandName);
  // States held over all channels of all patterns.
  std::uint64_t StateCells() const;
  // Position of the command, kNoCommand (255) when absent.
  std::size_t FindCommandIndex(const std::string& commandName) const;
  long double GetMaxChannelLength(std::size_t commandNumber) const;
  // "number@pattern@command"; nullptr when any part is missing.
  SVirtChannel* FindChannel(const std::string& channelPath);
  // As AddPattern.
  bool AddCommand(const std::string& commandName, SNameIndex* index = nullptr);
  bool DeleteCommand(const std::string& commandName);

  void Serialize(SSerialBlock& block, bool changedOnly) const;
  std::uint32_t Deserialize(const SSerialBlock& block);
  // The same on an item list shared with other items (ids 64..83 are ours;
  // other ids are ignored).
  void WriteItems(SItemList& items, bool changedOnly) const;
  std::uint32_t ReadItems(const SItemList& items);
  void ClearChanges();

private:
  // Reads the file into this fresh configuration; false when it is refused.
  bool ReadFile(const std::string& path, const std::string& file);
};

// While one lives, patterns read on its thread from a block weigh the states
// they would grow to against the whole configuration.
class SPulseConfigReading {
public:
  explicit SPulseConfigReading(const SPulseConfig& config) : previous_(current_) {
    current_ = &config;
  }
  ~SPulseConfigReading() { current_ = previous_; }
  SPulseConfigReading(const SPulseConfigReading&) = delete;
  SPulseConfigReading& operator=(const SPulseConfigReading&) = delete;
  static const SPulseConfig* Current() { return current_; }

private:
  const SPulseConfig* previous_;
  static thread_local const SPulseConfig* current_;
};
