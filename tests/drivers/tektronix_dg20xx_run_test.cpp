// The DG2020A driver loaded from a spectrometer configuration through the
// device factory on the scripted GPIB bus, and experiments run through the
// run loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include "driver_run_util.h"
#include "drivers/pulse/tektronix_dg20xx.h"

using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

class DG2020RunTest : public ::testing::Test, public DriverRunBench {
protected:
  void SetUp() override {
    script->Reply("OUTPUT?", ":OUTPUT:PODA:ASSIGN 0\n");
    script->Reply("*IDN?", "SONY/TEK,DG2020A,0,SCPI:95.0\n");
    script->Reply(":OUTP:PODA:TYPE?", "TTL\n");
    script->AcceptOthers();
    UseScript({"EMVISA"});
    LoadFiles(
        "[spectrometer]\ndevices = DG Digitizer\n[DG]\nDeviceDLL = TEKDG20xx\nInterface = "
        "EMVISA\nTimebase = 5ns\nAssignPodA = 0,1,2,3,4\n"
        "[Digitizer]\nDeviceDLL = DUMMY\npar0 = Re, V, read\n",
        ExamplePulses(ExampleOutputsOn("DG", "Ch4", "Ch0", "Ch1", "Ch2", "Ch3")), "dg");
    ASSERT_TRUE(spec.IsReadyToRun());
  }

  // Three points of a device parameter, one scan.
  void RunThreePoints() {
    onStart = [this] { script->ClearWrites(); };
    ASSERT_TRUE(RunProgram({"signal a", "pulse 100ns, 1, 0", "detect 'a'"}, "x",
                           "StartDelay@Digitizer", "0 ns step 1 ns"));
  }

  std::vector<std::string> Commands() {
    // The commands without their binary arguments.
    std::vector<std::string> out;
    for (const std::string& w : script->Writes()) out.push_back(w.substr(0, w.find('#')));
    return out;
  }
};

TEST_F(DG2020RunTest, ThreePointsTransferOneProgramAndTriggerEachPoint) {
  SDevice* dg = spec.GetDevice(spec.FindDeviceIndex("DG"));
  ASSERT_NE(dg, nullptr);
  EXPECT_EQ(dg->GetTypeKeyword(), "TEKDG20xx");
  EXPECT_EQ(dg->GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(dg->GetOutputCount(), 12);
  RunThreePoints();
  EXPECT_TRUE(Logged("Experiment is finished.")) << ::testing::PrintToString(log.Texts());
  const std::vector<std::string> commands = Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "STAR"), 1);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "*TRG"), 3);
  const auto star = std::find(commands.begin(), commands.end(), "STAR");
  const auto trigger = std::find(commands.begin(), commands.end(), "*TRG");
  EXPECT_LT(star, trigger) << "started before the first trigger";
  EXPECT_EQ(commands.front(), "STOP");
  EXPECT_EQ(commands.back(), "STOP");  // back to idle
  EXPECT_THAT(commands, Contains(":DATA:SEQ:DEF "));
  // The 100 ns pulse: 20 words of Ch0 in the pattern.
  const auto* s0 = dynamic_cast<STektronixDG20xx*>(dg)->Sequence().FindBlock("S0");
  ASSERT_NE(s0, nullptr);
  int64_t words = 0;
  for (const STekDelay& d : s0->Segments)
    if (d.Pattern & 1) words += d.Length;
  EXPECT_EQ(words, 20);
}

TEST_F(DG2020RunTest, AProgramTheInstrumentRefusesStopsTheRun) {
  script->Refuse("STAR");
  RunThreePoints();
  // The run stops on the refused command; the transfer's own text is logged too.
  EXPECT_TRUE(Logged("Device error. DG: 'STAR' failed: the write failed"))
      << ::testing::PrintToString(log.Texts());
  EXPECT_TRUE(Logged("Sequence programming error 7."));
  EXPECT_TRUE(Logged("Experiment terminated!"));
  const std::vector<std::string> commands = Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "*TRG"), 0);
}

}  // namespace
