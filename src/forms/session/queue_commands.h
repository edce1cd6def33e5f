#pragma once
// The batch queue as a client edits it: the tcpEditBatch blocks of the queue
// commands, the rows of the queue list built from the session's mirror of
// the server's job list, and the file names the queue's choosers make.
// Plain C++; the windows only render these and send the blocks.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SExperiment;
class SJob;
class SJobList;
class STCPIPSerialBlock;

// What the job options window hands back for one job.
struct SJobSettings {
  int32_t RepeatCount = 1;  // 0: endless
  uint8_t StartMode = 0;    // SJob's start modes; 0 at once
  int32_t Time = 0;         // a delay in seconds, or seconds since 1970 for mode 3
  std::string FileName;
};

// item 3 = a new job holding the whole experiment.
std::unique_ptr<STCPIPSerialBlock> QueueAddBlock(SExperiment& experiment);
// One int item of the list (1 count, 4 delete, 5 up, 6 down).
std::unique_ptr<STCPIPSerialBlock> QueueIntBlock(int32_t item, int32_t value);
// item 7 = the queue's file template.
std::unique_ptr<STCPIPSerialBlock> QueueTemplateBlock(const std::string& text);
// item 2 = 0 and a job whose repeat count is 0 (endless).
std::unique_ptr<STCPIPSerialBlock> QueueEndlessFirstJobBlock();
// One block per job from first to the end of a list of count jobs (only the
// first when apply is off): item 2 = the job's index, item 0 = repeat count,
// start mode, time and file name. A mode-3 start time moves on by step
// seconds from one job to the next.
std::vector<std::unique_ptr<STCPIPSerialBlock>> JobOptionsBlocks(size_t first, size_t count,
                                                                 const SJobSettings& settings,
                                                                 bool apply, int32_t step);

// " 1. Exp (1 time(s))": the position from 1 in two places, the experiment's
// name, the repeat count and the start condition.
std::string QueueRowText(size_t index, const SJob& job);
std::vector<std::string> QueueRows(SJobList& jobs);
// A local time as the C library's asctime writes it, without its newline,
// with English names whatever the locale.
std::string AsctimeText(int64_t seconds);

// The queue template of a chosen file: its directory, its own separator
// and its base name ("D:\data\run.exp" gives "D:\data\run").
std::string QueueTemplateFromFile(const std::string& path);
// A job's file name from a chosen file: directory, separator, base name and
// ".exp".
std::string JobFileFromChoice(const std::string& path);
// The folder and file name a chooser starts with for a template text.
std::string TemplateDirectory(const std::string& text);
