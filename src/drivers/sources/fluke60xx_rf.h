#pragma once
// The Fluke / Giga-tronics 6080A and 6082A synthesized RF sources
// ("FLUKERF60xx"), driven with their keyword commands over GPIB or VISA:
// frequency, amplitude, RF output and nine modulation channels (external and
// internal AM and FM, high-rate phase modulation, external and internal
// pulse). Frequency and power can be read back.
#include <optional>
#include <string>
#include <string_view>

#include "drivers/sources/signal_generator.h"

// A "FREQ?" or "AMPL?" reply read with its unit ("HZ" or "DBM"): the first
// "," counts as a blank. None when it does not parse.
std::optional<double> ParseFlukeReply(std::string_view reply, std::string_view unit);

class SFluke60xxRF : public SSignalGenerator {
public:
  SFluke60xxRF(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SFluke60xxRF() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  void LoadSettings(SIniFileEx* ini) override;
  void Close() override;
  void InitProperty(SDeviceProp* prop, int32_t kind, int32_t channel) override;
  double SetFrequency(int32_t channel, double hz) override;
  double SetPower(int32_t channel, double dbm) override;
  bool SetOutput(int32_t channel, bool on) override;
  bool SetModulation(int32_t channel, bool on) override;
  double SetModulationDepth(int32_t channel, double depth) override;
  double SetPulseLength(int32_t channel, double seconds) override;
  double SetModulationFrequency(int32_t channel, double hz) override;
  double ReadFrequency(int32_t channel) override;
  double ReadPower(int32_t channel) override;

private:
  double QueryWithUnit(const char* command, std::string_view unit);
};
