#pragma once
// The field controller for magnet supplies that ramp their current
// themselves: the driver can only start a sweep up or down and read the
// current back. A requested field becomes a target current; the automatic
// set-up thread brings the current to zero first when the target lies on
// the other side of it, then lets the supply sweep while the control thread
// watches the current, and stops it close to the target. Between set-ups
// the control thread may keep reading the field (monitoring).
//
// Every wait of a set-up has a time-out (key FieldSetTimeout, else from the
// distance and the rate, at least 60 s) and ends on a stop, a reset, an idle
// request or the destructor within one control interval.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "drivers/field/field_controller.h"

class SFieldFeedbackSweep;

// Runs one set-up (mode 1 set the field, 2 bring the current to zero).
class SAutoSetThread {
public:
  enum : uint8_t { kModeFinished = 0, kModeSetField = 1, kModeZero = 2 };

  SAutoSetThread(SFieldFeedbackSweep& controller, uint8_t mode);
  // Asks the body to end and joins it.
  ~SAutoSetThread();
  SAutoSetThread(const SAutoSetThread&) = delete;
  SAutoSetThread& operator=(const SAutoSetThread&) = delete;

  void Terminate() { thread_.request_stop(); }
  // Waits until the body has returned; false when the time ran out.
  bool WaitFinished(std::chrono::milliseconds timeout);
  uint8_t GetMode() const { return mode_.load(); }

  // The body; the controller runs it in the thread.
  void Execute(std::stop_token stop);

private:
  SFieldFeedbackSweep& controller_;
  std::atomic<uint8_t> mode_;
  std::mutex mutex_;  // guards finished_
  std::condition_variable finishedCv_;
  bool finished_ = false;
  std::jthread thread_;
};

class SFieldFeedbackSweep : public SFieldController {
public:
  enum : int32_t { kSweep = 6, kMonitoring = 7 };
  // Control states.
  enum : int32_t { kStateMonitor = 0, kStateApproach = 1, kStateToZero = 2 };
  // Monitoring options.
  enum : uint32_t {
    kMonitorAlways = 0,
    kMonitorIdleAndTune = 1,
    kMonitorIdleOnly = 2,
    kMonitorNever = 3
  };
  // The approach ends this close to the target current (A), unless the
  // driver knows its supply better (approachTolerance_).
  static constexpr double kApproachTolerance = 0.1;
  // Mode 2 counts a current below this (A) as zero already.
  static constexpr double kZeroAlready = 0.1;

  SFieldFeedbackSweep(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SFieldFeedbackSweep() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  void SetState(int8_t state) override;
  void ResetToIdle() override;
  void ApplyFormCommands(const SSerialBlock& item) override;
  void QueueRead(int32_t index, SCounterEvent* counter, int32_t action) override;
  void DoCommand(SInputCommand& command, bool discard) override;
  void GoToField(double value, uint8_t unit) override;
  void MoveField(bool up) override;
  void SetMonitoring(bool on) override;
  void SetZeroField() override;
  bool ControlStep() override;

  // Starts a set-up to value (in unit); with wait (run mode) returns once it
  // has ended, failing with its error when it did not reach the field.
  virtual void StartFieldSweep(double value, uint8_t unit, bool wait);
  // -1: no heater.
  virtual int32_t SwitchHeater(bool on);
  virtual bool ReadOutput(double& value, uint8_t unit);
  virtual int32_t SupplyStatus();
  // Drivers start the supply ramping up (true) or down.
  virtual void SetSweepDirection(bool up);

  void StartAutoSet(uint8_t mode);
  void StopAutoSet();
  // Ends a set-up under way and the control thread and waits for both: a
  // driver does this before its session goes.
  void StopSweepWork();
  // Whether an auto-set thread exists and has not finished.
  bool IsAutoSetRunning();
  // Waits for the auto-set thread to end; false when the time ran out.
  bool WaitForAutoSet(std::chrono::milliseconds timeout);
  void ResumeMonitoring();
  // -v when the polarity word times the reverse sign is negative.
  double PolaritySign(double v) const;
  int32_t GetControlState() const;
  // The failure of the last set-up (empty when it reached its field).
  std::string TakeAutoSetFailure();

protected:
  friend class SAutoSetThread;
  // The bodies of the two modes; they return early on a stop.
  void RunSetField(const std::stop_token& stop);
  void RunToZero(const std::stop_token& stop);
  // The supply's field read and shown, when it reads (a supply just opened).
  void ShowFieldRead();
  // Where the set-up under way ramps the current to (A, unsigned); NaN for a
  // move by hand. A supply that ramps to a set point of its own takes it.
  double RampGoal() const;
  void SetRampGoal(double amperes);

  // Under the controller lock: the approach's end (A) and the ramp's goal.
  double approachTolerance_ = kApproachTolerance;
  double rampGoal_ = std::numeric_limits<double>::quiet_NaN();

private:
  // Reads until a valid reading, pausing one interval between reads; false
  // on a stop or at the time-out (logged).
  bool ReadValidCurrent(const std::stop_token& stop, double& reading);
  // Runs the control thread in state until it ends; false on a stop or at the
  // time-out (logged, control stopped).
  bool RunControl(const std::stop_token& stop, int32_t state, std::chrono::milliseconds timeout,
                  const std::string& what);
  void NoteFailure(const std::string& text);
  std::chrono::milliseconds SliceInterval();

  std::mutex autoSetMutex_;  // the auto-set lock: autoSet_
  std::shared_ptr<SAutoSetThread> autoSet_;
  std::mutex failureMutex_;  // guards failure_
  std::string failure_;
};
