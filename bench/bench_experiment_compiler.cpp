// Compiling a 1000-line pulse program and interpreting a 10,000-instruction sequence.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <cctype>
#include <cstdint>

#include "in_turns.h"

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

// 2000 statements of five instructions each (load, push, load, add, store)
// compiled into program; false (the benchmark skipped) when it did not compile.
bool LoadCounterProgram(benchmark::State& state, SPPCompileState& st,
                        SVirtMashineProgram& program) {
  std::string text = "int n\n";
  for (int i = 0; i < 2000; ++i) text += "n = n + 1\n";
  if (CompileProgramText(st, text) != 0) {
    state.SkipWithError("program did not compile");
    return false;
  }
  program.LoadFromCompiler(st);
  return true;
}

// 2000 statements of five instructions each: load, push, load, add, store.
void BM_Interpret10000Instructions(benchmark::State& state) {
  SPPCompileState st;
  SVirtMashineProgram program;
  if (!LoadCounterProgram(state, st, program)) return;
  for (auto _ : state) {
    benchmark::DoNotOptimize(program.Execute(nullptr));
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Interpret10000Instructions)->Unit(benchmark::kMicrosecond);

// The floor of compiling, by hand: one pass that splits the same text into
// words, numbers and operator characters and counts them. It does less than
// a compiler (no grammar, no code), so the ratio is an upper bound of how
// far the compiler is from the least work on this text. In turns (the order
// reversed every iteration), the whole compile, the in-memory compile step
// alone (which the whole compile contains) and the hand tokenizer: each
// over the tokenizer, and the step's share of the whole.
void BM_CompileBesideParseAndScan(benchmark::State& state) {
  const auto dir = ScratchDir();
  std::filesystem::create_directories(dir);
  SCompiler compiler;
  compiler.SetWorkDir(dir.string());
  compiler.AddPulseCommand("pi", 2);
  compiler.AddPulseCommand("pi2", 2);
  const auto lines = ThousandLines();
  const std::vector<SPulseCommandEntry> commands = {{"pi", 2}, {"pi2", 2}};
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  SVirtMashineProgram program;
  using Clock = std::chrono::steady_clock;
  Clock::duration compileTime{}, parseTime{}, scanTime{};
  const auto compile = [&] {
    if (compiler.Compile(lines, program) != 0) state.SkipWithError("program did not compile");
    benchmark::DoNotOptimize(program.code.data());
  };
  const auto parse = [&] {
    SPPCompileState st(&commands);
    benchmark::DoNotOptimize(CompileProgramText(st, text));
  };
  const auto scan = [&] {
    int64_t tokens = 0;
    for (std::size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (std::isspace(c)) {
        ++i;
      } else if (std::isalnum(c) || c == '_') {
        while (i < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_'))
          ++i;
        ++tokens;
      } else {
        ++i;
        ++tokens;
      }
    }
    benchmark::DoNotOptimize(tokens);
  };
  const auto timed = [](const auto& work, Clock::duration& into) {
    const auto t0 = Clock::now();
    work();
    into += Clock::now() - t0;
  };
  bool forward = true;
  for (auto _ : state) {
    if (forward) {
      timed(compile, compileTime);
      timed(parse, parseTime);
      timed(scan, scanTime);
    } else {
      timed(scan, scanTime);
      timed(parse, parseTime);
      timed(compile, compileTime);
    }
    forward = !forward;
  }
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / double(state.iterations());
  };
  state.counters["compile_ms"] = ms(compileTime);
  state.counters["parse_ms"] = ms(parseTime);
  state.counters["scan_ms"] = ms(scanTime);
  state.counters["parse_over_compile"] = ms(parseTime) / ms(compileTime);
  state.counters["parse_over_scan"] = ms(parseTime) / ms(scanTime);
  state.counters["ratio_to_scan"] = ms(compileTime) / ms(scanTime);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CompileBesideParseAndScan)->Unit(benchmark::kMillisecond);

// The same 10,000 instructions run by a hand-written stack machine: a
// switch over load, push, load, add, store, the strongest plain
// interpreter of this program.
void BM_InterpretBesideHandMachine(benchmark::State& state) {
  SPPCompileState st;
  SVirtMashineProgram program;
  if (!LoadCounterProgram(state, st, program)) return;
  enum Op : uint8_t { kLoad, kPush, kLoadConst, kAdd, kStore };
  std::vector<uint8_t> code;
  for (int i = 0; i < 2000; ++i) code.insert(code.end(), {kLoad, kPush, kLoadConst, kAdd, kStore});
  double one = 1;
  benchmark::DoNotOptimize(one);
  InTurns(
      state, 1, [&] { benchmark::DoNotOptimize(program.Execute(nullptr)); },
      [&] {
        double variables[1] = {0};
        double stack[4];
        int top = 0;
        double acc = 0;
        for (const uint8_t op : code) {
          switch (op) {
            case kLoad: acc = variables[0]; break;
            case kPush: stack[top++] = acc; break;
            case kLoadConst: acc = one; break;
            case kAdd: acc = stack[--top] + acc; break;
            case kStore: variables[0] = acc; break;
          }
        }
        benchmark::DoNotOptimize(variables[0]);
      });
}
BENCHMARK(BM_InterpretBesideHandMachine)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
