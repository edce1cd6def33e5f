#pragma once
// The Chase AWG1000-12-DOUTS board as a software-triggered pulse programmer
// ("CHAWGDOUTS"): the twelve low bits of each 16-bit sample drive the
// outputs Ch0..Ch11. Each sequence is kept as a run-length list of output
// words; a load turns all lists into segments that are multiples of 64
// samples, long stretches into a repeated 64×k block, and uploads
// begin-of-run + R × point part + end-of-run records in one call.
//
// Edges arrive on the runner's thread and the load runs on the device
// thread; the runner waits for the load before it builds again, so the
// lists need no lock.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/device.h"
#include "interfaces/chase_awg.h"

class SChaseAWGDOUTS : public SDevice {
public:
  struct SEvent {
    int32_t Outputs = 0;  // the output word held
    int32_t Samples = 0;  // for how many samples
    bool operator==(const SEvent&) const = default;
  };
  using SEventList = std::vector<SEvent>;
  using SSegments = std::vector<SCHAWG::AWGSegmentClass>;

  enum : int32_t { kClock = 0, kTrigger = 1, kTriggerEdge = 2 };
  static constexpr int32_t kOutputs = 12;
  static constexpr int32_t kSegmentGrid = 64;
  static constexpr int32_t kBeginOfRun = -2;
  static constexpr int32_t kEndOfRun = -1;

  SChaseAWGDOUTS(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SChaseAWGDOUTS() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void ChangeMode(int8_t state) override;
  void SelectSequence(int32_t index, bool newProgram) override;
  void SetOutputPolarity(int32_t output, int32_t action, int32_t which) override;
  int32_t AddPulseEdge(int32_t owner, int32_t output, long double time, uint8_t kind) override;
  void Trigger(SCounterEvent* counter) override;
  void LoadSettings(SIniFileEx* ini) override;
  void Close() override;
  void DoCommand(SInputCommand& command, bool discard) override;

  // Adds an event's samples at the end of segments (which is not empty).
  static void AppendEvent(SSegments& segments, const SEvent& event);
  // Fills a segment with word to 64 samples or the next multiple of 64.
  static void PadSegment(SCHAWG::AWGSegmentClass& segment, int32_t word);
  // The segment table as the log shows it.
  static std::string SegmentTable(const std::vector<SCHAWG::AWGSegment>& records);

  // Builds Segments and the upload records for R repetitions of the point
  // part; throws with the message when the records cannot be played.
  std::vector<SCHAWG::AWGSegment> BuildUpload(int32_t repetitions);

  double GetClockFrequency() const { return clockFrequency_; }
  const SEventList& BeginOfRunEvents() const { return beginOfRun_; }
  const SEventList& EndOfRunEvents() const { return endOfRun_; }
  const std::vector<SEventList>& PointEvents() const { return pointEvents_; }
  const SSegments& Segments() const { return segments_; }

private:
  bool ExternalTrigger() const;
  int32_t TriggerEdgeCode() const;
  void SetBoardClock(double hz);
  // Repetitions of the point part; throws for more than one loop level.
  int32_t Repetitions() const;
  void LoadProgram(SInputCommand& command);

  SSegments segments_;
  SCHAWG* session_ = nullptr;
  int32_t lastSample_ = 0;
  int32_t currentOutputs_ = 0;
  int32_t startOutputs_ = 0;
  int32_t endOutputs_ = 0;
  SEventList endOfRun_;
  SEventList beginOfRun_;
  SEventList* target_ = nullptr;
  std::vector<SEventList> pointEvents_;
  // Highest point sequence of the program being built (-1: none yet).
  int32_t highestPoint_ = -1;
  bool newProgram_ = false;
  double clockFrequency_ = 500e6;
};
