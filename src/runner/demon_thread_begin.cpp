// The start of a run: checking and preparing the experiment, the warm-up and
// store delay, the slice of points and what the devices read and sweep.
#include "runner/demon_thread.h"

#include <algorithm>

#include "core/axis.h"
#include "core/data_index.h"
#include "core/error.h"
#include "core/mail_box.h"
#include "core/variable.h"
#include "framework/device.h"
#include "framework/system_device.h"
#include "runner/acquisition_manager.h"
#include "runner/demon.h"
#include "runner/demon_thread_internal.h"
#include "runner/spectrometer.h"

namespace {

// Stream acceptance of a tune and of a run.
constexpr uint8_t kTuneAcceptance = 1;
constexpr uint8_t kRunAcceptance = 2;
// Warm-up modes.
constexpr uint8_t kWarmUpScans = 1;
constexpr uint8_t kWarmUpTime = 2;
// The devices take the sequence of a block as a signed byte.
constexpr int32_t kMaxSequencesPerBlock = 127;

uint16_t AcquisitionTypeOf(uint32_t kind) {
  switch (kind) {
    case kAxisT: return SDataIndex::kAcqPlain;
    case kAxisF: return SDataIndex::kAcqTransient;
    case kAxisA: return SDataIndex::kAcqDetect2;
    case kAxisR: return SDataIndex::kAcqDetect3;
    default: return SDataIndex::kAcqDetect1;
  }
}

}  // namespace

using namespace demon_thread_internal;

bool SDemonThread::Begin() {
  SExperiment& e = *exp_;
  int32_t start = 0;
  Unlocked([&] {
    // Outside the experiment's lock, which is taken after these elsewhere.
    if (!tune_) demon_.BeginRunCopies();
    auto lock = demon_.LockRunState();
    demon_.StartTime = start = demon_.Now();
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
  e.runStopped = false;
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
  // No scan stored yet covers no time; each stored scan and the end move
  // the finish on.
  e.SetTimes(start, start, 0);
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
  demon_.SetTracesPerScan(perScan);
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
  const bool warmed = scanWarmsUp_;
  scanWarmsUp_ = warmUpByTime_ && clock_() < warmUpEnd_;
  // The clients see the warm-up, not a run that stores nothing.
  if (scanWarmsUp_ != warmed || scansDone_ == 0)
    Unlocked([&] { demon_.SetWarmingUp(scanWarmsUp_); });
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
