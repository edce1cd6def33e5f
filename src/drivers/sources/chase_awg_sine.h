#pragma once
// A Chase AWG1000 board as a sine-wave source ("CHAWGAWG"): the sample
// clock is retuned so that whole sine periods fill 64, 128 or 256 samples,
// uploaded as two records sharing the samples (a lead-in and the triggered
// one). Property commands run on the device thread; mode changes on the
// thread of the spectrometer operation.
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/device.h"
#include "interfaces/chase_awg.h"

class SChaseAWGAWG : public SDevice {
public:
  enum : int32_t { kFrequency = 0, kAmplitude = 1, kPhase = 2, kTrigger = 3, kTriggerEdge = 4 };
  static constexpr double kDefaultClock = 850e6;
  static constexpr double kClockLimit = 896e6;
  static constexpr uint16_t kZero = 2047;

  SChaseAWGAWG(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SChaseAWGAWG() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void ChangeMode(int8_t state) override;
  void ResetToIdle() override;
  void LoadSettings(SIniFileEx* ini) override;
  void Close() override;
  void DoCommand(SInputCommand& command, bool discard) override;

  // False (logged, nothing changed) for a frequency the board cannot play.
  bool SetFrequency(double hz, bool force);
  bool SetAmplitude(double millivolts);
  void SetPhase(double degrees);
  void FillMemory(uint16_t value);

  double GetClockFrequency() const { return clockFrequency_; }
  double GetLastFrequency() const { return lastFrequency_; }
  uint16_t GetAmplitudeCode() const { return amplitudeCode_; }

private:
  SCHAWG* session_ = nullptr;
  double clockFrequency_ = kDefaultClock;
  double lastFrequency_ = 0;
  uint16_t amplitudeCode_ = 0;
  double phase_ = 0;
  uint16_t fillValue_ = kZero;
};
