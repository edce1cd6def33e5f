#pragma once
// "NIDAQmxDev": an NI-DAQmx task as a device; every channel of the task is a
// property. Inputs are point detectors: per point the task acquires a
// finite number of samples per channel, one per trigger, delivered as the
// sum over the triggers, the last reading of each trigger group, or every
// reading. Analog outputs are written at once, or, in a run, together when
// the runner sends the program, followed by a settling wait.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/digitizers/trigger_groups.h"
#include "framework/device.h"

class SNIDAQmx;

class SNIDAQmxDevice : public SDevice {
public:
  static constexpr int32_t kTrigNormal = trigger_groups::kNormal;
  static constexpr int32_t kTrigLastPoint = trigger_groups::kLastPoint;
  static constexpr int32_t kTrigEndOfRun = trigger_groups::kEndOfRun;
  static constexpr int32_t kConfigureCommand = -2002;
  static constexpr int32_t kFirstChannel = 2;  // property index of task channel 0
  static constexpr std::size_t kMaxOutputs = 256;
  // Waits the settling time; the default ends early on a stop request.
  using SettleWaiter = std::function<void(std::chrono::milliseconds)>;

  SNIDAQmxDevice(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SNIDAQmxDevice() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void ChangeMode(int8_t state) override;
  void SetReadValue(int32_t index, SCounterEvent* counter, const SAcquisitionSlice& slice) override;
  void AllocateSequences(SCounterEvent* counter) override;
  void ResetToIdle() override;
  void LoadSettings(SIniFileEx* ini) override;
  void Close() override;
  void MarkDeleting() override;
  void DoCommand(SInputCommand& command, bool discard) override;

  void SetupAcquire(int32_t samples, int32_t traces);
  // Delivers the first `count` samples of block to the property.
  void SendChannelBuffer(int32_t property, const double* block, int64_t count);

  void SetSettleWaiter(SettleWaiter waiter) { settleWaiter_ = std::move(waiter); }
  int32_t GetAutoTriggerDelayMs() const { return autoTriggerMs_; }
  double GetTimeout() const { return timeout_; }
  int32_t GetScanCount() const { return scanCount_; }

private:
  void Configure();
  void GetData(double sequenceSeconds);
  void WritePendingOutputs(bool discard);
  void ChannelCommand(SInputCommand& command, int32_t channel, bool discard);
  // Writes the output table; false when the library refused it.
  bool WriteOutputs();
  void DefaultSettleWait(std::chrono::milliseconds time);

  SNIDAQmx* session_ = nullptr;  // owned by the NI-DAQmx module
  STriggerBindings bindings_;
  std::atomic<int32_t> trigMode_{kTrigNormal};
  int32_t autoTriggerMs_ = 800;
  double timeout_ = 10.0;  // s, added to the sequence length of a read
  // On the device thread only.
  int32_t scanCount_ = 0;
  std::vector<int32_t> bound_;
  std::mutex outputMutex_;  // guards outputs_ and pending_: DoCommand may run on two threads
  std::array<double, kMaxOutputs> outputs_{};
  bool pending_ = false;
  int32_t outputCount_ = 0;
  SettleWaiter settleWaiter_;
  std::mutex settleMutex_;  // with settleWake_: ends a settling wait on a stop request
  std::condition_variable settleWake_;
};
