/*
 * Checks that runner settings survive being packed and unpacked, and that a bad value is refused.
 * Settings travel as numbered items inside one settings item, which a runner image carries in its
 * report. An edit is applied as a whole or not at all. The last test walks the table of setting
 * rows, so a new row is covered without a test of its own.
 */
#include "framework/runner_options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/serial_block.h"
#include "core/tcpip_serial_block.h"
#include "framework/demon_image.h"

namespace {

// Wraps single setting items in one settings item, the form in which the settings are read back.
SSerialBlock SettingsItem(const SItemList& items) {
  SSerialBlock item(SDemonImage::kItemSettings);
  STCPIPSerialBlock::PackItems(item, items);
  return item;
}

TEST(RunnerSettings, TravelWholeThroughTheRunnerImage) {
  SDemonImage server;
  SRunnerSettings s;
  s.DemonPriorityRun = 6;
  s.DevicePriorityTune = 0;
  s.DemonWaitTime = 12.5;
  s.ArmDelay = 0.125;
  s.DeviceThreadType = SRunnerSettings::kDeviceThreadSingle;
  s.TuneVBLength = 999;
  s.DataFormat = 1;
  s.ASCIIFileExt = "txt_2";
  s.NormalizeData = false;
  s.ASCIIPrintHeader = true;
  SSerialBlock report(22);
  SItemList items;
  // The settings item is created inside the list and filled in place; the list is then packed into
  // the report.
  s.Serialize(items.emplace_back(SDemonImage::kItemSettings));
  STCPIPSerialBlock::PackItems(report, items);

  // The receiving image has no settings until a report brings them, and then it marks the item as
  // changed.
  SDemonImage mirror;
  EXPECT_FALSE(mirror.HasSettings);
  mirror.Deserialize(report);
  EXPECT_TRUE(mirror.HasSettings);
  EXPECT_TRUE(mirror.Settings == s);
  EXPECT_EQ(mirror.GetItemState(SDemonImage::kItemSettings), kItemChanged);
}

// A peer's value outside what the runner takes refuses the whole edit.
TEST(RunnerSettings, RefuseValuesTheRunnerDoesNotTake) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct SCase {
    const char* what;
    SSerialBlock item;
  };
  // The number in each item is the id of a setting row. The last case sends two bytes for id 8,
  // which the other cases send as an integer.
  const std::vector<SCase> cases = {
      {"priority 7", IntItem(0, 7)},
      {"priority -1", IntItem(3, -1)},
      {"wait 0.5 s", DoubleItem(4, 0.5)},
      {"wait NaN", DoubleItem(4, nan)},
      {"arm delay 11 s", DoubleItem(6, 11)},
      {"device thread 3", IntItem(7, 3)},
      {"trace length 99", IntItem(8, 99)},
      {"data format 2", IntItem(11, 2)},
      {"extension with a path", TextItem(12, "../x")},
      {"empty extension", TextItem(12, "")},
      {"short number", SSerialBlock(8, "ab")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SRunnerSettings s;
    const SRunnerSettings before = s;
    // The trace length 500 is valid and comes first, yet it must not stick when the item after it
    // is refused. The accepted edit below shows that 500 is taken on its own.
    EXPECT_FALSE(s.Deserialize(SettingsItem({IntItem(8, 500), c.item})));
    EXPECT_TRUE(s == before);
  }
  SRunnerSettings s;
  EXPECT_TRUE(s.Deserialize(SettingsItem({IntItem(8, 500), TextItem(12, "csv")})));
  EXPECT_EQ(s.TuneVBLength, 500);
  EXPECT_EQ(s.ASCIIFileExt, "csv");
}

// Each served row carries its own member both ways (a row with another's
// id or member loses the value), and a row with a range refuses a value just
// outside it.
TEST(RunnerSettings, EveryRowTravelsAndKeepsItsRange) {
  std::set<int32_t> ids;
  for (const SRunnerSettingRow& row : RunnerSettingRows()) {
    SCOPED_TRACE(row.key);
    EXPECT_TRUE(ids.insert(row.id).second);
    EXPECT_EQ(FindRunnerSettingRow(row.key), &row);
    SRunnerSettings sent;
    // Equal limits mean that the row has no range.
    const bool ranged = row.minimum < row.maximum;
    // The member pointer's type decides which new value is used. A number takes its maximum, or
    // its minimum when it already stands at the maximum, so it differs from the default in a
    // ranged row. Without a difference, a lost value would go unnoticed.
    std::visit(
        [&](auto member) {
          auto& value = sent.*member;
          using T = std::remove_reference_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>)
            value = "csv";
          else if constexpr (std::is_same_v<T, bool>)
            value = !value;
          else
            value = static_cast<T>(value == row.maximum ? row.minimum : row.maximum);
        },
        row.member);
    EXPECT_FALSE(sent == SRunnerSettings{});
    SSerialBlock item(SDemonImage::kItemSettings);
    sent.Serialize(item);
    SRunnerSettings got;
    EXPECT_TRUE(got.Deserialize(item));
    EXPECT_TRUE(got == sent);
    if (!ranged) continue;
    const bool isDouble = std::holds_alternative<double SRunnerSettings::*>(row.member);
    // One below the minimum and one above the maximum must both be refused, sent in the number
    // type the member has.
    for (const double outside : {row.minimum - 1, row.maximum + 1}) {
      SRunnerSettings s;
      const SSerialBlock value =
          isDouble ? DoubleItem(row.id, outside) : IntItem(row.id, static_cast<int32_t>(outside));
      EXPECT_FALSE(s.Deserialize(SettingsItem({value}))) << outside;
      EXPECT_TRUE(s == SRunnerSettings{});
    }
  }
}

}  // namespace
