// The RS-690 driver loaded from a spectrometer configuration through the
// device factory on the scripted VISA bus, and an experiment with pulses
// run through the run loop: the program can not reach the instrument, so
// the run stops at its first point.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/axis.h"
#include "core/variable.h"
#include "drivers/pulse/rs690.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "framework/dummy_device.h"
#include "framework/scripted_session.h"
#include "runner/block_sender.h"
#include "runner/demon.h"
#include "runner/spectrometer.h"
#include "test_support.h"

using ::testing::Contains;
using ::testing::Not;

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

class RS690RunTest : public ::testing::Test {
protected:
  void SetUp() override {
    script->AcceptOthers();
    script->Reply("RCS\n", "0\n");
    script->Reply("RSR", "PPPPU\n");
    for (char c : std::string("ABCD"))
      script->Reply(std::string("RPT,") + c + "\n", std::string(1, c) + " 3\n");
    spec.SetTestInterfaceType("NIVISA", [s = script](SIniFileEx*) {
      return std::make_unique<SScriptedInterface>("NIVISA", s);
    });
    const std::string cfg =
        "[spectrometer]\ndevices = RS Digitizer\n[RS]\nDeviceDLL = RS690\nInterface = NIVISA\n"
        "Trigger = Soft\n[Digitizer]\nDeviceDLL = DUMMY\npar0 = Re, V, read\n";
    std::string cfp = ReadFileBytes(ExampleFile("dummy.cfp"));
    const std::pair<const char*, const char*> outputs[] = {
        {"ScopeTrigger@Dummy", "B0@RS"}, {"P1@Dummy", "A0@RS"}, {"P2@Dummy", "A1@RS"},
        {"P3@Dummy", "A2@RS"},           {"P4@Dummy", "A3@RS"},
    };
    for (const auto& [from, to] : outputs) cfp = Replace(cfp, from, to);
    const auto dir = TestScratchDir();
    WriteFileBytes(dir / "rs.cfg", cfg);
    WriteFileBytes(dir / "rs.cfp", cfp);
    spec.LoadConfiguration(dir.string(), "rs.cfg");
    ASSERT_TRUE(spec.IsReadyToRun());
    spec.GetDevice(spec.FindDeviceIndex("Digitizer"))
        ->GetProperty(SDummyDevice::kDelay)
        ->SetValue(0.0);
    compiler.SetWorkDir(dir.string());
    for (const SPulseCommand& command : spec.commands)
      compiler.AddPulseCommand(command.name, static_cast<int>(command.patterns.size()) + 1);
    demon.SetSpectrometer(&spec);
    SRunnerOptions options;
    options.AutoSaveDir = (dir / "save").string();
    options.ExpFinishSaveCopy = false;
    demon.ApplyOptions(options);
  }

  void TearDown() override {
    demon.SetState(SDemonImage::kStopped);
    spec.UnloadConfiguration();
  }

  void Run() {
    experiment.programText = {"signal a", "pulse 100ns, 1, 0", "detect 'a'"};
    experiment.compiled = 0;
    experiment.expAxes.GetAxis(kAxisT, true)->SetPointCount(4);
    SAxis* x = experiment.expAxes.GetAxis(kAxisX, true);
    x->SetPointCount(3);
    SVariable* v = x->CreateVariable("x", SObject::otParameter);
    v->SetSource("StartDelay@Digitizer");
    v->SetDefinitionText("0 ns step 1 ns");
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

TEST_F(RS690RunTest, AnExperimentWithPulsesIsRefusedAtItsFirstPoint) {
  SDevice* rs = spec.GetDevice(spec.FindDeviceIndex("RS"));
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->GetTypeKeyword(), "RS690");
  EXPECT_EQ(rs->GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(rs->GetOutputCount(), 64);
  const std::vector<std::string> setUp = script->Writes();
  EXPECT_THAT(setUp, Contains("RSR"));
  EXPECT_THAT(setUp, Contains("LOM0,TS,4"));
  EXPECT_THAT(setUp, Contains("VPN"));
  Run();
  demon.SetState(SDemonImage::kReady);
  EXPECT_TRUE(
      Logged("RS690: the command that loads table contents is not known; the run is "
             "refused."))
      << ::testing::PrintToString(log.Texts());
  EXPECT_TRUE(Logged("Experiment terminated!"));
  for (const std::string& w : script->Writes()) {
    EXPECT_EQ(w.find("RUN"), std::string::npos) << w;
    EXPECT_NE(w.rfind("LOS", 0), 0u) << w;
    EXPECT_NE(w.rfind("LTD", 0), 0u) << w;
  }
  EXPECT_THAT(script->Writes(), Not(Contains("TRG")));
}

}  // namespace
