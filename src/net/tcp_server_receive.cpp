// A connection's reader: blocks read from its socket, and their bounds (a
// header's and a payload's time, the least receive rate, a client's share of
// the receive budget and its small blocks' slice, room made by closing
// connections that trickle).
#include "net/tcp_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include <asio/post.hpp>

std::chrono::steady_clock::time_point SPeerThread::Due() const {
  if (!block_) return headerDue_;
  return std::min(lastByte_ + owner_.Limits().BlockTimeOut, payloadDue_);
}

void SPeerThread::ReleaseReserved() {
  if (const std::size_t large = reservedLarge_.exchange(0)) owner_.receivingLarge_.fetch_sub(large);
  if (const std::size_t bytes = reserved_.exchange(0)) owner_.receiving_.fetch_sub(bytes);
}

void SPeerThread::Start() {
  // Close reads readerStarted_ under this lock: a connection closed before
  // its start gets no reader and its descriptor is closed there. While it is
  // held the network thread cannot have run out of work.
  std::lock_guard lock(startMutex_);
  if (closed_.load()) return;
  // A stranger that closed before its reader came gets none: what it left
  // unread is dropped with its connection. Peers that connect, send and
  // close at once made a thread each, and the lab's newcomers waited in the
  // backlog behind their starts.
  if (!IsLab() && PeerHungUp()) {
    asio::post(owner_.io_, [self = shared_from_this()] { self->Close(); });
    return;
  }
  try {
    // The network thread keeps running until the reader has left (its last
    // work is posted there).
    reading_ = std::thread(
        [self = shared_from_this(), work = asio::make_work_guard(owner_.io_)] { self->Read(); });
    readerStarted_ = true;
  } catch (const std::system_error&) {
    asio::post(owner_.io_, [self = shared_from_this()] {
      // No thread to be had: the connection is not served.
      self->owner_.owner_.OnLimit(self->address_, "no thread could be had for it");
      self->Close();
    });
  }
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
  AwaitBesideWork();
  DropAhead();
  // The socket is closed once this thread is gone, so that no read here can
  // meet a descriptor taken by a newcomer.
  asio::post(owner_.io_, [self = shared_from_this()] {
    self->Close();
    self->owner_.QueueReap(self);
  });
  if (const auto hook = owner_.ReaderLeftHook()) hook();
}

void SPeerThread::Join() {
  std::thread reader;
  {
    std::lock_guard lock(startMutex_);
    reader = std::move(reading_);
  }
  if (reader.joinable()) reader.join();
  CloseDescriptor();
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
    if (dropWhenGone_ && PeerHungUp()) return false;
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
    if (!taken_.load()) {
      // Told before the first bytes leave the socket, where a newcomer's
      // place is judged by them: a subscription being taken never counts
      // as none.
      const ssize_t seen = ::recv(descriptor_, at, count, MSG_PEEK);
      if (seen > 0 && FirstBlockSubscribes(reinterpret_cast<const uint8_t*>(at),
                                           static_cast<std::size_t>(seen)))
        subscribing_.store(true);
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
  // A block that would be dropped for a client that has gone (one its
  // address is charged for) is dropped as soon as it has gone: peers that
  // send an experiment and close at once kept readers receiving megabytes
  // that nobody would be answered for.
  dropWhenGone_ = !IsOperator() && length > limits.SmallBlockBytes() &&
                  owner_.owner_.HoldUntil(*this, *block) != std::chrono::steady_clock::time_point{};
  block_ = std::move(block);
  return true;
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
