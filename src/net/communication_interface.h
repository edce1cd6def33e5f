#pragma once
// The common base of both ends of the link: the far end's address, an
// incoming and an outgoing block queue, and the rule that lets two ends in
// one process talk without a socket (the forward target).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/data_block.h"
#include "net/block_queue.h"

struct STCPIPOptions {
  std::string Host;
  int32_t Port = 0;
  // Another end in this process that receives what this end sends; none for
  // a socket end. Read by whatever thread logs or sends.
  std::atomic<class SCommunicationInterface*> ForwardTarget{nullptr};
  void* Monitor = nullptr;  // for a subclass; the base never reads it
};

class SCommunicationInterface : protected STCPIPOptions {
public:
  SCommunicationInterface() = default;
  virtual ~SCommunicationInterface();
  SCommunicationInterface(const SCommunicationInterface&) = delete;
  SCommunicationInterface& operator=(const SCommunicationInterface&) = delete;

  // Routes one block and takes it over: no forward target puts it into the
  // own outgoing queue; otherwise into the incoming queue of the block's
  // target link, or of the forward target when the block names none.
  virtual void Send(std::unique_ptr<SDataBlock> block);
  // Disconnects first when host or port change.
  virtual void SetAddress(std::string_view host, int32_t port);
  virtual void Connect() {}
  virtual void Disconnect() {}
  virtual bool IsConnected() const { return false; }
  // Byte counts of socket traffic (22 plus the payload length per block).
  virtual void CountSent(uint32_t) {}
  virtual void CountReceived(uint32_t) {}
  virtual std::unique_ptr<SDataBlock> PopIncoming() { return incoming_.Pop(); }
  virtual std::unique_ptr<SDataBlock> PopOutgoing() { return outgoing_.Pop(); }
  virtual void PushIncoming(std::unique_ptr<SDataBlock> block) { incoming_.Push(std::move(block)); }
  virtual void PushOutgoing(std::unique_ptr<SDataBlock> block) { outgoing_.Push(std::move(block)); }

  SCommunicationInterface* SetForwardTarget(SCommunicationInterface* target) {
    ForwardTarget.store(target);
    return target;
  }
  SCommunicationInterface* GetPeer() const { return ForwardTarget.load(); }
  const std::string& GetHost() const { return Host; }
  int32_t GetPort() const { return Port; }

protected:
  // The oldest outgoing block, waiting up to timeout for one; none when the
  // time ran out or a stop was requested.
  std::unique_ptr<SDataBlock> WaitOutgoing(std::stop_token stop,
                                           std::chrono::milliseconds timeout) {
    return outgoing_.WaitPop(stop, timeout);
  }
  // Queues an incoming block after taking out the queued ones it replaces
  // (SBlockQueue::PushReplacing); returns those taken out.
  template <class Replaces>
  std::vector<std::unique_ptr<SDataBlock>> PushIncomingReplacing(std::unique_ptr<SDataBlock> block,
                                                                 Replaces replaces) {
    return incoming_.PushReplacing(std::move(block), replaces);
  }
  // Queues an outgoing block without waking a thread that waits for one.
  void PushOutgoingQuietly(std::unique_ptr<SDataBlock> block) {
    outgoing_.Push(std::move(block), false);
  }
  bool OutgoingLooksEmpty() const { return outgoing_.LooksEmpty(); }
  // Waits up to timeout until an outgoing block waits, leaving it queued.
  bool WaitOutgoingReady(std::stop_token stop, std::chrono::milliseconds timeout) {
    return outgoing_.WaitReady(stop, timeout);
  }
  // For destructors of derived ends: deletes what is still queued, outgoing
  // first, before their own parts go.
  void ClearQueues();

private:
  SBlockQueue incoming_;
  SBlockQueue outgoing_;
};
