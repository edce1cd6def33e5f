// The ER023M signal channel on the scripted VISA session: every setting
// writes the value its property then shows, and the "SM" and "NB" replies.
#include "drivers/digitizers/er023m.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ini_file.h"
#include "driver_run_util.h"
#include "framework/device_test_util.h"
#include "framework/scripted_bus.h"
#include "framework/slice_test_util.h"
#include "test_support.h"

using ::testing::Contains;
using ::testing::ElementsAre;

namespace {

// Runs the signal channel driver on a scripted session and checks both directions: the command
// text each setting produces, and the numbers decoded from binary and text replies. SetUp opens
// the device, connects its signal output to a recording engine and clears the opening's writes.
// Tests then script replies, issue commands through Do, and compare the session's writes, the
// property values and the readings collected by the engine. The scan count read with "NB" decides
// how many bytes of the next "SM" reply are used, so the order of these commands matters. The last
// tests cover the parsers alone and a complete run.
class ER023MTest : public ::testing::Test, protected ScriptedBus {
protected:
  ER023MTest() : ScriptedBus("NIVISA", "SC") { ExpectEveryReplyUsedAtTheEnd(); }

  void SetUp() override {
    // Must come before Open, because the opening itself writes to the session.
    script->AcceptOthers();
    device = Open<SER023M>();
    device->SetAcquisitionEngine(&engine);
    device->SetReadValue(SER023M::kOut, nullptr, Slice({1}));
    // Without a destination for the output's data, the values read would not reach the engine that
    // Readings looks at.
    device->PrepareDataIndex(SER023M::kOut, 0)->AddDest(0, 1.0);
    script->ClearWrites();
  }

  // Passes one command straight to the device, so its effects can be checked on return. The
  // default action makes a plain call a set.
  void Do(int32_t code, int32_t action = kActionSet, double value = 0.0) {
    SInputCommand command(device.get(), code, 1, action, value, nullptr, 1);
    device->DoCommand(command, false);
  }

  // Joins the values of all recorded traces in order. Nothing clears the engine within a test, so
  // the latest reading is the last element.
  std::vector<double> Readings() const {
    std::vector<double> out;
    for (const auto& t : engine.Traces()) out.insert(out.end(), t.values.begin(), t.values.end());
    return out;
  }

  // Declared before the device, which holds a pointer to it: members are destroyed in reverse
  // order, so the engine outlives the device.
  RecordingEngine engine;
  std::unique_ptr<SER023M> device;
};

TEST_F(ER023MTest, OpensWithItsProperties) {
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(device->GetPropCount(), 9);
  EXPECT_EQ(device->GetProperty(SER023M::kConvTime)->GetValue(), 1.0);
  EXPECT_EQ(device->GetProperty(SER023M::kTimeConst)->GetValue(), 5);
  // Labels are padded on the left to ten characters, so the leading spaces are part of the
  // comparison.
  EXPECT_EQ(device->GetProperty(SER023M::kModFreq)->GetOptions()[0], "   100 kHz");
  EXPECT_EQ(device->GetProperty(SER023M::kModFreq)->GetOptions()[6], "  1.56 kHz");
}

TEST_F(ER023MTest, EverySettingWritesWhatItsPropertyShows) {
  // The value is what is asked for and shown is what the property holds afterwards; they differ
  // when the request is out of range or is rounded.
  struct Case {
    int32_t index;
    double value;
    std::string write;
    double shown;
  };
  // Commands carry an offset from the property value: TC adds 7 (5 gives TC12), HA adds 1, OF adds
  // 50 (-3 gives OF47). CT is 3125 times the value less 1, so 0.08 gives 249 and 1.0 gives 3124.
  // Numeric settings are held at their limits, but lists differ: time constant and modulation
  // frequency go to the last item when the index is too high, harmonic to the first.
  const std::vector<Case> cases = {
      {SER023M::kTimeConst, 5, "TC12", 5},
      {SER023M::kTimeConst, 12, "TC15", 8},  // beyond the list: its last item
      {SER023M::kTimeConst, -3, "TC7", 0},
      {SER023M::kHarmonic, 1, "HA2", 1},
      {SER023M::kHarmonic, 7, "HA1", 0},
      {SER023M::kOffset, -3, "OF47", -3},
      {SER023M::kOffset, 60, "OF99", 49},
      {SER023M::kOffset, -70, "OF0", -50},
      {SER023M::kRsvGain, 70, "RG30", 30},
      {SER023M::kRsvGain, 12.4, "RG12", 12},
      {SER023M::kConvTime, 0.08, "CT249", 0.08},
      {SER023M::kConvTime, 5, "CT3124", 1.0},
      {SER023M::kPhase, 359.5, "PH359", 359},
      {SER023M::kPhase, 12.5, "PH12.5", 12.5},
      {SER023M::kModFreq, 9, "MF6", 6},
      {SER023M::kModFreq, 2, "MF2", 2},
      {SER023M::kModulation, 20, "MA20", 20},
      {SER023M::kModulation, 95, "MA80", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    script->ClearWrites();
    Do(c.index, kActionSet, c.value);
    // Exactly one write per setting: the limited value is sent directly, not as a correction after
    // the requested one.
    EXPECT_THAT(script->Writes(), ElementsAre(c.write));
    EXPECT_DOUBLE_EQ(device->GetProperty(c.index)->GetValue(), c.shown);
  }
}

TEST_F(ER023MTest, ARefusedWriteKeepsTheOldValue) {
  CaptureLog log;
  Do(SER023M::kPhase, kActionSet, 40);
  script->Refuse("PH");
  Do(SER023M::kPhase, kActionSet, 90);
  // The property changes only once the write has succeeded. The failure is logged and does not
  // leave Do as an exception.
  EXPECT_EQ(device->GetProperty(SER023M::kPhase)->GetValue(), 40);
  EXPECT_FALSE(log.Texts(mlError).empty());
}

// A scripted command takes its replies in order, the last one staying.
TEST_F(ER023MTest, SignalAndScanCountReplies) {
  script->Reply("SM", std::string("\x34\x12", 2));
  script->Reply("SM", std::string("\x00\x0a\x00", 3));  // a zero and a line feed are data
  script->Reply("SM", std::string("\x01\x02\x03\x04", 4));
  script->Reply("NB", "NB3\n");
  script->Reply("NB", "XY5\n");
  // The general data command and a read of the output both send "SM" and deliver to the engine.
  Do(GetDataCommand, kActionNone);
  Do(SER023M::kOut, kActionGet);
  // The low byte comes first: 34 12 is 0x1234, or 4660, and 00 0a is 0x0a00, or 2560.
  EXPECT_THAT(Readings(), ElementsAre(4660.0, 2560.0));
  Do(SER023M::kReadScanCount, kActionNone);
  EXPECT_EQ(device->GetDataBytes(), 3);
  // With a count of 3 the fourth byte is ignored: 01 02 03 gives 0x030201.
  Do(GetDataCommand, kActionNone);
  EXPECT_EQ(Readings().back(), 0x030201);
  // "XY5" lacks the expected prefix, so the count returns to its default instead of keeping 3.
  Do(SER023M::kReadScanCount, kActionNone);
  EXPECT_EQ(device->GetDataBytes(), SER023M::kDefaultDataBytes);
}

TEST_F(ER023MTest, AZeroScanCountIsAFailedRead) {
  CaptureLog log;
  script->Reply("NB", "NB0\n");
  script->Reply("NB", "NB2\n");
  script->Reply("SM", std::string("\x34\x12", 2));
  Do(SER023M::kReadScanCount, kActionNone);
  Do(GetDataCommand, kActionNone);
  EXPECT_TRUE(Readings().empty());
  // With a count of zero no "SM" is sent at all, which leaves its scripted reply for the read
  // after "NB2".
  EXPECT_THAT(script->Writes(), ElementsAre("NB"));
  EXPECT_GE(log.Texts(mlError).size(), 2u);
  // A later count brings the reads back.
  Do(SER023M::kReadScanCount, kActionNone);
  Do(GetDataCommand, kActionNone);
  EXPECT_THAT(Readings(), ElementsAre(4660.0));
}

TEST_F(ER023MTest, SettingReadsStreamThePropertyAndCalibrationRefusesAnEmptyTable) {
  CaptureLog log;
  device->SetReadValue(SER023M::kRsvGain, nullptr, Slice({1}));
  device->PrepareDataIndex(SER023M::kRsvGain, 0)->AddDest(0, 1.0);
  Do(SER023M::kRsvGain, kActionGet);
  // No gain was set in this test, so 30 is the value the property has after opening.
  EXPECT_THAT(Readings(), ElementsAre(30.0));
  script->ClearWrites();
  Do(SER023M::kCalibrate, kActionNone);
  EXPECT_TRUE(script->Writes().empty());
  EXPECT_THAT(log.Texts(mlError), Contains("ER023M: calibration table is not filled."));
}

TEST(ER023MReplyTest, Parsers) {
  EXPECT_EQ(ParseER023MNumber("NB3", "NB"), 3);
  EXPECT_EQ(ParseER023MNumber("NB 12\n", "NB"), 12);
  // A bare prefix is read as 0, while a missing or wrong prefix gives no value. Too many digits
  // end at the largest 32-bit value.
  EXPECT_EQ(ParseER023MNumber("NB", "NB"), 0);
  EXPECT_EQ(ParseER023MNumber("MA-4", "MA"), -4);
  EXPECT_EQ(ParseER023MNumber("N", "NB"), std::nullopt);
  EXPECT_EQ(ParseER023MNumber("XB3", "NB"), std::nullopt);
  EXPECT_EQ(ParseER023MNumber("NB99999999999", "NB"), INT32_MAX);
  EXPECT_EQ(DecodeER023MSignal(std::string("\x34\x12", 2), 2), 4660u);
  // A short reply is decoded from the bytes present; a count beyond four, as below, is limited to
  // the four that fit the result.
  EXPECT_EQ(DecodeER023MSignal(std::string("\x34", 1), 2), 0x34u);
  EXPECT_EQ(DecodeER023MSignal(std::string("\xff\xff\xff\xff\xff", 5), 9), 0xffffffffu);
  EXPECT_EQ(DecodeER023MSignal("", 2), 0u);
}

TEST(ER023MRunTest, LoadsThroughTheFactoryAndRunsThreePoints) {
  DriverRunBench bench;
  bench.script->AcceptOthers();
  bench.script->Reply("SM", std::string("\x01\x00", 2));
  bench.Load("ER023M", "", {"NIVISA"});
  SDevice* channel = bench.Generator();
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->GetTypeKeyword(), "ER023M");
  EXPECT_EQ(channel->GetState(), SDeviceImage::kStateIdle);
  ASSERT_TRUE(bench.spec.IsReadyToRun());
  bench.script->ClearWrites();
  ASSERT_TRUE(bench.RunSweep("Phase@Gen", "10 deg step 1 deg", 3, "Out@Gen"));
  EXPECT_TRUE(bench.Logged("Experiment started!"));
  EXPECT_THAT(bench.Writes("PH"), ElementsAre("PH10", "PH11", "PH12"));
  // One read per point. The single scripted reply, 01 00, serves all three and decodes to 1.
  EXPECT_EQ(bench.Writes("SM").size(), 3u);
  EXPECT_EQ(channel->GetProperty(SER023M::kOut)->GetValue(), 1.0);
}

}  // namespace
