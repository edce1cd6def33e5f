#pragma once
// The Tektronix TDS520A oscilloscope ("TDS520A") over a text session of
// type NIVISA, EMVISA or COMMON. A plain device that answers the digital
// scope's command codes: configure (-2002), force trigger (-2001), stop
// (-2000), arm and get data. Per point it reads one curve per bound channel
// in one "CURV?" reply (a definite-length block per channel), scales it to
// volts and streams it into the channel's data property.
//
// Every command runs on the device thread; its waits end early on a stop
// (Close) or when the device is asked to go idle.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/config_key_table.h"
#include "framework/device.h"
#include "framework/text_instrument.h"
#include "framework/text_link.h"

// The waveform preamble the driver reads ("WFMPRE:CHn:YOFF?;YMULT?;XINCR?;PT_OFF?").
struct STDS520APreamble {
  float YOff = 0.0f;
  float YMult = 1.0f;
  float XIncr = 0.0f;
  int32_t PtOff = 0;
};

// Scans "%e;%e;%e;%d" into the preamble; fields from the first one that does
// not scan keep their values. Returns the number of fields scanned.
int ParseTDS520APreamble(std::string_view reply, STDS520APreamble& preamble);
// One "%e" (leading blanks skipped); false, value untouched, when it does not scan.
bool ParseTDS520AFloat(std::string_view reply, float& value);
// The curves of channels channels, one definite-length block each (blocks may
// be separated by ';', ',' or white space), samples values of width bytes
// (1 or 2, signed, least significant byte first) from each: value =
// (raw - yOff) * yMult. False, out cleared, when a block is missing or
// shorter than samples values.
bool DecodeTDS520ACurves(std::string_view reply, std::size_t channels, uint32_t samples,
                         uint32_t width, float yOff, float yMult,
                         std::vector<std::vector<double>>& out);

class STDS520A : public STextDevice {
public:
  static constexpr int32_t kChannels = 4;
  static constexpr int32_t kPropsPerChannel = 6;
  // General properties.
  enum : int32_t {
    kHorScale = 24,
    kDelay = 25,
    kTrigSource = 26,
    kTrigCoupling = 27,
    kTrigSlope = 28,
    kTrigLevel = 29,
    kTrigMode = 30,
    kTrigHoldOff = 31,
    kPropertyCount = 32,
  };
  // Settings of a channel (offset from 6c).
  enum : int32_t {
    kData = 0,
    kScale = 1,
    kOffset = 2,
    kCoupling = 3,
    kImpedance = 4,
    kBandwidth = 5
  };
  static constexpr int32_t kConfigureCommand = -2002;
  static constexpr int32_t kForceTriggerCommand = -2001;
  static constexpr int32_t kStopCommand = -2000;
  static constexpr uint32_t kMaxRecordLength = 15000;
  static constexpr int32_t kMaxAverages = 10000;
  static constexpr int32_t kArmPolls = 10;
  static constexpr int32_t kArmPollMs = 10;
  enum : int32_t { kModeSample = 0, kModeAverage = 3 };

  STDS520A(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~STDS520A() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void AllocateSequences(SCounterEvent* counter) override;
  // Opening disarms the scope ("ACQ:STATE STOP"), so that no acquisition
  // of an earlier process stays armed, and asks its identity: a scope that
  // does not answer, or whose bus does not open, stays in communication
  // error.
  void LoadSettings(SIniFileEx* ini) override;
  void Close() override;
  void DoCommand(SInputCommand& command, bool discard) override;
  // Wakes a waiting command when the device is asked to go idle.
  void SetState(int8_t state) override;

  const STDS520APreamble& GetPreamble() const { return preamble_; }
  uint32_t GetRecordLength() const { return recordLength_; }
  bool IsConfigured() const { return configured_; }
  // Record length the instrument takes for samples values.
  static uint32_t RoundRecordLength(uint32_t samples);

protected:
  // A reopened scope is configured again.
  bool Opened(bool again) override;

private:
  static std::span<const SConfigKeyRow<STDS520A>> KeyRows();
  // Waits ms milliseconds; false when a stop or an idle request ended it early.
  bool Pause(int64_t ms);
  bool Stopping() const;

  void Configure();
  // Sends the acquisition's set-up and keeps its figures.
  void SetUp(uint32_t samples, uint32_t averages);
  void ReadPreamble(int32_t channel);
  void ArmAcquisition();
  void GetData(SInputCommand& command);
  std::optional<int32_t> GetNumAcquired();
  // ceil(repetition time in ms + 0.5): one trigger's share of the waits.
  double TriggerBaseMs();

  // Figures of the last configuration (device thread).
  bool configured_ = false;
  uint32_t samples_ = 0;
  uint32_t averages_ = 1;
  uint32_t recordLength_ = 0;
  uint32_t width_ = 1;
  std::vector<int32_t> bound_;  // channel numbers 0..3 of the configuration
  std::vector<char> raw_;
  STDS520APreamble preamble_;
  bool rereadYMult_ = false;
  int32_t acqMode_ = kModeSample;

  // Figures of the bound channels, taken when the runner binds (it may bind
  // anew while the device thread configures).
  struct SPending {
    uint32_t Samples = 1;
    uint32_t Averages = 1;
    int64_t Traces = 1;
    int32_t Width1 = 1;
    std::vector<int32_t> Bound;
  };
  std::mutex pendingMutex_;  // guards pending_
  SPending pending_;

  std::mutex waitMutex_;  // guards stop_; waits of the device thread sleep on wake_
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
};
