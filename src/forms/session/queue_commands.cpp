/*
 * Builds the tcpEditBatch blocks that edit the server's job queue, and makes the texts shown for
 * it. An edit of a queued job puts a cursor item first to select the job, then a job item holding
 * just the fields to set. For display, QueueRows visits the jobs and QueueRowText words each one,
 * with AsctimeText for absolute start times. The file name helpers at the end split paths through
 * LastSeparator, so both slashes and a bare drive prefix count everywhere.
 */
#include "forms/session/queue_commands.h"

#include <cstdio>
#include <ctime>
#include <string_view>

#include "core/tcpip_serial_block.h"
#include "core/text_utils.h"
#include "experiment/experiment.h"
#include "runner/job_list.h"

namespace {

// The experiment's serial form with every item.
constexpr int kQueueCommandsExperimentAllItems = 0;

std::unique_ptr<STCPIPSerialBlock> QueueCommandsBuilt(SItemList items) {
  auto block = std::make_unique<STCPIPSerialBlock>(tcpEditBatch);
  block->Items = std::move(items);
  block->PackItems();
  block->BuildDataBlock();
  return block;
}

// The position of the last separator, or npos.
size_t LastSeparator(std::string_view path) {
  const size_t at = path.find_last_of("\\/");
  if (at != std::string_view::npos) return at;
  // A drive alone ("D:run.exp").
  if (path.size() >= 2 && path[1] == ':') return 1;
  return std::string_view::npos;
}

// The directory with the separator that followed it, then the base name.
std::string DirectoryAndBase(const std::string& path) {
  const size_t at = LastSeparator(path);
  const std::string base = PathBaseName(path);
  if (at == std::string::npos) return base;
  // Cutting at at + 1 keeps the separator itself: for "D:run.exp" the position is 1, so "D:" stays
  // in front of the base name.
  return path.substr(0, at + 1) + base;
}

}  // namespace

// Three levels are packed in turn: the experiment into its own item, that into the append item,
// and that into the block.
std::unique_ptr<STCPIPSerialBlock> QueueAddBlock(SExperiment& experiment) {
  SSerialBlock expItem(SJob::kItemExperiment);
  experiment.Serialize(expItem, kQueueCommandsExperimentAllItems);
  SSerialBlock job(SJobList::kItemAppend);
  STCPIPSerialBlock::PackItems(job, {expItem});
  return QueueCommandsBuilt({job});
}

std::unique_ptr<STCPIPSerialBlock> QueueIntBlock(int32_t item, int32_t value) {
  return QueueCommandsBuilt({IntItem(item, value)});
}

std::unique_ptr<STCPIPSerialBlock> QueueTemplateBlock(const std::string& text) {
  return QueueCommandsBuilt({TextItem(SJobList::kItemNameTemplate, text)});
}

// A repeat count of 0 means continuous, as QueueRowText shows it; cursor 0 picks the first job,
// and its other settings are not sent.
std::unique_ptr<STCPIPSerialBlock> QueueEndlessFirstJobBlock() {
  SSerialBlock job(SJobList::kItemJob);
  STCPIPSerialBlock::PackItems(job, {IntItem(SJob::kItemRepeatCount, 0)});
  return QueueCommandsBuilt({IntItem(SJobList::kItemCursor, 0), job});
}

// Here count is the end index, not a number of jobs from first on: first 2 and count 5 address
// jobs 2, 3 and 4. The result is empty when first is not below count.
std::vector<std::unique_ptr<STCPIPSerialBlock>> JobOptionsBlocks(size_t first, size_t count,
                                                                 const SJobSettings& settings,
                                                                 bool apply, int32_t step) {
  std::vector<std::unique_ptr<STCPIPSerialBlock>> blocks;
  int64_t time = settings.Time;
  for (size_t index = first; index < count; ++index) {
    SSerialBlock timeItem(SJob::kItemTime);
    timeItem.SetLong(static_cast<int32_t>(time));
    SSerialBlock job(SJobList::kItemJob);
    STCPIPSerialBlock::PackItems(job, {IntItem(SJob::kItemRepeatCount, settings.RepeatCount),
                                       IntItem(SJob::kItemStartMode, settings.StartMode), timeItem,
                                       TextItem(SJob::kItemFileName, settings.FileName)});
    blocks.push_back(
        QueueCommandsBuilt({IntItem(SJobList::kItemCursor, static_cast<int32_t>(index)), job}));
    // Without apply the settings go to the job at first alone.
    if (!apply) break;
    // Only absolute start times are spread out: time 1000 with step 60 gives 1000, 1060, 1120. A
    // delay is relative already, so each job gets the same one.
    if (settings.StartMode == SJob::kStartAtTime) time += step;
  }
  return blocks;
}

std::string AsctimeText(int64_t seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // localtime_r returns null for a time it cannot represent; the range checks keep the two name
  // tables from being read out of bounds.
  if (!localtime_r(&t, &tm) || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11)
    return "?";
  char text[64];
  // The layout of asctime without its trailing newline: the day is padded with blanks to three
  // places, the time parts with zeros to two, so 9:7:3 reads 09:07:03.
  std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", kDays[tm.tm_wday],
                kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                tm.tm_year + 1900);
  return text;
}

// Job 0 named "run", repeated 3 times and starting 60 seconds after the previous end, reads " 1.
// run (3 time(s) delay from end 60sec)". Start modes without a case add no text.
std::string QueueRowText(size_t index, const SJob& job) {
  char position[16];
  std::snprintf(position, sizeof position, "%2zu. ", index + 1);
  std::string row = position + job.GetExperimentName() + " (";
  if (job.repeatCount > 0)
    row += std::to_string(job.repeatCount) + " time(s)";
  else
    row += "continuous";
  switch (job.startMode) {
    case SJob::kStartAfterStart:
      row += " delay from start " + std::to_string(job.time) + "sec";
      break;
    case SJob::kStartAfterEnd: row += " delay from end " + std::to_string(job.time) + "sec"; break;
    case SJob::kStartAtTime: row += " wait for " + AsctimeText(job.time); break;
    default: break;
  }
  return row + ")";
}

std::vector<std::string> QueueRows(SJobList& jobs) {
  std::vector<std::string> rows;
  // The loop ends at the first index WithJob refuses, so it needs no job count beforehand; the
  // work is all in the condition, hence the empty body.
  for (size_t i = 0; jobs.WithJob(i, [&](SJob& job) { rows.push_back(QueueRowText(i, job)); });
       ++i) {}
  return rows;
}

std::string QueueTemplateFromFile(const std::string& path) { return DirectoryAndBase(path); }

std::string JobFileFromChoice(const std::string& path) { return DirectoryAndBase(path) + ".exp"; }

// Unlike DirectoryAndBase this drops the separator: "/data/run" gives "/data". A text without one
// gives an empty string.
std::string TemplateDirectory(const std::string& text) {
  const size_t at = LastSeparator(text);
  return at == std::string::npos ? std::string() : text.substr(0, at);
}
