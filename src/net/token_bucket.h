#pragma once
// An allowance that fills at a rate up to a full amount: what the log
// allowances and the peers' cost rations are kept in.
#include <algorithm>
#include <chrono>

struct STokenBucket {
  using Clock = std::chrono::steady_clock;
  STokenBucket(double full, Clock::time_point now) : tokens(full), filled(now) {}
  void Fill(Clock::time_point now, double full, double perSecond) {
    if (now <= filled) return;
    tokens =
        std::min(full, tokens + std::chrono::duration<double>(now - filled).count() * perSecond);
    filled = now;
  }
  double tokens;
  Clock::time_point filled;
};
