#pragma once
// A text instrument on a pseudo-terminal, for tests of serial instruments
// through the real "COMMON" interface. The session reaches it through a
// symbolic link (a path the local settings admit); every line it receives
// is recorded and answered as the test's answer function says. It can
// vanish (the line hangs up, as an unplugged adapter) and come back as a
// new terminal under the same link.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulators/failure_switch.h"

class PtyInstrument {
public:
  using AnswerFn = std::function<EmulatorAnswer(const std::string& command)>;

  // link: where the session finds the terminal (a symbolic link, made here).
  PtyInstrument(std::filesystem::path link, AnswerFn answer)
      : link_(std::move(link)), answer_(std::move(answer)), wake_(eventfd(0, EFD_CLOEXEC)) {
    std::lock_guard lock(mutex_);
    OpenTerminal();
    thread_ = std::jthread([this] { Serve(); });
  }
  ~PtyInstrument() {
    stopping_ = true;
    Wake();
    thread_.join();
    std::lock_guard lock(mutex_);
    CloseTerminal();
    if (wake_ >= 0) ::close(wake_);
  }

  const std::filesystem::path& Path() const { return link_; }
  bool IsThere() const {
    std::lock_guard lock(mutex_);
    return master_ >= 0;
  }
  // The line settings as the port has them (false when gone).
  bool LineSettings(termios& settings) const {
    std::lock_guard lock(mutex_);
    return master_ >= 0 && tcgetattr(master_, &settings) == 0;
  }

  // The terminal goes away: the session's port hangs up.
  void Vanish() {
    uint64_t seen = 0;
    {
      std::lock_guard lock(mutex_);
      CloseTerminal();
      seen = polls_.load();
      Wake();
    }
    // A poll under way holds the closed terminal: the line hangs up only
    // once it has let go, which a loaded machine may delay.
    while (polls_.load() == seen && !stopping_)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A new terminal under the same link.
  void ComeBack() {
    std::lock_guard lock(mutex_);
    if (master_ < 0) OpenTerminal();
    Wake();
  }

  std::vector<std::string> Commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::size_t Count(const std::string& command) const {
    std::lock_guard lock(mutex_);
    return CountLocked(command);
  }
  // Waits until command arrived count times.
  bool WaitFor(const std::string& command, std::size_t count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return CountLocked(command) >= count; });
  }

private:
  std::size_t CountLocked(const std::string& command) const {
    std::size_t n = 0;
    for (const std::string& c : commands_) n += c == command;
    return n;
  }
  // Under mutex_.
  void OpenTerminal() {
    int master = -1, slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
    // Raw from the start: an echo would send the replies back as commands.
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    master_ = master;
    // Held open so that the master does not hang up between the session's opens.
    slave_ = slave;
    pending_.clear();
    std::error_code ignored;
    std::filesystem::remove(link_, ignored);
    std::filesystem::create_symlink(name, link_, ignored);
  }
  // The link goes with the terminal, as an unplugged adapter's device node
  // does: a later terminal of the same number may be another test's.
  void CloseTerminal() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    master_ = slave_ = -1;
    std::error_code ignored;
    std::filesystem::remove(link_, ignored);
  }
  void Wake() {
    const uint64_t one = 1;
    if (wake_ >= 0) [[maybe_unused]]
      auto n = ::write(wake_, &one, sizeof one);
  }

  void Serve() {
    while (!stopping_) {
      int fd;
      {
        std::lock_guard lock(mutex_);
        fd = master_;
      }
      pollfd p[2] = {{wake_, POLLIN, 0}, {fd, POLLIN, 0}};
      const int polled = ::poll(p, 2, SliceMs);
      polls_.fetch_add(1);
      if (polled < 0 && errno != EINTR) return;
      if (p[0].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
      }
      if (fd < 0 || !(p[1].revents & (POLLIN | POLLHUP))) continue;
      std::vector<std::string> lines;
      {
        std::lock_guard lock(mutex_);
        if (master_ != fd) continue;  // replaced meanwhile
        char buffer[1024];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
          // No session holds the line: look again a little later.
          if (n < 0 && errno != EAGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end = pending_.find('\n'); end != std::string::npos;
             end = pending_.find('\n')) {
          std::string line = pending_.substr(0, end);
          pending_.erase(0, end + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          lines.push_back(line);
        }
      }
      for (const std::string& line : lines) Handle(line);
    }
  }

  void Handle(const std::string& line) {
    // Answered outside the lock: the answer function may make the terminal vanish.
    const EmulatorAnswer answer = answer_(line);
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(line);
      if (!answer.bytes.empty()) WriteAll(answer.bytes);
      if (answer.hangUp) CloseTerminal();
    }
    arrived_.notify_all();
  }

  // Under mutex_; a session that reads nothing more gets the rest dropped.
  void WriteAll(const std::string& bytes) {
    std::size_t done = 0;
    for (int waits = 0; master_ >= 0 && done < bytes.size() && waits < 50;) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, SliceMs);
      ++waits;
    }
  }

  static constexpr int SliceMs = 100;

  const std::filesystem::path link_;
  AnswerFn answer_;
  int wake_ = -1;
  mutable std::mutex mutex_;  // guards the terminal, pending_ and commands_
  std::condition_variable arrived_;
  int master_ = -1;
  int slave_ = -1;
  std::string pending_;  // bytes of a line not yet ended
  std::vector<std::string> commands_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> polls_{0};  // polls the serving thread has come back from
  std::jthread thread_;             // last: joins first
};

// The TDS520A's side of a short run: its identity, a ready trigger, one
// acquisition, a preamble and one curve of 8-bit samples per query; writes
// without a "?" are taken silently.
class TDS520AReplies {
public:
  explicit TDS520AReplies(uint32_t samples = 500) {
    std::string data(samples, '\0');
    for (uint32_t i = 0; i < samples; ++i) data[i] = static_cast<char>(50);
    const std::string digits = std::to_string(data.size());
    curve_ = "#" + std::to_string(digits.size()) + digits + data + "\n";
  }
  // One YMULT of 0.02 and offset 0: every sample reads 1.0 V.
  EmulatorAnswer operator()(const std::string& command) const {
    static const std::map<std::string, std::string> kReplies = {
        {"*IDN?", "TEKTRONIX,TDS 520A,0,CF:91.1CT\n"},
        {"TRIG:STATE?", "REA\n"},
        {"ACQ:NUMAC?", "1\n"},
        {"ACQ:STATE?", "0\n"},
        {"WFMPRE:CH1:YOFF?;YMULT?;XINCR?;PT_OFF?", "0;2.0E-2;1.0E-8;0\n"},
        {"WFMPRE:CH1:YMUL?", "2.0E-2\n"},
    };
    if (command == "CURV?") return {curve_};
    const auto it = kReplies.find(command);
    return {it == kReplies.end() ? std::string() : it->second};
  }

private:
  std::string curve_;
};
