#pragma once
// A control clock in virtual time: Advance moves it on and fires every timer
// that falls due on the way, in order, at its own due time.
#include "controls/control_clock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class SManualClock final : public SControlClock {
public:
  std::int64_t NowMs() const override { return now_; }

  std::unique_ptr<SControlTimer> NewTimer(std::function<void()> onTimeout) override {
    auto timer = std::make_unique<Timer>(*this, std::move(onTimeout));
    timers_.push_back(timer.get());
    return timer;
  }

  void Advance(std::int64_t ms) {
    const std::int64_t end = now_ + ms;
    for (;;) {
      Timer* next = nullptr;
      for (Timer* t : timers_)
        if (t->active_ && t->due_ <= end && (!next || t->due_ < next->due_)) next = t;
      if (!next) break;
      now_ = next->due_;
      next->due_ += next->interval_;
      auto callback = next->onTimeout_;  // the call may restart, stop or destroy the timer
      callback();
    }
    now_ = end;
  }

private:
  class Timer final : public SControlTimer {
  public:
    Timer(SManualClock& clock, std::function<void()> cb) : clock_(clock), onTimeout_(std::move(cb)) {}
    ~Timer() override { std::erase(clock_.timers_, this); }
    void Start(int ms) override {
      interval_ = ms > 0 ? ms : 1;
      due_ = clock_.now_ + interval_;
      active_ = true;
    }
    void Stop() override { active_ = false; }
    bool IsActive() const override { return active_; }

    SManualClock& clock_;
    std::function<void()> onTimeout_;
    std::int64_t interval_ = 1;
    std::int64_t due_ = 0;
    bool active_ = false;
  };

  std::int64_t now_ = 1'000'000;
  std::vector<Timer*> timers_;
};
