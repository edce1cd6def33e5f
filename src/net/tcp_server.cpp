// A connection's life and the list of connections: a peer made and closed,
// the server on-line and off-line, its limits, and the walks of its peers.
// Admission, reading, turns, sending and the replies' bound are in
// tcp_server_*.cpp.
#include "net/tcp_server.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <asio/post.hpp>

SPeerThread::SPeerThread(STCPServer& owner, int descriptor, uint16_t remotePort, int32_t id,
                         std::string address)
    : owner_(owner),
      descriptor_(descriptor),
      id_(id),
      address_(std::move(address)),
      config_(std::make_shared<SThreadConfig>()),
      remotePort_(remotePort) {}

void STCPServer::SAccepted::Close() {
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

SPeerThread::~SPeerThread() {
  CloseDescriptor();
  ReleaseReserved();
  DropAhead();
  owner_.queuedReplies_.fetch_sub(queuedReplyBytes_);
  if (countedSending_) owner_.operatorsSending_.fetch_sub(1);
}

std::shared_ptr<SThreadConfig> SPeerThread::ConfigRef() const {
  std::lock_guard lock(owner_.peersMutex_);
  return config_;
}

void SPeerThread::CloseDescriptor() {
  std::lock_guard lock(sendMutex_);
  if (descriptor_ < 0) return;
  ::close(descriptor_);
  descriptor_ = -1;
  owner_.open_.fetch_sub(1);
  if (stranger_) owner_.openStrangers_.fetch_sub(1);
}

void SPeerThread::SetProven(bool proven) {
  proven_.store(proven);
  if (!proven) return;
  std::lock_guard lock(owner_.peersMutex_);
  owner_.Know(address_);
}

SBlockTurns::SWho SPeerThread::Turn(bool dropWhenGone) const {
  SBlockTurns::SWho who{address_, IsLab(), &closed_, nullptr, &entering_};
  if (dropWhenGone) who.gone = [this] { return PeerHungUp(); };
  return who;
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
    CountSending();
  }
  bool reading = false;
  {
    std::lock_guard lock(startMutex_);
    reading = readerStarted_;
  }
  if (!reading) CloseDescriptor();
  // A reader that waits for its turn leaves at once, its thread reaped and
  // its descriptor closed: readers of connections closed to make room, each
  // waiting for its turn only to find its connection gone, once grew to
  // thousands of threads and descriptors.
  if (Entering()) owner_.turns_.Abandon(closed_);
  // Queued blocks stay until the peer goes: a cancelled write may still name them.
  owner_.Disconnected(*this);
}

STCPServer::STCPServer(STCPServerOwner& owner) : owner_(owner) {}

STCPServer::~STCPServer() { Deactivate(); }

void STCPServer::SetOwnPort(uint16_t port) {
  std::lock_guard lock(peersMutex_);
  {
    std::lock_guard labLock(labMutex_);
    ownPort_.store(port);
  }
  for (const auto& peer : peers_)
    if (port != 0 && peer->remotePort_ == port && peer->IsLoopback()) {
      peer->own_.store(true);
      Know(peer->Address());
    }
}

void STCPServer::Know(const std::string& address) {
  // Only the own window and proven clients add addresses: no stranger can
  // fill it. Bounded all the same.
  constexpr std::size_t kKnownKept = 64;
  {
    std::lock_guard lock(labMutex_);
    if (knownAddresses_.count(address) != 0) return;
    if (knownAddresses_.size() >= kKnownKept) knownAddresses_.clear();
    knownAddresses_.insert(address);
  }
  for (const auto& peer : peers_)
    if (peer->Address() == address) peer->known_.store(true);
}

void STCPServer::SetFilter(const SPeerFilter& filter) {
  std::lock_guard lock(filterMutex_);
  filter_ = filter;
}

void STCPServer::SetLabPeers(const SPeerFilter& lab) {
  std::lock_guard lock(labMutex_);
  labPeers_ = lab;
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
  // Taken from the backlog in turns of many (Drain), each accept answering
  // at once when none waits.
  if (!ec) acceptor->non_blocking(true, ec);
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
  // The pause's timer waits once while descriptors are left: the first wait
  // of a timer made with none left failed the sanitizers' look at its type.
  acceptTimer_.expires_after(std::chrono::milliseconds{0});
  acceptTimer_.async_wait([](const asio::error_code&) {});
  Accept();
  active_.store(true);
  // Runs until the acceptor and every connection are closed and every
  // reader thread has left (each keeps io_ at work till then).
  starter_ = std::jthread([this](std::stop_token stop) { StartReaders(stop); });
  reaper_ = std::jthread([this](std::stop_token stop) { Reap(stop); });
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
    strangersWaiting_.clear();
    paceTimer_.cancel();
    paced_.clear();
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
  // Every connection is closed: those still waiting get no reader.
  starter_.request_stop();
  starter_.join();
  // Every reader has left and is queued: joined before the peers can go.
  reaper_.request_stop();
  reaper_.join();
  {
    std::lock_guard lock(startsMutex_);
    starts_.clear();
    startTurns_.clear();
    labStarts_.clear();
  }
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
