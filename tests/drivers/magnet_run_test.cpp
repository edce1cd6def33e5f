// "CRYOSMSxxx", "OxfordIPS" and "DENVRSC" in a spectrometer: loaded through
// the device factory (their sessions scripted), they run points through the
// run loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/axis.h"
#include "drivers/field/cryo_sms.h"
#include "drivers/field/denver_rapid_scan.h"
#include "drivers/field/oxford_ips.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "framework/dummy_device.h"
#include "framework/scripted_session.h"
#include "runner/block_sender.h"
#include "runner/demon.h"
#include "runner/device_factory.h"
#include "runner/spectrometer.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using ::testing::AnyOf;
using ::testing::Each;
using ::testing::Eq;
using Strings = std::vector<std::string>;

// The scripts the sessions of the next loaded configuration use.
std::shared_ptr<SScript>& GpibScript() {
  static std::shared_ptr<SScript> script;
  return script;
}
std::shared_ptr<SScript>& SerialScript() {
  static std::shared_ptr<SScript> script;
  return script;
}

// The factory's own driver, on a registry whose GPIB and serial sessions are scripted.
std::unique_ptr<SDevice> Scripted(std::string_view keyword, std::string_view section,
                                  SIniFileEx* ini, SDeviceInterface* registry) {
  registry->SetTestInterfaceType("EMVISA", [](SIniFileEx*) {
    return std::make_unique<SScriptedInterface>("EMVISA", GpibScript());
  });
  registry->SetTestInterfaceType("COMMON", [](SIniFileEx*) {
    return std::make_unique<SScriptedInterface>("COMMON", SerialScript());
  });
  return FindDeviceCreator(keyword)(section, ini, registry);
}
std::unique_ptr<SDevice> MakeSms(std::string_view s, SIniFileEx* ini, SDeviceInterface* r) {
  return Scripted("CRYOSMSxxx", s, ini, r);
}
std::unique_ptr<SDevice> MakeIps(std::string_view s, SIniFileEx* ini, SDeviceInterface* r) {
  return Scripted("OxfordIPS", s, ini, r);
}
std::unique_ptr<SDevice> MakeScan(std::string_view s, SIniFileEx* ini, SDeviceInterface* r) {
  return Scripted("DENVRSC", s, ini, r);
}

class DropBlocks : public SBlockSender {
public:
  void Send(std::unique_ptr<SDataBlock>) override {}
};

std::string FrameOf(double width, double frequency, double phase) {
  const auto f =
      SDenverRapidScan::MakeFrame(SDenverRapidScan::MakeWords(0, width, frequency, phase));
  return std::string(reinterpret_cast<const char*>(f.data()), f.size());
}

void Run(SDemon& demon, SExperiment& experiment) {
  demon.PrepareExperiment(&experiment);
  ASSERT_EQ(experiment.state, 1) << experiment.errorText;
  ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!demon.ThreadFinished.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(demon.ThreadFinished.load());
  demon.SetState(SDemonImage::kReady);
}

// One experiment sweeping a source over the x axis.
void Sweep(SDemon& demon, SExperiment& experiment, const char* source, const char* definition,
           int32_t points) {
  experiment.programText = {"signal a, b", "detect 'a', 'b'"};
  experiment.compiled = 0;
  experiment.expAxes.GetAxis(kAxisT, true)->SetPointCount(4);
  SAxis* x = experiment.expAxes.GetAxis(kAxisX, true);
  x->SetPointCount(points);
  SVariable* v = x->CreateVariable("v", SObject::otParameter);
  v->SetSource(source);
  v->SetDefinitionText(definition);
  experiment.expAxes.GetAxis(kAxisP, true)->SetRepeats(1);
  demon.SetExperiment(&experiment);
  experiment.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime")->SetDefinitionText("1 ms");
  SAxis* signals = experiment.expAxes.GetAxis(kAxisSignal, false);
  signals->FindVariable("a")->SetSource("Re@Digitizer");
  signals->FindVariable("b")->SetSource("Im@Digitizer");
  Run(demon, experiment);
}

TEST(MagnetRun, SuppliesAndTheRapidScanRunThroughTheRunLoop) {
  CaptureLog log;
  GpibScript() = std::make_shared<SScript>();
  SerialScript() = std::make_shared<SScript>();
  SScript& gpib = *GpibScript();
  SScript& serial = *SerialScript();
  gpib.Reply("T 1", "12:00:00 UNITS: TESLA");
  gpib.Reply("SL 5", "12:00:00 VOLTAGE LIMIT: 5.0 VOLTS");
  gpib.Reply("go", "12:00:01 OUTPUT: 0.5 TESLA AT 0.1 VOLTS");
  gpib.Accept("P1");
  gpib.Reply("V", "IPS120-10  Version 3.07");
  gpib.Reply("R 16", "R+1.0000");
  gpib.Reply("A0", "A");

  const fs::path dir = TestScratchDir();
  std::string cfg = ReadFileBytes(ExampleFile("dummy.cfg"));
  cfg.replace(cfg.find("devices=Dummy Digitizer Field"), 29,
              "devices=Dummy Digitizer Magnet Ips Scan");
  cfg += "\n[Magnet]\nDeviceDLL=CRYOSMSxxx\nControlInterval=10 ms\nFieldSetTimeout=60 s\n";
  cfg += "\n[Ips]\nDeviceDLL=OxfordIPS\nControlInterval=10 ms\n";
  cfg += "\n[Scan]\nDeviceDLL=DENVRSC\nInterface=COMMON\n";
  WriteFileBytes(dir / "magnets.cfg", cfg);
  fs::copy_file(ExampleFile("dummy.cfp"), dir / "magnets.cfp");

  SSpectrometer spec;
  spec.SetTestDeviceType("CRYOSMSxxx", &MakeSms);
  spec.SetTestDeviceType("OxfordIPS", &MakeIps);
  spec.SetTestDeviceType("DENVRSC", &MakeScan);
  spec.LoadConfiguration(dir.string(), "magnets.cfg");
  ASSERT_TRUE(spec.IsReadyToRun());
  auto* sms = dynamic_cast<SCryoSMSxxx*>(spec.GetDevice(spec.FindDeviceIndex("Magnet")));
  auto* ips = dynamic_cast<SOxfordIPS*>(spec.GetDevice(spec.FindDeviceIndex("Ips")));
  auto* scan = dynamic_cast<SDenverRapidScan*>(spec.GetDevice(spec.FindDeviceIndex("Scan")));
  ASSERT_NE(sms, nullptr);
  ASSERT_NE(ips, nullptr);
  ASSERT_NE(scan, nullptr);
  for (SDevice* d :
       {static_cast<SDevice*>(sms), static_cast<SDevice*>(ips), static_cast<SDevice*>(scan)})
    EXPECT_EQ(d->GetState(), SDeviceImage::kStateIdle) << d->GetName();
  EXPECT_EQ(ips->GetIdentification(), "IPS120-10  Version 3.07");
  for (const char* name : {"Dummy", "Digitizer"})
    spec.GetDevice(spec.FindDeviceIndex(name))->GetProperty(SDummyDevice::kDelay)->SetValue(0.0);

  SCompiler compiler;
  compiler.SetWorkDir(dir.string());
  DropBlocks sent;
  SDemon demon(&compiler, &sent);
  demon.SetSpectrometer(&spec);
  SRunnerOptions options;
  options.AutoSaveDir = (dir / "save").string();
  options.ExpFinishSaveCopy = false;
  // The rapid scan sends its values with the program: every point sends it.
  options.ForceSequenceProgramming = true;
  demon.ApplyOptions(options);

  // The scan width over 3 points: one frame per point.
  const double frequency = scan->GetPropImage(SDenverRapidScan::kFrequency)->GetValue();
  const double phase = scan->GetPropImage(SDenverRapidScan::kTriggerPhase)->GetValue();
  Strings frames;
  for (double width : {1.0, 2.0, 3.0}) {
    frames.push_back(FrameOf(width, frequency, phase));
    serial.Accept(frames.back());
  }
  serial.ClearWrites();
  {
    SExperiment experiment;
    Sweep(demon, experiment, "ScanWidth@Scan", "1 G step 1 G", 3);
  }
  EXPECT_EQ(serial.Writes(), frames);
  EXPECT_TRUE(serial.Unscripted().empty());

  // The supply's field over 2 points, both at its output: each set reads the
  // output until the field is there.
  gpib.ClearWrites();
  {
    SExperiment experiment;
    Sweep(demon, experiment, "Field@Magnet", "0.5 T step 0.01 T", 2);
  }
  // The supplies monitor between runs: "R 16" is the IPS's reading.
  const Strings writes = gpib.Writes();
  EXPECT_GE(std::count(writes.begin(), writes.end(), "go"), 4);
  EXPECT_THAT(writes, Each(AnyOf(Eq("go"), Eq("R 16"))));
  EXPECT_TRUE(gpib.Unscripted().empty());

  for (const auto& t : log.Texts(mlError)) ADD_FAILURE() << t;
}

}  // namespace
