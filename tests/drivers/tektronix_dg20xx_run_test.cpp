// The DG2020A driver loaded from a spectrometer configuration through the
// device factory on the scripted GPIB bus, and experiments run through the
// run loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/axis.h"
#include "core/variable.h"
#include "drivers/pulse/tektronix_dg20xx.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "framework/dummy_device.h"
#include "framework/scripted_session.h"
#include "runner/block_sender.h"
#include "runner/demon.h"
#include "runner/spectrometer.h"
#include "test_support.h"

using ::testing::Contains;
using ::testing::HasSubstr;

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

class DG2020RunTest : public ::testing::Test {
protected:
  void SetUp() override {
    script->Reply("OUTPUT?", ":OUTPUT:PODA:ASSIGN 0\n");
    script->Reply("*IDN?", "SONY/TEK,DG2020A,0,SCPI:95.0\n");
    script->Reply(":OUTP:PODA:TYPE?", "TTL\n");
    script->AcceptOthers();
    spec.SetTestInterfaceType("EMVISA", [s = script](SIniFileEx*) {
      return std::make_unique<SScriptedInterface>("EMVISA", s);
    });
    const std::string cfg =
        "[spectrometer]\ndevices = DG Digitizer\n[DG]\nDeviceDLL = TEKDG20xx\nInterface = "
        "EMVISA\nTimebase = 5ns\nAssignPodA = 0,1,2,3,4\n"
        "[Digitizer]\nDeviceDLL = DUMMY\npar0 = Re, V, read\n";
    std::string cfp = ReadFileBytes(ExampleFile("dummy.cfp"));
    const std::pair<const char*, const char*> outputs[] = {
        {"ScopeTrigger@Dummy", "Ch4@DG"}, {"P1@Dummy", "Ch0@DG"}, {"P2@Dummy", "Ch1@DG"},
        {"P3@Dummy", "Ch2@DG"},           {"P4@Dummy", "Ch3@DG"},
    };
    for (const auto& [from, to] : outputs) cfp = Replace(cfp, from, to);
    const auto dir = TestScratchDir();
    WriteFileBytes(dir / "dg.cfg", cfg);
    WriteFileBytes(dir / "dg.cfp", cfp);
    spec.LoadConfiguration(dir.string(), "dg.cfg");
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

  // Three points of a device parameter, one scan.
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
    script->ClearWrites();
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

  std::vector<std::string> Commands() {
    // The commands without their binary arguments.
    std::vector<std::string> out;
    for (const std::string& w : script->Writes()) out.push_back(w.substr(0, w.find('#')));
    return out;
  }

  std::shared_ptr<SScript> script = std::make_shared<SScript>();
  CaptureLog log{mlWarning};
  SSpectrometer spec;
  SCompiler compiler;
  NoBlocks sent;
  SExperiment experiment;
  RunDemon demon{&compiler, &sent};
};

TEST_F(DG2020RunTest, ThreePointsTransferOneProgramAndTriggerEachPoint) {
  SDevice* dg = spec.GetDevice(spec.FindDeviceIndex("DG"));
  ASSERT_NE(dg, nullptr);
  EXPECT_EQ(dg->GetTypeKeyword(), "TEKDG20xx");
  EXPECT_EQ(dg->GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(dg->GetOutputCount(), 12);
  Run();
  demon.SetState(SDemonImage::kReady);
  EXPECT_TRUE(Logged("Experiment is finished.")) << ::testing::PrintToString(log.Texts());
  const std::vector<std::string> commands = Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "STAR"), 1);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "*TRG"), 3);
  const auto star = std::find(commands.begin(), commands.end(), "STAR");
  const auto trigger = std::find(commands.begin(), commands.end(), "*TRG");
  EXPECT_LT(star, trigger) << "started before the first trigger";
  EXPECT_EQ(commands.front(), "STOP");
  EXPECT_EQ(commands.back(), "STOP");  // back to idle
  EXPECT_THAT(commands, Contains(":DATA:SEQ:DEF "));
  // The 100 ns pulse: 20 words of Ch0 in the pattern.
  const auto* s0 = dynamic_cast<STektronixDG20xx*>(dg)->Sequence().FindBlock("S0");
  ASSERT_NE(s0, nullptr);
  int64_t words = 0;
  for (const STekDelay& d : s0->Segments)
    if (d.Pattern & 1) words += d.Length;
  EXPECT_EQ(words, 20);
}

TEST_F(DG2020RunTest, AProgramTheInstrumentRefusesStopsTheRun) {
  script->Refuse("STAR");
  Run();
  EXPECT_TRUE(Logged("Device error. DG: Sequence programming error 7."))
      << ::testing::PrintToString(log.Texts());
  EXPECT_TRUE(Logged("Experiment terminated!"));
  const std::vector<std::string> commands = Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "*TRG"), 0);
}

}  // namespace
