#pragma once
// "EASYGPIB": any instrument that speaks text over GPIB, described wholly by
// keys of its section: properties (par<n>, val<n>) with a printf-style write
// command, a request and a scanf-style read format, and the commands sent at
// opening (init<n>), closing (deinit<n>) and reset (reset<n>). The formats
// come from a configuration a client may load, so each is checked before it
// is ever handed to printf or scanf.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/device.h"
#include "framework/text_link.h"

class STextBasedInterfaceSession;

struct SEasyGPIBProp {
  std::string Name;
  std::string Unit;
  uint16_t Kind = 0;  // 1: a selection
  int32_t Access = 0x23;
  std::string WriteCommand;
  std::string RequestCommand;
  std::string ReadFormat;
  std::vector<std::string> Choices;
  std::vector<std::string> Arguments;
  double Maximum = 0;
  double Minimum = 0;
  double Increment = 1;
  double MinIncrement = 0;
  // The checked formats; empty when the text was refused.
  std::string SafeWrite;
  std::string SafeRead;
};

class SEasyGPIB : public SDevice {
public:
  static constexpr uint16_t kKindSelection = 1;
  static constexpr int32_t kMaxIndex = 100;
  static constexpr int kCommandLength = 128;

  SEasyGPIB(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SEasyGPIB() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void ResetToIdle() override;
  void LoadSettings(SIniFileEx* ini) override;
  // The session opened again and the opening commands sent again.
  bool Reopen() override;
  void Close() override;
  void DoCommand(SInputCommand& command, bool discard) override;
  // A property is read at a point only with a request command (and a read
  // format that was not refused).
  std::string ReadRefusal(int32_t index) const override;

  // The printf format checked for one double (value) or one text
  // (selection); the scanf format checked for one double, stored with 'l'.
  // Empty when refused.
  static std::string CheckWriteFormat(std::string_view format, bool selection);
  static std::string CheckReadFormat(std::string_view format);
  // The command for a value or an argument text, at most 128 characters;
  // empty for an empty checked format.
  static std::string FormatValue(const std::string& safe, double value);
  static std::string FormatText(const std::string& safe, const std::string& text);
  // The reply scanned with a checked read format; 0 when nothing converts.
  static double ScanReply(const std::string& safe, const std::string& reply);
  // The same, none when nothing converts; without a format the reply is
  // read as a plain number.
  static std::optional<double> ScanNumber(const std::string& safe, std::string_view reply);

  const std::vector<SEasyGPIBProp>& Definitions() const { return definitions_; }
  const std::vector<std::string>& InitCommands() const { return init_; }
  const std::vector<std::string>& DeinitCommands() const { return deinit_; }
  const std::vector<std::string>& ResetCommands() const { return reset_; }

private:
  std::string DefinePar(std::size_t n, std::string_view value);
  std::string DefineVal(std::size_t n, std::string_view value);
  void CheckFormats(SEasyGPIBProp& p, std::size_t n);
  // True when every command was taken.
  bool SendAll(const std::vector<std::string>& commands);
  // The property's value sent with its write command; true when the
  // instrument took it (the property then shows it).
  bool SendValue(int32_t index, double value);
  // The property asked with its request command, the reply streamed.
  void ReadValue(int32_t index);

  STextBasedInterfaceSession* session_ = nullptr;
  STextLink link_{*this};
  std::vector<SEasyGPIBProp> definitions_;
  std::vector<std::string> init_;
  std::vector<std::string> deinit_;
  std::vector<std::string> reset_;
  // The opening went through (at the load or at a reopen since); written by
  // the loading and a reopen, which do not overlap.
  std::atomic<bool> setUp_{false};
};
