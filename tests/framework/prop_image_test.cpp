/*
 * Checks the rules of a single property image: list index, range and limits, change marks, item
 * transfer and display text. Transfer tests serialise an image or pack items by hand into an
 * SSerialBlock, pass it to Deserialize, and then read the values, the state of each item and the
 * returned mask. Where a fully filled property is needed, it comes from a TestDevice.
 */
#include "framework/prop_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "image_test_util.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;

// Gives the property the options a, b and c at indexes 0 to 2 and returns the same object, so that
// calls can be chained.
SPropImage& ThreeOptions(SPropImage& prop) {
  prop.AddListItem("a");
  prop.AddListItem("b");
  prop.AddListItem("c");
  return prop;
}

TEST(PropImage, AddListItemMakesAPlainListProperty) {
  SPropImage prop;
  prop.SetFlagWord(SPropImage::kFlagHidden | 0x0010);  // hidden, load mode 1
  prop.AddListItem("Off");
  // The first option replaces the whole flag word, so the hidden bit and the load mode set above
  // are gone.
  EXPECT_EQ(prop.GetFlagWord(), 0x0001);
  prop.AddListItem("On");
  EXPECT_EQ(prop.GetRangeMin(), 0.0);
  // The range follows the options, from 0 to the count less one: two options give 0..1.
  EXPECT_EQ(prop.GetRangeMax(), 1.0);
  EXPECT_EQ(prop.GetLowerLimit(), 0.0);
  EXPECT_EQ(prop.GetUpperLimit(), 1.0);
  EXPECT_EQ(prop.GetChangeMask(), kImageChangedHere);
}

TEST(PropImage, ListIndexStaysInsideTheOptions) {
  struct Case {
    double request;
    // The return value is the rounded request, while the selection is kept inside the list: 7.0
    // returns 7 but selects 2. A negative request selects the last option, not the first. NaN
    // gives 0, and 1e30 returns the largest int32_t.
    int32_t returned;
    uint32_t selected;
  };
  const Case cases[] = {
      {-1.0, -1, 2},
      {1.5, 2, 2},
      {0.49, 0, 0},
      {7.0, 7, 2},
      {2.2, 2, 2},
      {std::numeric_limits<double>::quiet_NaN(), 0, 0},
      {1e30, std::numeric_limits<int32_t>::max(), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    SPropImage prop;
    ThreeOptions(prop);
    EXPECT_EQ(prop.SetListIndex(c.request), c.returned);
    EXPECT_EQ(prop.GetListIndex(), c.selected);
    EXPECT_EQ(prop.GetValue(), c.selected);
    // Marked for 0.49 too, where the value was 0 to begin with.
    EXPECT_EQ(prop.GetItemState(SPropImage::kItemValue), kItemChanged);
  }
}

TEST(PropImage, ReadingAListNeverGoesPastIt) {
  SPropImage prop;
  ThreeOptions(prop);
  // Unlike SetListIndex, which turns 7.0 into the last option, reading a value outside the list
  // falls back to the first. -0.6 is outside because it rounds to -1.
  for (const double value : {7.0, 3.0, -1.0, -0.6, std::numeric_limits<double>::quiet_NaN()}) {
    prop.SetValue(value);
    EXPECT_EQ(prop.GetListIndex(), 0u) << value;
    EXPECT_EQ(prop.FormatValue(), "a") << value;
  }
  // Rounds to 2, the last option.
  prop.SetValue(1.6);
  EXPECT_EQ(prop.FormatValue(), "c");

  SPropImage empty;  // a list bit from a peer with no options
  empty.SetFlagWord(SPropImage::kFlagList);
  empty.SetValue(1.0);
  EXPECT_EQ(empty.FormatValue(), "");
  // With no options there is no last index to clamp to, so the result is 0.
  EXPECT_EQ(empty.Clamp(5.0), 0.0);
}

TEST(PropImage, ValidityAndClampFollowOptionsOrLimits) {
  SPropImage list;
  ThreeOptions(list);
  SPropImage number;
  number.SetRange(-5.0, 5.0, false);
  // The limits decide, not the wider range: -4.0 lies within -5..5 but is not valid and clamps to
  // -2.0.
  number.SetLimits(-2.0, 3.0);
  struct Case {
    SPropImage* prop;
    double value;
    bool valid;
    double clamped;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A list accepts values from 0 up to, but not including, its count: 2.9 is valid and is not
  // rounded, while 3.0 clamps to index 2. NaN is never valid and clamps to the lower end, 0 for
  // the list and -2.0 for the number.
  const Case cases[] = {
      {&list, 0.0, true, 0.0},     {&list, 2.9, true, 2.9},    {&list, 3.0, false, 2.0},
      {&list, -0.1, false, 0.0},   {&list, nan, false, 0.0},   {&number, -2.0, true, -2.0},
      {&number, 3.0, true, 3.0},   {&number, 3.5, false, 3.0}, {&number, -4.0, false, -2.0},
      {&number, nan, false, -2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.prop->IsValid(c.value), c.valid);
    EXPECT_EQ(c.prop->Clamp(c.value), c.clamped);
  }
}

TEST(PropImage, LimitsNeverLeaveTheRange) {
  SPropImage prop;  // value 0, limits 0..1
  prop.SetRange(5.0, 10.0, false);
  EXPECT_EQ(prop.GetLowerLimit(), 5.0);
  EXPECT_EQ(prop.GetUpperLimit(), 5.0);  // was 1, below the new range
  EXPECT_EQ(prop.GetValue(), 5.0);
  // The value moved from 0 to 5 with the range, yet its item is not marked as changed.
  EXPECT_EQ(prop.GetItemState(SPropImage::kItemValue), kItemUnchanged);

  prop.SetRange(0.0, 10.0, true);
  prop.SetLimits(-3.0, 20.0);
  EXPECT_EQ(prop.GetLowerLimit(), 0.0);
  EXPECT_EQ(prop.GetUpperLimit(), 10.0);
  // Each limit is held inside the range on its own and the two are not put in order: 12 becomes 10
  // and -1 becomes 0, which leaves the lower limit above the upper one.
  prop.SetLimits(12.0, -1.0);
  EXPECT_EQ(prop.GetLowerLimit(), 10.0);
  EXPECT_EQ(prop.GetUpperLimit(), 0.0);
  prop.SetLimits(std::nan(""), 4.0);
  // A limit that is NaN becomes the lower end of the range.
  EXPECT_EQ(prop.GetLowerLimit(), 0.0);

  // A received range narrows the limits as well.
  SPropImage receiver;
  // The last argument, true, opens the limits to the full range. The upper limit is thus 100
  // before the received maximum brings it down to 50.
  receiver.SetRange(0.0, 100.0, true);
  SSerialBlock block(8);
  STCPIPSerialBlock::PackItems(block, {DoubleItem(SPropImage::kItemRangeMax, 50.0)});
  receiver.Deserialize(block);
  EXPECT_EQ(receiver.GetUpperLimit(), 50.0);
  EXPECT_EQ(receiver.GetItemState(SPropImage::kItemUpperLimit), kItemChanged);
}

TEST(PropImage, WholeImageTravelsInItsItemOrder) {
  TestDevice device;
  SPropImage& prop = device.AddProp("Voltage", 2.5);
  prop.SetSafeValue(1.0);
  prop.SetLimits(-5.0, 5.0);
  SSerialBlock block(8);
  prop.Serialize(block, false);
  // The order is fixed but does not follow the ids: 15 comes before 3, and 14 and 13 before 11.
  EXPECT_THAT(ItemIds(block), ElementsAre(0, 1, 2, 15, 3, 4, 5, 6, 7, 8, 9, 10, 14, 13, 11, 12));

  SPropImage copy;
  const uint32_t mask = copy.Deserialize(block);
  EXPECT_EQ(WholeBytes(copy), WholeBytes(prop));
  EXPECT_EQ(copy.FormatValue(), "2.5 V");
  // The value item stores a mask of 1; what came before it is kept.
  EXPECT_EQ(mask, kImageChangedHere | kImageNumbers | kImageRefresh | kImageFlagWord);
}

TEST(PropImage, ReceivedNameEqualToTheOwnChangesNothing) {
  SPropImage prop;
  prop.SetGroupAndName("General", "Freq");
  SSerialBlock block(8);
  STCPIPSerialBlock::PackItems(block, {TextItem(SPropImage::kItemName, "Freq")});
  // An equal name leaves no bit in the mask, so the caller sees nothing to refresh.
  EXPECT_EQ(prop.Deserialize(block), 0u);
  EXPECT_EQ(prop.GetItemState(SPropImage::kItemName), kItemUnchanged);
}

TEST(PropImage, ShortItemsFailAndTheRestIsApplied) {
  SPropImage prop;
  SSerialBlock block(8);
  // The value gets four bytes where a double needs eight, and digits and options are too short as
  // well. Index and step are well formed and stand between and after the bad items.
  STCPIPSerialBlock::PackItems(
      block, {SSerialBlock(SPropImage::kItemValue, "1234"), IntItem(SPropImage::kItemIndex, 7),
              SSerialBlock(SPropImage::kItemDigits, "12"),
              SSerialBlock(SPropImage::kItemOptions, "x"), DoubleItem(SPropImage::kItemStep, 0.1)});
  const uint32_t mask = prop.Deserialize(block);
  EXPECT_TRUE(mask & kImageFailed);
  EXPECT_EQ(prop.GetItemState(SPropImage::kItemValue), kItemFailed);
  EXPECT_EQ(prop.GetItemState(SPropImage::kItemDigits), kItemFailed);
  EXPECT_EQ(prop.GetItemState(SPropImage::kItemOptions), kItemFailed);
  // A failed item leaves the old value in place, and the items after it are still read.
  EXPECT_EQ(prop.GetValue(), 0.0);
  EXPECT_EQ(prop.GetIndex(), 7);
  EXPECT_EQ(prop.GetStep(), 0.1);
}

TEST(PropImage, ChangedOnlyPassCarriesTheMarkedItems) {
  TestDevice device;
  SPropImage& prop = device.AddProp("P");
  // Filling the property leaves marks behind; they are cleared so that only later changes count.
  prop.ResetChanged();
  SSerialBlock block(8);
  prop.Serialize(block, true);
  EXPECT_TRUE(ItemIds(block).empty());
  prop.SetValue(3.0);
  prop.Serialize(block, true);
  EXPECT_THAT(ItemIds(block), ElementsAre(9));
  prop.MarkAllChanged();
  EXPECT_EQ(prop.GetChangeMask(), kImageRefresh);
  // The same block is used for each pass, and Serialize replaces its contents: 16 items here, not
  // 17.
  prop.Serialize(block, true);
  EXPECT_EQ(ItemIds(block).size(), 16u);
}

TEST(PropImage, AssignCopiesAllButGroupAndSafeValue) {
  TestDevice device;
  SPropImage& source = device.AddProp("Mode");
  ThreeOptions(source);
  source.SetListIndex(2);
  source.SetFlagWord(SPropImage::kFlagList | SPropImage::kFlagHidden | 0x0120);
  source.SetSafeValue(1.0);
  SPropImage copy;
  copy.SetGroupAndName("Mine", "old");
  // The target keeps its own group and its safe value of 0, while the name, flags, options and
  // selected index come from the source.
  copy.Assign(source);
  EXPECT_EQ(copy.GetName(), "Mode");
  EXPECT_EQ(copy.GetGroup(), "Mine");
  EXPECT_EQ(copy.GetSafeValue(), 0.0);
  EXPECT_EQ(copy.GetFlagWord(), source.GetFlagWord());
  EXPECT_EQ(copy.GetOptions(), source.GetOptions());
  EXPECT_EQ(copy.FormatValue(), "c");
  // The copy asks for a full refresh, and its items are marked as changed, so a changed-only pass
  // can carry them on.
  EXPECT_EQ(copy.GetChangeMask(), kImageRefresh);
  EXPECT_EQ(copy.GetItemState(SPropImage::kItemDigits), kItemChanged);
}

}  // namespace

// What a run records of a property and the grid shows: the value held with
// every digit it has, where the display text rounds it.
TEST(PropImage, TheHeldValueIsFormattedWhole) {
  SPropImage frequency;
  frequency.SetUnit("Hz");
  frequency.SetIncrements(1000, 1, 3);
  frequency.SetValue(2345678);
  // The display text rounds 2345678 Hz to four figures; the held form below keeps all seven.
  EXPECT_EQ(frequency.FormatValue(), "2.346 MHz");
  EXPECT_EQ(frequency.FormatHeldValue(), "2.345678 MHz");
  SPropImage mode;
  ThreeOptions(mode).SetValue(1);
  // For a list the held value is the option's text, not its index.
  EXPECT_EQ(mode.FormatHeldValue(), "b");
}
