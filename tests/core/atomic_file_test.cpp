#include "core/atomic_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "journal_test_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t EntriesIn(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

// A scratch folder of its own for a table's row, holding the pair x.exp/x.d01 as saved before.
fs::path FolderWithOldPair(std::ptrdiff_t row) {
  const fs::path dir = TestScratchDir() / std::to_string(row);
  fs::create_directories(dir);
  std::ofstream(dir / "x.exp") << "old header";
  std::ofstream(dir / "x.d01") << "old data";
  return dir;
}

}  // namespace

TEST(AtomicFile, AppearsOnlyWhenCommitted) {
  const fs::path dir = TestScratchDir();
  const std::string target = (dir / "x.d01").string();
  std::ofstream(target) << "old";
  {
    SAtomicFile f(target);
    ASSERT_TRUE(f.IsOpen());
    f.Stream() << "new";
    // Dropped without commit: the old file stays and no temporary is left.
  }
  EXPECT_EQ(Read(target), "old");
  EXPECT_EQ(EntriesIn(dir), 1u);
  {
    SAtomicFile f(target);
    f.Stream() << "new";
    ASSERT_TRUE(f.Commit());
    EXPECT_FALSE(f.Commit());  // once only
  }
  EXPECT_EQ(Read(target), "new");
  EXPECT_EQ(EntriesIn(dir), 1u);
  // Without the sync: still replaced whole, still once, no temporary left.
  {
    SAtomicFile f(target);
    f.Stream() << "newer";
    ASSERT_TRUE(f.CommitWithoutSync());
    EXPECT_FALSE(f.CommitWithoutSync());
    EXPECT_FALSE(f.Commit());
  }
  EXPECT_EQ(Read(target), "newer");
  ASSERT_TRUE(WriteFileAtomically(target, "quick", nullptr, false));
  EXPECT_EQ(Read(target), "quick");
  EXPECT_EQ(EntriesIn(dir), 1u);
}

TEST(AtomicFile, MissingDirectoryFailsWithAReason) {
  const fs::path dir = TestScratchDir();
  SAtomicFile missing((dir / "no" / "such" / "dir.exp").string());
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_FALSE(missing.Commit());
  EXPECT_NE(missing.Error().find("dir.exp"), std::string::npos);
  std::string reason;
  EXPECT_FALSE(WriteFileAtomically((dir / "no" / "x.ini").string(), "a=1\n", &reason));
  EXPECT_FALSE(reason.empty());
  reason.clear();
  EXPECT_FALSE(WriteFileAtomically((dir / "no" / "x.ini").string(), "a=1\n", &reason, false));
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(EntriesIn(dir), 0u);
}

TEST(AtomicFile, KeepsTheModeAndWritesThroughASymbolicLink) {
  const fs::path dir = TestScratchDir();
  const fs::path real = dir / "real.ini";
  const fs::path link = dir / "link.ini";
  std::ofstream(real) << "old";
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  fs::create_symlink(real.filename(), link);

  ASSERT_TRUE(WriteFileAtomically(link.string(), "new"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Read(real), "new");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(EntriesIn(dir), 2u);

  // A new file gets the usual mode, not a private one.
  ASSERT_TRUE(WriteFileAtomically((dir / "fresh.txt").string(), ""));
  ASSERT_EQ(::stat((dir / "fresh.txt").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST(AtomicFile, FilesCommittedTogetherAppearTogetherOrNotAtAll) {
  const fs::path dir = TestScratchDir();
  const std::string a = (dir / "x.exp").string(), b = (dir / "x.d01").string();
  std::ofstream(a) << "old header";
  std::ofstream(b) << "old data";
  {
    // The second cannot be made durable: neither target changes.
    const uint32_t tag = SAtomicFile::NewTag();
    SAtomicFile first(a, 0, tag), second(b, 0, tag);
    first.Stream() << "new header";
    second.Stream() << "new data";
    second.Stream().setstate(std::ios::badbit);
    std::string error;
    EXPECT_FALSE(CommitTogether({&first, &second}, &error));
    EXPECT_NE(error.find("x.d01"), std::string::npos) << error;
  }
  EXPECT_EQ(Read(a), "old header");
  EXPECT_EQ(Read(b), "old data");
  EXPECT_EQ(EntriesIn(dir), 2u);
  {
    const uint32_t tag = SAtomicFile::NewTag();
    SAtomicFile first(a, 0, tag), second(b, 0, tag);
    EXPECT_EQ(first.TempPath(), a + OwnSuffix(tag));
    first.Stream() << "new header";
    second.Stream() << "new data";
    EXPECT_TRUE(CommitTogether({&first, &second}));
  }
  EXPECT_EQ(Read(a), "new header");
  EXPECT_EQ(Read(b), "new data");
  EXPECT_EQ(EntriesIn(dir), 2u);  // no journal, no temporary
}

std::string Names(const fs::path& dir) {
  std::string names;
  for (const auto& e : fs::directory_iterator(dir)) names += e.path().filename().string() + " ";
  return names;
}

// The data's name holds a folder that is not empty, so the second rename
// fails for as long as the folder stays. A commit of this process that meets
// it puts the header back: not saved means the old pair (or none). One that
// was killed between its renames is undone the same way by the next save
// into the folder, as the live commit would have been.
TEST(AtomicFile, ASecondTargetThatCannotBeReplacedNeverLeavesAMixedPair) {
  struct Case {
    const char* name;
    bool oldHeader;  // an earlier save left a header
    bool killed;     // the commit's process died between its renames
  };
  const Case cases[] = {
      {"old pair, this process", true, false},
      {"first save, this process", false, false},
      {"old pair, killed process", true, true},
      {"first save, killed process", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = TestScratchDir() / std::to_string(&c - cases);
    fs::create_directories(dir);
    const std::string a = (dir / "x.exp").string(), b = (dir / "x.d01").string();
    if (c.oldHeader) std::ofstream(a) << "old header";
    fs::create_directories(fs::path(b) / "held");
    if (c.killed) {
      const std::string suffix = Suffix(GonePid(), 5);
      // Stopped after the header's rename: its backup, the data's
      // temporary and the journal are left.
      if (c.oldHeader) fs::create_hard_link(a, a + suffix + ".old");
      fs::remove(a);
      std::ofstream(a) << "new header";
      std::ofstream(b + suffix) << "new data";
      std::ofstream(a + suffix + ".commit") << "morvask-commit 2\n"
                                            << (c.oldHeader ? "B" : "N") << " x.exp " << Id(a)
                                            << "\nF x.d01 " << Id(b + suffix) << "\nend\n";
      ASSERT_TRUE(WriteFileAtomically((dir / "other.ini").string(), "x"));
      fs::remove(dir / "other.ini");
    } else {
      const uint32_t tag = SAtomicFile::NewTag();
      SAtomicFile first(a, 0, tag), second(b, 0, tag);
      first.Stream() << "new header";
      second.Stream() << "new data";
      std::string error;
      EXPECT_FALSE(CommitTogether({&first, &second}, &error));
      EXPECT_NE(error.find("Can't replace " + b), std::string::npos) << error;
    }
    // Nothing is left to complete: the old pair (or none) is there.
    EXPECT_EQ(fs::exists(a), c.oldHeader);
    EXPECT_EQ(c.oldHeader ? Read(a) : "old header", "old header");
    EXPECT_FALSE(NamedByUnfinishedCommit(a));
    EXPECT_EQ(EntriesIn(dir), c.oldHeader ? 2u : 1u) << Names(dir);
  }
}

// A commit undone half way (its process killed while putting the earlier
// versions back) is undone to the end by the next one, never completed; a
// file someone put under a name since is not the one the undo removes.
TEST(AtomicFile, AnUndoStoppedHalfWayIsFinishedByTheNextSave) {
  for (const bool replacedByHand : {false, true}) {
    SCOPED_TRACE(replacedByHand ? "data replaced by hand" : "as left");
    const fs::path dir = TestScratchDir() / (replacedByHand ? "hand" : "left");
    fs::create_directories(dir);
    const std::string suffix = Suffix(GonePid(), 6);
    const std::string a = (dir / "x.exp").string(), b = (dir / "x.d01").string();
    std::ofstream(a + suffix + ".old") << "old header";
    std::ofstream(a) << "new header";
    std::ofstream(b) << "new data";
    const std::string newData = Id(b);
    std::ofstream(b + suffix) << "unused";
    std::ofstream(a + suffix + ".commit")
        << "morvask-commit 2\nB x.exp " << Id(a) << "\nN x.d01 " << Id(b + suffix) << "\nend\n";
    std::ofstream(a + suffix + ".undo")
        << "morvask-undo 2\nR x.exp " << Id(a) << "\nD x.d01 " << newData << "\nend\n";
    if (replacedByHand) {
      std::ofstream(b + ".mine") << "the user's";
      fs::rename(b + ".mine", b);
    }
    EXPECT_TRUE(NamedByUnfinishedCommit(a));
    EXPECT_EQ(SweepStaleTemporaries(dir.string()), 1);  // the data's temporary
    EXPECT_EQ(Read(a), "old header");
    EXPECT_EQ(fs::exists(b), replacedByHand);
    EXPECT_EQ(replacedByHand ? Read(b) : "the user's", "the user's");
    EXPECT_FALSE(NamedByUnfinishedCommit(a));
    EXPECT_EQ(EntriesIn(dir), replacedByHand ? 2u : 1u) << Names(dir);
  }
}

TEST(AtomicFile, ACommitStoppedBetweenItsRenamesIsFinishedAndStaleTemporariesGo) {
  const fs::path dir = TestScratchDir();
  const std::string gone = Suffix(GonePid(), 7), gone9 = Suffix(GonePid(), 9);
  const std::string header = (dir / "x.exp").string(), data = (dir / "x.d01").string();
  // A process stopped after renaming the header: the data's temporary and
  // the journal are left.
  std::ofstream(header) << "new header";
  std::ofstream(data) << "old data";
  std::ofstream(data + gone) << "new data";
  std::ofstream(header + gone + ".commit")
      << "morvask-commit 2\nF x.exp " << Id(header) << "\nF x.d01 " << Id(data + gone) << "\nend\n";
  // Left by processes stopped while writing: a half journal (nothing was
  // renamed yet) and plain temporaries; one of a live process stays, and so
  // does one of another host.
  std::ofstream(dir / ("y.exp" + gone9)) << "half";
  std::ofstream(dir / ("y.d01" + gone9)) << "half";
  std::ofstream(dir / ("y.exp" + gone9 + ".commit")) << "morvask-commit 2\nB y.exp 1 2\n";
  std::ofstream(dir / "y.exp") << "old y";
  const fs::path live = dir / ("z.ini" + OwnSuffix(999999));
  std::ofstream(live) << "being written";
  const fs::path foreign = dir / ("z.ini.~" + std::to_string(GonePid()) + ".1.0badf00d-3");
  std::ofstream(foreign) << "another host's";
  // An earlier program under this process's pid (a container restarted).
  const std::string own = OwnSuffix(5);
  const fs::path predecessor =
      dir / ("v.ini.~" + std::to_string(::getpid()) + ".1" + own.substr(own.rfind('.')));
  std::ofstream(predecessor) << "the predecessor's";
  std::ofstream(dir / "notes.~txt") << "not ours";

  EXPECT_EQ(CompleteInterruptedCommits(dir.string()), 1);
  EXPECT_EQ(Read(data), "new data");
  EXPECT_EQ(Read(header), "new header");
  EXPECT_FALSE(fs::exists(header + gone + ".commit"));

  EXPECT_EQ(SweepStaleTemporaries(dir.string()), 3);
  EXPECT_FALSE(fs::exists(predecessor));
  EXPECT_EQ(Read(dir / "y.exp"), "old y");
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(dir / "notes.~txt"));
  // x.exp, x.d01, y.exp, the live and the foreign temporary, notes (the half
  // journal of a process that is gone goes too: it renamed nothing).
  EXPECT_EQ(EntriesIn(dir), 6u) << Names(dir);
  fs::remove(live);

  // Saving into the folder sweeps it too.
  std::ofstream(dir / ("w.exp" + Suffix(GonePid(), 3))) << "stale";
  ASSERT_TRUE(WriteFileAtomically((dir / "w.exp").string(), "fresh"));
  EXPECT_FALSE(fs::exists(dir / ("w.exp" + Suffix(GonePid(), 3))));
  EXPECT_EQ(EntriesIn(dir), 6u) << Names(dir);
}

// A journal's text names only files of its own pair, by bare name, each
// once, its own file first; anything else is refused whole.
TEST(AtomicFile, AJournalNamesOnlyItsOwnPair) {
  struct Case {
    const char* text;
    bool undo;
    EJournalText expected;
  };
  const Case cases[] = {
      {"morvask-commit 2\nB x.exp 1 2\nF x.d01 1 3\nend\n", false, EJournalText::Whole},
      {"morvask-undo 2\nR x.exp 1 2\nD x.d01 1 3\nend\n", true, EJournalText::Whole},
      {"morvask-commit 2\nB x.exp 1 2\nN x.d01 1 3\nF x.dat.txt 1 4\nend\n", false,
       EJournalText::Whole},
      {"morvask-commit 2\nB x.exp 1 2\nF xy.d01 1 3\nend\n", false, EJournalText::Refused},
      {"morvask-commit 2\nB x.exp 1 2\nF x.d01 1", false, EJournalText::Unfinished},
      {"morvask-commit 2\nB x.exp 1 2\n", false, EJournalText::Unfinished},
      {"", false, EJournalText::Unfinished},
      {"morvask-commit 1\nx.exp\nend\n", false, EJournalText::Refused},
      {"morvask-undo 2\nD /home/u/important.txt 1 2\nend\n", true, EJournalText::Refused},
      {"morvask-undo 2\nD ../x.exp 1 2\nend\n", true, EJournalText::Refused},
      {"morvask-undo 2\nR x.exp 1 2\nD other.d01 1 2\nend\n", true, EJournalText::Refused},
      {"morvask-commit 2\nF x.d01 1 2\nF x.exp 1 3\nend\n", false, EJournalText::Refused},
      {"morvask-commit 2\nF x.exp 1 2\nF x.exp 1 3\nend\n", false, EJournalText::Refused},
      {"morvask-commit 2\nR x.exp 1 2\nend\n", false, EJournalText::Refused},
      {"morvask-commit 2\nF x.exp 1 2\nF x.d01.~1.2.3-4 1 3\nend\n", false, EJournalText::Refused},
      {"morvask-commit 2\nF x.exp 1 x\nend\n", false, EJournalText::Refused},
      {"morvask-commit 2\nF x.exp 1 2\nend\nF x.d01 1 3\n", false, EJournalText::Refused},
      {"morvask-commit 2\nend\n", false, EJournalText::Refused},
  };
  for (const Case& c : cases) {
    std::vector<SJournalEntry> entries;
    EXPECT_EQ(ParseJournalText(c.text, "x.exp", c.undo, entries), c.expected) << c.text;
  }
}

// A folder that cannot take the journal gets no rename: the save fails and
// the old pair stays whole. A journal name someone took is no such folder:
// the pair moves to a tag whose names are free and is saved.
TEST(AtomicFile, NoJournalNoRename) {
  for (const bool nameTaken : {false, true}) {
    SCOPED_TRACE(nameTaken ? "journal name taken" : "journal not written");
    const fs::path dir = TestScratchDir() / (nameTaken ? "taken" : "failed");
    fs::create_directories(dir);
    const std::string a = (dir / "x.exp").string(), b = (dir / "x.d01").string();
    std::ofstream(a) << "old header";
    std::ofstream(b) << "old data";
    const uint32_t tag = SAtomicFile::NewTag();
    const std::string planted = a + OwnSuffix(tag) + ".commit";
    if (nameTaken) fs::create_directories(planted + "/taken");
    SetFileStepFailureForTest(EFileStepForTest::WriteJournal, nameTaken ? 0 : ENOSPC);
    {
      SAtomicFile first(a, 0, tag), second(b, 0, tag);
      first.Stream() << "new header";
      second.Stream() << "new data";
      std::string error;
      EXPECT_EQ(CommitTogether({&first, &second}, &error), nameTaken) << error;
      if (!nameTaken) {
        EXPECT_NE(error.find("Can't write " + a), std::string::npos) << error;
      }
    }
    SetFileStepFailureForTest(EFileStepForTest::WriteJournal, 0);
    EXPECT_EQ(Read(a), nameTaken ? "new header" : "old header");
    EXPECT_EQ(Read(b), nameTaken ? "new data" : "old data");
    fs::remove_all(planted);
    EXPECT_EQ(EntriesIn(dir), 2u) << Names(dir);
  }
}

namespace {

std::atomic<int> gPaused{0};
std::atomic<bool> gRelease{false};

void PauseUntilReleased(const std::string&) {
  ++gPaused;
  while (!gRelease) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool SavePair(const fs::path& dir, const std::string& text) {
  const uint32_t tag = SAtomicFile::NewTag();
  SAtomicFile first((dir / "x.exp").string(), 0, tag), second((dir / "x.d01").string(), 0, tag);
  first.Stream() << text;
  second.Stream() << text;
  return CommitTogether({&first, &second});
}

}  // namespace

// Two saves of one pair at once: the second waits for the first's renames
// (held here after its header's), so the pair is one save's whole.
TEST(AtomicFile, TwoSavesOfOnePairNeverMix) {
  const fs::path dir = TestScratchDir();
  ASSERT_TRUE(SavePair(dir, "old"));
  gPaused = 0;
  gRelease = false;
  SetCommitPauseForTest(&PauseUntilReleased);
  std::thread first([&] { EXPECT_TRUE(SavePair(dir, "first")); });
  while (gPaused == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  SetCommitPauseForTest(nullptr);
  std::atomic<bool> secondDone{false};
  std::thread second([&] {
    EXPECT_TRUE(SavePair(dir, "second"));
    secondDone = true;
  });
  // While the first holds the pair, a sweep and a completion leave it alone.
  SweepStaleTemporaries(dir.string());
  EXPECT_EQ(CompleteInterruptedCommits(dir.string()), 0);
  EXPECT_FALSE(secondDone);
  gRelease = true;
  first.join();
  second.join();
  EXPECT_EQ(Read(dir / "x.exp"), "second");
  EXPECT_EQ(Read(dir / "x.d01"), "second");
  EXPECT_EQ(EntriesIn(dir), 2u) << Names(dir);
}

namespace {

// The pieces a stream writes in turn: a character, a small piece, more than
// the buffer, a little less than it (so that pieces straddle it).
size_t PieceLength(size_t i) {
  constexpr size_t kLengths[] = {1, 100, 3 * SAtomicFile::kLargeBuffer / 2,
                                 SAtomicFile::kLargeBuffer - 7};
  return kLengths[i % 4];
}

}  // namespace

// A file several write-back pieces long comes out byte for byte, whatever
// pieces the stream wrote it in.
TEST(AtomicFile, ALargeFileComesOutByteForByte) {
  const fs::path dir = TestScratchDir();
  const std::string target = (dir / "big.d01").string();
  std::ofstream(target) << "old";
  std::string expected;
  for (size_t i = 0; expected.size() < 2 * SAtomicFile::kWriteBehind + 12345; ++i)
    expected.append(PieceLength(i), static_cast<char>('a' + i % 26));
  {
    SAtomicFile f(target);
    ASSERT_TRUE(f.IsOpen());
    for (size_t at = 0, i = 0; at < expected.size(); at += PieceLength(i++)) {
      if (PieceLength(i) == 1)
        f.Stream().put(expected[at]);
      else
        f.Stream().write(expected.data() + at, static_cast<std::streamsize>(PieceLength(i)));
    }
    ASSERT_TRUE(f.Commit()) << f.Error();
  }
  EXPECT_TRUE(Read(target) == expected);
  EXPECT_EQ(EntriesIn(dir), 1u);
}

// A write the system refuses part way (here the process's file size limit,
// as a full disk would) is a failed save: the target stays as it was, the
// temporary goes, and the reason is the system's.
TEST(AtomicFile, AWriteRefusedPartWayFailsAndKeepsTheTarget) {
  const fs::path dir = TestScratchDir();
  const std::string target = (dir / "big.d01").string();
  std::ofstream(target) << "old";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{3 * SAtomicFile::kWriteBehind, 3 * SAtomicFile::kWriteBehind};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    SAtomicFile f(target);
    const std::string piece(SAtomicFile::kLargeBuffer / 3, 'x');
    for (size_t at = 0; at < 4 * SAtomicFile::kWriteBehind && f.Stream(); at += piece.size())
      f.Stream() << piece;
    if (f.Commit()) ::_exit(1);
    ::_exit(f.Reason() == std::strerror(EFBIG) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(target), "old");
  EXPECT_EQ(EntriesIn(dir), 1u);
}

// A writer that goes back to fill in a length (as a TDMS segment does) and
// returns to the end writes what a plain stream would, also across the
// write-back pieces.
TEST(AtomicFile, AWriterMayGoBackAndReturnToTheEnd) {
  const fs::path dir = TestScratchDir();
  const std::string target = (dir / "x.tdms").string();
  std::ostringstream expected;
  SAtomicFile f(target);
  for (std::ostream* out : {static_cast<std::ostream*>(&expected), &f.Stream()}) {
    const std::string big(SAtomicFile::kWriteBehind + 1000, 'b');
    for (int segment = 0; segment < 3; ++segment) {
      const std::streampos start = out->tellp();
      *out << "len=????;" << big;
      const std::streampos end = out->tellp();
      out->seekp(start + std::streamoff(4));
      *out << (segment + 1) * 1111;
      out->seekp(0, std::ios::end);
      EXPECT_EQ(out->tellp(), end);
    }
    out->seekp(2);
    *out << "N";
    out->seekp(0, std::ios::end);
    *out << "tail";
  }
  ASSERT_TRUE(f.Commit()) << f.Error();
  EXPECT_TRUE(Read(target) == expected.str());
}

// Two commits of one pair left unfinished (two hosts on a share): which came
// last is not known, so neither is finished over the other; the next save of
// the pair drops both and puts its own in place.
TEST(AtomicFile, TwoUnfinishedCommitsOfOnePairAreNeverFinishedOverEachOther) {
  const fs::path dir = TestScratchDir();
  ASSERT_TRUE(SavePair(dir, "old"));
  for (const char* text : {"A", "B"}) {
    const std::string suffix = Suffix(GonePid(), 4);
    const fs::path header = dir / ("x.exp" + suffix), data = dir / ("x.d01" + suffix);
    std::ofstream(header) << text;
    std::ofstream(data) << text;
    std::ofstream(dir / ("x.exp" + suffix + ".commit"))
        << "morvask-commit 2\nF x.exp " << Id(header) << "\nF x.d01 " << Id(data) << "\nend\n";
  }
  EXPECT_EQ(CompleteInterruptedCommits(dir.string()), 0);
  EXPECT_EQ(Read(dir / "x.exp"), "old");
  EXPECT_EQ(Read(dir / "x.d01"), "old");
  ASSERT_TRUE(SavePair(dir, "new"));
  SweepStaleTemporaries(dir.string());
  EXPECT_EQ(Read(dir / "x.exp"), "new");
  EXPECT_EQ(Read(dir / "x.d01"), "new");
  EXPECT_EQ(EntriesIn(dir), 2u) << Names(dir);
}

namespace {

std::atomic<uint32_t> gForeseen{0x71000000u};
uint32_t ForeseeableTag() { return gForeseen++; }

bool SaveTagged(const fs::path& dir, const std::string& text, std::string* error) {
  const uint32_t tag = SAtomicFile::NewTag();
  SAtomicFile first((dir / "x.exp").string(), 0, tag), second((dir / "x.d01").string(), 0, tag);
  first.Stream() << text << " header";
  second.Stream() << text << " data";
  return CommitTogether({&first, &second}, error);
}

}  // namespace

// Tags anyone could foresee, and the names of the next ones planted: each
// file of the pair draws past a taken temporary, and the commit moves the
// pair onto one tag whose temporaries, journal and backups are all free.
TEST(AtomicFile, APairWhoseNamesAreTakenDrawsNewOnes) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, uint32_t>> planted;  // file, tag offset
  };
  const Case cases[] = {
      {"header's temporary", {{"x.exp", 0}}},
      {"data's temporary", {{"x.d01", 0}}},
      {"both, and the next journal and backup",
       {{"x.exp", 0}, {"x.d01", 0}, {"x.d01", 1}, {"x.exp", 2}, {"x.exp", 3}}},
  };
  SetTagSourceForTest(ForeseeableTag);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = FolderWithOldPair(&c - cases);
    const uint32_t next = gForeseen.load();
    std::vector<fs::path> planted;
    for (const auto& [file, offset] : c.planted) {
      const std::string suffix = OwnSuffix(next + offset);
      // A temporary's name, then the journal's and the backup's of later tags.
      const std::string name = offset < 2   ? file + suffix
                               : offset < 3 ? file + suffix + ".commit"
                                            : file + suffix + ".old";
      planted.push_back(dir / name);
      fs::create_directories(planted.back() / "planted");
    }
    std::string error;
    EXPECT_TRUE(SaveTagged(dir, "new", &error)) << error;
    EXPECT_EQ(Read(dir / "x.exp"), "new header");
    EXPECT_EQ(Read(dir / "x.d01"), "new data");
    for (const fs::path& p : planted) {
      EXPECT_TRUE(fs::exists(p / "planted")) << p;
      fs::remove_all(p);
    }
    EXPECT_EQ(EntriesIn(dir), 2u) << Names(dir);
  }
  SetTagSourceForTest(nullptr);
}

// A disk that fails part way: the verdict says what the folder holds for
// readers, and where the save's journal had to stay, what the next load
// does; that load then does it. A save none of whose files was put in place
// is undone, never completed.
TEST(AtomicFile, AVerdictAfterADiskFaultSaysWhatTheFolderHolds) {
  struct Case {
    const char* name;
    std::vector<std::pair<EFileStepForTest, int>> faults;
    const char* said;
    const char* nowHeader;  // what a reader finds before the next load
    bool journalStays;
    const char* loadedHeader;  // and after it
  };
  const Case cases[] = {
      {"folder not synced after the renames",
       {{EFileStepForTest::SyncFolder, EIO}},
       "in place for readers now",
       "new header",
       true,
       "new header"},
      {"no rename, journal not removed",
       {{EFileStepForTest::Rename, EIO}, {EFileStepForTest::RemoveJournal, EIO}},
       "the folder holds the earlier files, and the program's next load from the folder keeps "
       "them",
       "old header",
       true,
       "old header"},
      {"no rename, journal removed",
       {{EFileStepForTest::Rename, EIO}},
       "Can't replace",
       "old header",
       false,
       "old header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = FolderWithOldPair(&c - cases);
    for (const auto& [step, err] : c.faults) SetFileStepFailureForTest(step, err);
    std::string error;
    EXPECT_FALSE(SaveTagged(dir, "new", &error));
    for (const auto& [step, err] : c.faults) SetFileStepFailureForTest(step, 0);
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    EXPECT_EQ(Read(dir / "x.exp"), c.nowHeader);
    EXPECT_EQ(Read(dir / "x.d01"),
              std::string(c.nowHeader) == "new header" ? "new data" : "old data");
    EXPECT_EQ(NamedByUnfinishedCommit((dir / "x.exp").string()), c.journalStays);
    // The next load does what the verdict said.
    CompleteInterruptedCommits(dir.string());
    EXPECT_EQ(Read(dir / "x.exp"), c.loadedHeader);
    EXPECT_EQ(Read(dir / "x.d01"),
              std::string(c.loadedHeader) == "new header" ? "new data" : "old data");
    EXPECT_FALSE(NamedByUnfinishedCommit((dir / "x.exp").string()));
    EXPECT_EQ(EntriesIn(dir), 2u) << Names(dir);
  }
}

// A share that makes no hard links: the header's backup is a copy, so a
// data rename that fails still puts the old header back, and a save that
// succeeds leaves no copy behind.
TEST(AtomicFile, WithoutHardLinksTheBackupIsACopy) {
  SetFileStepFailureForTest(EFileStepForTest::HardLink, EPERM);
  for (const bool dataHeld : {true, false}) {
    SCOPED_TRACE(dataHeld ? "data rename fails" : "saved");
    const fs::path dir = TestScratchDir() / (dataHeld ? "held" : "saved");
    fs::create_directories(dir);
    std::ofstream(dir / "x.exp") << "old header";
    if (dataHeld)
      fs::create_directories(dir / "x.d01" / "held");
    else
      std::ofstream(dir / "x.d01") << "old data";
    std::string error;
    EXPECT_EQ(SaveTagged(dir, "new", &error), !dataHeld) << error;
    EXPECT_EQ(Read(dir / "x.exp"), dataHeld ? "old header" : "new header");
    EXPECT_FALSE(NamedByUnfinishedCommit((dir / "x.exp").string()));
    EXPECT_EQ(EntriesIn(dir), 2u) << Names(dir);
  }
  SetFileStepFailureForTest(EFileStepForTest::HardLink, 0);
}

namespace {

int gKillAtStep = 0;  // the save step at which the child is killed; 0 none
int gStepsSeen = 0;

void KillAtStep(const std::string&) {
  if (++gStepsSeen == gKillAtStep) ::raise(SIGKILL);
}

// What the folder of x.exp holds as a reader that does not settle journals
// sees it: "old pair", "new alone", or anything else as it is.
std::string SeenByAReader(const fs::path& dir) {
  const bool header = fs::exists(dir / "x.exp"), data = fs::exists(dir / "x.d01");
  const std::string text = header ? Read(dir / "x.exp") : std::string("none");
  if (text == "old header" && data && Read(dir / "x.d01") == "old data") return "old pair";
  if (text == "new header" && !data) return "new alone";
  // The old header without its data names a data file that is not there:
  // no reader pairs anything with it.
  if (text == "old header" && !data) return "old header, no data";
  return text + (data ? " beside " + Read(dir / "x.d01") : std::string(" alone"));
}

}  // namespace

// A header saved alone over a pair takes the old data file away in the
// same commit: killed at any step, the folder holds the old pair or the new
// header alone once settled, and never the new header beside the old data.
TEST(AtomicFile, AHeaderSavedAloneNeverStandsBesideTheOldData) {
  for (int step = 1;; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    const fs::path dir = FolderWithOldPair(step);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      gKillAtStep = step;
      SetSaveStepForTest(&KillAtStep);
      SAtomicFile header((dir / "x.exp").string(), 0);
      header.Stream() << "new header";
      ::_exit(CommitAlone(header, {(dir / "x.d01").string()}) ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string raw = SeenByAReader(dir);
    EXPECT_TRUE(raw == "old pair" || raw == "new alone" || raw == "old header, no data") << raw;
    CompleteInterruptedCommits(dir.string());
    const std::string settled = SeenByAReader(dir);
    EXPECT_TRUE(settled == "old pair" || settled == "new alone") << settled;
    SweepStaleTemporaries(dir.string());
    EXPECT_EQ(EntriesIn(dir), settled == "old pair" ? 2u : 1u) << Names(dir);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(settled, "new alone");
      break;
    }
    ASSERT_LT(step, 10) << "the commit never ended";
  }
}

// What beside the header cannot be taken away fails the save and changes
// nothing; a rename that fails after the data went aside puts it back.
TEST(AtomicFile, AHeaderAloneThatCannotTakeTheDataAwayIsNotSaved) {
  {
    const fs::path dir = FolderWithOldPair(100);
    fs::remove(dir / "x.d01");
    fs::create_directories(dir / "x.d01" / "held");
    SAtomicFile header((dir / "x.exp").string(), 0);
    header.Stream() << "new header";
    std::string error;
    EXPECT_FALSE(CommitAlone(header, {(dir / "x.d01").string()}, &error));
    EXPECT_NE(error.find("x.d01' beside it is a folder"), std::string::npos) << error;
    EXPECT_EQ(Read(dir / "x.exp"), "old header");
    EXPECT_EQ(EntriesIn(dir), 2u) << Names(dir);
  }
  {
    const fs::path dir = FolderWithOldPair(101);
    SetFileStepFailureForTest(EFileStepForTest::Rename, EIO);
    SAtomicFile header((dir / "x.exp").string(), 0);
    header.Stream() << "new header";
    std::string error;
    std::vector<std::string> removed;
    EXPECT_FALSE(CommitAlone(header, {(dir / "x.d01").string()}, &error, &removed));
    SetFileStepFailureForTest(EFileStepForTest::Rename, 0);
    EXPECT_EQ(SeenByAReader(dir), "old pair");
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(EntriesIn(dir), 2u) << Names(dir);
  }
  {
    // Nothing to take away: the header alone, its folder synced.
    const fs::path dir = FolderWithOldPair(102);
    fs::remove(dir / "x.d01");
    SAtomicFile header((dir / "x.exp").string(), 0);
    header.Stream() << "new header";
    std::vector<std::string> removed{"stale"};
    EXPECT_TRUE(CommitAlone(header, {(dir / "x.d01").string()}, nullptr, &removed));
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(SeenByAReader(dir), "new alone");
  }
}

namespace {

fs::path gFaultDir;
bool gFaultAfterAside = false;  // else as soon as the journal is written
std::vector<EFileStepForTest> gFaultSteps;

// The disk dies at a step of the commit: every later step named fails.
void DiskDiesAtStep(const std::string&) {
  bool journal = false;
  for (const auto& entry : fs::directory_iterator(gFaultDir))
    journal = journal || entry.path().extension() == ".commit";
  if (!journal || (gFaultAfterAside && fs::exists(gFaultDir / "x.d01"))) return;
  for (EFileStepForTest step : gFaultSteps) SetFileStepFailureForTest(step, EIO);
}

}  // namespace

// A header saved alone that the disk fails after its journal was written
// says "not saved", and no later load completes it: the old pair comes back,
// the data file from where the commit had moved it.
TEST(AtomicFile, AHeaderAloneSaidNotSavedLeavesTheOldPairAfterTheNextLoad) {
  struct Case {
    const char* name;
    bool afterAside;
    std::vector<EFileStepForTest> faults;
  };
  const Case cases[] = {
      {"right after the journal",
       false,
       {EFileStepForTest::Rename, EFileStepForTest::RemoveJournal}},
      {"after the data went aside",
       true,
       {EFileStepForTest::Rename, EFileStepForTest::WriteJournal, EFileStepForTest::RemoveJournal}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = FolderWithOldPair(110 + (&c - cases));
    gFaultDir = dir;
    gFaultAfterAside = c.afterAside;
    gFaultSteps = c.faults;
    SetSaveStepForTest(&DiskDiesAtStep);
    std::string error;
    {
      SAtomicFile header((dir / "x.exp").string(), 0);
      header.Stream() << "new header";
      EXPECT_FALSE(CommitAlone(header, {(dir / "x.d01").string()}, &error));
    }
    SetSaveStepForTest(nullptr);
    for (EFileStepForTest step : c.faults) SetFileStepFailureForTest(step, 0);
    EXPECT_NE(error.find("The earlier files are kept: the program's next load from the folder "
                         "puts back what this save moved aside"),
              std::string::npos)
        << error;
    EXPECT_TRUE(NamedByUnfinishedCommit((dir / "x.exp").string()));
    CompleteInterruptedCommits(dir.string());
    EXPECT_EQ(SeenByAReader(dir), "old pair");
    EXPECT_FALSE(NamedByUnfinishedCommit((dir / "x.exp").string()));
    SweepStaleTemporaries(dir.string());
    EXPECT_EQ(EntriesIn(dir), 2u) << Names(dir);
  }
}
