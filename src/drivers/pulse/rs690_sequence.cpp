#include "drivers/pulse/rs690_sequence.h"

#include <algorithm>

#include "core/error.h"

namespace {

using SWords = std::array<uint32_t, SRS690Event::kConnectors>;

// Slot positions of each layout row: at 4 ns the instrument interleaves
// the middle two slots.
constexpr SRS690Layout kLayouts[] = {
    {4, 4, 0xF, 4, 0, {0, 2, 1, 3}},
    {8, 8, 0xFF, 2, 1, {0, 1, 0, 0}},
    {16, 16, 0xFFFF, 1, 2, {0, 0, 0, 0}},
};

// Control-word bits of a table's words.
constexpr uint32_t kControlOneUnit = 0x2D;
constexpr uint32_t kControlTwoUnits = 0x2F;
constexpr uint32_t kControlLonger = 0x30;
constexpr uint32_t kControlFirst = 0x2000;
constexpr uint32_t kControlNextToLast = 0x40;
constexpr uint32_t kControlNotLast = 0x80;

constexpr const char* kNotSorted = "RS690: Events are not sorted in time.";

using std::to_string;

std::size_t EventCount(const SRS690Sequence& sequence, std::size_t table) {
  return table < sequence.Tables.size() ? sequence.Tables[table].Events.size() : 0;
}

SRS690Event Filler() {
  SRS690Event filler;
  filler.Duration = SRS690Sequence::kLeadInDuration;
  return filler;
}

}  // namespace

SRS690Layout SRS690Layout::ForResolution(int32_t resolution) {
  for (const SRS690Layout& layout : kLayouts)
    if (layout.Resolution == resolution) return layout;
  return kLayouts[2];
}

SRS690Event ExtendWord(const SWords& source, uint32_t slot, int32_t connectors,
                       const SRS690Layout& layout, uint32_t duration) {
  SRS690Event event;
  event.Duration = duration;
  const int32_t installed = std::clamp(connectors, 0, SRS690Event::kConnectors);
  for (int32_t c = 0; c < installed; ++c) {
    const uint32_t v = (source[static_cast<std::size_t>(c)] >> layout.Shift(slot)) & layout.Mask;
    uint32_t value = 0;
    for (uint32_t j = 0; j < layout.Slots; ++j) value |= v << layout.Shift(j);
    event.Words[static_cast<std::size_t>(c)] = value;
  }
  return event;
}

void SetConnectorFrom(SRS690Event& event, int32_t connector, uint32_t k, uint32_t v,
                      const SRS690Layout& layout) {
  uint32_t& value = event.Words[static_cast<std::size_t>(connector)];
  for (uint32_t j = k; j < layout.Slots; ++j)
    value = (value & ~(layout.Mask << layout.Shift(j))) | ((v & layout.Mask) << layout.Shift(j));
}

void AddEdgeToTable(SRS690Table& table, const SRS690Layout& layout, const SWords& idle,
                    int32_t connectors, int32_t connector, int32_t pin, uint8_t kind,
                    uint32_t tick) {
  if (connector < 0 || connector >= SRS690Event::kConnectors || pin < 0 || pin > 15)
    throw SError("RS690: the edge's output does not exist.");
  if (table.Events.empty()) {
    table.Start = 0;
    table.Slot = 0;
    for (int i = 0; i < 2; ++i)
      table.Events.push_back(
          ExtendWord(idle, 0, connectors, layout, SRS690Sequence::kLeadInDuration));
  }
  const uint32_t oneTick = uint32_t{1} << layout.Row;
  const std::size_t c = static_cast<std::size_t>(connector);
  uint32_t v = (table.Events.back().Words[c] >> layout.Shift(table.Slot)) & layout.Mask;
  if (kind == 1) v |= uint32_t{1} << pin;
  if (kind == 2) v &= ~(uint32_t{1} << pin);
  if (static_cast<uint64_t>(table.Start) + table.Slot > tick) throw SError(kNotSorted);
  auto appendWord = [&] {
    const SWords last = table.Events.back().Words;
    table.Events.push_back(ExtendWord(last, layout.Slots - 1, connectors, layout, oneTick));
  };
  if (table.Slot != 0) {
    if (tick - table.Start < layout.Slots) {
      table.Slot = tick - table.Start;
      SetConnectorFrom(table.Events.back(), connector, table.Slot, v, layout);
      return;
    }
    appendWord();
    table.Start += layout.Slots;
    table.Slot = 0;
  }
  if (table.Start != tick) {
    uint32_t gap = tick - table.Start;
    if (gap > SRS690Sequence::kLongestWord && layout.Resolution != 4)
      // Whether the longest word counts ticks or units of 4 ns is open at
      // 8 and 16 ns; either guess would play a wrong time.
      throw SError("RS690: a gap of " + to_string(gap) + " ticks at " +
                   to_string(layout.Resolution) + " ns needs words longer than the longest (" +
                   to_string(SRS690Sequence::kLongestWord) +
                   " units of 4 ns); the program is refused.");
    while (gap > SRS690Sequence::kLongestWord) {
      table.Events.back().Duration = SRS690Sequence::kLongestWord;
      appendWord();
      gap -= SRS690Sequence::kLongestWord;
      table.Start += SRS690Sequence::kLongestWord;
    }
    if (gap >= layout.Slots || layout.Resolution == 16) {
      table.Events.back().Duration = gap << layout.Row;
      table.Start = tick;
      appendWord();
    } else {
      table.Slot = gap;
    }
  }
  SetConnectorFrom(table.Events.back(), connector, table.Slot, v, layout);
}

// ------------------------------------------------------------ the sequence

void SRS690Sequence::Clear() {
  Tables.clear();
  MiddleLoops.clear();
  MajorCount = 1;
}

int32_t SRS690Sequence::SelectTable(int32_t index) {
  if (index < -2) return -1;
  const std::size_t selected = index == -2   ? kBeginOfRun
                               : index == -1 ? kEndOfRun
                                             : static_cast<std::size_t>(index) + 2;
  if (Tables.size() <= selected) Tables.resize(selected + 1);
  SRS690Table& table = Tables[selected];
  table.Events.clear();
  table.Start = 0;
  table.Slot = 0;
  return static_cast<int32_t>(selected);
}

void SRS690Sequence::ResetToIdleWord(const SWords& idle, int32_t connectors,
                                     const SRS690Layout& layout) {
  Tables.resize(1);
  MajorCount = 1;
  Tables[0].Events.assign(1, ExtendWord(idle, 0, connectors, layout, kResetDuration));
}

bool SRS690Sequence::HasEvents() const {
  return std::any_of(Tables.begin(), Tables.end(),
                     [](const SRS690Table& t) { return !t.Events.empty(); });
}

SRS690Transfer SRS690Sequence::PrepareSend(const SRS690Sequence& sent, bool infinite,
                                           const std::vector<int32_t>& loopCounts) {
  SRS690Transfer transfer;
  MiddleLoops.clear();
  uint32_t next = 0;
  const bool bor = EventCount(*this, kBeginOfRun) > 0;
  const bool eor = EventCount(*this, kEndOfRun) > 0;
  if (bor) {
    Tables[kBeginOfRun].Id = next++;
    MiddleLoops.push_back({{{Tables[kBeginOfRun].Id, 1}}, 1});
  }
  if (eor) Tables[kEndOfRun].Id = next++;
  for (std::size_t i = kFirstSequence; i < Tables.size(); ++i) Tables[i].Id = next++;
  MajorCount = infinite ? 0 : 1;
  SRS690MiddleLoop main;
  const uint32_t tableLoop = loopCounts.empty() ? 1 : static_cast<uint32_t>(loopCounts[0]);
  if (loopCounts.size() >= 2) main.Repetitions = static_cast<uint32_t>(loopCounts[1]);
  for (std::size_t i = kFirstSequence; i < Tables.size(); ++i)
    main.Entries.push_back({Tables[i].Id, tableLoop});
  MiddleLoops.push_back(std::move(main));
  if (eor) MiddleLoops.push_back({{{Tables[kEndOfRun].Id, 1}}, 1});

  transfer.StructureChanged = Tables.size() != sent.Tables.size() ||
                              EventCount(*this, kEndOfRun) != EventCount(sent, kEndOfRun);
  for (std::size_t i = 0; i < Tables.size(); ++i) {
    SRS690Table& table = Tables[i];
    bool define = true;
    if (i < sent.Tables.size()) {
      const auto diff = static_cast<int64_t>(table.Events.size()) -
                        static_cast<int64_t>(sent.Tables[i].Events.size());
      define = diff > 0;
      // A table never shrinks on the instrument.
      if (diff < 0)
        table.Events.insert(table.Events.end(), static_cast<std::size_t>(-diff), Filler());
    }
    const std::size_t count = table.Events.size();
    if (count == 0) continue;
    for (std::size_t k = 0; k < count; ++k) {
      SRS690Event& event = table.Events[k];
      event.Control = event.Duration == 1   ? kControlOneUnit
                      : event.Duration == 2 ? kControlTwoUnits
                                            : kControlLonger;
      if (k == 0) event.Control += kControlFirst;
      if (k + 2 == count) event.Control += kControlNextToLast;
      if (k + 1 != count) event.Control += kControlNotLast;
    }
    if (define)
      transfer.Definitions += "LTD,T" + to_string(table.Id) + "," + to_string(count) + "\n";
  }
  return transfer;
}

void SRS690Sequence::CopyTo(SRS690Sequence& sent) const {
  sent.Tables.resize(Tables.size());
  for (std::size_t i = 0; i < Tables.size(); ++i) {
    const SRS690Table& from = Tables[i];
    SRS690Table& to = sent.Tables[i];
    const std::size_t keep = std::max(from.Events.size(), to.Events.size());
    to.Events = from.Events;
    to.Events.resize(keep, Filler());
    to.Id = from.Id;
    to.Start = from.Start;
    to.Slot = from.Slot;
  }
  sent.MiddleLoops = MiddleLoops;
  sent.MajorCount = MajorCount;
}

std::string SRS690Sequence::SequenceText() const {
  if (Tables.size() <= kFirstSequence) return {};
  if (MajorCount > kMaxRepetitions)
    throw SError("Number of major loops (" + to_string(MajorCount) +
                 ") repetitions exceed maximum (" + to_string(kMaxRepetitions) + ").");
  std::string text = "LOS0," + (MajorCount == 0 ? std::string("CONT") : std::to_string(MajorCount));
  for (std::size_t m = 0; m < MiddleLoops.size(); ++m) {
    const SRS690MiddleLoop& loop = MiddleLoops[m];
    if (loop.Repetitions > kMaxRepetitions)
      throw SError("Number of middle loop repetitions exceed maximum (" +
                   to_string(kMaxRepetitions) + ").");
    if (loop.Entries.size() > kMaxTablesPerLoop)
      throw SError("Number of tables in the middle loop " + to_string(m) + " exceed maximum (16).");
    text += ",M" + to_string(m + 1) + "," + to_string(loop.Repetitions);
    for (const SRS690TableList& entry : loop.Entries) {
      if (entry.Table > kMaxTableId)
        throw SError("Table number in the middle loop " + to_string(entry.Table) +
                     " exceed maximum (16).");
      if (entry.Repetitions > kMaxRepetitions)
        throw SError("Number of Table " + to_string(entry.Table) +
                     " repetitions exceed maximum (4095).");
      text += ",T" + to_string(entry.Table) + "," + to_string(entry.Repetitions);
    }
  }
  return text + "\nRUN";
}
