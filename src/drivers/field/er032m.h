#pragma once
// "ER032M": the Bruker ER032M Hall field controller. The controller holds a
// centre field and a sweep width (sent in gauss); a field is reached by
// moving the centre with no sweep width ("Central Field") or by placing the
// sweep address inside the sweep range ("Address (min-max)").
//
// A property shows what the controller holds: a field, centre or width the
// controller cannot take (outside 50..23000 G, outside the sweep window) is
// refused with a message and the command fails; the zero-order correction
// is added to the centre that is sent, never to the centre that is kept.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/config_key_table.h"
#include "framework/text_instrument.h"

class SER032M : public STextDevice {
public:
  enum : int32_t { kField = 0, kCenterField = 1, kSweep = 2, kTime = 3, kAlgorithm = 4 };
  enum : uint32_t { kAlgorithmAddress = 0, kAlgorithmCentralField = 1 };
  enum : uint8_t { kUnitT = 0, kUnitG = 1 };
  // The controller's field window, in G.
  static constexpr double kLowestField = 50.0;
  static constexpr double kHighestField = 23000.0;
  static constexpr int32_t kAddressMiddle = 2048;
  static constexpr int32_t kAddressSteps = 4095;
  static constexpr int32_t kStatusBusy = 0x01;
  static constexpr int kStatusPolls = 4000;
  static constexpr std::chrono::milliseconds kPollInterval{10};

  SER032M(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SER032M() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void QueueSetValue(int32_t index, double value, uint8_t request, SCounterEvent* counter,
                     int32_t action) override;
  void PrepareSweep(int32_t index, int32_t count, const double* values, SCounterEvent* counter,
                    int32_t flag) override;
  // A set the controller refused or did not take fails (throws).
  void DoCommand(SInputCommand& command, bool discard) override;

  // Centre and width in the unit; false (logged) when refused, not written
  // or not settled. force sends both even when the properties hold them.
  bool SetupField(double centre, double sweep, bool force = false);
  bool SetFieldValue(double field);
  bool SetAddress(int32_t address);
  bool SetSweepTime(double seconds);
  // -1 without a session, a reply or one that is a status (a device failure).
  int32_t ReadStatus();
  void InitController();
  double ApplyCorrection(double field, bool add) const;

  // The status bits of a reply ("LE" and hexadecimal digits); 0 when it is not one.
  static int32_t ParseStatus(std::string_view reply);
  // The address of a field in the sweep window, held within 0..4095.
  static int32_t AddressOf(double field, double centre, double sweep, bool& clamped);

  uint8_t GetUnit() const { return unit_; }
  // A seam for tests: how often and how fast the busy status is polled.
  void SetStatusPolling(int polls, std::chrono::milliseconds interval);
  // A seam for tests: the pause after remote mode is asked for.
  void SetRemoteModeWait(std::chrono::milliseconds wait) { remoteModeWait_ = wait; }

protected:
  // Remote mode and the centre and width shown sent, at every opening. A
  // reopened controller that did not take them is not usable; the stored
  // properties are loaded after a first opening either way.
  bool Opened(bool again) override;

private:
  static std::span<const SConfigKeyRow<SER032M>> KeyRows();
  // Gauss per unit.
  double Scale() const { return unit_ == kUnitT ? 10000.0 : 1.0; }
  bool InWindow(double centre, double sweep) const;
  bool WaitWhileBusy();

  uint8_t unit_ = kUnitG;
  // Set by the keys on the configuration thread, read by the device thread.
  std::atomic<double> corrections_[2] = {0.0, 0.0};
  // After a large centre step the controller needs this before its status is meaningful.
  std::chrono::milliseconds settleDelay_{10};
  std::atomic<int> polls_{kStatusPolls};
  std::atomic<int64_t> pollMs_{kPollInterval.count()};
  // The controller takes this long to enter remote mode; it gives no reply to wait on.
  std::chrono::milliseconds remoteModeWait_{1000};
};
