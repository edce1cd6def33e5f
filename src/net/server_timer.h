#pragma once
// The server's periodic tick, injected so that the server runs headless (a
// steady-clock thread), under a user interface (a timer of its own kind) or
// in a test (ticked by hand).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

class SServerTimer {
public:
  using Handler = std::function<void()>;
  virtual ~SServerTimer() = default;
  // Starts ticking with the period; the handler runs once per period.
  virtual void Start(Handler handler, std::chrono::milliseconds period) = 0;
  virtual void SetPeriod(std::chrono::milliseconds period) = 0;
  // No tick runs after Stop returns.
  virtual void Stop() = 0;
};

// Ticks on a thread of its own, paced by the steady clock.
class SSteadyTimer : public SServerTimer {
public:
  SSteadyTimer() = default;
  ~SSteadyTimer() override { Stop(); }
  void Start(Handler handler, std::chrono::milliseconds period) override;
  void SetPeriod(std::chrono::milliseconds period) override;
  void Stop() override;

private:
  void Run(std::stop_token stop);

  std::mutex mutex_;  // period_, handler_
  std::condition_variable_any wake_;
  std::chrono::milliseconds period_{500};
  Handler handler_;
  std::jthread thread_;
};

// Ticks only when told to: for tests.
class SManualTimer : public SServerTimer {
public:
  void Start(Handler handler, std::chrono::milliseconds period) override;
  void SetPeriod(std::chrono::milliseconds period) override;
  void Stop() override;
  // Runs the handler once when started; false when stopped.
  bool Tick();
  std::chrono::milliseconds Period() const;

private:
  mutable std::mutex mutex_;  // handler_, period_; held through a tick
  Handler handler_;
  std::chrono::milliseconds period_{0};
};
