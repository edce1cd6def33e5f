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

  double ReadFrequency(int32_t channel) override;
  double ReadPower(int32_t channel) override;
  bool HasReadBack(int32_t /*kind*/) const override { return true; }

protected:
  // Every modulation off, then frequency and power read back.
  void ReadBackSettings() override;
};
