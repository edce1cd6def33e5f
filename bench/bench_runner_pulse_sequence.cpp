// Building one pulse sequence of 20 channels with 10 events each: the
// compiled program applies its pulse commands, the events are merged and
// handed to a dummy pulse programmer; beside it, in turns, the same edges
// merged by hand.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "experiment/compiler.h"
#include "experiment/virt_mashine_program.h"
#include "framework/device.h"
#include "in_turns.h"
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

// The spectrometer of one dummy pulse programmer with 20 channels and the
// compiled program of five pulses on all of them.
struct Bench {
  explicit Bench(benchmark::State& state)
      : dir(std::filesystem::temp_directory_path() / "morvask_bench_pulse_sequence"),
        handler(spec) {
    std::filesystem::create_directories(dir);
    {
      std::ofstream cfg(dir / "bench.cfg");
      cfg << "[spectrometer]\ndevices = PG\n[PG]\nDeviceDLL = DUMMY\n";
      for (int k = 0; k < kChannels; ++k) cfg << "ch" << k << " = P" << k << ", 100\n";
    }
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
    if (compiler.Compile(text, program) != 0) state.SkipWithError("program did not compile");
  }
  ~Bench() {
    spec.UnloadConfiguration();
    std::filesystem::remove_all(dir);
  }
  void Build() {
    spec.SelectSequenceAll(0, true);
    program.Execute(&handler);
    benchmark::DoNotOptimize(spec.NormalizeSequenceTimes());
    spec.BuildPulseSequence(0, true, 0);
  }
  bool Reached() { return spec.GetDevice(1)->GetOutput(kChannels - 1)->EdgeCount == 2 * kPulses; }

  std::filesystem::path dir;
  SSpectrometer spec;
  SVirtMashineProgram program;
  ApplyCommands handler;
};

void BM_BuildSequence20x10(benchmark::State& state) {
  Bench bench(state);
  for (auto _ : state) bench.Build();
  if (!bench.Reached()) state.SkipWithError("the sequence did not reach the device");
  state.SetItemsProcessed(state.iterations() * kChannels * 2 * kPulses);
}
BENCHMARK(BM_BuildSequence20x10)->Unit(benchmark::kMicrosecond);

// By hand, the least a sequence needs: every channel's edges as (time,
// channel, level) in a vector, sorted by time, and walked into the state
// word after each distinct time, as a pulse programmer takes it.
void BM_BuildSequenceBesideHandMerge(benchmark::State& state) {
  Bench bench(state);
  struct Edge {
    double time;
    int channel;
    bool up;
  };
  std::vector<Edge> edges;
  std::vector<std::pair<double, uint32_t>> words;
  double width = 20e-9;
  benchmark::DoNotOptimize(width);
  InTurns(
      state, 16, [&] { bench.Build(); },
      [&] {
        edges.clear();
        for (int k = 0; k < kChannels; ++k) {
          double t = 0;
          for (int p = 0; p < kPulses; ++p) {
            edges.push_back({t, k, true});
            edges.push_back({t + width, k, false});
            t += 2 * width;
          }
        }
        std::sort(edges.begin(), edges.end(),
                  [](const Edge& a, const Edge& b) { return a.time < b.time; });
        words.clear();
        uint32_t word = 0;
        for (std::size_t i = 0; i < edges.size(); ++i) {
          word = edges[i].up ? word | (1u << edges[i].channel) : word & ~(1u << edges[i].channel);
          if (i + 1 == edges.size() || edges[i + 1].time != edges[i].time)
            words.emplace_back(edges[i].time, word);
        }
        benchmark::DoNotOptimize(words.data());
      });
  if (!bench.Reached()) state.SkipWithError("the sequence did not reach the device");
}
BENCHMARK(BM_BuildSequenceBesideHandMerge)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
