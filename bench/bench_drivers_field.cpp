// The field control thread at rest: a controller stepping every 100 ms (each
// step records a field through the window record and the properties) costs
// a small share of one core. Measured as the process's CPU time while the
// benchmark's own thread sleeps, beside the same measure of an idle thread
// that waits 100 ms at a time on a condition variable. Goal: under 5 % of
// a core over 10 s. The same measure of a set-up on the simulated "WFLD"
// supply whose readings never become valid: it reads once per interval
// until its time-out (goal: under 5 % of a core over 10 s as well).
#include <time.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/ini_file.h"
#include "drivers/field/field_controller.h"
#include "drivers/field/wfld_controller.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kRun = 10s;

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class SteppingController : public SFieldController {
public:
  explicit SteppingController(SIniFileEx* ini) : SFieldController("Field", ini, nullptr) {
    SetState(kStateIdle);
  }
  ~SteppingController() override { StopControlThread(true); }
  bool ControlStep() override {
    double next = 0.0;
    {
      auto lock = LockControl();
      setPoint_ += 0.0001;
      next = setPoint_;
    }
    SetField(next, kUnitT);
    steps.fetch_add(1);
    return true;
  }
  std::atomic<int64_t> steps{0};
};

// Runs body for kRun while this thread sleeps; reports the CPU share.
template <class Start, class Stop>
void MeasureIdle(benchmark::State& state, Start&& start, Stop&& stop) {
  for (auto _ : state) {
    start();
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kRun);
    const double cpu1 = ProcessCpuSeconds();
    const auto t1 = Clock::now();
    stop();
    const double wall = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(wall);
    state.counters["cpu_percent"] = 100.0 * (cpu1 - cpu0) / wall;
  }
}

void BM_FieldControlThreadAt100ms(benchmark::State& state) {
  SIniFileEx ini("");
  ini.WriteString("Field", "ControlInterval", "100 ms");
  SteppingController field(&ini);
  MeasureIdle(
      state, [&] { field.StartControlThread(); }, [&] { field.StopControlThread(true); });
  state.counters["steps"] = static_cast<double>(field.steps.load());
}
BENCHMARK(BM_FieldControlThreadAt100ms)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_WfldSetUpWaitingForAValidReading(benchmark::State& state) {
  SIniFileEx ini("");
  ini.WriteString("Magnet", "Seed", "3");
  ini.WriteString("Magnet", "FieldSetTimeout", "60 s");
  SWFldController magnet("Magnet", &ini, nullptr);
  magnet.LoadSettings(&ini);
  magnet.SetValidShare(0.0);
  MeasureIdle(
      state, [&] { magnet.StartFieldSweep(1.0, SFieldController::kUnitT, false); },
      [&] { magnet.StopAutoSet(); });
}
BENCHMARK(BM_WfldSetUpWaitingForAValidReading)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Reference: a thread that only waits 100 ms at a time on a condition variable.
void BM_IdleConditionVariableWaitAt100ms(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  int64_t wakes = 0;
  std::thread idle;
  MeasureIdle(
      state,
      [&] {
        idle = std::thread([&] {
          std::unique_lock lock(mutex);
          while (!stop) {
            cv.wait_for(lock, 100ms);
            ++wakes;
          }
        });
      },
      [&] {
        {
          const std::lock_guard lock(mutex);
          stop = true;
        }
        cv.notify_all();
        idle.join();
      });
  state.counters["steps"] = static_cast<double>(wakes);
}
BENCHMARK(BM_IdleConditionVariableWaitAt100ms)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
