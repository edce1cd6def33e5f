// The runner: its state machine, pause and resume, progress, options and the
// preparation of experiments. Where a run is needed a small loop stands in
// for the run loop: it passes the pause point once per block it is allowed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <semaphore>
#include <thread>

#include "core/axis.h"
#include "core/parameter.h"
#include "core/tcpip_serial_block.h"
#include "core/text_utils.h"
#include "core/variable.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "journal_test_support.h"
#include "runner/block_sender.h"
#include "runner/demon.h"
#include "spectrometer_test_util.h"

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

class SentBlocks : public SBlockSender {
public:
  void Send(std::unique_ptr<SDataBlock> block) override { blocks.push_back(std::move(block)); }
  std::vector<std::unique_ptr<SDataBlock>> blocks;
};

// A wall clock the test sets.
class TestClock {
public:
  explicit TestClock(std::time_t start) : seconds_(start) {}
  SVirtualDemon::SClock Function() {
    return [this] { return std::chrono::system_clock::from_time_t(seconds_.load()); };
  }
  void Set(std::time_t t) { seconds_.store(t); }
  void Advance(int s) { seconds_.fetch_add(s); }

private:
  std::atomic<std::time_t> seconds_;
};

std::time_t DemonLocalNoon(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// What the test lets the loop do, and what it did; outlives every loop.
struct LoopControl {
  std::counting_semaphore<100> blocks{0};
  std::atomic<int> acquired{0};
};

// The loop's side of a run: notes the start time, then acquires one block
// each time the test lets it, passing the pause point first, until it is
// asked to end.
class BlockLoop : public SRunLoop {
public:
  BlockLoop(SVirtualDemon& runner, LoopControl& control) : runner_(runner), control_(control) {}
  void Execute(SRunThread& thread) override {
    {
      auto lock = runner_.LockRunState();
      runner_.StartTime = runner_.Now();
    }
    while (!thread.IsTerminateRequested()) {
      if (!control_.blocks.try_acquire_for(std::chrono::milliseconds(5))) continue;
      runner_.PauseLoop(thread);
      if (thread.IsTerminateRequested()) break;
      ++control_.acquired;
    }
  }

private:
  SVirtualDemon& runner_;
  LoopControl& control_;
};

class TestDemon : public SDemon {
public:
  using SDemon::SDemon;
  ~TestDemon() override { EndThread(); }
  LoopControl loop;
  bool hasLoop = true;
  std::function<void()> makingLoop;  // called as a start makes its loop

protected:
  std::unique_ptr<SRunLoop> NewRunLoop(bool) override {
    if (makingLoop) makingLoop();
    if (!hasLoop) return nullptr;
    return std::make_unique<BlockLoop>(*this, loop);
  }
};

template <class F>
bool WaitUntilDone(F&& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class DemonTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = WriteConfiguration("demon",
                             "[spectrometer]\ndevices = A\n[A]\nDeviceDLL = TEST\nprops = 2\n",
                             "[general]\nname = p\nMinRepTime = 1 us\nMaxRepTime = 1 s\n");
    spec.LoadConfiguration(dir, "demon.cfg");
    ASSERT_TRUE(spec.IsReadyToRun());
    compiler.SetWorkDir(dir);
    demon.SetSpectrometer(&spec);
  }

  // A compiled experiment with tp, RepTime and a bound, acquired signal.
  void MakeReady(const char* tp = "100 ns") {
    experiment.programText = {"time tp", "signal a", "detect 'a'"};
    experiment.compiled = 0;
    demon.SetExperiment(&experiment);
    SAxis* params = experiment.expAxes.GetAxis(kAxisP, false);
    ASSERT_TRUE(params);
    params->FindVariable("tp")->SetDefinitionText(tp);
    params->FindVariable("RepTime")->SetDefinitionText("1 ms");
    experiment.expAxes.GetAxis(kAxisSignal, false)->FindVariable("a")->SetSource("P0@A");
    demon.PrepareExperiment(&experiment);
    ASSERT_EQ(experiment.state, 1) << experiment.errorText;
  }

  std::vector<int> MarkedItems() {
    STCPIPSerialBlock block(tcpInfoDemon);
    demon.Serialize(block, SDemon::kSerialChanged);
    return ItemIds(block);
  }

  CaptureLog log;
  std::string dir;
  TestSpectrometer spec;
  SCompiler compiler;
  SentBlocks sent;
  TestClock clock{DemonLocalNoon(2010, 5, 13)};
  SExperiment experiment;
  TestDemon demon{&compiler, &sent, clock.Function()};
};

TEST_F(DemonTest, ConstructionIsReadyAndIdleWithAPrivateTemporaryFolder) {
  EXPECT_EQ(demon.GetState(), SDemonImage::kReady);
  EXPECT_TRUE(demon.IsIdle());
  EXPECT_TRUE(demon.RemoveAutoSaveFiles);
  const std::string temp = demon.GetTempPath();
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(demon.GetRevertCopyPath(), temp + "RevertCopy.exp");
  struct stat info {};
  ASSERT_EQ(stat(temp.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  SDemon other(&compiler, nullptr);
  EXPECT_NE(other.GetTempPath(), temp);
}

TEST_F(DemonTest, PrivateTemporaryFolderGoesWithTheRunner) {
  std::string temp;
  {
    SDemon runner(&compiler, nullptr);
    temp = runner.GetTempPath();
    WriteFileBytes(runner.GetRevertCopyPath(), "copy");
  }
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(DemonTest, OnlyTheServerSaysThatInstrumentsAreOpening) {
  SSerialBlock block(0);
  STCPIPSerialBlock::PackItems(block, {IntItem(SDemonImage::kItemInstrumentsOpening, 1)});
  demon.Deserialize(block);
  EXPECT_FALSE(demon.InstrumentsOpening);
  demon.SetInstrumentsOpening(true);
  EXPECT_TRUE(demon.InstrumentsOpening);
  EXPECT_EQ(demon.GetItemState(SDemonImage::kItemInstrumentsOpening), kItemChanged);
}

TEST_F(DemonTest, RefusedStartsKeepTheStateLogWhyAndSendTheStateAgain) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    int8_t request;
    int8_t kept;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"no experiment", [] {}, SDemonImage::kRunning, SDemonImage::kReady,
       "No experiment is loaded."},
      {"experiment not ready",
       [&] {
         experiment.programText = {"time tp"};
         demon.SetExperiment(&experiment);  // tp and RepTime without values
       },
       // The refusal names what stands in the way.
       SDemonImage::kRunning, SDemonImage::kReady, "The experiment is not ready to run: "},
      {"stopped",
       [&] {
         MakeReady();
         demon.SetState(SDemonImage::kStopped);
       },
       SDemonImage::kTuning, SDemonImage::kStopped, "reset it before a start"},
      {"no configuration",
       [&] {
         MakeReady();
         spec.UnloadConfiguration();
       },
       SDemonImage::kRunning, SDemonImage::kReady, "No configuration is loaded."},
      {"no queue", [] {}, SDemonImage::kQueueStarting, SDemonImage::kReady, "No queue is loaded."},
      {"a device without its library",
       [&] {
         const std::string nolib = WriteConfiguration(
             "nolib",
             "[spectrometer]\ndevices = A PB\n[A]\nDeviceDLL = TEST\nprops = 2\n"
             "[PB]\nDeviceDLL = PBLASTER\n[interfaces]\nspinapi = /nonexistent/libspinapi.so\n",
             "[general]\nname = p\nMinRepTime = 1 us\nMaxRepTime = 1 s\n");
         spec.LoadConfiguration(nolib, "nolib.cfg");
         MakeReady();
       },
       SDemonImage::kTuning, SDemonImage::kReady,
       "Spectrometer is not ready to run: device 'PB' needs /nonexistent/libspinapi.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    demon.ResetChanged();
    log.Clear();
    EXPECT_FALSE(demon.SetState(c.request));
    EXPECT_EQ(demon.GetState(), c.kept);
    EXPECT_FALSE(demon.HasThread());
    // Below error level: stop on error must not end a run that goes on.
    EXPECT_THAT(log.Texts(mlNotice), Contains(HasSubstr(c.logged)));
    EXPECT_THAT(MarkedItems(), Contains(SDemonImage::kItemState));
    if (c.kept == SDemonImage::kStopped) demon.SetState(SDemonImage::kReady);
    spec.LoadConfiguration(dir, "demon.cfg");
  }
}

TEST_F(DemonTest, StartWithoutARunLoopSaysSoAndStaysReady) {
  MakeReady();
  demon.hasLoop = false;
  demon.ResetChanged();
  EXPECT_FALSE(demon.SetState(SDemonImage::kRunning));
  EXPECT_EQ(demon.GetState(), SDemonImage::kReady);
  EXPECT_THAT(log.Texts(mlError), Contains("The run loop is not available."));
  EXPECT_THAT(MarkedItems(), Contains(SDemonImage::kItemState));
}

// A start prepares its run (instruments looked at, old copies removed, the
// loop made) without the run-state lock: a client's state request is
// answered meanwhile, and what comes then decides whether the run starts.
TEST_F(DemonTest, AStartBeingPreparedHoldsNoStateRequest) {
  const struct {
    const char* name;
    int8_t meanwhile;  // the request that comes while the start is prepared
    bool started;
    int8_t state;
  } cases[] = {
      {"a stop ends it", SDemonImage::kStopped, false, SDemonImage::kStopped},
      {"Ready ends it", SDemonImage::kReady, false, SDemonImage::kReady},
      {"a second start adds nothing", SDemonImage::kRunning, true, SDemonImage::kRunning},
  };
  MakeReady();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::binary_semaphore preparing{0}, release{0};
    demon.makingLoop = [&] {
      preparing.release();
      release.acquire();
    };
    auto start =
        std::async(std::launch::async, [&] { return demon.SetState(SDemonImage::kRunning); });
    ASSERT_TRUE(preparing.try_acquire_for(std::chrono::seconds(30)));
    // A client's state request: the run-state lock and the whole image.
    auto answer = std::async(std::launch::async, [&] {
      STCPIPSerialBlock block(tcpInfoDemon);
      auto runState = demon.LockRunState();
      demon.Serialize(block, SDemon::kSerialWhole);
      return demon.GetState();
    });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answer.get(), SDemonImage::kReady);
    demon.SetState(c.meanwhile);
    release.release();
    ASSERT_EQ(start.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(start.get(), c.started);
    EXPECT_EQ(demon.GetState(), c.state);
    EXPECT_EQ(demon.IsIdle(), !c.started);
    // Back to Ready for the next case.
    demon.SetState(SDemonImage::kReady);
    ASSERT_TRUE(WaitUntilDone([&] { return demon.ThreadFinished.load(); }));
    demon.SetState(SDemonImage::kReady);
    ASSERT_EQ(demon.GetState(), SDemonImage::kReady);
  }
  demon.makingLoop = nullptr;
  EXPECT_TRUE(log.Texts(mlError).empty());
}

TEST_F(DemonTest, RunStopAndResetFollowTheStateTable) {
  MakeReady();
  demon.FinishRequest = true;
  EXPECT_TRUE(demon.SetState(SDemonImage::kRunning));
  EXPECT_EQ(demon.GetState(), SDemonImage::kRunning);
  EXPECT_FALSE(demon.FinishRequest);
  ASSERT_EQ(sent.blocks.size(), 1u);  // the cleared finish request, alone
  EXPECT_EQ(sent.blocks[0]->Code, tcpInfoDemon);
  const auto* finish = dynamic_cast<STCPIPSerialBlock*>(sent.blocks[0].get());
  ASSERT_TRUE(finish);
  EXPECT_EQ(ItemIds(*finish), std::vector<int>{SDemonImage::kItemFinishRequest});
  EXPECT_FALSE(demon.IsIdle());
  EXPECT_FALSE(demon.TuneMode);

  // Run again while running: only the state item goes out again.
  demon.ResetChanged();
  EXPECT_FALSE(demon.SetState(SDemonImage::kRunning));
  EXPECT_EQ(MarkedItems(), std::vector<int>{SDemonImage::kItemState});

  // Stop: 1 while the loop ends, then 0; from 0 a start is refused until a reset.
  EXPECT_TRUE(demon.SetState(SDemonImage::kStopped));
  EXPECT_EQ(demon.GetState(), SDemonImage::kStopping);
  ASSERT_TRUE(WaitUntilDone([&] { return demon.ThreadFinished.load(); }));
  demon.SetState(SDemonImage::kStopped);
  EXPECT_EQ(demon.GetState(), SDemonImage::kStopped);
  EXPECT_FALSE(demon.SetState(SDemonImage::kRunning));
  EXPECT_EQ(demon.GetState(), SDemonImage::kStopped);
  demon.SetState(SDemonImage::kReady);
  EXPECT_EQ(demon.GetState(), SDemonImage::kReady);
  EXPECT_TRUE(demon.SetState(SDemonImage::kRunning));

  // Terminate: 2 until the loop has ended, then the server's reset gives 3.
  EXPECT_TRUE(demon.SetState(SDemonImage::kResetting));
  EXPECT_EQ(demon.GetState(), SDemonImage::kResetting);
  ASSERT_TRUE(WaitUntilDone([&] { return demon.ThreadFinished.load(); }));
  demon.SetState(SDemonImage::kReady);
  EXPECT_EQ(demon.GetState(), SDemonImage::kReady);
}

TEST_F(DemonTest, PauseWaitsForTheLoopAndASecondPauseResumes) {
  MakeReady();
  ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
  LoopControl* loop = &demon.loop;
  loop->blocks.release();
  ASSERT_TRUE(WaitUntilDone([&] { return loop->acquired.load() == 1; }));

  EXPECT_FALSE(demon.SetState(SDemonImage::kPaused));
  EXPECT_EQ(demon.GetState(), SDemonImage::kRunning);  // nothing stored yet
  loop->blocks.release();
  ASSERT_TRUE(WaitUntilDone([&] { return demon.GetState() == SDemonImage::kPaused; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(loop->acquired.load(), 1);  // held at the pause point

  EXPECT_TRUE(demon.SetState(SDemonImage::kPaused));
  EXPECT_EQ(demon.GetState(), SDemonImage::kRunning);
  ASSERT_TRUE(WaitUntilDone([&] { return loop->acquired.load() == 2; }));

  // A stop reaches a paused loop too. The pause is asked for before the
  // block is let go, so that the loop cannot pass the pause point first.
  demon.SetState(SDemonImage::kPaused);
  loop->blocks.release();
  ASSERT_TRUE(WaitUntilDone([&] { return demon.GetState() == SDemonImage::kPaused; }));
  demon.SetState(SDemonImage::kStopped);
  ASSERT_TRUE(WaitUntilDone([&] { return demon.ThreadFinished.load(); }));
  EXPECT_EQ(loop->acquired.load(), 2);
}

TEST_F(DemonTest, TunePausesAndResumesToTuning) {
  MakeReady();
  ASSERT_TRUE(demon.SetState(SDemonImage::kTuning));
  EXPECT_EQ(demon.GetState(), SDemonImage::kTuning);
  EXPECT_TRUE(demon.TuneMode);
  demon.SetState(SDemonImage::kPaused);
  demon.loop.blocks.release();
  ASSERT_TRUE(WaitUntilDone([&] { return demon.GetState() == SDemonImage::kPaused; }));
  demon.SetState(SDemonImage::kPaused);
  EXPECT_EQ(demon.GetState(), SDemonImage::kTuning);
}

TEST_F(DemonTest, PauseWithNothingRunningStoresNothing) {
  demon.ResetChanged();
  EXPECT_FALSE(demon.SetState(SDemonImage::kPaused));
  EXPECT_EQ(demon.GetState(), SDemonImage::kReady);
  EXPECT_FALSE(demon.SetState(SDemonImage::kPaused));
  EXPECT_EQ(demon.GetState(), SDemonImage::kReady);
  EXPECT_THAT(MarkedItems(), Contains(SDemonImage::kItemState));
}

TEST_F(DemonTest, RunTimeStandsStillWhilePaused) {
  MakeReady();
  demon.SetTracesPerScan(4);  // as the loop sets it when it prepares the run
  const std::time_t t0 = DemonLocalNoon(2010, 5, 13);
  ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
  LoopControl* loop = &demon.loop;
  ASSERT_TRUE(WaitUntilDone([&] {
    auto lock = demon.LockRunState();
    return demon.StartTime == t0;
  }));
  auto progress = [&] {
    STCPIPSerialBlock block(tcpInfoDemon);
    demon.Serialize(block, SDemon::kSerialProgress);
    return demon.RunTime;
  };
  clock.Advance(10);
  EXPECT_EQ(progress(), 10);
  EXPECT_EQ(demon.ReportTime, t0 + 10);

  demon.SetState(SDemonImage::kPaused);
  loop->blocks.release();
  ASSERT_TRUE(WaitUntilDone([&] { return demon.GetState() == SDemonImage::kPaused; }));
  clock.Advance(20);
  EXPECT_EQ(progress(), 10);
  demon.SetState(SDemonImage::kPaused);  // resumes after 20 s
  clock.Advance(5);
  EXPECT_EQ(progress(), 15);

  {
    auto lock = demon.LockRunState();
    demon.PointsDone = 6;
  }
  progress();
  EXPECT_EQ(demon.PointsPlanned, 8);  // up to the end of the current scan
}

TEST_F(DemonTest, OptionsNameTheDateFolderAndSwitchingAutoSaveAllNumbersIt) {
  SRunnerOptions options;
  options.AutoSaveDir = (TestScratchDir() / "save").string();
  options.ProgramVersion = "4.1.0.7";
  options.ASCIIFileExt = "txt";
  options.DataFormat = 1;
  demon.ApplyOptions(options);
  EXPECT_EQ(demon.GetSaveFormat().FileExt, "txt");
  EXPECT_EQ(demon.GetSaveFormat().DataFormat, 1);
  const std::string folder = JoinPath(options.AutoSaveDir, "100513");
  EXPECT_EQ(demon.GetDateText(), "100513");
  EXPECT_EQ(demon.GetAutoSaveFolder(), folder);
  EXPECT_EQ(demon.ProgramVersion, "4.1.0.7");
  EXPECT_FALSE(fs::exists(folder));

  // A client's block switches AutoSaveAll on; the reply makes the folder.
  auto switchAutoSaveAll = [&](bool on) {
    STCPIPSerialBlock edit(tcpEditDemon);
    STCPIPSerialBlock::PackItems(edit, {IntItem(SDemonImage::kItemAutoSaveAll, on ? 1 : 0)});
    demon.Deserialize(edit);
    MarkedItems();
    demon.ResetChanged();
  };
  demon.AutoSaveNumber = 77;
  switchAutoSaveAll(true);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(demon.GetAutoSaveNumber(), 1);

  WriteFileBytes(fs::path(folder) / "qv100513001.exp", "x");
  WriteFileBytes(fs::path(folder) / "qv100513004.exp", "x");
  switchAutoSaveAll(false);
  EXPECT_EQ(demon.GetAutoSaveNumber(), 1);
  switchAutoSaveAll(true);
  EXPECT_EQ(demon.GetAutoSaveNumber(), 5);
}

// A killed program's 64 MiB temporary does not wait for the next save into
// the folder: applying the settings at start sweeps it, and finishes the
// commit a killed program left between its renames.
TEST_F(DemonTest, StartSweepsTheAutoSaveFolderOfWhatKilledProgramsLeft) {
  SRunnerOptions options;
  options.AutoSaveDir = TestScratchDir().string();
  const fs::path folder = JoinPath(options.AutoSaveDir, "100513");
  fs::create_directories(folder);
  const std::string suffix = Suffix(GonePid(), 2);
  const fs::path stale = folder / ("qv100513003.exp" + suffix);
  const fs::path header = folder / "qv100513004.exp", data = folder / "qv100513004.d01";
  WriteFileBytes(stale, "killed while written");
  WriteFileBytes(header.string() + suffix, "header");
  WriteFileBytes(data.string() + suffix, "data");
  WriteFileBytes(header.string() + suffix + ".commit",
                 "morvask-commit 2\nN qv100513004.exp " + Id(header.string() + suffix) +
                     "\nF qv100513004.d01 " + Id(data.string() + suffix) + "\nend\n");
  demon.ApplyOptions(options);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(ReadFileBytes(header), "header");
  EXPECT_EQ(ReadFileBytes(data), "data");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

// What another process left (a killed run's only copies) stays; what this
// runner's earlier runs left as temporary goes once a numbered copy of the
// same run was saved. A run whose numbered copy was not saved keeps its
// copies, named in the log of the start that keeps them, and only then.
TEST_F(DemonTest, RunStartRemovesOnlyItsOwnTemporaryFiles) {
  SRunnerOptions options;
  options.AutoSaveDir = TestScratchDir().string();
  demon.ApplyOptions(options);
  const fs::path folder = demon.GetAutoSaveFolder();
  fs::create_directories(folder);
  for (const char* name :
       {"tmp_qv100513001.exp", "tmp_qv100513001.d01", "tmp_qv100513002.d02", "qv100513001.exp",
        "tmp_qv100513005.exp", "tmp_qv100513005.d01", "tmp_qv100513006.exp", "tmp_qv100513006.d01",
        "tmp_qv100513007.exp", "tmp_qv100513007.d01"})
    WriteFileBytes(folder / name, "x");
  const auto note = [&](const char* base) {
    demon.NoteTemporaryFiles({(folder / (std::string(base) + ".exp")).string(),
                              (folder / (std::string(base) + ".d01")).string()});
  };
  // A run with a numbered copy, then two copies of a run without one.
  demon.BeginRunCopies();
  note("tmp_qv100513005");
  demon.NoteNumberedCopy();
  demon.BeginRunCopies();
  note("tmp_qv100513006");
  note("tmp_qv100513007");
  MakeReady();
  ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
  EXPECT_FALSE(fs::exists(folder / "tmp_qv100513005.exp"));
  EXPECT_FALSE(fs::exists(folder / "tmp_qv100513005.d01"));
  for (const char* name :
       {"tmp_qv100513001.exp", "tmp_qv100513001.d01", "tmp_qv100513002.d02", "qv100513001.exp",
        "tmp_qv100513006.exp", "tmp_qv100513006.d01", "tmp_qv100513007.exp", "tmp_qv100513007.d01"})
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  for (const char* kept : {"tmp_qv100513006.exp", "tmp_qv100513007.exp"})
    EXPECT_THAT(log.Texts(mlNotice), Contains("'" + (folder / kept).string() +
                                              "' is kept: no numbered copy of its run was saved."));
  const auto keptLines = [&] {
    const auto texts = log.Texts();
    return std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
      return t.find("is kept: no numbered copy") != std::string::npos;
    });
  };
  EXPECT_EQ(keptLines(), 2);
  // The next start does not name them again: they are the lab's now.
  demon.SetState(SDemonImage::kStopped);
  ASSERT_TRUE(WaitUntilDone([&] { return demon.IsIdle(); }));
  demon.SetState(SDemonImage::kReady);
  ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
  EXPECT_EQ(keptLines(), 2);
  EXPECT_TRUE(fs::exists(folder / "tmp_qv100513006.exp"));
}

TEST_F(DemonTest, PreparingCreatesTheProgramsVariables) {
  experiment.programText = {"time tp", "signal a", "detect 'a'"};
  SAxis* transient = experiment.expAxes.GetAxis(kAxisSignal, true);
  transient->CreateVariable("old", SObject::otVariable);  // a signal the program lost
  transient->CreateVariable("a", SObject::otVariable);
  demon.SetExperiment(&experiment);
  EXPECT_EQ(experiment.compiled, 1);
  EXPECT_TRUE(demon.GetChangedBits() & SVirtualDemon::kChangedPrepared);

  SAxis* params = experiment.expAxes.GetAxis(kAxisP, false);
  ASSERT_TRUE(params);
  const SVariable* tp = params->FindVariable("tp");
  const SVariable* repTime = params->FindVariable("RepTime");
  ASSERT_TRUE(tp && repTime);
  EXPECT_EQ(tp->GetObjectType(), SObject::otParameter);
  EXPECT_EQ(tp->GetDeviceIndex(), SVariable::kPplDevice);
  EXPECT_EQ(tp->GetParamIndex(), SSpectrometer::kTimeProp);
  EXPECT_EQ(repTime->GetDeviceIndex(), -2);
  EXPECT_EQ(repTime->GetParamIndex(), -5);
  EXPECT_EQ(repTime->GetUnit(), "s");

  ASSERT_EQ(transient->VariableCount(), 1u);
  EXPECT_EQ(transient->GetVariable(0)->GetName(), "a");
  EXPECT_EQ(experiment.expAxes.GetAxis(kAxisSignal, false), transient);

  // Preparing again makes no second copy.
  demon.PrepareExperiment(&experiment);
  EXPECT_EQ(params->VariableCount(), 2u);
  EXPECT_EQ(transient->VariableCount(), 1u);
}

TEST_F(DemonTest, PreparingReportsUnboundAndBadVariablesAndReadiness) {
  MakeReady();
  EXPECT_EQ(experiment.errorText, "");
  SAxis* params = experiment.expAxes.GetAxis(kAxisP, false);
  SVariable* v = params->CreateVariable("v", SObject::otParameter);
  v->SetSource("Nothing@Nowhere");
  v->SetDefinitionText("1");
  demon.PrepareExperiment(&experiment);
  EXPECT_THAT(experiment.errorText, HasSubstr("Exp: 'v' assignement failed.\n"));
  EXPECT_EQ(experiment.state, 0);

  params->RemoveVariable(v);
  params->FindVariable("RepTime")->SetDefinitionText("2 s");  // above MaxRepTime
  demon.PrepareExperiment(&experiment);
  EXPECT_THAT(experiment.errorText, HasSubstr("Exp: 'RepTime' validation failed.\n"));
  EXPECT_EQ(experiment.state, 0);
  EXPECT_FALSE(demon.SetState(SDemonImage::kRunning));

  // A Setup value out of the device's range.
  params->FindVariable("RepTime")->SetDefinitionText("1 ms");
  SAxis* setup = experiment.setupAxes.GetAt(0);
  SVariable* p1 = setup->CreateVariable("P1", SObject::otParameter);
  p1->SetSource("P1@A");
  p1->SetDefinitionText("20 V");
  demon.PrepareExperiment(&experiment);
  EXPECT_THAT(experiment.errorText, HasSubstr("Setup: 'P1' validation failed.\n"));
  p1->SetDefinitionText("5 V");
  demon.PrepareExperiment(&experiment);
  EXPECT_EQ(experiment.errorText, "");
  EXPECT_EQ(experiment.state, 1);
}

TEST_F(DemonTest, ProgramArgumentOnASweepAxisIsUsedAndKeepsDwellTimeRounds) {
  experiment.programText = {"time tp", "signal a", "detect 'a'"};
  SAxis* sweep = experiment.expAxes.GetAxis(kAxisX, true);
  sweep->SetPointCount(4);
  SVariable* tp = sweep->CreateVariable("tp", SObject::otParameter);
  tp->SetDefinitionText("9.4 ns step 3 ns");
  spec.keepDwellTime = 1;
  spec.dwellTime = 2e-9L;
  demon.SetExperiment(&experiment);

  EXPECT_EQ(experiment.expAxes.GetAxis(kAxisP, false)->FindVariable("tp"), nullptr);
  EXPECT_EQ(tp->GetDeviceIndex(), SVariable::kPplDevice);
  const double expected[] = {10e-9, 12e-9, 16e-9, 18e-9};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(tp->GetValueAt(i), expected[i], 1e-15) << i;

  spec.keepDwellTime = 0;
  demon.PrepareExperiment(&experiment);
  EXPECT_NEAR(tp->GetValueAt(0), 9.4e-9, 1e-15);
}

// A field sweep reads its signals at each point: a signal the user moved
// onto the sweep axis stays there, bound, and no unbound copy of it is made
// on the transient (which made the experiment unready).
TEST_F(DemonTest, ASignalOnASweepAxisIsReadThereAndNotMadeAgain) {
  experiment.programText = {"time tp", "signal a"};
  SAxis* sweep = experiment.expAxes.GetAxis(kAxisX, true);
  sweep->SetPointCount(4);
  SVariable* a = sweep->CreateVariable("a", SObject::otVariable);
  a->SetSource("P0@A");
  demon.SetExperiment(&experiment);
  experiment.expAxes.GetAxis(kAxisP, false)->FindVariable("tp")->SetDefinitionText("100 ns");
  experiment.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime")->SetDefinitionText("1 ms");
  demon.PrepareExperiment(&experiment);
  EXPECT_EQ(experiment.state, 1) << experiment.errorText;
  EXPECT_EQ(experiment.expAxes.FindVariable("a"), a);
  EXPECT_TRUE(a->IsBound());
  const SAxis* transient = experiment.expAxes.GetAxis(kAxisSignal, false);
  EXPECT_TRUE(transient == nullptr || transient->FindVariable("a") == nullptr);
}

TEST_F(DemonTest, ArgumentNameTakenByAnotherKindIsLogged) {
  experiment.programText = {"time tp"};
  SAxis* params = experiment.expAxes.GetAxis(kAxisP, true);
  params->CreateVariable("tp", SObject::otVariable);
  demon.SetExperiment(&experiment);
  EXPECT_THAT(log.Texts(mlError), Contains("Attempt to create variables with the same names."));
  EXPECT_EQ(params->FindVariable("tp")->GetDeviceIndex(), SVariable::kPplDevice);
}

TEST_F(DemonTest, DestroyingARunningRunnerEndsItsThread) {
  MakeReady();
  auto runner = std::make_unique<TestDemon>(&compiler, nullptr, clock.Function());
  runner->SetSpectrometer(&spec);
  runner->SetExperiment(&experiment);
  ASSERT_TRUE(runner->SetState(SDemonImage::kRunning));
  runner->SetState(SDemonImage::kPaused);
  runner->loop.blocks.release();
  ASSERT_TRUE(WaitUntilDone([&] { return runner->GetState() == SDemonImage::kPaused; }));
  runner.reset();  // must not hang on the paused loop
}

}  // namespace
