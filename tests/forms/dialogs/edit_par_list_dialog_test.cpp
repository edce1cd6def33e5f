/*
 * Tests the dialog that loads a text table and hands its columns to the parameters of one axis.
 * LoadAxis fills the columns from the axis and describes each bound variable; the load button
 * replaces them from the file named in prompts_, and OK sends one value list per assigned column.
 * Nothing is sent before OK, and a load that is refused or stopped leaves the previous columns in
 * place. The fixture sets up two bound parameters over three points, whose starting values reveal
 * whether a load changed anything.
 */
#include "forms/dialogs/edit_par_list_dialog.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "controls/spin_edit.h"
#include "core/axis.h"
#include "core/axis_vector.h"
#include "core/variable.h"
#include "device_test_image.h"
#include "editor_test_support.h"
#include "forms/widget_lookup.h"
#include "test_support.h"

namespace {

class EditParListDialogTest : public ::testing::Test {
protected:
  void SetUp() override {
    TestDevice& dev = image_.Add("Dev");
    for (const char* name : {"Delay", "Level"}) {
      SPropImage& p = dev.AddProp(name, 1);
      p.SetUnit(std::string(name) == "Delay" ? "s" : "V");
      p.SetRange(-1, 1, true);
      p.SetIncrements(1e-9, 1e-9, -9);
    }
    axis_ = axes_.CreateAxis(SAxisVector::kLast, nullptr, kAxisX);
    axis_->SetPointCount(3);
    int index = 0;
    for (const char* name : {"a", "b"}) {
      SVariable* v = axis_->CreateVariable(name, SObject::otParameter);
      v->Bind(0, index++);
      // index was already advanced in the Bind call above, so it is 1 for "a" and 2 for "b". That
      // binds "a" to property 0, Delay, in seconds, and "b" to property 1, Level, in volts.
      v->SetUnit(index == 1 ? "s" : "V");
      v->SetLength(3);
      v->SetDefinition(index == 1 ? "1 ns,2 ns,3 ns" : "1 V,2 V,3 V");
      v->ParseDefinition();
    }
    // An unbound variable gets no description.
    axis_->CreateVariable("free", SObject::otParameter);
    dialog_ = std::make_unique<TEditParListDialog>(nullptr, recorder_.Sender(), 8);
    dialog_->LoadAxis(*axis_, image_);
    dir_ = TestScratchDir();
  }
  void Load(const std::string& text) {
    const std::string path = (dir_ / "table.txt").string();
    WriteFileBytes(path, text);
    // The file prompt opened by the button answers with this path, so it has to be set before the
    // click.
    prompts_.file = path;
    Child<QPushButton>(*dialog_, "BitBtnLoad")->click();
  }
  // Column 0 holds the name, 1 the factor and 2 the table column. The last counts from 1 in the
  // grid but from 0 in Descriptions() and Columns(): a cell with "1" means Column 0.
  void SetCell(int row, int column, const char* text) {
    Child<QTableWidget>(*dialog_, "StrGridParameters")->item(row, column)->setText(text);
  }

  TestImage image_;
  SAxisVector axes_;
  SAxis* axis_ = nullptr;
  EditRecorder recorder_;
  EditorPrompts prompts_;
  SPromptScope scope_{prompts_};
  // Declared after the image, axes and recorder it was given, so it is destroyed before them.
  std::unique_ptr<TEditParListDialog> dialog_;
  std::filesystem::path dir_;
};

TEST_F(EditParListDialogTest, EveryColumnShowsItsWholeCaptionAtTheDefaultSize) {
  // Section positions and the viewport width are those of the real layout once the window has been
  // shown.
  dialog_->show();
  QApplication::processEvents();
  auto* grid = Child<QTableWidget>(*dialog_, "StrGridParameters");
  QHeaderView* header = grid->horizontalHeader();
  for (int i = 0; i < grid->columnCount(); ++i) {
    SCOPED_TRACE(grid->horizontalHeaderItem(i)->text().toStdString());
    EXPECT_GE(grid->columnWidth(i), header->sectionSizeHint(i));
    // Inside the grid as it is shown, not behind its scroll bar.
    EXPECT_LE(header->sectionViewportPosition(i) + grid->columnWidth(i), grid->viewport()->width());
  }
  std::filesystem::create_directories(MORVASK_ARTIFACT_DIR);
  dialog_->grab().save(QStringLiteral(MORVASK_ARTIFACT_DIR "/parameter_list_loader.png"));
}

TEST_F(EditParListDialogTest, OkSendsOneListPerAssignedColumnInTheFirstParameters) {
  ASSERT_EQ(dialog_->Descriptions().size(), 2u);
  EXPECT_EQ(Child<QTableWidget>(*dialog_, "StrGridParameters")->item(1, 0)->text().toStdString(),
            "b [V]");
  EXPECT_EQ(dialog_->ValueCellText(1, 0), "2 ns");
  // Raw, with a factor on the second parameter: 20 loads as 2e-8.
  SetCell(1, 1, "1e-9");
  Load("1.5, 20;7\n1.5,,7\n");
  ASSERT_EQ(dialog_->Columns().size(), 3u);
  EXPECT_DOUBLE_EQ(dialog_->Columns()[1][0], 2e-8);
  EXPECT_DOUBLE_EQ(dialog_->Columns()[1][1], 0.0);
  EXPECT_DOUBLE_EQ(dialog_->Columns()[0][2], 0.0);  // the missing line keeps 0
  dialog_->SetCellValue(2, 0, 1.23456789e-3);       // every digit of a value goes out
  EXPECT_TRUE(recorder_.edits.empty());
  Child<QPushButton>(*dialog_, "ButtonOk")->click();
  ASSERT_EQ(recorder_.edits.size(), 2u);
  EXPECT_EQ(recorder_.edits[0].vectorId, 8);
  EXPECT_EQ(recorder_.edits[0].kind, static_cast<int32_t>(kAxisX));
  EXPECT_EQ(recorder_.edits[0].AxisText(18), "a");
  EXPECT_EQ(recorder_.edits[0].VariableText(56), "1.5 s,1.5 s,1.23456789 ms");
  EXPECT_EQ(recorder_.edits[1].AxisText(18), "b");
  EXPECT_EQ(recorder_.edits[1].VariableText(56), "20 nV,0 V,0 V");
}

TEST_F(EditParListDialogTest, TwoParametersOnOneColumnSendOnlyTheFirstAndCancelSendsNothing) {
  // Puts "b" on the column "a" already uses; OK then sends that column for "a" alone.
  SetCell(1, 2, "1");
  Child<QCheckBox>(*dialog_, "CheckRaw")->setChecked(false);
  Child<QLineEdit>(*dialog_, "EditSeparators")->setText(QStringLiteral(";"));
  // With raw reading off, the fields carry their units. Only two lines are given, so the third
  // point is sent as "0 s".
  Load("5 ns;1 V\n6 ns\n");
  Child<QPushButton>(*dialog_, "ButtonOk")->click();
  ASSERT_EQ(recorder_.edits.size(), 1u);
  EXPECT_EQ(recorder_.edits[0].AxisText(18), "a");
  EXPECT_EQ(recorder_.edits[0].VariableText(56), "5 ns,6 ns,0 s");

  recorder_.edits.clear();
  TEditParListDialog other(nullptr, recorder_.Sender(), 9);
  other.LoadAxis(*axis_, image_);
  Child<QPushButton>(other, "ButtonCancel")->click();
  EXPECT_TRUE(recorder_.edits.empty());
  // A double click on a name unassigns it.
  other.ParameterNameDoubleClick(0);
  Child<QPushButton>(other, "ButtonOk")->click();
  ASSERT_EQ(recorder_.edits.size(), 1u);
  EXPECT_EQ(recorder_.edits[0].vectorId, 9);
  EXPECT_EQ(recorder_.edits[0].AxisText(18), "b");
}

TEST_F(EditParListDialogTest, BadFieldsAndBadFilesAreNamedAndChangeNothing) {
  SetCell(0, 1, "abc");
  SetCell(0, 2, "x");
  ASSERT_EQ(prompts_.messages.size(), 2u);
  EXPECT_EQ(prompts_.messages[0], "Factor: \"abc\" is not a number.");
  EXPECT_EQ(prompts_.messages[1].rfind("Column: ", 0), 0u);
  EXPECT_EQ(dialog_->Descriptions()[0]->Factor, 1.0);
  EXPECT_EQ(dialog_->Descriptions()[0]->Column, 0);

  prompts_.messages.clear();
  for (const char* text : {"abc", "", "200000"}) {
    auto* skip = Child<SSpinEdit>(*dialog_, "SpinEditSkipLines");
    skip->setText(QString::fromLatin1(text));
    // The skip count is checked when the load starts, as no Enter was pressed: each of the three
    // texts costs one message, and the 9 never replaces the 1 ns from the axis.
    Load("9\n");
    EXPECT_DOUBLE_EQ(dialog_->Columns()[0][0], 1e-9) << text;
  }
  ASSERT_EQ(prompts_.messages.size(), 3u);
  for (const auto& m : prompts_.messages) EXPECT_EQ(m.rfind("Skip lines: ", 0), 0u) << m;

  prompts_.messages.clear();
  Child<SSpinEdit>(*dialog_, "SpinEditSkipLines")->SetValue(0);
  Load("1\n" + std::string(2000, '2') + "\n");
  ASSERT_EQ(prompts_.messages.size(), 1u);
  EXPECT_NE(prompts_.messages[0].find("Line 2 is longer than 1023 characters."), std::string::npos);
  EXPECT_DOUBLE_EQ(dialog_->Columns()[0][0], 1e-9);
}

TEST_F(EditParListDialogTest, ALongLoadShowsProgressAndCanBeCancelled) {
  axis_->SetPointCount(100000);
  TEditParListDialog d(nullptr, recorder_.Sender(), 8);
  d.LoadAxis(*axis_, image_);
  std::string text;
  for (int i = 0; i < 100000; ++i) text += std::to_string(i) + "\n";
  const std::string path = (dir_ / "long.txt").string();
  WriteFileBytes(path, text);
  bool shown = false;
  // The signal arrives while the click on the load button is still being handled, so this handler
  // can press Stop in mid-load, and the load is over when that click returns.
  QObject::connect(&d, &TEditParListDialog::LoadProgress, &d, [&](qulonglong lines) {
    // The dialog itself is never shown, so isVisible() would be false throughout; isVisibleTo asks
    // whether the bar would appear if the dialog did.
    shown = Child<QProgressBar>(d, "ProgressLoad")->isVisibleTo(&d);
    if (lines >= 1000) Child<QPushButton>(d, "ButtonStopLoad")->click();
  });
  prompts_.file = path;
  Child<QPushButton>(d, "BitBtnLoad")->click();
  EXPECT_TRUE(shown);
  EXPECT_FALSE(Child<QProgressBar>(d, "ProgressLoad")->isVisibleTo(&d));
  // The columns are those of the axis still.
  EXPECT_DOUBLE_EQ(d.Columns()[0][1], 2e-9);
  // OK while a load goes on stops it and sends nothing.
  QObject::disconnect(&d, &TEditParListDialog::LoadProgress, nullptr, nullptr);
  bool clicked = false;
  QObject::connect(&d, &TEditParListDialog::LoadProgress, &d, [&](qulonglong lines) {
    // Presses OK once, since further progress signals may still come in after it.
    if (lines < 1000 || clicked) return;
    clicked = true;
    Child<QPushButton>(d, "ButtonOk")->click();
  });
  Child<QPushButton>(d, "BitBtnLoad")->click();
  EXPECT_TRUE(clicked);
  EXPECT_TRUE(recorder_.edits.empty());
  EXPECT_DOUBLE_EQ(d.Columns()[0][1], 2e-9);
}

}  // namespace
