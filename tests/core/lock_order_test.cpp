#include "core/lock_order.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using RunState = SRankedMutex<std::recursive_mutex, SLockRank::kRunState>;
using Experiment = SRankedMutex<std::recursive_mutex, SLockRank::kRunnerExperiment>;

TEST(LockOrder, NestingInOrderReentryAndTwoOfOneRankPass) {
  RunState runState{"run state"};
  Experiment first{"experiment"}, second{"experiment"};
  {
    std::lock_guard a(runState);
    std::lock_guard b(first);
    std::lock_guard again(runState);  // re-entry below a higher rank: already held
    std::lock_guard c(second);
  }
  // Released in any order, the record is empty again: the inverse order of
  // a fresh pair is fine once nothing is held.
  std::unique_lock b(first);
  b.unlock();
  std::lock_guard a(runState);
}

TEST(LockOrderDeathTest, TwoLocksOutOfOrderAbort) {
#ifdef NDEBUG
  GTEST_SKIP() << "The rank check is in Debug builds only.";
#else
  EXPECT_DEATH(
      {
        RunState runState{"run state"};
        Experiment experiment{"experiment"};
        std::lock_guard a(experiment);
        std::lock_guard b(runState);
      },
      "Lock order inversion: run state \\(rank 300\\) taken while holding experiment \\(rank "
      "400\\)");
#endif
}

}  // namespace
