#pragma once
// "FRAFLD": a homebuilt field controller that takes an 18-bit field code as
// three bytes (six code bits and a two-bit address each, bit order
// reversed) and reports the code back. Ramps, feedback and the field window
// come from the feedback set-up controller; this driver writes and reads the
// code, switches remote and local, and can degauss before a sweep.
//
// The code stands for a value in the A unit of the field table, both ways,
// so a write followed by a read gives the value back within one code step.
// A field is recorded only once its code was written.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "drivers/field/field_feedback_setup.h"
#include "framework/config_key_table.h"
#include "framework/text_instrument.h"

class SFraFLD : public STextDriver<SFieldFeedbackSetup> {
public:
  enum : int32_t { kDegauss = 8, kDegaussField = 9 };
  enum : uint32_t { kDegaussOff = 0, kDegaussRunOnly = 1, kDegaussRunAndTune = 2 };
  static constexpr int32_t kMaxCode = 0x3ffff;
  static constexpr double kDefaultCodeOffset = 800.0;
  // Codes per unit of the offset, and per A of the field.
  static constexpr double kOffsetScale = 163.83937501;
  static constexpr double kCodesPerUnit = 5505.003000336;
  static constexpr double kUnitsPerCode = 0.00018165294368394796;
  // Bytes of the exchanges.
  static constexpr uint8_t kLatch = 0xE0;
  static constexpr uint8_t kIdle = 0xC0;
  static constexpr uint8_t kReadRequest = 0xD0;

  SFraFLD(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SFraFLD() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  void PrepareSweep(int32_t index, int32_t count, const double* values, SCounterEvent* counter,
                    int32_t flag) override;
  // Stops the control thread, then lets the session go.
  void Close() override;
  // A field set whose code could not be written fails and Field keeps its value.
  void DoCommand(SInputCommand& command, bool discard) override;
  // Writes the code, then records the field; throws (logged, nothing
  // recorded) when there is no session or the write failed.
  void SetField(double value, uint8_t unit) override;
  // Valid only when all three bytes came.
  double ReadField(uint8_t unit, bool& valid) override;
  void ApplyControlMode(bool remote) override;
  void SetZeroField() override;

  // The code of a value in A (not limited) and the value a code stands for.
  static double CodeOf(double amperes, double offset);
  static double ValueOf(int32_t code, double offset);
  static uint8_t ReverseBits8(uint8_t b);
  static std::string EncodeCode(int32_t code);
  // The code of the three bytes read, high six bits first.
  static int32_t DecodeCode(uint8_t r0, uint8_t r1, uint8_t r2);

  double GetCodeOffset() const { return codeOffset_.load(); }

protected:
  // The field's range follows the code offset at the first opening.
  bool Opened(bool again) override;

private:
  static std::span<const SConfigKeyRow<SFraFLD>> KeyRows();
  // The piece written as it stands, then a pause; false when the write failed.
  bool WriteBytes(std::string_view what, std::string_view bytes, int32_t pauseMs);
  void SendRemote(bool remote);
  void SetCodeRange();

  std::atomic<double> codeOffset_{kDefaultCodeOffset};
  std::atomic<bool> writeFailed_{false};
  std::recursive_mutex hardwareMutex_;  // one exchange with the controller at a time
};
