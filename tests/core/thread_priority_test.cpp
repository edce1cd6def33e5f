#include "core/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <thread>

#include "test_support.h"

namespace {

int NiceOf(int64_t id) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(id));
  EXPECT_EQ(errno, 0);
  return nice;
}

}  // namespace

TEST(ThreadPriority, TheScaleMapsOntoNiceSteps) {
  const int expected[] = {19, 10, 5, 0, -5, -10, -15};
  for (int priority = 0; priority <= 6; ++priority)
    EXPECT_EQ(NiceOffsetOfPriority(priority), expected[priority]) << priority;
  for (int outside : {-1, 7, 255}) EXPECT_EQ(NiceOffsetOfPriority(outside), 0) << outside;
}

// Set from another thread, the priority acts on the attached thread only; a
// higher one than the system allows keeps the thread as it was and is
// reported once.
TEST(ThreadPriority, ActsOnTheAttachedThreadAndReportsARefusalOnce) {
  CaptureLog log;
  const int processNice = NiceOf(getpid());
  SThreadPriority priority(3);
  std::promise<void> attached, done;
  std::shared_future<void> finish = done.get_future().share();
  std::thread worker([&] {
    priority.Attach();
    attached.set_value();
    finish.wait();
    priority.Detach();
  });
  attached.get_future().wait();
  const int64_t id = priority.SystemId();
  ASSERT_NE(id, 0);
  EXPECT_EQ(NiceOf(id), processNice);
  // Nicer is always allowed.
  priority.Set(2);
  EXPECT_EQ(NiceOf(id), std::min(processNice + 5, 19));
  EXPECT_EQ(NiceOf(getpid()), processNice);
  // Back up and beyond normal: done where the limits allow, else refused.
  for (int p : {6, 5}) {
    priority.Set(p);
    const int want = std::max(processNice + NiceOffsetOfPriority(p), -20);
    const int now = NiceOf(id);
    if (now != want) {
      EXPECT_EQ(now, std::min(processNice + 5, 19)) << p;
    }
  }
  EXPECT_LE(log.Texts(mlWarning).size(), 1u);
  done.set_value();
  worker.join();
  EXPECT_EQ(priority.SystemId(), 0);
  EXPECT_EQ(priority.Get(), 5);
}
