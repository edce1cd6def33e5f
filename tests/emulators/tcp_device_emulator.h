#pragma once
// A remote device server ("TCPDEV" packets) on a loopback port of its own,
// for tests of the TCP/IP device through the real "TCPIP" interface: each
// packet is recorded and answered as the test's answer function says, and
// the server can vanish and come back on the same port.
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/byte_order.h"
#include "drivers/sources/tcpip_device.h"
#include "emulators/failure_switch.h"

struct Packet {
  int32_t code;
  int32_t flags;
  double value;
  std::string bytes;
};

inline std::string ValueReply(int32_t code, int32_t flags, double value) {
  std::string out;
  AppendLE32(out, static_cast<uint32_t>(code));
  AppendLE32(out, static_cast<uint32_t>(flags));
  AppendLE64(out, std::bit_cast<uint64_t>(value));
  return out;
}

// A remote device server on a loopback port of its own. Every packet is
// recorded; the answer function gives the bytes to send back (none: no
// answer) and may ask to hang up after them.
class PacketServer {
  using tcp = asio::ip::tcp;

public:
  using Answer = EmulatorAnswer;
  using AnswerFn = std::function<Answer(const Packet&)>;

  explicit PacketServer(AnswerFn answer)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        answer_(std::move(answer)) {
    thread_ = std::jthread([this] { Serve(); });
  }
  ~PacketServer() {
    stopping_ = true;
    {
      // The raw descriptor: the asio socket belongs to the serving thread.
      std::lock_guard lock(mutex_);
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    // A blocking accept does not see its acceptor closed: wake it with a call.
    asio::io_context io;
    tcp::socket wake(io);
    asio::error_code ignored;
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  // Answers every packet that asks for one with its own code and value.
  static Answer Echo(const Packet& p) {
    if (!(p.flags & STCPIPDevice::kFlagAnswer)) return {};
    return {ValueReply(p.code, 0, p.value)};
  }

  int Port() const { return acceptor_.local_endpoint().port(); }

  // Gone: the connection being served is cut and every new one is closed at
  // once, on the same port; back: connections are served again.
  void SetGone(bool gone) {
    std::lock_guard lock(mutex_);
    gone_ = gone;
    if (gone && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  // Connections taken, also those closed at once while gone.
  int Connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
  }

  std::vector<Packet> Packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return packets_.size() >= count; });
  }

private:
  void Serve() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io_);
      asio::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stopping_) return;
      {
        std::lock_guard lock(mutex_);
        ++connects_;
        if (gone_) {
          socket->close(ec);
          continue;
        }
        fd_ = socket->native_handle();
      }
      for (;;) {
        std::string bytes(STCPIPDevice::kPacketSize, '\0');
        asio::read(*socket, asio::buffer(bytes), ec);
        if (ec) break;
        Packet p{static_cast<int32_t>(GetLE32(bytes.data())),
                 static_cast<int32_t>(GetLE32(bytes.data() + 4)), GetLEDouble(bytes.data() + 8),
                 bytes};
        const Answer answer = answer_(p);
        {
          std::lock_guard lock(mutex_);
          packets_.push_back(p);
        }
        arrived_.notify_all();
        if (!answer.bytes.empty()) asio::write(*socket, asio::buffer(answer.bytes), ec);
        if (answer.hangUp) break;
      }
      {
        std::lock_guard lock(mutex_);
        fd_ = -1;
      }
      socket->close(ec);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  AnswerFn answer_;
  mutable std::mutex mutex_;  // guards packets_, fd_, gone_ and connects_
  std::condition_variable arrived_;
  std::vector<Packet> packets_;
  int fd_ = -1;  // the connection being served
  bool gone_ = false;
  int connects_ = 0;
  std::atomic<bool> stopping_{false};
  std::jthread thread_;  // last: joins first
};
