#pragma once
// A fixture for a driver on the Acqiris stand-in library: the device [Scope]
// opened anew on its own registry, delivering to a recording engine, and a
// slice bound to its first channel and configured.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "acqiris_test_util.h"
#include "core/ini_file.h"
#include "drivers/digitizers/digital_scope.h"
#include "framework/device_interface.h"
#include "framework/device_test_util.h"
#include "framework/device_thread.h"
#include "interfaces/bus_interfaces.h"

template <class Device>
class AcqirisDeviceTest : public ::testing::Test {
protected:
  // The device opened as a `Model` with the keys of its section.
  template <class Model = Device>
  void OpenScope(const std::string& keys) {
    device.reset();
    registry.reset();
    ini.LoadFromText(fake.InterfacesSection() + "[Scope]\n" + keys);
    InstallBusInterfaces();
    registry = std::make_unique<SDeviceInterface>(&ini);
    device = std::make_unique<Model>("Scope", &ini, registry.get());
    device->LoadSettings(&ini);
    device->SetAcquisitionEngine(&engine);
  }

  // Binds the first channel with the slice and configures.
  void Configure(const SAcquisitionSlice& slice) {
    device->SetReadValue(0, nullptr, slice);
    for (int32_t i = 0; i < slice.GetTraceCount(); ++i)
      device->PrepareDataIndex(0, i)->AddDest(i, 1.0);
    device->AllocateSequences(nullptr);
    SInputCommand c(device.get(), SDigitalScope::kConfigureCommand, 1, kActionNone, 0.0, nullptr,
                    1);
    device->DoCommand(c, false);
  }

  AcqirisFake fake;
  SIniFileEx ini{""};
  std::unique_ptr<SDeviceInterface> registry;
  RecordingEngine engine;
  std::unique_ptr<Device> device;
};
