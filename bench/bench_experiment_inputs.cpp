// A pulse configuration file (".cfp") read against its size: a file of n
// commands, one of a command with n patterns, and one of a pattern whose
// channels hold n states each. The rows' fitted complexity shows how the
// cost grows with n: linear (oN) is what the file's work is; a name checked
// against every earlier one, or the states weighed against the whole
// configuration at every pattern, made the first two grow as n squared.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "experiment/pulse_config.h"

namespace {

std::filesystem::path BenchDir() {
  auto dir = std::filesystem::temp_directory_path() /
             ("bench_experiment_inputs_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

std::string Commands(int n) {
  std::string text = "[general]\ncommands =";
  for (int i = 0; i < n; ++i) text += " c" + std::to_string(i);
  return text + "\n";
}

std::string Patterns(int n) {
  std::string text = "[general]\ncommands = c\n[c]\narguments =";
  for (int i = 0; i < n; ++i) text += (i ? ",p" : " p") + std::to_string(i);
  text += "\n";
  for (int i = 0; i < n; ++i) text += "[c/p" + std::to_string(i) + "]\ntype = a\n";
  return text;
}

std::string States(int n) {
  std::string levels;
  for (int i = 0; i < n; ++i) levels += i ? ",1" : "1";
  return "[general]\ncommands = c\n[c]\narguments = p\n[c/p]\nchannels = A,B\nselnumber = " +
         std::to_string(n) + "\nch0 = " + levels + "\nch1 = " + levels + "\n";
}

void ReadFile(benchmark::State& state, const std::string& text) {
  const std::filesystem::path dir = BenchDir();
  std::ofstream(dir / "in.cfp", std::ios::binary) << text;
  for (auto _ : state) {
    SPulseConfig config;
    config.Load(dir.string(), "in.cfp");
    benchmark::DoNotOptimize(config.commands.data());
  }
  state.SetComplexityN(state.range(0));
  state.counters["bytes"] = static_cast<double>(text.size());
  std::filesystem::remove_all(dir);
}

void BM_CfpCommands(benchmark::State& state) {
  ReadFile(state, Commands(static_cast<int>(state.range(0))));
}
void BM_CfpPatterns(benchmark::State& state) {
  ReadFile(state, Patterns(static_cast<int>(state.range(0))));
}
void BM_CfpStates(benchmark::State& state) {
  ReadFile(state, States(static_cast<int>(state.range(0))));
}

}  // namespace

BENCHMARK(BM_CfpCommands)->RangeMultiplier(4)->Range(256, 16384)->Complexity(benchmark::oN);
BENCHMARK(BM_CfpPatterns)->RangeMultiplier(4)->Range(256, 16384)->Complexity(benchmark::oN);
BENCHMARK(BM_CfpStates)->RangeMultiplier(4)->Range(1024, 65536)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
