#pragma once
// One configuration key of a device or an interface session: name, value
// and help text, with the mark that tells a key arrived in a serial block.
#include <cstdint>
#include <span>
#include <string>

#include "core/serial_fields.h"

struct SConfigKey {
  // Serial item ids.
  static constexpr int32_t kItemName = 0;
  static constexpr int32_t kItemValue = 1;
  static constexpr int32_t kItemHelp = 2;

  std::string Name;
  std::string Value;
  std::string Help;
  uint8_t Flag = 0;
  int32_t Mark = 0;  // 1 when the name or the value arrived in a block

  // Replaces block's bytes with the three items.
  void Serialize(SSerialBlock& block) const;
  // Applies the items packed in block; returns the mark.
  uint32_t Deserialize(const SSerialBlock& block);
  void ClearChanged() { Mark = 0; }

private:
  static std::span<const SItemField<SConfigKey>> ItemFields();
};
