/*
 * Turns an object into a packed list of numbered items and back, the base level handling name (0)
 * and type (1). Serialize and Deserialize go through the virtual WriteItems and ReadItem, so
 * derived levels add their own items without repeating the packing.
 */
#include "core/object.h"

SObject::SObject() = default;

SObject::~SObject() = default;

void SObject::SetName(const std::string& name) {
  name_ = name;
  itemStates_.Mark(0);
}

int32_t SObject::GetItemState(int id) const { return itemStates_.Get(id); }

void SObject::SetItemState(int id, int32_t state) { itemStates_.Set(id, state); }

uint32_t SObject::FailItem(int id) { return itemStates_.Fail(id, changeFlags_); }

void SObject::Serialize(SSerialBlock& block, bool changedOnly) {
  std::vector<SSerialBlock> items;
  WriteItems(items, changedOnly);
  STCPIPSerialBlock::PackItems(block, items);
}

void SObject::WriteItems(std::vector<SSerialBlock>& items, bool /*changedOnly*/) {
  // Name and type always travel: the receiver needs them to find or create the object.
  items.push_back(TextItem(0, name_));
  items.push_back(IntItem(1, objectType_));
}

uint32_t SObject::Deserialize(const SSerialBlock& block) {
  std::vector<SSerialBlock> items;
  STCPIPSerialBlock::UnpackItems(block, items);
  uint32_t result = 0;
  // A failed item does not stop the loop; later items are still applied.
  for (const auto& item : items) result |= ReadItem(item);
  return result;
}

uint32_t SObject::ReadItem(const SSerialBlock& item) {
  switch (item.Id) {
    case 0:
      name_ = item.GetText();
      return kChangeValue;
    case 1: {
      int32_t value = 0;
      if (!item.GetInt(value)) return FailItem(1);
      // A repeated type reports no change, whereas a received name reports one even when equal.
      if (value == objectType_) return 0;
      objectType_ = static_cast<int8_t>(value & 0xFF);
      return kChangeValue;
    }
    default:
      return 0;
  }
}

void SObject::ResetItemStates() {
  changeFlags_ = 0;
  // Only ids 0 and 1 are reset here; derived levels must reset their own ranges, as SParameter
  // does.
  itemStates_.SetRange(0, 1, kItemUnchanged);
}

void SObject::MarkAllChanged() {
  changeFlags_ = 0;
  itemStates_.SetRange(0, 1, kItemChanged);
}

std::string SObject::FailedItemsText() const {
  return itemStates_.FailedItemsText(0, 1);
}

