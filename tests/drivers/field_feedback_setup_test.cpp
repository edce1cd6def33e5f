// The feedback set-up: the ramp and the feedback control, which runner
// commands reach the field, and the waits of a run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "core/error.h"
#include "drivers/field/field_feedback_setup.h"
#include "drivers/field_test_util.h"
#include "field_units.h"
#include "test_support.h"

// Controllers live on the heap: the thread checker forgets the locks of a
// freed object, not those of a stack frame that the next test reuses.

namespace {

using namespace std::chrono_literals;
using Form = SFieldFormOptions;
// Writes what it is given; reads back the last write (a controller that is
// always on its set point) unless a reading is fixed.
class SetupDriver : public SFieldFeedbackSetup {
public:
  // The configuration made here is a temporary that lives only until the delegated constructor
  // returns, so the pointer handed on is good during construction and not afterwards.
  explicit SetupDriver(const FieldKeys& keys) : SetupDriver(FieldIni(keys).get()) {}
  explicit SetupDriver(SIniFileEx* ini) : SFieldFeedbackSetup("Field", ini, nullptr) {
    SetState(kStateIdle);
  }
  // The control thread calls the overrides below and fills writes_, so it has to be stopped here,
  // before the members of this class are destroyed.
  ~SetupDriver() override { StopControlThread(true); }

  // Each write is recorded as given, whatever its unit, and becomes the next reading. The inner
  // scope gives mutex_ back before the base is called, so the base's own work never runs under it.
  void SetField(double value, uint8_t unit) override {
    {
      const std::lock_guard lock(mutex_);
      writes_.push_back(value);
    }
    last_.store(value);
    SFieldController::SetField(value, unit);
  }
  // The unit is ignored: the value comes back as it was written, so without a fixed reading the
  // field is on the last value written.
  double ReadField(uint8_t /*unit*/, bool& valid) override {
    valid = true;
    return fixed_ ? reading_.load() : last_.load();
  }
  std::vector<double> Writes() {
    const std::lock_guard lock(mutex_);
    return writes_;
  }
  // The reading is stored before the flag, so a control thread that sees fixed_ set also sees the
  // value that goes with it.
  void Fix(double reading) {
    reading_.store(reading);
    fixed_ = true;
  }
  // tolerance_ and target_ belong to the state that the control thread shares, so both getters
  // take the controller lock for the read.
  double Tolerance() {
    const auto lock = LockControl();
    return tolerance_;
  }
  double Target() {
    const auto lock = LockControl();
    return target_;
  }
  // Request 0 stands for a runner's set and 1 for one made on the property. The command is carried
  // out on the calling thread, so in run mode this returns only when the wait for the field has
  // ended, or throws.
  void Set(int32_t index, double value, uint8_t request) {
    SInputCommand command(this, index, request, kActionSet, value, nullptr, 0);
    DoCommand(command, false);
  }

private:
  std::mutex mutex_;  // writes_: the control thread writes too
  std::vector<double> writes_;
  std::atomic<double> last_{0.0};
  std::atomic<double> reading_{0.0};
  std::atomic<bool> fixed_{false};
};

TEST(FieldFeedbackSetup, ARampMovesOneIntervalOfTheRateAtATime) {
  const auto fieldHolder = std::make_unique<SetupDriver>(
      FieldKeys{{"FieldError", "1e-5 T"}, {"ControlInterval", "0.1 s"}});
  SetupDriver& field = *fieldHolder;
  SDeviceProp* rate = field.GetProperty(SFieldController::kSweepRate);
  rate->SetLimits(0.0, 0.01);
  rate->SetValue(0.005);
  // Below idle nothing moves: the steps are counted here, one by one.
  field.SetState(SDeviceImage::kStateSuspended);
  field.SetFieldTarget(0.01, T, false);
  EXPECT_EQ(field.FormOptions().Values().State, Form::kStateSetting);
  EXPECT_TRUE(field.Writes().empty());
  EXPECT_FALSE(field.IsControlRunning());
  // The tolerance in force is one and a half steps, 1.5 * 0.0005 = 0.00075, and not the much
  // smaller FieldError of 1e-5.
  EXPECT_NEAR(field.Tolerance(), 0.00075, 1e-15);
  // The bound of 100 ends the test if ControlStep never reports the end of the ramp.
  int steps = 0;
  while (field.ControlStep()) ASSERT_LT(++steps, 100);
  const auto writes = field.Writes();
  ASSERT_EQ(writes.size(), 20u);
  for (std::size_t k = 0; k + 1 < writes.size(); ++k)
    EXPECT_NEAR(writes[k], 0.0005 * static_cast<double>(k + 1), 1e-12) << k;
  // The last write is compared exactly: it has to be the target itself, not a sum of twenty steps
  // with its rounding error. The loop above therefore leaves it out.
  EXPECT_EQ(writes.back(), 0.01);
  EXPECT_EQ(field.FormOptions().Values().State, Form::kStateIdle);
  EXPECT_TRUE(field.IsFieldValid());
}

TEST(FieldFeedbackSetup, SmallChangesAreWrittenAtOnce) {
  const auto fieldHolder = std::make_unique<SetupDriver>(FieldKeys{{"ControlInterval", "0.1 s"}});
  SetupDriver& field = *fieldHolder;
  // The range is widened first because a target outside it is clamped, as the idle-request test
  // shows with 5.0 becoming 1.0. The jumps here are 50, 99.9 and 89.9, and each has to appear as a
  // single write without a control thread.
  field.GetProperty(SFieldController::kField)->SetRange(-1000.0, 1000.0, true);
  for (const double target : {50.0, 149.9, 60.0}) {
    field.SetFieldTarget(target, T, true);
    EXPECT_FALSE(field.IsControlRunning());
    EXPECT_EQ(field.Writes().back(), target);
  }
  EXPECT_EQ(field.Writes().size(), 3u);
  EXPECT_NE(field.FormOptions().Values().State, Form::kStateSetting);
}

// The target is still clamped and kept, and the form shows the setting state, although no value is
// written and no thread is started. 5.0 lies above the range and is recorded as 1.0.
TEST(FieldFeedbackSetup, AnIdleRequestRecordsTheClampedTargetAndMovesNothing) {
  const auto fieldHolder = std::make_unique<SetupDriver>(FieldKeys{{"ControlInterval", "0.1 s"}});
  SetupDriver& field = *fieldHolder;
  field.GetProperty(SFieldController::kSweepRate)->SetLimits(0.0, 0.01);
  field.SetState(SDeviceImage::kStateIdleRequested);
  field.SetFieldTarget(5.0, T, true);
  EXPECT_EQ(field.Target(), 1.0);
  EXPECT_EQ(field.FormOptions().Values().State, Form::kStateSetting);
  EXPECT_TRUE(field.Writes().empty());
  EXPECT_FALSE(field.IsControlRunning());
}

// The same set of the field is tried with request 0 and request 1 in several device states. The
// number of writes tells whether it got through, so a set that is ignored must leave the count
// where it was.
TEST(FieldFeedbackSetup, AutoControlDecidesOnTheRunnersSetsOnly) {
  const auto fieldHolder = std::make_unique<SetupDriver>(FieldKeys{});
  SetupDriver& field = *fieldHolder;
  field.Set(SFieldController::kAutoControl, SFieldController::kAutoRunOnly, 1);
  field.SetState(SDeviceImage::kStateTune);
  field.Set(SFieldController::kField, 0.2, 0);  // the runner's, in tune mode
  EXPECT_TRUE(field.Writes().empty());
  field.Set(SFieldController::kField, 0.2, 1);  // made on the property
  ASSERT_EQ(field.Writes().size(), 1u);
  EXPECT_EQ(field.Writes().back(), 0.2);
  // In manual mode the runner's set is dropped in the idle state too, so the count stays at the
  // one write made on the property.
  field.Set(SFieldController::kAutoControl, SFieldController::kAutoManual, 1);
  field.SetState(SDeviceImage::kStateIdle);
  field.Set(SFieldController::kField, 0.3, 0);
  EXPECT_EQ(field.Writes().size(), 1u);
  // A disabled or failed device ignores everything.
  field.SetState(SDeviceImage::kStateDeviceError);
  field.Set(SFieldController::kField, 0.4, 1);
  EXPECT_EQ(field.Writes().size(), 1u);
}

// The instrument gets the sum of field and offset, 0.2 + 0.1 = 0.3, while the field property goes
// on showing 0.2. Changing the offset alone is enough to cause a new write.
TEST(FieldFeedbackSetup, AnOffsetKeepsTheFieldValueWhereItWas) {
  const auto fieldHolder = std::make_unique<SetupDriver>(FieldKeys{});
  SetupDriver& field = *fieldHolder;
  field.Set(SFieldController::kField, 0.2, 1);
  field.Set(SFieldController::kFieldOffset, 0.1, 1);
  EXPECT_NEAR(field.Writes().back(), 0.3, 1e-12);
  EXPECT_NEAR(field.GetPropImage(SFieldController::kField)->GetValue(), 0.2, 1e-12);
  EXPECT_NEAR(field.GetPropImage(SFieldController::kFieldOffset)->GetValue(), 0.1, 1e-12);
  // Method and delay are the driver's own.
  field.Set(SFieldFeedbackSetup::kMethod, 0.7, 1);
  // The property takes a real number but stands for a choice, so 0.7 has to end up as a valid
  // method.
  EXPECT_EQ(field.GetMethod(), SFieldFeedbackSetup::kMethodPID);
  field.Set(SFieldFeedbackSetup::kFieldSetDelay, 0.25, 1);
  EXPECT_EQ(field.GetPropImage(SFieldFeedbackSetup::kFieldSetDelay)->GetValue(), 0.25);
}

// One correction may not exceed what the highest sweep rate allows in one interval: 0.01 * 0.1 s =
// 0.001. An error of 0.5 is cut to 0.001, while -0.0004 is within the limit and passes with its
// sign.
TEST(FieldFeedbackSetup, TheCorrectionIsLimitedAndKeptPerController) {
  const auto aHolder = std::make_unique<SetupDriver>(FieldKeys{{"ControlInterval", "0.1 s"}});
  SetupDriver& a = *aHolder;
  a.GetProperty(SFieldController::kSweepRate)->SetLimits(0.0, 0.01);
  a.ComputeCorrection(0.0, SFieldFeedbackSetup::kCorrectionReset);
  EXPECT_NEAR(a.ComputeCorrection(0.5, SFieldFeedbackSetup::kCorrectionStep), 0.001, 1e-15);
  // The reset clears what the step before left behind, so the next result depends on its own error
  // alone.
  a.ComputeCorrection(0.0, SFieldFeedbackSetup::kCorrectionReset);
  EXPECT_NEAR(a.ComputeCorrection(-0.0004, SFieldFeedbackSetup::kCorrectionStep), -0.0004, 1e-15);
  // A mode that is neither reset nor step hands the value back unchanged, without the limit.
  EXPECT_EQ(a.ComputeCorrection(0.3, 7), 0.3);

  // Integral only: each controller's mean is its own history's.
  const auto bHolder = std::make_unique<SetupDriver>(FieldKeys{{"PID", "0,1,0"}});
  SetupDriver& b = *bHolder;
  const auto cHolder = std::make_unique<SetupDriver>(FieldKeys{{"PID", "0,1,0"}});
  SetupDriver& c = *cHolder;
  // The two resets and the two steps are interleaved on purpose of the check: with a history
  // common to both controllers, values of 5 and -5 would mix and neither mean could come out as
  // its own.
  b.ComputeCorrection(5.0, SFieldFeedbackSetup::kCorrectionReset);
  c.ComputeCorrection(-5.0, SFieldFeedbackSetup::kCorrectionReset);
  EXPECT_NEAR(b.ComputeCorrection(5.0, SFieldFeedbackSetup::kCorrectionStep), 5.0, 1e-12);
  EXPECT_NEAR(c.ComputeCorrection(-5.0, SFieldFeedbackSetup::kCorrectionStep), -5.0, 1e-12);
}

// Both methods have to hold the runner's set back until the field is there. At a rate of 1.0 and
// an interval of 10 ms a ramp step is 0.01, so 0.5 takes about 50 steps.
TEST(FieldFeedbackSetup, ARunWaitsUntilTheRampOrTheFeedbackArrives) {
  for (const double method : {0.0, 1.0}) {
    const auto fieldHolder = std::make_unique<SetupDriver>(
        FieldKeys{{"ControlInterval", "10 ms"}, {"FieldError", "1e-6 T"}});
    SetupDriver& field = *fieldHolder;
    field.GetProperty(SFieldController::kSweepRate)->SetLimits(0.0, 2.0);
    field.GetProperty(SFieldController::kSweepRate)->SetValue(1.0);
    field.Set(SFieldFeedbackSetup::kMethod, method, 1);
    field.Set(SFieldFeedbackSetup::kFieldSetDelay, 0.0, 1);
    field.Set(SFieldController::kAutoControl, SFieldController::kAutoRunOnly, 1);
    field.SetState(SDeviceImage::kStateRun);
    field.Set(SFieldController::kField, 0.5, 0);
    ASSERT_FALSE(field.Writes().empty());
    EXPECT_NEAR(field.Writes().back(), 0.5, 1e-6) << method;
    // More than two writes show that the field was moved in steps and not set in one jump.
    EXPECT_GT(field.Writes().size(), 2u) << method;
    EXPECT_FALSE(field.IsControlRunning());
  }
}

TEST(FieldFeedbackSetup, ARunSetThatNeverArrivesFailsAtItsTimeOut) {
  CaptureLog log;
  // A rate of 0 never gets there.
  const auto fieldHolder = std::make_unique<SetupDriver>(
      FieldKeys{{"ControlInterval", "10 ms"}, {"FieldSetTimeout", "0.3 s"}});
  SetupDriver& field = *fieldHolder;
  // Limits of 0 to 0 pin the rate at zero, so the ramp makes no progress and only the time-out of
  // 0.3 s can end the wait.
  field.GetProperty(SFieldController::kSweepRate)->SetLimits(0.0, 0.0);
  field.Set(SFieldController::kAutoControl, SFieldController::kAutoRunOnly, 1);
  field.SetState(SDeviceImage::kStateRun);
  try {
    // The set has to throw. If it returns, FAIL leaves the test at once, and the checks after the
    // catch are not reached.
    field.Set(SFieldController::kField, 0.5, 0);
    FAIL() << "no error";
  } catch (const SError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("500 mT"));
  }
  // The failed wait must also have ended the control thread, or it would go on working towards a
  // target that was given up.
  EXPECT_FALSE(field.IsControlRunning());
  ASSERT_FALSE(log.Texts(mlError).empty());
  EXPECT_THAT(log.Texts(mlError)[0], ::testing::HasSubstr("was not reached within"));
}

// The rate is pinned at zero, so the field cannot arrive, and the set blocks its thread until the
// state changes.
TEST(FieldFeedbackSetup, AnIdleRequestEndsTheWaitOfARun) {
  Watchdog watchdog(60s, "a run-mode field wait after an idle request");
  const auto fieldHolder = std::make_unique<SetupDriver>(FieldKeys{{"ControlInterval", "10 ms"}});
  SetupDriver& field = *fieldHolder;
  field.GetProperty(SFieldController::kSweepRate)->SetLimits(0.0, 0.0);
  field.Set(SFieldController::kAutoControl, SFieldController::kAutoRunOnly, 1);
  field.SetState(SDeviceImage::kStateRun);
  std::atomic<bool> returned{false};
  // The set has to return normally here, not with the time-out error: an exception that left this
  // thread would terminate the program.
  std::thread device([&] {
    field.Set(SFieldController::kField, 0.5, 0);
    returned.store(true);
  });
  while (!field.IsControlRunning()) std::this_thread::sleep_for(1ms);
  // The clock starts once the control thread runs, so the time covers the reaction to the idle
  // request and not the start of the ramp.
  const auto start = std::chrono::steady_clock::now();
  field.SetState(SDeviceImage::kStateIdleRequested);
  device.join();
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("[ measured ] a run-mode wait ended %.2f ms after the idle request\n",
              std::chrono::duration<double, std::milli>(took).count());
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(field.IsControlRunning());
}

TEST(FieldFeedbackSetup, TheWindowMovesAtItsRateAndStopsWhereItIs) {
  Watchdog watchdog(60s, "a window move");
  // The sink is declared before the controller and so outlives it: blocks sent while the
  // controller is being destroyed still find it.
  RecordingSink sink;
  const auto fieldHolder = std::make_unique<SetupDriver>(FieldKeys{{"ControlInterval", "10 ms"}});
  SetupDriver& field = *fieldHolder;
  field.SetPending(1, 2);
  field.FormOptions().SetRate(0.01, false);
  field.FormOptions().SetPolarity(1);
  ApplyWindowCommands(field, {SSerialBlock(Form::kCommandMoveRight)});
  EXPECT_TRUE(field.IsControlRunning());
  while (field.Writes().size() < 3) std::this_thread::sleep_for(1ms);
  ApplyWindowCommands(field, {SSerialBlock(Form::kCommandStop)});
  EXPECT_FALSE(field.IsControlRunning());
  // The copy is taken after the stop, when the control thread has ended and adds no more writes.
  const auto writes = field.Writes();
  // One step is the window's rate times the interval, 0.01 * 10 ms = 0.0001. Comparing two
  // neighbouring writes leaves the starting point out, and the positive sign shows that a move to
  // the right raises the field at polarity 1.
  EXPECT_NEAR(writes[1] - writes[0], 0.0001, 1e-12);
  EXPECT_EQ(field.FormOptions().Values().State, Form::kStateIdle);
  EXPECT_GT(sink.Count(), 0u);
}

}  // namespace
