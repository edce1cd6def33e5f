#pragma once
// A client of the server for the network benchmarks: it reads everything it
// is sent, counts blocks and bytes by code, and times state requests.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/tcpip_serial_block.h"
#include "loopback_blocks.h"
#include "net/thread_config.h"

inline std::vector<uint8_t> BlockBytes(int code, SItemList items) {
  STCPIPSerialBlock b(code);
  b.Items = std::move(items);
  b.PackItems();
  b.BuildDataBlock();
  return Bytes(b);
}

inline std::size_t ItemCount(const std::vector<char>& payload) {
  SSerialBlock block;
  block.Bytes.assign(payload.begin(), payload.end());
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  return items.size();
}

// A connected descriptor from a loopback address of its own (127.0.0.x),
// or -1; receive > 0 sets its receive buffer before it connects.
inline int DialFrom(uint16_t port, const std::string& from, int receive = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (receive > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A state request waits for the answer that carries the whole image, more
// items than any change or progress block carries (SetWholeItems).
class Client {
public:
  using Clock = std::chrono::steady_clock;

  Client(uint16_t port, int32_t mask, const std::string& from = "127.0.0.1")
      : fd_(DialFrom(port, from)) {
    if (fd_ >= 0) Write(BlockBytes(tcpPeerThreadConfig, {IntItem(SThreadConfig::kItemMask, mask)}));
    thread_ = std::jthread([this] { Read(); });
  }
  ~Client() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  bool Ended() {
    const std::lock_guard lock(mutex_);
    return ended_;
  }
  uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    return ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0 ? ntohs(a.sin_port) : 0;
  }
  void Write(const std::vector<uint8_t>& bytes) {
    const std::lock_guard lock(writeMutex_);
    WriteAll(fd_, bytes.data(), bytes.size());
  }
  // Blocks of code seen so far.
  int64_t Seen(int code) {
    const std::lock_guard lock(mutex_);
    return seen_[code];
  }
  // Waits until more than `after` blocks of code were seen; the last one's payload.
  bool WaitFor(int code, int64_t after, Clock::duration within,
               std::vector<char>* payload = nullptr) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, within, [&] { return seen_[code] > after || ended_; }) ||
        seen_[code] <= after)
      return false;
    if (payload) *payload = last_[code];
    return true;
  }
  void SetWholeItems(std::size_t n) { wholeItems_.store(n); }
  // Experiment echoes whose payload holds text (set before any is sent).
  void SetMarker(std::string text) {
    const std::lock_guard lock(mutex_);
    marker_ = std::move(text);
  }
  bool WaitForMarked(int64_t after, Clock::duration within) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, within, [&] { return marked_ > after || ended_; }) && marked_ > after;
  }
  // Sends a state request and waits for its answer; seconds, or -1.
  double AskState() {
    using namespace std::chrono_literals;
    const int64_t before = answers_.load();
    const auto t0 = Clock::now();
    Write(BlockBytes(tcpInfoDemon, {}));
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 60s, [&] { return answers_.load() > before || ended_; }) ||
        answers_.load() <= before)
      return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  uint64_t Bytes() const { return bytes_.load(); }
  std::map<int, uint64_t> BytesByCode() {
    const std::lock_guard lock(mutex_);
    return bytesByCode_;
  }

private:
  void Read() {
    std::vector<char> payload;
    int code;
    while ((code = ReadBlock(fd_, payload)) >= 0) Take(code, payload);
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  void Take(int code, const std::vector<char>& payload) {
    bytes_.fetch_add(SDataBlock::kHeaderSize + payload.size());
    const bool answer = code == tcpInfoDemon && ItemCount(payload) >= wholeItems_.load();
    {
      const std::lock_guard lock(mutex_);
      ++seen_[code];
      bytesByCode_[code] += SDataBlock::kHeaderSize + payload.size();
      if (code != tcpDataUpdate) last_[code] = payload;
      if (answer) answers_.fetch_add(1);
      if (code == tcpInfoTPLEXPfile && !marker_.empty() &&
          std::string_view(payload.data(), payload.size()).find(marker_) != std::string_view::npos)
        ++marked_;
    }
    cv_.notify_all();
  }

  int fd_;
  std::mutex writeMutex_;
  std::mutex mutex_;  // seen_, last_, bytesByCode_, ended_, marker_, marked_
  std::condition_variable cv_;
  std::map<int, int64_t> seen_;
  std::map<int, std::vector<char>> last_;
  std::map<int, uint64_t> bytesByCode_;
  bool ended_ = false;
  std::string marker_;
  int64_t marked_ = 0;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<int64_t> answers_{0};
  std::atomic<std::size_t> wholeItems_{1000};
  std::jthread thread_;
};

// The waits of state requests, and when each was asked (seconds from the
// start of its turn).
struct SWaits {
  std::vector<double> seconds;
  std::vector<double> at;
  int lost = 0;
  void Add(double s, double when) {
    if (s < 0) {
      ++lost;
      return;
    }
    seconds.push_back(s);
    at.push_back(when);
  }
  double Max() const {
    return seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end());
  }
  double Median() const {
    if (seconds.empty()) return 0;
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
  // The long waits, with MORVASK_PEERS_SHOW set.
  void Show(const char* what) const {
    if (!std::getenv("MORVASK_PEERS_SHOW")) return;
    for (std::size_t i = 0; i < seconds.size(); ++i)
      if (seconds[i] > 0.05)
        std::fprintf(stderr, "%s: wait %.3f s at %.3f s\n", what, seconds[i], at[i]);
  }
};

// Asks every period until stop.
inline void AskEvery(Client& c, Client::Clock::duration period, const std::atomic<bool>& stop,
                     SWaits& into) {
  const auto t0 = Client::Clock::now();
  while (!stop.load()) {
    const auto next = Client::Clock::now() + period;
    const double when = std::chrono::duration<double>(Client::Clock::now() - t0).count();
    into.Add(c.AskState(), when);
    std::this_thread::sleep_until(next);
  }
}
