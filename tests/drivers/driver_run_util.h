#pragma once
// A driver in a whole spectrometer: a configuration loaded through the device
// factory with the driver's bus scripted (the simulated pulse programmer and
// digitizer of the examples plus the driver's own section, or a pulse
// programmer carrying the example's pulses), and an experiment run through
// the run loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/axis.h"
#include "core/data_block.h"
#include "core/data_stream.h"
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

// The example's outputs moved onto a pulse programmer's: ScopeTrigger and
// P1..P4 of "Dummy" become the given outputs of the device.
using OutputMap = std::vector<std::pair<std::string, std::string>>;
inline OutputMap ExampleOutputsOn(const std::string& device, const std::string& trigger,
                                  const std::string& p1, const std::string& p2,
                                  const std::string& p3, const std::string& p4) {
  return {{"ScopeTrigger@Dummy", trigger + "@" + device},
          {"P1@Dummy", p1 + "@" + device},
          {"P2@Dummy", p2 + "@" + device},
          {"P3@Dummy", p3 + "@" + device},
          {"P4@Dummy", p4 + "@" + device}};
}

// The example pulse configuration with every `from` replaced by `to`.
inline std::string ExamplePulses(const OutputMap& replacements) {
  std::string text = ReadFileBytes(ExampleFile("dummy.cfp"));
  for (const auto& [from, to] : replacements)
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
      at += to.size();
    }
  return text;
}

class DriverRunBench {
public:
  ~DriverRunBench() {
    demon.SetState(SDemonImage::kStopped);
    spec.UnloadConfiguration();
  }

  // Sessions of these interface types follow `script`.
  void UseScript(const std::vector<std::string>& interfaceTypes) {
    for (const std::string& type : interfaceTypes)
      spec.SetTestInterfaceType(type, ScriptedInterfaceCreator(type, script));
  }

  // Loads the configuration `cfg` with the pulse configuration `cfp`; the
  // simulated devices answer at once and the runner is ready to run.
  void LoadFiles(const std::string& cfg, const std::string& cfp, const std::string& name = "run") {
    const auto dir = TestScratchDir();
    WriteFileBytes(dir / (name + ".cfg"), cfg);
    WriteFileBytes(dir / (name + ".cfp"), cfp);
    spec.LoadConfiguration(dir.string(), name + ".cfg");
    for (const char* simulated : {"Dummy", "Digitizer"})
      if (SDevice* device = spec.GetDevice(spec.FindDeviceIndex(simulated)))
        device->GetProperty(SDummyDevice::kDelay)->SetValue(0.0);
    compiler.SetWorkDir(dir.string());
    // As the server does when a configuration is loaded.
    for (const SPulseCommand& command : spec.commands)
      compiler.AddPulseCommand(command.name, static_cast<int>(command.patterns.size()) + 1);
    demon.SetSpectrometer(&spec);
    options.AutoSaveDir = (dir / "save").string();
    options.ExpFinishSaveCopy = false;
    demon.ApplyOptions(options);
  }

  // The driver's section is [Gen]; `keys` are its lines.
  void Load(const std::string& keyword, const std::string& keys,
            const std::vector<std::string>& interfaceTypes) {
    UseScript(interfaceTypes);
    LoadFiles(
        "[spectrometer]\nconfigname=Generator run\ndevices=Dummy Digitizer Gen\n"
        "[Dummy]\nDeviceDLL=DUMMY\nch0=P1, 1000\nch1=P2, 1000\nch2=P3, 1000\nch3=P4, 1000\n"
        "[Digitizer]\nDeviceDLL=DUMMY\nDataStyle=Signal\npar0=Re, V, read\n"
        "[Gen]\nDeviceDLL=" +
            keyword + "\n" + keys,
        ReadFileBytes(ExampleFile("dummy.cfp")), "gen");
  }

  SDevice* Generator() const { return spec.GetDevice(spec.FindDeviceIndex("Gen")); }

  // Runs `program` over `points` points of X, one scan, the variable `name`
  // (bound to `source` when one is given) defined by `definition`; the
  // signal comes from `signal`. onStart runs just before the start. True
  // when the run started and its thread ended.
  bool RunProgram(std::vector<std::string> program, const std::string& name,
                  const std::string& source, const std::string& definition, int32_t points = 3,
                  int32_t tPoints = 4, const std::string& signal = "Re@Digitizer") {
    if (!PrepareProgram(std::move(program), name, source, definition, points, tPoints, signal)) {
      ADD_FAILURE() << experiment.errorText;
      return false;
    }
    if (onStart) onStart();
    return StartAndWaitForEnd();
  }

  // The experiment of RunProgram prepared, not started; false (the reason
  // in experiment.errorText) when it was refused.
  bool PrepareProgram(std::vector<std::string> program, const std::string& name,
                      const std::string& source, const std::string& definition, int32_t points = 3,
                      int32_t tPoints = 4, const std::string& signal = "Re@Digitizer") {
    experiment.programText = std::move(program);
    experiment.compiled = 0;
    experiment.expAxes.GetAxis(kAxisT, true)->SetPointCount(tPoints);
    SAxis* x = experiment.expAxes.GetAxis(kAxisX, true);
    x->SetPointCount(points);
    SVariable* swept = x->CreateVariable(name, SObject::otParameter);
    if (!source.empty()) swept->SetSource(source);
    swept->SetDefinitionText(definition);
    experiment.expAxes.GetAxis(kAxisP, true)->SetRepeats(1);
    demon.SetExperiment(&experiment);
    experiment.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime")->SetDefinitionText("1 ms");
    experiment.expAxes.GetAxis(kAxisSignal, false)->FindVariable("a")->SetSource(signal);
    demon.PrepareExperiment(&experiment);
    return experiment.state == 1;
  }

  // Prepares, without running it, an experiment of four points on T whose
  // signal 'a' comes from `signal`.
  void PrepareSignal(const std::string& signal) {
    SExperiment& e = experiment;
    e.programText = {"signal a", "detect 'a'"};
    e.compiled = 0;
    e.expAxes.GetAxis(kAxisT, true)->SetPointCount(4);
    e.expAxes.GetAxis(kAxisP, true)->SetRepeats(1);
    demon.SetExperiment(&e);
    e.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime")->SetDefinitionText("1 ms");
    e.expAxes.GetAxis(kAxisSignal, false)->FindVariable("a")->SetSource(signal);
    demon.PrepareExperiment(&e);
  }

  // Starts the prepared experiment; true when the run started and its thread ended.
  bool StartAndWaitForEnd() {
    if (!demon.SetState(SDemonImage::kRunning)) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!demon.ThreadFinished.load()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    demon.SetState(SDemonImage::kReady);
    return true;
  }

  // An experiment of `points` points on X sweeping `source` with
  // `definition`, eight points on T.
  bool RunSweep(const std::string& source, const std::string& definition, int32_t points,
                const std::string& signal = "Re@Digitizer") {
    return RunProgram({"signal a", "detect 'a'"}, "f", source, definition, points, 8, signal);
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

  // The whole log, one line a message, for a failure's trace.
  std::string LogText() const {
    std::string texts;
    for (const std::string& t : log.Texts()) texts += t + "\n";
    return texts;
  }

  // Starts the prepared experiment again and waits for the run to end.
  bool RunAgain() {
    demon.PrepareExperiment(&experiment);
    return StartAndWaitForEnd();
  }

  // The readings of the first data set of `of` along X, at the first point
  // of T (a set of one point on T has X as its first dimension); a failed
  // point reads NaN.
  static std::vector<double> AlongX(const SExperiment& of) {
    std::vector<double> along;
    const int32_t origin[4] = {0, 0, 0, 0};
    if (of.GetStreams().empty()) return along;
    const SDataStream& set = *of.GetStream(0);
    set.ExtractTrace(16, set.dimensions > 1 ? 1 : 0, origin, along, false);
    return along;
  }
  std::vector<double> AlongX() const { return AlongX(experiment); }

  // The points the end line of a run stopped in its first scan counts as
  // stored missing; -1 when it has no such line.
  long long CountedMissing() const {
    constexpr std::string_view kLine = " points lack 1 of 1 scans; they are stored as missing.";
    for (const std::string& t : log.Texts()) {
      const std::size_t at = t.find(kLine);
      if (at == std::string::npos) continue;
      const std::size_t from = t.find_last_not_of("0123456789", at - 1);
      return std::stoll(t.substr(from == std::string::npos ? 0 : from + 1, at));
    }
    return -1;
  }

  // A run stopped in its first scan, along X: the missing points an
  // outage left (`gap` of them) are counted, and so is the point a Stop
  // cut short when one was under way. The points the run reached, the
  // measured and the counted ones, hold the counted ones as missing, no
  // more and no fewer.
  void ExpectMissingCounted(std::size_t gap) const {
    const long long counted = CountedMissing();
    ASSERT_GE(counted, 0) << LogText();
    EXPECT_TRUE(counted == static_cast<long long>(gap) ||
                counted == static_cast<long long>(gap) + 1)
        << counted << " counted, " << gap << " missing in the outage\n"
        << LogText();
    long long done = 0;
    {
      auto lock = demon.LockRunState();
      done = demon.PointsDone;
    }
    const std::vector<double> along = AlongX();
    const auto reached = static_cast<std::size_t>(done + counted);
    ASSERT_LE(reached, along.size());
    const auto end = along.begin() + static_cast<std::ptrdiff_t>(reached);
    EXPECT_EQ(std::count_if(along.begin(), end, [](double v) { return std::isnan(v); }), counted);
    EXPECT_EQ(std::count_if(end, along.end(), [](double v) { return std::isfinite(v); }), 0);
  }

  class Blocks : public SBlockSender {
  public:
    void Send(std::unique_ptr<SDataBlock> /*block*/) override {}
  };

  CaptureLog log;
  std::shared_ptr<SScript> script = std::make_shared<SScript>();
  SRunnerOptions options;
  std::function<void()> onStart;
  SSpectrometer spec;
  SCompiler compiler;
  Blocks sent;
  SExperiment experiment;
  SDemon demon{&compiler, &sent};
};
