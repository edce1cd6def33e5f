/*
 * Checks how the parameter tree shows its axes and how its in-place editors, the spin field, text
 * field and track bar, turn input into edits. Each test fills axes_, sets the mode, calls ShowAxes
 * and then works on the selected row. The sender installed by Make unpacks every block into an
 * SEdit and adds it to sent_. It applies nothing to axes_, so after an edit the tree still shows
 * the old values, and several expectations build on that.
 */
#include "forms/views/par_tree_view.h"

#include <gtest/gtest.h>
#include <QFontMetrics>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "controls/spin_edit.h"
#include "controls/track_bar.h"
#include "core/axis.h"
#include "core/axis_vector.h"
#include "core/data_block.h"
#include "core/object.h"
#include "core/tcpip_serial_block.h"
#include "core/variable.h"
#include "forms/main/main_window_fixture.h"
#include "framework/spectrometer_image.h"

namespace {

// One sent edit, unpacked: the vector item id, the selected kind and the
// axis items.
struct SEdit {
  int32_t vectorId = -1;
  int32_t kind = 0;
  std::vector<SSerialBlock> axisItems;
  // Returns the first integer stored under the id, or -1 if there is none. The values expected in
  // these tests are not negative, so -1 makes a missing item fail the comparison.
  int32_t AxisInt(int32_t id) const {
    for (const auto& i : axisItems) {
      int32_t v = 0;
      if (i.Id == id && i.GetInt(v)) return v;
    }
    return -1;
  }
};

class ParTreeViewTest : public ::testing::Test {
protected:
  void Make(int tag) {
    tree_ = std::make_unique<TParTreeView>(nullptr, &spec_, tag);
    tree_->resize(400, 300);
    tree_->SetSender([this](std::unique_ptr<SDataBlock> b) {
      // A failed ASSERT leaves this callback only, not the test. The edit is then missing from
      // sent_, which the size checks in the tests catch.
      ASSERT_EQ(b->Code, tcpEditTPLEXPfile);
      auto copy = STCPIPSerialBlock::FromDataBlock(*b);
      copy->UnpackItems();
      ASSERT_EQ(copy->Items.size(), 1u);
      SEdit e;
      e.vectorId = copy->Items[0].Id;
      SItemList vector;
      // The block is nested: its single item is the vector, the vector's items select an axis kind
      // (2) and hold the axis edit (3), and that one is unpacked once more to reach the values.
      STCPIPSerialBlock::UnpackItems(copy->Items[0], vector);
      for (auto& i : vector) {
        if (i.Id == 2) i.GetInt(e.kind);
        if (i.Id == 3) STCPIPSerialBlock::UnpackItems(i, e.axisItems);
      }
      sent_.push_back(e);
    });
  }
  void SetUp() override { Make(0); }

  SSpecImage spec_;
  SAxisVector axes_;
  std::vector<SEdit> sent_;
  // Declared last, so the tree is destroyed before the axes it shows and before sent_, which its
  // sender writes to.
  std::unique_ptr<TParTreeView> tree_;
};

TEST_F(ParTreeViewTest, TheSetupTreeSendsItsAxesAndTheTunePointAsExperimentAxes) {
  Make(1);
  SAxis* x = axes_.CreateAxis(SAxisVector::kLast, nullptr, kAxisX);
  x->SetPointCount(10);
  axes_.CreateAxis(SAxisVector::kLast, nullptr, kAxisP);
  tree_->SetMode(tmEdit);
  tree_->ShowAxes(&axes_);
  tree_->SelectRow(0);
  tree_->AxisEditSizeExecute();
  // The tree is never shown on screen, so isVisible would be false for its children. isVisibleTo
  // tells whether the field would appear along with the tree.
  ASSERT_TRUE(tree_->SpinEdit()->isVisibleTo(tree_.get()));
  // Enter on an untouched field still sends the size, here the 10 that was set above.
  QTest::keyClick(tree_->SpinEdit(), Qt::Key_Return);
  tree_->Action("AxisFlyBack")->trigger();
  ASSERT_EQ(sent_.size(), 2u);
  for (const auto& e : sent_) {
    EXPECT_EQ(e.vectorId, 9);
    EXPECT_EQ(e.kind, static_cast<int32_t>(kAxisX));
  }
  EXPECT_EQ(sent_[0].AxisInt(28), 10);
  EXPECT_EQ(sent_[1].AxisInt(26), kAxisFlyBack);

  sent_.clear();
  tree_->SetMode(tmTune);
  // Row 0 is already the current one, so going to row 1 first makes the next call a real change of
  // row.
  tree_->SelectRow(1);
  tree_->SelectRow(0);
  ASSERT_TRUE(tree_->TrackBar()->isVisibleTo(tree_.get()));
  // The signal is emitted by hand, without moving the bar. Its positions count from 1 and the sent
  // point from 0, so 4 goes out as 3, and it goes to vector 8 although this tree's other edits go
  // to 9.
  emit tree_->TrackBar()->OnChangedValue(4);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].vectorId, 8);
  EXPECT_EQ(sent_[0].AxisInt(29), 3);
}

TEST_F(ParTreeViewTest, ARebuildWithFewerRowsSelectsTheLastRow) {
  SAxis* t = axes_.CreateAxis(SAxisVector::kLast, nullptr, kAxisT);
  t->CreateVariable("a", SObject::otParameter);
  t->CreateVariable("b", SObject::otParameter);
  axes_.CreateAxis(SAxisVector::kLast, nullptr, kAxisP);
  tree_->ShowAxes(&axes_);
  ASSERT_EQ(tree_->RowCount(), 4);
  EXPECT_EQ(tree_->CurrentRow(), 0);
  // Row 3 is the last of four: T, a, b, P. With two rows left that index no longer exists, and the
  // selection must drop to row 1 instead of pointing past the end.
  tree_->SelectRow(3);
  SAxisVector fewer;
  fewer.CreateAxis(SAxisVector::kLast, nullptr, kAxisT);
  fewer.CreateAxis(SAxisVector::kLast, nullptr, kAxisP);
  tree_->ShowAxes(&fewer);
  ASSERT_EQ(tree_->RowCount(), 2);
  EXPECT_EQ(tree_->CurrentRow(), 1);
  // A null vector empties the tree, and it also releases fewer, which goes out of scope before the
  // fixture's tree_ does.
  tree_->ShowAxes(nullptr);
  EXPECT_EQ(tree_->RowCount(), 0);
}

TEST_F(ParTreeViewTest, RepeatsGoOutPerStepSizeOnEnterOnlyAndEscSendsNothing) {
  SAxis* t = axes_.CreateAxis(SAxisVector::kLast, nullptr, kAxisT);
  t->SetPointCount(100);
  axes_.CreateAxis(SAxisVector::kLast, nullptr, kAxisP);
  tree_->SetMode(tmEdit);
  tree_->ShowAxes(&axes_);
  tree_->SelectRow(0);

  tree_->AxisEditRepeatsExecute();
  ASSERT_EQ(tree_->EditState(), TParTreeView::kEditRepeats);
  // Repeats are sent at each step, so two clicks give two edits whose counts differ by one. Escape
  // then closes the editor but takes nothing back.
  tree_->SpinEdit()->UpClick();
  tree_->SpinEdit()->UpClick();
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].AxisInt(31), sent_[0].AxisInt(31) + 1);
  QTest::keyClick(tree_->SpinEdit(), Qt::Key_Escape);
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(tree_->EditState(), TParTreeView::kEditNone);

  sent_.clear();
  tree_->AxisEditSizeExecute();
  ASSERT_EQ(tree_->EditState(), TParTreeView::kEditSize);
  // Unlike repeats, a size is held back until Enter, so these two clicks followed by Escape must
  // leave no trace.
  tree_->SpinEdit()->UpClick();
  tree_->SpinEdit()->UpClick();
  EXPECT_TRUE(sent_.empty());
  QTest::keyClick(tree_->SpinEdit(), Qt::Key_Escape);
  EXPECT_TRUE(sent_.empty());
  tree_->AxisEditSizeExecute();
  tree_->SpinEdit()->UpClick();
  QTest::keyClick(tree_->SpinEdit(), Qt::Key_Return);
  ASSERT_EQ(sent_.size(), 1u);
  // The editor opened at 100 again and one click added 10. Had the two discarded clicks been kept,
  // the result would be higher.
  EXPECT_EQ(sent_[0].AxisInt(28), 110);
  // A size beyond what an axis holds is refused in the field, which says why
  // (the limit) and shows the size again, instead of the server refusing it
  // without a word.
  ScriptedPrompts prompts;
  SPromptScope scope{prompts};
  tree_->AxisEditSizeExecute();
  // The sent 110 was not applied to axes_, so the field opens with the old size. Its text is kept
  // to check that each refusal restores it.
  const QString shown = tree_->SpinEdit()->text();
  tree_->SpinEdit()->setText(QStringLiteral("99999999"));
  QTest::keyClick(tree_->SpinEdit(), Qt::Key_Return);
  EXPECT_EQ(sent_.size(), 1u);
  ASSERT_EQ(prompts.messages.size(), 1u);
  EXPECT_EQ(prompts.messages[0], "Points: 99999999 is outside 1 .. 16777216.");
  EXPECT_EQ(tree_->SpinEdit()->text(), shown);
  // Nor is a fraction rounded to a size nobody typed.
  for (const char* typed : {"2.5", "64.4"}) {
    prompts.messages.clear();
    tree_->SpinEdit()->setText(QString::fromLatin1(typed));
    QTest::keyClick(tree_->SpinEdit(), Qt::Key_Return);
    EXPECT_EQ(sent_.size(), 1u);
    EXPECT_EQ(prompts.messages, std::vector<std::string>{std::string("Points: ") + typed +
                                                         " is not a whole number."});
    EXPECT_EQ(tree_->SpinEdit()->text(), shown);
  }
  // The largest size that fits goes.
  tree_->SpinEdit()->setText(QStringLiteral("16777216"));
  QTest::keyClick(tree_->SpinEdit(), Qt::Key_Return);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].AxisInt(28), SAxis::kMaxPoints);
  EXPECT_EQ(tree_->EditState(), TParTreeView::kEditNone);
}

TEST_F(ParTreeViewTest, ATypedScanCountGoesOutWithEnterOrTheFieldSaysWhyNot) {
  axes_.CreateAxis(SAxisVector::kLast, nullptr, kAxisT)->SetPointCount(100);
  axes_.CreateAxis(SAxisVector::kLast, nullptr, kAxisP);
  ScriptedPrompts prompts;
  SPromptScope scope{prompts};
  struct Case {
    const char* what;
    STreeMode mode;
    const char* typed;
    int32_t sent;  // -1: nothing goes out
    const char* said;
  };
  // A count can be typed in run mode as well as in edit mode. said is read for refused input only,
  // so the accepted cases can leave it null.
  const Case cases[] = {
      {"edit", tmEdit, "2", 2, nullptr},
      {"run", tmRun, "7", 7, nullptr},
      {"below the range", tmRun, "0", -1, "Repeats: 0 is outside 1 .. 100000000."},
      {"no number", tmEdit, "two", -1, "Repeats: \"two\" is not a number."},
      // A fraction is refused, never rounded to a count nobody typed.
      {"a fraction", tmEdit, "2.5", -1, "Repeats: 2.5 is not a whole number."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sent_.clear();
    prompts.messages.clear();
    tree_->SetMode(c.mode);
    tree_->ShowAxes(&axes_);
    tree_->SelectRow(1);  // the scans row
    tree_->AxisEditRepeatsExecute();
    ASSERT_EQ(tree_->EditState(), TParTreeView::kEditRepeats);
    tree_->SpinEdit()->setText(QString::fromLatin1(c.typed));
    QTest::keyClick(tree_->SpinEdit(), Qt::Key_Return);
    if (c.sent < 0) {
      EXPECT_TRUE(sent_.empty());
      ASSERT_EQ(prompts.messages.size(), 1u);
      EXPECT_EQ(prompts.messages[0], c.said);
      // A refused value leaves the editor open; Escape closes it so that the next case starts
      // afresh.
      QTest::keyClick(tree_->SpinEdit(), Qt::Key_Escape);
      continue;
    }
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].kind, static_cast<int32_t>(kAxisP));
    EXPECT_EQ(sent_[0].AxisInt(31), c.sent);
    EXPECT_EQ(tree_->EditState(), TParTreeView::kEditNone);
  }
}

TEST_F(ParTreeViewTest, WithoutXyzRepeatsTheXAxisRepeatsEditorNeverOpens) {
  axes_.CreateAxis(SAxisVector::kLast, nullptr, kAxisX);
  axes_.CreateAxis(SAxisVector::kLast, nullptr, kAxisP);
  // The first flag covers the repeats of the X, Y and Z axes, the second those of the others. With
  // the first one off, neither a double click nor the command may open the repeats editor on row
  // 0.
  tree_->SetShowReps(false, true);
  tree_->SetMode(tmEdit);
  tree_->ShowAxes(&axes_);
  tree_->SelectRow(0);
  tree_->GridDoubleClick(200);
  EXPECT_EQ(tree_->EditState(), TParTreeView::kEditNone);
  tree_->AxisEditRepeatsExecute();
  EXPECT_EQ(tree_->EditState(), TParTreeView::kEditNone);
  // The cell has just two parts, the label and the padded size; there is no third part for
  // repeats.
  EXPECT_EQ(tree_->CellText(0, 1), "size|1     ");
  // A double click on the size part opens the size editor.
  tree_->GridDoubleClick(120);
  EXPECT_EQ(tree_->EditState(), TParTreeView::kEditSize);
}

TEST_F(ParTreeViewTest, ALongDefinitionShowsItsFirst128CharactersAndDots) {
  SAxis* x = axes_.CreateAxis(SAxisVector::kLast, nullptr, kAxisX);
  axes_.CreateAxis(SAxisVector::kLast, nullptr, kAxisP);
  SVariable* v = x->CreateVariable("t", SObject::otParameter);
  v->Bind(SSpecImage::kOwnImages, -2);
  std::string definition;
  // The list runs 0,1,2 and so on. The ten one-digit numbers take 20 characters with their commas
  // and 10 to 69 take 180 more, so the loop stops at 200, and dropping the last comma leaves 199.
  for (int i = 0; definition.size() < 200; ++i) definition += std::to_string(i) + ",";
  definition.pop_back();
  v->SetDefinition(definition);
  // The variable may store the text in its own form, so the length is checked on what it returns.
  // With fewer than 128 characters the expected text below would not show a cut.
  ASSERT_GE(v->GetDefinition(0).size(), 128u);
  tree_->SetMode(tmEdit);
  tree_->ShowAxes(&axes_);
  const std::string shown = tree_->CellText(1, 1);
  EXPECT_EQ(shown, v->GetDefinition(0).substr(0, 128) + "...");
  // Enter on the value editor sends the edited definition for that variable.
  tree_->SelectRow(1);
  tree_->ParamChangeValueExecute();
  ASSERT_TRUE(tree_->TextEdit()->isVisibleTo(tree_.get()));
  tree_->TextEdit()->setText(QStringLiteral("1,2,3"));
  QTest::keyClick(tree_->TextEdit(), Qt::Key_Return);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_FALSE(tree_->TextEdit()->isVisibleTo(tree_.get()));
}

TEST_F(ParTreeViewTest, ASignalAxisShowsItsTriggersInRunMode) {
  SAxis* t = axes_.CreateAxis(SAxisVector::kLast, nullptr, kAxisT);
  t->SetPointCount(256);
  axes_.CreateAxis(SAxisVector::kLast, nullptr, kAxisP);
  axes_.SetTriggers(2);
  tree_->SetMode(tmRun);
  tree_->ShowAxes(&axes_);
  EXPECT_EQ(tree_->CellText(0, 1).substr(0, 14), "trace  256x2|s");
  // No second ShowAxes is needed, as CellText reads the axes when it is called. With a single
  // trigger the factor is left out: 256x2 becomes 256.
  axes_.SetTriggers(1);
  EXPECT_EQ(tree_->CellText(0, 1).substr(0, 11), "trace  256|");
}

// The texts of an axis row never run into each other: "scans" and its count
// once drew as "scans1".
TEST_F(ParTreeViewTest, AxisTextsOfEveryKindAndModeStandApart) {
  SAxis* t = axes_.CreateAxis(SAxisVector::kLast, nullptr, kAxisT);
  // Long numbers in every column make the texts as wide as possible, which is where neighbours
  // would collide.
  t->SetPointCount(1024);
  t->SetRepeats(1000);
  SAxis* x = axes_.CreateAxis(SAxisVector::kLast, nullptr, kAxisX);
  x->SetPointCount(123456);
  x->SetRepeats(99);
  SAxis* p = axes_.CreateAxis(SAxisVector::kLast, nullptr, kAxisP);
  p->SetRepeats(100000);
  p->SetRepeatsDone(345);
  axes_.SetTriggers(16);
  tree_->SetShowReps(true, true);
  const QFontMetrics metrics(tree_->font());
  for (const auto mode : {tmEdit, tmRun, tmTune}) {
    tree_->SetMode(mode);
    tree_->ShowAxes(&axes_);
    for (int row = 0; row < tree_->RowCount(); ++row) {
      const std::string cell = tree_->CellText(row, 1);
      if (cell.empty() || tree_->CellText(row, 0).empty()) continue;
      std::vector<std::string> texts;
      // Splits the cell at its bars. For "scans|100000|(acquired 345)" the bars are at 5 and 12,
      // so the texts start at 0, 6 and 13; the last search finds no bar, and substr takes the
      // rest.
      for (size_t at = 0;;) {
        const size_t bar = cell.find('|', at);
        texts.push_back(cell.substr(at, bar == std::string::npos ? bar : bar - at));
        if (bar == std::string::npos) break;
        at = bar + 1;
      }
      const auto lefts = tree_->ValueTextLefts(row);
      ASSERT_EQ(lefts.size(), texts.size()) << cell;
      std::vector<std::pair<int, int>> spans;
      for (size_t i = 0; i < texts.size(); ++i) {
        // Padding spaces are trimmed, because they draw nothing and would make a text look wider
        // than it is.
        const QString text = QString::fromStdString(texts[i]).trimmed();
        spans.emplace_back(lefts[i], lefts[i] + metrics.horizontalAdvance(text));
      }
      // The order of the texts in the cell need not be their order on screen. Once they are sorted
      // by left edge, comparing neighbours is enough, and the strict comparison also refuses texts
      // that touch.
      std::sort(spans.begin(), spans.end());
      for (size_t i = 1; i < spans.size(); ++i)
        EXPECT_LT(spans[i - 1].second, spans[i].first)
            << "mode " << mode << ", row " << row << ": " << cell;
    }
  }
  tree_->SetMode(tmEdit);
  // Row 2 is the P axis, since none of the axes has variables. The cell puts the requested scans,
  // 100000, before the 345 already done.
  EXPECT_EQ(tree_->CellText(2, 1), "scans|100000|(acquired 345)");
}

}  // namespace
