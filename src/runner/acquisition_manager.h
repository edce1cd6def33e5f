#pragma once
// The server's acquisition engine: devices stream their acquired arrays into
// it; it corrects baselines, keeps a live scope trace per data channel,
// reduces or transforms traces, routes them into the experiment's data sets
// and decision streams, and forwards data to the streaming targets.
//
// Locks: the engine lock (channels, scope traces, running flag and scope
// average), the settings lock (data sets, decision streams, windows) and the
// stream lock (calls into the stream target). None of them is held while
// another is taken, nor while a data set takes its own lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/integration_windows.h"
#include "core/owned_list.h"
#include "framework/acquisition_engine.h"
#include "runner/stream_target.h"
#include "runner/trace_processing.h"

class SBlockSender;
class SDataStream;
class SDecisionStream;
class SExperiment;
struct SStreamDest;

// A data channel of the manager: the live trace that the scope windows show.
class SScopeTrace : public SDataChannel {
public:
  enum : int32_t { kItemTraceSlot = 1 };
  enum : uint8_t { kDisabled = 0, kCollecting = 1, kComplete = 2 };

  SScopeTrace();
  SScopeTrace(std::string name, int32_t channelIndex);

  // Item 1 sets the trace slot; the others go to the channel.
  uint32_t Deserialize(const SSerialBlock& item) override;

  // Adds one trace; completes the average when scopeAverage traces were
  // summed, or with scopeAverage 0 when position2 is 0.
  void AddTrace(const double* y, uint32_t n, double xStep, int32_t position2, int32_t scopeAverage);
  void AddTrace(const int32_t* y, uint32_t n, double xStep, int32_t position2,
                int32_t scopeAverage);

  double GetXStep() const { return xStep_; }
  const std::vector<double>& GetPoints() const { return points_; }
  int32_t GetLastPointCount() const { return lastPointCount_; }
  int32_t GetSummedTraces() const { return summedTraces_; }
  int32_t GetTraceSlot() const { return traceSlot_; }
  uint32_t GetCapacity() const { return static_cast<uint32_t>(points_.size()); }
  uint8_t GetState() const { return state_; }
  void SetState(uint8_t state) { state_ = state; }
  // The data set the last trace went to (-1: none yet).
  int32_t GetDataSet() const { return dataSet_; }
  void SetDataSet(int32_t dataSet) { dataSet_ = dataSet; }
  int32_t GetItemState(int id) const { return itemStates_.Get(id); }

private:
  template <class T>
  void AddTraceOf(const T* y, uint32_t n, double xStep, int32_t position2, int32_t scopeAverage);

  double xStep_ = 1e-9;
  std::vector<double> points_;  // the summed or averaged trace; its size is the capacity
  int32_t lastPointCount_ = 0;
  int32_t summedTraces_ = 0;
  int32_t traceSlot_ = 0;  // the trace slot of a block this trace shows
  uint8_t state_ = kDisabled;
  int32_t dataSet_ = -1;
  SItemStates itemStates_{2};
};

// What a reader outside the engine lock gets of a scope trace.
struct SScopeTraceCopy {
  uint8_t State = SScopeTrace::kDisabled;
  int32_t DataSet = -1;
  double XStep = 0;
  std::vector<double> Values;  // the last trace's points (empty unless complete)
};

class SAcquisitionManager : public SVirtualAcquisitionEngine {
public:
  // Start and Stop broadcast the engine through sender (none: no broadcast).
  explicit SAcquisitionManager(SBlockSender* sender = nullptr);
  ~SAcquisitionManager() override;

  void Start() override;
  void Stop() override;
  void AcceptIntData(SDataIndex& index, int32_t* values, uint32_t n) override;
  void AcceptDoubleData(SDataIndex& index, double* values, uint32_t n) override;
  void AddChannel(const SDataChannel& description) override;
  void AddEmptyChannel() override;
  void EnableChannel(uint32_t index) override;
  void DisableChannel(uint32_t index) override;
  // A copy of a channel's trace taken under the engine lock, so that a
  // device thread may add the next one meanwhile; the values are copied only
  // when the trace is complete. False when there is no such channel.
  bool CopyScopeTrace(uint32_t index, SScopeTraceCopy& out) const;

  // Set by the runner before a run; not owned. Without data sets nothing is
  // accepted.
  void SetDataStreams(const SOwnedList<SDataStream>* dataSets);
  void SetDecisionStreams(std::vector<SDecisionStream>* decisionStreams);
  void SetIntegrationWindows(const SIntegrationWindows& windows);
  SIntegrationWindows GetIntegrationWindows() const;
  void SetStreamTarget(std::unique_ptr<SStreamTarget> target);

  // Data-set operations of the run loop.
  void PositionStreamDest(SStreamDest& dest, const int32_t positions[4]) const;
  void CompleteScanAll(bool addToSum);
  // Modes of ClearStreamPoints; any other completes the scan without adding it.
  enum : uint8_t { kClearPoint = 0, kClearLine = 1 };
  void ClearStreamPoints(uint8_t mode, uint32_t dimension, const int32_t positions[4]);
  // The points an index routes to are marked missing (NaN; 0 in an integer
  // set, which has no mark): what a failed instrument did not measure.
  void MarkMissing(SDataIndex& index);
  // Points of the scan under way that no trace reached (a run stopped in its
  // first scan) read as missing (NaN), not as a measured 0; sets of whole
  // numbers have no such value and keep 0.
  void MarkUnmeasuredMissing();
  // Whether a reading of the scan under way reached a data set (missing
  // marks do not count): a scan that has none measured nothing.
  bool MeasuredInScan() const;
  // Readings taken since the start: a block that adds none measured nothing.
  uint64_t ReadingsTaken() const;
  // The block of every data set at position along its streaming axis, when
  // a streaming target is open (the slower axes at their first point).
  void StreamBlock(int32_t position);
  // The same at the current positions of all axes (by axis slot): the block
  // along the streaming axis within the planes the slower axes stand on.
  void StreamBlock(const int32_t positions[4]);
  void SendExperimentHeader(SExperiment& experiment, bool normalized,
                            const std::string& runnerName);
  void SendExperimentInfo(SExperiment& experiment);

private:
  // positions: for each data set, those of its slots at and above its
  // streaming slot count.
  void StreamBlocks(const int32_t* positions, int32_t position);
  struct Settings {
    const SOwnedList<SDataStream>* dataSets = nullptr;
    std::vector<SDecisionStream>* decisionStreams = nullptr;
    STraceWindows windows;
  };
  Settings TakeSettings() const;
  template <class T>
  void Accept(SDataIndex& index, T* y, uint32_t n);
  template <class T>
  void Route(SDataIndex& index, const Settings& settings, T* y, uint32_t m, bool reading = true);
  bool StreamsTraces();
  void WriteStream(const std::string& name, std::unique_ptr<SBuffer> buffer, uint32_t offset,
                   double dwellTime, bool raw);
  void Broadcast();

  // Notes the points of a data set a trace reached in this scan.
  // reading: a value, not a missing mark.
  void NoteMeasured(std::size_t dataSet, uint32_t firstPoint, uint32_t count, bool reading);
  void ForgetMeasured();

  SBlockSender* sender_;
  mutable std::mutex measuredLock_;  // measured_, readingInScan_, readings_
  // Per data set, 1 for each point of the scan under way a trace reached.
  std::vector<std::vector<uint8_t>> measured_;
  bool readingInScan_ = false;
  uint64_t readings_ = 0;
  mutable std::mutex settingsLock_;  // the three settings below
  const SOwnedList<SDataStream>* dataSets_ = nullptr;
  std::vector<SDecisionStream>* decisionStreams_ = nullptr;
  SIntegrationWindows windows_;
  std::mutex streamLock_;  // streaming_ and every call into it
  std::unique_ptr<SStreamTarget> streaming_;
};
