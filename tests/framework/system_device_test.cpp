/*
 * Sets values on the system device through QueueSetValue and checks what each set leaves behind:
 * the stored value, a flag that this value was set, and a request for the run loop. The three do
 * not go together; it depends on the property which of them a set touches. The delay property
 * leaves no request and moves the deadline of the counter passed in.
 */
#include "framework/system_device.h"

#include <gtest/gtest.h>

#include "core/counter_event.h"
#include "test_support.h"

namespace {

TEST(SystemDevice, RepeatRequestsAreRecordedForTheRunLoop) {
  CaptureLog log;
  SSystemDevice system("System", nullptr, nullptr);
  ASSERT_EQ(system.GetPropCount(), 10);
  EXPECT_EQ(system.GetPropImage(9)->GetName(), "MTDelay");
  EXPECT_EQ(system.GetPropImage(9)->GetValue(), 0.01);
  EXPECT_EQ(system.GetPropImage(9)->GetAccess(), 0x22);
  EXPECT_FALSE(system.HasRequest());

  system.QueueSetValue(SSystemDevice::kShots, 2e7, 1, nullptr, 0);
  EXPECT_EQ(system.GetPropImage(0)->GetValue(), 1e7);
  EXPECT_TRUE(system.IsValueSet(SSystemDevice::kShots));
  EXPECT_TRUE(system.HasRequest());
  EXPECT_TRUE(log.AlertWord() & alertDevicePropChanged);
  EXPECT_FALSE(system.IsValueSet(SSystemDevice::kXReps));

  system.ResetFlags();
  // kI is ignored altogether; kJ below raises a request, but neither stores its value or sets a
  // flag.
  system.QueueSetValue(SSystemDevice::kI, 5, 1, nullptr, 0);
  EXPECT_FALSE(system.HasRequest());
  EXPECT_EQ(system.GetPropImage(SSystemDevice::kI)->GetValue(), 0.0);
  system.QueueSetValue(SSystemDevice::kJ, 5, 1, nullptr, 0);
  EXPECT_TRUE(system.HasRequest());
  EXPECT_EQ(system.GetPropImage(SSystemDevice::kJ)->GetValue(), 0.0);
  for (int32_t i = 0; i < SSystemDevice::kValueFlags; ++i) EXPECT_FALSE(system.IsValueSet(i));
  system.QueueSetValue(SSystemDevice::kSum2Reps, 3, 1, nullptr, 0);
  EXPECT_TRUE(system.IsValueSet(SSystemDevice::kSum2Reps));
  // The index one past the last flag gives false.
  EXPECT_FALSE(system.IsValueSet(SSystemDevice::kValueFlags));
}

TEST(SystemDevice, MTDelayExtendsTheWaitOfThePoint) {
  SSystemDevice system("System", nullptr, nullptr);
  SCounterEvent counter;
  // Read before the set, so the deadline lies at least 2.5 seconds of counter ticks beyond it,
  // however slowly the test runs.
  const int64_t before = SCounterEvent::CounterNow();
  system.QueueSetValue(SSystemDevice::kMTDelay, 2.5, 1, &counter, 0);
  ASSERT_TRUE(counter.HasDeadline());
  EXPECT_GE(counter.GetDeadline() - before,
            static_cast<int64_t>(2.5 * SCounterEvent::CounterFrequency()));
  EXPECT_EQ(system.GetPropImage(SSystemDevice::kMTDelay)->GetValue(), 2.5);
  EXPECT_FALSE(system.HasRequest());
  // Without a counter there is no wait to extend; the value is still stored.
  system.QueueSetValue(SSystemDevice::kMTDelay, 0.5, 1, nullptr, 0);
  EXPECT_EQ(system.GetPropImage(SSystemDevice::kMTDelay)->GetValue(), 0.5);

  system.LoadSettings(nullptr);
  EXPECT_EQ(system.GetState(), SDeviceImage::kStateIdle);
}

}  // namespace
