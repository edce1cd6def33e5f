#pragma once
// Generator drivers on the scripted bus: the bus of section "Gen", commands
// run the way the device thread runs them, and settling clocks in virtual
// time.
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
#include "framework/scripted_bus.h"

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

// The generator tests' bus: a device of section "Gen" whose sessions of type
// `interfaceType` are scripted, and which its "Interface" key names.
inline std::string GeneratorKeys(const std::string& interfaceType, const std::string& keys = "") {
  return "Interface=" + interfaceType + "\n" + keys;
}
inline ScriptedBus GeneratorBus(const std::string& interfaceType = "NIVISA",
                                const std::string& keys = "") {
  return ScriptedBus(interfaceType, "Gen", GeneratorKeys(interfaceType, keys));
}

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
