/*
 * Checks an event that stays set until it is reset, and a counter whose event is set at zero or
 * below and clear while the count is positive. Waiting on the counter therefore means waiting
 * until all counted jobs are done, whichever threads count them down. The counter can also be
 * released from following its count, and it carries a deadline that extensions move only later
 * until it is cleared.
 */
#include "core/counter_event.h"
#include "core/event.h"
#include "core/mail_box.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_support.h"

TEST(Event, ManualResetAndTimeouts) {
  Event e;
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(e.WaitMs(10));
  e.Set();
  EXPECT_TRUE(e.WaitMs(0));
  EXPECT_TRUE(e.WaitMs(0));  // stays set for every waiter
  e.Reset();
  EXPECT_FALSE(e.Wait(std::chrono::milliseconds(0)));

  std::thread setter([&e] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    e.Set();
  });
  // With no time limit, a wake-up lost between the threads would show as a hang.
  EXPECT_TRUE(e.WaitMs(Event::kInfinite));
  setter.join();
}

TEST(CounterEvent, EventFollowsTheCount) {
  RecordingBox box;
  box.SetThreshold(1);
  SCounterEvent c;
  c.Log = &box;
  EXPECT_TRUE(c.IsSet());
  EXPECT_EQ(c.GetCount(), 0);
  EXPECT_EQ(c.Wait(0), SCounterEvent::kWaitSignalled);

  c.Increment();
  c.Increment();
  c.Decrement();
  EXPECT_FALSE(c.IsSet());
  EXPECT_EQ(c.Wait(5), SCounterEvent::kWaitTimeout);
  c.Decrement();
  EXPECT_TRUE(c.IsSet());
  EXPECT_TRUE(box.posted.empty());

  // Below zero: warned, count -1, event left set; the next increment sets it.
  c.Decrement();
  ASSERT_EQ(box.posted.size(), 1u);
  EXPECT_EQ(box.posted[0].Text, "Counter below 0");
  EXPECT_EQ(box.posted[0].Source, "SCounterEvent");
  EXPECT_EQ(box.posted[0].Level, 1);
  EXPECT_EQ(c.GetCount(), -1);
  EXPECT_TRUE(c.IsSet());
  c.Increment();
  EXPECT_EQ(c.GetCount(), 0);
  EXPECT_TRUE(c.IsSet());

  c.SetCount(3);
  EXPECT_FALSE(c.IsSet());
  c.SetCount(0);
  EXPECT_TRUE(c.IsSet());
}

TEST(CounterEvent, ReleaseAndResume) {
  SCounterEvent c;
  c.Release();
  c.Increment();
  // Release holds the event set although the count is 1; Resume makes it follow the count again,
  // which clears it at once.
  EXPECT_TRUE(c.IsSet());
  EXPECT_EQ(c.GetCount(), 1);
  c.Resume();
  EXPECT_FALSE(c.IsSet());
  c.Decrement();
  EXPECT_TRUE(c.IsSet());
}

TEST(CounterEvent, WaiterWakesWhenWorkersFinish) {
  SCounterEvent c;
  constexpr int kJobs = 400;
  // All jobs are counted before a worker starts; otherwise the count could touch 0 early and wake
  // the waiter too soon.
  for (int i = 0; i < kJobs; ++i) c.Increment();
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&c] {
      for (int i = 0; i < kJobs / 4; ++i) c.Decrement();
    });
  EXPECT_EQ(c.Wait(60000), SCounterEvent::kWaitSignalled);
  for (auto& w : workers) w.join();
  EXPECT_EQ(c.GetCount(), 0);
  EXPECT_TRUE(c.IsSet());
}

TEST(CounterEvent, ExtendDeadlineKeepsTheLater) {
  SCounterEvent c;
  EXPECT_FALSE(c.HasDeadline());
  const int64_t before = SCounterEvent::CounterNow();
  c.ExtendDeadline(0.5L);
  ASSERT_TRUE(c.HasDeadline());
  const int64_t first = c.GetDeadline();
  EXPECT_GE(first, before + SCounterEvent::CounterFrequency() / 2);
  c.ExtendDeadline(0.1L);
  EXPECT_EQ(c.GetDeadline(), first);
  c.ExtendDeadline(1.0L);
  EXPECT_GT(c.GetDeadline(), first);
  c.ExtendDeadline(1e30L);  // beyond the counter's range: ignored
  EXPECT_GT(c.GetDeadline(), first);
  c.ClearDeadline();
  EXPECT_FALSE(c.HasDeadline());
  c.ExtendDeadline(0.0L);
  EXPECT_TRUE(c.HasDeadline());
  // The new deadline is about now, before `first`, so the cleared one no longer holds it back.
  EXPECT_LT(c.GetDeadline(), first);
}
