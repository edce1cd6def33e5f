#include "framework/config_key.h"

#include "core/serial_block.h"

void SConfigKey::Serialize(SSerialBlock& block) const {
  const SItemList items{TextItem(kItemName, Name), TextItem(kItemValue, Value),
                        TextItem(kItemHelp, Help)};
  STCPIPSerialBlock::PackItems(block, items);
}

int32_t SConfigKey::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  for (const auto& item : items) {
    switch (item.Id) {
      case kItemName:
        Name = item.GetText();
        Mark = 1;
        break;
      case kItemValue:
        Value = item.GetText();
        Mark = 1;
        break;
      case kItemHelp:
        Help = item.GetText();  // help alone is not a change of the key
        break;
      default: break;
    }
  }
  return Mark;
}
