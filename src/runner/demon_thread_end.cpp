// The end of a run: a scan cut short, the stop, the final copies and the
// report of scans that were not finished.
#include "runner/demon_thread.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/axis.h"
#include "core/data_stream.h"
#include "core/error.h"
#include "core/mail_box.h"
#include "framework/device.h"
#include "runner/acquisition_manager.h"
#include "runner/demon.h"
#include "runner/demon_thread_internal.h"
#include "runner/disc_stream.h"
#include "runner/save_naming.h"
#include "runner/spectrometer.h"

namespace {

// Property flag of the values kept with the experiment.
constexpr uint16_t kSaveWithExperiment = 0x0004;

}  // namespace

using namespace demon_thread_internal;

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

void SDemonThread::End(bool failed) {
  SExperiment& e = *exp_;
  SAcquisitionManager& manager = demon_.GetAcquisitionManager();
  // The copies written from here on say that a Stop ended the run.
  e.runStopped = !tune_ && !failed && StopRequested();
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
  // The run's times before any copy of it is written: the copies and the
  // stream record when it began and when its measuring ended.
  RecordRunTimes();
  const int32_t start = e.startTime, now = e.finishTime;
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
                            device->GetPropImage(p)->FormatHeldValue());
  }
  // Taken again: the lab may have edited it since the copies above.
  MergeRunnerSampleInfo();
  Unlocked([&] {
    demon_.SetEndTime(now);
    demon_.SetWarmingUp(false);
  });
  // The stream closes with the devices and the times of the run.
  if (!tune_ && streamAxis_ < e.expAxes.Count()) manager.SendExperimentInfo(e);
  manager.Stop();
  if (noScan) demon_.GetDiscStream().RemoveRawFile();
  e.ResetAcquisitionMode();
  ReportEnd(now - start);
  ReportShortScans();
}

void SDemonThread::ReportEnd(int32_t duration) {
  // A run ended early says how many scans its copies hold.
  const SAxis* scans = scansStored_ > 0 && scanAxis_ < exp_->expAxes.Count()
                           ? exp_->expAxes.GetAt(scanAxis_)
                           : nullptr;
  const int32_t planned = scans ? scans->GetRepeats() : 0;
  if (!tune_ && scansStored_ < planned && !ReadImage().infiniteScans)
    SMailBox::Printf(ServerLog, kEndSource, mlNotice,
                     "Experiment is finished. Duration: %d s. %d of %d scans stored.", duration,
                     scansStored_, planned);
  else
    SMailBox::Printf(ServerLog, kEndSource, mlNotice, "Experiment is finished. Duration: %d s.",
                     duration);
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
