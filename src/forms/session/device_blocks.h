#pragma once
// Blocks a device's own control window sends: a property value, the
// controller's commands, and the window's registration with the server.
#include <cstdint>
#include <memory>

#include "core/serial_block.h"

class STCPIPSerialBlock;

// [8: device, 11: [6: property, 8: [9: value]]]
std::unique_ptr<STCPIPSerialBlock> PropertyChangeBlock(int32_t device, int32_t property,
                                                       double value);
// [8: device, 11: [21: [commands]]]
std::unique_ptr<STCPIPSerialBlock> DeviceCommandsBlock(int32_t device, const SItemList& commands);
// tcpPeerThreadConfig [13: 0, 14: [0: kind, 1: handle, 2: device]]
std::unique_ptr<STCPIPSerialBlock> FormRegisterBlock(int32_t kind, int32_t handle, int32_t device);
// tcpPeerThreadConfig [12: handle]
std::unique_ptr<STCPIPSerialBlock> FormUnregisterBlock(int32_t handle);
