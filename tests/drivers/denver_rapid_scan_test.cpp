// "DENVRSC": the rapid-scan frame on the scripted serial session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/ini_file.h"
#include "drivers/field/denver_rapid_scan.h"
#include "framework/scripted_bus.h"
#include "runner/device_factory.h"
#include "test_support.h"

namespace {

using Strings = std::vector<std::string>;
using Scan = SDenverRapidScan;

// Takes ints so that values above 0x7F need no cast at the call, and keeps zero bytes, which a
// plain string literal would end at.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Builds the expected frame with the driver's own conversion. The tests using it therefore check
// when a frame goes out and with which values; the encoding itself is pinned by literal bytes in
// ValuesBecomeBigEndianWords.
std::string FrameOf(uint32_t mode, double width, double frequency, double phase) {
  const Scan::Frame f = Scan::MakeFrame(Scan::MakeWords(mode, width, frequency, phase));
  return std::string(reinterpret_cast<const char*>(f.data()), f.size());
}

class RapidScanTest : public ::testing::Test, protected ScriptedBus {
protected:
  RapidScanTest() : ScriptedBus("COMMON", "Scan") { ExpectEveryReplyUsedAtTheEnd(); }
  // The devices were built on the bus's registry, so they go before it does.
  ~RapidScanTest() override { devices_.clear(); }

  // A device of section `name` on the bus; several may share it.
  Scan& Open(const std::string& name = "Scan") {
    // The key has to be there before the constructor, which already picks the interface type from
    // it.
    ini.WriteString(name, "Interface", "COMMON");
    // Held by pointer, so a reference returned by an earlier Open stays valid when another device
    // is added.
    devices_.push_back(std::make_unique<Scan>(name, &ini, registry.get()));
    devices_.back()->LoadSettings(&ini);
    return *devices_.back();
  }
  // A failed write does not throw from here; it waits in the device until TakeCommandFailure
  // collects it.
  static void Set(Scan& scan, int32_t index, double value) {
    SInputCommand command(&scan, index, 1, kActionSet, value, nullptr, 1);
    scan.DoCommand(command, false);
  }
  // SendProgram2Device stands where a property index would, so the command concerns the whole
  // device and carries no value.
  static void SendProgram(Scan& scan) {
    SInputCommand command(&scan, SendProgram2Device, 0, kActionNone, 0.0, nullptr, 1);
    scan.DoCommand(command, false);
  }
  static double Value(Scan& scan, int32_t index) { return scan.GetPropImage(index)->GetValue(); }

  std::vector<std::unique_ptr<Scan>> devices_;
};

TEST(RapidScanFrame, ValuesBecomeBigEndianWords) {
  // Width counts in steps of 0.005, frequency and phase in steps of 0.1: 20.475 is 4095 (0x0FFF),
  // 1000 is 10000 (0x2710), 90 is 900 (0x0384), each sent high byte first.
  EXPECT_EQ(FrameOf(0, 20.475, 1000, 90), Bytes({0x0F, 0xFF, 0x27, 0x10, 0x03, 0x84}));
  // Mode 1 counts frequency in steps of 0.2, so 1000 becomes 5000 (0x1388), half the word of mode
  // 0.
  EXPECT_EQ(Scan::MakeWords(1, 0, 1000, 0)[1], 0x1388);
  EXPECT_EQ(Scan::MakeWords(0, 0, 1000, 0)[1], 10000);
  // round(x) = floor(x + 0.5), held within the word.
  EXPECT_EQ(Scan::MakeWords(0, 0.0025, 0, 0.05)[0], 1);
  // Both inputs land exactly on a half: 0.0025 * 200 and 0.05 * 10 are 0.5, which rounds up to 1.
  EXPECT_EQ(Scan::MakeWords(0, 0.0025, 0, 0.05)[2], 1);
  // A width of -1 would be -200 and a frequency of 1e9 would be 1e10; they stop at 0 and 65535
  // instead of wrapping around.
  EXPECT_EQ(Scan::MakeWords(0, -1, 1e9, 0)[0], 0);
  EXPECT_EQ(Scan::MakeWords(0, -1, 1e9, 0)[1], 65535);
}

TEST_F(RapidScanTest, OpeningAppliesTheSerialSettingsAndTheModeRanges) {
  Scan& scan = Open();
  EXPECT_EQ(scan.GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(scan.GetDescription(), "Denver Rapid Scan Triangular Driver");
  EXPECT_EQ(scan.GetVersion(), "0.1 alpha");
  EXPECT_EQ(scan.GetPropImage(Scan::kFrequency)->GetRangeMin(), 200.0);
  // The upper limit is the largest word: 65535 steps of 0.1.
  EXPECT_EQ(scan.GetPropImage(Scan::kFrequency)->GetRangeMax(), 6553.5);
  EXPECT_EQ(scan.GetPropImage(Scan::kScanWidth)->GetRangeMax(), 20.475);
  // Opening leaves the coil as it is; the first frame goes out with the first set.
  EXPECT_TRUE(script->Writes().empty());
  EXPECT_NE(scan.GetAcceptedCommands() & SDevice::kAcceptSendProgram, 0);
}

TEST_F(RapidScanTest, TheInterfaceKeyTakesTheThreeTypesOnly) {
  // GPIB is not one of the three types and falls back to EMVISA. The device is only constructed,
  // without LoadSettings, so the type is settled there.
  for (const auto& [value, expected] : std::vector<std::pair<std::string, std::string>>{
           {"COMMON", "COMMON"}, {"NIVISA", "NIVISA"}, {"EMVISA", "EMVISA"}, {"GPIB", "EMVISA"}}) {
    SIniFileEx own("");
    own.WriteString("S", "Interface", value);
    Scan scan("S", &own, nullptr);
    EXPECT_EQ(scan.GetInterfaceType(), expected) << value;
    EXPECT_STREQ(scan.GetInterfaceModule(0), expected.c_str()) << value;
  }
}

TEST_F(RapidScanTest, EqualValuesAreSentOnce) {
  Scan& scan = Open();
  // A frame carries all three values, so setting one of them sends the other two along as they
  // stand, and the script has to expect them.
  script->Accept(FrameOf(0, Value(scan, Scan::kScanWidth), 1000, Value(scan, Scan::kTriggerPhase)));
  Set(scan, Scan::kFrequency, 1000);
  script->Accept(FrameOf(0, Value(scan, Scan::kScanWidth), 1000, 90));
  Set(scan, Scan::kTriggerPhase, 90);
  script->ClearWrites();
  const std::string frame = FrameOf(0, 20.475, 1000, 90);
  script->Accept(frame);
  Set(scan, Scan::kScanWidth, 20.475);
  // The script entry would take the same frame again, so it is the single entry in Writes that
  // shows the repeat was held back.
  Set(scan, Scan::kScanWidth, 20.475);
  EXPECT_EQ(script->Writes(), Strings{frame});
}

// A failed write is the device's failure, for the run loop, logged once by
// the link; the property keeps its value.
TEST_F(RapidScanTest, AFailedWriteFailsTheSetAndIsSentAgainLater) {
  Scan& scan = Open();
  const double before = Value(scan, Scan::kScanWidth);
  // Drops any failure left from the opening, so the one taken below belongs to this set.
  scan.TakeCommandFailure();
  CaptureLog log;
  // Nothing is scripted: the write fails.
  Set(scan, Scan::kScanWidth, 10.0);
  EXPECT_EQ(Value(scan, Scan::kScanWidth), before);
  EXPECT_THAT(scan.TakeCommandFailure(), ::testing::StartsWith("'scan parameters' failed: "));
  EXPECT_EQ(log.Texts(mlError).size(), 1u) << ::testing::PrintToString(log.Texts());
  // With no words counted as sent, the retry below cannot be mistaken for a repeat and goes out.
  EXPECT_EQ(scan.GetLastWords(), (Scan::Words{Scan::kNotSent, Scan::kNotSent, Scan::kNotSent}));
  const std::string frame =
      FrameOf(0, 10.0, Value(scan, Scan::kFrequency), Value(scan, Scan::kTriggerPhase));
  script->Accept(frame);
  // The failed attempt must not count among the writes compared below.
  script->ClearWrites();
  Set(scan, Scan::kScanWidth, 10.0);
  EXPECT_EQ(script->Writes(), Strings{frame});
  EXPECT_EQ(Value(scan, Scan::kScanWidth), 10.0);
}

TEST_F(RapidScanTest, EachInstanceKeepsItsOwnLastFrame) {
  Scan& a = Open("A");
  Scan& b = Open("B");
  const std::string frame =
      FrameOf(0, 5.0, Value(a, Scan::kFrequency), Value(a, Scan::kTriggerPhase));
  script->Accept(frame);
  Set(a, Scan::kScanWidth, 5.0);
  // The same values as device A just sent. If the last frame were shared between instances, B
  // would find it equal and send nothing.
  Set(b, Scan::kScanWidth, 5.0);
  EXPECT_EQ(script->Writes(), (Strings{frame, frame}));
}

TEST_F(RapidScanTest, ARunHoldsValuesUntilTheProgramIsSent) {
  Scan& scan = Open();
  // From here on sets only change the held values and mark the device pending.
  scan.SetState(SDeviceImage::kStateRun);
  Set(scan, Scan::kScanWidth, 2.0);
  Set(scan, Scan::kFrequency, 1000);
  EXPECT_TRUE(script->Writes().empty());
  EXPECT_TRUE(scan.IsPending());
  // Both held changes travel in one frame. The second SendProgram finds the same words already
  // sent and writes nothing.
  const std::string frame = FrameOf(0, 2.0, 1000, Value(scan, Scan::kTriggerPhase));
  script->Accept(frame);
  SendProgram(scan);
  SendProgram(scan);
  EXPECT_EQ(script->Writes(), Strings{frame});
  EXPECT_FALSE(scan.IsPending());
}

TEST_F(RapidScanTest, AFailedProgramSendFailsAndShowsWhatTheCoilHolds) {
  Scan& scan = Open();
  // Gives the coil a known width of 3.0 before the run, the value to fall back to.
  script->Accept(FrameOf(0, 3.0, Value(scan, Scan::kFrequency), Value(scan, Scan::kTriggerPhase)));
  Set(scan, Scan::kScanWidth, 3.0);
  scan.SetState(SDeviceImage::kStateRun);
  Set(scan, Scan::kScanWidth, 4.0);
  scan.TakeCommandFailure();
  // No frame with 4.0 is scripted, so the send fails. The width returns to 3.0, the last one
  // taken, and the device stays pending because the program has not gone out.
  SendProgram(scan);
  EXPECT_EQ(Value(scan, Scan::kScanWidth), 3.0);
  EXPECT_TRUE(scan.IsPending());
  EXPECT_THAT(scan.TakeCommandFailure(), ::testing::StartsWith("'scan parameters' failed: "));
}

TEST_F(RapidScanTest, ChangingTheModeSendsNothingAndChangesTheRanges) {
  Scan& scan = Open();
  // The mode has no word of its own in the frame; it changes the limits and how the next frequency
  // is scaled.
  Set(scan, Scan::kMode, 1);
  EXPECT_TRUE(script->Writes().empty());
  EXPECT_EQ(scan.GetPropImage(Scan::kMode)->GetValue(), 1.0);
  EXPECT_EQ(scan.GetPropImage(Scan::kScanWidth)->GetRangeMax(), 15.0);
  EXPECT_EQ(scan.GetPropImage(Scan::kFrequency)->GetRangeMin(), 400.0);
  // Again the largest word, now in steps of 0.2: 65535 / 5 is 13107.
  EXPECT_EQ(scan.GetPropImage(Scan::kFrequency)->GetRangeMax(), 13107.0);
  // Mode 1 words: 1000 Hz is 5000.
  script->Accept(FrameOf(1, Value(scan, Scan::kScanWidth), 1000, Value(scan, Scan::kTriggerPhase)));
  Set(scan, Scan::kFrequency, 1000);
  EXPECT_EQ(scan.GetLastWords()[1], 0x1388);
}

TEST_F(RapidScanTest, ADisabledDeviceDoesNothing) {
  // Without a registry there is no session to open, so the device ends in communication error, and
  // a later set neither throws nor writes.
  Scan scan("Scan", &ini, nullptr);
  scan.LoadSettings(&ini);
  EXPECT_EQ(scan.GetState(), SDeviceImage::kStateCommError);
  Set(scan, Scan::kScanWidth, 1.0);
  EXPECT_TRUE(script->Writes().empty());
}

TEST(RapidScanFactory, TheKeywordMakesTheDriver) {
  // An assertion, because the creator is called through this pointer on the next line.
  ASSERT_NE(FindDeviceCreator("DENVRSC"), nullptr);
  auto device = FindDeviceCreator("DENVRSC")("Scan", nullptr, nullptr);
  EXPECT_NE(dynamic_cast<SDenverRapidScan*>(device.get()), nullptr);
}

}  // namespace
