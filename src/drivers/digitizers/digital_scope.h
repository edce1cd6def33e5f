#pragma once
// The common base of the digitizers and oscilloscopes that share one
// property model: a data property per channel, four channel settings (one
// set per channel, or one set for all), six timebase and trigger settings,
// then the driver's own. The base turns the runner's data slices into one
// acquisition (samples, waveforms, segments, cycles), runs the arm / poll /
// read cycle on the device thread and routes property sets to the driver's
// setters with channel numbers already sorted out.
//
// Every command runs on the device thread; AllocateSequences runs on the
// runner's thread while no command of the device is pending.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/device.h"

class SDigitalScope : public SDevice {
public:
  // Property kinds.
  enum : int16_t {
    kKindData = 0,
    kKindScale = 1,
    kKindOffset = 2,
    kKindCoupling = 3,
    kKindBandwidth = 4,
    kKindSampling = 5,
    kKindDelay = 6,
    kKindTrigger = 7,
    kKindTriggerCoupling = 8,
    kKindTriggerSlope = 9,
    kKindTriggerLevel = 10,
    kKindExtra = 11,
  };
  // Driver command codes.
  static constexpr int32_t kConfigureCommand = -2002;
  static constexpr int32_t kForceTriggerCommand = -2001;
  static constexpr int32_t kStopCommand = -2000;
  static constexpr uint32_t kMaxChannels = 8;
  // CheckAcquisition results.
  static constexpr int32_t kAcquisitionReady = 1;
  static constexpr int32_t kAcquisitionRunning = 0;
  static constexpr int32_t kAcquisitionFailed = -1;
  static constexpr int32_t kPollWaitMs = 500;
  static constexpr uint32_t kMinTuneTimeoutMs = 200;
  // Indices of the device maxima and of the requested values.
  enum : int { kSamples = 0, kWaveforms = 1, kSegments = 2, kCycles = 3 };

  struct SScopeChannel {
    int32_t Channel = 0;   // 0 = first channel
    int32_t Property = 0;  // index of the channel's data property
    bool operator==(const SScopeChannel&) const = default;
  };
  using SChannelList = std::vector<SScopeChannel>;

  SDigitalScope(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SDigitalScope() override;

  // ChannelMode, Unit and AutoTriggerDelay; none for any other name.
  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  void AllocateSequences(SCounterEvent* counter) override;
  void DoCommand(SInputCommand& command, bool discard) override;

  // Builds the property set for count channels (at most 8). A driver's
  // override calls the base first, then adds its own properties (kind 11).
  virtual void BuildProperties(uint32_t count);
  // Records kind and channel of a property; drivers also set lists and ranges.
  virtual void InitProperty(SDeviceProp* prop, int16_t kind, int32_t channel);
  virtual void StopAcquisition();
  virtual void ForceTrigger();
  virtual void ConfigureAcquisition(const SChannelList& channels, const uint32_t requested[4]);
  virtual void StartAcquisition();
  // Waits at most waitMs: kAcquisitionReady, kAcquisitionRunning or
  // kAcquisitionFailed. Every driver says how its instrument ends.
  virtual int32_t CheckAcquisition(int32_t waitMs) = 0;
  virtual void ReadData(const SChannelList& channels);
  // The setters return the value the instrument took.
  virtual double SetScale(int32_t channel, double value);
  virtual double SetOffset(int32_t channel, double value);
  virtual double SetCoupling(int32_t channel, double value);
  virtual double SetBandwidth(int32_t channel, double value);
  virtual double SetSampling(double value);
  virtual double SetDelay(double value);
  virtual double SetTrigger(double value);
  virtual double SetTriggerCoupling(double value);
  virtual double SetTriggerSlope(double value);
  virtual double SetTriggerLevel(double value);
  // index counts from the first driver property.
  virtual double SetExtraProperty(int32_t index, double value);
  virtual void ReadSingleValue(int32_t channel, int32_t property);
  virtual double GetScale(int32_t channel);
  virtual double GetOffset(int32_t channel);
  virtual double GetCoupling(int32_t channel);
  virtual double GetBandwidth(int32_t channel);
  virtual double GetSampling();
  virtual double GetDelay();
  virtual double GetTrigger();
  virtual double GetTriggerCoupling();
  virtual double GetTriggerSlope();
  virtual double GetTriggerLevel();

  // Rebuilds through BuildProperties and gives every property that still
  // exists (same name) the value it had.
  void RebuildProperties(uint32_t count);
  // The kind of a property index and the channels it addresses.
  int16_t ClassifyProperty(int32_t index, std::vector<int32_t>& channels) const;
  void GetKindProperties(int16_t kind, std::vector<int32_t>& indices) const;
  // The first property of that kind and channel; -1 when there is none.
  using SDeviceImage::FindProperty;
  int32_t FindProperty(int16_t kind, int32_t channel) const;

  bool IsAllMode() const { return allMode_; }
  bool IsVolts() const { return volts_; }
  uint32_t GetChannelCount() const { return channelCount_; }
  uint32_t GetFirstDriverProperty() const { return firstDriverProp_; }
  uint32_t GetAutoTriggerDelay() const { return autoTriggerDelay_; }
  uint32_t GetTuneTimeout() const { return tuneTimeout_; }
  const uint32_t* GetRequested() const { return requested_; }
  // The channels of the next acquisition (a copy).
  SChannelList GetChannelList() const;
  static char ChannelLetter(int32_t channel);

  // What the runner bound to a data property, as the last configuration took it.
  struct SBoundShape {
    int32_t Sizes[SAcquisitionSlice::kDimensions] = {};
    int32_t Repeats[SAcquisitionSlice::kDimensions] = {};
    uint8_t DataType = SAcquisitionSlice::kDoubleData;
  };

protected:
  // None when the property was not bound at the last configuration (device thread).
  const SBoundShape* GetBoundShape(int32_t property) const;
  void SetDeviceMaxima(uint32_t samples, uint32_t waveforms, uint32_t segments, uint32_t cycles);
  void SetSessionOpen(bool open) { sessionOpen_ = open; }
  bool IsSessionOpen() const { return sessionOpen_; }

private:
  // What configure needs of a bound channel, taken when the runner binds:
  // the runner may bind anew while the device thread configures.
  struct SBoundChannel {
    SScopeChannel Channel;
    int64_t Traces = 1;
    int32_t Sizes[SAcquisitionSlice::kDimensions] = {};
    int32_t Repeats[SAcquisitionSlice::kDimensions] = {};
    uint8_t DataType = SAcquisitionSlice::kDoubleData;
  };
  struct SPropTag {
    int16_t Kind = kKindExtra;
    int32_t Channel = 0;
  };
  void Configure();
  void GetData(SInputCommand& command);
  void SetProperty(int32_t index, double value);
  SDeviceProp* AddScopeProperty(std::string_view name, std::string_view unit, int32_t access,
                                int16_t kind, int32_t channel);

  bool allMode_ = true;
  bool volts_ = false;
  uint32_t firstDriverProp_ = 0;
  uint32_t autoTriggerDelay_ = 800;  // ms
  uint32_t tuneTimeout_ = kMinTuneTimeoutMs;
  std::chrono::steady_clock::time_point tuneStart_{};
  uint32_t channelCount_ = 1;
  uint32_t maxima_[4] = {1000000, 1, 1, 1};
  bool sessionOpen_ = false;
  uint32_t requested_[4] = {1, 1, 1, 1};
  SChannelList channels_;  // of the configured acquisition; device thread
  std::vector<std::pair<int32_t, SBoundShape>> shapes_;  // by property; device thread
  mutable std::mutex pendingMutex_;  // guards pending_ (runner's thread to device thread)
  std::vector<SBoundChannel> pending_;
  std::vector<SPropTag> tags_;  // by property index
};
