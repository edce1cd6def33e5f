#pragma once
// The Hewlett Packard 8662A synthesized signal generator ("HP86xx"), driven
// with its two-letter program codes over GPIB or VISA. Eight modulation
// channels (AM and FM from external AC, external DC, internal 400 Hz and
// 1 kHz sources); no read-back, but a status query whose codes are logged
// and a learn string that restores frequency and amplitude when the device
// is opened. Its properties exist only once the device has been opened.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/sources/signal_generator.h"

// The "MS" reply: the codes in order; reading stops at the first text that
// is not a number.
std::vector<int32_t> ParseHP86xxStatus(std::string_view reply);

// What a learn string ("L1") says about frequency and amplitude. Either is
// empty when the string does not give it; problem then says why.
struct SHP86xxLearnString {
  std::optional<double> Frequency;  // Hz
  std::optional<double> Power;      // dBm
  std::string Problem;
};
SHP86xxLearnString DecodeHP86xxLearnString(std::string_view bytes);

// "FR"/"FS"/"FM" frequency text: scaled to GZ, MZ, KZ or HZ, with every digit
// down to 10^digits Hz and no trailing zeros ("1.2345678GZ", "1000KZ").
std::string FormatHP86xxFrequency(double hz, int32_t digits);

class SHP86xx : public SSignalGenerator {
public:
  SHP86xx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SHP86xx() override;

  // Builds the properties, then opens the instrument.
  void LoadSettings(SIniFileEx* ini) override;
  void InitProperty(SDeviceProp* prop, int32_t kind, int32_t channel) override;
  std::optional<double> SetFrequency(int32_t channel, double hz) override;
  std::optional<double> SetPower(int32_t channel, double dbm) override;
  std::optional<bool> SetOutput(int32_t channel, bool on) override;
  std::optional<uint8_t> SetFrequencyMode(int32_t channel, uint8_t mode) override;
  std::optional<double> SetSweepSpan(int32_t channel, double hz) override;
  std::optional<bool> SetModulation(int32_t channel, bool on) override;
  std::optional<double> SetModulationDepth(int32_t channel, double depth) override;

  std::optional<double> SetAMDepth(int32_t channel, double percent);
  std::optional<double> SetFMDeviation(int32_t channel, double hz);
  // "M1" .. "M4" for source numbers 0 to 3; empty for any other.
  static std::string GetSourceCode(int32_t source);
  // The text of a status code; "Unknown error code." for codes not listed.
  static const char* GetStatusText(int32_t code);
  void ReadStatus();
  void ReadLearnString();

protected:
  // Status and learn string; an instrument that answers neither is still used.
  void ReadBackSettings() override;

private:
  std::string FrequencyText(double hz) const;
};
