// The Chase board drivers loaded from a spectrometer configuration through
// the device factory on the fake board libraries, and an experiment run
// through the run loop with the AWG board as the pulse programmer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>

#include "driver_run_util.h"
#include "drivers/pulse/chase_awg_douts.h"
#include "fakes/fake_chase.h"
#include "fakes/fake_library.h"

namespace {

using Strings = std::vector<std::string>;

class ChaseRunTest : public ::testing::Test, public DriverRunBench {
protected:
  ChaseRunTest() {
    awg_.Reset();
    da_.Reset();
  }
  Strings AwgCalls() const { return awg_.Calls(); }
  std::string LastTable() const { return awg_.Get<const char* (*)()>("LastTable")(); }
  // The texts logged since `from` that hold `part`, in order.
  Strings LoggedWith(const std::string& part, size_t from = 0) const {
    Strings out;
    const Strings texts = log.Texts();
    for (size_t i = from; i < texts.size(); ++i)
      if (texts[i].find(part) != std::string::npos) out.push_back(texts[i]);
    return out;
  }
  // The sine generators' frequency swept over three points while the PB
  // board plays the pulses.
  void RunFrequencySweep(const std::string& source, const std::string& definition) {
    Load();
    ASSERT_TRUE(
        RunProgram({"signal a", "pulse 100ns, 1, 0", "detect 'a'"}, "f", source, definition));
    EXPECT_TRUE(Logged("Experiment is finished.")) << ::testing::PrintToString(log.Texts());
  }

  // "PB" of CHAWGDOUTS carries the dummy example's pulses; "Sine" and "DA"
  // are the two sine generators.
  void Load() {
    LoadFiles(
        "[spectrometer]\ndevices = PB Digitizer Sine DA\n[PB]\nDeviceDLL = CHAWGDOUTS\n"
        "[Sine]\nDeviceDLL = CHAWGAWG\n[DA]\nDeviceDLL = CHAWGDA\nClock = 250 MHz\n"
        "[Digitizer]\nDeviceDLL = DUMMY\npar0 = Re, V, read\n"
        "[interfaces]\nCHASEAWG = " +
            FakePath("awg1200") + "\nCHASEDA = " + FakePath("da4300") + "\n",
        ExamplePulses(ExampleOutputsOn("PB", "Ch4", "Ch0", "Ch1", "Ch2", "Ch3")), "chase");
    ASSERT_TRUE(spec.IsReadyToRun());
  }

  FakeLibrary awg_{"awg1200", "FakeAwg"};
  FakeLibrary da_{"da4300", "FakeDa"};
};

TEST_F(ChaseRunTest, EveryKeywordLoadsAndThreePointsPlayTheUploadedSegments) {
  Load();
  for (const char* name : {"PB", "Sine", "DA"}) {
    SDevice* device = spec.GetDevice(spec.FindDeviceIndex(name));
    ASSERT_NE(device, nullptr) << name;
    EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle) << name;
  }
  EXPECT_EQ(spec.GetDevice(spec.FindDeviceIndex("PB"))->GetTypeKeyword(), "CHAWGDOUTS");
  EXPECT_EQ(spec.GetDevice(spec.FindDeviceIndex("DA"))->GetTypeKeyword(), "CHAWGDA");
  // A 100 ns pulse on Ch0 whose position moves by 2 ns a point.
  ASSERT_TRUE(RunProgram({"signal a", "pulse 100ns, 1, 0", "detect 'a'"}, "x",
                         "StartDelay@Digitizer", "0 ns step 2 ns"));
  EXPECT_TRUE(Logged("Experiment is finished.")) << ::testing::PrintToString(log.Texts());
  const Strings calls = AwgCalls();
  int creates = 0;
  int triggers = 0;
  for (const std::string& c : calls) {
    creates += c.rfind("AWG1200_CreateSegments(", 0) == 0;
    triggers += c == "AWG1200_SetSoftTrigger()";
  }
  EXPECT_GE(creates, 1) << ::testing::PrintToString(calls);
  EXPECT_EQ(triggers, 3) << ::testing::PrintToString(calls);
  const std::string table = LastTable();
  // One point sequence: Ch0 with the scope trigger (Ch4) for 100 ns, padded.
  EXPECT_EQ(table, "0:64:0:0:0:1:0{17*50 0*14}");
  const SChaseAWGDOUTS* pb =
      dynamic_cast<const SChaseAWGDOUTS*>(spec.GetDevice(spec.FindDeviceIndex("PB")));
  ASSERT_NE(pb, nullptr);
  for (const SCHAWG::AWGSegmentClass& s : pb->Segments()) EXPECT_EQ(s.Points % 64, 0u) << table;
}

// The AWG board's sine follows the swept frequency: each point sets the
// clock to the points per period times the frequency.
TEST_F(ChaseRunTest, TheSineBoardPlaysEachSweptFrequency) {
  RunFrequencySweep("Frequency@Sine", "10 MHz step 1 MHz");
  Strings clocks;
  for (const std::string& c : AwgCalls())
    if (c.rfind("AWG1200_SetClock(", 0) == 0) clocks.push_back(c);
  // 64 points a period below the board's 896 MHz.
  const Strings swept = {"AWG1200_SetClock(640000000.000000)", "AWG1200_SetClock(704000000.000000)",
                         "AWG1200_SetClock(768000000.000000)"};
  auto at = clocks.begin();
  for (const std::string& c : swept) {
    at = std::find(at, clocks.end(), c);
    ASSERT_NE(at, clocks.end()) << c << " in " << ::testing::PrintToString(clocks);
  }
  EXPECT_EQ(spec.GetDevice(spec.FindDeviceIndex("Sine"))->GetProperty(0)->GetValue(), 12e6);
}

// The DA board's sine follows the swept frequency: whole points per period
// of its 250 MHz clock, the frequency it plays shown by its property.
TEST_F(ChaseRunTest, TheDABoardPlaysEachSweptFrequency) {
  RunFrequencySweep("Frequency@DA", "10 MHz step 2.5 MHz");
  Strings periods;
  for (const std::string& t : LoggedWith("pointsPerPeriod"))
    periods.push_back(t.substr(t.rfind(' ') + 1));
  ASSERT_GE(periods.size(), 3u) << ::testing::PrintToString(periods);
  EXPECT_EQ(Strings(periods.end() - 3, periods.end()), (Strings{"25", "20", "16"}));
  EXPECT_EQ(spec.GetDevice(spec.FindDeviceIndex("DA"))->GetProperty(0)->GetValue(), 250e6 / 16);
}

}  // namespace
