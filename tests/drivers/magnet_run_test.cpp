// "CRYOSMSxxx", "OxfordIPS" and "DENVRSC" in a spectrometer: loaded through
// the device factory (their sessions scripted), they run points through the
// run loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "drivers/field/cryo_sms.h"
#include "drivers/field/denver_rapid_scan.h"
#include "drivers/field/oxford_ips.h"
#include "example_run_util.h"

namespace {

using ::testing::AnyOf;
using ::testing::Each;
using ::testing::Eq;
using Strings = std::vector<std::string>;

std::string FrameOf(double width, double frequency, double phase) {
  const auto f =
      SDenverRapidScan::MakeFrame(SDenverRapidScan::MakeWords(0, width, frequency, phase));
  return std::string(reinterpret_cast<const char*>(f.data()), f.size());
}

// One experiment sweeping a source over the x axis.
void Sweep(ExampleRunLoop& loop, const char* source, const char* definition, int32_t points) {
  SExperiment experiment;
  loop.Run(experiment, {.signals = {"Re@Digitizer", "Im@Digitizer"},
                        .tPoints = 4,
                        .xPoints = points,
                        .swept = {{"v", source, definition}}});
}

TEST(MagnetRun, SuppliesAndTheRapidScanRunThroughTheRunLoop) {
  CaptureLog log;
  const auto gpibScript = std::make_shared<SScript>();
  const auto serialScript = std::make_shared<SScript>();
  SScript& gpib = *gpibScript;
  SScript& serial = *serialScript;
  gpib.Reply("T 1", "12:00:00 UNITS: TESLA");
  gpib.Reply("SL 5", "12:00:00 VOLTAGE LIMIT: 5.0 VOLTS");
  gpib.Reply("go", "12:00:01 OUTPUT: 0.5 TESLA AT 0.1 VOLTS");
  gpib.Accept("P1");
  gpib.Reply("V", "IPS120-10  Version 3.07");
  gpib.Reply("R 16", "R+1.0000");
  gpib.Reply("A0", "A");

  SSpectrometer spec;
  ScriptInterface(spec, "EMVISA", gpibScript);
  ScriptInterface(spec, "COMMON", serialScript);
  const auto dir =
      LoadExample(spec,
                  ExampleConfigWith("Magnet Ips Scan",
                                    "[Magnet]\nDeviceDLL=CRYOSMSxxx\nControlInterval=10 ms\n"
                                    "FieldSetTimeout=60 s\n"
                                    "\n[Ips]\nDeviceDLL=OxfordIPS\nControlInterval=10 ms\n"
                                    "\n[Scan]\nDeviceDLL=DENVRSC\nInterface=COMMON\n"),
                  "magnets");
  ASSERT_TRUE(spec.IsReadyToRun());
  auto* sms = DeviceNamed<SCryoSMSxxx>(spec, "Magnet");
  auto* ips = DeviceNamed<SOxfordIPS>(spec, "Ips");
  auto* scan = DeviceNamed<SDenverRapidScan>(spec, "Scan");
  ASSERT_NE(sms, nullptr);
  ASSERT_NE(ips, nullptr);
  ASSERT_NE(scan, nullptr);
  ExpectIdle({sms, ips, scan});
  EXPECT_EQ(ips->GetIdentity(), "IPS120-10  Version 3.07");

  SRunnerOptions options;
  // The rapid scan sends its values with the program: every point sends it.
  options.ForceSequenceProgramming = true;
  ExampleRunLoop loop(spec, dir, options);

  // The scan width over 3 points: one frame per point.
  const double frequency = scan->GetPropImage(SDenverRapidScan::kFrequency)->GetValue();
  const double phase = scan->GetPropImage(SDenverRapidScan::kTriggerPhase)->GetValue();
  Strings frames;
  for (double width : {1.0, 2.0, 3.0}) {
    frames.push_back(FrameOf(width, frequency, phase));
    serial.Accept(frames.back());
  }
  serial.ClearWrites();
  ASSERT_NO_FATAL_FAILURE(Sweep(loop, "ScanWidth@Scan", "1 G step 1 G", 3));
  EXPECT_EQ(serial.Writes(), frames);
  EXPECT_TRUE(serial.Unscripted().empty());

  // The supply's field over 2 points, both at its output: each set reads the
  // output until the field is there.
  gpib.ClearWrites();
  ASSERT_NO_FATAL_FAILURE(Sweep(loop, "Field@Magnet", "0.5 T step 0.01 T", 2));
  // The supplies monitor between runs: "R 16" is the IPS's reading.
  const Strings writes = gpib.Writes();
  EXPECT_GE(std::count(writes.begin(), writes.end(), "go"), 4);
  EXPECT_THAT(writes, Each(AnyOf(Eq("go"), Eq("R 16"))));
  EXPECT_TRUE(gpib.Unscripted().empty());

  for (const auto& t : log.Texts(mlError)) ADD_FAILURE() << t;
}

}  // namespace
