// Numbers the lab types, through the windows that take them, with the
// server in the same process: each is kept to the last digit (shown, held,
// saved), or refused with its reason and the field shows what it held.
#include <QAction>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "controls/spin_edit.h"
#include "core/info_field.h"
#include "forms/dialogs/custom_info_form.h"
#include "forms/dialogs/form_batch_options.h"
#include "forms/tools/form_spectrometer_info.h"
#include "forms/views/file_dialogs.h"
#include "forms/views/par_tree_view.h"
#include "main_window_fixture.h"
#include "net/remote_file_save.h"

namespace fs = std::filesystem;

namespace {

// One number typed into one field and confirmed with Enter.
struct STypedCase {
  const char* window;
  const char* field;  // the spin edit's object name
  const char* typed;
  const char* said;   // the start of the refusal; nullptr: taken without a word
  const char* shown;  // the field's text afterwards
  bool arrows = false;  // after Enter, one arrow up and one down
};

// In the order typed: a refused entry brings back the last one taken.
const STypedCase kTypedCases[] = {
    {"info", "InfoS1", "0.123456789", nullptr, "0.123456789 mM"},
    {"info", "InfoS1", "12.345", nullptr, "12.345 mM"},
    {"info", "InfoS1", "3,5",
     "S1. Concentration: \"3,5\" is not a number in mM. It has a decimal comma", "12.345 mM"},
    {"info", "InfoS1", "2000", "S1. Concentration: 2000 mM is outside 0 mM .. 1000 mM.",
     "12.345 mM"},
    {"info", "InfoS1", "0.123456789", nullptr, "0.123456789 mM"},
    // A refusal just above the range: the value held comes back whole.
    {"info", "InfoS1", "12.3456789", nullptr, "12.3456789 mM"},
    {"info", "InfoS1", "1000.0001", "S1. Concentration: 1000.0001 mM is outside 0 mM .. 1000 mM.",
     "12.3456789 mM"},
    {"info", "InfoE1", "123.456789 K", nullptr, "123.456789 K"},
    {"info", "InfoE1", "400.0001", "E1. Temperature: 400.0001 K is outside 2 K .. 400 K.",
     "123.456789 K"},
    {"info", "InfoS1", "0.123456789", nullptr, "0.123456789 mM"},
    {"info", "InfoE1", "4.2345 K", nullptr, "4.2345 K"},
    {"info", "InfoE1", "1,5 K", "E1. Temperature: \"1,5 K\" is not a number in K. It has a decimal",
     "4.2345 K"},
    // A refusal quotes what was typed, the range in the field's unit.
    {"info", "InfoS1", "12345.6789", "S1. Concentration: 12345.6789 mM is outside 0 mM .. 1000 mM.",
     "0.123456789 mM"},
    {"info", "InfoE1", "0.000123456789 K",
     "E1. Temperature: 0.000123456789 K is outside 2 K .. 400 K.", "4.2345 K"},
    // The arrows step from the value held and keep its digits; a bare number
    // is in the unit shown.
    {"info", "InfoE1", "4.23456789", nullptr, "4.23456789 K", true},
    {"save", "InfoS1", "0.987654321", nullptr, "0.987654321 mM"},
    {"save", "InfoS1", "-1", "S1. Concentration: -1 mM is outside 0 mM .. 1000 mM.",
     "0.987654321 mM"},
    {"job", "EditRepeat", "-1", "Number of repetition: -1 is outside 0 .. 10000.", "1"},
    {"job", "EditRepeat", "2.5", "Number of repetition: 2.5 is not a whole number.", "1"},
    {"job", "EditRepeat", "99999999999", "Number of repetition: 99999999999 is outside 0 .. 10000.",
     "1"},
    {"job", "EditRepeat", "2,5",
     "Number of repetition: \"2,5\" is not a number. It has a decimal comma", "1"},
    {"job", "EditRepeat", "1,000",
     "Number of repetition: \"1,000\" is not a number. A number has no thousands separator "
     "(\"1000\") and a decimal point, not a comma (\"1.000\").",
     "1"},
    {"job", "EditRepeat", "7", nullptr, "7"},
    {"job", "EditDelay", "-5", "Delay: -5 s is outside 0 s .. 1000000 s.", "30 s"},
    {"job", "EditDelay", "12.9 s", "Delay: 12.9 s is not a whole number of seconds.", "30 s"},
    {"job", "EditDelay", "3.5", "Delay: 3.5 s is not a whole number of seconds.", "30 s"},
    {"job", "EditDelay", "12 s", nullptr, "12 s"},
    {"warm-up", "SetupWarmUpEditScans", "-3", "Warm-up scans: -3 is outside 0 .. ", "0"},
    {"warm-up", "SetupWarmUpEditScans", "2,5",
     "Warm-up scans: \"2,5\" is not a number. It has a decimal comma", "0"},
    {"warm-up", "SetupWarmUpEditScans", "3", nullptr, "3"},
    {"warm-up", "SetupWarmUpEditTime", "-1 s", "Warm-up time: -1 s is outside 0 s .. ", "0 s"},
    {"warm-up", "SetupWarmUpEditTime", "1,5 s",
     "Warm-up time: \"1,5 s\" is not a number. It has a decimal comma", "0 s"},
    // The header keeps the warm-up time to the millisecond.
    {"warm-up", "SetupWarmUpEditTime", "1.2345 s",
     "Warm-up time: 1.2345 s is not a multiple of 1 ms.", "0 s"},
    {"warm-up", "SetupWarmUpEditTime", "1.25 s", nullptr, "1.25 s"},
    {"program", "EditTriggers", "0", "Triggers: 0 is outside 1 .. 10000.", "1"},
    {"program", "EditTriggers", "2,5", "Triggers: \"2,5\" is not a number. It has a decimal comma",
     "1"},
    {"calculator", "EditEPRfrequency", "9,5 GHz",
     "MW Frequency: \"9,5 GHz\" is not a number. It has a decimal comma", "34 GHz"},
    {"calculator", "EditEPRfrequency", "-5 GHz", "MW Frequency: -5 GHz is outside 1 Hz .. 10 THz.",
     "34 GHz"},
    {"calculator", "EditEPRfrequency", "9.4123456 GHz", nullptr, "9.4123456 GHz"},
    {"calculator", "EditShots", "0", "Shots: 0 is outside 1 .. 1000000.", "1"},
    {"calculator", "EditDim1", "-5", "Dim1: -5 is outside 1 .. 16777216.", "1"},
    {"calculator", "EditDim1", "2.5", "Dim1: 2.5 is not a whole number.", "1"},
    {"calculator", "EditDim1", "99999999999", "Dim1: 99999999999 is outside 1 .. 16777216.", "1"},
    {"calculator", "EditDim1", "64", nullptr, "64"},
    {"calculator", "EditOverhead", "-50 %", "Overhead: -50 % is outside 0 % .. 1000 %.", "0 %"},
    {"calculator", "EditOverhead", "12.5", nullptr, "12.5 %"},
};

// One entry in the experiment or setup tree, with Enter: a definition typed
// into a parameter's row, or a count into its axis' size or scans editor.
struct STreeCase {
  bool setup;       // the setup tree (presetup, postsetup, eachpoint values)
  const char* row;  // a parameter's name; for an axis, the first parameter on it
  int editor;       // TParTreeView::kEditNone: the definition
  const char* typed;
  const char* said;  // the refusal; nullptr: taken without a word
  const char* held;  // the definition the tree shows afterwards (nullptr: as it was)
};

const STreeCase kTreeCases[] = {
    {false, "tau", TParTreeView::kEditNone, "200.123456789 ns step 5.0000001 ns", nullptr,
     "200.123456789 ns step 5.0000001 ns"},
    {false, "techo", TParTreeView::kEditNone, "3456.789 ns step 0.1 ns", nullptr,
     "3.456789 us step 100 ps"},
    {false, "RepTime", TParTreeView::kEditNone, "1.23456789 ms", nullptr, "1.23456789 ms"},
    {true, "Field", TParTreeView::kEditNone, "3.456789 kG", nullptr, "3.456789 kG"},
    {false, "RepTime", TParTreeView::kEditRepeats, "2.5", "Repeats: 2.5 is not a whole number.",
     nullptr},
    {false, "tau", TParTreeView::kEditSize, "2.5", "Points: 2.5 is not a whole number.", nullptr},
    {false, "tau", TParTreeView::kEditSize, "64.4", "Points: 64.4 is not a whole number.", nullptr},
};

class TypedNumbersRoadTest : public ServerWindowTest {
protected:
  void SetUp() override {
    ServerWindowTest::SetUp();
    WriteFileBytes(dir_ / "echo.exp", ReadFileBytes(ExampleFile("echo.exp")));
    Start(SettingsFor(kRoleNoNetwork, ExampleDir(),
                      "[Action]\nStartupMode=1\n[subject_info_opt]\nconcentration=128,0,1000,mM\n"
                      "[exper_info_opt]\ntemperature=128,2,400,K\n"));
    LoadExampleExperiment();
  }

  // Types every case of window into the spin edits under root.
  void Play(QWidget& root, const std::string& window) {
    for (const STypedCase& c : kTypedCases) {
      if (window != c.window) continue;
      SCOPED_TRACE(window + " " + c.field + " \"" + c.typed + "\"");
      auto* edit = root.findChild<SSpinEdit*>(c.field);
      ASSERT_NE(edit, nullptr);
      prompts_.messages.clear();
      edit->setFocus();
      edit->selectAll();
      QTest::keyClicks(edit, QString::fromLatin1(c.typed));
      QTest::keyClick(edit, Qt::Key_Return);
      if (c.arrows) {
        QTest::keyClick(edit, Qt::Key_Up);
        QTest::keyClick(edit, Qt::Key_Down);
      }
      if (c.said) {
        ASSERT_EQ(prompts_.messages.size(), 1u) << ::testing::PrintToString(prompts_.messages);
        EXPECT_EQ(prompts_.messages[0].rfind(c.said, 0), 0u) << prompts_.messages[0];
        // The field keeps the focus; what it holds shows from its first digit.
        EXPECT_EQ(edit->cursorPosition(), 0);
      } else {
        EXPECT_EQ(prompts_.messages, std::vector<std::string>{});
      }
      EXPECT_EQ(edit->text().toStdString(), c.shown);
      ++played_;
    }
  }

  // Types every tree case and waits for the server's echo of each taken one.
  void PlayTrees() {
    for (const STreeCase& c : kTreeCases) {
      SCOPED_TRACE(std::string(c.row) + " \"" + c.typed + "\"");
      TParTreeView& tree = c.setup ? *window_->SetupTree() : *window_->ExpTree();
      const int row = RowOf(tree, c.row);
      ASSERT_GE(row, 1);
      prompts_.messages.clear();
      QLineEdit* field = nullptr;
      if (c.editor == TParTreeView::kEditNone) {
        tree.SelectRow(row);
        tree.ParamChangeValueExecute();
        field = tree.TextEdit();
      } else {
        tree.SelectRow(row - 1);  // the axis row above its first parameter
        if (c.editor == TParTreeView::kEditSize)
          tree.AxisEditSizeExecute();
        else
          tree.AxisEditRepeatsExecute();
        ASSERT_EQ(tree.EditState(), c.editor);
        field = tree.SpinEdit();
      }
      const std::string before = tree.CellText(row, 1);
      field->setText(QString::fromLatin1(c.typed));
      QTest::keyClick(field, Qt::Key_Return);
      if (c.said) {
        EXPECT_EQ(prompts_.messages, std::vector<std::string>{c.said});
        QTest::keyClick(field, Qt::Key_Escape);
        EXPECT_EQ(tree.CellText(row, 1), before);
      } else {
        EXPECT_EQ(prompts_.messages, std::vector<std::string>{});
        ASSERT_TRUE(PumpUntil(
            *window_, [&] { return tree.CellText(RowOf(tree, c.row), 1).rfind(c.held, 0) == 0; }))
            << tree.CellText(RowOf(tree, c.row), 1) << "\n"
            << LogOf(*window_);
      }
      ++treePlayed_;
    }
  }

  // A field without focus shows the start of its number, not its tail.
  static void ExpectStartsShown(QWidget& root) {
    for (SSpinEdit* edit : root.findChildren<SSpinEdit*>()) {
      if (!edit->hasFocus() && !edit->text().isEmpty()) {
        EXPECT_EQ(edit->cursorPosition(), 0) << edit->objectName().toStdString();
      }
    }
  }

  size_t played_ = 0;
  size_t treePlayed_ = 0;
};

TEST_F(TypedNumbersRoadTest, EveryNumberFieldKeepsWhatWasTypedOrSaysWhy) {
  TFormMorvask& w = *window_;
  // The trees: every digit typed is what the server holds and saves.
  PlayTrees();
  EXPECT_EQ(treePlayed_, std::size(kTreeCases));

  // The Information window: what Enter showed is what the runner holds.
  prompts_.modal = [&](QDialog& dialog) {
    if (!dynamic_cast<TCustomInfoForm*>(&dialog)) return false;
    dialog.show();
    ExpectStartsShown(dialog);
    Play(dialog, "info");
    ExpectStartsShown(dialog);
    dialog.accept();
    return dialog.result() == QDialog::Accepted;
  };
  w.InformationButtonClick();
  ASSERT_TRUE(PumpUntil(w, [&] {
    const auto& fields = w.Session().Runner().SampleInfo.fields;
    return !fields.empty() && fields[0].number == 0.123456789;
  })) << LogOf(w);

  // Warm-up on the setup page: each value taken is the one the server holds.
  Play(w, "warm-up");
  ASSERT_TRUE(PumpUntil(w, [&] {
    const SExperiment* e = w.BufferedExperiment(0);
    return e->warmUpScans == 3 && e->warmUpTime == 1.25;
  })) << LogOf(w);

  // A queue run (no warm-up, so that it ends by itself): its numbered copy
  // holds the runner's information and the warm-up values as typed.
  w.findChild<QRadioButton*>("SetupWarmUpOption1")->click();
  ASSERT_TRUE(PumpUntil(w, [&] { return w.BufferedExperiment(0)->warmUp == 0; })) << LogOf(w);
  w.findChild<QAction*>("ExpAddExpToBatch")->trigger();
  ASSERT_TRUE(PumpUntil(w, [&] { return w.findChild<QListWidget*>("ListBoxQueue")->count() == 1; }))
      << LogOf(w);
  w.findChild<QLineEdit*>("EditQueueTemplate")
      ->setText(QString::fromStdString((dir_ / "queued").string()));
  w.findChild<QAction*>("ActionQueue")->trigger();
  ASSERT_TRUE(PumpUntil(w, [&] {
    return LoggedIn(w, "Queue execution is finished.") && w.RunnerState() == SDemonImage::kReady;
  })) << LogOf(w);
  std::string copy;
  for (const auto& entry : fs::directory_iterator(dir_))
    if (entry.path().filename().string().starts_with("queued") &&
        entry.path().extension() == ".exp")
      copy = ReadFileBytes(entry.path());
  for (const char* line : {"\nconcentration = 0.123456789\n", "\ntemperature = 4.23456789\n",
                           "\nWarmUpTime = 1.25 s\n"})
    EXPECT_NE(copy.find(line), std::string::npos) << line << " not in\n" << copy;

  // The program page's trigger count.
  Play(w, "program");

  // Job options: OK hands back what Enter showed.
  {
    TFormBatchOptions job(&w, {1, SJob::kStartAfterEnd, 30, ""});
    job.show();
    Play(job, "job");
    job.accept();
    ASSERT_EQ(job.result(), QDialog::Accepted) << ::testing::PrintToString(prompts_.messages);
    EXPECT_EQ(job.Job().RepeatCount, 7);
    EXPECT_EQ(job.Job().Time, 12);
  }

  // The calculator's first entry: refused by name, its value stays.
  TFormSpecInfo* calculator = w.Calculator();
  ASSERT_NE(calculator, nullptr);
  calculator->show();
  calculator->findChild<QPlainTextEdit*>("MemoEPROperand1")->setPlainText("0.339 T");
  Play(*calculator, "calculator");
  calculator->findChild<SSpinEdit*>("EditEPRfrequency")->setText(QStringLiteral("9.5 GHz"));
  QTest::keyClick(calculator->findChild<SSpinEdit*>("EditEPRfrequency"), Qt::Key_Return);
  EXPECT_EQ(calculator->findChild<QPlainTextEdit*>("MemoEPRResult1")->toPlainText(), "2.002");
  calculator->hide();

  // The save dialog, and the files it saves.
  const fs::path saved = dir_ / "typed.exp";
  prompts_.modal = [&](QDialog& dialog) {
    auto* save = dynamic_cast<SSaveFileDialog*>(&dialog);
    if (!save) return false;
    save->show();
    ExpectStartsShown(*save);
    Play(*save, "save");
    ExpectStartsShown(*save);
    save->SetFilterIndex(1);
    save->selectFile(QString::fromStdString(saved.string()));
    save->accept();
    return save->result() == QDialog::Accepted;
  };
  w.FileSaveAsExecute();
  ASSERT_TRUE(PumpUntil(w, [&] { return w.RemoteSave()->Empty() && fs::exists(saved); }))
      << LogOf(w);
  prompts_.modal = nullptr;
  EXPECT_EQ(played_, std::size(kTypedCases));

  const std::string header = ReadFileBytes(saved);
  for (const char* line :
       {"\nconcentration = 0.987654321\n", "\ntemperature = 4.23456789\n", "\nWarmUpScans = 3\n",
        "\nWarmUpTime = 1.25 s\n", "\ntau = 200.123456789 ns step 5.0000001 ns;",
        "\ntecho = 3.456789 us step 100 ps;", "\nRepTime = 1.23456789 ms;",
        "\nField = 3.456789 kG;", "\nsweep0 = X,64,", "\nsweep1 = P,1,1,"})
    EXPECT_NE(header.find(line), std::string::npos) << line << " not in\n" << header;
}

}  // namespace
