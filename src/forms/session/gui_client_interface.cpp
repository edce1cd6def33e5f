#include "forms/session/gui_client_interface.h"

namespace {
std::atomic<SGUIClientInterface*> clientLog{nullptr};
}  // namespace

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

void SGUIClientInterface::PushIncoming(std::unique_ptr<SDataBlock> block) {
  if (!block) return;
  // Counted before it is queued, so the count never falls below zero.
  incomingCount_.fetch_add(1);
  SClientInterface::PushIncoming(std::move(block));
  {
    std::lock_guard lock(arrivalMutex_);
    ++queued_;
  }
  arrived_.notify_all();
}

std::unique_ptr<SDataBlock> SGUIClientInterface::PopIncoming() {
  auto block = SClientInterface::PopIncoming();
  if (block) {
    incomingCount_.fetch_sub(1);
    std::lock_guard lock(arrivalMutex_);
    --queued_;
  }
  return block;
}

bool SGUIClientInterface::WaitIncoming(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(arrivalMutex_);
  return arrived_.wait_until(lock, deadline, [this] { return queued_ > 0; });
}

SGUIClientInterface* ClientLog() { return clientLog.load(); }

SClientLogScope::SClientLogScope(SGUIClientInterface* link) : previous_(clientLog.exchange(link)) {}

SClientLogScope::~SClientLogScope() { clientLog.store(previous_); }
