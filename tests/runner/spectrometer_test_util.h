#pragma once
// A spectrometer loaded from a configuration text, and a device type that
// records what the spectrometer asks of it.
#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/ini_file.h"
#include "framework/device.h"
#include "runner/spectrometer.h"
#include "test_support.h"

// Keyword "TEST". Keys of its section: "outputs" (count, named O0, O1, ...),
// "capacity" (pulses per output, default 100), "props" (writable properties
// P0, P1, ... with range 0..10), "fail" (1: LoadSettings leaves a device error).
class RecordingDevice : public SDevice {
public:
  struct Edge {
    int32_t owner;
    int32_t output;
    long double time;
    uint8_t kind;
  };

  RecordingDevice(std::string_view section, SIniFileEx* ini, SDeviceInterface* registry)
      : SDevice(section, ini, registry) {
    const std::string name(section);
    const int outputs = ini ? ini->ReadInteger(name, "outputs", 0) : 0;
    const int capacity = ini ? ini->ReadInteger(name, "capacity", 100) : 100;
    for (int i = 0; i < outputs; ++i) AddOutput("O" + std::to_string(i), capacity);
    const int props = ini ? ini->ReadInteger(name, "props", 0) : 0;
    for (int i = 0; i < props; ++i) {
      // Swept and read as signals both.
      SDeviceProp* prop = AddProperty("General", "P" + std::to_string(i), "V",
                                      SPropImage::kAccessRead | SPropImage::kAccessWrite);
      prop->SetRange(0, 10, true);
      prop->SetIncrements(1, 1, 0);
    }
    fail_ = ini && ini->ReadBool(name, "fail", false);
  }

  void LoadSettings(SIniFileEx* ini) override {
    ++Loads;
    SetState(fail_ ? kStateDeviceError : kStateIdle);
    SDevice::LoadSettings(ini);
  }
  void Close() override {
    ++Closes;
    SDevice::Close();
  }
  int32_t AddPulseEdge(int32_t owner, int32_t output, long double time, uint8_t kind) override {
    const int32_t rc = SDevice::AddPulseEdge(owner, output, time, kind);
    if (rc == 1) Edges.push_back({owner, output, time, kind});
    return rc;
  }
  void SendProgram(SCounterEvent* counter, bool send) override {
    ++Sends;
    SDevice::SendProgram(counter, send);
  }
  void SetOutputPolarity(int32_t output, int32_t level, int32_t which) override {
    Polarities.push_back({output, level, which});
  }
  void SetLoopDimensions(const SAcquisitionSlice& record) override {
    SDevice::SetLoopDimensions(record);
    if (MaxRepeats > 0 && GetLoopDimensions().repeats[2] > MaxRepeats)
      LoopDimensions().repeats[2] = MaxRepeats;
  }
  void DoCommand(SInputCommand& command, bool) override {
    std::lock_guard lock(mutex_);
    commands_.push_back(command.Code);
  }
  std::vector<int32_t> CommandCodes() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

  static std::unique_ptr<SDevice> Create(std::string_view section, SIniFileEx* ini,
                                         SDeviceInterface* registry) {
    return std::make_unique<RecordingDevice>(section, ini, registry);
  }

  int Loads = 0;
  int Closes = 0;
  int Sends = 0;
  int32_t MaxRepeats = 0;  // above 0: the device makes no more repeats of dimension 2
  std::vector<Edge> Edges;
  std::vector<std::array<int32_t, 3>> Polarities;

private:
  bool fail_ = false;
  std::mutex mutex_;  // guards commands_: filled on device threads
  std::vector<int32_t> commands_;
};

// Writes name.cfg (and name.cfp when given) into the test's scratch directory.
inline std::string WriteConfiguration(const std::string& name, const std::string& cfg,
                                      const std::string& cfp = {}) {
  const auto dir = TestScratchDir();
  WriteFileBytes(dir / (name + ".cfg"), cfg);
  if (!cfp.empty()) WriteFileBytes(dir / (name + ".cfp"), cfp);
  return dir.string();
}

// A spectrometer that knows the "TEST" keyword.
class TestSpectrometer : public SSpectrometer {
public:
  TestSpectrometer() { SetTestDeviceType("TEST", &RecordingDevice::Create); }
  RecordingDevice* Recording(int32_t index) {
    return dynamic_cast<RecordingDevice*>(GetDevice(index));
  }
};
