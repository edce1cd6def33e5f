#include "runner/job_list.h"

#include <gtest/gtest.h>

#include "block_items.h"
#include "core/tcpip_serial_block.h"
#include "experiment/experiment.h"
#include "test_support.h"

namespace {

// A job as a client sends it.
SSerialBlock JobItem(int32_t id, const std::string& expName, const std::string& file,
                     int32_t repeats) {
  SJob job;
  job.experiment = std::make_unique<SExperiment>();
  job.experiment->name = expName;
  job.fileName = file;
  job.repeatCount = repeats;
  job.startMode = SJob::kStartAfterEnd;
  job.time = 30;
  SSerialBlock item(id);
  job.Serialize(item, false);
  return item;
}

void Fill(SJobList& list, int count) {
  for (int i = 0; i < count; ++i) {
    auto job = std::make_unique<SJob>();
    job->experiment = std::make_unique<SExperiment>();
    job->experiment->name = "J" + std::to_string(i);
    list.Append(std::move(job));
  }
}

std::vector<std::string> Names(SJobList& list) {
  std::vector<std::string> names;
  for (size_t i = 0; list.WithJob(i, [&](SJob& j) { names.push_back(j.GetExperimentName()); });
       ++i) {}
  return names;
}

TEST(JobList, FullBlockReplacesEveryJob) {
  SJobList source;
  Fill(source, 2);
  source.WithJob(1, [](SJob& j) {
    j.fileName = "second.exp";
    j.repeatCount = 4;
    j.startMode = 3;
    j.time = 1000;
  });
  SSerialBlock block;
  source.Serialize(block, false);
  EXPECT_EQ(ItemIds(block), (std::vector<int>{1, 0, 0}));
  int32_t count = 0;
  ASSERT_TRUE(Unpacked(block)[0].GetInt(count));
  EXPECT_EQ(count, 2);
  // A job's own items: experiment, start mode, file name, time, repeats.
  EXPECT_EQ(ItemIds(Unpacked(block)[1]), (std::vector<int>{0, 2, 1, 4, 3}));

  SJobList target;
  Fill(target, 5);
  EXPECT_EQ(target.Deserialize(block) & kChangeFailed, 0);
  EXPECT_EQ(Names(target), (std::vector<std::string>{"J0", "J1"}));
  target.WithJob(1, [](SJob& j) {
    EXPECT_EQ(j.fileName, "second.exp");
    EXPECT_EQ(j.repeatCount, 4);
    EXPECT_EQ(j.startMode, 3);
    EXPECT_EQ(j.time, 1000);
  });
  EXPECT_EQ(target.GetItemState(SJobList::kItemJobCount), kItemChanged);
}

TEST(JobList, ChangedFileNameTravelsAlone) {
  SJobList server;
  Fill(server, 2);
  server.ClearChanges();
  // The client's edit of the second job's file name.
  SSerialBlock edit =
      PackedBlock(0, {IntItem(SJobList::kItemCursor, 1),
                      PackedBlock(SJobList::kItemJob, {TextItem(SJob::kItemFileName, "b.exp")})});
  server.Deserialize(edit);
  SSerialBlock reply;
  server.Serialize(reply, true);
  const SItemList items = Unpacked(reply);
  ASSERT_EQ(ItemIds(reply), (std::vector<int>{2, 0}));
  int32_t index = -1;
  ASSERT_TRUE(items[0].GetInt(index));
  EXPECT_EQ(index, 1);
  const SItemList job = Unpacked(items[1]);
  ASSERT_EQ(job.size(), 1u);
  EXPECT_EQ(job[0].Id, SJob::kItemFileName);
  EXPECT_EQ(job[0].GetText(), "b.exp");

  server.ClearChanges();
  server.WithJob(1, [](SJob& j) { j.changeWord = 0; });
  SSerialBlock quiet;
  server.Serialize(quiet, true);
  EXPECT_TRUE(ItemIds(quiet).empty());
}

TEST(JobList, EditItems) {
  struct Case {
    const char* what;
    SItemList items;
    std::vector<std::string> names;
    bool failed;
    int failedItem;
  };
  SSerialBlock shortItem(SJobList::kItemCursor, "\x01\x00");
  const std::vector<Case> cases = {
      {"move up of the first job", {IntItem(5, 0)}, {"J0", "J1", "J2"}, false, -1},
      {"move down of the last job", {IntItem(6, 2)}, {"J0", "J1", "J2"}, false, -1},
      {"move up", {IntItem(5, 2)}, {"J0", "J2", "J1"}, false, -1},
      {"move down", {IntItem(6, 0)}, {"J1", "J0", "J2"}, false, -1},
      {"delete", {IntItem(4, 1)}, {"J0", "J2"}, false, -1},
      {"delete -1", {IntItem(4, -1)}, {"J0", "J1", "J2"}, true, 4},
      {"delete past the end", {IntItem(4, 3), IntItem(4, 0)}, {"J0", "J1", "J2"}, true, 4},
      {"count without its jobs", {IntItem(1, 1000)}, {"J0", "J1", "J2"}, true, 1},
      {"short cursor stops the block", {shortItem, IntItem(4, 0)}, {"J0", "J1", "J2"}, true, 2},
      {"append", {JobItem(3, "new", "n.exp", 2)}, {"J0", "J1", "J2", "new"}, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SJobList list;
    Fill(list, 3);
    const int32_t word = list.Deserialize(PackedBlock(0, c.items));
    EXPECT_EQ((word & kChangeFailed) != 0, c.failed);
    if (c.failedItem >= 0) {
      EXPECT_EQ(list.GetItemState(c.failedItem), kItemFailed);
    }
    EXPECT_EQ(Names(list), c.names);
  }
}

TEST(JobList, TemplateAndEndlessRepeats) {
  SJobList list;
  list.Deserialize(PackedBlock(0, {TextItem(SJobList::kItemNameTemplate, "/data/q"),
                                   JobItem(SJobList::kItemAppend, "E", "", 0)}));
  EXPECT_EQ(list.GetNameTemplate(), "/data/q");
  EXPECT_EQ(list.GetItemState(SJobList::kItemNameTemplate), kItemChanged);
  SJobRun run;
  ASSERT_TRUE(list.BeginJob(0, run));
  EXPECT_EQ(run.runs, SJob::kEndlessRepeats);
  EXPECT_EQ(run.nameTemplate, "/data/q");
  EXPECT_EQ(run.startMode, SJob::kStartAfterEnd);
  EXPECT_EQ(run.time, 30);
  EXPECT_FALSE(list.BeginJob(1, run));
}

// The runner holds the running job's experiment: client items take the job
// out of the list, but it lives until the runner ends it.
TEST(JobList, RunningJobOutlivesDeleteAndRebuild) {
  struct Case {
    const char* what;
    SSerialBlock block;
    size_t next;
  };
  SJobList source;
  Fill(source, 2);
  SSerialBlock whole;
  source.Serialize(whole, false);
  const std::vector<Case> cases = {
      {"delete", PackedBlock(0, {IntItem(SJobList::kItemDelete, 1)}), 1},
      {"rebuild", whole, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SJobList list;
    Fill(list, 3);
    SJobRun run;
    ASSERT_TRUE(list.BeginJob(1, run));
    ASSERT_NE(run.experiment, nullptr);
    EXPECT_EQ(list.IdleExperiments().size(), 2u);
    EXPECT_EQ(list.Deserialize(c.block) & kChangeFailed, 0);
    // Still there for the runner (AddressSanitizer would see a freed one).
    EXPECT_EQ(run.experiment->name, "J1");
    EXPECT_FALSE(list.ReadRunningJob(run));
    EXPECT_EQ(list.EndJob(), c.next);
  }
}

// Only the jobs whose experiment an edit set are prepared again: a few bytes
// that move, delete or rename jobs leave the queue's preparations alone.
TEST(JobList, EditedIdleExperimentsAreOnlyThoseTheEditSet) {
  struct Case {
    const char* what;
    SSerialBlock block;
    std::vector<std::string> edited;
  };
  const std::vector<Case> cases = {
      {"move up", PackedBlock(0, {IntItem(SJobList::kItemMoveUp, 2)}), {}},
      {"delete", PackedBlock(0, {IntItem(SJobList::kItemDelete, 0)}), {}},
      {"file name",
       PackedBlock(0, {IntItem(SJobList::kItemCursor, 1),
                       PackedBlock(SJobList::kItemJob, {TextItem(SJob::kItemFileName, "x")})}),
       {}},
      {"append", PackedBlock(0, {JobItem(SJobList::kItemAppend, "new", "", 1)}), {"new"}},
      {"edit one",
       PackedBlock(0, {IntItem(SJobList::kItemCursor, 1), JobItem(SJobList::kItemJob, "B", "", 1)}),
       {"B"}},
      {"rebuild",
       PackedBlock(0, {IntItem(SJobList::kItemJobCount, 2), JobItem(SJobList::kItemJob, "P", "", 1),
                       JobItem(SJobList::kItemJob, "Q", "", 1)}),
       {"P", "Q"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SJobList list;
    Fill(list, 4);
    SJobRun run;
    ASSERT_TRUE(list.BeginJob(3, run));  // the running one is never among them
    list.ClearChanges();
    EXPECT_EQ(list.Deserialize(c.block) & kChangeFailed, 0);
    std::vector<std::string> edited;
    for (SExperiment* e : list.EditedIdleExperiments()) edited.push_back(e->name);
    EXPECT_EQ(edited, c.edited);
    list.ClearChanges();
    EXPECT_TRUE(list.EditedIdleExperiments().empty());
  }
}

// The server checks the bounds of every edit, echoes the whole list after
// every move and clears the changes: beyond copying the echo's bytes, an edit
// works on the jobs it changed, however long the list, and the echo sends
// what each job holds now.
TEST(JobList, AnEditWorksOnlyOnTheJobsItChanged) {
  // An edit, then the server's echo and clearing, as one dispatch does.
  auto echo = [](SJobList& list, const SSerialBlock& edit) {
    EXPECT_EQ(list.Deserialize(edit) & kChangeFailed, 0);
    SSerialBlock block;
    list.Serialize(block, true);
    list.ClearChanges();
    return block;
  };
  auto work = [](const SJobList& list) {
    const SJobList::SWork w = list.GetWork();
    return std::vector<uint64_t>{w.builtJobs, w.measuredJobs, w.clearedJobs};
  };
  const SSerialBlock move = PackedBlock(0, {IntItem(SJobList::kItemMoveUp, 2)});
  const SSerialBlock rename =
      PackedBlock(0, {IntItem(SJobList::kItemCursor, 1), JobItem(SJobList::kItemJob, "B", "", 1)});
  for (const int count : {4, 64, 256}) {
    SCOPED_TRACE(count);
    SJobList list;
    Fill(list, count);
    echo(list, move);
    const auto n = static_cast<uint64_t>(count);
    EXPECT_EQ(work(list), (std::vector<uint64_t>{n, n, n}));  // the first edit meets them all
    for (int i = 0; i < 10; ++i) echo(list, move);
    EXPECT_EQ(work(list), (std::vector<uint64_t>{n, n, n}));
    echo(list, rename);
    SJobList mirror;
    mirror.Deserialize(echo(list, move));
    // The renamed job alone: built for the echo, its values worked out for
    // the move after the rename, its changes cleared once.
    EXPECT_EQ(work(list), (std::vector<uint64_t>{n + 1, n + 1, n + 1}));
    // What the echo carries is what the jobs hold now, not what was kept.
    list.WithJob(0, [](SJob& j) { j.repeatCount = 9; });
    SJobRun run;
    ASSERT_TRUE(list.BeginJob(3, run));
    run.experiment->name = "ran";
    mirror.Deserialize(echo(list, move));
    EXPECT_EQ(Names(mirror), Names(list));
    EXPECT_EQ(Names(mirror)[1], "B");
    mirror.WithJob(0, [](SJob& j) { EXPECT_EQ(j.repeatCount, 9); });
  }
}

TEST(JobList, QueueGoesOnAfterTheRunningJobWhereverItMoved) {
  SJobList list;
  Fill(list, 3);
  SJobRun run;
  ASSERT_TRUE(list.BeginJob(1, run));
  list.Deserialize(PackedBlock(0, {IntItem(SJobList::kItemMoveUp, 1)}));
  EXPECT_TRUE(list.ReadRunningJob(run));
  EXPECT_EQ(list.EndJob(), 1u);
}

}  // namespace

namespace {

// A job whose experiment sweeps points with one parameter (8 bytes a point
// for the axis and 8 for its parameter, before anything else).
SSerialBlock LongSweepJob(int32_t id, int32_t points) {
  SSerialBlock variable(22);
  STCPIPSerialBlock::PackItems(variable, {TextItem(0, "p"), IntItem(1, 1)});
  SSerialBlock axis(sidAxes);
  STCPIPSerialBlock::PackItems(axis, {IntItem(28, points), UIntItem(16, 1), variable});
  SSerialBlock axes(SExperiment::sidExpAxis);
  STCPIPSerialBlock::PackItems(axes, {UIntItem(sidAxis_iAxis, 0), axis});
  SSerialBlock experiment(SJob::kItemExperiment);
  STCPIPSerialBlock::PackItems(experiment, {axes});
  SSerialBlock job(id);
  STCPIPSerialBlock::PackItems(job, {experiment, TextItem(SJob::kItemFileName, "long")});
  return job;
}

}  // namespace

// Each job of a batch edit passed the bound of one experiment, so a block of
// a few such jobs could take gigabytes; the whole queue is bounded now, and
// refused before any job of the block is made.
TEST(JobList, ABlockBeyondTheQueuesBoundsIsRefusedBeforeAnythingIsMade) {
  struct Case {
    const char* what;
    SItemList items;
    bool refused;
  };
  SItemList tooMany = {IntItem(SJobList::kItemJobCount, SJobList::kDefaultMaxJobs + 1)};
  for (size_t i = 0; i <= SJobList::kDefaultMaxJobs; ++i)
    tooMany.push_back(JobItem(SJobList::kItemJob, "J", "", 1));
  const std::vector<Case> cases = {
      {"three appended jobs of 2^24 points",
       {LongSweepJob(SJobList::kItemAppend, SAxis::kMaxPoints),
        LongSweepJob(SJobList::kItemAppend, SAxis::kMaxPoints),
        LongSweepJob(SJobList::kItemAppend, SAxis::kMaxPoints)},
       true},
      {"existing jobs edited to 2^24 points",
       {IntItem(SJobList::kItemCursor, 0), LongSweepJob(SJobList::kItemJob, SAxis::kMaxPoints),
        LongSweepJob(SJobList::kItemJob, SAxis::kMaxPoints),
        LongSweepJob(SJobList::kItemJob, SAxis::kMaxPoints)},
       true},
      {"a rebuilt list of long jobs",
       {IntItem(SJobList::kItemJobCount, 3), LongSweepJob(SJobList::kItemJob, SAxis::kMaxPoints),
        LongSweepJob(SJobList::kItemJob, SAxis::kMaxPoints),
        LongSweepJob(SJobList::kItemJob, SAxis::kMaxPoints)},
       true},
      {"more jobs than the queue takes", tooMany, true},
      {"a job of a usual length", {LongSweepJob(SJobList::kItemAppend, 1 << 16)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureLog log;
    SJobList list;
    Fill(list, 3);
    STCPIPSerialBlock block;
    STCPIPSerialBlock::PackItems(block, c.items);
    const auto start = std::chrono::steady_clock::now();
    const int32_t answer = list.Deserialize(block);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ((answer & kChangeFailed) != 0, c.refused);
    if (!c.refused) continue;
    std::printf("%s: refused in %.1f ms\n", c.what, ms);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"J0", "J1", "J2"}));
    EXPECT_EQ(list.GetItemState(SJobList::kItemAppend), kItemFailed);
    const auto texts = log.Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts.back().find("Batch edit refused"), std::string::npos) << texts.back();
  }
}

// The growth bound holds the jobs a batch edit makes, and those it edits and
// grows, never the jobs it leaves: jobs of a loaded batch (or long ones the
// operator queued) stay editable and leave room for short new ones, while
// new long ones, or long ones made longer, are refused.
TEST(JobList, ABatchEditMayNotGrowTheValuesBeyondTheGrowthBound) {
  constexpr uint64_t kGrowth = uint64_t{2} << 20;
  SJobList list;
  Fill(list, 1);
  CaptureLog log;
  const auto apply = [&](SItemList items, uint64_t growth) {
    STCPIPSerialBlock block;
    STCPIPSerialBlock::PackItems(block, items);
    const std::size_t refusals = log.Texts().size();
    list.Deserialize(block, growth);
    return log.Texts().size() == refusals;
  };
  EXPECT_TRUE(apply({LongSweepJob(SJobList::kItemAppend, 1 << 14)}, kGrowth));
  EXPECT_FALSE(apply({LongSweepJob(SJobList::kItemAppend, 1 << 20)}, kGrowth));
  EXPECT_NE(log.Texts().back().find("more than an edit may make them hold (2048 KB)"),
            std::string::npos);
  EXPECT_EQ(Names(list).size(), 2u);
  // Made larger without the bound (as a loaded batch is), then edited smaller.
  EXPECT_TRUE(apply({LongSweepJob(SJobList::kItemAppend, 1 << 20)}, UINT64_MAX));
  EXPECT_TRUE(apply({IntItem(SJobList::kItemCursor, 2), LongSweepJob(SJobList::kItemJob, 1 << 19)},
                    kGrowth));
  EXPECT_EQ(Names(list).size(), 3u);
  // Beside them (about 12 MB of values) a short job is taken; as every idle job
  // is prepared again after it, it is charged for the whole queue.
  uint64_t charged = 0;
  const auto applyCharged = [&](SItemList items) {
    STCPIPSerialBlock block;
    STCPIPSerialBlock::PackItems(block, items);
    const std::size_t refusals = log.Texts().size();
    list.Deserialize(block, kGrowth, nullptr, &charged);
    return log.Texts().size() == refusals;
  };
  EXPECT_TRUE(applyCharged({LongSweepJob(SJobList::kItemAppend, 1 << 16)}));
  EXPECT_EQ(Names(list).size(), 4u);
  const uint64_t queue = charged;
  EXPECT_GT(queue, 4 * kGrowth);
  // Two short jobs that together pass the bound, or a long job made longer,
  // are refused, and charge nothing.
  EXPECT_FALSE(applyCharged({LongSweepJob(SJobList::kItemAppend, 1 << 16),
                             LongSweepJob(SJobList::kItemAppend, 1 << 16)}));
  EXPECT_NE(log.Texts().back().find("more than an edit may make them hold (2048 KB)"),
            std::string::npos);
  EXPECT_EQ(charged, 0u);
  EXPECT_FALSE(applyCharged(
      {IntItem(SJobList::kItemCursor, 2), LongSweepJob(SJobList::kItemJob, (1 << 19) + 1024)}));
  EXPECT_EQ(Names(list).size(), 4u);
  // Moving a long job grows nothing, and costs the queue's preparation.
  EXPECT_TRUE(applyCharged({IntItem(SJobList::kItemMoveUp, 2)}));
  EXPECT_EQ(charged, queue);
}

namespace {

// An experiment item that sets the Exp axis 0 to what the axis items say.
SSerialBlock AxisExperiment(const SItemList& axisItems) {
  SSerialBlock axis(sidAxes);
  STCPIPSerialBlock::PackItems(axis, axisItems);
  SSerialBlock axes(SExperiment::sidExpAxis);
  STCPIPSerialBlock::PackItems(axes, {UIntItem(sidAxis_iAxis, 0), axis});
  SSerialBlock experiment(SJob::kItemExperiment);
  STCPIPSerialBlock::PackItems(experiment, {axes});
  return experiment;
}

SSerialBlock Variable(const std::string& name) {
  SSerialBlock variable(22);
  STCPIPSerialBlock::PackItems(variable, {TextItem(0, name), IntItem(1, 1)});
  return variable;
}

// A sweep of points with one variable; then variables more for the same axis.
SSerialBlock SweepOf(int32_t points) {
  return AxisExperiment({IntItem(28, points), UIntItem(16, 1), Variable("p")});
}
SSerialBlock VariablesMore(uint32_t count) {
  SItemList items = {UIntItem(16, count)};
  for (uint32_t k = 0; k < count; ++k) items.push_back(Variable("v" + std::to_string(k)));
  return AxisExperiment(items);
}

SSerialBlock JobOf(int32_t id, const SItemList& items) {
  SSerialBlock job(id);
  STCPIPSerialBlock::PackItems(job, items);
  return job;
}

uint64_t QueueValueBytes(SJobList& list) {
  uint64_t bytes = 0;
  for (SExperiment* e : list.IdleExperiments()) bytes += e->ValueBytesAfter(nullptr);
  return bytes;
}

// A peer's block makes no more values than its size allows: a few hundred
// bytes that add variables to a long sweep are refused where the client's
// bound alone would take them, and the same values come with a block large
// enough to carry them.
TEST(JobList, APeersBlockMakesNoMoreValuesThanItsSizeAllows) {
  constexpr uint64_t kClientBound = uint64_t{2} << 20;
  const SItemList small = {JobOf(SJobList::kItemAppend, {SweepOf(20000), VariablesMore(8)})};
  STCPIPSerialBlock block;
  STCPIPSerialBlock::PackItems(block, small);
  ASSERT_LT(block.Bytes.size(), 1024u);
  const uint64_t bound = SJobList::GrowthBoundFor(kClientBound, block.Bytes.size());
  EXPECT_LT(bound, kClientBound);
  {
    SJobList list;
    std::string refusal;
    EXPECT_EQ(list.Deserialize(block, kClientBound, &refusal) & kChangeFailed, 0) << refusal;
    EXPECT_GT(QueueValueBytes(list), bound);
  }
  SJobList list;
  std::string refusal;
  EXPECT_NE(list.Deserialize(block, bound, &refusal) & kChangeFailed, 0);
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_NE(refusal.find("more than an edit may make them hold"), std::string::npos) << refusal;
  // A block of the size its values need is taken.
  EXPECT_GE(SJobList::GrowthBoundFor(kClientBound, 16384), kClientBound);
  // The small sweeps a window's edit makes still fit a short block.
  EXPECT_GE(SJobList::GrowthBoundFor(kClientBound, 157), uint64_t{121536});
}

}  // namespace

// A block of a few hundred bytes whose experiment items reach one job in
// turn (a long sweep, then variables for it) was worked out one item at a
// time against the job as it was: the variables were taken for nothing and
// the server built tens of MB for a peer bound to 2 MB. The items are now
// worked out in turn, as they are applied: what the block makes the queue
// hold stays within the bound, and a short sweep so edited is still taken.
TEST(JobList, ExperimentItemsThatReachOneJobInTurnAreBoundTogether) {
  constexpr uint64_t kGrowth = uint64_t{2} << 20;
  const auto cases = [](int32_t points) {
    return std::vector<SItemList>{
        {JobOf(SJobList::kItemAppend, {SweepOf(points), VariablesMore(8)})},
        {IntItem(SJobList::kItemCursor, 0), JobOf(SJobList::kItemJob, {SweepOf(points)}),
         IntItem(SJobList::kItemCursor, 0), JobOf(SJobList::kItemJob, {VariablesMore(8)})},
        {IntItem(SJobList::kItemJobCount, 1),
         JobOf(SJobList::kItemJob, {SweepOf(points), VariablesMore(4), VariablesMore(8)})},
    };
  };
  for (const int32_t points : {100000, 1000}) {
    const bool refused = points == 100000;
    int n = 0;
    for (const SItemList& items : cases(points)) {
      SCOPED_TRACE(std::to_string(points) + " points, case " + std::to_string(n++));
      CaptureLog log;
      SJobList list;
      Fill(list, 1);
      const uint64_t before = QueueValueBytes(list);
      STCPIPSerialBlock block;
      STCPIPSerialBlock::PackItems(block, items);
      EXPECT_LT(block.Bytes.size(), 1024u);
      std::string refusal;
      const int32_t answer = list.Deserialize(block, kGrowth, &refusal);
      EXPECT_EQ((answer & kChangeFailed) != 0, refused) << refusal;
      // The work the block made: the values the queue holds.
      const uint64_t after = QueueValueBytes(list);
      EXPECT_LE(after, before + kGrowth);
      if (refused) {
        EXPECT_EQ(after, before);
        EXPECT_NE(refusal.find("more than an edit may make them hold (2048 KB)"), std::string::npos)
            << refusal;
      } else {
        EXPECT_GT(after, before);
      }
    }
  }
}
