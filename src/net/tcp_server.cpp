#include "net/tcp_server.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <unordered_map>

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "core/data_transfer.h"
#include "core/tcpip_serial_block.h"

namespace {

// The process's descriptor limit (0: none known).
std::size_t DescriptorLimit() {
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY)
    return 0;
  return static_cast<std::size_t>(descriptors.rlim_cur);
}

// Descriptors open in this process now (the listing's own included).
std::size_t OpenDescriptors() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// What one queued block costs: the memory the block holds, and the queue's
// entry with the block's shared ownership (a queue's limit holds in bytes
// of memory, not in bytes on the wire).
std::size_t QueueCost(const SDataBlock& block) {
  constexpr std::size_t kEntry = sizeof(std::shared_ptr<const SDataBlock>) + 2 * sizeof(void*) + 16;
  return block.HeldBytes() + kEntry;
}

// The experiment's blocks a whole one makes unneeded: the experiment, whole
// or its changes, for no window in particular.
bool IsExperimentBlock(const SDataBlock& block) {
  return (block.Code == tcpInfoTPLEXPfile || block.Code == tcpFinalTPLEXPfile ||
          block.Code == tcpEditTPLEXPfile) &&
         block.WindowHandle == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// SPeerThread

SPeerThread::SPeerThread(STCPServer& owner, asio::ip::tcp::socket socket, int32_t id,
                         std::string address)
    : owner_(owner),
      id_(id),
      address_(std::move(address)),
      config_(std::make_shared<SThreadConfig>()) {
  asio::error_code ignored;
  remotePort_ = socket.remote_endpoint(ignored).port();
  descriptor_ = socket.release(ignored);
}

bool SPeerThread::IsTrickling(std::chrono::steady_clock::time_point now) const {
  // A block that waits for its turn behind others' is not the client's doing.
  return !dispatching_.load() && (midBlock_.load() || paying_.load()) &&
         now - blockSince_.load() > kServedBlockTime;
}

bool SPeerThread::AsksToSubscribe() const {
  if (subscribing_.load()) return true;
  if (taken_.load()) return false;
  // A newcomer whose reader has not yet been there: its first block, whole
  // in the socket, is looked at without taking it.
  std::array<uint8_t, SDataBlock::kHeaderSize + 256> bytes{};
  const ssize_t n = ::recv(descriptor_, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
  SDataBlock header;
  return n >= static_cast<ssize_t>(SDataBlock::kHeaderSize) &&
         header.ParseHeaderFields(bytes.data(), SDataBlock::kHeaderSize) &&
         header.Code == tcpPeerThreadConfig &&
         SDataBlock::kHeaderSize + header.StatedLength() <= static_cast<std::size_t>(n) &&
         SetsAMask(
             std::string_view(reinterpret_cast<const char*>(bytes.data()) + SDataBlock::kHeaderSize,
                              header.StatedLength())) &&
         !taken_.load();
}

bool SPeerThread::SetsAMask(std::string_view payload) {
  // The last mask item counts, as the configuration applies them in turn.
  SItemList items;
  STCPIPSerialBlock::UnpackItems(payload, items);
  int32_t mask = 0;
  bool given = false;
  for (const SSerialBlock& item : items)
    if (item.Id == SThreadConfig::kItemMask && item.GetInt(mask)) given = true;
  return given && mask != 0;
}

bool SPeerThread::TrickledLately(std::chrono::steady_clock::time_point now) const {
  const auto last = lastTrickled_.load();
  return last != std::chrono::steady_clock::time_point{} && now - last < kTrickleMemory;
}

bool SPeerThread::IsUnserved(std::chrono::steady_clock::time_point now) const {
  if (dispatching_.load()) return false;
  if (midBlock_.load() || reserved_.load() > 0) return IsTrickling(now);
  return now - lastServed_.load() >= owner_.Limits().BlockTimeOut;
}

SPeerThread::~SPeerThread() {
  ReleaseReserved();
  DropAhead();
  owner_.queuedReplies_.fetch_sub(queuedReplyBytes_);
}

void SPeerThread::Dequeued(const SDataBlock& block, std::size_t cost) {
  queuedBytes_ -= cost;
  if (!IsReply(block)) return;
  queuedReplyBytes_ -= cost;
  owner_.queuedReplies_.fetch_sub(cost);
}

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

void SPeerThread::AddCost(double cost) {
  auto was = cost_.load();
  while (!cost_.compare_exchange_weak(was, was + cost)) {}
}

bool SPeerThread::PeerHungUp() const {
  pollfd fd{descriptor_, POLLRDHUP, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool SPeerThread::WaitUntil(std::chrono::steady_clock::time_point when) {
  using Clock = std::chrono::steady_clock;
  while (!closed_.load()) {
    // What the client sends on is read ahead, so that its close behind it
    // is seen; once there is no room, only its hang-up is looked for.
    bool full = false;
    if (!ReadAhead(full)) return false;
    // What it sent behind the waiting block fills all it may have read
    // ahead: more would stay unread in the socket, where its close behind
    // it could not be seen, and run long after it left.
    if (full && ahead_.capacity() >= kReadAheadBytes) {
      owner_.owner_.OnLimit(address_, "it sent " + std::to_string(kReadAheadBytes) +
                                          " bytes and more behind a request that waits for "
                                          "what it may cost");
      return false;
    }
    const auto now = Clock::now();
    if (when <= now) break;
    const auto wait = std::min<Clock::duration>(when - now, std::chrono::seconds(1));
    pollfd fd{descriptor_, static_cast<short>(full ? POLLRDHUP : POLLIN | POLLRDHUP), 0};
    ::poll(&fd, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (full || (fd.revents & POLLIN) == 0) break;
  }
  return !closed_.load() && !PeerHungUp();
}

bool SPeerThread::ReadAhead(bool& full) {
  // Its whole capacity comes out of the receive budget, never out of the
  // small blocks' slice; when the budget is spent the client is read at its
  // rate again, as beyond kReadAheadBytes.
  constexpr std::size_t kChunk = 64 * 1024;
  if (aheadAt_ > 0) {
    ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(aheadAt_));
    aheadAt_ = 0;
  }
  while (true) {
    if (ahead_.capacity() - ahead_.size() < kChunk / 4) {
      const std::size_t grown = std::min(kReadAheadBytes, std::max(kChunk, 2 * ahead_.capacity()));
      std::size_t large = 0;
      if (grown <= ahead_.capacity() ||
          !owner_.Reserve(grown - ahead_.capacity(), false, owner_.Limits(), large, true)) {
        full = true;
        return true;
      }
      aheadReserved_.fetch_add(grown - ahead_.capacity());
      ahead_.reserve(grown);
    }
    const std::size_t was = ahead_.size();
    ahead_.resize(ahead_.capacity());
    const ssize_t n = ::recv(descriptor_, ahead_.data() + was, ahead_.size() - was, MSG_DONTWAIT);
    ahead_.resize(was + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    // The client closed (or reset) behind what it sent: nobody is there to
    // be served by it.
    if (n == 0) return false;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

bool SPeerThread::TakeAhead(char* at, std::size_t count) {
  if (aheadAt_ == ahead_.size()) return false;
  const std::size_t n = std::min(count, ahead_.size() - aheadAt_);
  std::memcpy(at, ahead_.data() + aheadAt_, n);
  reader_.Received(n);
  lastByte_ = std::chrono::steady_clock::now();
  aheadAt_ += n;
  if (aheadAt_ == ahead_.size()) DropAhead();
  return true;
}

void SPeerThread::DropAhead() {
  std::vector<char>().swap(ahead_);
  aheadAt_ = 0;
  if (const std::size_t bytes = aheadReserved_.exchange(0)) {
    owner_.receivingLarge_.fetch_sub(bytes);
    owner_.receiving_.fetch_sub(bytes);
  }
}

std::chrono::steady_clock::time_point SPeerThread::Due() const {
  if (!block_) return headerDue_;
  return std::min(lastByte_ + owner_.Limits().BlockTimeOut, payloadDue_);
}

void SPeerThread::ReleaseReserved() {
  if (const std::size_t large = reservedLarge_.exchange(0)) owner_.receivingLarge_.fetch_sub(large);
  if (const std::size_t bytes = reserved_.exchange(0)) owner_.receiving_.fetch_sub(bytes);
}

void SPeerThread::Start() {
  // The network thread keeps running until the reader has left (its last
  // work is posted there).
  reading_ = std::thread(
      [self = shared_from_this(), work = asio::make_work_guard(owner_.io_)] { self->Read(); });
}

void SPeerThread::Read() {
  readerId_.store(std::this_thread::get_id());
  // The reader leaves the network thread nothing to do for a request: it
  // blocks on the socket (two calls a request with the reply's write, where
  // a reactor needs a wait, a read and a read that finds nothing).
  while (!closed_.load()) {
    auto block = Receive();
    if (!block || !owner_.Hand(*this, std::move(block))) break;
  }
  DropAhead();
  // The socket is closed on the network thread once this thread is gone, so
  // that no read here can meet a descriptor taken by a newcomer.
  asio::post(owner_.io_, [self = shared_from_this()] {
    self->Close();
    self->reading_.join();
    self->CloseDescriptor();
  });
}

std::unique_ptr<SDataBlock> SPeerThread::Receive() {
  while (!closed_.load()) {
    switch (reader_.Step()) {
      case SBlockReader::EStep::kHeader:
        if (!HeaderComplete()) return nullptr;
        continue;
      case SBlockReader::EStep::kBlock: {
        reader_.Payload().MoveInto(*block_);
        subscribing_.store(block_->Code == tcpPeerThreadConfig &&
                           SetsAMask(std::string_view(block_->Payload() ? block_->Payload() : "",
                                                      block_->PayloadLength())));
        // A block whose bytes were waited for longer than its length needs
        // at the least rate came in pieces: a lab's client sends it whole.
        if (blockWaited_ >
            kTrickleSlack + std::chrono::milliseconds(block_->PayloadLength() * 1000 /
                                                      STCPServerLimits::kMinReceiveBytesPerSecond))
          lastTrickled_.store(std::chrono::steady_clock::now());
        blockWaited_ = {};
        cameWhole_.store(true);
        headerTimed_ = false;
        midBlock_.store(false);
        return std::move(block_);
      }
      case SBlockReader::EStep::kNoMemory: return nullptr;
      case SBlockReader::EStep::kWant:
        if (!ReceiveMore()) return nullptr;
        continue;
    }
  }
  return nullptr;
}

bool SPeerThread::ReceiveMore() {
  using Clock = std::chrono::steady_clock;
  bool timed = true;
  if (block_) {
    // A byte now and then does not keep a payload alive: it is also due by
    // the time its length allows at the minimum rate.
    if (!IsOwn() && Clock::now() >= payloadDue_) {
      owner_.owner_.OnLimit(
          address_, "its block came slower than " +
                        std::to_string(STCPServerLimits::kMinReceiveBytesPerSecond) + " bytes/s");
      return false;
    }
  } else if (reader_.Begun()) {
    // An idle client may stay; a header begun must end in time, so that
    // slow senders cannot hold connections and memory.
    if (!headerTimed_) {
      headerDue_ = lastByte_ + owner_.Limits().BlockTimeOut;
      blockSince_.store(lastByte_);
    }
    headerTimed_ = true;
  } else {
    timed = false;
  }
  midBlock_.store(timed);
  // The program's own window is never closed by its server, however slowly a
  // busy GUI thread writes its block.
  if (IsOwn()) timed = false;
  char* at = nullptr;
  std::size_t count = 0;
  if (!reader_.Room(at, count)) return false;
  if (TakeAhead(at, count)) return true;
  while (!closed_.load()) {
    // Waited for only while a block is under way: an idle client's next
    // request is read as it comes, by the read alone.
    if (timed) {
      const auto left = Due() - Clock::now();
      pollfd fd{descriptor_, POLLIN, 0};
      const int ms =
          left <= Clock::duration::zero()
              ? 0
              : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      const auto polled = Clock::now();
      const int ready = ::poll(&fd, 1, ms);
      blockWaited_ += Clock::now() - polled;
      if (ready <= 0) {
        if (ready == 0 && Clock::now() >= Due()) {
          owner_.owner_.OnLimit(address_, "a block stalled");
          return false;
        }
        continue;
      }
    }
    const ssize_t n = ::recv(descriptor_, at, count, 0);
    if (n > 0) {
      taken_.store(true);
      reader_.Received(static_cast<std::size_t>(n));
      lastByte_ = Clock::now();
      return true;
    }
    if (n == 0) return false;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Not expected of a blocking socket; waited for all the same.
      pollfd fd{descriptor_, POLLIN, 0};
      ::poll(&fd, 1, timed ? 0 : -1);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return false;
}

bool SPeerThread::HeaderComplete() {
  auto block = std::make_unique<SDataBlock>();
  // A bad first byte, an unknown code or an oversized length ends the
  // connection: the stream cannot be trusted after it.
  const auto& header = reader_.Header();
  if (!block->ParseHeaderFields(header.data(), header.size())) return false;
  const std::size_t length = block->StatedLength();
  const STCPServerLimits limits = owner_.Limits();
  // A header that came whole begins its block now.
  if (!headerTimed_) blockSince_.store(std::chrono::steady_clock::now());
  // No connection may hold more than its share of the budget, so that one
  // slow sender cannot keep the others from sending.
  const std::size_t share = limits.MaxReceiveBytes / STCPServerLimits::kReceiveShares;
  if (length > share && !IsOperator()) {
    owner_.owner_.OnLimit(address_, "its block of " + std::to_string(length) +
                                        " bytes exceeds a client's share of " +
                                        std::to_string(share) + " bytes");
    return false;
  }
  // Connections that trickle their blocks give their room to this one.
  std::size_t large = 0;
  if (length > 0 && !owner_.Reserve(length, IsOperator(), limits, large) &&
      !(owner_.MakeReceiveRoom(*this) && owner_.Reserve(length, IsOperator(), limits, large))) {
    owner_.owner_.OnLimit(address_, "its block of " + std::to_string(length) +
                                        " bytes exceeds what the server may receive now");
    return false;
  }
  reservedLarge_.store(large);
  reserved_.store(length);
  payloadDue_ =
      std::chrono::steady_clock::now() + limits.BlockTimeOut +
      std::chrono::milliseconds(length * 1000 / STCPServerLimits::kMinReceiveBytesPerSecond);
  reader_.Expect(block->StatedLength());
  block_ = std::move(block);
  return true;
}

std::shared_ptr<SThreadConfig> SPeerThread::ConfigRef() const {
  std::lock_guard lock(owner_.peersMutex_);
  return config_;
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
      if (queue_.empty()) {
        const auto now = std::chrono::steady_clock::now();
        waitingSince_.store(now);
        windowStart_ = now;
        writtenNow_ = writtenBefore_ = 0;
        windowsPassed_ = 0;
        full_ = false;
      }
      if (IsReply(*block)) {
        queuedReplyBytes_ += bytes;
        owner_.queuedReplies_.fetch_add(bytes);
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
    if (WriteQueued() && queue_.empty()) {
      writing_ = false;
      return;
    }
  }
  asio::post(owner_.io_, [self = shared_from_this()] { self->WriteNext(); });
}

bool SPeerThread::WriteQueued() {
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
        parts[count].iov_base = const_cast<char*>(static_cast<const char*>(data) + skip);
        parts[count].iov_len = size - skip;
        gathered += size - skip;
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
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    auto left = static_cast<std::size_t>(written);
    const auto now = std::chrono::steady_clock::now();
    if (left > 0) {
      waitingSince_.store(now);
      RollWritten(now);
      writtenNow_ += left;
    }
    // What the socket's buffers took at first says nothing of its reader:
    // its rate counts from the first write that found them full.
    if (full_)
      writtenSinceFull_ += left;
    else if (left < gathered) {
      full_ = true;
      fullSince_ = now;
      writtenSinceFull_ = 0;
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
    // The socket took less than it was given: it has no room now.
    if (static_cast<std::size_t>(written) < gathered) return true;
  }
  return true;
}

std::size_t SPeerThread::QueuedBytes() const {
  std::lock_guard lock(sendMutex_);
  return queuedBytes_;
}

void SPeerThread::WriteNext() {
  {
    std::lock_guard lock(sendMutex_);
    if (closed_.load() || queue_.empty()) {
      writing_ = false;
      return;
    }
    const bool written = WriteQueued();
    if (written && queue_.empty()) {
      writing_ = false;
      return;
    }
    // The rest when the socket takes more; the queue stays this thread's.
    if (written && owner_.AwaitWritable(*this)) return;
    writing_ = false;
  }
  Close();
}

void SPeerThread::CloseDescriptor() {
  std::lock_guard lock(sendMutex_);
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

void SPeerThread::Close() {
  if (closed_.exchange(true)) return;
  ReleaseReserved();
  if (watched_) {
    owner_.awaitingWrite_.erase(descriptor_);
    epoll_event none{};
    ::epoll_ctl(owner_.writable_->native_handle(), EPOLL_CTL_DEL, descriptor_, &none);
    watched_ = false;
  }
  {
    // Flush writes to the descriptor only while it is open; the reader
    // thread wakes to the shutdown and leaves.
    std::lock_guard lock(sendMutex_);
    ::shutdown(descriptor_, SHUT_RDWR);
  }
  if (!reading_.joinable()) CloseDescriptor();
  // Queued blocks stay until the peer goes: a cancelled write may still name them.
  owner_.Disconnected(*this);
}

// ---------------------------------------------------------------------------
// STCPServer

STCPServer::STCPServer(STCPServerOwner& owner) : owner_(owner) {}

STCPServer::~STCPServer() { Deactivate(); }

void STCPServer::SetOwnPort(uint16_t port) {
  std::lock_guard lock(peersMutex_);
  ownPort_.store(port);
  for (const auto& peer : peers_)
    if (port != 0 && peer->remotePort_ == port && peer->IsLoopback()) peer->own_.store(true);
}

void STCPServer::SetFilter(const SPeerFilter& filter) {
  std::lock_guard lock(filterMutex_);
  filter_ = filter;
}

bool STCPServer::Activate(const std::string& address, uint16_t port, std::string& error) {
  if (active_.load()) return true;
  asio::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) {
    error = "bad address '" + address + "'";
    return false;
  }
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(io_);
  const asio::ip::tcp::endpoint endpoint(ip, port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  localPort_.store(acceptor->local_endpoint(ec).port());
  acceptor_ = std::move(acceptor);
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
    const auto most = static_cast<std::size_t>(descriptors.rlim_cur);
    descriptorRoom_.store(most > 2 * kReservedDescriptors ? most - kReservedDescriptors : most / 2);
  }
  if (!writable_) {
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) {
      error = std::string("no descriptor for the server's writes: ") + std::strerror(errno);
      return false;
    }
    writable_ = std::make_unique<asio::posix::stream_descriptor>(io_, set);
  }
  io_.restart();
  acceptPause_ = std::chrono::milliseconds{0};
  Accept();
  active_.store(true);
  // Runs until the acceptor and every connection are closed and every
  // reader thread has left (each keeps io_ at work till then).
  network_ = std::jthread([this] { io_.run(); });
  return true;
}

void STCPServer::Deactivate() {
  if (!active_.exchange(false)) return;
  // Close the acceptor and every connection on the network thread, then let
  // it run out of work: each closed peer has been disconnected and its
  // reader has left by then.
  asio::post(io_, [this] {
    asio::error_code ignored;
    acceptor_->close(ignored);
    acceptTimer_.cancel();
    // Every connection closes: nothing is left to write.
    writable_->cancel(ignored);
    std::vector<std::shared_ptr<SPeerThread>> peers;
    {
      std::lock_guard lock(peersMutex_);
      peers = peers_;
    }
    for (auto& peer : peers) peer->Close();
  });
  network_.join();
  acceptor_.reset();
  localPort_.store(0);
}

void STCPServer::SetLimits(const STCPServerLimits& limits) {
  std::lock_guard lock(limitsMutex_);
  limits_ = limits;
  replyRateWindow_.store(limits.ReplyRateWindow);
}

STCPServerLimits STCPServer::Limits() const {
  std::lock_guard lock(limitsMutex_);
  return limits_;
}

std::size_t STCPServer::ConnectionCap() const {
  return std::min(Limits().MaxConnections, descriptorRoom_.load());
}

bool STCPServer::Reserve(std::size_t bytes, bool own, const STCPServerLimits& limits,
                         std::size_t& large, bool ahead) {
  const std::size_t most = limits.MaxReceiveBytes;
  // Larger blocks leave the slice to the small ones, of which every
  // connection can have one at a time: slow senders of large blocks, however
  // many, never keep a command from being received. They are counted apart,
  // so that commands being received never take room from them either.
  const std::size_t slice = most / STCPServerLimits::kSmallBlockSlice;
  const auto take = [](std::atomic<std::size_t>& counter, std::size_t n, std::size_t room) {
    std::size_t now = counter.load();
    do {
      if (n > room || now > room - n) return false;
    } while (!counter.compare_exchange_weak(now, now + n));
    return true;
  };
  large = !ahead && (own || bytes <= limits.SmallBlockBytes()) ? 0 : bytes;
  if (large > 0 && !take(receivingLarge_, large, most - slice)) return false;
  if (take(receiving_, bytes, most)) return true;
  receivingLarge_.fetch_sub(large);
  large = 0;
  return false;
}

void STCPServer::AcceptLater() {
  acceptPause_ =
      acceptPause_.count() == 0 ? kFirstAcceptPause : std::min(acceptPause_ * 2, kLastAcceptPause);
  acceptTimer_.expires_after(acceptPause_);
  acceptTimer_.async_wait([this](const asio::error_code& ec) {
    if (!ec && acceptor_->is_open()) Accept();
  });
}

void STCPServer::Accept() {
  acceptor_->async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    if (ec) {
      if (!acceptor_->is_open() || ec == asio::error::operation_aborted) return;
      // Out of descriptors or memory the connection waits in the backlog and
      // accept fails again at once: tried again after a pause, not in a spin.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        failedAccepts_.fetch_add(1);
        if (acceptPause_.count() == 0) owner_.OnAcceptFailed(ec.message());
        return AcceptLater();
      }
      Accept();
      return;
    }
    acceptPause_ = std::chrono::milliseconds{0};
    asio::error_code e;
    if (!active_.load()) {
      // Accepted as the server went off-line: nobody would close it.
      socket.close(e);
      return;
    }
    const auto remote = socket.remote_endpoint(e);
    const std::string address = e ? std::string("?") : remote.address().to_string();
    bool allowed = false;
    if (!e) {
      std::lock_guard lock(filterMutex_);
      allowed = filter_.Allows(remote.address());
    }
    if (!allowed) {
      socket.close(e);
      // A client that reset before it was accepted has no address and was
      // refused nothing: not a line of its own.
      if (address != "?") owner_.OnRefused(address);
    } else if (!RoomFor(address)) {
      socket.close(e);
    } else {
      socket.set_option(asio::ip::tcp::no_delay(true), e);
      auto peer = std::make_shared<SPeerThread>(*this, std::move(socket), nextId_++, address);
      {
        // Under the lock SetOwnPort takes: the own window's link that
        // connects while its port is told is never taken for a stranger.
        std::lock_guard lock(peersMutex_);
        const uint16_t own = ownPort_.load();
        peer->own_.store(own != 0 && peer->remotePort_ == own && peer->IsLoopback());
        peers_.push_back(peer);
        peersById_[peer->Id()] = peer.get();
      }
      owner_.OnConnect(*peer);
      try {
        peer->Start();
      } catch (const std::system_error&) {
        // No thread to be had: the connection is not served.
        owner_.OnLimit(address, "no thread could be had for it");
        peer->Close();
      }
    }
    Accept();
  });
}

bool STCPServer::RoomFor(const std::string& address) {
  // Served connections never take the descriptors the server needs for its
  // own work, instrument sessions and files included: counted as they are.
  const std::size_t limit = DescriptorLimit();
  if (limit != 0 && OpenDescriptors() + kReservedDescriptors > limit) {
    owner_.OnLimit(address, "the descriptors left are kept for instruments, files and logs");
    return false;
  }
  const std::size_t most = ConnectionCap();
  std::string reason;
  std::shared_ptr<SPeerThread> gives;
  {
    std::lock_guard lock(peersMutex_);
    if (peers_.size() < most) return true;
    gives = GivesWay(reason);
  }
  if (!gives) {
    owner_.OnLimit(address, std::to_string(most) + " connections are served");
    return false;
  }
  owner_.OnGaveWay(*gives, reason + " while " + std::to_string(most) + " connections were served");
  // Closed on this thread now, so that its descriptor and place are free.
  gives->Close();
  return true;
}

std::shared_ptr<SPeerThread> STCPServer::GivesWay(std::string& reason) {
  // A newcomer always finds room. Who gives way, in turn: an unserved
  // connection (no block served for the block time-out, or a block under
  // way for more than a second) that subscribed to nothing, which holds a
  // place for nothing; a connection that subscribed to nothing; one that
  // connected less than a second ago and has not sent a whole block yet
  // (a lab's client whose subscription is on its way); one that subscribed
  // and trickles a block or does not read what it is sent; one that
  // subscribed and sent a block in pieces lately or does not keep up with
  // what it is sent; one that subscribed and is not served (an observer
  // that only reads); last one that subscribed and is served (a lab's
  // script). A subscriber that reads what it is sent and sends its blocks
  // whole so never gives way while one of the others is there, however
  // late it came. Within one of the first five kinds the one whose service
  // cost most goes; then, where one address holds more than its share of
  // the kind's places, its newest (one peer's many connections give way to
  // each other); else the newest, but of those that have not sent a block
  // yet the oldest, which has had its second. Many addresses so gain a peer
  // nothing over one.
  const auto now = std::chrono::steady_clock::now();
  const auto stalled = Limits().BlockTimeOut;
  constexpr int kNewcomer = 2;
  const auto kindOf = [&](const SPeerThread& peer) {
    // A newcomer's subscription counts as soon as it has come: the lab's
    // script that connects while every place is held is not taken for one
    // that subscribed to nothing while its request waits for its turn.
    const bool subscribed = peer.config_->GetMask() != 0 || peer.AsksToSubscribe();
    const bool unserved = peer.IsUnserved(now);
    if (!subscribed) return peer.IsNewcomer(now) ? kNewcomer : unserved ? 0 : 1;
    // One that trickles a block or does not read what it is sent goes
    // before one that only reads (an observer).
    if (peer.IsTrickling(now) || peer.StalledFor(stalled, now)) return 3;
    if (peer.TrickledLately(now) || peer.StalledFor(SPeerThread::kServedBlockTime, now)) return 4;
    return unserved ? 5 : 6;
  };
  std::vector<std::pair<int, SPeerThread*>> candidates;
  int lowest = 7;
  for (const auto& peer : peers_) {
    if (peer->IsOperator() || peer->IsClosed() || !peer->config_) continue;
    const int kind = kindOf(*peer);
    candidates.emplace_back(kind, peer.get());
    lowest = std::min(lowest, kind);
  }
  std::unordered_map<std::string_view, std::size_t> held;
  std::size_t inKind = 0;
  for (const auto& [kind, peer] : candidates)
    if (kind == lowest) {
      ++held[peer->Address()];
      ++inKind;
    }
  // An address's share of the kind's places: a lab's few connections on one
  // address do not count as many.
  const std::size_t share = std::max<std::size_t>(2, inKind / 8);
  const auto many = [&](const SPeerThread* p) { return held[p->Address()] > share; };
  SPeerThread* gives = nullptr;
  for (const auto& [kind, peer] : candidates) {
    if (kind != lowest) continue;
    if (gives == nullptr) {
      gives = peer;
      continue;
    }
    if (lowest == 0 && peer->lastServed_.load() != gives->lastServed_.load()) {
      if (peer->lastServed_.load() < gives->lastServed_.load()) gives = peer;
      continue;
    }
    // What a subscribed, reading client's edits cost is the lab's work: a
    // script that loads and runs experiments never goes for it ahead of
    // newer connections.
    if (lowest < 5 && peer->Cost() != gives->Cost()) {
      if (peer->Cost() > gives->Cost()) gives = peer;
      continue;
    }
    const std::size_t mine = many(peer) ? held[peer->Address()] : 0;
    const std::size_t theirs = many(gives) ? held[gives->Address()] : 0;
    const bool later = lowest == kNewcomer ? peer->Id() < gives->Id() : peer->Id() > gives->Id();
    if (mine > theirs || (mine == theirs && later)) gives = peer;
  }
  if (gives == nullptr) return nullptr;
  static constexpr const char* kKinds[] = {
      "it was served least",
      "it subscribed to nothing",
      "it has sent no whole block since it connected",
      "it subscribed and does not read what it is sent",
      "it subscribed and does not keep up with what it is sent",
      "it subscribed and was not served lately",
      "every connection is subscribed and served"};
  reason = kKinds[lowest];
  if (lowest == 4 && gives->TrickledLately(now))
    reason = "it subscribed and sent a block in pieces lately";
  if (gives->IsTrickling(now))
    reason = std::string(lowest == 3 ? "it subscribed and" : "it") +
             " has been sending a block for more than a second" +
             (lowest == 3 ? "" : std::string("; ") + kKinds[lowest]);
  const std::string which = lowest == kNewcomer ? "oldest" : "newest";
  if (many(gives))
    reason += "; it is the " + which + " of " + std::to_string(held[gives->Address()]) +
              " such connections from its address";
  else if (lowest > 0)
    reason += "; it is the " + which + " such connection";
  for (const auto& peer : peers_)
    if (peer.get() == gives) return peer;
  return nullptr;
}

SBlockTurns::ELane STCPServer::LaneOf(SPeerThread& peer, const SDataBlock& block) {
  const bool costly = owner_.HoldUntil(peer, block) != std::chrono::steady_clock::time_point{} ||
                      block.PayloadLength() > Limits().SmallBlockBytes();
  return costly ? SBlockTurns::ELane::kCostly : SBlockTurns::ELane::kCheap;
}

bool STCPServer::Hand(SPeerThread& peer, std::unique_ptr<SDataBlock> block) {
  const SBlockTurns::ELane lane = LaneOf(peer, *block);
  while (true) {
    std::chrono::steady_clock::time_point heldUntil{};
    // A block that waits for what its peer may cost takes no turn while it
    // waits: held ones of many connections, each looked at again every
    // second, once filled the turns that the lab's blocks waited for.
    if (!peer.IsOperator()) heldUntil = owner_.HoldUntil(peer, *block);
    EExecuted executed = EExecuted::kHeld;
    if (heldUntil <= std::chrono::steady_clock::now()) {
      turns_.Enter(lane, peer.Address());
      executed = Execute(peer, block, heldUntil);
      turns_.Leave();
    }
    if (peer.afterTurn_) {
      const auto work = std::move(peer.afterTurn_);
      peer.afterTurn_ = nullptr;
      work();
    }
    peer.paying_.store(executed == EExecuted::kHeld);
    if (executed != EExecuted::kHeld) {
      peer.subscribing_.store(false);
      return executed == EExecuted::kRan;
    }
    // Handed over again at its time (a second at most, to look again whether
    // it is still held), or dropped with its connection when the client has
    // closed meanwhile.
    if (!peer.WaitUntil(
            std::min(heldUntil, std::chrono::steady_clock::now() + std::chrono::seconds(1))))
      return false;
  }
}

STCPServer::EExecuted STCPServer::Execute(SPeerThread& peer, std::unique_ptr<SDataBlock>& block,
                                          std::chrono::steady_clock::time_point& heldUntil) {
  if (peer.IsClosed()) return EExecuted::kClosed;
  if (!peer.IsOperator()) {
    heldUntil = owner_.HoldUntil(peer, *block);
    // A request that costs is never run for a client that has gone.
    if (heldUntil != std::chrono::steady_clock::time_point{} && peer.PeerHungUp())
      return EExecuted::kClosed;
    if (heldUntil > std::chrono::steady_clock::now()) return EExecuted::kHeld;
  }
  peer.refused_.store(false);
  peer.linesHeld_.store(false);
  peer.dispatching_.store(true);
  owner_.OnExecute(peer, *block);
  const auto now = std::chrono::steady_clock::now();
  if (!peer.refused_.load()) peer.lastServed_.store(now);
  peer.dispatching_.store(false);
  block.reset();
  peer.ReleaseReserved();
  return peer.IsClosed() ? EExecuted::kClosed : EExecuted::kRan;
}

bool STCPServer::MakeReceiveRoom(const SPeerThread& asking) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<SPeerThread>> slow;
  {
    std::lock_guard lock(peersMutex_);
    for (const auto& peer : peers_)
      if (peer.get() != &asking && !peer->IsOperator() && !peer->IsClosed() &&
          peer->midBlock_.load() && peer->reserved_.load() > 0 && peer->IsTrickling(now))
        slow.push_back(peer);
  }
  for (const auto& peer : slow) {
    owner_.OnLimit(peer->Address(),
                   "its block took more than a second while another client's block needed "
                   "the room");
    // Its room is free now; the connection closes on the network thread.
    peer->ReleaseReserved();
    asio::post(io_, [peer] { peer->Close(); });
  }
  return !slow.empty();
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
    for (int i = 0; i < n; ++i) {
      const auto it = awaitingWrite_.find(events[i].data.fd);
      if (it == awaitingWrite_.end()) continue;
      const auto peer = std::move(it->second);
      awaitingWrite_.erase(it);
      peer->WriteNext();
    }
  } while (n == static_cast<int>(events.size()));
}

void STCPServer::Disconnected(SPeerThread& peer) {
  owner_.OnDisconnect(peer);
  std::shared_ptr<SPeerThread> keep;  // the peer may be freed only after the lock
  std::lock_guard lock(peersMutex_);
  const auto it =
      std::find_if(peers_.begin(), peers_.end(), [&](const auto& p) { return p.get() == &peer; });
  if (it != peers_.end()) {
    keep = std::move(*it);
    peers_.erase(it);
    if (const auto at = peersById_.find(peer.Id()); at != peersById_.end() && at->second == &peer)
      peersById_.erase(at);
  }
  peer.config_.reset();
}

void STCPServer::ForEachPeer(const std::function<void(SPeerThread&)>& fn) {
  std::lock_guard lock(peersMutex_);
  for (const auto& peer : peers_)
    if (peer->config_) fn(*peer);
}

void STCPServer::ForEachPeerConfig(
    const std::function<void(SPeerThread&, const std::shared_ptr<SThreadConfig>&)>& fn) {
  std::lock_guard lock(peersMutex_);
  for (const auto& peer : peers_)
    if (peer->config_) fn(*peer, peer->config_);
}

bool STCPServer::HasPeer(int32_t id) {
  std::lock_guard lock(peersMutex_);
  return std::any_of(peers_.begin(), peers_.end(),
                     [&](const auto& p) { return p->Id() == id && !p->IsClosed(); });
}

std::shared_ptr<SPeerThread> STCPServer::FindPeer(int32_t id) {
  std::lock_guard lock(peersMutex_);
  const auto it = peersById_.find(id);
  if (it == peersById_.end() || !it->second->config_) return nullptr;
  return it->second->shared_from_this();
}

std::size_t STCPServer::PeerCount() {
  std::lock_guard lock(peersMutex_);
  return peers_.size();
}
