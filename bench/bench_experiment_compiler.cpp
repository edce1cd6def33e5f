// Compiling a 1000-line pulse program and interpreting a 10,000-instruction sequence.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "experiment/compiler.h"
#include "experiment/pp_compile_state.h"
#include "experiment/virt_mashine_program.h"

namespace {

std::vector<std::string> ThousandLines() {
  std::vector<std::string> text = {"int n, m", "time t, tau", "bool on", "signal x, y"};
  while (text.size() < 1000) {
    const size_t k = text.size();
    switch (k % 8) {
      case 0: text.push_back("repeat n"); break;
      case 1: text.push_back("  pi2 t, 1"); break;
      case 2: text.push_back("  wait 2 * 10ns + tau"); break;
      case 3: text.push_back("end"); break;
      case 4: text.push_back("if on & (m > 3) pi 2*t, 0 else wait 1us end"); break;
      case 5: text.push_back("k = (n + 1) * 3 / 2 - m"); break;
      case 6: text.push_back("parallel pi t wait 50ns end  %% comment"); break;
      default: text.push_back("detect 'x', '-y'"); break;
    }
  }
  return text;
}

// "errors.txt" goes to memory-backed storage where the host has it, so that
// the figure is the compile's, not the disk's.
std::filesystem::path ScratchDir() {
  std::error_code ec;
  const std::filesystem::path shm = "/dev/shm";
  const auto base =
      std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path();
  return base / ("morvask_bench_compiler_" + std::to_string(::getpid()));
}

void BM_Compile1000Lines(benchmark::State& state) {
  const auto dir = ScratchDir();
  std::filesystem::create_directories(dir);
  SCompiler compiler;
  compiler.SetWorkDir(dir.string());
  compiler.AddPulseCommand("pi", 2);
  compiler.AddPulseCommand("pi2", 2);
  const auto text = ThousandLines();
  SVirtMashineProgram program;
  for (auto _ : state) {
    const int errors = compiler.Compile(text, program);
    if (errors != 0) state.SkipWithError("program did not compile");
    benchmark::DoNotOptimize(program.code.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Compile1000Lines)->Unit(benchmark::kMillisecond);

void BM_Parse1000Lines(benchmark::State& state) {
  const std::vector<SPulseCommandEntry> commands = {{"pi", 2}, {"pi2", 2}};
  std::string text;
  for (const auto& line : ThousandLines()) text += line + "\n";
  for (auto _ : state) {
    SPPCompileState st(&commands);
    benchmark::DoNotOptimize(CompileProgramText(st, text));
  }
}
BENCHMARK(BM_Parse1000Lines)->Unit(benchmark::kMillisecond);

// 2000 statements of five instructions each: load, push, load, add, store.
void BM_Interpret10000Instructions(benchmark::State& state) {
  std::string text = "int n\n";
  for (int i = 0; i < 2000; ++i) text += "n = n + 1\n";
  SPPCompileState st;
  if (CompileProgramText(st, text) != 0) {
    state.SkipWithError("program did not compile");
    return;
  }
  SVirtMashineProgram program;
  program.LoadFromCompiler(st);
  for (auto _ : state) {
    benchmark::DoNotOptimize(program.Execute(nullptr));
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Interpret10000Instructions)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
