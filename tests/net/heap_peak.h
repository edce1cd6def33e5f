#pragma once
// The heap's peak while a test runs, sampled by a thread: the sanitizers'
// allocator count where one is built in (it counts live blocks only, not
// the quarantine), malloc's own figure otherwise.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <utility>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MORVASK_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MORVASK_SANITIZER_HEAP 1
#endif
#endif

#ifdef MORVASK_SANITIZER_HEAP
// Declared here as <sanitizer/allocator_interface.h> does: GCC ships the
// runtimes (libasan, libtsan) without the header.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

inline std::size_t HeapBytesNow() {
#ifdef MORVASK_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// What a server may hold beyond what it held at a test's start, by its own
// limits: a full send queue for each connection but the operator's window
// (whose reader takes all), its whole receive budget, the largest echo as
// built, queued and read (a few copies), and a few megabytes for the log
// and the test's own clients.
inline std::size_t ServerHeapBound(std::size_t connections, std::size_t sendLimit,
                                   std::size_t receiveBytes, std::size_t echoBytes) {
  constexpr std::size_t kEchoCopies = 4;
  constexpr std::size_t kSlack = 16u << 20;
  return (std::max<std::size_t>(connections, 2) - 1) * sendLimit + receiveBytes +
         kEchoCopies * echoBytes + kSlack;
}

class SHeapPeak {
public:
  // count, when given, is sampled with the heap (e.g. the connections).
  explicit SHeapPeak(std::function<std::size_t()> count = {})
      : count_(std::move(count)), start_(HeapBytesNow()), peak_(start_) {
    sampler_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        Sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~SHeapPeak() { Stop(); }
  SHeapPeak(const SHeapPeak&) = delete;
  SHeapPeak& operator=(const SHeapPeak&) = delete;

  void Stop() {
    sampler_.request_stop();
    if (sampler_.joinable()) sampler_.join();
    Sample();
  }
  // The most the heap held beyond what it held at the start.
  std::size_t PeakGrowth() const {
    const std::size_t peak = peak_.load();
    return peak > start_ ? peak - start_ : 0;
  }
  std::size_t MostCounted() const { return mostCounted_.load(); }

private:
  static void KeepMost(std::atomic<std::size_t>& most, std::size_t now) {
    std::size_t was = most.load();
    while (now > was && !most.compare_exchange_weak(was, now)) {}
  }
  void Sample() {
    KeepMost(peak_, HeapBytesNow());
    if (count_) KeepMost(mostCounted_, count_());
  }

  const std::function<std::size_t()> count_;
  const std::size_t start_;
  std::atomic<std::size_t> peak_;
  std::atomic<std::size_t> mostCounted_{0};
  std::jthread sampler_;
};
