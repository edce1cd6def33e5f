#include "framework/image_items.h"

#include "core/serial_block.h"

namespace {
// Holder id and total length lead every packed list.
constexpr std::size_t kListHeadSize = 8;
}  // namespace

bool ReadTextList(const SSerialBlock& item, std::vector<std::string>& out) {
  if (item.Bytes.size() < kListHeadSize) return false;
  std::vector<std::string> texts;
  STCPIPSerialBlock::UnpackStrings(item, texts);
  out = std::move(texts);
  return true;
}
