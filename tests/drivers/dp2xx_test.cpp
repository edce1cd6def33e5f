// The DP2xx and DP3xx digitizers on the stand-in Acqiris library: opening,
// the read plan, summing and scaling of segments, the wait statuses and the
// refused settings; and each model in a spectrometer run.
#include "drivers/digitizers/dp2xx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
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

// Checks the read arithmetic on its own first, then the device on top of it. A device test names
// the model in the fake library, opens the driver, supplies raw codes, configures from a slice and
// calls ReadData; the finished traces arrive in a recording engine. The fake keeps library calls
// as text, so tests can compare the exact arguments. The skip setting may be changed between
// configuring and reading, because it takes effect at the read.
TEST(AcqReadPlan, CasesOfSkipAndGrouping) {
  struct Case {
    uint32_t samples, waveforms, triggers;
    int32_t block;
    double skip;
    int32_t first, skipped, summed;
  };
  // With one waveform the skip drops whole blocks from the start: 5 blocks of 10 would be 50, but
  // 20 triggers hold two blocks, so First stops at 10. With more waveforms it drops traces within
  // each group, and at least one must remain to be summed.
  const std::vector<Case> cases = {
      {1000, 1, 10, 10, 0, 0, 0, 1},   // every trace
      {1000, 4, 32, 1, 1, 0, 1, 3},    // the first of each four skipped
      {1000, 1, 20, 10, 5, 10, 0, 1},  // skip capped at the last block
      {1000, 1, 20, 10, 1, 10, 0, 1}, {1000, 4, 32, 1, 9, 0, 3, 1},  // at most G - 1 skipped
      {1000, 4, 32, 1, -3, 0, 0, 4},  // a negative skip skips nothing
      {1000, 1, 10, 0, 2, 2, 0, 1},   // no block length: one trace per block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.waveforms << " " << c.triggers << " " << c.skip);
    const SAcqReadPlan p = ComputeAcqReadout(c.samples, c.waveforms, c.triggers, c.block, c.skip);
    EXPECT_EQ(p.First, c.first);
    EXPECT_EQ(p.Skipped, c.skipped);
    EXPECT_EQ(p.Summed, c.summed);
    // The divisor counts the traces that were summed, not the whole group, so the result is a mean
    // whatever the skip.
    EXPECT_EQ(p.Divisor, c.summed);
    EXPECT_EQ(p.Group, static_cast<int32_t>(c.waveforms));
  }
}

TEST(AcqReadPlan, AReadMustFitTheArray) {
  const SAcqReadPlan p = ComputeAcqReadout(100, 4, 8, 1, 0);
  // Two groups of four segments of 100: the last element is 799.
  EXPECT_TRUE(AcqReadFits(p, {0, 100, 100, 800}));
  // A size of 799, or a first point of 1, puts the last element just one past the end.
  EXPECT_FALSE(AcqReadFits(p, {0, 100, 100, 799}));
  EXPECT_FALSE(AcqReadFits(p, {1, 100, 100, 800}));
  EXPECT_FALSE(AcqReadFits(p, {0, 100, 99, 800}));
  EXPECT_FALSE(AcqReadFits(p, {-1, 100, 100, 800}));
  EXPECT_FALSE(AcqReadFits(p, {0, 100, 801, 800}));
  // Several multiples of this value do not fit in 64 bits, so the check must refuse it without
  // being misled by a wrapped product.
  EXPECT_FALSE(AcqReadFits(p, {0, INT64_MAX / 2, 100, 800}));
}

// A code for segment s, sample j.
int8_t Code8(int s, int j) { return static_cast<int8_t>((s * 7 + j) % 61 - 30); }

class DP2xxTest : public AcqirisDeviceTest<SDP2xx> {
protected:
  // The default model lets most tests call Open with keys alone; the DP3xx test names its own
  // type.
  template <typename Model = SDP2xx>
  void Open(const std::string& keys = "") {
    OpenScope<Model>(keys);
  }

  // Looks the skip up as the driver's own property 1 and writes the value directly, without a
  // command. The device must be open, since the property comes from it.
  void SetSkip(double value) {
    device->GetProperty(device->FindProperty(SDigitalScope::kKindExtra, 1))->SetValue(value);
  }
};

constexpr const char* kKeys = "DeviceName=DP240\nResourceName=PCI::INSTR0\n";

TEST_F(DP2xxTest, OpensInDigitizerModeWithTheSessionKeys) {
  fake.SetModel("DP240");
  Open(kKeys);
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle);
  ASSERT_NE(device->FindConfigKey("ResourceName"), nullptr);
  // The keys given do not mention this entry, so its value is the driver's default.
  EXPECT_EQ(device->FindConfigKey("FrontPanel I/O B")->Value, "ACQRDY");
  EXPECT_THAT(fake.CallsOf("AcqrsD1_configMode"), ElementsAre("AcqrsD1_configMode(0, 0, 0)"));
  EXPECT_EQ(device->GetProperty(device->FindProperty("Skip traces"))->GetValue(), 0.0);
  EXPECT_NE(device->GetInfoText(0, 0).find("T = 41 degree."), std::string::npos);
}

TEST_F(DP2xxTest, AModeReadBackThatDiffersStopsTheLoad) {
  fake.SetModel("DP240");
  // The driver asks for mode 0 and the fake reports 2; the mismatch has to end in the error state
  // rather than in an idle device with unknown settings.
  fake.SetModeReadback(2);
  CaptureLog log;
  Open(kKeys);
  EXPECT_TRUE(Logged(log, "Wrong operation mode"));
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateDeviceError);
}

TEST_F(DP2xxTest, GroupsAreSummedWithoutTheSkippedTraces) {
  fake.SetModel("DP240");
  Open(kKeys);
  // 1000 samples, waveforms 4, segments 8.
  const int n = 1000, segments = 32;
  // Codes lie between -30 and 30, and neighbouring segments usually differ, so a trace taken from
  // the wrong segment shows up.
  std::vector<int8_t> data(static_cast<std::size_t>(n) * segments);
  for (int s = 0; s < segments; ++s)
    for (int j = 0; j < n; ++j) data[static_cast<std::size_t>(s * n + j)] = Code8(s, j);
  fake.SetData(data);
  Configure(Slice({n, 1, 8}, {1, 4, 1}));
  // The skipped traces are still acquired: memory is set up for all 4 * 8 = 32 segments, and the
  // skip applies when they are read.
  EXPECT_THAT(fake.CallsOf("AcqrsD1_configMemory"), ElementsAre("AcqrsD1_configMemory(1000, 32)"));
  SetSkip(1);
  device->ReadData(device->GetChannelList());
  const auto traces = engine.Traces();
  ASSERT_EQ(traces.size(), 8u);
  for (int t = 0; t < 8; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(traces[static_cast<std::size_t>(t)].slot, t);
    ASSERT_EQ(traces[static_cast<std::size_t>(t)].values.size(), static_cast<std::size_t>(n));
    for (int j : {0, 1, 500, 999}) {
      const int g = 4 * t;
      // Trace t averages segments 4t + 1 to 4t + 3. For t = 0 and j = 0 the codes are -23, -16 and
      // -9, which gives -16.
      const double expected = (Code8(g + 1, j) + Code8(g + 2, j) + Code8(g + 3, j)) / 3.0;
      EXPECT_DOUBLE_EQ(traces[static_cast<std::size_t>(t)].values[static_cast<std::size_t>(j)],
                       expected);
    }
  }
}

TEST_F(DP2xxTest, SingleTracesAndSkippedBlocks) {
  fake.SetModel("DP240");
  Open(kKeys);
  const int n = 1000;
  std::vector<int8_t> data(static_cast<std::size_t>(n) * 20);
  for (int s = 0; s < 20; ++s)
    for (int j = 0; j < n; ++j) data[static_cast<std::size_t>(s * n + j)] = Code8(s, j);
  fake.SetData(data);
  Configure(Slice({n, 10}));
  device->ReadData(device->GetChannelList());
  auto traces = engine.Traces();
  ASSERT_EQ(traces.size(), 10u);
  for (int t = 0; t < 10; ++t)
    EXPECT_EQ(traces[static_cast<std::size_t>(t)].values[3], Code8(t, 3));
  // Waveforms 1, 20 triggers in blocks of 10, skip 5: traces 10-19 only.
  RecordingEngine second;
  // A second engine keeps the ten traces of the first read out of the count below.
  device->SetAcquisitionEngine(&second);
  Configure(Slice({n, 10, 1}, {1, 1, 2}));
  SetSkip(5);
  device->ReadData(device->GetChannelList());
  // The plan is inspected after ReadData because the skip was set after Configure.
  EXPECT_EQ(device->GetReadPlan().First, 10);
  traces = second.Traces();
  ASSERT_EQ(traces.size(), 10u);
  for (int t = 0; t < 10; ++t)
    EXPECT_EQ(traces[static_cast<std::size_t>(t)].values[3], Code8(10 + t, 3));
  // A negative skip is turned into 0, and the value in effect is returned.
  EXPECT_EQ(device->SetExtraProperty(SDP2xx::kExtraSkip, -3), 0.0);
}

TEST_F(DP2xxTest, VoltsAreGainTimesCodeMinusOffset) {
  fake.SetModel("DP240");
  Open(kKeys + std::string("Unit=V\n"));
  const int n = 10;
  std::vector<int8_t> data(n);
  for (int j = 0; j < n; ++j) data[static_cast<std::size_t>(j)] = static_cast<int8_t>(j - 5);
  fake.SetData(data);
  // Gain 0.5 and offset 0.25 turn the codes -5 to 4 into -2.75 to 1.75 V. The offset is subtracted
  // after the gain is applied.
  fake.SetDescriptor(-1, 0, 0.5, 0.25);
  Configure(Slice({n}));
  device->ReadData(device->GetChannelList());
  const auto traces = engine.Traces();
  ASSERT_EQ(traces.size(), 1u);
  for (int j = 0; j < n; ++j)
    EXPECT_DOUBLE_EQ(traces[0].values[static_cast<std::size_t>(j)], 0.5 * (j - 5) - 0.25);
}

TEST_F(DP2xxTest, ReturnedParametersBeyondTheArrayDeliverNothing) {
  fake.SetModel("DP240");
  Open(kKeys);
  fake.SetData(std::vector<int8_t>(100, 1));
  struct Case {
    int32_t samples, first;
  };
  // The library's reply is varied while the request stays the same, so what is tested is the check
  // on returned values, not on the slice.
  for (const Case& c : {Case{-1, 1 << 30}, Case{5000, 0}, Case{-1, -4}}) {
    SCOPED_TRACE(c.first);
    fake.SetDescriptor(c.samples, c.first, 1.0, 0.0);
    RecordingEngine local;
    device->SetAcquisitionEngine(&local);
    Configure(Slice({100, 4}));
    CaptureLog log;
    device->ReadData(device->GetChannelList());
    // The array holds 100 x 5 bytes: a first point past it, a claim of more
    // points than it holds or a negative first point reads nothing.
    EXPECT_TRUE(local.Traces().empty());
    EXPECT_TRUE(Logged(log, "do not hold the traces"));
  }
}

TEST_F(DP2xxTest, WaitStatuses) {
  fake.SetModel("DP240");
  Open(kKeys);
  struct Case {
    uint32_t status;
    int32_t result;
    bool logged;
  };
  // Status 0 means done and the second code means still waiting, which must not be logged because
  // it can occur at every poll. Other codes fail and are logged. The codes exceed the positive
  // int32_t range, hence the unsigned field and the cast.
  for (const Case& c : {Case{0u, 1, false}, Case{0xBFFA4900u, 0, false},
                        Case{0xBFFA4901u, -1, true}, Case{0xBFFA0001u, -1, true}}) {
    SCOPED_TRACE(c.status);
    fake.Script("AcqrsD1_waitForEndOfAcquisition", static_cast<int32_t>(c.status), 1);
    CaptureLog log;
    EXPECT_EQ(device->CheckAcquisition(10), c.result);
    EXPECT_EQ(Logged(log, "ACQIRIS_ERROR_OVERLOAD"), c.status == 0xBFFA4901u);
    EXPECT_EQ(!log.Texts().empty(), c.logged);
  }
}

TEST_F(DP2xxTest, DP3xxHoldsAcFiftyOhmAtItsOwnScaleAndHasNoChannelB) {
  fake.SetModel("DP310");
  Open<SDP3xx>("DeviceName=DP310\nResourceName=PCI::INSTR0\n");
  ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle);
  // Clears the calls made while opening, so that the two below are the complete list.
  fake.Reset();
  EXPECT_EQ(device->SetCoupling(0, 1), 1);  // "AC, 50Ohm"
  // The coupling set just before holds the full scale at 1.75, so the request is accepted and
  // returned while the hardware gets the same arguments again.
  EXPECT_EQ(device->SetScale(0, 0), 0);     // "10 V" asked
  EXPECT_THAT(fake.CallsOf("AcqrsD1_configVertical"),
              ElementsAre("AcqrsD1_configVertical(1, 1.75, 0, 4, 0)",
                          "AcqrsD1_configVertical(1, 1.75, 0, 4, 0)"));
  const int32_t trigger = device->FindProperty(SDigitalScope::kKindTrigger, 0);
  const double before = device->GetProperty(trigger)->GetValue();
  CaptureLog log;
  fake.Reset();
  // A refused source returns the setting in force, reaches no library call and leaves a message.
  // Source 1 then goes through with a single call.
  EXPECT_EQ(device->SetTrigger(2), before);
  EXPECT_TRUE(fake.CallsOf("AcqrsD1_configTrigSource").empty());
  EXPECT_FALSE(log.Texts().empty());
  EXPECT_EQ(device->SetTrigger(1), 1);
  EXPECT_THAT(fake.CallsOf("AcqrsD1_configTrigSource").size(), 1u);
}

}  // namespace
