// An NI-DAQmx task as a device on the fake NI-DAQmx library: properties from
// the task's channels, outputs at once or with the program, and the sums and
// readings delivered per point.
#include "drivers/digitizers/nidaqmx_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "detector_test_util.h"
#include "interfaces/ni_daqmx.h"
#include "nidaq_test_util.h"
#include "runner/spectrometer.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// Drives an NI-DAQmx task device through a fake library whose channels, sample counts and failures
// are set by the tests. The channels have to be in the fake before Open, because the device builds
// its properties from them while the configuration loads. Coded commands then set outputs or
// configure and read a point, and the checks look at the recorded calls, the last written values
// and the recorder. The two constants are the library's codes for analog input and analog output
// channels.
constexpr long kAI = 10100, kAO = 10102;

// The device keeps a callback that writes to waits_, so spec_ is declared last and destroyed
// first.
class NIDAQmxDeviceTest : public ::testing::Test {
protected:
  SNIDAQmxDevice* Open(const std::string& keys = {}) {
    const auto dir = TestScratchDir();
    WriteFileBytes(dir / "daq.cfg",
                   "[spectrometer]\ndevices=Daq\n[Daq]\nDeviceDLL=NIDAQmxDev\n"
                   "Interface=NIDAQmx\nDAQTaskName=T\n" +
                       keys + "\n[interfaces]\nNIDAQmx=" + fake_.Path() + "\n");
    spec_ = std::make_unique<SSpectrometer>();
    spec_->LoadConfiguration(dir.string(), "daq.cfg");
    auto* daq = dynamic_cast<SNIDAQmxDevice*>(spec_->GetDevice(spec_->FindDeviceIndex("Daq")));
    EXPECT_NE(daq, nullptr);
    // Settling waits are recorded instead of slept, which keeps the tests fast and lets them check
    // the exact duration.
    if (daq) daq->SetSettleWaiter([this](std::chrono::milliseconds t) { waits_.push_back(t); });
    return daq;
  }

  FakeDaqmxLib fake_;
  CaptureLog log_;
  DeliveryRecorder recorder_;
  std::vector<std::chrono::milliseconds> waits_;
  std::unique_ptr<SSpectrometer> spec_;
};

TEST_F(NIDAQmxDeviceTest, EveryTaskChannelIsAProperty) {
  for (const char* name : {"ai0", "ai1", "ai2"}) fake_.Channel(name, kAI);
  SNIDAQmxDevice* daq = Open();
  ASSERT_NE(daq, nullptr);
  ASSERT_EQ(daq->GetState(), SDeviceImage::kStateIdle);
  Strings names;
  for (int32_t i = 0; i < daq->GetPropCount(); ++i) names.push_back(daq->GetProperty(i)->GetName());
  EXPECT_THAT(names, ElementsAre("TrigMode", "SettlingTime", "ai0", "ai1", "ai2"));
  // Channel properties start at index 2, after TrigMode and SettlingTime.
  for (int32_t i = 2; i < 5; ++i) EXPECT_EQ(daq->GetProperty(i)->GetAccess(), 1);
}

TEST_F(NIDAQmxDeviceTest, KeysAreReadAsSeconds) {
  fake_.Channel("ai0", kAI);
  SNIDAQmxDevice* daq = Open("Timeout=2\nAutoTriggerDelay=1.5\n");
  ASSERT_NE(daq, nullptr);
  EXPECT_EQ(daq->GetTimeout(), 2.0);
  // A number without a unit is taken as seconds, and the key is rewritten with its unit.
  EXPECT_EQ(daq->FindConfigKey("Timeout")->Value, "2 s");
  EXPECT_EQ(daq->GetAutoTriggerDelayMs(), 1500);
}

TEST_F(NIDAQmxDeviceTest, OutputsGoOutAtOnceInIdleAndWithTheProgramInARun) {
  fake_.AORange(0, 5);
  fake_.Channel("ao0", kAO);
  fake_.Channel("ao1", kAO);
  SNIDAQmxDevice* daq = Open();
  ASSERT_NE(daq, nullptr);
  // A thousandth of the 0 to 5 V span set above.
  EXPECT_DOUBLE_EQ(daq->GetProperty(3)->GetStep(), 0.005);
  EXPECT_EQ(daq->GetProperty(3)->GetAccess(), 2);
  Coded(*daq, 3, kActionSet, 2.5);
  EXPECT_THAT(fake_.Calls("DAQmxWriteAnalogF64"), ElementsAre("DAQmxWriteAnalogF64(T,1,1,0.0,1)"));
  // A write carries the whole task: setting ao1 also sends the value ao0 holds, here 0.
  EXPECT_THAT(fake_.LastWrite(), ElementsAre(0.0, 2.5));
  EXPECT_EQ(daq->GetProperty(3)->GetValue(), 2.5);

  Coded(*daq, 1, kActionSet, 0.25);  // SettlingTime
  daq->SetState(SDeviceImage::kStateRun);
  Coded(*daq, 2, kActionSet, 1.0);
  Coded(*daq, 3, kActionSet, 9.0);  // clamped to 5
  // Still the one write from idle: in a run the two sets are only held until the program is sent.
  EXPECT_EQ(fake_.Calls("DAQmxWriteAnalogF64").size(), 1u);
  Coded(*daq, SendProgram2Device);
  EXPECT_EQ(fake_.Calls("DAQmxWriteAnalogF64").size(), 2u);
  EXPECT_THAT(fake_.LastWrite(), ElementsAre(1.0, 5.0));
  // One wait of 0.25 s for the joint write, not one for each output.
  EXPECT_THAT(waits_, ElementsAre(std::chrono::milliseconds(250)));
  // Nothing pending: nothing written, no wait.
  Coded(*daq, SendProgram2Device);
  EXPECT_EQ(fake_.Calls("DAQmxWriteAnalogF64").size(), 2u);
  EXPECT_EQ(waits_.size(), 1u);

  // A refused write keeps the value the output holds.
  daq->SetState(SDeviceImage::kStateIdle);
  // The failure lasts for one call, so the set of ao1 below goes through.
  fake_.Script("DAQmxWriteAnalogF64", -200077, 1);
  Coded(*daq, 2, kActionSet, 4.0);
  EXPECT_EQ(daq->GetProperty(2)->GetValue(), 1.0);
  Coded(*daq, 3, kActionSet, 3.0);
  // ao0 goes out as 1.0 again: the refused 4.0 must not linger and slip out with the next write.
  EXPECT_THAT(fake_.LastWrite(), ElementsAre(1.0, 3.0));
}

TEST_F(NIDAQmxDeviceTest, EachPointDeliversWhatTheTaskRead) {
  struct Case {
    int32_t mode, width, repeats, readSamples;
    std::string perChannel, read;
    std::vector<double> first, second;
  };
  // The fake's samples are 0.5 * their place in the buffer.
  const std::vector<Case> cases = {
      // Normal: the sum over ten triggers, block k at k x the samples read.
      {SNIDAQmxDevice::kTrigNormal,
       1,
       10,
       20,
       "DAQmxSetSampQuantSampPerChan(T,10)",
       "DAQmxReadAnalogF64(T,10,10.0,0,84)",
       {22.5},
       {72.5}},
      // One trigger: the task still takes two samples per channel.
      {SNIDAQmxDevice::kTrigNormal,
       1,
       1,
       2,
       "DAQmxSetSampQuantSampPerChan(T,2)",
       "DAQmxReadAnalogF64(T,1,10.0,0,68)",
       {0.0},
       {0.5}},
      {SNIDAQmxDevice::kTrigLastPoint,
       2,
       2,
       8,
       "DAQmxSetSampQuantSampPerChan(T,4)",
       "DAQmxReadAnalogF64(T,4,10.0,0,72)",
       {0.25, 0.75},
       {1.25, 1.75}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.perChannel);
    fake_.Reset();
    // Added after the reset and before Open, which reads them.
    for (const char* name : {"ai0", "ai1"}) fake_.Channel(name, kAI);
    SNIDAQmxDevice* daq = Open();
    ASSERT_NE(daq, nullptr);
    recorder_.Clear();
    Coded(*daq, 0, kActionSet, c.mode);
    daq->ChangeMode(SDeviceImage::kStateRun);
    BindForRecording(*daq, recorder_, 2, 1, c.width, c.repeats);
    BindForRecording(*daq, recorder_, 3, 1, c.width, c.repeats);
    Coded(*daq, SNIDAQmxDevice::kConfigureCommand);
    EXPECT_THAT(fake_.Calls("DAQmxSetSampQuantSampPerChan"), ElementsAre(c.perChannel));
    // The count covers both channels: 2 x 10 = 20, 2 x 1 = 2 and 2 x 4 = 8.
    fake_.ReadSamples(c.readSamples);
    Coded(*daq, ArmDevCommand);
    Coded(*daq, GetDataCommand);
    // The last argument is the buffer size: two channels times the samples per channel set above,
    // plus 64. For ten samples that is 20 + 64 = 84; the single trigger still counts two, 4 + 64 =
    // 68.
    EXPECT_THAT(fake_.Calls("DAQmxReadAnalogF64"), ElementsAre(c.read));
    // Normal sums samples 0 to 9, 0.5 x 45 = 22.5, and for ai1 samples 10 to 19, 0.5 x 145 = 72.5.
    // Last point takes the last sample of each pair over two: 0.5 / 2 = 0.25 and 1.5 / 2 = 0.75.
    EXPECT_EQ(recorder_.Values(2), c.first);
    EXPECT_EQ(recorder_.Values(3), c.second);
  }
}

TEST_F(NIDAQmxDeviceTest, AFailedReadDeliversNothing) {
  fake_.Channel("ai0", kAI);
  SNIDAQmxDevice* daq = Open();
  ASSERT_NE(daq, nullptr);
  daq->ChangeMode(SDeviceImage::kStateRun);
  BindForRecording(*daq, recorder_, 2, 1, 1, 4);
  Coded(*daq, SNIDAQmxDevice::kConfigureCommand);
  fake_.ReadSamples(4);
  fake_.Script("DAQmxReadAnalogF64", -200279, 1);
  Coded(*daq, GetDataCommand);
  EXPECT_THAT(recorder_.Values(2), IsEmpty());
  // A single reading that fails delivers nothing either.
  daq->SetState(SDeviceImage::kStateIdle);
  // Scripted again because the first failure was used up by the read of the point.
  fake_.Script("DAQmxReadAnalogF64", -200279, 1);
  daq->GetProperty(2)->SetValue(0.0);
  daq->PrepareDataIndex(2, 0);
  Coded(*daq, 2, kActionGet);
  EXPECT_THAT(recorder_.Values(2), IsEmpty());
  Coded(*daq, 2, kActionGet);
  // The same command now succeeds and delivers the fake's first sample, 0.5 x 0. This shows that
  // the empty results above came from the failures and not from a missing receiver.
  EXPECT_THAT(recorder_.Values(2), ElementsAre(0.0));
}

}  // namespace
