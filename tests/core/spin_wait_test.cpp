#include "core/spin_wait.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <thread>
#include <vector>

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
    // On a loaded machine the thread may choose to block at once for a
    // while instead of polling: waited for until its polls reached the bound.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (spin_wait::ThreadSpinHistory().Backoff < kSpinMostSkipped &&
           std::chrono::steady_clock::now() < giveUp) {
      SpinUntil([] { return false; }, shortLimit);
      ASSERT_LE(spin_wait::ThreadSpinHistory().Skip, kSpinMostSkipped);
    }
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

// A thread polls while its polls lose less of their core than a wake-up
// costs, and otherwise blocks at once, trying polls again now and then:
// a crowded stretch turns its polls into blocking, a quiet one turns them
// back. Driven by an injected clock: a poll takes 30 us and what it loses,
// a wait that blocks 60 us.
TEST(SpinUntil, AThreadPollsOnlyWhileItsPollsKeepTheirCore) {
  using std::chrono::microseconds;
  using Clock = spin_wait::SPollLosses::Clock;
  spin_wait::SPollLosses losses;
  auto now = Clock::time_point{} + std::chrono::hours(1);
  struct Spent {
    Clock::duration polling{}, all{};
    int polls = 0, waits = 0;
  };
  const auto waitsFor = [&](Clock::duration span, microseconds lost) {
    Spent spent;
    const auto start = now;
    while (now < start + span) {
      ++spent.waits;
      if (!spin_wait::ChoosePoll(losses, now)) {
        now += microseconds(60);
        continue;
      }
      spin_wait::NotePollLoss(losses, lost);
      now += microseconds(30) + lost;
      spent.polling += microseconds(30) + lost;
      ++spent.polls;
    }
    spent.all = now - start;
    return spent;
  };
  const microseconds kept(0), slice(4000);
  Spent quiet = waitsFor(std::chrono::seconds(1), kept);
  EXPECT_EQ(quiet.polls, quiet.waits);
  // One poll loses 20 ms (a virtual processor taken for a moment): no pattern.
  waitsFor(microseconds(1), microseconds(20000));
  quiet = waitsFor(std::chrono::milliseconds(100), kept);
  EXPECT_EQ(quiet.polls, quiet.waits) << "one lost poll makes no blocking stretch";
  quiet = waitsFor(std::chrono::seconds(1), kept);
  // Crowded, every poll loses a slice: within a few waits (as the losses
  // outweigh the quiet polls before them) the thread blocks,
  // and tries a poll now and then (a try ends at its first lost poll).
  Spent crowded = waitsFor(std::chrono::milliseconds(100), slice);
  EXPECT_LE(crowded.polls, 5);
  crowded = waitsFor(std::chrono::seconds(2), slice);
  EXPECT_GT(crowded.polls, 0) << "polls are tried again";
  EXPECT_LE(crowded.polling * 20, crowded.all) << "at most 5 % of the time goes to lost polls";
  // Quiet again: the tries find polls that keep their core, and within a
  // second the thread polls again.
  const Spent back = waitsFor(std::chrono::seconds(1), kept);
  EXPECT_LE(losses.Mean(), kWakeUpCost);
  quiet = waitsFor(std::chrono::seconds(1), kept);
  EXPECT_EQ(quiet.polls, quiet.waits) << back.polls << " polls on the way back";
  // Now and then a poll loses a slice (one in 200): it still pays to poll.
  Spent mixed;
  for (int i = 0; i < 2000; ++i) {
    ++mixed.waits;
    if (spin_wait::ChoosePoll(losses, now)) {
      ++mixed.polls;
      spin_wait::NotePollLoss(losses, i % 200 == 199 ? slice : kept);
    }
    now += microseconds(30);
  }
  EXPECT_EQ(mixed.polls, mixed.waits);
}

// Two polls that lost the thread's core make its next waits block at once
// (one alone, as when a virtual machine's processor is taken for a moment,
// does not); another thread, whose polls lost nothing yet, still polls: the
// choice is the thread's, not the process's.
TEST(SpinUntil, AfterPollsThatLostTheCoreTheThreadBlocksAtOnce) {
  InFreshThread(2, [] {
    spin_wait::SSpinCensus& census = spin_wait::Census();
    const auto polls = [&] { return census.KeptPolls.load() + census.YieldedPolls.load(); };
    // Waits that have to wait: ready at their second look (a wait ready at
    // once is no poll and blocks at nothing).
    const auto secondLook = [] { return [looks = 0]() mutable { return ++looks > 1; }; };
    // The poll's second look returns after 10 ms, as when its core was lost.
    const auto losesItsCore = [] {
      return [looks = 0]() mutable {
        if (++looks < 3) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
      };
    };
    EXPECT_TRUE(SpinUntil(losesItsCore(), std::chrono::seconds(60)));
    uint64_t pollsBefore = polls();
    for (int i = 0; i < 5; ++i) SpinUntil(secondLook());
    EXPECT_EQ(polls() - pollsBefore, 5u) << "one lost poll does not make the thread block";
    EXPECT_TRUE(SpinUntil(losesItsCore(), std::chrono::seconds(60)));
    const uint64_t blockedBefore = census.ChoseBlockWaits.load();
    pollsBefore = polls();
    for (int i = 0; i < 20; ++i) SpinUntil(secondLook());
    // Polls are tried again only after 200 ms of waits.
    EXPECT_GE(census.ChoseBlockWaits.load() - blockedBefore, 19u);
    EXPECT_LE(polls() - pollsBefore, 1u);

    uint64_t otherPolls = 0;
    std::thread([&] {
      const uint64_t before = polls();
      EXPECT_TRUE(SpinUntil(secondLook()));
      otherPolls = polls() - before;
    }).join();
    EXPECT_EQ(otherPolls, 1u);
  });
}

namespace {

std::chrono::steady_clock::time_point gHandOverNow;
std::chrono::steady_clock::time_point HandOverNow() { return gHandOverNow; }

// The thread's cores, and a way to put it on one of them and leave it free.
cpu_set_t OwnCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  return set;
}
void StartOn(int core, const cpu_set_t& free) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  ASSERT_EQ(sched_setaffinity(0, sizeof free, &free), 0);
}

}  // namespace

// A thread whose polls lose their core moves to the core of the thread that
// hands it work, now and then, and keeps the cores it may use; one whose
// polls keep their core, or that may not use the giver's, stays.
TEST(HandOverCore, ATakerThatBlocksAtOnceMovesToTheGiversCore) {
  const cpu_set_t allowed = OwnCores();
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE && cores.size() < 2; ++c)
    if (CPU_ISSET(c, &allowed)) cores.push_back(c);
  if (cores.size() < 2) GTEST_SKIP() << "one core";
  const int mine = cores[0], givers = cores[1];
  cpu_set_t both;
  CPU_ZERO(&both);
  CPU_SET(mine, &both);
  CPU_SET(givers, &both);

  spin_wait::SHandOverCore handOver;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(givers, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    handOver.NoteGiver();
  }).join();

  std::thread([&] {
    gHandOverNow = std::chrono::steady_clock::now();
    StartOn(mine, both);
    EXPECT_FALSE(handOver.JoinGiver(&HandOverNow)) << "polls that keep their core";

    spin_wait::SPollLosses& losses = spin_wait::ThreadPollLosses();
    losses.Count = 8;
    losses.Total = 8 * std::chrono::milliseconds(2);
    losses.LostBits = 0b1011;
    ASSERT_TRUE(spin_wait::PollsLoseTheirCore());
    const uint64_t moves = spin_wait::Census().HandOverMoves.load();
    EXPECT_TRUE(handOver.JoinGiver(&HandOverNow));
    EXPECT_EQ(sched_getcpu(), givers);
    const cpu_set_t after = OwnCores();
    EXPECT_TRUE(CPU_EQUAL(&both, &after)) << "a move is no pin";
    EXPECT_EQ(spin_wait::Census().HandOverMoves.load() - moves, 1u);

    StartOn(mine, both);
    gHandOverNow += kHandOverMoveEvery / 2;
    EXPECT_FALSE(handOver.JoinGiver(&HandOverNow)) << "moved too recently";
    gHandOverNow += kHandOverMoveEvery;
    StartOn(mine, both);
    EXPECT_TRUE(handOver.JoinGiver(&HandOverNow));
    EXPECT_EQ(sched_getcpu(), givers);

    cpu_set_t onlyMine;
    CPU_ZERO(&onlyMine);
    CPU_SET(mine, &onlyMine);
    ASSERT_EQ(sched_setaffinity(0, sizeof onlyMine, &onlyMine), 0);
    gHandOverNow += kHandOverMoveEvery * 2;
    EXPECT_FALSE(handOver.JoinGiver(&HandOverNow)) << "the giver's core is not the thread's";
    const cpu_set_t still = OwnCores();
    EXPECT_TRUE(CPU_EQUAL(&onlyMine, &still));
  }).join();
}
