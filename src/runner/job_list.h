#pragma once
// The batch queue: jobs that the runner executes one after another, each with
// its own experiment, repeat count, start-time rule and result file name.
// The server owns the list; clients edit a copy and both sides keep each
// other up to date with serial items.
//
// The list locks itself: the server's dispatcher applies client blocks while
// the runner thread walks the queue. Lock order (core/lock_order.h): the
// server lock, then the list's lock, then an experiment's own lock; the
// list's lock is never taken while the runner's run-state or experiment lock
// is held.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/item_states.h"
#include "core/lock_order.h"
#include "core/owned_list.h"
#include "core/serial_block.h"

class SExperiment;
class SItemPacker;
class SSerialBlock;

class SJob {
public:
  enum : int32_t {
    kItemExperiment = 0,
    kItemFileName = 1,
    kItemStartMode = 2,
    kItemRepeatCount = 3,
    kItemTime = 4,
  };
  static constexpr int kItemCount = 5;
  // Start modes; any other value starts at once.
  enum : uint8_t { kStartAfterStart = 1, kStartAfterEnd = 2, kStartAtTime = 3 };
  // A repeat count below 1 stands for this many runs.
  static constexpr int32_t kEndlessRepeats = 65535;

  SJob();
  ~SJob();
  SJob(const SJob&) = delete;
  SJob& operator=(const SJob&) = delete;

  std::string GetExperimentName() const;
  void ClearChanges();
  void Serialize(SSerialBlock& block, bool update);
  uint32_t Deserialize(const SSerialBlock& block);
  // How often the runner runs the job.
  int32_t GetRuns() const { return repeatCount < 1 ? kEndlessRepeats : repeatCount; }

  int32_t repeatCount = 1;
  std::unique_ptr<SExperiment> experiment;
  uint8_t startMode = 0;
  int32_t time = 0;  // seconds: a delay, or since 1970 for kStartAtTime
  std::string fileName;
  int32_t changeWord = 0;
  SItemStates itemStates{kItemCount};

private:
  friend class SJobList;
  // What the list keeps of the job while nothing changed it: its whole block
  // (an echo of the whole list copies it instead of building every
  // experiment again), the bytes of axis values its experiment holds, and
  // whether its changes are cleared. Dropped whenever the job may change.
  struct SKept {
    std::string block;
    std::optional<uint64_t> valueBytes;
    bool clean = false;
  };
  SKept kept_;
};

// What the queue run needs of a job, read under the list's lock.
struct SJobRun {
  SExperiment* experiment = nullptr;  // lives while the job runs
  int32_t runs = 1;
  uint8_t startMode = 0;
  int32_t time = 0;
  std::string fileName;
  std::string nameTemplate;  // of the list
};

class SJobList {
public:
  enum : int32_t {
    kItemJob = 0,
    kItemJobCount = 1,
    kItemCursor = 2,
    kItemAppend = 3,
    kItemDelete = 4,
    kItemMoveUp = 5,
    kItemMoveDown = 6,
    kItemNameTemplate = 7,
  };
  static constexpr int kItemCount = 8;
  // Change word: the list's structure changed.
  static constexpr int32_t kChangeJobs = 0x20;
  // What a received block may make the list hold: jobs, and bytes of axis
  // values of all their experiments together. The whole list goes to a
  // client in one block, so its values must fit one (as an edited
  // experiment's must).
  static constexpr size_t kDefaultMaxJobs = 256;
  static constexpr uint64_t kDefaultMaxValueBytes = uint64_t{192} << 20;
  void SetBounds(size_t maxJobs, uint64_t maxValueBytes);
  // Bytes of axis values a peer's block of blockBytes may make its jobs
  // hold, within bound: the work of applying, echoing and preparing them
  // grows with the values, so a few hundred bytes make no more than a few
  // hundred KB (values of ours: a job swept over 6,000 points from a block
  // of 157 bytes takes 119 KB; a whole experiment's block, more than a KB,
  // brings sweeps of 50,000 points).
  static constexpr uint64_t kValueBytesFloor = uint64_t{128} << 10;
  static constexpr uint64_t kValueBytesPerBlockByte = 256;
  static uint64_t GrowthBoundFor(uint64_t bound, std::size_t blockBytes) {
    return std::min<uint64_t>(bound, kValueBytesFloor + kValueBytesPerBlockByte * blockBytes);
  }
  size_t MaxJobs() const {
    const std::lock_guard lock(lock_);
    return maxJobs_;
  }

  SJobList();
  ~SJobList();
  SJobList(const SJobList&) = delete;
  SJobList& operator=(const SJobList&) = delete;

  // The job that is running is taken out of the list but lives until the
  // runner ends it.
  void DeleteJob(size_t position);
  void Clear();
  void MoveUp(size_t index);
  void MoveDown(size_t index);
  void ClearChanges();
  void Serialize(SSerialBlock& block, bool update);
  // The jobs the block makes, and those it edits and grows, may hold
  // growthBytes of values at most, whatever the others hold: the server
  // applies and echoes each edit in full, and bounds it by who sent it. Why
  // a block was refused goes to refusal where one is given (the server tells
  // whoever sent it), to the log otherwise. editBytes: the values the whole
  // list could then need (0 when refused), what the server charges, as it
  // prepares every idle job again after an edit.
  uint32_t Deserialize(const SSerialBlock& block, uint64_t growthBytes = UINT64_MAX,
                       std::string* refusal = nullptr, uint64_t* editBytes = nullptr);

  // Appends a job (the list takes it over).
  void Append(std::unique_ptr<SJob> job);
  size_t GetCount() const;
  std::string GetNameTemplate() const;
  void SetNameTemplate(const std::string& text);
  int32_t GetChangeWord() const;
  int32_t GetItemState(int id) const;
  // Jobs whose whole block was built, whose values were worked out, and
  // whose changes were cleared since the list was made: the work of an edit
  // beyond copying the bytes of its echo.
  struct SWork {
    uint64_t builtJobs = 0;
    uint64_t measuredJobs = 0;
    uint64_t clearedJobs = 0;
  };
  SWork GetWork() const;
  // The experiments of the jobs that are not running, in list order, for
  // preparing them after an edit: the running one is the runner's.
  std::vector<SExperiment*> IdleExperiments() const;
  // Of them, those whose experiment an edit set since the changes were last
  // cleared: the others keep their preparation, so an edit's work is that of
  // the jobs it brings, never that of the whole queue.
  std::vector<SExperiment*> EditedIdleExperiments() const;
  // Runs f(job) on the job at position under the list's lock; false past
  // the end.
  template <class F>
  bool WithJob(size_t position, F&& f) {
    const std::lock_guard lock(lock_);
    if (position >= jobs_.size()) return false;
    jobs_[position]->kept_ = {};  // f may change it
    f(*jobs_[position]);
    return true;
  }

  // --- the queue run (runner thread) ---------------------------------------
  // Makes the job at position the running one and reads it; false past the
  // end of the list.
  bool BeginJob(size_t position, SJobRun& run);
  // The running job as it is now; false when a client took it out of the
  // list (its remaining repeats are dropped).
  bool ReadRunningJob(SJobRun& run) const;
  // Ends the running job (deleting it when it left the list) and answers the
  // position of the job that runs next.
  size_t EndJob();

private:
  // Under lock_.
  void RemoveAt(size_t position);
  void RemoveAll();
  void MoveLocked(size_t index, bool up);
  int32_t FailItem(int id);
  // Whether the list stays within its bounds while items are applied; worked
  // out on the items alone, before anything is built. Logs when it does not.
  bool WithinBounds(const SItemList& items, const SItemCounts& counts, uint64_t growthBytes,
                    std::string& refusal, uint64_t& editBytes);
  void ReadJob(const SJob& job, SJobRun& run) const;
  void AddWhole(SJob& job, SItemPacker& packer);
  uint64_t ValueBytes(SJob& job);
  // A job's block is kept up to this size; a larger one is built each time,
  // at the cost of its own values.
  static constexpr size_t kKeptJobBytes = size_t{64} << 10;

  // Every field below and the fields of the jobs.
  mutable SRankedMutex<std::mutex, SLockRank::kJobList> lock_{"job list"};
  SOwnedList<SJob> jobs_;
  std::string nameTemplate_;
  int32_t changeWord_ = 0;
  SItemStates itemStates_{kItemCount};
  SJob* running_ = nullptr;        // in jobs_ or in retired_
  std::unique_ptr<SJob> retired_;  // the running job after it left the list
  size_t retiredAt_ = 0;           // where it was
  size_t maxJobs_ = kDefaultMaxJobs;
  uint64_t maxValueBytes_ = kDefaultMaxValueBytes;
  SWork work_;
};
