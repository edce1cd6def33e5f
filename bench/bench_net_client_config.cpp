// A client configuration of one index item and n transfers, applied whole
// (the first SThreadConfig::kMaxTransfers taken, the rest skipped), beside a
// hand-written parse of the same bytes into a plain vector, in turns.
// Linear reading shows as the same time per item at 10k and 40k items.
// Unpacking the block alone is kept as a plain figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/data_block.h"
#include "core/data_transfer.h"
#include "core/tcpip_serial_block.h"
#include "in_turns.h"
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

// Unpacking the items only, a plain figure.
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

// What the hand parse fills: the fields a transfer item carries.
struct PlainTransfer {
  int32_t key = 0, clientWord = 0;
  uint8_t kind = 0;
  int32_t dataIndex = 0;
  uint32_t dimension = 0;
  int32_t position[4] = {};
};

int32_t Int32At(const char* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A list as the link packs it: the holder's id and total length, then items
// of id, length and bytes. f(id, bytes, length) for each whole item.
template <class F>
void WalkPacked(const char* p, std::size_t size, F&& f) {
  const char* const end = p + size;
  if (size < 8) return;
  p += 8;
  while (end - p >= 8) {
    const int32_t id = Int32At(p);
    const auto n = static_cast<uint32_t>(Int32At(p + 4));
    p += 8;
    if (static_cast<std::size_t>(end - p) < n) return;
    f(id, p, n);
    p += n;
  }
}

// The configuration's transfers by hand: one walk of the items, each
// transfer's own items read into a plain record at the transfer index, up
// to the most transfers a client may hold (the rest are skipped, as the
// server skips them).
void HandParse(const char* payload, std::size_t size, std::vector<PlainTransfer>& transfers) {
  std::size_t index = 0;
  WalkPacked(payload, size, [&](int32_t id, const char* bytes, uint32_t n) {
    if (id == SThreadConfig::kItemTransferIndex && n == 4) {
      index = static_cast<std::size_t>(Int32At(bytes));
    } else if (id == SThreadConfig::kItemTransfer) {
      if (index >= SThreadConfig::kMaxTransfers) return;
      if (index >= transfers.size()) transfers.resize(index + 1);
      PlainTransfer& t = transfers[index++];
      WalkPacked(bytes, n, [&t](int32_t field, const char* b, uint32_t m) {
        if (field == SDataTransfer::kItemPosition && m == 16) {
          std::memcpy(t.position, b, 16);
          return;
        }
        if (m != 4) return;
        const int32_t v = Int32At(b);
        switch (field) {
          case SDataTransfer::kItemKey: t.key = v; break;
          case SDataTransfer::kItemClientWord: t.clientWord = v; break;
          case SDataTransfer::kItemKind: t.kind = static_cast<uint8_t>(v); break;
          case SDataTransfer::kItemDataIndex: t.dataIndex = v; break;
          case SDataTransfer::kItemDimension: t.dimension = static_cast<uint32_t>(v); break;
          default: break;
        }
      });
    }
  });
}

// The configuration applied whole beside the hand parse, in turns.
void BM_ClientConfigBesideHandParse(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  const auto block = ConfigBlock(n);
  const std::size_t kept = std::min<std::size_t>(n, SThreadConfig::kMaxTransfers);
  bool wrong = false;
  InTurns(
      state, 1,
      [&] {
        SThreadConfig config;
        config.Deserialize(*block, nullptr, 1);
        wrong = wrong || config.Transfers.size() != kept;
        benchmark::DoNotOptimize(config.Transfers.data());
      },
      [&] {
        std::vector<PlainTransfer> transfers;
        HandParse(block->Payload(), block->PayloadLength(), transfers);
        wrong = wrong || transfers.size() != kept ||
                transfers.back().key != static_cast<int32_t>(kept) - 1;
        benchmark::DoNotOptimize(transfers.data());
      });
  if (wrong) state.SkipWithError("a parse missed transfers");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ClientConfigBesideHandParse)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
