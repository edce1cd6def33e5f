// Run operations on all devices, the wait on the completion counter, and
// the binding of variables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/parameter.h"
#include "core/variable.h"
#include "spectrometer_test_util.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class RunTest : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string dir =
        WriteConfiguration("run",
                           "[spectrometer]\ndevices = A B\n[A]\nDeviceDLL = TEST\nprops = 2\n"
                           "[B]\nDeviceDLL = TEST\nprops = 1\nIsDisabled = 1\n",
                           "[general]\nname = p\nMinRepTime = 1 us\nMaxRepTime = 1 s\n");
    spec.LoadConfiguration(dir, "run.cfg");
    ASSERT_EQ(spec.GetDeviceCount(), 3);
  }

  CaptureLog log;
  TestSpectrometer spec;
};

// A property that changes at every point of a run goes to the clients as
// that property's changed items, not as every device whole at every tick.
TEST_F(RunTest, AChangedPropertyGoesOutAloneNotTheWholeDeviceList) {
  SSerialBlock whole(0);
  spec.SerializeAndReset(whole, false);
  SDevice* a = spec.GetDevice(1);
  ASSERT_EQ(a->GetName(), "A");
  a->GetProperty(0)->SetValue(4.0);
  ASSERT_TRUE(spec.CountChangedDevices());
  SSerialBlock changes(0);
  ASSERT_TRUE(spec.SerializeChangesIfMarked(changes));
  const std::vector<int> ids = ItemIds(changes);
  EXPECT_THAT(ids, Not(Contains(SSpecImage::kItemDeviceCount)));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), SSpecImage::kItemDevice), 1);
  EXPECT_LT(changes.Bytes.size() * 4, whole.Bytes.size());
  SSerialBlock none(0);
  EXPECT_FALSE(spec.SerializeChangesIfMarked(none));
}

TEST_F(RunTest, RepetitionTimeGoesToEveryDevice) {
  spec.SetValue(SVariable::kPplDevice, -5, 2e-3, 0);
  for (int32_t i = 0; i < 3; ++i)
    EXPECT_DOUBLE_EQ(static_cast<double>(spec.GetDevice(i)->GetStoredValue()), 2e-3) << i;
  EXPECT_EQ(spec.GetDevice(2)->GetState(), SDeviceImage::kStateDisabled);
  EXPECT_DOUBLE_EQ(static_cast<double>(spec.GetRepTime()), 2e-3);

  spec.SetValue(SVariable::kPplDevice, -2, 5, 0);  // other program values stay in the program
  EXPECT_DOUBLE_EQ(static_cast<double>(spec.GetRepTime()), 2e-3);
  // A device value is queued on the counter; missing devices and properties change nothing.
  spec.SetValue(1, 1, 4, 0);
  spec.SetValue(1, 7, 4, 0);
  spec.SetValue(9, 0, 4, 0);
  ASSERT_EQ(spec.WaitDevices(60000), SCounterEvent::kWaitSignalled);
  EXPECT_THAT(spec.Recording(1)->CommandCodes(), ElementsAre(1));
}

TEST_F(RunTest, WaitReportsEveryIntervalUntilReleased) {
  spec.GetCounter().SetCount(2);
  // Released as soon as the second report is out: the reports decide, not a
  // guess of how long they take on a busy machine.
  std::thread releaser([&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!::testing::Value(log.Texts(mlWarning), Contains("Waiting 2 s for X.")) &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    spec.ForceDevicesDone();
  });
  spec.Wait(1000, "X");
  releaser.join();
  const auto warnings = log.Texts(mlWarning);
  std::vector<std::string> waits;
  for (const auto& text : log.Texts())
    if (text.rfind("Waiting", 0) == 0) waits.push_back(text);
  EXPECT_THAT(waits, ElementsAre("Waiting 1 s for X.", "Waiting 2 s for X."));
  // A hung instrument is seen: the first report of a run is an error, the
  // ones after it repeat it as warnings.
  EXPECT_THAT(log.Texts(mlError), Contains("Waiting 1 s for X."));
  EXPECT_THAT(warnings, Contains("Waiting 2 s for X."));
  EXPECT_THAT(warnings, Contains("Event counter = 2"));
  EXPECT_THAT(log.messages, Contains(std::pair<std::string, std::string>(
                                "SDemon", "SSpectrometer::Wait failure (1s, X).")));
}

TEST_F(RunTest, WaitEndsOnAStopRequest) {
  spec.GetCounter().SetCount(1);
  std::stop_source stop;
  // The counter never comes down: only the stop can end this wait.
  std::thread stopper([&] { stop.request_stop(); });
  spec.Wait(1000, "Y", stop.get_token());
  stopper.join();
  // A plain stop is no failure: no time-out happened.
  EXPECT_THAT(log.Texts(), Not(Contains(HasSubstr("Wait failure"))));
  // A counter that comes down ends the wait quietly.
  spec.GetCounter().SetCount(0);
  log.Clear();
  spec.Wait(1000, "Z");
  EXPECT_TRUE(log.Texts(mlWarning).empty());
}

TEST_F(RunTest, TakeDeadline) {
  SCounterEvent& counter = spec.GetCounter();
  EXPECT_EQ(spec.TakeDeadline(77), 0);  // no soft sync, no deadline
  counter.ExtendDeadline(10);
  const int64_t deadline = counter.GetDeadline();
  EXPECT_EQ(spec.TakeDeadline(77), deadline);
  EXPECT_FALSE(counter.HasDeadline());

  spec.softSyncRepTime = 1;
  EXPECT_EQ(spec.TakeDeadline(77), 77);
  counter.ExtendDeadline(10);
  const int64_t later = counter.GetDeadline();
  EXPECT_EQ(spec.TakeDeadline(77), later);
  counter.ExtendDeadline(0);
  const int64_t soon = counter.GetDeadline();
  EXPECT_EQ(spec.TakeDeadline(soon + 1000000000), soon + 1000000000);
}

TEST_F(RunTest, RunModeAndBackToIdle) {
  spec.EnterRunMode(false, nullptr);
  EXPECT_EQ(spec.GetSpectrometerState(), SSpectrometer::kStateRunMode);
  EXPECT_EQ(spec.GetDevice(1)->GetState(), SDeviceImage::kStateRun);
  EXPECT_EQ(spec.GetDevice(2)->GetState(), SDeviceImage::kStateDisabled);
  spec.RequestIdleAll();
  EXPECT_EQ(spec.GetDevice(1)->GetState(), SDeviceImage::kStateIdleRequested);
  spec.ReturnDevicesToIdle();
  EXPECT_EQ(spec.GetDevice(1)->GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(spec.GetDevice(2)->GetState(), SDeviceImage::kStateDisabled);
  EXPECT_TRUE(spec.IsReadyToRun());
  spec.TerminateDevices();
  EXPECT_TRUE(spec.GetCounter().IsSet());
}

TEST_F(RunTest, BindingVariables) {
  struct Case {
    std::string source;
    int32_t device, property;
  };
  for (const Case& c : {Case{"P1@A", 1, 1}, Case{"P1@Nobody", -1, -1}, Case{"Q@A", -1, -1}}) {
    SVariable variable("v");
    variable.SetSource(c.source);
    spec.BindVariable(variable);
    EXPECT_EQ(variable.GetDeviceIndex(), c.device) << c.source;
    EXPECT_EQ(variable.GetParamIndex(), c.property) << c.source;
    if (c.device >= 0) {
      EXPECT_EQ(variable.GetUnit(), "V");
    }
  }
  SVariable program("t");
  program.Bind(SVariable::kPplDevice, -2);
  spec.BindVariable(program);
  EXPECT_EQ(program.GetUnit(), "s");
  EXPECT_EQ(program.GetDigits(), -10);  // the pulse configuration's significant digit
  program.Bind(SVariable::kPplDevice, -4);
  spec.BindVariable(program);
  EXPECT_EQ(program.GetUnit(), "");
  EXPECT_EQ(program.GetDigits(), 0);
}

TEST_F(RunTest, CheckingValues) {
  SParameter rep("rep");
  rep.Bind(SVariable::kPplDevice, -5);
  EXPECT_TRUE(spec.CheckVariableValue(rep, 1e-6));
  EXPECT_TRUE(spec.CheckVariableValue(rep, 1));
  EXPECT_FALSE(spec.CheckVariableValue(rep, 1.5));
  SParameter unbound("u");
  EXPECT_FALSE(spec.CheckVariableValue(unbound, 0));
  SVariable plain("v");  // only parameters are checked
  EXPECT_TRUE(spec.CheckVariableValue(plain, 0));
  SParameter device("d");
  device.Bind(1, 0);
  EXPECT_TRUE(spec.CheckVariableValue(device, 10));
  EXPECT_FALSE(spec.CheckVariableValue(device, 11));
}

}  // namespace
