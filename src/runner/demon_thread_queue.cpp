// The queue: waiting for a job's start time, running its experiments one after
// another, opening the instruments and settling each run's end.
#include "runner/demon_thread.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "core/data_stream.h"
#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "runner/block_sender.h"
#include "runner/demon.h"
#include "runner/demon_thread_internal.h"
#include "runner/job_list.h"
#include "runner/save_naming.h"
#include "runner/spectrometer.h"

namespace {

// Experiments travel whole.
constexpr int kExperimentFull = 2;
// The start-time rule of a queue job is checked this often.
constexpr std::chrono::milliseconds kStartPoll{100};

}  // namespace

using namespace demon_thread_internal;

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

namespace {

std::string RunsText(int32_t runs) {
  return std::to_string(runs) + (runs == 1 ? " run ran" : " runs ran");
}

std::string JobText(SJobList& jobs, size_t position) {
  std::string name;
  jobs.WithJob(position, [&](SJob& job) { name = job.GetExperimentName(); });
  return "job " + std::to_string(position + 1) + " (" + name + ")";
}

// "Not run: job 3 (Walk echo)." for the end line, up to named of them.
std::string NotRunText(const std::vector<std::string>& jobs, size_t named) {
  std::string text = "Not run: ";
  for (size_t i = 0; i < jobs.size() && i < named; ++i) text += (i == 0 ? "" : ", ") + jobs[i];
  if (jobs.size() > named) text += " and " + std::to_string(jobs.size() - named) + " more";
  return text + '.';
}

}  // namespace

std::string SDemonThread::SaveJobCopy(const SJobRun& run, int32_t& queueCounter) {
  if (!run.fileName.empty()) {
    if (!SaveExperiment(run.fileName)) return {};
    demon_.NoteNumberedCopy();
    return run.fileName;
  }
  const std::string saved = SaveUnderFreeName(
      run.nameTemplate, std::string(), options_.ExpFileExt, queueCounter, dateText_, {},
      [this](const std::string& path, bool* taken) { return SaveExperiment(path, taken); });
  if (!saved.empty()) demon_.NoteNumberedCopy();
  ++queueCounter;
  return saved;
}

void SDemonThread::RunQueue() {
  SJobList* jobs = demon_.GetJobList();
  int32_t runNumber = 0;
  int32_t ran = 0;
  // "job N (name)" of each job refused, for the end line.
  std::vector<std::string> refusedJobs;
  // How the run that ended the queue early ended, for the end line.
  std::string endNote;
  int32_t queueCounter = 1;
  int32_t lastStart = 0;
  int32_t lastEnd = 0;
  size_t position = 0;
  SJobRun run;
  // A terminate request (or a loop error, which asks for one) ends the
  // whole queue: no later job or repeat is started.
  // "job N (name)" of each job of which no run began when the queue ended early.
  std::vector<std::string> notRun;
  while (jobs && !QueueStopped() && jobs->BeginJob(position, run)) {
    bool jobBegun = false;
    bool jobRefused = false;
    for (int32_t repeat = 0; repeat < run.runs && !QueueStopped(); ++repeat) {
      if (repeat > 0 && !jobs->ReadRunningJob(run)) break;
      if (!run.experiment) break;
      SExperiment& e = *run.experiment;
      std::string name;
      std::string refusal;
      {
        const SExperimentLock lock(e);
        name = e.name;
        // Judged as a Run of it would be: a job that cannot run is said,
        // not run and reported as finished.
        refusal = SDemon::ExperimentRefusal(e);
      }
      const std::string job = "job " + std::to_string(position + 1) + " (" + name + ")";
      auto refuse = [&](const std::string& why) {
        SMailBox::Printf(ServerLog, kEndSource, mlNotice, "Job %zu (%s) refused. %s", position + 1,
                         name.c_str(), why.c_str());
        refusedJobs.push_back(job);
        jobRefused = true;
      };
      if (!refusal.empty()) {
        refuse(refusal);
        break;
      }
      demon_.SetDisplayedExperiment(&e);
      SendExperiment(tcpInfoTPLEXPfile, &e);
      if (!WaitForStart(run, runNumber > 0, lastStart, lastEnd)) break;
      // A Finish ends the run it was pressed in, not the job's later runs.
      {
        auto lock = demon_.LockRunState();
        demon_.FinishRequest = false;
        demon_.MarkItem(SDemonImage::kItemFinishRequest);
      }
      demon_.SendFinishRequestCleared();
      // A job refused once prepared takes no run number: the next run has it.
      const int32_t number = runNumber + 1;
      SMailBox::Printf(ServerLog, kEndSource, mlNotice, "Run %d. Experiment %s.", number,
                       name.c_str());
      RunExperiment(e);
      if (begun_ || refused_) runNumber = number;
      {
        auto lock = demon_.LockRunState();
        lastStart = demon_.StartTime;
      }
      lastEnd = demon_.Now();
      const std::string runText = "Run " + std::to_string(runNumber) + " (" + name + ")";
      if (refused_) {
        endNote = runText + " did not start: an instrument it needs is not ready.";
        break;
      }
      if (!begun_) {
        // Its experiment stopped reading between the judgement and the start.
        {
          const SExperimentLock lock(e);
          refusal = SDemon::ExperimentRefusal(e);
        }
        refuse(refusal.empty()
                   ? std::string("Its run could not be prepared (the lines above say why).")
                   : refusal);
        break;
      }
      ++ran;
      jobBegun = true;
      const bool running = demon_.GetState() == SDemonImage::kRunning;
      if (!running && failed_) {
        const std::string kept = demon_.GetKeptCopy();
        endNote = runText + " ended on an error" +
                  (kept.empty() ? std::string(".") : "; its data are kept in '" + kept + "'.");
        break;
      }
      // A run that stored no scan has no copy to give (End said so); the
      // next run's copy keeps its own run's number.
      if (scansStored_ == 0) {
        if (run.fileName.empty()) ++queueCounter;
        const SExperimentLock lock(e);
        e.FreeStreamMemory();
        if (running) continue;
        endNote = runText + " was stopped before it stored a scan.";
        break;
      }
      // A stopped job's scans are its result as a finished one's are: the
      // copy's header says how many it holds and that it was stopped.
      const std::string saved = SaveJobCopy(run, queueCounter);
      if (!running) {
        int32_t planned = 0;
        {
          const SExperimentLock lock(e);
          if (scanAxis_ < e.expAxes.Count()) planned = e.expAxes.GetAt(scanAxis_)->GetRepeats();
        }
        endNote = runText + " was stopped after " + std::to_string(scansStored_) + " of " +
                  std::to_string(planned) + " scans; " +
                  (saved.empty() ? std::string("they were not saved.")
                                 : "they are saved in '" + saved + "'.");
      }
      {
        const SExperimentLock lock(e);
        e.FreeStreamMemory();
      }
      if (!running) break;
    }
    const size_t at = position;
    position = jobs->EndJob();
    if (QueueStopped() && !jobBegun && !jobRefused) notRun.push_back(JobText(*jobs, at));
  }
  // A queue ended early names the jobs it never reached.
  for (size_t i = position; jobs && QueueStopped() && i < jobs->GetCount(); ++i)
    notRun.push_back(JobText(*jobs, i));
  SettleEnd();
  std::string endLine = "Queue execution is finished. " + RunsText(ran) + ", " +
                        std::to_string(refusedJobs.size()) + " refused";
  // The log names each; the line stays one a window can show.
  constexpr size_t kNamedRefusals = 10;
  for (size_t i = 0; i < refusedJobs.size() && i < kNamedRefusals; ++i)
    endLine += (i == 0 ? ": " : ", ") + refusedJobs[i];
  if (refusedJobs.size() > kNamedRefusals)
    endLine += " and " + std::to_string(refusedJobs.size() - kNamedRefusals) + " more";
  endLine += '.';
  if (!endNote.empty()) endLine += ' ' + endNote;
  if (!notRun.empty()) endLine += ' ' + NotRunText(notRun, kNamedRefusals);
  if (SBlockSender* sender = demon_.GetSender()) {
    auto block = std::make_unique<STCPIPSerialBlock>(tcpGeneralInfo);
    STCPIPSerialBlock::PackItems(*block, {IntItem(0, kInfoQueueFinished), TextItem(1, endLine)});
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
  begun_ = false;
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
  begun_ = started;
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
