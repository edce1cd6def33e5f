// Saving and loading a spectrometer configuration of 2000 keys.
#include "core/ini_file.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

constexpr int kSections = 40;
constexpr int kKeysPerSection = 50;  // 2000 keys in all

std::string BenchPath() {
  return (std::filesystem::temp_directory_path() /
          ("bench_core_ini_" + std::to_string(::getpid()) + ".cfg"))
      .string();
}

void FillConfiguration(SIniFileEx& ini, int round) {
  for (int s = 0; s < kSections; ++s) {
    const std::string section = "Device" + std::to_string(s);
    for (int k = 0; k < kKeysPerSection; ++k)
      ini.WriteString(section, "par" + std::to_string(k),
                      "Property " + std::to_string(k) + ", s, read, async, " +
                          std::to_string(round) + " ns, 1 ms");
  }
}

// Changes every one of the 2000 keys, then saves once.
void BM_WriteAllKeysAndSave(benchmark::State& state) {
  const std::string path = BenchPath();
  int round = 0;
  for (auto _ : state) {
    SIniFileEx ini(path);
    FillConfiguration(ini, ++round);
    ini.UpdateFile();
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_WriteAllKeysAndSave)->Unit(benchmark::kMillisecond);

// Saving alone: one changed key, the whole file of 2000 keys written.
void BM_SaveOnly(benchmark::State& state) {
  const std::string path = BenchPath();
  SIniFileEx ini(path);
  FillConfiguration(ini, 0);
  int round = 0;
  for (auto _ : state) {
    ini.WriteInteger("Device0", "counter", ++round);
    ini.UpdateFile();
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
  std::filesystem::remove(path);
}
BENCHMARK(BM_SaveOnly)->Unit(benchmark::kMillisecond);

// Opening the file and reading every key.
void BM_LoadAndReadAll(benchmark::State& state) {
  const std::string path = BenchPath();
  {
    SIniFileEx ini(path);
    FillConfiguration(ini, 0);
  }
  for (auto _ : state) {
    SIniFileEx ini(path);
    size_t total = 0;
    for (int s = 0; s < kSections; ++s)
      for (int k = 0; k < kKeysPerSection; ++k)
        total += ini.ReadString("device" + std::to_string(s), "PAR" + std::to_string(k), "").size();
    benchmark::DoNotOptimize(total);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_LoadAndReadAll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
