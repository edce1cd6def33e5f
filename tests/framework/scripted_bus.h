#pragma once
// The scripted bus a driver test talks through: a registry whose sessions of
// one interface type follow one script, the device's configuration section
// as text, and the writes the bus saw. Devices made here must be gone before
// the bus goes (their sessions belong to its registry).
//
//   ScriptedBus bus("NIVISA", "Gen", "Interface=NIVISA\n");
//   bus.script->Reply("*IDN?\n", "ACME,1,2,3\n");
//   auto device = bus.Open<SSomeDriver>();
//   EXPECT_EQ(bus.script->Writes(), ...);
//   bus.ExpectEveryReplyUsed();
//
// ScriptedDeviceTest<Device> is the same bus as a GoogleTest fixture that
// holds the device, sets its properties and sends its program as the device
// thread does.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ini_file.h"
#include "framework/device_interface.h"
#include "framework/device_thread.h"
#include "framework/scripted_session.h"
#include "test_support.h"

class ScriptedBus {
public:
  using KeyList = std::vector<std::pair<std::string, std::string>>;

  // Sessions of interfaceType follow the script; the device is [section]
  // with these key lines.
  ScriptedBus(std::string interfaceType, std::string section, const std::string& keys = "")
      : interfaceType_(std::move(interfaceType)), section_(std::move(section)) {
    NewBus();
    Keys(keys);
  }
  ~ScriptedBus() {
    if (everyReplyUsedAtTheEnd_) ExpectEveryReplyUsed();
  }
  ScriptedBus(const ScriptedBus&) = delete;
  ScriptedBus& operator=(const ScriptedBus&) = delete;

  // The section holds these key lines from now on.
  void Keys(const std::string& lines) { ini.LoadFromText("[" + section_ + "]\n" + lines + "\n"); }
  // The section holds these keys from now on, each value as it stands.
  void KeyValues(const KeyList& keys) {
    Keys(std::string());
    for (const auto& [key, value] : keys) ini.WriteString(section_, key, value);
  }

  // A new registry with a script of its own; the devices of the old one must
  // be gone.
  void NewBus() {
    registry = std::make_unique<SDeviceInterface>(nullptr);
    script = UseScriptedInterface(*registry, interfaceType_);
  }
  // The same on sessions of another interface type.
  void NewBus(std::string interfaceType) {
    interfaceType_ = std::move(interfaceType);
    NewBus();
  }

  // The device made from the section, not opened.
  template <class Device>
  std::unique_ptr<Device> Make() {
    return std::make_unique<Device>(section_, &ini, registry.get());
  }
  // The device made and opened; `before` runs between the two.
  template <class Device>
  std::unique_ptr<Device> Open(const std::function<void(Device&)>& before = {}) {
    auto device = Make<Device>();
    if (before) before(*device);
    device->LoadSettings(&ini);
    return device;
  }

  // A session of the bus opened without a device and without keys, for tests
  // of the session and the text link themselves.
  SScriptedSession* OpenSession() {
    return dynamic_cast<SScriptedSession*>(
        registry->OpenSession(interfaceType_, section_, nullptr, 0));
  }

  // Opt-in: every scripted reply was taken by a write.
  void ExpectEveryReplyUsed() const {
    const std::vector<std::string> unused = script->Unused();
    EXPECT_TRUE(unused.empty()) << "scripted but never used: " << ::testing::PrintToString(unused);
  }

  // Opt-in for a whole test: when the bus goes, its devices closed, every
  // reply of its last script was taken (a script a test replaced with
  // NewBus is not checked).
  void ExpectEveryReplyUsedAtTheEnd(bool on = true) { everyReplyUsedAtTheEnd_ = on; }

  std::vector<std::string> WritesStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& w : script->Writes())
      if (w.rfind(prefix, 0) == 0) out.push_back(w);
    return out;
  }

  const std::string& Section() const { return section_; }

private:
  std::string interfaceType_;
  std::string section_;
  bool everyReplyUsedAtTheEnd_ = false;

public:
  std::unique_ptr<SDeviceInterface> registry;
  std::shared_ptr<SScript> script;
  SIniFileEx ini{""};
};

template <class Device>
class ScriptedDeviceTest : public ::testing::Test, public ScriptedBus {
protected:
  ScriptedDeviceTest(std::string interfaceType, std::string section)
      : ScriptedBus(std::move(interfaceType), std::move(section)) {}
  ~ScriptedDeviceTest() override { device.reset(); }

  // The device opened anew from its section with these key lines.
  Device& Open(const std::string& keys = "", const std::function<void(Device&)>& before = {}) {
    device.reset();
    Keys(keys);
    return OpenFromSection(before);
  }
  // The device opened anew from its section as it stands.
  Device& OpenFromSection(const std::function<void(Device&)>& before = {}) {
    device.reset();
    device = ScriptedBus::Open<Device>(before);
    return *device;
  }

  // A new bus with a script of its own for the next open.
  void NewBus() {
    device.reset();
    ScriptedBus::NewBus();
  }

  void Set(int32_t code, double value, int32_t action = kActionSet) {
    SInputCommand command(device.get(), code, 0, action, value, nullptr, 1);
    device->DoCommand(command, false);
  }

  void Transfer() {
    SInputCommand command(device.get(), SendProgram2Device, 0, kActionNone, 0.0, nullptr, 1);
    device->DoCommand(command, false);
  }

  CaptureLog log;
  std::unique_ptr<Device> device;  // closes its session before the registry goes
};
