#include "net/server.h"

#include <ostream>

#include "core/tcpip_serial_block.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "runner/spectrometer.h"

namespace {
const char* const kSource = "Server";
constexpr auto kWriteWait = std::chrono::milliseconds(100);
}  // namespace

SServer::SServer(std::string compilerWorkDir, int32_t localClientId,
                 std::unique_ptr<SServerTimer> timer)
    : localClientId_(localClientId), timer_(std::move(timer)) {
  logScope_.emplace(this);
  tcp_ = std::make_unique<STCPServer>(static_cast<STCPServerOwner&>(*this));
  writeThread_ = std::jthread([this](std::stop_token stop) { RunWriteThread(stop); });
  fileSave_ =
      std::make_unique<SFileSaveServerThread>(*this, static_cast<SSavePartWriter&>(*this), this);
  spectrometer_ = std::make_unique<SSpectrometer>();
  compiler_ = std::make_unique<SCompiler>();
  compiler_->SetWorkDir(std::move(compilerWorkDir));
  // Here the runner is made with the compiler and given the spectrometer.
  experiment_ = std::make_unique<SExperiment>();
  experiment_->SetAxesFlag(1);
  if (!timer_) timer_ = std::make_unique<SSteadyTimer>();
  timer_->Start([this] { OnTimer(); }, std::chrono::milliseconds(timerPeriodMs_.load()));
}

SServer::~SServer() {
  // The order matters: nothing may tick or dispatch on a half-destroyed
  // server, and the parts that log go before the mailbox does.
  timer_->Stop();
  timer_.reset();
  Disconnect();
  writeThread_.request_stop();
  writeThread_.join();
  fileSave_.reset();
  spectrometer_->UnloadConfiguration();
  // Here the runner goes, before the compiler.
  compiler_.reset();
  spectrometer_.reset();
  experiment_.reset();
  logScope_.reset();
  tcp_.reset();
  ClearQueues();
}

void SServer::OnMessage(const SMessage& message) {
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
  {
    std::lock_guard lock(settingsMutex_);
    address = listenAddress_;
    filter = filter_;
  }
  std::string error;
  if (Port < 0 || Port > 65535) {
    error = "bad port";
  } else {
    tcp_->SetFilter(filter);
    if (tcp_->Activate(address, static_cast<uint16_t>(Port), error)) {
      SetForwardTarget(nullptr);
      return;
    }
  }
  Printf(this, kSource, mlError, "Cannot listen on %s port %d. %s", address.c_str(),
         static_cast<int>(Port), error.c_str());
}

void SServer::Disconnect() { tcp_->Deactivate(); }

void SServer::PushIncoming(std::unique_ptr<SDataBlock> block) {
  if (block) Dispatch(*block, nullptr);
}

void SServer::SendTo(std::unique_ptr<SDataBlock> block, int32_t mask) {
  if (!block) return;
  block->Mask = mask;
  if (tcp_ && tcp_->IsActive()) {
    PushOutgoing(std::move(block));
    return;
  }
  block->SourceLink = this;
  SCommunicationInterface::Send(std::move(block));
}

void SServer::SendReply(std::unique_ptr<SDataBlock> block, int32_t mask,
                        SCommunicationInterface* requester) {
  if (!block) return;
  if (tcp_ && tcp_->IsActive()) {
    PushOutgoing(std::move(block));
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

bool SServer::WriteSavePart(int part, std::ostream& out, std::string& error) {
  if (SSavePartWriter* source = saveSource_.load()) return source->WriteSavePart(part, out, error);
  // Until the runner exists, its experiment is the server's, saved with the
  // default settings; then its experiment lock and settings take over here.
  switch (part) {
    case SExperiment::fpHeader:
    case SExperiment::fpBinary:
    case SExperiment::fpTdms:
    case SExperiment::fpText: break;
    default: error = "Unknown file part " + std::to_string(part) + "."; return false;
  }
  if (!experiment_) {
    error = "There is no experiment to save.";
    return false;
  }
  SExperimentLock lock(*experiment_);
  if (!experiment_->WriteFilePart(part, out, SSaveFormat{}, true, "")) {
    error = "Can't write the experiment.";
    return false;
  }
  experiment_->SetDataState(0);
  experiment_->changeFlags = 1;
  return true;
}

void SServer::BindFormDevice(int32_t, int32_t, int32_t) {
  // Binds the spectrometer's device once it can be done outside the
  // configuration's lock (the image lock comes first).
}

void SServer::ReleaseFormDevice(int32_t) {
  // Releases the spectrometer's device, as BindFormDevice binds it.
}

void SServer::OnTimer() {
  // The timer services (state, progress and data updates to the clients)
  // run here once the runner and the spectrometer exist.
}

void SServer::OnConnect(SPeerThread& peer) {
  Printf(this, kSource, mlNotice, "Client '%s' is connected.", peer.Address().c_str());
}

void SServer::OnDisconnect(SPeerThread&) {
  Printf(this, kSource, mlNotice, "Client '?' is disconnected.");
}

void SServer::OnRefused(const std::string& address) {
  Printf(this, kSource, mlError, "Client '%s' is not allowed; connection closed.", address.c_str());
}

void SServer::OnSendOverflow(SPeerThread& peer) {
  Printf(this, kSource, mlError, "Client '%s' does not read its data; connection closed.",
         peer.Address().c_str());
}

void SServer::OnExecute(SPeerThread& peer, SDataBlock& block) {
  auto lock = Lock();
  try {
    Dispatch(block, &peer);
  } catch (const std::exception& e) {
    Printf(this, kSource, mlNotice, "Error '%s' during '%s' command decoding.", e.what(),
           CommandName(block.Code));
  } catch (...) {}
}

void SServer::RunWriteThread(std::stop_token stop) {
  while (!stop.stop_requested()) {
    try {
      std::unique_ptr<SDataBlock> popped = WaitOutgoing(stop, kWriteWait);
      if (!popped) continue;
      // One block for every client that takes it; freed after the last write.
      std::shared_ptr<const SDataBlock> block(std::move(popped));
      std::vector<std::shared_ptr<SPeerThread>> takers;
      tcp_->ForEachPeer([&](SPeerThread& peer) {
        const bool takes = block->TargetClient != -1
                               ? block->TargetClient == peer.Id()
                               : (peer.Config()->GetMask() & block->Mask) != 0;
        if (takes) takers.push_back(peer.shared_from_this());
      });
      for (const auto& peer : takers) peer->Enqueue(block);
    } catch (const std::exception& e) {
      Printf(this, kSource, mlError, "Write thread: %s", e.what());
    }
  }
}
