#pragma once
// The field controller for instruments that take a field set point: a
// requested field is reached by ramping the set point one control interval
// at a time at the charge rate, or by reading the field back and correcting
// the set point (proportional-integral, limited to one interval's worth of
// the largest rate). Drivers write their hardware in SetField and, for the
// feedback method, read it in ReadField.
#include <array>
#include <cstdint>

#include "drivers/field/field_controller.h"

class SFieldFeedbackSetup : public SFieldController {
public:
  enum : int32_t { kMethod = 6, kFieldSetDelay = 7 };
  enum : uint8_t { kMethodNoFeedback = 0, kMethodPID = 1 };
  // Control states.
  enum : int32_t { kStateRamp = 0, kStateFeedback = 1 };
  // Modes of ComputeCorrection.
  enum : int32_t { kCorrectionStep = 0, kCorrectionReset = 1 };

  SFieldFeedbackSetup(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SFieldFeedbackSetup() override;

  void SetState(int8_t state) override;
  void ResetToIdle() override;
  void DoCommand(SInputCommand& command, bool discard) override;
  void StopControl() override;
  void GoToField(double value, uint8_t unit) override;
  void MoveField(bool up) override;
  void SetSweepRate(double value, uint8_t unit) override;
  bool ControlStep() override;

  // Brings the field to value (in unit), clamped to the Field limits. With
  // wait (run mode) it returns once the field is there and FieldSetDelay has
  // passed; a field that is not there within the time-out fails with an
  // error naming the target; a stop ends the wait early.
  void SetFieldTarget(double value, uint8_t unit, bool wait);
  // Mode 1 resets the history to e and returns e; mode 0 adds e and returns
  // the limited correction; other modes return e.
  double ComputeCorrection(double error, int32_t mode);

  uint8_t GetMethod() const { return method_.load(); }

private:
  // The correction history of this controller: (error, time stamp in ms), newest first.
  struct SHistoryEntry {
    double Value = 0.0;
    uint32_t Stamp = 0;
  };
  static uint32_t NowMs();

  std::atomic<uint8_t> method_{kMethodNoFeedback};
  std::array<SHistoryEntry, 5> history_{};  // under the controller lock
};
