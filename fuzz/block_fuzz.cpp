// Received bytes as the link reads them: block headers, payloads, item lists
// (nested one level), vectors and directory listings.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <cstring>
#include <vector>

#include "core/data_block.h"
#include "core/ftp_dir.h"
#include "core/serial_block.h"
#include "core/tcpip_serial_block.h"

namespace {
constexpr size_t kBlockMaxInput = 64 * 1024;
constexpr std::string_view kBlockName = "block";

// Packing what was unpacked gives the same items back.
void CheckRepack(const SItemList& items, int32_t id) {
  SSerialBlock packed(id);
  STCPIPSerialBlock::PackItems(packed, items);
  SItemList again;
  int32_t idAgain = 0;
  STCPIPSerialBlock::UnpackItems(packed, again, &idAgain);
  FUZZ_CHECK(kBlockName, idAgain == id);
  FUZZ_CHECK(kBlockName, again.size() == items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    FUZZ_CHECK(kBlockName, again[i].Id == items[i].Id);
    FUZZ_CHECK(kBlockName, again[i].Bytes == items[i].Bytes);
  }
}

void ReadItem(const SSerialBlock& item) {
  int32_t i = 0;
  uint32_t u = 0;
  double d = 0;
  long double ld = 0;
  item.GetInt(i);
  item.GetUInt(u);
  item.GetDouble(d);
  item.GetLongDouble(ld);
  std::vector<std::string> texts;
  std::vector<double> doubles;
  std::vector<int32_t> ints;
  STCPIPSerialBlock::UnpackStrings(item, texts);
  STCPIPSerialBlock::UnpackDoubles(item, doubles, true);
  STCPIPSerialBlock::UnpackInts(item, ints, true);
  std::vector<double> fixed(3);
  STCPIPSerialBlock::UnpackDoubles(item, fixed, false);
  FUZZ_CHECK(kBlockName, fixed.size() == 3);
  SFTPDir dir;
  dir.Deserialize(item);
  SItemList inner;
  STCPIPSerialBlock::UnpackItems(item, inner);
  CheckRepack(inner, item.Id);
}

void ReadMessage(const SDataBlock& block) {
  auto m = STCPIPSerialBlock::FromDataBlock(block);
  FUZZ_CHECK(kBlockName, m->Bytes.size() == block.PayloadLength());
  m->UnpackItems();
  int32_t id = 0;
  SItemList items;
  STCPIPSerialBlock::UnpackItems(std::string_view(m->Bytes), items, &id);
  CheckRepack(items, id);
  for (const SSerialBlock& item : items) ReadItem(item);
  int32_t value = 0;
  std::string t1, t2;
  SSerialBlock item;
  m->ReadInt(0, value);
  m->ReadIntAndItem(0, value, 1, item);
  m->ReadIntAndText(1, value, 2, t1);
  m->ReadTwoTexts(0, t1, 1, t2);
  // A received block sent on again.
  m->BuildDataBlock();
  FUZZ_CHECK(kBlockName, m->PayloadLength() == m->Bytes.size());
}
}  // namespace

int FuzzBlock(const uint8_t* data, size_t size) {
  if (size > kBlockMaxInput) return 0;
  // A stream of blocks: header, then the payload it announces.
  size_t pos = 0;
  while (size - pos >= SDataBlock::kHeaderSize) {
    SDataBlock block;
    const bool known = block.ParseHeader(data + pos, size - pos);
    if (!known && block.PayloadLength() == 0 && block.Header()[0] == 0) break;  // refused outright
    pos += SDataBlock::kHeaderSize;
    const uint32_t length = block.PayloadLength();
    if (length > size - pos) break;  // the link would wait for the rest
    if (length > 0) std::memcpy(block.Payload(), data + pos, length);
    pos += length;
    ReadMessage(block);
  }
  // The bytes as one item list, as a block's payload carries it.
  SItemList items;
  int32_t id = 0;
  STCPIPSerialBlock::UnpackItems(FuzzText(data, size), items, &id);
  for (const SSerialBlock& item : items) ReadItem(item);
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("block", FuzzBlock);
