// "FRAFLD", "NIDAQmxFLD" and "ER032M" in a spectrometer: loaded through the
// device factory (their sessions and task scripted), each sets its field at
// every point of a run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/axis.h"
#include "drivers/fake_field_task.h"
#include "drivers/field/daqmx_field.h"
#include "drivers/field/er032m.h"
#include "drivers/field/fra_fld.h"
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

using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

std::shared_ptr<SScript>& VisaScript() {
  static std::shared_ptr<SScript> script;
  return script;
}
std::shared_ptr<SScript>& SerialScript() {
  static std::shared_ptr<SScript> script;
  return script;
}
std::shared_ptr<TaskRecord>& Tasks() {
  static std::shared_ptr<TaskRecord> record;
  return record;
}

// The factory's own driver, its sessions scripted and its tasks the double.
std::unique_ptr<SDevice> Scripted(std::string_view keyword, std::string_view section,
                                  SIniFileEx* ini, SDeviceInterface* registry) {
  registry->SetTestInterfaceType("NIVISA", [](SIniFileEx*) {
    return std::make_unique<SScriptedInterface>("NIVISA", VisaScript());
  });
  registry->SetTestInterfaceType("COMMON", [](SIniFileEx*) {
    return std::make_unique<SScriptedInterface>("COMMON", SerialScript());
  });
  std::unique_ptr<SDevice> device = FindDeviceCreator(keyword)(section, ini, registry);
  if (auto* daq = dynamic_cast<SDAQmxFieldController*>(device.get()))
    daq->SetTaskOpener(
        [](std::string_view, SIniFileEx*) { return std::make_unique<FakeTask>(Tasks()); });
  return device;
}
std::unique_ptr<SDevice> MakeFra(std::string_view s, SIniFileEx* ini, SDeviceInterface* r) {
  return Scripted("FRAFLD", s, ini, r);
}
std::unique_ptr<SDevice> MakeDaq(std::string_view s, SIniFileEx* ini, SDeviceInterface* r) {
  return Scripted("NIDAQmxFLD", s, ini, r);
}
std::unique_ptr<SDevice> MakeEr(std::string_view s, SIniFileEx* ini, SDeviceInterface* r) {
  return Scripted("ER032M", s, ini, r);
}

class DropBlocks : public SBlockSender {
public:
  void Send(std::unique_ptr<SDataBlock>) override {}
};

TEST(FieldControllersRun, EachControllerSetsItsFieldAtEveryPoint) {
  CaptureLog log;
  VisaScript() = std::make_shared<SScript>();
  SerialScript() = std::make_shared<SScript>();
  Tasks() = std::make_shared<TaskRecord>();
  SScript& visa = *VisaScript();
  SScript& serial = *SerialScript();
  visa.Accept("MO0");
  visa.Accept("CF3200\rSW500");
  visa.Reply("LE", "LE0000");

  const fs::path dir = TestScratchDir();
  std::string cfg = ReadFileBytes(ExampleFile("dummy.cfg"));
  cfg.replace(cfg.find("devices=Dummy Digitizer Field"), 29, "devices=Dummy Digitizer Fra Daq Er");
  cfg +=
      "\n[Fra]\nDeviceDLL=FRAFLD\nInterface=COMMON\nUnit=G\nCurrent2Field=0.0001 T/A\n"
      "ControlInterval=10 ms\n";
  cfg += "\n[Daq]\nDeviceDLL=NIDAQmxFLD\nUnit=G\nControlInterval=10 ms\n";
  cfg += "\n[Er]\nDeviceDLL=ER032M\nInterface=NIVISA\nUnit=G\n";
  WriteFileBytes(dir / "fields.cfg", cfg);
  fs::copy_file(ExampleFile("dummy.cfp"), dir / "fields.cfp");

  SSpectrometer spec;
  spec.SetTestDeviceType("FRAFLD", &MakeFra);
  spec.SetTestDeviceType("NIDAQmxFLD", &MakeDaq);
  spec.SetTestDeviceType("ER032M", &MakeEr);
  spec.LoadConfiguration(dir.string(), "fields.cfg");
  ASSERT_TRUE(spec.IsReadyToRun());
  auto* fra = dynamic_cast<SFraFLD*>(spec.GetDevice(spec.FindDeviceIndex("Fra")));
  auto* daq = dynamic_cast<SDAQmxFieldController*>(spec.GetDevice(spec.FindDeviceIndex("Daq")));
  auto* er = dynamic_cast<SER032M*>(spec.GetDevice(spec.FindDeviceIndex("Er")));
  ASSERT_NE(fra, nullptr);
  ASSERT_NE(daq, nullptr);
  ASSERT_NE(er, nullptr);
  for (SDevice* d :
       {static_cast<SDevice*>(fra), static_cast<SDevice*>(daq), static_cast<SDevice*>(er)})
    EXPECT_EQ(d->GetState(), SDeviceImage::kStateIdle) << d->GetName();
  // The feedback controllers take the runner's sets in a run.
  fra->GetProperty(SFieldController::kAutoControl)->SetListIndex(SFieldController::kAutoRunOnly);
  daq->GetProperty(SFieldController::kAutoControl)->SetListIndex(SFieldController::kAutoRunOnly);
  er->GetProperty(SER032M::kAlgorithm)->SetListIndex(SER032M::kAlgorithmAddress);
  for (const char* name : {"Dummy", "Digitizer"})
    spec.GetDevice(spec.FindDeviceIndex(name))->GetProperty(SDummyDevice::kDelay)->SetValue(0.0);

  // FRAFLD: 1, 2 and 3 G are 1, 2 and 3 A here.
  Strings codes;
  for (double amperes : {1.0, 2.0, 3.0}) {
    const std::string bytes =
        SFraFLD::EncodeCode(static_cast<int32_t>(SFraFLD::CodeOf(amperes, 800.0)));
    serial.Accept(bytes);
    for (const std::string& b : {bytes, std::string("\xE0"), std::string("\xC0")})
      codes.push_back(b);
  }
  serial.Accept("\xE0");
  serial.Accept("\xC0");
  for (int a = 0; a <= 4095; a += 1) visa.Accept("SS" + std::to_string(a));
  visa.Accept("CF3300\rSW100");
  serial.ClearWrites();
  visa.ClearWrites();

  SCompiler compiler;
  compiler.SetWorkDir(dir.string());
  DropBlocks sent;
  SDemon demon(&compiler, &sent);
  demon.SetSpectrometer(&spec);
  SRunnerOptions options;
  options.AutoSaveDir = (dir / "save").string();
  options.ExpFinishSaveCopy = false;
  demon.ApplyOptions(options);

  SExperiment experiment;
  experiment.programText = {"signal a, b", "detect 'a', 'b'"};
  experiment.compiled = 0;
  experiment.expAxes.GetAxis(kAxisT, true)->SetPointCount(4);
  SAxis* x = experiment.expAxes.GetAxis(kAxisX, true);
  x->SetPointCount(3);
  const std::vector<std::pair<const char*, const char*>> sweeps = {
      {"Field@Fra", "1 G step 1 G"},
      {"Field@Daq", "0.25 G step 0.25 G"},
      {"Field@Er", "3250 G step 50 G"},
  };
  int n = 0;
  for (const auto& [source, definition] : sweeps) {
    SVariable* v = x->CreateVariable("f" + std::to_string(n++), SObject::otParameter);
    v->SetSource(source);
    v->SetDefinitionText(definition);
  }
  experiment.expAxes.GetAxis(kAxisP, true)->SetRepeats(1);
  demon.SetExperiment(&experiment);
  experiment.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime")->SetDefinitionText("1 ms");
  SAxis* signals = experiment.expAxes.GetAxis(kAxisSignal, false);
  signals->FindVariable("a")->SetSource("Re@Digitizer");
  signals->FindVariable("b")->SetSource("Im@Digitizer");
  demon.PrepareExperiment(&experiment);
  ASSERT_EQ(experiment.state, 1) << experiment.errorText;
  ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!demon.ThreadFinished.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(demon.ThreadFinished.load());
  demon.SetState(SDemonImage::kReady);

  for (const auto& t : log.Texts(mlError)) ADD_FAILURE() << t;
  // FRAFLD: three code bytes, then E0 and C0, per point.
  EXPECT_EQ(serial.Writes(), codes);
  // NIDAQmxFLD: the value in G, per point.
  {
    const std::lock_guard lock(Tasks()->mutex);
    EXPECT_THAT(Tasks()->writes, ElementsAre(0.25, 0.5, 0.75));
  }
  // ER032M: one address per point, inside the sweep range the controller holds.
  Strings addresses;
  for (const std::string& w : visa.Writes())
    if (w.rfind("SS", 0) == 0) addresses.push_back(w);
  const double centre = er->GetPropImage(SER032M::kCenterField)->GetValue();
  const double width = er->GetPropImage(SER032M::kSweep)->GetValue();
  Strings expected;
  for (double field : {3250.0, 3300.0, 3350.0}) {
    bool clamped = false;
    expected.push_back("SS" + std::to_string(SER032M::AddressOf(field, centre, width, clamped)));
  }
  EXPECT_EQ(addresses, expected);
  EXPECT_TRUE(visa.Unscripted().empty());
  EXPECT_TRUE(serial.Unscripted().empty());
}

}  // namespace
