// The experiment asked for, sent and edited: the reply to a peer shared among
// peers, the echo of a sent or edited experiment and its bounds (a client's
// program, the axis values an edit may make the axes hold, what it is
// charged).
#include "net/server.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/tcpip_serial_block.h"
#include "experiment/experiment.h"
#include "net/server_dispatch_internal.h"
#include "runner/acquisition_manager.h"
#include "runner/demon.h"

namespace {

// What a block of the experiment makes the dispatcher and every window do
// again: axes set, whose values are made and taken again, and a program,
// which is compiled and rebuilds the experiment, echoed whole.
struct SEditWork {
  bool SetsAxes = false;
  bool SetsProgram = false;
  uint64_t ProgramBytes = 0;
};
SEditWork WorkOf(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  SEditWork work;
  for (const SSerialBlock& item : items) {
    if (item.Id == SExperiment::sidExpAxis || item.Id == SExperiment::sidSetupAxis)
      work.SetsAxes = true;
    if (item.Id == SExperiment::sidProgText) {
      work.SetsProgram = true;
      work.ProgramBytes += item.Bytes.size();
    }
  }
  return work;
}

}  // namespace

using namespace server_dispatch_internal;

std::shared_ptr<const std::string> SServer::PeerExperimentBytes(
    const std::function<void(const std::shared_ptr<const std::string>&)>& queue) {
  std::lock_guard cacheLock(peerExperimentMutex_);
  auto lock = runner_->LockExperiment();
  SExperimentLock experimentLock(*experiment_);
  const uint64_t epoch = experimentEpoch_.load(std::memory_order_relaxed);
  peerExperiment_.Used = true;
  if (!peerExperiment_.Bytes || peerExperiment_.Epoch != epoch ||
      peerExperiment_.Of != experiment_.get() || experiment_->IsRunning()) {
    STCPIPSerialBlock serial(tcpInfoTPLEXPfile);
    experiment_->Serialize(serial, 0);
    experiment_->ClearChanges();
    peerExperiment_ = {epoch, experiment_.get(),
                       std::make_shared<const std::string>(std::move(serial.Bytes)), true};
  }
  if (!queue) return peerExperiment_.Bytes;
  if (serialisedHook_) serialisedHook_();
  queue(peerExperiment_.Bytes);
  return peerExperiment_.Bytes;
}

void SServer::SendExperiment(SDataBlock& block, SPeerThread* requester) {
  if (requester != nullptr && block.Code == tcpInfoTPLEXPfile && !IsOperator(requester)) {
    auto answer = [this, link = block.SourceLink, peer = requester->shared_from_this()] {
      SServingScope serving(this, peer.get(), link);
      // Its client has gone: nobody would read it.
      if (peer->IsClosed()) return;
      // Looked at before a reply is made: a reply that does not fit costs little.
      const std::size_t size = PeerExperimentBytes()->size();
      const bool onItsReader = peer->OnItsReader();
      if (std::string reason; onItsReader ? !AwaitReplyRoom(peer.get(), size, reason)
                                          : !ReplyFits(peer.get(), size, reason)) {
        RefuseFormatted(peer.get(), "Experiment request of client %s refused: %s.",
                        ClientText(peer.get()).c_str(), reason.c_str());
        return;
      }
      const SHeldRoom room{onItsReader ? tcp_.get() : nullptr, size};
      // Taken again and queued in one hold of the experiment's locks: an
      // edit made while the room was awaited is in it, and no echo of a
      // later edit goes out before it (the client would keep the older
      // experiment). A change since may have made it larger than the room
      // held: it goes all the same, as a reply already paid for.
      PeerExperimentBytes([&](const std::shared_ptr<const std::string>& bytes) {
        auto reply = std::make_unique<STCPIPSerialBlock>(tcpInfoTPLEXPfile);
        reply->TargetClient = peer->Id();
        // Shared, not copied: many peers asking at once cost one serialisation.
        if (!Built(this, tcpInfoTPLEXPfile, [&] { reply->BuildDataBlockSharing(bytes); })) return;
        SendReply(std::move(reply), smExperiment, link);
      });
      // Queued by now: its room is counted there.
      if (onItsReader) DrainOutgoing();
    };
    if (!requester->OnItsReader()) return answer();
    // After the request's turn, beside its client's reader: serialising a
    // large experiment holds no other client's request, nor this client's
    // state requests (its other requests wait for it).
    requester->BesideTurn([this, answer = std::move(answer)] {
      try {
        answer();
      } catch (const std::exception& e) {
        Printf(this, kServerDispatchSource, mlNotice, "Error '%s' during '%s' command decoding.",
               e.what(), CommandName(tcpInfoTPLEXPfile));
      }
      DrainOutgoing();
    });
    return;
  }
  const int32_t target =
      requester != nullptr && block.Code == tcpInfoTPLEXPfile ? requester->Id() : -1;
  if (requester == nullptr || !requester->OnItsReader() || block.Code == tcpLoadTPLEXPfile ||
      block.Code == tcpRevertTPLEXPfile)
    return SendWholeExperiment(target, block.SourceLink, RequesterId(requester));
  // The operator's, after its turn on its own thread too: during a run the
  // experiment's lock may be the loop's for a while (a copy being written),
  // and nobody else's request waits for it.
  requester->AfterTurn([this, target, link = block.SourceLink, code = block.Code,
                        peer = requester->shared_from_this()] {
    SServingScope serving(this, peer.get(), link);
    try {
      if (!peer->IsClosed()) SendWholeExperiment(target, link, peer->Id());
    } catch (const std::exception& e) {
      Printf(this, kServerDispatchSource, mlNotice, "Error '%s' during '%s' command decoding.",
             e.what(), CommandName(code));
    }
    DrainOutgoing();
  });
}

void SServer::SendWholeExperiment(int32_t target, SCommunicationInterface* link, int32_t answers) {
  auto reply = std::make_unique<STCPIPSerialBlock>(tcpInfoTPLEXPfile);
  // Queued in the hold it was serialised in: run after its turn, it would
  // otherwise go out after the echo of an edit made meanwhile, and the
  // client would keep the experiment as it was before that edit.
  auto lock = runner_->LockExperiment();
  SExperimentLock experimentLock(*experiment_);
  experiment_->Serialize(*reply, 0);
  experiment_->ClearChanges();
  // The changes it cleared are not told on the tick: what peers share is
  // made anew.
  experimentEpoch_.fetch_add(1, std::memory_order_relaxed);
  if (serialisedHook_) serialisedHook_();
  if (!Built(this, tcpInfoTPLEXPfile, [&] { reply->BuildDataBlockFor(target); })) return;
  reply->AnswersClient = answers;
  if (target == -1)
    SendTo(std::move(reply), smExperiment);
  else
    SendReply(std::move(reply), smExperiment, link);
}

SServer::SExperimentBlockVerdict SServer::JudgeExperimentBlock(SExperiment& experiment,
                                                               const SSerialBlock& block,
                                                               bool byOperator,
                                                               uint64_t echoBound) {
  SExperimentBlockVerdict verdict;
  const SEditWork work = WorkOf(block);
  verdict.ProgramBytes = work.ProgramBytes;
  if (!byOperator && work.ProgramBytes > kMaxClientProgramBytes) {
    verdict.What = SExperimentBlockVerdict::kProgramTooLarge;
    verdict.Bound = kMaxClientProgramBytes;
    return verdict;
  }
  const uint64_t bytes = experiment.ValueBytesAfter(&block);
  verdict.ValueBytes = bytes;
  if (bytes > echoBound) {
    verdict.What = SExperimentBlockVerdict::kBeyondTheEcho;
    verdict.Bound = echoBound;
    return verdict;
  }
  // A loaded file may hold more; an edit that leaves it no larger passes.
  const uint64_t bound = byOperator ? echoBound : std::min(echoBound, kMaxClientValueBytes);
  if (bytes <= bound || bytes <= experiment.ValueBytesAfter(nullptr)) {
    // Charged by what it makes the server do: axes or a program set make
    // the experiment be checked (a program compiled and the experiment
    // rebuilt) and echoed with all its values.
    // Values beyond what a client may make them hold were the operator's
    // (a loaded file): not the peer's to pay for.
    if (!byOperator && (work.SetsAxes || work.SetsProgram))
      verdict.Charge = static_cast<double>(std::min(bytes, bound)) +
                       kProgramByteCost * static_cast<double>(work.ProgramBytes);
    return verdict;
  }
  verdict.What = SExperimentBlockVerdict::kBeyondTheClientsBound;
  verdict.Bound = bound;
  return verdict;
}

bool SServer::EchoFits(SExperiment& experiment, const SSerialBlock& block, SPeerThread* requester) {
  const SExperimentBlockVerdict verdict =
      JudgeExperimentBlock(experiment, block, IsOperator(requester), EchoValueBound());
  switch (verdict.What) {
    case SExperimentBlockVerdict::kFits:
      if (requester && verdict.Charge > 0) ChargeEdit(*requester, verdict.Charge);
      return true;
    case SExperimentBlockVerdict::kProgramTooLarge:
      RefuseFormatted(
          requester,
          "Experiment of client %s refused: its program has %llu KB, more than a client may "
          "send (%llu KB).",
          ClientText(requester).c_str(),
          static_cast<unsigned long long>(verdict.ProgramBytes >> 10),
          static_cast<unsigned long long>(verdict.Bound >> 10));
      return false;
    case SExperimentBlockVerdict::kBeyondTheEcho:
      RefuseFormatted(
          requester,
          "Experiment of client %s refused: its axes could need %llu MB, more than a block to "
          "the clients carries (%llu MB).",
          ClientText(requester).c_str(), static_cast<unsigned long long>(verdict.ValueBytes >> 20),
          static_cast<unsigned long long>(verdict.Bound >> 20));
      return false;
    case SExperimentBlockVerdict::kBeyondTheClientsBound: break;
  }
  RefuseFormatted(
      requester,
      "Experiment of client %s refused: its axes could need %llu KB, more than a client may "
      "make them hold (%llu KB).",
      ClientText(requester).c_str(), static_cast<unsigned long long>(verdict.ValueBytes >> 10),
      static_cast<unsigned long long>(verdict.Bound >> 10));
  return false;
}

void SServer::ReceiveExperiment(SDataBlock& block, SPeerThread* requester) {
  if (RefusedWhileRunning(block)) return;
  // Its program's compile report is held to the client's log allowance.
  if (requester) requester->HoldLines();
  if (requester == nullptr || !requester->OnItsReader())
    return TakeSentExperiment(block, requester);
  // Read, checked and echoed after the request's turn, on its client's own
  // thread, as a load is: a large one holds no other client's request (this
  // client's next one waits for it). The block stays until this has run.
  requester->AfterTurn([this, sent = &block, peer = requester->shared_from_this()] {
    const SServingScope serving(this, peer.get(), sent->SourceLink);
    try {
      // Taken by the lab's before any stranger's; one whose client has
      // gone is dropped without its turn, or leaves it when it closes.
      const SBlockTurn oneLoad(loadTurns_, SBlockTurns::ELane::kCostly, peer->Turn(true));
      if (oneLoad.Entered() && !peer->HasGone()) TakeSentExperiment(*sent, peer.get());
    } catch (const std::exception& e) {
      Printf(this, kServerDispatchSource, mlNotice, "Error '%s' during '%s' command decoding.",
             e.what(), CommandName(tcpSendTPLEXPfile));
    }
    DrainOutgoing();
  });
}

void SServer::TakeSentExperiment(const SDataBlock& block, SPeerThread* requester) {
  if (sentExperimentHook_) sentExperimentHook_();
  const auto request = STCPIPSerialBlock::FromDataBlock(block);
  auto experiment = std::make_unique<SExperiment>();
  if (!EchoFits(*experiment, *request, requester)) return;
  experiment->Deserialize(*request);
  // No item carries a data set's values: whatever state the sender gave,
  // this experiment holds none, and a save writes no data file for it.
  experiment->SetDataState(SExperiment::kNoData);
  {
    // Taken as a dispatch takes it (a no-op under the dispatch's own hold):
    // a run may have started meanwhile.
    auto lock = Lock();
    if (RefusedWhileRunning(block)) return;
    ReplaceExperiment(std::move(experiment), false);
  }
  auto reply = std::make_unique<STCPIPSerialBlock>(tcpInfoTPLEXPfile);
  // Queued in the hold it was serialised in, as a whole experiment sent
  // after its turn is.
  auto lock = runner_->LockExperiment();
  SExperimentLock experimentLock(*experiment_);
  experiment_->Serialize(*reply, 0);
  experiment_->ClearChanges();
  if (serialisedHook_) serialisedHook_();
  reply->AnswersClient = RequesterId(requester);
  if (Built(this, tcpInfoTPLEXPfile, [&] { reply->BuildDataBlock(); })) Send(std::move(reply));
}

void SServer::EditExperiment(SDataBlock& block, SPeerThread* requester) {
  const auto request = STCPIPSerialBlock::FromDataBlock(block);
  const SEditErrorScope editing;
  if (requester) requester->HoldLines();
  bool subscriptionsGone = false;
  std::unique_ptr<STCPIPSerialBlock> echo;
  {
    auto lock = runner_->LockExperiment();
    SExperiment& e = *experiment_;
    SExperimentLock experimentLock(e);
    if (!EchoFits(e, *request, requester)) return;
    uint32_t f = e.Deserialize(*request);
    // A running experiment keeps the shape its loop walks: its loop
    // refused the structural items and prepares nothing under it.
    if (!e.IsRunning()) {
      if (f & kExpChangeProgram) {
        runner_->CreateExperimentVariables(e);
        f |= kExpChangeStructure | kExpChangeBinding;
      }
      if (f & kExpChangeBinding) {
        runner_->BindVariables(e);
        f |= kExpChangeSource;
      }
      if (f & kExpChangeStructure) {
        e.RebuildStreams();
        e.SetTransientAxisFromStream();
        e.expAxes.ResetIndexMaps();
        f |= kExpChangeSource;
        subscriptionsGone = true;
      }
      if (f & kExpChangeSource) {
        runner_->ValidateAxisValues(e);
        e.CollectErrors();
      }
    }
    if (f & kExpChangeScope) SetAlertBits(kAlertPulseSettings);
    if ((f & kExpChangeWindows) != 0)
      runner_->GetAcquisitionManager().SetIntegrationWindows(e.scope);
    if (f & (kExpChangeSource | kExpChangeExpSelection))
      SetAlertBits(alertExpEdit1 | kAlertPulseSettings);
    // The editor waits for this echo: it goes at once, not on the next tick.
    if ((f & kExpChangeLayout) || e.changeFlags != 0) {
      const bool whole = (f & kExpChangeStructure) != 0;
      echo = whole ? std::make_unique<SWholeEcho>()
                   : std::make_unique<STCPIPSerialBlock>(tcpEditTPLEXPfile);
      e.Serialize(*echo, whole ? 0 : 1);
      e.ClearChanges();
    }
  }
  // The run-state lock comes before the experiment's: the subscriptions go
  // after it was let go. Meanwhile only a run's points change the
  // experiment (loads and sent experiments are taken under this dispatch's
  // hold), so a whole experiment queued before the echo holds this edit.
  if (subscriptionsGone) ClearPeerSubscriptions();
  if (echo && Built(this, tcpEditTPLEXPfile, [&] { echo->BuildDataBlock(); })) {
    echo->AnswersClient = RequesterId(requester);
    SendTo(std::move(echo), smExperiment);
  }
  SetAlertBits(alertExpEdit1);
}
