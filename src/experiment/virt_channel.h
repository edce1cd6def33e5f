#pragma once
// Virtual channels of a pulse configuration: the logical lines of a pattern,
// the edges (events) collected while a sequence is built, and the device
// outputs (hard channels) a channel drives.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/item_states.h"

// Change-word bits of the pulse configuration's objects (channels, patterns,
// commands and the configuration), set by the readers of serial items.
enum : std::uint32_t {
  pcItemFailed = kChangeFailed,
  pcValues = 0x10,       // repetition-time, placement or channel values
  pcStructure = 0x20,    // commands, patterns, channels or hardware texts
  pcChanged = kChangeValue,
  pcMovable = 0x20000,
  pcTailOffset = 0x40000,
  pcTiming = 0x80000,    // dwell time, significant digits, rep-time limits
};

// Event kinds; the numbers travel to the devices as edge kinds.
enum : std::uint8_t {
  sbNoChange = 0,
  sbUp = 1,
  sbDn = 2,
  sbDontCare = 3,
};

// Channel modes: how pulse commands turn into edges.
enum : std::uint8_t {
  vcExact = 0,
  vcConnect = 1,
  vcPotential = 2,
  vcUp = 3,
  vcDown = 4,
  vcUpDown = 5,
  vcFlexUp = 6,
  vcSpace = 7,
};

// Channel flags.
enum : std::uint8_t {
  vcPolarity = 0x1,  // inverted output
  vcFit = 0x2,
  vcProtect = 0x4,   // blanks the linked channel instead of driving outputs
};

struct SEvent {
  long double time = 0;        // seconds
  std::uint8_t kind = sbNoChange;
  std::uint8_t owner = 0;      // caller's tag (sequence number)
};

class SSerialBlock;

// One device output of a virtual channel: "output@device".
struct SHardChannel {
  std::int32_t deviceIndex = -1;
  std::int32_t outputIndex = -1;
  std::string text;
  std::uint8_t flag = 0;
  std::string deviceName;
  std::string outputName;
  std::uint32_t changes = 0;

  void Parse(const std::string& assignment);
  bool IsResolved() const { return deviceIndex != -1 && outputIndex != -1; }

  // Packs all items into the block's bytes; the block keeps its id.
  void Serialize(SSerialBlock& block) const;
  // Applies the packed items of the block; returns the change word.
  std::uint32_t Deserialize(const SSerialBlock& block);
};

using SPulse = SHardChannel;

class SVirtChannel {
public:
  static constexpr int kItemCount = 16;

  std::vector<SEvent> events;
  std::vector<bool> states;
  std::vector<SHardChannel> hardChannels;
  // Not owned; set when the configuration is resolved and valid until its
  // structure changes (the configuration is resolved again after that).
  SVirtChannel* linkedChannel = nullptr;
  std::size_t eventCursor = 0;
  std::size_t hardCursor = 0;
  std::uint8_t mode = vcExact;
  std::string path;
  std::string hardText;
  long double lead = 0;
  long double trail = 0;
  long double connectSpace = 0;
  long double length = 0;
  double maxDutyCycle = 100;
  double dutyCycle = 0;
  long double maxLength = 1;
  long double longestPulse = 0;
  std::uint8_t toggleUp = 0;
  std::uint8_t flags = 0;
  std::uint8_t limitsOk = 0;
  std::uint8_t valid = 0;
  std::uint32_t changes = 0;
  SItemStates itemChanges{kItemCount};

  SVirtChannel() = default;

  void ParseHardChannels(const std::string& text);
  void SetStateCount(std::size_t n);
  void SetValid(bool flag);
  void MarkItem(int id) { itemChanges.Mark(id); }

  void RewindPulses() { hardCursor = 0; }
  std::size_t NextPulse();
  // The entry at the cursor when it is resolved, else nullptr.
  SHardChannel* CurrentPulse();
  void RewindEvents() { eventCursor = 0; }
  SEvent* NextEvent();
  SEvent* CurrentEvent();

  void AddPulse(long double begin, long double end, std::uint8_t owner);
  void AddEvent(long double time, std::uint8_t owner, std::uint8_t kind, bool useLead);
  void ClearEvents();
  void ShiftEvents(long double dt);

  bool IsAlternating() const;
  bool MergeCloseEvents();
  bool CheckPotentialEvents();
  bool CutEventsInside(SVirtChannel& other);
  bool CheckLimits(long double period);
  std::string GetLimitsReport() const;

  std::string GetModeText() const { return ModeToText(mode); }
  static std::string ModeToText(int mode);
  // Mode number of a mode name, 0 ("exact") when unknown.
  static std::uint8_t TextToMode(const std::string& text);

  void Dump(bool markEvent, bool markPulse) const;

  // Serial items; changedOnly false writes everything.
  void Serialize(SSerialBlock& block, bool changedOnly) const;
  std::uint32_t Deserialize(const SSerialBlock& block);
  void ClearChanges();
};
