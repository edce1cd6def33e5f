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
// poll up to its bound, and halves once polls kept their core for as long
// as it lasts (counted from its end, then from each halving).
TEST(SpinUntil, PollsThatLoseTheCoreBlockForStretchesThatGrowAndShrink) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  spin_wait::SBlockStretch stretch;
  const Clock::time_point t0{};
  const milliseconds first = kFirstBlockStretch;
  const struct {
    milliseconds at;  // after t0
    bool lost;
    milliseconds stretch;
  } steps[] = {
      {milliseconds(0), false, milliseconds(0)},  // nothing lost: no stretch
      {milliseconds(0), true, first},             // the first lost poll: until 1 first
      {1 * first, true, first * 2},               // doubled: until 3 first
      {3 * first, true, first * 4},               // and again: until 7 first
      {7 * first, false, first * 4},              // kept, but not yet for a stretch
      {10 * first, false, first * 4},             // nor here
      {11 * first, false, first * 2},             // a whole stretch kept: halved
      {12 * first, false, first * 2},             // counted again from the halving
      {13 * first, false, first},                 // halved again
      {14 * first, false, milliseconds(0)},       // below the first stretch: none
      {14 * first, false, milliseconds(0)},       // and none stays none
  };
  for (const auto& step : steps) {
    spin_wait::NotePollEnd(stretch, step.lost, t0 + step.at);
    EXPECT_EQ(stretch.Stretch, step.stretch)
        << (step.lost ? "lost" : "kept") << " at " << step.at.count() << " ms";
    if (step.lost) {
      EXPECT_EQ(stretch.BlockUntil, t0 + step.at + step.stretch);
    }
  }
  for (int i = 0; i < 40; ++i) spin_wait::NotePollEnd(stretch, true, t0);
  EXPECT_EQ(stretch.Stretch, kLongestBlockStretch);
  static_assert(kFirstBlockStretch < kLongestBlockStretch);
}

// A poll whose second look returns only after longer than kLostCore.
void PollThatLosesTheCore() {
  int looks = 0;
  EXPECT_TRUE(SpinUntil(
      [&] {
        if (++looks < 2) return false;
        std::this_thread::sleep_for(2 * kLostCore);
        return true;
      },
      std::chrono::seconds(60)));
}

// A look that returns only after longer than kLostCore (as when the thread
// lost its core between looks) ends the poll as lost, even though the
// condition was met: the next waits ask once each, until the stretch is over.
TEST(SpinUntil, AfterAPollThatLostTheCoreWaitsBlockAtOnceForAStretch) {
  InFreshThread(2, [] {
    spin_wait::SSpinCensus& census = spin_wait::Census();
    const uint64_t lostBefore = census.LostCorePolls.load();
    PollThatLosesTheCore();
    EXPECT_GE(census.LostCorePolls.load() - lostBefore, 1u);
    const spin_wait::SBlockStretch stretch = census.Stretch.Get();
    ASSERT_EQ(stretch.Stretch, kFirstBlockStretch);
    // Asked once each while the stretch lasts (a wait that ended before it
    // did began in it). A slow machine may end it before a wait.
    int inStretch = 0;
    for (;;) {
      int asked = 0;
      EXPECT_FALSE(SpinUntil([&] {
        ++asked;
        return false;
      }));
      if (std::chrono::steady_clock::now() >= stretch.BlockUntil) break;
      EXPECT_EQ(asked, 1);
      ++inStretch;
    }
    RecordProperty("waits_in_stretch", inStretch);
  });
}

// The stretch is the process's: a thread that never polled (the runner's
// thread is new every run) blocks at once in it too.
TEST(SpinUntil, AStretchHoldsEveryThreadOfTheProcess) {
  InFreshThread(2, [] {
    using Clock = std::chrono::steady_clock;
    spin_wait::SSpinCensus& census = spin_wait::Census();
    // Polls that lose the core until the stretch is 8 ms: room enough for
    // a thread to start inside it on a busy machine.
    while (census.Stretch.Get().Stretch < 4 * kFirstBlockStretch) {
      while (Clock::now() < census.Stretch.Get().BlockUntil) std::this_thread::sleep_for(kLostCore);
      PollThatLosesTheCore();
    }
    const spin_wait::SBlockStretch stretch = census.Stretch.Get();
    int asked = 0;
    bool inStretch = false;
    std::thread([&] {
      EXPECT_FALSE(SpinUntil([&] {
        ++asked;
        return false;
      }));
      inStretch = Clock::now() < stretch.BlockUntil;
    }).join();
    if (inStretch) {
      EXPECT_EQ(asked, 1);
    }
    RecordProperty("other_thread_in_stretch", inStretch ? 1 : 0);
  });
}
