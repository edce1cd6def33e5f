#pragma once
// A field controller that records the operations the base calls, a form
// sink that keeps what devices send to windows, and a watchdog for tests
// that would hang on a deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/data_block.h"
#include "core/ini_file.h"
#include "core/tcpip_serial_block.h"
#include "core/units.h"
#include "drivers/field/field_controller.h"
#include "framework/form_sink.h"

using FieldKeys = std::vector<std::pair<std::string, std::string>>;

// Keys of section "Field" in a configuration held in memory.
inline std::unique_ptr<SIniFileEx> FieldIni(const FieldKeys& keys) {
  auto ini = std::make_unique<SIniFileEx>("");
  for (const auto& [key, value] : keys) ini->WriteString("Field", key, value);
  return ini;
}

// Window commands, packed as a device image's item 21 carries them.
inline void ApplyWindowCommands(SDeviceImage& device, const SItemList& items) {
  SSerialBlock block(SDeviceImage::kItemFormCommands);
  STCPIPSerialBlock::PackItems(block, items);
  device.ApplyFormCommands(block);
}

class RecordingController : public SFieldController {
public:
  RecordingController() : RecordingController(FieldKeys{}) {}
  explicit RecordingController(const FieldKeys& keys)
      : RecordingController(FieldIni(keys).get(), "Field") {}
  RecordingController(SIniFileEx* ini, std::string_view section)
      : SFieldController(section, ini, nullptr) {
    SetState(kStateIdle);
  }
  ~RecordingController() override { StopControlThread(true); }

  void ApplyControlMode(bool remote) override { Note("ApplyControlMode(" + Flag(remote) + ")"); }
  void StopControl() override {
    Note("StopControl");
    if (stopsThread) StopControlThread(true);
  }
  void GoToField(double value, uint8_t unit) override {
    Note("GoToField(" + FormatGeneral(value, 9) + "," + UnitName(unit) + ")");
  }
  void MoveField(bool up) override { Note("MoveField(" + Flag(up) + ")"); }
  void SetSweepRate(double value, uint8_t unit) override {
    Note("SetSweepRate(" + FormatGeneral(value, 9) + "," + UnitName(unit) + ")");
  }
  void SetMonitoring(bool on) override { Note("SetMonitoring(" + Flag(on) + ")"); }
  void SetZeroField() override { Note("SetZeroField"); }
  bool ControlStep() override {
    steps.fetch_add(1);
    return step ? step() : false;
  }
  void OnControlWait(std::chrono::milliseconds interval) override {
    {
      const std::lock_guard lock(mutex_);
      waits_.push_back(interval);
    }
    waited_.notify_all();
  }

  std::vector<std::string> Calls() {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  void ClearCalls() {
    const std::lock_guard lock(mutex_);
    calls_.clear();
  }
  std::vector<std::chrono::milliseconds> Waits() {
    const std::lock_guard lock(mutex_);
    return waits_;
  }
  // Waits until the control thread has begun count waits.
  bool WaitForWaits(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return waited_.wait_for(lock, timeout, [&] { return waits_.size() >= count; });
  }
  // The window commands, packed as a device image's item 21 carries them.
  void Commands(const SItemList& items) {
    SSerialBlock block(kItemFormCommands);
    STCPIPSerialBlock::PackItems(block, items);
    ApplyFormCommands(block);
  }

  // Set before a control thread starts.
  std::function<bool()> step;
  bool stopsThread = false;
  std::atomic<int> steps{0};

  // The protected parts, for tests.
  using SFieldController::LockControl;

private:
  static std::string Flag(bool b) { return b ? "true" : "false"; }
  void Note(std::string call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::mutex mutex_;  // calls_ and waits_: written by the control thread too
  std::condition_variable waited_;
  std::vector<std::string> calls_;
  std::vector<std::chrono::milliseconds> waits_;
};

// Keeps the blocks devices send to windows while it is installed.
class RecordingSink : public SFormSink {
public:
  RecordingSink() : scope_(this) {}
  void SendToWindow(std::unique_ptr<SDataBlock> block) override {
    const std::lock_guard lock(mutex_);
    blocks_.push_back(std::move(block));
  }
  std::size_t Count() {
    const std::lock_guard lock(mutex_);
    return blocks_.size();
  }
  // The items of block n (a copy).
  SItemList Items(std::size_t n) {
    const std::lock_guard lock(mutex_);
    const SDataBlock& b = *blocks_.at(n);
    SItemList items;
    STCPIPSerialBlock::UnpackItems(std::string_view(b.Payload(), b.PayloadLength()), items);
    return items;
  }
  int32_t WindowOf(std::size_t n) {
    const std::lock_guard lock(mutex_);
    return blocks_.at(n)->WindowHandle;
  }
  int32_t ClientOf(std::size_t n) {
    const std::lock_guard lock(mutex_);
    return blocks_.at(n)->TargetClient;
  }
  int CodeOf(std::size_t n) {
    const std::lock_guard lock(mutex_);
    return blocks_.at(n)->Code;
  }

private:
  std::mutex mutex_;  // blocks_: sent from the control thread too
  std::vector<std::unique_ptr<SDataBlock>> blocks_;
  SFormSinkScope scope_;
};

// Ends the program with a message when it is not disarmed in time: a test
// that deadlocks fails instead of hanging the suite.
class Watchdog {
public:
  Watchdog(std::chrono::seconds limit, std::string what) : what_(std::move(what)) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fprintf(stderr, "Watchdog: %s did not end in time.\n", what_.c_str());
        std::abort();
      }
    });
  }
  ~Watchdog() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};
