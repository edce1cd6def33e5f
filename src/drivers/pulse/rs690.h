#pragma once
// The RS-690 word generator with High Speed Memory cards ("RS690"), over
// VISA ("NIVISA"). Each card gives four connectors of 16 pins; a field maps
// connector pins to the bits of a connector value. Pulse programs become
// tables of words (rs690_sequence.h) played in time-simulation mode.
//
// The instrument command that loads a table's contents is not known here:
// a program whose tables hold words is refused when it is to be sent.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/pulse/rs690_sequence.h"
#include "framework/text_instrument.h"

// An "RCS" reply: the error code and, for codes 1 to 127, the offending
// parameter's number, command and value.
struct SRS690ErrorStatus {
  bool Valid = false;  // a code was read
  int32_t Code = 0;
  bool Complete = false;  // the three values after a code 1..127 were read
  int32_t Parameter = 0;
  std::string Command;
  std::string Value;
};
SRS690ErrorStatus ParseRS690ErrorStatus(std::string_view reply);

// An "RSR" reply: cards found and the lines to log (level 1).
struct SRS690SelfTest {
  int32_t Cards = 0;
  std::vector<std::string> Messages;
};
SRS690SelfTest ParseRS690SelfTest(std::string_view reply);

// An "RPT" reply ("<letter> <type>"): none when not even the letter is
// there; a type that can not be read or is out of range is "Unknown pod".
std::optional<uint8_t> ParseRS690PodType(std::string_view reply);

class SRS690 : public STextDevice {
public:
  using SEvent = SRS690Event;
  using STable = SRS690Table;
  using STableList = SRS690TableList;
  using SMiddleLoop = SRS690MiddleLoop;
  using SSequence = SRS690Sequence;

  static constexpr int32_t kConnectors = 8;
  static constexpr int32_t kPinsPerConnector = 16;
  static constexpr uint8_t kUnmapped = 255;
  enum : int32_t { kResolution = 0, kFrontPanel = 1, kCycles = 2 };
  enum : uint8_t { kTriggerSoft = 0, kTriggerContinuous = 1, kTriggerExternal = 2 };
  enum : uint8_t { kPodVarV = 4, kPodUnknown = 5 };
  enum : uint8_t { kGnd = 0, kNeg2V = 1, kOpen = 2 };

  struct SConnector {
    uint8_t PodType = 0;
    uint8_t Termination = kGnd;
    double Low = 0.0;
    double High = 0.1;
  };

  SRS690(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SRS690() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void ResetToIdle() override;
  void SelectSequence(int32_t index, bool newProgram) override;
  void SetOutputPolarity(int32_t output, int32_t action, int32_t which) override;
  void ResetOutputs() override;
  int32_t AddPulseEdge(int32_t owner, int32_t output, long double time, uint8_t kind) override;
  void SetLoopDimensions(const SAcquisitionSlice& record) override;
  // The begin- and end-of-run tables go with the shot's program.
  void SendProgram(SCounterEvent* counter, bool send) override;
  void LoadSettings(SIniFileEx* ini) override;
  void Close() override;
  void DoCommand(SInputCommand& command, bool discard) override;
  // Only an instrument set up at loading comes back: its outputs are made
  // then, for the pulse program loaded with them.
  bool Reopen() override { return IsSetUp() && STextDevice::Reopen(); }

  // False when the error status could not be read.
  bool ReadErrorStatus();

  int32_t GetResolution() const { return resolution_.load(); }
  int32_t GetCards() const { return cards_; }
  uint8_t GetTriggerMode() const { return triggerMode_; }
  uint8_t GetClockSource() const { return clockSource_; }
  const SConnector& Connector(int32_t i) const { return connectors_[static_cast<std::size_t>(i)]; }
  uint8_t FieldEntry(int32_t field, int32_t bit) const {
    return fieldMap_[static_cast<std::size_t>(field)][static_cast<std::size_t>(bit)];
  }
  bool IsProgramming() const { return programming_.load(); }
  const SSequence& CurrentSequence() const { return current_; }
  const SSequence& SentSequence() const { return sent_; }

protected:
  // The cards and their pods found; at loading the outputs made for them,
  // at a reopen the instrument set up again (other cards would need other
  // outputs: that takes a reload).
  bool Opened(bool again) override;

private:
  [[noreturn]] void Refuse(const std::string& text);
  int32_t InstalledConnectors() const { return cards_ * 4; }
  SRS690Layout Layout() const { return SRS690Layout::ForResolution(connectorWidth_); }
  SConfigKey* DefineField(std::string_view name, std::size_t at, std::string_view value);
  SConfigKey* DefineConnector(std::string_view name, std::size_t at, std::string_view value);
  void Initialize();
  void Configure();
  void SetOperatingMode(bool timeSimulation, int32_t width);
  void SetClock(uint8_t source, uint8_t edge);
  void SetExternalTrigger(uint8_t levelType, uint8_t edge);
  void SendFieldDefinition(int32_t field);
  void SetPodVoltage(int32_t connector);
  void SetControl(int32_t kind);
  void SetPods(bool on);
  void SetCapacities();
  void SetResolution(double value);
  void SendTheProgram();
  void SoftwareTrigger();

  SSequence current_;
  SSequence sent_;
  int32_t currentTable_ = -1;  // entry of current_.Tables, -1 for none
  uint8_t triggerMode_ = kTriggerSoft;
  uint8_t levelType_ = 1;    // 1 TTL, 0 ECL
  uint8_t triggerEdge_ = 0;  // 1 falling, 0 rising
  uint8_t clockSource_ = 0;
  uint8_t clockEdge_ = 0;  // no key sets it; 0 is the instrument's rising edge
  std::array<uint32_t, kConnectors> idle_ = {};
  // Set by the runner's thread, read by property commands on the device thread.
  std::atomic<bool> programming_{false};
  bool newProgram_ = false;  // the new-program flag of the latest selection
  int32_t cards_ = 0;
  std::atomic<int32_t> resolution_{4};
  bool timeSimulation_ = true;
  int32_t connectorWidth_ = 4;
  std::array<std::array<uint8_t, kPinsPerConnector>, kConnectors> fieldMap_;
  std::array<SConnector, kConnectors> connectors_;
};
