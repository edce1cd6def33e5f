// The Acqiris digitizers through the device factory and the run loop, on the
// stand-in library: an experiment of three points sweeps the offset while
// the digitizer's channel A is the signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acqiris_test_util.h"
#include "driver_run_util.h"

namespace {

struct Model {
  // The keyword picks the driver and names the test instance, the board is both the DeviceName key
  // and what the library reports, and configure is the library call that shows the board was
  // configured its own way.
  std::string keyword, board, configure;
};

class AcqirisRunTest : public ::testing::TestWithParam<Model> {};

TEST_P(AcqirisRunTest, ThreePointsConfigureArmAndRead) {
  const Model& m = GetParam();
  AcqirisFake fake;
  // The board is set before Load, which opens the device, so that the library's answer agrees with
  // the DeviceName key.
  fake.SetModel(m.board.c_str());
  fake.SetData(std::vector<int8_t>(64, 3));
  DriverRunBench bench;
  bench.Load(m.keyword,
             "DeviceName=" + m.board + "\nResourceName=PCI::INSTR0\n" + fake.InterfacesSection(),
             {});
  SDevice* scope = bench.Generator();
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(scope->GetTypeKeyword(), m.keyword);
  ASSERT_EQ(scope->GetState(), SDeviceImage::kStateIdle);
  ASSERT_TRUE(bench.spec.IsReadyToRun());
  ASSERT_TRUE(bench.RunSweep("Offset@Gen", "0 V step 0.1 V", 3, "A@Gen"));
  EXPECT_TRUE(bench.Logged("Experiment started!"));
  EXPECT_FALSE(fake.CallsOf(m.configure).empty());
  // Three points need at least three acquisitions and reads; the lower bound leaves room for
  // further calls.
  EXPECT_GE(fake.CallsOf("AcqrsD1_acquire").size(), 3u);
  EXPECT_GE(fake.CallsOf("AcqrsD1_readData").size(), 3u);
  // The swept offset takes 0, 0.1 and 0.2 V, so the vertical settings must go out again for each
  // point.
  EXPECT_GE(fake.CallsOf("AcqrsD1_configVertical").size(), 3u);
  EXPECT_FALSE(bench.Logged("do not hold the traces"));
  EXPECT_FALSE(bench.Logged("DataIndex absent"));
}

// GoogleTest needs these names unique and made of letters, digits or underscores, which holds for
// the keywords.
INSTANTIATE_TEST_SUITE_P(Models, AcqirisRunTest,
                         ::testing::Values(Model{"DP2xx", "DP240", "AcqrsD1_configMemory"},
                                           Model{"DP3xx", "DP310", "AcqrsD1_configMemory"},
                                           Model{"AP2xx", "AP240", "AcqrsD1_configAvgConfig"}),
                         [](const auto& p) { return p.param.keyword; });

}  // namespace
