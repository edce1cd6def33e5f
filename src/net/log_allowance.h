#pragma once
// How many log lines the clients' requests may write: each client a burst and
// then a steady rate, and all clients together a larger one, so that no
// number of clients can make the log grow faster than a known bound. The
// lines left out are counted per client, to be told in one line later. The
// same holds, keyed by peer address, for the lines of connections coming and
// going. Allowances may share the bound of all together (SAllLines): the
// server's lines of clients' requests and of connections do, so that peers
// reconnecting from a few addresses (each connection a new client with a
// new burst) send the lab's windows no more than one bound's lines.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/token_bucket.h"

// Lines all clients together may write: a burst, then a rate.
class SAllLines {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kAllBurst = 400;
  static constexpr double kAllPerSecond = 20;
  // Takes a line when there is one.
  bool Take(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    all_.Fill(now, kAllBurst, kAllPerSecond);
    if (all_.tokens < 1) return false;
    all_.tokens -= 1;
    return true;
  }

private:
  std::mutex mutex_;  // all_
  STokenBucket all_{kAllBurst, Clock::now()};
};

template <typename Key>
class SLogAllowanceOf {
public:
  using Clock = std::chrono::steady_clock;
  // Lines a client may write at once, and per second after that.
  static constexpr double kClientBurst = 100;
  static constexpr double kClientPerSecond = 5;
  // The same for all clients together.
  static constexpr double kAllBurst = SAllLines::kAllBurst;
  static constexpr double kAllPerSecond = SAllLines::kAllPerSecond;

  // all: the bound of all clients together, shared with other allowances
  // (none: one of its own). Locked after this allowance's lock.
  explicit SLogAllowanceOf(SAllLines* all = nullptr) : all_(all != nullptr ? *all : ownAll_) {}
  SLogAllowanceOf(const SLogAllowanceOf&) = delete;
  SLogAllowanceOf& operator=(const SLogAllowanceOf&) = delete;
  // Bytes of a line a client's request makes: longer ones are cut.
  static constexpr std::size_t kMaxLineBytes = 512;
  // Keys kept before those with a full allowance and nothing to tell are
  // forgotten (keys that are never forgotten, such as addresses).
  static constexpr std::size_t kKeysKept = 1024;

  // Whether a line of that client may be written now; when it may, left
  // says how many of its lines were left out since the last one written.
  bool Admit(const Key& client, Clock::time_point now, uint64_t& left) {
    std::lock_guard lock(mutex_);
    if (clients_.size() >= pruneAt_) Prune(now);
    SBucket& mine = clients_.try_emplace(client, kClientBurst, now).first->second;
    mine.Fill(now, kClientBurst, kClientPerSecond);
    if (mine.tokens < 1 || !all_.Take(now)) {
      ++mine.left;
      return false;
    }
    mine.tokens -= 1;
    left = mine.left;
    mine.left = 0;
    return true;
  }
  // Forgets the client; answers the lines of it left out and not yet told.
  uint64_t Forget(const Key& client) {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(client);
    if (it == clients_.end()) return 0;
    const uint64_t left = it->second.left;
    clients_.erase(it);
    return left;
  }

  // Clients or addresses now kept.
  std::size_t Keys() {
    std::lock_guard lock(mutex_);
    return clients_.size();
  }

private:
  struct SBucket : STokenBucket {
    using STokenBucket::STokenBucket;
    uint64_t left = 0;
  };

  // A key whose allowance is full again and has nothing to tell is as good
  // as a new one; the next pruning waits for twice as many keys.
  void Prune(Clock::time_point now) {
    for (auto it = clients_.begin(); it != clients_.end();) {
      it->second.Fill(now, kClientBurst, kClientPerSecond);
      if (it->second.left == 0 && it->second.tokens >= kClientBurst)
        it = clients_.erase(it);
      else
        ++it;
    }
    pruneAt_ = std::max(kKeysKept, 2 * clients_.size());
  }

  std::mutex mutex_;  // clients_, pruneAt_
  std::unordered_map<Key, SBucket> clients_;
  SAllLines ownAll_;
  SAllLines& all_;
  std::size_t pruneAt_ = kKeysKept;
};

// The lines of the clients' requests, by client id.
using SLogAllowance = SLogAllowanceOf<int32_t>;
// The lines of connections coming and going, by peer address.
using SAddressLogAllowance = SLogAllowanceOf<std::string>;

// The counts of lines left out of many addresses, told together at most
// once an interval: a peer of thousands of addresses makes one line of
// them, not one for each.
class SLeftOutSummary {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{10};
  // Addresses counted one by one; more are counted as addresses only.
  static constexpr std::size_t kKeysKept = 1024;

  struct SSummary {
    uint64_t Lines = 0;
    std::size_t Addresses = 0;  // at least; an address counted twice beyond kKeysKept
    std::string Most;           // the address of most lines, and its lines
    uint64_t MostLines = 0;
  };

  void Add(const std::string& address, uint64_t lines) {
    if (lines == 0) return;
    std::lock_guard lock(mutex_);
    lines_ += lines;
    auto it = counts_.find(address);
    if (it == counts_.end()) {
      ++addresses_;
      if (counts_.size() >= kKeysKept) return Most(address, lines);
      it = counts_.emplace(address, 0).first;
    }
    it->second += lines;
    Most(address, it->second);
  }
  // The summary when one is due (lines were left out, and none was told
  // for the interval); the counts start again.
  bool Take(Clock::time_point now, SSummary& summary) {
    std::lock_guard lock(mutex_);
    if (lines_ == 0 || (told_ && now - lastTold_ < kInterval)) return false;
    summary = {lines_, addresses_, most_, mostLines_};
    lines_ = 0;
    addresses_ = 0;
    most_.clear();
    mostLines_ = 0;
    counts_.clear();
    told_ = true;
    lastTold_ = now;
    return true;
  }

private:
  void Most(const std::string& address, uint64_t lines) {
    if (lines <= mostLines_) return;
    most_ = address;
    mostLines_ = lines;
  }

  std::mutex mutex_;  // all below
  uint64_t lines_ = 0;
  std::size_t addresses_ = 0;
  std::unordered_map<std::string, uint64_t> counts_;
  std::string most_;
  uint64_t mostLines_ = 0;
  bool told_ = false;
  Clock::time_point lastTold_{};
};

// The addresses whose lines of refusals (a newcomer refused, a connection
// closed for a bound) were left out, told in one line a minute at most:
// every such address is named within a minute, the fewest refused first, so
// that a lab's machine refused a few times is named beside strangers that
// are refused thousands of times; beyond kNamed they are counted.
class SRefusedAddresses {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{60};
  static constexpr std::size_t kNamed = 32;
  // Addresses counted one by one; more are counted as addresses only.
  static constexpr std::size_t kKeysKept = 1024;

  void Add(const std::string& address) {
    std::lock_guard lock(mutex_);
    ++refusals_;
    if (const auto it = counts_.find(address); it != counts_.end())
      ++it->second;
    else if (counts_.size() < kKeysKept)
      counts_.emplace(address, 1);
    else
      ++uncounted_;
  }
  // The line when one is due (refusals were left out, and none was told
  // for the interval); the counts start again.
  bool Take(Clock::time_point now, std::string& line) {
    std::vector<std::pair<uint64_t, std::string>> named;
    uint64_t refusals = 0, uncounted = 0;
    {
      std::lock_guard lock(mutex_);
      if (refusals_ == 0 || (told_ && now - lastTold_ < kInterval)) return false;
      for (const auto& [address, count] : counts_) named.emplace_back(count, address);
      refusals = refusals_;
      uncounted = uncounted_;
      counts_.clear();
      refusals_ = uncounted_ = 0;
      told_ = true;
      lastTold_ = now;
    }
    std::sort(named.begin(), named.end());
    const std::size_t shown = std::min(named.size(), kNamed);
    line = std::to_string(refusals) + " refusals left out of the log since the last such line, of ";
    for (std::size_t i = 0; i < shown; ++i)
      line +=
          (i > 0 ? ", '" : "'") + named[i].second + "' (" + std::to_string(named[i].first) + ")";
    if (named.size() > shown)
      line += " and " + std::to_string(named.size() - shown) + " more addresses";
    if (uncounted > 0) line += "; " + std::to_string(uncounted) + " of further addresses";
    line += ".";
    return true;
  }

private:
  std::mutex mutex_;  // all below
  std::unordered_map<std::string, uint64_t> counts_;
  uint64_t refusals_ = 0;
  uint64_t uncounted_ = 0;  // refusals of addresses beyond kKeysKept
  bool told_ = false;
  Clock::time_point lastTold_{};
};
