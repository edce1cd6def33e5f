#pragma once
// "SIGNREC4161": the Signal Recovery 4161A dual-channel ADC on a VISA text
// session. At arm it is told which inputs to sample ("SAB", "SA", "SB"); at
// the data request it sends its readings unasked.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "framework/device.h"
#include "framework/text_link.h"

class STextBasedInterfaceSession;

class SSignalRecovery4161A : public SDevice {
public:
  static constexpr int32_t kInputA = 0;
  static constexpr int32_t kInputB = 1;

  SSignalRecovery4161A(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SSignalRecovery4161A() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void ChangeMode(int8_t state) override;
  // Puts the instrument back to its display mode; the device's state stays.
  void ResetToIdle() override;
  void LoadSettings(SIniFileEx* ini) override;
  // Asks the identity again and puts the display back.
  bool Reopen() override;
  void Close() override;
  void DoCommand(SInputCommand& command, bool discard) override;

private:
  // Identity and display mode; false when the instrument did not take them.
  bool Greet();
  void SendAll(std::span<const char* const> commands);
  void ArmInputs();
  void ReadInputs();

  STextBasedInterfaceSession* session_ = nullptr;  // owned by the interface module
  STextLink link_{*this};
  const char* armed_ = "";  // the arm command whose readings come next
};
