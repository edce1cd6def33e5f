#include "net/server.h"

#include <cstdio>
#include <ctime>
#include <ostream>
#include <typeinfo>

#include "core/memory_policy.h"
#include "core/spin_wait.h"
#include "core/tcpip_serial_block.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "experiment/save_plan.h"
#include "framework/device.h"
#include "runner/demon.h"
#include "runner/job_list.h"
#include "runner/spectrometer.h"

namespace {
const char* const kServerSource = "Server";
// The server whose dispatch this thread runs: what it sends meanwhile is
// written by this thread after the dispatch, so the write thread stays asleep.
thread_local const SServer* tDispatching = nullptr;
// The client whose block that dispatch runs: the log lines it makes are its.
thread_local const SPeerThread* tRequester = nullptr;
// The peer whose refusal this thread is telling the operator's window of.
thread_local const SPeerThread* tRefusedPeer = nullptr;

// A shared block's place in the outgoing queue, which keeps the order of
// everything sent; the address is its own, the block is not copied.
class SSharedSend final : public SDataBlock {
public:
  SSharedSend(std::shared_ptr<const SDataBlock> block, int32_t mask, int32_t target)
      : SDataBlock(block->Code), Block(std::move(block)) {
    Mask = mask;
    TargetClient = target;
  }
  const std::shared_ptr<const SDataBlock> Block;
};
constexpr auto kWriteWait = std::chrono::milliseconds(100);
}  // namespace

// The innermost request a dispatch on this thread serves.
thread_local const SServer::SServing* SServer::tServing_ = nullptr;

SServer::SServingScope::SServingScope(const SServer* server, SPeerThread* requester,
                                      SCommunicationInterface* link)
    : serving_{server, requester, link, tServing_} {
  tServing_ = &serving_;
}

SServer::SServingScope::~SServingScope() { tServing_ = serving_.Outer; }

const SServer::SServing* SServer::ServingHere() const {
  return tServing_ != nullptr && tServing_->Server == this ? tServing_ : nullptr;
}

bool SServer::AnswerRefusal(const std::string& text) {
  return AnswerRefusalFrom(kServerSource, text);
}

bool SServer::AnswerRefusalFrom(const char* source, const std::string& text) {
  const SServing* serving = ServingHere();
  // A request of this process while clients are served over TCP has no
  // link to be answered on: it is logged as before.
  if (serving == nullptr || (serving->Requester == nullptr && tcp_->IsActive())) return false;
  SPeerThread* requester = serving->Requester;
  if (requester) requester->Refused();
  SMessage message;
  message.Time = static_cast<int32_t>(std::time(nullptr));
  message.Source = source;
  message.Level = mlNotice;
  message.Text = text;
  auto block = std::make_unique<STCPIPSerialBlock>(tcpLogMessage);
  message.Serialize(*block);
  block->BuildDataBlockFor(requester ? requester->Id() : -1);
  SendReply(std::move(block), smLog, serving->Link);
  if (requester && !requester->IsOperator()) {
    // The operator's window sees a peer's refusals too, and the log file
    // takes them: through the mailbox, so that repeats fold, and as far as
    // the peer's allowance goes.
    tRefusedPeer = requester;
    AddMessage(source, mlNotice, text, true);
    tRefusedPeer = nullptr;
    return true;
  }
  if (LogToFile()) AppendToFile(message);
  return true;
}

SServer::SServer(std::string compilerWorkDir, int32_t localClientId,
                 std::unique_ptr<SServerTimer> timer)
    : localClientId_(localClientId), jobs_(std::make_unique<SJobList>()), timer_(std::move(timer)) {
  KeepFreedMemoryForReuse();
  BoundMallocArenas();
  logScope_.emplace(this);
  // A peer that repeats what is refused would fill the log line by line.
  SetFoldRepeats(true);
  formSinkScope_.emplace(static_cast<SFormSink*>(this));
  tcp_ = std::make_unique<STCPServer>(static_cast<STCPServerOwner&>(*this));
  writeThread_ = std::jthread([this](std::stop_token stop) { RunWriteThread(stop); });
  fileSave_ = std::make_unique<SFileSaveServerThread>(
      *this, static_cast<SSavePartWriter&>(*this), this,
      [this](int32_t peer) { return peer == kInProcessPeer || tcp_->HasPeer(peer); });
  spectrometer_ = std::make_unique<SSpectrometer>();
  // Loads and activations open their instruments off the dispatcher.
  spectrometer_->SetOpenedHandler([this] { OnInstrumentsOpened(); });
  spectrometer_->SetActivationGate(
      [this](const std::string& device) { return AdmitActivation(device); });
  compiler_ = std::make_unique<SCompiler>();
  compiler_->SetWorkDir(std::move(compilerWorkDir));
  runner_ = std::make_unique<SDemon>(compiler_.get(), static_cast<SBlockSender*>(this));
  runner_->SetSpectrometer(spectrometer_.get());
  experiment_ = std::make_unique<SExperiment>();
  experiment_->SetAxesFlag(1);
  heldWatch_ = std::jthread([this](std::stop_token stop) { WatchHeld(stop); });
  if (!timer_) timer_ = std::make_unique<SSteadyTimer>();
  timer_->Start([this] { OnTimer(); }, std::chrono::milliseconds(timerPeriodMs_.load()));
  jobs_->SetBounds(SJobList::kDefaultMaxJobs, EchoValueBound());
}

void SServer::SetSendLimit(std::size_t bytes) {
  tcp_->SetSendLimit(bytes);
  jobs_->SetBounds(jobs_->MaxJobs(), EchoValueBound());
}

SServer::~SServer() {
  // The order matters: nothing may tick or dispatch on a half-destroyed
  // server, and the parts that log go before the mailbox does. An opening
  // instrument is given up first: its handler dispatches.
  spectrometer_->StopOpening();
  timer_->Stop();
  timer_.reset();
  heldWatch_.request_stop();
  heldWatch_.join();
  // Devices send to client windows no more: what a send needs goes below.
  formSinkScope_.reset();
  Disconnect();
  writeThread_.request_stop();
  writeThread_.join();
  // A client's load may have begun an opening since: with the connections
  // gone none begins again, and this one is given up before the unload
  // frees what it reads.
  spectrometer_->StopOpening();
  fileSave_.reset();
  // The runner (and its thread) goes before the devices it drives.
  runner_.reset();
  spectrometer_->UnloadConfiguration();
  compiler_.reset();
  spectrometer_.reset();
  experiment_.reset();
  logScope_.reset();
  tcp_.reset();
  ClearQueues();
}

void SServer::OnMessage(const SMessage& message) {
  // A peer's refusal is the operator's to see, also as the fold of its
  // repeats that a later line or the tick lets out; to its peer it went as
  // a reply. Sent to all, a peer that retries on a refusal would take a
  // repeat for the answer to its next request.
  if (message.Restricted) {
    if (const SPeerThread* refused = tRefusedPeer) return PostAllowed(message, *refused, true);
    return PostToOperator(message);
  }
  const SPeerThread* requester = tDispatching == this ? tRequester : nullptr;
  // Work of its block after the turn (a sent experiment's compile) is the
  // client's as well.
  if (const SServing* serving = ServingHere(); !requester && serving)
    requester = serving->Requester;
  if (!requester || requester->IsOperator() || !requester->LinesHeld() || IsCompileOutcome(message))
    return Post(message);
  PostAllowed(message, *requester, false);
}

void SServer::PostAllowed(const SMessage& message, const SPeerThread& peer, bool operatorOnly) {
  // What a client's refused requests make the log write is bounded in lines
  // and in bytes, whatever it sends.
  uint64_t left = 0;
  if (!logAllowance_.Admit(peer.Id(), SLogAllowance::Clock::now(), left)) return;
  const auto post = [&](const SMessage& m) { operatorOnly ? PostToOperator(m) : Post(m); };
  if (left > 0) post(LeftOut(message, peer, left));
  if (message.Text.size() <= SLogAllowance::kMaxLineBytes) return post(message);
  SMessage cut = message;
  cut.Text.resize(SLogAllowance::kMaxLineBytes - 3);
  cut.Text += "...";
  post(cut);
}

void SServer::PostToOperator(const SMessage& message) {
  std::vector<int32_t> own;
  tcp_->ForEachPeer([&own](SPeerThread& peer) {
    if (peer.IsOperator()) own.push_back(peer.Id());
  });
  for (const int32_t id : own) {
    auto block = std::make_unique<STCPIPSerialBlock>(tcpLogMessage);
    message.Serialize(*block);
    block->BuildDataBlockFor(id);
    SendTo(std::move(block), smLog);
  }
  if (LogToFile()) AppendToFile(message);
}

SMessage SServer::LeftOut(const SMessage& like, const SPeerThread& peer, uint64_t left) {
  SMessage told = like;
  told.Level = mlNotice;
  told.Source = kServerSource;
  told.Text = std::to_string(left) + " log lines of client " + std::to_string(peer.Id()) + " (" +
              peer.Address() + ") were left out.";
  return told;
}

void SServer::Post(const SMessage& message) {
  auto block = std::make_unique<STCPIPSerialBlock>(tcpLogMessage);
  message.Serialize(*block);
  block->BuildDataBlock();
  SendTo(std::move(block), smLog);
  if (LogToFile()) AppendToFile(message);
}

void SServer::Connect() {
  if (tcp_->IsActive()) return;
  std::string address;
  SPeerFilter filter;
  SPeerFilter lab;
  {
    std::lock_guard lock(settingsMutex_);
    address = listenAddress_;
    filter = filter_;
    lab = labClients_;
  }
  std::string error;
  if (Port < 0 || Port > 65535) {
    error = "bad port";
  } else {
    tcp_->SetFilter(filter);
    tcp_->SetLabPeers(lab);
    if (tcp_->Activate(address, static_cast<uint16_t>(Port), error)) {
      SetForwardTarget(nullptr);
      {
        std::lock_guard lock(settingsMutex_);
        listenFailure_.clear();
      }
      TellWhenNoOperatorCanJoin(address);
      return;
    }
  }
  char text[512];
  std::snprintf(text, sizeof text, "Cannot listen on %s port %d. %s", address.c_str(),
                static_cast<int>(Port), error.c_str());
  {
    std::lock_guard lock(settingsMutex_);
    listenFailure_ = text;
  }
  Printf(this, kServerSource, mlError, "%s", text);
}

void SServer::TellWhenNoOperatorCanJoin(const std::string& address) {
  asio::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (!ec && ip.is_loopback()) return;
  bool unreadable = false;
  {
    std::lock_guard lock(proofMutex_);
    if (!proofKey_.empty()) return;
    unreadable = proofHashUnreadable_;
  }
  if (unreadable)
    Printf(this, kServerSource, mlNotice,
           "The server listens on %s beyond this computer, but the access password hash "
           "(AccessPasswordHash) cannot be read: no operator can join from another PC until it is "
           "mended.",
           address.c_str());
  else
    Printf(this, kServerSource, mlNotice,
           "The server listens on %s beyond this computer, but no access password of the lab's "
           "own is set (AccessPasswordHash): no operator can join from another PC until one is "
           "set.",
           address.c_str());
}

void SServer::Disconnect() { tcp_->Deactivate(); }

void SServer::PushIncoming(std::unique_ptr<SDataBlock> block) {
  if (!block) return;
  // One dispatch at a time, also beside TCP clients.
  auto lock = Lock();
  Dispatch(*block, nullptr);
}

void SServer::SendTo(std::unique_ptr<SDataBlock> block, int32_t mask) {
  if (!block) return;
  block->Mask = mask;
  if (tcp_ && tcp_->IsActive()) {
    QueueOnline(std::move(block));
    return;
  }
  block->SourceLink = this;
  SCommunicationInterface::Send(std::move(block));
}

void SServer::SendShared(std::shared_ptr<const SDataBlock> block, int32_t mask, int32_t target) {
  if (!block) return;
  if (tcp_ && tcp_->IsActive()) {
    QueueOnline(std::make_unique<SSharedSend>(std::move(block), mask, target));
    return;
  }
  auto copy = std::make_unique<STCPIPSerialBlock>(block->Code);
  copy->CopyHeaderFields(*block);
  copy->Reserved = block->Reserved;
  copy->BuildDataBlockFromStream(std::string_view(block->Payload(), block->PayloadLength()));
  copy->TargetClient = target;
  SendTo(std::move(copy), mask);
}

void SServer::SendReply(std::unique_ptr<SDataBlock> block, int32_t mask,
                        SCommunicationInterface* requester) {
  if (!block) return;
  if (tcp_ && tcp_->IsActive()) {
    QueueOnline(std::move(block));
    return;
  }
  block->TargetLink = requester;
  block->SourceLink = this;
  block->Mask = mask;
  SCommunicationInterface::Send(std::move(block));
}

void SServer::SetTimerInterval(int milliseconds) {
  timerPeriodMs_.store(milliseconds);
  if (timer_) timer_->SetPeriod(std::chrono::milliseconds(milliseconds));
}

void SServer::SetListenAddress(std::string_view address) {
  std::lock_guard lock(settingsMutex_);
  listenAddress_.assign(address);
}

std::string SServer::ListenAddress() const {
  std::lock_guard lock(settingsMutex_);
  return listenAddress_;
}

bool SServer::SetAllowedClients(std::string_view list) {
  std::lock_guard lock(settingsMutex_);
  return filter_.Parse(list);
}

std::string SServer::AllowedClients() const {
  std::lock_guard lock(settingsMutex_);
  return filter_.Text();
}

bool SServer::SetLabClients(std::string_view list) {
  std::lock_guard lock(settingsMutex_);
  return labClients_.Parse(list);
}

std::string SServer::LabClients() const {
  std::lock_guard lock(settingsMutex_);
  return labClients_.Text();
}

void SServer::SetDirectories(SServerDirectories dirs) {
  std::lock_guard lock(settingsMutex_);
  directories_ = std::move(dirs);
}

SServerDirectories SServer::Directories() const {
  std::lock_guard lock(settingsMutex_);
  return directories_;
}

bool SServer::ResolvePath(int32_t kind, std::string_view path, SClientPath& out,
                          std::string& reason) const {
  std::string base;
  {
    std::lock_guard lock(settingsMutex_);
    switch (static_cast<uint8_t>(kind)) {
      case 0:
      case 1: base = directories_.Config; break;
      case 2: base = directories_.Template; break;
      case 3: base = directories_.Data; break;
      case 4: base = directories_.Owner; break;
      default:
        reason = "no directory of kind " + std::to_string(static_cast<uint8_t>(kind));
        return false;
    }
  }
  return ConfineClientPath(base, path, out, reason);
}

bool SServer::ResolveAbsolutePath(std::string_view path, SClientPath& out,
                                  std::string& reason) const {
  std::vector<std::string> bases;
  {
    std::lock_guard lock(settingsMutex_);
    bases = {directories_.Config, directories_.Template, directories_.Data, directories_.Owner};
  }
  return ConfineAbsoluteClientPath(bases, path, out, reason);
}

bool SServer::WriteSavePart(int part, std::ostream& out, std::string& error) {
  if (SSavePartWriter* source = saveSource_.load()) return source->WriteSavePart(part, out, error);
  switch (part) {
    case SExperiment::fpHeader:
    case SExperiment::fpBinary:
    case SExperiment::fpTdms:
    case SExperiment::fpText: break;
    default: error = "Unknown file part " + std::to_string(part) + "."; return false;
  }
  // The runner's experiment with the runner's save settings; the lock keeps
  // it from being replaced meanwhile.
  const SRunnerOptions options = runner_->GetOptions();
  SSaveFormat format = runner_->GetSaveFormat();
  auto lock = runner_->LockExperiment();
  // Before a configuration was loaded the runner holds none: the server's.
  SExperiment* experiment = runner_->GetExperiment();
  if (!experiment) experiment = experiment_.get();
  if (!experiment) {
    error = "There is no experiment to save.";
    return false;
  }
  // Saved as what it is, whatever was asked: without data, a header alone.
  if (!experiment->HoldsMeasuredData()) format.DataFormat = SSaveFormat::kNoDataFile;
  if (!experiment->WriteFilePart(part, out, format, options.NormalizeData,
                                 options.ProgramVersion)) {
    error = "Can't write the experiment.";
    return false;
  }
  SExperimentLock experimentLock(*experiment);
  // One that holds no data stays so: saved, it still has nothing measured.
  if (experiment->HoldsMeasuredData()) experiment->SetDataState(0);
  experiment->changeFlags |= kChangeAllMarked;
  return true;
}

std::string SServer::NothingToSave(int part) {
  if (SSavePartWriter* source = saveSource_.load()) return source->NothingToSave(part);
  if (part != SExperiment::fpBinary && part != SExperiment::fpText) return {};
  auto lock = runner_->LockExperiment();
  SExperiment* experiment = runner_->GetExperiment();
  if (!experiment) experiment = experiment_.get();
  if (!experiment || experiment->HoldsMeasuredData()) return {};
  return NoDataSaveNotice(experiment->GetName());
}

void SServer::BindFormDevice(int32_t deviceIndex, int32_t peerId, int32_t windowHandle) {
  // Done once outside the configuration's lock (the image lock comes first).
  const std::lock_guard lock(formBindingsMutex_);
  formBindings_.push_back({deviceIndex, peerId, windowHandle, true});
}

void SServer::ReleaseFormDevice(int32_t deviceIndex) {
  const std::lock_guard lock(formBindingsMutex_);
  formBindings_.push_back({deviceIndex, 0, 0, false});
}

void SServer::ApplyFormBindings() {
  std::vector<SFormBinding> bindings;
  {
    const std::lock_guard lock(formBindingsMutex_);
    bindings.swap(formBindings_);
  }
  for (const SFormBinding& b : bindings) {
    SDevice* device = spectrometer_->GetDevice(b.DeviceIndex);
    if (device == nullptr) continue;
    if (b.Bind)
      device->SetPending(b.PeerId, b.WindowHandle);
    else
      device->ClearPending();
  }
}

void SServer::SendToWindow(std::unique_ptr<SDataBlock> block) {
  if (!block) return;
  // Addressed by TargetClient; in this process the link takes it as it is.
  SendTo(std::move(block), 0);
}

bool SServer::AdmitConnectionLine(const std::string& address) {
  // Connections coming and going are not a client's requests, yet any peer
  // can make as many as it likes: their lines are bounded per address.
  // What was left out is told for all addresses together, once an interval.
  uint64_t left = 0;
  const auto now = SAddressLogAllowance::Clock::now();
  if (!connectionLogAllowance_.Admit(address, now, left)) return false;
  connectionLinesLeftOut_.Add(address, left);
  TellConnectionLinesLeftOut(now);
  return true;
}

void SServer::TellConnectionLinesLeftOut(SLeftOutSummary::Clock::time_point now) {
  SLeftOutSummary::SSummary s;
  if (!connectionLinesLeftOut_.Take(now, s)) return;
  const auto lines = static_cast<unsigned long long>(s.Lines);
  if (s.Addresses <= 1)
    return Printf(this, kServerSource, mlNotice,
                  "%llu log lines of connections from '%s' were left out.", lines, s.Most.c_str());
  Printf(this, kServerSource, mlNotice,
         "%llu log lines of connections from %zu addresses were left out, %llu of them from '%s'.",
         lines, s.Addresses, static_cast<unsigned long long>(s.MostLines), s.Most.c_str());
}

void SServer::TellRefusedLeftOut(SRefusedAddresses::Clock::time_point now) {
  std::string line;
  if (refusedLeftOut_.Take(now, line)) Printf(this, kServerSource, mlNotice, "%s", line.c_str());
}

void SServer::OnConnect(SPeerThread& peer) {
  if (peer.IsOwn() || AdmitConnectionLine(peer.Address()))
    Printf(this, kServerSource, mlNotice, "Client '%s' is connected.", peer.Address().c_str());
}

void SServer::OnDisconnect(SPeerThread& peer) {
  disconnects_.fetch_add(1);
  // Its load waiting for its turn, if any, leaves at once.
  if (peer.Entering()) loadTurns_.Abandon(peer.ClosedFlag());
  // The runner lets go of the leaving client's subscriptions first. One
  // with none leaves its list alone: this runs on the network thread, and
  // peers that connect again at once each waited there for the run-state
  // lock, holding the lab's newcomers in the backlog behind them.
  if (peer.Config() != nullptr && HoldsRunnerTraces(*peer.Config())) RegisterRunnerTraces(&peer);
  if (peer.IsOwn() || AdmitConnectionLine(peer.Address()))
    Printf(this, kServerSource, mlNotice, "Client '%s' is disconnected.", peer.Address().c_str());
  if (const uint64_t left = logAllowance_.Forget(peer.Id()); left > 0) {
    // A peer that reconnects would make a line of each connection: beyond
    // its address's allowance they are told together, as connection lines.
    if (peer.IsOwn() || AdmitConnectionLine(peer.Address())) {
      SMessage told;
      told.Time = static_cast<int32_t>(std::time(nullptr));
      Post(LeftOut(told, peer, left));
    } else {
      connectionLinesLeftOut_.Add(peer.Address(), left);
    }
  }
}

void SServer::OnRefused(const std::string& address) {
  if (!AdmitConnectionLine(address)) return;
  Printf(this, kServerSource, mlNotice, "Client '%s' is not allowed; connection closed.",
         address.c_str());
}

void SServer::OnLimit(const std::string& address, const std::string& reason) {
  const auto now = SRefusedAddresses::Clock::now();
  if (!AdmitConnectionLine(address)) {
    refusedLeftOut_.Add(address);
    return TellRefusedLeftOut(now);
  }
  Printf(this, kServerSource, mlNotice, "Client '%s' is refused: %s; connection closed.",
         address.c_str(), reason.c_str());
}

void SServer::OnGaveWay(SPeerThread& peer, const std::string& reason) {
  if (!AdmitConnectionLine(peer.Address())) return;
  Printf(this, kServerSource, mlNotice,
         "Client %d ('%s') is closed to make room for a newcomer: %s.", peer.Id(),
         peer.Address().c_str(), reason.c_str());
}

void SServer::OnAcceptFailed(const std::string& reason) {
  Printf(this, kServerSource, mlWarning, "Can't accept a client. %s", reason.c_str());
}

void SServer::OnSendOverflow(SPeerThread& peer) {
  if (!AdmitConnectionLine(peer.Address())) return;
  Printf(this, kServerSource, mlNotice, "Client '%s' does not read its data; connection closed.",
         peer.Address().c_str());
}

thread_local const SServer* SServer::tTicking_ = nullptr;

void SServer::QueueOnline(std::unique_ptr<SDataBlock> block) {
  if (tDispatching == this || tTicking_ == this)
    PushOutgoingQuietly(std::move(block));
  else
    PushOutgoing(std::move(block));
}

void SServer::OnExecute(SPeerThread& peer, SDataBlock& block) {
  {
    struct SMark {
      SMark(const SServer* server, const SPeerThread* peer) {
        tDispatching = server;
        tRequester = peer;
      }
      ~SMark() {
        tDispatching = nullptr;
        tRequester = nullptr;
      }
    } mark(this, &peer);
    // A state request reads the runner under the run state's lock alone: a
    // dispatch that holds the server lock (a start waiting for the
    // experiment, a load) never holds it.
    std::unique_lock<SServerMutex> lock(lock_, std::defer_lock);
    if (!AnswersBesideTurns(block)) lock.lock();
    try {
      if (lock.owns_lock()) {
        Dispatch(block, &peer);
      } else {
        const SServingScope serving(this, &peer, block.SourceLink);
        SendRunner(block, &peer);
      }
    } catch (const std::exception& e) {
      Printf(this, kServerSource, mlNotice, "Error '%s' during '%s' command decoding.", e.what(),
             CommandName(block.Code));
    } catch (...) {}
  }
  // The dispatch thread writes its replies itself: the write thread's
  // wake-up would cost the round trip as much as the dispatch.
  DrainOutgoing();
}

void SServer::DrainOutgoing() {
  // The peers that start writing, kept per thread between drains: a reply
  // allocates no list on its way out (a nested drain makes its own).
  thread_local std::vector<std::shared_ptr<SPeerThread>> tSpareStarters;
  std::vector<std::shared_ptr<SPeerThread>> starters;
  starters.swap(tSpareStarters);
  {
    std::lock_guard order(drainMutex_);
    while (std::unique_ptr<SDataBlock> popped = PopOutgoing()) {
      // One block for every client that takes it; freed after the last write.
      // A client's queue keeps only what is sent.
      const int32_t target = popped->TargetClient;
      const int32_t mask = popped->Mask;
      const bool whole = HoldsWholeExperiment(*popped);
      std::shared_ptr<const SDataBlock> block;
      // The class is final: its type tells without a cast's walk.
      const SDataBlock& sent = *popped;
      if (typeid(sent) == typeid(SSharedSend)) {
        block = static_cast<SSharedSend&>(*popped).Block;
      } else {
        popped->KeepOnlyWhatIsSent();
        block = std::move(popped);
      }
      std::vector<std::shared_ptr<SPeerThread>>& takers = drainTakers_;
      // Emptied however the block's turn ends: a peer kept here would
      // outlive its connection's server.
      struct SEmptied {
        std::vector<std::shared_ptr<SPeerThread>>& list;
        ~SEmptied() { list.clear(); }
      } emptied{takers};
      if (target != -1) {
        if (auto peer = tcp_->FindPeer(target)) takers.push_back(std::move(peer));
      } else {
        tcp_->ForEachPeer([&](SPeerThread& peer) {
          if ((peer.Config()->GetMask() & mask) != 0) takers.push_back(peer.shared_from_this());
        });
      }
      for (auto& peer : takers) {
        bool start = false;
        if (peer->Enqueue(block, start, whole) && start) starters.push_back(std::move(peer));
      }
    }
  }
  for (const auto& peer : starters) peer->Flush();
  starters.clear();
  starters.swap(tSpareStarters);
}

bool SServer::HoldsWholeExperiment(const SDataBlock& block) {
  // Both are always the whole experiment; an edit's echo only when it was
  // built whole.
  if (block.Code == tcpInfoTPLEXPfile || block.Code == tcpFinalTPLEXPfile)
    return block.WindowHandle == 0;
  return block.Code == tcpEditTPLEXPfile && typeid(block) == typeid(SWholeEcho);
}

void SServer::RunWriteThread(std::stop_token stop) {
  while (!stop.stop_requested()) {
    try {
      // Blocks sent in a row (data, a run's log) come microseconds apart:
      // a short poll takes the next one without a kernel wake-up.
      if (SpinUntil([&] { return !OutgoingLooksEmpty() || stop.stop_requested(); }) ||
          WaitOutgoingReady(stop, kWriteWait))
        DrainOutgoing();
    } catch (const std::exception& e) {
      Printf(this, kServerSource, mlError, "Write thread: %s", e.what());
    }
  }
}
