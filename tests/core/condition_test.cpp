/*
 * Drives a decision through its definition text, its serialised items and its comparison with a
 * threshold. One four-part text (condition, decision if true, decision if false, threshold with
 * unit) serves both the parsing and the round trip. Item states are reset before a changed-only
 * write and before each read.
 */
#include "core/condition.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

std::vector<int> WrittenIds(SObject& object, bool changedOnly) {
  SSerialBlock block;
  object.Serialize(block, changedOnly);
  return ItemIds(block);
}

}  // namespace

TEST(SDecision, Defaults) {
  SDecision d("d");
  EXPECT_EQ(d.GetObjectType(), 2);
  EXPECT_EQ(d.GetConditionType(), SCondition::csBiggerThan);
  EXPECT_EQ(d.GetDecisionIfTrue(), SCondition::dtAccept);
  EXPECT_EQ(d.GetDecisionIfFalse(), SCondition::dtRepeat);
  EXPECT_EQ(d.GetThreshold(false), 0.0);
  EXPECT_EQ(d.GetThreshold(true), 0.0);
  EXPECT_EQ(d.GetTypeLetters(), "d");
  EXPECT_EQ(d.GetDefinition(0), "");
  EXPECT_EQ(d.GetValueAt(0), 0.0);
}

TEST(SDecision, ParseDefinition) {
  SDecision d("d");
  d.SetUnit("V");
  d.SetDefinitionText("csSmallerThan,dtRepeat,dtAccept,5 mV");
  EXPECT_EQ(d.GetConditionType(), 1);
  EXPECT_EQ(d.GetDecisionIfTrue(), 1);
  EXPECT_EQ(d.GetDecisionIfFalse(), 0);
  // The prefix is worked into the unit V: 5 mV is 5 * 0.001 = 0.005. The text below still gives it
  // back in mV.
  EXPECT_DOUBLE_EQ(d.GetThreshold(false), 0.005);
  EXPECT_TRUE(d.IsDefined());
  EXPECT_EQ(d.GetDefinitionText(), "csSmallerThan,dtRepeat,dtAccept,5 mV");

  // Unknown names keep the previous choice; the decision is still defined.
  d.SetSource("x@y");
  EXPECT_FALSE(d.IsDefined());
  d.SetDefinitionText("csWhatever, dtAccept");
  EXPECT_EQ(d.GetConditionType(), 1);
  // The second piece is taken despite the space before it, so 1 becomes 0; the missing third piece
  // leaves the 0 from before.
  EXPECT_EQ(d.GetDecisionIfTrue(), 0);
  EXPECT_EQ(d.GetDecisionIfFalse(), 0);
  EXPECT_EQ(d.GetThreshold(false), 0.0);  // missing piece
  EXPECT_TRUE(d.IsDefined());

  d.SetDefinitionText("csBiggerThan,dtAccept,dtRepeat,garbage");
  EXPECT_EQ(d.GetConditionType(), 0);
  EXPECT_EQ(d.GetThreshold(false), 0.0);
  EXPECT_EQ(d.GetDefinitionText(), "csBiggerThan,dtAccept,dtRepeat,0 V");
}

TEST(SDecision, ConditionItemsTravelAlways) {
  SDecision d("d");
  d.ResetItemStates();
  // Nothing changed since the reset, yet these seven items are written even with changedOnly.
  EXPECT_EQ(WrittenIds(d, true), (std::vector<int>{0, 1, 88, 89, 90, 91, 92}));
}

TEST(SDecision, SerialRoundTripAndFailure) {
  SDecision sender("d");
  sender.SetUnit("V");
  sender.SetDefinitionText("csSmallerThan,dtRepeat,dtAccept,5 mV");
  sender.SetThreshold(true, 7.0);
  SSerialBlock block(22);
  sender.Serialize(block, false);

  SDecision receiver("");
  receiver.ResetItemStates();
  const uint32_t bits = receiver.Deserialize(block);
  // Passes when at least one of the bits 0x100 and 0x10000 is set. Bit 0x2 marks a failed item, as
  // the damaged block below shows.
  EXPECT_TRUE(bits & 0x10100);
  EXPECT_FALSE(bits & 0x2);
  EXPECT_EQ(receiver.GetConditionType(), 1);
  EXPECT_EQ(receiver.GetDecisionIfTrue(), 1);
  EXPECT_EQ(receiver.GetDecisionIfFalse(), 0);
  EXPECT_DOUBLE_EQ(receiver.GetThreshold(false), 0.005);
  EXPECT_EQ(receiver.GetThreshold(true), 7.0);
  EXPECT_EQ(receiver.GetDefinitionText(), "csSmallerThan,dtRepeat,dtAccept,5 mV");

  SSerialBlock damaged;
  // Item 89 is whole and is applied, turning the decision from 1 to 0. Item 91 is reported as
  // failed and the threshold keeps its 0.005, so one bad item does not undo a good one.
  STCPIPSerialBlock::PackItems(damaged, {IntItem(89, 0), SSerialBlock(91, "1234")});
  receiver.ResetItemStates();
  const uint32_t failed = receiver.Deserialize(damaged);
  EXPECT_TRUE(failed & 0x2);
  EXPECT_EQ(receiver.GetDecisionIfTrue(), 0);
  EXPECT_DOUBLE_EQ(receiver.GetThreshold(false), 0.005);
  EXPECT_EQ(receiver.FailedItemsText(), "91 ");
}

TEST(SCondition, Outcome) {
  SCondition c;
  c.SetThreshold(false, 1.0);
  EXPECT_EQ(c.Outcome(2.0), SCondition::dtAccept);
  EXPECT_EQ(c.Outcome(0.5), SCondition::dtRepeat);
  c.SetConditionType(SCondition::csSmallerThan);
  EXPECT_EQ(c.Outcome(0.5), SCondition::dtAccept);
  // At exactly the threshold "smaller" is false, so the other decision is given.
  EXPECT_EQ(c.Outcome(1.0), SCondition::dtRepeat);
}
