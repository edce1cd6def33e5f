// The run loop's own time per point: one dummy device (no simulated delay,
// two outputs and a read property) and an X axis of 1e3 to 1e5 points of
// one-point traces, with the device commands run in the runner's thread
// (mode 0) or in a thread per device (mode 2). Reported, from one run:
//   us_per_point_mid80  the middle 80 % of the points, without the start
//                       and the end of the run;
//   start_ms            from SetState(kRunning) to the first tenth of the
//                       points done, minus that tenth at the middle rate;
//                       (every mark waits until the run's own count has been
//                       seen at or below its first tenth: until its thread
//                       begins, the count read is the previous run's)
//   end_ms              from the ninetieth percent to the thread's end,
//                       likewise;
//   us_per_point        the whole run over its points.
// The third argument streams every point to a data server on the loopback
// interface: 0 none, 1 one that reads, 2 one that has stopped reading; the
// fourth is the number of devices. Two hand-written loops with the same
// hand-overs per point, one that yields while it polls and one that blocks
// at once, run in turns with it (BM_RunLoopBesideHandLoops).
// (1e6 points take over ten seconds a run: pass them by hand when needed.)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/resource.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>

#include "core/axis.h"
#include "core/mail_box.h"
#include "core/private_temp_dir.h"
#include "core/spin_wait.h"
#include "core/variable.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "framework/device.h"
#include "framework/dummy_device.h"
#include "runner/demon.h"
#include "runner/disc_stream.h"
#include "runner/spectrometer.h"

namespace {

// The configuration with `devices` dummy devices: the first is the one the
// experiment names, the others only take their part of every point.
std::string Config(int devices) {
  std::string names = "Dummy", sections;
  for (int d = 2; d <= devices; ++d) names += ", Dummy" + std::to_string(d);
  for (int d = 1; d <= devices; ++d)
    sections += "[Dummy" + (d == 1 ? std::string() : std::to_string(d)) +
                "]\nDeviceDLL = DUMMY\nDataStyle = Last\nch0 = P1, 1000\nch1 = P2, 1000\n"
                "par0 = Re, V, read\n";
  return "[spectrometer]\ndevices = " + names + "\n" + sections;
}
const char* const kPulseConfig =
    "[general]\nname = bench\ncommands = detect\nMinRepTime = 1 us\nMaxRepTime = 1 s\n"
    "[detect]\narguments = gate\n"
    "[detect/gate]\nmovable = 0\nchannels = P1@Dummy\ntype = exact\nlength = 0 s\n"
    "dutycycle = 100.0 %\nmaxlength = 1000 ms\nselnumber = 2\ndefault = 1\nch0 = 0,1\n";

// Takes one connection on 127.0.0.1; reads until the peer closes, or never.
class Receiver {
public:
  explicit Receiver(bool reads) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, reads] {
      asio::error_code ec;
      acceptor_.accept(socket_, ec);
      if (ec || !reads) return;
      std::vector<char> chunk(1 << 20);
      while (!ec) socket_.read_some(asio::buffer(chunk), ec);
    });
  }
  ~Receiver() {
    if (thread_.joinable()) thread_.join();
  }
  int32_t Port() const { return acceptor_.local_endpoint().port(); }

private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket socket_{io_};
  std::thread thread_;
};

// One configuration of `devices` dummy devices and an experiment of points
// on X, run again and again by the runner.
class RunLoop {
public:
  RunLoop(int devices, int8_t threadMode, int64_t streaming)
      : temp_("morvask_bench_run_loop"),
        dir_(temp_.Path()),
        scope_(&log_),
        demon_(&compiler_, nullptr),
        streaming_(streaming) {
    std::ofstream(dir_ / "bench.cfg") << Config(devices);
    std::ofstream(dir_ / "bench.cfp") << kPulseConfig;
    log_.SetThreshold(mlError);
    spec_.LoadConfiguration(dir_.string(), "bench.cfg");
    for (int32_t d = 1; d <= devices; ++d) {
      SDevice* device = spec_.GetDevice(d);
      if (!device) {
        error_ = "a device did not load";
        return;
      }
      device->GetProperty(SDummyDevice::kDelay)->SetValue(0.0);
    }
    compiler_.SetWorkDir(dir_.string());
    demon_.SetSpectrometer(&spec_);
    SRunnerOptions options;
    options.DeviceThreadType = threadMode;
    options.ExpFinishSaveCopy = false;
    demon_.ApplyOptions(options);
    if (streaming != 0) {
      receiver_.emplace(streaming == 1);
      SDataServerSettings server;
      server.Host = "127.0.0.1";
      server.Port = receiver_->Port();
      server.Header = "HEADER";
      demon_.SetDataServerSettings(server);
    }
  }

  // Why the last set-up or run failed; empty when none did.
  const std::string& Error() const { return error_; }
  int64_t DroppedMessages() {
    return static_cast<int64_t>(demon_.GetDiscStream().GetDroppedMessages());
  }

  struct Marks {
    double perPoint = 0.0, mid80 = 0.0, startMs = 0.0, endMs = 0.0;
  };

  // One run of `points`; false (and Error()) when it did not run whole. A
  // run so short that no sample saw its own count is run again.
  bool Run(int32_t points, Marks& marks) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      bool seen = false;
      if (!RunOnce(points, marks, seen)) return false;
      if (seen) return true;
    }
    error_ = "no sample saw a run's count before its first tenth";
    return false;
  }

private:
  bool RunOnce(int32_t points, Marks& marks, bool& seen) {
    SExperiment experiment;
    experiment.programText = {"signal a", "detect 'a'"};
    experiment.expAxes.GetAxis(kAxisT, true)->SetPointCount(1);
    SAxis* x = experiment.expAxes.GetAxis(kAxisX, true);
    x->SetPointCount(points);
    SVariable* delay = x->CreateVariable("delay", SObject::otParameter);
    delay->SetSource("StartDelay@Dummy");
    delay->SetDefinitionText("0 ns step 1 ns");
    experiment.expAxes.GetAxis(kAxisP, true);
    if (streaming_ != 0) {
      experiment.streamType = SVirtualDemon::kStreamDataServer;
      experiment.streamAxis = kAxisX;
    }
    demon_.SetExperiment(&experiment);
    experiment.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime")->SetDefinitionText("1 us");
    experiment.expAxes.GetAxis(kAxisSignal, false)->FindVariable("a")->SetSource("Re@Dummy");
    demon_.PrepareExperiment(&experiment);
    if (experiment.state != 1) {
      error_ = experiment.errorText;
      return false;
    }
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    Clock::time_point tenth{}, ninetieth{}, full{};
    demon_.SetState(SDemon::kRunning);
    // Sampled every 50 us near a mark (its resolution); once more after the
    // thread has finished, since a short run may end between samples. Between
    // the marks the sampler sleeps half the time the run would take to the
    // next one at its rate since the first tenth: a sampler waking every 50
    // us would take the run's cores (and its lock) from it a thousand times
    // in the measured middle, which the hand loops do not pay. It sleeps
    // kLongestPause at most: on crowded cores a run's rate wanders, and a
    // sampler that slept by a slow stretch's rate woke seconds after the
    // mark, its lateness counted as the run's.
    using Us = std::chrono::duration<double, std::micro>;
    constexpr std::chrono::microseconds kSample{50};
    constexpr std::chrono::microseconds kLongestPause{2000};
    const int32_t tenthPoint = points / 10 + 1, ninetiethPoint = points - points / 10;
    int32_t tenthDone = 0, ninetiethDone = 0;
    bool finished = false;
    Clock::time_point end{};
    while (!finished) {
      finished = demon_.ThreadFinished.load();
      int32_t done = 0;
      {
        auto lock = demon_.LockRunState();
        done = demon_.PointsDone;
      }
      const auto now = Clock::now();
      if (!seen && done <= points / 10) seen = true;
      if (!seen) {
        if (!finished) std::this_thread::sleep_for(kSample);
        continue;
      }
      if (tenth == Clock::time_point{} && done >= tenthPoint) {
        tenth = now;
        tenthDone = done;
      }
      if (ninetieth == Clock::time_point{} && done >= ninetiethPoint) {
        ninetieth = now;
        ninetiethDone = done;
      }
      if (full == Clock::time_point{} && done >= points) full = now;
      if (finished) {
        end = now;
        break;
      }
      Us pause = kSample;
      if (tenth != Clock::time_point{} && full == Clock::time_point{} && done > tenthDone) {
        const int32_t next = ninetieth == Clock::time_point{} ? ninetiethPoint : points;
        pause = std::clamp(Us(Us(now - tenth).count() / (done - tenthDone) * (next - done) / 2),
                           pause, Us(kLongestPause));
      }
      std::this_thread::sleep_for(pause);
    }
    demon_.SetState(SDemon::kReady);
    if (!seen) return true;
    if (full == Clock::time_point{}) {
      error_ = "the run ended before its last point";
      return false;
    }
    const double total = Us(end - start).count();
    marks.perPoint = total / points;
    // Points done between the samples that saw the first tenth and the
    // ninetieth percent (a sampler woken late saw more than the mark).
    const int32_t midPoints = ninetiethDone - tenthDone;
    marks.mid80 = midPoints > 0 ? Us(ninetieth - tenth).count() / midPoints : 0.0;
    marks.startMs = (Us(tenth - start).count() - marks.mid80 * tenthDone) / 1000.0;
    marks.endMs = (Us(end - ninetieth).count() - marks.mid80 * (points - ninetiethDone)) / 1000.0;
    return true;
  }

  SPrivateTempDir temp_;
  std::filesystem::path dir_;
  SMailBox log_;
  SServerLogScope scope_;
  SSpectrometer spec_;
  SCompiler compiler_;
  SDemon demon_;
  int64_t streaming_;
  std::optional<Receiver> receiver_;
  std::string error_;
};

void BM_RunLoopPerPoint(benchmark::State& state) {
  RunLoop loop(static_cast<int>(state.range(3)), static_cast<int8_t>(state.range(1)),
               state.range(2));
  if (!loop.Error().empty()) {
    state.SkipWithError(loop.Error().c_str());
    return;
  }
  const auto kPoints = static_cast<int32_t>(state.range(0));
  RunLoop::Marks marks;
  for (auto _ : state) {
    if (!loop.Run(kPoints, marks)) {
      state.SkipWithError(loop.Error().c_str());
      break;
    }
  }
  state.counters["us_per_point"] = marks.perPoint;
  state.counters["us_per_point_mid80"] = marks.mid80;
  state.counters["start_ms"] = marks.startMs;
  state.counters["end_ms"] = marks.endMs;
  state.counters["stream_dropped"] = static_cast<double>(loop.DroppedMessages());
}

}  // namespace

BENCHMARK(BM_RunLoopPerPoint)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 2}, {0}, {1}})
    ->ArgsProduct({{100000}, {2}, {0}, {2, 4}})
    ->ArgsProduct({{100000}, {0, 2}, {1, 2}, {1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Hand-written loops with the hand-overs of a point with device threads:
// for each of the point's phases (device setup, arm, trigger, acquisition,
// and the read-back) every device thread gets one trivial command through a
// locked queue, and the loop waits until all are done. Two ways to wait,
// on both sides: look for up to 100 us giving the core away between looks
// (sched_yield) and then block, or block at once.
enum class HandWaiting { kYield, kBlock };

template <class Done>
void HandWait(HandWaiting waiting, std::mutex& mutex, std::condition_variable& cv, Done done) {
  if (waiting == HandWaiting::kYield) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    do {
      if (done()) return;
      sched_yield();
    } while (std::chrono::steady_clock::now() < end);
  }
  std::unique_lock lock(mutex);
  cv.wait(lock, done);
}

class HandLoop {
public:
  HandLoop(int devices, HandWaiting waiting) : waiting_(waiting) {
    for (int d = 0; d < devices; ++d) threads_.push_back(std::make_unique<Worker>(*this));
  }

  // Microseconds a point over `points`.
  double Run(int64_t points) {
    constexpr int kPhases = 5;
    const auto start = std::chrono::steady_clock::now();
    for (int64_t p = 0; p < points; ++p) {
      for (int phase = 0; phase < kPhases; ++phase) {
        pending_.store(static_cast<int>(threads_.size()));
        for (auto& t : threads_) t->Push(phase);
        HandWait(waiting_, doneMutex_, done_, [this] { return pending_.load() == 0; });
      }
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
               .count() /
           static_cast<double>(points);
  }

private:
  class Worker {
  public:
    explicit Worker(HandLoop& loop) : loop_(loop) {
      thread_ = std::thread([this] { Work(); });
    }
    ~Worker() {
      Push(kStop);
      thread_.join();
    }
    void Push(int command) {
      {
        std::lock_guard lock(mutex_);
        queue_.push_back(command);
        queued_.store(true);
      }
      ready_.notify_one();
    }

  private:
    static constexpr int kStop = -1;
    void Work() {
      for (;;) {
        HandWait(loop_.waiting_, mutex_, ready_, [this] { return queued_.load(); });
        int command = 0;
        {
          std::lock_guard lock(mutex_);
          command = queue_.front();
          queue_.pop_front();
          queued_.store(!queue_.empty());
        }
        if (command == kStop) return;
        sum_ += command;
        if (loop_.pending_.fetch_sub(1) == 1) {
          // The lock orders the call after a waiter's check; the call comes
          // after the lock is left, or the woken waiter would wait for it.
          { const std::lock_guard lock(loop_.doneMutex_); }
          loop_.done_.notify_one();
        }
      }
    }

    HandLoop& loop_;
    std::mutex mutex_;  // guards queue_
    std::condition_variable ready_;
    std::deque<int> queue_;
    std::atomic<bool> queued_{false};
    int64_t sum_ = 0;
    std::thread thread_;
  };

  HandWaiting waiting_;
  std::atomic<int> pending_{0};
  std::mutex doneMutex_;  // pairs with done_
  std::condition_variable done_;
  std::vector<std::unique_ptr<Worker>> threads_;
};

// The run loop's runs of `points`, with the polls they made by kind and the
// process's context switches during them, summed over the runs.
class CountedRuns {
public:
  CountedRuns(RunLoop& loop, int32_t points) : loop_(loop), points_(points) {}

  // False when the run did not run whole (the loop's Error()).
  bool Run() {
    spin_wait::SSpinCensus& census = spin_wait::Census();
    RunLoop::Marks marks;
    const uint64_t k = census.KeptPolls.load(), y = census.YieldedPolls.load();
    const uint64_t l = census.LostCorePolls.load(), b = census.ChoseBlockWaits.load();
    const uint64_t m = census.HandOverMoves.load();
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const bool ran = loop_.Run(points_, marks);
    if (ran) usSum_ += marks.mid80;
    getrusage(RUSAGE_SELF, &after);
    switches_ += after.ru_nvcsw - before.ru_nvcsw;
    preempted_ += after.ru_nivcsw - before.ru_nivcsw;
    kept_ += census.KeptPolls.load() - k;
    yielded_ += census.YieldedPolls.load() - y;
    lost_ += census.LostCorePolls.load() - l;
    stretched_ += census.ChoseBlockWaits.load() - b;
    moves_ += census.HandOverMoves.load() - m;
    return ran;
  }
  double UsSum() const { return usSum_; }

  // Per run (`runs` of them), and per point taken over the whole runs.
  void Report(benchmark::State& state, double runs) const {
    state.counters["ours_us"] = usSum_ / runs;
    state.counters["kept_polls"] = static_cast<double>(kept_) / runs;
    state.counters["yielded_polls"] = static_cast<double>(yielded_) / runs;
    state.counters["lost_core_polls"] = static_cast<double>(lost_) / runs;
    state.counters["chose_block_waits"] = static_cast<double>(stretched_) / runs;
    state.counters["hand_over_moves"] = static_cast<double>(moves_) / runs;
    state.counters["ours_switches_a_point"] = static_cast<double>(switches_) / (runs * points_);
    state.counters["ours_preempted_a_point"] = static_cast<double>(preempted_) / (runs * points_);
  }

private:
  RunLoop& loop_;
  const int32_t points_;
  double usSum_ = 0;
  uint64_t kept_ = 0, yielded_ = 0, lost_ = 0, stretched_ = 0, moves_ = 0;
  long switches_ = 0, preempted_ = 0;
};

// The run loop beside both hand loops, in turns (which goes first turns at
// every iteration): microseconds a point of each (the run loop's over the
// middle 80 % of its points) and ratio, ours over the better hand loop.
void BM_RunLoopBesideHandLoops(benchmark::State& state) {
  const auto points = static_cast<int32_t>(state.range(0));
  const auto mode = static_cast<int8_t>(state.range(1));
  const auto devices = static_cast<int>(state.range(2));
  RunLoop loop(devices, mode, 0);
  if (!loop.Error().empty()) {
    state.SkipWithError(loop.Error().c_str());
    return;
  }
  HandLoop yielding(devices, HandWaiting::kYield), blocking(devices, HandWaiting::kBlock);
  CountedRuns ours(loop, points);
  double sums[2] = {};
  bool failed = false;
  const std::function<void()> runs[3] = {[&] { failed = failed || !ours.Run(); },
                                         [&] { sums[0] += yielding.Run(points); },
                                         [&] { sums[1] += blocking.Run(points); }};
  int first = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) runs[(first + k) % 3]();
    first = (first + 1) % 3;
    if (failed) {
      state.SkipWithError(loop.Error().c_str());
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  ours.Report(state, n);
  state.counters["yield_us"] = sums[0] / n;
  state.counters["block_us"] = sums[1] / n;
  const double better = std::min(sums[0], sums[1]);
  state.counters["ratio"] = better > 0 ? ours.UsSum() / better : 0;
}
BENCHMARK(BM_RunLoopBesideHandLoops)
    ->ArgNames({"points", "mode", "devices"})
    ->ArgsProduct({{10000}, {0, 2}, {1}})
    ->Args({10000, 2, 8})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A crowded machine: the program held to two of its cores while it lives,
// each of them carrying a busy loop pinned to it, so that every thread of
// the run finds its core taken.
class CrowdedCores {
public:
  CrowdedCores() {
    CPU_ZERO(&saved_);
    sched_getaffinity(0, sizeof(saved_), &saved_);
    cpu_set_t two;
    CPU_ZERO(&two);
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE && cores.size() < 2; ++c)
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &two);
        cores.push_back(c);
      }
    // Threads made from here on inherit the two cores.
    sched_setaffinity(0, sizeof(two), &two);
    for (int core : cores)
      busy_.emplace_back([core](std::stop_token stop) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        sched_setaffinity(0, sizeof(one), &one);
        while (!stop.stop_requested()) benchmark::ClobberMemory();
      });
  }
  ~CrowdedCores() {
    busy_.clear();
    sched_setaffinity(0, sizeof(saved_), &saved_);
  }
  CrowdedCores(const CrowdedCores&) = delete;
  CrowdedCores& operator=(const CrowdedCores&) = delete;

private:
  cpu_set_t saved_;
  std::vector<std::jthread> busy_;
};

// The run loop beside the hand loop that blocks at once, in turns: ratio,
// ours over that hand loop. The fourth argument crowds its cores
// (CrowdedCores); without, it is for a machine whose cores are all busy with
// other programs. (The yielding hand loop is left out: behind a busy loop
// on its core, its yields give the core away for a whole slice a
// hand-over, and a run takes minutes.)
void BM_RunLoopBesideBlocking(benchmark::State& state) {
  const auto points = static_cast<int32_t>(state.range(0));
  const auto mode = static_cast<int8_t>(state.range(1));
  const auto devices = static_cast<int>(state.range(2));
  std::optional<CrowdedCores> crowded;
  if (state.range(3)) crowded.emplace();
  RunLoop loop(devices, mode, 0);
  if (!loop.Error().empty()) {
    state.SkipWithError(loop.Error().c_str());
    return;
  }
  HandLoop blocking(devices, HandWaiting::kBlock);
  CountedRuns ours(loop, points);
  double blockSum = 0;
  bool oursFirst = true;
  for (auto _ : state) {
    if (!oursFirst) blockSum += blocking.Run(points);
    if (!ours.Run()) {
      state.SkipWithError(loop.Error().c_str());
      return;
    }
    if (oursFirst) blockSum += blocking.Run(points);
    oursFirst = !oursFirst;
  }
  const double n = static_cast<double>(state.iterations());
  ours.Report(state, n);
  state.counters["block_us"] = blockSum / n;
  state.counters["ratio"] = blockSum > 0 ? ours.UsSum() / blockSum : 0;
}
BENCHMARK(BM_RunLoopBesideBlocking)
    ->ArgNames({"points", "mode", "devices", "crowded"})
    ->Args({10000, 2, 1, 1})
    ->Args({10000, 2, 1, 0})
    ->Args({10000, 2, 8, 0})
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
