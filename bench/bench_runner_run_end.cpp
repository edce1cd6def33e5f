// The end of a run: a 1,000-point run on the dummy spectrometer (one dummy
// device without a simulated delay, one-point traces along X), with the
// device commands in the runner's thread (mode 0) or a thread per device
// (mode 2). Reported: the time from the last point to the end of the run's
// thread (end_ms), beside the run's own time per point (us_per_point) as the
// reference from the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/axis.h"
#include "core/mail_box.h"
#include "core/variable.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "framework/device.h"
#include "framework/dummy_device.h"
#include "runner/demon.h"
#include "runner/spectrometer.h"

namespace {

constexpr int32_t kPoints = 1000;

const char* const kConfig =
    "[spectrometer]\ndevices = Dummy\n[Dummy]\nDeviceDLL = DUMMY\nDataStyle = Last\n"
    "ch0 = P1, 1000\nch1 = P2, 1000\npar0 = Re, V, read\n";
const char* const kPulseConfig =
    "[general]\nname = bench\ncommands = detect\nMinRepTime = 1 us\nMaxRepTime = 1 s\n"
    "[detect]\narguments = gate\n"
    "[detect/gate]\nmovable = 0\nchannels = P1@Dummy\ntype = exact\nlength = 0 s\n"
    "dutycycle = 100.0 %\nmaxlength = 1000 ms\nselnumber = 2\ndefault = 1\nch0 = 0,1\n";

void BM_RunEndAfterLastPoint(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "morvask_bench_run_end";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "bench.cfg") << kConfig;
  std::ofstream(dir / "bench.cfp") << kPulseConfig;
  SMailBox log;
  log.SetThreshold(mlError);
  SServerLogScope scope(&log);
  SSpectrometer spec;
  spec.LoadConfiguration(dir.string(), "bench.cfg");
  spec.GetDevice(1)->GetProperty(SDummyDevice::kDelay)->SetValue(0.0);
  SCompiler compiler;
  compiler.SetWorkDir(dir.string());
  SDemon demon(&compiler, nullptr);
  demon.SetSpectrometer(&spec);
  SRunnerOptions options;
  options.DeviceThreadType = static_cast<int8_t>(state.range(0));
  options.ExpFinishSaveCopy = false;
  demon.ApplyOptions(options);

  using Clock = std::chrono::steady_clock;
  double endMs = 0.0, perPoint = 0.0;
  int runs = 0;
  for (auto _ : state) {
    SExperiment experiment;
    experiment.programText = {"signal a", "detect 'a'"};
    experiment.expAxes.GetAxis(kAxisT, true)->SetPointCount(1);
    SAxis* x = experiment.expAxes.GetAxis(kAxisX, true);
    x->SetPointCount(kPoints);
    SVariable* delay = x->CreateVariable("delay", SObject::otParameter);
    delay->SetSource("StartDelay@Dummy");
    delay->SetDefinitionText("0 ns step 1 ns");
    experiment.expAxes.GetAxis(kAxisP, true);
    demon.SetExperiment(&experiment);
    experiment.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime")->SetDefinitionText("1 us");
    experiment.expAxes.GetAxis(kAxisSignal, false)->FindVariable("a")->SetSource("Re@Dummy");
    demon.PrepareExperiment(&experiment);
    if (experiment.state != 1) {
      state.SkipWithError(experiment.errorText.c_str());
      break;
    }
    const auto start = Clock::now();
    Clock::time_point last{};
    demon.SetState(SDemon::kRunning);
    // A tight watch (this is the measurement, not the system): the moment
    // the last point is counted, then the moment the run's thread is over.
    while (!demon.ThreadFinished.load()) {
      if (last == Clock::time_point{}) {
        auto lock = demon.LockRunState();
        if (demon.PointsDone >= kPoints) last = Clock::now();
      }
      std::this_thread::yield();
    }
    const auto end = Clock::now();
    demon.SetState(SDemon::kReady);
    if (last == Clock::time_point{}) {
      state.SkipWithError("the run ended before its last point");
      break;
    }
    endMs += std::chrono::duration<double, std::milli>(end - last).count();
    perPoint += std::chrono::duration<double, std::micro>(last - start).count() / kPoints;
    ++runs;
  }
  if (runs > 0) {
    state.counters["end_ms"] = endMs / runs;
    state.counters["us_per_point"] = perPoint / runs;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_RunEndAfterLastPoint)->Arg(0)->Arg(2)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
