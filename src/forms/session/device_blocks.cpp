/*
 * Builds the blocks a device's control window sends, with nested items packed from the inside out.
 * Property values and controller commands share one frame, a tcpSetParsCFG block that names the
 * device and then carries its item; a window's registration and removal go out under
 * tcpPeerThreadConfig. All of them end in DeviceBlocksBuilt, and the caller owns the block it
 * gets. Nothing is sent or remembered here.
 */
#include "forms/session/device_blocks.h"

#include "core/tcpip_serial_block.h"
#include "framework/device_image.h"
#include "framework/spectrometer_image.h"
#include "net/thread_config.h"

namespace {

// Items of a device image and of a property image.
constexpr int32_t kPropertyIndexItem = 6;
constexpr int32_t kPropertyItem = 8;
constexpr int32_t kPropertyValueItem = 9;

// Packs the items at once, so the result can stand as a single element in an outer list; an inner
// level must therefore be complete before the level around it is packed.
SSerialBlock DeviceBlocksNested(int32_t id, const SItemList& items) {
  SSerialBlock block(id);
  STCPIPSerialBlock::PackItems(block, items);
  return block;
}

std::unique_ptr<STCPIPSerialBlock> DeviceBlocksBuilt(int code, SItemList items) {
  auto block = std::make_unique<STCPIPSerialBlock>(code);
  // The order matters: the items must be in place before they are packed, and packed before the
  // data block is built from them.
  block->Items = std::move(items);
  block->PackItems();
  block->BuildDataBlock();
  return block;
}

std::unique_ptr<STCPIPSerialBlock> DeviceBlock(int32_t device, const SItemList& deviceItems) {
  // The position goes ahead of the device item, so a reader taking the items in order knows the
  // device before its contents.
  return DeviceBlocksBuilt(tcpSetParsCFG,
                           {IntItem(SSpecImage::kItemDevicePosition, device),
                            DeviceBlocksNested(SSpecImage::kItemDevice, deviceItems)});
}

}  // namespace

std::unique_ptr<STCPIPSerialBlock> PropertyChangeBlock(int32_t device, int32_t property,
                                                       double value) {
  return DeviceBlock(device,
                     {IntItem(kPropertyIndexItem, property),
                      DeviceBlocksNested(kPropertyItem, {DoubleItem(kPropertyValueItem, value)})});
}

std::unique_ptr<STCPIPSerialBlock> DeviceCommandsBlock(int32_t device, const SItemList& commands) {
  return DeviceBlock(device, {DeviceBlocksNested(SDeviceImage::kItemFormCommands, commands)});
}

std::unique_ptr<STCPIPSerialBlock> FormRegisterBlock(int32_t kind, int32_t handle, int32_t device) {
  return DeviceBlocksBuilt(tcpPeerThreadConfig,
                           {IntItem(SThreadConfig::kItemAppendForm, 0),
                            DeviceBlocksNested(SThreadConfig::kItemForm,
                                               {IntItem(SAssociatedForm::kItemKind, kind),
                                                IntItem(SAssociatedForm::kItemHandle, handle),
                                                IntItem(SAssociatedForm::kItemDevice, device)})});
}

// The handle alone names the entry to remove, so it must be the one given to FormRegisterBlock.
std::unique_ptr<STCPIPSerialBlock> FormUnregisterBlock(int32_t handle) {
  return DeviceBlocksBuilt(tcpPeerThreadConfig, {IntItem(SThreadConfig::kItemRemoveForm, handle)});
}
