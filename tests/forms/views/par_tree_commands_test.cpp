/*
 * Drives the parameter tree's commands row by row and checks the edit that each would send. Make
 * builds an X, a T and a P axis, shows them in a tree in edit mode and connects the tree's sender
 * to recorder_, while prompts_ answers questions and modal dialogs. A test selects a row, sets the
 * scripted answer or dialog callback if the command is going to ask, runs the command and then
 * reads recorder_.edits. The checks compare numeric item ids, so they pin the layout of the sent
 * blocks as well as the behaviour of the tree.
 */
#include <gtest/gtest.h>
#include <QAction>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "../dialogs/device_test_image.h"
#include "../dialogs/editor_test_support.h"
#include "controls/spin_edit.h"
#include "core/axis.h"
#include "core/axis_vector.h"
#include "core/variable.h"
#include "forms/dialogs/edit_condition_dialog.h"
#include "forms/dialogs/edit_par_list_dialog.h"
#include "forms/dialogs/edit_parameter_dialog.h"
#include "forms/dialogs/edit_property_dialogs.h"
#include "forms/dialogs/form_device.h"
#include "forms/program_options.h"
#include "forms/session/client_session.h"
#include "forms/views/par_tree_view.h"

namespace {

class ParTreeCommandsTest : public ::testing::Test {
protected:
  // Rows: 0 X axis, 1 x1, 2 x2, 3 T axis, 4 s, 5 P axis, 6 p.
  void Make(int tag) {
    // The tag decides which vector the edits are addressed to: a tree made with 0 sends under id
    // 8, the setup tree made with 1 under id 9.
    axes_ = std::make_unique<SAxisVector>();
    SAxis* x = axes_->CreateAxis(SAxisVector::kLast, nullptr, kAxisX);
    x->SetPointCount(4);
    for (const char* name : {"x1", "x2"}) {
      SVariable* v = x->CreateVariable(name, SObject::otParameter);
      v->Bind(0, 0);
      v->SetUnit("s");
      v->SetDefinition("1 ns step 1 ns");
    }
    SAxis* t = axes_->CreateAxis(SAxisVector::kLast, nullptr, kAxisT);
    t->CreateVariable("s", SObject::otVariable)->Bind(0, 0);
    SAxis* p = axes_->CreateAxis(SAxisVector::kLast, nullptr, kAxisP);
    // p stays unbound, unlike x1, x2 and s; the test of the value button needs such a row to show
    // that no dialog opens for it.
    p->CreateVariable("p", SObject::otParameter);
    SPropImage& prop = image_.Add("Dev").AddProp("Delay", 1);
    prop.SetUnit("s");
    prop.SetRange(0, 1, true);
    prop.SetIncrements(1e-9, 1e-9, -9);
    tree_ = std::make_unique<TParTreeView>(nullptr, &image_, tag);
    tree_->resize(400, 300);
    tree_->SetSender(recorder_.Sender());
    tree_->SetSession(&session_);
    tree_->SetMode(tmEdit);
    // The tree goes on reading this object after the call, so a test may change a variable in
    // axes_ without showing the axes again.
    tree_->ShowAxes(axes_.get());
  }
  void SetUp() override { Make(0); }
  size_t Sent() const { return recorder_.edits.size(); }

  TestImage image_;
  std::unique_ptr<SAxisVector> axes_;
  EditRecorder recorder_;
  EditorPrompts prompts_;
  // Members are initialized in order of declaration, so scope_ has to follow prompts_, and
  // session_ has to follow options_.
  SPromptScope scope_{prompts_};
  SProgramOptions options_;
  SClientSession session_{options_, ""};
  // Declared last and so destroyed first, while the axes, image, session and recorder that the
  // tree was given still exist.
  std::unique_ptr<TParTreeView> tree_;
};

// A move between axes travels as one edit with two halves: select the P axis and delete p there,
// then make the X axis and create p in it. Sending both in one block means the variable can't be
// lost between two edits.
TEST_F(ParTreeCommandsTest, AKindChangeOfAVariableMovesItWholeIntoANewAxis) {
  tree_->SelectRow(6);  // p of the parameter axis
  tree_->ChangeAxisKind(kAxisX);
  ASSERT_EQ(Sent(), 1u);
  // e refers into recorder_.edits, so it has to be read before the next command adds an entry
  // there.
  const SSentEdit& e = recorder_.edits[0];
  EXPECT_EQ(e.vectorId, 8);
  ASSERT_EQ(e.vectorItems.size(), 4u);
  std::vector<int32_t> ids;
  for (const auto& i : e.vectorItems) ids.push_back(i.Id);
  EXPECT_EQ(ids, (std::vector<int32_t>{2, 3, 4, 3}));
  int32_t kind = 0;
  e.vectorItems[0].GetInt(kind);
  EXPECT_EQ(kind, static_cast<int32_t>(kAxisP));
  // Item 21 deletes a variable by its name; ParamDeleteExecute sends the same item.
  EXPECT_EQ(e.AxisText(21), "p");
  e.vectorItems[2].GetInt(kind);
  EXPECT_EQ(kind, static_cast<int32_t>(kAxisX));
  SItemList created, variable;
  STCPIPSerialBlock::UnpackItems(e.vectorItems[3], created);
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].Id, 19);
  STCPIPSerialBlock::UnpackItems(created[1], variable);
  EXPECT_EQ(SSentEdit::Find(variable, 0)->GetText(), "p");

  // Applied to a vector, it creates the X axis... which exists here; a
  // vector without one gets it.
  SAxisVector onlyP;
  // The recorded items are wrapped under id 8 again, unpacked and applied to a vector that has
  // just a P axis. This proves that the block has the intended effect, beyond having the right
  // ids: p ends up in a new X axis and is gone from P.
  onlyP.CreateAxis(SAxisVector::kLast, nullptr, kAxisP)->CreateVariable("p", SObject::otParameter);
  auto copy = STCPIPSerialBlock::FromDataBlock(*MakeVectorEdit(8, e.vectorItems));
  copy->UnpackItems();
  onlyP.Deserialize(copy->Items[0]);
  ASSERT_NE(onlyP.GetAxis(kAxisX, false), nullptr);
  EXPECT_NE(onlyP.GetAxis(kAxisX, false)->FindVariable("p"), nullptr);
  EXPECT_EQ(onlyP.GetAxis(kAxisP, false)->FindVariable("p"), nullptr);

  // On an axis row the kind changes.
  tree_->SelectRow(0);
  tree_->AxisTypeExecute("AxisY");
  ASSERT_EQ(Sent(), 2u);
  // The edit names the axis by its present kind, X, and item 27 carries the change of kind.
  EXPECT_EQ(recorder_.edits[1].kind, static_cast<int32_t>(kAxisX));
  EXPECT_EQ(SSentEdit::Find(recorder_.edits[1].axisItems, 27) != nullptr, true);
}

TEST_F(ParTreeCommandsTest, MovesAreRefusedAtTheEndsOfAnAxis) {
  struct Case {
    int row;
    bool up;
    int32_t item;  // 0: nothing sent
  };
  // Rows 1 and 2 are the two variables of X, so x1 can only go down (24) and x2 only up (23). Rows
  // 4 and 6 are the sole variables of their axes and can't pass into a neighbouring axis. Whole
  // axes move with 5 (up) and 6 (down).
  const std::vector<Case> cases = {
      {1, true, 0}, {1, false, 24}, {2, true, 23}, {2, false, 0},
      {4, true, 0}, {6, false, 0},  {0, false, 6}, {3, true, 5},
  };
  for (const auto& c : cases) {
    recorder_.edits.clear();
    tree_->SelectRow(c.row);
    if (c.up)
      tree_->ParamMoveUpExecute();
    else
      tree_->ParamMoveDnExecute();
    if (c.item == 0) {
      EXPECT_EQ(Sent(), 0u) << "row " << c.row;
      continue;
    }
    ASSERT_EQ(Sent(), 1u) << "row " << c.row;
    const auto& e = recorder_.edits[0];
    // Moves of a variable (23, 24) sit inside the axis items, while moves of an axis (5, 6) are
    // the first item of the vector itself. For row 2 going up, 23 is therefore looked up in
    // axisItems.
    if (c.item >= 23)
      EXPECT_NE(SSentEdit::Find(e.axisItems, c.item), nullptr) << "row " << c.row;
    else
      EXPECT_EQ(e.vectorItems[0].Id, c.item) << "row " << c.row;
  }
}

TEST_F(ParTreeCommandsTest, TheSetupTreeUsesItsVectorAndMovesNoAxis) {
  Make(1);
  tree_->SelectRow(0);
  tree_->ParamMoveDnExecute();
  // The same move of row 0 sends item 6 in the tree made with tag 0.
  EXPECT_EQ(Sent(), 0u);
  tree_->AxisTypeExecute("AxisZ");
  tree_->AxisRandomExecute();
  tree_->SelectRow(2);
  tree_->ParamMoveUpExecute();
  // Deleting asks first, and without a yes the edit would be missing from the five counted below.
  prompts_.answer = SPromptService::Answer::kYes;
  tree_->ParamDeleteExecute();
  tree_->ChangeAxisKind(kAxisY);
  ASSERT_EQ(Sent(), 5u);
  for (const auto& e : recorder_.edits) EXPECT_EQ(e.vectorId, 9);
  int32_t flags = -1;
  // Edits are recorded in the order of the calls: 0 is the change to Z, 1 the random flag, 2 the
  // move, 3 the deletion, 4 the change to Y. Item 26 holds the axis flags.
  SSentEdit::Find(recorder_.edits[1].axisItems, 26)->GetInt(flags);
  EXPECT_EQ(flags, kAxisRandom);
}

TEST_F(ParTreeCommandsTest, DeleteAsksFirstAndFindsTheVariableAgainByName) {
  tree_->SelectRow(2);
  prompts_.answer = SPromptService::Answer::kNo;
  tree_->ParamDeleteExecute();
  ASSERT_EQ(prompts_.questions.size(), 1u);
  EXPECT_EQ(prompts_.questions[0], "You are going to delete variable.\nAre you sure ?");
  EXPECT_EQ(Sent(), 0u);
  prompts_.answer = SPromptService::Answer::kYes;
  tree_->ParamDeleteExecute();
  ASSERT_EQ(Sent(), 1u);
  // The edit carries the name of row 2 instead of its position.
  EXPECT_EQ(recorder_.edits[0].AxisText(21), "x2");
}

TEST_F(ParTreeCommandsTest, TheValueButtonOpensTheDialogOfTheRowsKind) {
  struct Case {
    int row;
    const char* dialog;  // nullptr: none opens
  };
  // The dialog follows the type of the variable: x1 is a parameter, s a read variable. A row
  // without a binding and an axis row open nothing, so opened stays empty.
  const std::vector<Case> cases = {{1, "EditParameterDialog"},
                                   {4, "EditTransPropertyDialog"},
                                   {6, nullptr},  // unbound
                                   {0, nullptr}};
  for (const auto& c : cases) {
    std::string opened;
    prompts_.modals = 0;
    // The callback writes to the opened of this pass of the loop, so it must be replaced before a
    // dialog opens after the loop, as is done below.
    prompts_.modal = [&](QDialog& d) {
      opened = d.objectName().toStdString();
      return false;
    };
    tree_->SelectRow(c.row);
    tree_->MagicButtonExecute();
    EXPECT_EQ(opened, c.dialog ? c.dialog : "") << "row " << c.row;
  }
  // The parameter dialog of the setup tree sends under its vector.
  Make(1);
  prompts_.modal = [](QDialog& d) {
    auto* step = d.findChild<SSpinEdit*>("EditStep");
    step->UpClick();
    return true;
  };
  tree_->SelectRow(1);
  tree_->MagicButtonExecute();
  // Nothing has cleared the recorder, so a count of one also shows that the dialogs refused in the
  // loop sent no edit.
  ASSERT_EQ(Sent(), 1u);
  EXPECT_EQ(recorder_.edits[0].vectorId, 9);
  EXPECT_EQ(recorder_.edits[0].AxisText(18), "x1");
  // Nothing in run mode.
  tree_->SetMode(tmRun);
  prompts_.modals = 0;
  tree_->MagicButtonExecute();
  EXPECT_EQ(prompts_.modals, 0);
}

TEST_F(ParTreeCommandsTest, AssigningWarnsForAProgramVariableAndARebuildSendsNothingAstray) {
  // The binding changes after the axes were shown, and the warning still has to come: the command
  // looks at the variable as it is now.
  axes_->GetAt(0)->GetVariable(0)->Bind(SVariable::kPplDevice, 0);
  tree_->SelectRow(1);
  prompts_.answer = SPromptService::Answer::kNo;
  tree_->ParamEditExecute();
  ASSERT_EQ(prompts_.questions.size(), 1u);
  // rfind with position 0 can match at the very start only, so this tests the beginning of the
  // question and leaves the rest of its wording free.
  EXPECT_EQ(prompts_.questions[0].rfind("This is a special variable.\n", 0), 0u);
  EXPECT_EQ(prompts_.modals, 0);

  // While the dialog is open the tree is rebuilt without x2.
  tree_->SelectRow(2);
  // After this rebuild row 2 is x3. An edit sent by row number would change the wrong variable, so
  // the command must look for x2 by name, find nothing and say so in a message.
  SAxisVector rebuilt;
  SAxis* x = rebuilt.CreateAxis(SAxisVector::kLast, nullptr, kAxisX);
  x->CreateVariable("x1", SObject::otParameter);
  x->CreateVariable("x3", SObject::otParameter);
  prompts_.modal = [&](QDialog& d) {
    auto& device = dynamic_cast<TFormDevice&>(d);
    EXPECT_EQ(device.Mode(), dmAssign);
    EXPECT_EQ(device.FVariableName, "x2");
    tree_->ShowAxes(&rebuilt);
    return true;
  };
  tree_->ParamEditExecute();
  EXPECT_EQ(Sent(), 0u);
  ASSERT_FALSE(prompts_.messages.empty());
  EXPECT_NE(prompts_.messages.back().find("x2"), std::string::npos);

  // With the variable still there the edit goes to it by its old name.
  tree_->ShowAxes(axes_.get());
  tree_->SelectRow(2);
  prompts_.modal = [](QDialog& d) {
    auto& device = dynamic_cast<TFormDevice&>(d);
    device.findChild<QLineEdit*>("EditVariable")->setText("renamed");
    d.accept();
    return true;
  };
  tree_->ParamEditExecute();
  ASSERT_EQ(Sent(), 1u);
  // Item 18 addresses the variable by the name it had when the dialog opened, and the new name
  // travels inside as the variable's text 0.
  EXPECT_EQ(recorder_.edits[0].AxisText(18), "x2");
  EXPECT_EQ(recorder_.edits[0].VariableText(0), "renamed");
}

TEST_F(ParTreeCommandsTest, AddingGoesToTheAxisOfTheCurrentRow) {
  prompts_.modal = [](QDialog& d) {
    EXPECT_EQ(dynamic_cast<TFormDevice&>(d).Mode(), dmAssignNew);
    d.findChild<QLineEdit*>("EditVariable")->setText("n");
    d.accept();
    return true;
  };
  // Row 3 is the T axis and row 4 its variable s; both must lead to T. The method is called
  // directly, since the ParamAdd action is hidden on these two rows.
  for (int row : {3, 4}) {
    tree_->SelectRow(row);
    tree_->ParamAddExecute();
  }
  ASSERT_EQ(Sent(), 2u);
  for (const auto& e : recorder_.edits) {
    EXPECT_EQ(e.kind, static_cast<int32_t>(kAxisT));
    EXPECT_EQ(e.axisItems[0].Id, 19);
    EXPECT_EQ(e.VariableText(0), "n");
  }
}

TEST_F(ParTreeCommandsTest, TheListLoaderOpensForAnAxisRow) {
  std::string name;
  // A start value that the right result of two, for x1 and x2, can't be mistaken for if the
  // callback never runs.
  size_t descriptions = 99;
  prompts_.modal = [&](QDialog& d) {
    name = d.objectName().toStdString();
    descriptions = dynamic_cast<TEditParListDialog&>(d).Descriptions().size();
    return false;
  };
  tree_->SelectRow(0);
  tree_->ParamListEditExecute();
  EXPECT_EQ(name, "EditParListDialog");
  EXPECT_EQ(descriptions, 2u);
  EXPECT_EQ(Sent(), 0u);
}

}  // namespace

namespace {

TEST_F(ParTreeCommandsTest, ABadPointCountIsNamedAndNotSent) {
  tree_->SelectRow(0);
  for (const char* text : {"abc", "", "0"}) {
    tree_->AxisEditSizeExecute();
    tree_->SpinEdit()->setText(QString::fromLatin1(text));
    QTest::keyClick(tree_->SpinEdit(), Qt::Key_Return);
  }
  EXPECT_EQ(Sent(), 0u);
  ASSERT_EQ(prompts_.messages.size(), 3u);
  for (const auto& m : prompts_.messages) EXPECT_EQ(m.rfind("Points: ", 0), 0u) << m;
  // The editor is still open after the last refusal, so the good value is typed without starting
  // the command again.
  tree_->SpinEdit()->setText(QStringLiteral("12"));
  QTest::keyClick(tree_->SpinEdit(), Qt::Key_Return);
  ASSERT_EQ(Sent(), 1u);
  int32_t points = 0;
  SSentEdit::Find(recorder_.edits[0].axisItems, 28)->GetInt(points);
  EXPECT_EQ(points, 12);
}

TEST_F(ParTreeCommandsTest, TheEditActionsAreOfferedByRowKind) {
  struct Case {
    int row;
    bool moves, edit, add, table, value;
  };
  // edit stands for both ParamEdit and ParamDelete, table for ParamListEdit and value for
  // MagicButton. The table covers visibility alone: row 3 hides the move action, yet
  // ParamMoveUpExecute called directly on it does send an edit.
  const std::vector<Case> cases = {
      {0, true, false, true, true, false},     // X axis
      {1, true, true, true, false, true},      // a parameter
      {3, false, false, false, false, false},  // the signal axis
      {4, true, true, false, false, false},    // a read variable of it
      {5, false, false, true, true, false},    // the parameter axis
  };
  for (const auto& c : cases) {
    tree_->SelectRow(c.row);
    EXPECT_EQ(tree_->Action("ParamMoveUp")->isVisible(), c.moves) << c.row;
    EXPECT_EQ(tree_->Action("ParamEdit")->isVisible(), c.edit) << c.row;
    EXPECT_EQ(tree_->Action("ParamDelete")->isVisible(), c.edit) << c.row;
    EXPECT_EQ(tree_->Action("ParamAdd")->isVisible(), c.add) << c.row;
    EXPECT_EQ(tree_->Action("ParamListEdit")->isVisible(), c.table) << c.row;
    EXPECT_EQ(tree_->Action("MagicButton")->isVisible(), c.value) << c.row;
  }
  tree_->SetMode(tmRun);
  tree_->SelectRow(1);
  EXPECT_FALSE(tree_->Action("ParamEdit")->isVisible());
  EXPECT_FALSE(tree_->Action("MagicButton")->isVisible());
}

}  // namespace
