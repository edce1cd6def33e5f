#pragma once
// A device for tests of the device base and the device threads: it records
// every command it executes and can be told to ask for a command again, to
// throw, or to hold a command until it is released.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "framework/device.h"

class STestDevice : public SDevice {
public:
  struct Call {
    SInputCommand Command;
    bool Discard;
  };

  explicit STestDevice(std::string name = "Dev", SDeviceInterface* registry = nullptr,
                       int8_t state = kStateIdle)
      : SDevice(name, nullptr, registry) {
    SetState(state);
  }

  // Runs for every command before it is recorded; may clear Done or throw.
  std::function<void(SInputCommand&, bool discard)> OnCommand;

  void DoCommand(SInputCommand& command, bool discard) override {
    if (OnCommand) OnCommand(command, discard);
    std::lock_guard lock(mutex_);
    calls_.push_back({command, discard});
    changed_.notify_all();
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t CallCount() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  // Waits until at least n commands were executed; false after a minute.
  bool WaitForCalls(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return calls_.size() >= n; });
  }

  using SDeviceImage::SetDescription;
  using SDeviceImage::SetVersion;

private:
  mutable std::mutex mutex_;  // guards calls_; commands run on device threads
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

// A gate a command can be held at until the test opens it.
class STestGate {
public:
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Waits until a command stands at the gate.
  bool WaitEntered() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_; });
  }

private:
  std::mutex mutex_;  // guards both flags
  std::condition_variable cv_;
  bool open_ = false;
  bool entered_ = false;
};
