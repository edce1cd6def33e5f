// Saving and loading a spectrometer configuration of 2000 keys.
#include "core/ini_file.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>

#include "in_turns.h"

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

// The same file's text made by hand and written as the ini class writes it:
// to a temporary name, flushed to the disk, renamed over the file.
void HandSave(const std::string& path, int round) {
  std::string text;
  text.reserve(1 << 17);
  for (int s = 0; s < kSections; ++s) {
    text += "[Device" + std::to_string(s) + "]\n";
    for (int k = 0; k < kKeysPerSection; ++k) {
      text += "par" + std::to_string(k) + "=Property " + std::to_string(k) + ", s, read, async, " +
              std::to_string(round) + " ns, 1 ms\n";
    }
    if (s == 0) text += "counter=" + std::to_string(round) + "\n";
    text += "\n";
  }
  const std::string temp = path + ".hand";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fsync(fd) == 0;
  ::close(fd);
  if (ok) std::rename(temp.c_str(), path.c_str());
}

// The save of the whole file after one changed key, beside the hand save.
void BM_SaveOnlyBesideHandWrite(benchmark::State& state) {
  const std::string path = BenchPath();
  const std::string handPath = path + ".ref";
  SIniFileEx ini(path);
  FillConfiguration(ini, 0);
  int round = 0, handRound = 0;
  InTurns(
      state, 4,
      [&] {
        ini.WriteInteger("Device0", "counter", ++round);
        ini.UpdateFile();
      },
      [&] { HandSave(handPath, ++handRound); });
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
  state.counters["ref_bytes"] = static_cast<double>(std::filesystem::file_size(handPath));
  std::filesystem::remove(path);
  std::filesystem::remove(handPath);
}
BENCHMARK(BM_SaveOnlyBesideHandWrite)->Unit(benchmark::kMillisecond);

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Loading and reading every key beside a hand parse of the same file: the
// text read whole, split into lines, each "name=value" kept in a hash map
// under its lower-case section and name (first one wins), then the same
// 2000 look-ups without case.
void BM_LoadAndReadAllBesideHandParse(benchmark::State& state) {
  const std::string path = BenchPath();
  {
    SIniFileEx ini(path);
    FillConfiguration(ini, 0);
  }
  std::vector<std::string> sections, keys;
  for (int s = 0; s < kSections; ++s) sections.push_back("device" + std::to_string(s));
  for (int k = 0; k < kKeysPerSection; ++k) keys.push_back("PAR" + std::to_string(k));
  InTurns(
      state, 4,
      [&] {
        SIniFileEx ini(path);
        std::size_t total = 0;
        for (const auto& section : sections)
          for (const auto& key : keys) total += ini.ReadString(section, key, "").size();
        benchmark::DoNotOptimize(total);
      },
      [&] {
        std::ifstream in(path, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        std::unordered_map<std::string, std::string> values;
        std::string section;
        for (std::size_t p = 0; p < text.size();) {
          std::size_t end = text.find('\n', p);
          if (end == std::string::npos) end = text.size();
          const std::string_view line = Trim(std::string_view(text).substr(p, end - p));
          p = end + 1;
          if (line.empty() || line.front() == ';') continue;
          if (line.front() == '[') {
            section = Lower(line.substr(1, line.find(']') - 1));
            continue;
          }
          const std::size_t eq = line.find('=');
          if (eq == std::string_view::npos) continue;
          values.emplace(section + '\0' + Lower(Trim(line.substr(0, eq))),
                         std::string(Trim(line.substr(eq + 1))));
        }
        std::size_t total = 0;
        for (const auto& s : sections)
          for (const auto& key : keys) {
            const auto it = values.find(Lower(s) + '\0' + Lower(key));
            if (it != values.end()) total += it->second.size();
          }
        benchmark::DoNotOptimize(total);
      });
  std::filesystem::remove(path);
}
BENCHMARK(BM_LoadAndReadAllBesideHandParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
