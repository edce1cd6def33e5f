#include "framework/config_key.h"

#include "core/tcpip_serial_block.h"

namespace {
// Bit of a field whose arrival changes the key.
constexpr uint32_t kKeyChanged = 1;
}  // namespace

std::span<const SItemField<SConfigKey>> SConfigKey::ItemFields() {
  using K = SConfigKey;
  static const SItemField<K> kFields[] = {
      TextField<K>(kItemName, &K::Name, kKeyChanged),
      TextField<K>(kItemValue, &K::Value, kKeyChanged),
      TextField<K>(kItemHelp, &K::Help),  // help alone is not a change of the key
  };
  return kFields;
}

void SConfigKey::Serialize(SSerialBlock& block) const {
  SItemList items;
  WriteItemFields(ItemFields(), *this, SItemStates(3), false, items);
  STCPIPSerialBlock::PackItems(block, items);
}

uint32_t SConfigKey::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  SItemStates states(3);
  uint32_t bits = 0;
  for (const auto& item : items) ReadItemField(ItemFields(), *this, item, states, bits);
  if (bits & kKeyChanged) Mark = 1;
  return static_cast<uint32_t>(Mark);
}
