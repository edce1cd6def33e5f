#pragma once
// "LPT": the eight data lines of a PC parallel port as eight pins ("pin0" ..
// "pin7"), each set off, on, to a timed pulse, or to a handshake (a short
// strobe, then a wait for a status line). Simple triggers and interlocks of
// the spectrometer; always on the "LPTBIN" interface.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "framework/device.h"

class SLPTBinary;

class SLPTdevice : public SDevice {
public:
  enum : int32_t { kPulse = 0, kPolarity = 1, kFirstPin = 2, kPinCount = 8 };
  enum : int32_t { kModeOff = 0, kModeOn = 1, kModePulse = 2, kModeHandshake = 3 };
  enum : int32_t { kPositive = 0, kNegative = 1 };
  // The strobe of a handshake, and how often the status is read after it.
  static constexpr std::chrono::microseconds kStrobe{200};
  static constexpr std::chrono::milliseconds kPollPeriod{1};
  // The end of a timed wait is spun, not slept, for this long.
  static constexpr std::chrono::microseconds kSpin{100};
  static constexpr int32_t kMaxTimeOut = 24 * 3600;

  SLPTdevice(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SLPTdevice() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  // The pins keep their levels and the device its state.
  void ResetToIdle() override {}
  void LoadSettings(SIniFileEx* ini) override;
  void Close() override;
  void DoCommand(SInputCommand& command, bool discard) override;

  SLPTBinary* GetSession() const { return session_; }
  uint32_t GetPinState() const { return pinState_.load(); }
  int32_t GetTimeOutSeconds() const { return timeOut_.load(); }

private:
  void ReleaseSession();
  // The pins as the port shows them: complemented under Negative polarity.
  void Write();
  void SetPin(int32_t pin, double value, SInputCommand& command, bool discard);
  // Polls the status until it rises, the device leaves tune and run, or the
  // time-out passes; false on the time-out.
  bool AwaitHandshake();

  SLPTBinary* session_ = nullptr;  // owned by the LPTBIN module
  std::atomic<uint32_t> pinState_{0};
  std::atomic<int32_t> timeOut_{10};
};
