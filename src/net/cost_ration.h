#pragma once
// What the peers' requests may make the server do, by cost: each peer
// address a burst and then a rate, and all peers together (whatever their
// addresses) twice that: an address in debt is served again only once both
// are paid, so that neither many connections of one address nor many
// addresses in debt multiply it, and an address that owes nothing is never
// held by the others' debts.
// The operator's requests are never charged.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "net/token_bucket.h"

class SCostRation {
public:
  using Clock = std::chrono::steady_clock;
  // All peers together have this many times a peer's rate and burst.
  static constexpr double kAllPeers = 2;
  // Addresses kept before those with a full allowance are forgotten.
  static constexpr std::size_t kKeysKept = 1024;

  SCostRation(double burst, double perSecond) : burst_(burst), perSecond_(perSecond) {}

  void SetRate(double perSecond) {
    std::lock_guard lock(mutex_);
    perSecond_ = perSecond;
  }
  double Rate() const {
    std::lock_guard lock(mutex_);
    return perSecond_;
  }

  // Charges cost to address and to all peers; answers when the connection
  // that asked may be read again (now or earlier when nothing is owed).
  Clock::time_point Charge(const std::string& address, double cost, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (addresses_.size() >= pruneAt_) Prune(now);
    SBucket& mine = addresses_.try_emplace(address, burst_, now).first->second;
    mine.Fill(now, burst_, perSecond_);
    all_.Fill(now, kAllPeers * burst_, kAllPeers * perSecond_);
    mine.tokens -= cost;
    all_.tokens -= cost;
    return std::max(PaidAt(mine, perSecond_, now), PaidAt(all_, kAllPeers * perSecond_, now));
  }
  // When a peer of that address has paid what its address owes: a new
  // connection of it is read from then on, so that reconnecting pays
  // nothing off.
  Clock::time_point PaidAt(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto it = addresses_.find(address);
    if (it == addresses_.end()) return now;
    it->second.Fill(now, burst_, perSecond_);
    return PaidAt(it->second, perSecond_, now);
  }
  // When a request of that address that costs is served: at once while the
  // address owes nothing, else once it and all peers together have paid, so
  // that other addresses' debts never hold an address that owes nothing.
  Clock::time_point HeldUntil(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto it = addresses_.find(address);
    if (it == addresses_.end()) return now;
    it->second.Fill(now, burst_, perSecond_);
    if (it->second.tokens >= 0) return now;
    all_.Fill(now, kAllPeers * burst_, kAllPeers * perSecond_);
    return std::max(PaidAt(it->second, perSecond_, now), PaidAt(all_, kAllPeers * perSecond_, now));
  }
  // When the peers together have paid what they owe.
  Clock::time_point AllPaidAt(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    all_.Fill(now, kAllPeers * burst_, kAllPeers * perSecond_);
    return PaidAt(all_, kAllPeers * perSecond_, now);
  }

private:
  using SBucket = STokenBucket;
  // An hour at most, so that no rate makes the time overflow.
  static Clock::time_point PaidAt(const SBucket& b, double perSecond, Clock::time_point now) {
    if (b.tokens >= 0 || perSecond <= 0) return now;
    return now + std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double>(std::min(-b.tokens / perSecond, 3600.0)));
  }
  void Prune(Clock::time_point now) {
    for (auto it = addresses_.begin(); it != addresses_.end();) {
      it->second.Fill(now, burst_, perSecond_);
      if (it->second.tokens >= burst_)
        it = addresses_.erase(it);
      else
        ++it;
    }
    pruneAt_ = std::max(kKeysKept, 2 * addresses_.size());
  }

  mutable std::mutex mutex_;  // all below
  const double burst_;
  double perSecond_;
  std::unordered_map<std::string, SBucket> addresses_;
  SBucket all_{kAllPeers * burst_, Clock::now()};
  std::size_t pruneAt_ = kKeysKept;
};
