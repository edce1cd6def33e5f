#pragma once
// The runner: the server's one object that runs experiments on the
// spectrometer. SVirtualDemon holds what a run needs (spectrometer,
// experiments, job list, acquisition manager, the thread, the names of the
// saved files) and prepares experiments for the loaded spectrometer; SDemon
// adds the state machine that every start, pause and stop request goes
// through, the options and the progress report. Both are the runner image
// that clients mirror.
//
// Lock order (core/lock_order.h): the server lock, then the run-state lock,
// then the experiment lock (LockExperiment), then an experiment's own lock
// (SExperimentLock).
// The run-state lock guards the thread, the pause bookkeeping, the options
// and the names below; the image's fields are changed under it as well.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/event.h"
#include "framework/demon_image.h"
#include "framework/runner_options.h"
#include "runner/run_thread.h"

class SAcquisitionManager;
class SBlockSender;
class SCompiler;
class SDataChannel;
class SDiscStreamClass;
class SDataTransfer;
class SExperiment;
class SJobList;
class SMailBox;
class SPrivateTempDir;
class SSerialBlock;
class SSpectrometer;
struct SSaveFormat;

class SVirtualDemon : public SDemonImage {
public:
  // The wall clock the runner reads its dates and times from.
  using SClock = std::function<std::chrono::system_clock::time_point()>;
  // changed-bits: an experiment was prepared.
  static constexpr uint8_t kChangedPrepared = 0x04;

  // sender takes the runner's and the acquisition manager's broadcasts (none:
  // nothing is sent); an empty clock is the system's.
  SVirtualDemon(SCompiler* compiler, SBlockSender* sender, SClock clock = {});
  ~SVirtualDemon() override;

  virtual void SetExperiment(SExperiment* experiment);
  // As SetExperiment, for an experiment prepared against the spectrometer
  // as it is (PrepareExperiment): it is not prepared again.
  void SetPreparedExperiment(SExperiment* experiment);
  // The displayed experiment: the current one, or a job's during a queue.
  virtual SExperiment* GetExperiment() const { return displayed_.load(); }
  virtual void SetJobList(SJobList* jobs);
  virtual void SetSpectrometer(SSpectrometer* spectrometer);
  virtual void ApplyOptions(const SRunnerOptions& /*options*/) {}
  virtual SDataChannel* GetDataChannel(int32_t /*index*/) const { return nullptr; }

  // Thread control. The starts answer whether a thread was started; they
  // log why not.
  bool StartRun(SSpectrometer& spectrometer, SExperiment& experiment);
  bool StartTune(SSpectrometer& spectrometer, SExperiment& experiment);
  bool StartQueue(SSpectrometer& spectrometer, SJobList& jobs);
  void Pause();
  void Resume();
  void StopThread();
  // Stops the run and waits up to limit for its end (its own copies
  // written); true once no run thread is left.
  bool EndRun(std::chrono::milliseconds limit);
  void SetThreadPriority(uint8_t priority);
  bool IsIdle() const;
  bool HasThread() const;

  // Binds the experiment to the spectrometer: its program's variables are
  // created, every variable bound and checked, its data sets rebuilt and its
  // error text and ready state recomputed.
  void PrepareExperiment(SExperiment* experiment);
  void CreateExperimentVariables(SExperiment& experiment);
  void BindVariables(SExperiment& experiment);
  void ValidateAxisValues(SExperiment& experiment);

  // --- for the run loop ---------------------------------------------------
  // Stores a state without the state machine (the loop's 4, 5 and 7).
  void StoreState(int8_t state);
  // When a pause was requested: stores 7 and waits until resumed or
  // terminated. Called by the loop between its device phases.
  void PauseLoop(SRunThread& thread);
  // Time since 1970 by the runner's clock, in seconds.
  int32_t Now() const;
  // Paused seconds of this run so far, the current pause included.
  int32_t GetPausedTotal() const;
  void ResetPausedTotal();
  void SetEndTime(int32_t time);
  // The traces a scan of the run under way takes, set by its loop: the
  // progress report reads it under the run-state lock, where waiting for the
  // experiment's lock (the loop holds it while it works) would hold every
  // state request too.
  void SetTracesPerScan(double traces) { tracesPerScan_.store(traces); }
  double GetTracesPerScan() const { return tracesPerScan_.load(); }

  SSpectrometer* GetSpectrometer() const { return spectrometer_.load(); }
  SExperiment* GetCurrentExperiment() const { return experiment_.load(); }
  // Under the experiment lock, as the file-save thread reads it.
  void SetDisplayedExperiment(SExperiment* experiment);
  SJobList* GetJobList() const { return jobList_.load(); }
  SAcquisitionManager& GetAcquisitionManager() const { return *acquisition_; }
  // The acquisition manager's streaming targets.
  SDiscStreamClass& GetDiscStream() const { return *discStream_; }
  // Bits of an experiment's stream type.
  enum : uint8_t { kStreamRawFile = 0x01, kStreamDataServer = 0x02 };
  static constexpr const char* kRawStreamExtension = "d02";
  static constexpr int32_t kMaxRunId = 32767;
  // At the start of a run with a stream axis: a new run number, then the RAW
  // file (named after the next free auto-save number) and the data server as
  // streamType asks; the targets it does not ask for are disabled. Takes the
  // run-state lock: never under the experiment lock.
  void OpenStreamTargets(uint8_t streamType);
  SCompiler* GetCompiler() const { return compiler_; }
  SBlockSender* GetSender() const { return sender_; }
  SMailBox* GetLog() const { return log_.load(); }

  SRunnerOptions GetOptions() const;
  // How the runner's saves write experiments, from the options.
  SSaveFormat GetSaveFormat() const;
  SDataServerSettings GetDataServerSettings() const;
  void SetDataServerSettings(const SDataServerSettings& settings);
  std::string GetDateText() const;
  std::string GetAutoSaveFolder() const;
  std::string GetRevertCopyPath() const;
  // The server's private temporary directory (with its separator); empty
  // when none could be made.
  std::string GetTempPath() const;
  int32_t GetAutoSaveNumber() const { return AutoSaveNumber.load(); }
  // The periodic copies of this runner's runs (header and data file), by
  // run. A run start removes those of runs that have a numbered copy, and
  // only them: a copy another process left (a killed run's only data), a
  // failure copy, and the copies of a run whose numbered copy was not
  // written stay (the latter named in the log).
  void BeginRunCopies();
  void NoteTemporaryFiles(const std::vector<std::string>& paths);
  void NoteNumberedCopy();
  int RemoveOwnTemporaryFiles();
  // The copy (numbered, or a periodic one of the stored scans) that holds
  // the data of the last run whole; empty while a run or tune has changed
  // them since (or none was written).
  void SetKeptCopy(const std::string& path);
  std::string GetKeptCopy() const;

  uint8_t GetChangedBits() const { return changedBits_.load(); }
  void ClearChangedBits(uint8_t bits) { changedBits_.fetch_and(static_cast<uint8_t>(~bits)); }

  // The clients' data subscriptions that the loop fills after each scan.
  // Each keeps its client's configuration alive; the server rebuilds the
  // list whenever a configuration's subscriptions change. Only under the
  // run-state lock.
  std::vector<std::shared_ptr<SDataTransfer>>& DataTransfers() { return dataTransfers_; }

  std::atomic<bool> TuneMode{false};
  std::atomic<bool> QueueMode{false};
  std::atomic<bool> ThreadFinished{true};  // no thread, or its loop has ended
  std::atomic<bool> LoopTerminated{false};
  std::atomic<int32_t> AutoSaveNumber{1};

  // Tells the clients that no Finish is pending (a start, a queue's next run).
  void SendFinishRequestCleared();

protected:
  // The one place where the loop of a run, tune or queue is made; none
  // while there is no loop to run (a start then keeps the state).
  virtual std::unique_ptr<SRunLoop> NewRunLoop(bool tune);
  // Checks and stores what a start needs and starts the thread. The checks
  // of the instruments and the removal of old copies run without the
  // run-state lock; a request that is no start coming meanwhile
  // (CancelPendingStart) ends the start before its thread runs.
  bool StartThread(SSpectrometer& spectrometer, SExperiment* experiment, SJobList* jobs, bool tune);
  // A stop, Ready or reset asked while a start is prepared: it does not run.
  // Under the run-state lock.
  void CancelPendingStart();
  // Stops the thread and waits for it. The destructors call it; a derived
  // class whose loop uses members of its own calls it in its destructor.
  void EndThread();

  // Under the run-state lock.
  SRunnerOptions options_;
  SDataServerSettings dataServer_;
  std::string dateText_;
  std::string autoSaveFolder_;
  std::string revertCopyPath_;
  int32_t endTime_ = 0;  // of the last run

private:
  // A leaf lock: the loop sets the copy with the experiment locked.
  mutable std::mutex keptCopyMutex_;  // guards keptCopy_
  std::string keptCopy_;
  SCompiler* compiler_;
  SBlockSender* sender_;
  SClock clock_;
  std::atomic<SSpectrometer*> spectrometer_{nullptr};
  std::atomic<SExperiment*> experiment_{nullptr};
  std::atomic<SExperiment*> displayed_{nullptr};
  std::atomic<SJobList*> jobList_{nullptr};
  std::atomic<SMailBox*> log_{nullptr};
  std::unique_ptr<SAcquisitionManager> acquisition_;
  SDiscStreamClass* discStream_ = nullptr;  // owned by acquisition_
  std::minstd_rand random_;                 // run numbers; the runner thread's
  std::unique_ptr<SPrivateTempDir> tempDir_;
  std::atomic<uint8_t> changedBits_{0};
  std::atomic<double> tracesPerScan_{0.0};
  // Without the run-state lock: the instruments looked at, the loop made,
  // old copies removed; null (said in the log) when the run cannot start.
  std::unique_ptr<SRunLoop> PrepareStart(SSpectrometer& spectrometer, bool tune, bool removeCopies);
  // Under the run-state lock: the run's state stored and its thread started.
  void CommitStart(SSpectrometer& spectrometer, SExperiment* experiment, SJobList* jobs, bool tune,
                   std::unique_ptr<SRunLoop> loop);
  // Under the run-state lock.
  bool starting_ = false;    // a start between its checks and its thread
  uint64_t startEpoch_ = 0;  // requests that end a start being prepared
  int32_t pauseStart_ = 0;
  int32_t pausedTotal_ = 0;
  std::vector<std::shared_ptr<SDataTransfer>> dataTransfers_;
  // A leaf lock: nothing is locked while it is held.
  struct SRunCopies {
    std::vector<std::vector<std::string>> copies;  // each a header first
    bool numbered = false;                         // another copy holds the run
  };
  std::mutex tempFilesMutex_;  // guards tempFiles_
  std::vector<SRunCopies> tempFiles_;
  Event threadEnded_{true};             // set with ThreadFinished, for EndRun to wait on
  std::unique_ptr<SRunThread> thread_;  // last: the thread goes first
};

class SDemon : public SVirtualDemon {
public:
  // Modes of Serialize: the whole image, changed items, or changed items
  // after a progress refresh.
  enum SerialMode : int { kSerialWhole = 0, kSerialChanged = 1, kSerialProgress = 10 };

  using SVirtualDemon::SVirtualDemon;
  ~SDemon() override;

  // The state machine; true when the stored state changed or a run or tune
  // was started.
  bool SetState(int8_t request) override;
  // The stop an error asks for (stop on error): as a stop request, and a
  // start kept for the reset is refused, said in the log.
  bool StopOnError();
  void Serialize(SSerialBlock& block, bool changedOnly) override;
  void Serialize(SSerialBlock& block, SerialMode mode);
  void SetExperiment(SExperiment* experiment) override;
  void SetJobList(SJobList* jobs) override;
  void ApplyOptions(const SRunnerOptions& options) override;
  SDataChannel* GetDataChannel(int32_t index) const override;

  bool IsActive() const;
  // The runner's settings (a client's edit or the options): stored for the
  // next run or tune and reported to the clients.
  void ApplySettings(const SRunnerSettings& settings) override;
  // Why a start of experiment is refused for the experiment itself (its
  // state and the first lines of its errors), as a client's mirror can tell
  // too; empty when it is ready. Under the experiment's lock.
  static std::string ExperimentRefusal(const SExperiment& experiment);
  // Why a start is refused while instruments are being opened.
  static constexpr const char* kOpeningRefusal =
      "Spectrometer is not ready to run: the instruments of the configuration are being opened.";

protected:
  // The server sets it from what its opener does; no client's block does.
  bool TakesOpeningReport() const override { return false; }

private:
  // The experiment's own refusal of a start, looked at under its lock alone.
  struct SExperimentVerdict {
    SExperiment* Experiment = nullptr;
    std::string Refusal;
  };
  SExperimentVerdict ExperimentVerdict() const;
  // verdict: the experiment's refusal looked at already, taken when it is of
  // the current experiment.
  bool Start(int8_t request, const SExperimentVerdict* verdict = nullptr);
  // Whether the start may go on (else it is refused or kept, said to the
  // client); under the run-state lock, which it takes.
  bool StartAllowed(int8_t request, const SExperimentVerdict* verdict);
  bool RequestPause(int8_t current);
  // Why a start cannot happen now; empty when it can. A runner that only
  // resets counts as ready with ignoreReset.
  std::string StartRefusal(int8_t request, bool ignoreReset = false,
                           const SExperimentVerdict* verdict = nullptr) const;
  void RefreshProgress();

  // A start that came while the runner reset, run once it is ready; 0 for
  // none. Under the run-state lock.
  int8_t keptStart_ = 0;
};
