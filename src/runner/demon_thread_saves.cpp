// The run's copies on disk: the periodic auto-save into the day folder and the
// save of the experiment under a given name.
#include "runner/demon_thread.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/mail_box.h"
#include "core/text_utils.h"
#include "runner/demon.h"
#include "runner/demon_thread_internal.h"
#include "runner/save_naming.h"

namespace {

// Numbers of the periodic auto-saves, over all runs of the program.
std::atomic<int32_t> gAutoSaveCounter{1};

}  // namespace

using namespace demon_thread_internal;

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

void SDemonThread::RecordRunTimes() {
  int32_t start = 0;
  const int32_t now = demon_.Now();
  int32_t paused = 0;
  Unlocked([&] {
    auto lock = demon_.LockRunState();
    start = demon_.StartTime;
    paused = demon_.GetPausedTotal();
  });
  exp_->SetTimes(start, now, now - start - paused);
}

bool SDemonThread::SaveExperiment(const std::string& path, bool* nameTaken) {
  SExperiment& e = *exp_;
  // Every copy carries the record the lab holds for this run, not the one
  // the experiment came with or the previous run left.
  MergeRunnerSampleInfo();
  bool saved = false;
  Unlocked([&] {
    std::unique_ptr<SExperiment::SSaveFiles> files;
    {
      auto lock = demon_.LockExperiment();
      SExperimentLock experimentLock(e);
      files = e.WriteSaveFiles(path, format_, options_.NormalizeData, options_.ProgramVersion,
                               false, nullptr, nameTaken);
    }
    // The wait for the disk grows with the data: the tick and the requests
    // that take the experiment go on meanwhile.
    saved = files && SExperiment::CommitSaveFiles(*files);
  });
  // A taken name is said by the caller, which tries the next one.
  if (!saved && nameTaken && *nameTaken) return false;
  SMailBox::Printf(ServerLog, kSaveSource, mlNotice,
                   saved ? "Experiment '%s' is saved." : "Experiment '%s' was not saved.",
                   path.c_str());
  return saved;
}
