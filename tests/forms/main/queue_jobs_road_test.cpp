// The batch queue through the window's own commands, with the server in the
// same process and as a client over TCP: a job that cannot run is refused
// with its reason and the others run; a Stop in a queued job keeps the scans
// it stored as the job's copy.
#include <QAction>
#include <QLineEdit>
#include <QListWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "d01_values.h"
#include "forms/main/main_window_fixture.h"
#include "framework/demon_image.h"
#include "tdms_reader.h"

namespace fs = std::filesystem;

// Named: the unity build puts other tests' helpers beside these.
namespace queue_jobs_road {

// tcpLoadTPLEXPfile's listing kind: the server's template folder.
constexpr int32_t kListTemplates = 2;
// The example experiment: 64 points of 512 values in each of its two sets.
constexpr size_t kPointsPerSet = 64 * 512;

std::string Replaced(std::string text, const std::string& what, const std::string& with) {
  const size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

class QueueJobsRoadTest : public ServerWindowTest {
protected:
  QueueJobsRoadTest() { pumpTimeout_ = std::chrono::seconds(60); }
  void SetUp() override {
    MainWindowTest::SetUp();
    // Whole numbers from the digitizer: their sums hold no rounding.
    WriteFileBytes(dir_ / "dummy.cfg",
                   Replaced(ReadFileBytes(ExampleFile("dummy.cfg")),
                            "[Digitizer]\nDeviceDLL=DUMMY\nIsDisabled=0\nDataStyle=Signal",
                            "[Digitizer]\nDeviceDLL=DUMMY\nIsDisabled=0\nDataStyle=Rand"));
    WriteFileBytes(dir_ / "dummy.cfp", ReadFileBytes(ExampleFile("dummy.cfp")));
    const std::string echo = ReadFileBytes(ExampleFile("echo.exp"));
    WriteFileBytes(dir_ / "echo.exp", echo);
    // A value that does not read: the runner would refuse to run it.
    WriteFileBytes(dir_ / "walk.exp",
                   Replaced(Replaced(echo, "name = Two-pulse echo", "name = Walk echo"),
                            "RepTime = 1 ms;", "RepTime = abc;"));
    // 300 scans, many times the few the test waits for, streamed to a RAW file.
    std::string long_ = Replaced(echo, "name = Two-pulse echo", "name = Long echo");
    long_ = Replaced(long_, "sweep1 = P,1,1,RepTime", "sweep1 = P,1,300,RepTime");
    long_ = Replaced(long_, "stream_type = 4", "stream_type = 1");
    WriteFileBytes(dir_ / "long.exp", long_);
  }
  // The lab's default report level: errors and notices.
  std::string Settings(int role) const {
    return Replaced(SettingsFor(role, dir_, "[Action]\nStartupMode=1\n"), "Priority=0",
                    "Priority=2");
  }

  void LoadConfiguration(TFormMorvask& w) {
    w.Session().Send(
        STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0x200, 1, "dummy.cfg"));
    ASSERT_TRUE(PumpUntil(w, [&] { return w.windowTitle().contains("[Dummy"); })) << LogOf(w);
  }

  // Loads a template into the editor and adds it to the queue; rows: the
  // queue's length afterwards.
  void AddToQueue(TFormMorvask& w, const char* file, const std::string& name, int rows,
                  bool refused = false) {
    w.Session().Send(
        STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, kListTemplates, 1, file));
    ASSERT_TRUE(PumpUntil(w, [&] {
      SExperiment* editor = w.Session().Editor();
      if (!editor || std::string(editor->GetName()) != name) return false;
      const SExperimentLock lock(*editor);
      return editor->errorText.empty() != refused;
    })) << LogOf(w);
    w.findChild<QAction*>("ExpAddExpToBatch")->trigger();
    ASSERT_TRUE(PumpUntil(w, [&] {
      return w.findChild<QListWidget*>("ListBoxQueue")->count() == rows;
    })) << LogOf(w);
  }

  void RunQueue(TFormMorvask& w) {
    w.findChild<QLineEdit*>("EditQueueTemplate")
        ->setText(QString::fromStdString((dir_ / "queued").string()));
    QAction* queue = w.findChild<QAction*>("ActionQueue");
    ASSERT_TRUE(queue->isEnabled());
    queue->trigger();
  }

  bool QueueEnded(TFormMorvask& w) {
    return PumpUntil(w, [&] {
      return LoggedIn(w, "Queue execution is finished.") && w.RunnerState() == SDemonImage::kReady;
    });
  }

  void RefusedJobWalk(TFormMorvask& w) {
    LoadConfiguration(w);
    AddToQueue(w, "echo.exp", "Two-pulse echo", 1);
    AddToQueue(w, "walk.exp", "Walk echo", 2, true);
    EXPECT_TRUE(LoggedIn(w,
                         "'Walk echo' is queued; the queue will refuse it as it stands. The "
                         "experiment is not ready to run: "))
        << LogOf(w);
    AddToQueue(w, "echo.exp", "Two-pulse echo", 3);
    RunQueue(w);
    ASSERT_TRUE(QueueEnded(w)) << LogOf(w);
    EXPECT_TRUE(LoggedIn(w, "Job 2 (Walk echo) refused. The experiment is not ready to run: "))
        << LogOf(w);
    EXPECT_TRUE(LoggedIn(w, "'RepTime'")) << LogOf(w);
    EXPECT_TRUE(LoggedIn(w, "Run 2. Experiment Two-pulse echo.")) << LogOf(w);
    EXPECT_TRUE(
        LoggedIn(w, "Queue execution is finished. 2 runs ran, 1 refused: job 2 (Walk echo)."))
        << LogOf(w);
    for (const char* file : {"queued001.exp", "queued002.exp"}) {
      SCOPED_TRACE(file);
      auto copy = SExperiment::LoadExperiment((dir_ / file).string(), "d01", {}, true);
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(std::string(copy->GetName()), "Two-pulse echo");
    }
    EXPECT_FALSE(fs::exists(dir_ / "queued003.exp"));
  }

  void StoppedJobWalk(TFormMorvask& w) {
    LoadConfiguration(w);
    AddToQueue(w, "long.exp", "Long echo", 1);
    RunQueue(w);
    // A few scans measured (their points as the runner reports them): the Stop comes then.
    ASSERT_TRUE(PumpUntil(w, [&] { return w.Session().Runner().PointsDone >= 160; })) << LogOf(w);
    w.findChild<QAction*>("ActionTerminate")->trigger();
    ASSERT_TRUE(PumpUntil(w, [&] { return LoggedIn(w, "Queue execution is finished."); }))
        << LogOf(w);

    const fs::path copy = dir_ / "queued001.exp";
    ASSERT_TRUE(fs::exists(copy)) << LogOf(w);
    const int scans = StoppedScans(copy, 300);
    EXPECT_GE(scans, 2);
    EXPECT_TRUE(LoggedIn(w,
                         "Queue execution is finished. 1 run ran, 0 refused. Run 1 (Long echo) "
                         "was stopped after " +
                             std::to_string(scans) + " of 300 scans; they are saved in '" +
                             copy.string() + "'."))
        << LogOf(w);

    // Bit for bit the mean of the scans the run's stream holds.
    const auto raw = FilesOf(dir_ / "autosave", ".d02");
    ASSERT_EQ(raw.size(), 1u);
    const tdms_test::TdmsFile stream = tdms_test::ReadTdms(ReadFileBytes(raw[0]));
    ASSERT_EQ(stream.error, "");
    size_t first = 0;
    for (const char* set : {"Re", "Im"}) {
      SCOPED_TRACE(set);
      const std::string channel = std::string("/'streams'/'") + set + "'";
      ASSERT_EQ(stream.data.count(channel), 1u);
      const std::vector<double>& streamed = stream.data.at(channel);
      EXPECT_EQ(streamed.size(), kPointsPerSet * static_cast<size_t>(scans));
      EXPECT_EQ(DiffersFromMeanOfScans(fs::path(copy).replace_extension(".d01"), first, streamed,
                                       kPointsPerSet),
                "");
      first += kPointsPerSet;
    }
  }
};

TEST_F(QueueJobsRoadTest, AJobThatCannotRunIsRefusedInOneProcess) {
  Start(Settings(kRoleNoNetwork));
  RefusedJobWalk(*window_);
}

TEST_F(QueueJobsRoadTest, AJobThatCannotRunIsRefusedOverTcp) {
  Start(Settings(kRoleServer));
  StartClient();
  RefusedJobWalk(*client_);
  // The operator's window at the default level says it too.
  EXPECT_TRUE(LoggedIn(*window_, "Job 2 (Walk echo) refused.")) << LogOf(*window_);
}

TEST_F(QueueJobsRoadTest, AStopInAQueuedJobKeepsItsScansInOneProcess) {
  Start(Settings(kRoleNoNetwork));
  StoppedJobWalk(*window_);
}

TEST_F(QueueJobsRoadTest, AStopInAQueuedJobKeepsItsScansOverTcp) {
  Start(Settings(kRoleServer));
  StartClient();
  StoppedJobWalk(*client_);
}

}  // namespace queue_jobs_road
