// The runner's thread: its construction, the main body that runs a tune, one
// experiment or the queue, and the plain helpers the other parts share.
#include "runner/demon_thread.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "runner/block_sender.h"
#include "runner/demon.h"
#include "runner/demon_thread_internal.h"
#include "runner/spectrometer.h"

namespace {

constexpr uint8_t kDemonThreadDevicePriorityIdle = 3;

}  // namespace

using namespace demon_thread_internal;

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
