#pragma once
// A fixture for a driver on a scripted bus: the device opened from its own
// section, properties set by code and the program sent as the runner does,
// and the writes the bus saw.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ini_file.h"
#include "framework/device_interface.h"
#include "framework/device_thread.h"
#include "framework/scripted_session.h"
#include "test_support.h"

template <class Device>
class ScriptedDeviceTest : public ::testing::Test {
protected:
  // Sessions of `interfaceType` follow `script`; the device is [section].
  ScriptedDeviceTest(std::string interfaceType, std::string section)
      : interfaceType_(std::move(interfaceType)), section_(std::move(section)) {}

  // The device opened anew from its section with these keys.
  void Open(const std::string& keys = "") {
    device.reset();
    ini.LoadFromText("[" + section_ + "]\n" + keys + "\n");
    device = std::make_unique<Device>(section_, &ini, registry.get());
    device->LoadSettings(&ini);
  }

  // A new bus with a script of its own for the next open.
  void NewBus() {
    device.reset();
    registry = std::make_unique<SDeviceInterface>(nullptr);
    script = UseScriptedInterface(*registry, interfaceType_);
  }

  void Set(int32_t code, double value) {
    SInputCommand command(device.get(), code, 0, kActionSet, value, nullptr, 1);
    device->DoCommand(command, false);
  }

  void Transfer() {
    SInputCommand command(device.get(), SendProgram2Device, 0, kActionNone, 0.0, nullptr, 1);
    device->DoCommand(command, false);
  }

  // Opt-in: every scripted reply was taken by a write.
  void ExpectEveryReplyUsed() {
    EXPECT_TRUE(script->Unused().empty())
        << "scripted but never used: " << ::testing::PrintToString(script->Unused());
  }

  std::vector<std::string> WritesStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& w : script->Writes())
      if (w.rfind(prefix, 0) == 0) out.push_back(w);
    return out;
  }

private:
  std::string interfaceType_;
  std::string section_;

protected:
  CaptureLog log;
  std::unique_ptr<SDeviceInterface> registry = std::make_unique<SDeviceInterface>(nullptr);
  std::shared_ptr<SScript> script = UseScriptedInterface(*registry, interfaceType_);
  SIniFileEx ini{""};
  std::unique_ptr<Device> device;  // closes its session before the registry goes
};
