// Building and loading a PulseBlaster program of 128 sequences of 1,000
// edges each into a library that only counts its register writes, beside a
// plain loop that makes the same number of register writes.
#include <dlfcn.h>

#include <benchmark/benchmark.h>

#include "core/ini_file.h"
#include "drivers/pulse/pulse_blaster.h"
#include "in_turns.h"

namespace {

constexpr int32_t kSequences = 128;
constexpr int32_t kEdges = 1000;

using OutpFn = int (*)(unsigned int, unsigned char);
using CountFn = long (*)();

struct Library {
  Library() : handle(dlopen(MORVASK_BENCH_SPINAPI, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle) return;
    outp = reinterpret_cast<OutpFn>(dlsym(handle, "pb_outp"));
    count = reinterpret_cast<CountFn>(dlsym(handle, "CountingSpinapiCalls"));
  }
  ~Library() {
    if (handle) dlclose(handle);
  }
  void* handle;
  OutpFn outp = nullptr;
  CountFn count = nullptr;
};

std::unique_ptr<SIniFileEx> Ini() {
  auto ini = std::make_unique<SIniFileEx>("");
  ini->LoadFromText(std::string("[PB]\n[interfaces]\nspinapi = ") + MORVASK_BENCH_SPINAPI + "\n");
  return ini;
}

// Every edge 50 ns after the one before, pulses taking turns on the outputs.
template <class T>
void Build(T& device) {
  for (int32_t s = 0; s < kSequences; ++s) {
    device.SelectSequence(s, true);
    for (int32_t k = 0; k < kEdges; ++k) {
      const int32_t output = (k / 2) % T::kOutputs;
      const uint8_t kind = k % 2 ? SOutputImage::kEdgeFalling : SOutputImage::kEdgeRising;
      device.AddPulseEdge(0, output, k * 50e-9L, kind);
    }
    device.SendProgram(nullptr, s == kSequences - 1);
  }
}

// Loads the device's settings and loops; false, and the benchmark skipped,
// when the counting library did not open.
template <class T>
bool Ready(benchmark::State& state, const Library& library, T& device, SIniFileEx* ini) {
  device.LoadSettings(ini);
  if (!library.count || !library.outp || device.GetState() != SDeviceImage::kStateIdle) {
    state.SkipWithError("the counting library did not open");
    return false;
  }
  SAcquisitionSlice loops;
  loops.sizes[2] = kSequences;
  device.SetLoopDimensions(loops);
  return true;
}

// The whole program is written every time, not only what changed.
template <class T>
void Round(T& device, SInputCommand& load) {
  device.ResetOutputs();
  Build(device);
  device.DoCommand(load, false);
}

void PlainWrites(const Library& library, long writes) {
  for (long i = 0; i < writes; ++i) library.outp(6, static_cast<unsigned char>(i & 0xFF));
  benchmark::ClobberMemory();
}

template <class T>
void BM_BuildAndLoad(benchmark::State& state) {
  Library library;
  auto ini = Ini();
  T device("PB", ini.get(), nullptr);
  if (!Ready(state, library, device, ini.get())) return;
  SInputCommand load(&device, SendProgram2Device, 0, kActionNone, 0.0, nullptr, 1);
  const long before = library.count();
  int64_t rounds = 0;
  for (auto _ : state) {
    Round(device, load);
    ++rounds;
  }
  state.SetItemsProcessed(state.iterations() * kSequences * kEdges);
  state.counters["writes_per_round"] =
      rounds ? static_cast<double>(library.count() - before) / static_cast<double>(rounds) : 0.0;
}
BENCHMARK(BM_BuildAndLoad<SPulseBlaster>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAndLoad<SPulseBlaster04>)->Unit(benchmark::kMillisecond);

// The reference: as many register writes as a round of the 300 MHz board
// makes, straight through the library's entry.
void BM_PlainWrites(benchmark::State& state) {
  Library library;
  if (!library.outp) {
    state.SkipWithError("the counting library did not open");
    return;
  }
  for (auto _ : state) PlainWrites(library, state.range(0));
  state.SetItemsProcessed(state.iterations() * kSequences * kEdges);
}
BENCHMARK(BM_PlainWrites)->Arg(1280050)->Unit(benchmark::kMillisecond);

// The 100 MHz board's round beside as many plain writes as it makes, in
// turns within each iteration.
void BM_BuildAndLoadBesidePlainWrites(benchmark::State& state) {
  Library library;
  auto ini = Ini();
  SPulseBlaster device("PB", ini.get(), nullptr);
  if (!Ready(state, library, device, ini.get())) return;
  SInputCommand load(&device, SendProgram2Device, 0, kActionNone, 0.0, nullptr, 1);
  // The plain loop makes as many writes as one round did.
  const long before = library.count();
  Round(device, load);
  const long writes = library.count() - before;
  InTurns(
      state, 1, [&] { Round(device, load); }, [&] { PlainWrites(library, writes); });
  state.counters["writes_per_round"] = static_cast<double>(writes);
}
BENCHMARK(BM_BuildAndLoadBesidePlainWrites)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
