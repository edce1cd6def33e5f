#pragma once
// The clock and the timers of the controls (press-and-repeat, deferred value
// updates). They go through this seam so that a test can run them in virtual
// time instead of sleeping; the program always uses SControlClock::System().
#include <cstdint>
#include <functional>
#include <memory>

class SControlTimer {
public:
  virtual ~SControlTimer() = default;
  // Fires every `ms` from now on until Stop; a running timer starts counting again.
  virtual void Start(int ms) = 0;
  virtual void Stop() = 0;
  virtual bool IsActive() const = 0;
};

class SControlClock {
public:
  virtual ~SControlClock() = default;
  virtual std::int64_t NowMs() const = 0;
  // The callback runs in the GUI thread, never after the timer is destroyed.
  virtual std::unique_ptr<SControlTimer> NewTimer(std::function<void()> onTimeout) = 0;

  // The steady clock and Qt timers.
  static SControlClock& System();
};
