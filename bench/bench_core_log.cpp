// Cost of logging: a message below the threshold, and one that is accepted
// and appended to a log file (as the server does).
#include "core/mail_box.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

#include "in_turns.h"

namespace {

class FileBox : public SMailBox {
public:
  void OnMessage(const SMessage& m) override {
    if (LogToFile()) AppendToFile(m);
  }
};

void BM_PrintfBelowThreshold(benchmark::State& state) {
  SMailBox box;  // threshold 2
  if (state.range(0)) box.SetFilter({"SDemon", "SCompiler"});
  int i = 0;
  for (auto _ : state) {
    SMailBox::Printf(&box, "SDevice", 0, "point %d of %d, value %g", i, 1000, 3.25);
    ++i;
  }
}
BENCHMARK(BM_PrintfBelowThreshold)->Arg(0)->Arg(1)->ArgName("filter");

void BM_PrintfToFile(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / "morvask_bench_log.txt";
  std::filesystem::remove(path);
  FileBox box;
  box.SetLogFile(path.string());
  int i = 0;
  for (auto _ : state) {
    SMailBox::Printf(&box, "SDemon", 2, "point %d of %d, value %g", i, 1000, 3.25);
    ++i;
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_PrintfToFile);

void BM_PrintfAcceptedNoFile(benchmark::State& state) {
  SMailBox box;
  int i = 0;
  for (auto _ : state) {
    SMailBox::Printf(&box, "SDemon", 2, "point %d of %d, value %g", i, 1000, 3.25);
    ++i;
  }
}
BENCHMARK(BM_PrintfAcceptedNoFile);

// By hand, the same three cases: a relaxed threshold check that rejects;
// the text formatted into a stack buffer and kept as a message in a ring
// under a mutex; and the formatted line appended to the log file, which is
// opened and closed for it as the mail box does (a file kept open would be
// faster, but would not follow a log file that was moved away). In turns.
void BM_PrintfBesideHandLog(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const auto path = std::filesystem::temp_directory_path() / "morvask_bench_log_ours.txt";
  const auto handPath = std::filesystem::temp_directory_path() / "morvask_bench_log_hand.txt";
  std::filesystem::remove(path);
  std::filesystem::remove(handPath);
  FileBox box;
  if (mode == 2) box.SetLogFile(path.string());
  const uint8_t level = mode == 0 ? 0 : 2;
  std::atomic<uint8_t> threshold{2};
  std::mutex ringMutex;
  std::deque<std::string> ring;
  int i = 0, j = 0;
  InTurns(
      state, 256,
      [&] {
        SMailBox::Printf(&box, "SDemon", level, "point %d of %d, value %g", i, 1000, 3.25);
        ++i;
      },
      [&] {
        if (level < threshold.load(std::memory_order_relaxed)) return;
        char buffer[512];
        const int n =
            std::snprintf(buffer, sizeof buffer, "point %d of %d, value %g", j, 1000, 3.25);
        ++j;
        std::string text(buffer, static_cast<std::size_t>(n));
        const std::time_t now = std::time(nullptr);
        benchmark::DoNotOptimize(now);
        if (mode == 2) {
          std::string line = "N SDemon: " + text + '\n';
          std::FILE* f = std::fopen(handPath.c_str(), "a");
          if (f == nullptr) return;
          std::fwrite(line.data(), 1, line.size(), f);
          std::fclose(f);
        }
        const std::lock_guard lock(ringMutex);
        ring.push_back(std::move(text));
        if (ring.size() > 256) ring.pop_front();
      });
  std::filesystem::remove(path);
  std::filesystem::remove(handPath);
}
BENCHMARK(BM_PrintfBesideHandLog)->ArgName("below_accepted_file")->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
