#pragma once
// The LW420 / LW420B two-channel arbitrary waveform generator ("LW420") as a
// signal source, with SCPI text over VISA ("NIVISA"). Each configured
// channel runs one standard function whose parameters are properties;
// setting one reprograms that channel, a mode change reprograms the trigger
// and every channel. It takes no part in pulse programs.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/text_instrument.h"

// The leading integer of a "SYST:ERR?" reply (0 when there is none), and
// the value of an "*ESR?" reply (none when it is no number).
int32_t ParseLW420ErrorReply(std::string_view reply);
std::optional<int32_t> ParseLW420EventStatus(std::string_view reply);
// The name of the lowest set bit of an event status register value.
const char* LW420EventStatusText(int32_t value);

class SLW420 : public STextDevice {
public:
  enum : uint8_t { kDC = 0, kMultitone, kPulse, kRamp, kSine, kSquare, kTriangle, kNoType };
  enum : uint8_t { kContinuous = 0, kSingle = 1, kBurstMode = 2, kGate = 3 };
  enum : int32_t { kTriggerProperties = 4 };
  // Parameter kinds of a generator; also the middle part of property names.
  enum AWGProperty : uint8_t {
    kTrigDelay = 0,
    kTrigLevel,
    kTrigPolarity,
    kTrigBurstCount,
    kOn,
    kAmplitude,
    kLevel,
    kFrequency,
    kPhase,
    kEdgetime,
    kWidth,
    kInvert,
    kSweepState,
    kSweepLinear,
    kSweepStart,
    kSweepStop,
    kSweepTime,
    kNTones,
    kTonAmplitude,
    kTonFrequency,
    kStartPosition,
    kOffset,
    kBase,
    kDelay,
    kPeriod,
    kNone,
    kAWGPropertyCount
  };
  static constexpr int32_t kMaxTones = 10;
  static constexpr int32_t kMaxRetries = 3;

  struct ErrorCode {
    int32_t Code = 0;
    std::string Text = "No errors.";
  };

  // What the "T Level" property shows before the user sets it, and so what
  // the instrument gets.
  static constexpr double kDefaultTriggerLevel = 1.5;

  struct Trigger {
    uint8_t Mode = kGate;
    int32_t BurstCount = 1;
    double Delay = 0.0;
    double Level = kDefaultTriggerLevel;
    bool PositiveSlope = true;
  };

  struct FGenerator {
    struct MinMax {
      double Min = 0.0;
      double Max = 0.0;
    };
    struct Tone {
      double Amplitude = 0.0;
      double Frequency = 0.0;
    };

    explicit FGenerator(uint8_t type);
    // The generator's value of a kind; none for kinds it does not keep.
    std::optional<double> Get(AWGProperty kind) const;
    // False for kinds that can not be set.
    bool Set(AWGProperty kind, double value);

    uint8_t Type = kNoType;
    int32_t KindCount = 0;
    std::vector<AWGProperty> Kinds;
    std::vector<MinMax> Limits;
    bool On = false;
    double Amplitude = 0.0;
    double Level = 0.0;      // also the offset and the base level
    double Frequency = 0.0;  // also the period
    double Phase = 0.0;      // also the start position and the delay
    double EdgeTime = 0.0;
    double Width = 0.0;
    bool Invert = false;
    bool SweepOn = false;
    bool SweepLinear = true;
    double SweepStart = 1e7;
    double SweepStop = 1e7;
    double SweepTime = 1e-6;
    int32_t Tones = 0;
    std::array<Tone, kMaxTones> ToneList = {};
  };

  SLW420(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SLW420() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void ChangeMode(int8_t state) override;
  // Without a session the device is in error, as with a closed one.
  void LoadSettings(SIniFileEx* ini) override;
  void DoCommand(SInputCommand& command, bool discard) override;

  void ProgramTrigger();
  void ProgramChannel(int32_t n, const FGenerator& generator, int32_t depth);

  const FGenerator* Generator(int32_t n) const {
    return generators_[static_cast<std::size_t>(n - 1)].get();
  }
  const Trigger* GetTrigger() const { return trigger_.get(); }
  bool StateControl() const { return stateControl_; }
  int32_t GetCommandStatus() const { return commandStatus_; }
  // The channels served: those whose generator is not "None".
  std::vector<int32_t> ServedChannels() const;

  static const char* KindName(AWGProperty kind);
  static const char* TypeName(uint8_t type);

protected:
  // After the identity it takes and the status set-up: idle. Another
  // model, or no answer, is refused by the opening (communication error,
  // asked again at the next run start), whatever channels it serves.
  bool Opened(bool again) override;

private:
  struct SChannelProperty {
    int32_t Channel;
    std::size_t Kind;  // position in the generator's kind list
  };

  void SetChannelState(int32_t n, bool on);
  void SetOutputFilter(int32_t n, int32_t index);
  void SetOutputNoise(int32_t n, bool on);
  void SetOutputState(int32_t n, bool on);
  void ClearStatus();
  void ResetErrors();
  int32_t QueryError();
  void CheckEventStatus();
  // False when the instrument reported an error: the channel is switched off.
  bool CheckError(int32_t n);
  void RebuildChannelProperties();
  void DoChannelCommand(SInputCommand& command);

  int32_t commandStatus_ = 0;
  ErrorCode lastError_;
  bool stateControl_ = false;
  std::array<std::unique_ptr<FGenerator>, 2> generators_;
  std::unique_ptr<Trigger> trigger_ = std::make_unique<Trigger>();
  std::vector<SChannelProperty> channelProperties_;  // of properties 4 and up
};
