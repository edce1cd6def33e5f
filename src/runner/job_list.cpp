#include "runner/job_list.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "core/mail_box.h"

#include "core/tcpip_serial_block.h"
#include "experiment/experiment.h"

namespace {
const char* const kJobListSource = "SJobList";
// The experiment travels whole inside a job.
constexpr int kJobListExperimentFull = 2;
}  // namespace

// --- SJob -------------------------------------------------------------------------

SJob::SJob() = default;
SJob::~SJob() = default;

std::string SJob::GetExperimentName() const {
  if (!experiment) return {};
  const SExperimentLock lock(*experiment);
  return experiment->name;
}

void SJob::ClearChanges() {
  changeWord = 0;
  itemStates.Reset();
  if (experiment) experiment->ClearChanges();
}

void SJob::Serialize(SSerialBlock& block, bool update) {
  SItemList items;
  if (itemStates.Wanted(kItemExperiment, update)) {
    SSerialBlock& item = items.emplace_back(kItemExperiment);
    if (experiment) experiment->Serialize(item, kJobListExperimentFull);
  }
  if (itemStates.Wanted(kItemStartMode, update))
    items.push_back(IntItem(kItemStartMode, startMode));
  if (itemStates.Wanted(kItemFileName, update)) items.push_back(TextItem(kItemFileName, fileName));
  if (itemStates.Wanted(kItemTime, update)) {
    SSerialBlock& item = items.emplace_back(kItemTime);
    item.SetLong(time);
  }
  if (itemStates.Wanted(kItemRepeatCount, update))
    items.push_back(IntItem(kItemRepeatCount, repeatCount));
  STCPIPSerialBlock::PackItems(block, items);
}

uint32_t SJob::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  kept_ = {};
  for (const SSerialBlock& item : items) {
    int32_t v = 0;
    switch (item.Id) {
      case kItemExperiment: {
        if (!experiment) experiment = std::make_unique<SExperiment>();
        const uint32_t answer = experiment->Deserialize(item);
        itemStates.Mark(item.Id);
        changeWord |= kChangeAllMarked;
        // A damaged experiment is reported, not taken for a good one.
        if (answer & kChangeFailed) itemStates.Fail(item.Id, changeWord);
        break;
      }
      case kItemFileName: fileName = item.GetText(); break;
      case kItemStartMode:
        if (!item.GetInt(v)) return itemStates.Fail(item.Id, changeWord);
        startMode = static_cast<uint8_t>(v & 0xFF);
        break;
      case kItemRepeatCount:
        if (!item.GetInt(v)) return itemStates.Fail(item.Id, changeWord);
        repeatCount = v;
        break;
      case kItemTime:
        if (!item.GetLong(v)) return itemStates.Fail(item.Id, changeWord);
        time = v;
        break;
      default: continue;
    }
    if (item.Id != kItemExperiment) {
      itemStates.Mark(item.Id);
      changeWord |= kChangeAllMarked;
    }
  }
  return changeWord;
}

// --- SJobList ---------------------------------------------------------------------

SJobList::SJobList() = default;
SJobList::~SJobList() = default;

void SJobList::RemoveAt(size_t position) {
  if (jobs_[position] == running_) {
    retired_ = jobs_.take(position);
    retiredAt_ = position;
    return;
  }
  jobs_.erase(position);
  if (retired_ && position < retiredAt_) --retiredAt_;
}

void SJobList::RemoveAll() {
  for (size_t i = 0; i < jobs_.size(); ++i)
    if (jobs_[i] == running_) {
      retired_ = jobs_.take(i);
      retiredAt_ = i;
    }
  jobs_.clear();
}

void SJobList::DeleteJob(size_t position) {
  const std::lock_guard lock(lock_);
  if (position < jobs_.size()) RemoveAt(position);
}

void SJobList::Clear() {
  const std::lock_guard lock(lock_);
  RemoveAll();
}

void SJobList::MoveLocked(size_t index, bool up) {
  if (index >= jobs_.size() || (up && index == 0) || (!up && index + 1 == jobs_.size())) return;
  jobs_.swap(index, up ? index - 1 : index + 1);
  itemStates_.Mark(kItemJobCount);
}

void SJobList::MoveUp(size_t index) {
  const std::lock_guard lock(lock_);
  MoveLocked(index, true);
}

void SJobList::MoveDown(size_t index) {
  const std::lock_guard lock(lock_);
  MoveLocked(index, false);
}

void SJobList::ClearChanges() {
  const std::lock_guard lock(lock_);
  itemStates_.Reset();
  for (SJob* job : jobs_) {
    const bool running = job == running_;
    if (job->kept_.clean && !running) continue;
    // A changed job's experiment may have been prepared since it was kept.
    if (job->changeWord != 0 || running) job->kept_ = {};
    job->ClearChanges();
    job->kept_.clean = !running;
    ++work_.clearedJobs;
  }
}

void SJobList::Append(std::unique_ptr<SJob> job) {
  const std::lock_guard lock(lock_);
  jobs_.push_back(std::move(job));
}

size_t SJobList::GetCount() const {
  const std::lock_guard lock(lock_);
  return jobs_.size();
}

std::string SJobList::GetNameTemplate() const {
  const std::lock_guard lock(lock_);
  return nameTemplate_;
}

void SJobList::SetNameTemplate(const std::string& text) {
  const std::lock_guard lock(lock_);
  nameTemplate_ = text;
}

int32_t SJobList::GetChangeWord() const {
  const std::lock_guard lock(lock_);
  return changeWord_;
}

int32_t SJobList::GetItemState(int id) const {
  const std::lock_guard lock(lock_);
  return itemStates_.Get(id);
}

SJobList::SWork SJobList::GetWork() const {
  const std::lock_guard lock(lock_);
  return work_;
}

std::vector<SExperiment*> SJobList::IdleExperiments() const {
  const std::lock_guard lock(lock_);
  std::vector<SExperiment*> experiments;
  for (SJob* job : jobs_)
    if (job != running_ && job->experiment) experiments.push_back(job->experiment.get());
  return experiments;
}

std::vector<SExperiment*> SJobList::EditedIdleExperiments() const {
  const std::lock_guard lock(lock_);
  std::vector<SExperiment*> experiments;
  for (SJob* job : jobs_)
    if (job != running_ && job->experiment &&
        job->itemStates.Get(SJob::kItemExperiment) != kItemUnchanged)
      experiments.push_back(job->experiment.get());
  return experiments;
}

void SJobList::AddWhole(SJob& job, SItemPacker& packer) {
  // The running job's experiment changes under the runner: built each time.
  const bool running = &job == running_;
  if (!job.kept_.block.empty() && !running) {
    packer.Add(kItemJob, job.kept_.block);
    return;
  }
  ++work_.builtJobs;
  SSerialBlock block(kItemJob);
  job.Serialize(block, false);
  packer.Add(block);
  if (!running && block.Bytes.size() <= kKeptJobBytes) job.kept_.block = std::move(block.Bytes);
}

uint64_t SJobList::ValueBytes(SJob& job) {
  if (job.kept_.valueBytes && &job != running_) return *job.kept_.valueBytes;
  ++work_.measuredJobs;
  const uint64_t bytes = job.experiment ? job.experiment->ValueBytesAfter(nullptr) : 0;
  if (&job != running_) job.kept_.valueBytes = bytes;
  return bytes;
}

void SJobList::Serialize(SSerialBlock& block, bool update) {
  const std::lock_guard lock(lock_);
  if (!update || itemStates_.Get(kItemJobCount) != kItemUnchanged) {
    // Packed straight from the kept blocks: one copy of each job's bytes.
    SItemPacker packer(block.Id);
    size_t kept = 0;
    for (const SJob* job : jobs_) kept += 8 + job->kept_.block.size();
    packer.Reserve(12 + kept);
    packer.AddInt(kItemJobCount, static_cast<int32_t>(jobs_.size()));
    for (SJob* job : jobs_) AddWhole(*job, packer);
    packer.Finish(block);
    return;
  }
  SItemList items;
  {
    for (size_t i = 0; i < jobs_.size(); ++i) {
      if (jobs_[i]->changeWord == 0) continue;
      items.push_back(IntItem(kItemCursor, static_cast<int32_t>(i)));
      jobs_[i]->Serialize(items.emplace_back(kItemJob), true);
    }
  }
  STCPIPSerialBlock::PackItems(block, items);
}

int32_t SJobList::FailItem(int id) { return itemStates_.Fail(id, changeWord_); }

void SJobList::SetBounds(size_t maxJobs, uint64_t maxValueBytes) {
  const std::lock_guard lock(lock_);
  maxJobs_ = maxJobs;
  maxValueBytes_ = maxValueBytes;
}

bool SJobList::WithinBounds(const SItemList& items, const SItemCounts& counts, uint64_t growthBytes,
                            std::string& refusal, uint64_t& editBytes) {
  // Per job: its experiment (none for a job the block makes), the most
  // value bytes it could hold, what it held before the block (0 for one the
  // block makes), whether the block makes or edits it, and what the block's
  // experiment items so far make of its axes: items that reach one job in
  // turn are worked out in turn, as they are applied, each at the cost of
  // its bytes (one at a time against the job as it was, a few bytes that
  // add variables after others that set a long sweep were taken for
  // nothing, and a block of a few hundred bytes built hundreds of MB).
  struct SEntry {
    SExperiment* experiment = nullptr;
    uint64_t bytes = 0;
    uint64_t before = 0;
    bool touched = false;
    std::shared_ptr<SExperimentFootprints> footprints;
  };
  editBytes = 0;
  std::vector<SEntry> jobs;
  jobs.reserve(jobs_.size());
  uint64_t sum = 0;  // of the entries' bytes, as they change
  for (SJob* job : jobs_) {
    const uint64_t bytes = ValueBytes(*job);
    sum += bytes;
    jobs.push_back({job->experiment.get(), bytes, bytes, false, nullptr});
  }
  std::unique_ptr<SExperiment> fresh;  // stands for every experiment still to be made
  auto grow = [&](SEntry& entry, const SSerialBlock& job) {
    SItemList jobItems;
    STCPIPSerialBlock::UnpackItems(job, jobItems);
    for (const SSerialBlock& item : jobItems) {
      if (item.Id != SJob::kItemExperiment) continue;
      if (!entry.footprints) {
        SExperiment* e = entry.experiment;
        if (!e) {
          if (!fresh) fresh = std::make_unique<SExperiment>();
          e = fresh.get();
        }
        entry.footprints = std::make_shared<SExperimentFootprints>(*e);
      }
      entry.footprints->Apply(item);
      const uint64_t peak = std::max(entry.bytes, entry.footprints->Peak());
      sum += peak - entry.bytes;
      entry.bytes = peak;
    }
    entry.touched = true;
  };
  int64_t cursor = -1;
  bool rebuilt = false;
  auto refuse = [&](size_t count, uint64_t bytes) {
    refusal = "the queue could hold " + std::to_string(count) + " jobs and " +
              std::to_string(bytes >> 20) + " MB of axis values, more than " +
              std::to_string(maxJobs_) + " jobs or " + std::to_string(maxValueBytes_ >> 20) +
              " MB.";
    return false;
  };
  for (size_t at = 0; at < items.size(); ++at) {
    const SSerialBlock& item = items[at];
    int32_t v = 0;
    switch (item.Id) {
      case kItemJob:
        if (cursor < 0 || static_cast<size_t>(cursor) >= jobs.size()) break;
        grow(jobs[static_cast<size_t>(cursor)], item);
        ++cursor;
        break;
      case kItemJobCount:
        // Counts beyond the items that follow are refused by the application.
        if (!item.GetInt(v) || v < 0 || !counts.Fits(at, v)) return true;
        if (static_cast<size_t>(v) > maxJobs_) return refuse(static_cast<size_t>(v), 0);
        rebuilt = true;
        jobs.assign(static_cast<size_t>(v), SEntry{nullptr, 0, 0, true, nullptr});
        sum = 0;
        cursor = 0;
        break;
      case kItemCursor:
        if (item.GetInt(v) && !rebuilt) cursor = v;
        break;
      case kItemAppend:
        if (!rebuilt) grow(jobs.emplace_back(), item);
        break;
      case kItemDelete:
        if (item.GetInt(v) && !rebuilt && v >= 0 && static_cast<size_t>(v) < jobs.size()) {
          sum -= jobs[static_cast<size_t>(v)].bytes;
          jobs.erase(jobs.begin() + v);
        }
        cursor = -1;
        break;
      case kItemMoveUp:
      case kItemMoveDown:
        if (!item.GetInt(v)) return true;
        cursor = v;
        if (v >= 0 && static_cast<size_t>(v) < jobs.size()) {
          const auto i = static_cast<size_t>(v);
          if (item.Id == kItemMoveUp && i > 0) std::swap(jobs[i], jobs[i - 1]);
          if (item.Id == kItemMoveDown && i + 1 < jobs.size()) std::swap(jobs[i], jobs[i + 1]);
        }
        break;
      default: break;
    }
    if (jobs.size() > maxJobs_ || sum > maxValueBytes_) return refuse(jobs.size(), sum);
  }
  // The bound holds what the block's own jobs grow to, never the jobs it
  // leaves (the operator's long ones among them): a job it makes counts
  // whole, one it edits when it grows, as an edited experiment does.
  uint64_t grown = 0;
  for (const SEntry& entry : jobs)
    if (entry.touched && entry.bytes > entry.before) grown += entry.bytes;
  // Every idle job is prepared again after an edit, and a new count sends
  // the whole list: the edit costs what the list then holds.
  editBytes = sum;
  if (grown > growthBytes) {
    refusal = "its jobs could need " + std::to_string(grown >> 10) +
              " KB of axis values, more than an edit may make them hold (" +
              std::to_string(growthBytes >> 10) + " KB).";
    return false;
  }
  return true;
}

uint32_t SJobList::Deserialize(const SSerialBlock& block, uint64_t growthBytes,
                               std::string* refusal, uint64_t* editBytes) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  // A job count from a peer sizes the list only when that many jobs follow.
  const SItemCounts counts(items, kItemJobCount, kItemJob);
  const std::lock_guard lock(lock_);
  uint64_t bytes = 0;
  std::string why;
  const bool fits = WithinBounds(items, counts, growthBytes, why, bytes);
  // A refused block made nothing: nothing to charge for it.
  if (editBytes) *editBytes = fits ? bytes : 0;
  if (!fits) {
    if (refusal)
      *refusal = why;
    else
      SMailBox::Printf(ServerLog, kJobListSource, mlNotice, "Batch edit refused: %s", why.c_str());
    return FailItem(kItemAppend);
  }
  int64_t cursor = -1;
  bool rebuilt = false;
  for (size_t at = 0; at < items.size(); ++at) {
    const SSerialBlock& item = items[at];
    int32_t v = 0;
    switch (item.Id) {
      case kItemJob: {
        if (cursor < 0 || static_cast<size_t>(cursor) >= jobs_.size()) break;
        const int32_t answer = jobs_[static_cast<size_t>(cursor)]->Deserialize(item);
        itemStates_.Set(kItemJob, itemStates_.Get(kItemJob) | answer);
        if (itemStates_.Get(kItemJob) & kChangeJobs) changeWord_ |= kChangeJobs;
        if (answer & kChangeFailed) changeWord_ |= kChangeFailed;
        ++cursor;
        break;
      }
      case kItemJobCount:
        if (!item.GetInt(v) || v < 0 || !counts.Fits(at, v)) return FailItem(item.Id);
        rebuilt = true;
        RemoveAll();
        for (int32_t i = 0; i < v; ++i) jobs_.push_back(std::make_unique<SJob>());
        itemStates_.Mark(kItemJobCount);
        cursor = 0;
        break;
      case kItemCursor:
        if (!item.GetInt(v)) return FailItem(item.Id);
        if (!rebuilt) cursor = v;
        break;
      case kItemAppend: {
        if (rebuilt) break;
        auto job = std::make_unique<SJob>();
        job->Deserialize(item);
        jobs_.push_back(std::move(job));
        changeWord_ |= kChangeJobs;
        itemStates_.Mark(kItemJobCount);
        break;
      }
      case kItemDelete:
        if (!item.GetInt(v)) return FailItem(item.Id);
        if (rebuilt) break;
        if (v < 0 || static_cast<size_t>(v) >= jobs_.size()) return FailItem(item.Id);
        RemoveAt(static_cast<size_t>(v));
        cursor = -1;
        changeWord_ |= kChangeJobs;
        itemStates_.Mark(kItemJobCount);
        break;
      case kItemMoveUp:
      case kItemMoveDown:
        if (!item.GetInt(v)) return FailItem(item.Id);
        cursor = v;
        if (v >= 0) MoveLocked(static_cast<size_t>(v), item.Id == kItemMoveUp);
        break;
      case kItemNameTemplate:
        nameTemplate_ = item.GetText();
        itemStates_.Mark(kItemNameTemplate);
        break;
      default: break;
    }
  }
  return changeWord_;
}

// --- the queue run ----------------------------------------------------------------

void SJobList::ReadJob(const SJob& job, SJobRun& run) const {
  run.experiment = job.experiment.get();
  run.startMode = job.startMode;
  run.time = job.time;
  run.fileName = job.fileName;
  run.nameTemplate = nameTemplate_;
}

bool SJobList::BeginJob(size_t position, SJobRun& run) {
  const std::lock_guard lock(lock_);
  running_ = nullptr;
  retired_.reset();
  if (position >= jobs_.size()) return false;
  running_ = jobs_[position];
  running_->kept_ = {};
  ReadJob(*running_, run);
  run.runs = running_->GetRuns();
  return true;
}

bool SJobList::ReadRunningJob(SJobRun& run) const {
  const std::lock_guard lock(lock_);
  if (!running_ || retired_) return false;
  const int32_t runs = run.runs;
  ReadJob(*running_, run);
  run.runs = runs;
  return true;
}

size_t SJobList::EndJob() {
  const std::lock_guard lock(lock_);
  size_t next = retiredAt_;
  if (!retired_)
    for (size_t i = 0; i < jobs_.size(); ++i)
      if (jobs_[i] == running_) next = i + 1;
  running_ = nullptr;
  retired_.reset();
  return next;
}
