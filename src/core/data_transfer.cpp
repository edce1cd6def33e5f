/*
 * Moves a subscription request between memory and two byte forms: the fixed record that leads a
 * data update, and a tagged item list. Serialize and Deserialize handle the list, where an item
 * may be absent; the record functions use fixed offsets. UpdateSupersedes compares two records as
 * raw bytes without decoding them, so it depends on the field order and zero padding that
 * WriteTransferRecord produces.
 */
#include "core/data_transfer.h"

#include <cstring>
#include <new>
#include <string>

#include "core/byte_order.h"
#include "core/data_stream.h"
#include "core/tcpip_serial_block.h"

namespace {
constexpr std::size_t kPositionBytes = sizeof(int32_t) * 4;

// Byte offsets of the transfer record.
constexpr std::size_t kAtKind = 0;
constexpr std::size_t kAtDataIndex = 4;
constexpr std::size_t kAtDimension = 8;
constexpr std::size_t kAtPosition = 12;
constexpr std::size_t kAtKey = 28;
constexpr std::size_t kAtFresh = 32;
constexpr std::size_t kAtClientWord = 36;
constexpr std::size_t kAtChangeWord = 40;
constexpr std::size_t kAtReserved = 44;
// The reserved words must end the record exactly: 44 + 6 * 4 = 68.
static_assert(kAtReserved + 6 * sizeof(int32_t) == kTransferRecordSize);

void PutInt(char* out, std::size_t at, int32_t v) { PutLE32(out + at, static_cast<uint32_t>(v)); }
int32_t GetInt(const char* bytes, std::size_t at) {
  return static_cast<int32_t>(GetLE32(bytes + at));
}

}  // namespace

void WriteTransferRecord(const SDataTransferRequest& r, char out[kTransferRecordSize]) {
  // Kind and fresh fill one byte of their four-byte slots. Zeroing the rest matters because
  // UpdateSupersedes also compares bytes 1 to 3; stray values there would make equal requests look
  // different.
  std::memset(out, 0, kTransferRecordSize);
  out[kAtKind] = static_cast<char>(r.kind);
  PutInt(out, kAtDataIndex, r.dataIndex);
  PutLE32(out + kAtDimension, r.traceDimension);
  for (std::size_t i = 0; i < 4; ++i) PutInt(out, kAtPosition + 4 * i, r.position[i]);
  PutInt(out, kAtKey, r.key);
  out[kAtFresh] = static_cast<char>(r.fresh);
  PutInt(out, kAtClientWord, r.clientWord);
  PutInt(out, kAtChangeWord, r.changeWord);
  for (std::size_t i = 0; i < 6; ++i) PutInt(out, kAtReserved + 4 * i, r.reserved[i]);
}

bool ReadTransferRecord(const char* bytes, std::size_t size, SDataTransferRequest& r) {
  if (!bytes || size < kTransferRecordSize) return false;
  r.kind = static_cast<uint8_t>(bytes[kAtKind]);
  r.dataIndex = GetInt(bytes, kAtDataIndex);
  r.traceDimension = GetLE32(bytes + kAtDimension);
  for (std::size_t i = 0; i < 4; ++i) r.position[i] = GetInt(bytes, kAtPosition + 4 * i);
  r.key = GetInt(bytes, kAtKey);
  r.fresh = static_cast<uint8_t>(bytes[kAtFresh]);
  r.clientWord = GetInt(bytes, kAtClientWord);
  r.changeWord = GetInt(bytes, kAtChangeWord);
  for (std::size_t i = 0; i < 6; ++i) r.reserved[i] = GetInt(bytes, kAtReserved + 4 * i);
  return true;
}

bool UpdateSupersedes(const char* newer, std::size_t newerSize, const char* older,
                      std::size_t olderSize) {
  // The kind of trace the runner fills, one after another.
  constexpr uint8_t kKindRunnerTrace = 8;
  if (!newer || !older || newerSize < kTransferRecordSize || olderSize < kTransferRecordSize)
    return false;
  // The first comparison covers bytes 0 to 31, kind through key, and stops before fresh. The
  // second covers the client word alone, so differing change or reserved words don't keep an older
  // update.
  return static_cast<uint8_t>(newer[kAtKind]) != kKindRunnerTrace && older[kAtFresh] == 0 &&
         std::memcmp(newer, older, kAtFresh) == 0 &&
         std::memcmp(newer + kAtClientWord, older + kAtClientWord, sizeof(int32_t)) == 0;
}

void SDataTransfer::Copy(const SDataTransferRequest& source) {
  kind = source.kind;
  dataIndex = source.dataIndex;
  traceDimension = source.traceDimension;
  key = source.key;
  clientWord = source.clientWord;
  std::memcpy(position, source.position, sizeof(position));
  fresh = 1;
}

// Deserialize only adds bits to the change word, so they pile up over calls until this clears
// them. The request fields and values stay.
void SDataTransfer::Clear() {
  changeWord = 0;
  for (int32_t& word : reserved) word = 0;
}

void SDataTransfer::SetSize(uint32_t count) {
  // A count above the limit empties the values rather than being cut down to the limit.
  if (count > kMaxDataPoints) count = 0;
  try {
    values.assign(count, 0.0);
  } catch (const std::bad_alloc&) {
    // A failed assign can leave the earlier values in place; clearing them makes GetCount report 0
    // instead of the old count.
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

// Fields whose item is absent keep their earlier value, and unknown ids are skipped. If an id
// repeats, the last readable item wins.
uint32_t SDataTransfer::Deserialize(const SSerialBlock& block) {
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
        // Read through n because kind is a single byte; only the low eight bits survive, so 258
        // would become 2.
        if (item.GetInt(n)) kind = static_cast<uint8_t>(n);
        break;
      case kItemDataIndex: item.GetInt(dataIndex); break;
      case kItemDimension: item.GetUInt(traceDimension); break;
      case kItemPosition:
        // The exact length keeps the four reads, at offsets 0, 4, 8 and 12, inside the item.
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
