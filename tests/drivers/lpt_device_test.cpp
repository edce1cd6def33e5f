// The parallel-port device on the in-memory port, loaded through the device
// factory, and stepped by the run loop.
#include "drivers/pulse/lpt_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/axis.h"
#include "core/variable.h"
#include "example_run_util.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "fakes/memory_port_io.h"
#include "framework/dummy_device.h"
#include "framework/local_ports.h"
#include "runner/block_sender.h"
#include "runner/demon.h"
#include "runner/spectrometer.h"
#include "test_support.h"
#include "thread_cpu_time.h"

namespace {

using Values = std::vector<uint16_t>;
using Clock = std::chrono::steady_clock;

double MsOf(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The fixture puts one SMemoryPort behind both the device and the test: the tests command the
// device and then read what reached the port. Member order matters. port_ has to exist before
// scope_ takes it, and since members are destroyed in reverse, spec_ and its devices go while the
// scope and the port are still there.
class LPTDeviceTest : public ::testing::Test {
protected:
  LPTDeviceTest() : port_(std::make_shared<SMemoryPort>()), scope_(port_) {}

  // Writes a one-device configuration and loads it. The extra text lands at the end of the [LPT]
  // section, so it must consist of whole key lines, each with its line end. The result is null
  // when the section gave no device or one of another class, which is why callers assert on it
  // before use.
  SLPTdevice* Load(const std::string& extra = {}) {
    const auto dir = TestScratchDir();
    WriteFileBytes(dir / "lpt.cfg",
                   "[spectrometer]\ndevices=LPT\n[LPT]\nDeviceDLL=LPT\nInterface=COMMON\n" + extra);
    spec_.LoadConfiguration(dir.string(), "lpt.cfg");
    const int32_t index = spec_.FindDeviceIndex("LPT");
    return index < 0 ? nullptr : dynamic_cast<SLPTdevice*>(spec_.GetDevice(index));
  }
  // Runs one set command on the calling thread, as the device thread would.
  static void Set(SLPTdevice* dev, int32_t code, double value) {
    SInputCommand command(dev, code, 1, kActionSet, value, nullptr, 1);
    dev->DoCommand(command, false);
  }
  // Keeps the values in the order written and drops the times; a test that needs the spacing of
  // two edges reads Writes() itself.
  Values Written() {
    Values v;
    for (const auto& w : port_->Writes()) v.push_back(w.Value);
    return v;
  }

  std::shared_ptr<SMemoryPort> port_;
  SMemoryPortScope scope_;
  SSpectrometer spec_;
};

TEST_F(LPTDeviceTest, LoadsOnTheLPTBINSessionWhateverItsSectionSays) {
  SLPTdevice* dev = Load("Port=lpt2\nTimeOut=2.7 s\n");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->GetState(), SDeviceImage::kStateIdle);
  // Pulse and Polarity take indexes 0 and 1, which leaves eight for the pins, with pin7 last at 9.
  ASSERT_EQ(dev->GetPropCount(), 10);
  EXPECT_EQ(dev->GetProperty(0)->GetName(), "Pulse");
  EXPECT_EQ(dev->GetProperty(1)->GetName(), "Polarity");
  EXPECT_EQ(dev->GetProperty(9)->GetName(), "pin7");
  // The fraction is cut, not rounded: 2.7 s counts as 2, and the key below reads back as "2 s".
  EXPECT_EQ(dev->GetTimeOutSeconds(), 2);
  std::vector<std::pair<std::string, std::string>> keys;
  for (int32_t i = 0; i < dev->GetConfigKeyCount(); ++i)
    keys.emplace_back(dev->GetConfigKey(i)->Name, dev->GetConfigKey(i)->Value);
  // The comparison covers the order of the keys as well as their texts. Address and the two masks
  // are not in the loaded section, so their values come from the device.
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, std::string>>{{"TimeOut", "2 s"},
                                                                    {"Port", "lpt2"},
                                                                    {"Address", "278"},
                                                                    {"LPTmask", "ff"},
                                                                    {"STATmask", "f8"}}));
  // A text that does not parse gives no time-out at all.
  dev->DefineConfigKey("TimeOut", "soon", {});
  EXPECT_EQ(dev->GetTimeOutSeconds(), 0);
}

TEST_F(LPTDeviceTest, PinsPolarityAndPulses) {
  SLPTdevice* dev = Load();
  ASSERT_NE(dev, nullptr);
  // The pulse length is in seconds: 0.01 gives the 10 ms measured below.
  Set(dev, SLPTdevice::kPulse, 0.01);
  Set(dev, SLPTdevice::kFirstPin + 3, SLPTdevice::kModePulse);
  const auto writes = port_->Writes();
  ASSERT_EQ(writes.size(), 2u);
  // Pin 3 is bit 3, so the pulse is 0x08 (1 << 3) followed by 0x00.
  EXPECT_EQ(writes[0].Value, 0x08);
  EXPECT_EQ(writes[1].Value, 0x00);
  const double pulseMs = MsOf(writes[1].Time - writes[0].Time);
  std::printf("pin3 pulse of 10 ms: %.3f ms between the edges\n", pulseMs);
  // Only a lower bound is checked, because a busy machine can stretch the pulse but must not
  // shorten it.
  EXPECT_GE(pulseMs, 10.0);
  // A pulse is over when its command returns, so the pin shows off again, not the mode that was
  // set.
  EXPECT_EQ(dev->GetProperty(SLPTdevice::kFirstPin + 3)->GetValue(), SLPTdevice::kModeOff);

  port_->Clear();
  Set(dev, SLPTdevice::kPolarity, SLPTdevice::kNegative);
  Set(dev, SLPTdevice::kFirstPin + 0, SLPTdevice::kModeOn);
  // Selecting the polarity again keeps the pin shown "on" active.
  Set(dev, SLPTdevice::kPolarity, SLPTdevice::kNegative);
  Set(dev, SLPTdevice::kPolarity, SLPTdevice::kPositive);
  // Four commands, four writes, so a polarity command writes the port too. Negative polarity
  // inverts the byte: no active pin gives 0xFF, pin 0 active gives 0xFE, twice. Back to positive,
  // the same pin gives 0x01.
  EXPECT_EQ(Written(), (Values{0xFF, 0xFE, 0xFE, 0x01}));
  EXPECT_EQ(dev->GetProperty(SLPTdevice::kFirstPin)->GetValue(), SLPTdevice::kModeOn);

  // A mode of 4 sends nothing, and the pin counts as off afterwards.
  port_->Clear();
  Set(dev, SLPTdevice::kFirstPin + 0, 4);
  EXPECT_TRUE(Written().empty());
  Set(dev, SLPTdevice::kFirstPin + 1, SLPTdevice::kModeOn);
  // Had pin 0 still counted as on, this write would be 0x03.
  EXPECT_EQ(Written(), (Values{0x02}));
}

TEST_F(LPTDeviceTest, GetDataStreamsThePinBits) {
  SLPTdevice* dev = Load();
  ASSERT_NE(dev, nullptr);
  // 0x05 is binary 101: pins 0 and 2 read high and pin 1 low, which tells the three pins apart.
  port_->SetRegister(0x378, 0x05);
  for (int32_t pin : {0, 1, 2}) {
    dev->GetProperty(SLPTdevice::kFirstPin + pin)->readActive = true;
    ASSERT_NE(dev->PrepareDataIndex(SLPTdevice::kFirstPin + pin, 0), nullptr);
  }
  SInputCommand command(dev, GetDataCommand, 0, kActionNone, 0, nullptr, 1);
  dev->DoCommand(command, false);
  EXPECT_EQ(dev->GetProperty(SLPTdevice::kFirstPin + 0)->GetValue(), 1);
  EXPECT_EQ(dev->GetProperty(SLPTdevice::kFirstPin + 1)->GetValue(), 0);
  EXPECT_EQ(dev->GetProperty(SLPTdevice::kFirstPin + 2)->GetValue(), 1);
}

TEST_F(LPTDeviceTest, Handshakes) {
  SLPTdevice* dev = Load("TimeOut=1 s\n");
  ASSERT_NE(dev, nullptr);
  const int32_t pin = SLPTdevice::kFirstPin + 2;

  // Idle: the strobe only, no wait for an answer.
  CaptureLog log;
  Set(dev, pin, SLPTdevice::kModeHandshake);
  // Pin 2 is bit 2, so the strobe is 0x04 and then 0x00.
  EXPECT_EQ(Written(), (Values{0x04, 0x00}));
  EXPECT_TRUE(log.Texts(mlError).empty());

  // Run mode, no answer: the time-out, told, without spinning.
  dev->ChangeMode(SDeviceImage::kStateRun);
  ASSERT_EQ(dev->GetState(), SDeviceImage::kStateRun);
  auto start = Clock::now();
  // Set runs the command on this very thread, so the thread's CPU time covers the whole wait in
  // the driver.
  const double cpu = ThreadCpuSeconds();
  Set(dev, pin, SLPTdevice::kModeHandshake);
  const double cpuSeconds = ThreadCpuSeconds() - cpu;
  const double waitMs = MsOf(Clock::now() - start);
  std::printf("handshake without an answer: %.1f ms, thread CPU %.4f s (%.2f %%)\n", waitMs,
              cpuSeconds, 100.0 * cpuSeconds / (waitMs / 1000.0));
  EXPECT_GE(waitMs, 1000.0);
  // A wait of 1000 ms may use up to 250 ms of CPU; a loop that polled without sleeping would use
  // nearly all of it.
  EXPECT_LT(cpuSeconds, 0.25 * waitMs / 1000.0);
  EXPECT_EQ(log.Texts(mlError), std::vector<std::string>{"pin2: no handshake within 1 s."});
  EXPECT_EQ(dev->GetProperty(pin)->GetValue(), SLPTdevice::kModeOff);

  // Run mode, the status rises while the driver polls (at its third read):
  // the poll sees it and the handshake ends without a time-out. Counted in
  // reads, so a slow machine cannot turn it into a time-out.
  constexpr uint16_t kStatus = 0x379;
  port_->RaiseAfterReads(kStatus, 0x40, 3);
  // The time-out line of the handshake before is still captured and would fail the check below.
  log.Clear();
  Set(dev, pin, SLPTdevice::kModeHandshake);
  EXPECT_TRUE(log.Texts(mlError).empty());
}

TEST_F(LPTDeviceTest, APortThatCannotBeClaimedIsADeviceError) {
  // Set before Load, because the port is claimed while the configuration loads. The device is
  // still created, and the failure shows only in its state.
  port_->Refused = {0};
  SLPTdevice* dev = Load();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->GetState(), SDeviceImage::kStateDeviceError);
}

TEST(LPTDevicePpdev, WithoutAParallelPortTheDeviceShowsAnError) {
  // This test has no memory port in place, so the device goes to the computer's own port, and the
  // result holds only where there is none.
  if (std::filesystem::exists(LocalPorts().ParPort[0]))
    GTEST_SKIP() << "this computer has a parallel port";
  const auto dir = TestScratchDir();
  WriteFileBytes(dir / "lpt.cfg", "[spectrometer]\ndevices=LPT\n[LPT]\nDeviceDLL=LPT\n");
  SSpectrometer spec;
  spec.LoadConfiguration(dir.string(), "lpt.cfg");
  SDevice* dev = spec.GetDevice(spec.FindDeviceIndex("LPT"));
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->GetState(), SDeviceImage::kStateDeviceError);
}

TEST_F(LPTDeviceTest, ARunSetsAPinPointByPoint) {
  const auto dir =
      LoadExample(spec_, ExampleConfigWith("LPT", "[LPT]\nDeviceDLL=LPT\nLPTmask=1\n"), "lpt");
  ASSERT_TRUE(spec_.IsReadyToRun());

  ExampleRunLoop loop(spec_, dir);
  SExperiment experiment;
  // A fatal assertion inside a helper only leaves that helper; the macro ends the test here as
  // well.
  ASSERT_NO_FATAL_FAILURE(loop.Prepare(experiment, {.signals = {"Re@Digitizer"},
                                                    .tPoints = 8,
                                                    .xPoints = 4,
                                                    .swept = {{"pin", "pin0@LPT", "1, 0, 1, 0"}}}));

  // Drops whatever loading and preparing wrote, so that only the run's own writes are compared.
  port_->Clear();
  ASSERT_NO_FATAL_FAILURE(loop.RunPrepared());
  // One write for each of the four x points, in sweep order, with none added by the 8 time points
  // or by the end of the run.
  EXPECT_EQ(Written(), (Values{0x01, 0x00, 0x01, 0x00}));
  loop.Stop();
}

}  // namespace
