#pragma once
// A loopback port that refuses connections for as long as the object lives:
// its socket stays bound but never listens, so no other test or program can
// take the port meanwhile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

class SClosedPort {
public:
  SClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~SClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  SClosedPort(const SClosedPort&) = delete;
  SClosedPort& operator=(const SClosedPort&) = delete;

  int32_t Port() const { return port_; }

private:
  int fd_;
  int32_t port_ = 0;
};
