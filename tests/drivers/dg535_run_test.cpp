// The DG535 loaded from a spectrometer configuration through the device
// factory on the scripted VISA bus, as the pulse programmer of a run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver_run_util.h"
#include "drivers/pulse/dg535.h"

namespace {

class DG535RunTest : public ::testing::Test, public DriverRunBench {
protected:
  void SetUp() override {
    script->AcceptOthers();
    script->Reply("ES\n", "0\n");
    UseScript({"NIVISA"});
    // Every point builds and sends its program.
    options.ForceSequenceProgramming = true;
    LoadFiles(
        "[spectrometer]\ndevices = DG Dummy Digitizer\n[DG]\nDeviceDLL = DG535\nInterface = "
        "NIVISA\n[Dummy]\nDeviceDLL = DUMMY\nch0=P1, 1000\nch1=P2, 1000\nch2=P3, 1000\n"
        "ch3=P4, 1000\n[Digitizer]\nDeviceDLL = DUMMY\npar0 = Re, V, read\n",
        ExamplePulses({{"channels=P1@Dummy", "channels=ab@DG"}}), "dg");
    ASSERT_TRUE(spec.IsReadyToRun());
  }
};

TEST_F(DG535RunTest, ThreePulseLengthsWriteTheirDelays) {
  SDevice* dg = spec.GetDevice(spec.FindDeviceIndex("DG"));
  ASSERT_NE(dg, nullptr);
  EXPECT_EQ(dg->GetTypeKeyword(), "DG535");
  EXPECT_EQ(dg->GetState(), SDeviceImage::kStateIdle);
  onStart = [this] { script->ClearWrites(); };
  ASSERT_TRUE(RunProgram({"time tp", "signal a", "pulse tp, 1, 0", "detect 'a'"}, "tp", "",
                         "100 ns step 20 ns"));
  EXPECT_TRUE(Logged("Experiment is finished.")) << ::testing::PrintToString(log.Texts());
  std::vector<std::string> delays, triggers;
  for (const std::string& w : script->Writes()) {
    if (w.rfind("DT", 0) == 0) delays.push_back(w);
    if (w == "SS\n") triggers.push_back(w);
  }
  EXPECT_EQ(triggers.size(), 3u);
  ASSERT_EQ(delays.size(), 3u) << ::testing::PrintToString(script->Writes())
                               << ::testing::PrintToString(log.Texts());
  EXPECT_EQ(delays[0].substr(0, 4), "DT2,");
  EXPECT_NE(delays[0].find(";DT3,2,1e-07;DT6,5,0"), std::string::npos) << delays[0];
  EXPECT_EQ(delays[1], "DT3,2,1.2e-07");
  EXPECT_EQ(delays[2], "DT3,2,1.4e-07");
}

// A delay write the instrument refuses is a device error of the run: with
// "Stop on errors" on, the run ends terminated and keeps its failure copy.
TEST_F(DG535RunTest, ARefusedDelayWriteAtTheFirstPointStopsTheRunWithNoCopy) {
  log.SetAlertOnError(1);
  demon.AutoSave = true;
  script->Refuse("DT");
  ASSERT_TRUE(RunProgram({"time tp", "signal a", "pulse tp, 1, 0", "detect 'a'"}, "tp", "",
                         "100 ns step 20 ns"));
  EXPECT_TRUE(Logged("Device error. DG: 'DT2,1,")) << ::testing::PrintToString(log.Texts());
  EXPECT_TRUE(Logged("' failed: the write failed"));
  EXPECT_TRUE(Logged("Experiment terminated!"));
  // It failed at its first point: no scan was stored, so no copy holds one.
  EXPECT_TRUE(Logged("No scan was stored; the run writes no copy of its data."));
  EXPECT_FALSE(Logged("The run ended on an error; its data are kept in"));
  std::size_t triggers = 0;
  for (const std::string& w : script->Writes()) triggers += w == "SS\n" ? 1 : 0;
  EXPECT_LE(triggers, 1u) << "no point after the failed one is measured";
}

}  // namespace
