/*
 * Drives three variable dialogs through their widgets and checks the edits they pass on. Each test
 * sets up a variable on an axis, loads it into a dialog and operates the controls; the dialog
 * hands every accepted change straight to the recorder's sender, without waiting for a closing
 * button. Refused input must leave the recorder untouched and turn up as a message in prompts_
 * instead.
 */
#include <gtest/gtest.h>
#include <QComboBox>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "controls/spin_edit.h"
#include "core/axis.h"
#include "core/axis_vector.h"
#include "core/condition.h"
#include "editor_test_support.h"
#include "forms/dialogs/edit_condition_dialog.h"
#include "forms/dialogs/edit_property_dialogs.h"
#include "forms/widget_lookup.h"

namespace {

class ConditionPropertyTest : public ::testing::Test {
protected:
  // Each call creates an axis of its own for the variable. The unit V set here is what makes "7
  // mV" arrive as 0.007 and what the refusal message names.
  SVariable* Make(const char* name, int type, uint32_t kind) {
    SAxis* axis = axes_.CreateAxis(SAxisVector::kLast, nullptr, kind);
    SVariable* v = axis->CreateVariable(name, type);
    v->SetUnit("V");
    return v;
  }
  SAxisVector axes_;
  EditRecorder recorder_;
  EditorPrompts prompts_;
  // Declared after prompts_, which it refers to, so it is built later and destroyed earlier.
  SPromptScope scope_{prompts_};
};

TEST_F(ConditionPropertyTest, EachConditionChangeSendsOneItemUnderTheTreesVector) {
  auto* decision = dynamic_cast<SDecision*>(Make("d", SObject::otDecision, kAxisX));
  ASSERT_NE(decision, nullptr);
  decision->SetThreshold(false, 2.5);
  decision->SetDecisionIfTrue(SCondition::dtAccept);
  // Both passes load the same decision and both expect 2.5 + 1 = 3.5 from the up click, so the
  // dialog must send its changes without writing them into the decision. The vector given to the
  // constructor has to come back in each edit.
  for (int32_t vector : {8, 9}) {
    recorder_.edits.clear();
    TEditConditionDialog d(nullptr, recorder_.Sender(), vector);
    d.LoadFromDecision(decision);
    EXPECT_EQ(d.windowTitle().toStdString(), "Condition for: d (Unknown device)");
    EXPECT_TRUE(recorder_.edits.empty());
    auto* arg = Child<SSpinEdit>(d, "EditArg1");
    EXPECT_FALSE(Child<SSpinEdit>(d, "EditArg2")->isEnabled());
    arg->UpClick();
    arg->setText(QStringLiteral("7 mV"));
    QTest::keyClick(arg, Qt::Key_Return);
    Child<QComboBox>(d, "ComboBoxPosDecision")->setCurrentIndex(1);
    Child<QRadioButton>(d, "OrderAfter")->click();
    ASSERT_EQ(recorder_.edits.size(), 4u);
    for (const auto& e : recorder_.edits) {
      EXPECT_EQ(e.vectorId, vector);
      EXPECT_EQ(e.kind, static_cast<int32_t>(kAxisX));
      EXPECT_EQ(e.AxisText(18), "d");
      EXPECT_EQ(e.variableItems.size(), 1u);
    }
    EXPECT_DOUBLE_EQ(recorder_.edits[0].VariableDouble(91), 3.5);
    EXPECT_DOUBLE_EQ(recorder_.edits[1].VariableDouble(91), 0.007);
    EXPECT_EQ(recorder_.edits[2].VariableInt(89), 1);
    EXPECT_EQ(recorder_.edits[3].VariableInt(55), 0);
    // Cancel undoes nothing.
    Child<QPushButton>(d, "ButtonCancel")->click();
    EXPECT_EQ(recorder_.edits.size(), 4u);
  }
  TEditConditionDialog d(nullptr, recorder_.Sender(), 8);
  d.LoadFromDecision(decision);
  recorder_.edits.clear();
  // Text that is no number and an empty field are both refused, with one message each and nothing
  // sent.
  for (const char* text : {"abc", ""}) {
    auto* arg = Child<SSpinEdit>(d, "EditArg1");
    arg->setText(QString::fromLatin1(text));
    QTest::keyClick(arg, Qt::Key_Return);
  }
  EXPECT_TRUE(recorder_.edits.empty());
  ASSERT_EQ(prompts_.messages.size(), 2u);
  EXPECT_EQ(prompts_.messages[0], "First argument: \"abc\" is not a number in V.");
}

// These settings travel as vector items under vector 12, which the test never passes in, unlike
// the variable items of the other two dialogs.
TEST_F(ConditionPropertyTest, TransientSettingsGoAsWholeNumbersOfTheExperiment) {
  SVariable* v = Make("s", SObject::otVariable, kAxisT);
  v->GetIntegrationWindows().SetValue(SIntegrationWindows::sidBOption, 0);
  v->GetIntegrationWindows().SetValue(SIntegrationWindows::sidIWidth, 50);
  TEditTransPropertyDialog d(nullptr, recorder_.Sender());
  d.LoadFromVariable(v);
  EXPECT_TRUE(Child<QRadioButton>(d, "Baseline1")->isChecked());
  EXPECT_EQ(d.Editor(1)->GetAsInteger(), 50);
  EXPECT_TRUE(recorder_.edits.empty());
  // A fraction is refused by name, never cut to a count nobody typed.
  d.Editor(1)->setText(QStringLiteral("12.7"));
  QTest::keyClick(d.Editor(1), Qt::Key_Return);
  EXPECT_TRUE(recorder_.edits.empty());
  EXPECT_EQ(prompts_.messages,
            std::vector<std::string>{"Integration window width: 12.7 is not a whole number."});
  prompts_.messages.clear();
  d.Editor(1)->setText(QStringLiteral("12"));
  QTest::keyClick(d.Editor(1), Qt::Key_Return);
  d.Editor(4)->UpClick();
  Child<QRadioButton>(d, "Baseline2")->click();
  ASSERT_EQ(recorder_.edits.size(), 3u);
  // Pairs of item id and value. The id equals the editor's index for the two editors, 12 typed
  // into editor 1 and one step up from 0 in editor 4; the second baseline button sends 1 as item
  // 6.
  const std::vector<std::pair<int32_t, int32_t>> want = {{1, 12}, {4, 1}, {6, 1}};
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& e = recorder_.edits[i];
    EXPECT_EQ(e.vectorId, 12);
    ASSERT_EQ(e.vectorItems.size(), 1u);
    // Starts at a value no case expects, so an item that yields no integer cannot pass for a
    // match.
    int32_t value = -1;
    EXPECT_EQ(e.vectorItems[0].Id, want[i].first);
    EXPECT_TRUE(e.vectorItems[0].GetInt(value));
    EXPECT_EQ(value, want[i].second);
  }
  // Out of the editors' range: named, nothing sent.
  d.Editor(0)->setText(QStringLiteral("20000"));
  QTest::keyClick(d.Editor(0), Qt::Key_Return);
  EXPECT_EQ(recorder_.edits.size(), 3u);
  ASSERT_EQ(prompts_.messages.size(), 1u);
  // rfind with position 0 matches at the start alone, so this is a test for the prefix.
  EXPECT_EQ(prompts_.messages[0].rfind("Integration window start: ", 0), 0u);
}

TEST_F(ConditionPropertyTest, StreamOrderSendsItem55AndNothingForAsynchronous) {
  SVariable* v = Make("r", SObject::otVariable, kAxisY);
  v->Bind(0, 1);
  v->SetBeforeFasterAxes(false);
  TEditPropertyDialog d(nullptr, recorder_.Sender(), 9);
  d.LoadFromVariable(v);
  EXPECT_TRUE(Child<QRadioButton>(d, "Order1")->isChecked());
  // This choice is kept on the buttons but sends nothing, so the single edit counted below comes
  // from Order0, which sends item 55 as 1.
  Child<QRadioButton>(d, "Order2")->click();
  EXPECT_TRUE(recorder_.edits.empty());
  EXPECT_TRUE(Child<QRadioButton>(d, "Order2")->isChecked());
  Child<QRadioButton>(d, "Order0")->click();
  ASSERT_EQ(recorder_.edits.size(), 1u);
  EXPECT_EQ(recorder_.edits[0].vectorId, 9);
  EXPECT_EQ(recorder_.edits[0].kind, static_cast<int32_t>(kAxisY));
  EXPECT_EQ(recorder_.edits[0].VariableInt(55), 1);

  // Without a binding the order cannot be chosen: the group is disabled, though a button still
  // shows the current state.
  v->Unbind();
  TEditPropertyDialog unbound(nullptr, recorder_.Sender(), 8);
  unbound.LoadFromVariable(v);
  EXPECT_TRUE(Child<QRadioButton>(unbound, "Order1")->isChecked());
  EXPECT_FALSE(Child<QGroupBox>(unbound, "GroupAcqOrder")->isEnabled());
}

}  // namespace
