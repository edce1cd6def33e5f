/*
 * Checks trace requests on three levels: as a packed list of items, as a lookup into a data set,
 * and as a fixed-size byte record. Requests go through Serialize and Deserialize, and damaged
 * items must leave earlier values standing. A data set then takes a trace through a destination
 * and gives the same points back through a request. The record tests pin the byte layout first,
 * since UpdateSupersedes is given such records rather than request objects.
 */
#include "core/data_transfer.h"

#include "core/data_index.h"
#include "core/data_stream.h"
#include "core/tcpip_serial_block.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

using ::testing::ElementsAre;

TEST(DataTransfer, RequestTravelsAndDamagedItemsLeaveFieldsAsTheyWere) {
  SDataTransfer sent;
  sent.kind = SDataTransfer::kKindSum;
  sent.dataIndex = 3;
  sent.traceDimension = 1;
  sent.key = 41;
  sent.clientWord = 7;
  const int32_t position[4] = {1, -2, 3, 4};
  std::copy(position, position + 4, sent.position);
  SSerialBlock block(8);
  sent.Serialize(block);

  SDataTransfer got;
  // Zeroed so that the 1 expected below can only come from Deserialize.
  got.fresh = 0;
  EXPECT_EQ(got.Deserialize(block), SDataTransfer::kChangeKey);
  EXPECT_EQ(got.fresh, 1);
  EXPECT_EQ(got.kind, SDataTransfer::kKindSum);
  EXPECT_EQ(got.dataIndex, 3);
  EXPECT_EQ(got.traceDimension, 1u);
  EXPECT_EQ(got.key, 41);
  EXPECT_EQ(got.clientWord, 7);
  EXPECT_THAT(got.position, ElementsAre(1, -2, 3, 4));

  // A 12-byte position and short numbers change nothing.
  SDataTransfer kept;
  // Clear comes after Copy, yet position, key and dataIndex are still expected at the end, so
  // clearing must not reset the request fields.
  kept.Copy(got);
  kept.Clear();
  // Each item is too short for its field: the position needs four int32 values, 16 bytes, and gets
  // 12. The result 0 reports no change, where the intact block gave kChangeKey.
  EXPECT_EQ(kept.Deserialize(PackedBlock(8, {SSerialBlock(5, std::string(12, '\x01')),
                                             SSerialBlock(0, "ab"), SSerialBlock(3, "x")})),
            0);
  EXPECT_THAT(kept.position, ElementsAre(1, -2, 3, 4));
  EXPECT_EQ(kept.key, 41);
  EXPECT_EQ(kept.dataIndex, 3);
}

TEST(DataTransfer, CopyTakesTheRequestOnly) {
  SDataTransfer source;
  source.kind = 2;
  source.key = 5;
  // These three are set to non-default values so that the zeros expected in the copy prove they
  // were left behind.
  source.changeWord = 0x10;
  source.reserved[0] = 9;
  source.SetSize(3);
  SDataTransfer copy;
  copy.fresh = 0;
  copy.Copy(source);
  EXPECT_EQ(copy.kind, 2);
  EXPECT_EQ(copy.key, 5);
  EXPECT_EQ(copy.fresh, 1);
  EXPECT_EQ(copy.changeWord, 0);
  EXPECT_EQ(copy.reserved[0], 0);
  EXPECT_EQ(copy.GetCount(), 0u);
}

TEST(DataTransfer, DataSetFillsASubscriptionAndTakesTracesAtADestination) {
  SDataStream s;
  s.dimensions = 2;
  s.sizes[0] = 4;
  s.sizes[1] = 3;
  s.total = 12;
  s.traceLength = 4;
  s.axisSlots[1] = 1;
  s.strides[0] = 1;
  s.strides[1] = 4;
  s.SetDataType(SDataStream::kDouble);
  s.AllocateMemory();
  s.AllocateBuffers(4, true);
  s.ClearData();
  // A new stream starts in kNoData, which ignores traces, so without this line the scan buffer
  // would stay empty.
  s.acceptanceMode = SDataStream::kAccumulateMode;

  SDataIndex index;
  SStreamDest& dest = index.AddDest(0, -1.0);
  // Point 4 starts the second row, because slot 1 has stride 4. The sign of -1.0 given to AddDest
  // turns 1, 2, 3, 4 into -1, -2, -3, -4 at points 4 to 7.
  dest.pointOffset = 4;
  EXPECT_EQ(index.GetDest(0), &dest);
  EXPECT_EQ(index.GetDest(1), nullptr);
  EXPECT_EQ(index.GetDest(-1), nullptr);
  const double v[4] = {1, 2, 3, 4};
  s.SetDoubleData(dest, v, 4);

  SDataTransfer request;
  request.kind = 0;  // the scan buffer
  request.traceDimension = 0;
  // Row 1 begins at 0 * 1 + 1 * 4 = 4, the same point the destination wrote to, so the request
  // reads back that trace.
  request.position[1] = 1;
  EXPECT_EQ(s.ExtractTrace(request, false), 4u);
  EXPECT_THAT(request.values, ElementsAre(-1, -2, -3, -4));
  EXPECT_EQ(s.GetAxisDefinition(request), nullptr);

  index.Clear();
  EXPECT_EQ(index.GetDestCount(), 0);
  // count is separate from the number of destinations: it reads 1 although none are left.
  EXPECT_EQ(index.count, 1u);
}

}  // namespace

namespace {

TEST(TransferRecord, LayoutIsFixedAndReadsBack) {
  SDataTransferRequest r;
  r.kind = 2;
  r.dataIndex = -1;
  // Four different bytes expose the byte order: the record holds 04 03 02 01, lowest byte first.
  r.traceDimension = 0x01020304;
  r.position[0] = 5;
  r.position[3] = -6;
  r.key = 21;
  r.fresh = 1;
  r.clientWord = 0x7F000001;
  r.changeWord = 0x10;
  r.reserved[5] = 9;
  char bytes[kTransferRecordSize];
  WriteTransferRecord(r, bytes);
  // The offsets peers and stored traces rely on, byte by byte.
  const std::string expected(
      "\x02\0\0\0"
      "\xFF\xFF\xFF\xFF"
      "\x04\x03\x02\x01"
      "\x05\0\0\0"
      "\0\0\0\0"
      "\0\0\0\0"
      "\xFA\xFF\xFF\xFF"
      "\x15\0\0\0"
      "\x01\0\0\0"
      "\x01\0\0\x7F"
      "\x10\0\0\0"
      "\0\0\0\0"
      "\0\0\0\0"
      "\0\0\0\0"
      "\0\0\0\0"
      "\0\0\0\0"
      "\x09\0\0\0",
      kTransferRecordSize);
  // The explicit length matters, as the record is full of zero bytes that would end a plain C
  // string. Seventeen 4-byte numbers make 68 bytes.
  EXPECT_EQ(std::string(bytes, kTransferRecordSize), expected);

  SDataTransferRequest back;
  ASSERT_TRUE(ReadTransferRecord(bytes, kTransferRecordSize, back));
  EXPECT_EQ(back.kind, 2);
  EXPECT_EQ(back.dataIndex, -1);
  EXPECT_EQ(back.traceDimension, 0x01020304u);
  EXPECT_EQ(back.position[3], -6);
  EXPECT_EQ(back.key, 21);
  EXPECT_EQ(back.fresh, 1);
  EXPECT_EQ(back.clientWord, 0x7F000001);
  EXPECT_EQ(back.changeWord, 0x10);
  EXPECT_EQ(back.reserved[5], 9);

  // A short record is not read and leaves the request as it was.
  SDataTransferRequest untouched;
  untouched.key = 3;
  EXPECT_FALSE(ReadTransferRecord(bytes, kTransferRecordSize - 1, untouched));
  EXPECT_FALSE(ReadTransferRecord(nullptr, kTransferRecordSize, untouched));
  EXPECT_EQ(untouched.key, 3);
}

// A newer update of the same subscription makes an older one unneeded,
// unless the older is the first after the subscription was applied or the
// trace is one the runner fills (each one of many).
TEST(TransferRecord, ANewerUpdateSupersedesOnlyTheSameSubscriptionsTrace) {
  SDataTransferRequest base;
  base.kind = SDataTransfer::kKindSum;
  base.dataIndex = 2;
  base.key = 5;
  base.clientWord = 9;
  struct SCase {
    const char* name;
    void (*change)(SDataTransferRequest& older);
    bool supersedes;
  };
  const SCase cases[] = {
      {"same", [](SDataTransferRequest&) {}, true},
      {"changed word only", [](SDataTransferRequest& r) { r.changeWord = 3; }, true},
      {"other data set", [](SDataTransferRequest& r) { r.dataIndex = 3; }, false},
      {"other position", [](SDataTransferRequest& r) { r.position[2] = 1; }, false},
      {"other key", [](SDataTransferRequest& r) { r.key = 6; }, false},
      {"other client word", [](SDataTransferRequest& r) { r.clientWord = 1; }, false},
      {"older is fresh", [](SDataTransferRequest& r) { r.fresh = 1; }, false},
  };
  for (const SCase& c : cases) {
    SDataTransferRequest older = base;
    c.change(older);
    // The eight extra bytes show that a buffer longer than the record is accepted.
    char a[kTransferRecordSize + 8] = {};
    char b[kTransferRecordSize + 8] = {};
    WriteTransferRecord(base, a);
    WriteTransferRecord(older, b);
    // The newer record goes first and the older second. The order matters, since a fresh mark on
    // the older one alone prevents replacement.
    EXPECT_EQ(UpdateSupersedes(a, sizeof a, b, sizeof b), c.supersedes) << c.name;
  }
  SDataTransferRequest runner = base;
  // The record is compared with itself below, so all the other fields match and the kind alone
  // must give false.
  runner.kind = 8;
  char a[kTransferRecordSize] = {};
  WriteTransferRecord(runner, a);
  EXPECT_FALSE(UpdateSupersedes(a, sizeof a, a, sizeof a));
  EXPECT_FALSE(UpdateSupersedes(a, kTransferRecordSize - 1, a, sizeof a));
}

}  // namespace
