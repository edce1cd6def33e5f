// Device commands: one command pushed to a running device thread and waited
// for on its counter event (push -> DoCommand -> count down -> the waiter
// wakes; goal: under 20 us a round trip), and the uncontended counter and
// queue locks (goal: under 1 us each).
#include "framework/device.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/counter_event.h"
#include "cpu_load.h"
#include "in_turns.h"

namespace {

class BenchDevice : public SDevice {
public:
  BenchDevice() : SDevice("Bench", nullptr, nullptr) { SetState(kStateIdle); }
  void DoCommand(SInputCommand& command, bool /*discard*/) override {
    benchmark::DoNotOptimize(command.Value);
  }
};

void BM_CommandRoundTrip(benchmark::State& state) {
  SDeviceThread thread("Bench");
  SCounterEvent counter;
  BenchDevice device;
  device.SetThread(&thread);
  const SInputCommand command(&device, 0, 0, kActionSet, 1.0, &counter, 1);
  for (auto _ : state) {
    thread.Push(command);
    counter.Wait(SCounterEvent::kInfinite);
  }
  device.SetThread(nullptr);
}
BENCHMARK(BM_CommandRoundTrip)->UseRealTime();

// A hand-written worker: a queue under a mutex with a condition variable,
// and a counter the caller waits on, the least a command hand-over needs.
class PlainWorker {
public:
  PlainWorker()
      : thread_([this](std::stop_token stop) {
          for (;;) {
            double value = 0;
            {
              std::unique_lock lock(mutex_);
              if (!wake_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
              value = queue_.front();
              queue_.pop_front();
            }
            benchmark::DoNotOptimize(value);
            {
              const std::lock_guard lock(mutex_);
              --pending_;
            }
            done_.notify_all();
          }
        }) {}
  void RunOne(double value) {
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(value);
      ++pending_;
    }
    wake_.notify_one();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
  }

private:
  std::mutex mutex_;  // queue_, pending_
  std::condition_variable_any wake_;
  std::condition_variable done_;
  std::deque<double> queue_;
  int pending_ = 0;
  std::jthread thread_;
};

// The device thread's round trip beside the hand-written worker's, in turns,
// at the load the argument names (BenchCpuLoad).
void BM_CommandRoundTripBesidePlainWorker(benchmark::State& state) {
  const BenchCpuLoad load(state.range(0));
  SDeviceThread thread("Bench");
  SCounterEvent counter;
  BenchDevice device;
  device.SetThread(&thread);
  const SInputCommand command(&device, 0, 0, kActionSet, 1.0, &counter, 1);
  PlainWorker worker;
  InTurns(
      state, 200,
      [&] {
        thread.Push(command);
        counter.Wait(SCounterEvent::kInfinite);
      },
      [&] { worker.RunOne(1.0); });
  device.SetThread(nullptr);
}
BENCHMARK(BM_CommandRoundTripBesidePlainWorker)->ArgName("load")->DenseRange(0, 2)->UseRealTime();

void BM_CounterIncrementDecrement(benchmark::State& state) {
  SCounterEvent counter;
  for (auto _ : state) {
    counter.Increment();
    counter.Decrement();
  }
}
BENCHMARK(BM_CounterIncrementDecrement);

void BM_QueueLock(benchmark::State& state) {
  SDeviceThread thread("Bench");
  for (auto _ : state) benchmark::DoNotOptimize(thread.GetQueueSize());
}
BENCHMARK(BM_QueueLock);

// Push and run one command on a stopped thread: both queue operations and
// the counting, without a second thread.
void BM_QueuePushAndProcess(benchmark::State& state) {
  SDeviceThread thread("Bench");
  thread.Stop();
  thread.SetAcceptCommands(true);
  SCounterEvent counter;
  BenchDevice device;
  const SInputCommand command(&device, 0, 0, kActionSet, 1.0, &counter, 1);
  for (auto _ : state) {
    thread.Push(command);
    benchmark::DoNotOptimize(thread.ProcessNext());
  }
}
BENCHMARK(BM_QueuePushAndProcess);

}  // namespace

BENCHMARK_MAIN();
