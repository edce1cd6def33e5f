// The server's tick: runner states, alert bits, changes and progress to the
// clients, and every client's data updates.
#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <sstream>
#include <utility>

#include "core/data_stream.h"
#include "core/data_transfer.h"
#include "core/error.h"
#include "core/memory_policy.h"
#include "core/parameter.h"
#include "core/plot_records.h"
#include "core/tcpip_serial_block.h"
#include "experiment/experiment.h"
#include "net/server.h"
#include "runner/acquisition_manager.h"
#include "runner/demon.h"
#include "runner/spectrometer.h"

namespace {

const char* const kServerUpdatesSource = "Server";

// Subscription kinds with settings of their own.
constexpr uint8_t kKindChannel = SThreadConfig::kKindChannel;
constexpr uint8_t kKindSB = 4;
constexpr uint8_t kKindRunnerTrace = 8;
constexpr uint8_t kKindSum = SDataTransferRequest::kKindSum;
// Fill states of a runner-filled trace.
constexpr uint8_t kTraceFilled = 2;
constexpr uint8_t kTraceSent = 1;
// Stream mode of a data set whose points come without a scan structure.
constexpr uint8_t kStreamNoData = SDataStream::kNoData;
constexpr uint8_t kStreamAccumulate = SDataStream::kAccumulateMode;
// The data-set item that a new acquisition sends again.
constexpr int kDataSetsItem = SExperiment::sidStreams;
// The bits of a client's mode word that are flags of the record.
constexpr uint32_t kModeBits = 0xFF;

// ceil(count / points); 0 points means no thinning. The step travels in 16 bits.
uint32_t StepFor(uint32_t count, uint32_t points) {
  if (points == 0 || count == 0) return 1;
  return std::min<uint32_t>((count - 1) / points + 1, kPackStepMask);
}

int32_t StepBits(uint32_t step) { return static_cast<int32_t>(step << kPackStepShift); }

static_assert(kPackedHeaderSize == kTransferRecordSize);

// x values for n points from an axis that may hold fewer: the missing ones
// go on with the axis's last step.
std::vector<double> AxisValues(const std::vector<double>& axis, uint32_t n) {
  std::vector<double> x(std::max<std::size_t>({axis.size(), n, 2}));
  std::copy(axis.begin(), axis.end(), x.begin());
  const std::size_t have = axis.size();
  const double step = have >= 2 ? axis[have - 1] - axis[have - 2] : 1.0;
  const double last = have > 0 ? axis[have - 1] : -step;
  for (std::size_t i = have; i < x.size(); ++i) x[i] = last + step * double(i - have + 1);
  return x;
}

SDataStream* StreamOf(const SExperiment* experiment, int32_t index) {
  if (!experiment || index < 0) return nullptr;
  return experiment->GetStream(static_cast<std::size_t>(index));
}

}  // namespace

// --- the runner's list of runner-filled traces ------------------------------------

void SServer::RegisterRunnerTraces(const SPeerThread* leaving) {
  auto runState = runner_->LockRunState();
  std::vector<std::shared_ptr<SDataTransfer>>& list = runner_->DataTransfers();
  list.clear();
  auto add = [&](const std::shared_ptr<SThreadConfig>& owner, SThreadConfig& config) {
    auto lock = config.Lock();
    for (SDataTransfer& t : config.Transfers)
      if (t.kind == kKindRunnerTrace) list.emplace_back(owner, &t);
  };
  if (tcp_->IsActive()) {
    tcp_->ForEachPeerConfig([&](SPeerThread& peer, const std::shared_ptr<SThreadConfig>& config) {
      if (&peer != leaving) add(config, *config);
    });
  } else {
    // The local configuration lives as long as the server, longer than the runner.
    add(std::shared_ptr<SThreadConfig>(), localConfig_);
  }
}

bool SServer::HoldsRunnerTraces(SThreadConfig& config) {
  auto lock = config.Lock();
  return std::any_of(config.Transfers.begin(), config.Transfers.end(),
                     [](const SDataTransfer& t) { return t.kind == kKindRunnerTrace; });
}

void SServer::ClearPeerSubscriptions() {
  auto runState = runner_->LockRunState();
  tcp_->ForEachPeer([](SPeerThread& peer) {
    SThreadConfig* config = peer.Config();
    auto lock = config->Lock();
    config->Transfers.clear();
  });
  RegisterRunnerTraces();
}

// --- data updates --------------------------------------------------------------------

void SServer::TakeRunnerTraces(STakenTraces& taken) {
  SThreadConfig& config = *taken.Config;
  auto lock = config.Lock();
  for (SDataTransfer& t : config.Transfers) {
    if (t.kind != kKindRunnerTrace) continue;
    if (t.state == kTraceFilled) {
      t.fresh = 0;
      // Moved, not copied: a trace of a whole scan is megabytes, and a state
      // request waits for the run-state lock held here.
      std::vector<double> values = std::exchange(t.values, {});
      taken.Filled.emplace_back(t, &t);
      taken.Filled.back().first.values = std::move(values);
    }
    t.state = kTraceSent;
    t.Clear();
  }
}

namespace {

// The same subscription of the same client.
bool SameSubscription(const SDataTransferRequest& a, const SDataTransferRequest& b) {
  return a.kind == b.kind && a.dataIndex == b.dataIndex && a.traceDimension == b.traceDimension &&
         a.key == b.key && std::equal(std::begin(a.position), std::end(a.position), b.position);
}

std::array<char, kPackedHeaderSize> RecordHeader(const SDataTransferRequest& t) {
  std::array<char, kPackedHeaderSize> header{};
  WriteTransferRecord(t, header.data());
  return header;
}

}  // namespace

SServer::SConfigCopy SServer::CopyConfig(SThreadConfig& config) {
  auto lock = config.Lock();
  SConfigCopy copy{{},
                   config.ScopeMode,
                   config.ScopePoints,
                   config.ArrayMode,
                   config.ArrayPoints,
                   config.SBMode,
                   config.SBPoints,
                   config.VBMode,
                   config.VBPoints};
  // The requests only: the run loop fills a runner trace's values under the
  // run-state lock, not this one.
  copy.Transfers.resize(config.Transfers.size());
  for (std::size_t i = 0; i < config.Transfers.size(); ++i)
    static_cast<SDataTransferRequest&>(copy.Transfers[i]) = config.Transfers[i];
  return copy;
}

void SServer::ReturnConfig(SThreadConfig& config, const std::vector<SDataTransfer>& taken,
                           const std::vector<SDataTransfer>& served) {
  auto lock = config.Lock();
  std::vector<SDataTransfer>& list = config.Transfers;
  // Only a subscription still in its place and still the same: one made
  // anew meanwhile keeps its own state.
  for (std::size_t i = 0; i < taken.size() && i < list.size(); ++i) {
    if (served[i].fresh == taken[i].fresh && served[i].kind == taken[i].kind) continue;
    if (!SameSubscription(list[i], taken[i]) || list[i].fresh != taken[i].fresh) continue;
    list[i].fresh = served[i].fresh;
    list[i].kind = served[i].kind;
  }
}

void SServer::SendDataUpdates(int32_t target, SThreadConfig& config, std::vector<int32_t>& watch,
                              SDataUpdateShare* share, STakenTraces* taken,
                              std::vector<SPendingUpdate>& pending) {
  // The configuration is copied: its lock is not held while the traces are
  // read, so that a subscription or a connection's end never waits for them.
  SConfigCopy copy = CopyConfig(config);
  const std::vector<SDataTransfer> subscriptions = copy.Transfers;
  SExperiment* experiment = runner_->GetExperiment();
  SAcquisitionManager& engine = runner_->GetAcquisitionManager();
  const bool newScanData = scanDataThisTick_;
  const bool normalize = normalizeThisTick_;
  // Without a caller's share every call is a tick of its own.
  SDataUpdateShare& ticks = share ? *share : tickShare_;
  if (!share) ticks.NewTick();
  // A record that depends only on what the key names is packed once per
  // tick and its block goes to every client that asks alike.
  auto add = [&](std::string key, SPendingUpdate::SPack pack) {
    if (share && !share->Records.try_emplace(key).second) pack = nullptr;
    pending.push_back({target, share ? std::move(key) : std::string(), std::move(pack)});
  };
  auto keyOf = [&](char kind, const std::array<char, kPackedHeaderSize>& header, int32_t flags,
                   uint32_t count) {
    std::string key(1, kind);
    key.append(header.data(), header.size());
    key.append(reinterpret_cast<const char*>(&flags), sizeof flags);
    key.append(reinterpret_cast<const char*>(&count), sizeof count);
    return key;
  };

  for (SDataTransfer& t : copy.Transfers) {
    if (t.kind == kKindChannel) {
      // One copy of a channel's trace per tick serves every client.
      if (t.dataIndex < 0 || static_cast<uint32_t>(t.dataIndex) >= engine.GetChannelCount())
        continue;
      SDataUpdateShare::SScope& slot = ticks.Scopes[t.dataIndex];
      if (slot.Tick != ticks.Tick) {
        slot.Tick = ticks.Tick;
        if (!slot.Copy) slot.Copy = std::make_shared<SScopeTraceCopy>();
        slot.Copied = engine.CopyScopeTrace(static_cast<uint32_t>(t.dataIndex), *slot.Copy);
      }
      if (!slot.Copied) continue;
      const std::shared_ptr<const SScopeTraceCopy> scope = slot.Copy;
      if (static_cast<std::size_t>(t.dataIndex) < watch.size())
        watch[static_cast<std::size_t>(t.dataIndex)] = 1;
      if (scope->State != SScopeTrace::kComplete) continue;
      const auto count = static_cast<uint32_t>(scope->Values.size());
      const int32_t flags = static_cast<int32_t>(copy.ScopeMode & kModeBits) | kPackXLinear |
                            StepBits(StepFor(count, copy.ScopePoints));
      std::string xUnit = "s", yUnit = "V";
      if (SDataStream* set = StreamOf(experiment, scope->DataSet)) {
        xUnit = set->GetAxisUnit();
        yUnit = set->unit;
      }
      const auto header = RecordHeader(t);
      add(keyOf('c', header, flags, count), [=](std::ostream& record) {
        const double x[2] = {0.0, scope->XStep};
        WritePackedTrace(record, flags, x, scope->Values.data(), count, header.data(), &xUnit,
                         &yUnit);
      });
    } else if (t.kind != kKindRunnerTrace && experiment) {
      // Runner-filled traces were taken by the caller under the run-state lock.
      if (!t.fresh && !newScanData && t.kind == kKindSum) continue;
      t.fresh = 0;
      SDataStream* set = StreamOf(experiment, t.dataIndex);
      if (!set || !set->HasData()) continue;
      if (set->acceptanceMode == kStreamNoData) t.kind = kKindSum;
      const uint32_t mode = t.kind == kKindSum  ? copy.ArrayMode
                            : t.kind == kKindSB ? copy.SBMode
                                                : copy.VBMode;
      const uint32_t points = t.kind == kKindSum  ? copy.ArrayPoints
                              : t.kind == kKindSB ? copy.SBPoints
                                                  : copy.VBPoints;
      SParameter* axis = set->GetAxisDefinition(t);
      if (!axis) {
        pending.push_back({target, std::string(), [](std::ostream&) {}});
        continue;
      }
      set->ExtractTrace(t, normalize);
      const uint32_t count = t.GetCount();
      int32_t flags = static_cast<int32_t>(mode & kModeBits);
      if (flags & kPackDecimate) flags |= StepBits(StepFor(count, points));
      if (axis->GetSweepType() == SParameter::stLinear) flags |= kPackXLinear;
      const auto header = RecordHeader(t);
      // The trace follows from the data set, the request (in the record)
      // and the tick's normalising: alike requests share the packing.
      std::string key = keyOf('s', header, flags, count);
      if (share && share->Records.count(key)) {
        add(std::move(key), nullptr);
        continue;
      }
      add(std::move(key), [=, axisValues = axis->GetValues(), xUnit = axis->GetUnit(),
                           yUnit = set->unit, values = std::move(t.values)](std::ostream& record) {
        const std::vector<double> x = AxisValues(axisValues, count);
        WritePackedTrace(record, flags, x.data(), values.data(), count, header.data(), &xUnit,
                         &yUnit);
      });
    }
  }
  ReturnConfig(config, subscriptions, copy.Transfers);
  if (taken) AddRunnerTraces(target, *taken, copy, pending);
}

void SServer::AddRunnerTraces(int32_t target, STakenTraces& taken, const SConfigCopy& copy,
                              std::vector<SPendingUpdate>& pending) {
  SExperiment* experiment = runner_->GetExperiment();
  for (std::size_t i = 0; i < taken.Filled.size(); ++i) {
    SDataTransfer& t = taken.Filled[i].first;
    SDataStream* set = StreamOf(experiment, t.dataIndex);
    if (!set) {
      taken.Kept.push_back(i);
      continue;
    }
    int32_t flags = static_cast<int32_t>(copy.SBMode & kModeBits) | kPackXLinear;
    if (flags & kPackDecimate) flags |= StepBits(StepFor(t.GetCount(), copy.VBPoints));
    std::vector<double> axisValues;
    bool onAxis = false;
    std::string xUnit = "N";
    if (set->acceptanceMode == kStreamAccumulate)
      if (SParameter* axis = set->GetAxisDefinition(t)) {
        axisValues = axis->GetValues();
        onAxis = true;
        xUnit = axis->GetUnit();
      }
    const auto header = RecordHeader(t);
    const uint32_t count = t.GetCount();
    pending.push_back({target, std::string(),
                       [=, axisValues = std::move(axisValues), yUnit = set->unit,
                        values = std::move(t.values)](std::ostream& record) {
                         const std::vector<double> x =
                             onAxis ? AxisValues(axisValues, count) : std::vector<double>{0.0, 1.0};
                         WritePackedTrace(record, flags, x.data(), values.data(), count,
                                          header.data(), &xUnit, &yUnit);
                       }});
  }
}

void SServer::PackDataUpdates(std::vector<SPendingUpdate>& pending, SDataUpdateShare* share) {
  std::ostringstream record;
  for (SPendingUpdate& p : pending) {
    std::shared_ptr<const SDataBlock> shared;
    if (p.Pack) {
      record.str(std::string());
      if (packingHook_) packingHook_();
      p.Pack(record);
      p.Pack = nullptr;
      if (!share || p.Key.empty()) {
        auto block = std::make_unique<STCPIPSerialBlock>(tcpDataUpdate);
        block->BuildDataBlockFromStream(record.view());
        block->TargetClient = p.Target;
        block->WriteHeader();
        Send(std::move(block));
        continue;
      }
      auto block = std::make_shared<STCPIPSerialBlock>(tcpDataUpdate);
      block->BuildDataBlockFromStream(record.view());
      share->Records[p.Key] = block;
      shared = std::move(block);
    } else if (share) {
      const auto at = share->Records.find(p.Key);
      if (at == share->Records.end() || !at->second) continue;
      shared = at->second;
    }
    if (shared) SendShared(std::move(shared), smAll, p.Target);
  }
}

// --- the tick --------------------------------------------------------------------------

void SServer::OnTimer() {
  if (inTick_.exchange(true)) return;
  // The tick's blocks go out at its end, written by this thread, each
  // client's gathered into one write: a wake-up of the write thread for each
  // block cost the updates more than their writes. The write thread takes
  // whatever is left on its next look.
  struct STicking {
    explicit STicking(const SServer* server) { tTicking_ = server; }
    ~STicking() { tTicking_ = nullptr; }
  } ticking(this);
  // A run of repeated log lines is told at the next tick at the latest, and
  // so are connection lines left out once their interval has passed.
  FlushRepeats();
  TellConnectionLinesLeftOut(SLeftOutSummary::Clock::now());
  TellRefusedLeftOut(SRefusedAddresses::Clock::now());
  // What peers were sent of the experiment is freed once no peer asked for
  // it for a tick (never waited for here: a request may be using it).
  if (std::unique_lock cacheLock(peerExperimentMutex_, std::try_to_lock); cacheLock) {
    if (!peerExperiment_.Used) peerExperiment_.Bytes.reset();
    peerExperiment_.Used = false;
  }
  try {
    RefuseLongHeld();
  } catch (const std::exception& e) {
    Printf(this, kServerUpdatesSource, mlNotice, "Error '%s' while held requests were answered.",
           e.what());
  }
  int8_t state = SDemonImage::kStopped;
  try {
    state = TickRunner();
  } catch (const std::exception& e) {
    Printf(this, kServerUpdatesSource, mlNotice, "Error '%s' during OnTimer Demon set state.",
           e.what());
    state = runner_->GetState();
  }
  try {
    TickExperiment();
  } catch (const std::exception& e) {
    Printf(this, kServerUpdatesSource, mlNotice, "Error '%s' during OnTimer Experiment service.",
           e.what());
  }
  try {
    TickSpectrometer();
  } catch (const std::exception& e) {
    Printf(this, kServerUpdatesSource, mlNotice, "Error '%s' during OnTimer Spectrometer service.",
           e.what());
  }
  try {
    TickSend(state);
  } catch (...) {
    Printf(this, kServerUpdatesSource, mlWarning, "OnTimer error.");
  }
  if (tcp_->IsActive()) {
    try {
      DrainOutgoing();
    } catch (const std::exception& e) {
      Printf(this, kServerUpdatesSource, mlWarning, "Error '%s' while the tick's blocks were sent.",
             e.what());
    }
  }
  ReturnMemoryWhenDue();
  inTick_.store(false);
}

void SServer::ReturnMemoryWhenDue() {
  // What the threads of connections that went, or a burst's requests and
  // replies, freed is the system's again once no run holds the heap.
  SMemoryReturn::SLook look;
  look.now = tickClock_ ? tickClock_() : std::chrono::steady_clock::now();
  fileBuffers_.DropIdle(look.now);
  if (tcp_->IsActive())
    tcp_->ForEachPeer([&](SPeerThread& peer) { look.queued += peer.QueuedBytes(); });
  look.disconnects = disconnects_.load();
  look.received = receivedBytes_.load();
  look.runActive = RunIsActive();
  look.heapFree =
      heapFreeForTest_ ? heapFreeForTest_ : std::function<std::size_t()>(&FreeHeapBytes);
  if (!memoryReturn_.Due(look)) return;
  if (memoryReturnHook_)
    memoryReturnHook_();
  else
    ReturnFreedMemory();
}

bool SServer::TakeStopOnError() {
  bool changed = false;
  {
    // Taken and obeyed in one hold: the tick and a request never both take
    // it, nor does a request slip between the take and the stop.
    auto runState = runner_->LockRunState();
    if (!TakeAlertBits(alertStopOnError)) return false;
    changed = runner_->StopOnError();
  }
  spectrometer_->ForceDevicesDone();
  return changed;
}

int8_t SServer::TickRunner() {
  // Before the reset completes: an error of the last run's end must not
  // stop the start that waited for that reset once it has begun.
  bool stateChanged = TakeStopOnError();
  int8_t state = runner_->GetState();
  if (state == SDemonImage::kResetting) {
    stateChanged = runner_->SetState(SDemonImage::kReady) || stateChanged;
  } else if (state == SDemonImage::kStopping) {
    stateChanged = runner_->SetState(SDemonImage::kStopped) || stateChanged;
  }
  state = runner_->GetState();
  // A change of the runner that no client asked for (its own state steps
  // among them) goes to every client.
  if ((runner_->GetChangedBits() & SVirtualDemon::kChangedPrepared) != 0 || stateChanged) {
    runner_->ClearChangedBits(SVirtualDemon::kChangedPrepared);
    auto changes = std::make_unique<STCPIPSerialBlock>(tcpEditDemon);
    {
      auto runState = runner_->LockRunState();
      runner_->Serialize(*changes, SDemon::kSerialChanged);
      runner_->ResetChanged();
    }
    changes->BuildDataBlock();
    Send(std::move(changes));
  }
  return state;
}

void SServer::TickExperiment() {
  if (!TestAlertBits(alertAcqData)) return;
  ClearAlertBits(alertAcqData);
  auto lock = runner_->LockExperiment();
  SExperiment* experiment = runner_->GetExperiment();
  if (!experiment) return;
  SExperimentLock experimentLock(*experiment);
  experiment->changeFlags |= kExpChangeValue;
  experiment->itemStates.Mark(kDataSetsItem);
  experiment->SetTransientAxisFromStream();
}

void SServer::TickSpectrometer() {
  // The pulse configuration inside the image has no lock of its own: the
  // dispatches change it under the server lock, so the tick takes it here.
  auto lock = Lock();
  // The devices being opened are the opener's; their changes go after.
  if (spectrometer_->IsOpening()) return;
  if (TestAlertBits(alertDevicePropChanged)) {
    ClearAlertBits(alertDevicePropChanged);
    spectrometer_->CountChangedDevices();
  }
  auto changes = std::make_unique<STCPIPSerialBlock>(tcpSetParsCFG);
  if (!spectrometer_->SerializeChangesIfMarked(*changes)) return;
  changes->BuildDataBlock();
  Send(std::move(changes));
}

void SServer::TickSend(int8_t state) {
  if (state == SDemonImage::kRunning || state == SDemonImage::kPaused) {
    auto progress = std::make_unique<STCPIPSerialBlock>(tcpInfoDemon);
    {
      auto runState = runner_->LockRunState();
      runner_->Serialize(*progress, SDemon::kSerialProgress);
      runner_->ResetChanged();
    }
    progress->BuildDataBlock();
    Send(std::move(progress));
  }
  {
    // Serialised and cleared in one hold of the locks that the changes are
    // made under, so that no change is lost between.
    // Queued in that hold too: a whole experiment serialised after them
    // never goes out before them.
    auto lock = runner_->LockExperiment();
    SExperiment* experiment = runner_->GetExperiment();
    if (experiment) {
      SExperimentLock experimentLock(*experiment);
      // The axes' point positions change with every point; during a run
      // they go out too, so that the clients show the live position.
      const bool moving = (state == SDemonImage::kRunning || state == SDemonImage::kPaused ||
                           state == SDemonImage::kTuning) &&
                          experiment->expAxes.HasChanges();
      if (experiment->changeFlags != 0 || moving) {
        auto changes = std::make_unique<STCPIPSerialBlock>(tcpEditTPLEXPfile);
        experiment->Serialize(*changes, 1);
        experiment->ClearChanges();
        experimentEpoch_.fetch_add(1, std::memory_order_relaxed);
        changes->BuildDataBlock();
        SendTo(std::move(changes), smExperiment);
      }
    }
  }
  // Lock order: run-state, the runner's experiment, the experiment's own
  // lock, the peer list, one configuration. The run-state lock is held only
  // while the runner-filled traces are taken: a state request takes it, and
  // packing a large data set's traces takes seconds.
  std::vector<STakenTraces> configs;
  {
    auto runState = runner_->LockRunState();
    if (tcp_->IsActive() && tcp_->PeerCount() > 0) {
      tcp_->ForEachPeerConfig([&](SPeerThread& peer, const std::shared_ptr<SThreadConfig>& config) {
        configs.push_back({peer.Id(), config, config.get(), {}, {}});
      });
    } else {
      configs.push_back({-1, nullptr, &localConfig_, {}, {}});
    }
    for (STakenTraces& taken : configs) TakeRunnerTraces(taken);
    normalizeThisTick_ = runner_->GetOptions().NormalizeData;
  }
  SAcquisitionManager& engine = runner_->GetAcquisitionManager();
  std::vector<int32_t> watch(engine.GetChannelCount(), 0);
  std::vector<SPendingUpdate> pending;
  const bool local = configs.size() == 1 && configs[0].Target < 0;
  {
    auto experimentLock = runner_->LockExperiment();
    std::optional<SExperimentLock> ownLock;
    if (SExperiment* experiment = runner_->GetExperiment()) ownLock.emplace(*experiment);
    // Every configuration sees the same new scan data; what arrives while
    // they are served waits for the next tick.
    scanDataThisTick_ = TestAlertBits(alertScanData);
    if (scanDataThisTick_) ClearAlertBits(alertScanData);
    if (local) {
      SendDataUpdates(-1, localConfig_, watch, nullptr, &configs[0], pending);
    } else {
      tickShare_.NewTick();
      for (STakenTraces& taken : configs)
        SendDataUpdates(taken.Target, *taken.Config, watch, &tickShare_, &taken, pending);
    }
  }
  PackDataUpdates(pending, local ? nullptr : &tickShare_);
  pending.clear();
  tickShare_.Records.clear();
  // A filled trace whose data set was not there stays filled, as the runner
  // left it, unless its subscription changed meanwhile.
  bool kept = false;
  for (const STakenTraces& taken : configs) kept = kept || !taken.Kept.empty();
  if (kept) {
    auto runState = runner_->LockRunState();
    for (STakenTraces& taken : configs) {
      if (taken.Kept.empty()) continue;
      auto lock = taken.Config->Lock();
      std::vector<SDataTransfer>& list = taken.Config->Transfers;
      for (const std::size_t i : taken.Kept) {
        auto& [copy, at] = taken.Filled[i];
        if (at < list.data() || at >= list.data() + list.size()) continue;
        SDataTransfer& t = list[static_cast<std::size_t>(at - list.data())];
        if (t.kind != kKindRunnerTrace || t.key != copy.key || t.state != kTraceSent) continue;
        t.state = kTraceFilled;
        t.values = std::move(copy.values);
        t.changeWord = copy.changeWord;
        std::copy(std::begin(copy.reserved), std::end(copy.reserved), std::begin(t.reserved));
      }
    }
  }
  for (uint32_t i = 0; i < watch.size(); ++i) {
    if (watch[i] != 0)
      engine.EnableChannel(i);
    else
      engine.DisableChannel(i);
  }
}
