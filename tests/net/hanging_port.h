#pragma once
// A loopback port whose instrument connects can be made to hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

#include "net/net_test_util.h"

// A loopback port whose connects first are refused (bound, not listening),
// then hang: listening with a queue of none that one connection fills, the
// kernel drops every later handshake.
class HangingPort {
public:
  HangingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~HangingPort() {
    if (filler_) filler_.reset();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  // From now on a connect hangs.
  bool Hang() {
    if (::listen(fd_, 0) != 0) return false;
    filler_.emplace(port_);
    return filler_->Connected();
  }

private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::optional<RawClient> filler_;
};
