#pragma once
// One control of a device control panel as its settings line stores it:
// kind, label, the bound property ("property@device") and the kind's
// numbers. The panel's lines are user-editable text in the settings file, so
// the reader bounds every number it takes from them.
#include <cstdint>
#include <string>
#include <string_view>

struct SDCFrameControlLine {
  // Kinds; another value makes no widget.
  enum : uint8_t { kValue = 0, kButton = 1, kScrollBar = 2 };
  static constexpr int32_t kMinSteps = 2;
  static constexpr int32_t kMaxSteps = 1000000;

  uint8_t Kind = kValue;
  std::string DeviceName;
  std::string PropertyName;
  std::string LabelText;
  double ActionValue = 0;
  double ScrollMax = 0;
  double ScrollMin = 0;
  int32_t Steps = kMinSteps;
};

// Controls a stored count may ask for; more are not read.
constexpr int32_t kMaxDeviceControls = 1000;

// Reads a line: split at every ",", leading blanks dropped, missing pieces
// empty; numbers that do not parse (or are not finite) give 0; steps are
// kept in kMinSteps..kMaxSteps.
SDCFrameControlLine ParseDeviceControlLine(std::string_view line);
// The line of a control; empty for a kind that has none.
std::string FormatDeviceControlLine(const SDCFrameControlLine& control);
// A stored count (any integer text) kept in 0..kMaxDeviceControls.
int32_t DeviceControlCount(std::string_view text);
// Numbers as the lines write them: six significant digits ("0.5", "1e-06").
std::string FormatControlNumber(double value);
