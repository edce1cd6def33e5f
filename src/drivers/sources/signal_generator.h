#pragma once
// The common base of the RF and microwave signal generators: a fixed
// property model (carrier frequency, power, RF output, frequency mode, sweep
// span and a driver-defined set of modulation channels), the "Interface"
// and "Modulation" keys, the text session every generator talks through,
// and one dispatcher that turns a set or get command into one call of a
// per-property operation. A driver builds its channel table, sets ranges in
// InitProperty and writes its instrument's commands.
//
// Every generator talks through one text link. A property shows what the
// instrument took: when a command of a set operation fails (the link logs it
// and keeps it for the run loop), the dispatcher keeps the old value. A
// read-back that fails returns kNoReading, and nothing is streamed for that
// point. Opening is data: the identity asked, the commands sent, then the
// driver's read-backs; the same opening brings a lost instrument back.
//
// Set and get operations run on the device thread; opening, closing and key
// definition on the thread that loads or edits the configuration.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/config_key_table.h"
#include "framework/device.h"
#include "framework/property_rows.h"
#include "framework/text_instrument.h"

// The clock of a generator's settling waits. The system one waits for real;
// a test installs one that runs in virtual time.
class SSettleClock {
public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~SSettleClock() = default;
  virtual TimePoint Now() = 0;
  // Waits on wake (lock held) for at most time; may return early.
  virtual void WaitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                       std::chrono::nanoseconds time) = 0;
  static SSettleClock& System();
};

// Read-back replies, shared by the drivers and the fuzz target.
// A plain number (no unit, no prefix); none when the reply is not one.
std::optional<double> ParseNumberReply(std::string_view reply);
// ":FREQ:MODE?": "FIX" 0, "SWE" 1, "LIST" 2, anything else 0 (the whole reply compared).
uint8_t ParseFrequencyModeReply(std::string_view reply);
// A number above 0.5 is on; anything else, unreadable replies included, is off.
bool ParseOutputReply(std::string_view reply);
// Text that reads back as exactly value: "%g" where that is exact ("2e+09"),
// else the shortest round-trip text ("2123456789").
std::string FormatRoundTrip(double value);

class SSignalGenerator : public STextDevice {
public:
  // Property kinds (the driver word kept for every base property).
  enum : int32_t {
    kKindFrequency = 0,
    kKindPower = 1,
    kKindOutput = 2,
    kKindFreqMode = 3,
    kKindSweepSpan = 4,
    kKindModulation = 6,
    kKindModDepth = 7,
    kKindModFrequency = 8,
    kKindPulseLength = 9,
    kKindCoupling = 10,
    kKindCoupling2 = 11,
    kKindSource = 12,
    kKindExtra = 0x10000,
  };
  // Channel flag word.
  static constexpr int32_t kModAM = 0x1;
  static constexpr int32_t kModFM = 0x2;
  static constexpr int32_t kModPhM = 0x4;
  static constexpr int32_t kModPulse = 0x8;
  static constexpr int32_t kModFrequency = 0x10;
  static constexpr int32_t kModPulseLength = 0x20;
  static constexpr int32_t kModCoupling = 0x40;
  static constexpr int32_t kModCoupling2 = 0x80;
  static constexpr int32_t kModSource = 0x100;
  static constexpr int32_t kModNoProperty = 0x100000;
  // Frequency modes (list indexes of "FreqMode").
  enum : uint8_t { kModeFixed = 0, kModeSweep = 1, kModeList = 2 };
  static constexpr int32_t kMaxGenerators = 8;
  // What a read-back returns when the reply does not parse.
  static constexpr double kNoReading = std::numeric_limits<double>::quiet_NaN();

  // One row of a driver's channel table.
  struct SChannelSpec {
    const char* Name;
    int32_t Flags;
  };
  // The value of an on/off row: on above one half.
  static double OnOff(double value) { return value > 0.5 ? 1.0 : 0.0; }
  struct SSGModChannel {
    std::string Name;
    int32_t Flags = 0;
    bool Enabled = true;
  };

  // Reads "Interface" (default "NIVISA") and "Modulation" (default empty).
  SSignalGenerator(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SSignalGenerator() override;

  // "Interface" and "Modulation"; none for any other name.
  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void DoCommand(SInputCommand& command, bool discard) override;
  // A frequency or a power is read at a point only with a query for it.
  std::string ReadRefusal(int32_t index) const override;
  // Also ends a settling wait.
  void MarkDeleting() override;
  // The opening, then, for a generator that did not take it (refused as
  // another model, silent, no session), every property not known: nothing
  // was read from it or set in it.
  void LoadSettings(SIniFileEx* ini) override;

  // Rebuilds the property list: the general properties of each generator,
  // then the properties of every enabled channel.
  virtual void BuildProperties(int32_t generators, std::span<const SChannelSpec> channels);
  // Keeps kind and channel; overrides call it first, then set ranges.
  virtual void InitProperty(SDeviceProp* prop, int32_t kind, int32_t channel);
  // Each returns what the instrument took, which the property shows
  // afterwards; none when it did not take a command (the link reported
  // why), and the property keeps its value.
  virtual std::optional<double> SetFrequency(int32_t channel, double hz);
  virtual void SetSweepRange(int32_t channel, double start, double stop, double step);
  virtual std::optional<double> SetPower(int32_t channel, double dbm);
  virtual std::optional<bool> SetOutput(int32_t channel, bool on);
  virtual std::optional<uint8_t> SetFrequencyMode(int32_t channel, uint8_t mode);
  virtual std::optional<double> SetSweepSpan(int32_t channel, double hz);
  virtual std::optional<bool> SetModulation(int32_t channel, bool on);
  virtual std::optional<double> SetModulationDepth(int32_t channel, double depth);
  virtual std::optional<double> SetPulseLength(int32_t channel, double seconds);
  virtual std::optional<double> SetModulationFrequency(int32_t channel, double hz);
  virtual std::optional<uint8_t> SetModulationCoupling(int32_t channel, uint8_t index);
  virtual std::optional<uint8_t> SetModulationCoupling2(int32_t channel, uint8_t index);
  virtual std::optional<int32_t> SetModulationSource(int32_t channel, int32_t index);
  virtual std::optional<double> SetExtraProperty(int32_t extra, double value);
  // kNoReading when the instrument's reply does not parse, or when the
  // generator has no query for it (HasReadBack).
  virtual double ReadFrequency(int32_t channel);
  virtual double ReadPower(int32_t channel);
  // Whether ReadFrequency or ReadPower asks the instrument (kind).
  virtual bool HasReadBack(int32_t kind) const;
  virtual bool ReadOutput(int32_t channel);

  // Kind of a property and its channel word (appended to channels; the
  // extra index for a property past the base ones, kind kKindExtra).
  int32_t GetPropertyKind(int32_t index, std::vector<int32_t>& channels) const;
  // Base properties of that kind, in index order.
  void ListPropertiesOfKind(int32_t kind, std::vector<int32_t>& indexes) const;
  // The first base property of that kind and channel; none when absent.
  SDeviceProp* FindChannelProperty(int32_t kind, int32_t channel) const;
  static void WriteModulationPrefix(std::string& out, int32_t flags);

  int32_t GetBasePropertyCount() const { return baseCount_; }
  const std::vector<SSGModChannel>& GetModChannels() const { return channels_; }
  const std::vector<int32_t>& GetModulationInputs() const { return inputs_; }
  // Test hook: the clock of the settling waits (the system clock by default).
  void SetSettleClock(SSettleClock* clock) { clock_ = clock ? clock : &SSettleClock::System(); }

protected:
  // The opening's commands, identity and closing (the session stays on
  // the "Interface" type); an instrument that does not take the opening
  // stays in communication error, and one that does is read back.
  void SetOpening(const SOpening& opening);
  // A sweep span from 0 to the width of the channel's frequency range.
  void ApplySpanRange(SDeviceProp& span, int32_t channel);
  // The base properties set by one command each: a row names the kind and
  // the channels it serves, with its command, range and text of the value.
  // A set of a property with a row goes through the one row handler; one
  // without stays with the driver's operation.
  void SetCommandRows(std::span<const SPropertyRow> rows) { rows_ = rows; }
  // The opening sent, then ReadBackSettings; then what the user chose goes
  // back where it differs, a choice hidden by a refusal included.
  bool Opened(bool again) override;
  // Every property not known: the instrument that answered is another model.
  void RefusedAsOtherModel() override;
  // After the identity: the instrument's settings read into the properties
  // (frequency and power by default).
  virtual void ReadBackSettings();
  // The value of the first base property of that kind set, unless it is NaN.
  void StoreReading(int32_t kind, double value);
  // The reply read as a number; kNoReading when the query failed.
  double QueryNumber(std::string_view command);
  // Waits the time unless a terminate request arrives (or the command is
  // discarded); false when cut short.
  bool SettleWait(std::chrono::nanoseconds time);
  // The value the property of that kind and channel holds; fallback without one.
  double HeldValue(int32_t kind, int32_t channel, double fallback) const;

private:
  struct SPropWords {
    int32_t Kind = -1;
    int32_t Channel = 0;
  };
  static std::span<const SConfigKeyRow<SSignalGenerator>> KeyRows();
  void SetInterfaceKey() { SetInterfaceType(interfaceKey_); }
  // Reads the modulation inputs; the list as shown.
  std::string ReadModulationKey(const std::string& value);
  SDeviceProp* AddGeneratorProperty(const std::string& name, std::string_view unit,
                                    std::span<const char* const> items, int32_t kind,
                                    int32_t channel);
  void RunSet(SDeviceProp& prop, int32_t kind, int32_t channel, double value);
  void RunGet(int32_t index, int32_t kind, int32_t channel);
  // Reads every property a run reads as a signal (readActive).
  void ReadSignals();
  // Every property shown as not known; the values the user chose are kept
  // for the opening that brings the instrument back.
  void ForgetValues();
  std::vector<std::pair<int32_t, double>> TakeKeptChoices();

  int32_t baseCount_ = 0;
  std::vector<SSGModChannel> channels_;
  std::vector<int32_t> inputs_;
  std::string interfaceKey_ = "NIVISA";
  std::vector<SPropWords> words_;  // by property index, for the base properties
  std::span<const SPropertyRow> rows_;
  bool discard_ = false;
  SSettleClock* clock_ = &SSettleClock::System();
  std::mutex keptMutex_;  // guards keptChoices_
  // By property index: chosen values no property shows since a refusal.
  std::vector<std::pair<int32_t, double>> keptChoices_;
  std::mutex waitMutex_;  // guards nothing but the settling wait's wake-up
  std::condition_variable waitWake_;
};
