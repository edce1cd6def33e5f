/*
 * Lets a test compose an image step by step and then pack it into a serial block with Block. Add
 * and AddProp return references to the objects stored in the image, so a test goes on configuring
 * them in place.
 */
#pragma once
// A spectrometer image built in the test: devices, properties and keys as a
// server's image would carry them.
#include <memory>
#include <string>
#include <vector>

#include "core/tcpip_serial_block.h"
#include "framework/device_image.h"
#include "framework/prop_image.h"
#include "framework/spectrometer_image.h"

class TestDevice : public SDeviceImage {
public:
  TestDevice(const std::string& name, int8_t state) {
    SetName(name);
    SetState(state);
  }
  SPropImage& AddProp(const std::string& name, int32_t access,
                      const std::vector<std::string>& options = {}) {
    auto p = std::make_unique<SPropImage>();
    p->SetGroupAndName("", name);
    // Taken before the push, so the index equals the position: 0 for the first property, 1 for the
    // second.
    p->SetIndex(static_cast<int32_t>(Properties().size()));
    for (const auto& o : options) p->AddListItem(o);
    p->SetAccess(access);
    Properties().push_back(std::move(p));
    // p is empty after the move, so the reference comes from the stored pointer.
    return *Properties().back();
  }
  void AddKey(const std::string& name, const std::string& value) {
    SConfigKey key;
    key.Name = name;
    key.Value = value;
    key.Help = "help of " + name;
    ConfigKeys().push_back(key);
  }
};

class TestImage : public SSpecImage {
public:
  TestImage() { SetConfigTitle("Test spectrometer"); }
  TestDevice& Add(const std::string& name, int8_t state = SDeviceImage::kStateIdle) {
    return static_cast<TestDevice&>(*AppendDevice(std::make_unique<TestDevice>(name, state)));
  }
  void AddType(const std::string& type) { DeviceTypes().push_back(type); }
  // The whole image as the server sends it.
  std::unique_ptr<STCPIPSerialBlock> Block(int code) {
    auto block = std::make_unique<STCPIPSerialBlock>(code);
    // The image has to be in the block before BuildDataBlock packs it.
    Serialize(*block, false);
    block->BuildDataBlock();
    return block;
  }
};
