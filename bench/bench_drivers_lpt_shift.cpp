// One 24-bit ADF41xx word clocked out on a parallel port in memory, beside
// one sleep of the word's nominal phase total (40 us + 48 x 20 us + 2 x 20 us).
#include <benchmark/benchmark.h>
#include <time.h>

#include <cerrno>
#include <memory>

#include "core/ini_file.h"
#include "drivers/sources/lpt_synthesizers.h"
#include "framework/device_interface.h"
#include "in_turns.h"
#include "interfaces/bus_interfaces.h"
#include "interfaces/lpt_binary.h"

namespace {

constexpr long kNominalNs = 1040000;

// Takes every write and keeps the last.
class CountingPort : public IPortIo {
public:
  bool CanRead() const override { return true; }
  bool CanWrite() const override { return true; }
  bool OpenPort(int32_t, uint16_t, std::string&) override { return true; }
  int16_t Inp32(uint16_t) override { return 0; }
  void Out32(uint16_t, uint16_t value) override { last_ = value; }

private:
  uint16_t last_ = 0;
};

// Runs body(adf) on a synthesizer loaded on a counting port.
template <class Body>
void WithSynthesizer(Body body) {
  InstallBusInterfaces();
  SLPTBinaryInterface::SetPortIoFactory([] { return std::make_unique<CountingPort>(); });
  SIniFileEx ini("");
  ini.LoadFromText("[PLL]\nDeviceDLL=ADF41xx\nInterface=LPTBIN\n");
  SDeviceInterface registry(&ini);
  SADF41xx adf("PLL", &ini, &registry);
  adf.LoadSettings(&ini);
  body(adf);
  adf.Close();
}

void OneSleepOfThePhaseTotal() {
  timespec t{0, kNominalNs};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) == EINTR) {}
}

void BM_ShiftWord(benchmark::State& state) {
  WithSynthesizer([&](SADF41xx& adf) {
    for (auto _ : state) adf.ShiftWord(0x07D001);
    state.counters["nominal_us"] = kNominalNs / 1000.0;
  });
}
BENCHMARK(BM_ShiftWord)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OneSleepOfThePhaseTotal(benchmark::State& state) {
  for (auto _ : state) OneSleepOfThePhaseTotal();
}
BENCHMARK(BM_OneSleepOfThePhaseTotal)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The two above in turns within each iteration.
void BM_ShiftWordBesideOneSleep(benchmark::State& state) {
  WithSynthesizer([&](SADF41xx& adf) {
    InTurns(
        state, 1, [&] { adf.ShiftWord(0x07D001); }, OneSleepOfThePhaseTotal);
  });
}
BENCHMARK(BM_ShiftWordBesideOneSleep)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
