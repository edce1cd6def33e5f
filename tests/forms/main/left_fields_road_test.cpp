// Fields left without Enter in the main window, with the server in the same
// process: a value left with a click, Tab or the focus moving on is taken as
// Enter takes it (or refused with its reason, the value held shown at once),
// and Run and Save take what the window shows.
#include <QAction>
#include <QDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "controls/spin_edit.h"
#include "core/axis.h"
#include "core/variable.h"
#include "forms/views/file_dialogs.h"
#include "forms/views/par_tree_view.h"
#include "main_window_fixture.h"

namespace fs = std::filesystem;

namespace {

enum class SLeftHow { kClickEmptyTree, kTab, kFocusMoves, kOtherPage, kNone };

class LeftFieldsRoadTest : public ServerWindowTest {
protected:
  void SetUp() override {
    ServerWindowTest::SetUp();
    // A short run: 8 points of 64, one scan.
    std::string echo = ReadFileBytes(ExampleFile("echo.exp"));
    echo.replace(echo.find("X,64,1,tau"), 10, "X,8,1,tau");
    WriteFileBytes(dir_ / "echo.exp", echo);
    Start(SettingsFor(kRoleNoNetwork, ExampleDir(), "[Action]\nStartupMode=1\n"));
    window_->resize(1200, 800);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    LoadExampleExperiment();
  }

  void ShowPage(int index) {
    window_->findChild<QTabWidget*>("PageControl")->setCurrentIndex(index);
  }

  // Leaves the focused field as the case says; other: where the focus moves to.
  void Leave(QWidget& field, SLeftHow leave, QWidget& other) {
    TParTreeView& tree = *window_->ExpTree();
    auto* grid = tree.findChild<QTableWidget*>("DrawGrid");
    switch (leave) {
      case SLeftHow::kClickEmptyTree: {
        const int below = tree.RowCount() * grid->verticalHeader()->defaultSectionSize() + 10;
        ASSERT_LT(below, grid->viewport()->height());
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, QPoint(30, below));
        break;
      }
      case SLeftHow::kTab: QTest::keyClick(&field, Qt::Key_Tab); break;
      case SLeftHow::kFocusMoves: other.setFocus(Qt::OtherFocusReason); break;
      case SLeftHow::kOtherPage: {
        auto* pages = window_->findChild<QTabWidget*>("PageControl");
        const int page = pages->currentIndex();
        pages->setCurrentIndex(page == 0 ? 1 : 0);
        pages->setCurrentIndex(page);
        break;
      }
      case SLeftHow::kNone: break;
    }
    // Back on its page, a field may have the focus again.
    if (leave != SLeftHow::kNone && leave != SLeftHow::kOtherPage) EXPECT_FALSE(field.hasFocus());
  }

  // Saves the editor's experiment with Ctrl+S into name; its header.
  std::string SaveWithCtrlS(const char* name) {
    const fs::path saved = dir_ / name;
    prompts_.modal = [&](QDialog& dialog) {
      auto* save = dynamic_cast<SSaveFileDialog*>(&dialog);
      if (!save) return false;
      save->SetFilterIndex(1);
      save->selectFile(QString::fromStdString(saved.string()));
      save->accept();
      return true;
    };
    QWidget* focused = QApplication::focusWidget();
    QTest::keyClick(focused ? focused : window_.get(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(PumpUntil(*window_, [&] {
      return window_->RemoteSave()->Empty() && fs::exists(saved);
    })) << LogOf(*window_);
    prompts_.modal = nullptr;
    return fs::exists(saved) ? ReadFileBytes(saved) : std::string();
  }
};

// An experiment-tree cell left without Enter: the row shows what the
// experiment holds at once (never the typed text), the value goes to the
// server as with Enter, and a save has it; a refusal is said.
TEST_F(LeftFieldsRoadTest, ATreeCellLeftWithoutEnterIsTakenAndSaved) {
  TParTreeView& tree = *window_->ExpTree();
  ShowPage(0);
  ASSERT_TRUE(tree.isVisible());
  auto* other = window_->findChild<QLineEdit*>("EditErrStBar");
  struct SCase {
    const char* row;  // a parameter; for an axis, the first parameter on it
    int editor;       // TParTreeView::kEditNone: the definition
    const char* typed;
    SLeftHow leave;
    const char* said;  // the refusal; nullptr: taken
    const char* held;  // the row's value text afterwards
  };
  const SCase cases[] = {
      {"RepTime", TParTreeView::kEditNone, "20 ms", SLeftHow::kClickEmptyTree, nullptr, "20 ms"},
      {"RepTime", TParTreeView::kEditNone, "30 ms", SLeftHow::kTab, nullptr, "30 ms"},
      {"RepTime", TParTreeView::kEditNone, "40 ms", SLeftHow::kFocusMoves, nullptr, "40 ms"},
      {"RepTime", TParTreeView::kEditNone, "50 ms", SLeftHow::kOtherPage, nullptr, "50 ms"},
      {"RepTime", TParTreeView::kEditNone, " ", SLeftHow::kClickEmptyTree,
       "RepTime: an empty value is refused; the parameter keeps its value.", "50 ms"},
      {"tau", TParTreeView::kEditSize, "32", SLeftHow::kClickEmptyTree, nullptr, "size|32"},
      {"tau", TParTreeView::kEditSize, "2.5", SLeftHow::kTab, "Points: 2.5 is not a whole number.",
       "size|32"},
      {"RepTime", TParTreeView::kEditRepeats, "7", SLeftHow::kTab, nullptr, "scans|7"},
      {"RepTime", TParTreeView::kEditRepeats, "2", SLeftHow::kFocusMoves, nullptr, "scans|2"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(std::string(c.row) + " \"" + c.typed + "\"");
    prompts_.messages.clear();
    int row = RowOf(tree, c.row);
    ASSERT_GE(row, 1);
    if (c.editor != TParTreeView::kEditNone) --row;  // the axis row above
    tree.SelectRow(row);
    QLineEdit* field = nullptr;
    if (c.editor == TParTreeView::kEditNone) {
      tree.ParamChangeValueExecute();
      field = tree.TextEdit();
    } else {
      if (c.editor == TParTreeView::kEditSize)
        tree.AxisEditSizeExecute();
      else
        tree.AxisEditRepeatsExecute();
      ASSERT_EQ(tree.EditState(), c.editor);
      field = tree.SpinEdit();
    }
    ASSERT_TRUE(field->hasFocus());
    const std::string before = tree.CellText(row, 1);
    field->selectAll();
    QTest::keyClicks(field, QString::fromLatin1(c.typed));
    ASSERT_NO_FATAL_FAILURE(Leave(*field, c.leave, *other));
    // The editor is gone: the row draws what the experiment holds.
    EXPECT_FALSE(field->isVisible());
    EXPECT_EQ(tree.EditState(), TParTreeView::kEditNone);
    EXPECT_EQ(prompts_.messages,
              c.said ? std::vector<std::string>{c.said} : std::vector<std::string>{});
    if (c.said) EXPECT_EQ(tree.CellText(row, 1), before);
    ASSERT_TRUE(PumpUntil(*window_,
                          [&] {
                            const int now =
                                RowOf(tree, c.row) - (c.editor != TParTreeView::kEditNone ? 1 : 0);
                            return tree.CellText(now, 1).rfind(c.held, 0) == 0;
                          }))
        << tree.CellText(RowOf(tree, c.row), 1) << "\n"
        << LogOf(*window_);
  }
  const std::string header = SaveWithCtrlS("tree.exp");
  for (const char* line : {"\nRepTime = 50 ms;", "\nsweep0 = X,32,", "\nsweep1 = P,1,2,"})
    EXPECT_NE(header.find(line), std::string::npos) << line << " not in\n" << header;
}

// Run and Save take a value still in its editor: the run's experiment and
// the file hold what the row showed being typed.
TEST_F(LeftFieldsRoadTest, RunAndSaveTakeAValueStillInItsEditor) {
  TParTreeView& tree = *window_->ExpTree();
  ShowPage(0);
  window_->ButtonCompileClick();
  ASSERT_TRUE(PumpUntil(*window_, [&] { return LoggedIn(*window_, "Program compiled"); }))
      << LogOf(*window_);
  tree.SelectRow(RowOf(tree, "RepTime"));
  tree.ParamChangeValueExecute();
  tree.TextEdit()->selectAll();
  QTest::keyClicks(tree.TextEdit(), QStringLiteral("2 ms"));
  window_->ActionList2Execute(window_->findChild<QAction*>("ActionRun"));
  EXPECT_FALSE(tree.TextEdit()->isVisible());
  ASSERT_TRUE(PumpUntil(*window_, [&] {
    return LoggedIn(*window_, "Experiment execution is finished.") &&
           window_->RunnerState() == SDemonImage::kReady;
  })) << LogOf(*window_);
  // The run's record: the editor's experiment as the run left it.
  std::string definition;
  {
    SExperiment& editor = *window_->Session().Editor();
    const SExperimentLock lock(editor);
    for (size_t i = 0; i < editor.expAxes.Count(); ++i)
      if (const SVariable* v = editor.expAxes.GetAt(i)->FindVariable("RepTime"))
        definition = v->GetDefinition(0);
  }
  EXPECT_EQ(definition, "2 ms");

  prompts_.answer = SPromptService::Answer::kNo;
  tree.SelectRow(RowOf(tree, "RepTime"));
  tree.ParamChangeValueExecute();
  tree.TextEdit()->selectAll();
  QTest::keyClicks(tree.TextEdit(), QStringLiteral("3 ms"));
  const std::string header = SaveWithCtrlS("run.exp");
  EXPECT_NE(header.find("\nRepTime = 3 ms;"), std::string::npos) << header;
}

// The setup page's numbers typed and left without Enter, then Ctrl+S: the
// file holds what the page shows; a refusal is said and the value held shown.
TEST_F(LeftFieldsRoadTest, SetupPageNumbersLeftWithoutEnterAreSaved) {
  ShowPage(2);
  auto* other = window_->SetupTree()->findChild<QTableWidget*>("DrawGrid");
  struct SCase {
    const char* field;
    const char* typed;
    SLeftHow leave;
    const char* said;   // the start of the refusal; nullptr: taken
    const char* shown;  // the field afterwards
  };
  const SCase cases[] = {
      {"EditPackAxis", "1", SLeftHow::kFocusMoves, nullptr, "1"},
      {"EditMaxSequence", "2", SLeftHow::kTab, nullptr, "2"},
      {"SetupWarmUpEditScans", "3", SLeftHow::kFocusMoves, nullptr, "3"},
      {"SetupWarmUpEditTime", "2 s", SLeftHow::kTab, nullptr, "2 s"},
      {"EditPackAxis", "9", SLeftHow::kTab, "Packed axes: 9 is outside 0 .. 3.", "1"},
      {"EditMaxSequence", "5", SLeftHow::kOtherPage, nullptr, "5"},
      // Not left at all: the save takes it.
      {"SetupWarmUpEditScans", "4", SLeftHow::kNone, nullptr, "4"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " \"" + c.typed + "\"");
    prompts_.messages.clear();
    auto* edit = window_->findChild<SSpinEdit*>(c.field);
    ASSERT_NE(edit, nullptr);
    ASSERT_TRUE(edit->isVisible());
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, QString::fromLatin1(c.typed));
    ASSERT_NO_FATAL_FAILURE(Leave(*edit, c.leave, *other));
    if (c.leave == SLeftHow::kNone) continue;
    ASSERT_EQ(prompts_.messages.size(), c.said ? 1u : 0u)
        << ::testing::PrintToString(prompts_.messages);
    if (c.said) EXPECT_EQ(prompts_.messages[0].rfind(c.said, 0), 0u) << prompts_.messages[0];
    EXPECT_EQ(edit->text().toStdString(), c.shown);
  }
  const std::string header = SaveWithCtrlS("setup.exp");
  EXPECT_EQ(window_->findChild<SSpinEdit*>("SetupWarmUpEditScans")->text().toStdString(), "4");
  for (const char* line :
       {"\nPackAxis = 1\n", "\nMaxSeqPerShot = 5\n", "\nWarmUpScans = 4\n", "\nWarmUpTime = 2 s\n"})
    EXPECT_NE(header.find(line), std::string::npos) << line << " not in\n" << header;
}

}  // namespace
