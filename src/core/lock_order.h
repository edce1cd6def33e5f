#pragma once
// The order in which the system's long-held locks nest, written once. A
// thread may take a lock only while every ranked lock it holds has the same
// or a lower rank (the same rank: a second object of one kind, such as two
// experiments); a recursive lock it already holds may be taken again. Debug builds check it on
// every lock and abort on an inversion, naming both locks; release builds
// pay nothing.
//
//   server lock -> job list -> run state -> runner's experiment -> an experiment
//
// An experiment's own lock (SExperimentLock) comes last but is not ranked:
// a client's mirror experiment is the same class, and the GUI may send a
// block into the in-process server while it holds its mirror's lock; the
// server never takes a mirror's lock, so that is no inversion.
// Leaf locks (a queue's, an image's marks, the log's) are taken for a few
// statements with nothing else taken inside; they are not ranked either.
#include <cstdint>
#include <mutex>

enum class SLockRank : uint16_t {
  kServer = 100,            // SServer: one dispatch at a time
  kJobList = 200,           // SJobList: the batch queue
  kRunState = 300,          // SDemonImage::LockRunState
  kRunnerExperiment = 400,  // SDemonImage::LockExperiment
};

namespace lock_order {

// The calling thread's ranked locks: checks the lock against them (unless
// told not to; a recursive lock it already holds passes) and records it
// (Debug), or does nothing (release).
#ifndef NDEBUG
void Acquire(const void* lock, SLockRank rank, const char* name, bool check = true);
void Release(const void* lock);
#else
inline void Acquire(const void*, SLockRank, const char*, bool = true) {}
inline void Release(const void*) {}
#endif

}  // namespace lock_order

// A mutex with its place in the order; a drop-in for Mutex with the RAII
// guards (lock_guard, unique_lock).
template <class Mutex, SLockRank Rank>
class SRankedMutex {
public:
  explicit SRankedMutex(const char* name) : name_(name) {}
  SRankedMutex(const SRankedMutex&) = delete;
  SRankedMutex& operator=(const SRankedMutex&) = delete;

  void lock() {
    lock_order::Acquire(this, Rank, name_);
    mutex_.lock();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    // A try never waits, so it cannot deadlock: recorded, not checked.
    lock_order::Acquire(this, Rank, name_, false);
    return true;
  }
  void unlock() {
    lock_order::Release(this);
    mutex_.unlock();
  }

private:
  const char* name_;
  Mutex mutex_;
};
