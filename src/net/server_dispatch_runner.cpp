// The runner's, the job list's and the acquisition engine's requests, and the
// bound of a peer's batch edit.
#include "net/server.h"

#include <memory>
#include <string>

#include "core/tcpip_serial_block.h"
#include "experiment/experiment.h"
#include "net/server_dispatch_internal.h"
#include "runner/acquisition_manager.h"
#include "runner/demon.h"
#include "runner/job_list.h"

using namespace server_dispatch_internal;

void SServer::BroadcastRunnerChanges() {
  auto changes = std::make_unique<STCPIPSerialBlock>(tcpInfoDemon);
  {
    // Cleared in the same hold of the lock, so no change is lost between.
    auto runState = runner_->LockRunState();
    runner_->Serialize(*changes, SDemon::kSerialChanged);
    runner_->ResetChanged();
  }
  if (Built(this, tcpInfoDemon, [&] { changes->BuildDataBlock(); }))
    SendTo(std::move(changes), smRunner);
}

void SServer::SendRunner(SDataBlock& block, SPeerThread* requester) {
  auto reply = std::make_unique<STCPIPSerialBlock>(tcpInfoDemon);
  {
    auto runState = runner_->LockRunState();
    runner_->Serialize(*reply, SDemon::kSerialWhole);
  }
  if (Built(this, tcpInfoDemon, [&] { reply->BuildDataBlockFor(RequesterId(requester)); }))
    SendReply(std::move(reply), smAll, block.SourceLink);
}

void SServer::EditRunner(SDataBlock& block, SPeerThread*) {
  // A Ready and a Run sent after a run's failed save, before the next tick,
  // are taken after the stop that error asks for, never stopped by it.
  TakeStopOnError();
  runner_->Deserialize(*STCPIPSerialBlock::FromDataBlock(block));
  BroadcastRunnerChanges();
}

void SServer::SendBatch(SDataBlock& block, SPeerThread* requester) {
  auto reply = std::make_unique<STCPIPSerialBlock>(tcpInfoBatch);
  jobs_->Serialize(*reply, false);
  if (!Built(this, tcpInfoBatch, [&] { reply->BuildDataBlockFor(RequesterId(requester)); })) return;
  if (std::string reason; !ReplyFits(requester, reply->HeldBytes(), reason)) {
    RefuseFormatted(requester, "Job list request of client %s refused: %s.",
                    ClientText(requester).c_str(), reason.c_str());
    return;
  }
  SendReply(std::move(reply), smAll, block.SourceLink);
}

void SServer::EditBatch(SDataBlock& block, SPeerThread* requester) {
  // Its jobs may grow to what an edit of the experiment may: a peer's to
  // what a client may make the axes hold, the operator's to the echo. A
  // peer's is charged as an edit that sets the axes is, by what its jobs
  // could need: they are prepared and echoed with all their values.
  std::string refusal;
  uint64_t bytes = 0;
  // A peer's few bytes make no more values than their size allows.
  const uint64_t bound = IsOperator(requester) ? ValueBoundFor(requester)
                                               : SJobList::GrowthBoundFor(ValueBoundFor(requester),
                                                                          block.PayloadLength());
  jobs_->Deserialize(*STCPIPSerialBlock::FromDataBlock(block), bound, &refusal, &bytes);
  if (!IsOperator(requester) && bytes > 0) ChargeEdit(*requester, static_cast<double>(bytes));
  if (!refusal.empty()) {
    RefuseFormatted(requester, "Batch edit of client %s refused: %s", ClientText(requester).c_str(),
                    refusal.c_str());
  }
  auto changes = std::make_unique<STCPIPSerialBlock>(tcpEditBatch);
  jobs_->Serialize(*changes, true);
  if (Built(this, tcpEditBatch, [&] { changes->BuildDataBlock(); })) Send(std::move(changes));
  // The job that runs keeps its prepared experiment, and so does every job
  // the edit left as it was: a few bytes that move a job never prepare the
  // whole queue again.
  for (SExperiment* experiment : jobs_->EditedIdleExperiments()) {
    {
      SExperimentLock experimentLock(*experiment);
      experiment->SetAxesFlag(1);
    }
    runner_->PrepareExperiment(experiment);
  }
  jobs_->ClearChanges();
}

void SServer::SendAcqEngine(SDataBlock&, SPeerThread*) {
  auto reply = std::make_unique<STCPIPSerialBlock>(tcpInfoAcqEngine);
  runner_->GetAcquisitionManager().SerializeAndClear(*reply, false);
  if (Built(this, tcpInfoAcqEngine, [&] { reply->BuildDataBlock(); })) Send(std::move(reply));
}

void SServer::EditAcqEngine(SDataBlock& block, SPeerThread*) {
  SAcquisitionManager& engine = runner_->GetAcquisitionManager();
  engine.Deserialize(*STCPIPSerialBlock::FromDataBlock(block));
  auto changes = std::make_unique<STCPIPSerialBlock>(tcpInfoAcqEngine);
  engine.SerializeAndClear(*changes, true);
  if (Built(this, tcpInfoAcqEngine, [&] { changes->BuildDataBlock(); })) Send(std::move(changes));
}
