// The NI 60xx board as a point detector on the fake NI-DAQ library: the
// properties the board gives, the scan per point and what each trigger mode
// delivers.
#include "drivers/digitizers/ni6013.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/ini_file.h"
#include "detector_test_util.h"
#include "framework/device_interface.h"
#include "interfaces/ni_daq.h"
#include "nidaq_test_util.h"
#include "runner/spectrometer.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// Runs the NI60xx driver against a fake NI-DAQ library, from a configuration on disk to the
// library calls and the delivered values. The interface section names the fake's own path, so the
// driver calls into the instance that the tests script and inspect. A point follows a fixed order:
// set the trigger mode, enter the run state, bind the input, configure, arm, get the data. Results
// are checked in the fake's call list, in the properties, in the log or in the recorder that
// stands as the bound receiver.
class NI6013Test : public ::testing::Test {
protected:
  // The board alone in a configuration, loaded through the device factory.
  SNI6013* Open(const std::string& keys = {}) {
    const auto dir = TestScratchDir();
    WriteFileBytes(dir / "board.cfg",
                   "[spectrometer]\ndevices=Board\n[Board]\nDeviceDLL=NI60xx\nInterface=NIDAQ\n"
                   "DAQdevNumber=1\nDAQdevType=-1\nDAQaiPorts=16\nDAQaoPorts=2\nDAQdigPorts=1\n"
                   "DAQdigPortDir=out\n" +
                       keys + "\n[interfaces]\nNIDAQ=" + fake_.Path() + "\n");
    // The new spectrometer is constructed before the assignment destroys the previous one, and the
    // previous one is gone before the configuration loads. A pointer from an earlier Open dangles
    // after this.
    spec_ = std::make_unique<SSpectrometer>();
    spec_->LoadConfiguration(dir.string(), "board.cfg");
    auto* board = dynamic_cast<SNI6013*>(spec_->GetDevice(spec_->FindDeviceIndex("Board")));
    // EXPECT is used because a fatal ASSERT returns without a value and cannot stand in a function
    // that returns a pointer.
    EXPECT_NE(board, nullptr);
    return board;
  }
  // Binds In<input> for `width` x `repeats` triggers per point and configures the scan.
  void BindAndConfigure(SNI6013& board, int32_t input, int32_t width, int32_t repeats) {
    board.ChangeMode(SDeviceImage::kStateRun);
    // Inputs and gains alternate from kFirstInput, so an input's property lies two places on for
    // each input before it.
    BindForRecording(board, recorder_, SNI6013::kFirstInput + 2 * input, 1, width, repeats);
    Coded(board, SNI6013::kConfigureCommand);
  }

  // Members are destroyed in reverse order: the spectrometer goes first, while the recorder, the
  // log and the fake library its board uses still exist. Keep spec_ last.
  FakeNiDaqLib fake_;
  CaptureLog log_;
  DeliveryRecorder recorder_;
  std::unique_ptr<SSpectrometer> spec_;
};

TEST_F(NI6013Test, TheBoardGivesTheProperties) {
  auto board = Open();
  ASSERT_EQ(board->GetState(), SDeviceImage::kStateIdle);
  // Five leading properties, 16 In/Gain pairs (5 to 36), two outputs, Pulse, DIG0 and DigInOut
  // make 5 + 32 + 2 + 3 = 42. The port counts come from the keys written by Open.
  ASSERT_EQ(board->GetPropCount(), 42);
  EXPECT_EQ(board->GetProperty(5)->GetName(), "In0");
  EXPECT_EQ(board->GetProperty(6)->GetName(), "Gain0");
  EXPECT_EQ(board->GetProperty(6)->GetAccess(), 34);
  EXPECT_EQ(board->GetProperty(35)->GetName(), "In15");
  EXPECT_EQ(board->GetProperty(36)->GetName(), "Gain15");
  EXPECT_EQ(board->GetProperty(37)->GetName(), "Out0");
  EXPECT_EQ(board->GetProperty(38)->GetName(), "Out1");
  EXPECT_EQ(board->GetProperty(39)->GetName(), "Pulse");
  EXPECT_EQ(board->GetProperty(40)->GetName(), "DIG0");
  EXPECT_EQ(board->GetProperty(40)->GetAccess(), SPropImage::kAccessWrite);
  EXPECT_EQ(board->GetProperty(41)->GetName(), "DigInOut");
  EXPECT_EQ(board->GetProperty(41)->GetAccess(), 35);
}

TEST_F(NI6013Test, KeysAreKeptAsTheBoardUsesThem) {
  struct Case {
    std::string keys;
    int32_t line;
    Strings lineConfig;
    int32_t delayMs;
    std::string delayText;
  };
  // A line that cannot be used becomes -1 and is not configured. A bare delay counts as seconds,
  // so 1.5 gives 1500 ms. A missing delay gives 800 ms, but an unreadable one gives 100 ms.
  const std::vector<Case> cases = {
      {"BoxCarOut=3\n", 3, {"DIG_Line_Config(1,0,3,1)"}, 800, "800 ms"},
      {"BoxCarOut=9\n", -1, {}, 800, "800 ms"},
      {"BoxCarOut=-4\nAutoTriggerDelay=1.5\n", -1, {}, 1500, "1.5 s"},
      {"AutoTriggerDelay=junk\n", -1, {}, 100, "100 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    // The reset comes before Open because the line is configured while the board loads.
    fake_.Reset();
    auto board = Open(c.keys);
    EXPECT_EQ(board->GetBoxCarLine(), c.line);
    // The key itself is rewritten to the value in use: "9" reads back as "-1".
    EXPECT_EQ(board->FindConfigKey("BoxCarOut")->Value, std::to_string(c.line));
    EXPECT_EQ(fake_.Calls("DIG_Line_Config"), c.lineConfig);
    EXPECT_EQ(board->GetAutoTriggerDelayMs(), c.delayMs);
    EXPECT_EQ(board->FindConfigKey("AutoTriggerDelay")->Value, c.delayText);
  }
}

TEST_F(NI6013Test, EachTriggerModeDeliversItsValues) {
  // One count in volts: a 5 V full scale over the 32768 positive steps of a 16-bit reading.
  const double perCount = 5.0 / 32768;  // gain 1
  struct Case {
    int32_t mode, width, repeats, scans;
    std::vector<short> data;
    std::vector<double> delivered;
  };
  const std::vector<Case> cases = {
      // Normal: the mean over the triggers.
      {SNI6013::kTrigNormal, 1, 4, 4, {100, 200, 300, 400}, {250 * perCount}},
      // Last point: the last of each group of four, over four.
      {SNI6013::kTrigLastPoint,
       2,
       4,
       8,
       {1, 2, 3, 40, 5, 6, 7, 80},
       {10 * perCount, 20 * perCount}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fake_.Reset();
    auto board = Open();
    recorder_.Clear();
    fake_.ScanData(c.data);
    // The mode is set before the scan is configured, since the configuration depends on it.
    Coded(*board, 1, kActionSet, c.mode);
    BindAndConfigure(*board, 0, c.width, c.repeats);
    // The scan count is width times repeats: 1 x 4 = 4 and 2 x 4 = 8.
    EXPECT_EQ(board->GetScanCount(), c.scans);
    // Board 1, one channel, input 0 at gain 1.
    EXPECT_EQ(fake_.Calls("SCAN_Setup"), Strings{"SCAN_Setup(1,1,0:1)"});
    Coded(*board, ArmDevCommand);
    // The command is built here and not through Coded, because its Done field is checked after the
    // call.
    SInputCommand get(board, GetDataCommand, 0, kActionNone, 0, nullptr, 1);
    board->DoCommand(get, false);
    EXPECT_EQ(get.Done, 1);
    const std::vector<double> got = recorder_.Values(SNI6013::kFirstInput);
    ASSERT_EQ(got.size(), c.delivered.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.delivered[i]);
  }
}

TEST_F(NI6013Test, ReadingsBeyondWhatTheBoardReportsAreNotDelivered) {
  auto board = Open();
  fake_.ScanData({100, 200, 300, 400});
  Coded(*board, 1, kActionSet, SNI6013::kTrigLastPoint);
  // Two values of two triggers each need four scans. With two reported, only the first group is
  // complete, so one value arrives.
  BindAndConfigure(*board, 0, 2, 2);
  Coded(*board, ArmDevCommand);
  fake_.Retrieved(2);  // half the scans
  Coded(*board, GetDataCommand);
  EXPECT_EQ(recorder_.Values(SNI6013::kFirstInput).size(), 1u);
}

TEST_F(NI6013Test, EndOfRunRefusesTriggersPerPoint) {
  auto board = Open();
  Coded(*board, 1, kActionSet, SNI6013::kTrigEndOfRun);
  // A width of 3 is refused even with a single repeat. The refusal is an error in the log, not an
  // exception.
  BindAndConfigure(*board, 0, 3, 1);
  EXPECT_THAT(log_.Texts(mlError), ::testing::Contains("Triggers are not supported in EOR mode"));
}

TEST_F(NI6013Test, SingleCommandsReachTheirChannel) {
  auto board = Open();
  // Drops the calls made while opening, so the exact comparisons below see only their own command.
  fake_.Reset();
  fake_.Volts(0.5);
  // Gain12 on item "10": the reading of input 12 at gain 10.
  Coded(*board, 6 + 2 * 12, kActionSet, 2);
  board->PrepareDataIndex(5 + 2 * 12, 0);
  Coded(*board, 5 + 2 * 12, kActionGet);
  EXPECT_EQ(fake_.Calls("AI_VRead"), Strings{"AI_VRead(1,12,10)"});
  EXPECT_EQ(board->GetProperty(5 + 2 * 12)->GetValue(), 0.5);
  // The port takes whole numbers: 5.6 goes out as 6.
  Coded(*board, 40, kActionSet, 5.6);
  EXPECT_EQ(fake_.Calls("DIG_Out_Prt"), Strings{"DIG_Out_Prt(1,0,6)"});
  Coded(*board, 37, kActionSet, 2.5);
  EXPECT_EQ(fake_.Calls("AO_VWrite"), Strings{"AO_VWrite(1,0,2.5)"});
  EXPECT_EQ(board->GetProperty(37)->GetValue(), 2.5);
  // A refused output keeps what the board holds.
  fake_.Script("AO_VWrite", -10003, 1);
  Coded(*board, 37, kActionSet, 4);
  EXPECT_EQ(board->GetProperty(37)->GetValue(), 2.5);
}

TEST_F(NI6013Test, AFailedScanStartEndsTheCommandWithItsMessage) {
  auto board = Open();
  BindAndConfigure(*board, 0, 1, 1);
  // Scripted after the configuration and for one call, so that it is the arm command that meets
  // the failure.
  fake_.Script("SCAN_Start", -10003, 1);
  std::string message;
  try {
    Coded(*board, ArmDevCommand);
  } catch (const SError& e) {
    message = e.what();
  }
  // The message stays empty if nothing is thrown, so a missing exception fails here too.
  EXPECT_EQ(message, "Terminated on StartSCAN error.");
}

}  // namespace
