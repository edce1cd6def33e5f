// The AP2xx averager on the stand-in Acqiris library: its modes, the
// digitizer-mode sums, the averager's records and delay, and the refusals.
#include "drivers/digitizers/ap2xx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "acqiris_device_test.h"
#include "drivers/digitizers/acq_dig.h"
#include "framework/device_interface.h"
#include "framework/device_prop.h"
#include "framework/device_test_util.h"
#include "framework/slice_test_util.h"
#include "interfaces/bus_interfaces.h"
#include "interfaces/logged.h"
#include "test_support.h"

using ::testing::ElementsAre;

namespace {

class AP2xxTest : public AcqirisDeviceTest<SAP2xx> {
protected:
  void Open(const std::string& mode) {
    OpenScope("DeviceName=AP240\nResourceName=PCI::INSTR0\nMode=" + mode + "\n");
  }
};

TEST_F(AP2xxTest, ModeKey) {
  struct Case {
    std::string value, shown;
    int mode;
  };
  // The value is matched whatever its case and shown in capitals; an unknown one falls back to
  // DIGITIZER, mode 0.
  for (const Case& c : {Case{"buffered", "BUFFERED", 3}, Case{"Averager", "AVERAGER", 2},
                        Case{"nonsense", "DIGITIZER", 0}, Case{"digitizer", "DIGITIZER", 0}}) {
    SCOPED_TRACE(c.value);
    // Clears the calls of the case before, so that front() below is this case's own mode call.
    fake.Reset();
    Open(c.value);
    EXPECT_EQ(device->FindConfigKey("Mode")->Value, c.shown);
    EXPECT_EQ(device->GetConfiguredMode(), c.mode);
    EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle);
    EXPECT_THAT(fake.CallsOf("AcqrsD1_configMode").front(),
                "AcqrsD1_configMode(" + std::to_string(c.mode) + ", 0, 0)");
  }
}

TEST_F(AP2xxTest, AModeReadBackThatDiffersAppliesNoStoredSetting) {
  // Averager asks for mode 2 and the library reads back 0, so the opening ends in a device error.
  fake.SetModeReadback(0);
  CaptureLog log;
  Open("Averager");
  EXPECT_TRUE(Logged(log, "Wrong operation mode"));
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateDeviceError);
  EXPECT_TRUE(fake.CallsOf("AcqrsD1_configControlIO(1, 21").empty());
}

TEST_F(AP2xxTest, DigitizerModeAveragesTheRepeatsOfEachSegment) {
  Open("Digitizer");
  const int n = 500, segments = 32;
  std::vector<int8_t> data(static_cast<std::size_t>(n) * segments);
  // Each memory segment holds its own number throughout, so an average tells which segments went
  // into it.
  for (int m = 0; m < segments; ++m)
    for (int j = 0; j < n; ++j) data[static_cast<std::size_t>(m * n + j)] = static_cast<int8_t>(m);
  fake.SetData(data);
  // Waveforms 4 (repeats of dimension 1), segments 8.
  Configure(Slice({n, 1, 8}, {1, 4, 1}));
  // 4 waveforms of 8 segments take 32 memory segments of 500 samples.
  EXPECT_THAT(fake.CallsOf("AcqrsD1_configMemory"), ElementsAre("AcqrsD1_configMemory(500, 32)"));
  device->ReadData(device->GetChannelList());
  const auto traces = engine.Traces();
  ASSERT_EQ(traces.size(), 8u);
  for (int j = 0; j < 8; ++j) {
    // Segment j's repeats lie at memory segments j, j + 8, j + 16, j + 24.
    EXPECT_EQ(traces[static_cast<std::size_t>(j)].slot, j);
    // For j = 2 the segments 2, 10, 18 and 26 add up to 56, and a quarter of that is 14. Sample 7
    // stands for the whole trace, as a segment is constant.
    EXPECT_DOUBLE_EQ(traces[static_cast<std::size_t>(j)].values[7], (4.0 * j + 48) / 4);
  }
}

TEST_F(AP2xxTest, AveragerModeRecordsStartTenValuesIn) {
  Open("Averager");
  // Drops the calls made by Open, so the exact, ordered list below holds only what Configure
  // sends.
  fake.Reset();
  Configure(Slice({1000, 2}));
  EXPECT_THAT(fake.CallsOf("AcqrsD1_configAvgConfig"),
              ElementsAre("AcqrsD1_configAvgConfig(0, TrigResync, 1)",
                          "AcqrsD1_configAvgConfig(0, NbrSamples, 1056)",
                          "AcqrsD1_configAvgConfig(0, NbrWaveforms, 1)",
                          "AcqrsD1_configAvgConfig(0, NbrSegments, 2)",
                          "AcqrsD1_configAvgConfig(0, NbrRoundRobins, 1)"));
  std::vector<double> records(2 * 1056);
  // A ramp makes each value its own index in the memory, so a trace's first value shows where it
  // was cut.
  for (std::size_t i = 0; i < records.size(); ++i) records[i] = static_cast<double>(i);
  fake.SetData(records);
  device->ReadData(device->GetChannelList());
  const auto traces = engine.Traces();
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].values.front(), 10.0);
  // The second record starts at 1056, and ten values in is 1066; its 1000 samples end at 2065,
  // short of the record's end at 2111.
  EXPECT_EQ(traces[1].values.front(), 1066.0);
  EXPECT_EQ(traces[1].values.back(), 1066.0 + 999);
  // 100 ns at 2 ns: 50 intervals, on the averager's grid of 32.
  fake.Reset();
  device->GetProperty(device->FindProperty(SDigitalScope::kKindSampling, 0))->SetValue(2e-9);
  // The board gets only the 32 intervals (64 ns) that fit its grid, yet the full 100 ns is
  // returned. The list below also shows that setting the sampling property made no library call of
  // its own.
  EXPECT_EQ(device->SetDelay(100e-9), 100e-9);
  EXPECT_THAT(fake.Calls(), ElementsAre("AcqrsD1_configAvgConfig(0, StartDelay, 32)"));
}

TEST_F(AP2xxTest, AveragerModeRefusesSeveralCycles) {
  Open("Averager");
  // Without this reset, calls from Open could hide that the refusal comes before any averager
  // setting is sent.
  fake.Reset();
  CaptureLog log;
  // Segments 4, cycles 2.
  // The device thread reports the error and the run stops.
  EXPECT_THROW(Configure(Slice({100, 4, 2})), std::runtime_error);
  EXPECT_TRUE(Logged(log, "Averager mode takes one cycle per point"));
  EXPECT_TRUE(fake.CallsOf("AcqrsD1_configAvgConfig").empty());
}

TEST_F(AP2xxTest, WaitStatusesAndForcedTriggers) {
  Open("Averager");
  struct Case {
    uint32_t status;
    int32_t result;
  };
  for (const Case& c : {Case{0u, 1}, Case{0xBFFA4900u, 0}, Case{0xBFFA4901u, -1}}) {
    // The cast to int32_t keeps the status negative where long has 64 bits: 0xBFFA4900 becomes
    // -1074116352, not a large positive number. Each status is scripted for one call, so it does
    // not reach into the next case.
    fake.Script("AcqrsD1_waitForEndOfAcquisition", static_cast<int32_t>(c.status), 1);
    EXPECT_EQ(device->CheckAcquisition(10), c.result);
  }
  // After the reset the empty call list belongs to ForceTrigger alone, which in averager mode
  // sends nothing to the library.
  fake.Reset();
  device->ForceTrigger();
  EXPECT_TRUE(fake.Calls().empty());
}

}  // namespace
