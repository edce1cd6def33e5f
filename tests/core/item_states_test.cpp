/*
 * Checks the states that tell which items changed and which failed, and the count check for item
 * lists. A failure is recorded twice, in the item's own state and in the change word the caller
 * passes in. The failed-items text is built from the item states, as numbers or as names.
 */
#include "core/item_states.h"

#include <gtest/gtest.h>

#include "core/serial_block.h"

TEST(ItemStates, IdsOutsideTheRangeReadUnchangedAndIgnoreWrites) {
  // The ids run from 64 to 66, so 63 and 67 are the nearest ones outside.
  SItemStates states(3, 64);
  states.Mark(63);
  states.Mark(67);
  states.Mark(-1);
  EXPECT_FALSE(states.AnyChanged());
  states.Mark(66);
  EXPECT_EQ(states.Get(66), kItemChanged);
  EXPECT_EQ(states.Get(67), kItemUnchanged);
  EXPECT_TRUE(states.Wanted(66, true));
  EXPECT_FALSE(states.Wanted(65, true));
  EXPECT_TRUE(states.Wanted(65, false));
}

TEST(ItemStates, FailureMarksTheItemAndTheOwnersWord) {
  SItemStates states(4);
  uint32_t word = kChangeValue;
  EXPECT_EQ(states.Fail(2, word), kChangeValue | kChangeFailed);
  EXPECT_EQ(word, kChangeValue | kChangeFailed);
  // A nested answer with the failure bit counts as a failed item too.
  states.SetAnswer(0, kChangeStructure | kChangeFailed);
  states.SetAnswer(1, kChangeStructure);
  EXPECT_EQ(states.FailedItemsText(), "0 2 ");
  EXPECT_EQ(states.FailedItemsText(1, 3), "2 ");
  const char* const names[] = {"zero", "one", "two", "three"};
  EXPECT_EQ(states.FailedItemsText(names), "zero two ");
  states.Reset();
  EXPECT_EQ(states.FailedItemsText(), "");
  states.MarkAll();
  EXPECT_EQ(states.Get(3), kItemChanged);
}

TEST(ItemStates, CountFitsOnlyWhenThatManyElementsFollow) {
  // Item 0 announces two elements of id 2 and two follow; behind index 1 only one is left.
  const SItemList items = {IntItem(0, 2), IntItem(2, 1), IntItem(2, 2), IntItem(1, 0)};
  EXPECT_TRUE(ItemCountFits(items, 0, 2, 2));
  EXPECT_FALSE(ItemCountFits(items, 0, 2, 3));
  EXPECT_FALSE(ItemCountFits(items, 1, 2, 2));  // only elements after the count
  EXPECT_FALSE(ItemCountFits(items, 0, 2, -1));
  EXPECT_TRUE(ItemCountFits(items, 3, 2, 0));
}
