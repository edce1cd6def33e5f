#pragma once
// Raw loopback sockets that send and expect the exact bytes of the link,
// and small waits for conditions met by other threads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/byte_order.h"
#include "core/data_block.h"
#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "experiment/experiment.h"
#include "net/server.h"
#include "runner/demon.h"
#include "runner/job_list.h"
#include "test_support.h"

using Bytes = std::vector<uint8_t>;

// Waits until pred holds or the time is up; the result of the last check.
// The limits below only end a wait that failed: generous, for a loaded machine.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct RawBlock {
  Bytes header;
  std::string payload;
  int Code() const { return header[2]; }
};

// The item of that id in a received block's payload, if any.
inline std::optional<SSerialBlock> ItemOf(const RawBlock& b, int32_t id) {
  SSerialBlock payload;
  payload.Bytes = b.payload;
  SItemList items;
  STCPIPSerialBlock::UnpackItems(payload, items);
  for (const auto& i : items)
    if (i.Id == id) return i;
  return std::nullopt;
}

// Lines of text holding what; a folded line counts the repeats it tells of.
inline std::size_t CountLogLines(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
    const std::size_t folded = line.rfind(" (repeated ");
    n += folded == std::string::npos ? 1 : std::stoul(line.substr(folded + 11));
  }
  return n;
}

// The received bytes as the server's block.
inline std::unique_ptr<SDataBlock> ToBlock(const RawBlock& raw) {
  auto block = std::make_unique<SDataBlock>();
  block->ParseHeader(raw.header.data(), raw.header.size());
  block->AppendPayload(raw.payload.data(), raw.payload.size());
  return block;
}

// One TCP connection to 127.0.0.1, from another loopback address when one
// is given (host order, e.g. 0x7F000002).
class RawClient {
public:
  explicit RawClient(uint16_t port, int receiveBuffer = 0, uint32_t from = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (from != 0) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(from);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  // The far end closed (seen by a read).
  bool Eof() const { return eof_; }
  uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    return ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0 ? ntohs(a.sin_port) : 0;
  }
  // A write that cannot go on for this long fails instead of waiting.
  void SetSendTimeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000),
               static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Write(const Bytes& bytes) { return Write(bytes.data(), bytes.size()); }
  bool Write(const void* data, std::size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  // Exactly n bytes, or false on time-out or end of stream.
  bool Read(void* data, std::size_t n, std::chrono::milliseconds timeout) {
    auto* p = static_cast<uint8_t*>(data);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (n > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) {
        eof_ = r == 0;
        return false;
      }
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  // Whether bytes (or the end of the stream) wait to be read, within the time.
  bool WaitReadable(std::chrono::milliseconds timeout) {
    pollfd pfd{fd_, POLLIN, 0};
    return ::poll(&pfd, 1, static_cast<int>(timeout.count())) > 0;
  }
  // The time-out is for the block to begin: one begun is read whole (within
  // kBlockBegunTimeout), however slowly it comes. Left half read, the next
  // read would take the middle of a payload for a header (and its length
  // for a payload to allocate) on a machine too busy to send it in time.
  static constexpr std::chrono::seconds kBlockBegunTimeout{120};
  std::optional<RawBlock> ReadBlock(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    RawBlock b;
    b.header.resize(SDataBlock::kHeaderSize);
    if (!Read(b.header.data(), 1, timeout) ||
        !Read(b.header.data() + 1, b.header.size() - 1, kBlockBegunTimeout))
      return std::nullopt;
    b.payload.resize(GetLE32(&b.header[10]));
    if (!b.payload.empty() && !Read(b.payload.data(), b.payload.size(), kBlockBegunTimeout))
      return std::nullopt;
    return b;
  }
  // The next block of that code (others are skipped), or none in the time.
  std::optional<RawBlock> ReadBlockOf(
      int code, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto b = ReadBlock(left);
      if (!b) return std::nullopt;
      if (b->Code() == code) return b;
    }
  }
  // Takes what is there without waiting; false once the far end closed.
  bool Drain() {
    char buf[16384];
    while (true) {
      const ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) continue;
      if (r == 0) return !(eof_ = true);
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
  }
  // True when the far end closed within the time (data before it is dropped).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) return true;
    }
    return false;
  }

private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
};

// The bytes of a header.
// A block's bytes as they travel: header, then payload.
inline Bytes BytesOf(const SDataBlock& b) {
  // Sized once: growing it by an insert made GCC's optimiser warn of a copy
  // out of bounds that is not there.
  Bytes bytes(b.Header().size() + b.PayloadLength());
  std::copy(b.Header().begin(), b.Header().end(), bytes.begin());
  if (b.PayloadLength() > 0)
    std::copy_n(b.Payload(), b.PayloadLength(), bytes.begin() + std::ssize(b.Header()));
  return bytes;
}

// The bytes of a block of items packed under code.
inline Bytes BlockBytes(int code, SItemList items) {
  STCPIPSerialBlock b(code);
  b.Items = std::move(items);
  b.PackItems();
  b.BuildDataBlock();
  return BytesOf(b);
}

// True once the runner's experiment is ready to run; error holds its errors.
inline bool WaitExperimentReady(SServer& server, std::string& error) {
  return WaitUntil([&] {
    auto lock = server.Runner().LockExperiment();
    SExperiment* e = server.Runner().GetExperiment();
    if (!e) return false;
    SExperimentLock experimentLock(*e);
    error = e->errorText;
    return e->state == 1;
  });
}

// A client on port that asked for the blocks of mask.
inline std::unique_ptr<RawClient> SubscribedClient(uint16_t port, int32_t mask) {
  auto c = std::make_unique<RawClient>(port);
  EXPECT_TRUE(c->Connected());
  EXPECT_TRUE(c->Write(BlockBytes(tcpPeerThreadConfig, {IntItem(0, mask)})));
  return c;
}

inline Bytes Header(uint8_t first, uint8_t code, uint32_t length) {
  Bytes h(SDataBlock::kHeaderSize, 0);
  h[0] = first;
  h[1] = 'E';
  h[2] = code;
  PutLE32(&h[10], length);
  return h;
}

// An experiment edit: one Exp axis of points with one parameter.
inline std::unique_ptr<STCPIPSerialBlock> SweepEdit(int32_t points) {
  SSerialBlock variable(22);
  STCPIPSerialBlock::PackItems(variable, {TextItem(0, "p"), IntItem(1, 1)});
  SSerialBlock axis(sidAxes);
  STCPIPSerialBlock::PackItems(axis, {IntItem(28, points), UIntItem(16, 1), variable});
  SSerialBlock axes(SExperiment::sidExpAxis);
  STCPIPSerialBlock::PackItems(axes, {UIntItem(sidAxis_iAxis, 0), axis});
  auto b = std::make_unique<STCPIPSerialBlock>(tcpEditTPLEXPfile);
  b->Items = {axes};
  b->PackItems();
  b->BuildDataBlock();
  return b;
}

// A batch edit that appends one job: a sweep of points with one parameter.
inline std::unique_ptr<STCPIPSerialBlock> BatchAppend(int32_t points) {
  SSerialBlock experiment(SJob::kItemExperiment);
  STCPIPSerialBlock::PackItems(experiment, {SweepEdit(points)->Items.at(0)});
  SSerialBlock job(SJobList::kItemAppend);
  STCPIPSerialBlock::PackItems(job, {experiment, TextItem(SJob::kItemFileName, "long")});
  auto b = std::make_unique<STCPIPSerialBlock>(tcpEditBatch);
  b->Items = {job};
  b->PackItems();
  b->BuildDataBlock();
  return b;
}

// The subscribe-to-everything configuration: item 0 = -1.
inline const Bytes kSubscribeAll = {
    0x42, 0x45, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};

// The message that a tcpLogMessage payload carries.
inline SMessage LogOf(const std::string& payload) {
  SSerialBlock b;
  b.Bytes = payload;
  SMessage m;
  m.Deserialize(b);
  return m;
}

inline SMessage LogOf(const SDataBlock& block) {
  return LogOf(std::string(block.Payload() ? block.Payload() : "", block.PayloadLength()));
}

// echo.exp with its transient and first sweep axis set as a lab's would be.
inline std::string ExperimentFileWith(const std::string& transient, const std::string& sweep) {
  std::string text = ReadFileBytes(ExampleFile("echo.exp"));
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"transient = T,512,1,a,b", transient},
        {"sweep0 = X,64,1,tau,techo", sweep}}) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}
