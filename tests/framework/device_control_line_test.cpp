// The device panel's stored lines: reading, writing back and the bounds put
// on numbers that come from a hand-edited settings file.
#include <gtest/gtest.h>

#include "framework/device_control_line.h"

namespace {

TEST(DeviceControlLine, ReadsEachKindAndWritesItBack) {
  struct Case {
    const char* line;
    uint8_t kind;
    double a, b;
    int32_t steps;
  };
  for (const Case& c :
       {Case{"0,Field,Field@TCP", 0, 0, 0, 2}, Case{"1,Field,Field@TCP, 1", 1, 1, 0, 2},
        Case{"2,Field,Field@TCP, 0, 10, 20", 2, 0, 10, 20},
        Case{"2,Field,Field@TCP, 1e-06, 0.5, 3", 2, 1e-06, 0.5, 3}}) {
    const SDCFrameControlLine l = ParseDeviceControlLine(c.line);
    EXPECT_EQ(l.Kind, c.kind) << c.line;
    EXPECT_EQ(l.LabelText, "Field");
    EXPECT_EQ(l.PropertyName, "Field");
    EXPECT_EQ(l.DeviceName, "TCP");
    if (c.kind == 1) {
      EXPECT_EQ(l.ActionValue, c.a);
    }
    if (c.kind == 2) {
      EXPECT_EQ(l.ScrollMin, c.a);
      EXPECT_EQ(l.ScrollMax, c.b);
    }
    EXPECT_EQ(l.Steps, c.steps);
    EXPECT_EQ(FormatDeviceControlLine(l), c.line);
  }
}

TEST(DeviceControlLine, BoundsWhatAHandEditedFileHolds) {
  struct Case {
    const char* count;
    int32_t expected;
  };
  for (const Case& c : {Case{"-5", 0}, Case{"1000000000", kMaxDeviceControls},
                        Case{"99999999999999999999999", kMaxDeviceControls}, Case{"abc", 0},
                        Case{"", 0}, Case{" 3 ", 3}})
    EXPECT_EQ(DeviceControlCount(c.count), c.expected) << c.count;
  EXPECT_EQ(ParseDeviceControlLine("2,a,b@c, 0, 10, 0").Steps, 2);
  EXPECT_EQ(ParseDeviceControlLine("2,a,b@c, 0, 10, -7").Steps, 2);
  EXPECT_EQ(ParseDeviceControlLine("2,a,b@c, 0, 10, 1e300").Steps, SDCFrameControlLine::kMaxSteps);
  EXPECT_EQ(ParseDeviceControlLine("2,a,b@c, 1e999, abc").ScrollMin, 0);
  // No "@": property and device stay empty; a "," in the label shifts.
  const SDCFrameControlLine shifted = ParseDeviceControlLine("1,a,b,Field@TCP, 1");
  EXPECT_EQ(shifted.PropertyName, "");
  EXPECT_EQ(shifted.ActionValue, 0);
}

}  // namespace
