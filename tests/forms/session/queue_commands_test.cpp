// The batch queue commands: the rows the server's reports make, the blocks
// the commands send, the job options window and the file choosers.
#include "forms/session/queue_commands.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "forms/dialogs/form_batch_options.h"
#include "forms/dialogs/form_options.h"
#include "forms/main/main_window_fixture.h"
#include "forms/main/queue_actions.h"
#include "runner/job_list.h"

namespace {

// The process's time zone for a test's lifetime.
class TimeZone {
public:
  // The old value is copied into a string before setenv runs, because the pointer getenv returns
  // may not survive a change to the environment. tzset then makes the C library read the new zone.
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    // A variable that was not set has to be removed again. Setting it to an empty text would not
    // bring back the system's default zone.
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  std::optional<std::string> old_;
};

// The name goes into the job's experiment, which the job owns; the job has no name argument of its
// own. The file name keeps its default.
std::unique_ptr<SJob> MakeJob(const std::string& name, int32_t repeats, uint8_t mode,
                              int32_t time) {
  auto job = std::make_unique<SJob>();
  job->experiment = std::make_unique<SExperiment>();
  job->experiment->name = name;
  job->repeatCount = repeats;
  job->startMode = mode;
  job->time = time;
  return job;
}

TEST(QueueRows, EachJobReadsAsTheListShowsIt) {
  // A start time is printed as local time, so the zone is fixed before any row is made. In UTC, 31
  // days after the epoch is 1 February 1970, and 3723 s is 3600 + 120 + 3, giving 01:02:03.
  const TimeZone utc("UTC0");
  // Zero repeats reads as "continuous", not as "0 time(s)". Mode 9 is none of the start modes, so
  // its time of 7 is left out of the row.
  struct Case {
    int32_t repeats;
    uint8_t mode;
    int32_t time;
    const char* row;
  } cases[] = {
      {1, 0, 0, " 1. Exp (1 time(s))"},
      {0, SJob::kStartAfterStart, 30, " 1. Exp (continuous delay from start 30sec)"},
      {3, SJob::kStartAfterEnd, 5, " 1. Exp (3 time(s) delay from end 5sec)"},
      {2, SJob::kStartAtTime, 86400 * 31 + 3723,
       " 1. Exp (2 time(s) wait for Sun Feb  1 01:02:03 1970)"},
      {1, 9, 7, " 1. Exp (1 time(s))"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QueueRowText(0, *MakeJob("Exp", c.repeats, c.mode, c.time)), c.row);
  // The index counts from 0 and the row from 1. Numbers below 10 get a leading space to line up
  // with two digits; index 11 gives "12." without one.
  EXPECT_EQ(QueueRowText(11, *MakeJob("Exp", 1, 0, 0)), "12. Exp (1 time(s))");
}

// Only the last extension is cut, so "run.1.exp" keeps its ".1". Both slash styles have to work
// here, whichever system the test runs on.
TEST(QueueFiles, ChosenFilesGiveTemplateAndJobFileNames) {
  const std::pair<const char*, const char*> templates[] = {
      {"D:\\data\\run.exp", "D:\\data\\run"},
      {"/home/lab/q/run.1.exp", "/home/lab/q/run.1"},
      {"run.tpl", "run"},
  };
  for (const auto& [chosen, expected] : templates)
    EXPECT_EQ(QueueTemplateFromFile(chosen), expected) << chosen;
  // A job file always ends up with .exp: another extension is replaced, not added to.
  EXPECT_EQ(JobFileFromChoice("D\\run.txt"), "D\\run.exp");
  EXPECT_EQ(JobFileFromChoice("/data/run.txt"), "/data/run.exp");
  // The directory stops before the last separator, so a file directly under a drive gives "C:"
  // without the backslash.
  EXPECT_EQ(TemplateDirectory("C:\\FileName"), "C:");
  EXPECT_EQ(TemplateDirectory("/data/q/run"), "/data/q");
}

// The job options of a job, read back from a block as the server reads it.
struct SSentJob {
  // Stays -1 when the block carries no cursor item, so a missing index cannot pass for job 0.
  int32_t index = -1;
  SJobSettings settings;
};

// Reads only the block's Items, so a block fresh from JobOptionsBlocks needs UnpackItems first.
// The cursor item says which job is meant and the job item carries its settings; their order does
// not matter.
SSentJob ReadJobBlock(const STCPIPSerialBlock& block) {
  SSentJob sent;
  SJob job;
  for (const SSerialBlock& item : block.Items) {
    if (item.Id == SJobList::kItemCursor) item.GetInt(sent.index);
    if (item.Id == SJobList::kItemJob) job.Deserialize(item);
  }
  // Filled by position: repeats, start mode, time, file name. A change in the field order of
  // SJobSettings has to be followed here.
  sent.settings = {job.repeatCount, job.startMode, job.time, job.fileName};
  return sent;
}

TEST(JobOptionsBlocks, ApplyToFollowingJobsStepsTheStartTime) {
  const SJobSettings settings{4, SJob::kStartAtTime, 1'800'000'000, "run.exp"};
  // Job 2 of a queue of 5 with apply on gives blocks for jobs 2, 3 and 4. Their start times are
  // 1,800,000,000 plus 0, 600 and 1200, which still fit in 32 bits.
  auto blocks = JobOptionsBlocks(2, 5, settings, true, 600);
  ASSERT_EQ(blocks.size(), 3u);
  for (size_t i = 0; i < blocks.size(); ++i) {
    blocks[i]->UnpackItems();
    const SSentJob sent = ReadJobBlock(*blocks[i]);
    EXPECT_EQ(sent.index, static_cast<int32_t>(2 + i));
    EXPECT_EQ(sent.settings.Time, 1'800'000'000 + 600 * static_cast<int32_t>(i));
    EXPECT_EQ(sent.settings.RepeatCount, 4);
    EXPECT_EQ(sent.settings.FileName, "run.exp");
  }
  // Without apply, only the job itself; another mode keeps its delay.
  EXPECT_EQ(JobOptionsBlocks(2, 5, settings, false, 600).size(), 1u);
  // A delay is relative to the job before, so the 600 s step is not added to it: the second job
  // keeps 30, not 630.
  auto delays = JobOptionsBlocks(0, 2, {1, SJob::kStartAfterEnd, 30, ""}, true, 600);
  ASSERT_EQ(delays.size(), 2u);
  delays[1]->UnpackItems();
  EXPECT_EQ(ReadJobBlock(*delays[1]).settings.Time, 30);
}

// --- the job options window ---------------------------------------------------------

class BatchOptionsTest : public ::testing::Test {
protected:
  // Looks a widget up by its object name and type. Qt returns null when either does not match, and
  // the tests use the result unchecked, so renaming a widget in the window breaks them here.
  template <class T>
  T* Child(QWidget& w, const char* name) {
    return w.findChild<T*>(QString::fromLatin1(name));
  }
  ScriptedPrompts prompts_;
  // Must be declared after prompts_, which it is built from. Members are destroyed in reverse
  // order, so the scope also ends first.
  SPromptScope scope_{prompts_};
};

TEST_F(BatchOptionsTest, ASummerStartTimeIsTheLocalTimePicked) {
  // Central European time: one hour ahead of UTC, two from the last Sunday in March to the last
  // Sunday in October. It is set before the window exists, so that everything the window converts
  // uses it.
  const TimeZone cet("CET-1CEST,M3.5.0,M10.5.0/3");
  TFormBatchOptions w(nullptr, {1, 0, 0, ""});
  Child<QRadioButton>(w, "RadioButtonStartAt")->click();
  Child<QDateEdit>(w, "EditWaitForTimeDate")->setDate(QDate(2026, 7, 15));
  Child<QTimeEdit>(w, "EditWaitForTimeTime")->setTime(QTime(12, 0, 0));
  w.accept();
  ASSERT_EQ(w.result(), QDialog::Accepted);
  EXPECT_EQ(w.Job().StartMode, SJob::kStartAtTime);
  const std::time_t t = w.Job().Time;
  std::tm tm{};
  ASSERT_NE(localtime_r(&t, &tm), nullptr);
  // Noon converted with the winter offset would be 11:00 UTC and would read back as 13 here.
  EXPECT_EQ(tm.tm_hour, 12);
  EXPECT_EQ(tm.tm_isdst, 1);
  // 12:00 CEST is 10:00 UTC.
  std::tm utc{};
  gmtime_r(&t, &utc);
  EXPECT_EQ(utc.tm_hour, 10);
}

TEST_F(BatchOptionsTest, AStartTimeBefore2001ShowsTodayAndIsKeptUntilAPickerChanges) {
  // 1000 s after the epoch lies in 1970. The pickers show today instead, but Job() must go on
  // returning 1000, or opening the window and accepting it would silently move the job's start.
  TFormBatchOptions w(nullptr, {2, SJob::kStartAtTime, 1000, "a.exp"});
  EXPECT_TRUE(Child<QRadioButton>(w, "RadioButtonStartAt")->isChecked());
  EXPECT_EQ(Child<QDateEdit>(w, "EditWaitForTimeDate")->date(), QDate::currentDate());
  EXPECT_EQ(w.Job().Time, 1000);
  // The start mode decides which fields can be edited: a start at a set time uses the interval,
  // not the delay.
  EXPECT_TRUE(Child<QLineEdit>(w, "EditRepeatTimeWithDelay")->isEnabled());
  EXPECT_FALSE(Child<QLineEdit>(w, "EditDelay")->isEnabled());
  // A stored time from 2001 on is shown.
  const int64_t stored = TFormBatchOptions::LocalSeconds(2024, 3, 5, 8, 30, 15);
  TFormBatchOptions later(nullptr, {1, SJob::kStartAtTime, static_cast<int32_t>(stored), ""});
  EXPECT_EQ(Child<QDateEdit>(later, "EditWaitForTimeDate")->date(), QDate(2024, 3, 5));
  EXPECT_EQ(Child<QTimeEdit>(later, "EditWaitForTimeTime")->time(), QTime(8, 30, 15));
  EXPECT_EQ(later.Job().Time, stored);
  // "R" takes now.
  Child<QPushButton>(w, "ButtonResetDateTime")->click();
  EXPECT_GT(w.Job().Time, 1000);
}

// The job holds whole seconds: a fraction is refused by name, never dropped.
TEST_F(BatchOptionsTest, DelayAndIntervalHoldWholeSeconds) {
  TFormBatchOptions w(nullptr, {1, SJob::kStartAfterStart, 30, ""});
  EXPECT_EQ(Child<QLineEdit>(w, "EditDelay")->text().toStdString(), "30 s");
  Child<QLineEdit>(w, "EditDelay")->setText(QStringLiteral("12.9 s"));
  Child<QLineEdit>(w, "EditRepeat")->setText(QStringLiteral("3"));
  // A refused accept leaves the window usable, so the same one is corrected and accepted again
  // further down.
  w.accept();
  EXPECT_NE(w.result(), QDialog::Accepted);
  EXPECT_EQ(prompts_.messages,
            std::vector<std::string>{"Delay: 12.9 s is not a whole number of seconds."});
  // The unit is named once, however the fraction was typed.
  for (const char* typed : {"3.5", "3.5 s", " 3.5s ", "1500 ms"}) {
    // Emptied for each text, so that the count of one below belongs to this attempt alone.
    prompts_.messages.clear();
    Child<QLineEdit>(w, "EditDelay")->setText(QString::fromLatin1(typed));
    w.accept();
    ASSERT_EQ(prompts_.messages.size(), 1u) << typed;
    const std::string& said = prompts_.messages[0];
    EXPECT_TRUE(said.ends_with(" is not a whole number of seconds.")) << said;
    // Text typed with its unit must not get a second one, as in "3.5 s s".
    EXPECT_EQ(said.find(" s s"), std::string::npos) << said;
  }
  // Milliseconds are taken when they come to whole seconds: 12000 ms is stored as 12, while 1500
  // ms was refused above as 1.5 s.
  Child<QLineEdit>(w, "EditDelay")->setText(QStringLiteral("12000 ms"));
  w.accept();
  ASSERT_EQ(w.result(), QDialog::Accepted) << ::testing::PrintToString(prompts_.messages);
  EXPECT_EQ(w.Job().Time, 12);
  // The repeat count typed before the first refusal has survived all the refused attempts.
  EXPECT_EQ(w.Job().RepeatCount, 3);

  TFormBatchOptions at(nullptr, {1, SJob::kStartAtTime, 0, ""});
  Child<QLineEdit>(at, "EditRepeatTimeWithDelay")->setText(QStringLiteral("599 s"));
  Child<QCheckBox>(at, "CheckBoxRepeatOptions")->click();
  at.accept();
  ASSERT_EQ(at.result(), QDialog::Accepted);
  EXPECT_EQ(at.Interval(), 599);
  EXPECT_TRUE(at.ApplyToFollowing());
  // An empty file name is handed back empty.
  EXPECT_EQ(at.FileNameText(), "");
}

TEST_F(BatchOptionsTest, ANumberThatIsNoneOrOutOfRangeNamesItsFieldAndKeepsTheWindowOpen) {
  // Each case opens the window in a mode that uses its field. The texts cover no number, nothing
  // at all, a negative delay, and counts that are too large: 10001 repeats and an interval of
  // 1000001.
  struct Case {
    const char* field;
    uint8_t mode;
    const char* text;
    const char* named;
  } cases[] = {
      {"EditRepeat", 0, "abc", "Number of repetition"},
      {"EditRepeat", 0, "", "Number of repetition"},
      {"EditRepeat", 0, "10001", "Number of repetition"},
      {"EditDelay", SJob::kStartAfterEnd, "abc", "Delay"},
      {"EditDelay", SJob::kStartAfterEnd, "", "Delay"},
      {"EditDelay", SJob::kStartAfterEnd, "-1", "Delay"},
      {"EditRepeatTimeWithDelay", SJob::kStartAtTime, "x1", "every"},
      {"EditRepeatTimeWithDelay", SJob::kStartAtTime, "", "every"},
      {"EditRepeatTimeWithDelay", SJob::kStartAtTime, "1000001", "every"},
  };
  for (const Case& c : cases) {
    prompts_.messages.clear();
    TFormBatchOptions w(nullptr, {1, c.mode, 0, ""});
    auto* field = Child<QLineEdit>(w, c.field);
    // Taken before the bad text goes in, since this is what the refusal has to put back.
    const QString shown = field->text();
    field->setText(QString::fromLatin1(c.text));
    w.accept();
    EXPECT_NE(w.result(), QDialog::Accepted) << c.field << " " << c.text;
    // The value it held comes back, not 0.
    EXPECT_EQ(field->text(), shown) << c.field << " " << c.text;
    // Exactly one message: the other fields still hold good values and must not complain as well.
    ASSERT_EQ(prompts_.messages.size(), 1u) << c.field << " " << c.text;
    EXPECT_NE(prompts_.messages[0].find(c.named), std::string::npos) << prompts_.messages[0];
  }
}

// A save dialog that answers one path.
class ChosenFile : public ScriptedPrompts {
public:
  // Records what the window asked for and returns at once. An empty answer stands for a cancelled
  // dialog.
  std::string SaveFileName(QWidget*, const std::string& title, const std::string& directory,
                           const std::string& filter) override {
    asked.push_back({title, directory, filter});
    return answer;
  }
  std::string answer;
  // One entry per call, in the order title, directory, filter.
  std::vector<std::array<std::string, 3>> asked;
};

TEST_F(BatchOptionsTest, TheFileChooserMakesAnExpNameInTheChosenFolder) {
  ChosenFile chooser;
  // Opened inside the fixture's own scope, so the window's prompts now go to chooser and not to
  // prompts_.
  const SPromptScope scope(chooser);
  TFormBatchOptions w(nullptr, {1, 0, 0, "old.exp"});
  w.SetDirectory("D");
  chooser.answer = "D\\run.txt";
  w.SpeedButton1Click();
  EXPECT_EQ(w.FileNameText(), "D\\run.exp");
  ASSERT_EQ(chooser.asked.size(), 1u);
  EXPECT_EQ(chooser.asked[0][0], "Experiment File");
  EXPECT_EQ(chooser.asked[0][1], "D");
  // Cancelling must leave the name chosen before, not clear it.
  chooser.answer.clear();
  w.SpeedButton1Click();
  EXPECT_EQ(w.FileNameText(), "D\\run.exp");
}

// --- the queue commands in the main window --------------------------------------------

class QueueCommandsTest : public RecordingMainWindowTest {
protected:
  void SetUp() override {
    RecordingMainWindowTest::SetUp();
    StartRecording();
  }
  // gtest calls this before it destroys the fixture, so the window goes while the fixture's other
  // members still exist.
  void TearDown() override { window_.reset(); }
  QListWidget* List() { return window_->findChild<QListWidget*>("ListBoxQueue"); }
  // The server's report of a queue of count jobs.
  void ReportQueue(int count) {
    SJobList jobs;
    for (int i = 0; i < count; ++i) jobs.Append(MakeJob("Job" + std::to_string(i), 1, 0, 0));
    auto report = std::make_unique<STCPIPSerialBlock>(tcpInfoBatch);
    jobs.Serialize(*report, false);
    report->BuildDataBlock();
    Feed(std::move(report));
  }
  // Qt keeps the current row and the selection apart, and whether one follows the other depends on
  // the list's selection mode, so both are set.
  void Select(int row) {
    List()->setCurrentRow(row);
    List()->item(row)->setSelected(true);
  }
};

TEST_F(QueueCommandsTest, TheListChangesOnlyWithTheServersReport) {
  window_->findChild<QAction*>("ExpAddExpToBatch")->trigger();
  ASSERT_EQ(Codes(), (std::vector<int>{tcpEditBatch}));
  const SSerialBlock* job = Item(*sent_.blocks[0], SJobList::kItemAppend);
  ASSERT_NE(job, nullptr);
  SJob sentJob;
  sentJob.Deserialize(*job);
  ASSERT_NE(sentJob.experiment, nullptr);
  EXPECT_EQ(sentJob.GetExperimentName(), window_->Session().Editor()->GetName());
  // The job has been sent, but the list is still empty: it shows what the server reports, not what
  // was asked for.
  EXPECT_EQ(List()->count(), 0);

  ReportQueue(2);
  ASSERT_EQ(List()->count(), 2);
  EXPECT_EQ(List()->item(0)->text().toStdString(), " 1. Job0 (1 time(s))");
  EXPECT_EQ(List()->item(1)->text().toStdString(), " 2. Job1 (1 time(s))");
  EXPECT_TRUE(window_->findChild<QAction*>("ActionQueue")->isEnabled());
  ReportQueue(0);
  EXPECT_EQ(List()->count(), 0);
  EXPECT_FALSE(window_->findChild<QAction*>("ActionQueue")->isEnabled());
}

TEST_F(QueueCommandsTest, RemoveEmptyAndMoveSendTheirItems) {
  ReportQueue(3);
  sent_.blocks.clear();
  // Nothing selected: -1, which the server ignores; moves need a row.
  window_->findChild<QAction*>("ExpRemoveFromBatch")->trigger();
  window_->findChild<QAction*>("ExpBatchUp")->trigger();
  window_->findChild<QAction*>("ExpRemoveAllFromBatch")->trigger();
  // Three commands, two blocks: moving up without a selected row sends nothing. Emptying the queue
  // is sent as a job count of 0.
  ASSERT_EQ(sent_.blocks.size(), 2u);
  EXPECT_EQ(IntOf(*sent_.blocks[0], SJobList::kItemDelete), -1);
  EXPECT_EQ(IntOf(*sent_.blocks[1], SJobList::kItemJobCount), 0);
  sent_.blocks.clear();
  // No report is fed between the commands below, so the list does not move and all of them carry
  // row 1, even after the move up.
  Select(1);
  window_->findChild<QAction*>("ExpBatchUp")->trigger();
  window_->findChild<QAction*>("ExpBatchDn")->trigger();
  window_->findChild<QAction*>("ExpRemoveFromBatch")->trigger();
  window_->findChild<QAction*>("ExpFromBatch")->trigger();
  ASSERT_EQ(Codes(),
            (std::vector<int>{tcpEditBatch, tcpEditBatch, tcpEditBatch, tcpSendTPLEXPfile}));
  EXPECT_EQ(IntOf(*sent_.blocks[0], SJobList::kItemMoveUp), 1);
  EXPECT_EQ(IntOf(*sent_.blocks[1], SJobList::kItemMoveDown), 1);
  EXPECT_EQ(IntOf(*sent_.blocks[2], SJobList::kItemDelete), 1);
  SExperiment copied;
  // The experiment sent comes from the job in the last report, so it has the name Job1 and not
  // that of the editor's experiment.
  copied.Deserialize(*sent_.blocks[3]);
  EXPECT_STREQ(copied.GetName(), "Job1");
}

TEST_F(QueueCommandsTest, JobOptionsOnTheThirdOfFiveStepTheFollowingStartTimes) {
  ReportQueue(5);
  sent_.blocks.clear();
  window_->findChild<QAction*>("BatchOptions")->trigger();
  EXPECT_TRUE(sent_.blocks.empty());
  // The hint may reach the log only after events have run, so the test pumps them until it is
  // there.
  EXPECT_TRUE(PumpUntil([&] { return Logged("First select the job then press options."); }));

  Select(2);
  int32_t picked = 0;
  // Stands in for the user while the dialog is open; its result tells the command whether the
  // dialog was accepted.
  prompts_.modal = [&](QDialog& d) {
    auto& w = dynamic_cast<TFormBatchOptions&>(d);
    w.findChild<QRadioButton*>("RadioButtonStartAt")->click();
    w.findChild<QDateEdit*>("EditWaitForTimeDate")->setDate(QDate(2030, 1, 10));
    w.findChild<QTimeEdit*>("EditWaitForTimeTime")->setTime(QTime(9, 0, 0));
    w.findChild<QCheckBox*>("CheckBoxRepeatOptions")->click();
    w.findChild<QLineEdit*>("EditRepeatTimeWithDelay")->setText(QStringLiteral("600 s"));
    w.findChild<QLineEdit*>("EditFileName")->setText(QStringLiteral("night.exp"));
    // Read from the window after both pickers are set, so the expected times below hold in any
    // time zone.
    picked = w.Job().Time;
    w.accept();
    return w.result() == QDialog::Accepted;
  };
  window_->findChild<QAction*>("BatchOptions")->trigger();
  // The third of five jobs and the two after it: indices 2, 3 and 4, starting at picked, picked +
  // 600 and picked + 1200.
  ASSERT_EQ(sent_.blocks.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const SSentJob sent = ReadJobBlock(*sent_.blocks[i]);
    EXPECT_EQ(sent.index, static_cast<int32_t>(2 + i));
    EXPECT_EQ(sent.settings.StartMode, SJob::kStartAtTime);
    EXPECT_EQ(sent.settings.Time, picked + 600 * static_cast<int32_t>(i));
    EXPECT_EQ(sent.settings.FileName, "night.exp");
  }
}

TEST_F(QueueCommandsTest, JobOptionsWhileTheRunnerRunsSendNothingAndSayWhy) {
  ReportQueue(2);
  Select(0);
  window_->SetRunnerState(SDemonImage::kRunning);
  sent_.blocks.clear();
  // Both flags start at the opposite of what is expected, so the test also fails if the dialog
  // never opens.
  bool okEnabled = true;
  bool told = false;
  prompts_.modal = [&](QDialog& d) {
    okEnabled = d.findChild<QPushButton*>("OKButton")->isEnabled();
    // The dialog is not on screen here, so isVisible would be false in any case. isVisibleTo asks
    // whether the label would show along with the dialog.
    told = d.findChild<QLabel*>("LabelBusy")->isVisibleTo(&d);
    d.findChild<QLineEdit*>("EditRepeat")->setText(QStringLiteral("7"));
    // Called directly, past the disabled button: even then the edited repeat count must not be
    // sent.
    d.accept();
    return d.result() == QDialog::Accepted;
  };
  window_->findChild<QAction*>("BatchOptions")->trigger();
  EXPECT_FALSE(okEnabled);
  EXPECT_TRUE(told);
  EXPECT_TRUE(sent_.blocks.empty());
}

TEST_F(QueueCommandsTest, TheQueueFileDialogSetsTheTemplateAndTheQueueStartSendsIt) {
  ChosenFile chooser;
  const SPromptScope scope(chooser);
  chooser.answer = "D:\\data\\run.exp";
  auto* edit = window_->findChild<QLineEdit*>("EditQueueTemplate");
  // No drive of another system: the data folder and the experiment's name.
  window_->Options().DatDir = "/lab/data";
  // The template has to be empty at this point, since the dialog is expected to open in the data
  // folder.
  EXPECT_TRUE(edit->text().isEmpty());
  EXPECT_TRUE(window_->Queue().ChooseQueueFile());
  EXPECT_EQ(edit->text().toStdString(), "D:\\data\\run");
  EXPECT_EQ(chooser.asked[0][0], "Open Experiment File");
  EXPECT_EQ(chooser.asked[0][1], "/lab/data");

  // The options add the editor's experiment to an empty queue, endlessly.
  window_->Options().RunQueueAddExp = true;
  window_->Options().RunQueueAddExpRep = 0;
  window_->Queue().StartQueue();
  // The order matters: append the experiment, set its repeats, set the name template, and only
  // then change the runner's state, so the queue is complete before it starts. The repeat count of
  // 0 is the continuous run.
  ASSERT_EQ(Codes(), (std::vector<int>{tcpEditBatch, tcpEditBatch, tcpEditBatch, tcpEditDemon}));
  EXPECT_NE(Item(*sent_.blocks[0], SJobList::kItemAppend), nullptr);
  EXPECT_EQ(ReadJobBlock(*sent_.blocks[1]).settings.RepeatCount, 0);
  EXPECT_EQ(Item(*sent_.blocks[2], SJobList::kItemNameTemplate)->GetText(), "D:\\data\\run");
  EXPECT_EQ(IntOf(*sent_.blocks[3], SDemonImage::kItemState), 6);
  // Cancelled: the template stays.
  chooser.answer.clear();
  // False tells the caller that nothing was chosen.
  EXPECT_FALSE(window_->Queue().ChooseQueueFile());
  EXPECT_EQ(edit->text().toStdString(), "D:\\data\\run");

  // A template the user cleared is filled in again as the queue starts.
  window_->Options().RunQueueAddExp = false;
  edit->clear();
  sent_.blocks.clear();
  // Nothing is appended this time, so only the template and the start are sent. The template is
  // the data folder joined with the name of buffered experiment 0, and it appears in the field as
  // well as in the block.
  window_->Queue().StartQueue();
  const std::string expected =
      std::string("/lab/data/") + window_->BufferedExperiment(0)->GetName();
  EXPECT_EQ(edit->text().toStdString(), expected);
  ASSERT_EQ(Codes(), (std::vector<int>{tcpEditBatch, tcpEditDemon}));
  EXPECT_EQ(Item(*sent_.blocks[0], SJobList::kItemNameTemplate)->GetText(), expected);
}

}  // namespace
