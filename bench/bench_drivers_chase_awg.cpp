// Events to segments to upload records for a Chase AWG pulse program of 128
// sequences of 1,000 edges each at 500 MHz, uploaded into a library that
// only counts the samples, beside a plain copy of as many events.
#include <dlfcn.h>

#include <benchmark/benchmark.h>

#include <vector>

#include "core/ini_file.h"
#include "drivers/pulse/chase_awg_douts.h"
#include "framework/device_interface.h"
#include "framework/device_thread.h"
#include "in_turns.h"
#include "interfaces/bus_interfaces.h"

namespace {

constexpr int32_t kSequences = 128;
constexpr int32_t kEdges = 1000;

using CountFn = long (*)();

// Every edge 50 ns after the one before, pulses taking turns on the outputs.
void Build(SChaseAWGDOUTS& device) {
  device.SelectSequence(-1, true);
  device.SelectSequence(-2, true);
  for (int32_t s = 0; s < kSequences; ++s) {
    device.SelectSequence(s, true);
    for (int32_t k = 0; k < kEdges; ++k) {
      const int32_t output = (k / 2) % SChaseAWGDOUTS::kOutputs;
      const uint8_t kind = k % 2 ? SOutputImage::kEdgeFalling : SOutputImage::kEdgeRising;
      device.AddPulseEdge(0, output, (k + 1) * 50e-9L, kind);
    }
  }
}

// Runs body(device, load, samples) on a device loaded into the counting
// library, or marks the benchmark skipped.
template <class Body>
void WithCountingDevice(benchmark::State& state, Body body) {
  void* handle = dlopen(MORVASK_BENCH_AWG1200, RTLD_NOW | RTLD_LOCAL);
  const auto samples =
      handle ? reinterpret_cast<CountFn>(dlsym(handle, "CountingAwgSamples")) : nullptr;
  InstallBusInterfaces();
  SIniFileEx ini("");
  ini.WriteString("interfaces", "CHASEAWG", MORVASK_BENCH_AWG1200);
  {
    SDeviceInterface registry(&ini);
    SChaseAWGDOUTS device("PB", &ini, &registry);
    device.LoadSettings(&ini);
    if (!samples || device.GetState() != SDeviceImage::kStateIdle) {
      state.SkipWithError("the counting library did not open");
    } else {
      SInputCommand load(&device, SendProgram2Device, 0, kActionNone, 0.0, nullptr, 1);
      body(device, load, samples);
    }
  }
  if (handle) dlclose(handle);
}

// As many events appended to a list as a round records.
void PlainEvents() {
  std::vector<SChaseAWGDOUTS::SEvent> events;
  for (int32_t i = 0; i < kSequences * kEdges; ++i) events.push_back({i & 0xFFF, 25});
  benchmark::DoNotOptimize(events.data());
  benchmark::ClobberMemory();
}

void BM_EventsToUpload(benchmark::State& state) {
  WithCountingDevice(state, [&](SChaseAWGDOUTS& device, SInputCommand& load, CountFn samples) {
    const long before = samples();
    for (auto _ : state) {
      Build(device);
      device.DoCommand(load, false);
    }
    state.SetItemsProcessed(state.iterations() * kSequences * kEdges);
    state.counters["samples_per_round"] =
        static_cast<double>(samples() - before) / static_cast<double>(state.iterations());
    state.counters["segments"] = static_cast<double>(device.Segments().size());
  });
}
BENCHMARK(BM_EventsToUpload)->Unit(benchmark::kMillisecond);

// The reference.
void BM_PlainEvents(benchmark::State& state) {
  for (auto _ : state) PlainEvents();
  state.SetItemsProcessed(state.iterations() * kSequences * kEdges);
}
BENCHMARK(BM_PlainEvents)->Unit(benchmark::kMillisecond);

// The two above in turns within each iteration.
void BM_EventsToUploadBesidePlainEvents(benchmark::State& state) {
  WithCountingDevice(state, [&](SChaseAWGDOUTS& device, SInputCommand& load, CountFn) {
    InTurns(
        state, 1,
        [&] {
          Build(device);
          device.DoCommand(load, false);
        },
        PlainEvents);
  });
}
BENCHMARK(BM_EventsToUploadBesidePlainEvents)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
