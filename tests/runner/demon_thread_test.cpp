// The run loop end to end on the dummy spectrometer of the examples.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <pwd.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/axis.h"
#include "core/condition.h"
#include "core/data_stream.h"
#include "core/info_field.h"
#include "core/parameter.h"
#include "core/tcpip_serial_block.h"
#include "core/units.h"
#include "core/variable.h"
#include "d01_values.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "experiment/experiment_files.h"
#include "framework/dummy_device.h"
#include "framework/interface.h"
#include "runner/block_sender.h"
#include "runner/demon.h"
#include "runner/demon_thread.h"
#include "runner/job_list.h"
#include "runner/spectrometer.h"
#include "tdms_reader.h"
#include "test_support.h"

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

class LoopBlocks : public SBlockSender {
public:
  void Send(std::unique_ptr<SDataBlock> block) override {
    if (onSend) onSend(*block);
    std::lock_guard lock(mutex_);
    blocks.push_back(std::move(block));
  }
  // Called in the sending thread, before the block is kept.
  std::function<void(const SDataBlock&)> onSend;
  // Code and, for tcpGeneralInfo, the text of every block sent.
  std::vector<std::pair<int, std::string>> Summary() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<int, std::string>> out;
    for (const auto& b : blocks) {
      std::string text;
      if (b->Code == tcpGeneralInfo) {
        auto* s = dynamic_cast<STCPIPSerialBlock*>(b.get());
        SItemList items;
        if (s) STCPIPSerialBlock::UnpackItems(*s, items);
        for (const auto& item : items)
          if (item.Id == 1) text = item.GetText();
      }
      out.emplace_back(b->Code, text);
    }
    return out;
  }
  std::vector<std::unique_ptr<SDataBlock>> blocks;

private:
  std::mutex mutex_;
};

// Arm delays the loop asked for, without sleeping.
struct SleepLog {
  std::mutex mutex;
  std::vector<std::chrono::microseconds> sleeps;
  std::vector<std::chrono::microseconds> Taken() {
    std::lock_guard lock(mutex);
    return sleeps;
  }
};

// The loop, then a look at what it left behind, still in the runner's thread
// (before the thread's own last step).
class LoopThenLook : public SRunLoop {
public:
  LoopThenLook(std::unique_ptr<SRunLoop> loop, std::function<void(SRunThread&)> look)
      : loop_(std::move(loop)), look_(std::move(look)) {}
  void Execute(SRunThread& thread) override {
    loop_->Execute(thread);
    look_(thread);
  }

private:
  std::unique_ptr<SRunLoop> loop_;
  std::function<void(SRunThread&)> look_;
};

class LoopDemon : public SDemon {
public:
  using SDemon::SDemon;
  ~LoopDemon() override { EndThread(); }
  SleepLog* sleepLog = nullptr;
  // When set, the loop's sleeps and its warm-up clock.
  SDemonThread::SSleeper sleeper;
  SDemonThread::SClock clock;
  std::function<void(SRunThread&)> afterLoop;

protected:
  std::unique_ptr<SRunLoop> NewRunLoop(bool tune) override {
    SDemonThread::SSleeper sleeps = sleeper;
    if (!sleeps && sleepLog)
      sleeps = [log = sleepLog](std::chrono::microseconds t, std::stop_token) {
        std::lock_guard lock(log->mutex);
        log->sleeps.push_back(t);
      };
    auto loop = std::make_unique<SDemonThread>(*this, tune, sleeps, clock);
    if (!afterLoop) return loop;
    return std::make_unique<LoopThenLook>(std::move(loop), afterLoop);
  }
};

template <class F>
bool WaitFor(F&& done, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class RunLoopTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = TestScratchDir();
    spec.LoadConfiguration(ExampleFile("dummy.cfg").parent_path().string(), "dummy.cfg");
    ASSERT_TRUE(spec.IsReadyToRun());
    // The dummy devices answer at once.
    for (int32_t i = 1; i < spec.GetDeviceCount(); ++i)
      spec.GetDevice(i)->GetProperty(SDummyDevice::kDelay)->SetValue(0.0);
    compiler.SetWorkDir(dir.string());
    demon.SetSpectrometer(&spec);
    options.AutoSaveDir = (dir / "save").string();
    options.ExpFinishSaveCopy = false;
    demon.ApplyOptions(options);
    demon.sleepLog = &sleeps;
  }
  void TearDown() override {
    demon.SetState(SDemonImage::kStopped);
    WaitFor([&] { return demon.IsIdle(); });
    fs::remove_all(dir);
  }

  // T of tPoints, X of xPoints holding the dummy's start delay, scans on P.
  void MakeExperiment(int32_t tPoints = 64, int32_t xPoints = 4, int32_t scans = 1) {
    experiment.programText = {"signal a", "detect 'a'"};
    experiment.compiled = 0;
    experiment.expAxes.GetAxis(kAxisT, true)->SetPointCount(tPoints);
    SAxis* x = experiment.expAxes.GetAxis(kAxisX, true);
    x->SetPointCount(xPoints);
    SVariable* delay = x->CreateVariable("delay", SObject::otParameter);
    delay->SetSource("StartDelay@Dummy");
    delay->SetDefinitionText("0 ns step 1 ns");
    experiment.expAxes.GetAxis(kAxisP, true)->SetRepeats(scans);
    demon.SetExperiment(&experiment);
    SAxis* params = experiment.expAxes.GetAxis(kAxisP, false);
    params->FindVariable("RepTime")->SetDefinitionText("1 ms");
    experiment.expAxes.GetAxis(kAxisSignal, false)->FindVariable("a")->SetSource("Re@Digitizer");
    demon.PrepareExperiment(&experiment);
    ASSERT_EQ(experiment.state, 1) << experiment.errorText;
  }

  // A queue job's experiment: T of 8 points, one scan.
  std::unique_ptr<SJob> MakeJob(const std::string& name) {
    auto job = std::make_unique<SJob>();
    job->experiment = std::make_unique<SExperiment>();
    SExperiment& e = *job->experiment;
    e.name = name;
    e.programText = {"signal a", "detect 'a'"};
    e.compiled = 0;
    e.expAxes.GetAxis(kAxisT, true)->SetPointCount(8);
    e.expAxes.GetAxis(kAxisP, true)->SetRepeats(1);
    demon.PrepareExperiment(&e);
    e.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime")->SetDefinitionText("1 ms");
    e.expAxes.GetAxis(kAxisSignal, false)->FindVariable("a")->SetSource("Re@Digitizer");
    demon.PrepareExperiment(&e);
    EXPECT_EQ(e.state, 1) << e.errorText;
    return job;
  }

  // Starts a run and waits for its thread to end; the server timer's reset
  // then brings the state back.
  void RunToEnd(int8_t request = SDemonImage::kRunning) {
    ASSERT_TRUE(demon.SetState(request));
    ASSERT_TRUE(WaitFor([&] { return demon.ThreadFinished.load(); }));
    demon.SetState(SDemonImage::kReady);
  }

  // Where the log says a failed run's data went; empty when it says nothing.
  std::string KeptCopy() {
    const std::string head = "The run ended on an error; its data are kept in '";
    for (const std::string& t : log.Texts())
      if (t.rfind(head, 0) == 0 && t.size() > head.size() + 2)
        return t.substr(head.size(), t.size() - head.size() - 2);
    return {};
  }

  bool Logged(const std::string& text) {
    for (const std::string& t : log.Texts())
      if (t.find(text) != std::string::npos) return true;
    return false;
  }

  // The text of the queue's end (tcpGeneralInfo code 7); empty when none came.
  std::string QueueEndLine() {
    std::string line;
    for (const auto& b : sent.blocks) {
      if (b->Code != tcpGeneralInfo) continue;
      auto* s = dynamic_cast<STCPIPSerialBlock*>(b.get());
      int32_t code = -1;
      std::string text;
      if (s && s->ReadIntAndText(0, code, 1, text) && code == 7) line = text;
    }
    return line;
  }

  CaptureLog log;
  fs::path dir;
  SSpectrometer spec;
  SCompiler compiler;
  LoopBlocks sent;
  SleepLog sleeps;
  SRunnerOptions options;
  SExperiment experiment;
  // The runner's wall clock when set (before the run starts); the system's otherwise.
  std::function<std::chrono::system_clock::time_point()> wallClock;
  LoopDemon demon{&compiler, &sent,
                  [this] { return wallClock ? wallClock() : std::chrono::system_clock::now(); }};
};

// The end copy records the run's own times: its finish after its start and
// the time between them as its total, as the run's stream records them.
TEST_F(RunLoopTest, TheEndCopyRecordsTheTimesOfTheRun) {
  // A clock that moves on a second each time the runner reads it.
  std::atomic<int64_t> reads{0};
  wallClock = [&reads] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1781222400 + reads++));
  };
  MakeExperiment();
  demon.AutoSaveAll = true;
  demon.AutoSaveNumber.store(1);
  RunToEnd();
  std::vector<fs::path> headers;
  for (const auto& f : fs::recursive_directory_iterator(dir / "save"))
    if (f.path().extension() == ".exp") headers.push_back(f.path());
  ASSERT_EQ(headers.size(), 1u) << ::testing::PrintToString(log.Texts());
  int64_t start = 0, finish = 0, total = -1;
  ASSERT_TRUE(ParseHeaderTime(HeaderValue(headers[0], "starttime"), start));
  ASSERT_TRUE(ParseHeaderTime(HeaderValue(headers[0], "finishtime"), finish));
  ASSERT_TRUE(ParseRunDuration(HeaderValue(headers[0], "totaltime"), total));
  EXPECT_GT(finish, start);
  EXPECT_EQ(total, finish - start);
  EXPECT_EQ(experiment.startTime, start);
  EXPECT_EQ(experiment.finishTime, finish);
  EXPECT_EQ(experiment.totalTime, total);
}

// A periodic copy records the moment it covers up to: the end of the last
// scan it holds, later with every copy, its total the time since the start;
// the end copy's finish comes after the last of them.
TEST_F(RunLoopTest, APeriodicCopyRecordsTheMomentItCoversUpTo) {
  // A clock that moves on a second each time the runner reads it.
  std::atomic<int64_t> reads{0};
  wallClock = [&reads] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1781222400 + reads++));
  };
  MakeExperiment(8, 2, 3);
  demon.AutoSave = true;
  demon.AutoSavePeriod = 0;  // a copy at every scan end
  demon.AutoSaveAll = true;
  RunToEnd();
  std::vector<fs::path> copies, ends;
  for (const fs::path& header : FilesOf(dir / "save", ".exp"))
    (header.filename().string().rfind(options.TempPrefix, 0) == 0 ? copies : ends)
        .push_back(header);
  std::sort(copies.begin(), copies.end());
  ASSERT_EQ(copies.size(), 3u) << ::testing::PrintToString(log.Texts());
  ASSERT_EQ(ends.size(), 1u);
  int64_t start = 0, previous = 0;
  ASSERT_TRUE(ParseHeaderTime(HeaderValue(ends[0], "starttime"), start));
  previous = start;
  for (const fs::path& copy : copies) {
    SCOPED_TRACE(copy.string());
    int64_t from = 0, finish = 0, total = -1;
    ASSERT_TRUE(ParseHeaderTime(HeaderValue(copy, "starttime"), from));
    ASSERT_TRUE(ParseHeaderTime(HeaderValue(copy, "finishtime"), finish));
    ASSERT_TRUE(ParseRunDuration(HeaderValue(copy, "totaltime"), total));
    EXPECT_EQ(from, start);
    EXPECT_GT(finish, previous);
    EXPECT_EQ(total, finish - start);
    previous = finish;
  }
  int64_t end = 0;
  ASSERT_TRUE(ParseHeaderTime(HeaderValue(ends[0], "finishtime"), end));
  EXPECT_GT(end, previous);
}

TEST_F(RunLoopTest, RunEndToEndSavesTheDataFile) {
  MakeExperiment();
  demon.AutoSaveAll = true;
  demon.AutoSaveNumber.store(1);
  RunToEnd();
  EXPECT_EQ(demon.GetState(), SDemonImage::kReady);
  EXPECT_TRUE(Logged("Experiment started!"));
  const auto texts = log.Texts();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    return std::regex_match(t, std::regex("Experiment is finished\\. Duration: [0-9]+ s\\."));
  }));
  // The final experiment, then the end message.
  const auto summary = sent.Summary();
  auto final = std::find_if(summary.begin(), summary.end(),
                            [](const auto& s) { return s.first == tcpFinalTPLEXPfile; });
  ASSERT_NE(final, summary.end());
  auto info =
      std::find_if(final, summary.end(), [](const auto& s) { return s.first == tcpGeneralInfo; });
  ASSERT_NE(info, summary.end());
  EXPECT_EQ(info->second, "Experiment execution is finished.");

  // One data set of 64 x 4, one scan, saved as the numbered copy.
  ASSERT_EQ(experiment.GetStreams().size(), 1u);
  EXPECT_EQ(experiment.GetStream(0)->GetScans(), 1u);
  std::vector<fs::path> data;
  for (const auto& f : fs::recursive_directory_iterator(dir / "save"))
    if (f.path().extension() == ".d01") data.push_back(f.path());
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(fs::file_size(data[0]), 2080u);
  std::ifstream in(data[0], std::ios::binary);
  int32_t words[8] = {};
  in.read(reinterpret_cast<char*>(words), sizeof words);
  EXPECT_EQ(std::vector<int32_t>(words + 2, words + 8),
            (std::vector<int32_t>{2, 64, 4, 1, 1, 256}));
  EXPECT_EQ(demon.AutoSaveNumber.load(), 2);
  EXPECT_EQ(spec.GetSpectrometerState(), SSpectrometer::kStateReady);
}

// A run that ends by itself is no stop: devices return to idle with the
// session stop lowered (a raised one fails what they send on the way), and
// the state steps to Resetting for the server's tick.
TEST_F(RunLoopTest, ARunThatEndsByItselfReturnsTheDevicesWithoutAStop) {
  MakeExperiment(8, 2);
  std::atomic<bool> looked{false}, stopRaised{true}, terminateRequested{true};
  std::atomic<int> stateAfter{-1}, digitizerState{-1};
  demon.afterLoop = [&](SRunThread& thread) {
    stopRaised.store(SSessionStop::Raised());
    terminateRequested.store(thread.IsTerminateRequested());
    stateAfter.store(demon.GetState());
    digitizerState.store(spec.GetDevice(spec.FindDeviceIndex("Digitizer"))->GetState());
    looked.store(true);
  };
  RunToEnd();
  ASSERT_TRUE(looked.load());
  EXPECT_FALSE(stopRaised.load());
  EXPECT_FALSE(terminateRequested.load());
  EXPECT_EQ(stateAfter.load(), SDemonImage::kResetting);
  EXPECT_EQ(digitizerState.load(), SDeviceImage::kStateIdle);
  EXPECT_EQ(demon.GetState(), SDemonImage::kReady);
  EXPECT_FALSE(Logged("Experiment terminated!"));
}

// A client that starts again when it hears that the run or the queue
// finished has its start kept while the end settles and run as soon as the
// runner is ready, never taken for asking for the run under way (which only
// sends the state again). The server's tick that completes the reset raises
// no session stop either. A stop in between drops the kept start.
TEST_F(RunLoopTest, AStartOnTheNewsOfTheEndRunsOnceTheRunnerIsReady) {
  struct Case {
    int8_t first;
    bool stopBetween;
  };
  for (const Case c : {Case{SDemonImage::kRunning, false}, Case{SDemonImage::kQueueStarting, false},
                       Case{SDemonImage::kRunning, true}}) {
    SCOPED_TRACE(static_cast<int>(c.first) * 10 + (c.stopBetween ? 1 : 0));
    MakeExperiment(8, 2);
    SJobList jobs;
    jobs.Append(MakeJob("E1"));
    jobs.SetNameTemplate((dir / "q").string());
    demon.SetJobList(&jobs);
    log.Clear();
    std::atomic<int> stateAtNews{-1};
    std::atomic<bool> answered{false}, startAccepted{true}, stopRaised{true},
        terminateRequested{true};
    sent.onSend = [&](const SDataBlock& block) {
      const auto* info = dynamic_cast<const STCPIPSerialBlock*>(&block);
      SItemList items;
      if (block.Code != tcpGeneralInfo || !info) return;
      STCPIPSerialBlock::UnpackItems(*info, items);
      int32_t code = 0;
      if (items.empty() || !items[0].GetInt(code) || (code != 4 && code != 7)) return;
      if (answered.exchange(true)) return;
      stateAtNews.store(demon.GetState());
      startAccepted.store(demon.SetState(SDemonImage::kRunning));
      demon.SetState(SDemonImage::kReady);  // the server's tick
    };
    std::atomic<bool> looked{false};
    demon.afterLoop = [&](SRunThread& thread) {
      if (looked.exchange(true)) return;
      stopRaised.store(SSessionStop::Raised());
      terminateRequested.store(thread.IsTerminateRequested());
    };
    ASSERT_TRUE(demon.SetState(c.first));
    ASSERT_TRUE(WaitFor([&] { return demon.ThreadFinished.load(); }));
    if (c.stopBetween) demon.SetState(SDemonImage::kStopped);
    // The tick that finds the runner ready starts the kept run.
    const bool started = demon.SetState(SDemonImage::kReady);
    EXPECT_EQ(stateAtNews.load(), SDemonImage::kResetting);
    EXPECT_FALSE(startAccepted.load());
    EXPECT_FALSE(Logged("Start refused.")) << ::testing::PrintToString(log.Texts());
    EXPECT_TRUE(Logged("The start waits for the reset of the last run."));
    EXPECT_FALSE(stopRaised.load());
    EXPECT_FALSE(terminateRequested.load());
    if (c.stopBetween) {
      EXPECT_EQ(demon.GetState(), SDemonImage::kReady);
    } else {
      EXPECT_TRUE(started);
      ASSERT_TRUE(WaitFor([&] { return demon.ThreadFinished.load(); }));
      demon.SetState(SDemonImage::kReady);
      EXPECT_EQ(demon.GetState(), SDemonImage::kReady);
    }
    sent.onSend = nullptr;
    demon.afterLoop = nullptr;
    const auto texts = log.Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Experiment started!"), c.stopBetween ? 1 : 2);
    demon.SetJobList(nullptr);
  }
}

TEST_F(RunLoopTest, PackingLimitsTheTracesPerBlockAndCountsPulseCalls) {
  struct Case {
    int32_t packAxis;
    int32_t maxSeqPerShot;
    double tracesPerBlock;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 1}, {100, 0, 4}, {100, 2, 2}, {3, 0, 1}}) {
    SCOPED_TRACE(c.packAxis * 100 + c.maxSeqPerShot);
    experiment.packAxis = c.packAxis;
    experiment.maxSeqPerShot = c.maxSeqPerShot;
    MakeExperiment(16, 4);
    RunToEnd();
    EXPECT_EQ(experiment.runEstimate[0], c.tracesPerBlock);
    // One detect per sequence, every sequence of the block built.
    EXPECT_EQ(experiment.runEstimate[1], c.tracesPerBlock);
    EXPECT_EQ(experiment.GetStream(0)->GetScans(), 1u);
    log.Clear();
  }
}

TEST_F(RunLoopTest, ErrorsOfTheLoopStopTheRun) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"binding without a property",
       [&] {
         MakeExperiment(8, 2);
         experiment.expAxes.GetAxis(kAxisSignal, false)
             ->FindVariable("a")
             ->Bind(spec.FindDeviceIndex("Digitizer"), 99);
       },
       "Loop service code: Can not create SDataIndex"},
      {"too many dimensions",
       [&] {
         for (uint32_t kind : {kAxisY, kAxisZ, kAxisS, kAxisS})
           experiment.expAxes.GetAxis(kind, true)->SetPointCount(2);
         experiment.packAxis = 1000;
         MakeExperiment(8, 2);
       },
       "Number of dimensions exceed maximum for acquisition system. Contact developers."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
    ASSERT_TRUE(WaitFor([&] { return demon.ThreadFinished.load(); }));
    EXPECT_TRUE(Logged(c.logged));
    EXPECT_TRUE(Logged("Experiment terminated!"));
    EXPECT_TRUE(Logged("Idle state"));
    EXPECT_EQ(demon.GetState(), SDemonImage::kStopping);
    demon.SetState(SDemonImage::kStopped);
    EXPECT_EQ(demon.GetState(), SDemonImage::kStopped);
    demon.SetState(SDemonImage::kReady);
    log.Clear();
  }
}

// "bos" opens every sequence once in each of its states, one after another,
// and the program starts after the last of them.
TEST_F(RunLoopTest, BeginOfSequenceRunsEveryStateAndMovesTheProgramOn) {
  SPulseCommand& bos = spec.commands.emplace_back("bos");
  for (uint32_t states : {3u, 2u}) {
    SPattern& pattern = bos.patterns.emplace_back("s" + std::to_string(states));
    SVirtChannel& channel = pattern.channels.emplace_back();
    channel.mode = vcUp;
    channel.length = 20e-9L;
    channel.path = "1@" + pattern.name + "@bos";
    pattern.SetStateCount(states);
    pattern.defaultState = 1;
  }
  spec.ResolveChannels();
  MakeExperiment(8, 1);
  RunToEnd();
  std::vector<std::string> applied;
  for (const std::string& t : log.Texts())
    if (t.rfind("bos,", 0) == 0 || t.rfind("detect,", 0) == 0) applied.push_back(t);
  // The second pattern has no third state: it keeps its default there, and
  // a state it lacks would have stopped the run.
  ASSERT_GE(applied.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(applied.begin(), applied.begin() + 4),
            (std::vector<std::string>{"bos, (3) 20ns, at 0ns", "bos, (3) 20ns, at 20ns",
                                      "bos, (3) 20ns, at 40ns", "detect, (0) 0ns, at 60ns"}));
  EXPECT_FALSE(Logged("does not exist in command"));
  EXPECT_EQ(experiment.GetStream(0)->GetScans(), 1u);
}

// Held-back scans (a store delay, or warm-up mode 1) are acquired on top of
// the scans asked for: only stored scans count.
TEST_F(RunLoopTest, HeldBackScansComeOnTopOfTheStoredOnes) {
  struct Case {
    const char* what;
    int32_t storeDelay, warmUpScans, scans, acquired;
  };
  const std::vector<Case> cases = {
      {"store delay 3, 5 scans", 3, 0, 5, 8},
      {"warm-up of 2 scans, 3 scans", 0, 2, 3, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeExperiment(8, 2, c.scans);
    experiment.warmUp = c.warmUpScans > 0 ? 1 : 0;
    experiment.warmUpScans = c.warmUpScans;
    demon.StoreDelay = c.storeDelay;
    RunToEnd();
    EXPECT_EQ(experiment.GetStream(0)->GetScans(), static_cast<uint32_t>(c.scans));
    EXPECT_EQ(experiment.expAxes.GetAxis(kAxisP, false)->GetRepeatsDone(), c.scans);
    EXPECT_EQ(demon.PointsDone, c.acquired * 2);  // two traces a scan
    EXPECT_EQ(demon.StoreDelay, 0);
  }
}

TEST_F(RunLoopTest, ArmDelaySleepsAfterEachArm) {
  // The example waits out its repetition time in software: only arm sleeps here.
  spec.softSyncRepTime = 0;
  for (double delay : {0.5, -1.0}) {
    options.ArmDelay = delay;
    demon.ApplyOptions(options);
    MakeExperiment(8, 3);
    {
      std::lock_guard lock(sleeps.mutex);
      sleeps.sleeps.clear();
    }
    RunToEnd();
    const auto taken = sleeps.Taken();
    if (delay < 0) {
      EXPECT_TRUE(taken.empty());
    } else {
      EXPECT_EQ(taken.size(), 3u);  // one block per point
      for (auto t : taken) EXPECT_EQ(t, std::chrono::milliseconds(500));
    }
  }
}

TEST_F(RunLoopTest, FinishRequestEndsAfterTheScanAndSaves) {
  MakeExperiment(8, 2, 1000);
  demon.AutoSaveAll = true;
  options.ArmDelay = 0.002;
  demon.ApplyOptions(options);
  demon.sleepLog = nullptr;  // real sleeps: the run lasts
  ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
  ASSERT_TRUE(WaitFor([&] {
    auto lock = demon.LockRunState();
    return demon.PointsDone >= 4;
  }));
  {
    auto lock = demon.LockRunState();
    demon.FinishRequest = true;
  }
  ASSERT_TRUE(WaitFor([&] { return demon.ThreadFinished.load(); }));
  const uint32_t scans = experiment.GetStream(0)->GetScans();
  EXPECT_GE(scans, 2u);
  EXPECT_LT(scans, 1000u);
  EXPECT_TRUE(Logged("is saved."));
  EXPECT_FALSE(Logged("Experiment terminated!"));
}

TEST_F(RunLoopTest, TuneStoresAndSavesNothing) {
  MakeExperiment(8, 2);
  demon.AutoSaveAll = true;
  ASSERT_TRUE(demon.SetState(SDemonImage::kTuning));
  EXPECT_EQ(demon.GetState(), SDemonImage::kTuning);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  demon.SetState(SDemonImage::kResetting);
  ASSERT_TRUE(WaitFor([&] { return demon.ThreadFinished.load(); }));
  EXPECT_TRUE(Logged("Experiment terminated!"));
  EXPECT_TRUE(Logged("Idle state"));
  EXPECT_EQ(experiment.GetStream(0)->GetScans(), 0u);
  EXPECT_FALSE(Logged("is saved."));
  EXPECT_FALSE(fs::exists(dir / "save") && !fs::is_empty(dir / "save"));
  for (const auto& s : sent.Summary()) EXPECT_NE(s.first, tcpFinalTPLEXPfile);
}

TEST_F(RunLoopTest, TerminateReachesAWaitingLoopQuickly) {
  // The digitizer never answers: the loop waits on it.
  MakeExperiment(8, 2, 3);
  spec.SetValue(spec.FindDeviceIndex("Digitizer"), SDummyDevice::kNoResponce, 3, 0);
  ASSERT_EQ(spec.WaitDevices(60000), SCounterEvent::kWaitSignalled);
  options.DemonWaitTime = 0.2;  // its reports show the loop waiting
  demon.ApplyOptions(options);
  ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
  // The wait on the digitizer never ends by itself: the stop has to reach it,
  // and the devices are let go without their 5 s termination wait.
  ASSERT_TRUE(WaitFor([&] { return Logged("Waiting"); }));
  demon.SetState(SDemonImage::kStopped);
  ASSERT_TRUE(WaitFor([&] { return Logged("Experiment terminated!"); }));
  EXPECT_FALSE(Logged("Not all devices terminated"));
  ASSERT_TRUE(WaitFor([&] { return demon.ThreadFinished.load(); }));
  EXPECT_TRUE(Logged("Idle state"));
}

TEST_F(RunLoopTest, PauseHoldsTheLoopUntilResumed) {
  MakeExperiment(8, 2, 1000);
  options.ArmDelay = 0.001;
  demon.ApplyOptions(options);
  demon.sleepLog = nullptr;
  ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
  demon.SetState(SDemonImage::kPaused);
  ASSERT_TRUE(WaitFor([&] { return demon.GetState() == SDemonImage::kPaused; }));
  int32_t done = 0;
  {
    auto lock = demon.LockRunState();
    done = demon.PointsDone;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    auto lock = demon.LockRunState();
    EXPECT_EQ(demon.PointsDone, done);
  }
  demon.SetState(SDemonImage::kPaused);  // again: resume
  EXPECT_EQ(demon.GetState(), SDemonImage::kRunning);
  ASSERT_TRUE(WaitFor([&] {
    auto lock = demon.LockRunState();
    return demon.PointsDone > done;
  }));
}

TEST_F(RunLoopTest, DeviceErrorStopsTheRunAndKeepsTheData) {
  MakeExperiment(8, 2, 1000);
  demon.AutoSave = true;
  options.ArmDelay = 0.001;
  demon.ApplyOptions(options);
  demon.sleepLog = nullptr;
  ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
  ASSERT_TRUE(WaitFor([&] { return experiment.GetStream(0)->GetScans() >= 2; }));
  // The digitizer crashes from now on.
  spec.GetDevice(spec.FindDeviceIndex("Digitizer"))
      ->GetProperty(SDummyDevice::kCrash)
      ->SetListIndex(1);
  ASSERT_TRUE(WaitFor([&] { return demon.ThreadFinished.load(); }));
  EXPECT_TRUE(Logged("Loop service code: Device error. Digitizer: Simulated crash."));
  EXPECT_EQ(demon.GetState(), SDemonImage::kStopping);
  EXPECT_GE(experiment.GetStream(0)->GetScans(), 2u);
  EXPECT_TRUE(Logged("is saved."));

  // The copy is kept under the backup prefix, which the next start does not
  // clean away, and the log says where.
  const std::string kept = KeptCopy();
  ASSERT_FALSE(kept.empty());
  // Shown at the default report level, which hides warnings.
  const auto notices = log.Texts(mlNotice);
  EXPECT_TRUE(std::any_of(notices.begin(), notices.end(), [&](const std::string& t) {
    return t.find("its data are kept in '" + kept + "'") != std::string::npos;
  }));
  EXPECT_EQ(fs::path(kept).filename().string().rfind(options.BackupPrefix + demon.GetDateText(), 0),
            0u)
      << kept;
  spec.GetDevice(spec.FindDeviceIndex("Digitizer"))
      ->GetProperty(SDummyDevice::kCrash)
      ->SetListIndex(0);
  demon.SetState(SDemonImage::kReady);
  ASSERT_TRUE(WaitFor([&] { return demon.GetState() == SDemonImage::kReady; }));
  {
    SExperimentLock lock(experiment);
    experiment.expAxes.GetAxis(kAxisP, false)->SetRepeats(1);
  }
  demon.PrepareExperiment(&experiment);
  RunToEnd();
  EXPECT_TRUE(Logged("Experiment is finished."));
  ASSERT_TRUE(fs::exists(kept));
  CaptureLog loading;
  auto copy = SExperiment::LoadExperiment(kept, "d01", {}, true);
  ASSERT_EQ(copy->GetStreams().size(), 1u);
  EXPECT_TRUE(copy->GetStream(0)->IsDataValid());
  EXPECT_TRUE(loading.messages.empty());
}

TEST_F(RunLoopTest, AQueueJobThatFailsIsKeptToo) {
  MakeExperiment();
  SJobList jobs;
  auto failing = MakeJob("E1");
  failing->experiment->expAxes.GetAxis(kAxisP, false)->SetRepeats(1000);
  SExperiment& first = *failing->experiment;
  jobs.Append(std::move(failing));
  jobs.Append(MakeJob("E2"));
  jobs.SetNameTemplate((dir / "q").string());
  demon.SetJobList(&jobs);
  options.ArmDelay = 0.001;
  demon.ApplyOptions(options);
  demon.sleepLog = nullptr;
  ASSERT_TRUE(demon.SetState(SDemonImage::kQueueStarting));
  ASSERT_TRUE(WaitFor([&] { return first.GetStream(0) && first.GetStream(0)->GetScans() >= 1; }));
  spec.GetDevice(spec.FindDeviceIndex("Digitizer"))
      ->GetProperty(SDummyDevice::kCrash)
      ->SetListIndex(1);
  ASSERT_TRUE(WaitFor([&] { return demon.ThreadFinished.load(); }));
  EXPECT_TRUE(Logged("Loop service code: Device error."));
  EXPECT_FALSE(Logged("Run 2."));
  EXPECT_FALSE(fs::exists(dir / "q001.exp"));
  const std::string kept = KeptCopy();
  ASSERT_FALSE(kept.empty());
  ASSERT_TRUE(fs::exists(kept));
  auto copy = SExperiment::LoadExperiment(kept, "d01", {}, true);
  EXPECT_EQ(std::string(copy->GetName()), "E1");
  ASSERT_EQ(copy->GetStreams().size(), 1u);
  EXPECT_TRUE(copy->GetStream(0)->IsDataValid());
}

TEST_F(RunLoopTest, StructuralEditsWaitForTheEndOfTheRun) {
  MakeExperiment(8, 2, 1000);
  options.ArmDelay = 0.001;
  demon.ApplyOptions(options);
  demon.sleepLog = nullptr;
  ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
  ASSERT_TRUE(WaitFor([&] { return experiment.IsRunning(); }));
  STCPIPSerialBlock block(tcpEditTPLEXPfile);
  {
    SExperiment other;
    other.expAxes.GetAxis(kAxisY, true)->SetPointCount(3);
    SExperimentLock lock(other);
    other.MarkAllChanged();
    other.Serialize(block, 0);
  }
  const uint32_t result = experiment.Deserialize(block);
  EXPECT_TRUE(result & kChangeFailed);
  EXPECT_TRUE(Logged("The experiment is running: sidExpAxis is not changed."));
  {
    SExperimentLock lock(experiment);
    EXPECT_EQ(experiment.expAxes.FindKind(kAxisY), experiment.expAxes.Count());
  }
  demon.SetState(SDemonImage::kStopped);
  ASSERT_TRUE(WaitFor([&] { return demon.ThreadFinished.load(); }));
  EXPECT_FALSE(experiment.IsRunning());
}

}  // namespace

namespace {

TEST_F(RunLoopTest, DecisionBypassesThePoint) {
  SAxis* x = experiment.expAxes.GetAxis(kAxisX, true);
  x->CreateVariable("check", SObject::otDecision)->SetSource("Field@Field");
  MakeExperiment(8, 2);
  auto* decision = dynamic_cast<SDecision*>(x->FindVariable("check"));
  ASSERT_TRUE(decision);
  // The field (3.48 kG) is never above 1 MG: every read asks for a repeat.
  decision->SetConditionType(SCondition::csBiggerThan);
  decision->SetThreshold(false, 1e6);
  decision->SetDecisionIfTrue(SCondition::dtAccept);
  decision->SetDecisionIfFalse(SCondition::dtRepeat);
  decision->SetDefinitionText(decision->GetDefinitionText());
  demon.PrepareExperiment(&experiment);
  ASSERT_EQ(experiment.decisionStreams.size(), 1u);
  RunToEnd();
  EXPECT_TRUE(Logged("Point bypass activated."));
  EXPECT_FALSE(Logged("Loop service code"));
}

TEST_F(RunLoopTest, QueueRunsEveryJobAndSavesUnderTheTemplate) {
  MakeExperiment();
  SJobList jobs;
  jobs.Append(MakeJob("E1"));
  jobs.Append(MakeJob("E2"));
  jobs.SetNameTemplate((dir / "q").string());
  demon.SetJobList(&jobs);
  // Left on from a single run, Infinite Scans does not hold a queue job.
  demon.InfiniteScans = true;
  RunToEnd(SDemonImage::kQueueStarting);

  std::vector<std::string> runs;
  for (const std::string& t : log.Texts())
    if (t.rfind("Run ", 0) == 0) runs.push_back(t);
  EXPECT_EQ(runs, (std::vector<std::string>{"Run 1. Experiment E1.", "Run 2. Experiment E2."}));
  EXPECT_TRUE(fs::exists(dir / "q001.exp"));
  EXPECT_TRUE(fs::exists(dir / "q002.exp"));
  EXPECT_TRUE(Logged("Experiment '" + (dir / "q002.exp").string() + "' is saved."));
  EXPECT_EQ(demon.GetExperiment(), &experiment);

  // The end of the queue: code 7 with its text, then the current experiment.
  int32_t code = -1;
  std::string text;
  int lastCode = 0;
  for (const auto& b : sent.blocks) {
    lastCode = b->Code;
    if (b->Code != tcpGeneralInfo) continue;
    auto* s = dynamic_cast<STCPIPSerialBlock*>(b.get());
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->ReadIntAndText(0, code, 1, text));
  }
  EXPECT_EQ(code, 7);
  EXPECT_EQ(text, "Queue execution is finished. 2 runs ran, 0 refused.");
  EXPECT_EQ(lastCode, tcpInfoTPLEXPfile);
}

// Terminate ends the queue: no later job is prepared or run.
TEST_F(RunLoopTest, TerminateDuringAJobEndsTheQueue) {
  MakeExperiment();
  SJobList jobs;
  jobs.Append(MakeJob("E1"));
  jobs.Append(MakeJob("E2"));
  jobs.SetNameTemplate((dir / "q").string());
  demon.SetJobList(&jobs);
  // The digitizer never answers: job 1 waits on it.
  spec.SetValue(spec.FindDeviceIndex("Digitizer"), SDummyDevice::kNoResponce, 3, 0);
  ASSERT_EQ(spec.WaitDevices(60000), SCounterEvent::kWaitSignalled);
  ASSERT_TRUE(demon.SetState(SDemonImage::kQueueStarting));
  ASSERT_TRUE(WaitFor([&] { return Logged("Run 1. Experiment E1."); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  demon.SetState(SDemonImage::kStopped);
  ASSERT_TRUE(WaitFor([&] { return demon.ThreadFinished.load(); }));
  EXPECT_TRUE(Logged("Idle state"));
  EXPECT_FALSE(Logged("Run 2."));
  EXPECT_FALSE(Logged("is saved."));
  EXPECT_FALSE(fs::exists(dir / "q001.exp"));
}

}  // namespace

namespace {

// The values of set k of a data file, as doubles.
std::vector<double> DataFileValues(const fs::path& d01, size_t set) {
  const std::string bytes = ReadFileBytes(d01);
  if (bytes.size() < 8) return {};
  auto word = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  const uint32_t count = word(0);
  const uint32_t format = word(4);
  size_t offset = 8 + 24 * size_t{count};
  for (size_t i = 0; i < set; ++i) offset += size_t{word(8 + 24 * i + 20)} * (format == 1 ? 4 : 8);
  std::vector<double> values;
  for (uint32_t i = 0; i < word(8 + 24 * set + 20); ++i) {
    double x = 0;
    if (format == 1) {
      float f;
      std::memcpy(&f, bytes.data() + offset + 4 * i, 4);
      x = f;
    } else {
      std::memcpy(&x, bytes.data() + offset + 8 * i, 8);
    }
    values.push_back(x);
  }
  return values;
}

}  // namespace

// The RAW stream of a run, read back by an independent TDMS reader, holds
// every scan of every set exactly once; averaged over the scans it is the
// run's data file; it ends with the devices and the times.
TEST_F(RunLoopTest, TheStreamReassemblesToTheDataFileOfTheRun) {
  struct Case {
    const char* what;
    int32_t x, y, z;
    uint32_t streamAxis;
    uint8_t tformat;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"3 scans along the scan axis", 4, 1, 1, kAxisP, SDataStream::kDouble, {"Re", "Im"}},
      {"a 4-D set along X", 4, 3, 2, kAxisX, SDataStream::kDouble, {"Re", "Im"}},
      {"two sets of one name", 2, 1, 1, kAxisP, SDataStream::kDouble, {"Re", "Re"}},
      {"integer format", 2, 2, 1, kAxisP, SDataStream::kInt32, {"Re", "Im"}},
  };
  constexpr int32_t kScans = 3;
  constexpr int32_t kT = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "save");
    SExperiment e;
    e.programText = {"signal a, b", "detect 'a', 'b'"};
    e.compiled = 0;
    e.tformat = c.tformat;
    e.expAxes.GetAxis(kAxisT, true)->SetPointCount(kT);
    SAxis* x = e.expAxes.GetAxis(kAxisX, true);
    x->SetPointCount(c.x);
    SVariable* delay = x->CreateVariable("delay", SObject::otParameter);
    delay->SetSource("StartDelay@Dummy");
    delay->SetDefinitionText("0 ns step 1 ns");
    if (c.y > 1) e.expAxes.GetAxis(kAxisY, true)->SetPointCount(c.y);
    if (c.z > 1) e.expAxes.GetAxis(kAxisZ, true)->SetPointCount(c.z);
    e.expAxes.GetAxis(kAxisP, true)->SetRepeats(kScans);
    e.streamAxis = static_cast<int32_t>(c.streamAxis);
    e.streamType = 1;  // the RAW file
    demon.SetExperiment(&e);
    e.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime")->SetDefinitionText("1 ms");
    SAxis* signal = e.expAxes.GetAxis(kAxisSignal, false);
    signal->FindVariable("a")->SetSource("Re@Digitizer");
    signal->FindVariable("b")->SetSource("Im@Digitizer");
    e.expAxes.dataSetNames = c.names;
    demon.PrepareExperiment(&e);
    ASSERT_EQ(e.state, 1) << e.errorText;
    ASSERT_EQ(e.GetStreams().size(), 2u);
    demon.AutoSaveAll = true;
    // Whole numbers that rounding keeps apart from zero.
    SDevice* digitizer = spec.GetDevice(spec.FindDeviceIndex("Digitizer"));
    digitizer->DefineConfigKey("DataStyle", c.tformat == SDataStream::kInt32 ? "Rand" : "Signal",
                               "");
    RunToEnd();
    demon.SetExperiment(&experiment);
    ASSERT_FALSE(Logged("Loop service code")) << ::testing::PrintToString(log.Texts());

    const auto raw = FilesOf(dir / "save", ".d02");
    const auto data = FilesOf(dir / "save", ".d01");
    ASSERT_EQ(raw.size(), 1u);
    ASSERT_EQ(data.size(), 1u);
    const tdms_test::TdmsFile stream = tdms_test::ReadTdms(ReadFileBytes(raw[0]));
    ASSERT_EQ(stream.error, "");
    const std::vector<std::string> channels = {"/'streams'/'" + c.names[0] + "'",
                                               c.names[0] == c.names[1]
                                                   ? "/'streams'/'" + c.names[1] + "_2'"
                                                   : "/'streams'/'" + c.names[1] + "'"};
    for (size_t k = 0; k < 2; ++k) {
      const std::vector<double> saved = DataFileValues(data[0], k);
      const size_t total = static_cast<size_t>(kT) * c.x * c.y * c.z;
      ASSERT_EQ(saved.size(), total);
      ASSERT_EQ(stream.data.count(channels[k]), 1u) << channels[k];
      const std::vector<double>& streamed = stream.data.at(channels[k]);
      ASSERT_EQ(streamed.size(), total * kScans) << channels[k];
      size_t wrong = 0, nonzero = 0;
      for (size_t i = 0; i < total; ++i) {
        double sum = 0;
        for (int32_t scan = 0; scan < kScans; ++scan) sum += streamed[i + total * scan];
        const double mean = sum / kScans;
        nonzero += saved[i] != 0.0;
        if (std::abs(mean - saved[i]) > 1e-5 * (1.0 + std::abs(saved[i]))) ++wrong;
      }
      EXPECT_EQ(wrong, 0u) << channels[k] << " of " << total;
      EXPECT_GT(nonzero, 0u) << channels[k];
    }
    // The closing segments: the devices, then the times of the run.
    ASSERT_GE(stream.segments.size(), 3u);
    const auto& devices = stream.segments[stream.segments.size() - 2].objects;
    ASSERT_FALSE(devices.empty());
    EXPECT_EQ(devices.front().path, "/'devices'");
    const auto& times = stream.segments.back().objects;
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(times.front().path, "/");
    bool finish = false;
    for (const auto& [name, value] : times.front().properties)
      finish = finish || name == "finishtime";
    EXPECT_TRUE(finish);
  }
}

namespace {

// The files of a folder (recursively) with their bytes.
std::map<std::string, std::string> FilesWithBytes(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& f : fs::recursive_directory_iterator(folder))
    if (f.is_regular_file()) files[f.path().string()] = ReadFileBytes(f.path().string());
  return files;
}

}  // namespace

// A process killed during a run leaves periodic copies and a stream under the
// numbers the next process starts from: they are the only copies of that run,
// so neither the next run's copies nor its start-up clean-up may touch them.
TEST_F(RunLoopTest, AKilledRunsFilesAreNeitherOverwrittenNorDeleted) {
  MakeExperiment(8, 2, 3);
  const fs::path folder = demon.GetAutoSaveFolder();
  const std::string date = demon.GetDateText();
  fs::create_directories(folder);
  const std::string temp = options.TempPrefix + date;
  const std::string backup = options.BackupPrefix + date;
  for (const std::string& name : {temp + "001.exp", temp + "001.d01", temp + "002.exp",
                                  temp + "002.d01", temp + "003.d01", backup + "001.d02"})
    WriteFileBytes((folder / name).string(), "killed run: " + name);
  const auto killed = FilesWithBytes(folder);

  demon.AutoSave = true;
  demon.AutoSavePeriod = 0;  // a copy at every scan end
  demon.AutoSaveAll = true;
  demon.RemoveAutoSaveFiles = true;
  RunToEnd();
  const auto afterFirst = FilesWithBytes(folder);
  // The first run's own copies: the killed run's numbers are passed over.
  std::vector<std::string> own;
  for (const auto& [path, bytes] : afterFirst)
    if (!killed.count(path) && fs::path(path).filename().string().rfind(temp, 0) == 0)
      own.push_back(fs::path(path).filename().string());
  ASSERT_FALSE(own.empty());
  for (const std::string& name : own) EXPECT_GE(name.substr(temp.size(), 3), "004") << name;

  RunToEnd();
  const auto afterSecond = FilesWithBytes(folder);
  for (const auto& [path, bytes] : killed) {
    ASSERT_TRUE(afterSecond.count(path)) << path << " was deleted";
    EXPECT_EQ(afterSecond.at(path), bytes) << path << " was overwritten";
  }
  // The second start removed what the first run left as temporary, only that.
  for (const std::string& name : own) EXPECT_FALSE(fs::exists(folder / name)) << name;
  // Both runs' numbered copies stay.
  int copies = 0;
  for (const auto& [path, bytes] : afterSecond)
    if (fs::path(path).filename().string().rfind(backup, 0) == 0 &&
        fs::path(path).extension() == ".exp")
      ++copies;
  EXPECT_EQ(copies, 2);
}

// A run whose numbered copy failed (its name cannot be written) keeps its
// periodic copies at the next start, which names them; once a run's
// numbered copy is saved, the next start removes that run's copies.
TEST_F(RunLoopTest, ARunWhoseNumberedCopyFailedKeepsItsCopies) {
  MakeExperiment(8, 2, 2);
  const fs::path folder = demon.GetAutoSaveFolder();
  const std::string temp = options.TempPrefix + demon.GetDateText();
  fs::create_directories(folder);
  // The numbered copies go into a folder that a file stands in for.
  options.BackupPrefix = "blocked/" + options.BackupPrefix;
  demon.ApplyOptions(options);
  WriteFileBytes((folder / "blocked").string(), "not a folder");
  demon.AutoSave = true;
  demon.AutoSavePeriod = 0;  // a copy at every scan end
  demon.AutoSaveAll = true;
  demon.RemoveAutoSaveFiles = true;
  RunToEnd();
  ASSERT_TRUE(Logged("was not saved."));
  const auto copiesOf = [&](const std::map<std::string, std::string>& files) {
    std::vector<fs::path> found;
    for (const auto& [path, bytes] : files)
      if (fs::path(path).filename().string().rfind(temp, 0) == 0 &&
          fs::path(path).extension() == ".exp")
        found.emplace_back(path);
    return found;
  };
  const std::vector<fs::path> first = copiesOf(FilesWithBytes(folder));
  ASSERT_EQ(first.size(), 2u);

  // The lab frees the folder; the next run keeps the first run's copies.
  fs::remove(folder / "blocked");
  RunToEnd();
  for (const fs::path& copy : first) {
    EXPECT_TRUE(fs::exists(copy)) << copy;
    EXPECT_TRUE(fs::exists(fs::path(copy).replace_extension(".d01"))) << copy;
    EXPECT_TRUE(Logged("'" + copy.string() + "' is kept: no numbered copy of its run was saved."))
        << copy;
  }
  const std::vector<fs::path> second = copiesOf(FilesWithBytes(folder));
  ASSERT_EQ(second.size(), 4u);

  // The second run's numbered copy was saved: a third start removes its
  // copies and still keeps the first run's.
  RunToEnd();
  for (const fs::path& copy : first) EXPECT_TRUE(fs::exists(copy)) << copy;
  std::size_t removed = 0;
  for (const fs::path& copy : second)
    if (std::find(first.begin(), first.end(), copy) == first.end())
      removed += fs::exists(copy) ? 0 : 1;
  EXPECT_EQ(removed, 2u);
}

namespace {

// What the pause in a copy's commit found: whether the experiment's locks
// were free while the copy waited for the disk.
struct SCommitLook {
  SVirtualDemon* demon = nullptr;
  SExperiment* experiment = nullptr;
  std::atomic<int> pauses{0};
  std::atomic<bool> taken{false};
  // Outlives the pause: where the locks are held, it waits for the loop.
  std::future<void> taker;
};
SCommitLook* gCommitLook = nullptr;

}  // namespace

// A periodic copy is committed (synced, renamed) with the experiment's locks
// let go: the tick and the requests that take the experiment do not wait for
// the disk, which takes the longer the more points the run has.
TEST_F(RunLoopTest, APeriodicCopyIsCommittedWithTheExperimentLetGo) {
  MakeExperiment(8, 2, 2);
  demon.AutoSave = true;
  demon.AutoSavePeriod = 0;  // a copy at every scan end
  SCommitLook look;
  look.demon = &demon;
  look.experiment = &experiment;
  gCommitLook = &look;
  SetCommitPauseForTest([](const std::string&) {
    SCommitLook& l = *gCommitLook;
    if (l.pauses++ > 0) return;
    l.taker = std::async(std::launch::async, [&l] {
      auto lock = l.demon->LockExperiment();
      SExperimentLock experimentLock(*l.experiment);
    });
    l.taken = l.taker.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  });
  ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
  const bool ended = WaitFor([&] { return demon.ThreadFinished.load(); }, 180);
  SetCommitPauseForTest(nullptr);
  if (look.taker.valid()) look.taker.wait();
  gCommitLook = nullptr;
  ASSERT_TRUE(ended);
  demon.SetState(SDemonImage::kReady);
  EXPECT_GE(look.pauses.load(), 1);
  EXPECT_TRUE(look.taken.load());
  EXPECT_TRUE(Logged("is saved."));
}

// Every name the day's folder may take before a random one planted by
// another user: a run of 40 scans keeps its stream, the copy of every scan
// end and its end copy in one folder of the lab's, said in one line.
TEST_F(RunLoopTest, WithEveryDayNamePlantedARunKeepsItsFilesInOneFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  experiment.streamType = 1;  // the RAW file
  MakeExperiment(8, 1, 40);
  const fs::path save = dir / "save";
  const std::string date = demon.GetDateText();
  const passwd* user = ::getpwuid(::geteuid());
  ASSERT_NE(user, nullptr);
  const std::string own = date + "-" + user->pw_name;
  std::set<std::string> planted = {date, own};
  for (int i = 2; i < 10; ++i) planted.insert(own + "-" + std::to_string(i));
  for (const std::string& name : planted) {
    fs::create_directories(save / name);
    ASSERT_EQ(::chown((save / name).c_str(), 65534, 65534), 0);
  }
  demon.AutoSave = true;
  demon.AutoSavePeriod = 0;  // a copy at every scan end
  demon.AutoSaveAll = true;
  RunToEnd();
  std::set<fs::path> folders;
  std::map<std::string, int> kinds;
  for (const std::string extension : {".exp", ".d01", ".d02"})
    for (const fs::path& file : FilesOf(save, extension)) {
      folders.insert(file.parent_path());
      ++kinds[extension];
    }
  ASSERT_EQ(folders.size(), 1u) << ::testing::PrintToString(folders);
  EXPECT_EQ(folders.begin()->parent_path(), save);
  EXPECT_FALSE(planted.contains(folders.begin()->filename().string()));
  EXPECT_EQ(kinds[".d02"], 1);
  EXPECT_GE(kinds[".exp"], 2);
  int lines = 0;
  for (const std::string& text : log.Texts())
    lines += text.find("is not used") != std::string::npos ? 1 : 0;
  EXPECT_EQ(lines, 1) << ::testing::PrintToString(log.Texts());
}

// The end of a run writes the runner's sample information into the
// experiment; a field the runner holds no value for keeps the experiment's.
TEST_F(RunLoopTest, TheRunKeepsTheExperimentsSampleInformation) {
  struct Case {
    const char* runnerSample;  // the runner's value of field "sample"
    const char* kept;          // the experiment's value after the run
  };
  MakeExperiment(8, 1, 1);
  // The runner keeps the values of defined fields only.
  options.SubjectInfo.options = {SInfoFieldOption::FromNameAndType("sample", kInfoText),
                                 SInfoFieldOption::FromNameAndType("solvent", kInfoText)};
  for (const Case c : {Case{nullptr, "abc"}, Case{"", "abc"}, Case{"xyz", "xyz"}}) {
    SCOPED_TRACE(c.runnerSample ? c.runnerSample : "no field");
    {
      SExperimentLock lock(experiment);
      experiment.sampleInfo = SInfoFields();
      SInfoField& field = experiment.sampleInfo.fields.emplace_back("sample", kInfoText);
      field.text = "abc";
    }
    options.SampleInfo = SInfoFields();
    if (c.runnerSample)
      options.SampleInfo.fields.emplace_back("sample", kInfoText).text = c.runnerSample;
    options.SampleInfo.fields.emplace_back("solvent", kInfoText).text = "toluene";
    demon.ApplyOptions(options);
    demon.AutoSaveAll = true;
    RunToEnd();
    SInfoFields kept;
    {
      SExperimentLock lock(experiment);
      kept = experiment.sampleInfo;
    }
    std::map<std::string, std::string> values;
    for (const SInfoField& f : kept.fields) values[f.name] = f.text;
    EXPECT_EQ(values["sample"], c.kept);
    EXPECT_EQ(values["solvent"], "toluene");
  }
  // What a save of the experiment after the run writes carries it.
  const fs::path saved = dir / "after.exp";
  const SSaveFormat format = demon.GetSaveFormat();  // the runner's lock before the experiment's
  {
    SExperimentLock lock(experiment);
    ASSERT_TRUE(experiment.SaveToFiles(saved.string(), format, true, "test", false));
  }
  EXPECT_NE(ReadFileBytes(saved.string()).find("xyz"), std::string::npos);
}

// Every copy a run writes (the periodic ones, the numbered one at its end)
// carries the sample information the runner held for that run, number
// fields included: not the experiment's own, nor the run before's.
TEST_F(RunLoopTest, EveryCopyCarriesItsOwnRunsSampleInformation) {
  MakeExperiment(8, 2, 2);
  {
    SExperimentLock lock(experiment);
    experiment.sampleInfo.fields.emplace_back("sample", kInfoText).text = "from the file";
  }
  options.SubjectInfo.options = {SInfoFieldOption::FromNameAndType("sample", kInfoText),
                                 SInfoFieldOption::FromNameAndType("concentration", kInfoNumber)};
  const fs::path folder = demon.GetAutoSaveFolder();
  std::map<std::string, std::string> before;
  for (const auto& [sample, concentration] :
       std::vector<std::pair<std::string, double>>{{"A-1", 0.25}, {"B-2", 7}, {"C-3", 999.9}}) {
    SCOPED_TRACE(sample);
    options.SampleInfo = SInfoFields();
    options.SampleInfo.fields.emplace_back("sample", kInfoText).text = sample;
    options.SampleInfo.fields.emplace_back("concentration", kInfoNumber).number = concentration;
    demon.ApplyOptions(options);
    {
      auto lock = demon.LockRunState();
      ASSERT_EQ(demon.SampleInfo.fields.size(), 2u);
      EXPECT_EQ(demon.SampleInfo.fields[1].number, concentration);
    }
    demon.AutoSave = true;
    demon.AutoSavePeriod = 0;  // a copy at every scan end
    demon.AutoSaveAll = true;
    demon.RemoveAutoSaveFiles = false;
    RunToEnd();
    const auto now = FilesWithBytes(folder);
    int copies = 0;
    for (const auto& [path, bytes] : now) {
      if (before.count(path) || fs::path(path).extension() != ".exp") continue;
      ++copies;
      EXPECT_THAT(bytes, HasSubstr("sample = " + sample + "\n")) << path;
      EXPECT_THAT(bytes, HasSubstr("concentration = " + FormatGeneral(concentration) + "\n"))
          << path;
    }
    EXPECT_GE(copies, 3);  // two periodic ones and the numbered one
    before = now;
  }
}

// A run refused before its first point (an instrument absent) and a save
// before any run measured nothing: no data set, in memory, in a copy or
// loaded back, holds a 0, whatever an earlier start left and whatever the
// data format.
TEST_F(RunLoopTest, NoPointNobodyMeasuredIsAZero) {
  struct Case {
    const char* what;
    uint8_t tformat;
    bool preparedEarlier;  // zeroed buffers, as an earlier start leaves them
    bool run;              // a start the instrument refuses; else no start at all
  };
  const Case cases[] = {
      {"refused, sets of an earlier start", SDataStream::kDouble, true, true},
      {"refused, sets never filled", SDataStream::kDouble, false, true},
      {"refused, whole numbers", SDataStream::kInt32, true, true},
      {"refused, whole numbers never filled", SDataStream::kInt32, false, true},
      {"refused, floats", SDataStream::kFloat, true, true},
      {"saved before any run", SDataStream::kDouble, false, false},
      {"saved before any run, whole numbers", SDataStream::kInt32, false, false},
  };
  SDevice* digitizer = spec.GetDevice(spec.FindDeviceIndex("Digitizer"));
  ASSERT_NE(digitizer, nullptr);
  MakeExperiment(8, 4, 1);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      SExperimentLock lock(experiment);
      experiment.SetDataFormat(c.tformat);
      experiment.FreeStreamMemory();
      if (c.preparedEarlier) experiment.PrepareStreams(2, 0, true);
    }
    if (c.run) {
      log.Clear();
      // In communication error the start is taken and the run's thread finds
      // the instrument still away.
      digitizer->SetState(SDeviceImage::kStateCommError);
      ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
      ASSERT_TRUE(WaitFor([&] { return demon.ThreadFinished.load(); }));
      EXPECT_TRUE(Logged("Spectrometer is not ready to run.")) << log.Texts().size();
      demon.SetState(SDemonImage::kReady);
      ASSERT_TRUE(WaitFor([&] { return demon.IsIdle(); }));
      digitizer->SetState(SDeviceImage::kStateIdle);
    }
    {
      // In memory: a set holds missing points or none.
      const SDataStream& set = *experiment.GetStream(0);
      const SDataStreamReadLock lock(set);
      const double* sum = set.DoubleBuffer(SDataStream::kSumBuffer);
      for (uint32_t i = 0; sum && i < set.total; ++i) ASSERT_TRUE(std::isnan(sum[i])) << i;
      const float* floats = set.FloatBuffer(SDataStream::kSumBuffer);
      for (uint32_t i = 0; floats && i < set.total; ++i) ASSERT_TRUE(std::isnan(floats[i])) << i;
      const int32_t* ints = set.IntBuffer(SDataStream::kSumBuffer);
      for (uint32_t i = 0; ints && i < set.total; ++i) ASSERT_EQ(ints[i], kMissingInt32) << i;
    }
    const fs::path saved = dir / ("unmeasured" + std::to_string(++round) + ".exp");
    const SSaveFormat format = demon.GetSaveFormat();
    {
      SExperimentLock lock(experiment);
      ASSERT_TRUE(experiment.SaveToFiles(saved.string(), format, true, "test", false));
    }
    const std::vector<double> values = D01Values(fs::path(saved).replace_extension(".d01"));
    ASSERT_EQ(values.size(), experiment.GetStream(0)->total);
    EXPECT_EQ(std::count_if(values.begin(), values.end(), [](double v) { return !std::isnan(v); }),
              0);
    // Loaded back, the copy still holds nothing measured (a whole-number set
    // its mark).
    auto copy = SExperiment::LoadExperiment(saved.string(), "d01", {}, true);
    ASSERT_NE(copy, nullptr);
    const SDataStream& set = *copy->GetStream(0);
    const SDataStreamReadLock lock(set);
    EXPECT_EQ(set.GetDataType(), c.tformat);
    const double* sum = set.DoubleBuffer(SDataStream::kSumBuffer);
    const float* floats = set.FloatBuffer(SDataStream::kSumBuffer);
    const int32_t* ints = set.IntBuffer(SDataStream::kSumBuffer);
    for (uint32_t i = 0; (sum || floats) && i < set.total; ++i)
      ASSERT_TRUE(std::isnan(sum ? sum[i] : floats[i])) << i;
    for (uint32_t i = 0; ints && i < set.total; ++i) ASSERT_EQ(ints[i], kMissingInt32) << i;
    std::vector<double> trace;
    const int32_t origin[4] = {0, 0, 0, 0};
    set.ExtractTrace(16, 0, origin, trace, true);
    EXPECT_TRUE(std::all_of(trace.begin(), trace.end(), [](double v) { return std::isnan(v); }));
  }
}

// A signal whose source the instrument cannot read at a point is refused when
// the experiment is prepared, with the reason; nothing stores 0 for it.
TEST_F(RunLoopTest, ASignalThatCannotBeReadIsRefusedWhenPrepared) {
  SDevice* dummy = spec.GetDevice(spec.FindDeviceIndex("Dummy"));
  ASSERT_NE(dummy, nullptr);
  int32_t writeOnly = -1;
  for (int32_t i = 0; i < dummy->GetPropCount() && writeOnly < 0; ++i)
    if (!(dummy->GetPropImage(i)->GetAccess() & SPropImage::kAccessRead)) writeOnly = i;
  if (writeOnly < 0) GTEST_SKIP() << "the example's Dummy has no write-only property";
  const std::string source = dummy->GetPropImage(writeOnly)->GetName() + "@Dummy";
  experiment.programText = {"signal a", "detect 'a'"};
  experiment.compiled = 0;
  experiment.expAxes.GetAxis(kAxisT, true)->SetPointCount(8);
  experiment.expAxes.GetAxis(kAxisP, true)->SetRepeats(1);
  demon.SetExperiment(&experiment);
  experiment.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime")->SetDefinitionText("1 ms");
  experiment.expAxes.GetAxis(kAxisSignal, false)->FindVariable("a")->SetSource(source);
  demon.PrepareExperiment(&experiment);
  EXPECT_NE(experiment.state, 1);
  EXPECT_THAT(experiment.errorText, HasSubstr("'a' assignement failed."));
  EXPECT_TRUE(Logged("Signal 'a': '" + source + "' cannot be read: it is write-only."));
  // A Run is refused with the reason, not only the name.
  EXPECT_FALSE(demon.SetState(SDemonImage::kRunning));
  EXPECT_TRUE(
      Logged("Start refused. The experiment is not ready to run: Exp: 'a' assignement "
             "failed. Exp: '" +
             source + "' cannot be read: it is write-only."));
}

// A run stopped in its first scan keeps what it measured; the points it
// never reached read as missing, not as a measured 0, with the scan buffer
// and without it, in a floating-point and in a whole-number set.
class StoppedRunTest : public RunLoopTest,
                       public ::testing::WithParamInterface<std::tuple<bool, uint8_t>> {};

TEST_P(StoppedRunTest, PointsItNeverMeasuredAreMissing) {
  const auto [buffering, tformat] = GetParam();
  options.DataBuffering = buffering;
  demon.ApplyOptions(options);
  MakeExperiment(8, 400, 1);
  {
    // 5 ms a point in the digitizer: the stop comes early in the scan.
    SExperimentLock lock(experiment);
    SVariable* wait =
        experiment.expAxes.GetAxis(kAxisX, false)->CreateVariable("wait", SObject::otParameter);
    wait->SetSource("Delay@Digitizer");
    wait->SetDefinitionText("5 ms step 1 us");
  }
  demon.PrepareExperiment(&experiment);
  ASSERT_EQ(experiment.state, 1) << experiment.errorText;
  {
    SExperimentLock lock(experiment);
    experiment.SetDataFormat(tformat);
  }
  ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
  ASSERT_TRUE(WaitFor([&] {
    auto lock = demon.LockRunState();
    return demon.PointsDone >= 16;
  }));
  demon.SetState(SDemonImage::kStopped);
  ASSERT_TRUE(WaitFor([&] { return demon.ThreadFinished.load(); }));
  const SDataStream& set = *experiment.GetStream(0);
  const SDataStreamReadLock lock(set);
  ASSERT_EQ(set.HasScanBuffer(), buffering);
  ASSERT_EQ(set.GetDataType(), tformat);
  const double* sum = set.DoubleBuffer(SDataStream::kSumBuffer);
  const int32_t* ints = set.IntBuffer(SDataStream::kSumBuffer);
  ASSERT_TRUE(sum || ints);
  ASSERT_EQ(set.total, 8u * 400u);
  const auto missingAt = [&](uint32_t i) {
    return sum ? std::isnan(sum[i]) : ints[i] == kMissingInt32;
  };
  // Along T, then X: a measured head, then nothing but missing points.
  uint32_t measured = 0;
  while (measured < set.total && !missingAt(measured)) ++measured;
  EXPECT_GE(measured, 16u);
  EXPECT_LT(measured, set.total);
  EXPECT_EQ(measured % 8, 0u);
  uint32_t missing = 0;
  for (uint32_t i = measured; i < set.total; ++i) missing += missingAt(i) ? 1 : 0;
  EXPECT_EQ(missing, set.total - measured);
}

INSTANTIATE_TEST_SUITE_P(ScanBuffer, StoppedRunTest,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(SDataStream::kDouble,
                                                              SDataStream::kInt32)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, uint8_t>>& p) {
                           return std::string(std::get<0>(p.param) ? "On" : "Off") +
                                  (std::get<1>(p.param) == SDataStream::kInt32 ? "WholeNumbers"
                                                                               : "");
                         });

// A Stop while a point's settings still settle (the dummy's Delay, which
// its instrument cannot cut short) leaves that point missing and counted as
// failed, never a measured 0: a trace read by the digitizer while another
// device settles, and a reading queued behind the settle on the same
// device, in a floating-point and in a whole-number set. The settle is cut
// short: the device never took the value.
struct SSettleCase {
  const char* name;
  const char* signal;  // on X when not read with the traces
  const char* settle;
  uint8_t format;
};

class StopInSettleTest : public RunLoopTest, public ::testing::WithParamInterface<SSettleCase> {};

TEST_P(StopInSettleTest, ThePointUnderWayIsMissingAndCounted) {
  const SSettleCase& c = GetParam();
  const int32_t tPoints = c.signal ? 1 : 8;
  {
    SExperimentLock lock(experiment);
    experiment.programText = c.signal ? std::vector<std::string>{"signal a"}
                                      : std::vector<std::string>{"signal a", "detect 'a'"};
    experiment.compiled = 0;
    experiment.expAxes.GetAxis(kAxisT, true)->SetPointCount(tPoints);
    SAxis* x = experiment.expAxes.GetAxis(kAxisX, true);
    x->SetPointCount(3);
    if (c.signal) x->CreateVariable("a", SObject::otVariable)->SetSource(c.signal);
    // The second point settles for 5 s, the third for 10 s, the first for none.
    SVariable* wait = x->CreateVariable("wait", SObject::otParameter);
    wait->SetSource(std::string(c.settle) + "@" + (c.signal ? "Field" : "Dummy"));
    wait->SetDefinitionText("0 s step 5 s");
    experiment.expAxes.GetAxis(kAxisP, true)->SetRepeats(1);
    // The RAW stream of the scans, which carries the stopped scan too.
    experiment.streamAxis = kAxisP;
    experiment.streamType = 1;
  }
  demon.AutoSaveAll = true;
  demon.SetExperiment(&experiment);
  {
    SExperimentLock lock(experiment);
    experiment.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime")->SetDefinitionText("1 ms");
    if (!c.signal)
      experiment.expAxes.GetAxis(kAxisSignal, false)->FindVariable("a")->SetSource("Re@Digitizer");
  }
  demon.PrepareExperiment(&experiment);
  ASSERT_EQ(experiment.state, 1) << experiment.errorText;
  {
    SExperimentLock lock(experiment);
    experiment.SetDataFormat(c.format);
  }
  SDevice* settling = spec.GetDevice(spec.FindDeviceIndex(c.signal ? "Field" : "Dummy"));
  ASSERT_NE(settling, nullptr);
  ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
  // A point is measured and the device settles.
  const auto* dummy = dynamic_cast<const SDummyDevice*>(settling);
  ASSERT_NE(dummy, nullptr);
  ASSERT_TRUE(WaitFor([&] {
    auto lock = demon.LockRunState();
    return demon.PointsDone >= 1 && dummy->IsSettling();
  }));
  demon.SetState(SDemonImage::kStopped);
  ASSERT_TRUE(WaitFor([&] { return demon.ThreadFinished.load(); }));
  EXPECT_EQ(settling->GetProperty(SDummyDevice::kDelay)->GetValue(), 0.0);
  ASSERT_FALSE(experiment.GetStreams().empty());
  const SDataStream& set = *experiment.GetStream(0);
  const SDataStreamReadLock lock(set);
  const double* sum = set.DoubleBuffer(SDataStream::kSumBuffer);
  const int32_t* ints = set.IntBuffer(SDataStream::kSumBuffer);
  ASSERT_TRUE(sum || ints);
  const auto points = static_cast<uint32_t>(tPoints);
  ASSERT_EQ(set.total, 3 * points);
  const auto missingAt = [&](uint32_t i) {
    return sum ? std::isnan(sum[i]) : ints[i] == kMissingInt32;
  };
  // A measured head of whole points (a setting applied after the faster
  // axes settles once its point is read), then only missing ones.
  uint32_t measured = 0;
  while (measured < set.total && !missingAt(measured)) ++measured;
  EXPECT_GE(measured, points);
  EXPECT_LT(measured, set.total);
  EXPECT_EQ(measured % points, 0u);
  for (uint32_t i = measured; i < set.total; ++i) EXPECT_TRUE(missingAt(i)) << i;
  // The point under way failed; the points after it the run never reached.
  EXPECT_TRUE(Logged("1 points lack 1 of 1 scans; they are stored as missing."))
      << ::testing::PrintToString(log.Texts());
  const uint32_t unreached = (set.total - measured) / points - 1;
  EXPECT_EQ(Logged("The run ended before " + std::to_string(unreached) + " points of its scan"),
            unreached > 0);
  // The run's numbered copy and its stream hold the same points.
  const auto raw = FilesOf(dir / "save", ".d02");
  const auto data = FilesOf(dir / "save", ".d01");
  ASSERT_EQ(raw.size(), 1u);
  ASSERT_EQ(data.size(), 1u);
  const std::vector<double> saved = DataFileValues(data[0], 0);
  const tdms_test::TdmsFile stream = tdms_test::ReadTdms(ReadFileBytes(raw[0]));
  ASSERT_EQ(stream.error, "");
  ASSERT_FALSE(stream.data.empty());
  const std::vector<double>& streamed = stream.data.begin()->second;
  ASSERT_EQ(saved.size(), set.total);
  ASSERT_EQ(streamed.size(), set.total);
  for (uint32_t i = 0; i < set.total; ++i) {
    EXPECT_EQ(std::isnan(saved[i]), i >= measured) << i;
    if (i < measured)
      EXPECT_NEAR(streamed[i], saved[i], 1e-5 * (1 + std::abs(saved[i]))) << i;
    else
      EXPECT_TRUE(std::isnan(streamed[i])) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settles, StopInSettleTest,
    ::testing::Values(SSettleCase{"Trace", nullptr, "Delay", SDataStream::kDouble},
                      SSettleCase{"TraceWholeNumbers", nullptr, "Delay", SDataStream::kInt32},
                      SSettleCase{"Reading", "Field@Field", "Delay", SDataStream::kDouble},
                      SSettleCase{"ReadingWholeNumbers", "Field@Field", "Delay",
                                  SDataStream::kInt32}),
    [](const ::testing::TestParamInfo<SSettleCase>& p) { return std::string(p.param.name); });

// A Pause that comes while a point waits (a settle, a reply that is late)
// is not taken during the wait; a Stop then ends the run, and the state is
// the stop's, never a pause nothing could end. The next Run runs whole.
struct SPauseInWaitCase {
  const char* name;
  bool settle;  // else the digitizer answers late
};

class PauseThenStopTest : public RunLoopTest,
                          public ::testing::WithParamInterface<SPauseInWaitCase> {};

TEST_P(PauseThenStopTest, TheStateIsTheStopsAndTheNextRunRunsWhole) {
  const SPauseInWaitCase& c = GetParam();
  SVariable* wait = nullptr;
  {
    SExperimentLock lock(experiment);
    experiment.programText = {"signal a", "detect 'a'"};
    experiment.compiled = 0;
    experiment.expAxes.GetAxis(kAxisT, true)->SetPointCount(8);
    SAxis* x = experiment.expAxes.GetAxis(kAxisX, true);
    x->SetPointCount(3);
    wait = x->CreateVariable("wait", SObject::otParameter);
    wait->SetSource("Delay@Dummy");
    wait->SetDefinitionText(c.settle ? "0 s step 5 s" : "0 s step 0 s");
    experiment.expAxes.GetAxis(kAxisP, true)->SetRepeats(2);
  }
  demon.SetExperiment(&experiment);
  {
    SExperimentLock lock(experiment);
    experiment.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime")->SetDefinitionText("1 ms");
    experiment.expAxes.GetAxis(kAxisSignal, false)->FindVariable("a")->SetSource("Re@Digitizer");
  }
  demon.PrepareExperiment(&experiment);
  ASSERT_EQ(experiment.state, 1) << experiment.errorText;
  SDevice* digitizer = spec.GetDevice(spec.FindDeviceIndex("Digitizer"));
  const auto* dummy =
      dynamic_cast<const SDummyDevice*>(spec.GetDevice(spec.FindDeviceIndex("Dummy")));
  ASSERT_NE(dummy, nullptr);
  if (!c.settle) {
    spec.SetValue(spec.FindDeviceIndex("Digitizer"), SDummyDevice::kNoResponce, 3, 0);
    ASSERT_EQ(spec.WaitDevices(60000), SCounterEvent::kWaitSignalled);
    options.DemonWaitTime = 0.2;  // its reports show the loop waiting
    demon.ApplyOptions(options);
  }
  ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
  ASSERT_TRUE(WaitFor([&] {
    if (!c.settle) return Logged("Waiting");
    auto lock = demon.LockRunState();
    return demon.PointsDone >= 1 && dummy->IsSettling();
  }));
  demon.SetState(SDemonImage::kPaused);
  demon.SetState(SDemonImage::kStopped);
  ASSERT_TRUE(WaitFor([&] { return demon.ThreadFinished.load(); }));
  EXPECT_EQ(demon.GetState(), SDemonImage::kStopping);
  demon.SetState(SDemonImage::kStopped);  // the server's tick
  EXPECT_EQ(demon.GetState(), SDemonImage::kStopped);
  demon.SetState(SDemonImage::kReady);
  ASSERT_EQ(demon.GetState(), SDemonImage::kReady);

  digitizer->GetProperty(SDummyDevice::kNoResponce)->SetListIndex(0);
  {
    SExperimentLock lock(experiment);
    wait->SetDefinitionText("0 s step 0 s");
  }
  demon.PrepareExperiment(&experiment);
  ASSERT_EQ(experiment.state, 1) << experiment.errorText;
  RunToEnd();
  EXPECT_EQ(demon.GetState(), SDemonImage::kReady);
  EXPECT_EQ(experiment.GetStream(0)->GetScans(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Waits, PauseThenStopTest,
                         ::testing::Values(SPauseInWaitCase{"Settle", true},
                                           SPauseInWaitCase{"LateReply", false}),
                         [](const ::testing::TestParamInfo<SPauseInWaitCase>& p) {
                           return std::string(p.param.name);
                         });

namespace {

// Holds the loop in the sleep of one chosen block (the wait for the
// repetition time after the arm) until a stop, or until let go.
class HeldSleep {
public:
  explicit HeldSleep(int holdAt) : holdAt_(holdAt) {}
  SDemonThread::SSleeper Sleeper() {
    return [this](std::chrono::microseconds, std::stop_token stop) {
      std::unique_lock lock(mutex_);
      if (calls_++ != holdAt_) return;
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, stop, [&] { return released_; });
    };
  }
  bool WaitHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  const int holdAt_;
  int calls_ = 0;
  bool held_ = false;
  bool released_ = false;
};

// The dummy digitizer's "Sinus" trace: the same in every scan and point.
double SinusAt(int i) { return std::sin(i * 0.03925) * 0.3; }

// A Stop or a signal while a point of a scan waits (the repetition wait, a
// reply that does not come): that point and the ones after it lack the scan
// they were cut from, every whole scan counts, a scan cut short counts for
// the points it measured, and one that measured nothing counts for none.
struct SStopCase {
  const char* name;
  int scan;   // from 1
  int point;  // of X, from 0
  bool lateReply;
  bool signal;  // the end a signal gives the run
};

class StopPointTest : public RunLoopTest, public ::testing::WithParamInterface<SStopCase> {};

TEST_P(StopPointTest, TheStoppedScanCountsForThePointsItMeasured) {
  const SStopCase& c = GetParam();
  constexpr int kT = 8, kX = 3;
  spec.softSyncRepTime = 0;  // one sleep a block: its arm delay
  options.ArmDelay = 0;
  options.DemonWaitTime = 0.2;  // its reports show the loop waiting
  demon.ApplyOptions(options);
  demon.AutoSaveAll = true;
  SDevice* digitizer = spec.GetDevice(spec.FindDeviceIndex("Digitizer"));
  ASSERT_NE(digitizer, nullptr);
  digitizer->DefineConfigKey("DataStyle", "Sinus", "");
  MakeExperiment(kT, kX, 5);
  HeldSleep hold((c.scan - 1) * kX + c.point);
  demon.sleeper = hold.Sleeper();
  ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
  ASSERT_TRUE(hold.WaitHeld());
  if (c.lateReply) {
    log.Clear();
    digitizer->GetProperty(SDummyDevice::kNoResponce)->SetListIndex(3);
    hold.Release();
    ASSERT_TRUE(WaitFor([&] { return Logged("for acquisition"); }));
  }
  if (c.signal)
    ASSERT_TRUE(demon.EndRun(std::chrono::seconds(60)));
  else
    demon.SetState(SDemonImage::kStopped);
  ASSERT_TRUE(WaitFor([&] { return demon.ThreadFinished.load(); }));
  digitizer->GetProperty(SDummyDevice::kNoResponce)->SetListIndex(0);

  const int stored = c.scan - 1 + (c.point > 0 ? 1 : 0);
  // The scans that measured X point x.
  const auto scansOf = [&](int x) { return c.scan - 1 + (x < c.point ? 1 : 0); };
  EXPECT_EQ(experiment.GetStream(0)->GetScans(), static_cast<uint32_t>(stored));
  const auto copies = FilesOf(dir / "save", ".d01");
  if (stored == 0) {
    EXPECT_TRUE(copies.empty());
    EXPECT_TRUE(Logged("No scan was stored; the run writes no copy of its data."));
    EXPECT_FALSE(Logged("points lack"));
  } else {
    ASSERT_EQ(copies.size(), 1u);
    const fs::path header = fs::path(copies[0]).replace_extension(".exp");
    EXPECT_EQ(HeaderValue(header, "scans"), "1");  // means
    const std::vector<double> values = DataFileValues(copies[0], 0);
    ASSERT_EQ(values.size(), static_cast<size_t>(kT * kX));
    for (int x = 0; x < kX; ++x)
      for (int t = 0; t < kT; ++t) {
        const double v = values[static_cast<size_t>(x * kT + t)];
        if (scansOf(x) == 0)
          EXPECT_TRUE(std::isnan(v)) << x << "," << t;
        else
          EXPECT_NEAR(v, SinusAt(t), 1e-6) << x << "," << t;
      }
    const int lacking = kX - c.point;
    if (c.point == 0) {
      EXPECT_EQ(HeaderValue(header, "pointscans"), "");
      EXPECT_FALSE(Logged("points lack"));
    } else {
      EXPECT_EQ(HeaderValue(header, "pointscans"),
                std::to_string(c.point * kT) + "-" + std::to_string(kX * kT - 1) + ":" +
                    std::to_string(stored - 1) + "/" + std::to_string(stored));
      // A first scan: the point under way failed, the rest were never reached.
      if (stored == 1) {
        EXPECT_TRUE(Logged("1 points lack 1 of 1 scans; they are stored as missing."))
            << ::testing::PrintToString(log.Texts());
        EXPECT_EQ(Logged("The run ended before " + std::to_string(lacking - 1) + " points"),
                  lacking > 1);
      } else {
        EXPECT_TRUE(Logged(std::to_string(lacking) + " points lack 1 of " + std::to_string(stored) +
                           " scans; each holds the mean or sum of the scans that measured it"))
            << ::testing::PrintToString(log.Texts());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopPointTest,
    ::testing::Values(SStopCase{"FirstScanMiddlePoint", 1, 1, false, false},
                      SStopCase{"FirstScanLastPoint", 1, 2, false, false},
                      SStopCase{"FirstScanLastPointLateReplySignal", 1, 2, true, true},
                      SStopCase{"FirstScanFirstPoint", 1, 0, false, true},
                      SStopCase{"LaterScanMiddlePointLateReply", 2, 1, true, false},
                      SStopCase{"LaterScanLastPoint", 2, 2, false, false},
                      SStopCase{"LaterScanLastPointSignal", 3, 2, false, true},
                      SStopCase{"LaterScanLastPointLateReply", 2, 2, true, false},
                      SStopCase{"LaterScanFirstPoint", 3, 0, true, true}),
    [](const ::testing::TestParamInfo<SStopCase>& p) { return std::string(p.param.name); });

// A clock that moves on by a step each time the loop looks at it.
SDemonThread::SClock SteppingClock(std::chrono::milliseconds step) {
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  return [now, step] {
    return std::chrono::steady_clock::time_point(
        std::chrono::milliseconds(now->fetch_add(step.count())));
  };
}

// A warm-up by time: the scans that start within it are measured but not
// stored (nor added into the sums, with a scan buffer or without), then the
// run stores the scans asked for and ends; a queue's every run warms up.
TEST_F(RunLoopTest, AWarmUpByTimeStoresNothingOfItsTimeAndThenTheScansAskedFor) {
  struct Case {
    const char* what;
    bool buffering;
    int runs;  // 0: a single run, else a queue job of that many repetitions
  };
  const Case cases[] = {{"run", true, 0},
                        {"run without a scan buffer", false, 0},
                        {"queue of two repetitions", true, 2}};
  SDevice* digitizer = spec.GetDevice(spec.FindDeviceIndex("Digitizer"));
  ASSERT_NE(digitizer, nullptr);
  digitizer->DefineConfigKey("DataStyle", "Sinus", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.Clear();
    options.DataBuffering = c.buffering;
    demon.ApplyOptions(options);
    // Looked at when a run starts and when each scan begins: scans that
    // begin at 0.4, 0.8 and 1.2 s warm up; the one at 1.6 s is stored.
    demon.clock = SteppingClock(std::chrono::milliseconds(400));
    SJobList jobs;
    SExperiment* e = &experiment;
    if (c.runs == 0) {
      MakeExperiment(8, 2, 3);
    } else {
      MakeExperiment();
      auto job = MakeJob("W");
      job->experiment->expAxes.GetAxis(kAxisP, false)->SetRepeats(3);
      job->repeatCount = c.runs;
      e = job->experiment.get();
      jobs.Append(std::move(job));
      jobs.SetNameTemplate((dir / "w").string());
      demon.SetJobList(&jobs);
    }
    e->warmUp = 2;
    e->warmUpTime = 1.5;
    demon.AutoSaveAll = true;
    demon.PointsDone = 0;
    RunToEnd(c.runs == 0 ? SDemonImage::kRunning : SDemonImage::kQueueStarting);
    EXPECT_TRUE(Logged("Experiment is finished."));
    EXPECT_FALSE(Logged("No scan was stored"));
    const int32_t traces = c.runs == 0 ? 2 : 1;  // per scan
    EXPECT_EQ(demon.PointsDone, (3 + 3) * traces);
    std::vector<fs::path> copies;
    if (c.runs == 0) {
      EXPECT_EQ(experiment.GetStream(0)->GetScans(), 3u);
      EXPECT_EQ(experiment.expAxes.GetAxis(kAxisP, false)->GetRepeatsDone(), 3);
      copies = FilesOf(dir / "save", ".d01");
    } else {
      EXPECT_TRUE(Logged("Run 2. Experiment W."));
      copies = {dir / "w001.d01", dir / "w002.d01"};
    }
    ASSERT_EQ(copies.size(), c.runs == 0 ? 1u : 2u);
    for (const fs::path& copy : copies) {
      // Means of three scans: a warm-up scan in a sum would show.
      const std::vector<double> values = DataFileValues(copy, 0);
      ASSERT_EQ(values.size(), 8u * static_cast<size_t>(traces)) << copy;
      for (size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], SinusAt(i % 8), 1e-6) << i;
      fs::remove(copy);
    }
    demon.SetJobList(nullptr);
  }
}

// A Finish pressed in run 1 of a job of three repetitions ends run 1 only:
// runs 2 and 3 store every scan, and no copy holds a scan it did not store,
// with a warm-up of a scan (run 1 then stores none and writes no copy) and
// without.
TEST_F(RunLoopTest, AFinishInAQueuedRunEndsThatRunOnly) {
  for (const int32_t warmUpScans : {0, 1}) {
    SCOPED_TRACE(warmUpScans);
    log.Clear();
    options.NormalizeData = false;  // sums: the header's scans say what each holds
    options.ArmDelay = 0;
    demon.ApplyOptions(options);
    MakeExperiment();
    SJobList jobs;
    auto job = MakeJob("F");
    job->experiment->expAxes.GetAxis(kAxisP, false)->SetRepeats(4);
    job->experiment->warmUp = warmUpScans > 0 ? 1 : 0;
    job->experiment->warmUpScans = warmUpScans;
    job->repeatCount = 3;
    jobs.Append(std::move(job));
    const std::string folder = "f" + std::to_string(warmUpScans);
    fs::create_directories(dir / folder);
    jobs.SetNameTemplate((dir / folder / "f").string());
    demon.SetJobList(&jobs);
    HeldSleep hold(0);  // the first block of run 1
    demon.sleeper = hold.Sleeper();
    ASSERT_TRUE(demon.SetState(SDemonImage::kQueueStarting));
    ASSERT_TRUE(hold.WaitHeld());
    {
      auto lock = demon.LockRunState();
      demon.FinishRequest = true;
    }
    hold.Release();
    ASSERT_TRUE(WaitFor([&] { return demon.ThreadFinished.load(); }));
    demon.SetState(SDemonImage::kReady);
    demon.sleeper = nullptr;
    EXPECT_TRUE(Logged("Run 3. Experiment F."));
    EXPECT_EQ(Logged("No scan was stored"), warmUpScans > 0);
    // Run 1 stored the scan it was in, or none (then it has no copy).
    std::vector<std::pair<std::string, uint32_t>> expected = {{"f002", 4}, {"f003", 4}};
    if (warmUpScans == 0) expected.insert(expected.begin(), {"f001", 1});
    EXPECT_EQ(FilesOf(dir / folder, ".d01").size(), expected.size());
    for (const auto& [name, scans] : expected) {
      SCOPED_TRACE(name);
      const fs::path header = dir / folder / (name + ".exp");
      ASSERT_TRUE(fs::exists(header));
      EXPECT_EQ(HeaderValue(header, "scans"), std::to_string(scans));
      EXPECT_EQ(HeaderValue(header, "pointscans"), "");
      auto copy = SExperiment::LoadExperiment(header.string(), "d01", {}, true);
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(copy->GetStream(0)->GetScans(), scans);
      for (double v : DataFileValues(fs::path(header).replace_extension(".d01"), 0)) {
        EXPECT_FALSE(std::isnan(v));
        EXPECT_NE(v, 0.0);
      }
    }
    EXPECT_FALSE(demon.FinishRequest);
    demon.SetJobList(nullptr);
  }
}

}  // namespace

// A run that stored no scan (stopped in its first point's settle, finished
// in its warm-up) leaves no file in the day folder, its RAW stream neither;
// the next run's copy takes the number it had.
TEST_F(RunLoopTest, ARunThatStoredNoScanLeavesNoFileAndItsNumber) {
  struct Case {
    const char* what;
    bool finishInWarmUp;  // else stopped in the first settle
  };
  for (const Case c :
       {Case{"stopped in the first settle", false}, Case{"finished in its warm-up", true}}) {
    SCOPED_TRACE(c.what);
    log.Clear();
    fs::remove_all(dir / "save");
    experiment.streamAxis = kAxisP;
    experiment.streamType = 1;  // the RAW stream file
    MakeExperiment(8, 2, 2);
    SVariable* wait = nullptr;
    {
      SExperimentLock lock(experiment);
      wait =
          experiment.expAxes.GetAxis(kAxisX, false)->CreateVariable("wait", SObject::otParameter);
      wait->SetSource("Delay@Dummy");
      wait->SetDefinitionText(c.finishInWarmUp ? "0 s step 0 s" : "5 s step 0 s");
      experiment.warmUp = c.finishInWarmUp ? 1 : 0;
      experiment.warmUpScans = c.finishInWarmUp ? 2 : 0;
    }
    demon.PrepareExperiment(&experiment);
    ASSERT_EQ(experiment.state, 1) << experiment.errorText;
    demon.AutoSaveAll = true;
    const int32_t number = demon.AutoSaveNumber.load();
    const auto* dummy =
        dynamic_cast<const SDummyDevice*>(spec.GetDevice(spec.FindDeviceIndex("Dummy")));
    ASSERT_NE(dummy, nullptr);
    options.ArmDelay = 0;  // a sleep after each arm, where the first block is held
    demon.ApplyOptions(options);
    HeldSleep hold(0);  // the first block
    if (c.finishInWarmUp) demon.sleeper = hold.Sleeper();
    ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
    if (c.finishInWarmUp) {
      ASSERT_TRUE(hold.WaitHeld());
      {
        auto lock = demon.LockRunState();
        demon.FinishRequest = true;
      }
      hold.Release();
    } else {
      ASSERT_TRUE(WaitFor([&] { return dummy->IsSettling(); }));
      demon.SetState(SDemonImage::kStopped);
    }
    ASSERT_TRUE(WaitFor([&] { return demon.ThreadFinished.load(); }));
    demon.SetState(SDemonImage::kStopped);
    demon.SetState(SDemonImage::kReady);
    demon.sleeper = nullptr;
    EXPECT_TRUE(Logged("No scan was stored"));
    std::vector<fs::path> left;
    if (fs::exists(dir / "save"))
      for (const auto& f : fs::recursive_directory_iterator(dir / "save"))
        if (f.is_regular_file()) left.push_back(f.path());
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);

    {
      SExperimentLock lock(experiment);
      wait->SetDefinitionText("0 s step 0 s");
      experiment.warmUp = 0;
    }
    demon.StoreDelay = 0;  // what the warm-up left of its scans
    demon.PrepareExperiment(&experiment);
    RunToEnd();
    const auto raw = FilesOf(dir / "save", ".d02");
    const auto data = FilesOf(dir / "save", ".d01");
    ASSERT_EQ(raw.size(), 1u);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(raw[0].stem(), data[0].stem());
    EXPECT_EQ(demon.AutoSaveNumber.load(), number + 1);
  }
}

// While a warm-up by time runs, the runner's image says it warms up; once
// the scans it stores begin, and after the run, it does not.
TEST_F(RunLoopTest, TheRunnerSaysWhileItWarmsUp) {
  options.ArmDelay = 0;  // a sleep after each arm, where the first block is held
  demon.ApplyOptions(options);
  MakeExperiment(8, 2, 2);
  experiment.warmUp = 2;
  experiment.warmUpTime = 1.5;
  demon.clock = SteppingClock(std::chrono::milliseconds(400));
  HeldSleep hold(0);  // the first block, in the warm-up
  demon.sleeper = hold.Sleeper();
  ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
  ASSERT_TRUE(hold.WaitHeld());
  {
    auto lock = demon.LockRunState();
    EXPECT_TRUE(demon.WarmingUp);
  }
  hold.Release();
  ASSERT_TRUE(WaitFor([&] { return demon.ThreadFinished.load(); }));
  auto lock = demon.LockRunState();
  EXPECT_FALSE(demon.WarmingUp);
  EXPECT_EQ(experiment.GetStream(0)->GetScans(), 2u);
}

// The point a Stop cut short in the first stored scan after a warm-up failed
// (no stored scan measured it), as in a run without a warm-up.
TEST_F(RunLoopTest, APointCutInTheFirstStoredScanAfterAWarmUpFailed) {
  spec.softSyncRepTime = 0;  // one sleep a block: the arm delay's
  options.ArmDelay = 0;
  demon.ApplyOptions(options);
  MakeExperiment(8, 2, 1);
  experiment.warmUp = 1;
  experiment.warmUpScans = 1;
  HeldSleep hold(3);  // the second point of the first stored scan
  demon.sleeper = hold.Sleeper();
  ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
  ASSERT_TRUE(hold.WaitHeld());
  demon.SetState(SDemonImage::kStopped);
  ASSERT_TRUE(WaitFor([&] { return demon.ThreadFinished.load(); }));
  EXPECT_EQ(experiment.GetStream(0)->GetScans(), 1u);
  EXPECT_TRUE(Logged("1 points lack 1 of 1 scans; they are stored as missing."))
      << ::testing::PrintToString(log.Texts());
  EXPECT_FALSE(Logged("The run ended before"));
}

// A job that Run would refuse is refused where the queue reaches it, with
// Run's reason at the default level, and the queue goes on: the runs and
// copies of the others keep their numbers, and the end line names it.
TEST_F(RunLoopTest, AJobThatCannotRunIsRefusedWithItsReasonAndTheOthersRun) {
  MakeExperiment();
  SJobList jobs;
  jobs.Append(MakeJob("E1"));
  auto unreadable = MakeJob("E2");
  SExperiment& bad = *unreadable->experiment;
  bad.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime")->SetDefinitionText("abc");
  demon.PrepareExperiment(&bad);
  ASSERT_NE(bad.state, 1);
  const std::string reason = SDemon::ExperimentRefusal(bad);
  ASSERT_THAT(reason, HasSubstr("RepTime"));
  unreadable->repeatCount = 2;  // refused once, not per repeat
  jobs.Append(std::move(unreadable));
  jobs.Append(MakeJob("E3"));
  jobs.SetNameTemplate((dir / "q").string());
  demon.SetJobList(&jobs);
  RunToEnd(SDemonImage::kQueueStarting);

  std::vector<std::string> runs;
  for (const std::string& t : log.Texts())
    if (t.rfind("Run ", 0) == 0) runs.push_back(t);
  EXPECT_EQ(runs, (std::vector<std::string>{"Run 1. Experiment E1.", "Run 2. Experiment E3."}));
  const std::vector<std::string> notices = log.Texts(mlNotice);
  EXPECT_EQ(std::count(notices.begin(), notices.end(), "Job 2 (E2) refused. " + reason), 1)
      << ::testing::PrintToString(log.Texts());
  for (const auto& [file, name] : {std::pair{"q001.exp", "E1"}, std::pair{"q002.exp", "E3"}}) {
    SCOPED_TRACE(file);
    auto copy = SExperiment::LoadExperiment((dir / file).string(), "d01", {}, true);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy->GetName()), name);
  }
  EXPECT_FALSE(fs::exists(dir / "q003.exp"));
  EXPECT_EQ(QueueEndLine(), "Queue execution is finished. 2 runs ran, 1 refused: job 2 (E2).");
}

// A Stop in a queued job keeps the scans it stored as the job's copy, under
// the queue's name: their mean, bit for bit what the run's stream holds, a
// header that says how many of the planned scans it holds and that it was
// stopped; the end line names the copy. The queue runs no further job.
TEST_F(RunLoopTest, AStopInAQueuedJobKeepsItsScansAsTheJobsCopy) {
  MakeExperiment();
  SJobList jobs;
  auto stopped = MakeJob("S");
  SExperiment& e = *stopped->experiment;
  e.expAxes.GetAxis(kAxisP, false)->SetRepeats(300);
  e.streamAxis = kAxisP;
  e.streamType = 1;  // the RAW file
  demon.PrepareExperiment(&e);
  ASSERT_EQ(e.state, 1) << e.errorText;
  jobs.Append(std::move(stopped));
  jobs.Append(MakeJob("Later"));
  jobs.SetNameTemplate((dir / "q").string());
  demon.SetJobList(&jobs);
  // Whole numbers: their sums hold no rounding of their own.
  spec.GetDevice(spec.FindDeviceIndex("Digitizer"))->DefineConfigKey("DataStyle", "Rand", "");
  options.ArmDelay = 0;  // a sleep after each arm: held there once two scans are stored
  demon.ApplyOptions(options);
  std::mutex mutex;
  std::condition_variable_any changed;
  bool held = false;
  demon.sleeper = [&](std::chrono::microseconds, std::stop_token stop) {
    if (e.GetStream(0)->GetScans() < 2) return;
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, stop, [] { return false; });
  };
  ASSERT_TRUE(demon.SetState(SDemonImage::kQueueStarting));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
  }
  demon.SetState(SDemonImage::kStopped);
  ASSERT_TRUE(WaitFor([&] { return demon.ThreadFinished.load(); }));
  demon.SetState(SDemonImage::kReady);
  demon.sleeper = nullptr;

  const fs::path copy = dir / "q001.exp";
  ASSERT_TRUE(fs::exists(copy)) << ::testing::PrintToString(log.Texts());
  const int scans = StoppedScans(copy, 300);
  EXPECT_GE(scans, 2);
  EXPECT_FALSE(Logged("Run 2."));
  EXPECT_FALSE(fs::exists(dir / "q002.exp"));

  const auto raw = FilesOf(dir / "save", ".d02");
  ASSERT_EQ(raw.size(), 1u);
  const tdms_test::TdmsFile stream = tdms_test::ReadTdms(ReadFileBytes(raw[0]));
  ASSERT_EQ(stream.error, "");
  ASSERT_EQ(stream.data.count("/'streams'/'Re'"), 1u);
  const std::vector<double>& streamed = stream.data.at("/'streams'/'Re'");
  constexpr size_t kPoints = 8;
  EXPECT_EQ(streamed.size(), kPoints * static_cast<size_t>(scans));
  EXPECT_EQ(DiffersFromMeanOfScans(fs::path(copy).replace_extension(".d01"), 0, streamed, kPoints),
            "");
  // A copy loaded and saved again still says so.
  auto loaded = SExperiment::LoadExperiment(copy.string(), "d01", {}, true);
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(loaded->runStopped);
  const fs::path again = dir / "again.exp";
  {
    SExperimentLock lock(*loaded);
    ASSERT_TRUE(loaded->SaveToFiles(again.string(), demon.GetSaveFormat(), true, "", false));
  }
  EXPECT_EQ(HeaderValue(again, "runend"), "stopped");
  EXPECT_EQ(HeaderValue(again, "storedscans"), HeaderValue(copy, "storedscans"));
  EXPECT_EQ(QueueEndLine(),
            "Queue execution is finished. 1 run ran, 0 refused. Run 1 (S) was "
            "stopped after " +
                std::to_string(scans) + " of 300 scans; they are saved in '" + copy.string() +
                "'. Not run: job 2 (Later).");
}
