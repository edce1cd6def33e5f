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

void SPeerThread::CountWaiting(std::chrono::steady_clock::time_point now) const {
  if (!onClient_) return;
  const auto waited = now - onClientSince_;
  onClientSince_ = now;
  waitedNow_ += waited;
  waitedAll_ += waited;
  if (waitedNow_ < owner_.replyRateWindow_.load()) return;
  waitedBefore_ = waitedNow_;
  readBefore_ = readNow_;
  waitedNow_ = {};
  readNow_ = 0;
}

double SPeerThread::ReadRate(std::chrono::steady_clock::time_point now) const {
  CountWaiting(now);
  const double seconds = std::chrono::duration<double>(waitedBefore_ + waitedNow_).count();
  return seconds > 0 ? static_cast<double>(readBefore_ + readNow_) / seconds : 0;
}

bool SPeerThread::ReadsRepliesSlowly(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(sendMutex_);
  if (queue_.empty() || queuedReplyBytes_ == 0 || !onClient_) return false;
  const double rate = ReadRate(now);
  return waitedAll_ >= owner_.replyRateWindow_.load() &&
         rate < static_cast<double>(STCPServerLimits::kMinReplyBytesPerSecond);
}

bool SPeerThread::ReadsFarBelowFloor(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(sendMutex_);
  if (queue_.empty() || queuedReplyBytes_ == 0 || !onClient_) return false;
  const double rate = ReadRate(now);
  return waitedAll_ >= STCPServerLimits::kFarBelowAfter &&
         rate < static_cast<double>(STCPServerLimits::kFarBelowBytesPerSecond);
}

double SPeerThread::RepliesReadRate(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(sendMutex_);
  return ReadRate(now);
}

bool STCPServer::MakeReplyRoom(std::size_t bytes, std::size_t most, bool close) {
  if (queuedReplies_.load() + bytes <= most) return true;
  if (!close) return false;
  const auto now = std::chrono::steady_clock::now();
  const auto blockTimeOut = Limits().BlockTimeOut;
  struct SUnread {
    std::size_t held;
    std::shared_ptr<SPeerThread> peer;
    bool slow;    // it reads, slower than the floor
    double rate;  // what it read while its replies waited on it
  };
  std::vector<SUnread> unread;
  {
    std::lock_guard lock(peersMutex_);
    for (const auto& peer : peers_) {
      if (peer->IsOperator() || peer->IsClosed()) continue;
      const bool stalled = peer->StalledFor(blockTimeOut, now);
      if (!stalled && !peer->ReadsFarBelowFloor(now) && !peer->ReadsRepliesSlowly(now)) continue;
      if (const std::size_t held = peer->QueuedReplyBytes(); held > 0)
        unread.push_back({held, peer, !stalled, stalled ? 0 : peer->RepliesReadRate(now)});
    }
  }
  // The reader that reads least of its own replies goes first; of those
  // below the floor (a socket's buffers may still take a little of a
  // client that reads nothing), the one that holds most.
  const auto rank = [](double rate) {
    return rate < static_cast<double>(STCPServerLimits::kMinReplyBytesPerSecond) ? 0 : rate;
  };
  std::sort(unread.begin(), unread.end(), [&](const auto& a, const auto& b) {
    return rank(a.rate) != rank(b.rate) ? rank(a.rate) < rank(b.rate) : a.held > b.held;
  });
  for (auto& [held, peer, slow, rate] : unread) {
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
