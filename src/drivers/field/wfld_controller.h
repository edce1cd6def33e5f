#pragma once
// "WFLD": the CIM-16 field controller. It opens no session: its field
// reading is a simulated current-controlled supply (each instance its own
// current and its own seedable noise), and its sweep and controller commands
// send nothing. The simulated supply ramps at SweepRate (when that is 0, the
// whole of MaxCurrent in kFullRampTime) to the current a set-up asks for, or
// while a move by hand lasts, and then holds it: each reading is the held
// current with a noise of at most a quarter of the dead zone, so a set field
// reads within its dead zone of what was asked. It is the test vehicle of the sweep controller:
// point by point or sweep operation, the field window, monitoring and the automatic set-up come
// from there. A tune or run waits until the source polarity has been chosen in the field window.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "drivers/field/field_feedback_sweep.h"

class SWFldController : public SFieldFeedbackSweep {
public:
  // Controller commands and run flags of the CIM-16.
  static constexpr int32_t kCommandStop = 10;
  static constexpr uint8_t kRunFlagsInitial = 0x10;
  static constexpr uint8_t kRunFlagsRunning = 0x03;
  // The simulated supply starts here (A).
  static constexpr double kInitialCurrent = 5.0;
  // The zero-current threshold of this supply (A).
  static constexpr double kZeroCurrent = 0.1;
  // Without a SweepRate the supply ramps the whole of MaxCurrent in this.
  static constexpr std::chrono::seconds kFullRampTime{10};
  using Clock = std::chrono::steady_clock;

  SWFldController(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SWFldController() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  // Waits (in 400 ms steps, up to the field time-out) for the polarity to be
  // chosen; throws "Polarity set-up failed." when idle is requested first or
  // the time runs out.
  void ChangeMode(int8_t state) override;
  void Trigger(SCounterEvent* counter) override;
  void LoadSettings(SIniFileEx* ini) override;
  void Close() override;
  double ReadField(uint8_t unit, bool& valid) override;
  void StopControl() override;
  void SetSweepDirection(bool up) override;

  void StopRun();
  // The controller-command hook; the CIM-16's wire protocol is not known, so
  // nothing is sent.
  void SendCommand(int32_t code, uint8_t runFlags);
  void SweepUp();
  void SweepDown();

  double GetDeadZone() const;
  uint32_t GetSeed() const { return seed_; }
  uint8_t GetRunFlags() const;
  // The simulated current (A), unsigned.
  double GetSimulatedCurrent() const;
  // Test seams: the share of readings that are valid (0.8 by default), the
  // simulated current (A), and the clock the supply ramps by.
  void SetValidShare(double share);
  void SetSimulatedCurrent(double amperes);
  void SetClock(std::function<Clock::time_point()> clock);

private:
  // 0..1 from the generator; with mutex_ held.
  double Random();
  // The ramp's rate (A/s).
  double RampRate() const;
  // Moves the simulated current on to now; with mutex_ held.
  void Advance();
  // The dead zone's share taken by the reading's noise and by the
  // approach's end; with mutex_ held.
  void ApplyDeadZone(double amperes);

  // The driver's lock: the simulated supply, the generator and the flags.
  mutable std::mutex mutex_;
  double current_ = kInitialCurrent;
  std::mt19937 random_;
  uint32_t seed_ = 0;
  double validShare_ = 0.8;
  uint8_t runFlags_ = kRunFlagsInitial;
  double deadZone_ = 0.0;  // A
  // The ramp: -1 down, +1 up (unsigned current), 0 holding; it stops at
  // rampEnd_ (A).
  int ramp_ = 0;
  double rampEnd_ = 0.0;
  double rampRate_ = 1.0;  // A/s
  std::function<Clock::time_point()> clock_;
  Clock::time_point moved_{};
};
