#pragma once
// The axes of an experiment in sweep order (fastest first), with the trigger
// count, name uniqueness and the derivation of data-set headers.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/axis.h"
#include "core/item_states.h"
#include "core/owned_list.h"

class SDataHeader;
class SSerialBlock;
class SVariable;
namespace axis_footprints {
class SFootprints;
}

// Item ids of an axis vector.
enum : int32_t {
  sidAxis_nAxes = 0,
  sidAxis_iAxis = 1,
  sidAxis_iAxisType = 2,
  sidAxes = 3,
  sid_iAxisTypePlus = 4,
  sidAxisUp = 5,
  sidAxisDn = 6,
};

class SAxisVector {
public:
  // Placements of CreateAxis.
  enum : int { kFirst = 0, kLast = 1, kBefore = 2, kAfter = 3 };

  SAxisVector();
  ~SAxisVector();
  SAxisVector(const SAxisVector&) = delete;
  SAxisVector& operator=(const SAxisVector&) = delete;

  size_t Count() const { return axes_.size(); }
  SAxis* GetAt(size_t index) const { return axes_[index]; }
  const SOwnedList<SAxis>& Axes() const { return axes_; }
  void DeleteAll();

  // Position of the first axis of that kind, or Count().
  size_t FindKind(uint32_t kind) const;
  SAxis* GetAxis(uint32_t kind, bool create);
  SAxis* CreateAxis(int placement, const SAxis* reference, uint32_t kind);
  static int KindIndex(uint32_t kind);
  bool MoveAxisUp(uint32_t kind);
  bool MoveAxisDown(uint32_t kind);
  void Normalize();
  void MakeNamesUnique();
  SVariable* FindVariable(const std::string& name) const;
  void SetRunFlag(bool value);
  void ResetIndexMaps();
  void UnbindAll();
  int CountKind200Axes() const;
  void SetTriggers(int32_t n);
  int32_t GetTriggers() const { return triggers_; }
  void DefineSignalAxis(const std::string& definition, const std::string& unit);
  // One header per acquisition variable. Throws SError when a header would
  // need more than four dimensions or more points than a data set holds.
  void BuildDataHeaders(std::vector<SDataHeader>& headers, bool setIndexes);

  void Serialize(SSerialBlock& block, bool changedOnly);
  // Refuses (failed item 3, nothing applied) a block whose axes could hold
  // more than ValueBytesBound allows.
  uint32_t Deserialize(const SSerialBlock& block);
  // Whether an axis or a variable has a change or a marked item: what a
  // changed-only block carries.
  bool HasChanges() const;
  // Upper bound of the bytes the axes' values and variables take at any
  // moment while received blocks are applied in this order.
  uint64_t ValueBytesAfter(const std::vector<const SSerialBlock*>& blocks) const;
  // The bytes the axes' values and variables take now.
  uint64_t ValueBytes() const { return ValueBytesAfter({}); }
  // False, with a log line and item 3 failed, when bytes (what received
  // blocks could make these axes, and any others received with them, hold)
  // is more than bound.
  bool AcceptsValueBytes(uint64_t bytes, uint64_t bound = kMaxValueBytes);

  // Most bytes of values one received block may make axes hold, all axis
  // vectors it reaches together. A transient of kMaxPoints with a variable
  // takes 320 MiB of it; real experiments stay far below.
  static constexpr uint64_t kMaxValueBytes = uint64_t{512} << 20;
  // Most bytes of values a received block may add beyond twice its own size
  // (a carried value takes 8 bytes and makes at most 12): a point count of a
  // few bytes fills every parameter of its axis, and a later serialize writes
  // them all out. As much as a server may echo, so that a mirror reads every
  // echo; a 1,000,000-sample trace of four channels takes 44 MiB.
  static constexpr uint64_t kMaxGrownValueBytes = uint64_t{192} << 20;
  // What received blocks of carried bytes may make axes that hold before
  // bytes hold.
  static uint64_t ValueBytesBound(uint64_t before, uint64_t carried) {
    return std::min(kMaxValueBytes, before + kMaxGrownValueBytes + 2 * carried);
  }
  void ResetItemStates();
  std::string FailedItemsText() const;
  uint32_t GetChangeFlags() const { return changeFlags_; }
  int32_t GetItemState(int id) const { return itemStates_.Get(id); }

  std::vector<std::string> dataSetNames;
  bool runFlag = false;
  int32_t blockCount = 1;

private:
  void RenumberS();
  int SlotOf(const SAxis* axis) const;

  SOwnedList<SAxis> axes_;
  int32_t triggers_ = 1;
  uint32_t changeFlags_ = 0;
  SItemStates itemStates_{7};
  // Guards the axes, their variables and the fields above against the
  // threads that read them while a peer's block or the run changes them.
  // Taken through SAxisVectorLock; the operations here do not take it.
  std::recursive_mutex lock_;

  friend class SAxisVectorLock;
};

// Holds an axis vector's lock for its lifetime.
class [[nodiscard]] SAxisVectorLock {
public:
  explicit SAxisVectorLock(SAxisVector& axes) : lock_(axes.lock_) {}
  SAxisVectorLock(const SAxisVectorLock&) = delete;
  SAxisVectorLock& operator=(const SAxisVectorLock&) = delete;

private:
  std::lock_guard<std::recursive_mutex> lock_;
};

// What SAxisVector::ValueBytesAfter works out, fed one received block at a
// time: blocks that reach the same axes in turn (one experiment edited
// again and again within one batch block) are worked out at the cost of
// their bytes, never of their number squared.
class SAxisFootprints {
public:
  explicit SAxisFootprints(const SAxisVector& axes);
  ~SAxisFootprints();
  SAxisFootprints(SAxisFootprints&&) noexcept;
  SAxisFootprints& operator=(SAxisFootprints&&) noexcept;
  void Apply(const SSerialBlock& block);
  // The most the axes hold at any moment while the blocks so far are applied.
  uint64_t Peak() const;

private:
  std::unique_ptr<axis_footprints::SFootprints> state_;
};
