#pragma once
// "DENVRSC": a rapid-scan coil driver that sweeps the field in a triangle.
// Scan width, sweep frequency and trigger phase go out as one 6-byte frame
// of three big-endian words on a serial line ("COMMON", 9600 8N1). During a
// run new values wait for the send-program command. A frame equal to the
// last one this device wrote is not sent again; a failed write is not
// remembered, so the next set sends it again, and the property keeps what
// the coil driver holds.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/config_key_table.h"
#include "framework/text_instrument.h"

class SDenverRapidScan : public STextDevice {
public:
  enum : int32_t { kMode = 0, kScanWidth = 1, kFrequency = 2, kTriggerPhase = 3 };
  enum : uint32_t { kModeSweep20 = 0, kModeSweep15 = 1 };
  static constexpr uint16_t kNotSent = 65535;
  static constexpr std::size_t kFrameSize = 6;
  using Words = std::array<uint16_t, 3>;
  using Frame = std::array<uint8_t, kFrameSize>;

  SDenverRapidScan(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SDenverRapidScan() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  // A set that cannot be written fails (throws) and the property keeps its value.
  void DoCommand(SInputCommand& command, bool discard) override;

  // Writes the frame unless forced or equal to the last one written; false
  // (logged) when the write failed.
  bool SendScanParameters(double width, double frequency, double phase, bool force);
  void SetModeRanges(uint32_t mode);

  // The words of the values in a mode; each is round(x) = floor(x + 0.5),
  // held within 0..65535.
  static Words MakeWords(uint32_t mode, double width, double frequency, double phase);
  static Frame MakeFrame(const Words& words);

  Words GetLastWords() const;
  bool IsPending() const { return pending_.load(); }

protected:
  // A line opened again: the next set sends its frame whatever was sent
  // before.
  bool Opened(bool again) override;

private:
  static std::span<const SConfigKeyRow<SDenverRapidScan>> KeyRows();
  // Sends the present values; true when written. On failure (the link
  // reported it) the properties go back to the values last written.
  bool SendPresent();

  std::atomic<bool> pending_{false};
  // DoCommand runs on the device thread and, for a trigger, on the caller's.
  mutable std::mutex sendMutex_;  // guards lastWords_ and lastValues_, and one write at a time
  Words lastWords_{kNotSent, kNotSent, kNotSent};
  std::array<double, 3> lastValues_{};
  bool sentOnce_ = false;
};
