// The DG535 loaded from a spectrometer configuration through the device
// factory on the scripted VISA bus, as the pulse programmer of a run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/axis.h"
#include "core/variable.h"
#include "drivers/pulse/dg535.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "framework/dummy_device.h"
#include "framework/scripted_session.h"
#include "runner/block_sender.h"
#include "runner/demon.h"
#include "runner/spectrometer.h"
#include "test_support.h"

namespace {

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
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

class DG535RunTest : public ::testing::Test {
protected:
  void SetUp() override {
    script->AcceptOthers();
    script->Reply("ES\n", "0\n");
    spec.SetTestInterfaceType("NIVISA", [s = script](SIniFileEx*) {
      return std::make_unique<SScriptedInterface>("NIVISA", s);
    });
    const std::string cfg =
        "[spectrometer]\ndevices = DG Dummy Digitizer\n[DG]\nDeviceDLL = DG535\nInterface = "
        "NIVISA\n[Dummy]\nDeviceDLL = DUMMY\nch0=P1, 1000\nch1=P2, 1000\nch2=P3, 1000\n"
        "ch3=P4, 1000\n[Digitizer]\nDeviceDLL = DUMMY\npar0 = Re, V, read\n";
    const std::string cfp =
        Replace(ReadFileBytes(ExampleFile("dummy.cfp")), "channels=P1@Dummy", "channels=ab@DG");
    const auto dir = TestScratchDir();
    WriteFileBytes(dir / "dg.cfg", cfg);
    WriteFileBytes(dir / "dg.cfp", cfp);
    spec.LoadConfiguration(dir.string(), "dg.cfg");
    ASSERT_TRUE(spec.IsReadyToRun());
    for (const char* name : {"Dummy", "Digitizer"})
      spec.GetDevice(spec.FindDeviceIndex(name))->GetProperty(SDummyDevice::kDelay)->SetValue(0.0);
    compiler.SetWorkDir(dir.string());
    for (const SPulseCommand& command : spec.commands)
      compiler.AddPulseCommand(command.name, static_cast<int>(command.patterns.size()) + 1);
    demon.SetSpectrometer(&spec);
    SRunnerOptions options;
    options.AutoSaveDir = (dir / "save").string();
    options.ExpFinishSaveCopy = false;
    // Every point builds and sends its program.
    options.ForceSequenceProgramming = true;
    demon.ApplyOptions(options);
  }

  void TearDown() override {
    demon.SetState(SDemonImage::kStopped);
    spec.UnloadConfiguration();
  }

  bool Logged(const std::string& text) {
    for (const std::string& t : log.Texts())
      if (t.find(text) != std::string::npos) return true;
    return false;
  }

  std::shared_ptr<SScript> script = std::make_shared<SScript>();
  CaptureLog log{mlWarning};
  SSpectrometer spec;
  SCompiler compiler;
  NoBlocks sent;
  SExperiment experiment;
  RunDemon demon{&compiler, &sent};
};

TEST_F(DG535RunTest, ThreePulseLengthsWriteTheirDelays) {
  SDevice* dg = spec.GetDevice(spec.FindDeviceIndex("DG"));
  ASSERT_NE(dg, nullptr);
  EXPECT_EQ(dg->GetTypeKeyword(), "DG535");
  EXPECT_EQ(dg->GetState(), SDeviceImage::kStateIdle);
  experiment.programText = {"time tp", "signal a", "pulse tp, 1, 0", "detect 'a'"};
  experiment.compiled = 0;
  experiment.expAxes.GetAxis(kAxisT, true)->SetPointCount(4);
  SAxis* x = experiment.expAxes.GetAxis(kAxisX, true);
  x->SetPointCount(3);
  x->CreateVariable("tp", SObject::otParameter)->SetDefinitionText("100 ns step 20 ns");
  experiment.expAxes.GetAxis(kAxisP, true)->SetRepeats(1);
  demon.SetExperiment(&experiment);
  experiment.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime")->SetDefinitionText("1 ms");
  experiment.expAxes.GetAxis(kAxisSignal, false)->FindVariable("a")->SetSource("Re@Digitizer");
  demon.PrepareExperiment(&experiment);
  ASSERT_EQ(experiment.state, 1) << experiment.errorText;
  script->ClearWrites();
  ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!demon.ThreadFinished.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(demon.ThreadFinished.load());
  demon.SetState(SDemonImage::kReady);
  EXPECT_TRUE(Logged("Experiment is finished.")) << ::testing::PrintToString(log.Texts());
  std::vector<std::string> delays, triggers;
  for (const std::string& w : script->Writes()) {
    if (w.rfind("DT", 0) == 0) delays.push_back(w);
    if (w == "SS\n") triggers.push_back(w);
  }
  EXPECT_EQ(triggers.size(), 3u);
  ASSERT_EQ(delays.size(), 3u) << ::testing::PrintToString(script->Writes())
                               << ::testing::PrintToString(log.Texts());
  EXPECT_EQ(delays[0].substr(0, 4), "DT2,");
  EXPECT_NE(delays[0].find(";DT3,2,1e-07;DT6,5,0"), std::string::npos) << delays[0];
  EXPECT_EQ(delays[1], "DT3,2,1.2e-07");
  EXPECT_EQ(delays[2], "DT3,2,1.4e-07");
}

}  // namespace
