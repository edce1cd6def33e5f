// Serial items of the pulse configuration, its commands, patterns and
// channels.
#include "experiment/pulse_config.h"

#include "core/tcpip_serial_block.h"

#include <algorithm>
#include <cstddef>

namespace {

// Turns the configuration tree into lists of numbered items and applies such lists to it. Each
// level writes its own fields and then its children, either the whole list or just the changed
// ones, each child as a nested block. Reading takes the items in their order, since a count, index
// or name item selects the child that the next child item goes into. Accepted items are marked in
// itemChanges and reported as bits in changes; a parent takes over part of its child's bits. The
// marks steer later changed-only blocks until ClearChanges resets them.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The bits of a pattern's or a command's answer that its parent shows too.
constexpr std::uint32_t kPassedUp =
    pcItemFailed | pcValues | pcStructure | pcChanged | pcMovable | pcTailOffset;

SSerialBlock Nested(std::int32_t id) { return SSerialBlock(id); }

// A whole child list: its count, then every child in full.
template <class Vec>
void WriteWholeList(SItemList& items, const Vec& list, std::int32_t countId, std::int32_t childId) {
  // The count has to come before the children: the reader checks it against the child items that
  // follow, then selects child 0 and steps on by itself. Three patterns go as one count item and
  // three child items, with no index between them.
  items.push_back(IntItem(countId, static_cast<std::int32_t>(list.size())));
  for (const auto& child : list) {
    SSerialBlock item = Nested(childId);
    // In full whatever the child's own marks say, since the receiver may have just created it.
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
  // The index is the position in the full list: if only the third of five children changed, the
  // items are index 2 and that child.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& child = list[i];
    if (!child.HasChanges()) continue;
    // Item 0 is the name of a command or pattern, so a mark on it means a rename. Children without
    // a name member pass a negative nameId and go by index; the name branch is not compiled for
    // them.
    if (nameId < 0 || child.itemChanges.Get(0) != kItemUnchanged)
      items.push_back(IntItem(indexId, static_cast<std::int32_t>(i)));
    else if constexpr (requires { child.name; })
      items.push_back(TextItem(nameId, child.name));
    SSerialBlock item = Nested(childId);
    // The nested block is changed-only too, so one altered channel travels without its unchanged
    // siblings.
    child.Serialize(item, true);
    items.push_back(std::move(item));
  }
}

// A change or a marked item in parent or in one of its children.
template <class Parent, class Vec>
bool HasOwnOrChildChanges(const Parent& parent, const Vec& children) {
  // Works down the tree: a changed channel makes its pattern, command and configuration report a
  // change. WriteChangedChildren depends on this to reach it.
  return parent.changes != 0 || parent.itemChanges.AnyChanged() ||
         std::any_of(children.begin(), children.end(),
                     [](const auto& child) { return child.HasChanges(); });
}

template <class Parent, class Vec>
void ClearOwnAndChildChanges(Parent& parent, Vec& children) {
  parent.changes = 0;
  parent.itemChanges.Reset();
  // The children must be cleared as well, or HasChanges of the parent would stay true through
  // them.
  for (auto& child : children) child.ClearChanges();
}

// The items that address one child list of a received block: a count item
// resizes the list (only when that many child items follow it), an index or
// a name item selects a child, and each child item is read into the selected
// child and selects the next one. Child items with no child selected are
// dropped.
template <class Vec>
class ChildListReader {
public:
  // Refers to the caller's vector and keeps a position, not a pointer, so the vector may grow
  // between items. After a deletion positions shift, and the caller has to deselect.
  ChildListReader(Vec& list, const SItemList& items, std::int32_t countId, std::int32_t childId)
      : list_(list), counts_(items, countId, childId) {}

  // The count item at position at; false, and no child selected, when it is
  // damaged or announces more children than follow.
  bool ReadCount(const SSerialBlock& item, std::size_t at) {
    std::int32_t v = 0;
    // Checked before the resize, so the list grows no further than the block has children for. A
    // count of 1000 followed by two child items leaves the list as it was.
    if (!item.GetInt(v) || !counts_.Fits(at, v)) {
      selected_ = kNone;
      return false;
    }
    // Children already there stay at the front and are updated in place; surplus ones at the end
    // are dropped.
    list_.resize(static_cast<std::size_t>(v));
    selected_ = 0;
    return true;
  }

  // False, and no child selected, when the index item is damaged; a
  // negative index selects none.
  bool ReadIndex(const SSerialBlock& item) {
    std::int32_t v = 0;
    if (!item.GetInt(v)) {
      selected_ = kNone;
      return false;
    }
    // An index past the end is accepted here; ReadChild then finds no such child and drops the
    // item.
    selected_ = v < 0 ? kNone : static_cast<std::size_t>(v);
    return true;
  }

  // Compares the exact text and takes the first match. An unknown name is not reported as a
  // failure; it selects nothing, so the child item after it is dropped.
  void ReadName(const SSerialBlock& item) {
    const auto found = std::find_if(list_.begin(), list_.end(), [&](const auto& child) {
      return child.name == item.GetText();
    });
    selected_ = found == list_.end() ? kNone : static_cast<std::size_t>(found - list_.begin());
  }

  // Reads the child item into the selected child and adds the bits of its
  // answer that the parent shows (passed) to changes; false when no child is
  // selected.
  bool ReadChild(const SSerialBlock& item, std::uint32_t& changes, std::uint32_t passed) {
    // One comparison covers both cases, since kNone is the largest size_t and so never below the
    // list size.
    const bool read = selected_ < list_.size();
    if (read) changes |= list_[selected_].Deserialize(item) & passed;
    // Without the test kNone + 1 would wrap to 0, and the next child item would land in the first
    // child.
    if (selected_ != kNone) ++selected_;
    return read;
  }

  void Select(std::size_t index) { selected_ = index; }
  void Deselect() { selected_ = kNone; }

private:
  Vec& list_;
  SItemCounts counts_;
  std::size_t selected_ = kNone;
};

}  // namespace

bool SPattern::HasChanges() const { return HasOwnOrChildChanges(*this, channels); }

bool SPulseCommand::HasChanges() const { return HasOwnOrChildChanges(*this, patterns); }

bool SPulseConfig::HasChanges() const { return HasOwnOrChildChanges(*this, commands); }

// Items 2, 3 and 4 are the channel count, a channel index and a channel; the other ids are fields
// of the pattern. They must agree with the switch in Deserialize.
void SPattern::Serialize(SSerialBlock& block, bool changedOnly) const {
  const auto want = [&](int id) { return itemChanges.Wanted(id, changedOnly); };
  SItemList items;
  if (want(0)) items.push_back(TextItem(0, name));
  if (want(5)) items.push_back(IntItem(5, bitSelection));
  // A wanted state count sends the whole channel list too, even when item 2 itself is not marked.
  if (want(2) || want(6)) {
    // A new channel list goes whole: the receiver's new channels start empty.
    WriteWholeList(items, channels, 2, 4);
  } else {
    // -1 stands for no name item: channels are addressed by index.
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

// Items take effect one at a time: a refused one neither undoes those before it nor stops those
// after it. The result is everything gathered in changes since the last ClearChanges, not just the
// bits of this block.
std::uint32_t SPattern::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  ChildListReader channelList(channels, items, 2, 4);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SSerialBlock& item = items[i];
    const int id = item.Id;
    const auto fail = [&] { itemChanges.Fail(id, changes); };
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
        // The channels share one state count, so the first one's list gives it; without channels 1
        // is assumed.
        const std::size_t count = channels.empty() ? 1 : channels.front().states.size();
        std::int32_t wanted = 0;
        // Weighed before ReadCount resizes anything: 10 channels wanted at 100 states each are
        // 1000 cells. Unreadable, zero and negative counts are left to ReadCount.
        if (item.GetInt(wanted) && wanted > 0 &&
            !StateCellsFit(count, static_cast<std::uint64_t>(wanted), "the block is refused")) {
          fail();
          break;
        }
        if (!channelList.ReadCount(item, i)) {
          fail();
          break;
        }
        // Brings added channels to the length of the others, while existing levels stay. If there
        // were none before, the new ones hold one state until a state count or their own items say
        // more.
        for (auto& ch : channels) ch.states.resize(count, false);
        applied(pcChanged | pcStructure);
        break;
      }
      case 3:
        if (!channelList.ReadIndex(item)) fail();
        break;
      case 4:
        // Movable and tail or offset bits are not taken from a channel; the pattern raises those
        // itself below.
        if (channelList.ReadChild(item, changes, pcItemFailed | pcValues | pcStructure | pcChanged))
          MarkItem(id);
        break;
      case 5:
        if (!item.GetInt(v)) { fail(); break; }
        bitSelection = v != 0 ? 1 : 0;
        applied(pcChanged);
        break;
      case 6:
        // Both limits are checked before any list is resized, so a refusal leaves stateCount and
        // the levels as they were.
        if (!item.GetUInt(u) || u > kMaxStateCount ||
            !StateCellsFit(u, channels.size(), "the block is refused")) {
          fail();
          break;
        }
        stateCount = u == 0 ? 1 : u;
        // Existing levels are kept up to the new count and added states are low. Going from 2 to 4
        // states turns 1, 0 into 1, 0, 0, 0.
        for (auto& ch : channels) ch.states.resize(stateCount, false);
        applied(pcChanged);
        break;
      case 7:
        if (!item.GetInt(v)) { fail(); break; }
        // The item is marked even when the value stays the same, but the change bits are raised
        // only when the flag really flips.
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
        // The order follows the ids: id 10 picks entry 2, tail, and id 13 entry 5, offset. A new
        // field has to keep that match.
        double* const fields[] = {&tailMin, &tailMax, &tail, &offsetMin, &offsetMax, &offset};
        *fields[id - 8] = d;
        // Only the current tail and offset count as changed values; their limits do not raise
        // pcValues.
        applied(pcChanged | pcTailOffset | ((id == 10 || id == 13) ? pcValues : 0u));
        break;
      }
      default: break;
    }
  }
  return changes;
}

void SPattern::ClearChanges() { ClearOwnAndChildChanges(*this, channels); }

void SPulseCommand::Serialize(SSerialBlock& block, bool changedOnly) const {
  SItemList items;
  if (itemChanges.Wanted(0, changedOnly)) items.push_back(TextItem(0, name));
  // If item 1 is wanted the list goes whole, otherwise changed patterns only. The add and delete
  // items, 5 and 6, are read by Deserialize but not written here.
  if (itemChanges.Wanted(1, changedOnly))
    WriteWholeList(items, patterns, 1, 4);
  else
    WriteChangedChildren(items, patterns, 2, 3, 4);
  STCPIPSerialBlock::PackItems(block, items);
}

std::uint32_t SPulseCommand::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  ChildListReader patternList(patterns, items, 1, 4);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SSerialBlock& item = items[i];
    const int id = item.Id;
    const auto fail = [&] { itemChanges.Fail(id, changes); };
    switch (id) {
      case 0:
        name = item.GetText();
        MarkItem(id);
        changes |= pcChanged;
        break;
      case 1:
        if (!patternList.ReadCount(item, i)) { fail(); break; }
        MarkItem(id);
        changes |= pcChanged | pcStructure;
        break;
      case 2:
        if (!patternList.ReadIndex(item)) fail();
        break;
      case 3:
        patternList.ReadName(item);
        break;
      case 4:
        // Unlike a channel's answer, a pattern's also passes its movable and tail or offset bits,
        // so they reach the configuration.
        if (patternList.ReadChild(item, changes, kPassedUp)) MarkItem(id);
        break;
      case 5:
        // A new pattern is selected at once, so a child item right after it fills it without an
        // index. If the name is refused, nothing is selected and that child item is dropped
        // instead of overwriting another pattern.
        if (AddPattern(item.GetText())) {
          patternList.Select(patterns.size() - 1);
          MarkItem(id);
          changes |= pcChanged | pcStructure;
        } else {
          patternList.Deselect();
        }
        break;
      case 6:
        if (DeletePattern(item.GetText())) {
          MarkItem(id);
          changes |= pcChanged | pcStructure;
        }
        // Done even when nothing was deleted: positions may have shifted, so a child item after
        // this needs a new index or name.
        patternList.Deselect();
        break;
      default: break;
    }
  }
  return changes;
}

void SPulseCommand::ClearChanges() { ClearOwnAndChildChanges(*this, patterns); }

void SPulseConfig::Serialize(SSerialBlock& block, bool changedOnly) const {
  SItemList items;
  WriteItems(items, changedOnly);
  STCPIPSerialBlock::PackItems(block, items);
}

std::uint32_t SPulseConfig::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  // Must be a named object that lives through ReadItems; a temporary would end with its own
  // statement. ReadItems does not set it up, so a direct caller has to hold one for patterns to be
  // weighed against the whole configuration.
  const SPulseConfigReading reading(*this);
  return ReadItems(items);
}

// Appends to items without clearing it, so a caller can have its own items in the same list.
void SPulseConfig::WriteItems(SItemList& items, bool changedOnly) const {
  const auto want = [&](int id) { return itemChanges.Wanted(id, changedOnly); };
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
  // The scheme of the lower levels with other ids: 77 count, 78 index, 79 name, 80 the command
  // itself.
  if (want(77))
    WriteWholeList(items, commands, 77, 80);
  else
    WriteChangedChildren(items, commands, 78, 79, 80);
}

std::uint32_t SPulseConfig::ReadItems(const SItemList& items) {
  ChildListReader commandList(commands, items, 77, 80);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SSerialBlock& item = items[i];
    const int id = item.Id;
    const auto fail = [&] { itemChanges.Fail(id, changes); };
    const auto applied = [&](std::uint32_t bits) {
      MarkItem(id);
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
        // No bits are raised, so the returned value does not show a new file name, but the mark
        // still puts it into the next changed-only block.
        applied(0);
        break;
      case 66:
      case 68:
      case 69:
        // The conditional below yields the field itself, not a copy, so the assignment writes to
        // the one chosen by id.
        if (!item.GetLongDouble(x)) { fail(); break; }
        (id == 66 ? dwellTime : id == 68 ? minRepTime : maxRepTime) = x;
        // Repetition times also report pcValues; the dwell time does not.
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
        // Listed in id order from 70: id 73 picks entry 3, eosAtEnd. Item 76 is handled apart
        // because its field is 32 bits wide.
        std::uint8_t* const fields[] = {&repTypeFixed, &softSyncRepTime, &softRepTimeSync,
                                        &eosAtEnd,     &eorAtEnd,        &repTimeMode};
        *fields[id - 70] = static_cast<std::uint8_t>(v);
        applied(pcChanged | pcValues);
        break;
      }
      case 77:
        if (!commandList.ReadCount(item, i)) { fail(); break; }
        applied(pcChanged | pcStructure);
        break;
      case 78:
        if (!commandList.ReadIndex(item)) fail();
        break;
      case 79:
        commandList.ReadName(item);
        break;
      case 80:
        // The bits kept here come from the command, which already took them from its patterns, so
        // a change deep in the tree shows in this result.
        if (commandList.ReadChild(item, changes, kPassedUp)) MarkItem(id);
        break;
      case 81:
        AddCommand(item.GetText());
        applied(pcChanged | pcStructure);
        break;
      case 82:
        if (DeleteCommand(item.GetText())) applied(pcChanged);
        // A deletion moves the later commands down by one, so an old position could point at the
        // wrong one.
        commandList.Deselect();
        break;
      case 83:
        // The content of the item is not read; its arrival alone reports a change of structure.
        applied(pcStructure);
        break;
      default: break;
    }
  }
  return changes;
}

void SPulseConfig::ClearChanges() { ClearOwnAndChildChanges(*this, commands); }
