#pragma once
// CPU time of the calling thread, for tests that bound how busy a wait is.
#include <time.h>

#include <chrono>

// CPU seconds of the calling thread.
inline double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Wall and thread CPU time of one call.
struct SMeasured {
  double WallSeconds = 0;
  double CpuSeconds = 0;
};

template <typename F>
SMeasured Measure(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = ThreadCpuSeconds();
  f();
  SMeasured m;
  m.CpuSeconds = ThreadCpuSeconds() - cpu;
  m.WallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return m;
}
