#include "core/data_transfer.h"

#include <cstring>
#include <new>
#include <string>

#include "core/byte_order.h"
#include "core/data_stream.h"
#include "core/tcpip_serial_block.h"

namespace {
constexpr std::size_t kPositionBytes = sizeof(int32_t) * 4;
}  // namespace

void SDataTransfer::Copy(const SDataTransferRequest& source) {
  kind = source.kind;
  dataIndex = source.dataIndex;
  traceDimension = source.traceDimension;
  key = source.key;
  clientWord = source.clientWord;
  std::memcpy(position, source.position, sizeof(position));
  fresh = 1;
}

void SDataTransfer::Clear() {
  changeWord = 0;
  for (int32_t& word : reserved) word = 0;
}

void SDataTransfer::SetSize(uint32_t count) {
  if (count > kMaxDataPoints) count = 0;
  try {
    values.assign(count, 0.0);
  } catch (const std::bad_alloc&) {
    values.clear();
  }
}

void SDataTransfer::Serialize(SSerialBlock& block) const {
  SItemList items;
  items.push_back(IntItem(kItemKey, key));
  items.push_back(IntItem(kItemClientWord, clientWord));
  items.push_back(IntItem(kItemKind, kind));
  items.push_back(IntItem(kItemDataIndex, dataIndex));
  items.push_back(UIntItem(kItemDimension, traceDimension));
  std::string bytes;
  for (int32_t p : position) AppendLE32(bytes, static_cast<uint32_t>(p));
  items.emplace_back(kItemPosition, std::move(bytes));
  STCPIPSerialBlock::PackItems(block, items);
}

int32_t SDataTransfer::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  for (const SSerialBlock& item : items) {
    int32_t n = 0;
    switch (item.Id) {
      case kItemKey:
        if (item.GetInt(key)) changeWord |= kChangeKey;
        break;
      case kItemClientWord:
        if (item.GetInt(clientWord)) changeWord |= kChangeKey;
        break;
      case kItemKind:
        if (item.GetInt(n)) kind = static_cast<uint8_t>(n);
        break;
      case kItemDataIndex: item.GetInt(dataIndex); break;
      case kItemDimension: item.GetUInt(traceDimension); break;
      case kItemPosition:
        if (item.Bytes.size() == kPositionBytes)
          for (int i = 0; i < 4; ++i)
            position[i] =
                static_cast<int32_t>(GetLE32(item.Bytes.data() + static_cast<std::size_t>(i) * 4));
        break;
      default: break;
    }
  }
  fresh = 1;
  return changeWord;
}
