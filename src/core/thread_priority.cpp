/*
 * Turns a stored priority into a Linux nice value for a single thread. Attach records the calling
 * thread's id, Set may come from another thread, and both end in Apply, which acts on that id. The
 * mutex makes storing and applying one step.
 */
#include "core/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/mail_box.h"

namespace {

constexpr const char* kThreadPrioritySource = "Threads";
constexpr int kNormal = 3;
constexpr int kNiceOffsets[] = {19, 10, 5, 0, -5, -10, -15};
constexpr int kNiceMin = -20;
constexpr int kNiceMax = 19;

// The nice value of the process's main thread, read once: priority 3.
int ProcessNice() {
  static const int nice = [] {
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    // -1 is also a valid nice value, so only errno tells a failure, which counts as 0.
    return errno != 0 ? 0 : value;
  }();
  return nice;
}

std::atomic<bool> gRefusalLogged{false};

}  // namespace

int NiceOffsetOfPriority(int priority) {
  if (priority < 0 || priority > 6) priority = kNormal;
  return kNiceOffsets[priority];
}

void SThreadPriority::Attach() {
  const std::lock_guard lock(mutex_);
  systemId_.store(static_cast<int64_t>(gettid()));
  Apply();
}

void SThreadPriority::Detach() {
  const std::lock_guard lock(mutex_);
  // The lock waits out an Apply in progress, so no setpriority reaches the id once it may be
  // reused.
  systemId_.store(0);
}

void SThreadPriority::Set(int priority) {
  const std::lock_guard lock(mutex_);
  priority_.store(priority);
  Apply();
}

void SThreadPriority::Apply() {
  const auto id = static_cast<id_t>(systemId_.load());
  // Not attached: the stored priority waits for the next Attach.
  if (id == 0) return;
  const int priority = priority_.load();
  // With a process nice of 5, priority 0 gives 5 + 19 = 24, clamped to 19.
  const int nice = std::clamp(ProcessNice() + NiceOffsetOfPriority(priority), kNiceMin, kNiceMax);
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, id);
  if (errno == 0 && current == nice) return;
  if (setpriority(PRIO_PROCESS, id, nice) == 0) return;
  // Kept before the logging can overwrite errno.
  const int error = errno;
  if (!gRefusalLogged.exchange(true))
    SMailBox::Printf(ServerLog, kThreadPrioritySource, mlWarning,
                     "The system refused thread priority %d (nice %d): %s. Threads keep the "
                     "priority they have; this is reported once.",
                     priority, nice, std::strerror(error));
}
