// Saving an experiment of 1e7 doubles as a data file (".d01") and as TDMS,
// against one plain sequential write of the same number of bytes into a file.
// Each iteration times both (which goes first turns), so the counters give
// the ratio of one run:
//   ratio = plain write time / save time (1.0: as fast as the plain write).
// The saves sync the file before renaming it into place; "plain_synced" does
// the same after its write, "plain" does not. The page cache is settled
// (syncfs) before each timed step, so the ratios do not depend on how much
// write-back the previous step left behind.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/axis.h"
#include "core/data_stream.h"
#include "core/parameter.h"
#include "experiment/experiment.h"
#include "experiment/experiment_files.h"
#include "in_turns.h"

namespace {

constexpr int kTracePoints = 10000;
constexpr int kSweepPoints = 1000;  // 1e7 points in one data set

std::string BenchDir() {
  auto dir = std::filesystem::temp_directory_path() / ("bench_experiment_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir.string();
}

// swept: the sweep axis has a parameter, so that the pair loads again (an
// axis line without one is no axis to the loader).
SExperiment* MakeBigExperiment(bool swept) {
  auto* x = new SExperiment();
  x->expAxes.dataSetNames = {"Re"};
  x->expAxes.GetAxis(0x10001, true)->SetPointCount(kTracePoints);
  x->expAxes.GetAt(0)->CreateVariable("a", 0);
  SAxis* sweep = x->expAxes.GetAxis(0x800, true);
  sweep->SetPointCount(kSweepPoints);
  if (swept) {
    SVariable* b0 = sweep->CreateVariable("B0", 1);
    b0->SetDefinitionText("3400 G to 3500 G");
    b0->ParseDefinition();
  }
  x->RebuildStreams();
  x->PrepareStreams(2, 0, false);
  SDataStream* s = x->streams[0];
  std::vector<double> trace(kTracePoints);
  for (int j = 0; j < kSweepPoints; ++j) {
    for (int i = 0; i < kTracePoints; ++i) trace[i] = i * 1e-3 + j;
    s->SetDoubleData(static_cast<uint32_t>(j) * kTracePoints, 1.0, 0, trace.data(), kTracePoints);
  }
  s->CompleteScan(true);
  x->SetDataState(1);
  return x;
}

SExperiment& BigExperiment() {
  static SExperiment* e = MakeBigExperiment(false);
  return *e;
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Writes back every dirty page of the folder's file system, so that no timed
// step pays for the write-back of the one before it.
void SettlePageCache(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

// One write of the whole buffer over the file of the previous round (as a
// save replaces the previous version); optionally synced like the saves.
double PlainWrite(const std::string& path, const std::vector<char>& bytes, bool sync) {
  const auto t0 = std::chrono::steady_clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (fd >= 0 && sync) ::fsync(fd);
  if (fd >= 0) ::close(fd);
  return Seconds(t0, std::chrono::steady_clock::now());
}

template <class Save>
void Compare(benchmark::State& state, Save save) {
  SExperiment& e = BigExperiment();
  const std::string dir = BenchDir();
  const uint64_t bytes = uint64_t{e.streams[0]->total} * 8;
  std::vector<char> plain(bytes, 1);
  double saveTotal = 0, plainTotal = 0, syncedTotal = 0;
  bool failed = false;
  const std::function<void()> steps[3] = {
      [&] { plainTotal += PlainWrite(dir + "/plain.bin", plain, false); },
      [&] { syncedTotal += PlainWrite(dir + "/plain_synced.bin", plain, true); },
      [&] {
        const auto t0 = std::chrono::steady_clock::now();
        if (!save(e, dir)) failed = true;
        const double s = Seconds(t0, std::chrono::steady_clock::now());
        state.SetIterationTime(s);
        saveTotal += s;
      }};
  // Which step goes first turns at every iteration: none always finds the
  // disk as the same other one left it.
  int first = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      SettlePageCache(dir);
      steps[(first + k) % 3]();
    }
    first = (first + 1) % 3;
    if (failed) {
      state.SkipWithError("save failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["ratio_plain"] = plainTotal / saveTotal;
  state.counters["ratio_plain_synced"] = syncedTotal / saveTotal;
  std::filesystem::remove_all(dir);
}

void BM_SaveD01(benchmark::State& state) {
  Compare(state, [](SExperiment& e, const std::string& dir) {
    return e.SaveToFiles(dir + "/big.exp", SSaveFormat{}, false, "Demon", false);
  });
}

void BM_SaveTdms(benchmark::State& state) {
  Compare(state, [](SExperiment& e, const std::string& dir) {
    SAtomicFile file(dir + "/big.tdms");
    return e.WriteFilePart(SExperiment::fpTdms, file.Stream(), SSaveFormat{}, false, "Demon") &&
           file.Commit();
  });
}

// The data file alone, synced, with and without its checksum kept, in turns:
// what the checksum adds to a synced save.
//   share = the pairs' median of time with / time without, - 1
//   share_total = the same of the summed times
void BM_D01ChecksumShare(benchmark::State& state) {
  SExperiment& e = BigExperiment();
  const std::string dir = BenchDir();
  double with = 0, without = 0;
  std::vector<double> pairs;
  bool failed = false;
  const auto save = [&](bool checksum, double& into) {
    SettlePageCache(dir);
    const auto t0 = std::chrono::steady_clock::now();
    SAtomicFile file(dir + (checksum ? "/with.d01" : "/without.d01"));
    if (checksum) file.KeepChecksum();
    if (!e.WriteFilePart(SExperiment::fpBinary, file.Stream(), SSaveFormat{}, false, "Demon") ||
        (checksum && !file.Checksum()) || !file.Commit())
      failed = true;
    into += Seconds(t0, std::chrono::steady_clock::now());
  };
  bool withFirst = true;
  for (auto _ : state) {
    const double withBefore = with, withoutBefore = without;
    if (withFirst) {
      save(true, with);
      save(false, without);
    } else {
      save(false, without);
      save(true, with);
    }
    withFirst = !withFirst;
    state.SetIterationTime(with - withBefore + without - withoutBefore);
    pairs.push_back((with - withBefore) / (without - withoutBefore));
    if (failed) {
      state.SkipWithError("save failed");
      break;
    }
  }
  state.counters["share"] = MedianOfTurns(pairs) - 1;
  state.counters["ratio"] = MedianOfTurns(pairs);
  state.counters["share_total"] = with / without - 1;
  std::filesystem::remove_all(dir);
}

// Loading the pair whose header records the data file's checksum beside the
// same pair with a header that records none (nothing is checked), in turns:
//   ratio = the pairs' median of load with the check / load without
//   ratio_total = the same of the summed times
void BM_LoadD01BesideUnchecked(benchmark::State& state) {
  const std::unique_ptr<SExperiment> e(MakeBigExperiment(true));
  const std::string dir = BenchDir();
  const std::string checked = dir + "/checked.exp";
  if (!e->SaveToFiles(checked, SSaveFormat{}, false, "Demon", false)) {
    state.SkipWithError("save failed");
    return;
  }
  std::string header;
  {
    std::ifstream in(checked, std::ios::binary);
    header.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::size_t key = header.find("datacrc = ");
  if (key == std::string::npos) {
    state.SkipWithError("no checksum in the header");
    return;
  }
  header.erase(key, header.find('\n', key) + 1 - key);
  std::ofstream(dir + "/unchecked.exp", std::ios::binary) << header;
  std::filesystem::copy_file(dir + "/checked.d01", dir + "/unchecked.d01");
  double with = 0, without = 0;
  std::vector<double> pairs;
  bool failed = false;
  const auto load = [&](const std::string& path, double& into) {
    const auto t0 = std::chrono::steady_clock::now();
    auto loaded = SExperiment::LoadExperiment(path, "d01", {}, true);
    if (loaded->streams.size() != 1 || !loaded->streams[0]->IsDataValid()) failed = true;
    into += Seconds(t0, std::chrono::steady_clock::now());
  };
  bool checkedFirst = true;
  for (auto _ : state) {
    const double withBefore = with, withoutBefore = without;
    if (checkedFirst) {
      load(checked, with);
      load(dir + "/unchecked.exp", without);
    } else {
      load(dir + "/unchecked.exp", without);
      load(checked, with);
    }
    checkedFirst = !checkedFirst;
    state.SetIterationTime(with - withBefore + without - withoutBefore);
    pairs.push_back((with - withBefore) / (without - withoutBefore));
    if (failed) {
      state.SkipWithError("load failed");
      break;
    }
  }
  state.counters["ratio"] = MedianOfTurns(pairs);
  state.counters["ratio_total"] = with / without;
  state.counters["with_ms"] = with * 1e3 / static_cast<double>(state.iterations());
  state.counters["without_ms"] = without * 1e3 / static_cast<double>(state.iterations());
  std::filesystem::remove_all(dir);
}

}  // namespace

// Nine pairs each: a middle that one disturbed pair cannot move.
BENCHMARK(BM_D01ChecksumShare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_LoadD01BesideUnchecked)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_SaveD01)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SaveTdms)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
