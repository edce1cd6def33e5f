// Reading received axis blocks: the time must grow with the block's size,
// not with its square (count items, updates naming every variable, the
// unique-name pass after a new variable list).
#include "core/axis.h"
#include "core/axis_vector.h"
#include "core/info_field.h"
#include "core/serial_block.h"
#include "core/variable.h"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/byte_order.h"
#include "in_turns.h"

namespace {

SSerialBlock VariableItem(const std::string& name) {
  SSerialBlock item(22);
  STCPIPSerialBlock::PackItems(item, {TextItem(0, name), IntItem(1, SObject::otVariable)});
  return item;
}

SSerialBlock Packed(int32_t id, const SItemList& items) {
  SSerialBlock block(id);
  STCPIPSerialBlock::PackItems(block, items);
  return block;
}

// Count items of one variable each, n times: every count is checked
// against the elements that follow it.
void BM_AxisManyCountItems(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  SItemList items;
  for (size_t i = 0; i < n; ++i) {
    items.push_back(UIntItem(16, 1));
    items.push_back(VariableItem("v"));
  }
  const SSerialBlock block = Packed(0, items);
  for (auto _ : state) {
    SAxis axis(kAxisX);
    benchmark::DoNotOptimize(axis.Deserialize(block));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AxisManyCountItems)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

// An axis of n variables, and a changed-only update that addresses every
// one of them by name.
std::pair<SSerialBlock, SSerialBlock> UpdateByNameBlocks(size_t n) {
  SItemList full = {UIntItem(16, static_cast<uint32_t>(n))};
  SItemList update;
  for (size_t i = 0; i < n; ++i) {
    const std::string name = "v" + std::to_string(i);
    full.push_back(VariableItem(name));
    update.push_back(TextItem(18, name));
    update.push_back(Packed(22, {TextItem(0, name), TextItem(51, "V")}));
  }
  return {Packed(0, full), Packed(0, update)};
}

// A changed-only update that addresses every variable of the axis by name.
void BM_AxisUpdateByName(benchmark::State& state) {
  const auto [fullBlock, updateBlock] = UpdateByNameBlocks(static_cast<size_t>(state.range(0)));
  SAxis axis(kAxisX);
  axis.Deserialize(fullBlock);
  for (auto _ : state) benchmark::DoNotOptimize(axis.Deserialize(updateBlock));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AxisUpdateByName)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

// A new variable list for one axis of a vector: the vector makes the names
// unique afterwards (all equal here, the worst case).
void BM_AxisVectorNewVariableList(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  SItemList axis = {UIntItem(16, static_cast<uint32_t>(n))};
  for (size_t i = 0; i < n; ++i) axis.push_back(VariableItem("v" + std::to_string(i % 64)));
  const SSerialBlock block = Packed(0, {UIntItem(sidAxis_iAxis, 0), Packed(sidAxes, axis)});
  for (auto _ : state) {
    SAxisVector vector;
    vector.CreateAxis(SAxisVector::kLast, nullptr, kAxisX);
    vector.CreateAxis(SAxisVector::kLast, nullptr, kAxisP);
    benchmark::DoNotOptimize(vector.Deserialize(block));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AxisVectorNewVariableList)->RangeMultiplier(4)->Range(1 << 10, 1 << 14)->Complexity();

// Count items of an info-field list, one record each.
void BM_InfoFieldsManyCountItems(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  SInfoField field("f", 0);
  SSerialBlock record(2);
  field.Serialize(record, false);
  SItemList items;
  for (size_t i = 0; i < n; ++i) {
    items.push_back(UIntItem(0, 1));
    items.push_back(record);
  }
  const SSerialBlock block = Packed(0, items);
  for (auto _ : state) {
    SInfoFields fields;
    benchmark::DoNotOptimize(fields.Deserialize(block));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_InfoFieldsManyCountItems)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

// By hand: the items of a packed block (id, length, bytes after an 8-byte
// head), each checked against the end; f(id, bytes) for each.
template <class F>
void WalkByHand(std::string_view block, F&& f) {
  const char* p = block.data() + 8;
  const char* const end = block.data() + block.size();
  while (end - p >= 8) {
    const auto id = static_cast<int32_t>(GetLE32(p));
    const uint32_t n = GetLE32(p + 4);
    p += 8;
    if (static_cast<std::size_t>(end - p) < n) return;
    f(id, std::string_view(p, n));
    p += n;
  }
}

struct HandVariable {
  std::string name, unit;
  int32_t type = 0;
};

// The variables of a block read by hand: each record's name and type into a
// vector, and its index under its name in a hash map.
void HandRead(std::string_view block, std::vector<HandVariable>& out,
              std::unordered_map<std::string, std::size_t>& byName) {
  out.clear();
  byName.clear();
  WalkByHand(block, [&](int32_t id, std::string_view bytes) {
    if (id != 22) return;
    HandVariable& v = out.emplace_back();
    WalkByHand(bytes, [&](int32_t item, std::string_view b) {
      if (item == 0) v.name = b;
      if (item == 1 && b.size() == 4) v.type = static_cast<int32_t>(GetLE32(b.data()));
    });
    byName.emplace(v.name, out.size() - 1);
  });
}

// Reading n count items of one variable each, beside the hand reader.
void BM_AxisCountItemsBesideHandWalk(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  SItemList items;
  for (size_t i = 0; i < n; ++i) {
    items.push_back(UIntItem(16, 1));
    items.push_back(VariableItem("v" + std::to_string(i)));
  }
  const SSerialBlock block = Packed(0, items);
  std::vector<HandVariable> hand;
  std::unordered_map<std::string, std::size_t> byName;
  InTurns(
      state, 1,
      [&] {
        SAxis axis(kAxisX);
        benchmark::DoNotOptimize(axis.Deserialize(block));
      },
      [&] {
        HandRead(block.Bytes, hand, byName);
        benchmark::DoNotOptimize(hand.data());
      });
}
BENCHMARK(BM_AxisCountItemsBesideHandWalk)->Arg(1 << 10)->Arg(1 << 13);

// An update naming every variable beside the same by hand: each name looked
// up in the hash map and its unit set.
void BM_AxisUpdateByNameBesideHandMap(benchmark::State& state) {
  const auto [fullBlock, updateBlock] = UpdateByNameBlocks(static_cast<size_t>(state.range(0)));
  SAxis axis(kAxisX);
  axis.Deserialize(fullBlock);
  std::vector<HandVariable> hand;
  std::unordered_map<std::string, std::size_t> byName;
  HandRead(fullBlock.Bytes, hand, byName);
  InTurns(
      state, 1, [&] { benchmark::DoNotOptimize(axis.Deserialize(updateBlock)); },
      [&] {
        HandVariable* target = nullptr;
        WalkByHand(updateBlock.Bytes, [&](int32_t id, std::string_view bytes) {
          if (id == 18) {
            const auto it = byName.find(std::string(bytes));
            target = it == byName.end() ? nullptr : &hand[it->second];
          } else if (id == 22 && target) {
            WalkByHand(bytes, [&](int32_t item, std::string_view b) {
              if (item == 51) target->unit = b;
            });
          }
        });
        benchmark::DoNotOptimize(hand.data());
      });
}
BENCHMARK(BM_AxisUpdateByNameBesideHandMap)->Arg(1 << 10)->Arg(1 << 13);

}  // namespace

BENCHMARK_MAIN();
