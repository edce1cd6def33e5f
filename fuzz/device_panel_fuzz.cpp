// The device control panel's settings lines: the stored count and every
// control line. Input: text; its first line is the count, each further line
// one control.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include "framework/device_control_line.h"

namespace {
constexpr size_t kDevicePanelMaxInput = 4096;
constexpr std::string_view kDevicePanelName = "device_panel";
}  // namespace

int FuzzDevicePanel(const uint8_t* data, size_t size) {
  if (size > kDevicePanelMaxInput) return 0;
  std::string_view rest = FuzzText(data, size);
  std::string_view line;
  FuzzSplit(rest, "\n", line, rest);
  const int32_t count = DeviceControlCount(line);
  FUZZ_CHECK(kDevicePanelName, count >= 0 && count <= kMaxDeviceControls);
  while (!rest.empty()) {
    FuzzSplit(rest, "\n", line, rest);
    const SDCFrameControlLine c = ParseDeviceControlLine(line);
    FUZZ_CHECK(kDevicePanelName, c.Steps >= SDCFrameControlLine::kMinSteps);
    // A control without "," in its names reads back as it was written.
    if (c.Kind <= SDCFrameControlLine::kScrollBar && c.LabelText.find(',') == std::string::npos &&
        c.PropertyName.find('@') == std::string::npos &&
        c.DeviceName.find(',') == std::string::npos && c.LabelText.find_first_of(" \t") != 0 &&
        c.PropertyName.find_first_of(" \t") != 0 &&
        (c.DeviceName.empty() || c.DeviceName.back() != ' ')) {
      const SDCFrameControlLine again = ParseDeviceControlLine(FormatDeviceControlLine(c));
      FUZZ_CHECK(kDevicePanelName, again.Kind == c.Kind && again.Steps == c.Steps);
    }
  }
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("device_panel", FuzzDevicePanel);
