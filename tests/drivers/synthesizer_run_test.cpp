// Each synthesizer keyword through the device factory and the run loop: a
// frequency swept over three points, one write per point.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver_run_util.h"

namespace {

using ::testing::ElementsAre;

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(SynthesizerRunTest, ThePTS310OnGPIBSweepsItsFrequency) {
  DriverRunBench bench;
  bench.script->AcceptOthers();
  bench.Load("PTSGPIB", "", {"EMVISA"});
  SDevice* pts = bench.Generator();
  ASSERT_NE(pts, nullptr);
  EXPECT_EQ(pts->GetTypeKeyword(), "PTSGPIB");
  EXPECT_EQ(pts->GetState(), SDeviceImage::kStateIdle);
  ASSERT_TRUE(bench.RunSweep("Frequency@Gen", "100 MHz step 10 MHz", 3));
  EXPECT_TRUE(bench.Logged("Experiment started!"));
  EXPECT_THAT(bench.Writes("F1"), ElementsAre("F100000000", "F110000000", "F120000000"));
  EXPECT_EQ(pts->FindPropImage("Frequency")->GetValue(), 1.2e8);
}

TEST(SynthesizerRunTest, ThePTS160OnUSBSweepsItsFrequency) {
  DriverRunBench bench;
  bench.script->AcceptOthers();
  bench.Load("PTS160USB", "", {"FTDTBI"});
  SDevice* pts = bench.Generator();
  ASSERT_NE(pts, nullptr);
  EXPECT_EQ(pts->GetState(), SDeviceImage::kStateIdle);
  ASSERT_TRUE(bench.RunSweep("Frequency@Gen", "10 MHz step 1 MHz", 3));
  // The first part of each frame carries the 10 MHz and 1 MHz digits.
  EXPECT_THAT(bench.Writes("\x1E"),
              ElementsAre(Bytes({0x1E, 0x2F, 0x3F, 0x4F}), Bytes({0x1E, 0x2E, 0x3F, 0x4F}),
                          Bytes({0x1E, 0x2D, 0x3F, 0x4F})));
  EXPECT_EQ(pts->FindPropImage("Frequency")->GetValue(), 12e6);
}

}  // namespace
