/*
 * Applies blocks of numbered items, as a peer would send them, to a thread configuration and
 * checks what they change. Most tests build a list of items, let Block pack it into a message and
 * pass that to Deserialize through Apply, then read the lists, fields and result bits. Items take
 * effect in order, and one item can decide where later ones go. A configuration keeps its state
 * between Apply calls, so several tests build on their own earlier blocks. The last test measures
 * time.
 */
#include "net/thread_config.h"

#include <time.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "core/tcpip_serial_block.h"

namespace {

SSerialBlock Transfer(int32_t key, int32_t kind = 0) {
  SDataTransfer t;
  t.key = key;
  t.kind = static_cast<uint8_t>(kind);
  SSerialBlock item(SThreadConfig::kItemTransfer);
  t.Serialize(item);
  return item;
}

SSerialBlock AssociatedForm(int32_t handle, int32_t device) {
  SAssociatedForm f;
  f.WindowHandle = handle;
  f.DeviceIndex = device;
  SSerialBlock item(SThreadConfig::kItemForm);
  f.Serialize(item);
  return item;
}

// PackItems works on Items, so the list has to be moved in first; the data block is built last,
// from the packed content.
std::unique_ptr<STCPIPSerialBlock> Block(SItemList items) {
  auto b = std::make_unique<STCPIPSerialBlock>(tcpPeerThreadConfig);
  b->Items = std::move(items);
  b->PackItems();
  b->BuildDataBlock();
  return b;
}

std::vector<int32_t> Keys(const SThreadConfig& c) {
  std::vector<int32_t> keys;
  for (const auto& t : c.Transfers) keys.push_back(t.key);
  return keys;
}

int Apply(SThreadConfig& c, SItemList items) {
  return c.Deserialize(*Block(std::move(items)), nullptr, 0);
}

}  // namespace

TEST(ThreadConfig, NewConfigurationDefaults) {
  SThreadConfig c;
  EXPECT_EQ(c.Mask, 0);
  EXPECT_EQ(c.ClientId, -1);
  EXPECT_EQ(c.ScopePoints, 200u);
  EXPECT_EQ(c.VBPoints, 500u);
  EXPECT_EQ(c.SBPoints, 500u);
  EXPECT_EQ(c.ArrayPoints, 1000u);
  EXPECT_EQ(c.ScopeMode, 3u);
  EXPECT_EQ(c.ArrayMode, 0u);
}

TEST(ThreadConfig, ResizeThenFillsInOrderAndSkipsPastTheEnd) {
  SThreadConfig c;
  // Item 2 sizes the list to 3 and the transfers fill it from the front, so the fourth, key 10,
  // finds no place and is dropped rather than appended.
  Apply(c, {IntItem(2, 3), Transfer(7), Transfer(8), Transfer(9), Transfer(10)});
  EXPECT_EQ(Keys(c), (std::vector<int32_t>{7, 8, 9}));
}

TEST(ThreadConfig, SelectAppendsOnceAndRemoveDeletes) {
  SThreadConfig c;
  EXPECT_EQ(Apply(c, {IntItem(5, 42), Transfer(42, 1)}),
            SThreadConfig::kResultTransfer | SThreadConfig::kResultChannel);
  // Selecting key 42 again must leave a single entry, not a duplicate.
  Apply(c, {IntItem(5, 42)});
  EXPECT_EQ(Keys(c), (std::vector<int32_t>{42}));
  EXPECT_EQ(Apply(c, {IntItem(6, 42)}), SThreadConfig::kResultChannel);
  EXPECT_TRUE(c.Transfers.empty());
  EXPECT_EQ(Apply(c, {IntItem(6, 42)}), 0);  // absent key: no effect
}

TEST(ThreadConfig, KeepRangeKeepsKeysStrictlyBetweenHighAndLowHalves) {
  SThreadConfig c;
  SItemList fill{IntItem(2, 12)};
  for (int32_t key : {5, 11, 10, 12, 20, 19, 30, 15, -1, 21, 18, 0}) fill.push_back(Transfer(key));
  Apply(c, fill);
  ASSERT_EQ(c.Transfers.size(), 12u);
  // The high half is 10 and the low half 20. Both bounds are exclusive, so 10 and 20 themselves
  // go, and the survivors keep their old order.
  Apply(c, {IntItem(7, (10 << 16) | 20)});
  EXPECT_EQ(Keys(c), (std::vector<int32_t>{11, 12, 19, 15, 18}));
  // A negative high half is signed.
  Apply(c, {IntItem(2, 3), Transfer(-5), Transfer(-2), Transfer(3)});
  // 0xFFFD reads as -3 in 16 signed bits, so the range is -3 to 3: -5 is below it, 3 is the
  // excluded upper bound and only -2 stays. The shift is done unsigned because the value does not
  // fit a positive int32_t.
  Apply(c, {IntItem(7, static_cast<int32_t>((0xFFFDu << 16) | 3u))});
  EXPECT_EQ(Keys(c), (std::vector<int32_t>{-2}));
}

TEST(ThreadConfig, ShortItemStopsTheBlockAndMarksIt) {
  SThreadConfig c;
  SSerialBlock shortPoints(19, std::string(2, '\1'));
  // Item 15 takes effect before the short item 19 is met. Items 20 and 0 are well formed but come
  // after it, so VBPoints and Mask keep their defaults.
  const int result = Apply(c, {UIntItem(15, 7), shortPoints, UIntItem(20, 99), IntItem(0, 1)});
  EXPECT_EQ(result, SThreadConfig::kResultShort);
  EXPECT_EQ(c.ScopeMode, 7u);
  EXPECT_EQ(c.ItemStates[15], SThreadConfig::kStateApplied);
  EXPECT_EQ(c.ScopePoints, 200u);
  EXPECT_EQ(c.ItemStates[19], SThreadConfig::kStateShort);
  EXPECT_EQ(c.VBPoints, 500u);
  EXPECT_EQ(c.Mask, 0);
}

// A peer's numbers never size or index a list beyond what the block holds.
TEST(ThreadConfig, PeerNumbersDoNotAllocate) {
  struct Case {
    const char* name;
    SItemList items;
    std::size_t transfers;
    std::size_t forms;
  };
  // What follows a number decides how far it counts: index 1 on an empty list gives three entries
  // with two subscriptions behind it and none with only one, while a huge resize is cut to the one
  // subscription present.
  const std::vector<Case> cases = {
      {"huge index then a subscription", {IntItem(3, 2000000000), Transfer(1)}, 0, 0},
      {"index one past the end, two subscriptions",
       {IntItem(3, 1), Transfer(1), Transfer(2)},
       3,
       0},
      {"index two past the end, one subscription", {IntItem(3, 1), Transfer(1)}, 0, 0},
      {"huge resize, one subscription", {IntItem(2, 2000000000), Transfer(1)}, 1, 0},
      {"negative resize", {IntItem(2, -5)}, 0, 0},
      {"huge form resize", {IntItem(9, 2000000000), AssociatedForm(1, 0)}, 0, 1},
      {"huge form index", {IntItem(10, 2000000000), AssociatedForm(1, 0)}, 0, 0},
  };
  for (const auto& k : cases) {
    SThreadConfig c;
    Apply(c, k.items);
    EXPECT_EQ(c.Transfers.size(), k.transfers) << k.name;
    // The size alone would not show memory reserved from the peer's number, so the capacity is
    // bounded too.
    EXPECT_LE(c.Transfers.capacity(), 16u) << k.name;
    EXPECT_EQ(c.Forms.size(), k.forms) << k.name;
    EXPECT_LE(c.Forms.capacity(), 16u) << k.name;
  }
  SThreadConfig c;
  SItemList many;
  // The 1100 keys are all different, so the duplicate check cannot hold the list down; only the
  // kMaxTransfers cap does.
  for (int i = 0; i < 1100; ++i) many.push_back(IntItem(5, i));
  Apply(c, many);
  EXPECT_EQ(c.Transfers.size(), SThreadConfig::kMaxTransfers);
}

TEST(ThreadConfig, FormsAreStoredFoundAndRemoved) {
  SThreadConfig c;
  Apply(c, {SSerialBlock(13), AssociatedForm(100, 99), IntItem(10, 1), AssociatedForm(200, 0)});
  ASSERT_EQ(c.Forms.size(), 2u);
  EXPECT_EQ(c.Forms[0].DeviceIndex, 99);  // no such device: stored, nothing bound
  EXPECT_EQ(c.IndexOfForm(200), 1);
  Apply(c, {IntItem(12, 100)});
  EXPECT_EQ(c.IndexOfForm(100), -1);
  EXPECT_NE(c.FindForm(200), nullptr);
}

namespace {

// CPU time of this thread: the machine's other work does not count.
double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The fastest of a few applications of one index item and n transfers.
double ApplySeconds(int n) {
  SItemList items;
  items.push_back(IntItem(SThreadConfig::kItemTransferIndex, 0));
  for (int i = 0; i < n; ++i) items.push_back(Transfer(i));
  const auto block = Block(std::move(items));
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    // A fresh configuration makes each round grow its list from empty; the block is built once,
    // outside the timed part.
    SThreadConfig c;
    const double start = ThreadSeconds();
    c.Deserialize(*block, nullptr, 0);
    best = std::min(best, ThreadSeconds() - start);
    EXPECT_EQ(c.Transfers.size(), SThreadConfig::kMaxTransfers);
  }
  return best;
}

}  // namespace

// Each growing item once counted the items after it: four times the items
// took sixteen times as long.
TEST(ThreadConfig, LongBlockIsReadInLinearTime) {
  const double small = ApplySeconds(10000);
  const double large = ApplySeconds(40000);
  // Linear work gives a ratio near 4 and quadratic work near 16, so 6 separates them with room for
  // noise. The floor of 1e-4 s keeps a tiny first time from making the limit unreachable.
  EXPECT_LT(large, 6 * std::max(small, 1e-4)) << small << " s vs " << large << " s";
}
