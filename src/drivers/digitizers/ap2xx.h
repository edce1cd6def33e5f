#pragma once
// The Acqiris AP2xx PCI averager ("AP2xx", two channels) on an SACQDIG
// session, in one of three modes (key Mode): DIGITIZER (every trigger to a
// memory segment, the repeats summed here), AVERAGER (the board sums and
// delivers averaged records) and BUFFERED (configured, nothing read). The
// property set and the vertical and trigger setters are those of the DP2xx.
#include <cstdint>
#include <string>
#include <string_view>

#include "drivers/digitizers/dp2xx.h"

class SAP2xx : public SDP2xx {
public:
  enum : uint8_t { kModeDigitizer = 0, kModeAverager = 2, kModeBuffered = 3 };
  static constexpr int32_t kAverageGrid = 32;
  static constexpr int32_t kAverageReadOffset = 10;

  SAP2xx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SAP2xx() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void LoadSettings(SIniFileEx* ini) override;
  void StopAcquisition() override;
  void ForceTrigger() override;
  void ConfigureAcquisition(const SChannelList& channels, const uint32_t requested[4]) override;
  int32_t CheckAcquisition(int32_t waitMs) override;
  void ReadData(const SChannelList& channels) override;
  double SetDelay(double value) override;

  uint8_t GetConfiguredMode() const { return mode_; }
  uint8_t GetActiveMode() const { return activeMode_; }

private:
  static const SModel& AP2xxModel();
  void ReadDigitizer(const SScopeChannel& channel, double sampling);
  void ReadAveraged(const SScopeChannel& channel, double sampling);

  uint8_t mode_ = kModeAverager;
  uint8_t activeMode_ = kModeDigitizer;
};
