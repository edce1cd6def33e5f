#pragma once
// Base of the experiment objects that travel between server and clients as
// lists of numbered serial items, with a change state per item id.
//
// Protocol:
//  - every setter marks the items it changes (item state 1);
//  - Serialize writes all items, or only the marked ones (changedOnly), by
//    calling the WriteItems chain (base level first) and packing the list;
//  - Deserialize unpacks a block and applies each item through the most
//    derived ReadItem; the answer is a word of change bits;
//  - an item too short for its value is marked failed (state 2, bit 0x2) and
//    FailedItemsText names it;
//  - the owner resets the states after sending (ResetItemStates).
#include <cstdint>
#include <string>
#include <vector>

#include "core/item_states.h"
#include "core/serial_block.h"

class SObject {
public:
  static constexpr int kItemIdCount = 256;

  enum ObjectType : int8_t { otVariable = 0, otParameter = 1, otDecision = 2, otAxis = 3 };

  SObject();
  virtual ~SObject();

  SObject(const SObject&) = delete;
  SObject& operator=(const SObject&) = delete;

  // Replaces block's bytes with the packed items; the payload leads with the
  // block's own id, so a nested object can be written into an item.
  virtual void Serialize(SSerialBlock& block, bool changedOnly);
  // Applies the items packed in block; returns the OR of their change bits.
  virtual uint32_t Deserialize(const SSerialBlock& block);
  virtual void ResetItemStates();
  virtual void MarkAllChanged();
  // The failed item ids, each followed by one blank ("1 ").
  virtual std::string FailedItemsText() const;

  // Appends this level's items (derived levels call the base first).
  virtual void WriteItems(std::vector<SSerialBlock>& items, bool changedOnly);
  // Applies one received item; unknown ids answer 0.
  virtual uint32_t ReadItem(const SSerialBlock& item);

  void SetName(const std::string& name);
  const std::string& GetName() const { return name_; }
  int8_t GetObjectType() const { return objectType_; }

  bool IsPending() const { return pending_ != 0; }
  void SetPending(bool pending) { pending_ = pending ? 1 : 0; }
  bool GetRunFlag() const { return runFlag_ != 0; }
  void SetRunFlag(bool run) { runFlag_ = run ? 1 : 0; }

  uint32_t GetChangeFlags() const { return changeFlags_; }
  void SetChangeFlags(uint32_t flags) { changeFlags_ = flags; }
  // State of an item id (0 for ids outside 0..255).
  int32_t GetItemState(int id) const;
  void SetItemState(int id, int32_t state);
  bool HasChangedItems() const { return itemStates_.AnyChanged(); }

protected:
  // Marks a received item as failed; answers the change flags.
  uint32_t FailItem(int id);
  void SetObjectType(int8_t type) { objectType_ = type; }

  std::string name_;
  int8_t objectType_ = otVariable;
  uint8_t pending_ = 0;
  uint8_t runFlag_ = 0;
  uint32_t changeFlags_ = 0;
  SItemStates itemStates_{kItemIdCount};
};
