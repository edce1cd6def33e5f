// A connection's send queue: blocks queued within the send limit (older
// experiment blocks and traces a newer one makes unneeded go), written by the
// thread that made them, and the rest on the network thread once the socket
// takes more; the operator's first, and the others' large replies in paced
// slices while the operator's is being sent.
#include "net/tcp_server.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <asio/post.hpp>

#include "core/data_transfer.h"
#include "core/tcpip_serial_block.h"
#include "net/tcp_server_internal.h"

namespace {

// The experiment's blocks a whole one makes unneeded: the experiment, whole
// or its changes, for no window in particular.
bool IsExperimentBlock(const SDataBlock& block) {
  return (block.Code == tcpInfoTPLEXPfile || block.Code == tcpFinalTPLEXPfile ||
          block.Code == tcpEditTPLEXPfile) &&
         block.WindowHandle == 0;
}

}  // namespace

using namespace tcp_server_internal;

void SPeerThread::Dequeued(const SDataBlock& block, std::size_t cost) {
  queuedBytes_ -= cost;
  if (!IsReply(block)) return;
  queuedReplyBytes_ -= cost;
  owner_.queuedReplies_.fetch_sub(cost);
  CountSending();
}

void SPeerThread::CountSending() {
  // A question's answer goes at once anyway: only a large reply takes a share.
  const bool sending =
      queuedReplyBytes_ > STCPServer::kPeerSliceBytes && IsOperator() && !closed_.load();
  if (sending == countedSending_) return;
  countedSending_ = sending;
  owner_.operatorsSending_.fetch_add(sending ? 1 : -1);
  if (!sending) owner_.operatorSent_.store(std::chrono::steady_clock::now());
}

bool STCPServer::OperatorSending() const {
  return operatorsSending_.load() > 0 ||
         std::chrono::steady_clock::now() - operatorSent_.load() < kOperatorAfter;
}

std::size_t SPeerThread::WriteSlice() const {
  // What all clients are sent (data updates, chat) is not paced: only a
  // connection's own large replies are.
  return IsOperator() || queuedReplyBytes_ <= STCPServer::kPeerSliceBytes ||
                 !owner_.OperatorSending()
             ? SIZE_MAX
             : STCPServer::kPeerSliceBytes;
}

bool SPeerThread::Enqueue(std::shared_ptr<const SDataBlock> block) {
  bool start = false;
  if (!Enqueue(std::move(block), start)) return false;
  if (start) Flush();
  return true;
}

bool SPeerThread::Enqueue(std::shared_ptr<const SDataBlock> block, bool& start,
                          bool wholeExperiment) {
  start = false;
  if (!block || closed_.load()) return false;
  const std::size_t bytes = QueueCost(*block);
  std::vector<std::shared_ptr<const SDataBlock>> gone;  // freed after the lock
  {
    std::lock_guard lock(sendMutex_);
    if (wholeExperiment) {
      // Blocks being written stay: the front one once a byte of it went.
      const std::size_t writing = frontSent_ > 0 ? 1 : 0;
      for (std::size_t i = writing; i < queue_.size();) {
        // The answer to its own load or edit stays: it waits for it.
        if (!IsExperimentBlock(*queue_[i]) || queue_[i]->AnswersClient == id_) {
          ++i;
          continue;
        }
        Dequeued(*queue_[i], QueueCost(*queue_[i]));
        gone.push_back(std::move(queue_[i]));
        queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (block->Code == tcpDataUpdate) {
      // A slow reader is sent the newest trace of a subscription, not every
      // tick's: the older ones not begun go (looked for among the last few).
      const std::size_t writing = frontSent_ > 0 ? 1 : 0;
      constexpr std::size_t kLookedAt = 4 * kMaxGather;
      for (std::size_t i = queue_.size(); i > writing && queue_.size() - i < kLookedAt;) {
        --i;
        const SDataBlock& older = *queue_[i];
        if (older.Code != tcpDataUpdate ||
            !UpdateSupersedes(block->Payload(), block->PayloadLength(), older.Payload(),
                              older.PayloadLength()))
          continue;
        Dequeued(older, QueueCost(older));
        gone.push_back(std::move(queue_[i]));
        queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    // One block always fits an empty queue, however large.
    if (queue_.empty() || own_.load() || queuedBytes_ + bytes <= owner_.SendLimit()) {
      if (queue_.empty()) waitingSince_.store(std::chrono::steady_clock::now());
      if (IsReply(*block)) {
        queuedReplyBytes_ += bytes;
        owner_.queuedReplies_.fetch_add(bytes);
        CountSending();
      }
      queue_.push_back(std::move(block));
      queuedBytes_ += bytes;
      if (!writing_) writing_ = start = true;
      return true;
    }
  }
  owner_.owner_.OnSendOverflow(*this);
  asio::post(owner_.io_, [self = shared_from_this()] { self->Close(); });
  return false;
}

void SPeerThread::Flush() {
  {
    std::lock_guard lock(sendMutex_);
    if (closed_.load()) {
      writing_ = false;
      return;
    }
    // A reply written by the thread that made it saves the network thread's
    // wake-up; the socket takes it at once unless the client lags. Errors
    // are left to the network thread's write, which closes the peer.
    if (WriteQueued(WriteSlice()) && queue_.empty()) {
      writing_ = false;
      return;
    }
  }
  asio::post(owner_.io_, [self = shared_from_this()] { self->WriteNext(); });
}

bool SPeerThread::WriteQueued(std::size_t most, bool* roomLeft) {
  while (!queue_.empty()) {
    std::array<iovec, 2 * kMaxGather> parts;  // only the first count are set
    std::size_t count = 0;
    std::size_t gathered = 0;
    for (std::size_t i = 0; i < queue_.size() && i < kMaxGather; ++i) {
      const SDataBlock& b = *queue_[i];
      std::size_t skip = i == 0 ? frontSent_ : 0;
      const auto add = [&](const void* data, std::size_t size) {
        if (skip >= size) {
          skip -= size;
          return;
        }
        if (gathered >= most) return;
        parts[count].iov_base = const_cast<char*>(static_cast<const char*>(data) + skip);
        parts[count].iov_len = std::min(size - skip, most - gathered);
        gathered += parts[count].iov_len;
        skip = 0;
        ++count;
      };
      add(b.Header().data(), b.Header().size());
      if (b.PayloadLength() > 0) add(b.Payload(), b.PayloadLength());
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    const ssize_t written = ::sendmsg(descriptor_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!onClient_) {
        onClient_ = true;
        onClientSince_ = std::chrono::steady_clock::now();
      }
      return true;
    }
    auto left = static_cast<std::size_t>(written);
    const auto now = std::chrono::steady_clock::now();
    if (left > 0) waitingSince_.store(now);
    // What the socket's buffers took while they had room says nothing of
    // its reader: its reading counts from a write that found them full.
    CountWaiting(now);
    if (onClient_)
      readNow_ += left;
    else if (left < gathered) {
      onClient_ = true;
      onClientSince_ = now;
    }
    while (left > 0 && !queue_.empty()) {
      const SDataBlock& b = *queue_.front();
      const std::size_t rest = b.Header().size() + b.PayloadLength() - frontSent_;
      if (left < rest) {
        frontSent_ += left;
        break;
      }
      left -= rest;
      frontSent_ = 0;
      Dequeued(b, QueueCost(b));
      queue_.pop_front();
    }
    // Nothing waits on its reader any more.
    if (queue_.empty()) onClient_ = false;
    // The socket took less than it was given: it has no room now. A slice
    // written, the rest waits for the next turn.
    if (static_cast<std::size_t>(written) < gathered) return true;
    if (most != SIZE_MAX) {
      if (roomLeft != nullptr) *roomLeft = true;
      return true;
    }
  }
  return true;
}

std::size_t SPeerThread::QueuedBytes() const {
  std::lock_guard lock(sendMutex_);
  return queuedBytes_;
}

void SPeerThread::WriteNext() {
  bool paced = false;
  {
    std::lock_guard lock(sendMutex_);
    if (closed_.load() || queue_.empty()) {
      writing_ = false;
      return;
    }
    const std::size_t slice = WriteSlice();
    if (slice == SIZE_MAX || sliceGranted_) {
      sliceGranted_ = false;
      bool roomLeft = false;
      const bool written = WriteQueued(slice, &roomLeft);
      if (written && queue_.empty()) {
        writing_ = false;
        return;
      }
      // A slice taken whole: the next comes in turn. Else the rest when the
      // socket takes more; the queue stays this thread's.
      if (written && roomLeft)
        paced = true;
      else if (written && owner_.AwaitWritable(*this))
        return;
      else
        writing_ = false;
    } else {
      paced = true;
    }
  }
  if (paced) return owner_.Pace(shared_from_this());
  Close();
}

void STCPServer::Pace(std::shared_ptr<SPeerThread> peer) {
  paced_.push_back(std::move(peer));
  ArmPace();
}

void STCPServer::ArmPace() {
  if (pacing_ || paced_.empty()) return;
  pacing_ = true;
  paceTimer_.expires_after(kPeerPace);
  paceTimer_.async_wait([this](const asio::error_code& ec) {
    pacing_ = false;
    if (!ec) PaceNext();
  });
}

void STCPServer::PaceNext() {
  // Once the operator's replies are sent, every connection goes on at once.
  const std::size_t n =
      !OperatorSending() ? paced_.size() : std::min(kPeerSlicesPerPace, paced_.size());
  std::vector<std::shared_ptr<SPeerThread>> now(paced_.begin(),
                                                paced_.begin() + static_cast<std::ptrdiff_t>(n));
  paced_.erase(paced_.begin(), paced_.begin() + static_cast<std::ptrdiff_t>(n));
  for (const auto& peer : now) {
    {
      std::lock_guard lock(peer->sendMutex_);
      peer->sliceGranted_ = true;
    }
    peer->WriteNext();
  }
  ArmPace();
}

bool STCPServer::AwaitWritable(SPeerThread& peer) {
  epoll_event event{};
  event.events = EPOLLOUT | EPOLLONESHOT;
  event.data.fd = peer.descriptor_;
  const int set = writable_->native_handle();
  // Not to be watched (out of memory): the connection is lost.
  if (::epoll_ctl(set, peer.watched_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, peer.descriptor_, &event) !=
      0)
    return false;
  peer.watched_ = true;
  awaitingWrite_[peer.descriptor_] = peer.shared_from_this();
  WatchWritable();
  return true;
}

void STCPServer::WatchWritable() {
  if (watchingWritable_ || awaitingWrite_.empty()) return;
  watchingWritable_ = true;
  writable_->async_wait(asio::posix::stream_descriptor::wait_read,
                        [this](const asio::error_code& ec) {
                          watchingWritable_ = false;
                          if (ec) return;
                          WriteWhereWritable();
                          WatchWritable();
                        });
}

void STCPServer::WriteWhereWritable() {
  std::array<epoll_event, 64> events;
  int n = 0;
  do {
    n = ::epoll_wait(writable_->native_handle(), events.data(), static_cast<int>(events.size()), 0);
    // The operator's connections are written first, the others after them.
    std::vector<std::shared_ptr<SPeerThread>> others;
    for (int i = 0; i < n; ++i) {
      const auto it = awaitingWrite_.find(events[i].data.fd);
      if (it == awaitingWrite_.end()) continue;
      auto peer = std::move(it->second);
      awaitingWrite_.erase(it);
      if (peer->IsOperator())
        peer->WriteNext();
      else
        others.push_back(std::move(peer));
    }
    for (const auto& peer : others) peer->WriteNext();
  } while (n == static_cast<int>(events.size()));
}
