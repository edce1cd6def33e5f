/*
 * Feeds the link's traffic counts to a monitor, if one is set, and keeps one process-wide log
 * link. A scope swaps its link in and restores the previous one, so nested scopes must end in
 * reverse order.
 */
#include "forms/gui_client_interface.h"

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

SGUIClientInterface* ClientLog() { return clientLog.load(); }

SClientLogScope::SClientLogScope(SGUIClientInterface* link) : previous_(clientLog.exchange(link)) {}

SClientLogScope::~SClientLogScope() { clientLog.store(previous_); }
