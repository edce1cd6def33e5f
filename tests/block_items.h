#pragma once
// The items of a packed block, for tests that look into what was sent.
#include "core/tcpip_serial_block.h"

inline SItemList Unpacked(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  return items;
}
