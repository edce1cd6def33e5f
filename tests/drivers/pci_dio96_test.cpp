// The 96-line DIO board loaded through the device factory on the fake
// NI-DAQ library, and stepped by the run loop.
#include "drivers/pulse/pci_dio96.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/axis.h"
#include "core/variable.h"
#include "example_run_util.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "framework/dummy_device.h"
#include "interfaces/ni_daq.h"
#include "nidaq_test_util.h"
#include "runner/block_sender.h"
#include "runner/demon.h"
#include "runner/spectrometer.h"
#include "test_support.h"

namespace {

using Strings = std::vector<std::string>;

std::string DioSection(const std::string& extra = {}) {
  return "[DIO]\nDeviceDLL=PCIDIO96\nInterface=NIDAQ\nDAQdevNumber=1\nDAQdevType=-1\n"
         "DAQdigPorts=12\nDAQdigPortDir=out\n" +
         extra + "\n[interfaces]\nNIDAQ=" + FakePath("nidaq") + "\n";
}

class PCIDIO96Test : public ::testing::Test {
protected:
  // Loads a configuration of the DIO board alone.
  SPCI_DIO96* Load(const std::string& extra = {}) {
    const auto dir = TestScratchDir();
    WriteFileBytes(dir / "dio.cfg", "[spectrometer]\ndevices=DIO\n" + DioSection(extra));
    spec_.LoadConfiguration(dir.string(), "dio.cfg");
    const int32_t index = spec_.FindDeviceIndex("DIO");
    return index < 0 ? nullptr : dynamic_cast<SPCI_DIO96*>(spec_.GetDevice(index));
  }

  FakeNiDaqLib fake_;
  SSpectrometer spec_;
};

TEST_F(PCIDIO96Test, LoadsWithOnePropertyPerPort) {
  fake_.Board(200);
  CaptureLog log;
  SPCI_DIO96* dio = Load();
  ASSERT_NE(dio, nullptr);
  EXPECT_EQ(dio->GetState(), SDeviceImage::kStateIdle);
  Strings names;
  for (int32_t i = 0; i < dio->GetPropCount(); ++i) names.push_back(dio->GetProperty(i)->GetName());
  EXPECT_EQ(names, (Strings{"PPI1A", "PPI1B", "PPI1C", "PPI2A", "PPI2B", "PPI2C", "PPI3A", "PPI3B",
                            "PPI3C", "PPI4A", "PPI4B", "PPI4C"}));
  EXPECT_EQ(dio->GetProperty(0)->GetRangeMax(), 255.0);
  EXPECT_EQ(dio->GetProperty(0)->GetAccess(), 35);
  // The session's keys are the device's, as the session normalised them.
  bool copied = false;
  for (int32_t i = 0; i < dio->GetConfigKeyCount(); ++i) {
    const SConfigKey* key = dio->GetConfigKey(i);
    if (key->Name == "DAQdigPortDir") {
      copied = true;
      EXPECT_EQ(key->Value, "out,in,in,in,in,in,in,in,in,in,in,in");
    }
  }
  EXPECT_TRUE(copied);
  const std::string status = dio->GetInfoText(SDeviceImage::kInfoDevice, 0);
  const std::string tail = "\nInstalled: PCI-DIO-96\n";
  ASSERT_GE(status.size(), tail.size());
  EXPECT_EQ(status.substr(status.size() - tail.size()), tail);
  const std::string port = dio->GetInfoText(SDeviceImage::kInfoProperty, 4);
  EXPECT_EQ(port.substr(port.size() - 18), "\n8-bit in/out port");
}

TEST_F(PCIDIO96Test, APropertyWritesItsPortAtOnce) {
  fake_.Board(200);
  SPCI_DIO96* dio = Load();
  ASSERT_NE(dio, nullptr);
  struct Case {
    int32_t index;
    double value;
    const char* call;
    double shown;
  };
  for (const Case& c : std::vector<Case>{{4, 9.6, "DIG_Out_Prt(1,4,10)", 10},
                                         {0, 300, "DIG_Out_Prt(1,0,44)", 44},
                                         {11, -1, "DIG_Out_Prt(1,11,255)", 255},
                                         {2, 2.5, "DIG_Out_Prt(1,2,3)", 3},
                                         {3, 1e300, "DIG_Out_Prt(1,3,0)", 0}}) {
    fake_.Reset();
    dio->QueueSetValue(c.index, c.value, 0, nullptr, 0);
    EXPECT_EQ(fake_.Calls(), Strings{c.call}) << c.value;
    EXPECT_EQ(dio->GetProperty(c.index)->GetValue(), c.shown) << c.value;
  }
  // A refused write keeps what the port holds.
  fake_.Script("DIG_Out_Prt", -10005, 1);
  dio->QueueSetValue(4, 7, 0, nullptr, 0);
  EXPECT_EQ(dio->GetProperty(4)->GetValue(), 10);
}

TEST_F(PCIDIO96Test, APCI6503HasThreePorts) {
  fake_.Board(256);
  SPCI_DIO96* dio = Load();
  ASSERT_NE(dio, nullptr);
  ASSERT_EQ(dio->GetPropCount(), 3);
  EXPECT_EQ(dio->GetProperty(2)->GetName(), "PPI1C");
}

TEST_F(PCIDIO96Test, AFailedInitialisationShowsADeviceError) {
  fake_.Board(200);
  fake_.Script("Init_DA_Brds", -10005, 1);
  SPCI_DIO96* dio = Load();
  ASSERT_NE(dio, nullptr);
  EXPECT_EQ(dio->GetState(), SDeviceImage::kStateDeviceError);
  EXPECT_EQ(dio->GetPropCount(), 12);
  // A redefined device number that initialises the board brings it back.
  dio->DefineConfigKey("DAQdevNumber", "1", {});
  EXPECT_EQ(dio->GetState(), SDeviceImage::kStateIdle);
}

TEST_F(PCIDIO96Test, WithoutTheLibraryTheDeviceHasNoPorts) {
  const auto dir = TestScratchDir();
  WriteFileBytes(dir / "dio.cfg",
                 "[spectrometer]\ndevices=DIO\n[DIO]\nDeviceDLL=PCIDIO96\n[interfaces]\n"
                 "NIDAQ=libno-such-nidaq.so\n");
  CaptureLog log;
  spec_.LoadConfiguration(dir.string(), "dio.cfg");
  auto* dio = dynamic_cast<SPCI_DIO96*>(spec_.GetDevice(spec_.FindDeviceIndex("DIO")));
  ASSERT_NE(dio, nullptr);
  EXPECT_EQ(dio->GetState(), SDeviceImage::kStateCommError);
  EXPECT_EQ(dio->GetPropCount(), 0);
  bool told = false;
  for (const auto& t : log.Texts()) told |= t == "Interface NIDAQ for device DIO was not loaded.";
  EXPECT_TRUE(told);
}

TEST_F(PCIDIO96Test, ARunStepsAPortPointByPoint) {
  fake_.Board(200);
  // The dummy spectrometer of the examples with the board beside it.
  const auto dir = LoadExample(spec_, ExampleConfigWith("DIO", DioSection()), "dio");
  ASSERT_TRUE(spec_.IsReadyToRun());

  ExampleRunLoop loop(spec_, dir);
  SExperiment experiment;
  ASSERT_NO_FATAL_FAILURE(loop.Prepare(experiment, {.signals = {"Re@Digitizer"},
                                                    .tPoints = 8,
                                                    .xPoints = 3,
                                                    .swept = {{"port", "PPI1A@DIO", "0 step 1"}}}));

  fake_.Reset();
  ASSERT_NO_FATAL_FAILURE(loop.RunPrepared());
  EXPECT_EQ(fake_.Calls("DIG_Out_Prt(1,0,"),
            (Strings{"DIG_Out_Prt(1,0,0)", "DIG_Out_Prt(1,0,1)", "DIG_Out_Prt(1,0,2)"}));
  loop.Stop();
}

}  // namespace
