// "WFLD", the CIM-16 controller with its simulated supply, and the sweep
// controller with its automatic set-up thread that it carries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/error.h"
#include "detector_test_util.h"
#include "drivers/field/wfld_controller.h"
#include "drivers/field_test_util.h"
#include "field_units.h"
#include "generator_test_util.h"
#include "runner/device_factory.h"
#include "test_support.h"

// Controllers live on the heap: the thread checker forgets the locks of a
// freed object, not those of a stack frame that the next test reuses.

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Form = SFieldFormOptions;
// Records the sweep directions, the window status codes and the control
// state of every reading.
class Wfld : public SWFldController {
public:
  explicit Wfld(const FieldKeys& keys) : Wfld(FieldIni(keys).get()) {}
  explicit Wfld(SIniFileEx* ini) : SWFldController("Field", ini, nullptr) { LoadSettings(nullptr); }
  ~Wfld() override {
    SignalStop();
    StopAutoSet();
    StopControlThread(true);
  }
  void SetSweepDirection(bool up) override {
    Note(up ? "up" : "down");
    SWFldController::SetSweepDirection(up);
  }
  double ReadField(uint8_t unit, bool& valid) override {
    const double reading = SWFldController::ReadField(unit, valid);
    const std::lock_guard lock(mutex_);
    states_.push_back(GetControlState());
    if (GetControlState() == kStateApproach && approachFrom_ < 0) {
      const auto control = LockControl();
      approachFrom_ = setPoint_;
      approachTo_ = target_;
    }
    return reading;
  }
  std::vector<std::string> Events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<int32_t> States() {
    const std::lock_guard lock(mutex_);
    return states_;
  }
  std::pair<double, double> Approach() {
    const std::lock_guard lock(mutex_);
    return {approachFrom_, approachTo_};
  }

protected:
  void OnFormStatus(int16_t code) override { Note(std::to_string(code)); }

private:
  void Note(std::string e) {
    const std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;  // everything below: the control and auto-set threads record too
  std::vector<std::string> events_;
  std::vector<int32_t> states_;
  double approachFrom_ = -1.0, approachTo_ = -1.0;
};

std::string KeyOr(SDeviceImage& device, const char* name) {
  const SConfigKey* key = device.FindConfigKey(name);
  return key ? key->Value : "(none)";
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

TEST(WfldController, IsMadeByTheFactoryAndSaysItSimulates) {
  CaptureLog log;
  ASSERT_NE(FindDeviceCreator("WFLD"), nullptr);
  SIniFileEx ini("");
  ini.WriteString("Magnet", "Seed", "42");
  auto device = FindDeviceCreator("WFLD")("Magnet", &ini, nullptr);
  device->LoadSettings(&ini);
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(device->GetDescription(), "CIM-16 field controller");
  EXPECT_EQ(device->GetVersion(), "0.8");
  EXPECT_EQ(device->GetDirectKeyword(), "FIELDFSWEEP");
  EXPECT_THAT(device->GetInfoText(SDeviceImage::kInfoDevice, 0),
              HasSubstr("The readings are a simulation (seed 42)"));
  EXPECT_THAT(device->GetInfoText(SDeviceImage::kInfoDevice, 0), HasSubstr("Polarity = +,"));
  EXPECT_THAT(device->GetInfoText(SDeviceImage::kInfoProperty, SFieldController::kFieldAUX),
              HasSubstr("Current."));
  ASSERT_FALSE(log.Texts().empty());
  EXPECT_THAT(log.Texts()[0], HasSubstr("simulation (seed 42)"));
  auto* wfld = dynamic_cast<SWFldController*>(device.get());
  ASSERT_NE(wfld, nullptr);
  const auto v = wfld->FormOptions().Values();
  EXPECT_EQ(v.Capabilities, Form::kCapabilityPolarity | Form::kCapabilityMonitoring);
  EXPECT_EQ(wfld->GetRunFlags(), SWFldController::kRunFlagsInitial);
  EXPECT_EQ(wfld->GetPropImage(SFieldController::kSweepRate)->GetRangeMax(), 1.0);
  EXPECT_EQ(wfld->GetPropImage(SFieldController::kField)->GetRangeMax(), 5.0);
  EXPECT_EQ(KeyOr(*wfld, "MaxCurrent"), "10.000 A");
}

// Without a polarity control the window shows the supply's polarity and
// its controls at once; with one it waits for the user's choice.
TEST(WfldController, TheWindowWaitsForAPolarityOnlyWhenOneIsToBeChosen) {
  struct Case {
    const char* control;
    int32_t polarity;
    uint8_t state;
    uint8_t enabled;
  };
  for (const Case& c :
       {Case{"None", 1, Form::kStateIdle, 1}, Case{"Manual", 0, Form::kStatePolarity, 0}}) {
    SCOPED_TRACE(c.control);
    const auto holder = std::make_unique<Wfld>(FieldKeys{{"PolarityControl", c.control}});
    const auto v = holder->FormOptions().Values();
    EXPECT_EQ(v.Polarity, c.polarity);
    EXPECT_EQ(v.State, c.state);
    EXPECT_EQ(v.ControlsEnabled, c.enabled);
    EXPECT_EQ(holder->GetPolarityWord(), c.polarity);
  }
}

// The supply's clock, moved by the test: each reading moves it on by tick,
// so that a ramp advances by readings, not by the machine's speed.
class TestClock {
public:
  explicit TestClock(std::chrono::milliseconds tick = 0ms) : tick_(tick) {}
  SWFldController::Clock::time_point Now() {
    const std::lock_guard lock(mutex_);
    now_ += tick_;
    return now_;
  }
  void Pass(std::chrono::milliseconds t) {
    const std::lock_guard lock(mutex_);
    now_ += t;
  }

private:
  std::mutex mutex_;  // guards now_
  SWFldController::Clock::time_point now_{};
  std::chrono::milliseconds tick_;
};

void UseClock(SWFldController& field, const std::shared_ptr<TestClock>& clock) {
  field.SetClock([clock] { return clock->Now(); });
}

TEST(WfldController, AHeldCurrentReadsWithinAQuarterOfTheDeadZoneAndNeverWanders) {
  // 0.5 mT at 0.1 T/A: a dead zone of 5 mA.
  const auto fieldHolder =
      std::make_unique<Wfld>(FieldKeys{{"Seed", "1"}, {"Current2Field", "0.1 T/A"}});
  Wfld& field = *fieldHolder;
  const auto clock = std::make_shared<TestClock>(100ms);
  UseClock(field, clock);
  ASSERT_NEAR(field.GetDeadZone(), 0.005, 1e-12);
  double lowest = 5.0, highest = 5.0;
  for (int i = 0; i < 1200; ++i) {  // two minutes
    bool valid = false;
    const double t = field.ReadField(T, valid);
    lowest = std::min(lowest, t / 0.1);
    highest = std::max(highest, t / 0.1);
  }
  EXPECT_EQ(field.GetSimulatedCurrent(), 5.0);
  EXPECT_GE(lowest, 5.0 - 0.00125 - 1e-12);
  EXPECT_LE(highest, 5.0 + 0.00125 + 1e-12);
  // Noise, not a constant.
  EXPECT_LT(lowest, highest);
}

// The field stored at each point of a run is the one read there: the
// supply's noise shows from point to point, never one value kept.
TEST(WfldController, EachPointStoresTheFieldReadThere) {
  const auto fieldHolder =
      std::make_unique<Wfld>(FieldKeys{{"Seed", "1"}, {"Current2Field", "0.1 T/A"}});
  Wfld& field = *fieldHolder;
  UseClock(field, std::make_shared<TestClock>(100ms));
  DeliveryRecorder recorder;
  BindForRecording(field, recorder, SWFldController::kField);
  constexpr int kPoints = 20;
  for (int i = 0; i < kPoints; ++i) CommandAt(field, GetDataCommand, kActionNone, 0);
  const std::vector<double> values = recorder.Values(SWFldController::kField);
  ASSERT_EQ(values.size(), static_cast<size_t>(kPoints));
  const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
  EXPECT_LT(*lowest, *highest);
  // 5 A at 0.1 T/A, within a quarter of the 0.5 mT dead zone either side.
  EXPECT_GE(*lowest, 0.5 - 0.000125 - 1e-12);
  EXPECT_LE(*highest, 0.5 + 0.000125 + 1e-12);
}

// A move by hand ramps at SweepRate (or the whole MaxCurrent in ten seconds
// when that is 0) until it is stopped or reaches an end of the supply.
TEST(WfldController, AMoveByHandRampsAtItsRateUntilStopped) {
  struct Case {
    const char* maxCurrent;
    double rate;  // T/s, at 0.1 T/A
    int32_t command;
    int32_t polarity;
    std::chrono::milliseconds moving;
    double expected;  // A, unsigned
  };
  const std::vector<Case> cases = {
      {"10 A", 0.2, Form::kCommandMoveRight, 1, 500ms, 6.0},
      {"10 A", 0.2, Form::kCommandMoveLeft, 1, 1000ms, 3.0},
      {"10 A", 0.0, Form::kCommandMoveRight, 1, 2000ms, 7.0},
      {"20 A", 0.0, Form::kCommandMoveLeft, 1, 1000ms, 3.0},
      // With the polarity reversed, right still moves away from zero.
      {"10 A", 0.2, Form::kCommandMoveRight, -1, 500ms, 6.0},
      // The ends of the supply: zero and MaxCurrent.
      {"10 A", 0.2, Form::kCommandMoveLeft, 1, 60000ms, 0.0},
      {"6 A", 0.2, Form::kCommandMoveRight, 1, 60000ms, 6.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxCurrent << " " << c.rate << " " << c.command << " "
                                    << c.polarity << " " << c.moving.count());
    const auto fieldHolder = std::make_unique<Wfld>(FieldKeys{
        {"Current2Field", "0.1 T/A"}, {"MaxCurrent", c.maxCurrent}, {"PolarityControl", "Manual"}});
    Wfld& field = *fieldHolder;
    const auto clock = std::make_shared<TestClock>();
    UseClock(field, clock);
    ApplyWindowCommands(field, {IntItem(Form::kCommandPolarity, c.polarity)});
    field.GetProperty(SFieldController::kSweepRate)->SetValue(c.rate);
    ApplyWindowCommands(field, {SSerialBlock(c.command)});
    clock->Pass(c.moving);
    ApplyWindowCommands(field, {SSerialBlock(Form::kCommandStop)});
    clock->Pass(60000ms);
    bool valid = false;
    field.ReadField(A, valid);
    EXPECT_NEAR(field.GetSimulatedCurrent(), c.expected, 1e-9);
  }
}

// The example's Magnet as shipped: Set Field 350 mT arrives, and for a
// minute after it reads within its dead zone of 350 mT, in its readings and
// in the Field that the window and a run show.
TEST(WfldController, TheExampleMagnetReachesItsSetFieldAndHoldsItThere) {
  Watchdog watchdog(120s, "the example's magnet");
  SIniFileEx ini(ExampleFile("dummy.cfg").string());
  ASSERT_EQ(ini.ReadString("Magnet", "DeviceDLL", ""), "WFLD");
  const auto magnet = std::make_unique<SWFldController>("Magnet", &ini, nullptr);
  magnet->LoadSettings(&ini);
  const auto clock = std::make_shared<TestClock>(100ms);
  UseClock(*magnet, clock);
  const double zone = magnet->GetDeadZone();  // A, and T at 1 T/A
  ASSERT_GT(zone, 0.0);
  // The range the field window names in a refusal ("... is outside 0 T .. 5 T.").
  EXPECT_EQ(magnet->GetPropImage(SFieldController::kField)->GetLowerLimit(), 0.0);
  EXPECT_EQ(magnet->GetPropImage(SFieldController::kField)->GetUpperLimit(), 5.0);
  ApplyWindowCommands(*magnet, {DoubleItem(Form::kCommandGoToField, 0.35)});
  ASSERT_TRUE(magnet->WaitForAutoSet(60000ms));
  EXPECT_EQ(magnet->TakeAutoSetFailure(), "");
  for (int i = 0; i < 600; ++i) {
    bool valid = false;
    EXPECT_NEAR(magnet->ReadField(T, valid), 0.35, zone) << i;
    EXPECT_NEAR(magnet->GetPropImage(SFieldController::kField)->GetValue(), 0.35, zone) << i;
  }
}

TEST(WfldController, TheSameSeedGivesTheSameReadingsInEachInstance) {
  const auto aHolder = std::make_unique<Wfld>(FieldKeys{{"Seed", "77"}});
  Wfld& a = *aHolder;
  const auto bHolder = std::make_unique<Wfld>(FieldKeys{{"Seed", "77"}});
  Wfld& b = *bHolder;
  const auto cHolder = std::make_unique<Wfld>(FieldKeys{{"Seed", "78"}});
  Wfld& c = *cHolder;
  std::vector<double> ra, rb, rc;
  int validA = 0;
  for (int i = 0; i < 50; ++i) {
    bool va = false, vb = false, vc = false;
    ra.push_back(a.ReadField(A, va));
    ra.push_back(a.ReadField(A, va));  // a reads twice as often: b is not disturbed
    rb.push_back(b.ReadField(A, vb));
    rc.push_back(c.ReadField(A, vc));
    validA += va ? 1 : 0;
  }
  EXPECT_EQ(std::vector<double>(ra.begin(), ra.begin() + 50), rb);
  EXPECT_NE(rb, rc);
  EXPECT_GT(validA, 20);
  EXPECT_LT(validA, 50);
}

TEST(WfldController, DeadZoneIsKeptInAmperesAndShownInTheUnit) {
  struct Case {
    FieldKeys keys;
    double amperes;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{{"DeadZone", "0.5mT"}}, 0.0005, "0.0005 T"},
      {{{"DeadZone", "wide"}}, 0.0005, "0.0005 T"},
      {{{"DeadZone", "2 mT"}, {"Current2Field", "0.01 T/A"}, {"CenterField", "0.3 T"}},
       0.2,
       "0.002 T"},
  };
  for (const Case& c : cases) {
    const auto fieldHolder = std::make_unique<Wfld>(c.keys);
    Wfld& field = *fieldHolder;
    EXPECT_NEAR(field.GetDeadZone(), c.amperes, 1e-12);
    EXPECT_EQ(field.FindConfigKey("DeadZone")->Value, c.text);
  }
}

TEST(WfldController, ATuneWaitsForThePolarity) {
  CaptureLog log;
  const auto chosenHolder = std::make_unique<Wfld>(FieldKeys{});
  Wfld& chosen = *chosenHolder;
  chosen.ChangeMode(SDeviceImage::kStateTune);  // "None": the polarity is +1 already
  EXPECT_EQ(chosen.GetState(), SDeviceImage::kStateTune);

  // Idle requested while it waits: the mode change fails.
  const auto idleHolder = std::make_unique<Wfld>(FieldKeys{{"PolarityControl", "Manual"}});
  Wfld& idle = *idleHolder;
  // The wait has begun once it asks for the polarity.
  auto asked = [&log] {
    return !log.Texts(mlNotice).empty() &&
           log.Texts(mlNotice).back() == "Input of polarity to the device form is expected.";
  };
  std::thread runner([&] {
    while (!asked()) std::this_thread::sleep_for(1ms);
    idle.SetState(SDeviceImage::kStateIdleRequested);
  });
  try {
    idle.ChangeMode(SDeviceImage::kStateTune);
    ADD_FAILURE() << "no exception";
  } catch (const SError& e) {
    EXPECT_STREQ(e.what(), "Polarity set-up failed.");
  }
  runner.join();
  EXPECT_THAT(log.Texts(mlNotice),
              ::testing::Contains("Source polarity was not set. Use device form. Exception is "
                                  "generated."));

  // Chosen in the window meanwhile: the wait ends.
  const auto waitingHolder = std::make_unique<Wfld>(FieldKeys{{"PolarityControl", "Manual"}});
  Wfld& waiting = *waitingHolder;
  log.Clear();
  std::thread window([&] {
    while (!asked()) std::this_thread::sleep_for(1ms);
    ApplyWindowCommands(waiting, {IntItem(Form::kCommandPolarity, -1)});
  });
  waiting.ChangeMode(SDeviceImage::kStateRun);
  window.join();
  EXPECT_EQ(waiting.GetPolarityWord(), -1);

  // Never chosen: the time-out ends it, with a line.
  log.Clear();
  const auto neverHolder = std::make_unique<Wfld>(
      FieldKeys{{"PolarityControl", "Manual"}, {"FieldSetTimeout", "0.5 s"}});
  Wfld& never = *neverHolder;
  EXPECT_THROW(never.ChangeMode(SDeviceImage::kStateRun), SError);
  EXPECT_THAT(log.Texts(mlNotice),
              ::testing::Contains("Input of polarity to the device form is expected."));
  EXPECT_THAT(log.Texts(mlError), ::testing::Contains(HasSubstr("was not chosen within")));
}

TEST(WfldController, ATargetAcrossZeroBringsTheCurrentToZeroFirst) {
  Watchdog watchdog(120s, "an auto-set across zero");
  const auto fieldHolder = std::make_unique<Wfld>(
      FieldKeys{{"Seed", "5"}, {"ControlInterval", "10 ms"}, {"FieldSetTimeout", "60 s"}});
  Wfld& field = *fieldHolder;
  UseClock(field, std::make_shared<TestClock>(50ms));
  field.StartFieldSweep(-3.0, A, false);
  // Zeroing, then the approach; the simulated supply keeps its polarity, so
  // it arrives at 3 A of the sign it has.
  ASSERT_TRUE(field.WaitForAutoSet(60000ms));
  EXPECT_TRUE(field.TakeAutoSetFailure().empty());
  EXPECT_NEAR(field.GetSimulatedCurrent(), 3.0, field.GetDeadZone());
  EXPECT_THAT(field.Events(), ElementsAre("down", "-3002", "-3005", "-3002", "down", "-3003"));
  const auto states = field.States();
  // The readings before it: the opening and the set-up's first valid one.
  const auto firstZeroing = std::find(states.begin(), states.end(), 2);
  const auto firstApproach = std::find(states.begin(), states.end(), 1);
  ASSERT_NE(firstApproach, states.end());
  EXPECT_LT(firstZeroing, firstApproach);
  EXPECT_TRUE(std::all_of(states.begin(), firstZeroing, [](int32_t s) { return s == 0; }));
  EXPECT_TRUE(std::all_of(firstZeroing, firstApproach, [](int32_t s) { return s == 2; }));
  const auto [from, to] = field.Approach();
  EXPECT_NEAR(from, 5.0, 0.1);  // the reading taken before zeroing
  EXPECT_NEAR(to, 3.0, 1e-12);
}

TEST(WfldController, ATargetWithinTheZeroThresholdIsApproachedDirectly) {
  Watchdog watchdog(120s, "an auto-set to nearly zero");
  const auto fieldHolder =
      std::make_unique<Wfld>(FieldKeys{{"Seed", "6"}, {"ControlInterval", "10 ms"}});
  Wfld& field = *fieldHolder;
  UseClock(field, std::make_shared<TestClock>(50ms));
  field.StartFieldSweep(-0.0005, A, false);
  ASSERT_TRUE(field.WaitForAutoSet(60000ms));
  EXPECT_THAT(field.Events(), ElementsAre("-3002", "down", "-3003"));
  EXPECT_NEAR(field.Approach().second, 0.0005, 1e-12);
  EXPECT_LT(field.GetSimulatedCurrent(), 0.11);
  EXPECT_TRUE(field.TakeAutoSetFailure().empty());
  // Idle with "Idle and Tune": monitoring goes on.
  EXPECT_TRUE(field.IsControlRunning());
  EXPECT_EQ(field.GetControlState(), SFieldFeedbackSweep::kStateMonitor);
}

TEST(WfldController, ZeroingACurrentBelowATenthDoesNothing) {
  const auto fieldHolder = std::make_unique<Wfld>(FieldKeys{{"ControlInterval", "10 ms"}});
  Wfld& field = *fieldHolder;
  field.SetSimulatedCurrent(0.05);
  field.SetZeroField();
  ASSERT_TRUE(field.WaitForAutoSet(60000ms));
  EXPECT_TRUE(field.Events().empty());
  EXPECT_FALSE(field.IsControlRunning());
}

TEST(WfldController, MonitoringResumesAsItsChoiceAndTheModeAllow) {
  struct Case {
    uint32_t monitoring;
    uint32_t automatic;
    int8_t state;
    bool resumed;
  };
  const std::vector<Case> cases = {
      {SFieldFeedbackSweep::kMonitorIdleOnly, 0, SDeviceImage::kStateTune, false},
      {SFieldFeedbackSweep::kMonitorIdleOnly, 0, SDeviceImage::kStateIdle, true},
      {SFieldFeedbackSweep::kMonitorIdleOnly, 2, SDeviceImage::kStateRun, true},
      {SFieldFeedbackSweep::kMonitorIdleAndTune, 0, SDeviceImage::kStateRun, false},
      {SFieldFeedbackSweep::kMonitorIdleAndTune, 0, SDeviceImage::kStateTune, true},
      {SFieldFeedbackSweep::kMonitorAlways, 0, SDeviceImage::kStateRun, true},
      {SFieldFeedbackSweep::kMonitorNever, 2, SDeviceImage::kStateIdle, false},
      {SFieldFeedbackSweep::kMonitorAlways, 0, SDeviceImage::kStateDeviceError, false},
  };
  for (const Case& c : cases) {
    const auto fieldHolder = std::make_unique<Wfld>(FieldKeys{{"ControlInterval", "10 ms"}});
    Wfld& field = *fieldHolder;
    field.GetProperty(SFieldFeedbackSweep::kMonitoring)->SetListIndex(c.monitoring);
    field.GetProperty(SFieldController::kAutoControl)->SetListIndex(c.automatic);
    field.SDeviceImage::SetState(c.state);
    field.ResumeMonitoring();
    EXPECT_EQ(field.IsControlRunning(), c.resumed)
        << c.monitoring << " " << c.automatic << " " << int(c.state);
  }
}

TEST(WfldController, ReadingsThatNeverBecomeValidEndTheSetUpCheaply) {
  CaptureLog log;
  const auto fieldHolder =
      std::make_unique<Wfld>(FieldKeys{{"ControlInterval", "10 ms"}, {"FieldSetTimeout", "2 s"}});
  Wfld& field = *fieldHolder;
  field.SetValidShare(0.0);
  const double cpu0 = ProcessCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  field.StartFieldSweep(1.0, T, false);
  ASSERT_TRUE(field.WaitForAutoSet(60000ms));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double share = (ProcessCpuSeconds() - cpu0) / wall;
  std::printf("[ measured ] waiting %.2f s for a valid reading cost %.2f %% of a core\n", wall,
              100.0 * share);
  EXPECT_LT(share, 0.25);
  EXPECT_THAT(log.Texts(mlError), ::testing::Contains(HasSubstr("No valid reading")));
  EXPECT_THAT(field.TakeAutoSetFailure(), HasSubstr("No valid reading"));
  EXPECT_TRUE(field.Events().empty());  // nothing moved
}

TEST(WfldController, ARunSetThatNeverArrivesFailsAndATerminateEndsIt) {
  Watchdog watchdog(120s, "run-mode field sets on the simulated supply");
  {
    const auto fieldHolder = std::make_unique<Wfld>(
        FieldKeys{{"ControlInterval", "10 ms"}, {"FieldSetTimeout", "0.5 s"}});
    Wfld& field = *fieldHolder;
    field.SetValidShare(0.0);
    field.SDeviceImage::SetState(SDeviceImage::kStateRun);
    SInputCommand set(&field, SFieldController::kField, 0, kActionSet, 3.0, nullptr, 0);
    EXPECT_THROW(field.DoCommand(set, false), SError);
    EXPECT_FALSE(field.IsAutoSetRunning());
  }
  {
    const auto fieldHolder = std::make_unique<Wfld>(FieldKeys{{"ControlInterval", "10 ms"}});
    Wfld& field = *fieldHolder;
    field.SetValidShare(0.0);
    field.SDeviceImage::SetState(SDeviceImage::kStateRun);
    std::atomic<bool> returned{false};
    std::thread device([&] {
      SInputCommand set(&field, SFieldController::kField, 0, kActionSet, 3.0, nullptr, 0);
      field.DoCommand(set, false);
      returned.store(true);
    });
    while (!field.IsAutoSetRunning()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    field.SetState(SDeviceImage::kStateIdleRequested);
    device.join();
    std::printf("[ measured ] a run-mode set-up ended %.2f ms after the idle request\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
    EXPECT_TRUE(returned.load());
  }
}

}  // namespace
