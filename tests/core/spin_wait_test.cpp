#include "core/spin_wait.h"

#include <gtest/gtest.h>

#include <thread>

#include "pinned_thread.h"

// A poll that runs out makes the next waits block at once, for longer each
// time it runs out again; a poll that succeeds polls fully again.
TEST(SpinUntil, PollsThatRunOutAreSkippedForGrowingStretches) {
  InFreshThread(2, [] {
    int asked = 0;
    const auto never = [&] {
      ++asked;
      return false;
    };
    const std::chrono::microseconds shortLimit{1};
    EXPECT_FALSE(SpinUntil(never, shortLimit));
    EXPECT_GT(asked, 1);  // polled
    // Skipped waits ask once each; the k-th run-out skips 2^(k-1) waits.
    for (uint32_t skipped : {1u, 2u, 4u}) {
      for (uint32_t i = 0; i < skipped; ++i) {
        asked = 0;
        EXPECT_FALSE(SpinUntil(never, shortLimit));
        EXPECT_EQ(asked, 1) << "skipped wait " << i << " of " << skipped;
      }
      asked = 0;
      EXPECT_FALSE(SpinUntil(never, shortLimit));
      EXPECT_GT(asked, 1) << "after " << skipped << " skipped";
    }
    // A skipped wait still sees a ready condition.
    EXPECT_TRUE(SpinUntil([] { return true; }, shortLimit));

    // Success while polling clears the history: the next run-out skips one.
    while (spin_wait::ThreadSpinHistory().Skip > 0) SpinUntil(never, shortLimit);
    int countdown = 10;
    EXPECT_TRUE(SpinUntil([&] { return --countdown == 0; }, std::chrono::seconds(60)));
    EXPECT_FALSE(SpinUntil(never, shortLimit));
    asked = 0;
    EXPECT_FALSE(SpinUntil(never, shortLimit));
    EXPECT_EQ(asked, 1);
    asked = 0;
    EXPECT_FALSE(SpinUntil(never, shortLimit));
    EXPECT_GT(asked, 1);
  });
}

TEST(SpinUntil, SkipsAreBounded) {
  InFreshThread(2, [] {
    const std::chrono::microseconds shortLimit{1};
    for (int i = 0; i < 2000; ++i) SpinUntil([] { return false; }, shortLimit);
    EXPECT_LE(spin_wait::ThreadSpinHistory().Skip, kSpinMostSkipped);
    EXPECT_EQ(spin_wait::ThreadSpinHistory().Backoff, kSpinMostSkipped);
  });
}

// On one core the thread waited for cannot run while this one polls.
TEST(SpinUntil, AThreadOnOneCoreNeverPolls) {
  InFreshThread(1, [] {
    int asked = 0;
    EXPECT_FALSE(SpinUntil(
        [&] {
          ++asked;
          return false;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(SpinUntil([] { return true; }));
  });
}

// A thread that was preempted between two polls that ran out competes for
// its core: its polls are short until a run-out finds it was not preempted
// again. The first run-out only learns the count; the caller's limit caps
// either length.
TEST(SpinUntil, AThreadPreemptedBetweenRunOutsPollsOnlyBriefly) {
  using std::chrono::microseconds;
  spin_wait::SSpinHistory history;
  EXPECT_EQ(spin_wait::PollLength(history, kSpinLimit), kSpinLimit);
  struct RunOutStep {
    long preemptions;  // the thread's count at the run-out
    microseconds expected;
  };
  const RunOutStep steps[] = {
      {3, kSpinLimit},      // first count seen: nothing to compare with
      {3, kSpinLimit},      // not preempted since
      {5, kSpinContended},  // preempted since the last run-out
      {9, kSpinContended},  // and again
      {9, kSpinLimit},      // a quiet stretch: full polls again
  };
  for (const RunOutStep& step : steps) {
    spin_wait::NoteRunOut(history, step.preemptions);
    EXPECT_EQ(spin_wait::PollLength(history, kSpinLimit), step.expected)
        << "run-out at " << step.preemptions;
    EXPECT_EQ(spin_wait::PollLength(history, microseconds(1)), microseconds(1));
  }
  static_assert(kSpinContended < kSpinLimit);
}
