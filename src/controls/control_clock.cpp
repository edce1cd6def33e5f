/*
 * Supplies the controls with time from the steady clock and with timers built on QTimer; System
 * hands out one shared clock, and each timer it makes owns its callback.
 */
#include "controls/control_clock.h"

#include <QTimer>

#include <chrono>

namespace {

class SQtControlTimer final : public SControlTimer {
public:
  explicit SQtControlTimer(std::function<void()> onTimeout) {
    timer_.setTimerType(Qt::PreciseTimer);
    // The callback lives in the connection, which ends with timer_, so it cannot run once this
    // object is destroyed.
    QObject::connect(&timer_, &QTimer::timeout, [cb = std::move(onTimeout)] { cb(); });
  }
  void Start(int ms) override { timer_.start(ms); }
  void Stop() override { timer_.stop(); }
  bool IsActive() const override { return timer_.isActive(); }

private:
  QTimer timer_;
};

class SSystemControlClock final : public SControlClock {
public:
  std::int64_t NowMs() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  std::unique_ptr<SControlTimer> NewTimer(std::function<void()> onTimeout) override {
    return std::make_unique<SQtControlTimer>(std::move(onTimeout));
  }
};

}  // namespace

SControlClock& SControlClock::System() {
  static SSystemControlClock clock;
  return clock;
}
