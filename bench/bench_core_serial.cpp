// Throughput of packing and unpacking item lists: a few large items (bulk
// data) and many small ones (object images), plus the vector packers.
#include "core/tcpip_serial_block.h"

#include <benchmark/benchmark.h>

#include "in_turns.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

SItemList LargeItems(std::size_t count, std::size_t size) {
  SItemList items;
  for (std::size_t i = 0; i < count; ++i) items.emplace_back(static_cast<int32_t>(i), std::string(size, char('a' + i)));
  return items;
}

SItemList SmallItems(std::size_t count) {
  SItemList items;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 3 == 0)
      items.push_back(IntItem(static_cast<int32_t>(i), static_cast<int32_t>(i)));
    else if (i % 3 == 1)
      items.push_back(DoubleItem(static_cast<int32_t>(i), 0.5 * static_cast<double>(i)));
    else
      items.push_back(TextItem(static_cast<int32_t>(i), "SDemon.Value"));
  }
  return items;
}

void BM_PackLargeItems(benchmark::State& state) {
  const SItemList items = LargeItems(4, 1 << 20);
  STCPIPSerialBlock m;
  for (auto _ : state) {
    STCPIPSerialBlock::PackItems(m, items);
    benchmark::DoNotOptimize(m.Bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(m.Bytes.size()));
}
BENCHMARK(BM_PackLargeItems);

void BM_UnpackLargeItems(benchmark::State& state) {
  STCPIPSerialBlock m;
  STCPIPSerialBlock::PackItems(m, LargeItems(4, 1 << 20));
  SItemList out;
  for (auto _ : state) {
    STCPIPSerialBlock::UnpackItems(m, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(m.Bytes.size()));
}
BENCHMARK(BM_UnpackLargeItems);

void BM_PackSmallItems(benchmark::State& state) {
  const SItemList items = SmallItems(10000);
  STCPIPSerialBlock m;
  for (auto _ : state) {
    STCPIPSerialBlock::PackItems(m, items);
    benchmark::DoNotOptimize(m.Bytes.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(m.Bytes.size()));
}
BENCHMARK(BM_PackSmallItems);

void BM_UnpackSmallItems(benchmark::State& state) {
  STCPIPSerialBlock m;
  STCPIPSerialBlock::PackItems(m, SmallItems(10000));
  SItemList out;
  for (auto _ : state) {
    STCPIPSerialBlock::UnpackItems(m, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(m.Bytes.size()));
}
BENCHMARK(BM_UnpackSmallItems);

void BM_PackDoubles(benchmark::State& state) {
  std::vector<double> v(131072, 1.25);
  SSerialBlock b(0);
  for (auto _ : state) {
    STCPIPSerialBlock::PackDoubles(b, v);
    benchmark::DoNotOptimize(b.Bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.Bytes.size()));
}
BENCHMARK(BM_PackDoubles);

void BM_UnpackDoubles(benchmark::State& state) {
  std::vector<double> v(131072, 1.25);
  SSerialBlock b(0);
  STCPIPSerialBlock::PackDoubles(b, v);
  std::vector<double> out;
  for (auto _ : state) {
    STCPIPSerialBlock::UnpackDoubles(b, out, true);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.Bytes.size()));
}
BENCHMARK(BM_UnpackDoubles);

// Reference: copying the same packed bytes once, the least an unpack can do.
void BM_MemcpyPackedDoubles(benchmark::State& state) {
  std::vector<double> v(131072, 1.25);
  SSerialBlock b(0);
  STCPIPSerialBlock::PackDoubles(b, v);
  std::string out(b.Bytes.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), b.Bytes.data(), b.Bytes.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(b.Bytes.size()));
}
BENCHMARK(BM_MemcpyPackedDoubles);

// Packing, then unpacking, each in turns with that copy.
void BM_DoublesBesideMemcpy(benchmark::State& state) {
  std::vector<double> v(131072, 1.25);
  SSerialBlock packed(0);
  STCPIPSerialBlock::PackDoubles(packed, v);
  std::string copy(packed.Bytes.size(), '\0');
  const auto memcpyRef = [&] {
    std::memcpy(copy.data(), packed.Bytes.data(), packed.Bytes.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  };
  if (state.range(0) == 0) {
    SSerialBlock b(0);
    InTurns(
        state, 1,
        [&] {
          STCPIPSerialBlock::PackDoubles(b, v);
          benchmark::DoNotOptimize(b.Bytes.data());
        },
        memcpyRef);
  } else {
    std::vector<double> out;
    InTurns(
        state, 1,
        [&] {
          STCPIPSerialBlock::UnpackDoubles(packed, out, true);
          benchmark::DoNotOptimize(out.data());
        },
        memcpyRef);
  }
}
BENCHMARK(BM_DoublesBesideMemcpy)->ArgName("unpack")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
