#pragma once
// The DG535 digital delay/pulse generator ("DG535"), over VISA ("NIVISA").
// Two pulse outputs, "ab" and "cd", take one pulse per sequence each: the
// start becomes the delay of A (C) after T0, the length that of B after A
// (D after C). Only delays that changed are rewritten.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/config_key_table.h"
#include "framework/text_instrument.h"

struct SDG535PropertyRow;

// An "ES" reply: the error-status bits (0..255); none when it is no such number.
std::optional<int32_t> ParseDG535ErrorStatus(std::string_view reply);

class SDG535 : public STextDevice {
public:
  // Instrument channel numbers.
  enum : int32_t { kTriggerInput = 0, kT0 = 1, kA = 2, kB = 3, kAB = 4, kC = 5, kD = 6, kCD = 7 };
  enum : int32_t {
    kTrigger = 0,
    kTriggerRate = 1,
    kBurstCount = 2,
    kBurstPeriod = 3,
    kPropAB = 4,
    kPropCD = 5,
    kPropT_AB = 6,
    kPropT_CD = 7
  };
  enum : int32_t { kSoftware = 0, kInternal = 1, kBurst = 2, kExternal = 3, kBurstAuto = 4 };
  enum : int32_t { kModeTTL = 0, kModeNIM = 1, kModeECL = 2, kModeVAR = 3 };
  // The instrument's trigger set-ups.
  enum SetUpKind : uint8_t {
    kSetUpNone,
    kSetUpSingleShot,
    kSetUpInternal,
    kSetUpBurst,
    kSetUpExternal
  };

  struct SChannel {
    int32_t Impedance = 0;  // 1 high impedance
    int32_t Mode = kModeTTL;
    double Value = 0.0;    // trigger level (input) or VAR amplitude (outputs), V
    int32_t Polarity = 0;  // 1 negative
  };

  SDG535(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SDG535() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void ChangeMode(int8_t state) override;
  void ResetToIdle() override;
  void SelectSequence(int32_t index, bool newProgram) override;
  void SetOutputPolarity(int32_t output, int32_t action, int32_t which) override;
  int32_t AddPulseEdge(int32_t owner, int32_t output, long double time, uint8_t kind) override;
  void SetLoopDimensions(const SAcquisitionSlice& record) override;
  // The begin- and end-of-run sequences send nothing of their own.
  void SendProgram(SCounterEvent* counter, bool send) override;
  void Trigger(SCounterEvent* counter) override;
  void DoCommand(SInputCommand& command, bool discard) override;

  // The "ES" value: 0 no error, -1 when it could not be read.
  int32_t ReadErrorStatus();
  static std::string ErrorStatusText(int32_t bits);

  const SChannel& Channel(int32_t channel) const {
    return channels_[static_cast<std::size_t>(channel)];
  }
  int32_t GetTriggerMode() const { return triggerMode_.load(); }
  long double GetSentTime(int32_t i) const { return sent_[static_cast<std::size_t>(i)]; }
  long double GetBurstPause() const { return burstPause_; }

protected:
  // Cleared and set up; at a reopen the trigger set-up and every delay
  // follow, at loading the greeting.
  bool Opened(bool again) override;

private:
  static std::span<const SConfigKeyRow<SDG535>> KeyRows();
  // The keys' readers: each stores what the text says and returns it as shown.
  std::string ReadExternalKey(const std::string& value);
  std::string ReadOutput(int32_t channel, const std::string& value);
  template <int32_t Channel>
  std::string ReadOutputKey(const std::string& value) {
    return ReadOutput(Channel, value);
  }
  std::string ReadBurstPauseKey(const std::string& value);
  // The properties by code, each with the handler of its commands.
  static std::span<const SDG535PropertyRow> PropertyRows();
  void ChooseTrigger(const SInputCommand& command, const SDG535PropertyRow& row);
  void KeepSetting(const SInputCommand& command, const SDG535PropertyRow& row);
  void ShowTime(const SInputCommand& command, const SDG535PropertyRow& row);
  bool Active() const;
  void Reinitialize();
  // taken; a command the instrument did not take (the link reported it)
  // marks it for a clear and a new set-up at the next mode change.
  bool Taken(bool taken);
  void SetOutput(int32_t channel);
  void SetUp(SetUpKind what);
  void SendTheProgram();

  std::array<SChannel, 8> channels_;
  // Set by property commands on the device thread, read by Trigger on the runner's.
  std::atomic<int32_t> triggerMode_{kSoftware};
  std::array<long double, 4> sent_ = {0, 0, 0, 0};     // A start, B end, C start, D end
  std::array<long double, 4> current_ = {0, 0, 0, 0};  // AB start, AB end, CD start, CD end
  bool resend_ = false;
  long double burstPause_ = 100;  // ms
  std::atomic<bool> burstStarted_{false};
  // Set on the device, runner and configuration threads alike.
  std::atomic<bool> refused_{false};
  bool newProgram_ = false;  // the new-program flag of the latest selection
};
