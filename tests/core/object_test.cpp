/*
 * Follows the two items of an SObject, 0 for the name and 1 for the type, through Serialize and
 * Deserialize, together with their states and the change flags. Pack and Unpack convert between
 * item lists and blocks, so a test can feed in hand-made items or look at what was written.
 */
#include "core/object.h"

#include <gtest/gtest.h>

namespace {

SItemList Unpack(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  return items;
}

SSerialBlock Pack(int32_t id, const SItemList& items) {
  SSerialBlock block(id);
  STCPIPSerialBlock::PackItems(block, items);
  return block;
}

}  // namespace

TEST(SObject, ChangedOnlyStillWritesNameAndType) {
  SObject object;
  object.SetName("x");
  // With no item marked as changed, what the changed-only block still holds is there regardless of
  // state.
  object.ResetItemStates();
  SSerialBlock block(7);
  object.Serialize(block, true);
  int32_t holder = 0;
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items, &holder);
  EXPECT_EQ(holder, 7);  // a nested object's payload leads with its item id
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Id, 0);
  EXPECT_EQ(items[0].GetText(), "x");
  EXPECT_EQ(items[1].Id, 1);
  int32_t type = -1;
  ASSERT_TRUE(items[1].GetInt(type));
  EXPECT_EQ(type, 0);
}

TEST(SObject, ReadItemAnswers) {
  SObject object;
  object.SetName("x");
  // Item 0 answers a value change even with the same name; item 1 only when the type differs.
  EXPECT_EQ(object.Deserialize(Pack(0, {TextItem(0, "x")})), 0x10000u);
  EXPECT_EQ(object.Deserialize(Pack(0, {IntItem(1, 0)})), 0u);
  EXPECT_EQ(object.Deserialize(Pack(0, {IntItem(1, 3)})), 0x10000u);
  EXPECT_EQ(object.GetObjectType(), 3);
  // Ids without a matching item are passed over: they raise no bit and do not count as failed.
  EXPECT_EQ(object.Deserialize(Pack(0, {IntItem(99, 1), TextItem(-1, "?")})), 0u);
  EXPECT_EQ(object.FailedItemsText(), "");
}

TEST(SObject, ShortTypeItemFails) {
  SObject object;
  // Two bytes are too short for an int, which takes four, so the read fails and the type stays 0.
  const uint32_t bits = object.Deserialize(Pack(0, {SSerialBlock(1, std::string("\x02\x00", 2))}));
  EXPECT_TRUE(bits & 0x2);
  EXPECT_EQ(object.GetObjectType(), 0);
  EXPECT_EQ(object.GetItemState(1), 2);
  EXPECT_EQ(object.FailedItemsText(), "1 ");
  object.ResetItemStates();
  EXPECT_EQ(object.FailedItemsText(), "");
  EXPECT_EQ(object.GetChangeFlags(), 0u);
}

TEST(SObject, MarkAllChangedLeavesChangeFlagsZero) {
  SObject object;
  // Starting from non-zero flags shows that the call clears them.
  object.SetChangeFlags(0x10010);
  object.MarkAllChanged();
  EXPECT_EQ(object.GetChangeFlags(), 0u);
  EXPECT_EQ(object.GetItemState(0), 1);
  EXPECT_EQ(object.GetItemState(1), 1);
}

TEST(SObject, NameTravels) {
  SObject sender;
  sender.SetName("Amp");
  SSerialBlock block;
  sender.Serialize(block, false);
  SObject receiver;
  receiver.Deserialize(block);
  EXPECT_EQ(receiver.GetName(), "Amp");
  EXPECT_EQ(Unpack(block).size(), 2u);
}
