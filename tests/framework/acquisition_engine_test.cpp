#include "framework/acquisition_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tcpip_serial_block.h"
#include "test_support.h"

namespace {

SSerialBlock ChannelItem(const std::string& name) {
  SSerialBlock item(SVirtualAcquisitionEngine::kItemChannel);
  STCPIPSerialBlock::PackItems(item, {TextItem(SDataChannel::kItemName, name)});
  return item;
}

SSerialBlock EngineBlock(const SItemList& items) {
  SSerialBlock block;
  STCPIPSerialBlock::PackItems(block, items);
  return block;
}

std::vector<std::string> Names(const SVirtualAcquisitionEngine& engine) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < engine.GetChannelCount(); ++i)
    names.push_back(engine.GetChannel(i)->GetName());
  return names;
}

TEST(AcquisitionEngine, MirrorTakesAWholeEngine) {
  SVirtualAcquisitionEngine server;
  server.AddChannel(SDataChannel("Re", 0));
  server.AddChannel(SDataChannel("Im", 1));
  server.Start();
  SSerialBlock block;
  server.Serialize(block, false);
  EXPECT_EQ(ItemIds(block), (std::vector<int>{0, 1, 4, 4, 5}));

  SVirtualAcquisitionEngine mirror;
  EXPECT_EQ(mirror.Deserialize(block), SVirtualAcquisitionEngine::kChannelApplied);
  EXPECT_TRUE(mirror.IsRunning());
  EXPECT_EQ(Names(mirror), (std::vector<std::string>{"Re", "Im"}));
  EXPECT_EQ(mirror.GetItemState(SVirtualAcquisitionEngine::kItemChannelCount), kItemChanged);
  mirror.ClearChanges();
  EXPECT_EQ(mirror.GetChangeWord(), 0u);
  SSerialBlock nothing;
  mirror.Serialize(nothing, true);
  EXPECT_TRUE(ItemIds(nothing).empty());
}

TEST(AcquisitionEngine, ChannelsAreChosenByIndexOrName) {
  SVirtualAcquisitionEngine engine;
  engine.AddChannel(SDataChannel("a", 0));
  engine.AddChannel(SDataChannel("b", 1));
  // Item 3 with an unknown name: the following item 4 is skipped.
  EXPECT_EQ(engine.Deserialize(EngineBlock({TextItem(3, "zz"), ChannelItem("x")})), 0u);
  EXPECT_EQ(Names(engine), (std::vector<std::string>{"a", "b"}));
  // By name, then the cursor moves on to the next channel.
  engine.Deserialize(
      EngineBlock({TextItem(3, "a"), ChannelItem("a2"), ChannelItem("b2"), ChannelItem("c")}));
  EXPECT_EQ(Names(engine), (std::vector<std::string>{"a2", "b2"}));
  engine.Deserialize(EngineBlock({IntItem(2, 1), ChannelItem("b3")}));
  engine.Deserialize(
      EngineBlock({IntItem(2, -1), ChannelItem("neg"), IntItem(2, 2), ChannelItem("far")}));
  EXPECT_EQ(Names(engine), (std::vector<std::string>{"a2", "b3"}));
}

TEST(AcquisitionEngine, CountRebuildsAndIgnoresSelectionsUntilTheEnd) {
  SVirtualAcquisitionEngine engine;
  engine.AddChannel(SDataChannel("old", 0));
  const uint32_t result =
      engine.Deserialize(EngineBlock({UIntItem(1, 3), ChannelItem("x"), IntItem(2, 0),
                                      ChannelItem("y"), TextItem(3, "x"), ChannelItem("z")}));
  EXPECT_EQ(result, SVirtualAcquisitionEngine::kChannelApplied);
  EXPECT_EQ(Names(engine), (std::vector<std::string>{"x", "y", "z"}));
}

TEST(AcquisitionEngine, UnreadableItemsFailAndStopTheBlock) {
  struct Case {
    const char* what;
    SItemList items;
    int failed;
  };
  std::vector<Case> cases = {
      {"running", {SSerialBlock(0, "ab"), IntItem(5, 9)}, 0},
      {"count", {SSerialBlock(1, "ab"), IntItem(5, 9)}, 1},
      {"index", {SSerialBlock(2, "ab"), IntItem(5, 9)}, 2},
      {"average", {SSerialBlock(5, "ab")}, 5},
      // A count above the channel items that follow it.
      {"count beyond the items", {UIntItem(1, 3), ChannelItem("x"), IntItem(5, 9)}, 1},
      {"huge count", {UIntItem(1, 0xFFFFFFFFu), IntItem(5, 9)}, 1},
  };
  for (const Case& c : cases) {
    SVirtualAcquisitionEngine engine;
    engine.AddChannel(SDataChannel("keep", 0));
    const uint32_t result = engine.Deserialize(EngineBlock(c.items));
    EXPECT_TRUE(result & kChangeFailed) << c.what;
    EXPECT_EQ(engine.GetItemState(c.failed), kItemFailed) << c.what;
    EXPECT_EQ(engine.GetScopeAverage(), 0) << c.what << ": later items are not applied";
    EXPECT_EQ(Names(engine), std::vector<std::string>{"keep"}) << c.what;
  }
}

TEST(AcquisitionEngine, PlainEngineIgnoresChannelSwitchesAndData) {
  SVirtualAcquisitionEngine engine;
  engine.AddEmptyChannel();
  engine.EnableChannel(0);
  EXPECT_EQ(engine.GetChannel(1), nullptr);
  EXPECT_EQ(engine.GetChannel(0)->GetName(), "");
  engine.DeleteChannels();
  EXPECT_EQ(engine.GetChannelCount(), 0u);
}

}  // namespace
