/*
 * Checks seven integer settings on each way in or out of their object: serial blocks, plain text,
 * a property string and an ini section. Setting or receiving a value marks its item as changed,
 * and a serialisation asked for changes only carries just the marked items. The receiving side
 * applies items in order, and the text of failed ids is built from the states it keeps.
 */
#include "core/integration_windows.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/ini_file.h"
#include "core/tcpip_serial_block.h"
#include "test_support.h"

TEST(SIntegrationWindows, DefaultsSerialiseChangedOnlyToNothing) {
  SIntegrationWindows w;
  const int32_t expected[] = {0, 100, -1, 100, -1, 100, -1};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(w.GetValue(i), expected[i]);
  SSerialBlock block;
  w.Serialize(block, true);
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  EXPECT_TRUE(items.empty());
  // With no item marked the block still holds 8 bytes, so a block without items is not an empty
  // one.
  EXPECT_EQ(block.Bytes.size(), 8u);
  w.Serialize(block, false);
  STCPIPSerialBlock::UnpackItems(block, items);
  EXPECT_EQ(items.size(), 7u);
}

TEST(SIntegrationWindows, ReceivedItems) {
  SIntegrationWindows sender;
  sender.SetValue(SIntegrationWindows::sidIFirstPoint, 12);
  sender.SetValue(SIntegrationWindows::sidBWidth, 40);
  EXPECT_EQ(sender.GetChangeFlags(), 0x30u);
  SSerialBlock block;
  sender.Serialize(block, true);

  SIntegrationWindows receiver;
  EXPECT_EQ(receiver.Deserialize(block), 0x30u);
  EXPECT_EQ(receiver.GetValue(0), 12);
  EXPECT_EQ(receiver.GetValue(3), 40);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(receiver.GetItemState(i), (i == 0 || i == 3) ? 1 : 0);
  EXPECT_TRUE(receiver == sender);

  // A short item ends the block: later items are not applied.
  SIntegrationWindows damaged;
  SSerialBlock bad;
  STCPIPSerialBlock::PackItems(bad, {IntItem(1, 7), SSerialBlock(2, "x"), IntItem(6, 1), IntItem(9, 5)});
  // Item 1 arrives before the short item 2, so its 7 stays, while item 6 keeps its default -1.
  // Unlike the 0x30 of a clean read, the result has 0x02 set and lacks 0x20.
  EXPECT_EQ(damaged.Deserialize(bad), 0x12u);
  EXPECT_EQ(damaged.GetValue(1), 7);
  EXPECT_EQ(damaged.GetValue(6), -1);
  EXPECT_EQ(damaged.FailedItemsText(), "2 ");
  damaged.ResetItemStates();
  EXPECT_EQ(damaged.FailedItemsText(), "");
}

TEST(SIntegrationWindows, WriteTextAndTdms) {
  SIntegrationWindows w;
  std::ostringstream out;
  w.WriteText(out);
  EXPECT_EQ(out.str(),
            "dfScopeIntWindowPos = 0\n"
            "dfScopeIntWindowWidth = 100\n"
            "dfScopeBaselinePos1 = -1\n"
            "dfScopeBaselineWidth1 = 100\n"
            "dfScopeBaselinePos2 = -1\n"
            "dfScopeBaselineWidth2 = 100\n"
            "dfScopeBaselineOpt = -1\n");
  EXPECT_EQ(w.GetItemCount(), 7);
  const std::string props = w.TdmsProperties();
  // Each: name (4 + length), type 3, value.
  size_t expected = 0;
  // The first entry, for example, takes 4 + 19 + 8 = 31 bytes, and its name starts behind the 4
  // leading bytes.
  for (int i = 0; i < 7; ++i) expected += 4 + std::string(SIntegrationWindows::KeyName(i)).size() + 8;
  EXPECT_EQ(props.size(), expected);
  EXPECT_EQ(props.substr(4, 19), "dfScopeIntWindowPos");
}

TEST(SIntegrationWindows, ReadIni) {
  const std::string path = (TestScratchDir() / "integration_windows.ini").string();
  {
    std::ofstream file(path);
    file << "[scope]\ndfScopeIntWindowPos = 12\ndfScopeBaselineOpt=1\n[other]\ndfScopeIntWindowWidth=5\n";
  }
  SIniFileEx ini(path);
  SIntegrationWindows w;
  w.ReadIni(ini, "scope");
  const int32_t expected[] = {12, 100, -1, 100, -1, 100, 1};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(w.GetValue(i), expected[i]) << i;
  SIntegrationWindows empty;
  empty.SetValue(0, 99);
  // The 99 must give way to the default 0: a read also resets items whose key it does not find.
  empty.ReadIni(ini, "missing");
  EXPECT_TRUE(empty == SIntegrationWindows());
}
