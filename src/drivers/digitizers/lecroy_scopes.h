#pragma once
// LeCroy oscilloscopes. The WaveMaster ("WAVEMASTERIP", NI-VISA) is a
// digitizer on the digital scope base: it arms, polls "INR?" and reads each
// listed channel as a "DESC" descriptor (lecroy_wavedesc.h) and a "DAT1"
// block of signed bytes. The 9410/14/20/24/30/50 series ("LECROY94xx",
// GPIB) only opens its session and carries its keys.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/digitizers/digital_scope.h"
#include "drivers/digitizers/lecroy_wavedesc.h"
#include "framework/device.h"
#include "framework/text_instrument.h"

// The definite-length block behind "NAME," at the start of a reply; false
// for a reply that is not one or a block shorter than its header claims.
bool ReadLeCroyBlock(std::string_view reply, std::string_view& block);
// One trace of samples volts from the signed byte codes of a DAT1 block: a
// code k is k * gain - offset. In sequence mode the block's
// NomSubarrayCount segments (WaveArrayCount div NomSubarrayCount codes
// each) are averaged. Only codes in data are used; the rest of the trace
// is the value of code 0. False (out empty) for a sequence of no segments
// or no complete segment.
bool DecodeLeCroyTrace(const SLeCroyWaveMasterAux& desc, std::string_view data, bool sequence,
                       uint32_t samples, std::vector<double>& out);
// "WFSU" with " SP,..", ",NP,..", ",FP,..", ",SN,.." for each value that is
// not negative.
std::string FormatWaveformSetup(int32_t sparsing, int32_t points, int32_t first, int32_t segment);

class SLeCroyWaveMaster : public STextDriver<SDigitalScope> {
public:
  static constexpr std::size_t kReceiveBufferSize = 262144;
  static constexpr int32_t kReadTimeoutMs = 10000;
  static constexpr int32_t kExternal = 5;
  enum : uint8_t { kModeSingle = 0, kModeSequence = 2 };

  SLeCroyWaveMaster(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SLeCroyWaveMaster() override;

  // Four channels' properties, then the opening: a scope that does not
  // answer its opening commands (status cleared, registers read, trigger
  // mode) opens in communication error.
  void LoadSettings(SIniFileEx* ini) override;
  void Close() override;
  void BuildProperties(uint32_t count) override;

  void StopAcquisition() override;
  void ForceTrigger() override;
  void ConfigureAcquisition(const SChannelList& channels, const uint32_t requested[4]) override;
  void StartAcquisition() override;
  int32_t CheckAcquisition(int32_t waitMs) override;
  void ReadData(const SChannelList& channels) override;
  double SetScale(int32_t channel, double value) override;
  double SetOffset(int32_t channel, double value) override;
  double SetCoupling(int32_t channel, double value) override;
  double SetBandwidth(int32_t channel, double value) override;
  double SetSampling(double value) override;
  double SetDelay(double value) override;
  double SetTrigger(double value) override;
  double SetTriggerCoupling(double value) override;
  double SetTriggerSlope(double value) override;
  double SetTriggerLevel(double value) override;

  uint8_t GetAcquisitionMode() const { return mode_; }
  int32_t GetTriggerSource() const { return triggerSource_; }

protected:
  bool Opened(bool again) override;

private:
  // The block of the reply to command (kept in reply); false when the
  // exchange failed or the reply holds no whole block.
  bool QueryBlock(const std::string& command, std::string& reply, std::string_view& block);
  // A reply the link read but the driver cannot use: the point fails.
  void FailPoint(const std::string& text);
  // Sends the row of the setting's kind for value, place filling the
  // command's "{}"s before the value's; the option or value sent.
  double SendKindRow(int16_t kind, double value,
                     std::initializer_list<std::string_view> place = {});

  uint8_t mode_ = kModeSingle;
  int32_t triggerSource_ = kExternal;
  uint32_t samples_ = 0;
  std::vector<double> data_;
};

// Only opened, its keys carried: a bus that does not open leaves the scope
// in communication error.
class SLeCroy94xx : public STextDevice {
public:
  SLeCroy94xx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
};
