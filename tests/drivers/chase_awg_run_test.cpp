// The Chase board drivers loaded from a spectrometer configuration through
// the device factory on the fake board libraries, and an experiment run
// through the run loop with the AWG board as the pulse programmer.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/axis.h"
#include "core/variable.h"
#include "drivers/pulse/chase_awg_douts.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "fakes/fake_chase.h"
#include "framework/dummy_device.h"
#include "runner/block_sender.h"
#include "runner/demon.h"
#include "runner/spectrometer.h"
#include "test_support.h"

namespace {

using Strings = std::vector<std::string>;

std::string FakePath(const std::string& name) {
  return std::string(MORVASK_FAKES_DIR) + "/libmorvask_fake_" + name + ".so";
}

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

class ChaseRunTest : public ::testing::Test {
protected:
  ChaseRunTest() {
    awg_ = dlopen(FakePath("awg1200").c_str(), RTLD_NOW | RTLD_LOCAL);
    da_ = dlopen(FakePath("da4300").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(awg_, nullptr);
    EXPECT_NE(da_, nullptr);
    Fn<void (*)()>(awg_, "FakeAwgReset")();
    Fn<void (*)()>(da_, "FakeDaReset")();
  }
  ~ChaseRunTest() override {
    if (awg_) dlclose(awg_);
    if (da_) dlclose(da_);
  }
  template <typename F>
  static F Fn(void* handle, const char* name) {
    return reinterpret_cast<F>(dlsym(handle, name));
  }
  Strings AwgCalls() const {
    Strings out;
    const int n = Fn<int (*)()>(awg_, "FakeAwgCallCount")();
    for (int i = 0; i < n; ++i) out.emplace_back(Fn<const char* (*)(int)>(awg_, "FakeAwgCall")(i));
    return out;
  }
  std::string LastTable() const { return Fn<const char* (*)()>(awg_, "FakeAwgLastTable")(); }

  // "PB" of CHAWGDOUTS carries the dummy example's pulses; "Sine" and "DA"
  // are the two sine generators.
  void Load() {
    const std::string cfg =
        "[spectrometer]\ndevices = PB Digitizer Sine DA\n[PB]\nDeviceDLL = CHAWGDOUTS\n"
        "[Sine]\nDeviceDLL = CHAWGAWG\n[DA]\nDeviceDLL = CHAWGDA\nClock = 250 MHz\n"
        "[Digitizer]\nDeviceDLL = DUMMY\npar0 = Re, V, read\n"
        "[interfaces]\nCHASEAWG = " +
        FakePath("awg1200") + "\nCHASEDA = " + FakePath("da4300") + "\n";
    std::string cfp = ReadFileBytes(ExampleFile("dummy.cfp"));
    const std::pair<const char*, const char*> outputs[] = {
        {"ScopeTrigger@Dummy", "Ch4@PB"}, {"P1@Dummy", "Ch0@PB"}, {"P2@Dummy", "Ch1@PB"},
        {"P3@Dummy", "Ch2@PB"},           {"P4@Dummy", "Ch3@PB"},
    };
    for (const auto& [from, to] : outputs) cfp = Replace(cfp, from, to);
    const auto dir = TestScratchDir();
    WriteFileBytes(dir / "chase.cfg", cfg);
    WriteFileBytes(dir / "chase.cfp", cfp);
    spec.LoadConfiguration(dir.string(), "chase.cfg");
    ASSERT_TRUE(spec.IsReadyToRun());
    spec.GetDevice(spec.FindDeviceIndex("Digitizer"))
        ->GetProperty(SDummyDevice::kDelay)
        ->SetValue(0.0);
    compiler.SetWorkDir(TestScratchDir().string());
    for (const SPulseCommand& command : spec.commands)
      compiler.AddPulseCommand(command.name, static_cast<int>(command.patterns.size()) + 1);
    demon.SetSpectrometer(&spec);
    SRunnerOptions options;
    options.AutoSaveDir = (TestScratchDir() / "save").string();
    options.ExpFinishSaveCopy = false;
    demon.ApplyOptions(options);
  }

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
    ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!demon.ThreadFinished.load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(demon.ThreadFinished.load());
    demon.SetState(SDemonImage::kReady);
  }

  bool Logged(const std::string& text) const {
    for (const std::string& t : log.Texts())
      if (t.find(text) != std::string::npos) return true;
    return false;
  }

  void TearDown() override {
    demon.SetState(SDemonImage::kStopped);
    spec.UnloadConfiguration();
  }

  void* awg_ = nullptr;
  void* da_ = nullptr;
  CaptureLog log{mlWarning};
  SSpectrometer spec;
  SCompiler compiler;
  NoBlocks sent;
  SExperiment experiment;
  RunDemon demon{&compiler, &sent};
};

TEST_F(ChaseRunTest, EveryKeywordLoadsAndThreePointsPlayTheUploadedSegments) {
  Load();
  for (const char* name : {"PB", "Sine", "DA"}) {
    SDevice* device = spec.GetDevice(spec.FindDeviceIndex(name));
    ASSERT_NE(device, nullptr) << name;
    EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle) << name;
  }
  EXPECT_EQ(spec.GetDevice(spec.FindDeviceIndex("PB"))->GetTypeKeyword(), "CHAWGDOUTS");
  EXPECT_EQ(spec.GetDevice(spec.FindDeviceIndex("DA"))->GetTypeKeyword(), "CHAWGDA");
  // A 100 ns pulse on Ch0 whose position moves by 2 ns a point.
  Run({"signal a", "pulse 100ns, 1, 0", "detect 'a'"}, "StartDelay@Digitizer", "0 ns step 2 ns");
  EXPECT_TRUE(Logged("Experiment is finished.")) << ::testing::PrintToString(log.Texts());
  const Strings calls = AwgCalls();
  int creates = 0;
  int triggers = 0;
  for (const std::string& c : calls) {
    creates += c.rfind("AWG1200_CreateSegments(", 0) == 0;
    triggers += c == "AWG1200_SetSoftTrigger()";
  }
  EXPECT_GE(creates, 1) << ::testing::PrintToString(calls);
  EXPECT_EQ(triggers, 3) << ::testing::PrintToString(calls);
  const std::string table = LastTable();
  // One point sequence: Ch0 with the scope trigger (Ch4) for 100 ns, padded.
  EXPECT_EQ(table, "0:64:0:0:0:1:0{17*50 0*14}");
  const SChaseAWGDOUTS* pb =
      dynamic_cast<const SChaseAWGDOUTS*>(spec.GetDevice(spec.FindDeviceIndex("PB")));
  ASSERT_NE(pb, nullptr);
  for (const SCHAWG::AWGSegmentClass& s : pb->Segments()) EXPECT_EQ(s.Points % 64, 0u) << table;
}

}  // namespace
