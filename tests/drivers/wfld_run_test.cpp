// "WFLD" in a spectrometer: loaded through the device factory, it sets the
// field of each point of a run and streams its reading.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/axis.h"
#include "core/data_stream.h"
#include "core/variable.h"
#include "drivers/field/wfld_controller.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "framework/dummy_device.h"
#include "runner/block_sender.h"
#include "runner/demon.h"
#include "runner/spectrometer.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

class DropBlocks : public SBlockSender {
public:
  void Send(std::unique_ptr<SDataBlock>) override {}
};

TEST(WfldRun, AFieldSweepRunsThroughTheRunLoop) {
  CaptureLog log;
  const fs::path dir = TestScratchDir();
  std::string cfg = ReadFileBytes(ExampleFile("dummy.cfg"));
  cfg.replace(cfg.find("devices=Dummy Digitizer Field"), 29, "devices=Dummy Digitizer Magnet");
  cfg += "\n[Magnet]\nDeviceDLL=WFLD\nControlInterval=10 ms\nSeed=11\nFieldSetTimeout=60 s\n";
  WriteFileBytes(dir / "wfld.cfg", cfg);
  fs::copy_file(ExampleFile("dummy.cfp"), dir / "wfld.cfp");

  SSpectrometer spec;
  spec.LoadConfiguration(dir.string(), "wfld.cfg");
  ASSERT_TRUE(spec.IsReadyToRun());
  auto* magnet = dynamic_cast<SWFldController*>(spec.GetDevice(spec.FindDeviceIndex("Magnet")));
  ASSERT_NE(magnet, nullptr);
  EXPECT_EQ(magnet->GetState(), SDeviceImage::kStateIdle);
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
  demon.ApplyOptions(options);

  SExperiment experiment;
  experiment.programText = {"signal a, b", "detect 'a', 'b'"};
  experiment.compiled = 0;
  experiment.expAxes.GetAxis(kAxisT, true)->SetPointCount(4);
  SAxis* x = experiment.expAxes.GetAxis(kAxisX, true);
  x->SetPointCount(5);
  SVariable* field = x->CreateVariable("field", SObject::otParameter);
  field->SetSource("Field@Magnet");
  field->SetDefinitionText("4 T step -0.5 T");
  experiment.expAxes.GetAxis(kAxisP, true)->SetRepeats(1);
  demon.SetExperiment(&experiment);
  experiment.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime")->SetDefinitionText("1 ms");
  SAxis* signals = experiment.expAxes.GetAxis(kAxisSignal, false);
  signals->FindVariable("a")->SetSource("Re@Digitizer");
  signals->FindVariable("b")->SetSource("Field@Magnet");
  demon.PrepareExperiment(&experiment);
  ASSERT_EQ(experiment.state, 1) << experiment.errorText;

  ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!demon.ThreadFinished.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(demon.ThreadFinished.load());
  demon.SetState(SDemonImage::kReady);

  for (const auto& t : log.Texts(mlError)) ADD_FAILURE() << t;
  // Each point's reading is the field its approach arrived at (within 0.1 A,
  // 0.1 T here): the command returned only after the approach.
  ASSERT_EQ(experiment.GetStreams().size(), 2u);
  const SDataStream* readings = experiment.GetStream(1);
  const int32_t origin[4] = {0, 0, 0, 0};
  std::vector<double> along;
  ASSERT_EQ(readings->ExtractTrace(16, 1, origin, along, false), 5u);
  const double expected[] = {4.0, 3.5, 3.0, 2.5, 2.0};
  for (std::size_t p = 0; p < 5; ++p) EXPECT_NEAR(along[p], expected[p], 0.15) << p;
}

}  // namespace
