/*
 * Builds device and spectrometer images with predictable contents, which a test can serialise and
 * compare byte by byte. TestSpec::Fill gets each device from AddDevice, which appends and numbers
 * it, and then uses the device's own helpers to add outputs, keys and properties. WholeBytes turns
 * an image of any of the three levels into a string, so that comparing two images becomes
 * comparing two strings.
 */
#pragma once
// Device and spectrometer images built the way a server fills them.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/device_image.h"
#include "framework/spectrometer_image.h"

class TestDevice : public SDeviceImage {
public:
  explicit TestDevice(std::string name = {}) { SetName(std::move(name)); }

  SPropImage& AddProp(const std::string& name, double value = 0.0) {
    auto prop = NewPropImage();
    prop->SetGroupAndName("General", name);
    prop->SetUnit("V");
    // Read before the push, so the index equals the position the property will have: 0 for the
    // first.
    prop->SetIndex(GetPropCount());
    prop->SetAccess(SPropImage::kAccessRead | SPropImage::kAccessWrite);
    prop->SetRange(-10.0, 10.0, true);
    prop->SetIncrements(0.5, 0.001, -3);
    prop->SetValue(value);
    Properties().push_back(std::move(prop));
    // prop has been moved from, so the reference must come from the list, which now owns the
    // property.
    return *Properties().back();
  }
  void AddOutput(std::string name, int32_t capacity) {
    Outputs().emplace_back(std::move(name), capacity);
  }
  void AddKey(std::string name, std::string value, std::string help) {
    SConfigKey& key = ConfigKeys().emplace_back();
    key.Name = std::move(name);
    key.Value = std::move(value);
    key.Help = std::move(help);
  }
  void Describe(std::string description, std::vector<std::string> modules) {
    SetDescription(std::move(description));
    InterfaceModules() = std::move(modules);
    SetDirectControl("FIELDFSWEEP", "Set Field");
  }
  // Marks the name item by hand as well, which the constructor does not do.
  void Rename(std::string name) {
    SetName(std::move(name));
    MarkItem(kItemName, kImageChangedHere);
  }
  // Echoes its arguments, so a test can tell which ones arrived: kind 2 and index 5 give "info 2
  // 5".
  std::string GetInfoText(int32_t kind, int32_t index) override {
    return "info " + std::to_string(kind) + " " + std::to_string(index);
  }
};

// A spectrometer image with devices of props properties each.
class TestSpec : public SSpecImage {
public:
  TestDevice& AddDevice(const std::string& name) {
    auto* device = static_cast<TestDevice*>(AppendDevice(std::make_unique<TestDevice>(name)));
    // The device is already appended, so the count includes it and the first device gets number 0.
    device->SetDeviceNumber(GetDeviceCount() - 1);
    return *device;
  }
  void Fill(int devices, int props) {
    SetConfigTitle("Test spectrometer");
    SetConfigFileName("/tmp/test.cfg");
    DeviceTypes() = {"DUMMY", "DG535"};
    GetPropImage(kOwnImages, -5)->SetRange(0.0, 1.0, true);
    GetPropImage(kOwnImages, -5)->SetValue(1e-3);
    for (int d = 0; d < devices; ++d) {
      TestDevice& device = AddDevice("Device" + std::to_string(d));
      device.Describe("Test device", {"DUMMYTB"});
      device.AddOutput("Out" + std::to_string(d), 16);
      device.AddKey("Interface", "DUMMYTB", "The interface");
      for (int p = 0; p < props; ++p) {
        // The values climb in steps of 0.25 from -3.0; p = 12 gives 0.0 and p = 52 gives 10.0, the
        // top of the range AddProp sets.
        SPropImage& prop = device.AddProp("Prop" + std::to_string(p), 0.25 * p - 3.0);
        // Prop0, Prop10 and so on become two-option lists. Selecting index 1 replaces the number
        // set above, so Prop0 ends at 1 and not at -3.0.
        if (p % 10 == 0) {
          prop.AddListItem("Off");
          prop.AddListItem("On");
          prop.SetListIndex(1);
        }
      }
      device.SetState(SDeviceImage::kStateIdle);
    }
  }
  // Ignores both arguments, so a device made through this hook is a TestDevice too.
  std::unique_ptr<SDeviceImage> NewDeviceImage(std::string_view, std::string_view) override {
    return std::make_unique<TestDevice>();
  }
};

// The whole serialisation of an image, for comparing two images.
inline std::string WholeBytes(SSpecImage& image) {
  SSerialBlock block(0);
  image.Serialize(block, false);
  return block.Bytes;
}

inline std::string WholeBytes(SDeviceImage& image) {
  SSerialBlock block(0);
  image.Serialize(block, false);
  return block.Bytes;
}

inline std::string WholeBytes(SPropImage& image) {
  SSerialBlock block(0);
  image.Serialize(block, false);
  return block.Bytes;
}
