// Experiment loads and reverts: the file read off the dispatcher, held to the
// bound of what its requester may make the axes hold, and the experiment
// replaced.
#include "net/server.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/data_stream.h"
#include "core/tcpip_serial_block.h"
#include "core/text_utils.h"
#include "experiment/experiment.h"
#include "net/server_dispatch_internal.h"
#include "runner/demon.h"
#include "runner/spectrometer.h"

namespace {

// The data file that an experiment file is read with.
constexpr const char* kDataExtension = "d01";
constexpr const char* kExperimentExtension = "exp";

}  // namespace

using namespace server_dispatch_internal;

std::vector<std::string> SServer::DeviceNames() const {
  std::vector<std::string> names;
  spectrometer_->GetDeviceNames(names);
  return names;
}

namespace {

// The server whose shape this thread changes, if any.
thread_local const SServer* tShapeChanger = nullptr;

}  // namespace

SServer::SShapeChange::SShapeChange(SServer& server) {
  if (tShapeChanger == &server) return;
  owner_ = &server;
  server.shapeMutex_.lock();
  server.shapeEpoch_.fetch_add(1);
  tShapeChanger = &server;
}

SServer::SShapeChange::~SShapeChange() {
  if (owner_ == nullptr) return;
  tShapeChanger = nullptr;
  owner_->shapeMutex_.unlock();
}

uint64_t SServer::PrepareBeside(SExperiment& experiment) {
  std::shared_lock<std::shared_mutex> shape;
  if (tShapeChanger != this) shape = std::shared_lock(shapeMutex_);
  const uint64_t epoch = shapeEpoch_.load();
  {
    SExperimentLock experimentLock(experiment);
    experiment.SetAxesFlag(1);
  }
  if (preparingHook_) preparingHook_();
  runner_->PrepareExperiment(&experiment);
  return epoch;
}

void SServer::ReplaceExperiment(std::unique_ptr<SExperiment> experiment, bool mergeInfo,
                                std::optional<uint64_t> preparedAtShape) {
  SInfoFieldOptions sampleDefinitions, experimentDefinitions;
  if (mergeInfo) {
    auto runState = runner_->LockRunState();
    sampleDefinitions = runner_->SubjectInfo;
    experimentDefinitions = runner_->ExperimentInfo;
  }
  auto lock = runner_->LockExperiment();
  // The old one goes only after the runner holds the new one.
  std::unique_ptr<SExperiment> old = std::move(experiment_);
  experiment_ = std::move(experiment);
  {
    SExperimentLock experimentLock(*experiment_);
    experiment_->SetAxesFlag(1);
    if (mergeInfo) {
      experiment_->sampleInfo.MergeDefinitions(sampleDefinitions, true);
      experiment_->expInfo.MergeDefinitions(experimentDefinitions, true);
    }
  }
  // Prepared again only if the shape changed since (a rare edit between).
  if (preparedAtShape && *preparedAtShape == shapeEpoch_.load())
    runner_->SetPreparedExperiment(experiment_.get());
  else
    runner_->SetExperiment(experiment_.get());
  old.reset();
}

void SServer::LoadExperiment(SDataBlock& block, SPeerThread* requester) {
  // What the file holds was edited, not run: its errors stop no runner.
  const SEditErrorScope editing;
  std::string file;
  if (block.Code == tcpLoadTPLEXPfile) {
    int32_t kind = 0;
    std::string name;
    STCPIPSerialBlock::FromDataBlock(block)->ReadIntAndText(kItemSelector, kind, kItemText, name);
    if (name.empty()) return;
    SClientPath where;
    if (!ResolveReadFor(requester, kind, name, where)) return;
    file = where.Full();
  } else {
    file = ChangeExtension(runner_->GetRevertCopyPath(), kExperimentExtension);
  }
  const bool revert = block.Code == tcpRevertTPLEXPfile;
  if (RefusedWhileRunning(block)) return;
  SLoadRequest load{file, revert, block.Code, block.SourceLink, DeviceNames()};
  // Replayed once the instruments are open: read by the replay, the lock let go.
  if (replaying_ == std::this_thread::get_id()) {
    replayedLoad_ = std::move(load);
    return;
  }
  if (requester == nullptr || !requester->OnItsReader()) return ReadAndApplyLoad(load, requester);
  // Read, prepared and echoed after the request's turn, on its client's own
  // thread: a large header holds no other client's request (this client's
  // next one waits for it). Loads take their turns among themselves.
  requester->AfterTurn([this, load = std::move(load), peer = requester->shared_from_this()] {
    const SServingScope serving(this, peer.get(), load.Link);
    const SEditErrorScope editingAfterTurn;
    try {
      // Taken by the lab's before any stranger's; one whose client has
      // gone is dropped without its turn, or leaves it when it closes.
      const SBlockTurn oneLoad(loadTurns_, SBlockTurns::ELane::kCostly, peer->Turn(true));
      if (oneLoad.Entered() && !peer->HasGone()) ReadAndApplyLoad(load, peer.get());
    } catch (const std::exception& e) {
      Printf(this, kServerDispatchSource, mlNotice, "Error '%s' during '%s' command decoding.",
             e.what(), CommandName(load.Code));
    }
    DrainOutgoing();
  });
}

void SServer::ReadAndApplyLoad(const SLoadRequest& load, SPeerThread* requester) {
  std::unique_ptr<SExperiment> loaded = ReadLoad(load, requester);
  if (!loaded) return;
  // Compiled and its tables made before the server lock is taken: they grow
  // with its points, and a state request waits for no more than the swap.
  const uint64_t shape = PrepareBeside(*loaded);
  {
    // Taken as a dispatch takes it (a no-op under the dispatch's own hold):
    // a run may have started meanwhile.
    auto lock = Lock();
    if (RunIsActive()) {
      Printf(this, kServerDispatchSource, mlNotice,
             "Command '%s' refused: an experiment is running.", CommandName(load.Code));
      return;
    }
    ReplaceExperiment(std::move(loaded), true, shape);
  }
  SendWholeExperiment(-1, load.Link, RequesterId(requester));
}

std::unique_ptr<SExperiment> SServer::ReadLoad(const SLoadRequest& load, SPeerThread* requester) {
  const std::string& file = load.File;
  const bool revert = load.Revert;
  // A peer's file is held to what a client may make the axes hold: it is
  // built and echoed whole and applied whole on every window's GUI thread,
  // so a larger one would cost both seconds. The operator's goes up to what
  // the echo carries. Its axis lines are counted before anything is sized
  // for them, and the axes built are counted again as the echo would carry
  // them.
  const uint64_t bound = ValueBoundFor(requester);
  const std::string whose =
      IsOperator(requester) ? std::string("a load") : "client " + ClientText(requester) + "'s load";
  bool tooLarge = false;
  std::string failure;
  std::unique_ptr<SExperiment> loaded = SExperiment::LoadExperiment(
      file, kDataExtension, load.DeviceNames, true, bound, &tooLarge, &failure);
  // What cannot be read replaces nothing: the experiment and its unsaved
  // data stay as they are.
  if (!tooLarge && !failure.empty()) {
    std::error_code ec;
    if (revert)
      RefuseFormatted(
          requester, "Revert refused: %s",
          std::filesystem::exists(file, ec) ? failure.c_str() : "there is no revert copy to load.");
    else
      RefuseFormatted(requester, "Experiment load refused: %s", failure.c_str());
    return nullptr;
  }
  if (tooLarge) {
    RefuseFormatted(
        requester, "Experiment file '%s' refused: its axes need more than %s may bring (%llu KB).",
        Quoted(file).c_str(), whose.c_str(), static_cast<unsigned long long>(bound >> 10));
    return nullptr;
  }
  const uint64_t bytes = loaded->ValueBytesAfter(nullptr);
  if (bytes > bound) {
    RefuseFormatted(requester,
                    "Experiment file '%s' refused: its axes need %llu KB, more than %s may bring "
                    "(%llu KB).",
                    Quoted(file).c_str(), static_cast<unsigned long long>(bytes >> 10),
                    whose.c_str(), static_cast<unsigned long long>(bound >> 10));
    return nullptr;
  }
  // Axes whose data sets cannot be made would fail the runner's preparation
  // after the experiment was taken, and no client would hear of it.
  try {
    std::vector<SDataHeader> headers;
    loaded->expAxes.BuildDataHeaders(headers, false);
  } catch (const std::exception& e) {
    Printf(this, kServerDispatchSource, mlNotice, "Experiment file '%s' refused: %s",
           Quoted(file).c_str(), e.what());
    return nullptr;
  }
  // Built and echoed whole like an edit that sets the axes, and charged so.
  if (!IsOperator(requester)) ChargeEdit(*requester, static_cast<double>(bytes));
  return loaded;
}
