// One tick's data-update service for many clients, and the packed trace
// record each way.
#include <benchmark/benchmark.h>

#include <sstream>
#include <vector>

#include "core/data_index.h"
#include "core/data_stream.h"
#include "core/owned_list.h"
#include "core/plot_records.h"
#include "net/server.h"
#include "runner/acquisition_manager.h"
#include "runner/demon.h"

namespace {

constexpr uint32_t kPoints = 100000;
constexpr int kClients = 10;
constexpr int kSubscriptions = 8;

// 10 clients with 8 scope subscriptions each on traces of 100,000 points,
// thinned and packed as bytes (mode 3).
void BM_DataUpdatesOfOneTick(benchmark::State& state) {
  SServer server("", 1, std::make_unique<SManualTimer>());
  SAcquisitionManager& engine = server.Runner().GetAcquisitionManager();
  SOwnedList<SDataStream> none;
  engine.SetDataStreams(&none);
  std::vector<double> y(kPoints);
  for (uint32_t i = 0; i < kPoints; ++i) y[i] = double(i % 1000) * 1e-3;
  for (int c = 0; c < kSubscriptions; ++c) {
    engine.AddChannel(SDataChannel("c", c));
    engine.EnableChannel(static_cast<uint32_t>(c));
    SDataIndex index;
    index.dataChannel = c;
    index.traceCount = kPoints;
    index.xStep = 1e-9;
    std::vector<double> copy = y;
    engine.AcceptDoubleData(index, copy.data(), kPoints);
  }
  std::vector<std::unique_ptr<SThreadConfig>> configs;
  for (int k = 0; k < kClients; ++k) {
    auto config = std::make_unique<SThreadConfig>();
    for (int c = 0; c < kSubscriptions; ++c) {
      SDataTransfer& t = config->Transfers.emplace_back();
      t.kind = SThreadConfig::kKindChannel;
      t.dataIndex = c;
      t.key = c;
    }
    configs.push_back(std::move(config));
  }
  std::vector<int32_t> watch(kSubscriptions, 0);
  for (auto _ : state) {
    auto runState = server.Runner().LockRunState();
    auto experiment = server.Runner().LockExperiment();
    for (auto& config : configs) server.SendDataUpdates(-1, *config, watch);
  }
  state.counters["records"] = kClients * kSubscriptions;
}
BENCHMARK(BM_DataUpdatesOfOneTick)->Unit(benchmark::kMillisecond);

std::vector<double> Values(uint32_t n) {
  std::vector<double> y(n);
  for (uint32_t i = 0; i < n; ++i) y[i] = double(i % 977) * 0.5;
  return y;
}

void BM_PackMillionPoints(benchmark::State& state) {
  const auto y = Values(1000000);
  const double x[2] = {0, 1};
  const char header[kPackedHeaderSize] = {};
  std::ostringstream out;
  for (auto _ : state) {
    out.str(std::string());
    WritePackedTrace(out, kPackY8 | kPackXLinear, x, y.data(), 1000000, header, nullptr, nullptr);
    benchmark::DoNotOptimize(out.tellp());
  }
}
BENCHMARK(BM_PackMillionPoints)->Unit(benchmark::kMillisecond);

void BM_UnpackMillionPoints(benchmark::State& state) {
  const auto y = Values(1000000);
  const double x[2] = {0, 1};
  const char header[kPackedHeaderSize] = {};
  std::ostringstream out;
  WritePackedTrace(out, kPackY8 | kPackXLinear, x, y.data(), 1000000, header, nullptr, nullptr);
  const std::string bytes = out.str();
  SPlotTraceWithAllocate trace;
  SCompressionParameters info;
  for (auto _ : state) {
    std::istringstream in(bytes);
    in.seekg(kPackedHeaderSize);
    benchmark::DoNotOptimize(ReadPackedTrace(in, trace, info, false));
  }
}
BENCHMARK(BM_UnpackMillionPoints)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
