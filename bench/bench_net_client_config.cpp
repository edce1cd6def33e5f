// A client configuration of one index item and n transfers, applied whole,
// beside unpacking the same block alone (the least any reader must do).
// Linear reading shows as the same time per item at 10k and 40k items.
#include <benchmark/benchmark.h>

#include "core/data_block.h"
#include "core/data_transfer.h"
#include "core/tcpip_serial_block.h"
#include "net/thread_config.h"

namespace {

std::unique_ptr<STCPIPSerialBlock> ConfigBlock(int n) {
  auto b = std::make_unique<STCPIPSerialBlock>(tcpPeerThreadConfig);
  b->Items.push_back(IntItem(SThreadConfig::kItemTransferIndex, 0));
  for (int i = 0; i < n; ++i) {
    SDataTransfer t;
    t.key = i;
    SSerialBlock item(SThreadConfig::kItemTransfer);
    t.Serialize(item);
    b->Items.push_back(std::move(item));
  }
  b->PackItems();
  b->BuildDataBlock();
  return b;
}

void BM_ClientConfig(benchmark::State& state) {
  const auto block = ConfigBlock(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    SThreadConfig config;
    config.Deserialize(*block, nullptr, 1);
    benchmark::DoNotOptimize(config.Transfers.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ClientConfig)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

// Reference: unpacking the items only.
void BM_UnpackOnly(benchmark::State& state) {
  const auto block = ConfigBlock(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    SItemList items;
    STCPIPSerialBlock::UnpackItems(std::string_view(block->Payload(), block->PayloadLength()),
                                   items);
    benchmark::DoNotOptimize(items.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnpackOnly)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
