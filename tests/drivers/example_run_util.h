#pragma once
// Devices beside the simulated ones of the example spectrometer: the example
// configuration with its field controller replaced by the devices under test,
// loaded through the device factory, and experiments run through the run loop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/axis.h"
#include "core/variable.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "framework/dummy_device.h"
#include "framework/scripted_session.h"
#include "runner/block_sender.h"
#include "runner/demon.h"
#include "runner/spectrometer.h"
#include "test_support.h"

// The example configuration with `devices` in place of its field controller
// and `sections` added at its end.
inline std::string ExampleConfigWith(const std::string& devices, const std::string& sections) {
  std::string cfg = ReadFileBytes(ExampleFile("dummy.cfg"));
  const std::string list = "devices=Dummy Digitizer Field Magnet Generator";
  const std::size_t at = cfg.find(list);
  EXPECT_NE(at, std::string::npos) << "the example lists no field controller";
  if (at != std::string::npos) cfg.replace(at, list.size(), "devices=Dummy Digitizer " + devices);
  // The example's own magnet and generator go: the first of two sections of
  // one name would win over the test's.
  const std::size_t own = cfg.find("[Magnet]");
  if (own != std::string::npos) cfg.erase(own);
  return cfg + "\n" + sections;
}

// Loads `cfg` as <name>.cfg beside the example pulses in a scratch folder;
// the simulated devices answer at once. The folder.
inline std::filesystem::path LoadExample(SSpectrometer& spec, const std::string& cfg,
                                         const std::string& name) {
  const std::filesystem::path dir = TestScratchDir();
  WriteFileBytes(dir / (name + ".cfg"), cfg);
  WriteFileBytes(dir / (name + ".cfp"), ReadFileBytes(ExampleFile("dummy.cfp")));
  spec.LoadConfiguration(dir.string(), name + ".cfg");
  for (const char* simulated : {"Dummy", "Digitizer"})
    if (SDevice* device = spec.GetDevice(spec.FindDeviceIndex(simulated)))
      device->GetProperty(SDummyDevice::kDelay)->SetValue(0.0);
  return dir;
}

// Sessions of interface type `type` in the spectrometer's next load follow `script`.
inline void ScriptInterface(SSpectrometer& spec, const std::string& type,
                            std::shared_ptr<SScript> script) {
  spec.SetTestInterfaceType(type, ScriptedInterfaceCreator(type, std::move(script)));
}

// The device of that name as its driver's class; none when it is not one.
template <class Device>
Device* DeviceNamed(SSpectrometer& spec, const char* name) {
  return dynamic_cast<Device*>(spec.GetDevice(spec.FindDeviceIndex(name)));
}

// Each of the devices is idle after its load.
inline void ExpectIdle(std::initializer_list<const SDevice*> devices) {
  for (const SDevice* d : devices)
    EXPECT_EQ(d->GetState(), SDeviceImage::kStateIdle) << d->GetName();
}

// An experiment: one signal per source in `signals` ("a", "b", ...), `tPoints`
// points on T and `xPoints` on X, where each of `swept` (name, source,
// definition) is stepped.
struct ExampleRun {
  struct Swept {
    std::string name, source, definition;
  };
  std::vector<std::string> signals;
  int32_t tPoints = 4;
  int32_t xPoints = 3;
  std::vector<Swept> swept;
};

// The run loop over a loaded spectrometer, saving under `dir`.
class ExampleRunLoop {
public:
  ExampleRunLoop(SSpectrometer& spec, const std::filesystem::path& dir,
                 SRunnerOptions options = {}) {
    compiler.SetWorkDir(dir.string());
    demon.SetSpectrometer(&spec);
    options.AutoSaveDir = (dir / "save").string();
    options.ExpFinishSaveCopy = false;
    demon.ApplyOptions(options);
  }

  // Sets `experiment` up as `run` says and prepares it for a start.
  void Prepare(SExperiment& experiment, const ExampleRun& run) {
    std::string names, detected;
    for (std::size_t i = 0; i < run.signals.size(); ++i) {
      const std::string name(1, static_cast<char>('a' + i));
      names += (i ? ", " : "") + name;
      detected += (i ? ", '" : "'") + name + "'";
    }
    experiment.programText = {"signal " + names, "detect " + detected};
    experiment.compiled = 0;
    experiment.expAxes.GetAxis(kAxisT, true)->SetPointCount(run.tPoints);
    SAxis* x = experiment.expAxes.GetAxis(kAxisX, true);
    x->SetPointCount(run.xPoints);
    for (const ExampleRun::Swept& s : run.swept) {
      SVariable* v = x->CreateVariable(s.name, SObject::otParameter);
      v->SetSource(s.source);
      v->SetDefinitionText(s.definition);
    }
    experiment.expAxes.GetAxis(kAxisP, true)->SetRepeats(1);
    demon.SetExperiment(&experiment);
    experiment.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime")->SetDefinitionText("1 ms");
    SAxis* signals = experiment.expAxes.GetAxis(kAxisSignal, false);
    for (std::size_t i = 0; i < run.signals.size(); ++i)
      signals->FindVariable(std::string(1, static_cast<char>('a' + i)))->SetSource(run.signals[i]);
    demon.PrepareExperiment(&experiment);
    ASSERT_EQ(experiment.state, 1) << experiment.errorText;
  }

  // Runs the prepared experiment to its end.
  void RunPrepared() {
    ASSERT_TRUE(demon.SetState(SDemonImage::kRunning));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!demon.ThreadFinished.load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(demon.ThreadFinished.load());
    demon.SetState(SDemonImage::kReady);
  }

  void Run(SExperiment& experiment, const ExampleRun& run) {
    ASSERT_NO_FATAL_FAILURE(Prepare(experiment, run));
    RunPrepared();
  }

  // Stops the runner and waits until it is idle.
  void Stop() {
    demon.SetState(SDemonImage::kStopped);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!demon.IsIdle() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  class DropBlocks : public SBlockSender {
  public:
    void Send(std::unique_ptr<SDataBlock> /*block*/) override {}
  };

  SCompiler compiler;
  DropBlocks sent;
  SDemon demon{&compiler, &sent};
};
