// The bound of replies that clients have not read yet: how fast a connection
// reads them (rate windows, a reader far below the floor), and the slow or
// stalled readers closed to make room for another client's reply.
#include "net/tcp_server.h"

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include <asio/post.hpp>

#include "net/tcp_server_internal.h"

using namespace tcp_server_internal;

std::size_t SPeerThread::QueuedReplyBytes() const {
  std::lock_guard lock(sendMutex_);
  return queuedReplyBytes_;
}

bool SPeerThread::StalledFor(std::chrono::steady_clock::duration d,
                             std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(sendMutex_);
  return !queue_.empty() && now - waitingSince_.load() >= d;
}

void SPeerThread::RollWritten(std::chrono::steady_clock::time_point now) const {
  const auto window = owner_.replyRateWindow_.load();
  if (now - windowStart_ < window) return;
  // A window with no write in it took nothing.
  writtenBefore_ = now - windowStart_ < 2 * window ? writtenNow_ : 0;
  writtenNow_ = 0;
  windowStart_ = now;
  ++windowsPassed_;
}

bool SPeerThread::ReadsRepliesSlowly(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(sendMutex_);
  if (queue_.empty() || queuedReplyBytes_ == 0) return false;
  RollWritten(now);
  if (windowsPassed_ == 0) return false;
  const double seconds =
      std::chrono::duration<double>(owner_.replyRateWindow_.load() + (now - windowStart_)).count();
  return static_cast<double>(writtenBefore_ + writtenNow_) <
         seconds * static_cast<double>(STCPServerLimits::kMinReplyBytesPerSecond);
}

bool SPeerThread::ReadsFarBelowFloor(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(sendMutex_);
  if (queue_.empty() || queuedReplyBytes_ == 0 || !full_) return false;
  const auto since = now - fullSince_;
  if (since < STCPServerLimits::kFarBelowAfter) return false;
  return static_cast<double>(writtenSinceFull_) <
         std::chrono::duration<double>(since).count() *
             static_cast<double>(STCPServerLimits::kFarBelowBytesPerSecond);
}

bool STCPServer::MakeReplyRoom(std::size_t bytes, std::size_t most) {
  if (queuedReplies_.load() + bytes <= most) return true;
  const auto now = std::chrono::steady_clock::now();
  const auto blockTimeOut = Limits().BlockTimeOut;
  struct SUnread {
    std::size_t held;
    std::shared_ptr<SPeerThread> peer;
    bool slow;  // it reads, slower than the floor
  };
  std::vector<SUnread> unread;
  {
    std::lock_guard lock(peersMutex_);
    for (const auto& peer : peers_) {
      if (peer->IsOperator() || peer->IsClosed()) continue;
      const bool stalled = peer->StalledFor(blockTimeOut, now);
      if (!stalled && !peer->ReadsFarBelowFloor(now) && !peer->ReadsRepliesSlowly(now)) continue;
      if (const std::size_t held = peer->QueuedReplyBytes(); held > 0)
        unread.push_back({held, peer, !stalled});
    }
  }
  std::sort(unread.begin(), unread.end(),
            [](const auto& a, const auto& b) { return a.held > b.held; });
  for (auto& [held, peer, slow] : unread) {
    if (queuedReplies_.load() + bytes <= most) break;
    // Its queue goes now, so that the room is there for this reply; the
    // connection closes on the network thread.
    std::deque<std::shared_ptr<const SDataBlock>> gone;
    {
      std::lock_guard lock(peer->sendMutex_);
      for (const auto& block : peer->queue_) peer->Dequeued(*block, QueueCost(*block));
      gone.swap(peer->queue_);
      peer->frontSent_ = 0;
    }
    if (slow)
      owner_.OnLimit(peer->Address(),
                     "it read its replies slower than " +
                         std::to_string(STCPServerLimits::kMinReplyBytesPerSecond) +
                         " bytes/s while another client's reply needed the room");
    else
      owner_.OnSendOverflow(*peer);
    asio::post(io_, [closing = peer] { closing->Close(); });
  }
  return queuedReplies_.load() + bytes <= most;
}
