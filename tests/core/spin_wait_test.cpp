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
// its core: its polls give the core away until a run-out finds it was not
// preempted again. The first run-out only learns the count.
TEST(SpinUntil, AThreadPreemptedBetweenRunOutsGivesItsCoreAwayWhilePolling) {
  spin_wait::SSpinHistory history;
  EXPECT_TRUE(spin_wait::PollMayKeepCore(history));
  struct RunOutStep {
    long preemptions;  // the thread's count at the run-out
    bool keeps;
  };
  const RunOutStep steps[] = {
      {3, true},   // first count seen: nothing to compare with
      {3, true},   // not preempted since
      {5, false},  // preempted since the last run-out
      {9, false},  // and again
      {9, true},   // a quiet stretch: the core is kept again
  };
  for (const RunOutStep& step : steps) {
    spin_wait::NoteRunOut(history, step.preemptions);
    EXPECT_EQ(spin_wait::PollMayKeepCore(history), step.keeps) << "run-out at " << step.preemptions;
  }
}

// A poll during which the thread lost its core makes the waits after it
// block at once for a stretch of time; the stretch doubles with every such
// poll up to its bound and halves with every poll that kept its core.
TEST(SpinUntil, PollsThatLoseTheCoreBlockForStretchesThatGrowAndShrink) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  spin_wait::SSpinHistory history;
  const Clock::time_point t0{};
  const struct {
    bool lost;
    milliseconds stretch;
  } steps[] = {
      {false, milliseconds(0)},         // nothing lost: no stretch
      {true, kFirstBlockStretch},       // the first lost poll
      {true, kFirstBlockStretch * 2},   // doubled
      {true, kFirstBlockStretch * 4},   // and again
      {false, kFirstBlockStretch * 2},  // halved by a poll that kept it
      {false, kFirstBlockStretch},      // and again
      {false, milliseconds(0)},         // below the first stretch: none
  };
  for (const auto& step : steps) {
    spin_wait::NotePollEnd(history, step.lost, t0);
    EXPECT_EQ(history.Stretch, step.stretch) << (step.lost ? "lost" : "kept");
    if (step.lost) {
      EXPECT_EQ(history.BlockUntil, t0 + step.stretch);
    }
  }
  for (int i = 0; i < 40; ++i) spin_wait::NotePollEnd(history, true, t0);
  EXPECT_EQ(history.Stretch, kLongestBlockStretch);
  static_assert(kFirstBlockStretch < kLongestBlockStretch);
}

// A look that returns only after longer than kLostCore (as when the thread
// lost its core between looks) ends the poll as lost, even though the
// condition was met: the next waits ask once each, until the stretch is over.
TEST(SpinUntil, AfterAPollThatLostTheCoreWaitsBlockAtOnceForAStretch) {
  InFreshThread(2, [] {
    spin_wait::SSpinCensus& census = spin_wait::Census();
    const uint64_t lostBefore = census.LostCorePolls.load();
    int looks = 0;
    EXPECT_TRUE(SpinUntil(
        [&] {
          if (++looks < 2) return false;
          std::this_thread::sleep_for(2 * kLostCore);
          return true;
        },
        std::chrono::seconds(60)));
    EXPECT_GE(census.LostCorePolls.load() - lostBefore, 1u);
    const spin_wait::SSpinHistory& history = spin_wait::ThreadSpinHistory();
    ASSERT_EQ(history.Stretch, kFirstBlockStretch);
    const auto stretchEnd = history.BlockUntil;
    // Asked once each while the stretch lasts. A slow machine may end it
    // before a wait: that wait polls, and ends or moves the stretch.
    int inStretch = 0;
    for (;;) {
      int asked = 0;
      EXPECT_FALSE(SpinUntil([&] {
        ++asked;
        return false;
      }));
      if (history.BlockUntil != stretchEnd) break;
      EXPECT_EQ(asked, 1);
      ++inStretch;
    }
    RecordProperty("waits_in_stretch", inStretch);
  });
}
