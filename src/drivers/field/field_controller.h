#pragma once
// The base of every driver that sets the magnetic field, through a field
// controller or a magnet supply: units T, G and A with the field and rate
// conversion tables, the field-controller keys, the six shared properties,
// the control state that the feedback variants drive, the control thread,
// and the record that mirrors the controller into the field window.
//
// Threads: the device thread runs DoCommand, the server's dispatcher runs
// ApplyFormCommands, the control thread runs the steps. The controller lock
// guards the control-thread handle and the ramp parameters; it is never
// held across a wait for the control thread (a step may need it). Steps
// never overlap, also while one control thread replaces another. The key
// settings have a leaf lock of their own; the window record has its own.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "framework/config_key_table.h"
#include "framework/device.h"
#include "framework/field_form_options.h"

class SFieldThread;

class SFieldController : public SDevice {
public:
  using SFieldFormOptions = ::SFieldFormOptions;

  // Properties.
  enum : int32_t {
    kControl = 0,
    kAutoControl = 1,
    kField = 2,
    kFieldOffset = 3,
    kFieldAUX = 4,
    kSweepRate = 5,
    kFieldPropCount = 6,
  };
  // Units.
  enum : uint8_t { kUnitT = 0, kUnitG = 1, kUnitA = 2, kUnitCount = 3 };
  // Option word.
  static constexpr uint16_t kOptionPolarityManual = 0x01;
  static constexpr uint16_t kOptionPolarityAutomatic = 0x02;
  static constexpr uint16_t kOptionHeaterManual = 0x04;
  static constexpr uint16_t kOptionHeaterAutomatic = 0x08;
  static constexpr uint16_t kOptionReversed = 0x100;
  // AutoControl options.
  enum : uint32_t { kAutoManual = 0, kAutoRunOnly = 1, kAutoRunAndTune = 2 };
  // The smallest acceptable field error.
  static constexpr double kMinFieldError = 1e-6;
  static constexpr auto kForever = std::chrono::milliseconds::max();

  // The settings the keys give, copied as a whole.
  struct SSettings {
    uint8_t Unit = kUnitT;
    uint8_t AuxillaryFieldUnit = kUnitT;
    uint8_t DeviceUnit = kUnitT;
    uint8_t SweepRateUnit = kUnitT;
    double Current2Field = 1.0;          // device length unit per A
    double RampRateCurrent2Field = 1.0;  // device length unit per A, per second
    double CenterField = 0.0;            // device length unit
    double FieldError = kMinFieldError;  // in Unit
    double DeviceTC = 0.0;               // s
    double ControlInterval = 0.0;        // s
    int32_t RampDelay = 0;               // ms
    double MaxCurrent = 0.0;             // A
    double MaxVoltage = 0.0;             // V
    double P = 1.0, I = 0.0, D = 0.0;
    uint16_t Options = 0;
    int32_t ReverseSign = 1;
    double FieldSetTimeout = 0.0;  // s; 0: from the distance and the rate
  };
  // The shortest time-out of a wait for a field that the key leaves open.
  static constexpr double kMinFieldTimeout = 60.0;

  SFieldController(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  // Stops and joins the control thread. A class whose steps use its own
  // members stops it in its own destructor first.
  ~SFieldController() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void ApplyFormCommands(const SSerialBlock& item) override;
  void DoCommand(SInputCommand& command, bool discard) override;

  // Field table: value x scale + offset; span: scale only; rate table.
  virtual double ConvertField(uint8_t from, double value, uint8_t to) const;
  virtual double ConvertFieldSpan(uint8_t from, double value, uint8_t to) const;
  virtual double ConvertControlField(uint8_t from, double value, uint8_t to) const;
  // Records that the field is now value: the window's figure, Field (minus
  // the offset) and FieldAUX. Drivers write their hardware, then call this.
  virtual void SetField(double value, uint8_t unit);
  // Drivers read their hardware; the base returns 0 and leaves valid alone.
  virtual double ReadField(uint8_t unit, bool& valid);
  virtual void ApplyControlMode(bool remote);
  virtual int32_t GetPolarity(int32_t requested);
  // The base accepts the polarity: it becomes the polarity word.
  virtual bool ChangePolarity(int32_t& polarity);
  virtual void StopControl();
  virtual void GoToField(double value, uint8_t unit);
  virtual void MoveField(bool up);
  virtual void SetSweepRate(double value, uint8_t unit);
  virtual void SetMonitoring(bool on);
  virtual void SetZeroField();
  virtual std::string GetFormCaption();
  // One step of the control thread; false ends the thread.
  virtual bool ControlStep();

  void BuildFieldTable(double centre, double coefficient);
  void BuildRateTable(double coefficient);

  // Starts a control thread unless one runs and has not been told to end.
  void StartControlThread();
  // Tells the control thread to end; with wait, waits for it and frees it.
  void StopControlThread(bool wait);
  // Waits until the control thread has ended; false when the time ran out.
  // Never waits on the control thread itself.
  bool WaitForControlThread(std::chrono::milliseconds timeout = kForever);
  // A control thread exists and has not ended its loop.
  bool IsControlRunning() const;

  // Sends the record's marked items to the registered window (none: the
  // marks stay).
  void SendFormState();
  // -3005, -3003, -3002 and -3001 change the record and send it; any other
  // code is ignored.
  void SetFormStatus(int16_t code);
  int16_t GetFormStatus() const { return formStatus_.load(); }
  void UpdateFieldStatus();

  SSettings Settings() const;
  uint8_t GetUnit() const { return Settings().Unit; }
  SFieldFormOptions& FormOptions() { return form_; }
  int32_t GetPolarityWord() const { return polarity_.load(); }
  bool IsFieldValid() const { return fieldValid_.load(); }
  void SetFieldValid(bool valid) { fieldValid_.store(valid); }
  // The unit's one-letter name; "T" for any other value.
  static const char* UnitName(uint8_t unit);
  // "G" 1, "A" 2, any other text 0.
  static uint8_t ParseUnit(std::string_view text);

  // For the control thread: one step under the step lock, then the reading
  // status; the interval of the next wait (with its floor).
  bool RunControlStep();
  std::chrono::milliseconds ControlWaitInterval();
  // Called on the control thread before each wait (a seam for tests).
  virtual void OnControlWait(std::chrono::milliseconds /*interval*/) {}

  // The time-out of a wait for a field: the key's, else three times the
  // time the distance takes at the rate, at least kMinFieldTimeout.
  std::chrono::milliseconds FieldTimeout(double distance, double rate) const;
  // Ends the waits of a field set-up (a stop, a reset, an idle request, the
  // destructor): PauseOrStop returns early.
  void SignalStop();
  // Waits for the time; false when a stop was signalled after since (a
  // number from StopCount) or during the wait, or when done (checked at each
  // wake-up) holds.
  bool PauseOrStop(std::chrono::milliseconds time, uint64_t since,
                   const std::function<bool()>& done = {});
  // Wakes the waits of PauseOrStop to check their condition.
  void WakeWaiters();
  uint64_t StopCount() const { return stops_.load(); }

protected:
  using ControlGuard = std::unique_lock<std::recursive_mutex>;
  // The controller lock: the ramp parameters below. Never held while
  // starting, stopping or waiting for the control thread.
  [[nodiscard]] ControlGuard LockControl() const { return ControlGuard(controlMutex_); }
  // Whether the calling thread is this controller's control thread.
  bool OnControlThread() const;
  void SetPolarityWord(int32_t polarity) { polarity_.store(polarity); }
  // Stores a window status code without changing or sending the record.
  void SetFormStatusQuietly(int16_t code) { formStatus_.store(code); }
  // The control thread as it is now (none when there is none).
  std::shared_ptr<SFieldThread> ControlThreadHandle() const;
  void UpdateSettings(const std::function<void(SSettings&)>& change);
  // Called for every status code that changes the record (a seam for tests).
  virtual void OnFormStatus(int16_t /*code*/) {}
  void RefreshFormLimits();
  // The device length unit: G when DeviceUnit is G, else T.
  static const char* LengthUnit(uint8_t deviceUnit) { return deviceUnit == kUnitG ? "G" : "T"; }

  // Ramp parameters, under the controller lock.
  int32_t controlState_ = 0;
  double target_ = 0.0;
  double setPoint_ = 0.0;
  double step_ = 0.0;
  double tolerance_ = 0.0;
  // Below this current (A) the sweep variant counts the magnet at zero.
  double zeroCurrent_ = 0.001;

private:
  struct STable {
    std::array<std::array<double, kUnitCount>, kUnitCount> Scale{};
    std::array<std::array<double, kUnitCount>, kUnitCount> Offset{};
  };
  static STable MakeTable(double centre, double coefficient);
  // The keys, as rows, and what follows some of them.
  static std::span<const SConfigKeyRow<SFieldController, SSettings>> KeyRows();
  void AfterSweepRateUnit();
  void AfterControlInterval();
  void AfterPolarityControl();
  void AfterReversePolarity();
  void AfterSwitchControl();
  std::string ReadFormCaption(const std::string& text);
  std::string ReadPID(const std::string& text);
  std::string ReadFormRates(const std::string& text);
  void RebuildFieldTableHeld();
  void RebuildRateTableHeld();
  bool ReadCommandValue(const SSerialBlock& item, int32_t& value);
  bool ReadCommandValue(const SSerialBlock& item, double& value);
  void ApplyFormCommand(const SSerialBlock& item);

  mutable std::mutex settingsMutex_;  // a leaf lock: settings_ and both tables
  SSettings settings_;
  STable fieldTable_;
  STable rateTable_;
  SFieldFormOptions form_;
  std::atomic<int16_t> formStatus_{0};
  std::atomic<int32_t> polarity_{0};
  std::atomic<bool> fieldValid_{false};
  std::atomic<bool> floorLogged_{false};
  std::atomic<uint64_t> stops_{0};
  std::mutex stopMutex_;  // pairs with stopCv_ for PauseOrStop
  std::condition_variable stopCv_;
  std::mutex stepMutex_;  // one control step at a time, across thread replacements
  mutable std::recursive_mutex controlMutex_;  // the controller lock: thread_ and the ramp
  std::shared_ptr<SFieldThread> thread_;
};
