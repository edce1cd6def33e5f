// Turns: one block of all clients runs at a time, cheap ones first and the
// addresses in turn (SBlockTurns); a block held while what it may cost is owed waits on its reader,
// which reads ahead what the client sends meanwhile, within its bound.
#include "net/tcp_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

SBlockTurns::ELane STCPServer::LaneOf(SPeerThread& peer, const SDataBlock& block) {
  const bool costly = owner_.HoldUntil(peer, block) != std::chrono::steady_clock::time_point{} ||
                      block.PayloadLength() > Limits().SmallBlockBytes();
  return costly ? SBlockTurns::ELane::kCostly : SBlockTurns::ELane::kCheap;
}

bool STCPServer::Hand(SPeerThread& peer, std::unique_ptr<SDataBlock> block) {
  // A state request only reads the runner: it goes beside its client's
  // experiment being made; anything else comes after it, as it was sent.
  if (block->Code != tcpInfoDemon) peer.AwaitBesideWork();
  const SBlockTurns::ELane lane = LaneOf(peer, *block);
  while (true) {
    std::chrono::steady_clock::time_point heldUntil{};
    // A block that waits for what its peer may cost takes no turn while it
    // waits: held ones of many connections, each looked at again every
    // second, once filled the turns that the lab's blocks waited for.
    if (!peer.IsOperator()) heldUntil = owner_.HoldUntil(peer, *block);
    EExecuted executed = EExecuted::kHeld;
    if (heldUntil <= std::chrono::steady_clock::now()) {
      // A state request takes no turn: the block whose turn it is may wait
      // for seconds of a run's work, and the state is read under a lock of
      // its own.
      // A request that costs, of a client that has gone, is dropped as its
      // turn comes, without the turn (Execute would drop it); a closed
      // connection's reader leaves its turn at once.
      if (owner_.AnswersBesideTurns(*block)) {
        executed = Execute(peer, block, heldUntil);
      } else if (turns_.Enter(lane,
                              peer.Turn(heldUntil != std::chrono::steady_clock::time_point{}))) {
        executed = Execute(peer, block, heldUntil);
        turns_.Leave();
      } else {
        executed = EExecuted::kClosed;
      }
    }
    if (peer.afterTurn_) {
      auto work = std::move(peer.afterTurn_);
      peer.afterTurn_ = nullptr;
      const bool beside = std::exchange(peer.besideTurn_, false);
      if (!beside) work();
      block.reset();
      peer.ReleaseReserved();
      if (beside) peer.StartBesideWork(std::move(work));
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
  // Work after the turn may read the block still: it goes, with the room
  // counted for it, once that work has run.
  if (!peer.afterTurn_) {
    block.reset();
    peer.ReleaseReserved();
  }
  return peer.IsClosed() ? EExecuted::kClosed : EExecuted::kRan;
}

void SPeerThread::StartBesideWork(std::function<void()> work) {
  try {
    beside_ = std::thread([this, self = shared_from_this(), work] {
      besideId_.store(std::this_thread::get_id());
      // The work answers its own errors; none may end the process.
      try {
        work();
      } catch (...) {}
    });
  } catch (const std::system_error&) {
    // No thread to be had: the reader runs it, as work after a turn.
    work();
  }
}

void SPeerThread::AwaitBesideWork() {
  if (!beside_.joinable()) return;
  beside_.join();
  besideId_.store({});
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
