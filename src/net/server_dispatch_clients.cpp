// A client's own settings: its configuration and data subscriptions, and its
// chat messages and their bound.
#include "net/server.h"

#include <chrono>
#include <memory>
#include <string>

#include "core/tcpip_serial_block.h"
#include "net/server_dispatch_internal.h"
#include "runner/demon.h"

namespace {

// Bytes a chat block's items take beside their texts (two item headers, and
// room for what a client adds).
constexpr std::size_t kChatOverhead = 256;

}  // namespace

using namespace server_dispatch_internal;

void SServer::PeerThreadConfig(SDataBlock& block, SPeerThread* requester) {
  // Subscriptions move only while the runner's list of them is held, and
  // the list is made again at once.
  auto runState = runner_->LockRunState();
  if (requester == nullptr) {
    localConfig_.Deserialize(block, this, 0);
    ApplyFormBindings();
    RegisterRunnerTraces();
    return;
  }
  const std::shared_ptr<SThreadConfig> config = requester->ConfigRef();
  if (!config) return;
  config->Deserialize(block, this, requester->Id());
  ApplyFormBindings();
  requester->LocalInterface.store(config->GetClientId() == localClientId_ ? 1 : 0);
  RegisterRunnerTraces();
}

void SServer::DataUpdateRequest(SDataBlock& block, SPeerThread* requester) {
  auto runState = runner_->LockRunState();
  if (requester == nullptr) {
    localConfig_.Deserialize(block, this, 0);
  } else if (const std::shared_ptr<SThreadConfig> config = requester->ConfigRef()) {
    config->Deserialize(block, this, requester->Id());
  }
  ApplyFormBindings();
  RegisterRunnerTraces();
}

void SServer::ChatMessage(SDataBlock& block, SPeerThread* requester) {
  // Every client shows the message, the operator's window too: a chat
  // line is a line, not a payload.
  const std::size_t cap = maxChatBytes_.load();
  if (block.PayloadLength() > cap + kChatOverhead)
    return RefuseChat(block.PayloadLength(), requester);
  std::string first, second;
  STCPIPSerialBlock::FromDataBlock(block)->ReadTwoTexts(0, first, 1, second);
  if (first.size() + second.size() > cap)
    return RefuseChat(first.size() + second.size(), requester);
  if (!IsOperator(requester))
    chatRation_.Charge(requester->Address(), static_cast<double>(block.PayloadLength()),
                       std::chrono::steady_clock::now());
  std::unique_ptr<STCPIPSerialBlock> chat;
  if (Built(this, tcpChatMessage,
            [&] { chat = STCPIPSerialBlock::WithTwoTexts(tcpChatMessage, 0, first, 1, second); }))
    Send(std::move(chat));
}

void SServer::RefuseChat(std::size_t bytes, SPeerThread* requester) {
  RefuseFormatted(
      requester,
      "Chat message of client %s refused: %zu bytes, more than the %zu a message may have.",
      ClientText(requester).c_str(), bytes, maxChatBytes_.load());
}
