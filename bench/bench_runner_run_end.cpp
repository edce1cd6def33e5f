// The end of a run: a 1,000-point run on the dummy spectrometer (one or
// eight dummy devices without a simulated delay, one-point traces along X
// from the first), with the
// device commands in the runner's thread (mode 0) or a thread per device
// (mode 2). Both moments are taken in the run's own thread: the last point
// when it is armed (through the loop's sleeper, called with an arm delay of
// 0 at every point), the end when the loop returns. Reported: that span over
// the runs (end_ms_median, end_ms_max), beside the run's own time per point
// (us_per_point) as the reference from the same runs. Whether a slow end is
// the run's own work or the machine taking the core away: the thread's CPU
// time over the span (end_cpu_ms_max) and its involuntary context switches;
// end_ms_max_kept is the worst span of the runs that kept their core, and
// preempted_runs counts the others. The same-run reference, taken after
// each run: a plain thread that marks its last pass of a loop and returns,
// from that mark to its join (end_ref_ms_median, and end_ratio, the
// medians' ratio): what ending a thread costs the machine at that moment.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/axis.h"
#include "core/mail_box.h"
#include "core/variable.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "framework/device.h"
#include "framework/dummy_device.h"
#include "runner/demon.h"
#include "runner/demon_thread.h"
#include "runner/run_thread.h"
#include "runner/spectrometer.h"

namespace {

constexpr int32_t kPoints = 1000;

// The configuration with `devices` dummy devices; the run uses the first.
std::string Config(int devices) {
  std::string names = "Dummy";
  std::string sections =
      "[Dummy]\nDeviceDLL = DUMMY\nDataStyle = Last\nch0 = P1, 1000\nch1 = P2, 1000\n"
      "par0 = Re, V, read\n";
  for (int d = 2; d <= devices; ++d) {
    const std::string name = "Dummy" + std::to_string(d);
    names += ", " + name;
    sections += "[" + name + "]\nDeviceDLL = DUMMY\nDataStyle = Last\npar0 = Re, V, read\n";
  }
  return "[spectrometer]\ndevices = " + names + "\n" + sections;
}
const char* const kPulseConfig =
    "[general]\nname = bench\ncommands = detect\nMinRepTime = 1 us\nMaxRepTime = 1 s\n"
    "[detect]\narguments = gate\n"
    "[detect/gate]\nmovable = 0\nchannels = P1@Dummy\ntype = exact\nlength = 0 s\n"
    "dutycycle = 100.0 %\nmaxlength = 1000 ms\nselnumber = 2\ndefault = 1\nch0 = 0,1\n";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The calling thread's CPU time and involuntary context switches so far.
struct RunEndThreadUse {
  int64_t cpuNs = 0;
  long preemptions = 0;
};
RunEndThreadUse ThreadUseNow() {
  RunEndThreadUse use;
  timespec cpu{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  use.cpuNs = int64_t{cpu.tv_sec} * 1'000'000'000 + cpu.tv_nsec;
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  use.preemptions = usage.ru_nivcsw;
  return use;
}

// The run loop, with the moment it returns.
class TimedLoop : public SRunLoop {
public:
  TimedLoop(std::unique_ptr<SRunLoop> inner, std::atomic<int64_t>& end, RunEndThreadUse& use)
      : inner_(std::move(inner)), end_(end), use_(use) {}
  void Execute(SRunThread& thread) override {
    inner_->Execute(thread);
    use_ = ThreadUseNow();
    end_.store(NowNs());
  }

private:
  std::unique_ptr<SRunLoop> inner_;
  std::atomic<int64_t>& end_;
  RunEndThreadUse& use_;
};

// A runner whose loop notes when each point is armed and when it is over.
class TimedDemon : public SDemon {
public:
  using SDemon::SDemon;
  ~TimedDemon() override { EndThread(); }

  std::atomic<int64_t> lastArm{0};
  std::atomic<int64_t> loopEnd{0};
  // Written in the run's thread, read after it ended.
  int32_t arms = 0;
  RunEndThreadUse atLastArm, atEnd;

protected:
  std::unique_ptr<SRunLoop> NewRunLoop(bool tune) override {
    arms = 0;
    auto sleeper = [this](std::chrono::microseconds, std::stop_token) {
      // Only from the last point on, so that the points cost what they did.
      if (++arms >= kPoints) atLastArm = ThreadUseNow();
      lastArm.store(NowNs());
    };
    return std::make_unique<TimedLoop>(std::make_unique<SDemonThread>(*this, tune, sleeper),
                                       loopEnd, atEnd);
  }
};

// A plain thread's end: from its last pass of a loop to its join returning,
// in ms.
double PlainThreadEndMs() {
  std::atomic<int64_t> last{0};
  std::thread thread([&] {
    for (int32_t p = 0; p < kPoints; ++p) last.store(NowNs(), std::memory_order_relaxed);
  });
  thread.join();
  return static_cast<double>(NowNs() - last.load()) * 1e-6;
}

void BM_RunEndAfterLastPoint(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "morvask_bench_run_end";
  std::filesystem::create_directories(dir);
  const int devices = static_cast<int>(state.range(1));
  std::ofstream(dir / "bench.cfg") << Config(devices);
  std::ofstream(dir / "bench.cfp") << kPulseConfig;
  SMailBox log;
  log.SetThreshold(mlError);
  SServerLogScope scope(&log);
  SSpectrometer spec;
  spec.LoadConfiguration(dir.string(), "bench.cfg");
  for (int d = 1; d <= devices; ++d)
    spec.GetDevice(d)->GetProperty(SDummyDevice::kDelay)->SetValue(0.0);
  SCompiler compiler;
  compiler.SetWorkDir(dir.string());
  TimedDemon demon(&compiler, nullptr);
  demon.SetSpectrometer(&spec);
  SRunnerOptions options;
  options.DeviceThreadType = static_cast<int8_t>(state.range(0));
  options.ExpFinishSaveCopy = false;
  options.ArmDelay = 0.0;  // the sleeper is called at every point, for no time
  demon.ApplyOptions(options);

  std::vector<double> endMs, referenceMs;
  double perPoint = 0.0;
  double cpuMaxMs = 0.0, keptMaxMs = 0.0;
  int preempted = 0;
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
    const int64_t start = NowNs();
    demon.SetState(SDemon::kRunning);
    while (!demon.ThreadFinished.load())
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    demon.SetState(SDemon::kReady);
    int32_t done = 0;
    {
      auto lock = demon.LockRunState();
      done = demon.PointsDone;
    }
    if (done < kPoints) {
      state.SkipWithError("the run ended before its last point");
      break;
    }
    const int64_t last = demon.lastArm.load();
    const double spanMs = static_cast<double>(demon.loopEnd.load() - last) * 1e-6;
    endMs.push_back(spanMs);
    referenceMs.push_back(PlainThreadEndMs());
    perPoint += static_cast<double>(last - start) * 1e-3 / kPoints;
    cpuMaxMs =
        std::max(cpuMaxMs, static_cast<double>(demon.atEnd.cpuNs - demon.atLastArm.cpuNs) * 1e-6);
    if (demon.atEnd.preemptions != demon.atLastArm.preemptions)
      ++preempted;
    else
      keptMaxMs = std::max(keptMaxMs, spanMs);
  }
  if (!endMs.empty()) {
    // The median and the worst: the machine may be busy, and a run that
    // loses its core for a moment adds that moment to its figure.
    std::sort(endMs.begin(), endMs.end());
    std::sort(referenceMs.begin(), referenceMs.end());
    state.counters["end_ms_median"] = endMs[endMs.size() / 2];
    const double referenceMedian = referenceMs[referenceMs.size() / 2];
    state.counters["end_ref_ms_median"] = referenceMedian;
    state.counters["end_ratio"] =
        referenceMedian > 0 ? endMs[endMs.size() / 2] / referenceMedian : 0.0;
    state.counters["end_ms_max"] = endMs.back();
    state.counters["us_per_point"] = perPoint / static_cast<double>(endMs.size());
    state.counters["end_cpu_ms_max"] = cpuMaxMs;
    state.counters["end_ms_max_kept"] = keptMaxMs;
    state.counters["preempted_runs"] = preempted;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_RunEndAfterLastPoint)
    ->ArgNames({"threads", "devices"})
    ->Args({0, 1})
    ->Args({2, 1})
    ->Args({0, 8})
    ->Args({2, 8})
    ->Iterations(21)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
