#pragma once
// A Chase DAxxxx board as a sine-wave source ("CHAWGDA"): at a fixed clock
// it plays one 256-sample segment of a full-scale sine, uploaded as two
// records sharing the samples, armed while the spectrometer tunes or runs.
// The frequency command runs on the device thread, mode changes on the
// thread of the spectrometer operation.
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/device.h"
#include "interfaces/chase_da.h"

class SChaseAWGDA : public SDevice {
public:
  enum : int32_t { kFrequency = 0 };
  static constexpr uint32_t kDefaultClock = 300000000;
  static constexpr int32_t kSegmentPoints = 256;
  static constexpr int32_t kBoard = 1;

  SChaseAWGDA(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SChaseAWGDA() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void ChangeMode(int8_t state) override;
  void LoadSettings(SIniFileEx* ini) override;
  void Close() override;
  void DoCommand(SInputCommand& command, bool discard) override;

  // The frequency played (clock / P), or 0 when refused (nothing uploaded).
  double SetFrequency(double hz);
  void Reset();
  using SDevice::Arm;
  void Arm();
  int32_t SetClock(uint32_t hz);

  uint32_t GetClockFrequency() const { return clockFrequency_; }
  bool IsArmed() const { return armed_; }

private:
  SChaseDA* session_ = nullptr;
  uint32_t clockFrequency_ = kDefaultClock;
  double lastFrequency_ = 0;
  double amplitudeCode_ = 2047;
  double phase_ = 0;
  bool armed_ = false;
  bool armAfterLoad_ = false;
};
