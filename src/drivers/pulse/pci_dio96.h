#pragma once
// "PCIDIO96": a National Instruments 6503/6507/6508 digital I/O board on a
// legacy NI-DAQ session. Every 8-bit port of the board is one property
// ("PPI1A" .. "PPI4C"); setting it writes the port at once.
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/device.h"

class SNIDAQ;

class SPCI_DIO96 : public SDevice {
public:
  // The PCI-6503 has one group of three ports, the others four.
  static constexpr int16_t kBoardPCI6503 = 256;

  SPCI_DIO96(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SPCI_DIO96() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  // Writes the port at once, on the caller's thread; nothing is queued.
  void QueueSetValue(int32_t index, double value, uint8_t request, SCounterEvent* counter,
                     int32_t action) override;
  void LoadSettings(SIniFileEx* ini) override;
  void Close() override;

  SNIDAQ* GetSession() const { return session_; }

private:
  void ReleaseSession();

  SNIDAQ* session_ = nullptr;  // owned by the NI-DAQ module
};
