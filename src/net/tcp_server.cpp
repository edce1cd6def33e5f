#include "net/tcp_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <string_view>
#include <unordered_map>

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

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
      socket_(std::move(socket)),
      id_(id),
      address_(std::move(address)),
      config_(std::make_shared<SThreadConfig>()),
      readTimer_(owner.io_),
      deadline_(owner.io_),
      descriptor_(socket_.native_handle()) {
  asio::error_code ignored;
  remotePort_ = socket_.remote_endpoint(ignored).port();
}

bool SPeerThread::IsUnserved(std::chrono::steady_clock::time_point now) const {
  return !reader_.Begun() && !block_ && reserved_.load() == 0 &&
         now - lastServed_.load() >= owner_.Limits().BlockTimeOut;
}

SPeerThread::~SPeerThread() {
  ReleaseReserved();
  if (const std::size_t bytes = aheadReserved_.exchange(0)) owner_.receiving_.fetch_sub(bytes);
}

void SPeerThread::ReadNoSoonerThan(std::chrono::steady_clock::time_point when) {
  auto was = readsFrom_.load();
  while (was < when && !readsFrom_.compare_exchange_weak(was, when)) {}
}

void SPeerThread::AddCost(double cost) {
  auto was = cost_.load();
  while (!cost_.compare_exchange_weak(was, was + cost)) {}
}

bool SPeerThread::PeerHungUp() const {
  pollfd fd{descriptor_, POLLRDHUP, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void SPeerThread::ReceiveLater() {
  if (closed_.load()) return;
  // A client that closed while it waited leaves the rest of what it sent
  // unread: nobody is there to be served by it. Looked at every second.
  if (PeerHungUp()) return Close();
  const auto now = std::chrono::steady_clock::now();
  const auto due = readsFrom_.load();
  if (due <= now) {
    aheadOn_ = false;
    return Receive();
  }
  ReadAhead();
  if (closed_.load()) return;
  readTimer_.expires_at(std::min(due, now + std::chrono::seconds(1)));
  readTimer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (!ec && !self->closed_.load()) self->ReceiveLater();
  });
}

void SPeerThread::ReadAhead() {
  aheadOn_ = true;
  if (aheadWaiting_ || closed_.load()) return;
  // Its whole capacity comes out of the receive budget, never out of the
  // small blocks' slice; when the budget is spent the client is read at its
  // rate again, as beyond kReadAheadBytes.
  const STCPServerLimits limits = owner_.Limits();
  constexpr std::size_t kChunk = 64 * 1024;
  if (aheadAt_ > 0) {
    ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(aheadAt_));
    aheadAt_ = 0;
  }
  while (true) {
    if (ahead_.capacity() - ahead_.size() < kChunk / 4) {
      const std::size_t grown = std::min(kReadAheadBytes, std::max(kChunk, 2 * ahead_.capacity()));
      if (grown <= ahead_.capacity() ||
          !owner_.Reserve(grown - ahead_.capacity(), false, limits, true))
        return;
      aheadReserved_.fetch_add(grown - ahead_.capacity());
      ahead_.reserve(grown);
    }
    const std::size_t was = ahead_.size();
    ahead_.resize(ahead_.capacity());
    const ssize_t n = ::recv(descriptor_, ahead_.data() + was, ahead_.size() - was, MSG_DONTWAIT);
    ahead_.resize(was + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    // The client closed (or reset) behind what it sent: nobody is there to
    // be served by it.
    if (n == 0) return Close();
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Close();
    if (n < 0) break;
  }
  aheadWaiting_ = true;
  socket_.async_wait(asio::socket_base::wait_read,
                     [self = shared_from_this()](const asio::error_code& ec) {
                       self->aheadWaiting_ = false;
                       if (!ec && self->aheadOn_ && !self->closed_.load()) self->ReadAhead();
                     });
}

bool SPeerThread::TakeAhead() {
  char* at = nullptr;
  std::size_t count = 0;
  if (!reader_.Room(at, count)) return false;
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
  if (const std::size_t bytes = aheadReserved_.exchange(0)) owner_.receiving_.fetch_sub(bytes);
}

void SPeerThread::ArmDeadline(std::chrono::steady_clock::time_point due) {
  const uint64_t armed = ++deadlineArmed_;
  deadlineSet_ = true;
  deadline_.expires_at(due);
  deadline_.async_wait([self = shared_from_this(), armed](const asio::error_code& ec) {
    if (ec || armed != self->deadlineArmed_ || self->closed_.load()) return;
    // Armed once a block, not at every receive (a timer set per receive
    // costs a call): the bytes that came since move the time on.
    const auto later = self->Due();
    if (std::chrono::steady_clock::now() < later) return self->ArmDeadline(later);
    self->owner_.owner_.OnLimit(self->address_, "a block stalled");
    self->Close();
  });
}

std::chrono::steady_clock::time_point SPeerThread::Due() const {
  if (!block_) return headerDue_;
  return std::min(lastByte_ + owner_.Limits().BlockTimeOut, payloadDue_);
}

void SPeerThread::ReleaseReserved() {
  if (const std::size_t bytes = reserved_.exchange(0)) owner_.receiving_.fetch_sub(bytes);
}

void SPeerThread::Receive() {
  // One receive takes a header and whatever of its payload (and of the
  // blocks after it) is there. Nothing is read before the reactor's own
  // read, which tries at once: after a reply the client has rarely answered
  // yet, and a second try costs a call for nothing.
  while (!closed_.load()) {
    switch (reader_.Step()) {
      case SBlockReader::EStep::kHeader:
        if (!HeaderComplete()) return Close();
        continue;
      case SBlockReader::EStep::kBlock:
        if (deadlineSet_) {
          deadlineSet_ = false;
          ++deadlineArmed_;
          deadline_.cancel();
        }
        reader_.Payload().MoveInto(*block_);
        owner_.Hand(shared_from_this(), std::move(block_));
        return;
      case SBlockReader::EStep::kNoMemory: return Close();
      case SBlockReader::EStep::kWant:
        if (aheadAt_ == ahead_.size()) return ReceiveMore();
        if (!TakeAhead()) return Close();
        continue;
    }
  }
}

void SPeerThread::ReceiveMore() {
  if (block_) {
    // A byte now and then does not keep a payload alive: it is also due by
    // the time its length allows at the minimum rate.
    if (std::chrono::steady_clock::now() >= payloadDue_) {
      owner_.owner_.OnLimit(
          address_, "its block came slower than " +
                        std::to_string(STCPServerLimits::kMinReceiveBytesPerSecond) + " bytes/s");
      return Close();
    }
    if (!deadlineSet_) ArmDeadline(Due());
  } else if (reader_.Begun() && !deadlineSet_) {
    // An idle client may stay; a header begun must end in time, so that
    // slow senders cannot hold connections and memory.
    headerDue_ = lastByte_ + owner_.Limits().BlockTimeOut;
    ArmDeadline(headerDue_);
  }
  char* at = nullptr;
  std::size_t count = 0;
  if (!reader_.Room(at, count)) return Close();
  socket_.async_read_some(asio::buffer(at, count),
                          [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                            if (ec) return self->Close();
                            self->reader_.Received(n);
                            self->lastByte_ = std::chrono::steady_clock::now();
                            self->Receive();
                          });
}

bool SPeerThread::HeaderComplete() {
  auto block = std::make_unique<SDataBlock>();
  // A bad first byte, an unknown code or an oversized length ends the
  // connection: the stream cannot be trusted after it.
  const auto& header = reader_.Header();
  if (!block->ParseHeaderFields(header.data(), header.size())) return false;
  const std::size_t length = block->StatedLength();
  const STCPServerLimits limits = owner_.Limits();
  // No connection may hold more than its share of the budget, so that one
  // slow sender cannot keep the others from sending.
  const std::size_t share = limits.MaxReceiveBytes / STCPServerLimits::kReceiveShares;
  if (length > share && !own_.load()) {
    owner_.owner_.OnLimit(address_, "its block of " + std::to_string(length) +
                                        " bytes exceeds a client's share of " +
                                        std::to_string(share) + " bytes");
    return false;
  }
  if (length > 0 && !owner_.Reserve(length, own_.load(), limits)) {
    owner_.owner_.OnLimit(address_, "its block of " + std::to_string(length) +
                                        " bytes exceeds what the server may receive now");
    return false;
  }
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
      const std::size_t writing = std::max(inFlight_, frontSent_ > 0 ? std::size_t{1} : 0);
      for (std::size_t i = writing; i < queue_.size();) {
        if (!IsExperimentBlock(*queue_[i])) {
          ++i;
          continue;
        }
        queuedBytes_ -= QueueCost(*queue_[i]);
        gone.push_back(std::move(queue_[i]));
        queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    // One block always fits an empty queue, however large.
    if (queue_.empty() || own_.load() || queuedBytes_ + bytes <= owner_.SendLimit()) {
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
    // wake-up; the socket takes it at once unless the client lags.
    std::array<iovec, 2 * kMaxGather> parts;  // only the first count are set
    std::size_t count = 0;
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
        skip = 0;
        ++count;
      };
      add(b.Header().data(), b.Header().size());
      if (b.PayloadLength() > 0) add(b.Payload(), b.PayloadLength());
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    const ssize_t written =
        count == 0 ? 0 : ::sendmsg(descriptor_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    // Errors are left to the network thread's write, which closes the peer.
    auto left = written > 0 ? static_cast<std::size_t>(written) : 0;
    while (left > 0 && !queue_.empty()) {
      const SDataBlock& b = *queue_.front();
      const std::size_t rest = b.Header().size() + b.PayloadLength() - frontSent_;
      if (left < rest) {
        frontSent_ += left;
        break;
      }
      left -= rest;
      frontSent_ = 0;
      queuedBytes_ -= QueueCost(b);
      queue_.pop_front();
    }
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
  }
  asio::post(owner_.io_, [self = shared_from_this()] { self->WriteNext(); });
}

std::size_t SPeerThread::QueuedBytes() const {
  std::lock_guard lock(sendMutex_);
  return queuedBytes_;
}

void SPeerThread::WriteNext() {
  std::vector<asio::const_buffer> buffers;
  {
    std::lock_guard lock(sendMutex_);
    if (queue_.empty() || closed_.load()) {
      writing_ = false;
      return;
    }
    inFlight_ = std::min(queue_.size(), kMaxGather);
    buffers.reserve(inFlight_ * 2);
    for (std::size_t i = 0; i < inFlight_; ++i) {
      const SDataBlock& b = *queue_[i];
      asio::const_buffer header(b.Header().data(), b.Header().size());
      asio::const_buffer payload(b.Payload(), b.PayloadLength());
      // The front block may be partly written by Flush.
      if (i == 0 && frontSent_ > 0) {
        const std::size_t skip = std::min(frontSent_, header.size());
        header += skip;
        payload += frontSent_ - skip;
      }
      if (header.size() > 0) buffers.push_back(header);
      if (payload.size() > 0) buffers.push_back(payload);
    }
  }
  // The blocks stay in the queue (and alive) until their write completed.
  asio::async_write(
      socket_, buffers, [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
        if (ec) {
          std::lock_guard lock(self->sendMutex_);
          self->writing_ = false;
        }
        if (ec) return self->Close();
        {
          std::lock_guard lock(self->sendMutex_);
          for (std::size_t i = 0; i < self->inFlight_; ++i) {
            self->queuedBytes_ -= QueueCost(*self->queue_.front());
            self->queue_.pop_front();
          }
          self->inFlight_ = 0;
          self->frontSent_ = 0;
        }
        self->WriteNext();
      });
}

void SPeerThread::Close() {
  if (closed_.exchange(true)) return;
  ++deadlineArmed_;
  deadline_.cancel();
  readTimer_.cancel();
  ReleaseReserved();
  DropAhead();
  {
    // Flush writes to the descriptor only while it is open.
    std::lock_guard lock(sendMutex_);
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  // Queued blocks stay until the peer goes: a cancelled write may still name them.
  owner_.Disconnected(*this);
}

// ---------------------------------------------------------------------------
// STCPServer

STCPServer::STCPServer(STCPServerOwner& owner) : owner_(owner) {}

STCPServer::~STCPServer() {
  Deactivate();
  if (doorbell_ >= 0) ::close(doorbell_);
  if (takeOver_ >= 0) ::close(takeOver_);
}

void STCPServer::SetOwnPort(uint16_t port) {
  ownPort_.store(port);
  std::lock_guard lock(peersMutex_);
  for (const auto& peer : peers_)
    if (port != 0 && peer->remotePort_ == port && peer->IsLoopback()) peer->own_.store(true);
}

void STCPServer::SetFilter(const SPeerFilter& filter) {
  std::lock_guard lock(filterMutex_);
  filter_ = filter;
}

bool STCPServer::Activate(const std::string& address, uint16_t port, std::string& error) {
  if (active_.load()) return true;
  if (doorbell_ < 0) doorbell_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  if (takeOver_ < 0) takeOver_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (doorbell_ < 0 || takeOver_ < 0) {
    error = std::string("no descriptor for the server's threads: ") + std::strerror(errno);
    return false;
  }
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
  io_.restart();
  acceptPause_ = std::chrono::milliseconds{0};
  Accept();
  active_.store(true);
  {
    std::lock_guard lock(jobsMutex_);
    dispatching_ = networkTaken_ = networkDone_ = awaitingDispatch_ = false;
    // A timer left from the last time wakes a worker once, to no effect.
    takeOverArmed_ = false;
    sleepers_ = 0;
  }
  firstWorker_ = std::jthread([this](std::stop_token stop) { RunWorker(stop); });
  secondWorker_ = std::jthread([this](std::stop_token stop) { RunWorker(stop); });
  return true;
}

void STCPServer::Deactivate() {
  if (!active_.exchange(false)) return;
  // Close the acceptor and every connection on the network thread, then let
  // it run out of work: each closed peer has been disconnected by then.
  std::promise<void> closed;
  asio::post(io_, [this, &closed] {
    asio::error_code ignored;
    acceptor_->close(ignored);
    acceptTimer_.cancel();
    std::vector<std::shared_ptr<SPeerThread>> peers;
    {
      std::lock_guard lock(peersMutex_);
      peers = peers_;
    }
    for (auto& peer : peers) peer->Close();
    closed.set_value();
  });
  closed.get_future().wait();
  firstWorker_.request_stop();
  secondWorker_.request_stop();
  {
    // One ring for each worker: the doorbell counts, and a stopping worker
    // may find it rung before it sleeps.
    std::lock_guard lock(jobsMutex_);
    const uint64_t both = 2;
    [[maybe_unused]] const ssize_t n = ::write(doorbell_, &both, sizeof both);
  }
  firstWorker_.join();
  secondWorker_.join();
  {
    std::lock_guard lock(jobsMutex_);
    jobs_.clear();
  }
  acceptor_.reset();
  localPort_.store(0);
}

void STCPServer::SetLimits(const STCPServerLimits& limits) {
  std::lock_guard lock(limitsMutex_);
  limits_ = limits;
}

STCPServerLimits STCPServer::Limits() const {
  std::lock_guard lock(limitsMutex_);
  return limits_;
}

std::size_t STCPServer::ConnectionCap() const {
  return std::min(Limits().MaxConnections, descriptorRoom_.load());
}

bool STCPServer::Reserve(std::size_t bytes, bool own, const STCPServerLimits& limits, bool ahead) {
  const std::size_t most = limits.MaxReceiveBytes;
  // Larger blocks leave the slice to the small ones, of which every
  // connection can have one at a time: slow senders of large blocks, however
  // many, never keep a command from being received.
  const std::size_t slice = most / STCPServerLimits::kSmallBlockSlice;
  const std::size_t room =
      !ahead && (own || bytes <= limits.SmallBlockBytes()) ? most : most - slice;
  std::size_t now = receiving_.load();
  do {
    if (bytes > room || now > room - bytes) return false;
  } while (!receiving_.compare_exchange_weak(now, now + bytes));
  return true;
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
    const auto remote = socket.remote_endpoint(e);
    const std::string address = e ? std::string("?") : remote.address().to_string();
    bool allowed = false;
    if (!e) {
      std::lock_guard lock(filterMutex_);
      allowed = filter_.Allows(remote.address());
    }
    if (!allowed) {
      socket.close(e);
      owner_.OnRefused(address);
    } else if (!RoomFor(address)) {
      socket.close(e);
    } else {
      socket.set_option(asio::ip::tcp::no_delay(true), e);
      auto peer = std::make_shared<SPeerThread>(*this, std::move(socket), nextId_++, address);
      const uint16_t own = ownPort_.load();
      peer->own_.store(own != 0 && peer->remotePort_ == own && peer->IsLoopback());
      {
        std::lock_guard lock(peersMutex_);
        peers_.push_back(peer);
      }
      owner_.OnConnect(*peer);
      peer->Receive();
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
  // connection (no block served for the block time-out) that subscribed to
  // nothing, which holds a place for nothing; a connection that subscribed
  // to nothing; one that subscribed and is not served (an observer that
  // only reads); last one that subscribed and is served (a lab's script),
  // which so never gives way while one of the others is there. Within a
  // kind the one whose service cost most goes; then, where one address
  // holds more than its share of the kind's places, its newest (one peer's
  // many connections give way to each other); else the newest. Many
  // addresses so gain a peer nothing over one.
  const auto now = std::chrono::steady_clock::now();
  const auto kindOf = [&](const SPeerThread& peer) {
    const bool subscribed = peer.config_->GetMask() != 0;
    const bool unserved = peer.IsUnserved(now);
    return subscribed ? (unserved ? 2 : 3) : (unserved ? 0 : 1);
  };
  std::vector<std::pair<int, SPeerThread*>> candidates;
  int lowest = 4;
  for (const auto& peer : peers_) {
    if (peer->IsOwn() || peer->IsClosed() || !peer->config_) continue;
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
    if (peer->Cost() != gives->Cost()) {
      if (peer->Cost() > gives->Cost()) gives = peer;
      continue;
    }
    const std::size_t mine = many(peer) ? held[peer->Address()] : 0;
    const std::size_t theirs = many(gives) ? held[gives->Address()] : 0;
    if (mine > theirs || (mine == theirs && peer->Id() > gives->Id())) gives = peer;
  }
  if (gives == nullptr) return nullptr;
  static constexpr const char* kKinds[] = {"it was served least", "it subscribed to nothing",
                                           "it subscribed and was not served lately",
                                           "every connection is subscribed and served"};
  reason = kKinds[lowest];
  if (many(gives))
    reason += "; it is the newest of " + std::to_string(held[gives->Address()]) +
              " such connections from its address";
  else if (lowest > 0)
    reason += "; it is the newest such connection";
  for (const auto& peer : peers_)
    if (peer.get() == gives) return peer;
  return nullptr;
}

void STCPServer::Hand(std::shared_ptr<SPeerThread> peer, std::unique_ptr<SDataBlock> block) {
  // Only the network thread hands blocks over; it looks for them itself
  // when the handler returns, and a dispatching thread takes the next one
  // when it is done: nobody to wake.
  std::lock_guard lock(jobsMutex_);
  jobs_.push_back({std::move(peer), std::move(block)});
}

void STCPServer::RunWorker(std::stop_token stop) {
  // Handing each block to a sleeping dispatch thread cost a command more
  // than its whole dispatch: the thread whose read completed a block runs
  // it, and the other one is woken only when that dispatch lasts kTakeOver.
  std::unique_lock lock(jobsMutex_);
  while (true) {
    const bool stopping = stop.stop_requested();
    if (!stopping && !dispatching_ && !jobs_.empty()) {
      SJob job = std::move(jobs_.front());
      jobs_.pop_front();
      dispatching_ = true;
      dispatchBegan_ = std::chrono::steady_clock::now();
      // The timer is left to run out rather than stopped after each
      // dispatch: setting it costs more than the wake it makes once in a
      // while, and a worker woken finds the network taken and sleeps again.
      const bool arm = !networkTaken_ && !networkDone_ && sleepers_ > 0 && !takeOverArmed_;
      if (arm) takeOverArmed_ = true;
      lock.unlock();
      if (arm) SetTakeOver(kTakeOver);
      std::shared_ptr<SPeerThread> next = Execute(std::move(job));
      lock.lock();
      dispatching_ = false;
      if (awaitingDispatch_) Ring();
      if (!next) continue;
      if (networkTaken_ || networkDone_) {
        // The network thread reads the client's next block.
        asio::post(io_, [peer = std::move(next)] { peer->Receive(); });
        continue;
      }
      // The network is free: this thread takes it and reads the next block
      // at once, without a round through the reactor's queue (which would
      // poll the sockets first).
      networkTaken_ = true;
      lock.unlock();
      next->Receive();
      next.reset();
      lock.lock();
      networkTaken_ = false;
      continue;
    }
    if (!networkTaken_ && !networkDone_ && dispatching_ && !stopping) {
      // Woken by a take-over time set for an earlier dispatch: this one
      // keeps the network until it has run kTakeOver itself. Taken from a
      // short one, the network changed threads every kTakeOver under steady
      // requests, each change a post and a wake-up more.
      const auto ran = std::chrono::steady_clock::now() - dispatchBegan_;
      if (ran < kTakeOver) {
        if (!takeOverArmed_) {
          takeOverArmed_ = true;
          SetTakeOver(kTakeOver - ran);
        }
        Sleep(lock);
        continue;
      }
    }
    if (!networkTaken_ && !networkDone_) {
      networkTaken_ = true;
      lock.unlock();
      std::size_t ran = io_.run_one();
      lock.lock();
      if (ran == 0) {
        // Out of work: the acceptor and every connection are closed. What a
        // dispatch under way posts (its next read) still runs.
        awaitingDispatch_ = true;
        while (dispatching_) Sleep(lock);
        awaitingDispatch_ = false;
        lock.unlock();
        io_.restart();
        ran = io_.poll();
        lock.lock();
        if (ran == 0)
          networkDone_ = true;
        else
          io_.restart();
      }
      networkTaken_ = false;
      continue;
    }
    // Here the network has a thread or is done: nothing left for this one.
    if (stopping) return;
    Sleep(lock);
  }
}

void STCPServer::Sleep(std::unique_lock<std::mutex>& lock) {
  ++sleepers_;
  lock.unlock();
  std::array<pollfd, 2> fds{{{doorbell_, POLLIN, 0}, {takeOver_, POLLIN, 0}}};
  // An interrupted poll is a spurious wake: the caller looks again.
  ::poll(fds.data(), fds.size(), -1);
  uint64_t count = 0;
  if ((fds[0].revents & POLLIN) != 0 && ::read(doorbell_, &count, sizeof count) < 0) count = 0;
  const bool expired =
      (fds[1].revents & POLLIN) != 0 && ::read(takeOver_, &count, sizeof count) > 0;
  lock.lock();
  --sleepers_;
  if (expired) takeOverArmed_ = false;
}

void STCPServer::Ring() {
  if (sleepers_ == 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(doorbell_, &one, sizeof one);
}

void STCPServer::SetTakeOver(std::chrono::nanoseconds after) {
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(after.count() / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(after.count() % 1000000000);
  ::timerfd_settime(takeOver_, 0, &when, nullptr);
}

std::shared_ptr<SPeerThread> STCPServer::Execute(SJob job) {
  if (job.peer->IsClosed()) return nullptr;
  if (!job.peer->IsOwn()) {
    const auto until = owner_.HoldUntil(*job.peer, *job.block);
    if (until > std::chrono::steady_clock::now()) {
      asio::post(io_, [this, held = std::make_shared<SJob>(std::move(job)), until] {
        HoldJob(held, until);
      });
      return nullptr;
    }
  }
  job.peer->refused_.store(false);
  job.peer->linesHeld_.store(false);
  owner_.OnExecute(*job.peer, *job.block);
  const auto now = std::chrono::steady_clock::now();
  if (!job.peer->refused_.load()) job.peer->lastServed_.store(now);
  job.block.reset();
  job.peer->ReleaseReserved();
  if (job.peer->readsFrom_.load() > now) {
    // A client in debt is read again when it is paid, by the network thread.
    asio::post(io_, [peer = std::move(job.peer)] { peer->ReceiveLater(); });
    return nullptr;
  }
  return std::move(job.peer);
}

void STCPServer::HoldJob(std::shared_ptr<SJob> job, std::chrono::steady_clock::time_point until) {
  SPeerThread& peer = *job->peer;
  if (peer.IsClosed()) return;
  // Nobody is there to be served by it.
  if (peer.PeerHungUp()) return peer.Close();
  peer.ReadAhead();
  if (peer.IsClosed()) return;
  const auto now = std::chrono::steady_clock::now();
  peer.readTimer_.expires_at(std::min(until, now + std::chrono::seconds(1)));
  peer.readTimer_.async_wait([this, job](const asio::error_code& ec) {
    if (ec || job->peer->IsClosed()) return;
    job->peer->aheadOn_ = false;
    Hand(std::move(job->peer), std::move(job->block));
  });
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

std::size_t STCPServer::PeerCount() {
  std::lock_guard lock(peersMutex_);
  return peers_.size();
}
