#include "forms/session/gui_client_interface.h"

#include <string_view>

#include "experiment/experiment.h"

namespace {
std::atomic<SGUIClientInterface*> clientLog{nullptr};

// The editor's experiment, whole or its changes; blocks addressed to a
// window of their own are that window's.
bool IsSessionExperiment(const SDataBlock& block) {
  return (block.Code == tcpInfoTPLEXPfile || block.Code == tcpFinalTPLEXPfile ||
          block.Code == tcpEditTPLEXPfile) &&
         block.WindowHandle == 0;
}
}  // namespace

SReceivedExperiment::SReceivedExperiment(const SDataBlock& block) : STCPIPSerialBlock(block.Code) {
  CopyHeaderFields(block);
  SourceLink = block.SourceLink;
  if (block.Payload() != nullptr)
    UnpackItems(std::string_view(block.Payload(), block.PayloadLength()), Items, &Id);
  Whole = SExperiment::IsWhole(Items);
}

SGUIClientInterface::SGUIClientInterface() = default;

SGUIClientInterface::~SGUIClientInterface() {
  // The receive thread counts through this object: it ends before this part goes.
  Disconnect();
}

void SGUIClientInterface::CountSent(uint32_t bytes) {
  if (auto* monitor = monitor_.load()) monitor->AddWritten(bytes);
}

void SGUIClientInterface::CountReceived(uint32_t bytes) {
  if (auto* monitor = monitor_.load()) monitor->AddRead(bytes);
}

// The queue and its count change together under the arrival lock: a whole
// experiment that replaces blocks never shows, even for a moment, a count the
// queue does not hold.
void SGUIClientInterface::PushIncoming(std::unique_ptr<SDataBlock> block) {
  if (!block) return;
  {
    std::lock_guard lock(arrivalMutex_);
    SClientInterface::PushIncoming(std::move(block));
    incomingCount_.fetch_add(1);
  }
  arrived_.notify_all();
}

void SGUIClientInterface::Received(std::unique_ptr<SDataBlock> block) {
  if (!block || !IsSessionExperiment(*block)) return PushIncoming(std::move(block));
  auto decoded = std::make_unique<SReceivedExperiment>(*block);
  block.reset();
  if (!decoded->Whole) return PushIncoming(std::move(decoded));
  std::vector<std::unique_ptr<SDataBlock>> gone;
  {
    std::lock_guard lock(arrivalMutex_);
    gone = PushIncomingReplacing(std::move(decoded), IsSessionExperiment);
    // One store: every change of the count is made under this lock.
    incomingCount_.store(incomingCount_.load() + 1 - gone.size());
  }
  arrived_.notify_all();
}

std::unique_ptr<SDataBlock> SGUIClientInterface::PopIncoming() {
  std::lock_guard lock(arrivalMutex_);
  auto block = SClientInterface::PopIncoming();
  if (block) incomingCount_.fetch_sub(1);
  return block;
}

bool SGUIClientInterface::WaitIncoming(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(arrivalMutex_);
  return arrived_.wait_until(lock, deadline, [this] { return incomingCount_.load() > 0; });
}

SGUIClientInterface* ClientLog() { return clientLog.load(); }

SClientLogScope::SClientLogScope(SGUIClientInterface* link) : previous_(clientLog.exchange(link)) {}

SClientLogScope::~SClientLogScope() { clientLog.store(previous_); }
