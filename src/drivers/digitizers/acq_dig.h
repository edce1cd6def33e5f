#pragma once
// The session of one Acqiris digitizer on the "ACQIRIS" module: it reads
// the board's keys (model, resource, options, clock, front-panel
// connectors), opens and checks the board, caches the board data and the
// trigger and vertical settings, and gives the drivers one thin operation
// per library call, each storing the call's status and reporting a failure
// in one way. Used only by its driver's device thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/interface.h"

class SAcqirisInterface;
class SIniFileEx;

// The library's read request and data descriptor records, laid out as the
// vendor's AqReadParameters and AqDataDescriptor (64 bytes each; the tests
// hold them to the published offsets).
struct SAqReadParameters {
  int32_t DataType = 0;
  int32_t ReadMode = 0;
  int32_t FirstSegment = 0;
  int32_t NbrSegments = 0;
  int32_t FirstSampleInSeg = 0;
  int32_t NbrSamplesInSeg = 0;
  int32_t SegmentOffset = 0;
  int32_t DataArraySize = 0;
  int32_t SegDescArraySize = 0;
  int32_t Flags = 0;
  int32_t Reserved = 0;
  double Reserved2 = 0.0;
  double Reserved3 = 0.0;
};
struct SAqDataDescriptor {
  int32_t ReturnedSamplesPerSeg = 0;
  int32_t IndexFirstPoint = 0;
  double SampTime = 0.0;
  double VGain = 0.0;
  double VOffset = 0.0;
  int32_t ReturnedSegments = 0;
  int32_t NbrAvgWforms = 0;
  uint32_t ActualTriggersInAcqLo = 0;
  uint32_t ActualTriggersInAcqHi = 0;
  uint32_t ActualDataSize = 0;
  int32_t Reserved2 = 0;
  double Reserved3 = 0.0;
};

struct SAcqBoard {
  const char* Model;
  bool Supported;
  int32_t Bits;
  double MaxRate;  // samples/s
};
// Index 0-24, searched by model name.
extern const SAcqBoard AcqirisBoardTable[25];
extern const char* const AcqirisCouplingNames[5];
extern const char* const AcqirisBandwidthNames[6];
extern const char* const AcqirisFullScaleNames[9];
extern const char* const AcqirisModeNames[5];
extern const char* const AcqirisAvgParamNames[12];

class SACQDIG : public SInterfaceSession {
public:
  static constexpr int32_t kStatusTimeout = static_cast<int32_t>(0xBFFA4900u);
  static constexpr int32_t kStatusOverload = static_cast<int32_t>(0xBFFA4901u);
  static constexpr int32_t kStatusNotRunning = static_cast<int32_t>(0xBFFA48C6u);
  static constexpr int32_t kExternalPattern = static_cast<int32_t>(0x80000000u);
  enum : int32_t {
    kAvgNbrSamples = 3,
    kAvgNbrWaveforms = 4,
    kAvgStartDelay = 5,
    kAvgTrigResync = 9,
    kAvgNbrSegments = 10,
    kAvgNbrRoundRobins = 11,
  };
  enum : int32_t { kInfoTbSegmentPad = 9, kInfoTemperature = 10 };

  struct SAcqTrigger {
    int8_t Channel = 0;  // -1 first external input, -2 second, 1.. internal
    int8_t Coupling = 0;
    int8_t Slope = 0;
    double Level1 = 0.0;
    double Level2 = 0.0;
  };
  struct SAcqVertical {
    int32_t Channel = 0;  // 0-based
    double FullScale = 0.0;
    double Offset = 0.0;
    uint8_t Coupling = 0;
    uint8_t Bandwidth = 0;
  };

  SACQDIG(SAcqirisInterface* owner, int32_t number, std::string_view section, SIniFileEx* ini);
  ~SACQDIG() override;

  // Makes the module create these sessions (once per process).
  static void Install();

  bool IsOpen() const override;
  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value, std::string_view help,
                              bool apply) override;
  std::string GetInfoText() override;

  int32_t CheckStatus(int level, const std::string& label);
  int32_t ConfigMode(int32_t mode, int32_t modifier, int32_t flags);
  int32_t QueryMode(int32_t& mode, int32_t& modifier, int32_t& flags);
  int32_t ConfigTrigClass(int32_t cls, int32_t source, int32_t validate, int32_t hold,
                          double holdoff, double reserved);
  int32_t ConfigTrigSource(const SAcqTrigger& trigger);
  SAcqTrigger QueryTrigSource(int32_t channel);
  int32_t TriggerSlot(int32_t channel) const;
  // The cached record of a slot (an empty record past the cache).
  SAcqTrigger CachedTrigger(int32_t slot) const;
  int32_t ConfigChanCombination(int32_t converters, int32_t used);
  int32_t ConfigHoriz(double interval, double delay);
  int32_t ConfigVertical(SAcqVertical& vertical);
  SAcqVertical QueryVertical(int32_t channel);
  SAcqVertical CachedVertical(int32_t channel) const;
  // Throws when the board grants other figures.
  int32_t ConfigMemory(int32_t samples, int32_t segments);
  int32_t QueryMemory(int32_t& samples, int32_t& segments);
  int32_t StartAquisition();
  int32_t StopAquisition();
  int32_t WaitForAcquisition(int32_t ms);
  bool IsAcquisitionDone();
  int32_t ForceTrig();
  int32_t QueryInstrInfo(bool force);
  int32_t QuerySettings(bool force);
  int32_t QueryInstrumentInfo(int32_t code);
  // The data array of the read (bytes), none after a failed read. The
  // descriptor and read parameters of the read stay in the session.
  const std::vector<char>* ReadData(int32_t channel, int32_t dataType);
  int32_t ConfigAvgConfig(int32_t parameter, int32_t value);
  int32_t PrepareAverage();
  const std::vector<char>* ReadDataAver(int32_t channel);
  void SetReadOffset(int32_t count) { readOffset_ = count; }
  int32_t GetReadOffset() const { return readOffset_; }
  void SetAvgGrid(int32_t samples) { avgGrid_ = samples > 0 ? samples : 1; }
  int32_t GetTriggerChannel() const { return lastTrigChannel_; }
  bool IsStatusOk() const { return status_ == 0; }
  int32_t GetStatus() const { return status_; }
  int32_t ConfigConn(int32_t connector, int32_t signal, int32_t q1, double q2);
  int32_t Close();
  int32_t GetVersion(int32_t item, int32_t& version);
  std::string GetErrorText();
  std::string DescribeReadParameters() const;

  const SAqReadParameters& GetReadParameters() const { return readPar_; }
  const SAqDataDescriptor& GetDataDescriptor() const { return dataDesc_; }
  bool IsSimulation() const { return simulation_; }
  int32_t GetBoardIndex() const { return boardIndex_; }
  double GetSamplingInterval() const { return interval_; }
  double GetDelay() const { return delay_; }
  int32_t GetMode() const { return mode_; }
  int32_t GetChannelCount() const { return channelCount_; }
  uint8_t GetClockType() const { return clockType_; }
  int32_t GetMemorySamples() const { return samples_; }
  int32_t GetMemorySegments() const { return segments_; }

private:
  struct SEntries;
  void OpenBoard(std::string_view resource);
  void RefuseBoard();
  void PrepareRead(int32_t dataType);

  const SEntries* fn_;
  bool opened_ = false;
  int32_t status_ = 0;
  uint32_t instrumentId_ = 0;
  std::string errorText_;
  std::string options_ = "cal=0";
  bool infoCached_ = false;
  char modelName_[35] = {};
  int32_t serial_ = 0, bus_ = 0, slot_ = 0;
  int32_t info_[10] = {};  // codes 0-6 and 9 of QueryInstrumentInfo
  int32_t channelCount_ = 0;
  int32_t convertersPerChannel_ = 0, usedChannels_ = 0;
  bool settingsCached_ = false;
  int32_t lastTrigSlot_ = -1;
  int8_t lastTrigChannel_ = 0;
  std::vector<SAcqTrigger> triggers_;
  std::vector<SAcqVertical> verticals_;
  double delay_ = 0.0, interval_ = 0.0;
  uint8_t clockType_ = 0;
  int32_t converters_ = 1;
  int32_t mode_ = 0;
  int32_t segments_ = 0, samples_ = 0;
  bool readPrepared_ = false;
  int32_t readPad_ = 0;
  SAqReadParameters readPar_;
  SAqDataDescriptor dataDesc_;
  std::vector<char> segDesc_;
  std::vector<char> avgSegDesc_;
  bool simulation_ = false;
  int8_t boardIndex_ = -1;
  int32_t readOffset_ = 0;
  int32_t avgGrid_ = 16;
  std::vector<char> data_;
};
