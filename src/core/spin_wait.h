#pragma once
// A short bounded poll before a thread blocks. Threads that hand each other
// work every few microseconds (the run loop and its device threads) would
// otherwise pay a kernel wake-up, tens of microseconds, on every hand-over.
#include <chrono>
#include <thread>

inline constexpr std::chrono::microseconds kSpinLimit{100};

// True as soon as ready() is; false when limit passed first.
template <class Ready>
bool SpinUntil(Ready&& ready, std::chrono::microseconds limit = kSpinLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    if (ready()) return true;
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < end);
  return ready();
}
