// What peers' requests may cost: the requests held while their address owes
// for its edits, its replies or its chat messages, the edits' charge, and the bound of the
// replies that clients have not read yet.
#include "net/server.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace {

// How often a reply that waits for room looks again.
constexpr std::chrono::milliseconds kReplyRoomLook{20};

}  // namespace

std::chrono::steady_clock::time_point SServer::HoldUntil(SPeerThread& peer,
                                                         const SDataBlock& block) {
  switch (static_cast<uint8_t>(block.Code)) {
    case tcpEditTPLEXPfile:
    case tcpSendTPLEXPfile:
    case tcpLoadTPLEXPfile:
    case tcpRevertTPLEXPfile:
    case tcpEditBatch:
      return editRation_.HeldUntil(peer.Address(), std::chrono::steady_clock::now());
    case tcpFTPfile_request:
    case tcpInfoTPLEXPfile:
    case tcpFinalTPLEXPfile:
    case tcpInfoBatch:
      return replyRation_.HeldUntil(peer.Address(), std::chrono::steady_clock::now());
    case tcpChatMessage:
      return chatRation_.HeldUntil(peer.Address(), std::chrono::steady_clock::now());
    default: return {};
  }
}

void SServer::ChargeEdit(SPeerThread& requester, double cost) {
  requester.AddCost(cost);
  editRation_.Charge(requester.Address(), cost, std::chrono::steady_clock::now());
}

bool SServer::AwaitReplyRoom(SPeerThread* requester, std::size_t bytes, std::string& reason) {
  const auto until = std::chrono::steady_clock::now() + kReplyRoomWait;
  while (true) {
    {
      std::lock_guard room(replyRoomMutex_);
      if (ReplyFits(requester, bytes, reason)) {
        tcp_->HoldReplyRoom(bytes);
        return true;
      }
    }
    if ((requester != nullptr && requester->IsClosed()) ||
        std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(kReplyRoomLook);
  }
}

bool SServer::ReplyFits(SPeerThread* requester, std::size_t bytes, std::string& reason) {
  if (IsOperator(requester)) return true;
  // A small reply always goes: its connection's send limit bounds it, and
  // the lab's questions are never refused for the others' unread files.
  // A client whose own replies still wait filled the room itself: it waits
  // for them to be read (or is refused) before anyone is closed for it.
  const bool mayClose = requester->QueuedReplyBytes() <= kSmallReplyBytes;
  if (bytes > kSmallReplyBytes && !tcp_->MakeReplyRoom(bytes, kMaxPeerReplyBytes, mayClose)) {
    reason = "its reply of " + std::to_string(bytes >> 10) + " KB does not fit beside the " +
             std::to_string(tcp_->QueuedReplyBytes() >> 10) +
             " KB of replies that clients have not read yet (" +
             std::to_string(kMaxPeerReplyBytes >> 20) + " MB at most)";
    return false;
  }
  replyRation_.Charge(requester->Address(), static_cast<double>(bytes),
                      std::chrono::steady_clock::now());
  return true;
}
