#pragma once
// A driver in a whole spectrometer: a configuration with the simulated pulse
// programmer and digitizer of the examples plus the driver's own section,
// loaded through the device factory with the driver's bus scripted, and an
// experiment that sweeps one of its properties through the run loop.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/axis.h"
#include "core/data_block.h"
#include "core/parameter.h"
#include "core/variable.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "framework/dummy_device.h"
#include "framework/scripted_session.h"
#include "runner/block_sender.h"
#include "runner/demon.h"
#include "runner/spectrometer.h"
#include "test_support.h"

class DriverRunBench {
public:
  // The driver's section is [Gen]; `keys` are its lines.
  void Load(const std::string& keyword, const std::string& keys,
            const std::vector<std::string>& interfaceTypes) {
    for (const std::string& type : interfaceTypes)
      spec.SetTestInterfaceType(type, [type, s = script](SIniFileEx*) {
        return std::make_unique<SScriptedInterface>(type, s);
      });
    const std::string cfg =
        "[spectrometer]\nconfigname=Generator run\ndevices=Dummy Digitizer Gen\n"
        "[Dummy]\nDeviceDLL=DUMMY\nch0=P1, 1000\nch1=P2, 1000\nch2=P3, 1000\nch3=P4, 1000\n"
        "[Digitizer]\nDeviceDLL=DUMMY\nDataStyle=Signal\npar0=Re, V, read\n"
        "[Gen]\nDeviceDLL=" +
        keyword + "\n" + keys;
    const auto dir = TestScratchDir();
    WriteFileBytes(dir / "gen.cfg", cfg);
    WriteFileBytes(dir / "gen.cfp", ReadFileBytes(ExampleFile("dummy.cfp")));
    spec.LoadConfiguration(dir.string(), "gen.cfg");
    // The simulated devices answer at once.
    for (const char* name : {"Dummy", "Digitizer"})
      if (SDevice* device = spec.GetDevice(spec.FindDeviceIndex(name)))
        device->GetProperty(SDummyDevice::kDelay)->SetValue(0.0);
    demon.SetSpectrometer(&spec);
    SRunnerOptions options;
    options.AutoSaveDir = (dir / "save").string();
    options.ExpFinishSaveCopy = false;
    demon.ApplyOptions(options);
  }

  SDevice* Generator() const { return spec.GetDevice(spec.FindDeviceIndex("Gen")); }

  // An experiment of `points` points on X, the variable bound to `source`
  // with `definition`; true when the run started and its thread ended.
  bool RunSweep(const std::string& source, const std::string& definition, int32_t points) {
    experiment.programText = {"signal a", "detect 'a'"};
    experiment.compiled = 0;
    experiment.expAxes.GetAxis(kAxisT, true)->SetPointCount(8);
    SAxis* x = experiment.expAxes.GetAxis(kAxisX, true);
    x->SetPointCount(points);
    SVariable* swept = x->CreateVariable("f", SObject::otParameter);
    swept->SetSource(source);
    swept->SetDefinitionText(definition);
    experiment.expAxes.GetAxis(kAxisP, true)->SetRepeats(1);
    demon.SetExperiment(&experiment);
    experiment.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime")->SetDefinitionText("1 ms");
    experiment.expAxes.GetAxis(kAxisSignal, false)->FindVariable("a")->SetSource("Re@Digitizer");
    demon.PrepareExperiment(&experiment);
    if (experiment.state != 1) {
      ADD_FAILURE() << experiment.errorText;
      return false;
    }
    if (!demon.SetState(SDemonImage::kRunning)) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!demon.ThreadFinished.load()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    demon.SetState(SDemonImage::kReady);
    return true;
  }

  // The writes that start with prefix, in order.
  std::vector<std::string> Writes(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& w : script->Writes())
      if (w.rfind(prefix, 0) == 0) out.push_back(w);
    return out;
  }

  bool Logged(const std::string& text) const {
    for (const std::string& t : log.Texts())
      if (t.find(text) != std::string::npos) return true;
    return false;
  }

  class Blocks : public SBlockSender {
  public:
    void Send(std::unique_ptr<SDataBlock> /*block*/) override {}
  };

  CaptureLog log;
  std::shared_ptr<SScript> script = std::make_shared<SScript>();
  SSpectrometer spec;
  SCompiler compiler;
  Blocks sent;
  SExperiment experiment;
  SDemon demon{&compiler, &sent};
};
