// The main window's experiment buffer and configuration mirrors, its run
// control and its program editing.
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "controls/track_bar.h"
#include "core/axis.h"
#include "core/byte_order.h"
#include "core/tcpip_serial_block.h"
#include "core/text_utils.h"
#include "experiment/experiment.h"
#include "experiment/pulse_config.h"
#include "forms/dialogs/edit_parameter_dialog.h"
#include "forms/views/data_list_box.h"
#include "forms/views/file_dialogs.h"
#include "forms/views/frame_view.h"
#include "forms/views/par_tree_view.h"
#include "framework/demon_image.h"
#include "framework/spectrometer_image.h"
#include "main_window_fixture.h"
#include "net/remote_file_save.h"

namespace {

// A pulse configuration with one command "Pulse" whose pattern "P1" has the
// given offset range.
SPulseConfig Patterns(bool movable, double offsetMin, double offsetMax, double offset) {
  SPulseConfig config;
  config.AddCommand("Pulse");
  SPulseCommand* command = config.FindCommand("Pulse");
  command->AddPattern("P1");
  SPattern* pattern = command->FindPattern("P1");
  pattern->movable = movable ? 1 : 0;
  pattern->offsetMin = offsetMin;
  pattern->offsetMax = offsetMax;
  pattern->offset = offset;
  pattern->tailMin = 0;
  pattern->tailMax = 1e-6;
  pattern->tail = 5e-7;
  return config;
}

std::unique_ptr<STCPIPSerialBlock> ConfigurationReport(const std::string& name,
                                                       const SPulseConfig& pulses) {
  SItemList items = {TextItem(SSpecImage::kItemTitle, name)};
  pulses.WriteItems(items, false);
  return Block(tcpInfoCFGCFPfile, std::move(items));
}

using MainWindowRunTest = RecordingMainWindowTest;

// --- buffer and configuration mirrors -------------------------------------------

TEST_F(MainWindowRunTest, AConfigurationReportSetsCaptionAndMovablePatterns) {
  StartRecording();
  Feed(ConfigurationReport("Demo", Patterns(false, 0, 1e-6, 0)));
  EXPECT_EQ(window_->windowTitle().toStdString(), "Morvask4EPR (no network) [Demo] Experiment");
  auto* panel = window_->findChild<QWidget*>("PanelVarPatterns");
  auto* combo = window_->findChild<QComboBox*>("ComboVarPatterns");
  EXPECT_FALSE(panel->isVisibleTo(window_.get()));
  EXPECT_EQ(combo->count(), 0);
  EXPECT_TRUE(window_->VariablePatterns().empty());

  Feed(ConfigurationReport("Demo", Patterns(true, 0, 2e-7, 1e-7)));
  EXPECT_TRUE(panel->isVisibleTo(window_.get()));
  ASSERT_EQ(combo->count(), 1);
  EXPECT_EQ(combo->itemText(0).toStdString(), "P1");
  ASSERT_EQ(window_->VariablePatterns().size(), 1u);
  EXPECT_EQ(window_->VariablePatterns()[0].CommandName, "Pulse");
  EXPECT_DOUBLE_EQ(window_->VariablePatterns()[0].OffsetMax, 2e-7);
  // 200 steps of 1 ns, the offset in the middle.
  EXPECT_EQ(Track()->Max(), 200);
  EXPECT_EQ(Track()->Value(), 100);
  EXPECT_TRUE(sent_.blocks.empty());
}

TEST_F(MainWindowRunTest, TheBufferKeepsEntryZeroAndNamesEntriesUniquely) {
  StartRecording();
  EXPECT_FALSE(window_->RemoveBufferedExperiment(window_->BufferedExperiment(0)));
  EXPECT_EQ(window_->BufferCount(), 1u);

  const std::string path = ExampleFile("echo.exp").string();
  window_->AddExperimentToBuffer(path, "");
  window_->AddExperimentToBuffer(path, "");
  ASSERT_EQ(window_->BufferCount(), 3u);
  const std::string first = window_->BufferedExperiment(1)->GetName();
  EXPECT_EQ(window_->BufferedExperiment(2)->GetName(), first + "::1");
  // A copy's number is replaced, not extended.
  EXPECT_EQ(window_->MakeUniqueBufferName(first + "::1"), first + "::2");
  EXPECT_EQ(window_->MakeUniqueBufferName("Other::4"), "Other");
  auto* list = window_->findChild<TDataListBox*>("DataView");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Count(), 2u);
  list->SetSelected(1);

  // The last entry goes while selected: the new last one is selected.
  EXPECT_TRUE(window_->RemoveBufferedExperiment(window_->BufferedExperiment(2)));
  EXPECT_EQ(list->Count(), 1u);
  EXPECT_EQ(list->Selected(), 0);
  EXPECT_TRUE(window_->RemoveBufferedExperiment(window_->BufferedExperiment(1)));
  EXPECT_EQ(list->Count(), 0u);
}

TEST_F(MainWindowRunTest, ExperimentReportsFillTheEditorAndFailuresAreLogged) {
  StartRecording();
  SExperiment server;
  server.programText = {"p 10ns", "d 1us"};
  server.SetTriggers(3);
  server.scopePosition = 4;
  server.scopeOnStart = 0;
  FeedExperimentReport(server);
  EXPECT_EQ(Editor()->toPlainText().toStdString(), "p 10ns\nd 1us\n");
  EXPECT_FALSE(Editor()->document()->isModified());
  EXPECT_TRUE(window_->findChild<QRadioButton*>("RadioBScopeEnd")->isChecked());
  // Filling the editor sends nothing back.
  EXPECT_TRUE(sent_.blocks.empty());

  // An item that cannot be read: logged, the rest of the window unchanged.
  Feed(Block(tcpEditTPLEXPfile, {SSerialBlock(SExperiment::sidScopePosition, "x")}));
  EXPECT_TRUE(PumpUntil([&] { return Logged("Transfer error"); }));
}

// --- run control -------------------------------------------------------------------

TEST_F(MainWindowRunTest, RunCompilesAModifiedProgramFirst) {
  StartRecording();
  Editor()->setPlainText("p 10ns\nd 1us");
  Editor()->document()->setModified(true);
  window_->ActionList2Execute(Action("ActionRun"));
  ASSERT_EQ(Codes(), (std::vector<int>{tcpEditTPLEXPfile, tcpEditDemon}));
  EXPECT_NE(Item(*sent_.blocks[0], SExperiment::sidProgText), nullptr);
  EXPECT_EQ(IntOf(*sent_.blocks[0], SExperiment::sidTriggerCount), 1);
  EXPECT_EQ(IntOf(*sent_.blocks[1], SDemonImage::kItemState), 5);

  // Unchanged now: the run request alone; Tune asks for 4.
  sent_.blocks.clear();
  window_->ActionList2Execute(Action("ActionTune"));
  ASSERT_EQ(Codes(), (std::vector<int>{tcpEditDemon}));
  EXPECT_EQ(IntOf(*sent_.blocks[0], SDemonImage::kItemState), 4);
}

TEST_F(MainWindowRunTest, SimpleRunRequests) {
  StartRecording();
  struct Case {
    const char* action;
    int32_t item;
    int32_t value;
  };
  const std::vector<Case> cases = {{"ActionTerminate", 0, 2},
                                   {"ActionReset", 0, 3},
                                   {"ActionPause", 0, 7},
                                   {"ActionFinish", 8, 1},
                                   {"ActionQueue", 0, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    sent_.blocks.clear();
    window_->ActionList2Execute(Action(c.action));
    ASSERT_FALSE(sent_.blocks.empty());
    EXPECT_EQ(sent_.blocks.back()->Code, tcpEditDemon);
    EXPECT_EQ(IntOf(*sent_.blocks.back(), c.item), c.value);
  }
  EXPECT_TRUE(Action("ActionFinish")->isChecked());
}

TEST_F(MainWindowRunTest, TheUnsavedDataQuestionGuardsARun) {
  StartRecording();
  SExperiment& current = *window_->BufferedExperiment(0);
  current.dataState = 1;

  // Cancel: nothing is sent.
  window_->ActionList2Execute(Action("ActionRun"));
  EXPECT_TRUE(sent_.blocks.empty());
  ASSERT_EQ(prompts_.messages.size(), 1u);
  EXPECT_EQ(prompts_.messages[0],
            "Experiment 'Experiment' contains unsaved data.\nDo you want to save them ?");

  // Yes: the run waits for the save's transfer to end.
  prompts_.answer = SPromptService::Answer::kYes;
  SFileSaveData request;
  window_->SetSaveStarter([&](SExperiment&) {
    request =
        window_->RemoteSave()->AddRequest(SExperiment::fpHeader, (dir_ / "saved.exp").string());
    return request.Opened;
  });
  window_->ActionList2Execute(Action("ActionRun"));
  EXPECT_TRUE(sent_.blocks.empty());
  EXPECT_EQ(window_->PendingRunRequest(), 5);
  window_->PumpBlocks();
  EXPECT_TRUE(sent_.blocks.empty());
  window_->RemoteSave()->RemoveRequest(request.Ticket, true);
  window_->PumpBlocks();
  ASSERT_EQ(Codes(), (std::vector<int>{tcpEditDemon}));
  EXPECT_EQ(IntOf(*sent_.blocks[0], 0), 5);
  EXPECT_EQ(window_->PendingRunRequest(), 0);

  // Yes, but the server cannot save: the run is not started over the data.
  sent_.blocks.clear();
  window_->ActionList2Execute(Action("ActionRun"));
  EXPECT_EQ(window_->PendingRunRequest(), 5);
  AnswerSaveFailed(request.Ticket);
  EXPECT_EQ(window_->PendingRunRequest(), 0);
  EXPECT_TRUE(sent_.blocks.empty()) << ::testing::PrintToString(Codes());
  EXPECT_TRUE(Logged("The run was not started: the data were not saved."));

  // Yes while no save can begin: nothing.
  sent_.blocks.clear();
  window_->SetSaveStarter([](SExperiment&) { return false; });
  window_->ActionList2Execute(Action("ActionRun"));
  EXPECT_TRUE(sent_.blocks.empty());

  // No: the run goes, and the next one asks no more.
  prompts_.answer = SPromptService::Answer::kNo;
  prompts_.messages.clear();
  window_->ActionList2Execute(Action("ActionRun"));
  window_->ActionList2Execute(Action("ActionRun"));
  EXPECT_EQ(prompts_.messages.size(), 1u);
  EXPECT_EQ(Codes(), (std::vector<int>{tcpEditDemon, tcpEditDemon}));
}

TEST_F(MainWindowRunTest, ClosingAsksAboutUnsavedDataUnlessForced) {
  StartRecording();
  window_->BufferedExperiment(0)->dataState = 1;
  EXPECT_FALSE(window_->FormClose());
  EXPECT_EQ(prompts_.messages.size(), 1u);
  window_->ExpUserTerminationExecute();
  EXPECT_TRUE(window_->IsClosed());
  EXPECT_EQ(prompts_.messages.size(), 1u);
}

TEST_F(MainWindowRunTest, RunnerReportsSetTheSwitches) {
  StartRecording();
  auto* autoSave = Action("ExpAutoSave");
  auto entry = [this](const char* menu, const char* text) -> QAction* {
    for (QAction* a : window_->findChild<QMenu*>(menu)->actions())
      if (a->text() == QString::fromLatin1(text)) return a;
    return nullptr;
  };
  Feed(Block(tcpEditDemon, {IntItem(SDemonImage::kItemAutoSavePeriod, 450000)}));
  EXPECT_TRUE(entry("AutoSaveMenu", "Save every 10 min")->isChecked());
  EXPECT_EQ(autoSave->toolTip().toStdString(), "Save current experiment every 7 min");
  Feed(Block(tcpEditDemon, {IntItem(SDemonImage::kItemAutoSavePeriod, 3600001)}));
  EXPECT_TRUE(entry("AutoSaveMenu", "Save every 2 h")->isChecked());

  Feed(Block(tcpEditDemon, {IntItem(SDemonImage::kItemStoreDelay, 5)}));
  EXPECT_TRUE(entry("StoringMenu", "Wait 5 scans")->isChecked());
  EXPECT_TRUE(Action("ExpNoStoring")->isChecked());
  Feed(Block(tcpEditDemon, {IntItem(SDemonImage::kItemStoreDelay, 0)}));
  EXPECT_TRUE(entry("StoringMenu", "Suppress storing")->isChecked());
  EXPECT_FALSE(Action("ExpNoStoring")->isChecked());
  EXPECT_EQ(window_->StoringChoice(), -1);
  // The switch does not toggle itself and sends the storing choice.
  sent_.blocks.clear();
  Action("ExpNoStoring")->trigger();
  EXPECT_FALSE(Action("ExpNoStoring")->isChecked());
  ASSERT_EQ(sent_.blocks.size(), 1u);
  EXPECT_EQ(IntOf(*sent_.blocks[0], SDemonImage::kItemStoreDelay), -1);

  // An auto-save entry sends the period, then the switch's state.
  sent_.blocks.clear();
  entry("AutoSaveMenu", "Save every 20 min")->trigger();
  ASSERT_EQ(sent_.blocks.size(), 2u);
  EXPECT_EQ(IntOf(*sent_.blocks[0], SDemonImage::kItemAutoSavePeriod), 1200000);
  EXPECT_EQ(IntOf(*sent_.blocks[1], SDemonImage::kItemAutoSave), 0);

  Feed(Block(tcpEditDemon, {IntItem(SDemonImage::kItemInfiniteScans, 1),
                            IntItem(SDemonImage::kItemFinishRequest, 1)}));
  EXPECT_TRUE(Action("ExpInfiniteReps")->isChecked());
  EXPECT_TRUE(Action("ActionFinish")->isChecked());
}

int32_t NoOffset(int64_t) { return 0; }
int32_t SummerOffset(int64_t) { return 7200; }

TEST(TimePanelText, ModesAndEdges) {
  struct Case {
    char mode;
    int32_t start, current, net, pure, done, planned;
    bool fresh;
    int32_t (*offset)(int64_t);
    std::string text;
    int gauge;
  };
  const std::vector<Case> cases = {
      {'+', 1000, 4725, 3725, 10, 1, 2, true, NoOffset, "+01:02:05", 100},
      {'+', 0, 90000, 90000, 10, 1, 2, true, NoOffset, "+01:00:00", 100},
      // The clock leaves a pause out, as the saved total time does.
      {'+', 1000, 4725, 3000, 10, 1, 2, true, NoOffset, "+00:50:00", 100},
      // Without a fresh time the elapsed time is not known.
      {'+', 1000, 4725, 3725, 10, 1, 2, false, NoOffset, "", 100},
      // The gauge moves before a whole second of pure time has gathered.
      {'+', 1000, 4725, 3725, 0, 1, 2, true, NoOffset, "+01:02:05", 100},
      {'-', 1000, 4725, 3725, 0, 1, 2, true, NoOffset, "?", 100},
      // Nothing planned yet: no progress to show.
      {'-', 1000, 4725, 3725, 10, 0, 0, true, NoOffset, "?", -1},
      // A whole scan: p = 0, f = 1000.
      {'-', 0, 0, 10, 10, 4, 4, false, NoOffset, "-02:46:30", 0},
      {'t', 0, 0, 100, 10, 1, 4, false, NoOffset, "t00:06:40", 50},
      {'e', 0, 0, 100, 75, 1, 4, false, NoOffset, "e00:01:15", 50},
      {'o', 0, 0, 1125, 1000, 1, 4, false, NoOffset, "ov 12.5%", 50},
      // Finish at 3600 s UTC: 01:00 UTC, 03:00 in a summer of UTC+1.
      {'>', 1800, 0, 900, 10, 1, 2, false, NoOffset, ">01:00:00", 100},
      {'>', 1800, 0, 900, 10, 1, 2, false, SummerOffset, ">03:00:00", 100},
  };
  SDemonImage runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.mode) + " " + c.text);
    runner.StartTime = c.start;
    runner.ReportTime = c.current;
    runner.RunTime = c.net;
    runner.AcquisitionTime = c.pure;
    runner.PointsDone = c.done;
    runner.PointsPlanned = c.planned;
    int gauge = -1;
    EXPECT_EQ(TimePanelText(c.mode, runner, c.fresh, 200, &gauge, c.offset), c.text);
    EXPECT_EQ(gauge, c.gauge);
  }
}

TEST(RunnerStateWord, NamesEveryState) {
  const std::vector<std::pair<int8_t, std::string>> cases = {
      {SDemonImage::kStopped, "Stopped"},
      {SDemonImage::kStopping, "Stopping"},
      {SDemonImage::kResetting, "Resetting"},
      {SDemonImage::kReady, "Idle"},
      {SDemonImage::kTuning, "Tuning"},
      {SDemonImage::kRunning, "Running"},
      {SDemonImage::kQueueStarting, "Starting queue"},
      {SDemonImage::kPaused, "Paused"},
      {99, "Unknown"}};
  for (const auto& [state, word] : cases) EXPECT_EQ(RunnerStateWord(state), word);
  // A run that warms up says so; the flag means nothing in another state.
  SDemonImage runner;
  runner.SetWarmingUp(true);
  runner.SetState(SDemonImage::kRunning);
  EXPECT_STREQ(RunnerStateWord(runner), "Warming up");
  runner.SetState(SDemonImage::kPaused);
  EXPECT_STREQ(RunnerStateWord(runner), "Paused");
}

TEST(TimePanelText, TheLocalOffsetIncludesDaylightSaving) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(LocalUtcOffset(1783000000), 7200);  // July 2026
  EXPECT_EQ(LocalUtcOffset(1767268800), 3600);  // January 2026
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// --- program editing -------------------------------------------------------------

TEST_F(MainWindowRunTest, CompileWithAnEmptyEditorSendsNoLines) {
  StartRecording();
  Editor()->clear();
  window_->ButtonCompileClick();
  ASSERT_EQ(Codes(), (std::vector<int>{tcpEditTPLEXPfile}));
  const SSerialBlock* program = Item(*sent_.blocks[0], SExperiment::sidProgText);
  ASSERT_NE(program, nullptr);
  SItemList lines;
  STCPIPSerialBlock::UnpackItems(*program, lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Id, -1);
  int32_t count = -1;
  lines[0].GetInt(count);
  EXPECT_EQ(count, 0);
}

TEST_F(MainWindowRunTest, TheTrackBarResolutionFollowsTheRange) {
  StartRecording();
  struct Case {
    double min, max, offset;
    int maximum;
    bool notice;
  };
  const std::vector<Case> cases = {
      {0, 1e-6, 5e-7, 500, true}, {0, 5e-9, 0, 10, false}, {2e-9, 2e-9, 2e-9, 10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    LogList()->clear();
    Track()->SetPos(3);
    Feed(ConfigurationReport("Demo", Patterns(true, c.min, c.max, c.offset)));
    window_->PumpBlocks();
    const char* notice =
        "Movable patterns track bar resolution is reduced. Decrease the range of "
        "the pattern's Offset or Tail.";
    PumpUntil([&] { return !c.notice || Logged(notice); });
    EXPECT_EQ(Track()->Max(), c.maximum);
    EXPECT_EQ(Logged(notice), c.notice);
  }
  // A zero range leaves the position alone.
  EXPECT_EQ(Track()->Value(), 3);
  // The same range again (a start, a tool window's toggle) is not said again.
  LogList()->clear();
  Feed(ConfigurationReport("Demo", Patterns(true, 0, 1e-6, 5e-7)));
  window_->PumpBlocks();
  EXPECT_EQ(Track()->Max(), 500);
  EXPECT_FALSE(Logged("Movable patterns track bar resolution is reduced."));
}

TEST_F(MainWindowRunTest, MovingTheTrackBarSendsTheNestedPatternChange) {
  StartRecording();
  Feed(ConfigurationReport("Demo", Patterns(true, 0, 1e-7, 0)));
  window_->ScrollBarOffsetTailChange(25);
  ASSERT_EQ(Codes(), (std::vector<int>{tcpSetParsCFP}));
  const auto& block = *sent_.blocks[0];
  EXPECT_EQ(block.Tag, window_->FormId());
  ASSERT_NE(Item(block, 79), nullptr);
  EXPECT_EQ(Item(block, 79)->GetText(), "Pulse");
  SItemList middle;
  STCPIPSerialBlock::UnpackItems(*Item(block, 80), middle);
  ASSERT_EQ(middle.size(), 2u);
  EXPECT_EQ(middle[0].Id, 3);
  EXPECT_EQ(middle[0].GetText(), "P1");
  SItemList inner;
  STCPIPSerialBlock::UnpackItems(middle[1], inner);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].Id, 13);
  double value = 0;
  inner[0].GetDouble(value);
  EXPECT_DOUBLE_EQ(value, 2.5e-8);

  // The server's answer moves the bar without a second request.
  sent_.blocks.clear();
  SPulseConfig answer = Patterns(true, 0, 1e-7, 0);
  answer.ClearChanges();
  SPattern* pattern = answer.FindCommand("Pulse")->FindPattern("P1");
  pattern->offset = 5e-8;
  pattern->MarkItem(13);
  SItemList items;
  answer.WriteItems(items, true);
  Feed(Block(tcpSetParsCFP, std::move(items)));
  EXPECT_EQ(Track()->Value(), 50);
  EXPECT_DOUBLE_EQ(window_->VariablePatterns()[0].Offset, 5e-8);
  EXPECT_TRUE(sent_.blocks.empty());
}

// --- a whole run in one process -------------------------------------------------

TEST_F(MainWindowRunTest, AnExampleRunsInOneProcessAndViewZeroShowsItLive) {
  const auto examples = ExampleFile("echo.exp").parent_path();
  // Each point waits 40 ms in the digitizer: the run spans several of the
  // server's ticks, and the pause asked at the first points shown lands
  // long before its end.
  std::string echo = ReadFileBytes(examples / "echo.exp");
  echo.replace(echo.find("X,64,1,tau"), 10, "X,64,1,tau,dl");
  echo.replace(echo.find("[params]\n"), 9, "[params]\ndl = 40 ms step 1 us;p;Delay@Digitizer\n");
  constexpr uint32_t kSweepPoints = 64;
  WriteFileBytes(dir_ / "echo.exp", echo);
  Start("Priority=0\n[dir]\ncfgdir=" + examples.string() + "\ntpldir=" + dir_.string() +
        "\ndatdir=" + dir_.string() + "\n[Network]\nServer=0\n[Action]\nStartupMode=1\n");
  window_->resize(1200, 800);
  std::vector<int8_t> states;
  // What view 0 shows: points measured so far (a point not measured is
  // missing or still 0).
  auto measured = [this] {
    uint32_t n = 0;
    const TFrameView* view = window_->View(0);
    if (view == nullptr || view->Traces().empty()) return n;
    const SPlotTrace& t = view->Traces().back()->Trace;
    for (uint32_t i = 0; i < t.Count; ++i)
      if (t.Y != nullptr && std::isfinite(t.Y[i]) && t.Y[i] != 0) ++n;
    return n;
  };
  // The log without the compiler's listing.
  auto Notices = [this] {
    std::vector<std::string> lines;
    for (auto& line : LogLines())
      if (!line.starts_with("C ")) lines.push_back(line);
    return lines;
  };
  auto pumpUntil = [&](const std::function<bool()>& done) {
    return PumpUntil([&] {
      if (states.empty() || states.back() != window_->RunnerState())
        states.push_back(window_->RunnerState());
      return done();
    });
  };
  window_->Link()->Send(
      STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0x200, 1, "dummy.cfg"));
  ASSERT_TRUE(pumpUntil([&] { return window_->windowTitle().contains("[Dummy"); }))
      << window_->windowTitle().toStdString();
  window_->Link()->Send(STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, 3, 1, "echo.exp"));
  ASSERT_TRUE(pumpUntil([&] { return Editor()->toPlainText().contains("pulse"); }))
      << ::testing::PrintToString(LogLines());

  // The example names its signal sources and repetition time, so it runs as shipped.
  LogList()->clear();
  window_->ButtonCompileClick();
  ASSERT_TRUE(pumpUntil([&] { return Logged("Program compiled"); }))
      << ::testing::PrintToString(LogLines());
  // The scan buffer along the swept axis fills point by point.
  window_->View(0)->SetSources(TFrameView::kScanBuffer);
  window_->View(0)->SetAxis(1, 0, 0, 0);
  window_->ActionList2Execute(Action("ActionRun"));
  // The run is paused at its first points whatever the machine's speed: the
  // pause is asked as soon as the runner measured one (not once the view,
  // which a loaded machine updates late, shows it), and the view is looked
  // at once it shows them, while nothing moves.
  const auto measuring = [&] {
    SDemon& runner = window_->LocalServer()->Runner();
    auto lock = runner.LockRunState();
    return runner.PointsDone > 0;
  };
  ASSERT_TRUE(pumpUntil(measuring)) << ::testing::PrintToString(Notices());
  window_->ActionList2Execute(Action("ActionPause"));
  ASSERT_TRUE(pumpUntil([&] { return window_->RunnerState() == SDemonImage::kPaused; }))
      << ::testing::PrintToString(Notices());
  ASSERT_TRUE(pumpUntil([&] { return measured() > 0; })) << ::testing::PrintToString(Notices());
  const uint32_t paused = measured();
  EXPECT_LT(paused, kSweepPoints) << "the run ended before the pause";
  // A picture of the run part done, kept for whoever looks at the build.
  std::filesystem::create_directories(MORVASK_ARTIFACT_DIR);
  window_->grab().save(QStringLiteral(MORVASK_ARTIFACT_DIR "/live_trace.png"));

  window_->ActionList2Execute(Action("ActionPause"));
  ASSERT_TRUE(pumpUntil([&] {
    return Logged("Experiment execution is finished.") &&
           window_->RunnerState() == SDemonImage::kReady;
  })) << ::testing::PrintToString(Notices());
  std::string seen;
  for (int8_t s : states) seen += std::to_string(s) + " ";
  const auto running = std::find(states.begin(), states.end(), SDemonImage::kRunning);
  ASSERT_NE(running, states.end()) << seen;
  const auto pause = std::find(running, states.end(), SDemonImage::kPaused);
  ASSERT_NE(pause, states.end()) << seen;
  EXPECT_NE(std::find(pause, states.end(), SDemonImage::kReady), states.end()) << seen;
  EXPECT_TRUE(std::filesystem::exists(MORVASK_ARTIFACT_DIR "/live_trace.png"));
}

// A signal asks nothing, after a run or during one, in role "No network":
// the data go to a recovery copy in the auto-save folder, the log names it,
// the settings are written and the window closes.
TEST_F(MainWindowRunTest, ASignalAsksNothingAndKeepsTheData) {
  const auto examples = ExampleFile("echo.exp").parent_path();
  // 20 ms a point, or 250 ms for the run signalled during it: 16 s, which
  // outlasts what a loaded machine takes to see its third point, and which
  // the signal cuts short.
  const std::string example = ReadFileBytes(examples / "echo.exp");
  const auto root = dir_;
  for (const bool during : {false, true}) {
    SCOPED_TRACE(during ? "during the run" : "after the run");
    std::string echo = example;
    echo.replace(echo.find("X,64,1,tau"), 10, "X,64,1,tau,dl");
    echo.replace(echo.find("[params]\n"), 9,
                 std::string("[params]\ndl = ") + (during ? "250" : "20") +
                     " ms step 1 us;p;Delay@Digitizer\n");
    dir_ = root / (during ? "during" : "after");
    std::filesystem::create_directories(dir_);
    WriteFileBytes(dir_ / "echo.exp", echo);
    Start("Log2File=1\n[dir]\ncfgdir=" + examples.string() + "\ntpldir=" + dir_.string() +
          "\ndatdir=" + dir_.string() + "\n[Network]\nServer=0\n[Action]\nStartupMode=1\n");
    window_->Link()->Send(
        STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0x200, 1, "dummy.cfg"));
    ASSERT_TRUE(PumpUntil([&] { return window_->windowTitle().contains("[Dummy"); }));
    window_->Link()->Send(
        STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, 3, 1, "echo.exp"));
    ASSERT_TRUE(PumpUntil([&] { return Editor()->toPlainText().contains("pulse"); }));
    window_->ButtonCompileClick();
    ASSERT_TRUE(PumpUntil([&] { return Logged("Program compiled"); }));
    window_->ActionList2Execute(Action("ActionRun"));
    if (during)
      // Some points measured: a run cut short before its first reading has
      // nothing to keep.
      ASSERT_TRUE(PumpUntil([&] {
        return window_->RunnerState() == SDemonImage::kRunning &&
               window_->Session().Runner().PointsDone >= 3;
      }));
    else
      ASSERT_TRUE(PumpUntil([&] {
        return Logged("Experiment execution is finished.") &&
               window_->RunnerState() == SDemonImage::kReady;
      }));
    std::filesystem::remove(settingsPath_);
    prompts_.messages.clear();
    const std::string copy = window_->CloseOnSignal(SIGHUP);
    EXPECT_TRUE(window_->IsClosed());
    EXPECT_TRUE(prompts_.messages.empty()) << ::testing::PrintToString(prompts_.messages);
    EXPECT_TRUE(prompts_.errors.empty()) << ::testing::PrintToString(prompts_.errors);
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(std::filesystem::path(copy).parent_path().parent_path(), dir_ / "autosave");
    EXPECT_TRUE(std::filesystem::exists(copy));
    EXPECT_NE(ReadFileBytes(ClientLog()).find("The data so far are saved to '" + copy + "'."),
              std::string::npos);
    EXPECT_NE(ReadFileBytes(settingsPath_).find("[sample_info]"), std::string::npos);
    window_.reset();
  }
}

// The example in one process, made smaller by edits of its text, loaded and compiled.
class ExampleRunTest : public MainWindowRunTest {
protected:
  using Edit = std::pair<std::string, std::string>;
  static std::string EditedExample(const std::vector<Edit>& edits) {
    std::string echo = ReadFileBytes(ExampleFile("echo.exp"));
    for (const auto& [from, to] : edits) echo.replace(echo.find(from), from.size(), to);
    return echo;
  }
  void StartExample(const std::vector<Edit>& edits, bool compile = true) {
    ASSERT_NO_FATAL_FAILURE(StartOnExample(EditedExample(edits)));
    if (!compile) return;
    window_->ButtonCompileClick();
    ASSERT_TRUE(PumpUntil([&] { return Logged("Program compiled"); }))
        << ::testing::PrintToString(LogLines());
  }
  void RunToTheEnd() {
    window_->ActionList2Execute(Action("ActionRun"));
    ASSERT_TRUE(PumpUntil([&] {
      return Logged("Experiment execution is finished.") &&
             window_->RunnerState() == SDemonImage::kReady;
    })) << ::testing::PrintToString(LogLines());
  }
  // Types text as the value of the experiment tree's row of name, with Enter.
  void TypeValue(const std::string& name, const QString& text) {
    TParTreeView& tree = *window_->ExpTree();
    int row = -1;
    for (int r = 0; r < tree.RowCount(); ++r)
      if (tree.CellText(r, 0) == name) row = r;
    ASSERT_GE(row, 0) << name;
    tree.SelectRow(row);
    tree.ParamChangeValueExecute();
    tree.TextEdit()->setText(text);
    QTest::keyClick(tree.TextEdit(), Qt::Key_Return);
  }
  // The value column of the experiment tree's row of name.
  std::string TreeValue(const std::string& name) const {
    TParTreeView& tree = *window_->ExpTree();
    for (int row = 0; row < tree.RowCount(); ++row)
      if (tree.CellText(row, 0) == name) return tree.CellText(row, 1);
    return {};
  }
};

// A run of two scans: the last scan's trace ("L") lies on the transient's own
// axis, where the recorded data ("A") are drawn, not on an axis shifted below zero.
TEST_F(ExampleRunTest, TheLastScanOfATwoScanRunIsDrawnOnTheAxisOfTheRecordedData) {
  // Each point waits 60 ms in the digitizer: a scan spans the server's ticks,
  // and the view's requests are in before the first scan ends on a busy machine.
  ASSERT_NO_FATAL_FAILURE(
      StartExample({{"X,64,1,tau", "X,16,1,tau,dl"},
                    {"P,1,1,RepTime", "P,1,2,RepTime"},
                    {"[params]\n", "[params]\ndl = 60 ms step 1 us;p;Delay@Digitizer\n"}}));

  TFrameView* view = window_->View(0);
  // What the view last showed of each source while the run went on.
  struct SSeen {
    double first = 0, last = 0;
    uint32_t count = 0;
  };
  SSeen recorded, lastScan;
  auto look = [&] {
    for (const auto& t : view->Traces()) {
      if (!t->Trace.Used || t->Trace.Count == 0 || !t->Trace.X) continue;
      SSeen& seen = t->Source.SourceType == TFrameView::kLastBuffer ? lastScan : recorded;
      seen = {t->Trace.X[0], t->Trace.X[t->Trace.Count - 1], t->Trace.Count};
    }
  };
  // The sources chosen before the run stay for it.
  window_->Options().OnStartMainViewPort = 255;
  view->SetSources(TFrameView::kRecordedData | TFrameView::kLastBuffer);
  window_->ActionList2Execute(Action("ActionRun"));
  ASSERT_TRUE(PumpUntil([&] {
    look();
    return Logged("Experiment execution is finished.") &&
           window_->RunnerState() == SDemonImage::kReady;
  })) << ::testing::PrintToString(LogLines());
  ASSERT_GT(lastScan.count, 0u) << "no last scan was shown";
  ASSERT_GT(recorded.count, 0u) << "no recorded data were shown";
  EXPECT_EQ(lastScan.count, recorded.count);
  EXPECT_DOUBLE_EQ(lastScan.first, recorded.first);
  EXPECT_DOUBLE_EQ(lastScan.last, recorded.last);
  EXPECT_GE(lastScan.first, 0.0);
}

// Load to Editor over data nobody saved: "No" keeps them as a copy in the
// buffer, then the loaded experiment replaces the editor's, and the tree
// shows its values with the same answer of the server that brings its program.
TEST_F(ExampleRunTest, TheTreeShowsTheLoadedValuesAfterLoadToEditorBehindTheQuestion) {
  ASSERT_NO_FATAL_FAILURE(StartExample({{"X,64,1,tau", "X,8,1,tau"}}));
  ASSERT_NO_FATAL_FAILURE(RunToTheEnd());
  ASSERT_EQ(window_->Session().Editor()->dataState, 1) << "the run left no unsaved data";
  ASSERT_EQ(TreeValue("RepTime").rfind("1 ms", 0), 0u) << TreeValue("RepTime");
  const auto loaded = dir_ / "loaded.exp";
  WriteFileBytes(
      loaded, EditedExample({{"RepTime = 1 ms", "RepTime = 7 ms"}, {"pulse 16ns", "pulse 18ns"}}));
  const size_t buffered = window_->BufferCount();
  prompts_.answer = SPromptService::Answer::kNo;
  prompts_.modal = [&](QDialog& dialog) {
    auto* open = dynamic_cast<SOpenFileDialog*>(&dialog);
    if (!open) return false;
    open->selectFile(QString::fromStdString(loaded.string()));
    open->accept();
    return true;
  };
  const auto asked = std::chrono::steady_clock::now();
  window_->FileOpenExpOnlyExecute();
  ASSERT_EQ(prompts_.messages.size(), 1u);
  EXPECT_NE(prompts_.messages[0].find("contains unsaved data"), std::string::npos);
  // The program and the tree come with one answer: when the one shows the
  // loaded experiment, so does the other.
  ASSERT_TRUE(PumpUntil([&] { return Editor()->toPlainText().contains("pulse 18ns"); }))
      << ::testing::PrintToString(LogLines());
  EXPECT_EQ(TreeValue("RepTime").rfind("7 ms", 0), 0u) << TreeValue("RepTime");
  std::printf("Load to Editor behind the question: tree refreshed after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - asked)
                                         .count()));
  // The data went to the buffer first, whole.
  EXPECT_EQ(window_->BufferCount(), buffered + 1);
}

// Whether a log line of this level ("E ", "N ") holds text.
bool LoggedAt(const std::vector<std::string>& lines, const char* level, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.rfind(level, 0) == 0 && line.find(text) != std::string::npos;
  });
}

// The user picks file in the open dialog.
std::function<bool(QDialog&)> OpenIn(const std::filesystem::path& file) {
  return [file](QDialog& dialog) {
    auto* open = dynamic_cast<SOpenFileDialog*>(&dialog);
    if (!open) return false;
    open->selectFile(QString::fromStdString(file.string()));
    open->accept();
    return true;
  };
}

// Load to Editor after an unsaved run, of a header whose data cannot be read:
// refused whole, as over the link, before any question about the run; the
// reason in a message box and in the log at the default level; the run's
// data stay in the editor, and a close on a signal keeps them as they were.
TEST_F(ExampleRunTest, ALoadToEditorWhoseDataDoNotReadIsRefusedBeforeTheQuestion) {
  namespace fs = std::filesystem;
  ASSERT_NO_FATAL_FAILURE(StartExample({{"X,64,1,tau", "X,8,1,tau"}}));
  ASSERT_NO_FATAL_FAILURE(RunToTheEnd());
  ASSERT_EQ(window_->Session().Editor()->dataState, SExperiment::kDataUnsaved);
  // A sound pair of this run: the data as they were.
  const std::string first = window_->Session().SaveForTermination();
  ASSERT_FALSE(first.empty());
  const std::string header = ReadFileBytes(first);
  const std::string runData = ReadFileBytes(ChangeExtension(first, "d01"));
  ASSERT_GT(runData.size(), 8u);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;  // of the data file
    const char* reason;
  };
  std::vector<Case> cases = {
      {"missing", [](const fs::path& d) { fs::remove(d); }, "does not exist."},
      {"folder",
       [](const fs::path& d) {
         fs::remove(d);
         fs::create_directory(d);
       },
       "is a folder"},
      {"cut", [&](const fs::path& d) { WriteFileBytes(d, runData.substr(0, runData.size() - 8)); },
       "they are not one pair"},
      {"other",
       [&](const fs::path& d) {
         std::string other = runData;
         other.back() = static_cast<char>(other.back() ^ 1);
         WriteFileBytes(d, other);
       },
       "(its checksum differs)"},
  };
  // Root opens any file: the refusal of an unreadable one shows only without it.
  if (::geteuid() != 0)
    cases.push_back({"unreadable", [](const fs::path& d) { fs::permissions(d, fs::perms::none); },
                     "cannot be opened: Permission denied."});
  const QString program = Editor()->toPlainText();
  // A question would be answered "No": the run's data would leave the editor.
  prompts_.answer = SPromptService::Answer::kNo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path loaded = dir_ / (std::string(c.name) + ".exp");
    WriteFileBytes(loaded, header);
    WriteFileBytes(ChangeExtension(loaded.string(), "d01"), runData);
    c.spoil(ChangeExtension(loaded.string(), "d01"));
    prompts_.messages.clear();
    prompts_.errors.clear();
    LogList()->clear();
    prompts_.modal = OpenIn(loaded);
    window_->FileOpenExpOnlyExecute();
    window_->PumpBlocks();
    EXPECT_TRUE(prompts_.messages.empty()) << ::testing::PrintToString(prompts_.messages);
    ASSERT_EQ(prompts_.errors.size(), 1u);
    EXPECT_EQ(prompts_.errors[0].rfind("Experiment load refused: ", 0), 0u) << prompts_.errors[0];
    EXPECT_NE(prompts_.errors[0].find(c.reason), std::string::npos) << prompts_.errors[0];
    // Logged as an error: shown at the default Priority.
    EXPECT_TRUE(LoggedAt(LogLines(), "E ", prompts_.errors[0]))
        << ::testing::PrintToString(LogLines());
    EXPECT_EQ(window_->Session().Editor()->dataState, SExperiment::kDataUnsaved);
    EXPECT_EQ(window_->BufferCount(), 1u) << "nothing went to the buffer";
  }
  window_->PumpBlocks();
  EXPECT_EQ(Editor()->toPlainText(), program);
  const std::string copy = window_->CloseOnSignal(SIGTERM);
  ASSERT_FALSE(copy.empty());
  EXPECT_NE(copy, first);
  EXPECT_EQ(ReadFileBytes(ChangeExtension(copy, "d01")), runData);
}

// Load to Editor of a sound pair takes its settings, as the editor's items
// carry no values, and the window says so. The editor then holds no data: a
// save writes a header that records no data file, and no run's times: not
// the file's, nor the moment of the load.
TEST_F(ExampleRunTest, LoadToEditorOfAPairTakesItsSettingsAndSaysSo) {
  namespace fs = std::filesystem;
  ASSERT_NO_FATAL_FAILURE(StartExample({{"X,64,1,tau", "X,8,1,tau"}}));
  ASSERT_NO_FATAL_FAILURE(RunToTheEnd());
  const std::string pair = window_->Session().SaveForTermination();
  ASSERT_FALSE(pair.empty());
  // "No": the run's data go to the buffer first.
  prompts_.answer = SPromptService::Answer::kNo;
  prompts_.modal = OpenIn(pair);
  window_->FileOpenExpOnlyExecute();
  ASSERT_TRUE(PumpUntil([&] {
    const SExperiment& editor = *window_->Session().Editor();
    return editor.fileName == pair && editor.dataState == SExperiment::kNoData;
  })) << ::testing::PrintToString(LogLines());
  EXPECT_TRUE(LoggedAt(LogLines(), "N ",
                       "Load to Editor takes the settings of '" + pair +
                           "' only: its data stay in the file (Load to Buffer shows them)."))
      << ::testing::PrintToString(LogLines());
  EXPECT_TRUE(prompts_.errors.empty()) << ::testing::PrintToString(prompts_.errors);

  const fs::path saved = dir_ / "settings.exp";
  prompts_.modal = [&](QDialog& dialog) {
    auto* save = dynamic_cast<SSaveFileDialog*>(&dialog);
    if (!save) return false;
    save->SetFilterIndex(1);  // header and data
    save->selectFile(QString::fromStdString(saved.string()));
    save->accept();
    return true;
  };
  window_->FileSaveAsExecute();
  ASSERT_TRUE(PumpUntil([&] { return Logged("File '" + saved.string() + "' is saved."); }))
      << ::testing::PrintToString(LogLines());
  EXPECT_TRUE(Logged("holds no measured data: it is saved as a header that records no data file."));
  EXPECT_FALSE(fs::exists(ChangeExtension(saved.string(), "d01")));
  const std::string text = ReadFileBytes(saved);
  EXPECT_EQ(text.find("datasize"), std::string::npos) << text;
  EXPECT_EQ(text.find("datacrc"), std::string::npos) << text;
  EXPECT_NE(text.find("\ndatafile = none\n"), std::string::npos) << text;
  const std::string original = ReadFileBytes(pair);
  for (const char* key : {"starttime = ", "finishtime = ", "totaltime = "}) {
    EXPECT_NE(original.find(key), std::string::npos) << key;
    EXPECT_EQ(text.find(key), std::string::npos) << key << text;
  }
  // It loads as the template it is.
  auto back = SExperiment::LoadExperiment(saved.string(), "d01", {}, true);
  EXPECT_EQ(back->name, window_->Session().Editor()->name);
  EXPECT_FALSE(back->HoldsMeasuredData());
}

// A run the server refuses says which value stands in the way.
TEST_F(ExampleRunTest, ARefusedRunNamesTheValueThatStandsInTheWay) {
  ASSERT_NO_FATAL_FAILURE(StartExample({}));
  // A repetition time beyond the configuration's 1 s, typed into the tree.
  ASSERT_NO_FATAL_FAILURE(TypeValue("RepTime", QStringLiteral("5 s")));
  ASSERT_TRUE(PumpUntil([&] { return TreeValue("RepTime").rfind("5 s", 0) == 0; }))
      << TreeValue("RepTime");
  ASSERT_TRUE(PumpUntil([&] { return window_->RunnerState() == SDemonImage::kReady; }))
      << static_cast<int>(window_->RunnerState());
  LogList()->clear();
  window_->ActionList2Execute(Action("ActionRun"));
  ASSERT_TRUE(PumpUntil([&] { return Logged("Start refused."); }))
      << ::testing::PrintToString(LogLines());
  std::string line;
  for (const auto& l : LogLines())
    if (l.find("Start refused.") != std::string::npos) line = l;
  EXPECT_NE(line.find("The experiment is not ready to run: "), std::string::npos) << line;
  EXPECT_NE(line.find("'RepTime'"), std::string::npos) << line;
  EXPECT_NE(line.find("5 s"), std::string::npos) << line;
  EXPECT_NE(window_->RunnerState(), SDemonImage::kRunning);
}

// A value that does not read, shown in red: Run says why, once, where the
// user looks, without a question about data, and no run is said to have
// finished.
TEST_F(ExampleRunTest, ARunWithAValueThatDoesNotReadNamesIt) {
  ASSERT_NO_FATAL_FAILURE(StartExample({}));
  ASSERT_NO_FATAL_FAILURE(TypeValue("techo", QStringLiteral("abc")));
  // The runner leaves ready once it has heard of the value (at its next
  // tick): Run is refused either way.
  ASSERT_TRUE(PumpUntil([&] { return TreeValue("techo").rfind("abc", 0) == 0; }))
      << TreeValue("techo");
  LogList()->clear();
  window_->ActionList2Execute(Action("ActionRun"));
  ASSERT_TRUE(PumpUntil([&] { return Logged("Start refused."); }))
      << ::testing::PrintToString(LogLines());
  // The status line shows where the line begins.
  auto* status = window_->findChild<QLineEdit*>("EditErrStBar");
  ASSERT_NE(status, nullptr);
  EXPECT_NE(status->text().toStdString().find("Start refused."), std::string::npos)
      << status->text().toStdString();
  EXPECT_EQ(status->cursorPosition(), 0);
  // Late lines of a start the server would have refused, had it been asked.
  PumpUntil([] { return false; }, std::chrono::seconds(1));
  int refusals = 0;
  std::string line;
  for (const auto& l : LogLines())
    if (l.find("Start refused.") != std::string::npos) {
      line = l;
      ++refusals;
    }
  EXPECT_EQ(refusals, 1) << ::testing::PrintToString(LogLines());
  EXPECT_NE(line.find("'techo'"), std::string::npos) << line;
  EXPECT_FALSE(Logged("Experiment execution is finished."));
}

// An emptied RepTime is refused where it is typed, as a value out of range
// is at Run: nothing is sent and the tree keeps the value.
TEST_F(ExampleRunTest, AnEmptiedValueIsRefusedAndKeepsTheValue) {
  ASSERT_NO_FATAL_FAILURE(StartExample({}));
  const std::string before = TreeValue("RepTime");
  prompts_.messages.clear();
  ASSERT_NO_FATAL_FAILURE(TypeValue("RepTime", QStringLiteral("  ")));
  ASSERT_EQ(prompts_.messages.size(), 1u);
  EXPECT_EQ(prompts_.messages[0],
            "RepTime: an empty value is refused; the parameter keeps its value.");
  EXPECT_EQ(TreeValue("RepTime"), before);
}

// With the shipped example's stop on errors, a value that does not read is an
// editing slip: the runner is not stopped, and one click on Run and one on
// Tune are each answered at once with the reason.
TEST_F(ExampleRunTest, AnEditingSlipStopsNothingAndEveryClickIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(StartExample({}));
  ASSERT_TRUE(window_->Options().StopOnError);
  ASSERT_NE(ServerLog->PostMask() & SMailBox::kAlertOnError, 0);
  ASSERT_NO_FATAL_FAILURE(TypeValue("techo", QStringLiteral("abc")));
  ASSERT_TRUE(PumpUntil([&] { return TreeValue("techo").rfind("abc", 0) == 0; }))
      << TreeValue("techo");
  // The server logged the slip before its answer: a stop would be under way
  // (the alert raised) or done (the runner stopped).
  ASSERT_TRUE(Logged("Digits have to be first.")) << ::testing::PrintToString(LogLines());
  EXPECT_FALSE(ServerLog->TestAlertBits(alertStopOnError));
  EXPECT_EQ(window_->LocalServer()->Runner().GetState(), SDemonImage::kReady);
  EXPECT_EQ(window_->RunnerState(), SDemonImage::kReady);
  for (const char* button : {"ButtonRun", "ButtonTune"}) {
    SCOPED_TRACE(button);
    LogList()->clear();
    auto* b = window_->findChild<QToolButton*>(button);
    ASSERT_TRUE(b->isEnabled());
    b->click();
    // Answered to the one click, with the value named.
    ASSERT_TRUE(PumpUntil([&] {
      return Logged("Start refused. The experiment is not ready to run: ");
    })) << ::testing::PrintToString(LogLines());
    EXPECT_TRUE(Logged("'techo'")) << ::testing::PrintToString(LogLines());
    EXPECT_NE(window_->findChild<QLineEdit*>("EditErrStBar")->text().indexOf("Start refused."), -1);
  }
  EXPECT_EQ(window_->LocalServer()->Runner().GetState(), SDemonImage::kReady);
}

// "From ... to" chosen on the example's tau (200 ns step 5 ns over 64 points)
// writes the end its inputs give, in the tree and in the saved experiment.
TEST_F(ExampleRunTest, ARangeChosenInTheDialogWritesTheEndItsInputsGive) {
  ASSERT_NO_FATAL_FAILURE(StartExample({}, false));
  TParTreeView& tree = *window_->ExpTree();
  int row = -1;
  for (int r = 0; r < tree.RowCount(); ++r)
    if (tree.CellText(r, 0) == "tau") row = r;
  ASSERT_GE(row, 0);
  ASSERT_EQ(TreeValue("tau"), "200 ns step 5 ns");
  tree.SelectRow(row);
  bool opened = false;
  prompts_.modal = [&](QDialog& dialog) {
    if (!dynamic_cast<TEditParameterDialog*>(&dialog)) {
      dialog.reject();
      return false;
    }
    opened = true;
    dialog.findChild<QRadioButton*>("RadioButtonTo")->click();
    dialog.accept();
    return true;
  };
  tree.MagicButtonExecute();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(PumpUntil([&] { return TreeValue("tau") == "200 ns to 515 ns"; }))
      << TreeValue("tau");

  const auto saved = dir_ / "ranged.exp";
  prompts_.modal = [&](QDialog& dialog) {
    auto* save = dynamic_cast<SSaveFileDialog*>(&dialog);
    if (!save) return false;
    save->SetFilterIndex(1);
    save->selectFile(QString::fromStdString(saved.string()));
    save->accept();
    return true;
  };
  window_->FileSaveAsExecute();
  ASSERT_TRUE(PumpUntil([&] {
    std::error_code ec;
    return std::filesystem::exists(saved, ec) &&
           ReadFileBytes(saved).find("tau = 200 ns to 515 ns;") != std::string::npos;
  })) << (std::filesystem::exists(saved) ? ReadFileBytes(saved) : std::string("not saved"));
}

// The shipped example's movable pattern fits the track bar: a start says
// nothing about its resolution.
TEST_F(ExampleRunTest, TheShippedExampleStartsWithoutATrackBarNotice) {
  ASSERT_NO_FATAL_FAILURE(StartExample({}));
  ASSERT_FALSE(window_->VariablePatterns().empty());
  PumpUntil([] { return false; }, std::chrono::seconds(1));
  EXPECT_FALSE(Logged("Movable patterns track bar resolution is reduced."))
      << ::testing::PrintToString(LogLines());
}

// A value that does not read is quoted with what does not read in it; the
// runner stays ready through the edit and a prepare after it, a Queue refused
// meanwhile says so in the status line, and once the value is corrected Run
// starts a run without a Reset.
TEST_F(ExampleRunTest, AnUnreadableValueIsQuotedAndLeavesTheRunnerReady) {
  ASSERT_NO_FATAL_FAILURE(StartExample({{"X,64,1,tau", "X,8,1,tau"}}));
  ASSERT_TRUE(window_->Options().StopOnError);
  const struct {
    const char* typed;
    const char* said;
  } cases[] = {
      {"1 ms 2 ms",
       "RepTime: \"1 ms 2 ms\" does not read: \"2 ms\" is not separated from the value "
       "before it by \",\"."},
      {"1 mss", "RepTime: \"1 mss\" does not read: Unit does not match."},
      {"abc", "RepTime: \"abc\" does not read: Digits have to be first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    LogList()->clear();
    ASSERT_NO_FATAL_FAILURE(TypeValue("RepTime", QString::fromLatin1(c.typed)));
    ASSERT_TRUE(PumpUntil([&] { return TreeValue("RepTime").rfind(c.typed, 0) == 0; }))
        << TreeValue("RepTime");
    ASSERT_TRUE(PumpUntil([&] { return Logged(c.said); })) << ::testing::PrintToString(LogLines());
    EXPECT_FALSE(ServerLog->TestAlertBits(alertStopOnError));
    EXPECT_EQ(window_->LocalServer()->Runner().GetState(), SDemonImage::kReady);
  }
  // A change of an instrument prepares the experiment again, outside the edit.
  {
    SDemon& runner = window_->LocalServer()->Runner();
    auto lock = runner.LockExperiment();
    runner.PrepareExperiment(runner.GetExperiment());
  }
  EXPECT_FALSE(ServerLog->TestAlertBits(alertStopOnError));
  PumpUntil([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(window_->LocalServer()->Runner().GetState(), SDemonImage::kReady);
  EXPECT_EQ(window_->RunnerState(), SDemonImage::kReady);

  ASSERT_NO_FATAL_FAILURE(TypeValue("RepTime", QStringLiteral("1 ms")));
  ASSERT_TRUE(PumpUntil([&] {
    SExperiment* e = window_->Session().Editor();
    return TreeValue("RepTime").rfind("1 ms", 0) == 0 && e && e->errorText.empty();
  })) << TreeValue("RepTime");
  EXPECT_EQ(window_->RunButtonAction(), Action("ActionRun"));
  ASSERT_NO_FATAL_FAILURE(RunToTheEnd());

  // A Queue the runner refuses (stopped by an instrument's error) is said
  // where the user looks.
  SMailBox::Print(ServerLog, "Digitizer", mlError, "The digitizer lost its trigger.");
  ASSERT_TRUE(PumpUntil([&] { return window_->RunnerState() == SDemonImage::kStopped; }));
  LogList()->clear();
  window_->ActionList2Execute(Action("ActionQueue"));
  ASSERT_TRUE(PumpUntil([&] { return Logged("Start refused."); }))
      << ::testing::PrintToString(LogLines());
  EXPECT_NE(window_->findChild<QLineEdit*>("EditErrStBar")->text().indexOf("Start refused."), -1)
      << window_->findChild<QLineEdit*>("EditErrStBar")->text().toStdString();
}

// A genuine error in a run stops the runner, and the Run button offers Reset:
// its click says what it did, where the user looks, and the next click on
// Run starts the run.
TEST_F(ExampleRunTest, AClickOnRunAfterARunErrorSaysTheRunnerIsReset) {
  // 20 ms a point: the run is still going when the error comes.
  ASSERT_NO_FATAL_FAILURE(
      StartExample({{"X,64,1,tau", "X,64,1,tau,dl"},
                    {"[params]\n", "[params]\ndl = 20 ms step 1 us;p;Delay@Digitizer\n"}}));
  ASSERT_TRUE(window_->Options().StopOnError);
  window_->ActionList2Execute(Action("ActionRun"));
  ASSERT_TRUE(PumpUntil([&] { return window_->RunnerState() == SDemonImage::kRunning; }))
      << ::testing::PrintToString(LogLines());
  // An instrument's error, as a driver logs it.
  SMailBox::Print(ServerLog, "Digitizer", mlError, "The digitizer lost its trigger.");
  ASSERT_TRUE(PumpUntil([&] { return window_->RunnerState() == SDemonImage::kStopped; }))
      << ::testing::PrintToString(LogLines());

  LogList()->clear();
  auto* run = window_->findChild<QToolButton*>("ButtonRun");
  ASSERT_TRUE(run->isEnabled());
  ASSERT_EQ(window_->RunButtonAction(), Action("ActionReset"));
  run->click();
  const char* said = "The runner was stopped; it is reset to Idle. Click Run again to start.";
  ASSERT_TRUE(PumpUntil([&] { return Logged(said); })) << ::testing::PrintToString(LogLines());
  EXPECT_NE(window_->findChild<QLineEdit*>("EditErrStBar")->text().indexOf(said), -1)
      << window_->findChild<QLineEdit*>("EditErrStBar")->text().toStdString();
  ASSERT_TRUE(PumpUntil([&] { return window_->RunnerState() == SDemonImage::kReady; }))
      << static_cast<int>(window_->RunnerState());
  EXPECT_EQ(window_->RunButtonAction(), Action("ActionRun"));

  // Whatever the question about the stopped run's data, answered No, the run starts.
  prompts_.answer = SPromptService::Answer::kNo;
  run->click();
  ASSERT_TRUE(PumpUntil([&] {
    return Logged("Experiment execution is finished.") &&
           window_->RunnerState() == SDemonImage::kReady;
  })) << ::testing::PrintToString(LogLines());
}

}  // namespace
