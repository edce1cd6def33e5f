#pragma once
// The DG2020A data generator as a pulse programmer ("TEKDG20xx"), over GPIB
// ("EMVISA"). At open it finds its pods (12 channels each) and makes one
// output per channel; each shot's edges become the sequence model
// (tek_sequence.h), which SendProgram2Device writes to the instrument as
// block directory, sub-sequence and sequence definitions and block patterns
// before it starts the instrument.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/pulse/tek_sequence.h"
#include "framework/text_instrument.h"

class STektronixDG20xx : public STextDevice {
public:
  using STekSequence = ::STekSequence;
  static constexpr int32_t kPods = 3;
  static constexpr int32_t kChannelsPerPod = 12;
  static constexpr int32_t kMaxChannels = kPods * kChannelsPerPod;
  // The highest data bit a pattern word carries.
  static constexpr int32_t kMaxDataBit = 35;
  static constexpr double kMinTimebase = 5e-9;
  static constexpr double kMaxTimebase = 0.1;
  // Most words of one pattern command.
  static constexpr int64_t kWordsPerChunk = 16384;
  static constexpr int32_t kBytesPerWord = 5;
  enum : int32_t { kTrigger = 0, kCycles = 1, kDisplay = 2 };
  enum : uint8_t { kPodNone = 0, kPodTTL = 1, kPodVAR = 2 };

  struct SChannel {
    int32_t DataBit = -1;  // from the "AssignPod" keys
    uint8_t PodType = kPodNone;
    int32_t Pod = -1;
  };

  STektronixDG20xx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~STektronixDG20xx() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void ChangeMode(int8_t state) override;
  void ResetToIdle() override;
  void SelectSequence(int32_t index, bool newProgram) override;
  void SetOutputPolarity(int32_t output, int32_t action, int32_t which) override;
  int32_t AddPulseEdge(int32_t owner, int32_t output, long double time, uint8_t kind) override;
  void SetLoopDimensions(const SAcquisitionSlice& record) override;
  // The begin- and end-of-run sequences wait for the shot's transfer.
  void SendProgram(SCounterEvent* counter, bool send) override;
  // Forgets the pods found before; Opened finds them again.
  void LoadSettings(SIniFileEx* ini) override;
  void DoCommand(SInputCommand& command, bool discard) override;

  void SetTimebase(double seconds);
  void AssignChannel(int32_t dataBit, int32_t pod, int32_t channel);
  void SetUpdateMode(bool manual);
  void SetRunMode(int32_t mode);
  void EnableDisplay(bool on);
  void SoftwareTrigger();
  // The 5-byte words of a block, most significant byte first.
  static std::vector<uint8_t> EncodeWords(const std::vector<uint32_t>& words);

  double GetTimebase() const { return timebase_; }
  uint32_t GetChannelCount() const { return channelCount_; }
  const STekSequence& Sequence() const { return *sequence_; }
  const std::string& GetIdentification() const { return identification_; }

protected:
  // After an identity that names a DG20xx (asked first by the opening), the
  // opening steps; at loading the pods are found and the outputs made,
  // at a reopen the pods found before stay (other pods would take a
  // reload). Then the channels are set up.
  bool Opened(bool again) override;

private:
  void LogError(const char* text);
  void FindPods();
  // The opening's command steps; false (logged) at the first that failed.
  bool RunOpeningSteps();
  // The channels' data bits and the clock to the instrument, then the final
  // clear; false (logged) when the clear failed.
  bool SetUpChannels();
  // Loop level and the pass counts of levels 1 and 2 of the stored record.
  void LoopCounts(int32_t& level, int32_t& c1, int32_t& c2) const;
  void TransferProgram();
  bool DefineBlocks(int64_t end);
  bool DefineSubSequences();
  bool DefineSequence();
  // False when a chunk failed; every chunk is still sent.
  bool SendBlockPattern(const STekBlock& block, std::size_t firstSegment, std::size_t lastSegment);

  std::string identification_;
  std::unique_ptr<STekSequence> sequence_;
  bool podPresent_[kPods] = {false, false, false};
  SChannel channels_[kMaxChannels];
  uint32_t channelCount_ = 0;
  uint32_t currentPattern_ = 0;
  uint32_t initialPattern_ = 0;
  uint32_t fillPattern_ = 0;
  int32_t lastTick_ = 0;
  bool programming_ = false;  // the new-program flag of the latest selection
  double timebase_ = kMaxTimebase;
  std::string outputConfiguration_;
};
