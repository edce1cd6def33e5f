// The run loop's own time per point: one dummy device (no simulated delay,
// two outputs and a read property) and an X axis of 100,000 points of
// one-point traces, with the device commands run in the runner's thread
// (mode 0) or in a thread per device (mode 2). Reported: microseconds per
// point over the whole run, and the time of the last tenth of the points
// against the first tenth.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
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

constexpr int32_t kPoints = 100000;

const char* const kConfig =
    "[spectrometer]\ndevices = Dummy\n[Dummy]\nDeviceDLL = DUMMY\nDataStyle = Last\n"
    "ch0 = P1, 1000\nch1 = P2, 1000\npar0 = Re, V, read\n";
const char* const kPulseConfig =
    "[general]\nname = bench\ncommands = detect\nMinRepTime = 1 us\nMaxRepTime = 1 s\n"
    "[detect]\narguments = gate\n"
    "[detect/gate]\nmovable = 0\nchannels = P1@Dummy\ntype = exact\nlength = 0 s\n"
    "dutycycle = 100.0 %\nmaxlength = 1000 ms\nselnumber = 2\ndefault = 1\nch0 = 0,1\n";

void BM_RunLoopPerPoint(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "morvask_bench_run_loop";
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

  double perPoint = 0.0;
  double lastVsFirst = 0.0;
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
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    Clock::time_point begun{}, tenth{}, ninetieth{}, full{};
    demon.SetState(SDemon::kRunning);
    while (!demon.ThreadFinished.load()) {
      int32_t done = 0;
      {
        auto lock = demon.LockRunState();
        done = demon.PointsDone;
      }
      const auto now = Clock::now();
      if (begun == Clock::time_point{} && done >= 1) begun = now;
      if (tenth == Clock::time_point{} && done >= kPoints / 10 + 1) tenth = now;
      if (ninetieth == Clock::time_point{} && done >= kPoints - kPoints / 10) ninetieth = now;
      if (full == Clock::time_point{} && done >= kPoints) full = now;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto end = Clock::now();
    demon.SetState(SDemon::kReady);
    if (full == Clock::time_point{}) {
      state.SkipWithError("the run ended before its last point");
      break;
    }
    const double total = std::chrono::duration<double, std::micro>(end - start).count();
    perPoint = total / kPoints;
    // The tenths between points, without the run's start and end.
    const double first = std::chrono::duration<double>(tenth - begun).count();
    const double last = std::chrono::duration<double>(full - ninetieth).count();
    lastVsFirst = first > 0 ? last / first : 0.0;
  }
  state.counters["us_per_point"] = perPoint;
  state.counters["last10_vs_first10"] = lastVsFirst;
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_RunLoopPerPoint)->Arg(0)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
