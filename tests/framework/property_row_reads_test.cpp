/*
 * Checks single property rows against a scripted link: the property a row creates, the command a
 * set sends, and the value a read brings back. The fixture makes one numeric and one list
 * property, and each test passes the property together with the row it came from. A set or read
 * changes the stored value only when the exchange with the link succeeds. The set cases are shared
 * by two tests, so the same commands are expected under both locales.
 */
#include "framework/property_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/device_prop.h"
#include "framework/text_link.h"
#include "scripted_link.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;

constexpr const char* kGains[] = {"1", "10", "100"};
constexpr SPropertyRow kOffset = {
    .Name = "Offset", .Set = "OFFS {} V", .Get = "OFFS?", .Range = {-5, 5}, .Initial = 1};
constexpr SPropertyRow kGain = {
    .Name = "Gain", .Set = "GAIN {}", .Get = "GAIN?", .Options = kGains};

class PropertyRowReadsTest : public ScriptedLinkTest {
protected:
  // The base class opens the session and connects the link, so it has to run first.
  void SetUp() override {
    ScriptedLinkTest::SetUp();
    offset = AddRowProperty(device, "General", kOffset);
    gain = AddRowProperty(device, "General", kGain);
  }

  // Requests run as they stand and again under a comma-decimal locale.
  void SetCases() {
    struct Case {
      const SPropertyRow& row;
      double value;
      std::string write;  // the value goes where "{}" stands, else at the end
      double shown;
    };
    // Out-of-range values are clamped first: -7 is sent as -5 and shown as -5. List values go to
    // the nearest option, with the half going up, so 1.4 sends 1 and 1.5 sends 2.
    const std::vector<Case> cases = {
        {kOffset, 2.25, "OFFS 2.25 V", 2.25},
        {kOffset, -7, "OFFS -5 V", -5},
        {kOffset, 1e-7, "OFFS 1e-07 V", 1e-7},
        {kGain, 1.4, "GAIN 1", 1},
        {kGain, 1.5, "GAIN 2", 2},
        {kGain, 9, "GAIN 2", 2},
        {kGain, -3, "GAIN 0", 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.write);
      // Only the gain row has options, so this picks the property that belongs to the case's row.
      SDeviceProp& prop = c.row.Options.empty() ? *offset : *gain;
      script->ClearWrites();
      EXPECT_TRUE(SetRowProperty(link, prop, c.row, c.value));
      EXPECT_THAT(script->Writes(), ElementsAre(c.write));
      EXPECT_EQ(prop.GetValue(), c.shown);
    }
  }

  SDeviceProp* offset = nullptr;
  SDeviceProp* gain = nullptr;
};

TEST_F(PropertyRowReadsTest, RowsMakeTheirProperties) {
  EXPECT_EQ(offset->GetName(), "Offset");
  EXPECT_EQ(offset->GetAccess(), SPropImage::kAccessWrite);
  EXPECT_EQ(offset->Clamp(9), 5);
  EXPECT_EQ(offset->GetValue(), 1);
  EXPECT_THAT(gain->GetOptions(), ElementsAre("1", "10", "100"));
}

TEST_F(PropertyRowReadsTest, ASetSendsAndStoresTheClampedValue) {
  script->AcceptOthers();
  SetCases();
}

TEST_F(PropertyRowReadsTest, ASetKeepsItsPointUnderACommaLocale) {
  script->AcceptOthers();
  RUN_UNDER_COMMA_LOCALE(SetCases());
}

TEST_F(PropertyRowReadsTest, WhatTheInstrumentDidNotTakeIsLoggedAndTheOldValueKept) {
  // The reply arrives but holds no number, so the read yields nothing and the property keeps its
  // initial 1.
  script->Reply("OFFS?", "garbage\n");
  EXPECT_EQ(ReadRowProperty(link, *offset, kOffset), std::nullopt);
  EXPECT_EQ(offset->GetValue(), 1);
  script->Refuse("OFFS");
  EXPECT_FALSE(SetRowProperty(link, *offset, kOffset, 3));
  EXPECT_EQ(offset->GetValue(), 1);
  // One error comes from the unreadable reply and one from the refused command.
  EXPECT_EQ(log.Texts(mlError).size(), 2u);
}

TEST_F(PropertyRowReadsTest, AReadStoresWhatTheInstrumentHolds) {
  script->Reply("OFFS?", "+3.5E0\n");
  script->Reply("GAIN?", "2\n");
  EXPECT_EQ(ReadRowProperty(link, *offset, kOffset), 3.5);
  EXPECT_EQ(ReadRowProperty(link, *gain, kGain), 2);
  EXPECT_EQ(offset->GetValue(), 3.5);
  EXPECT_EQ(gain->GetValue(), 2);
  // A row without a query has nothing to ask, so the read returns no value.
  EXPECT_EQ(ReadRowProperty(link, *offset, {.Name = "Offset", .Set = "OFFS {}"}), std::nullopt);
}

}  // namespace
