#include "runner/demon_thread.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/axis.h"
#include "core/data_block.h"
#include "core/data_index.h"
#include "core/data_stream.h"
#include "core/data_transfer.h"
#include "core/error.h"
#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "core/text_utils.h"
#include "core/variable.h"
#include "framework/device.h"
#include "framework/system_device.h"
#include "runner/acquisition_manager.h"
#include "runner/block_sender.h"
#include "runner/demon.h"
#include "runner/job_list.h"
#include "runner/save_naming.h"
#include "runner/spectrometer.h"

namespace {

constexpr const char* kDemonThreadSource = "SDemon";
constexpr const char* kEndSource = "Demon";
constexpr const char* kSaveSource = "SDemonThread";

// Pulse calls of the compiled program.
constexpr int kCallDetect = 253;
constexpr int kCallWait = 254;
constexpr int kCallUndefined = 255;
// Alert bits of the message log.
constexpr uint32_t kAlertVariableChanged = alertExpEdit1;
constexpr uint32_t kAlertReprogram = alertExpEdit2;
constexpr uint32_t kAlertScanData = alertScanData;
// Fill states of a client's runner-filled trace: the server sent the last
// fill (the loop may fill it again), the loop filled it (the server sends it).
constexpr uint8_t kTraceSent = 1;
constexpr uint8_t kTraceFilled = 2;
// tcpGeneralInfo codes.
constexpr int32_t kInfoExperimentFinished = 4;
constexpr int32_t kInfoQueueFinished = 7;
// Experiments travel whole.
constexpr int kExperimentFull = 2;
// The start-time rule of a queue job is checked this often.
constexpr std::chrono::milliseconds kStartPoll{100};
// An instrument lost during a run is tried again at once, then after these
// pauses, doubled each time it stays away.
constexpr std::chrono::milliseconds kFirstReopenPause{500};
constexpr std::chrono::milliseconds kLongestReopenPause{4000};
// The experiment's data states.
constexpr uint8_t kDataUnsaved = 1;
constexpr uint8_t kDataNone = 2;
// Stream acceptance of a tune and of a run.
constexpr uint8_t kTuneAcceptance = 1;
constexpr uint8_t kRunAcceptance = 2;
// Warm-up modes.
constexpr uint8_t kWarmUpScans = 1;
constexpr uint8_t kWarmUpTime = 2;
// Length of the scope marker pulse, s.
constexpr double kScopePulse = 1e-7;
constexpr uint8_t kDemonThreadDevicePriorityIdle = 3;
// Setup axes.
constexpr size_t kPresetup = 0;
constexpr size_t kPostsetup = 1;
constexpr size_t kEachPoint = 2;
// The devices take the sequence of a block as a signed byte.
constexpr int32_t kMaxSequencesPerBlock = 127;
// Property flag of the values kept with the experiment.
constexpr uint16_t kSaveWithExperiment = 0x0004;
// Numbers of the periodic auto-saves, over all runs of the program.
std::atomic<int32_t> gAutoSaveCounter{1};
// The system device's properties that set repeat counts, by axis kind.
constexpr struct {
  int32_t property;
  uint32_t kind;
} kRepeatRequests[] = {{SSystemDevice::kXReps, kAxisX},
                       {SSystemDevice::kYReps, kAxisY},
                       {SSystemDevice::kZReps, kAxisZ},
                       {SSystemDevice::kSum1Reps, kAxisS + 1},
                       {SSystemDevice::kSum2Reps, kAxisS + 2}};

bool IsParameter(const SVariable* v) { return v && v->GetObjectType() == SObject::otParameter; }
bool IsDeviceBound(const SVariable* v) {
  return v && v->GetDeviceIndex() >= 0 && v->GetParamIndex() >= 0;
}

uint16_t AcquisitionTypeOf(uint32_t kind) {
  switch (kind) {
    case kAxisT: return SDataIndex::kAcqPlain;
    case kAxisF: return SDataIndex::kAcqTransient;
    case kAxisA: return SDataIndex::kAcqDetect2;
    case kAxisR: return SDataIndex::kAcqDetect3;
    default: return SDataIndex::kAcqDetect1;
  }
}

void SendBlock(SBlockSender* sender, std::unique_ptr<STCPIPSerialBlock> block) {
  if (!sender) return;
  block->BuildDataBlock();
  sender->Send(std::move(block));
}

}  // namespace

// Receives the pulse calls of the program for the sequence being built.
class SDemonThread::SPulseHandler : public SPulseCallHandler {
public:
  explicit SPulseHandler(SDemonThread& loop) : loop_(loop) {}
  void PulseCall(int command, int count, const double* args, double& cursor) override {
    loop_.ExecutePulseCall(command, count, args, cursor);
  }
  void Poll() override {
    if (loop_.StopRequested()) throw SError("Sequence building stopped.");
  }

private:
  SDemonThread& loop_;
};

SDemonThread::SDemonThread(SVirtualDemon& demon, bool tune, SSleeper sleeper, SClock clock)
    : demon_(demon),
      tune_(tune),
      sleeper_(sleeper ? std::move(sleeper) : SSleeper(&Sleep)),
      clock_(clock ? std::move(clock) : SClock(&std::chrono::steady_clock::now)) {}

SDemonThread::~SDemonThread() = default;

void SDemonThread::Sleep(std::chrono::microseconds time, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, time, [] { return false; });
}

template <class F>
void SDemonThread::Unlocked(F&& f) {
  const bool held = held_.has_value();
  held_.reset();
  // The lock comes back also when f throws: the caller's scope releases it.
  struct Relock {
    SDemonThread& loop;
    bool held;
    ~Relock() {
      if (held) loop.held_.emplace(*loop.exp_);
    }
  } relock{*this, held};
  f();
}

bool SDemonThread::StopRequested() const { return thread_ && thread_->IsTerminateRequested(); }

int64_t SDemonThread::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

SDemonThread::SImageFlags SDemonThread::ReadImage() {
  SImageFlags f;
  Unlocked([&] {
    auto lock = demon_.LockRunState();
    f.finishRequest = demon_.FinishRequest;
    // A queue job ends at its own scan count: Infinite Scans left on from
    // the last single run would hold the queue in its first job for ever.
    f.infiniteScans = demon_.InfiniteScans && !demon_.QueueMode.load();
    f.autoSave = demon_.AutoSave;
    f.autoSaveAll = demon_.AutoSaveAll;
    f.autoSavePeriod = demon_.AutoSavePeriod;
    f.storeDelay = demon_.StoreDelay;
  });
  return f;
}

// --- thread body ---------------------------------------------------------------

void SDemonThread::Execute(SRunThread& thread) {
  thread_ = &thread;
  demon_.LoopTerminated.store(false);
  spec_ = demon_.GetSpectrometer();
  if (!spec_) return;
  options_ = demon_.GetOptions();
  format_ = demon_.GetSaveFormat();
  // Taken now: the runner's getters lock the run state, which must not be
  // taken while the experiment is locked.
  autoSaveFolder_ = demon_.GetAutoSaveFolder();
  dateText_ = demon_.GetDateText();
  if (demon_.QueueMode.load()) {
    RunQueue();
  } else if (SExperiment* experiment = demon_.GetCurrentExperiment()) {
    demon_.SetDisplayedExperiment(experiment);
    RunExperiment(*experiment);
    SettleEnd();
    SBlockSender* sender = demon_.GetSender();
    if (!tune_ && sender && !refused_) {
      auto block = std::make_unique<STCPIPSerialBlock>(tcpFinalTPLEXPfile);
      {
        SExperimentLock lock(*experiment);
        experiment->Serialize(*block, 0);
      }
      SendBlock(sender, std::move(block));
    }
    // A start refused at its opening did not execute: the refusal says so.
    if (sender && !refused_) {
      auto block = std::make_unique<STCPIPSerialBlock>(tcpGeneralInfo);
      STCPIPSerialBlock::PackItems(*block, {IntItem(0, kInfoExperimentFinished),
                                            TextItem(1, "Experiment execution is finished.")});
      SendBlock(sender, std::move(block));
    }
    const std::string revert = demon_.GetRevertCopyPath();
    if (!tune_ && !refused_ && options_.ExpFinishSaveCopy && !revert.empty()) {
      try {
        auto lock = demon_.LockExperiment();
        SExperiment* shown = demon_.GetExperiment();
        if (shown)
          shown->SaveToFiles(revert, format_, options_.NormalizeData, options_.ProgramVersion,
                             false);
      } catch (const std::exception&) {
        // The revert copy is a convenience: its failure changes nothing.
      }
    }
  }
  SettleEnd();
  try {
    spec_->SetThreadMode(SSpectrometer::kThreadPerDevice);
    SMailBox::Print(ServerLog, kEndSource, mlDetail, "Terminate spectrometer");
    spec_->TerminateDevices();
    spec_->ReturnDevicesToIdle();
    spec_->SetDeviceThreadPriority(kDemonThreadDevicePriorityIdle);
  } catch (const std::exception&) {
    SMailBox::Print(ServerLog, kDemonThreadSource, mlError,
                    "Internal error in spectrometer termination code.");
    demon_.SetState(SDemonImage::kStopped);
  }
}

// --- queue ------------------------------------------------------------------------

void SDemonThread::SendExperiment(int code, SExperiment* experiment) {
  SBlockSender* sender = demon_.GetSender();
  if (!sender || !experiment) return;
  auto block = std::make_unique<STCPIPSerialBlock>(code);
  experiment->Serialize(*block, kExperimentFull);
  SendBlock(sender, std::move(block));
}

bool SDemonThread::QueueStopped() const { return StopRequested() || demon_.LoopTerminated.load(); }

bool SDemonThread::WaitForStart(const SJobRun& run, bool afterFirst, int32_t lastStart,
                                int32_t lastEnd) {
  int64_t start = 0;
  if (run.startMode == SJob::kStartAfterStart && afterFirst)
    start = int64_t{lastStart} + run.time;
  else if (run.startMode == SJob::kStartAfterEnd && afterFirst)
    start = int64_t{lastEnd} + run.time;
  else if (run.startMode == SJob::kStartAtTime)
    start = run.time;
  while (demon_.Now() < start) {
    if (QueueStopped()) return false;
    sleeper_(kStartPoll, thread_->GetStopToken());
  }
  return !QueueStopped();
}

void SDemonThread::RunQueue() {
  SJobList* jobs = demon_.GetJobList();
  int32_t runNumber = 0;
  int32_t queueCounter = 1;
  int32_t lastStart = 0;
  int32_t lastEnd = 0;
  size_t position = 0;
  SJobRun run;
  // A terminate request (or a loop error, which asks for one) ends the
  // whole queue: no later job or repeat is started.
  while (jobs && !QueueStopped() && jobs->BeginJob(position, run)) {
    for (int32_t repeat = 0; repeat < run.runs && !QueueStopped(); ++repeat) {
      if (repeat > 0 && !jobs->ReadRunningJob(run)) break;
      if (!run.experiment) break;
      SExperiment& e = *run.experiment;
      demon_.SetDisplayedExperiment(&e);
      SendExperiment(tcpInfoTPLEXPfile, &e);
      if (!WaitForStart(run, runNumber > 0, lastStart, lastEnd)) break;
      std::string name;
      {
        const SExperimentLock lock(e);
        name = e.name;
      }
      // A Finish ends the run it was pressed in, not the job's later runs.
      {
        auto lock = demon_.LockRunState();
        demon_.FinishRequest = false;
        demon_.MarkItem(SDemonImage::kItemFinishRequest);
      }
      demon_.SendFinishRequestCleared();
      SMailBox::Printf(ServerLog, kEndSource, mlNotice, "Run %d. Experiment %s.", ++runNumber,
                       name.c_str());
      RunExperiment(e);
      {
        auto lock = demon_.LockRunState();
        lastStart = demon_.StartTime;
      }
      lastEnd = demon_.Now();
      if (demon_.GetState() != SDemonImage::kRunning) break;
      // A run that stored no scan has no copy to give (End said so); the
      // next run's copy keeps its own run's number.
      if (scansStored_ == 0) {
        if (run.fileName.empty()) ++queueCounter;
        const SExperimentLock lock(e);
        e.FreeStreamMemory();
        continue;
      }
      if (!run.fileName.empty()) {
        if (SaveExperiment(run.fileName)) demon_.NoteNumberedCopy();
      } else {
        const std::string saved = SaveUnderFreeName(
            run.nameTemplate, std::string(), options_.ExpFileExt, queueCounter, dateText_, {},
            [this](const std::string& path, bool* taken) { return SaveExperiment(path, taken); });
        if (!saved.empty()) demon_.NoteNumberedCopy();
        ++queueCounter;
      }
      const SExperimentLock lock(e);
      e.FreeStreamMemory();
    }
    position = jobs->EndJob();
  }
  SettleEnd();
  if (SBlockSender* sender = demon_.GetSender()) {
    auto block = std::make_unique<STCPIPSerialBlock>(tcpGeneralInfo);
    STCPIPSerialBlock::PackItems(
        *block, {IntItem(0, kInfoQueueFinished), TextItem(1, "Queue execution is finished.")});
    SendBlock(sender, std::move(block));
  }
  SExperiment* current = demon_.GetCurrentExperiment();
  demon_.SetDisplayedExperiment(current);
  SendExperiment(tcpInfoTPLEXPfile, current);
}

bool SDemonThread::OpenInstruments() {
  try {
    spec_->ReopenLostDevices();
  } catch (const std::exception& e) {
    SMailBox::Printf(ServerLog, kDemonThreadSource, mlError, "Loop service code: %s", e.what());
    return false;
  }
  if (tune_ || spec_->CheckDevicesReady()) return true;
  SMailBox::Print(ServerLog, kDemonThreadSource, mlError, "Spectrometer is not ready to run.");
  spec_->LogDeviceStates();
  return false;
}

void SDemonThread::RunExperiment(SExperiment& experiment) {
  exp_ = &experiment;
  // A run refused at its opening stored nothing either.
  scansStored_ = 0;
  // Not under the experiment's lock: clients read the experiment meanwhile.
  refused_ = !OpenInstruments();
  if (refused_) {
    MarkNeverMeasuredMissing();
    Terminate();
    return;
  }
  held_.emplace(experiment);
  experiment.SetRunning(true);
  bool started = false;
  try {
    started = Begin();
  } catch (const std::exception& e) {
    SMailBox::Printf(ServerLog, kDemonThreadSource, mlError, "Loop service code: %s", e.what());
  }
  if (started) {
    failed_ = false;
    try {
      Prepare();
      Loop();
    } catch (const std::exception& e) {
      SMailBox::Printf(ServerLog, kDemonThreadSource, mlError, "Loop service code: %s", e.what());
      failed_ = true;
    } catch (...) {
      SMailBox::Print(ServerLog, kDemonThreadSource, mlError,
                      "Internal error in loop service code. Critical stop.");
      failed_ = true;
    }
    if (failed_) {
      Unlocked([&] { demon_.SetState(SDemonImage::kStopped); });
      Terminate();
    }
    try {
      End(failed_);
    } catch (const std::exception&) {
      SMailBox::Print(ServerLog, kDemonThreadSource, mlError,
                      "Internal error in termination code.");
    }
  }
  // A run that ended before its first point measured nothing.
  if (!started) MarkNeverMeasuredMissing();
  experiment.SetRunning(false);
  held_.reset();
}

void SDemonThread::MarkNeverMeasuredMissing() {
  if (tune_) return;
  std::optional<SExperimentLock> lock;
  if (!held_) lock.emplace(*exp_);
  for (SDataStream* set : exp_->streams)
    if (set && set->HasData() && set->GetScans() == 0) set->MarkAllMissing();
}

void SDemonThread::SettleEnd() {
  const int8_t state = demon_.GetState();
  if (state != SDemonImage::kRunning && state != SDemonImage::kTuning) return;
  // Before the news of the end: a client that starts the next run on it is
  // refused until the end settles, not taken for asking for this run again.
  // Nothing is left for a stop to end, so the server's tick that completes
  // the reset does not raise the session stop either, which would fail what
  // the devices send on their way back to idle.
  demon_.LoopTerminated.store(true);
  spec_->RequestIdleAll();
  // Resetting, which the server's tick completes; not through the state
  // machine, which would take it for a stop.
  demon_.StoreState(SDemonImage::kResetting);
}

void SDemonThread::Terminate() {
  demon_.LoopTerminated.store(true);
  SMailBox::Print(ServerLog, kDemonThreadSource, mlWarning, "Experiment terminated!");
}

// --- preparation ---------------------------------------------------------------

bool SDemonThread::Begin() {
  SExperiment& e = *exp_;
  Unlocked([&] {
    // Outside the experiment's lock, which is taken after these elsewhere.
    if (!tune_) demon_.BeginRunCopies();
    auto lock = demon_.LockRunState();
    demon_.StartTime = demon_.Now();
    demon_.AcquisitionTime = 0;
    demon_.PointsDone = 0;
    for (int id : {SDemonImage::kItemStartTime, SDemonImage::kItemAcquisitionTime,
                   SDemonImage::kItemPointsDone})
      demon_.MarkItem(id);
    demon_.ResetPausedTotal();
  });
  accumulatedTime_ = 0.0;
  scansDone_ = scansStored_ = 0;
  scanOpen_ = stoppedInScan_ = false;
  failedPoints_ = 0;
  pointUnderWay_ = false;
  blockFailed_ = false;
  outages_.clear();
  failureSeen_ = false;
  e.SetAxesFlag(1);

  SAcquisitionManager& manager = demon_.GetAcquisitionManager();
  manager.SetIntegrationWindows(e.scope);
  manager.SetDataStreams(&e.streams);
  manager.SetDecisionStreams(&e.decisionStreams);
  manager.DeleteChannels();
  int32_t channel = 0;
  for (SAxis* axis : e.expAxes.Axes())
    for (SVariable* v : axis->Variables())
      if (v && v->GetObjectType() == SObject::otVariable) {
        manager.AddChannel(SDataChannel(v->GetName(), channel));
        v->SetAcquisitionNumber(channel++);
      }
  // Started once the run's channels are there: its report to the clients
  // carries them, so that a scope can subscribe while the run goes on.
  manager.Start();
  lastSaveTick_ = NowMs();
  for (size_t i = 0; i < e.setupAxes.Count() && i <= kEachPoint; ++i)
    e.setupAxes.GetAt(i)->SelectPoint(0);

  system_ = dynamic_cast<SSystemDevice*>(spec_->GetDevice(0));
  if (!system_) return false;
  system_->ResetFlags();
  e.deviceConfigName = spec_->GetConfigTitle();
  e.pulseConfigName = spec_->GetConfigName();
  SetProgramValue("triggers", e.GetTriggers());
  // Before the data change: the copy no longer holds what is in memory.
  demon_.SetKeptCopy({});
  // Scans that are not stored must not reach the sums: a run that holds
  // any back keeps each scan apart until it ends.
  const bool holdsBack =
      e.warmUp == kWarmUpScans || e.warmUp == kWarmUpTime || ReadImage().storeDelay != 0;
  e.PrepareStreams(tune_ ? kTuneAcceptance : kRunAcceptance,
                   tune_ ? static_cast<uint32_t>(std::max(options_.TuneVBLength, 1)) : 0,
                   options_.DataBuffering || (holdsBack && !tune_));
  if (e.CheckReady(true) != 1) return false;
  e.SetDataState(kDataNone);
  e.ResetDecisionStreams();
  warmUpByTime_ = !tune_ && e.warmUp == kWarmUpTime && e.warmUpTime > 0.0;
  spec_->SetThreadMode(static_cast<uint8_t>(options_.DeviceThreadType));
  threadsInCaller_ = options_.DeviceThreadType == SRunnerOptions::kDeviceThreadInRunner;

  const size_t n = e.expAxes.Count();
  // The stream's header is the run's first record.
  if (!tune_) {
    MergeRunnerSampleInfo();
    ReportUnreadableSampleInfo();
  }
  streamAxis_ = tune_ ? n : e.SetupStreaming();
  if (!tune_ && streamAxis_ < n) {
    const uint8_t streamType = e.streamType;
    Unlocked([&] { demon_.OpenStreamTargets(streamType); });
    manager.SendExperimentHeader(e, options_.NormalizeData, options_.ProgramVersion);
  }
  displayAxis_ = 0;
  for (size_t i = 0; i < n; ++i)
    if (e.expAxes.GetAt(i)->GetPointCount() > 1) displayAxis_ = i;
  sweepLast_ = e.GetSweepRange(1).last;
  SMailBox::Print(ServerLog, kDemonThreadSource, mlDetail, "Experiment started!");
  return true;
}

void SDemonThread::Prepare() {
  SExperiment& e = *exp_;
  const size_t n = e.expAxes.Count();
  if (n < 2) throw SError("The experiment has no scan axis.");
  scanAxis_ = n - 1;
  ComputeSlice();
  SAxis& transient = *e.expAxes.GetAt(0);
  spec_->EnterRunMode(tune_, &demon_.GetAcquisitionManager());

  // Run-size figures: traces per block, pulse calls per block (once
  // built), traces per scan and the display axis' repeats.
  double perScan = 1.0;
  for (size_t i = 1; i < n; ++i) {
    const SAxis& a = *e.expAxes.GetAt(i);
    if (a.GetKind() == kAxisP) continue;
    perScan *= a.GetPointCount();
    if (i != displayAxis_) perScan *= a.GetRepeats();
  }
  e.runEstimate[0] = layout_.sequences;
  e.runEstimate[1] = 0;
  e.runEstimate[2] = perScan;
  e.runEstimate[3] = e.expAxes.GetAt(displayAxis_)->GetRepeats();
  for (SAxis* a : e.expAxes.Axes()) {
    a->SetRepeatsDone(0);
    if (!tune_) a->BuildIndexMap(true);
    // A tune stays on the point the axes stand on; its values are applied too.
    a->SelectPoint(tune_ ? a->GetIndex() : 0);
  }

  PrepareDeviceSweeps();
  PrepareReads();
  if (e.setupAxes.Count() > kPresetup && ApplyAxisValues(*e.setupAxes.GetAt(kPresetup), true))
    Wait("setup-before");
  spec_->AllocateAllSequences();
  spec_->ApplyOutputPolarities();
  BuildSpecialSequence("eor", SSpectrometer::kEndOfRunSequence);
  BuildSpecialSequence("bor", SSpectrometer::kBeginOfRunSequence);
  reprogram_ = true;
  acquisitionType_ = AcquisitionTypeOf(transient.GetKind());
  nextTrigger_ = std::chrono::steady_clock::now();
  if (e.warmUp == kWarmUpScans) {
    const int32_t delay = std::max(e.warmUpScans, 0);
    Unlocked([&] {
      auto lock = demon_.LockRunState();
      demon_.StoreDelay = delay;
      demon_.MarkItem(SDemonImage::kItemStoreDelay);
    });
  }
  if (warmUpByTime_)
    warmUpEnd_ = clock_() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(e.warmUpTime));
  BeginScan();
  stepped_ = scanAxis_;
  sequence_ = 0;
}

void SDemonThread::BeginScan() {
  scanOpen_ = false;
  scanWarmsUp_ = warmUpByTime_ && clock_() < warmUpEnd_;
}

bool SDemonThread::ScanHeldBack() {
  return !tune_ && (scanWarmsUp_ || ReadImage().storeDelay != 0);
}

void SDemonThread::ComputeSlice() {
  SExperiment& e = *exp_;
  tracesPerBlock_ = std::min(CountTracesPerBlock(e.expAxes, e.packAxis, e.maxSeqPerShot, tune_),
                             kMaxSequencesPerBlock);
  layout_ = ComputeBlockLayout(e.expAxes, tracesPerBlock_);
  layout_.slice.readActive = true;
  layout_.slice.dataType = SAcquisitionSlice::kDoubleData;
  const size_t signals = e.program.signalNames.size();
  detects_.assign(static_cast<size_t>(layout_.traceSlots), std::vector<SDetect>(signals));
  for (size_t i = 0; i < e.expAxes.Count(); ++i) {
    SAxis* a = e.expAxes.GetAt(i);
    if (layout_.IsPacked(i))
      a->SetOptionBits(kAxisInBlock);
    else if (a->GetFlags() & kAxisInBlock)
      a->ClearOptionBits(kAxisInBlock);
  }
  sliceChanged_ = true;
}

void SDemonThread::PrepareTransientReads() {
  for (SVariable* v : exp_->expAxes.GetAt(0)->Variables()) {
    if (!IsDeviceBound(v) || v->GetObjectType() == SObject::otParameter) continue;
    spec_->ClearDataIndex(*v);
    spec_->SetDeviceValue(*v, layout_.slice);
  }
}

void SDemonThread::PrepareDeviceSweeps() {
  SExperiment& e = *exp_;
  std::vector<double> values;
  // The transient axis is acquired, not swept.
  for (size_t i = 1; i < e.expAxes.Count(); ++i) {
    const SAxis& axis = *e.expAxes.GetAt(i);
    const int32_t count = axis.GetPointCount();
    if (count <= 0) continue;
    for (SVariable* v : axis.Variables()) {
      if (!IsParameter(v) || !IsDeviceBound(v)) continue;
      values.resize(static_cast<size_t>(count));
      for (int32_t k = 0; k < count; ++k) values[static_cast<size_t>(k)] = v->GetValueAt(k);
      spec_->PrepareSweep(*v, count, values.data());
    }
  }
  CheckDevices();
}

void SDemonThread::PrepareReads() {
  SExperiment& e = *exp_;
  SAcquisitionSlice single;
  single.readActive = true;
  for (size_t i = 1; i < e.expAxes.Count(); ++i)
    for (SVariable* v : e.expAxes.GetAt(i)->Variables())
      if (IsDeviceBound(v) && v->GetObjectType() != SObject::otParameter)
        spec_->SetDeviceValue(*v, single);
  PrepareTransientReads();
  spec_->SetSequencePerRun(layout_.slice);
}

void SDemonThread::BuildSpecialSequence(const char* name, int sequence) {
  const size_t command = spec_->FindCommandIndex(name);
  if (command >= spec_->commands.size()) return;
  spec_->SelectSequenceAll(static_cast<uint8_t>(sequence), true);
  spec_->ApplyPulseCommand(sequence, static_cast<uint8_t>(command), 0.0, 0.0, nullptr, 0);
  spec_->BuildPulseSequence(static_cast<int8_t>(sequence), true, 1);
}

void SDemonThread::SetProgramValue(const std::string& name, double value) {
  const int entry = exp_->program.FindData(name);
  if (entry >= 0) exp_->program.data[static_cast<size_t>(entry)].value = value;
}

// --- the point loop ------------------------------------------------------------

void SDemonThread::Loop() {
  while (!StopRequested()) {
    if (!Round()) break;
  }
  // A stop that came while a round waited on the devices ends the run as
  // terminated too, not as finished; the scan it cut short is End's.
  if (!StopRequested()) return;
  // The point a stop cut short in the first scan failed (in later scans it
  // keeps the earlier ones' values).
  if (!tune_ && pointUnderWay_ && scansDone_ == 0)
    failedPoints_ += layout_.sequences * layout_.loopRepeats;
  pointUnderWay_ = false;
  Terminate();
}

bool SDemonThread::Round() {
  SExperiment& e = *exp_;
  SAxis& axis = *e.expAxes.GetAt(stepped_);
  const size_t innermost = layout_.steppedAxis;
  pointUnderWay_ = true;
  if (tune_ && ServerLog && ServerLog->TestAlertBits(kAlertVariableChanged)) ApplyTuneChanges();
  if (ServerLog && ServerLog->TestAlertBits(kAlertReprogram)) {
    reprogram_ = true;
    ServerLog->ClearAlertBits(kAlertReprogram);
  }
  if (!tune_ || reprogram_) ApplyAxisValues(axis, true);
  if (system_ && system_->HasRequest()) ApplySystemRequests();
  if (!tune_ && (axis.GetFlags() & kAxisPause)) thread_->RequestPause();
  if (reprogram_ || stepped_ > innermost) {
    if (CopyAxisToProgram(axis) && !layout_.IsPacked(stepped_)) reprogram_ = true;
  }
  QueueAxisReads(axis, true);
  if (stepped_ > innermost) {
    --stepped_;
    return true;
  }
  PutPointIntoBlock();
  return Advance();
}

void SDemonThread::PutPointIntoBlock() {
  SExperiment& e = *exp_;
  const int32_t sequence = sequence_;
  scanOpen_ = true;
  if (sequence == 0) {
    if (e.setupAxes.Count() > kEachPoint) ApplyAxisValues(*e.setupAxes.GetAt(kEachPoint), true);
    if (reprogram_) PrepareTransientReads();
    blockReprogrammed_ = reprogram_;
    pulseCalls_ = 0;
  }
  spec_->SelectSequenceAll(static_cast<uint8_t>(sequence), reprogram_);
  if (reprogram_) BuildSequence(sequence);
  RoutePoint(sequence);
  ++sequence_;
  const bool full = sequence_ >= layout_.sequences;
  if (sliceChanged_) {
    spec_->AllocateAllSequences();
    sliceChanged_ = false;
  }
  spec_->BuildPulseSequence(static_cast<int8_t>(sequence), reprogram_,
                            full && blockReprogrammed_ ? 1 : 0);
  if (!full) return;
  AcquireBlock();
  sequence_ = 0;
  reprogram_ = options_.ForceSequenceProgramming || std::exchange(instrumentReopened_, false);
}

void SDemonThread::AcquireBlock() {
  const double repTime = static_cast<double>(spec_->GetRepTime());
  const double expected = repTime * layout_.sequences * layout_.loopRepeats;
  const int waitMs = static_cast<int>(std::max(options_.DemonWaitTime, 0.001) * 1000);
  SAcquisitionManager& manager = demon_.GetAcquisitionManager();
  const uint64_t readingsBefore = manager.ReadingsTaken();
  Unlocked([&] {
    inBlock_ = true;
    struct SLeaveBlock {
      bool& flag;
      ~SLeaveBlock() { flag = false; }
    } leave{inBlock_};
    auto wait = [&](const char* what) {
      if (threadsInCaller_) spec_->ProcessCommonQueue();
      spec_->Wait(waitMs, what, thread_->GetStopToken());
      CheckDevices();
    };
    wait("device setup");
    demon_.PauseLoop(*thread_);
    if (StopRequested()) return;
    spec_->ArmAllDevices(expected);
    wait("device arm");
    if (options_.ArmDelay >= 0)
      sleeper_(std::chrono::microseconds(static_cast<int64_t>(options_.ArmDelay * 1e6)),
               thread_->GetStopToken());
    if (spec_->softSyncRepTime) {
      const auto ticks = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(expected));
      // Waits out the repetition time on the stop token, not in a spin.
      const auto early = nextTrigger_ - std::chrono::steady_clock::now();
      if (early > early.zero())
        sleeper_(std::chrono::ceil<std::chrono::microseconds>(early), thread_->GetStopToken());
      const auto now = std::chrono::steady_clock::now();
      if (spec_->softRepTimeSync <= 1 || nextTrigger_ + ticks < now) nextTrigger_ = now;
      nextTrigger_ += ticks;
    }
    if (StopRequested()) return;
    spec_->TriggerAllDevices();
    wait("trigger");
    spec_->RequestDataAll(expected);
    wait("acquisition");
    // Data a stop kept from coming measured nothing, also where the stop
    // ended the wait for it.
    if (StopRequested() && (spec_->WaitDevices(0) != SCounterEvent::kWaitSignalled ||
                            manager.ReadingsTaken() == readingsBefore))
      return;
    if (tune_) return;
    pointUnderWay_ = false;
    const int32_t traces = layout_.sequences * layout_.loopRepeats;
    if (blockFailed_) {
      // Not measured: stored as missing and not counted as done; a block a
      // Stop cut short did not fail.
      blockFailed_ = false;
      MarkBlockMissing();
      if (!StopRequested()) failedPoints_ += traces;
      return;
    }
    accumulatedTime_ += expected;
    auto lock = demon_.LockRunState();
    demon_.PointsDone += traces;
    demon_.AcquisitionTime = static_cast<int32_t>(accumulatedTime_);
    demon_.MarkItem(SDemonImage::kItemPointsDone);
    demon_.MarkItem(SDemonImage::kItemAcquisitionTime);
  });
  if (blockReprogrammed_) exp_->runEstimate[1] = pulseCalls_;
  if (tune_) return;
  Unlocked([&] {
    const std::vector<SDevice*> failed = spec_->TakeFailedDevices();
    if (failureSeen_ || !outages_.empty()) ReopenLostInstruments(failed);
  });
}

void SDemonThread::Wait(const char* what) {
  const int waitMs = static_cast<int>(std::max(options_.DemonWaitTime, 0.001) * 1000);
  Unlocked([&] {
    if (threadsInCaller_) spec_->ProcessCommonQueue();
    spec_->Wait(waitMs, what, thread_->GetStopToken());
    CheckDevices();
  });
}

void SDemonThread::CheckDevices() {
  const std::string failure = spec_->TakeDeviceFailure();
  if (failure.empty()) return;
  failureSeen_ = true;
  const bool stopOnErrors = ServerLog && (ServerLog->PostMask() & SMailBox::kAlertOnError) != 0;
  // An exchange a Stop cut short is no device error: the run ends as stopped.
  if ((stopOnErrors || tune_) && !StopRequested()) {
    // The block under way is the failed one; its readings are not data.
    if (inBlock_ && !tune_) MarkBlockMissing();
    throw SError("Device error. " + failure);
  }
  // The device logged the failure itself.
  blockFailed_ = true;
}

void SDemonThread::MarkBlockMissing() {
  SAcquisitionManager& manager = demon_.GetAcquisitionManager();
  for (int32_t sequence = 0; sequence < layout_.sequences; ++sequence)
    for (int32_t t = 0; t < layout_.triggers; ++t) {
      const int32_t slot = layout_.SlotOf(sequence, t);
      if (slot < 0 || static_cast<size_t>(slot) >= detects_.size()) continue;
      for (const SDetect& d : detects_[static_cast<size_t>(slot)]) {
        if (!d.variable) continue;
        if (SDataIndex* index = spec_->PrepareDataIndex(*d.variable, slot))
          manager.MarkMissing(*index);
      }
    }
}

int64_t SDemonThread::PointsTaken() {
  auto lock = demon_.LockRunState();
  return static_cast<int64_t>(demon_.PointsDone) + failedPoints_;
}

void SDemonThread::ReopenLostInstruments(const std::vector<SDevice*>& failed) {
  failureSeen_ = false;
  const std::vector<SDevice*> lost = spec_->LostDevices();
  const auto holds = [](const std::vector<SDevice*>& list, const SDevice* device) {
    return std::find(list.begin(), list.end(), device) != list.end();
  };
  // A reopened instrument is back once it measured a point; until then
  // the outage goes on, and one lost again is tried after the next pause.
  std::erase_if(outages_, [&](SOutage& o) {
    if (holds(lost, o.device)) {
      o.reopened = false;
      return false;
    }
    // Not lost and never reopened: the outage ended some other way.
    if (!o.reopened) return true;
    if (holds(failed, o.device)) return false;
    SMailBox::Printf(ServerLog, o.device->GetName(), mlNotice,
                     "The instrument is back after point %lld; it measures the rest of the run.",
                     static_cast<long long>(o.backAfter));
    return true;
  });
  for (SDevice* device : lost) {
    if (StopRequested()) return;
    auto outage = std::find_if(outages_.begin(), outages_.end(),
                               [&](const SOutage& o) { return o.device == device; });
    const auto now = std::chrono::steady_clock::now();
    if (outage == outages_.end()) {
      SMailBox::Printf(ServerLog, device->GetName(), mlNotice,
                       "The instrument went away at point %lld; the run goes on and opens it "
                       "again when it answers.",
                       static_cast<long long>(PointsTaken()));
      outages_.push_back({.device = device, .nextTry = now, .pause = kFirstReopenPause});
      outage = std::prev(outages_.end());
    }
    if (now < outage->nextTry) continue;
    if (spec_->ReopenDuringRun(*device)) {
      outage->reopened = true;
      outage->backAfter = PointsTaken();
      // Lost again, it is tried at once, then after pauses as at first.
      outage->pause = kFirstReopenPause;
      // Its program and set-up go to it again with the next block.
      instrumentReopened_ = true;
      continue;
    }
    outage->nextTry = std::chrono::steady_clock::now() + outage->pause;
    outage->pause = std::min(2 * outage->pause, kLongestReopenPause);
  }
}

bool SDemonThread::Advance() {
  SExperiment& e = *exp_;
  if (tune_) {
    // A tune repeats the point the axes stand on.
    const bool queued = QueueAxisReads(*e.expAxes.GetAt(stepped_), false);
    if (queued || ApplyAxisValues(*e.expAxes.GetAt(stepped_), false)) Wait("device a/setup");
    return true;
  }
  for (size_t a = stepped_; a < e.expAxes.Count(); ++a) {
    SAxis& axis = *e.expAxes.GetAt(a);
    const bool queued = QueueAxisReads(axis, false);
    const bool applied = ApplyAxisValues(axis, false);
    if (queued || applied) {
      pointUnderWay_ = true;
      Wait("device a/setup");
    }
    if (!tune_ && e.AnyDecisionSet()) {
      SMailBox::Print(ServerLog, kDemonThreadSource, mlNotice, "Point bypass activated.");
      int32_t positions[4];
      CurrentPositions(positions);
      demon_.GetAcquisitionManager().ClearStreamPoints(SAcquisitionManager::kClearPoint, 0,
                                                       positions);
      e.ResetDecisionStreams();
    }
    // The scan axis is streamed once, at the end of the scan (EndScan);
    // a scan that is not stored is not streamed either.
    if (a == streamAxis_ && a != scanAxis_ && !tune_ && !ScanHeldBack()) {
      int32_t positions[4];
      CurrentPositions(positions);
      demon_.GetAcquisitionManager().StreamBlock(positions);
    }
    if (a == scanAxis_) {
      if (axis.GetIndex() + 1 < axis.GetPointCount()) {
        axis.SelectPoint(axis.GetIndex() + 1);
        stepped_ = a;
        return true;
      }
      axis.SelectPoint(0);
      stepped_ = a;
      return EndScan();
    }
    if (axis.GetIndex() + 1 < axis.GetPointCount()) {
      axis.SelectPoint(axis.GetIndex() + 1);
      stepped_ = a;
      return true;
    }
    if (axis.GetFlags() & kAxisRandom) axis.BuildIndexMap(true);
    axis.SelectPoint(0);
    if (a == sweepLast_ && ScanHeldBack()) {
      // Scans that are not stored sweep only the swept axes.
      stepped_ = a;
      return EndScan();
    }
    if (!layout_.LoopsRepeats(a) && axis.GetRepeatsDone() + 1 < axis.GetRepeats()) {
      axis.CountRepeatDone();
      stepped_ = a;
      return true;
    }
    axis.SetRepeatsDone(0);
  }
  stepped_ = scanAxis_;
  return EndScan();
}

void SDemonThread::FillDataTransfers() {
  SExperiment& e = *exp_;
  const bool normalize = options_.NormalizeData;
  // The list and the traces are the server's under the run-state lock, which
  // comes before the experiment's lock.
  Unlocked([&] {
    auto runState = demon_.LockRunState();
    const SExperimentLock experimentLock(e);
    for (const std::shared_ptr<SDataTransfer>& t : demon_.DataTransfers()) {
      if (!t || t->state != kTraceSent || t->dataIndex < 0) continue;
      const SDataStream* set = e.GetStream(static_cast<size_t>(t->dataIndex));
      if (!set) continue;
      const SDataStreamReadLock reading(*set);
      set->ExtractTrace(*t, normalize);
      t->state = kTraceFilled;
    }
  });
}

bool SDemonThread::EndScan() {
  SExperiment& e = *exp_;
  SAcquisitionManager& manager = demon_.GetAcquisitionManager();
  // A stop that came while the scan's last point waited: that point was not
  // measured, so the scan is not whole (End stores what it measured).
  if (!tune_ && StopRequested()) return false;
  pointUnderWay_ = false;
  // Before the scan is taken: that empties the scan buffer the traces come from.
  FillDataTransfers();
  const SImageFlags flags = ReadImage();
  const bool store = !scanWarmsUp_ && flags.storeDelay == 0 && !tune_;
  if (store && streamAxis_ == scanAxis_) manager.StreamBlock(scansDone_);
  // Before the data change: no copy holds the scan about to be stored.
  if (store) demon_.SetKeptCopy({});
  manager.CompleteScanAll(store);
  e.itemStates.Mark(SExperiment::sidStreams);
  if (store) {
    e.SetDataState(kDataUnsaved);
    if (ServerLog) ServerLog->SetAlertBits(kAlertScanData);
    ++scansStored_;
  }
  ++scansDone_;
  // A scan counts when stored: held-back and warm-up scans do not.
  e.expAxes.GetAt(scanAxis_)->SetRepeatsDone(scansStored_);
  if (!tune_ && flags.autoSave) PeriodicSave();
  if (flags.storeDelay > 0) {
    Unlocked([&] {
      auto lock = demon_.LockRunState();
      if (demon_.StoreDelay > 0) --demon_.StoreDelay;
      demon_.MarkItem(SDemonImage::kItemStoreDelay);
    });
  }
  BeginScan();
  if (tune_) return true;
  const int32_t scans = e.expAxes.GetAt(scanAxis_)->GetRepeats();
  return !(flags.finishRequest || (scansStored_ >= scans && !flags.infiniteScans));
}

void SDemonThread::EndCutShortScan() {
  if (tune_ || !scanOpen_) return;
  SExperiment& e = *exp_;
  SAcquisitionManager& manager = demon_.GetAcquisitionManager();
  scanOpen_ = false;
  // A scan that measured nothing is no scan: nothing is added.
  const bool store = manager.MeasuredInScan() && !ScanHeldBack();
  if (store) {
    demon_.SetKeptCopy({});
    // A point the run ended before is missing in this scan, not a 0.
    manager.MarkUnmeasuredMissing();
    if (streamAxis_ == scanAxis_) manager.StreamBlock(scansDone_);
  }
  manager.CompleteScanAll(store);
  if (!store) return;
  stoppedInScan_ = true;
  e.itemStates.Mark(SExperiment::sidStreams);
  e.SetDataState(kDataUnsaved);
  ++scansStored_;
  ++scansDone_;
  e.expAxes.GetAt(scanAxis_)->SetRepeatsDone(scansStored_);
}

void SDemonThread::PeriodicSave() {
  const SImageFlags flags = ReadImage();
  const int64_t now = NowMs();
  if (now - lastSaveTick_ < flags.autoSavePeriod) return;
  // Before the first stored scan a copy would hold nothing measured.
  if (scansStored_ == 0) return;
  lastSaveTick_ = now;
  // Looked at before every copy: a name swapped meanwhile is not followed.
  autoSaveFolder_ = DayFolder(options_.AutoSaveDir, dateText_);
  // Numbers go on after the highest in the folder: copies a killed process
  // left are the only ones of its run and are never written over.
  int32_t number = std::max(
      gAutoSaveCounter.load(),
      FindNextAutoSaveNumber(autoSaveFolder_, options_.TempPrefix, options_.ExpFileExt, dateText_));
  // A name someone else holds (a lock, a link) moves the copy to the next number.
  const std::string path = SaveUnderFreeName(
      autoSaveFolder_, options_.TempPrefix, options_.ExpFileExt, number, dateText_,
      {options_.DataFileExt}, [this](const std::string& name, bool* taken) {
        demon_.NoteTemporaryFiles({name, ChangeExtension(name, options_.DataFileExt)});
        return SaveExperiment(name, taken);
      });
  gAutoSaveCounter.store(number + 1);
  // Stored scans are all a copy holds (the scan under way is not): the copy
  // holds the run's data until the next scan is stored.
  if (!path.empty() && scansStored_ > 0) demon_.SetKeptCopy(path);
}

// --- axes and program ------------------------------------------------------------

bool SDemonThread::ApplyAxisValues(SAxis& axis, bool before) {
  bool queued = false;
  for (SVariable* v : axis.Variables()) {
    if (!IsParameter(v) || !v->IsBound() || v->IsBeforeFasterAxes() != before) continue;
    if (!v->IsPending()) continue;
    if (v->IsPplVariable() && v->GetParamIndex() != SSpectrometer::kRepTimeProp) {
      continue;  // program values go in through the program
    }
    spec_->SetVariableValue(*v, v->GetCurrentValue(), 0);
    queued = queued || !v->IsPplVariable();
  }
  return queued;
}

bool SDemonThread::QueueAxisReads(SAxis& axis, bool before) {
  bool queued = false;
  int32_t positions[4];
  CurrentPositions(positions);
  for (SVariable* v : axis.Variables()) {
    if (!v || !IsDeviceBound(v) || v->IsBeforeFasterAxes() != before) continue;
    const int type = v->GetObjectType();
    if (type != SObject::otVariable && type != SObject::otDecision) continue;
    if (&axis == exp_->expAxes.GetAt(0)) continue;  // read with the traces
    SDataIndex index;
    const int32_t set = v->GetStreamIndex();
    if (set < 0) continue;
    SStreamDest& dest = index.AddDest(set, 1.0);
    demon_.GetAcquisitionManager().PositionStreamDest(dest, positions);
    index.dataChannel = v->GetAcquisitionNumber();
    index.traceCount = 1;
    spec_->QueueRead(*v, index);
    queued = true;
  }
  return queued;
}

bool SDemonThread::CopyAxisToProgram(SAxis& axis) {
  bool copied = false;
  for (SVariable* v : axis.Variables()) {
    if (!IsParameter(v) || !v->IsPplVariable() || v->GetParamIndex() == SSpectrometer::kRepTimeProp)
      continue;
    const int entry = exp_->program.FindData(v->GetName());
    if (entry < 0) continue;
    double& value = exp_->program.data[static_cast<size_t>(entry)].value;
    if (value != v->GetCurrentValue()) copied = true;
    value = v->GetCurrentValue();
    v->SetPending(false);
  }
  return copied;
}

void SDemonThread::ApplyTuneChanges() {
  SExperiment& e = *exp_;
  ServerLog->ClearAlertBits(kAlertVariableChanged);
  for (size_t i = 1; i < e.expAxes.Count(); ++i)
    for (SVariable* v : e.expAxes.GetAt(i)->Variables()) {
      if (!IsParameter(v) || !v->IsBound() || !v->IsPending()) continue;
      if (!spec_->CheckVariableValue(*v, v->GetCurrentValue())) throw SError("Validation failed.");
      if (v->IsPplVariable() && v->GetParamIndex() != SSpectrometer::kRepTimeProp) {
        SetProgramValue(v->GetName(), v->GetCurrentValue());
        v->SetPending(false);
        reprogram_ = true;
      } else {
        spec_->SetVariableValue(*v, v->GetCurrentValue(), 0);
      }
    }
}

void SDemonThread::ApplySystemRequests() {
  SExperiment& e = *exp_;
  auto value = [&](int32_t property) {
    return static_cast<int32_t>(system_->GetProperty(property)->GetValue());
  };
  if (system_->IsValueSet(SSystemDevice::kShots))
    e.expAxes.GetAt(0)->SetRepeats(std::max(value(SSystemDevice::kShots), 1));
  for (const auto& r : kRepeatRequests) {
    if (!system_->IsValueSet(r.property)) continue;
    const size_t at = e.expAxes.FindKind(r.kind);
    if (at < e.expAxes.Count()) e.expAxes.GetAt(at)->SetRepeats(std::max(value(r.property), 1));
  }
  system_->ResetFlags();
  ComputeSlice();
  PrepareReads();
  reprogram_ = true;
  sequence_ = 0;  // the block begins again with the new layout
}

void SDemonThread::CurrentPositions(int32_t positions[4]) const {
  std::fill(positions, positions + 4, 0);
  for (SAxis* a : exp_->expAxes.Axes()) {
    const int slot = SAxisVector::KindIndex(a->GetKind());
    if (slot > 0 && slot < 4) positions[slot] = a->GetPosition();
  }
}

// --- sequences and routing ------------------------------------------------------

void SDemonThread::BuildSequence(int32_t sequence) {
  SExperiment& e = *exp_;
  buildingSequence_ = sequence;
  sequenceCalls_ = 0;
  detectCount_ = 0;
  scopeTime_ = -1.0;
  for (int32_t t = 0; t < layout_.triggers; ++t)
    for (SDetect& d : detects_[static_cast<size_t>(layout_.SlotOf(sequence, t))]) d = SDetect();
  double cursor = 0.0;
  const size_t bos = spec_->FindCommandIndex("bos");
  if (bos < spec_->commands.size()) ApplyBeginOfSequence(bos, cursor);
  SPulseHandler handler(*this);
  e.program.Execute(&handler, cursor);
  const size_t scope = spec_->FindCommandIndex("scope");
  if (scope < spec_->commands.size() && scopeTime_ >= 0.0)
    spec_->ApplyPulseCommand(0, static_cast<uint8_t>(scope), scopeTime_, kScopePulse, nullptr, 0);
  const long double length = spec_->NormalizeSequenceTimes();
  const long double repTime = spec_->GetRepTime();
  if (repTime < length) throw SError("Sequence length is longer than the repetition time.");
  const size_t eos = spec_->FindCommandIndex("eos");
  long double end = length;
  if (eos < spec_->commands.size()) {
    const long double eosLength = spec_->GetMaxChannelLength(eos);
    if (length + eosLength > repTime)
      throw SError("Sequence length is longer than the repetition time.");
    const long double at = spec_->eosAtEnd ? repTime - eosLength : length;
    spec_->ApplyPulseCommand(0, static_cast<uint8_t>(eos), static_cast<double>(at),
                             static_cast<double>(eosLength), nullptr, 0);
    end = at + eosLength;
  }
  const size_t rep = spec_->FindCommandIndex("reptime");
  if (rep < spec_->commands.size() && spec_->repTimeMode != 2) {
    const double rest = static_cast<double>(repTime - end);
    if (spec_->repTimeMode == 1)
      spec_->ApplyPulseCommand(0, static_cast<uint8_t>(rep), static_cast<double>(end), rest,
                               nullptr, 0);
    else
      spec_->ApplyPulseCommand(0, static_cast<uint8_t>(rep), -rest, rest, nullptr, 0);
  }
}

void SDemonThread::ApplyBeginOfSequence(size_t command, double& cursor) {
  const std::vector<SPattern>& patterns = spec_->commands[command].patterns;
  const auto length = static_cast<double>(spec_->GetMaxChannelLength(command));
  // The command's states are those of its widest pattern; a pattern with
  // fewer states keeps its default in the states it does not have.
  uint32_t states = 1;
  for (const SPattern& p : patterns) states = std::max(states, p.stateCount);
  std::vector<double> values(patterns.size() + 1, length);
  for (uint32_t state = 0; state < states; ++state) {
    for (size_t i = 0; i < patterns.size(); ++i)
      values[i + 1] = state < patterns[i].stateCount ? state : patterns[i].defaultState;
    spec_->ApplyPulseCommand(0, static_cast<uint8_t>(command), cursor, length, values.data(),
                             static_cast<int>(values.size()));
    cursor += length;
  }
}

void SDemonThread::ExecutePulseCall(int command, int count, const double* args, double& cursor) {
  SExperiment& e = *exp_;
  ++pulseCalls_;
  ++sequenceCalls_;
  if (e.scopeOnStart && sequenceCalls_ == e.scopePosition + 1) scopeTime_ = cursor;
  switch (command) {
    case kCallDetect: {
      if (detectCount_ < layout_.triggers) {
        auto& slot = detects_[static_cast<size_t>(layout_.SlotOf(buildingSequence_, detectCount_))];
        SAxis* signalAxis = FindSignalVariableAxis();
        for (int j = 0; j < count && static_cast<size_t>(j) < slot.size(); ++j) {
          const SVirtMashineProgram::SDetectSlot d = e.program.DetectArgument(args[j]);
          slot[static_cast<size_t>(j)].sign = d.sign;
          slot[static_cast<size_t>(j)].signal = d.signal;
          if (signalAxis && d.signal >= 0 &&
              static_cast<size_t>(d.signal) < e.program.signalNames.size())
            slot[static_cast<size_t>(j)].variable =
                signalAxis->FindVariable(e.program.signalNames[static_cast<size_t>(d.signal)]);
        }
      }
      ++detectCount_;
      const size_t detect = spec_->FindCommandIndex("detect");
      if (detect >= spec_->commands.size())
        throw SError("Data acquisition command ('detect') is not defined in pulse configuration.");
      spec_->ApplyPulseCommand(0, static_cast<uint8_t>(detect), cursor, 0.0, nullptr, 0);
      return;
    }
    case kCallUndefined: throw SError("Undefned pulse command.");
    case kCallWait:
      if (count > 0) cursor += args[0];
      return;
    default: {
      const double length = count > 0 ? args[0] : 0.0;
      spec_->ApplyPulseCommand(0, static_cast<uint8_t>(command), cursor, length, args, count);
      cursor += length;
    }
  }
}

SAxis* SDemonThread::FindSignalVariableAxis() const {
  const size_t at = exp_->expAxes.FindKind(kAxisSignal);
  if (at < exp_->expAxes.Count()) return exp_->expAxes.GetAt(at);
  SAxis* first = exp_->expAxes.Count() ? exp_->expAxes.GetAt(0) : nullptr;
  return first && first->IsSignalAxis() ? first : nullptr;
}

void SDemonThread::RoutePoint(int32_t sequence) {
  SExperiment& e = *exp_;
  SAcquisitionManager& manager = demon_.GetAcquisitionManager();
  const SAxis& transient = *e.expAxes.GetAt(0);
  int32_t positions[4];
  CurrentPositions(positions);
  for (int32_t t = 0; t < layout_.triggers; ++t) {
    const int32_t slot = layout_.SlotOf(sequence, t);
    positions[0] = t * layout_.slice.sizes[0];
    for (const SDetect& d : detects_[static_cast<size_t>(slot)]) {
      if (!d.variable) continue;
      SDataIndex* index = spec_->PrepareDataIndex(*d.variable, slot);
      if (!index) throw SError("Can not create SDataIndex");
      SStreamDest* dest = nullptr;
      if (reprogram_) {
        if (d.variable->GetStreamIndex() >= 0)
          dest = &index->AddDest(d.variable->GetStreamIndex(), d.sign);
        index->dataChannel = d.variable->GetAcquisitionNumber();
        index->traceCount = static_cast<uint32_t>(layout_.slice.sizes[0]);
        index->acquisitionType = acquisitionType_;
      } else {
        dest = index->GetDest(0);
      }
      if (!dest) throw SError("Data. Can not find SStreamDest");
      manager.PositionStreamDest(*dest, positions);
      index->traceSlot = slot;
      index->position2 = 0;
    }
    for (SVariable* v : transient.Variables()) {
      if (!v || v->GetObjectType() != SObject::otDecision || !IsDeviceBound(v)) continue;
      SDataIndex* index = spec_->PrepareDataIndex(*v, slot);
      if (!index) throw SError("Can not create SDataIndex");
      if (reprogram_ && index->GetDestCount() == 0) index->AddDest(v->GetStreamIndex(), 1.0);
      if (!index->GetDest(0)) throw SError("Decisions. Can not find SStreamDest");
      index->dataChannel = v->GetAcquisitionNumber();
      index->traceCount = 1;
      index->acquisitionType = SDataIndex::kAcqPlain;
    }
  }
}

// --- end of a run ------------------------------------------------------------------

void SDemonThread::End(bool failed) {
  SExperiment& e = *exp_;
  SAcquisitionManager& manager = demon_.GetAcquisitionManager();
  // The stream holds what the copies hold: the scan cut short too.
  EndCutShortScan();
  const bool noScan = !tune_ && scansStored_ == 0;
  if (noScan) {
    // No point of a copy may read as a measured 0.
    MarkNeverMeasuredMissing();
    SMailBox::Print(ServerLog, kSaveSource, mlNotice,
                    "No scan was stored; the run writes no copy of its data.");
  }
  MergeRunnerSampleInfo();
  const SImageFlags flags = ReadImage();
  const bool queue = demon_.QueueMode.load();
  // A run that failed is kept under the backup prefix, which no start
  // deletes (the temporary prefix is cleaned at every start); a queue job
  // that failed is kept so too, since its own save does not come.
  const bool keepFailure = failed && (queue || flags.autoSave || flags.autoSaveAll);
  if (!tune_ && !noScan && (keepFailure || (!queue && flags.autoSaveAll))) {
    autoSaveFolder_ = DayFolder(options_.AutoSaveDir, dateText_);
    int32_t number = demon_.AutoSaveNumber.load();
    const std::string path = SaveUnderFreeName(
        autoSaveFolder_, options_.BackupPrefix, options_.ExpFileExt, number, dateText_,
        {options_.DataFileExt},
        [this](const std::string& name, bool* taken) { return SaveExperiment(name, taken); });
    const bool saved = !path.empty();
    if (saved) {
      if (!tune_) demon_.SetKeptCopy(path);
      demon_.NoteNumberedCopy();
    }
    demon_.AutoSaveNumber.store(number + 1);
    if (failed && saved)
      SMailBox::Printf(ServerLog, kSaveSource, mlNotice,
                       "The run ended on an error; its data are kept in '%s'.", path.c_str());
  }
  bool queued = false;
  for (size_t i = 1; i < scanAxis_; ++i) {
    SAxis& a = *e.expAxes.GetAt(i);
    if (!(a.GetFlags() & kAxisFlyBack)) continue;
    a.SelectPoint(0);
    queued = ApplyAxisValues(a, true) || queued;
    queued = ApplyAxisValues(a, false) || queued;
  }
  if (e.setupAxes.Count() > kPostsetup)
    queued = ApplyAxisValues(*e.setupAxes.GetAt(kPostsetup), true) || queued;
  spec_->ProgramAllDevices();
  if (!StopRequested() || queued) {
    try {
      Wait("end of experiment");
    } catch (const SError& error) {
      SMailBox::Printf(ServerLog, kDemonThreadSource, mlError, "%s", error.what());
    }
  }
  SMailBox::Print(ServerLog, kEndSource, mlDetail, "Idle state");
  e.ClearDeviceSettings();
  for (int32_t d = 0; d < spec_->GetDeviceCount(); ++d) {
    SDevice* device = spec_->GetDevice(d);
    if (!device) continue;
    for (int32_t p = 0; p < device->GetPropCount(); ++p)
      if (spec_->GetPropertyFlags(d, p) & kSaveWithExperiment)
        e.AddDeviceSettings(device->GetName(), device->GetPropImage(p)->GetName(),
                            device->GetPropImage(p)->FormatValue());
  }
  int32_t start = 0;
  const int32_t now = demon_.Now();
  int32_t paused = 0;
  Unlocked([&] {
    auto lock = demon_.LockRunState();
    start = demon_.StartTime;
    paused = demon_.GetPausedTotal();
  });
  // Taken again: the lab may have edited it since the copies above.
  MergeRunnerSampleInfo();
  e.SetTimes(start, now, now - start - paused);
  Unlocked([&] { demon_.SetEndTime(now); });
  // The stream closes with the devices and the times of the run.
  if (!tune_ && streamAxis_ < e.expAxes.Count()) manager.SendExperimentInfo(e);
  manager.Stop();
  e.ResetAcquisitionMode();
  SMailBox::Printf(ServerLog, kEndSource, mlNotice, "Experiment is finished. Duration: %d s.",
                   now - start);
  ReportShortScans();
}

void SDemonThread::ReportShortScans() {
  if (tune_ || scansStored_ == 0) return;
  // Per set, the points by the number of scans they lack, as the header records them.
  using Lacking = std::map<uint32_t, unsigned long long>;
  std::vector<std::pair<std::string, Lacking>> sets;
  uint32_t of = 0;
  for (const SDataStream* set : exp_->streams) {
    if (!set) continue;
    // A point of a transient set is its whole trace.
    const int32_t slot = set->dimensions > 0 ? set->axisSlots[0] : -1;
    const uint32_t trace =
        set->transient && set->sizes[0] > 0 && set->StrideOfSlot(slot) == 1 ? set->sizes[0] : 1;
    Lacking lacking;
    for (const SShortScans& r : set->GetShortScans(of))
      lacking[r.missed] += r.last / trace - r.first / trace + 1;
    sets.emplace_back(set->name, std::move(lacking));
  }
  const bool alike = std::all_of(
      sets.begin(), sets.end(), [&](const auto& set) { return set.second == sets.front().second; });
  // A run whose one scan was cut short: the points that failed (the one a
  // stop cut short among them), then those it never reached.
  if (scansStored_ == 1 && stoppedInScan_) {
    unsigned long long recorded = 0;
    for (const auto& set : sets)
      if (auto it = set.second.find(1); it != set.second.end())
        recorded = std::max(recorded, it->second);
    const auto failed = static_cast<unsigned long long>(std::max<int64_t>(failedPoints_, 0));
    if (failed > 0)
      SMailBox::Printf(ServerLog, kEndSource, mlNotice,
                       "%llu points lack 1 of 1 scans; they are stored as missing.", failed);
    if (recorded > failed)
      SMailBox::Printf(ServerLog, kEndSource, mlNotice,
                       "The run ended before %llu points of its scan; they are stored as missing.",
                       recorded - failed);
    return;
  }
  for (const auto& [name, lacking] : sets) {
    for (const auto& [missed, points] : lacking) {
      const std::string where = alike ? std::string() : " in '" + name + "'";
      SMailBox::Printf(ServerLog, kEndSource, mlNotice, "%llu points lack %u of %u scans%s; %s.",
                       points, missed, of, where.c_str(),
                       missed < of ? "each holds the mean or sum of the scans that measured it"
                                   : "they are stored as missing");
    }
    if (alike) break;
  }
}

void SDemonThread::MergeRunnerSampleInfo() {
  SInfoFields sampleInfo;
  Unlocked([&] {
    auto lock = demon_.LockRunState();
    sampleInfo = demon_.SampleInfo;
  });
  // Clients serialise the experiment meanwhile: under its lock, which the
  // loop holds during a run and takes here after one (a queue's save).
  std::optional<SExperimentLock> lock;
  if (!held_) lock.emplace(*exp_);
  // A field the runner holds no value for keeps the experiment's own.
  exp_->sampleInfo.Overlay(sampleInfo);
  exp_->itemStates.Mark(SExperiment::sidSampleInfo);
}

void SDemonThread::ReportUnreadableSampleInfo() {
  std::vector<std::string> unreadable;
  {
    std::optional<SExperimentLock> lock;
    if (!held_) lock.emplace(*exp_);
    unreadable = exp_->sampleInfo.UnreadableValues();
  }
  for (const std::string& what : unreadable)
    SMailBox::Printf(ServerLog, kEndSource, mlNotice, "Sample info %s in the run's copies.",
                     what.c_str());
}

bool SDemonThread::SaveExperiment(const std::string& path, bool* nameTaken) {
  SExperiment& e = *exp_;
  // Every copy carries the record the lab holds for this run, not the one
  // the experiment came with or the previous run left.
  MergeRunnerSampleInfo();
  bool saved = false;
  Unlocked([&] {
    auto lock = demon_.LockExperiment();
    SExperimentLock experimentLock(e);
    saved = e.SaveToFiles(path, format_, options_.NormalizeData, options_.ProgramVersion, false,
                          nullptr, nameTaken);
  });
  // A taken name is said by the caller, which tries the next one.
  if (!saved && nameTaken && *nameTaken) return false;
  SMailBox::Printf(ServerLog, kSaveSource, mlNotice,
                   saved ? "Experiment '%s' is saved." : "Experiment '%s' was not saved.",
                   path.c_str());
  return saved;
}
