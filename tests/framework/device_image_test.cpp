#include "framework/device_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image_test_util.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;

class DeviceImageTest : public ::testing::Test {
protected:
  void SetUp() override {
    device_.Describe("Dummy device", {"NIVISA", "EMVISA"});
    device_.AddOutput("A", 8);
    device_.AddOutput("B", 4);
    device_.AddKey("Interface", "NIVISA", "help");
    for (int i = 0; i < 3; ++i) device_.AddProp("P" + std::to_string(i), i);
    device_.SetState(SDeviceImage::kStateIdle);
  }

  // A copy of device_ read from its whole block.
  std::unique_ptr<TestDevice> Copy() {
    auto copy = std::make_unique<TestDevice>();
    SSerialBlock block(11);
    device_.Serialize(block, false);
    copy->Deserialize(block, nullptr);
    return copy;
  }

  static SSerialBlock Block(const SItemList& items) {
    SSerialBlock block(11);
    STCPIPSerialBlock::PackItems(block, items);
    return block;
  }

  static SSerialBlock Nested(int32_t id, const SItemList& items) {
    SSerialBlock block(id);
    STCPIPSerialBlock::PackItems(block, items);
    return block;
  }

  TestDevice device_{"Dev"};
};

TEST(DeviceImage, StateNames) {
  const char* names[] = {"disabled",   "communication error", "device error", "suspended",
                         "idle mode",  "idle requested",      "tune mode",    "run mode",
                         "wrong mode", "wrong mode"};
  TestDevice device;
  for (int state = 0; state < 10; ++state) {
    device.SetState(static_cast<int8_t>(state));
    EXPECT_STREQ(device.GetStateName(), names[state]) << state;
  }
  device.SetState(-1);
  EXPECT_STREQ(device.GetStateName(), "wrong mode");
}

TEST_F(DeviceImageTest, WholeImageIsReproduced) {
  SSerialBlock block(11);
  device_.Serialize(block, false);
  EXPECT_THAT(ItemIds(block), ElementsAre(0, 1, 3, 4, 9, 12, 12, 5, 8, 8, 8, 13, 17, 19, 20, 22));
  auto copy = Copy();
  EXPECT_EQ(WholeBytes(*copy), WholeBytes(device_));
  EXPECT_EQ(copy->GetOutput(1)->GetCapacity(), 4);
  EXPECT_EQ(copy->FindConfigKey("Interface")->Value, "NIVISA");
  EXPECT_STREQ(copy->GetInterfaceModule(1), "EMVISA");
  EXPECT_EQ(copy->GetInterfaceModule(2), nullptr);
  EXPECT_EQ(copy->GetDirectKeyword(), "FIELDFSWEEP");
  EXPECT_EQ(copy->FindPropImage("P2")->GetValue(), 2.0);
}

TEST_F(DeviceImageTest, ChangedOnlyPassCarriesOnlyWhatChanged) {
  device_.ResetChanged();
  SSerialBlock block(11);
  device_.Serialize(block, true);
  EXPECT_TRUE(ItemIds(block).empty());

  device_.GetPropImage(1)->SetValue(7.0);
  EXPECT_TRUE(device_.HasChangedProperty());
  device_.Serialize(block, true);
  EXPECT_THAT(ItemIds(block), ElementsAre(6, 8));

  auto copy = Copy();
  copy->ResetChanged();
  const uint32_t mask = copy->Deserialize(block, nullptr);
  EXPECT_EQ(copy->GetPropImage(1)->GetValue(), 7.0);
  EXPECT_EQ(copy->GetPropImage(0)->GetValue(), 0.0);
  EXPECT_TRUE(mask & kImageRefresh);

  device_.ResetChanged();
  device_.Serialize(block, true);
  EXPECT_TRUE(ItemIds(block).empty());
}

TEST_F(DeviceImageTest, PropertiesAreAddressedByPositionOrName) {
  auto copy = Copy();
  const SSerialBlock block =
      Block({IntItem(6, 2), Nested(8, {DoubleItem(9, -1.0)}), TextItem(7, "P0"),
             Nested(8, {DoubleItem(9, 4.0)}), TextItem(7, "none"), Nested(8, {DoubleItem(9, 9.0)}),
             IntItem(6, 3), Nested(8, {DoubleItem(9, 9.0)})});
  copy->Deserialize(block, nullptr);
  EXPECT_EQ(copy->GetPropImage(2)->GetValue(), -1.0);
  EXPECT_EQ(copy->GetPropImage(0)->GetValue(), 4.0);
  EXPECT_EQ(copy->GetPropImage(1)->GetValue(), 1.0);
}

TEST_F(DeviceImageTest, DamagedListsLeaveTheImageAsItWas) {
  struct Case {
    const char* what;
    SItemList items;
    int failedId;
  };
  const SSerialBlock prop = Nested(8, {TextItem(0, "X")});
  const SSerialBlock output = Nested(12, {TextItem(0, "X")});
  const SSerialBlock key = Nested(17, {TextItem(0, "X")});
  const Case cases[] = {
      {"more properties than carried", {IntItem(5, 3), prop, prop}, 5},
      {"negative property count", {IntItem(5, -1), prop}, 5},
      {"huge property count", {IntItem(5, 0x7FFFFFFF), prop}, 5},
      {"short property count", {SSerialBlock(5, "ab"), prop}, 5},
      {"damaged property", {IntItem(5, 2), prop, Nested(8, {SSerialBlock(9, "1234")})}, 8},
      {"more outputs than carried", {IntItem(9, 2), output}, 9},
      {"damaged output", {IntItem(9, 1), Nested(12, {TextItem(0, "X"), SSerialBlock(1, "1")})}, 12},
      {"more keys than carried", {IntItem(13, 4), key, key, key}, 13},
      {"short device number", {SSerialBlock(3, "abc")}, 3},
      {"short state", {SSerialBlock(4, "")}, 4},
      {"unreadable module list", {SSerialBlock(22, "abc")}, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto copy = Copy();
    copy->ResetChanged();
    const std::string before = WholeBytes(*copy);
    SItemList items = c.items;
    items.push_back(TextItem(1, "after the damage"));
    const uint32_t mask = copy->Deserialize(Block(items), nullptr);
    EXPECT_TRUE(mask & kImageFailed);
    EXPECT_EQ(copy->GetItemState(c.failedId), kItemFailed);
    EXPECT_EQ(WholeBytes(*copy), before);
  }
}

TEST_F(DeviceImageTest, ShorterListsReplaceTheOldOnes) {
  auto copy = Copy();
  const SSerialBlock block =
      Block({IntItem(5, 1), Nested(8, {TextItem(0, "Only")}), IntItem(9, 0), IntItem(13, 0)});
  const uint32_t mask = copy->Deserialize(block, nullptr);
  EXPECT_EQ(copy->GetPropCount(), 1);
  EXPECT_EQ(copy->GetPropImage(0)->GetName(), "Only");
  EXPECT_EQ(copy->GetOutputCount(), 0);
  EXPECT_EQ(copy->GetConfigKeyCount(), 0);
  EXPECT_FALSE(mask & kImageFailed);
  EXPECT_TRUE(mask & kImageChangedHere);  // the property list was rebuilt
}

TEST_F(DeviceImageTest, InfoRequestsComputeTheTextOfWhatTheCursorsPointAt) {
  auto copy = Copy();
  copy->Deserialize(Block({IntItem(18, 18)}), nullptr);
  EXPECT_EQ(copy->GetInfo(), "info 0 0");
  copy->Deserialize(Block({IntItem(6, 2), IntItem(18, 8)}), nullptr);
  EXPECT_EQ(copy->GetInfo(), "info 1 2");
  copy->Deserialize(Block({IntItem(10, 1), IntItem(18, 12)}), nullptr);
  EXPECT_EQ(copy->GetInfo(), "info 2 1");

  copy->ResetChanged();
  const uint32_t mask = copy->Deserialize(Block({TextItem(7, "unknown"), IntItem(18, 8)}), nullptr);
  EXPECT_EQ(copy->GetInfo(), "info 2 1");
  EXPECT_EQ(mask, kImageInfoText);
  copy->Deserialize(Block({IntItem(18, 5)}), nullptr);
  EXPECT_EQ(copy->GetInfo(), "");
}

class RecordingOwner : public SSpecImage {
public:
  void SetDeviceState(SDeviceImage* device, int8_t state) override {
    states.push_back(state);
    SSpecImage::SetDeviceState(device, state);
  }
  std::vector<int> states;
};

TEST_F(DeviceImageTest, ReceivedStateGoesThroughTheOwner) {
  RecordingOwner owner;
  auto copy = Copy();
  copy->Deserialize(Block({IntItem(4, 0x106)}), &owner);
  EXPECT_THAT(owner.states, ElementsAre(6));
  EXPECT_EQ(copy->GetState(), SDeviceImage::kStateTune);
}

}  // namespace
