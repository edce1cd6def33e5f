#pragma once
// Acqiris PCI digitizers used as transient recorders: "DP2xx" (8-bit, two
// channels) and "DP3xx" (12-bit, one channel) on an SACQDIG session. The
// board records one memory segment per trigger in plain digitizer mode; the
// driver sums, averages, scales and delivers the segments of a point.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/digitizers/digital_scope.h"

class SACQDIG;

// How one channel's segments become traces.
struct SAcqReadPlan {
  int32_t Samples = 0;  // n
  int32_t Group = 1;    // G, requested waveforms
  int32_t Step = 1;
  int32_t Triggers = 0;  // T
  int32_t Stride = 1;    // group stride
  int32_t First = 0;     // s0
  int32_t Skipped = 0;   // k
  int32_t Summed = 1;    // m
  int32_t Divisor = 1;   // N
};
// The geometry of the returned array, as the library reported it.
struct SAcqReadGeometry {
  int64_t FirstPoint = 0;     // index of the first valid element
  int64_t SegmentStride = 0;  // elements from one segment to the next
  int64_t Points = 0;         // points per segment
  int64_t Elements = 0;       // elements the array holds
};

// The plan for samples, waveforms, triggers, the sweep block length and the
// Skip traces value.
SAcqReadPlan ComputeAcqReadout(uint32_t samples, uint32_t waveforms, uint32_t triggers,
                               int32_t blockLength, double skip);
// True when every element the plan sums lies inside the array and the
// points claimed per segment are no more than the array holds.
bool AcqReadFits(const SAcqReadPlan& plan, const SAcqReadGeometry& geometry);
// sum[j] = sum over i < m of data[pos + i * stride + j], j < n. The caller
// checked the bounds (AcqReadFits).
void SumAcqSegments(const int8_t* data, int64_t pos, int64_t stride, int32_t m, int32_t n,
                    double* sum);
void SumAcqSegments(const int16_t* data, int64_t pos, int64_t stride, int32_t m, int32_t n,
                    double* sum);

class SDP2xx : public SDigitalScope {
public:
  struct SModel {
    const char* Description;
    uint32_t Channels;
    int32_t ElementBytes;
    std::vector<const char*> ScaleNames;
    std::vector<double> FullScales;
    int32_t ScaleDefault;
    std::vector<int32_t> Couplings;
    std::vector<int32_t> Bandwidths;
    double SamplingMin, SamplingStep, SamplingMinStep;
    int32_t SamplingDigits;
    double SamplingValue;
    double DelayStep, DelayMinStep;
    int32_t DelayDigits;
    int32_t TriggerSources;  // options mapped: External, Channel A[, Channel B]
    bool AcForcesScale;      // AC 50 Ohm holds the board at 1.75 V
    bool SkipTraces = true;  // has the "Skip traces" property
  };
  static constexpr int32_t kExtraLevel2 = 0;
  static constexpr int32_t kExtraSkip = 1;
  static constexpr double kAcFullScale = 1.75;

  SDP2xx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SDP2xx() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void LoadSettings(SIniFileEx* ini) override;
  void Close() override;
  void BuildProperties(uint32_t count) override;
  void InitProperty(SDeviceProp* prop, int16_t kind, int32_t channel) override;
  void StopAcquisition() override;
  void ForceTrigger() override;
  void ConfigureAcquisition(const SChannelList& channels, const uint32_t requested[4]) override;
  void StartAcquisition() override;
  int32_t CheckAcquisition(int32_t waitMs) override;
  void ReadData(const SChannelList& channels) override;
  double SetScale(int32_t channel, double value) override;
  double SetOffset(int32_t channel, double value) override;
  double SetCoupling(int32_t channel, double value) override;
  double SetBandwidth(int32_t channel, double value) override;
  double SetSampling(double value) override;
  double SetDelay(double value) override;
  double SetTrigger(double value) override;
  double SetTriggerCoupling(double value) override;
  double SetTriggerSlope(double value) override;
  double SetTriggerLevel(double value) override;
  double SetExtraProperty(int32_t index, double value) override;
  void ReadSingleValue(int32_t channel, int32_t property) override;
  double GetScale(int32_t channel) override;
  double GetCoupling(int32_t channel) override;
  double GetDelay() override;
  double GetTrigger() override;
  double GetTriggerCoupling() override;
  double GetTriggerSlope() override;
  double GetTriggerLevel() override;

  int32_t FullScaleToIndex(double fullScale) const;
  double IndexToFullScale(double index) const;
  // Product of the sizes of the leading dimensions that repeat once.
  int32_t SweepBlockLength(int32_t property) const;
  const SAcqReadPlan& GetReadPlan() const { return plan_; }
  SACQDIG* GetSession() const { return session_; }

protected:
  // The DP2xx board, which the AP2xx averager shares but for its name and
  // its "Skip traces" property.
  static const SModel& DP2xxModel();
  SDP2xx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry, const SModel& model);
  // Opens the session and copies its keys; true when it is open.
  bool OpenSessionAndKeys(SIniFileEx* ini);
  // Sets the first Scale properties from the boards' full scales.
  void ReadScales();

  double Value(int16_t kind, int32_t channel) const;
  int32_t SelectedSlot() const;
  double ApplyTrigger(int32_t field, double value);
  template <typename T>
  void ReadChannel(const SScopeChannel& channel, double sampling);

  const SModel& model_;
  SACQDIG* session_ = nullptr;
  std::vector<double> buffer_;  // one trace's sums; sized at configuration
  std::vector<int32_t> ints_;   // the same as int32 for integer data
  SAcqReadPlan plan_;
};

class SDP3xx : public SDP2xx {
public:
  SDP3xx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
};
