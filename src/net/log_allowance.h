#pragma once
// How many log lines the clients' requests may write: each client a burst and
// then a steady rate, and all clients together a larger one, so that no
// number of clients can make the log grow faster than a known bound. The
// lines left out are counted per client, to be told in one line later.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

class SLogAllowance {
public:
  using Clock = std::chrono::steady_clock;
  // Lines a client may write at once, and per second after that.
  static constexpr double kClientBurst = 100;
  static constexpr double kClientPerSecond = 5;
  // The same for all clients together.
  static constexpr double kAllBurst = 400;
  static constexpr double kAllPerSecond = 20;
  // Bytes of a line a client's request makes: longer ones are cut.
  static constexpr std::size_t kMaxLineBytes = 512;

  // Whether a line of that client may be written now; when it may, left
  // says how many of its lines were left out since the last one written.
  bool Admit(int32_t client, Clock::time_point now, uint64_t& left) {
    std::lock_guard lock(mutex_);
    SBucket& mine = clients_.try_emplace(client, kClientBurst, now).first->second;
    mine.Fill(now, kClientBurst, kClientPerSecond);
    all_.Fill(now, kAllBurst, kAllPerSecond);
    if (mine.tokens < 1 || all_.tokens < 1) {
      ++mine.left;
      return false;
    }
    mine.tokens -= 1;
    all_.tokens -= 1;
    left = mine.left;
    mine.left = 0;
    return true;
  }
  // Forgets the client; answers the lines of it left out and not yet told.
  uint64_t Forget(int32_t client) {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(client);
    if (it == clients_.end()) return 0;
    const uint64_t left = it->second.left;
    clients_.erase(it);
    return left;
  }

private:
  struct SBucket {
    SBucket(double full, Clock::time_point now) : tokens(full), filled(now) {}
    void Fill(Clock::time_point now, double full, double perSecond) {
      if (now <= filled) return;
      tokens =
          std::min(full, tokens + std::chrono::duration<double>(now - filled).count() * perSecond);
      filled = now;
    }
    double tokens;
    Clock::time_point filled;
    uint64_t left = 0;
  };

  std::mutex mutex_;  // clients_, all_
  std::unordered_map<int32_t, SBucket> clients_;
  SBucket all_{kAllBurst, Clock::now()};
};
