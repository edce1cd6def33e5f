#pragma once
// The Bruker ER023M signal channel ("ER023M") over NI-VISA: lock-in
// detection settings as two-letter commands, and the digitised signal read
// with "SM" into the readable property Out. Every value sent is the value
// the property then shows.
//
// Commands run on the device thread; opening and keys on the thread that
// loads the configuration.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/text_instrument.h"

// The number after the two letters of a reply to a query ("NB3" to "NB": 3),
// read as atol does; none for a reply shorter than 2 characters or one that
// does not begin with the letters.
std::optional<int32_t> ParseER023MNumber(std::string_view reply, std::string_view letters);
// The first bytes bytes (at most 4) of an "SM" reply as an unsigned
// little-endian number; bytes missing from a short reply count as 0.
uint32_t DecodeER023MSignal(std::string_view reply, int32_t bytes);

class SER023M : public STextDevice {
public:
  enum : int32_t {
    kOut = 0,
    kConvTime = 1,
    kHarmonic = 2,
    kModulation = 3,
    kModFreq = 4,
    kOffset = 5,
    kPhase = 6,
    kRsvGain = 7,
    kTimeConst = 8,
  };
  static constexpr int32_t kReadScanCount = -1;
  static constexpr int32_t kCalibrate = -2;
  static constexpr int32_t kDefaultDataBytes = 2;
  static constexpr int32_t kModFrequencies = 7;

  struct SCalibration {
    double Amplitude[2] = {0, 0};  // per harmonic
    double Phase[2] = {0, 0};
  };

  SER023M(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SER023M() override;

  void DoCommand(SInputCommand& command, bool discard) override;

  // Each sends the value the property will show; false (property kept, a
  // device failure) when the write failed.
  bool SetConversionTime(double v);
  bool SetHarmonic(double v);
  bool SetModulation(double v);
  bool SetModulationFrequency(double v);
  bool SetOffset(double v);
  bool SetPhase(double v);
  bool SetReceiverGain(double v);
  bool SetTimeConstant(double v);
  // -1 without a session or for a reply that is not the query's (a device failure).
  int32_t QueryNumber(const char* letters);

  int32_t GetDataBytes() const { return dataBytes_; }
  // The calibration has no source of its table yet; it refuses while empty.
  bool CalibrationFilled() const;

private:
  bool Store(int32_t index, const std::string& command, double shown);
  void ReadSignal();
  void ReadScanCount();
  void Calibrate();

  int32_t dataBytes_ = kDefaultDataBytes;
  SCalibration calibration_[kModFrequencies];
};
