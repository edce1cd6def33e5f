// Admission: a connection accepted (a failing accept paused), the filter of
// allowed addresses, and the bound of connections and descriptors.
#include "net/tcp_server.h"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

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

}  // namespace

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
    } else {
      Admit(std::move(socket), address);
    }
    Accept();
  });
}

void STCPServer::Admit(asio::ip::tcp::socket socket, const std::string& address) {
  asio::error_code e;
  const uint16_t remotePort = socket.remote_endpoint(e).port();
  bool lab = false;
  {
    // Under the lock SetOwnPort takes: the own window's link that connects
    // while its port is told is never taken for a stranger.
    std::lock_guard lock(peersMutex_);
    const uint16_t own = ownPort_.load();
    const bool loopback = address == "127.0.0.1" || address == "::1";
    lab = (own != 0 && remotePort == own && loopback) || knownAddresses_.count(address) != 0;
  }
  // A stranger that closed before it was accepted is not served: what it
  // sent is dropped with it, at the cost of a look. Peers that connect, send
  // and close at once each took a place, a start and a give-way on this
  // thread, and the lab's newcomers waited in the backlog behind them.
  if (!lab) {
    pollfd fd{socket.native_handle(), POLLRDHUP, 0};
    if (::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      socket.close(e);
      return;
    }
  }
  if (!RoomFor(address, lab)) {
    socket.close(e);
    return;
  }
  socket.set_option(asio::ip::tcp::no_delay(true), e);
  auto peer = std::make_shared<SPeerThread>(*this, std::move(socket), nextId_++, address);
  if (peer->descriptor_ >= 0) {
    peer->stranger_ = !lab;
    open_.fetch_add(1);
    if (!lab) openStrangers_.fetch_add(1);
  }
  {
    std::lock_guard lock(peersMutex_);
    const uint16_t own = ownPort_.load();
    peer->own_.store(own != 0 && peer->remotePort_ == own && peer->IsLoopback());
    if (peer->IsOwn()) Know(address);
    peer->known_.store(knownAddresses_.count(address) != 0);
    peers_.push_back(peer);
    peersById_[peer->Id()] = peer.get();
  }
  owner_.OnConnect(*peer);
  QueueStart(std::move(peer));
}

bool STCPServer::RoomFor(const std::string& address, bool lab) {
  // Served connections never take the descriptors the server needs for its
  // own work, instrument sessions and files included: counted as they are.
  // A stranger's leave the lab's room besides.
  const std::size_t limit = DescriptorLimit();
  std::size_t labRoom = 0;
  if (!lab && limit > kReservedDescriptors) {
    // Kept only once the lab is known; a quarter of what is left at most
    // under a small limit.
    std::lock_guard lock(peersMutex_);
    if (!knownAddresses_.empty())
      labRoom = std::min(kLabConnections, (limit - kReservedDescriptors) / 4);
  }
  const std::size_t kept = kReservedDescriptors + labRoom;
  if (limit != 0 && DescriptorsOpen(limit) + kept > limit) {
    owner_.OnLimit(address, labRoom == 0
                                ? "the descriptors left are kept for instruments, files and logs"
                                : "the descriptors left are kept for instruments, files, logs "
                                  "and the lab's clients");
    return false;
  }
  // Connections closed to make room leave at once; peers that connect
  // again faster than their threads end (a loaded machine) are refused
  // until they have, so that threads and descriptors stay bounded whatever
  // peers do. The lab's clients have room of their own.
  const std::size_t open = open_.load();
  const std::size_t strangers = StrangersBound();
  if (lab ? open >= strangers + kLabConnections : openStrangers_.load() >= strangers) {
    owner_.OnLimit(address,
                   std::to_string(lab ? open : openStrangers_.load()) +
                       (lab ? " connections are open" : " strangers' connections are open") +
                       ", the most there may be, closed ones among them still leaving");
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

std::size_t STCPServer::DescriptorsOpen(std::size_t limit) {
  // A listing costs about a millisecond with a thousand open, and peers
  // that connect again at once make thousands of accepts a second, each
  // in the lab's way in the backlog: listed again only every
  // kDescriptorListing or near the limit. Accepts since count as open and
  // closes do not, so the count errs on the side of the reserve.
  constexpr std::chrono::milliseconds kDescriptorListing{100};
  const auto now = std::chrono::steady_clock::now();
  ++acceptedSinceListing_;
  if (descriptorsListedAt_ == std::chrono::steady_clock::time_point{} ||
      now - descriptorsListedAt_ >= kDescriptorListing ||
      descriptorsListed_ + acceptedSinceListing_ + kReservedDescriptors > limit) {
    descriptorsListed_ = OpenDescriptors();
    descriptorsListedAt_ = now;
    acceptedSinceListing_ = 0;
  }
  return descriptorsListed_ + acceptedSinceListing_;
}

void STCPServer::QueueStart(std::shared_ptr<SPeerThread> peer) {
  {
    std::lock_guard lock(startsMutex_);
    if (peer->IsLab()) {
      labStarts_.push_back(std::move(peer));
    } else {
      auto& waiting = starts_[peer->Address()];
      if (waiting.empty()) startTurns_.push_back(peer->Address());
      waiting.push_back(std::move(peer));
    }
  }
  startsWake_.notify_one();
}

std::shared_ptr<SPeerThread> STCPServer::NextStart(std::stop_token stop) {
  std::unique_lock lock(startsMutex_);
  if (!startsWake_.wait(lock, stop, [this] { return !startTurns_.empty() || !labStarts_.empty(); }))
    return nullptr;
  // The lab's readers are started before any stranger's.
  if (!labStarts_.empty()) {
    auto peer = std::move(labStarts_.front());
    labStarts_.pop_front();
    return peer;
  }
  std::string address = std::move(startTurns_.front());
  startTurns_.pop_front();
  const auto at = starts_.find(address);
  auto peer = std::move(at->second.front());
  at->second.pop_front();
  if (at->second.empty())
    starts_.erase(at);
  else
    startTurns_.push_back(std::move(address));
  return peer;
}

void STCPServer::StartReaders(std::stop_token stop) {
  while (const auto peer = NextStart(stop)) peer->Start();
}

void STCPServer::QueueReap(std::shared_ptr<SPeerThread> peer) {
  {
    std::lock_guard lock(reapMutex_);
    reaps_.push_back(std::move(peer));
  }
  reapWake_.notify_one();
}

void STCPServer::Reap(std::stop_token stop) {
  // Stopped once the network thread has run out of work: what is queued by
  // then is joined before it ends.
  while (true) {
    std::vector<std::shared_ptr<SPeerThread>> leaving;
    {
      std::unique_lock lock(reapMutex_);
      reapWake_.wait(lock, stop, [this] { return !reaps_.empty(); });
      leaving.swap(reaps_);
    }
    if (leaving.empty()) return;
    for (const auto& peer : leaving) peer->Join();
  }
}
