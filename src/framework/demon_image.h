#pragma once
// The runner image: run state, progress, run flags and info fields. The
// server's runner derives from it; clients hold a plain image kept up to
// date by the server's blocks and send changed-only blocks for user edits.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/info_field.h"
#include "core/item_states.h"
#include "core/lock_order.h"
#include "framework/runner_options.h"

class SSerialBlock;

class SDemonImage {
public:
  // Serial item ids.
  enum : int32_t {
    kItemState = 0,
    kItemStartTime = 1,
    kItemReportTime = 2,
    kItemRunTime = 3,
    kItemAcquisitionTime = 4,
    kItemPointsDone = 5,
    kItemPointsPlanned = 6,
    kItemInfiniteScans = 7,
    kItemFinishRequest = 8,
    kItemAutoSave = 9,
    kItemAutoSaveAll = 10,
    kItemRemoveAutoSaveFiles = 11,
    kItemAutoSavePeriod = 12,
    kItemMarker = 13,  // carries no value
    kItemStoreDelay = 14,
    kItemSampleInfo = 15,
    kItemSubjectInfo = 16,
    kItemExperimentInfo = 17,
    kItemProgramVersion = 18,
    kItemServerVersion = 19,  // text: what the About box and the start-up line show
    kItemSettings = 20,       // the runner's settings (SRunnerSettings), an id left free
    // Instruments are being opened (a configuration's load or a device's
    // activation): a start is refused meanwhile.
    kItemInstrumentsOpening = 21,
    // A warm-up by time runs: its scans are measured, none is stored.
    kItemWarmingUp = 22,
    kItemCount = 23,
  };
  // Runner states.
  enum : int8_t {
    kStopped = 0,
    kStopping = 1,
    kResetting = 2,
    kReady = 3,
    kTuning = 4,
    kRunning = 5,
    kQueueStarting = 6,
    kPaused = 7,
  };

  SDemonImage();
  virtual ~SDemonImage();
  SDemonImage(const SDemonImage&) = delete;
  SDemonImage& operator=(const SDemonImage&) = delete;

  // False (marks untouched) when state is the current one.
  virtual bool SetState(int8_t state);
  virtual void Serialize(SSerialBlock& block, bool changedOnly);
  // Applies the items; returns the change mask.
  virtual uint32_t Deserialize(const SSerialBlock& block);
  virtual void ResetChanged();

  int8_t GetState() const { return state_.load(); }
  void SetFinishRequest(bool finish);
  // The server tells whether instruments are being opened.
  void SetInstrumentsOpening(bool opening);
  // The runner tells whether its warm-up by time runs.
  void SetWarmingUp(bool warmingUp);

  // The run-state lock guards thread creation, pause, resume, stop and the
  // runner's serialisation; the experiment lock is held while the displayed
  // experiment is switched or saved. Run-state before experiment.
  using SRunStateMutex = SRankedMutex<std::recursive_mutex, SLockRank::kRunState>;
  using SExperimentMutex = SRankedMutex<std::recursive_mutex, SLockRank::kRunnerExperiment>;
  [[nodiscard]] std::unique_lock<SRunStateMutex> LockRunState() const {
    return std::unique_lock(runStateMutex_);
  }
  [[nodiscard]] std::unique_lock<SExperimentMutex> LockExperiment() const {
    return std::unique_lock(experimentMutex_);
  }

  uint32_t GetChangeMask() const { return changeMask_; }
  void SetChangeMask(uint32_t mask) { changeMask_ = mask; }
  int32_t GetItemState(int id) const { return states_.Get(id); }
  // For the runner that changes its fields.
  void MarkItem(int id) { states_.Mark(id); }

  int32_t PointsDone = 0;
  int32_t PointsPlanned = 0;
  int32_t StartTime = 0;  // seconds since 1970
  int32_t ReportTime = 0;
  int32_t RunTime = 0;          // s
  int32_t AcquisitionTime = 0;  // s
  bool AutoSave = false;
  bool AutoSaveAll = false;
  bool RemoveAutoSaveFiles = false;
  int32_t AutoSavePeriod = 0;  // ms
  bool InfiniteScans = false;
  int32_t StoreDelay = 0;  // scans before data are stored; negative: never
  bool FinishRequest = false;
  bool InstrumentsOpening = false;
  bool WarmingUp = false;
  std::string ProgramVersion;
  std::string ServerVersion;  // the server's own version text
  SInfoFields SampleInfo;
  SInfoFieldOptions SubjectInfo;
  SInfoFieldOptions ExperimentInfo;
  // The runner's settings as the server last reported them; HasSettings
  // once a report held them.
  SRunnerSettings Settings;
  bool HasSettings = false;

protected:
  // Takes settings a peer sent (already checked); the server's runner also
  // puts them to work.
  virtual void ApplySettings(const SRunnerSettings& settings);
  // Whether a received block may say that instruments are being opened or
  // that a warm-up runs: a client's image takes the server's word, the
  // server knows it itself.
  virtual bool TakesOpeningReport() const { return true; }

private:
  uint32_t FailItem(int id);

  mutable SRunStateMutex runStateMutex_{"run state"};              // see LockRunState
  mutable SExperimentMutex experimentMutex_{"runner experiment"};  // see LockExperiment
  std::atomic<int8_t> state_{kStopped};
  uint32_t changeMask_ = 0;
  SItemStates states_{kItemCount};
};
