#pragma once
// "NI60xx": a National Instruments PCI basic or E-series multifunction board
// on a legacy NI-DAQ session, used as a boxcar-style point detector. Per
// point the bound analog inputs are scanned once per trigger and delivered
// as the mean over the triggers, the last reading of each trigger group, or
// every reading. The board's analog outputs and digital ports are
// properties too; all properties are built when the board is opened.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drivers/digitizers/trigger_groups.h"
#include "framework/device.h"

class SNIDAQ;

class SNI6013 : public SDevice {
public:
  // Trigger modes.
  static constexpr int32_t kTrigNormal = trigger_groups::kNormal;
  static constexpr int32_t kTrigLastPoint = trigger_groups::kLastPoint;
  static constexpr int32_t kTrigEndOfRun = trigger_groups::kEndOfRun;
  // Own command codes.
  static constexpr int32_t kConfigureCommand = -2001;
  static constexpr int32_t kFirstInput = 5;  // property index of In0

  SNI6013(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SNI6013() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void ChangeMode(int8_t state) override;
  void SetReadValue(int32_t index, SCounterEvent* counter, const SAcquisitionSlice& slice) override;
  void AllocateSequences(SCounterEvent* counter) override;
  void ResetToIdle() override;
  void LoadSettings(SIniFileEx* ini) override;
  void Close() override;
  void DoCommand(SInputCommand& command, bool discard) override;

  void SetupAcquire(int32_t scans, int32_t samples);
  void SendChannelBuffer(int32_t input, uint32_t retrieved);

  SNIDAQ* GetSession() const { return session_; }
  int32_t GetBoxCarLine() const { return boxCarLine_; }
  int32_t GetAutoTriggerDelayMs() const { return autoTriggerMs_; }
  int32_t GetScanCount() const { return scanCount_; }
  int32_t GetTriggerMode() const { return trigMode_.load(); }

private:
  // The gain word of input a's "Gain" item: -1 (x0.5), 1, 10 or 100.
  int16_t GainWord(int32_t input) const;
  void Configure();
  void StartScan();
  void GetData(SInputCommand& command);
  void InputCommand(SInputCommand& command, int32_t input, bool gainProperty);

  SNIDAQ* session_ = nullptr;  // owned by the NI-DAQ module
  STriggerBindings bindings_;
  std::mutex bindMutex_;  // guards enabledInputs_ and clearInputs_
  // Inputs (index, gain word) the runner bound, applied to the session's
  // channels by the device thread before it sets up a scan.
  std::vector<std::pair<int32_t, int16_t>> enabledInputs_;
  bool clearInputs_ = false;
  int32_t inputs_ = 0, outputs_ = 0, ports_ = 0;  // N, M, P of the board; set at opening
  // Counted by the runner's thread while binding, read by the device thread.
  std::atomic<int32_t> boundCount_{0};
  std::atomic<int32_t> unboundCount_{0};
  std::atomic<int32_t> trigMode_{kTrigNormal};
  int32_t boxCarLine_ = -1;
  int32_t autoTriggerMs_ = 800;
  // On the device thread only.
  int32_t scanCount_ = 0;
  int64_t timeoutMs_ = 200;
  std::chrono::steady_clock::time_point armedAt_{};
};
