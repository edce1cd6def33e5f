#pragma once
// Change states of the serial items of an object that travels as a list of
// numbered items: which items a changed-only block carries, which received
// items failed, and the answer words of nested objects.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class SSerialBlock;

// Change bits of the answer words (shared by the value-model classes).
enum : uint32_t {
  kChangeAllMarked = 0x00001,
  kChangeFailed = 0x00002,
  kChangeStructure = 0x00010,
  kChangeBinding = 0x00020,   // axis: a variable's binding; windows: a baseline value
  kChangeSource = 0x00040,    // variable: source or indexes; axis: a variable's definition
  kChangeDefinition = 0x00080,
  kChangeSelection = 0x00100,
  kChangeVarSelection = 0x00200,
  kChangeValue = 0x10000,
};

// Item states. A nested object's answer word stands in its item's state, so
// kItemFailed is the same bit as kChangeFailed.
enum : int32_t { kItemUnchanged = 0, kItemChanged = 1, kItemFailed = 2 };
static_assert(static_cast<uint32_t>(kItemFailed) == kChangeFailed);

class SItemStates {
public:
  // The ids first .. first + count - 1; other ids read as unchanged and
  // ignore writes.
  explicit SItemStates(int count, int first = 0);

  int32_t Get(int id) const;
  // Inline: every value a device stores marks its item.
  void Set(int id, int32_t state) {
    if (Holds(id)) states_[static_cast<std::size_t>(id - first_)] = state;
  }
  void Mark(int id) { Set(id, kItemChanged); }
  // Stores the answer word of the nested object received in item id.
  void SetAnswer(int id, uint32_t answer) { Set(id, static_cast<int32_t>(answer)); }
  uint32_t Answer(int id) const { return static_cast<uint32_t>(Get(id)); }
  bool IsFailed(int id) const { return (Get(id) & kItemFailed) != 0; }
  // Marks item id failed and sets kChangeFailed in the owner's change word;
  // answers that word.
  template <class Word>
  Word Fail(int id, Word& changeWord) {
    Set(id, kItemFailed);
    changeWord |= static_cast<Word>(kChangeFailed);
    return changeWord;
  }

  // Whether item id goes into a block written with changedOnly.
  bool Wanted(int id, bool changedOnly) const { return !changedOnly || Get(id) != kItemUnchanged; }
  bool AnyChanged() const;

  void Reset() { SetAll(kItemUnchanged); }
  void MarkAll() { SetAll(kItemChanged); }
  void SetAll(int32_t state);
  // Ids first .. last, both included.
  void SetRange(int first, int last, int32_t state);

  // The failed ids, each followed by one blank ("1 7 ").
  std::string FailedItemsText() const { return FailedItemsText(first_, first_ + Count() - 1); }
  std::string FailedItemsText(int first, int last) const;
  // The same with names[id - first] in place of the ids.
  std::string FailedItemsText(const char* const* names) const;

  int First() const { return first_; }
  int Count() const { return static_cast<int>(states_.size()); }

private:
  bool Holds(int id) const { return id >= first_ && id - first_ < Count(); }

  int first_;
  std::vector<int32_t> states_;
};

// The element items that follow each count item of a list, up to the next
// count item of the same id, counted in one pass: a count from a peer sizes
// nothing unless that many of its elements follow, and checking every count
// of a list costs one walk over it.
class SItemCounts {
public:
  SItemCounts(const std::vector<SSerialBlock>& items, int32_t countId, int32_t elementId);

  // Whether count elements follow the count item at position at.
  bool Fits(size_t at, int64_t count) const;

private:
  std::vector<uint32_t> following_;  // by position; 0 except at count items
};
