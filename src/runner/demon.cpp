#include "runner/demon.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/atomic_file.h"
#include "core/data_block.h"
#include "core/error.h"
#include "core/mail_box.h"
#include "core/private_temp_dir.h"
#include "core/tcpip_serial_block.h"
#include "core/text_utils.h"
#include "experiment/experiment.h"
#include "framework/interface.h"
#include "runner/acquisition_manager.h"
#include "runner/block_sender.h"
#include "runner/demon_thread.h"
#include "runner/disc_stream.h"
#include "runner/save_naming.h"
#include "runner/spectrometer.h"

namespace {

constexpr const char* kDemonSource = "SDemon";
// The experiment's state when it may run.
constexpr uint8_t kExperimentReady = 1;
constexpr uint8_t kDevicePriorityIdle = SRunnerOptions::kPriorityNormal;
// The data file of a run's raw stream, which the housekeeping removes too.

std::string NotReadyText(int state) {
  char text[160];
  // A start during a reset is kept, so a reset is what makes a start work.
  const bool busy = state == SDemonImage::kRunning || state == SDemonImage::kTuning ||
                    state == SDemonImage::kPaused || state == SDemonImage::kQueueStarting;
  std::snprintf(text, sizeof text,
                busy ? "The runner is not ready (state %d); stop and reset it before a start."
                     : "The runner is not ready (state %d); reset it before a start.",
                state);
  return text;
}

}  // namespace

// --- SVirtualDemon ----------------------------------------------------------------

SVirtualDemon::SVirtualDemon(SCompiler* compiler, SBlockSender* sender, SClock clock)
    : compiler_(compiler),
      sender_(sender),
      clock_(clock ? std::move(clock) : SClock([] { return std::chrono::system_clock::now(); })),
      acquisition_(std::make_unique<SAcquisitionManager>(sender)),
      random_(static_cast<std::minstd_rand::result_type>(std::time(nullptr))) {
  auto stream = std::make_unique<SDiscStreamClass>();
  discStream_ = stream.get();
  acquisition_->SetStreamTarget(std::move(stream));
  SDemonImage::SetState(kReady);
  RemoveAutoSaveFiles = true;
  try {
    tempDir_ = std::make_unique<SPrivateTempDir>();
    revertCopyPath_ = tempDir_->Path() + "RevertCopy.exp";
  } catch (const SError& e) {
    // Without it there is no revert copy; everything else works.
    SMailBox::Printf(ServerLog, kDemonSource, mlError, "%s", e.what());
  }
}

SVirtualDemon::~SVirtualDemon() { EndThread(); }

void SVirtualDemon::EndThread() {
  StopThread();
  std::unique_ptr<SRunThread> thread;
  {
    auto lock = LockRunState();
    thread = std::move(thread_);
  }
  // Waits outside the lock, which the loop may still ask for on its way out.
  thread.reset();
}

void SVirtualDemon::SetExperiment(SExperiment* experiment) {
  auto lock = LockExperiment();
  experiment_.store(experiment);
  displayed_.store(experiment);
}

void SVirtualDemon::SetPreparedExperiment(SExperiment* experiment) {
  SVirtualDemon::SetExperiment(experiment);
  // Told to the clients on the next tick, as after a preparation.
  changedBits_.fetch_or(kChangedPrepared);
}

void SVirtualDemon::SetDisplayedExperiment(SExperiment* experiment) {
  auto lock = LockExperiment();
  displayed_.store(experiment);
}

void SVirtualDemon::SetJobList(SJobList* jobs) { jobList_.store(jobs); }

void SVirtualDemon::SetSpectrometer(SSpectrometer* spectrometer) {
  spectrometer_.store(spectrometer);
}

int32_t SVirtualDemon::Now() const {
  return static_cast<int32_t>(std::chrono::system_clock::to_time_t(clock_()));
}

// The one place where a run, tune or queue gets its loop.
std::unique_ptr<SRunLoop> SVirtualDemon::NewRunLoop(bool tune) {
  return std::make_unique<SDemonThread>(*this, tune);
}

bool SVirtualDemon::StartRun(SSpectrometer& spectrometer, SExperiment& experiment) {
  return StartThread(spectrometer, &experiment, nullptr, false);
}

bool SVirtualDemon::StartTune(SSpectrometer& spectrometer, SExperiment& experiment) {
  return StartThread(spectrometer, &experiment, nullptr, true);
}

bool SVirtualDemon::StartQueue(SSpectrometer& spectrometer, SJobList& jobs) {
  return StartThread(spectrometer, nullptr, &jobs, false);
}

bool SVirtualDemon::StartThread(SSpectrometer& spectrometer, SExperiment* experiment,
                                SJobList* jobs, bool tune) {
  StopThread();
  uint64_t epoch = 0;
  bool removeCopies = false;
  int32_t devicePriority = 0;
  {
    auto lock = LockRunState();
    if (thread_) {
      SMailBox::Print(ServerLog, kDemonSource, mlError,
                      "The runner thread of the last run has not ended.");
      return false;
    }
    // One start at a time: a second one asked meanwhile has nothing to add.
    if (starting_) return false;
    starting_ = true;
    epoch = startEpoch_;
    removeCopies = !tune && RemoveAutoSaveFiles;
  }
  // Every way out of the start lets the next one begin.
  struct SStartEnd {
    SVirtualDemon& demon;
    ~SStartEnd() {
      auto lock = demon.LockRunState();
      demon.starting_ = false;
    }
  } ended{*this};
  // What may wait on an instrument or the disk is done without the run-state
  // lock, which every client's state request takes.
  std::unique_ptr<SRunLoop> loop = PrepareStart(spectrometer, tune, removeCopies);
  if (!loop) return false;
  {
    auto lock = LockRunState();
    if (startEpoch_ != epoch) {
      SMailBox::Print(ServerLog, kDemonSource, mlDetail,
                      "The start gave way to a state request that came while it was prepared.");
      return false;
    }
    CommitStart(spectrometer, experiment, jobs, tune, std::move(loop));
    devicePriority = tune ? options_.DevicePriorityTune : options_.DevicePriorityRun;
  }
  // The device threads' locks may be held while they wait on an instrument.
  spectrometer.SetDeviceThreadPriority(static_cast<uint8_t>(devicePriority));
  return true;
}

std::unique_ptr<SRunLoop> SVirtualDemon::PrepareStart(SSpectrometer& spectrometer, bool tune,
                                                      bool removeCopies) {
  SSessionStop::Lower();
  // Instruments that went away are opened again by the run's thread: a
  // connect must not hold the caller (a peer's request on the dispatcher).
  if (!tune && !spectrometer.CheckDevicesReady(true)) {
    SMailBox::Print(ServerLog, kDemonSource, mlError, "Spectrometer is not ready to run.");
    spectrometer.LogDeviceStates();
    return nullptr;
  }
  std::unique_ptr<SRunLoop> loop = NewRunLoop(tune);
  if (!loop) {
    SMailBox::Print(ServerLog, kDemonSource, mlError, "The run loop is not available.");
    return nullptr;
  }
  // Before the loop notes copies of its own.
  if (removeCopies) RemoveOwnTemporaryFiles();
  return loop;
}

void SVirtualDemon::CommitStart(SSpectrometer& spectrometer, SExperiment* experiment,
                                SJobList* jobs, bool tune, std::unique_ptr<SRunLoop> loop) {
  spectrometer_.store(&spectrometer);
  if (experiment) experiment_.store(experiment);
  if (jobs) jobList_.store(jobs);
  log_.store(ServerLog);
  TuneMode.store(tune);
  QueueMode.store(jobs != nullptr);
  LoopTerminated.store(false);
  ThreadFinished.store(false);
  threadEnded_.Reset();
  pausedTotal_ = 0;
  SDemonImage::SetState(tune ? kTuning : kRunning);
  thread_ = std::make_unique<SRunThread>(std::move(loop), [this] {
    // Waits on instruments outside a run (device windows) wait again.
    SSessionStop::Lower();
    ThreadFinished.store(true);
    threadEnded_.Set();
  });
  thread_->SetPriority(
      static_cast<uint8_t>(tune ? options_.DemonPriorityTune : options_.DemonPriorityRun));
}

void SVirtualDemon::CancelPendingStart() { ++startEpoch_; }

void SVirtualDemon::BeginRunCopies() {
  const std::lock_guard lock(tempFilesMutex_);
  tempFiles_.emplace_back();
}

void SVirtualDemon::NoteTemporaryFiles(const std::vector<std::string>& paths) {
  const std::lock_guard lock(tempFilesMutex_);
  if (tempFiles_.empty()) tempFiles_.emplace_back();
  tempFiles_.back().copies.push_back(paths);
}

void SVirtualDemon::NoteNumberedCopy() {
  const std::lock_guard lock(tempFilesMutex_);
  if (tempFiles_.empty()) tempFiles_.emplace_back();
  tempFiles_.back().numbered = true;
}

int SVirtualDemon::RemoveOwnTemporaryFiles() {
  std::vector<SRunCopies> runs;
  {
    const std::lock_guard lock(tempFilesMutex_);
    runs.swap(tempFiles_);
  }
  std::vector<std::string> doomed;
  for (const SRunCopies& run : runs) {
    for (const std::vector<std::string>& copy : run.copies) {
      if (run.numbered) {
        doomed.insert(doomed.end(), copy.begin(), copy.end());
        continue;
      }
      // The run's only copy: the lab removes it, not a start.
      std::error_code ec;
      if (!copy.empty() && std::filesystem::exists(copy.front(), ec))
        SMailBox::Printf(ServerLog, kDemonSource, mlNotice,
                         "'%s' is kept: no numbered copy of its run was saved.",
                         copy.front().c_str());
    }
  }
  int removed = 0;
  for (const std::string& path : doomed) {
    std::error_code ec;
    if (std::filesystem::remove(path, ec)) ++removed;
  }
  // A copy removed holds nothing any more.
  const std::lock_guard lock(keptCopyMutex_);
  if (std::find(doomed.begin(), doomed.end(), keptCopy_) != doomed.end()) keptCopy_.clear();
  return removed;
}

void SVirtualDemon::StopThread() {
  auto lock = LockRunState();
  if (!thread_) return;
  if (!LoopTerminated.load()) {
    if (!ThreadFinished.load()) {
      thread_->RequestTerminate();
      SSessionStop::Raise();
    }
    if (SSpectrometer* spectrometer = spectrometer_.load()) spectrometer->RequestIdleAll();
    thread_->Resume();
  }
  // A loop that has ended is joined at once; a running one at a later call.
  if (ThreadFinished.load()) thread_.reset();
}

bool SVirtualDemon::EndRun(std::chrono::milliseconds limit) {
  StopThread();
  if (!threadEnded_.Wait(limit)) return false;
  EndThread();
  return true;
}

void SVirtualDemon::Pause() {
  auto lock = LockRunState();
  if (!thread_ || thread_->IsSuspended() || ThreadFinished.load()) return;
  thread_->RequestPause();
  pauseStart_ = Now();
}

void SVirtualDemon::Resume() {
  auto lock = LockRunState();
  if (!thread_ || !thread_->IsSuspended() || ThreadFinished.load()) return;
  thread_->Resume();
  pausedTotal_ += Now() - pauseStart_;
}

void SVirtualDemon::PauseLoop(SRunThread& thread) {
  {
    auto lock = LockRunState();
    // A pause asked for before a stop dies with the run: the state stays the
    // stop's, and no client sees a pause that nothing could end.
    const int8_t state = GetState();
    if (thread.IsTerminateRequested() || state == kStopping || state == kStopped) {
      thread.DropPauseRequest();
      return;
    }
    if (!thread.TakePauseRequest()) return;
    // The pause counts from here, so that the run time never runs backwards.
    pauseStart_ = Now();
    SDemonImage::SetState(kPaused);
  }
  thread.WaitWhileSuspended();
}

void SVirtualDemon::StoreState(int8_t state) {
  auto lock = LockRunState();
  SDemonImage::SetState(state);
}

void SVirtualDemon::SetThreadPriority(uint8_t priority) {
  auto lock = LockRunState();
  if (thread_) thread_->SetPriority(priority);
}

bool SVirtualDemon::IsIdle() const {
  auto lock = LockRunState();
  return !thread_ || ThreadFinished.load();
}

bool SVirtualDemon::HasThread() const {
  auto lock = LockRunState();
  return thread_ != nullptr;
}

int32_t SVirtualDemon::GetPausedTotal() const {
  auto lock = LockRunState();
  return GetState() == kPaused ? pausedTotal_ + (Now() - pauseStart_) : pausedTotal_;
}

void SVirtualDemon::ResetPausedTotal() {
  auto lock = LockRunState();
  pausedTotal_ = 0;
}

void SVirtualDemon::SetEndTime(int32_t time) {
  auto lock = LockRunState();
  endTime_ = time;
}

SRunnerOptions SVirtualDemon::GetOptions() const {
  auto lock = LockRunState();
  return options_;
}

SSaveFormat SVirtualDemon::GetSaveFormat() const {
  auto lock = LockRunState();
  return SaveFormatOf(options_);
}

SDataServerSettings SVirtualDemon::GetDataServerSettings() const {
  auto lock = LockRunState();
  return dataServer_;
}

void SVirtualDemon::SetDataServerSettings(const SDataServerSettings& settings) {
  auto lock = LockRunState();
  dataServer_ = settings;
}

std::string SVirtualDemon::GetDateText() const {
  auto lock = LockRunState();
  return dateText_;
}

void SVirtualDemon::SetKeptCopy(const std::string& path) {
  const std::lock_guard lock(keptCopyMutex_);
  keptCopy_ = path;
}

std::string SVirtualDemon::GetKeptCopy() const {
  const std::lock_guard lock(keptCopyMutex_);
  return keptCopy_;
}

void SVirtualDemon::OpenStreamTargets(uint8_t streamType) {
  std::string root, prefix, extension, dataExtension, date;
  SDataServerSettings server;
  {
    auto lock = LockRunState();
    root = options_.AutoSaveDir;
    prefix = options_.BackupPrefix;
    extension = options_.ExpFileExt;
    dataExtension = options_.DataFileExt;
    date = dateText_;
    server = dataServer_;
  }
  const std::string folder = DayFolder(root, date);
  {
    auto lock = LockRunState();
    autoSaveFolder_ = folder;
  }
  // The stream is written long before its header: its own file takes the
  // number too, so that a killed run's stream is never written over.
  int32_t number = AutoSaveNumber.load();
  for (int tries = 1;; ++tries) {
    FindFreeSaveName(folder, prefix, extension, number, date,
                     {std::string(kRawStreamExtension), dataExtension});
    if (!(streamType & kStreamRawFile)) break;
    const std::string name = MakeSaveName(folder, prefix, kRawStreamExtension, number, date);
    const int err = discStream_->OpenRawFile(name);
    // A name planted after it was found free takes the number.
    if ((err != EEXIST && err != ELOOP) || tries >= 16) break;
    SMailBox::Printf(ServerLog, kDemonSource, mlNotice,
                     "'%s' was taken while it was opened; the stream goes to the next free number.",
                     name.c_str());
    ++number;
  }
  AutoSaveNumber.store(number);
  discStream_->SetRunId(std::uniform_int_distribution<int32_t>(0, kMaxRunId)(random_));
  if (!(streamType & kStreamRawFile)) discStream_->DisableRawFile();
  if (streamType & kStreamDataServer)
    discStream_->OpenServerStream(server);
  else
    discStream_->DisableServerStream();
}

std::string SVirtualDemon::GetAutoSaveFolder() const {
  auto lock = LockRunState();
  return autoSaveFolder_;
}

std::string SVirtualDemon::GetRevertCopyPath() const {
  auto lock = LockRunState();
  return revertCopyPath_;
}

std::string SVirtualDemon::GetTempPath() const {
  return tempDir_ ? tempDir_->Path() : std::string();
}

void SVirtualDemon::SendFinishRequestCleared() {
  if (!sender_) return;
  auto block = std::make_unique<STCPIPSerialBlock>(tcpInfoDemon);
  STCPIPSerialBlock::PackItems(*block, {IntItem(kItemFinishRequest, 0)});
  block->BuildDataBlock();
  sender_->Send(std::move(block));
}

// --- SDemon -----------------------------------------------------------------------

SDemon::~SDemon() {
  // The loop calls back into this object: it must end before the object
  // stops being an SDemon.
  EndThread();
}

bool SDemon::SetState(int8_t request) {
  // Looked at before the run state's lock is taken: the experiment's lock
  // may be held for seconds of work that grows with the points (the tick
  // reading a large data set's traces, a run's end), and every client's
  // state request waits for the run state's lock.
  std::optional<SExperimentVerdict> verdict;
  if (request == kRunning || request == kTuning) verdict = ExperimentVerdict();
  auto lock = LockRunState();
  // Whatever else comes while a start is prepared ends that start, as it
  // would end the run once started.
  if (request != kRunning && request != kTuning && request != kQueueStarting && request != kPaused)
    CancelPendingStart();
  const int8_t current = GetState();
  if (request == current && request != kPaused) {
    MarkItem(kItemState);  // sent again
    return false;
  }
  switch (request) {
    case kResetting:
    case kReady: {
      if (!IsIdle()) {
        StopThread();
        return SDemonImage::SetState(kResetting);
      }
      const bool changed = SDemonImage::SetState(kReady);
      // A start that came during the reset runs now; a refusal then is told
      // in the log, as no client waits for it any more.
      const int8_t kept = std::exchange(keptStart_, int8_t{0});
      lock.unlock();
      return (kept != 0 && Start(kept)) || changed;
    }
    case kTuning:
    case kRunning:
    case kQueueStarting:
      // A start takes the lock for its own steps only.
      lock.unlock();
      return Start(request, verdict ? &*verdict : nullptr);
    case kPaused: return RequestPause(current);
    default:  // 0, 1 and anything unknown stop
      keptStart_ = 0;
      if (IsIdle()) return SDemonImage::SetState(kStopped);
      StopThread();
      return SDemonImage::SetState(kStopping);
  }
}

bool SDemon::StopOnError() {
  auto lock = LockRunState();
  const int8_t kept = keptStart_;
  const bool changed = SetState(kStopped);
  // The client that asked waits for the run or its refusal.
  if (kept != 0)
    SMailBox::Print(ServerLog, kDemonSource, mlNotice,
                    "Start refused. " + NotReadyText(GetState()));
  return changed;
}

namespace {

// The first lines of an experiment's error list, on one line: the user reads
// there which value stands in the way (a failed compile lists every message).
std::string FirstErrorLines(const std::string& errors) {
  constexpr int kLines = 4;
  std::string text;
  int lines = 0;
  std::size_t at = 0;
  while (at < errors.size()) {
    std::size_t end = errors.find('\n', at);
    if (end == std::string::npos) end = errors.size();
    const std::string line(Trim(std::string_view(errors).substr(at, end - at), " \t\r"));
    at = end + 1;
    if (line.empty()) continue;
    if (lines++ == kLines) return text + " ...";
    if (!text.empty()) text += ' ';
    text += line;
  }
  return text;
}

}  // namespace

SDemon::SExperimentVerdict SDemon::ExperimentVerdict() const {
  SExperimentVerdict verdict;
  verdict.Experiment = GetCurrentExperiment();
  if (verdict.Experiment) {
    SExperimentLock experimentLock(*verdict.Experiment);
    verdict.Refusal = ExperimentRefusal(*verdict.Experiment);
  }
  return verdict;
}

std::string SDemon::StartRefusal(int8_t request, bool ignoreReset,
                                 const SExperimentVerdict* verdict) const {
  const int8_t state = GetState();
  if (state != kReady && !(ignoreReset && state == kResetting)) return NotReadyText(state);
  SSpectrometer* spectrometer = GetSpectrometer();
  if (!spectrometer || spectrometer->GetSpectrometerState() == SSpectrometer::kStateEmpty)
    return "No configuration is loaded.";
  // The instruments of a run that resets come back with the reset; the
  // kept start asks again then.
  if (!ignoreReset && !spectrometer->IsReadyToRun()) {
    const std::string reason = spectrometer->NotReadyReason();
    return reason.empty() ? "Spectrometer is not ready to run."
                          : "Spectrometer is not ready to run: " + reason;
  }
  if (request == kQueueStarting) return GetJobList() ? std::string() : "No queue is loaded.";
  SExperiment* experiment = GetCurrentExperiment();
  if (!experiment) return "No experiment is loaded.";
  if (verdict && verdict->Experiment == experiment) return verdict->Refusal;
  SExperimentLock experimentLock(*experiment);
  return ExperimentRefusal(*experiment);
}

std::string SDemon::ExperimentRefusal(const SExperiment& experiment) {
  if (experiment.state == kExperimentReady) return {};
  const std::string why = FirstErrorLines(experiment.errorText);
  return why.empty() ? "The experiment is not ready to run."
                     : "The experiment is not ready to run: " + why;
}

bool SDemon::Start(int8_t request, const SExperimentVerdict* verdict) {
  if (!StartAllowed(request, verdict)) return false;
  SendFinishRequestCleared();
  SSpectrometer& spectrometer = *GetSpectrometer();
  bool started = false;
  if (request == kQueueStarting)
    started = StartQueue(spectrometer, *GetJobList());
  else if (request == kTuning)
    started = StartTune(spectrometer, *GetCurrentExperiment());
  else
    started = StartRun(spectrometer, *GetCurrentExperiment());
  if (!started) {
    auto lock = LockRunState();
    MarkItem(kItemState);
  }
  return started;
}

bool SDemon::StartAllowed(int8_t request, const SExperimentVerdict* verdict) {
  auto lock = LockRunState();
  const std::string refusal = StartRefusal(request, false, verdict);
  // The run before it is only resetting (its end was just told): the start
  // is kept and runs as soon as the runner is ready.
  if (!refusal.empty() && GetState() == kResetting &&
      StartRefusal(request, true, verdict).empty()) {
    keptStart_ = request;
    SMailBox::Print(ServerLog, kDemonSource, mlDetail,
                    "The start waits for the reset of the last run.");
    MarkItem(kItemState);
    return false;
  }
  if (!refusal.empty()) {
    // A client's request, not a fault: at error level it would trip stop on
    // error and end the run that made the start impossible. The client that
    // asked is told; another start is logged.
    const std::string text = "Start refused. " + refusal;
    if (!GetSender() || !GetSender()->AnswerRefusal(text))
      SMailBox::Print(ServerLog, kDemonSource, mlNotice, text);
    MarkItem(kItemState);  // clients see the state that stays
    return false;
  }
  FinishRequest = false;
  return true;
}

bool SDemon::RequestPause(int8_t current) {
  if (current == kPaused) {
    Resume();
    return SDemonImage::SetState(TuneMode.load() ? kTuning : kRunning);
  }
  if (current == kTuning || current == kRunning) {
    Pause();  // the loop stores 7 when it has paused
    return false;
  }
  // Nothing runs: a stored 7 would show a pause that nothing can end.
  SMailBox::Print(ServerLog, kDemonSource, mlWarning, "Nothing runs that could be paused.");
  MarkItem(kItemState);
  return false;
}

bool SDemon::IsActive() const {
  const int8_t state = GetState();
  return state == kTuning || state == kRunning || state == kPaused;
}

void SDemon::RefreshProgress() {
  ReportTime = IsActive() ? Now() : endTime_;
  RunTime = ReportTime - StartTime - GetPausedTotal();
  const double perScan = GetExperiment() && HasThread() ? GetTracesPerScan() : 0.0;
  if (perScan > 0.0) {
    PointsPlanned = static_cast<int32_t>((std::floor(PointsDone / perScan) + 1.0) * perScan);
  } else {
    PointsDone = 0;
    PointsPlanned = 0;
  }
  for (int id = kItemReportTime; id <= kItemPointsPlanned; ++id) MarkItem(id);
}

void SDemon::Serialize(SSerialBlock& block, bool changedOnly) {
  Serialize(block, changedOnly ? kSerialChanged : kSerialWhole);
}

void SDemon::Serialize(SSerialBlock& block, SerialMode mode) {
  auto lock = LockRunState();
  if (mode == kSerialProgress) RefreshProgress();
  const bool autoSaveSwitched = GetItemState(kItemAutoSave) == kItemChanged;
  const bool autoSaveAllSwitched = GetItemState(kItemAutoSaveAll) == kItemChanged;
  SDemonImage::Serialize(block, mode != kSerialWhole);
  // A client that switches auto-saving on gets its folder made at once.
  if (((autoSaveSwitched && AutoSave) || (autoSaveAllSwitched && AutoSaveAll)) &&
      !autoSaveFolder_.empty()) {
    autoSaveFolder_ = DayFolder(options_.AutoSaveDir, dateText_);
    CreateDirectoryPath(autoSaveFolder_);
  }
  if (autoSaveAllSwitched && AutoSaveAll) {
    AutoSaveNumber.store(FindNextAutoSaveNumber(autoSaveFolder_, options_.BackupPrefix,
                                                options_.ExpFileExt, dateText_));
  }
}

void SDemon::SetExperiment(SExperiment* experiment) {
  SVirtualDemon::SetExperiment(experiment);
  PrepareExperiment(experiment);
}

void SDemon::SetJobList(SJobList* jobs) { SVirtualDemon::SetJobList(jobs); }

void SDemon::ApplyOptions(const SRunnerOptions& options) {
  auto lock = LockRunState();
  dateText_ = DateText(static_cast<std::time_t>(Now()));
  const int8_t state = GetState();
  options_ = options;
  SetThreadPriority(static_cast<uint8_t>(state == kRunning ? options.DemonPriorityRun
                                                           : options.DemonPriorityTune));
  if (SSpectrometer* spectrometer = GetSpectrometer()) {
    const int8_t priority = state == kRunning  ? options.DevicePriorityRun
                            : state == kTuning ? options.DevicePriorityTune
                                               : kDevicePriorityIdle;
    spectrometer->SetDeviceThreadPriority(static_cast<uint8_t>(priority));
  }
  // Clients see and edit these through the image.
  SDemonImage::ApplySettings(options);
  MarkItem(kItemSettings);
  // Trusted from now on, not from the first run: the sweep below, a Save
  // into the day folder and a load from it are checked folder by folder.
  TrustSaveRoot(options.AutoSaveDir);
  const std::string folder = JoinPath(options.AutoSaveDir, dateText_);
  // What a killed program left in the folder goes before anything is
  // saved into it: its commits finished, its temporaries removed.
  if (folder != autoSaveFolder_) SweepStaleTemporaries(folder);
  autoSaveFolder_ = folder;
  RemoveAutoSaveFiles = options.RemoveAutoSaveFiles;
  MarkItem(kItemRemoveAutoSaveFiles);
  ProgramVersion = options.ProgramVersion;
  MarkItem(kItemProgramVersion);
  // The server's version is the program's it runs in.
  ServerVersion = options.ProgramVersion;
  MarkItem(kItemServerVersion);
  SampleInfo = options.SampleInfo;
  SubjectInfo = options.SubjectInfo;
  ExperimentInfo = options.ExperimentInfo;
  SampleInfo.MergeDefinitions(SubjectInfo, true);
  // Each list goes whole with the next changes, not only its edited entries.
  for (int id = kItemSampleInfo; id <= kItemExperimentInfo; ++id) MarkItem(id);
  SampleInfo.itemMarkers.Mark(0);
  SubjectInfo.itemMarkers.Mark(0);
  ExperimentInfo.itemMarkers.Mark(0);
}

void SDemon::ApplySettings(const SRunnerSettings& settings) {
  // The priorities take effect with the next run or tune.
  auto lock = LockRunState();
  static_cast<SRunnerSettings&>(options_) = settings;
  SDemonImage::ApplySettings(settings);
  MarkItem(kItemSettings);
}

SDataChannel* SDemon::GetDataChannel(int32_t index) const {
  if (index < 0) return nullptr;
  return GetAcquisitionManager().GetChannel(static_cast<uint32_t>(index));
}
