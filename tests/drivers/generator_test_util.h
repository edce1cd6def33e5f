#pragma once
// Generator drivers on the scripted session: a registry whose sessions of one
// interface type follow a script, the device's configuration section as
// text, commands run the way the device thread runs them, and settling
// clocks in virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/ini_file.h"
#include "drivers/sources/signal_generator.h"
#include "framework/device_interface.h"
#include "framework/scripted_session.h"

// Runs one command on a property by name, as the device thread would.
inline void Command(SDevice& device, const std::string& property, int32_t action, double value) {
  const int32_t index = device.FindProperty(property);
  ASSERT_GE(index, 0) << property;
  SInputCommand command(&device, index, 1, action, value, nullptr, 1);
  device.DoCommand(command, false);
}

inline void CommandAt(SDevice& device, int32_t index, int32_t action, double value) {
  SInputCommand command(&device, index, 1, action, value, nullptr, 1);
  device.DoCommand(command, false);
}

// A device of section "Gen" whose sessions of type `interfaceType` are scripted.
struct ScriptedBench {
  explicit ScriptedBench(const std::string& interfaceType = "NIVISA",
                         const std::string& keys = std::string())
      : script(UseScriptedInterface(registry, interfaceType)) {
    ini.LoadFromText("[Gen]\nInterface=" + interfaceType + "\n" + keys);
  }
  template <class Driver>
  std::unique_ptr<Driver> Make() {
    return std::make_unique<Driver>("Gen", &ini, &registry);
  }
  template <class Driver>
  std::unique_ptr<Driver> Open() {
    auto device = Make<Driver>();
    device->LoadSettings(&ini);
    return device;
  }

  SDeviceInterface registry{nullptr};
  std::shared_ptr<SScript> script;
  SIniFileEx ini{""};
};

// Every wait takes its whole time at once, in virtual time.
class VirtualSettleClock : public SSettleClock {
public:
  TimePoint Now() override { return now_; }
  void WaitFor(std::condition_variable&, std::unique_lock<std::mutex>&,
               std::chrono::nanoseconds time) override {
    now_ += time;
    waited += time;
  }
  std::chrono::nanoseconds waited{0};

private:
  TimePoint now_{};
};

// Time never passes: a wait ends only when it is woken and told to stop.
class FrozenSettleClock : public SSettleClock {
public:
  TimePoint Now() override { return {}; }
  void WaitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
               std::chrono::nanoseconds) override {
    waiting.store(true);
    wake.wait(lock);
  }
  std::atomic<bool> waiting{false};
};
