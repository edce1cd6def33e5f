// Admission: a connection accepted (a failing accept paused), the filter of
// allowed addresses, and the bound of connections and descriptors.
#include "net/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <asio/post.hpp>

#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"

namespace {

// The process's descriptor limit (0: none known).
std::size_t DescriptorLimit() {
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY)
    return 0;
  return static_cast<std::size_t>(descriptors.rlim_cur);
}

// Descriptors open in this process now (the listing's own included); when
// they cannot be listed (none is left for the listing) the limit.
std::size_t OpenDescriptors(std::size_t limit) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return ec ? std::max(n, limit) : n;
}

// The peer's address and port of an accepted connection.
asio::ip::tcp::endpoint Endpoint(const sockaddr_storage& remote) {
  if (remote.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(remote);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), a.sin6_addr.s6_addr, bytes.size());
    return {asio::ip::make_address_v6(bytes, a.sin6_scope_id), ntohs(a.sin6_port)};
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(remote);
  return {asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port)};
}

// The client has closed its side (what it sent may still be unread).
bool HungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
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
  acceptor_->async_wait(asio::socket_base::wait_read, [this](const asio::error_code& ec) {
    if (!acceptor_->is_open() || ec == asio::error::operation_aborted) return;
    AcceptReady();
  });
}

void STCPServer::AcceptReady() {
  const EDrained drained = Drain();
  // One stranger is admitted between two takings of the backlog: a lab's
  // newcomer that came meanwhile waits for one admission at most.
  if (!strangersWaiting_.empty() && !strangersPosted_) {
    strangersPosted_ = true;
    asio::post(io_, [this] { AdmitNextStranger(); });
  }
  if (drained == EDrained::kFailed)
    AcceptLater();
  else if (drained == EDrained::kMore)
    asio::post(io_, [this] {
      if (acceptor_->is_open()) AcceptReady();
    });
  else
    Accept();
}

STCPServer::EDrained STCPServer::Drain() {
  // Taken with accept4 alone: a socket that is not served is never made an
  // Asio socket, whose registration and close cost two more calls and the
  // reactor's lock on this thread.
  const int listening = acceptor_->native_handle();
  for (int i = 0; i < kAcceptsAtOnce; ++i) {
    sockaddr_storage remote{};
    socklen_t length = sizeof remote;
    const int fd =
        ::accept4(listening, reinterpret_cast<sockaddr*>(&remote), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return EDrained::kEmpty;
      // Out of descriptors or memory the connection waits in the backlog and
      // accept fails again at once: tried again after a pause, not in a spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        failedAccepts_.fetch_add(1);
        if (acceptPause_.count() == 0) owner_.OnAcceptFailed(std::strerror(errno));
        return EDrained::kFailed;
      }
      if (errno == EBADF || errno == EINVAL) return EDrained::kEmpty;
      continue;
    }
    acceptPause_ = std::chrono::milliseconds{0};
    Take(SAccepted(fd), Endpoint(remote));
  }
  return EDrained::kMore;
}

void STCPServer::Take(SAccepted accepted, const asio::ip::tcp::endpoint& remote) {
  // Accepted as the server went off-line: nobody would close it.
  if (!active_.load()) return;
  const std::string address = remote.address().to_string();
  const bool lab = IsLabNewcomer(remote, address);
  bool allowed = lab;
  if (!allowed) {
    std::lock_guard lock(filterMutex_);
    allowed = filter_.Allows(remote.address());
  }
  if (!allowed) {
    accepted.Close();
    return owner_.OnRefused(address);
  }
  if (lab) return Admit(std::move(accepted), address, remote.port(), true);
  // A stranger that closed before it was taken is not served, told or
  // logged: what it sent is dropped with it, at the cost of a look. Peers that
  // connect, send and close without waiting filled the backlog with
  // thousands of such, each ahead of the lab's newcomer.
  if (HungUp(accepted.fd)) return;
  // A stranger waiting for its admission holds a descriptor already.
  if (std::string refusal = DescriptorRefusal(false); !refusal.empty())
    return Refuse(std::move(accepted), address, refusal);
  const std::size_t open = openStrangers_.load() + strangersWaiting_.size();
  if (open >= StrangersBound())
    return Refuse(std::move(accepted), address,
                  std::to_string(open) +
                      " strangers' connections are open, the most there may be, closed ones "
                      "among them still leaving");
  strangersWaiting_.push_back({std::move(accepted), address, remote.port()});
}

bool STCPServer::IsLabNewcomer(const asio::ip::tcp::endpoint& remote, const std::string& address) {
  std::lock_guard lock(labMutex_);
  const uint16_t own = ownPort_.load();
  const bool loopback = address == "127.0.0.1" || address == "::1";
  return (own != 0 && remote.port() == own && loopback) || knownAddresses_.count(address) != 0 ||
         labPeers_.Allows(remote.address());
}

void STCPServer::AdmitNextStranger() {
  strangersPosted_ = false;
  if (strangersWaiting_.empty() || !acceptor_ || !acceptor_->is_open()) return;
  SWaitingStranger next = std::move(strangersWaiting_.front());
  strangersWaiting_.pop_front();
  if (active_.load()) Admit(std::move(next.accepted), next.address, next.port, false);
  if (!strangersWaiting_.empty()) {
    strangersPosted_ = true;
    asio::post(io_, [this] { AdmitNextStranger(); });
  }
}

void STCPServer::Refuse(SAccepted accepted, const std::string& address, const std::string& reason) {
  // Its client shows the line before it sees the close; what the newcomer
  // sent meanwhile (its first request) is read away first, so that the
  // close is no reset that could drop the line on its way.
  SMessage line;
  line.Time = static_cast<int32_t>(std::time(nullptr));
  line.Source = "Server";
  line.Level = mlWarning;
  line.Text = "Client '" + address + "' is refused: " + reason + "; connection closed.";
  STCPIPSerialBlock block(tcpLogMessage);
  line.Serialize(block);
  block.BuildDataBlock();
  std::array<iovec, 2> parts{{{const_cast<uint8_t*>(block.Header().data()), block.Header().size()},
                              {const_cast<char*>(block.Payload()), block.PayloadLength()}}};
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = block.PayloadLength() > 0 ? 2 : 1;
  ::sendmsg(accepted.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(accepted.fd, SHUT_WR);
  // One look only: a newcomer that sends more (a large block) is closed
  // as it is, and never holds this thread.
  std::array<char, 4096> unread;
  ::recv(accepted.fd, unread.data(), unread.size(), MSG_DONTWAIT);
  accepted.Close();
  owner_.OnLimit(address, reason);
}

void STCPServer::Admit(SAccepted accepted, const std::string& address, uint16_t port, bool lab) {
  // A stranger that closed while it waited for its admission is not served.
  if (!lab && HungUp(accepted.fd)) return;
  std::string refusal;
  if (!RoomFor(lab, refusal)) return Refuse(std::move(accepted), address, refusal);
  const int one = 1;
  ::setsockopt(accepted.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto peer = std::make_shared<SPeerThread>(*this, accepted.Release(), port, nextId_++, address);
  peer->stranger_ = !lab;
  open_.fetch_add(1);
  if (!lab) openStrangers_.fetch_add(1);
  {
    std::lock_guard lock(peersMutex_);
    const uint16_t own = ownPort_.load();
    peer->own_.store(own != 0 && peer->remotePort_ == own && peer->IsLoopback());
    if (peer->IsOwn()) Know(address);
    std::lock_guard labLock(labMutex_);
    peer->known_.store(knownAddresses_.count(address) != 0 || (lab && !peer->IsOwn()));
    peers_.push_back(peer);
    peersById_[peer->Id()] = peer.get();
  }
  owner_.OnConnect(*peer);
  QueueStart(std::move(peer));
}

std::string STCPServer::DescriptorRefusal(bool lab) {
  // Served connections never take the descriptors the server needs for its
  // own work, instrument sessions and files included: counted as they are.
  // A stranger's leave the lab's room besides.
  const std::size_t limit = DescriptorLimit();
  std::size_t labRoom = 0;
  if (!lab && limit > kReservedDescriptors) {
    // Kept only once the lab is known; a quarter of what is left at most
    // under a small limit.
    std::lock_guard lock(labMutex_);
    if (!knownAddresses_.empty() || !labPeers_.Empty())
      labRoom = std::min(kLabConnections, (limit - kReservedDescriptors) / 4);
  }
  const std::size_t kept = kReservedDescriptors + labRoom;
  if (limit == 0 || DescriptorsOpen(limit) + kept <= limit) return {};
  return labRoom == 0 ? "the descriptors left are kept for instruments, files and logs"
                      : "the descriptors left are kept for instruments, files, logs "
                        "and the lab's clients";
}

bool STCPServer::RoomFor(bool lab, std::string& refusal) {
  // A stranger's descriptor was counted, and room for it found, as it was
  // taken from the backlog: looked at once, as the lab's is here.
  if (lab) refusal = DescriptorRefusal(true);
  if (!refusal.empty()) return false;
  // Connections closed to make room leave at once; peers that connect
  // again faster than their threads end (a loaded machine) are refused
  // until they have, so that threads and descriptors stay bounded whatever
  // peers do. The lab's clients have room of their own.
  const std::size_t open = open_.load();
  const std::size_t strangers = StrangersBound();
  if (lab ? open >= strangers + kLabConnections : openStrangers_.load() >= strangers) {
    refusal = std::to_string(lab ? open : openStrangers_.load()) +
              (lab ? " connections are open" : " strangers' connections are open") +
              ", the most there may be, closed ones among them still leaving";
    return false;
  }
  const std::size_t most = ConnectionCap();
  std::string reason;
  std::shared_ptr<SPeerThread> gives;
  {
    std::lock_guard lock(peersMutex_);
    if (peers_.size() < most) return true;
    gives = GivesWay(reason, false);
    if (!gives && lab) gives = GivesWay(reason, true);
  }
  if (!gives) {
    refusal = std::to_string(most) + " connections are served";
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
    descriptorsListed_ = OpenDescriptors(limit);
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
