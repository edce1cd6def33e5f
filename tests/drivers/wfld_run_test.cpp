// "WFLD" in a spectrometer: loaded through the device factory, it sets the
// field of each point of a run and streams its reading.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/data_stream.h"
#include "drivers/field/wfld_controller.h"
#include "example_run_util.h"

namespace {

TEST(WfldRun, AFieldSweepRunsThroughTheRunLoop) {
  CaptureLog log;
  SSpectrometer spec;
  const auto dir =
      LoadExample(spec,
                  ExampleConfigWith("Magnet",
                                    "[Magnet]\nDeviceDLL=WFLD\nControlInterval=10 ms\nSeed=11\n"
                                    "FieldSetTimeout=60 s\n"),
                  "wfld");
  ASSERT_TRUE(spec.IsReadyToRun());
  auto* magnet = DeviceNamed<SWFldController>(spec, "Magnet");
  ASSERT_NE(magnet, nullptr);
  EXPECT_EQ(magnet->GetState(), SDeviceImage::kStateIdle);

  ExampleRunLoop loop(spec, dir);
  SExperiment experiment;
  ASSERT_NO_FATAL_FAILURE(
      loop.Run(experiment, {.signals = {"Re@Digitizer", "Field@Magnet"},
                            .tPoints = 4,
                            .xPoints = 5,
                            .swept = {{"field", "Field@Magnet", "4 T step -0.5 T"}}}));

  for (const auto& t : log.Texts(mlError)) ADD_FAILURE() << t;
  // Each point's reading is the field its approach arrived at, within the
  // supply's dead zone (0.5 mT): the command returned only after the approach.
  ASSERT_EQ(experiment.GetStreams().size(), 2u);
  const SDataStream* readings = experiment.GetStream(1);
  const int32_t origin[4] = {0, 0, 0, 0};
  std::vector<double> along;
  ASSERT_EQ(readings->ExtractTrace(16, 1, origin, along, false), 5u);
  const double expected[] = {4.0, 3.5, 3.0, 2.5, 2.0};
  for (std::size_t p = 0; p < 5; ++p) EXPECT_NEAR(along[p], expected[p], 0.0005) << p;
}

}  // namespace
