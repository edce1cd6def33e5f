// The LW420 through the device factory and the run loop: an experiment
// sweeps the amplitude of its sine channel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver_run_util.h"

namespace {

using ::testing::ElementsAreArray;

TEST(LW420RunTest, ThreeAmplitudesReprogramTheSineChannel) {
  DriverRunBench bench;
  bench.script->AcceptOthers();
  bench.script->Reply("*IDN?\n", "LeCroy,LW400A,LW420B/U1019,3.0.0\n");
  bench.Load("LW420", "Interface=NIVISA\nChannel1=sine\nTrigger=burst\n", {"NIVISA"});
  SDevice* gen = bench.Generator();
  ASSERT_NE(gen, nullptr);
  EXPECT_EQ(gen->GetTypeKeyword(), "LW420");
  EXPECT_EQ(gen->GetState(), SDeviceImage::kStateIdle);
  ASSERT_TRUE(bench.spec.IsReadyToRun());
  ASSERT_TRUE(bench.RunSweep("SineAmplitude1@Gen", "0.2 V step 0.1 V", 3));
  EXPECT_TRUE(bench.Logged("Experiment started!"));
  // The run's mode change programs the channel as it stands, then each point.
  EXPECT_THAT(bench.Writes("FGEN1:SINE:AMPL"),
              ElementsAreArray({"FGEN1:SINE:AMPL 0.1;FREQ 1.4e+07;OFFS 0;PHAS 0\n",
                                "FGEN1:SINE:AMPL 0.2;FREQ 1.4e+07;OFFS 0;PHAS 0\n",
                                "FGEN1:SINE:AMPL 0.3;FREQ 1.4e+07;OFFS 0;PHAS 0\n",
                                "FGEN1:SINE:AMPL 0.4;FREQ 1.4e+07;OFFS 0;PHAS 0\n"}));
  EXPECT_THAT(bench.Writes("TRIG:DEL"),
              ::testing::Contains("TRIG:DEL 0;LEV 1.5;SLOP POS;BCO 1;MODE BURST\n"));
}

}  // namespace
