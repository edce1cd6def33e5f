// Device commands: one command pushed to a running device thread and waited
// for on its counter event (push -> DoCommand -> count down -> the waiter
// wakes; goal: under 20 us a round trip), and the uncontended counter and
// queue locks (goal: under 1 us each).
#include "framework/device.h"

#include <benchmark/benchmark.h>

#include "core/counter_event.h"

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
    counter.Wait(Event::kInfinite);
  }
  device.SetThread(nullptr);
}
BENCHMARK(BM_CommandRoundTrip)->UseRealTime();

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
