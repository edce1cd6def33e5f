// "FRAFLD", "NIDAQmxFLD" and "ER032M" in a spectrometer: loaded through the
// device factory (their sessions and task scripted), each sets its field at
// every point of a run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivers/fake_field_task.h"
#include "drivers/field/daqmx_field.h"
#include "drivers/field/er032m.h"
#include "drivers/field/fra_fld.h"
#include "example_run_util.h"
#include "runner/device_factory.h"

namespace {

using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

// MakeDaq is registered as a plain function and cannot capture anything, so the record of the
// current test is kept here. It must be set before the load, because a FakeTask locks its mutex as
// soon as it is built.
std::shared_ptr<TaskRecord>& Tasks() {
  static std::shared_ptr<TaskRecord> record;
  return record;
}

// The factory's own driver, its tasks the double.
std::unique_ptr<SDevice> MakeDaq(std::string_view s, SIniFileEx* ini, SDeviceInterface* r) {
  // The real creator runs first, so the driver reads its section as usual; only the opening of its
  // task is replaced. The cast also covers a creator that returned nothing.
  std::unique_ptr<SDevice> device = FindDeviceCreator("NIDAQmxFLD")(s, ini, r);
  if (auto* daq = dynamic_cast<SDAQmxFieldController*>(device.get()))
    daq->SetTaskOpener(
        [](std::string_view, SIniFileEx*) { return std::make_unique<FakeTask>(Tasks()); });
  return device;
}

// All three drivers are stepped in the same run, each on its own axis variable, and then checked
// by what reached its own session or task.
TEST(FieldControllersRun, EachControllerSetsItsFieldAtEveryPoint) {
  CaptureLog log;
  const auto visaScript = std::make_shared<SScript>();
  const auto serialScript = std::make_shared<SScript>();
  Tasks() = std::make_shared<TaskRecord>();
  SScript& visa = *visaScript;
  SScript& serial = *serialScript;
  // These are the exchanges of the load itself, so they are scripted before the configuration is
  // read.
  visa.Accept("MO0");
  visa.Accept("CF3200\rSW500");
  visa.Reply("LE", "LE0000");

  SSpectrometer spec;
  // The interface and device types take effect at the next load, so they are set before
  // LoadExample.
  ScriptInterface(spec, "NIVISA", visaScript);
  ScriptInterface(spec, "COMMON", serialScript);
  spec.SetTestDeviceType("NIDAQmxFLD", &MakeDaq);
  const auto dir =
      LoadExample(spec,
                  ExampleConfigWith("Fra Daq Er",
                                    "[Fra]\nDeviceDLL=FRAFLD\nInterface=COMMON\nUnit=G\n"
                                    "Current2Field=0.0001 T/A\nControlInterval=10 ms\n"
                                    "\n[Daq]\nDeviceDLL=NIDAQmxFLD\nUnit=G\nControlInterval=10 ms\n"
                                    "\n[Er]\nDeviceDLL=ER032M\nInterface=NIVISA\nUnit=G\n"),
                  "fields");
  ASSERT_TRUE(spec.IsReadyToRun());
  auto* fra = DeviceNamed<SFraFLD>(spec, "Fra");
  auto* daq = DeviceNamed<SDAQmxFieldController>(spec, "Daq");
  auto* er = DeviceNamed<SER032M>(spec, "Er");
  ASSERT_NE(fra, nullptr);
  ASSERT_NE(daq, nullptr);
  ASSERT_NE(er, nullptr);
  ExpectIdle({fra, daq, er});
  // The feedback controllers take the runner's sets in a run.
  fra->GetProperty(SFieldController::kAutoControl)->SetListIndex(SFieldController::kAutoRunOnly);
  daq->GetProperty(SFieldController::kAutoControl)->SetListIndex(SFieldController::kAutoRunOnly);
  er->GetProperty(SER032M::kAlgorithm)->SetListIndex(SER032M::kAlgorithmAddress);

  // FRAFLD: 1, 2 and 3 G are 1, 2 and 3 A here.
  Strings codes;
  // The expected bytes come from the driver's own encoding. Each point adds three entries to
  // `codes`, nine in all, in the order they must be sent.
  for (double amperes : {1.0, 2.0, 3.0}) {
    const std::string bytes =
        SFraFLD::EncodeCode(static_cast<int32_t>(SFraFLD::CodeOf(amperes, 800.0)));
    serial.Accept(bytes);
    for (const std::string& b : {bytes, std::string("\xE0"), std::string("\xC0")})
      codes.push_back(b);
  }
  serial.Accept("\xE0");
  serial.Accept("\xC0");
  // Every address from 0 to 4095 is accepted, so a wrong one shows up in the address comparison
  // below and not as a refused command.
  for (int a = 0; a <= 4095; a += 1) visa.Accept("SS" + std::to_string(a));
  // The points 3250, 3300 and 3350 G have their middle at 3300 and span 100, which is the centre
  // and sweep accepted here.
  visa.Accept("CF3300\rSW100");
  // The writes of the load are dropped, so the lists below hold only what came after it.
  serial.ClearWrites();
  visa.ClearWrites();

  ExampleRunLoop loop(spec, dir);
  SExperiment experiment;
  // Each source is stepped along X, so three points mean three sets; the four points on T add
  // none.
  ASSERT_NO_FATAL_FAILURE(loop.Run(experiment, {.signals = {"Re@Digitizer", "Im@Digitizer"},
                                                .tPoints = 4,
                                                .xPoints = 3,
                                                .swept = {
                                                    {"f0", "Field@Fra", "1 G step 1 G"},
                                                    {"f1", "Field@Daq", "0.25 G step 0.25 G"},
                                                    {"f2", "Field@Er", "3250 G step 50 G"},
                                                }}));

  // Each error logged since the start becomes a failure with its own text, which tells more than a
  // count would.
  for (const auto& t : log.Texts(mlError)) ADD_FAILURE() << t;
  // FRAFLD: three code bytes, then E0 and C0, per point.
  EXPECT_EQ(serial.Writes(), codes);
  // NIDAQmxFLD: the value in G, per point.
  {
    // The driver's control thread may still be writing, so the list is read under the record's
    // lock.
    const std::lock_guard lock(Tasks()->mutex);
    EXPECT_THAT(Tasks()->writes, ElementsAre(0.25, 0.5, 0.75));
  }
  // ER032M: one address per point, inside the sweep range the controller holds.
  Strings addresses;
  // Only commands that begin with "SS" are addresses; the centre and sweep command is left out.
  for (const std::string& w : visa.Writes())
    if (w.rfind("SS", 0) == 0) addresses.push_back(w);
  // Centre and width are read back from the controller, so the expected addresses follow the range
  // it really holds.
  const double centre = er->GetPropImage(SER032M::kCenterField)->GetValue();
  const double width = er->GetPropImage(SER032M::kSweep)->GetValue();
  Strings expected;
  for (double field : {3250.0, 3300.0, 3350.0}) {
    bool clamped = false;
    expected.push_back("SS" + std::to_string(SER032M::AddressOf(field, centre, width, clamped)));
  }
  EXPECT_EQ(addresses, expected);
  // Nothing outside the script may have been sent on either interface.
  EXPECT_TRUE(visa.Unscripted().empty());
  EXPECT_TRUE(serial.Unscripted().empty());
}

// An address the controller does not take is a device failure: the run
// ends terminated on it and nothing more is sent to the controller.
TEST(FieldControllersRun, AnAddressTheControllerRefusesEndsTheRun) {
  CaptureLog log;
  const auto visaScript = std::make_shared<SScript>();
  SScript& visa = *visaScript;
  visa.Accept("MO0");
  visa.Accept("CF3200\rSW500");
  visa.Reply("LE", "LE0000");
  visa.Accept("CF3300\rSW100");
  // The load and the sweep range are accepted, so the first thing to fail is an address sent in
  // the run.
  visa.Refuse("SS");

  SSpectrometer spec;
  ScriptInterface(spec, "NIVISA", visaScript);
  const auto dir = LoadExample(
      spec, ExampleConfigWith("Er", "[Er]\nDeviceDLL=ER032M\nInterface=NIVISA\nUnit=G\n"),
      "refused");
  ASSERT_TRUE(spec.IsReadyToRun());
  auto* er = DeviceNamed<SER032M>(spec, "Er");
  ASSERT_NE(er, nullptr);
  er->GetProperty(SER032M::kAlgorithm)->SetListIndex(SER032M::kAlgorithmAddress);
  visa.ClearWrites();

  ExampleRunLoop loop(spec, dir);
  SExperiment experiment;
  // The run must still come to its end: a loop that hung on the refusal would fail here after its
  // time limit.
  ASSERT_NO_FATAL_FAILURE(
      loop.Run(experiment, {.signals = {"Re@Digitizer"},
                            .tPoints = 4,
                            .xPoints = 3,
                            .swept = {{"f2", "Field@Er", "3250 G step 50 G"}}}));

  // Looks for the text anywhere in any captured line, whatever its level.
  const auto logged = [&](const std::string& text) {
    for (const auto& t : log.Texts())
      if (t.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(logged("Device error. Er: 'SS")) << "the failure reaches the run loop";
  EXPECT_TRUE(logged("Experiment terminated!"));
  Strings addresses;
  for (const std::string& w : visa.Writes())
    if (w.rfind("SS", 0) == 0) addresses.push_back(w);
  // Three points would give three addresses if the run went on after the failure.
  EXPECT_EQ(addresses.size(), 1u) << "the run stops at the first refused address";
}

}  // namespace
