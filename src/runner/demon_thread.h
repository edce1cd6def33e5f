#pragma once
// The run loop: one experiment (run or tune) on the spectrometer, point by
// point. It sets the axis values on the devices, builds each point's pulse
// sequence from the compiled program, arms, triggers and reads the devices
// block by block, routes the traces into the data sets, ends scans, saves and
// returns the devices to idle. It runs in the runner's thread (SRunThread).
//
// Locks: the loop holds the experiment's lock while it works on the axes and
// lets go of it for every wait on the devices, every sleep and every access
// to the runner image (whose run-state lock comes first in the lock order).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "experiment/experiment.h"
#include "framework/runner_options.h"
#include "runner/block_packing.h"
#include "runner/run_thread.h"

class SAxis;
class SDevice;
struct SJobRun;
class SSpectrometer;
class SSystemDevice;
class SVariable;
class SVirtualDemon;

class SDemonThread : public SRunLoop {
public:
  // One program signal of one trace slot: what a DETECT put there.
  struct SDetect {
    double sign = 1.0;
    int32_t signal = -1;            // -1: an empty slot
    SVariable* variable = nullptr;  // the signal's variable on the signal axis
  };
  // Sleeps the given time unless the stop token ends it first.
  using SSleeper = std::function<void(std::chrono::microseconds, std::stop_token)>;
  // The time a warm-up by time is measured on.
  using SClock = std::function<std::chrono::steady_clock::time_point()>;

  SDemonThread(SVirtualDemon& demon, bool tune, SSleeper sleeper = {}, SClock clock = {});
  ~SDemonThread() override;

  void Execute(SRunThread& thread) override;
  void RunExperiment(SExperiment& experiment);
  // Every job of the runner's job list, each as often as it asks.
  void RunQueue();

  // A condition-variable wait that a stop request ends at once.
  static void Sleep(std::chrono::microseconds time, std::stop_token stop);

private:
  struct SImageFlags {
    bool finishRequest = false;
    bool infiniteScans = false;
    bool autoSave = false;
    bool autoSaveAll = false;
    int32_t autoSavePeriod = 0;
    int32_t storeDelay = 0;
  };
  class SPulseHandler;

  // False when the queue was stopped while waiting.
  bool WaitForStart(const SJobRun& run, bool afterFirst, int32_t lastStart, int32_t lastEnd);
  bool QueueStopped() const;
  // Saves the job's run under its file name or the queue's template: the
  // path saved, or empty.
  std::string SaveJobCopy(const SJobRun& run, int32_t& queueCounter);
  void SendExperiment(int code, SExperiment* experiment);

  // Opens again the instruments that went away, before the experiment is
  // held; false (logged) when a run cannot go on without one of them.
  bool OpenInstruments();
  // Preparation; false leaves the run before it started.
  bool Begin();
  void Prepare();
  void Loop();
  void End(bool failed);
  void Terminate();
  // Leaves the running state before the clients hear that the run ended.
  void SettleEnd();

  // The rounds of the point loop.
  bool Round();
  void PutPointIntoBlock();
  void AcquireBlock();
  // False when the run is over.
  bool Advance();
  bool EndScan();
  // Whether the scan under way is stored: not while the store delay holds
  // scans back nor while a warm-up by time lasts.
  bool ScanHeldBack();
  // A scan starts: a warm-up by time decides here whether it is stored.
  void BeginScan();
  // The scan a stop or failure cut short counts for the points it measured;
  // the others lack it. A held-back scan is dropped.
  void EndCutShortScan();

  void ComputeSlice();
  void PrepareTransientReads();
  void PrepareReads();
  // Hands each device-bound parameter's axis values to its device before the
  // first point; a device that refuses its sweep stops the run (SError).
  void PrepareDeviceSweeps();
  bool ApplyAxisValues(SAxis& axis, bool before);
  bool QueueAxisReads(SAxis& axis, bool before);
  bool CopyAxisToProgram(SAxis& axis);
  void SetProgramValue(const std::string& name, double value);
  void BuildSequence(int32_t sequence);
  // "bos" once in each of its states, the cursor moved on by its length each time.
  void ApplyBeginOfSequence(size_t command, double& cursor);
  void ExecutePulseCall(int command, int count, const double* args, double& cursor);
  void BuildSpecialSequence(const char* name, int sequence);
  void RoutePoint(int32_t sequence);
  void ApplySystemRequests();
  void ApplyTuneChanges();
  void CurrentPositions(int32_t positions[4]) const;
  SAxis* FindSignalVariableAxis() const;
  void Wait(const char* what);
  // A device failure ends the run as failed under "Stop on errors"; else
  // the block's points are marked missing and counted as failed.
  void CheckDevices();
  void MarkBlockMissing();
  // Instruments lost during the run are opened again between blocks: at
  // once, then after a pause that grows while one stays away, so that it
  // does not slow every point. One reopened is back once a point of it was
  // measured (failed lists the devices that failed the block just ended).
  void ReopenLostInstruments(const std::vector<SDevice*>& failed);
  int64_t PointsTaken();
  // The runner's sample information into the experiment, before any copy.
  void MergeRunnerSampleInfo();
  // Names each sample field whose text reads as no value, once a run.
  void ReportUnreadableSampleInfo();
  // The data sets that hold no stored scan (a run that ended before its
  // first point, or stored none): none of their points reads as a measured 0.
  void MarkNeverMeasuredMissing();
  // Logs the points that lack scans after a run in which points failed.
  // The end line: the duration, and the scans stored when fewer than planned.
  void ReportEnd(int32_t duration);
  void ReportShortScans();
  // nameTaken: the path is a number the run chose (see SExperiment::SaveToFiles).
  bool SaveExperiment(const std::string& path, bool* nameTaken = nullptr);
  void PeriodicSave();
  // The experiment's times: its start, now as the moment its stored data
  // cover up to, and the time between them the run was not paused.
  void RecordRunTimes();
  // Fills the clients' runner-filled traces that wait for data from the scan.
  void FillDataTransfers();

  // Runs f without the experiment lock.
  template <class F>
  void Unlocked(F&& f);
  SImageFlags ReadImage();
  bool StopRequested() const;
  int64_t NowMs() const;

  SVirtualDemon& demon_;
  const bool tune_;
  SSleeper sleeper_;
  SClock clock_;
  SRunThread* thread_ = nullptr;
  SSpectrometer* spec_ = nullptr;
  SExperiment* exp_ = nullptr;
  std::optional<SExperimentLock> held_;
  SRunnerOptions options_;
  SSaveFormat format_;
  std::string autoSaveFolder_;
  std::string dateText_;
  SSystemDevice* system_ = nullptr;

  // The run.
  SBlockLayout layout_;
  int32_t tracesPerBlock_ = 1;
  std::vector<std::vector<SDetect>> detects_;
  size_t stepped_ = 0;
  size_t scanAxis_ = 0;
  size_t streamAxis_ = 0;
  size_t displayAxis_ = 0;
  size_t sweepLast_ = 0;
  int32_t sequence_ = 0;  // points in the current block
  bool reprogram_ = false;
  bool blockReprogrammed_ = false;
  bool sliceChanged_ = false;
  // A warm-up by time: scans that start before warmUpEnd_ are not stored.
  bool warmUpByTime_ = false;
  std::chrono::steady_clock::time_point warmUpEnd_;
  bool scanWarmsUp_ = false;
  bool threadsInCaller_ = false;
  uint16_t acquisitionType_ = 0;
  int32_t scansDone_ = 0;      // acquired, stored or not
  int32_t scansStored_ = 0;    // counted on the scan axis
  bool scanOpen_ = false;      // a point of the scan under way was put into a block
  bool stoppedInScan_ = false;  // the last scan stored was cut short
  int32_t pulseCalls_ = 0;     // of the block being built
  int32_t sequenceCalls_ = 0;  // of the sequence being built
  int32_t detectCount_ = 0;
  int32_t buildingSequence_ = 0;
  double scopeTime_ = -1.0;
  double accumulatedTime_ = 0.0;
  int64_t lastSaveTick_ = 0;
  std::chrono::steady_clock::time_point nextTrigger_;
  bool failed_ = false;
  // The run did not start: an instrument it needs stayed away.
  bool refused_ = false;
  // The run got past its preparation (Begin).
  bool begun_ = false;
  bool blockFailed_ = false;  // a device failed while the block was acquired
  bool inBlock_ = false;      // the waits of AcquireBlock are under way
  int64_t failedPoints_ = 0;  // of the run, marked missing
  // Settings of a point went out and no reading of its block came in: a
  // stop now leaves that point unmeasured (failed, in a first scan).
  bool pointUnderWay_ = false;
  // An instrument lost during the run, and when it is tried again.
  struct SOutage {
    SDevice* device = nullptr;
    std::chrono::steady_clock::time_point nextTry;
    std::chrono::milliseconds pause{0};
    bool reopened = false;  // opened again, no point measured since
    int64_t backAfter = 0;  // the points taken when it was opened again
  };
  std::vector<SOutage> outages_;
  bool failureSeen_ = false;         // since the last look for lost instruments
  bool instrumentReopened_ = false;  // the next block is programmed anew
};
