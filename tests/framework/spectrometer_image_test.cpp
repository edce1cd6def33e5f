/*
 * Packs a spectrometer image into a serial block and reads it back into another, whole or with
 * changes only, then compares the bytes both images write. A changes-only pass depends on marks
 * that an earlier reset cleared, so those tests send the whole image first. The other tests write
 * blocks by hand as numbered items, where one item addresses a device and the device item after it
 * carries the update. The mask Deserialize returns tells what a block touched and whether reading
 * it failed.
 */
#include "framework/spectrometer_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image_test_util.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;

SSerialBlock SpecBlock(const SItemList& items) { return PackedBlock(30, items); }

// Nests one device's items as a single item of the outer block. Inside it the numbers count anew:
// 0 is the device's name, 1 its description.
SSerialBlock DeviceItem(const SItemList& items) {
  return PackedBlock(SSpecImage::kItemDevice, items);
}

// Remembers the arguments of every device it is asked to make and names it,
// as a spectrometer does.
class ClientSpec : public TestSpec {
public:
  std::unique_ptr<SDeviceImage> NewDeviceImage(std::string_view name,
                                               std::string_view type) override {
    // The type is only recorded, as name|type; a device added without one shows as "Plain|".
    made.emplace_back(std::string(name) + "|" + std::string(type));
    return std::make_unique<TestDevice>(std::string(name));
  }
  std::vector<std::string> made;
};

TEST(SpecImage, WholeImageIsReproducedInAnEmptyOne) {
  TestSpec server;
  server.Fill(3, 30);
  SSerialBlock block(30);
  server.Serialize(block, false);

  ClientSpec client;
  const uint32_t mask = client.Deserialize(block);
  EXPECT_FALSE(mask & kImageFailed);
  EXPECT_TRUE(mask & kImageNames);
  EXPECT_EQ(WholeBytes(client), WholeBytes(server));
  ASSERT_EQ(client.GetDeviceCount(), 3);
  EXPECT_EQ(client.GetDevice(2)->GetPropCount(), 30);
  EXPECT_EQ(client.FindPropImage("Device1", "Prop10")->FormatValue(), "On");
  EXPECT_EQ(client.GetPropImage(SSpecImage::kOwnImages, -5)->GetValue(), 1e-3);
  EXPECT_EQ(client.GetPropImage(SSpecImage::kOwnImages, -1), nullptr);
  EXPECT_EQ(client.GetDeviceConfigName(), "/tmp/test.cfg");
  EXPECT_EQ(*client.GetListText(1), "DG535");
  EXPECT_EQ(client.GetListText(2), nullptr);
  std::vector<SDirectControl> controls;
  client.GetDirectControls(controls);
  ASSERT_EQ(controls.size(), 3u);
  EXPECT_EQ(controls[2].DeviceNumber, 2);
  EXPECT_EQ(controls[2].Caption, "Set Field");
}

TEST(SpecImage, ChangedOnlyPassAddressesRenamedDevicesByPosition) {
  TestSpec server;
  server.Fill(3, 2);
  ClientSpec client;
  client.Deserialize([&] {
    SSerialBlock b(30);
    server.Serialize(b, false);
    return b;
  }());
  SSerialBlock block(30);
  // The whole pass clears the change marks, and each pass writes the block afresh: reused here, it
  // ends up with no items at all.
  server.SerializeAndReset(block, false);
  server.Serialize(block, true);
  EXPECT_TRUE(ItemIds(block).empty());

  static_cast<TestDevice*>(server.GetDevice(1))->Rename("Renamed");
  server.GetDevice(2)->GetPropImage(0)->SetValue(5.0);
  server.GetDevice(2)->HasChangedProperty();
  server.SerializeAndReset(block, true);
  // 8 and 11 are device 1, addressed by position because the client still knows its old name; 9
  // and 11 are device 2, addressed by the name both sides share.
  EXPECT_THAT(ItemIds(block), ElementsAre(8, 11, 9, 11));
  client.Deserialize(block);
  EXPECT_EQ(client.GetDeviceName(1), "Renamed");
  EXPECT_EQ(client.GetDevice(2)->GetPropImage(0)->GetValue(), 5.0);
  EXPECT_EQ(WholeBytes(client), WholeBytes(server));
}

// A property changed after the devices were looked at (between the tick's
// count and its pass) still goes out: the reset after the pass clears it.
TEST(SpecImage, ChangedOnlyPassCarriesAPropertyChangedSinceTheCount) {
  TestSpec server;
  server.Fill(3, 30);
  ClientSpec client;
  SSerialBlock block(30);
  server.SerializeAndReset(block, false);
  client.Deserialize(block);
  // No HasChangedProperty call follows, unlike in the test above: the pass must find the change by
  // itself.
  server.GetDevice(1)->GetPropImage(3)->SetValue(2.5);
  SSerialBlock changes(30);
  server.SerializeAndReset(changes, true);
  EXPECT_THAT(ItemIds(changes), ElementsAre(9, 11));
  client.Deserialize(changes);
  EXPECT_EQ(client.GetDevice(1)->GetPropImage(3)->GetValue(), 2.5);
  EXPECT_EQ(WholeBytes(client), WholeBytes(server));
}

// Item 7 announces two devices and starts a whole list. From then on 8, 9 and 10 no longer
// redirect a device item, and 12 and 13 neither add C nor remove A, so the three devices become
// exactly A and B.
TEST(SpecImage, AWholeListIgnoresAddressingItemsAfterIt) {
  ClientSpec client;
  client.Fill(3, 1);
  const uint32_t mask = client.Deserialize(SpecBlock(
      {IntItem(7, 2), DeviceItem({TextItem(0, "A")}), IntItem(8, 0), TextItem(9, "A"),
       IntItem(10, 0), DeviceItem({TextItem(0, "B")}), TextItem(12, "C"), TextItem(13, "A")}));
  EXPECT_EQ(client.GetDeviceCount(), 2);
  EXPECT_EQ(client.GetDeviceName(0), "A");
  EXPECT_EQ(client.GetDeviceName(1), "B");
  EXPECT_TRUE(mask & kImageFlagWord);
}

TEST(SpecImage, DevicesAreAddedAndRemovedByName) {
  ClientSpec client;
  client.Fill(1, 1);  // "Device0"
  // The text before @@@ is the name, the text after it the type. Device0 is there already and is
  // not made again.
  client.Deserialize(SpecBlock(
      {TextItem(12, "Device0@@@DUMMY"), TextItem(12, "Scope@@@TDS520A"), TextItem(12, "Plain")}));
  EXPECT_THAT(client.made, ElementsAre("Scope|TDS520A", "Plain|"));
  ASSERT_EQ(client.GetDeviceCount(), 3);
  EXPECT_EQ(client.GetDevice(2)->GetDeviceNumber(), 2);

  client.Deserialize(SpecBlock({TextItem(13, "Scope"), TextItem(13, "nothing")}));
  std::vector<std::string> names;
  client.GetDeviceNames(names);
  EXPECT_THAT(names, ElementsAre("Device0", "Plain"));
}

// Number 7 fits neither of the two devices, so the item after it is dropped instead of landing on
// device 0; the next address takes effect again.
TEST(SpecImage, UnknownDeviceNumberMakesTheDeviceItemANoOp) {
  ClientSpec client;
  client.Fill(2, 1);
  client.Deserialize(SpecBlock({IntItem(10, 7), DeviceItem({TextItem(1, "changed")}),
                                IntItem(10, 1), DeviceItem({TextItem(1, "second")})}));
  EXPECT_EQ(client.GetDevice(0)->GetDescription(), "Test device");
  EXPECT_EQ(client.GetDevice(1)->GetDescription(), "second");
}

TEST(SpecImage, DamagedDeviceListLeavesTheImageAsItWas) {
  struct Case {
    const char* what;
    SItemList items;
  };
  // A count must be complete, not negative, and matched by device items that can all be read. In
  // the last case device A is good, yet it must not be kept once the second one fails.
  const Case cases[] = {
      {"more devices than carried", {IntItem(7, 5), DeviceItem({TextItem(0, "A")})}},
      {"negative count", {IntItem(7, -2)}},
      {"short count", {SSerialBlock(7, "x")}},
      {"damaged device",
       {IntItem(7, 2), DeviceItem({TextItem(0, "A")}), DeviceItem({SSerialBlock(3, "x")})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientSpec client;
    client.Fill(2, 2);
    const std::string before = WholeBytes(client);
    const uint32_t mask = client.Deserialize(SpecBlock(c.items));
    EXPECT_TRUE(mask & kImageFailed);
    EXPECT_EQ(WholeBytes(client), before);
  }
}

// Only the report is pinned here, not what the addressed device holds afterwards.
TEST(SpecImage, ADamagedDeviceUpdateIsReported) {
  ClientSpec client;
  client.Fill(2, 2);
  const uint32_t mask =
      client.Deserialize(SpecBlock({TextItem(9, "Device1"), DeviceItem({SSerialBlock(3, "x")})}));
  EXPECT_TRUE(mask & kImageFailed);
}

TEST(SpecImage, InfoTextOfTheAnsweringDeviceIsKept) {
  ClientSpec client;
  client.Fill(2, 2);
  // Makes GetInfo answer from Device1; the later update of Device0 carries no info and must not
  // clear that.
  client.Deserialize(
      SpecBlock({TextItem(9, "Device1"), DeviceItem({IntItem(6, 1), IntItem(18, 8)})}));
  EXPECT_EQ(client.GetInfo(), "info 1 1");
  const uint32_t mask =
      client.Deserialize(SpecBlock({TextItem(9, "Device0"), DeviceItem({TextItem(1, "x")})}));
  EXPECT_EQ(client.GetInfo(), "info 1 1");
  EXPECT_TRUE(mask & kImageInfoText);  // still set from the first block
}

}  // namespace

namespace {

// A server's spectrometer: its drivers change only through add and remove.
class ServerSpec : public ClientSpec {
protected:
  bool AcceptsDeviceList() const override { return false; }
};

// Both lists are refused, the empty one and the one with X, each with its warning. The rest of the
// block goes with them: neither the change addressed to position 0 nor the removal of Device0 has
// an effect.
TEST(SpecImage, AClientsDeviceListNeverReplacesTheServersDevices) {
  CaptureLog log;
  ServerSpec server;
  server.Fill(2, 1);
  SDeviceImage* first = server.GetDevice(0);
  const uint32_t mask = server.Deserialize(
      SpecBlock({IntItem(7, 0), IntItem(7, 1), DeviceItem({TextItem(0, "X"), TextItem(1, "new")}),
                 IntItem(8, 0), DeviceItem({TextItem(1, "changed")}), TextItem(13, "Device0")}));
  EXPECT_FALSE(mask & (kImageNames | kImageFailed));
  ASSERT_EQ(server.GetDeviceCount(), 2);
  // The same object, not one rebuilt under the same name.
  EXPECT_EQ(server.GetDevice(0), first);
  EXPECT_EQ(server.GetDeviceName(0), "Device0");
  EXPECT_EQ(server.GetDevice(0)->GetDescription(), "Test device");
  EXPECT_EQ(log.Texts(mlWarning).size(), 2u);

  // Single additions, removals and changes still come through.
  server.Deserialize(SpecBlock({TextItem(12, "Scope@@@TDS520A"), TextItem(13, "Device1"),
                                IntItem(8, 0), DeviceItem({TextItem(1, "changed")})}));
  std::vector<std::string> names;
  server.GetDeviceNames(names);
  EXPECT_THAT(names, ElementsAre("Device0", "Scope"));
  EXPECT_EQ(server.GetDevice(0)->GetDescription(), "changed");
}

}  // namespace
