#pragma once
// "SR830": a Stanford Research Systems SR830 or SR844 lock-in amplifier on a
// GPIB text session. Sensitivity, time constant and phase are settable; up
// to four outputs (X, Y, R, theta) are point detectors, read once per point
// with one "outp?" or "snap?" query so that the values belong to one instant.
#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/config_key_table.h"
#include "framework/text_instrument.h"

class SSR830 : public STextDevice {
public:
  static constexpr int32_t kModelSR830 = 0;
  static constexpr int32_t kModelSR844 = 1;
  static constexpr int32_t kChannelKeys = 4;
  static constexpr int32_t kFirstChannel = 3;  // property index of Channel0's output
  // Output codes.
  static constexpr int32_t kOutputNone = -1;
  static constexpr int32_t kOutputX = 1;
  static constexpr int32_t kOutputY = 2;
  static constexpr int32_t kOutputR = 3;
  static constexpr int32_t kOutputTheta = 4;

  SSR830(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SSR830() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void DoCommand(SInputCommand& command, bool discard) override;

  // The instrument's parameter number of an output: theta is 5 on the SR844
  // (4 is R in dBm there).
  static constexpr int32_t kSR844Theta = 5;
  static constexpr int32_t InstrumentCode(int32_t model, int32_t output) {
    return model == kModelSR844 && output == kOutputTheta ? kSR844Theta : output;
  }
  int32_t GetModel() const { return model_.load(); }

protected:
  // A reopen sends the settings that were chosen (set or loaded) again;
  // the others are the lock-in's own. An instrument whose identity query
  // fails stays in communication error, its stored settings kept for the
  // reopen. At the first opening (at the load or at the reopen that
  // completes it) the lock-in is driven with the lists of the model its
  // identity names, whatever the "Model" key says (said with a notice, the
  // key following), and the stored lines are taken against them before any
  // is sent.
  bool Opened(bool again) override;

private:
  static const SConfigKeyRow<SSR830> kKeys[];
  static std::span<const SConfigKeyRow<SSR830>> KeyRows();
  // The description follows the "Model" key, then the identity.
  void DescribeModel();
  // The lists of model in the settable properties, when they hold
  // another's; the lines kept for a reopen are taken again against them.
  void DriveAs(int32_t model);
  // A "Channel<n>" key: the output it names, as shown.
  std::string ReadChannel(std::size_t n, const std::string& value);
  template <std::size_t N>
  std::string ReadChannelKey(const std::string& value) {
    return ReadChannel(N, value);
  }
  // Sensitivity, time constant or phase (index 0 to 2) through its row.
  void SetSetting(int32_t index, double value);
  // Queries one channel property, or every bound one, and delivers what the
  // reply carries.
  static constexpr int32_t kEveryBoundChannel = -1;
  void ReadChannels(int32_t only);

  // One "snap?" carries two to six parameters.
  static constexpr std::size_t kMostQueried = 6;
  std::string query_;  // the point's query, for the instrument codes in queried_
  std::array<int32_t, kMostQueried> queried_{};
  std::size_t queriedCount_ = 0;
  // Set by the constructor, then by the first opening's identity; read on
  // the device thread.
  std::atomic<int32_t> model_{kModelSR844};
  uint8_t modelKey_ = kModelSR844;  // what the "Model" key says now
  // Read on the device thread while a key may be redefined.
  std::array<std::atomic<int32_t>, kChannelKeys> outputs_{};
};
