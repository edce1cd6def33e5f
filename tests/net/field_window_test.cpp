// A field window of a client over TCP: registered for a device through the
// client configuration, it sends its commands wrapped in a device image and
// receives the controller's record addressed to its window.
#include <gtest/gtest.h>

#include <chrono>

#include "core/byte_order.h"
#include "drivers/field_test_util.h"
#include "framework/field_form_options.h"
#include "net/server.h"
#include "net/server_timer.h"
#include "net_test_util.h"
#include "runner/spectrometer.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Form = SFieldFormOptions;
constexpr int32_t kLocalId = 4242;
constexpr int32_t kWindow = 0x4321;

std::unique_ptr<SDevice> MakeField(std::string_view section, SIniFileEx* ini, SDeviceInterface*) {
  return std::make_unique<RecordingController>(ini, section);
}

SSerialBlock Nested(int32_t id, const SItemList& items) {
  SSerialBlock block(id);
  STCPIPSerialBlock::PackItems(block, items);
  return block;
}

TEST(FieldWindowLink, ARegisteredWindowReceivesTheRecordAtItsHandle) {
  CaptureLog log;
  const auto dir = TestScratchDir();
  WriteFileBytes(dir / "field.cfg",
                 "[spectrometer]\nconfigname = Field test\ndevices = Magnet\n\n"
                 "[Magnet]\nDeviceDLL = FIELDTEST\nFormCaption = Magnet B0\n");
  SServer server("", kLocalId, std::make_unique<SManualTimer>());
  server.Spectrometer().SetTestDeviceType("FIELDTEST", &MakeField);
  server.Spectrometer().LoadConfiguration(dir.string(), "field.cfg");
  auto* field = dynamic_cast<RecordingController*>(server.Spectrometer().GetDevice(1));
  ASSERT_NE(field, nullptr);
  server.Connect();
  ASSERT_TRUE(server.IsOnline());

  RawClient client(server.ListeningPort());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(WaitUntil([&] { return server.PeerCount() == 1; }));
  // Register the window for device 1.
  ASSERT_TRUE(client.Write(
      BlockBytes(tcpPeerThreadConfig,
                 {SSerialBlock(SThreadConfig::kItemAppendForm),
                  Nested(SThreadConfig::kItemForm, {IntItem(SAssociatedForm::kItemKind, 1),
                                                    IntItem(SAssociatedForm::kItemHandle, kWindow),
                                                    IntItem(SAssociatedForm::kItemDevice, 1)})})));
  ASSERT_TRUE(WaitUntil([&] { return field->IsPending(); }));
  EXPECT_EQ(field->GetPendingWindow(), kWindow);

  // Item 18 in a device image (item 21) for device position 1.
  const SSerialBlock commands =
      Nested(SDeviceImage::kItemFormCommands, {SSerialBlock(Form::kCommandRefresh)});
  ASSERT_TRUE(
      client.Write(BlockBytes(tcpSetParsCFG, {IntItem(SSpecImage::kItemDevicePosition, 1),
                                              Nested(SSpecImage::kItemDevice, {commands})})));

  std::optional<RawBlock> block;
  do {
    block = client.ReadBlock(20s);
  } while (block && block->Code() != tcpPeerThreadConfig);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(static_cast<int32_t>(GetLE32(&block->header[14])), kWindow);
  Form received;
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block->payload, items);
  for (const SSerialBlock& item : items) received.ApplySerialItem(item);
  EXPECT_EQ(received.Values().Caption, "Magnet B0");
  EXPECT_EQ(received.Values().Rates.size(), 5u);
  EXPECT_EQ(items.size(), static_cast<std::size_t>(Form::kItemCount));

  // Unregistered: the device sends no more.
  ASSERT_TRUE(client.Write(
      BlockBytes(tcpPeerThreadConfig, {IntItem(SThreadConfig::kItemRemoveForm, kWindow)})));
  ASSERT_TRUE(WaitUntil([&] { return !field->IsPending(); }));
}

}  // namespace
