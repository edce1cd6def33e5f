/*
 * Routes blocks to a queue of this end or of another end in the process, and drops the connection
 * before its address changes.
 */
#include "net/communication_interface.h"

SCommunicationInterface::~SCommunicationInterface() { ClearQueues(); }

void SCommunicationInterface::ClearQueues() {
  outgoing_.Clear();
  incoming_.Clear();
}

void SCommunicationInterface::Send(std::unique_ptr<SDataBlock> block) {
  if (!block) return;
  SCommunicationInterface* forward = ForwardTarget.load();
  if (forward == nullptr) {
    PushOutgoing(std::move(block));
    return;
  }
  // A target link named by the block counts only once a forward target is set.
  SCommunicationInterface* to = block->TargetLink ? block->TargetLink : forward;
  to->PushIncoming(std::move(block));
}

void SCommunicationInterface::SetAddress(std::string_view host, int32_t port) {
  if (host == Host && port == Port) return;
  Disconnect();
  Host.assign(host);
  Port = port;
}
