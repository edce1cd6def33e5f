// The control thread of the field controllers: when it steps, how it ends,
// and that it stays clean and free of deadlocks while every thread that
// reaches a controller is busy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <thread>

#include "drivers/field/field_thread.h"
#include "drivers/field_test_util.h"
#include "test_support.h"

// Controllers live on the heap: the thread checker forgets the locks of a
// freed object, not those of a stack frame that the next test reuses.

namespace {

using namespace std::chrono_literals;
using Form = SFieldFormOptions;
using Clock = std::chrono::steady_clock;

// The floating-point duration keeps fractions of a millisecond, which a cast to whole milliseconds
// would cut off.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Without a step function the controller's ControlStep returns false, so the thread waits once,
// steps once and ends. The step counter carries on over a restart, which is why the second thread
// brings it to 2.
TEST(FieldThread, AStepThatReturnsFalseEndsTheThreadAfterOneInterval) {
  const auto fieldHolder =
      std::make_unique<RecordingController>(FieldKeys{{"ControlInterval", "20 ms"}});
  RecordingController& field = *fieldHolder;
  field.StartControlThread();
  ASSERT_TRUE(field.WaitForControlThread(20000ms));
  EXPECT_EQ(field.steps.load(), 1);
  EXPECT_THAT(field.Waits(), ::testing::ElementsAre(20ms));
  EXPECT_FALSE(field.IsControlRunning());
  // The ended thread is replaced by a new one.
  field.StartControlThread();
  ASSERT_TRUE(field.WaitForControlThread(20000ms));
  EXPECT_EQ(field.steps.load(), 2);
}

TEST(FieldThread, ARunningThreadIsLeftAlone) {
  const auto fieldHolder =
      std::make_unique<RecordingController>(FieldKeys{{"ControlInterval", "10 ms"}});
  RecordingController& field = *fieldHolder;
  field.step = [] { return true; };
  field.StartControlThread();
  // The second wait begins only after the first step, so by now the thread has been through a full
  // round.
  ASSERT_TRUE(field.WaitForWaits(2));
  field.StartControlThread();
  EXPECT_TRUE(field.IsControlRunning());
  // With false the stop is only requested, and the wait after it sees the thread end. The stop
  // with true that follows meets a thread that is already over and must cope with that.
  field.StopControlThread(false);
  EXPECT_TRUE(field.WaitForControlThread(20000ms));
  field.StopControlThread(true);
  EXPECT_FALSE(field.IsControlRunning());
}

TEST(FieldThread, AStopEndsALongWaitAtOnce) {
  const auto fieldHolder =
      std::make_unique<RecordingController>(FieldKeys{{"ControlInterval", "600 s"}});
  RecordingController& field = *fieldHolder;
  field.step = [] { return true; };
  field.StartControlThread();
  // OnControlWait is called as a wait begins, so one recorded wait means that the thread has
  // entered its 600 s interval.
  ASSERT_TRUE(field.WaitForWaits(1));
  const auto start = Clock::now();
  // The stop is done long before the interval could run out, however busy
  // the machine.
  auto stopped = std::async(std::launch::async, [&] { field.StopControlThread(true); });
  // The limit of 60 s is a tenth of the interval: a stop that waited for the interval to run out
  // would miss it.
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready);
  stopped.get();
  std::printf("[ measured ] StopControlThread(true) during a 600 s wait took %.2f ms\n",
              Ms(Clock::now() - start));
  EXPECT_EQ(field.steps.load(), 0);  // the interval never ran out
  EXPECT_FALSE(field.IsControlRunning());
  // A wait with a time-out ends with it.
  field.StartControlThread();
  // The recorded waits add up over both threads, so the second one belongs to the new thread. It
  // is then still in its long wait when the 20 ms run out, and the destructor stops it.
  ASSERT_TRUE(field.WaitForWaits(2));
  EXPECT_FALSE(field.WaitForControlThread(20ms));
}

// An interval of 0 is raised to kMinInterval, so the thread cannot spin. The log is captured from
// before the controller is built, and five waits at the floor must leave a single line in it.
TEST(FieldThread, AZeroIntervalStepsAtTheFloorAndSaysSoOnce) {
  CaptureLog log;
  const auto fieldHolder =
      std::make_unique<RecordingController>(FieldKeys{{"ControlInterval", "0"}});
  RecordingController& field = *fieldHolder;
  // The counter is raised before the step function is called, so the function sees 1 to 5 and ends
  // the thread on the fifth step.
  field.step = [&] { return field.steps.load() < 5; };
  const auto start = Clock::now();
  field.StartControlThread();
  ASSERT_TRUE(field.WaitForControlThread(20000ms));
  const auto took = Clock::now() - start;
  EXPECT_EQ(field.steps.load(), 5);
  const auto waits = field.Waits();
  ASSERT_EQ(waits.size(), 5u);
  for (const auto w : waits) EXPECT_EQ(w, SFieldThread::kMinInterval);
  // Every step waited first, so five steps take at least five floors.
  EXPECT_GE(took, 5 * SFieldThread::kMinInterval);
  std::printf("[ measured ] 5 steps at the 10 ms floor took %.1f ms\n", Ms(took));
  const auto texts = log.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], ::testing::HasSubstr("ControlInterval"));
}

TEST(FieldThread, AFailingStepEndsTheThreadWithALogLine) {
  CaptureLog log;
  const auto fieldHolder =
      std::make_unique<RecordingController>(FieldKeys{{"ControlInterval", "10 ms"}});
  RecordingController& field = *fieldHolder;
  // The exception has to be caught within the control thread, since one that escaped a thread
  // would terminate the program. Its text must reach the log, and the thread counts as ended in
  // the normal way.
  field.step = []() -> bool { throw std::runtime_error("no reading"); };
  field.StartControlThread();
  ASSERT_TRUE(field.WaitForControlThread(20000ms));
  ASSERT_EQ(log.Texts().size(), 1u);
  EXPECT_THAT(log.Texts()[0], ::testing::HasSubstr("no reading"));
}

// WaitForControlThread must not hold the controller lock while it waits. If it did, the step would
// block on the lock and the waiting side on the step, and neither could go on.
TEST(FieldThread, WaitingForTheThreadLeavesTheLockToItsSteps) {
  Watchdog watchdog(60s, "waiting for a step that takes the controller lock");
  const auto fieldHolder =
      std::make_unique<RecordingController>(FieldKeys{{"ControlInterval", "10 ms"}});
  RecordingController& field = *fieldHolder;
  field.step = [&] {
    auto lock = field.LockControl();
    return field.steps.load() < 4;
  };
  field.StartControlThread();
  EXPECT_TRUE(field.WaitForControlThread(30000ms));
  EXPECT_EQ(field.steps.load(), 4);
}

TEST(FieldThread, AWindowStopReachesAControlWhoseStepsTakeTheLock) {
  Watchdog watchdog(60s, "a window stop during steps that take the controller lock");
  RecordingSink sink;
  const auto fieldHolder =
      std::make_unique<RecordingController>(FieldKeys{{"ControlInterval", "10 ms"}});
  RecordingController& field = *fieldHolder;
  field.SetPending(1, 2);
  // This makes StopControl wait for the thread's end from within the window command. The steps
  // take the controller lock, so the command must not hold it during that wait, or both sides
  // would block for good.
  field.stopsThread = true;
  field.step = [&] {
    auto lock = field.LockControl();
    field.SetField(0.001 * field.steps.load(), SFieldController::kUnitT);
    return true;
  };
  for (int round = 0; round < 20; ++round) {
    field.StartControlThread();
    // The count of waits runs on over the rounds, and each new thread adds at least one, so round
    // 0 asks for 1 and round 19 for 20.
    ASSERT_TRUE(field.WaitForWaits(static_cast<std::size_t>(round + 1)));
    field.Commands({SSerialBlock(Form::kCommandStop)});
    EXPECT_FALSE(field.IsControlRunning());
  }
  EXPECT_EQ(field.GetFormStatus(), Form::kCodeStopped);
}

// The dispatcher sends window commands, the device thread sets the field and
// the sweep rate, the control thread steps: 2 s, under ThreadSanitizer too.
TEST(FieldThread, DispatcherDeviceAndControlThreadsShareTheControllerCleanly) {
  Watchdog watchdog(120s, "the field controller storm");
  RecordingSink sink;
  const auto fieldHolder =
      std::make_unique<RecordingController>(FieldKeys{{"ControlInterval", "10 ms"}});
  RecordingController& field = *fieldHolder;
  field.SetPending(5, 0x77);
  // The device thread sends rates from 0 to 0.009, which all lie within this limit.
  field.GetProperty(SFieldController::kSweepRate)->SetLimits(0.0, 0.01);
  field.step = [&] {
    double setPoint = 0.0;
    {
      // The lock covers only the computation and is released before SetField, so the control
      // thread meets the device thread's SetField without already holding it.
      auto lock = field.LockControl();
      setPoint = 0.01 * (field.steps.load() % 10);
    }
    field.SetField(setPoint, SFieldController::kUnitT);
    field.SetFieldValid(field.steps.load() % 3 != 0);
    return true;
  };
  field.StartControlThread();
  std::atomic<bool> stop{false};
  // This thread uses the controller and the stop flag by reference, so it has to be joined before
  // either of them goes out of scope.
  std::thread device([&] {
    int n = 0;
    while (!stop.load()) {
      field.SetField(0.001 * (n % 100), SFieldController::kUnitT);
      SInputCommand rate(&field, SFieldController::kSweepRate, 1, kActionSet, 0.001 * (n % 10),
                         nullptr, 0);
      field.DoCommand(rate, false);
      ++n;
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto end = Clock::now() + 2s;
  int rounds = 0;
  while (Clock::now() < end) {
    const int32_t ids[] = {Form::kCommandMoveRight, Form::kCommandMoveLeft, Form::kCommandStop,
                           Form::kCommandRefresh};
    for (const int32_t id : ids) field.Commands({SSerialBlock(id)});
    // A start that finds the thread running leaves it alone, so repeating it in every round also
    // tests starts that compete with the steps.
    field.StartControlThread();
    // The recorded calls are dropped in each round so that the list does not grow over the whole 2
    // s.
    field.ClearCalls();
    ++rounds;
    std::this_thread::sleep_for(2ms);
  }
  // The device thread is ended first and the control thread after it, so the counts below are read
  // when neither can change them any more.
  stop.store(true);
  device.join();
  field.StopControlThread(true);
  EXPECT_GT(rounds, 0);
  EXPECT_GT(sink.Count(), 0u);
  std::printf("[ measured ] %d command rounds, %d control steps, %zu window blocks in 2 s\n",
              rounds, field.steps.load(), sink.Count());
}

}  // namespace
