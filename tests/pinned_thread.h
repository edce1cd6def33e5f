#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "core/spin_wait.h"

// Runs body in a fresh thread (its own poll history and wait costs) pinned to the first `cores` of
// the cores the process may use; skips the test where there are fewer.
template <class Body>
void InFreshThread(int cores, Body body) {
  std::thread([&] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &set);
        ++taken;
      }
    if (CPU_COUNT(&set) < cores) GTEST_SKIP() << "fewer cores than " << cores;
    ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
    body();
  }).join();
}
