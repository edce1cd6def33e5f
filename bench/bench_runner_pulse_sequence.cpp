// Building one pulse sequence of 20 channels with 10 events each: the
// compiled program applies its pulse commands, the events are merged and
// handed to a dummy pulse programmer.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "experiment/compiler.h"
#include "experiment/virt_mashine_program.h"
#include "framework/device.h"
#include "runner/spectrometer.h"

namespace {

constexpr int kChannels = 20;
constexpr int kPulses = 5;  // an Up and a Dn each

class ApplyCommands : public SPulseCallHandler {
public:
  explicit ApplyCommands(SSpectrometer& spec) : spec_(spec) {}
  void PulseCall(int command, int count, const double* args, double& timeCursor) override {
    if (command >= static_cast<int>(spec_.commands.size())) return;
    spec_.ApplyPulseCommand(0, static_cast<uint8_t>(command), timeCursor, args[0], args, count);
    timeCursor += 2 * args[0];
  }

private:
  SSpectrometer& spec_;
};

void BM_BuildSequence20x10(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "morvask_bench_pulse_sequence";
  std::filesystem::create_directories(dir);
  {
    std::ofstream cfg(dir / "bench.cfg");
    cfg << "[spectrometer]\ndevices = PG\n[PG]\nDeviceDLL = DUMMY\n";
    for (int k = 0; k < kChannels; ++k) cfg << "ch" << k << " = P" << k << ", 100\n";
  }
  SSpectrometer spec;
  spec.LoadConfiguration(dir.string(), "bench.cfg");
  spec.SetValue(-2, SSpectrometer::kRepTimeProp, 1e-3, 0);
  // One command whose state word switches each of the 20 channels.
  SPattern& pattern = spec.commands.emplace_back("p").patterns.emplace_back("all");
  pattern.bitSelection = 1;
  for (int k = 0; k < kChannels; ++k) {
    SVirtChannel& channel = pattern.channels.emplace_back();
    channel.hardText = "P" + std::to_string(k) + "@PG";
    channel.path = std::to_string(k + 1) + "@all@p";
  }
  spec.ResolveChannels();

  SCompiler compiler;
  compiler.SetWorkDir(dir.string());
  compiler.AddPulseCommand("p", 2);
  std::vector<std::string> text;
  for (int i = 0; i < kPulses; ++i)
    text.push_back("p 20ns, " + std::to_string((1 << kChannels) - 1));
  SVirtMashineProgram program;
  if (compiler.Compile(text, program) != 0) {
    state.SkipWithError("program did not compile");
    return;
  }
  ApplyCommands handler(spec);
  for (auto _ : state) {
    spec.SelectSequenceAll(0, true);
    program.Execute(&handler);
    benchmark::DoNotOptimize(spec.NormalizeSequenceTimes());
    spec.BuildPulseSequence(0, true, 0);
  }
  if (spec.GetDevice(1)->GetOutput(kChannels - 1)->EdgeCount != 2 * kPulses)
    state.SkipWithError("the sequence did not reach the device");
  state.SetItemsProcessed(state.iterations() * kChannels * 2 * kPulses);
  spec.UnloadConfiguration();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BuildSequence20x10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
