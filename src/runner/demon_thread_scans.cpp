// The point loop: a round of points, the block the devices acquire, lost
// instruments opened again, the step to the next point and a scan's end.
#include "runner/demon_thread.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "core/axis.h"
#include "core/data_index.h"
#include "core/data_stream.h"
#include "core/data_transfer.h"
#include "core/error.h"
#include "core/mail_box.h"
#include "framework/device.h"
#include "framework/system_device.h"
#include "runner/acquisition_manager.h"
#include "runner/demon.h"
#include "runner/demon_thread_internal.h"
#include "runner/spectrometer.h"

namespace {

// Fill states of a client's runner-filled trace: the server sent the last
// fill (the loop may fill it again), the loop filled it (the server sends it).
constexpr uint8_t kTraceSent = 1;
constexpr uint8_t kTraceFilled = 2;
// An instrument lost during a run is tried again at once, then after these
// pauses, doubled each time it stays away.
constexpr std::chrono::milliseconds kFirstReopenPause{500};
constexpr std::chrono::milliseconds kLongestReopenPause{4000};

// The same trace of the same data set for the same client's key.
bool SameRequest(const SDataTransferRequest& a, const SDataTransferRequest& b) {
  return a.kind == b.kind && a.dataIndex == b.dataIndex && a.traceDimension == b.traceDimension &&
         a.key == b.key && std::equal(std::begin(a.position), std::end(a.position), b.position);
}

}  // namespace

using namespace demon_thread_internal;

void SDemonThread::Loop() {
  while (!StopRequested()) {
    if (!Round()) break;
  }
  // A stop that came while a round waited on the devices ends the run as
  // terminated too, not as finished; the scan it cut short is End's.
  if (!StopRequested()) return;
  // The point a stop cut short in the first stored scan failed (in later
  // scans it keeps the earlier ones' values; warm-up scans hold none).
  if (!tune_ && pointUnderWay_ && scansStored_ == 0)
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
  // comes before the experiment's lock. The loop never waits for the
  // experiment's lock with the run-state lock held (a state request would
  // wait behind it for whoever holds the experiment): the requests are taken
  // under the run-state lock, read under the loop's own hold of the
  // experiment, and stored under the run-state lock again.
  struct SFill {
    // Held, so that a list made anew meanwhile cannot reuse its address.
    std::shared_ptr<const SDataTransfer> at;
    SDataTransferRequest request;
    std::vector<double> values;
  };
  std::vector<SFill> fills;
  Unlocked([&] {
    auto runState = demon_.LockRunState();
    for (const std::shared_ptr<SDataTransfer>& t : demon_.DataTransfers())
      if (t && t->state == kTraceSent && t->dataIndex >= 0) fills.push_back({t, *t, {}});
  });
  if (fills.empty()) return;
  for (SFill& f : fills) {
    const SDataStream* set = e.GetStream(static_cast<size_t>(f.request.dataIndex));
    if (!set) {
      f.at.reset();
      continue;
    }
    const SDataStreamReadLock reading(*set);
    set->ExtractTrace(f.request.kind, f.request.traceDimension, f.request.position, f.values,
                      normalize);
  }
  Unlocked([&] {
    auto runState = demon_.LockRunState();
    const std::vector<std::shared_ptr<SDataTransfer>>& list = demon_.DataTransfers();
    for (SFill& f : fills) {
      // Only a subscription still listed (the list may have been made again
      // meanwhile), still the same and still waiting.
      if (!f.at) continue;
      const auto at =
          std::find_if(list.begin(), list.end(), [&](const auto& t) { return t == f.at; });
      if (at == list.end()) continue;
      SDataTransfer& t = **at;
      if (t.state != kTraceSent || !SameRequest(t, f.request)) continue;
      t.values = std::move(f.values);
      t.state = kTraceFilled;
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
    // A copy of the run from here on covers up to this scan's end.
    RecordRunTimes();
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
