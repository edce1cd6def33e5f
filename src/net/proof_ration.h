#pragma once
// How often peers may try the access password: each address a burst and
// then a rate, and all addresses together a budget of their own, so that
// many addresses gain no more tries than a few. A try is counted when its
// challenge is given (a challenge never answered counts as a wrong proof),
// and a right proof gives it back. What others spent never holds an address
// longer than kMostHeldByOthers: once it has been held that long it is given
// a challenge beyond the shared budget, so the lab's operator gets in within
// that time whatever strangers do, and strangers gain at most one try an
// address in that time beyond the budget. Held means waiting all along: an
// address that does not ask again within kHeldGrace of the time it was told
// starts its wait afresh, so a burst minutes later finds only the budget.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "net/token_bucket.h"

class SProofRation {
public:
  using Clock = std::chrono::steady_clock;
  // Values of ours: an address three tries at once, then one each 10 s; all
  // addresses together 20 at once, then one each 3 s; held for others at
  // most 5 minutes.
  static constexpr double kAddressBurst = 2;  // owed only after the third
  static constexpr double kAddressPerSecond = 0.1;
  static constexpr double kAllBurst = 20;
  static constexpr double kAllPerSecond = 1.0 / 3;
  static constexpr std::chrono::minutes kMostHeldByOthers{5};
  static constexpr std::chrono::seconds kHeldGrace{60};
  // Addresses kept before those that owe nothing and wait for nothing are
  // forgotten.
  static constexpr std::size_t kKeysKept = 1024;

  enum class EWhy { kNone, kAddress, kAll };
  struct SAnswer {
    Clock::time_point until;  // now: a challenge may be given (it was counted)
    EWhy why = EWhy::kNone;
  };

  // Counts a try of address when one may be made now; else answers until
  // when it is held and whose tries hold it.
  SAnswer Try(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (addresses_.size() >= pruneAt_) Prune(now);
    SAddress& mine = addresses_.try_emplace(address, now).first->second;
    mine.bucket.Fill(now, kAddressBurst, kAddressPerSecond);
    all_.Fill(now, kAllBurst, kAllPerSecond);
    if (!mine.Waiting(now)) mine.heldSince = {};
    // Its own tries: as long as they take, never cut short.
    if (mine.bucket.tokens < 0)
      return mine.Tell({now + Seconds(-mine.bucket.tokens / kAddressPerSecond), EWhy::kAddress});
    if (all_.tokens < 1) {
      if (mine.heldSince == Clock::time_point{}) mine.heldSince = now;
      const auto most = mine.heldSince + kMostHeldByOthers;
      if (now < most)
        return mine.Tell(
            {std::min(most, now + Seconds((1 - all_.tokens) / kAllPerSecond)), EWhy::kAll});
      // Held long enough for what others did: this try is beyond the budget.
    } else {
      all_.tokens -= 1;
    }
    mine.heldSince = {};
    mine.bucket.tokens -= 1;
    return {now, EWhy::kNone};
  }
  // A right proof: its try is given back to its address and to all.
  void GiveBack(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    all_.Fill(now, kAllBurst, kAllPerSecond);
    all_.tokens = std::min(kAllBurst, all_.tokens + 1);
    if (const auto it = addresses_.find(address); it != addresses_.end()) {
      it->second.bucket.Fill(now, kAddressBurst, kAddressPerSecond);
      it->second.bucket.tokens = std::min(kAddressBurst, it->second.bucket.tokens + 1);
    }
  }
  // A proof nobody asked a challenge for: nothing is checked, but the
  // address pays for it as for a try.
  void ChargeAddress(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (addresses_.size() >= pruneAt_) Prune(now);
    SAddress& mine = addresses_.try_emplace(address, now).first->second;
    mine.bucket.Fill(now, kAddressBurst, kAddressPerSecond);
    mine.bucket.tokens -= 1;
  }

private:
  struct SAddress {
    explicit SAddress(Clock::time_point now) : bucket(kAddressBurst, now) {}
    STokenBucket bucket;
    // Since when the shared budget has held it (none: it is not held).
    Clock::time_point heldSince{};
    // Until when it was last told to wait.
    Clock::time_point toldUntil{};
    // Whether a hold of the shared budget still runs: it asked again in time.
    bool Waiting(Clock::time_point now) const {
      return heldSince != Clock::time_point{} && now <= toldUntil + kHeldGrace;
    }
    SAnswer Tell(SAnswer answer) {
      toldUntil = answer.until;
      return answer;
    }
  };
  static Clock::duration Seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::min(s, 3600.0)));
  }
  void Prune(Clock::time_point now) {
    for (auto it = addresses_.begin(); it != addresses_.end();) {
      SAddress& a = it->second;
      a.bucket.Fill(now, kAddressBurst, kAddressPerSecond);
      if (a.bucket.tokens >= kAddressBurst && !a.Waiting(now))
        it = addresses_.erase(it);
      else
        ++it;
    }
    pruneAt_ = std::max(kKeysKept, 2 * addresses_.size());
  }

  std::mutex mutex_;  // all below
  std::unordered_map<std::string, SAddress> addresses_;
  STokenBucket all_{kAllBurst, Clock::now()};
  std::size_t pruneAt_ = kKeysKept;
};
