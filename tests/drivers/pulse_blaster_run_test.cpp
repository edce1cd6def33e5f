// The PulseBlaster drivers loaded from a spectrometer configuration through
// the device factory, and experiments run through the run loop on the fake
// library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/axis.h"
#include "core/error.h"
#include "core/variable.h"
#include "drivers/pulse/pulse_blaster.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "framework/dummy_device.h"
#include "runner/block_sender.h"
#include "runner/demon.h"
#include "runner/spectrometer.h"
#include "spinapi_test_util.h"
#include "test_support.h"

using ::testing::Contains;

namespace {

using PB = SPulseBlasterBoard;

class NoBlocks : public SBlockSender {
public:
  void Send(std::unique_ptr<SDataBlock>) override {}
};

class RunDemon : public SDemon {
public:
  using SDemon::SDemon;
  ~RunDemon() override { EndThread(); }
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
    text.replace(at, from.size(), to), at += to.size();
  return text;
}

// Splits the writes of a run into loads (from a write of 0 to register 0 up
// to its end-of-load write) and counts the starts.
struct RunWrites {
  std::vector<std::vector<PbWrite>> loads;
  int starts = 0;
  int endLoads = 0;
};

RunWrites Split(const std::vector<PbWrite>& writes) {
  RunWrites out;
  for (const PbWrite& w : writes) {
    if (w.reg == 0) out.loads.emplace_back();
    if (!out.loads.empty()) out.loads.back().push_back(w);
    if (w.reg == 7) ++out.endLoads;
    if (w.reg == 1) ++out.starts;
  }
  return out;
}

class PulseBlasterRunTest : public ::testing::Test {
protected:
  // Devices "PB" of the keyword and "Digitizer"; the dummy example's pulse
  // configuration on the outputs of PB, or else on a simulated "Dummy".
  void Load(const std::string& keyword, bool pulsesOnPB = true) {
    std::string cfg = "[spectrometer]\ndevices = PB Digitizer" +
                      std::string(pulsesOnPB ? "" : " Dummy") + "\n[PB]\nDeviceDLL = " + keyword +
                      "\n[Digitizer]\nDeviceDLL = DUMMY\npar0 = Re, V, read\n"
                      "[interfaces]\nspinapi = " +
                      fake.Path() + "\n";
    std::string cfp = ReadFileBytes(ExampleFile("dummy.cfp"));
    if (pulsesOnPB) {
      const std::pair<const char*, const char*> outputs[] = {
          {"ScopeTrigger@Dummy", "Ch4@PB"}, {"P1@Dummy", "Ch0@PB"}, {"P2@Dummy", "Ch1@PB"},
          {"P3@Dummy", "Ch2@PB"},           {"P4@Dummy", "Ch3@PB"},
      };
      for (const auto& [from, to] : outputs) cfp = Replace(cfp, from, to);
    } else {
      cfg +=
          "[Dummy]\nDeviceDLL = DUMMY\nch0 = P1, 100\nch1 = P2, 100\nch2 = P3, 100\n"
          "ch3 = P4, 100\n";
    }
    const std::string dir = WriteConfiguration("pb", cfg, cfp);
    spec.LoadConfiguration(dir, "pb.cfg");
    ASSERT_TRUE(spec.IsReadyToRun());
    spec.GetDevice(spec.FindDeviceIndex("Digitizer"))
        ->GetProperty(SDummyDevice::kDelay)
        ->SetValue(0.0);
    compiler.SetWorkDir(TestScratchDir().string());
    // As the server does when a configuration is loaded.
    for (const SPulseCommand& command : spec.commands)
      compiler.AddPulseCommand(command.name, static_cast<int>(command.patterns.size()) + 1);
    demon.SetSpectrometer(&spec);
    SRunnerOptions options;
    options.AutoSaveDir = (TestScratchDir() / "save").string();
    options.ExpFinishSaveCopy = false;
    demon.ApplyOptions(options);
  }

  std::string WriteConfiguration(const std::string& name, const std::string& cfg,
                                 const std::string& cfp) {
    const auto dir = TestScratchDir();
    WriteFileBytes(dir / (name + ".cfg"), cfg);
    WriteFileBytes(dir / (name + ".cfp"), cfp);
    return dir.string();
  }

  // Three points of X, one scan; x names the swept variable's source.
  void Run(std::vector<std::string> program, const std::string& source,
           const std::string& definition) {
    experiment.programText = std::move(program);
    experiment.compiled = 0;
    experiment.expAxes.GetAxis(kAxisT, true)->SetPointCount(4);
    SAxis* x = experiment.expAxes.GetAxis(kAxisX, true);
    x->SetPointCount(3);
    SVariable* v = x->CreateVariable("x", SObject::otParameter);
    v->SetSource(source);
    v->SetDefinitionText(definition);
    experiment.expAxes.GetAxis(kAxisP, true)->SetRepeats(1);
    demon.SetExperiment(&experiment);
    experiment.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime")->SetDefinitionText("1 ms");
    experiment.expAxes.GetAxis(kAxisSignal, false)->FindVariable("a")->SetSource("Re@Digitizer");
    demon.PrepareExperiment(&experiment);
    ASSERT_EQ(experiment.state, 1) << experiment.errorText;
    fake.Clear();
    ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!demon.ThreadFinished.load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(demon.ThreadFinished.load());
    demon.SetState(SDemonImage::kReady);
  }

  bool Logged(const std::string& text) {
    for (const std::string& t : log.Texts())
      if (t.find(text) != std::string::npos) return true;
    return false;
  }

  void TearDown() override {
    demon.SetState(SDemonImage::kStopped);
    spec.UnloadConfiguration();
  }

  FakeSpinapi fake;
  CaptureLog log{mlWarning};
  SSpectrometer spec;
  SCompiler compiler;
  NoBlocks sent;
  SExperiment experiment;
  RunDemon demon{&compiler, &sent};
};

TEST_F(PulseBlasterRunTest, TheFactoryBuildsEveryKeywordAndLoadingPlaysTheIdleOutputs) {
  for (const char* keyword : {"PBLASTER", "PBLASTER04", "PBLASTERFREQ"}) {
    SCOPED_TRACE(keyword);
    spec.UnloadConfiguration();
    fake.Clear();
    Load(keyword);
    SDevice* pb = spec.GetDevice(spec.FindDeviceIndex("PB"));
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(pb->GetState(), SDeviceImage::kStateIdle);
    EXPECT_EQ(pb->GetTypeKeyword(), keyword);
    if (std::string(keyword) == "PBLASTERFREQ") {
      EXPECT_TRUE(fake.Writes().empty());
      continue;
    }
    EXPECT_THAT(fake.Instructions(), ::testing::ElementsAre(PbInstruction{0, PB::itContinue, 0, 8},
                                                            PbInstruction{0, PB::itStop, 0, 8}));
  }
}

TEST_F(PulseBlasterRunTest, ThreePointsLoadOneProgramAndTriggerThreeTimes) {
  struct Case {
    const char* keyword;
    double clock;
  };
  for (const Case& c : {Case{"PBLASTER", 100e6}, Case{"PBLASTER04", 300e6}}) {
    SCOPED_TRACE(c.keyword);
    Load(c.keyword);
    // A 100 ns pulse on the microwave output and the detection gate.
    Run({"signal a", "pulse 100ns, 1, 0", "detect 'a'"}, "StartDelay@Digitizer", "0 ns step 1 ns");
    EXPECT_TRUE(Logged("Experiment is finished.")) << ::testing::PrintToString(log.Texts());
    // One load, three triggers, the return to idle.
    const std::vector<PbWrite> writes = fake.Writes();
    const std::vector<PbInstruction> program = DecodeInstructions(writes);
    const std::size_t loadSize = 4 + 10 * program.size();
    ASSERT_EQ(writes.size(), loadSize + 8) << ::testing::PrintToString(writes);
    EXPECT_EQ(std::vector<PbWrite>(writes.begin(), writes.begin() + 4),
              (std::vector<PbWrite>{{0, 0}, {2, 10}, {3, 0}, {4, 0}}));
    EXPECT_EQ(
        std::vector<PbWrite>(writes.begin() + static_cast<std::ptrdiff_t>(loadSize), writes.end()),
        (std::vector<PbWrite>{{7, 7}, {1, 0}, {7, 7}, {1, 0}, {7, 7}, {1, 0}, {0, 0}, {4, 0}}));
    ASSERT_FALSE(program.empty());
    EXPECT_EQ(program.back().op, PB::itStop);
    // The microwave pulse: Ch0 on for 100 ns.
    uint64_t ticks = 0;
    for (const PbInstruction& i : program)
      if (i.flags & 0x1) ticks += i.delay;
    EXPECT_EQ(ticks, static_cast<uint64_t>(100e-9 * c.clock + 0.5));
    spec.UnloadConfiguration();
    fake.Clear();
    log.Clear();
  }
}

TEST_F(PulseBlasterRunTest, ALoopTheBoardCanNotMakeStopsTheRunBeforeAnyLoad) {
  Load("PBLASTER");
  SAcquisitionSlice record;
  record.sizes[2] = 2;
  record.repeats[2] = 0;
  fake.Clear();
  EXPECT_THROW(spec.SetSequencePerRun(record), SError);
  EXPECT_TRUE(fake.Writes().empty());
}

TEST_F(PulseBlasterRunTest, TheFrequencyOutputFollowsASweptChannel) {
  Load("PBLASTERFREQ", false);
  spec.GetDevice(spec.FindDeviceIndex("Dummy"))->GetProperty(SDummyDevice::kDelay)->SetValue(0.0);
  Run({"signal a", "detect 'a'"}, "Channel0@PB", "1 MHz step 1 MHz");
  EXPECT_TRUE(Logged("Experiment is finished.")) << ::testing::PrintToString(log.Texts());
  const RunWrites run = Split(fake.Writes());
  ASSERT_EQ(run.loads.size(), 3u) << ::testing::PrintToString(log.Texts());
  EXPECT_EQ(run.starts, 3);
  std::vector<uint32_t> halves;
  for (const auto& load : run.loads) {
    const auto program = DecodeInstructions(load);
    ASSERT_EQ(program.size(), 2u);
    EXPECT_EQ(program[0].flags, 0xE00001u);
    halves.push_back(program[0].delay);
  }
  EXPECT_EQ(halves, (std::vector<uint32_t>{150, 75, 50}));
  EXPECT_DOUBLE_EQ(spec.GetDevice(spec.FindDeviceIndex("PB"))
                       ->GetProperty(SPulseBlasterFrequency::kFirstChannel)
                       ->GetValue(),
                   3e6);
}

}  // namespace
