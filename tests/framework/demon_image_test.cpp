#include "framework/demon_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/tcpip_serial_block.h"
#include "framework/image_items.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;

SSerialBlock DemonBlock(const SItemList& items) { return PackedBlock(22, items); }

SSerialBlock LongItem(int id, int32_t v) {
  SSerialBlock item(id);
  item.SetLong(v);
  return item;
}

std::string Whole(SDemonImage& image) {
  SSerialBlock block(22);
  image.Serialize(block, false);
  return block.Bytes;
}

TEST(DemonImage, WholeImageIsReproducedInItsItemOrder) {
  SDemonImage server;
  server.SetState(SDemonImage::kRunning);
  server.PointsDone = 17;
  server.PointsPlanned = 64;
  server.StartTime = 1273708800;
  server.RunTime = 12;
  server.AutoSave = true;
  server.AutoSavePeriod = 60000;
  server.StoreDelay = -1;
  server.ProgramVersion = "1.2.3.4";
  server.SetInstrumentsOpening(true);
  server.SetWarmingUp(true);
  server.ServerVersion = "1.2.3.4";
  server.SubjectInfo.options.push_back(SInfoFieldOption::FromNameAndType("Operator", kInfoText));
  server.SampleInfo.fields.emplace_back("sample_info", kInfoMemo);
  server.SampleInfo.fields.back().text = "TEMPO";

  SSerialBlock block(22);
  server.Serialize(block, false);
  EXPECT_THAT(ItemIds(block), ElementsAre(0, 7, 8, 10, 14, 9, 11, 12, 13, 5, 6, 15, 16, 17, 1, 2, 3,
                                          4, 18, 19, 20, 21, 22));
  // Item 19 is the server's version as text, as a client built to the
  // protocol reads it; the settings block has an id of its own.
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  EXPECT_EQ(items[19].GetText(), "1.2.3.4");

  SDemonImage client;
  const uint32_t mask = client.Deserialize(block);
  EXPECT_FALSE(mask & kImageFailed);
  EXPECT_TRUE(mask & kImageRunTimes);
  EXPECT_EQ(client.GetState(), SDemonImage::kRunning);
  EXPECT_EQ(client.StoreDelay, -1);
  EXPECT_TRUE(client.InstrumentsOpening);
  EXPECT_TRUE(client.WarmingUp);
  EXPECT_EQ(client.SubjectInfo.options.at(0).name, "Operator");
  EXPECT_EQ(client.SampleInfo.fields.at(0).text, "TEMPO");
  EXPECT_EQ(Whole(client), Whole(server));
}

TEST(DemonImage, SameStateIsNoChangeAndChangedOnlyCarriesTheMarkedItems) {
  SDemonImage image;
  EXPECT_TRUE(image.SetState(SDemonImage::kReady));
  image.ResetChanged();
  EXPECT_FALSE(image.SetState(SDemonImage::kReady));
  EXPECT_EQ(image.GetChangeMask(), 0u);
  EXPECT_EQ(image.GetItemState(SDemonImage::kItemState), kItemUnchanged);

  SSerialBlock block(22);
  image.Serialize(block, true);
  EXPECT_TRUE(ItemIds(block).empty());

  image.SetFinishRequest(true);
  EXPECT_TRUE(image.SetState(SDemonImage::kPaused));
  EXPECT_EQ(image.GetChangeMask(), kImageChangedHere | 0x00020000u);
  image.Serialize(block, true);
  EXPECT_THAT(ItemIds(block), ElementsAre(0, 8));
  image.ResetChanged();
  EXPECT_EQ(image.GetChangeMask(), 0u);
}

TEST(DemonImage, ReceivedItemsSetTheirMaskBits) {
  struct Case {
    SSerialBlock item;
    uint32_t mask;
  };
  const Case cases[] = {
      {LongItem(5, 3), kImageRunTimes},
      {IntItem(7, 1), kImageRefresh},
      {IntItem(8, 1), kImageRefresh | kImageChangedHere},
      {IntItem(12, 500), kImageRefresh},
      {SSerialBlock(13), 0},
      {TextItem(18, "2.0.0.1"), kImageRefresh},
      {IntItem(21, 1), kImageRefresh},
      {TextItem(19, "2.0.0.1"), kImageRefresh},
      {IntItem(99, 1), 0},  // unknown: ignored
  };
  for (const Case& c : cases) {
    SDemonImage image;
    EXPECT_EQ(image.Deserialize(DemonBlock({c.item})), c.mask) << c.item.Id;
    if (c.item.Id < SDemonImage::kItemCount) {
      EXPECT_EQ(image.GetItemState(c.item.Id), kItemChanged) << c.item.Id;
    }
  }
}

TEST(DemonImage, AShortNumberFailsAndEndsTheBlock) {
  SDemonImage image;
  const uint32_t mask = image.Deserialize(
      DemonBlock({IntItem(12, 250), SSerialBlock(14, "ab"), IntItem(7, 1), IntItem(0, 5)}));
  EXPECT_TRUE(mask & kImageFailed);
  EXPECT_EQ(image.GetItemState(14), kItemFailed);
  EXPECT_EQ(image.AutoSavePeriod, 250);
  EXPECT_EQ(image.StoreDelay, 0);
  EXPECT_FALSE(image.InfiniteScans);
  EXPECT_EQ(image.GetState(), SDemonImage::kStopped);
}

TEST(DemonImage, AnInfoListCountLargerThanItsItemsIsRefused) {
  SDemonImage image;
  SSerialBlock list(16);
  STCPIPSerialBlock::PackItems(list, {UIntItem(0, 1000000)});
  const uint32_t mask = image.Deserialize(DemonBlock({list}));
  EXPECT_TRUE(mask & kImageFailed);
  EXPECT_TRUE(image.SubjectInfo.options.empty());
}

}  // namespace
