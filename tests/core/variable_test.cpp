#include "core/variable.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <set>

namespace {

SSerialBlock Pack(const SItemList& items) {
  SSerialBlock block;
  STCPIPSerialBlock::PackItems(block, items);
  return block;
}

std::set<int> MarkedIds(const SObject& object) {
  std::set<int> ids;
  for (int id = 0; id < SObject::kItemIdCount; ++id)
    if (object.GetItemState(id) != 0) ids.insert(id);
  return ids;
}

}  // namespace

TEST(SVariable, NewVariableIsMarkedWhole) {
  SVariable v("Gain");
  EXPECT_EQ(v.GetName(), "Gain");
  EXPECT_EQ(v.GetObjectType(), 0);
  EXPECT_EQ(v.GetChangeFlags(), 0u);
  EXPECT_EQ(MarkedIds(v), (std::set<int>{0, 1, 48, 49, 50, 51, 52, 53, 54, 55, 56}));
  EXPECT_FALSE(v.IsBound());
  EXPECT_EQ(v.GetDeviceText(), "Unknown device");
  EXPECT_EQ(v.GetStreamIndex(), -1);
  EXPECT_EQ(v.GetAcquisitionNumber(), -1);
  EXPECT_TRUE(v.IsBeforeFasterAxes());
  EXPECT_EQ(v.GetIntegrationWindows().GetValue(SIntegrationWindows::sidIWidth), 100);
}

TEST(SVariable, SetSourceSplitsAtFirstAtSign) {
  struct Case {
    const char* source;
    const char* property;
    const char* device;
  };
  const Case cases[] = {
      {"Gain@Amp", "Gain", "Amp"},
      {"Gain@Amp@X", "Gain", "Amp@X"},
      {"PPL variable", "", ""},
      {"@Dev", "", "Dev"},
  };
  for (const auto& c : cases) {
    SVariable v("v");
    v.Bind(3, 4);
    v.ParseDefinition();
    v.ResetItemStates();
    v.SetSource(c.source);
    EXPECT_EQ(v.GetPropertyName(), c.property) << c.source;
    EXPECT_EQ(v.GetDeviceName(), c.device) << c.source;
    EXPECT_EQ(v.GetSource(), c.source);
    EXPECT_FALSE(v.IsBound());
    EXPECT_FALSE(v.IsDefined());
    EXPECT_EQ(MarkedIds(v), (std::set<int>{48, 49, 50, 53})) << c.source;
  }
}

TEST(SVariable, TypeLettersAndDeviceText) {
  SVariable v("v");
  EXPECT_EQ(v.GetTypeLetters(), "a");
  v.SetTypeLetters("af");
  EXPECT_EQ(v.GetTypeLetters(), "af");
  v.SetTypeLetters("p");
  EXPECT_EQ(v.GetTypeLetters(), "a");
  v.Bind(SVariable::kPplDevice, 1);
  EXPECT_TRUE(v.IsPplVariable());
  EXPECT_TRUE(v.IsBound());
  EXPECT_EQ(v.GetDeviceText(), "PPL variable");
  v.SetSource("Freq@Gen");
  v.Bind(0, 2);
  EXPECT_EQ(v.GetDeviceText(), "Freq@Gen");
  EXPECT_FALSE(v.IsActive());
  v.ParseDefinition();
  EXPECT_TRUE(v.IsActive());
}

TEST(SVariable, RoundTripOfAllItems) {
  SVariable sender("Field");
  sender.SetSource("B0@Magnet");
  sender.Bind(2, 5);
  sender.SetUnit("G");
  sender.SetDigits(-3);
  sender.SetDefinition("definition");
  sender.SetBeforeFasterAxes(false);
  sender.SetCurrentValue(3350.5);
  sender.ParseDefinition();
  SSerialBlock block(22);
  sender.Serialize(block, false);

  SVariable receiver("");
  receiver.ResetItemStates();
  const uint32_t bits = receiver.Deserialize(block);
  EXPECT_EQ(bits, 0x10000u | 0x40 | 0x80);
  EXPECT_EQ(receiver.GetName(), "Field");
  EXPECT_EQ(receiver.GetPropertyName(), "B0");
  EXPECT_EQ(receiver.GetDeviceName(), "Magnet");
  EXPECT_EQ(receiver.GetDeviceIndex(), 2);  // items 49/50 follow 48, so the binding survives
  EXPECT_EQ(receiver.GetParamIndex(), 5);
  EXPECT_TRUE(receiver.IsDefined());       // item 53 follows 48 as well
  EXPECT_EQ(receiver.GetUnit(), "G");
  EXPECT_EQ(receiver.GetDigits(), -3);
  EXPECT_FALSE(receiver.IsBeforeFasterAxes());
  EXPECT_EQ(receiver.GetCurrentValue(), 3350.5);
  EXPECT_TRUE(receiver.IsPending());  // a definition arrived
  EXPECT_EQ(receiver.GetChangeFlags(), bits);
}

TEST(SVariable, ChangedOnlyWritesMarkedItemsInOrder) {
  SVariable v("v");
  v.ResetItemStates();
  v.SetUnit("V");
  v.SetCurrentValue(1.0);
  SSerialBlock block;
  v.Serialize(block, true);
  EXPECT_EQ(ItemIds(block), (std::vector<int>{0, 1, 51, 54}));
}

TEST(SVariable, ReceivedItemsTouchOnlyTheirOwnState) {
  SVariable v("v");
  v.SetUnit("V");
  v.ResetItemStates();
  EXPECT_EQ(v.Deserialize(Pack({IntItem(53, 1)})), 0x10000u);
  EXPECT_TRUE(v.IsDefined());
  EXPECT_EQ(v.GetUnit(), "V");
  EXPECT_EQ(MarkedIds(v), (std::set<int>{53}));

  v.ResetItemStates();
  EXPECT_EQ(v.Deserialize(Pack({IntItem(50, 7)})), 0x40u);
  EXPECT_EQ(v.GetParamIndex(), 7);
  EXPECT_EQ(MarkedIds(v), (std::set<int>{50}));
}

TEST(SVariable, ShortItemsFailButTheRestApplies) {
  SVariable v("v");
  v.ResetItemStates();
  const uint32_t bits = v.Deserialize(Pack({SSerialBlock(49, "ab"), SSerialBlock(54, "1234"),
                                            IntItem(52, 4), TextItem(51, "Hz")}));
  EXPECT_TRUE(bits & 0x2);
  EXPECT_TRUE(bits & 0x10000);
  EXPECT_EQ(v.GetDeviceIndex(), -1);
  EXPECT_EQ(v.GetDigits(), 4);
  EXPECT_EQ(v.GetUnit(), "Hz");
  EXPECT_EQ(v.FailedItemsText(), "49 54 ");
}

TEST(SVariable, AssignCopiesBindingNotValues) {
  SVariable a("a");
  a.SetSource("P@D");
  a.Bind(1, 2);
  a.SetUnit("Hz");
  a.SetDigits(-6);
  a.SetSynchronous(false);
  a.SetBeforeFasterAxes(false);
  a.SetCurrentValue(9.0);
  SVariable b("b");
  b.ResetItemStates();
  b.Assign(a);
  EXPECT_EQ(b.GetName(), "a");
  EXPECT_EQ(b.GetSource(), "P@D");
  EXPECT_EQ(b.GetDeviceName(), "D");
  EXPECT_EQ(b.GetDeviceIndex(), 1);
  EXPECT_EQ(b.GetParamIndex(), 2);
  EXPECT_EQ(b.GetUnit(), "Hz");
  EXPECT_EQ(b.GetDigits(), -6);
  EXPECT_FALSE(b.IsSynchronous());
  EXPECT_TRUE(b.IsBeforeFasterAxes());
  EXPECT_EQ(b.GetCurrentValue(), 0.0);
  EXPECT_EQ(MarkedIds(b), (std::set<int>{51}));
}
