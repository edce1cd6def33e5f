// What a first-time user meets on the main road: progress that moves during
// a run, run commands that follow the runner, compile errors marked where
// they are edited.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSplitter>
#include <QTextBlock>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "controls/plot_1d.h"
#include "forms/closed_port.h"
#include "forms/dialogs/about_box.h"
#include "forms/dialogs/form_password.h"
#include "forms/dialogs/rename_form.h"
#include "forms/main/program_page.h"
#include "forms/main/run_panel.h"
#include "forms/program_options.h"
#include "forms/prompt_service.h"
#include "forms/views/data_list_box.h"
#include "forms/views/frame_view.h"
#include "forms/views/par_tree_view.h"
#include "framework/demon_image.h"
#include "main_window_fixture.h"

namespace {

class NewcomerTest : public MainWindowTest {
protected:
  // The window in the role "No network" on the examples, with echo.exp
  // changed by edit (which may be empty) and loaded into the editor.
  void StartOnEcho(const std::function<void(std::string&)>& edit) {
    std::string echo = ReadFileBytes(ExampleFile("echo.exp"));
    if (edit) edit(echo);
    StartOnExample(echo);
  }
  bool PumpUntil(const std::function<bool()>& done,
                 std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < end) {
      window_->PumpBlocks();
      QApplication::processEvents();
      if (onPump_) onPump_();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  QPlainTextEdit* Editor() const { return window_->findChild<QPlainTextEdit*>("RichEditPPL"); }
  QAction* Action(const char* name) const { return window_->findChild<QAction*>(name); }
  // The tree's text of the first row whose name is name.
  std::string TreeRow(const std::string& name) const {
    TParTreeView* tree = window_->ExpTree();
    for (int row = 0; row < tree->RowCount(); ++row)
      if (tree->CellText(row, 0) == name) return tree->CellText(row, 1);
    return {};
  }
  std::function<void()> onPump_;
};

// Each point waits in the digitizer, so that the run spans many ticks.
void SlowPoints(std::string& echo) {
  echo.replace(echo.find("X,64,1,tau"), 10, "X,64,1,tau,dl");
  echo.replace(echo.find("[params]\n"), 9, "[params]\ndl = 20 ms step 1 us;p;Delay@Digitizer\n");
  echo.replace(echo.find("P,1,1,"), 6, "P,1,2,");
}

TEST_F(NewcomerTest, ProgressMovesDuringARun) {
  StartOnEcho(SlowPoints);
  window_->ButtonCompileClick();
  ASSERT_TRUE(PumpUntil(
      [&] { return window_->Session().Editor() && window_->Session().Editor()->state != 0; }));
  std::set<std::string> axisTexts, scanTexts;
  std::set<int> gauges;
  auto* gauge = window_->findChild<QProgressBar*>("ProgressGauge");
  onPump_ = [&] {
    if (window_->RunnerState() != SDemonImage::kRunning) return;
    axisTexts.insert(TreeRow("axis"));
    scanTexts.insert(TreeRow("parameter"));
    gauges.insert(gauge->value());
  };
  window_->ActionList2Execute(Action("ActionRun"));
  ASSERT_TRUE(PumpUntil([&] { return window_->RunnerState() == SDemonImage::kRunning; }));
  // Paused half way, for a picture of the paused window; then on to the end.
  ASSERT_TRUE(PumpUntil([&] { return axisTexts.size() >= 3; }))
      << ::testing::PrintToString(axisTexts) << ::testing::PrintToString(LogLines());
  Action("ActionPause")->trigger();
  ASSERT_TRUE(PumpUntil([&] { return window_->RunnerState() == SDemonImage::kPaused; }));
  EXPECT_EQ(window_->findChild<QLabel*>("StateWord")->text(), QStringLiteral("Paused"));
  EXPECT_TRUE(Action("ActionPause")->isChecked());
  std::filesystem::create_directories(MORVASK_ARTIFACT_DIR);
  window_->grab().save(QStringLiteral(MORVASK_ARTIFACT_DIR "/main_paused.png"));
  Action("ActionPause")->trigger();
  ASSERT_TRUE(PumpUntil([&] { return window_->RunnerState() == SDemonImage::kReady; },
                        std::chrono::seconds(60)));
  onPump_ = nullptr;
  EXPECT_GE(axisTexts.size(), 3u) << ::testing::PrintToString(axisTexts);
  EXPECT_GE(scanTexts.size(), 2u) << ::testing::PrintToString(scanTexts);
  EXPECT_GE(gauges.size(), 3u) << ::testing::PrintToString(gauges);
  // The swept value in the view's caption carries its prefix.
  EXPECT_NE(window_->View(0)->Plot()->Title.find("tau(1)=200 ns"), std::string::npos)
      << window_->View(0)->Plot()->Title;
}

// A compile error names its line in the error pane and marks it where the
// user edits, with the cursor on it; a good compile takes the mark away.
TEST_F(NewcomerTest, ACompileErrorMarksItsLine) {
  StartOnEcho(nullptr);
  QStringList lines = Editor()->toPlainText().split(QLatin1Char('\n'));
  const int bad = static_cast<int>(lines.indexOf(QStringLiteral("wait tau"))) + 1;
  ASSERT_GT(bad, 1);
  lines[bad - 1] = QStringLiteral("waitt tau");
  Editor()->setPlainText(lines.join(QLatin1Char('\n')));
  Editor()->moveCursor(QTextCursor::Start);
  window_->ButtonCompileClick();
  auto* errors = window_->findChild<QListWidget*>("ErrorListBox");
  const std::string prefix = "line " + std::to_string(bad) + ":";
  auto listed = [&] {
    for (int i = 0; i < errors->count(); ++i)
      if (errors->item(i)->text().toStdString().starts_with(prefix)) return true;
    return false;
  };
  ASSERT_TRUE(PumpUntil(listed)) << ::testing::PrintToString(LogLines());
  EXPECT_FALSE(errors->isHidden());
  EXPECT_EQ(Editor()->textCursor().blockNumber() + 1, bad);
  ASSERT_EQ(Editor()->extraSelections().size(), 1);
  EXPECT_EQ(Editor()->extraSelections()[0].cursor.blockNumber() + 1, bad);

  lines[bad - 1] = QStringLiteral("wait tau");
  Editor()->setPlainText(lines.join(QLatin1Char('\n')));
  window_->ButtonCompileClick();
  ASSERT_TRUE(PumpUntil([&] { return !listed(); }));
  EXPECT_TRUE(Editor()->extraSelections().isEmpty());
}

TEST(ProgramPage, ErrorLineOfAMessage) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"line 4: Unknown pulse command", 4},
      {"  line 12: x", 12},
      {"PPL: Compilation failed.", 0},
      {"line x: y", 0},
      {"line 0: y", 0},
      {"line 7", 0},
      {"line 99999999999999999999: overflow", 0},
      {"", 0},
  };
  for (const auto& [text, line] : cases) EXPECT_EQ(TProgramPage::ErrorLineOf(text), line) << text;
}

// The demo's settings open echo.exp after the last configuration, compiled,
// so Run works at once.
TEST_F(NewcomerTest, TheStartUpExperimentOpensCompiled) {
  const auto examples = ExampleFile("echo.exp").parent_path();
  Start("Priority=0\n[dir]\ncfgdir=" + examples.string() + "\ntpldir=" + examples.string() +
        "\ndatdir=" + examples.string() +
        "\n[Network]\nServer=0\n[Action]\nStartupMode=2\n[lastsetup]\ncfgfile=dummy.cfg\n"
        "expfile=echo.exp\n");
  ASSERT_TRUE(PumpUntil([&] {
    return window_->Session().Editor() && window_->Session().Editor()->state != 0 &&
           Editor()->toPlainText().contains("pulse");
  })) << ::testing::PrintToString(LogLines());
  EXPECT_TRUE(Action("ActionRun")->isEnabled());
  EXPECT_TRUE(window_->findChild<QListWidget*>("ErrorListBox")->isHidden());
  // Closing writes the settings back; the key stays for the next start.
  ASSERT_TRUE(window_->FormClose());
  EXPECT_NE(ReadFileBytes(settingsPath_).find("expfile=echo.exp"), std::string::npos);
}

// The data view starts at a usable height; the window's size and the split
// between pages and view come back at the next start.
TEST_F(NewcomerTest, TheLayoutIsReadableAndRemembered) {
  Start("[Network]\nServer=0\n");
  window_->resize(1000, 800);
  window_->show();
  QApplication::processEvents();
  // The splitter between the pages and the data view.
  auto* split = window_->findChild<QSplitter*>("SplitterPages");
  ASSERT_NE(split, nullptr);
  EXPECT_GE(window_->View(0)->height(), window_->height() / 4);

  const QList<int> sizes = {200, 400};
  split->setSizes(sizes);
  window_->resize(900, 700);
  QApplication::processEvents();
  const QList<int> kept = split->sizes();
  ASSERT_TRUE(window_->FormClose());
  window_.reset();
  window_ = std::make_unique<TFormMorvask>(std::vector<std::string>{"-I" + settingsPath_},
                                           (dir_ / "morvask4epr").string());
  window_->show();
  QApplication::processEvents();
  // The platform may count the title bar into the height it gives back.
  EXPECT_EQ(window_->width(), 900);
  EXPECT_NEAR(window_->height(), 700, 30);
  auto* again = window_->findChild<QSplitter*>("SplitterPages");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->sizes(), kept);
}

// The examples give New Experiment a template and Information its fields.
TEST(Examples, ShipATemplateAndInformationFields) {
  const auto examples = ExampleFile("echo.exp").parent_path();
  auto tpl = SExperiment::LoadExperiment((examples / "echo.tpl").string(), "d01", {}, false);
  ASSERT_NE(tpl, nullptr);
  EXPECT_FALSE(tpl->programText.empty());
  SProgramOptions options;
  options.LoadOptions((examples / "dummy.ini").string());
  auto names = [](const SInfoFieldOptions& list) {
    std::vector<std::string> out;
    for (const auto& o : list.options) out.push_back(o.name);
    return out;
  };
  EXPECT_EQ(names(options.Runner.SubjectInfo),
            (std::vector<std::string>{"sample", "concentration", "solvent", "sample_info"}));
  EXPECT_EQ(names(options.Runner.ExperimentInfo),
            (std::vector<std::string>{"operator", "temperature", "resonator"}));
  ASSERT_EQ(options.Runner.SubjectInfo.options[2].choices.size(), 3u);
  EXPECT_EQ(options.Runner.SubjectInfo.options[2].choices[0], "toluene");
}

}  // namespace

namespace {

using RunCommandsTest = RecordingMainWindowTest;

// A click asks the runner; only its report checks an action, so a refused
// request leaves the menu showing what the runner does.
TEST_F(RunCommandsTest, ClicksCheckNothingTheRunnerHasNotTakenOn) {
  StartRecording();
  SExperiment ready;
  ready.state = 1;
  FeedExperimentReport(ready);
  struct Case {
    int8_t state;
    const char* action;
    int32_t request;      // item 0 sent; 0 none expected
    const char* checked;  // run, tune, pause, terminate after the click
  };
  const std::vector<Case> cases = {
      {SDemonImage::kReady, "ActionTune", 4, "----"},
      {SDemonImage::kRunning, "ActionPause", 7, "R--X"},
      {SDemonImage::kPaused, "ActionPause", 7, "--PX"},
      {SDemonImage::kRunning, "ActionTerminate", 2, "R--X"},
  };
  const char* names[] = {"ActionRun", "ActionTune", "ActionPause", "ActionTerminate"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " in state " + std::to_string(c.state));
    Feed(Block(tcpEditDemon, {IntItem(SDemonImage::kItemState, c.state)}));
    ASSERT_TRUE(Action(c.action)->isEnabled());
    sent_.blocks.clear();
    Action(c.action)->trigger();
    ASSERT_FALSE(sent_.blocks.empty());
    EXPECT_EQ(IntOf(*sent_.blocks.back(), SDemonImage::kItemState), c.request);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(Action(names[i])->isChecked(), c.checked[i] != '-') << names[i];
  }
  // The run button too: the runner refused, the button still offers Run.
  Feed(Block(tcpEditDemon, {IntItem(SDemonImage::kItemState, SDemonImage::kReady)}));
  window_->findChild<QToolButton*>("ButtonRun")->click();
  EXPECT_FALSE(Action("ActionRun")->isChecked());
  EXPECT_EQ(window_->RunButtonAction(), Action("ActionRun"));
  // The runner reports state 0: the same button now resets.
  Feed(Block(tcpEditDemon, {IntItem(SDemonImage::kItemState, SDemonImage::kStopped)}));
  EXPECT_EQ(window_->RunButtonAction(), Action("ActionReset"));
  sent_.blocks.clear();
  window_->findChild<QToolButton*>("ButtonRun")->click();
  ASSERT_FALSE(sent_.blocks.empty());
  EXPECT_EQ(IntOf(*sent_.blocks.back(), SDemonImage::kItemState), 3);
}

// Commands that cannot act are disabled: the buffer's without a selected
// entry, Connect and Disconnect without a network.
TEST_F(RunCommandsTest, CommandsThatCannotActAreDisabled) {
  StartRecording();
  const char* bufferCommands[] = {"FileBufferDelete", "FileRenameData", "FileDataSave",
                                  "DataInfoAction", "ExperimentCopyFromData"};
  for (const char* name : bufferCommands) EXPECT_FALSE(Action(name)->isEnabled()) << name;
  window_->AddExperimentToBuffer(ExampleFile("echo.exp").string(), "");
  auto* list = window_->findChild<TDataListBox*>("DataView");
  list->SetSelected(0);
  window_->DataViewChange();
  for (const char* name : bufferCommands) EXPECT_TRUE(Action(name)->isEnabled()) << name;
  // The editing condition still governs the copy into the editor.
  Feed(Block(tcpEditDemon, {IntItem(SDemonImage::kItemState, SDemonImage::kRunning)}));
  EXPECT_FALSE(Action("ExperimentCopyFromData")->isEnabled());
  EXPECT_TRUE(Action("FileDataSave")->isEnabled());
  EXPECT_TRUE(window_->RemoveBufferedExperiment(window_->BufferedExperiment(1)));
  for (const char* name : bufferCommands) EXPECT_FALSE(Action(name)->isEnabled()) << name;

  EXPECT_EQ(window_->LinkRole(), kRoleNoNetwork);
  EXPECT_FALSE(Action("NETConnectClient1")->isEnabled());
  EXPECT_FALSE(Action("NETDisconnectClient1")->isEnabled());
}

// A client without its server offers neither Run nor Tune.
TEST_F(NewcomerTest, ADisconnectedClientCannotRunOrTune) {
  SClosedPort port;
  Start("[Network]\nServer=2\nHost=127.0.0.1\nPort=" + std::to_string(port.Port()) + "\n");
  ASSERT_FALSE(window_->Link()->IsConnected());
  SExperiment ready;
  ready.state = 1;
  auto report = std::make_unique<STCPIPSerialBlock>(tcpInfoTPLEXPfile);
  ready.Serialize(*report, 0);
  report->BuildDataBlock();
  window_->ProcessBlock(*report);
  window_->UpdateControls(SDemonImage::kReady, 1, 1);
  EXPECT_FALSE(Action("ActionRun")->isEnabled());
  EXPECT_FALSE(Action("ActionTune")->isEnabled());
  EXPECT_FALSE(window_->findChild<QToolButton*>("ButtonRun")->isEnabled());
  EXPECT_FALSE(window_->findChild<QToolButton*>("ButtonTune")->isEnabled());
  // Connect Client is what it can do.
  EXPECT_TRUE(Action("NETConnectClient1")->isEnabled());
}

// The gauge's share is of the whole run; an endless run counts its scans.
TEST(RunProgressOf, SharesOfTheWholeRunAndScanCounts) {
  struct Case {
    const char* what;
    int32_t done, planned;  // as the runner reports them
    bool infinite;
    SRunSize size;
    int64_t wantPlanned;
    int32_t wantScan;
  };
  const std::vector<Case> cases = {
      {"first scan of four", 10, 64, false, {64, 4}, 256, 1},
      {"third scan of four", 130, 192, false, {64, 4}, 256, 3},
      {"the last point", 256, 320, false, {64, 4}, 320, 5},
      {"endless: the running scan", 130, 192, true, {64, 4}, 192, 3},
      {"axes unknown", 10, 64, false, {0, 0}, 64, 0},
      {"no scans asked", 10, 64, false, {64, 0}, 64, 1},
      {"nothing done yet", 0, 64, false, {64, 2}, 128, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SDemonImage runner;
    runner.PointsDone = c.done;
    runner.PointsPlanned = c.planned;
    runner.InfiniteScans = c.infinite;
    const SRunProgress progress = RunProgressOf(runner, c.size);
    EXPECT_EQ(progress.Planned, c.wantPlanned);
    EXPECT_EQ(progress.Scan, c.wantScan);
  }
}

// The runner's reports move the gauge over all scans; endless, it names the
// running scan.
TEST_F(NewcomerTest, TheGaugeShowsTheWholeRunOrTheScanCount) {
  StartOnEcho(SlowPoints);
  const SExperiment* editor = window_->Session().Editor();
  ASSERT_NE(editor, nullptr);
  const SRunSize size = RunSizeOf(*editor);
  EXPECT_EQ(size.PerScan, 64);
  EXPECT_EQ(size.Scans, 2);
  window_->UpdateControls(SDemonImage::kRunning, 1, 1);
  auto* gauge = window_->findChild<QProgressBar*>("ProgressGauge");
  auto report = [&](int32_t done, int32_t planned, int32_t infinite) {
    window_->Link()->PushIncoming(Block(
        tcpInfoDemon,
        {IntItem(SDemonImage::kItemState, SDemonImage::kRunning),
         IntItem(SDemonImage::kItemInfiniteScans, infinite),
         IntItem(SDemonImage::kItemPointsDone, done),
         IntItem(SDemonImage::kItemPointsPlanned, planned),
         IntItem(SDemonImage::kItemAcquisitionTime, 5), IntItem(SDemonImage::kItemRunTime, 10)}));
    ASSERT_TRUE(PumpUntil([&] { return window_->Link()->IncomingCount() == 0; }));
  };
  // Half of the first of two scans is a quarter of the run.
  report(32, 64, 0);
  EXPECT_EQ(gauge->value(), gauge->maximum() / 4);
  EXPECT_EQ(gauge->text(), QStringLiteral("25%"));
  report(96, 128, 0);
  EXPECT_EQ(gauge->value(), gauge->maximum() * 3 / 4);
  report(96 + 64, 192, 1);
  EXPECT_EQ(gauge->text(), QStringLiteral("scan 3"));
}

// What a state hides keeps its place: nothing beside it moves when a run
// starts, pauses or ends.
TEST_F(NewcomerTest, NothingMovesWhenTheStateChanges) {
  StartOnEcho(nullptr);
  window_->show();
  const char* names[] = {"BitBtn1", "StateWord", "TimePanel", "ProgressGauge", "PanelScope"};
  auto places = [&] {
    QApplication::processEvents();
    std::vector<QRect> out;
    for (const char* name : names) {
      // A hidden widget's place is its reserved space, seen through its neighbours.
      auto* w = window_->findChild<QWidget*>(name);
      const bool shown = w && w->isVisibleTo(window_.get());
      out.push_back(shown ? QRect(w->mapTo(window_.get(), QPoint(0, 0)), w->size()) : QRect());
    }
    out.push_back(
        QRect(window_->View(0)->mapTo(window_.get(), QPoint(0, 0)), window_->View(0)->size()));
    return out;
  };
  window_->UpdateControls(SDemonImage::kReady, 1, 1);
  const std::vector<QRect> idle = places();
  for (int8_t state : {SDemonImage::kRunning, SDemonImage::kPaused, SDemonImage::kTuning,
                       SDemonImage::kStopping, SDemonImage::kStopped, SDemonImage::kReady}) {
    SCOPED_TRACE(RunnerStateWord(state));
    window_->UpdateControls(state, 1, 1);
    const std::vector<QRect> now = places();
    for (size_t i = 0; i < now.size(); ++i) {
      if (now[i].isNull() || idle[i].isNull()) continue;
      EXPECT_EQ(now[i], idle[i]) << (i < std::size(names) ? names[i] : "view");
    }
  }
}

// A refused value says which and why, once, as the answer to the user's own
// edit; loading the experiment tells nothing.
TEST_F(NewcomerTest, ARefusedValueSaysWhichAndWhy) {
  StartOnEcho(nullptr);
  ASSERT_TRUE(PumpUntil([&] {
    return window_->Session().Editor() && !window_->Session().Editor()->expAxes.Axes().empty();
  }));
  auto refusals = [&] {
    int n = 0;
    for (const auto& line : LogLines()) n += line.find("Refused: ") != std::string::npos;
    return n;
  };
  EXPECT_EQ(refusals(), 0) << ::testing::PrintToString(LogLines());
  // The tree's edit of RepTime's definition on the scan axis.
  auto edit = [&](const std::string& definition) {
    SSerialBlock variable(22);
    STCPIPSerialBlock::PackItems(variable, {TextItem(56, definition)});
    SSerialBlock axis(3);
    STCPIPSerialBlock::PackItems(axis, {TextItem(18, "RepTime"), variable});
    auto block = std::make_unique<STCPIPSerialBlock>(tcpEditTPLEXPfile);
    STCPIPSerialBlock::PackItems(block->Items.emplace_back(8),
                                 {IntItem(2, static_cast<int32_t>(kAxisP)), axis});
    block->PackItems();
    block->BuildDataBlock();
    window_->Session().Send(std::move(block));
  };
  edit("1e30 s");
  ASSERT_TRUE(PumpUntil([&] { return Logged("Refused: Exp: 'RepTime' value ("); }))
      << window_->Session().Editor()->errorText;
  EXPECT_TRUE(Logged("is out of range (")) << ::testing::PrintToString(LogLines());
  const int told = refusals();
  // A good value brings no new refusal.
  edit("2 ms");
  ASSERT_TRUE(PumpUntil([&] {
    const SExperiment* e = window_->Session().Editor();
    return e && e->errorText.find("RepTime") == std::string::npos;
  })) << window_->Session().Editor()->errorText;
  EXPECT_EQ(refusals(), told);
}

// A dialog is as high as what it holds: no empty strip under its buttons.
TEST(FitDialogToContent, NoEmptyStripUnderTheButtons) {
  TFormPassword password(nullptr, 1);
  TFormRename rename(nullptr);
  TAboutBox about(nullptr);
  for (QDialog* dialog : std::initializer_list<QDialog*>{&password, &rename, &about}) {
    SCOPED_TRACE(dialog->objectName().toStdString());
    dialog->resize(dialog->width(), dialog->height() + 80);
    FitDialogToContent(*dialog);
    dialog->show();
    QApplication::processEvents();
    const int lowest = dialog->childrenRect().bottom() + 1;
    EXPECT_LE(dialog->height() - lowest, 16);
    EXPECT_GE(dialog->height(), lowest);
    dialog->hide();
  }
}

}  // namespace
