// Cost of logging: a message below the threshold, and one that is accepted
// and appended to a log file (as the server does).
#include "core/mail_box.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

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

}  // namespace

BENCHMARK_MAIN();
