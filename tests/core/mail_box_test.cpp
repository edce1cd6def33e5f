/*
 * Follows a log message from Print or Printf through the source filter and threshold, the alert
 * bits and the posting, on to the formatted line and the log file. Two modes change the posting:
 * fast buffering holds messages in a ring until it is released, and folding counts equal
 * neighbours instead of posting them. Most checks read the messages a recording box has collected.
 * The boxes are local to their tests; the scope test also swaps ServerLog, so it compares the
 * pointer with the one found at the start.
 */
#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace {

// Builds the time from local calendar fields, so the expected lines hold in whatever time zone the
// test runs. The tm fields count years from 1900 and months from 0, so May 2010 is stored as 110
// and 4; the -1 leaves it to mktime to find out whether summer time applies.
int32_t LocalTime(int year, int month, int day, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<int32_t>(std::mktime(&tm));
}

}  // namespace

TEST(MailBox, NumbersInALineKeepTheirPointUnderACommaLocale) {
  RUN_UNDER_COMMA_LOCALE({
    RecordingBox box;
    box.SetThreshold(0);
    SMailBox::Printf(&box, "S", 4, "YMult adapted to:%e, %.1f %%", 1.0, 12.5);
    ASSERT_EQ(box.posted.size(), 1u);
    EXPECT_EQ(box.posted[0].Text, "YMult adapted to:1.000000e+00, 12.5 %");
    char probe[8];
    std::snprintf(probe, sizeof probe, "%.1f", 12.5);
    EXPECT_STREQ(probe, "12,5") << "the scope switched this thread's locale for good";
  });
}

TEST(MailBox, ThresholdAndSourceFilter) {
  RecordingBox box;
  EXPECT_FALSE(box.Accepts("SDemon", 1));
  SMailBox::Printf(&box, "SDemon", 1, "dropped %d", 1);
  EXPECT_TRUE(box.posted.empty());
  // A source named in the filter passes even below the threshold: level 1 was dropped before this
  // call and is accepted after it.
  box.SetFilter({"SDemon"});
  EXPECT_TRUE(box.Accepts("SDemon", 1));
  EXPECT_FALSE(box.Accepts("sdemon", 1));  // exact, case-sensitive
  SMailBox::Printf(&box, "SDemon", 1, "passes %d", 2);
  ASSERT_EQ(box.posted.size(), 1u);
  EXPECT_EQ(box.posted[0].Text, "passes 2");

  // The comparison includes the threshold itself, so level 2 still passes at threshold 2.
  for (uint8_t t = 0; t <= 2; ++t) {
    box.SetThreshold(t);
    EXPECT_TRUE(box.Accepts("X", 2)) << int(t);
  }
  box.SetThreshold(7);
  EXPECT_FALSE(box.Accepts("X", 4));
  EXPECT_TRUE(box.Accepts("X", 7));
  EXPECT_TRUE(box.Accepts("X", 0x0F));  // only the low 3 bits count
  EXPECT_TRUE(box.Accepts("SDemon", 0));
  // The threshold is cut to its low 3 bits as well: 10 is binary 1010, which leaves 2.
  box.SetThreshold(10);
  EXPECT_EQ(box.Threshold(), 2);

  SMailBox::Printf(nullptr, "X", 4, "no mailbox yet");  // harmless
}

TEST(MailBox, PostingAndAlert) {
  RecordingBox box;
  box.SetThreshold(0);
  SMailBox::Print(&box, "S", 4, "notice");
  EXPECT_EQ(box.posted.size(), 1u);

  box.SetPostAll(0);
  SMailBox::Print(&box, "S", 4, "accepted, not posted");
  EXPECT_EQ(box.posted.size(), 1u);
  // Errors are posted even with post-all off; the level 4 notice above was not.
  SMailBox::Print(&box, "S", 2, "error posted");
  EXPECT_EQ(box.posted.size(), 2u);
  EXPECT_TRUE(box.TestAlertBits(alertStopOnError));  // alert-on-error is on initially

  box.ClearAlertBits(alertStopOnError);
  box.SetAlertOnError(0);
  SMailBox::Print(&box, "S", 2, "error");
  EXPECT_FALSE(box.TestAlertBits(alertStopOnError));
  box.SetPostAll(2);  // only exactly 1 sets it
  EXPECT_EQ(box.PostMask() & SMailBox::kPostAll, 0);

  box.SetAlertBits(0x0800);
  box.SetAlertBits(0x0400);
  box.ClearAlertBits(0x0800);
  // One of the bits asked for is enough: of 0x0C00 only 0x0400 is still set. The exact word below
  // also shows that the stop bit stayed cleared.
  EXPECT_TRUE(box.TestAlertBits(0x0C00));
  EXPECT_EQ(box.AlertWord(), 0x0400u);
}

// An error logged while the thread applies an edit is posted but raises no
// stop: the scope is the thread's own, so another thread's error still does.
TEST(MailBox, AnEditErrorScopeKeepsItsThreadsErrorsFromStoppingTheRunner) {
  RecordingBox box;
  box.SetThreshold(0);
  {
    const SEditErrorScope editing;
    SMailBox::Print(&box, "S", mlError, "edit slip");
    EXPECT_FALSE(box.TestAlertBits(alertStopOnError));
    std::thread other([&] { SMailBox::Print(&box, "S", mlError, "run error"); });
    // The join must come before the check and inside the scope: the other thread has then logged
    // its error while this thread's scope is still open.
    other.join();
    EXPECT_TRUE(box.TestAlertBits(alertStopOnError));
  }
  EXPECT_EQ(box.posted.size(), 2u);
  box.ClearAlertBits(alertStopOnError);
  SMailBox::Print(&box, "S", mlError, "after the edit");
  EXPECT_TRUE(box.TestAlertBits(alertStopOnError));
}

TEST(MailBox, PercentTextsAndLongMessages) {
  RecordingBox box;
  // Print takes its text as it is. Were it used as a format, %s and %n would read arguments that
  // nobody passed.
  SMailBox::Print(&box, "SCompiler", 2, "line 3: 100% %s %n");
  ASSERT_EQ(box.posted.size(), 1u);
  EXPECT_EQ(box.posted[0].Text, "line 3: 100% %s %n");

  const std::string big(5000, 'x');
  SMailBox::Printf(&box, "S", 2, "%s", big.c_str());
  SMailBox::Print(&box, "S", 2, big);
  ASSERT_EQ(box.posted.size(), 3u);
  // Both calls cut the 5000 characters to the first 2047 instead of dropping the message.
  EXPECT_EQ(box.posted[1].Text, big.substr(0, 2047));
  EXPECT_EQ(box.posted[2].Text, big.substr(0, 2047));
  EXPECT_EQ(box.posted[1].Source, "S");
  EXPECT_EQ(box.posted[1].Level, 2);
}

TEST(MailBox, FormatLine) {
  SMailBox box;
  SMessage m;
  m.Text = "text";
  m.Source = "SDemon";
  m.Level = 1;
  m.Time = LocalTime(2010, 5, 5, 14, 3, 9);
  struct Case {
    uint8_t format;
    uint8_t level;
    int32_t time;
    const char* line;
  };
  // The format is a set of bits: 1 adds the time, 2 the date and 4 the source, so 5 gives time and
  // source. Day, month and hour have no leading zero, while minutes, seconds and the two-digit
  // year do. Level 3 has no letter, and then the blank after it is missing too.
  const std::vector<Case> cases = {
      {5, 1, m.Time, "W 14:03:09 SDemon: text"},
      {4, 3, m.Time, "SDemon: text"},
      {0, 0, m.Time, "C text"},
      {0, 0x42, m.Time, "text"},  // letters look at the whole byte
      {2, 4, m.Time, "N 5.5.10 text"},
      {3, 2, LocalTime(2009, 12, 31, 9, 5, 7), "E 31.12.09 9:05:07 text"},
      {7, 4, LocalTime(2000, 1, 2, 0, 0, 0), "N 2.1.00 0:00:00 SDemon: text"},
  };
  for (const auto& c : cases) {
    box.SetLineFormat(c.format);
    m.Level = c.level;
    m.Time = c.time;
    EXPECT_EQ(box.FormatLine(m), c.line);
  }
}

TEST(MailBox, MessageItemsRoundTrip) {
  SMessage m{123456, "a%b", "SDemon", 0x41};
  SSerialBlock b(0);
  m.Serialize(b);
  SMessage back;
  back.Deserialize(b);
  EXPECT_EQ(back.Time, 123456);
  EXPECT_EQ(back.Text, "a%b");
  EXPECT_EQ(back.Source, "SDemon");
  EXPECT_EQ(back.Level, 0x41);

  // A short time item stops the reading before the text.
  SSerialBlock damaged(0);
  STCPIPSerialBlock::PackItems(damaged, {SSerialBlock(0, "12"), TextItem(1, "t")});
  SMessage d;
  d.Deserialize(damaged);
  EXPECT_EQ(d.Text, "");
}

TEST(MailBox, AppendToFileFromManyThreads) {
  const std::string path = (TestScratchDir() / "append.log").string();
  SMailBox box;
  box.SetLogFile(path);
  EXPECT_TRUE(box.LogToFile());
  box.SetLineFormat(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&box, t] {
      SMessage m;
      m.Source = "T" + std::to_string(t);
      m.Text = std::string(300, char('a' + t));
      m.Level = 3;
      for (int i = 0; i < 50; ++i) box.AppendToFile(m);
    });
  for (auto& th : threads) th.join();
  std::ifstream in(path);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // A line is the source, a colon and a blank, 4 characters, then 300 equal letters. Text from
    // two threads mixed into one line would break the length or the run of one letter.
    ASSERT_EQ(line.size(), 4u + 300u);
    EXPECT_EQ(line.find_first_not_of(line[4], 4), std::string::npos);
  }
  EXPECT_EQ(lines, 200);

  box.SetLogFile("");
  EXPECT_FALSE(box.LogToFile());
  SMailBox bad;
  bad.SetLogFile("/nonexistent-dir/x.log");
  bad.AppendToFile(SMessage{});  // dropped silently
}

TEST(MailBox, FastBufferingRing) {
  RecordingBox box;
  box.ReleaseFastBuffer();  // off: nothing
  EXPECT_TRUE(box.posted.empty());
  box.SetFastBuffering(true);
  for (int i = 0; i < 100; ++i) SMailBox::Printf(&box, "S", 4, "m%d", i);
  EXPECT_TRUE(box.posted.empty());
  box.ReleaseFastBuffer();
  // 98 slots are used; after 100 messages the write index is 2: the marker
  // sits there, then the older slots 3..97, then the newest 0 and 1.
  ASSERT_EQ(box.posted.size(), 98u);
  // Messages m98 and m99 wrapped round onto m0 and m1, and the marker takes the slot of m2, so m3
  // is the oldest one left.
  EXPECT_EQ(box.posted[0].Text, "ReleaseFastBuffer");
  EXPECT_EQ(box.posted[0].Source, "SMailBox");
  EXPECT_EQ(box.posted[1].Text, "m3");
  EXPECT_EQ(box.posted[95].Text, "m97");
  EXPECT_EQ(box.posted[96].Text, "m98");
  EXPECT_EQ(box.posted[97].Text, "m99");
}

TEST(MailBox, ConcurrentLoggersAndSettings) {
  struct Counting : SMailBox {
    void OnMessage(const SMessage&) override { ++count; }
    // The count is atomic because OnMessage runs on the logging threads, four of them at once.
    std::atomic<int> count{0};
  } box;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&box] {
      for (int i = 0; i < 500; ++i) SMailBox::Printf(&box, "SDemon", 2, "e %d", i);
    });
  for (int i = 0; i < 200; ++i) {
    box.SetFilter({"SDemon", "X"});
    box.SetFilter({});
    box.SetLineFormat(static_cast<uint8_t>(i));
  }
  for (auto& th : threads) th.join();
  // Level 2 passes with either filter, so the changing settings must not cost one of the 4 * 500
  // messages.
  EXPECT_EQ(box.count.load(), 2000);
}

TEST(ServerLog, ScopesSwapTheMailboxAndRestoreTheOneBefore) {
  SMailBox* const before = ServerLog;
  {
    CaptureLog outer;
    EXPECT_EQ(static_cast<SMailBox*>(ServerLog), &outer);
    {
      // A null mailbox is a valid target: the message printed meanwhile is dropped and does not
      // reach the outer capture.
      SServerLogScope quiet(nullptr);
      EXPECT_EQ(static_cast<SMailBox*>(ServerLog), nullptr);
      SMailBox::Print(ServerLog, "SServer", mlError, "lost");
    }
    EXPECT_EQ(static_cast<SMailBox*>(ServerLog), &outer);
    SMailBox::Print(ServerLog, "SServer", mlError, "kept");
    EXPECT_EQ(outer.Texts(), std::vector<std::string>{"kept"});
  }
  EXPECT_EQ(static_cast<SMailBox*>(ServerLog), before);
}

// A peer whose every block is dropped once filled the log with one line
// per block: repeats are counted and shown once.
TEST(MailBox, RepeatedMessagesAreFolded) {
  RecordingBox box;
  box.SetThreshold(0);
  SMailBox::Print(&box, "A", mlNotice, "dropped");
  SMailBox::Print(&box, "A", mlNotice, "dropped");
  EXPECT_EQ(box.posted.size(), 2u) << "folding is off by default";
  box.posted.clear();
  box.SetFoldRepeats(true);
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& m : box.posted) out.push_back(m.Source + "|" + m.Text);
    return out;
  };
  // The first message is posted at once and the next two are only counted. The different text then
  // ends the run, and the count is posted ahead of it.
  for (int i = 0; i < 3; ++i) SMailBox::Print(&box, "A", mlNotice, "dropped");
  SMailBox::Print(&box, "A", mlNotice, "other");
  // Another source or level is another line; a single line folds nothing.
  SMailBox::Print(&box, "B", mlNotice, "other");
  SMailBox::Print(&box, "B", mlError, "other");
  SMailBox::Print(&box, "B", mlNotice, "other");
  EXPECT_EQ(texts(), (std::vector<std::string>{"A|dropped", "A|dropped (repeated 2 times)",
                                               "A|other", "B|other", "B|other", "B|other"}));
  EXPECT_EQ(box.posted[1].Level, mlNotice);

  // A flush tells the repeats so far; later ones are counted again.
  box.posted.clear();
  // Clearing the record does not reset the box, which still remembers this line from before. So
  // this is one repeat, shown by the flush as the plain line, and the second flush has nothing
  // left to tell.
  SMailBox::Print(&box, "B", mlNotice, "other");
  box.FlushRepeats();
  box.FlushRepeats();
  SMailBox::Print(&box, "B", mlNotice, "other");
  SMailBox::Print(&box, "B", mlNotice, "other");
  box.FlushRepeats();
  EXPECT_EQ(texts(), (std::vector<std::string>{"B|other", "B|other (repeated 2 times)"}));
  // Twice the same line is that line twice, not a fold of one.
  box.posted.clear();
  SMailBox::Print(&box, "C", mlNotice, "Program compiled");
  SMailBox::Print(&box, "C", mlNotice, "Program compiled");
  SMailBox::Print(&box, "C", mlNotice, "next");
  EXPECT_EQ(texts(),
            (std::vector<std::string>{"C|Program compiled", "C|Program compiled", "C|next"}));

  // A flood that never ends still shows how it goes on.
  box.posted.clear();
  // The first message is posted at once; the remaining 2 * kFoldFlush repeats fill exactly two
  // counted lines, with no flush call needed.
  for (int i = 0; i < 2 * SMailBox::kFoldFlush + 1; ++i)
    SMailBox::Print(&box, "B", mlNotice, "flood");
  const std::string every = "B|flood (repeated " + std::to_string(SMailBox::kFoldFlush) + " times)";
  EXPECT_EQ(texts(), (std::vector<std::string>{"B|flood", every, every}));
}
