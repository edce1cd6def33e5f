#pragma once
// The program form of the RS-690 word generator in time-simulation mode:
// tables of output words, each held for its own time; middle loops that play
// tables in order with repetition counts; a major loop around them.
//
// A word holds one 16-bit value per connector (A to H). Finer than 16 ns a
// connector value carries several consecutive time slots of w bits each, so
// one word spans S ticks of the resolution.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The layout of a connector value at one resolution.
struct SRS690Layout {
  static constexpr int32_t kMaxSlots = 4;

  // 4, 8 or 16 ns; any other value gives the 16-ns layout.
  static SRS690Layout ForResolution(int32_t resolution);
  // Bit offset of time slot k (0..S-1) in a connector value.
  uint32_t Shift(uint32_t k) const { return Positions[k] * Width; }

  int32_t Resolution = 16;
  uint32_t Width = 16;  // bits of one time slot
  uint32_t Mask = 0xFFFF;
  uint32_t Slots = 1;  // time slots per word
  uint32_t Row = 2;    // one tick is 1 << Row units of 4 ns
  std::array<uint32_t, kMaxSlots> Positions = {0, 0, 0, 0};
};

struct SRS690Event {
  static constexpr int32_t kConnectors = 8;
  std::array<uint32_t, kConnectors> Words = {};  // connectors A..H, lower 16 bits
  uint32_t Duration = 0;                         // units of 4 ns
  uint32_t Control = 0;

  bool operator==(const SRS690Event& other) const = default;
};

struct SRS690TableList {
  uint32_t Table = 0;  // the table's id
  uint32_t Repetitions = 1;
};

struct SRS690Table {
  uint32_t Id = 0;
  std::vector<SRS690Event> Events;
  uint32_t Start = 0;  // tick at which the open (last) word begins
  uint32_t Slot = 0;   // first time slot of the open word not yet fixed
};

struct SRS690MiddleLoop {
  std::vector<SRS690TableList> Entries;
  uint32_t Repetitions = 1;
};

// What the sending of a program writes, built from the current and the sent
// sequence.
struct SRS690Transfer {
  std::string Definitions;  // "LTD,T<id>,<words>\n" of every table to define
  bool StructureChanged = false;
};

class SRS690Sequence {
public:
  // Table entries of the begin- and end-of-run sequences; sequence k is k + 2.
  static constexpr std::size_t kBeginOfRun = 0;
  static constexpr std::size_t kEndOfRun = 1;
  static constexpr std::size_t kFirstSequence = 2;
  // Limits of the instrument.
  static constexpr uint32_t kMaxRepetitions = 4095;
  static constexpr uint32_t kMaxTableId = 15;
  static constexpr std::size_t kMaxTablesPerLoop = 16;
  // The longest word, in units of 4 ns.
  static constexpr uint32_t kLongestWord = 1966084;
  // Durations of the lead-in words of a table and of the reset word.
  static constexpr uint32_t kLeadInDuration = 4;
  static constexpr uint32_t kResetDuration = 32;

  // Tables and middle loops emptied, major count 1.
  void Clear();
  // The table of a sequence index (-2 begin of run, -1 end of run, k >= 0
  // sequence k), created with the ones before it and emptied; -1 for any
  // other negative index (nothing changes).
  int32_t SelectTable(int32_t index);
  // Only table 0 is kept, holding one word of the idle levels.
  void ResetToIdleWord(const std::array<uint32_t, SRS690Event::kConnectors>& idle,
                       int32_t connectors, const SRS690Layout& layout);
  bool HasEvents() const;

  // Steps of sending: ids, middle loops and the major count from the loop
  // counts (outermost first), control words, filler words of tables that
  // shrank; the definitions of tables that grew or are new.
  SRS690Transfer PrepareSend(const SRS690Sequence& sent, bool infinite,
                             const std::vector<int32_t>& loopCounts);
  // The sent sequence takes this one's tables (never shorter than before),
  // middle loops and major count.
  void CopyTo(SRS690Sequence& sent) const;
  // "LOS0,..." LF "RUN"; throws SError naming the first limit it breaks.
  // Empty when there are no sequence tables.
  std::string SequenceText() const;

  uint32_t MajorCount = 1;  // 0: the middle loops repeat without end
  std::vector<SRS690MiddleLoop> MiddleLoops;
  std::vector<SRS690Table> Tables;
};

// A new word made from a source word: time slot `slot` of each installed
// connector fills every time slot; other connectors hold 0.
SRS690Event ExtendWord(const std::array<uint32_t, SRS690Event::kConnectors>& source, uint32_t slot,
                       int32_t connectors, const SRS690Layout& layout, uint32_t duration);
// Time slots k..S-1 of connector c take value v.
void SetConnectorFrom(SRS690Event& event, int32_t connector, uint32_t k, uint32_t v,
                      const SRS690Layout& layout);
// Places one edge of pin `pin` of connector `connector` at `tick` in the
// table (kind 1 rising, 2 falling, others only place the tick). Throws
// SError for an edge before the table's position, and for a gap that needs
// words longer than the longest at 8 or 16 ns.
void AddEdgeToTable(SRS690Table& table, const SRS690Layout& layout,
                    const std::array<uint32_t, SRS690Event::kConnectors>& idle, int32_t connectors,
                    int32_t connector, int32_t pin, uint8_t kind, uint32_t tick);
