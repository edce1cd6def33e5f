#pragma once
// Programmed Test Sources synthesizers with a bus of their own: the PTS 310
// on GPIB ("PTSGPIB", ASCII commands) and the PTS D160 on USB ("PTS160USB",
// a nine-byte frame of position codes and complemented BCD digits).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/device.h"
#include "framework/text_instrument.h"

class SInterfaceSession;

// The nine frame bytes of a D160 frequency, position code in the high
// nibble and the complemented digit in the low one, from the 10 MHz digit
// (0..15, the 100 MHz part carried in it) down to the 0.1 Hz digit.
std::array<uint8_t, 9> PTS160Frame(double hz);

class SPTSGPIB : public STextDevice {
public:
  static constexpr int32_t kFrequency = 0;
  static constexpr int32_t kPower = 1;
  static constexpr int32_t kPhase = 2;

  SPTSGPIB(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SPTSGPIB() override;

  // Frequency, power and phase as their rows say: what is sent is what the
  // property then shows; a command not taken keeps the old value.
  void DoCommand(SInputCommand& command, bool discard) override;
};

class SPTS160USB : public SDevice {
public:
  SPTS160USB(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SPTS160USB() override;

  void LoadSettings(SIniFileEx* ini) override;
  void Close() override;
  void DoCommand(SInputCommand& command, bool discard) override;

  // The frequency now valid: f once the whole frame went out, else the
  // value the property holds.
  double WriteFrequency(double hz);

private:
  SInterfaceSession* session_ = nullptr;  // owned by the interface module
};
