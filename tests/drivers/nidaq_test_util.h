#pragma once
// NI boards and tasks in driver tests: the fake NI-DAQ and NI-DAQmx libraries,
// each opened by the path a configuration names (so that the bound module
// shares this instance) and reset, and coded commands to the device.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fakes/fake_library.h"
#include "fakes/fake_nidaq.h"
#include "fakes/fake_nidaqmx.h"
#include "framework/device.h"
#include "framework/device_thread.h"

// The calls that begin with `head`, in order.
inline std::vector<std::string> CallsStartingWith(const std::vector<std::string>& calls,
                                                  const std::string& head) {
  std::vector<std::string> found;
  for (const std::string& c : calls)
    if (c.rfind(head, 0) == 0) found.push_back(c);
  return found;
}

class FakeNiDaqLib : public FakeLibrary {
public:
  FakeNiDaqLib() : FakeLibrary("nidaq") { Reset(); }

  void Reset() const { Get<FakeNiDaqResetFn>("FakeNiDaqReset")(); }
  void Board(int code) const { Get<FakeNiDaqSetBoardCodeFn>("FakeNiDaqSetBoardCode")(code); }
  void ScanData(const std::vector<short>& values) const {
    Get<FakeNiDaqSetScanDataFn>("FakeNiDaqSetScanData")(values.data(),
                                                        static_cast<int>(values.size()));
  }
  void Retrieved(long count) const { Get<FakeNiDaqSetRetrievedFn>("FakeNiDaqSetRetrieved")(count); }
  void Volts(double v) const { Get<FakeNiDaqSetVoltsFn>("FakeNiDaqSetVolts")(v); }
  void Script(const char* name, long status, int times) const {
    Get<FakeNiDaqScriptFn>("FakeNiDaqScript")(name, status, times);
  }
  std::vector<std::string> Calls(const std::string& head = {}) const {
    return CallsStartingWith(FakeLibrary::Calls("FakeNiDaq"), head);
  }
};

class FakeDaqmxLib : public FakeLibrary {
public:
  // The task's channel kinds and units, as the library codes them.
  static constexpr long kVoltage = 10322, kVolts = 10348;

  FakeDaqmxLib() : FakeLibrary("nidaqmx") { Reset(); }

  void Reset() const { Get<FakeDaqmxResetFn>("FakeDaqmxReset")(); }
  // A voltage channel of task "T".
  void Channel(const char* name, long type) const {
    Get<FakeDaqmxAddChannelFn>("FakeDaqmxAddChannel")("T", name, type, kVoltage, kVolts, "", "");
  }
  void AORange(double lo, double hi) const {
    Get<FakeDaqmxSetAORangeFn>("FakeDaqmxSetAORange")(lo, hi);
  }
  void ReadSamples(int n) const { Get<FakeDaqmxSetReadSamplesFn>("FakeDaqmxSetReadSamples")(n); }
  void Script(const char* name, long status, int times) const {
    Get<FakeDaqmxScriptFn>("FakeDaqmxScript")(name, status, times);
  }
  // The values of the last analog write (64 at most).
  std::vector<double> LastWrite() const {
    std::vector<double> values(64);
    const int n = Get<FakeDaqmxLastAnalogWriteFn>("FakeDaqmxLastAnalogWrite")(values.data(), 64);
    values.resize(static_cast<std::size_t>(std::clamp(n, 0, 64)));
    return values;
  }
  std::vector<std::string> Calls(const std::string& head = {}) const {
    return CallsStartingWith(FakeLibrary::Calls("FakeDaqmx"), head);
  }
};

// A coded command to the device, as the runner sends it.
inline void Coded(SDevice& device, int32_t code, int32_t action = kActionNone, double value = 0) {
  SInputCommand command(&device, code, 1, action, value, nullptr, 1);
  device.DoCommand(command, false);
}
