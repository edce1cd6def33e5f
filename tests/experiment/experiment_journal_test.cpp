// Saves and loads in a folder that holds what others left there: hostile
// journals, unfinished saves in folders renamed or copied, and saves of
// another instance under way. Nothing outside a journal's own pair changes,
// and no load returns one save's header with another's data.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/checksum.h"
#include "core/data_stream.h"
#include "experiment/experiment.h"
#include "experiment/save_format.h"
#include "experiment_test_util.h"
#include "journal_test_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Another user's files: the tests that need one run as root.
constexpr uid_t kOtherUser = 65534;

bool SaveRun(const std::string& path, int k) { return SaveNumberedRun(path, k, 1024, 1); }

// What a load of the pair gives: the save number of a whole pair, 0 when
// it was refused (no data read), -1 when it mixes two saves.
int LoadRound(const std::string& path) {
  CaptureLog log;
  auto e = SExperiment::LoadExperiment(path, "d01", {}, true);
  const std::string name = e->GetName();
  if (name.rfind("run ", 0) != 0 || e->streams.empty() || !e->streams[0]->IsDataValid()) return 0;
  const int k = std::atoi(name.c_str() + 4);
  for (float x : e->streams[0]->GetFloatRange(0, e->streams[0]->total))
    if (x != static_cast<float>(k)) return -1;
  return k;
}

// Every entry of the folders: a regular file's bytes, or what else it is.
std::map<std::string, std::string> Snapshot(const std::vector<fs::path>& dirs) {
  std::map<std::string, std::string> files;
  for (const fs::path& dir : dirs)
    for (const auto& entry : fs::directory_iterator(dir)) {
      const fs::file_status st = fs::symlink_status(entry.path());
      std::string& what = files[entry.path().string()];
      if (fs::is_symlink(st))
        what = "link to " + fs::read_symlink(entry.path()).string();
      else if (fs::is_regular_file(st) && fs::file_size(entry.path()) > (1u << 20))
        what = "large";
      else if (fs::is_regular_file(st)) {
        const std::string bytes = ReadFileBytes(entry.path());
        what = std::to_string(bytes.size()) + " bytes, CRC " +
               std::to_string(Crc32(0, bytes.data(), bytes.size()));
      } else
        what = "other";
    }
  return files;
}

std::string SnapshotNames(const std::map<std::string, std::string>& files) {
  std::string names;
  for (const auto& [name, bytes] : files) names += fs::path(name).filename().string() + " ";
  return names;
}

}  // namespace

// Journals someone else put into a shared folder, or that are not what a
// journal is: a save into the folder and a load from it change no file
// outside the pair being saved, publish no link, and do not hang.
TEST(ExperimentJournal, HostileJournalsChangeNothingOutsideTheirPair) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool needsRoot;
  };
  const Case cases[] = {
      {"undo removing an absolute path", false},
      {"undo removing ../", false},
      {"undo restoring another user's backup", true},
      {"commit naming another pair's file", true},
      {"commit whose temporary is a link", false},
      {"journal of another user", true},
      {"journal that is a FIFO", false},
      {"journal that never ends", false},
  };
  for (const bool load : {false, true}) {
    for (const Case& c : cases) {
      if (c.needsRoot && !root) continue;
      SCOPED_TRACE(std::string(c.name) + (load ? ", load" : ", save"));
      const fs::path top = TestScratchDir() / std::to_string(load) / std::to_string(&c - cases);
      const fs::path dir = top / "shared", home = top / "home";
      fs::create_directories(dir);
      fs::create_directories(home);
      ::chmod(dir.c_str(), 01777);
      const std::string important = (home / "important.txt").string();
      WriteFileBytes(important, "the victim's");
      const std::string x = (dir / "x.exp").string();
      ASSERT_TRUE(SaveRun(x, 1));
      const std::string gone = Suffix(GonePid(), 7);
      const std::string undo = x + gone + ".undo", commit = x + gone + ".commit";
      const int index = static_cast<int>(&c - cases);
      if (index == 0) {
        WriteFileBytes(undo, "morvask-undo 2\nD " + important + " " + Id(important) + "\nend\n");
      } else if (index == 1) {
        WriteFileBytes(undo,
                       "morvask-undo 2\nD ../home/important.txt " + Id(important) + "\nend\n");
      } else if (index == 2) {
        WriteFileBytes(x + gone + ".old", "the attacker's header");
        ASSERT_EQ(::chown((x + gone + ".old").c_str(), kOtherUser, kOtherUser), 0);
        WriteFileBytes(undo, "morvask-undo 2\nR x.exp " + Id(x) + "\nend\n");
      } else if (index == 3) {
        WriteFileBytes(dir / "y.exp", "y's own");
        WriteFileBytes((dir / "y.exp").string() + gone, "the attacker's");
        // Another user's: one of this user's would be a stale temporary.
        ASSERT_EQ(::chown(((dir / "y.exp").string() + gone).c_str(), kOtherUser, kOtherUser), 0);
        WriteFileBytes(commit, "morvask-commit 2\nF x.exp " + Id(x) + "\nF y.exp " +
                                   Id((dir / "y.exp").string() + gone) + "\nend\n");
      } else if (index == 4) {
        fs::create_symlink(important, (dir / "x.d01").string() + gone);
        WriteFileBytes(commit, "morvask-commit 2\nF x.exp " + Id(x) + "\nF x.d01 " +
                                   Id((dir / "x.d01").string() + gone) + "\nend\n");
      } else if (index == 5) {
        WriteFileBytes(undo, "morvask-undo 2\nD x.exp " + Id(x) + "\nend\n");
        ASSERT_EQ(::chown(undo.c_str(), kOtherUser, kOtherUser), 0);
      } else if (index == 6) {
        ASSERT_EQ(::mkfifo(undo.c_str(), 0666), 0);
        ASSERT_EQ(::mkfifo(commit.c_str(), 0666), 0);
      } else {
        const int fd = ::open(commit.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{3} << 30), 0);  // sparse, without a line end
        ::close(fd);
        fs::create_symlink("/dev/zero", undo);
      }
      const auto before = Snapshot({dir, home});
      if (load) {
        EXPECT_EQ(LoadRound(x), 1);
      } else {
        ASSERT_TRUE(SaveRun((dir / "z.exp").string(), 2));
        EXPECT_EQ(LoadRound((dir / "z.exp").string()), 2);
      }
      auto after = Snapshot({dir, home});
      after.erase((dir / "z.exp").string());
      after.erase((dir / "z.d01").string());
      EXPECT_EQ(after, before) << "before: " << SnapshotNames(before)
                               << "\nafter: " << SnapshotNames(after);
      EXPECT_FALSE(fs::is_symlink(dir / "x.d01"));
    }
  }
}

namespace {

int gPauseReady = -1;  // written when the commit has renamed its first file
int gPauseGo = -1;     // read before it goes on

void KillAfterFirstRename(const std::string&) { ::raise(SIGKILL); }

void WaitAfterFirstRename(const std::string&) {
  const char c = 1;
  if (::write(gPauseReady, &c, 1) != 1) ::_exit(5);
  char go = 0;
  if (::read(gPauseGo, &go, 1) != 1) ::_exit(6);
}

// Saves save k of the pair from a child: by a path relative to the folder
// when relative, killed after the header's rename when kill, else waiting
// there for a byte on go (and under another host's id when foreign).
// How a second instance is kept from seeing this one's process numbers.
enum class EApart { SameHost, FakedHost, PidNamespace };

pid_t SaveInChild(const fs::path& dir, int k, bool relative, bool kill,
                  EApart apart = EApart::SameHost, int ready = -1, int go = -1) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (apart == EApart::FakedHost) SetAtomicFileHostForTest(0x0f0e0d0c);
  if (apart == EApart::PidNamespace) {
    // The saver is the first process of a pid namespace of its own (pid 1
    // there); where none may be made, the child ends without a word.
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(7);
    const pid_t inner = ::fork();
    if (inner < 0) ::_exit(7);
    if (inner != 0) {
      int status = 0;
      ::waitpid(inner, &status, 0);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 8);
    }
  }
  gPauseReady = ready;
  gPauseGo = go;
  SetCommitPauseForTest(kill ? &KillAfterFirstRename : &WaitAfterFirstRename);
  if (relative && ::chdir(dir.c_str()) != 0) ::_exit(3);
  ::_exit(SaveRun(relative ? std::string("q.exp") : (dir / "q.exp").string(), k) ? 0 : 4);
}

}  // namespace

// Pairs a save left unfinished, where a folder was then renamed or copied,
// or the save was given a relative path: no load returns the new header
// with the old data.
TEST(ExperimentJournal, AnUnfinishedPairNeverLoadsMixedWhereverItIs) {
  enum class Where { InPlace, Renamed, Copied, RelativeSave };
  const std::pair<Where, const char*> wheres[] = {{Where::InPlace, "in place"},
                                                  {Where::Renamed, "folder renamed"},
                                                  {Where::Copied, "folder copied"},
                                                  {Where::RelativeSave, "saved by relative path"}};
  for (const bool killed : {false, true}) {
    for (const auto& [where, whereName] : wheres) {
      SCOPED_TRACE(std::string(killed ? "killed after the header's rename" : "rename fails") +
                   ", " + whereName);
      const fs::path top = TestScratchDir() / std::to_string(killed) / whereName;
      const fs::path dir = top / "a";
      fs::create_directories(dir);
      const std::string q = (dir / "q.exp").string(), data = (dir / "q.d01").string();
      ASSERT_TRUE(SaveRun(q, 1));
      if (killed) {
        const pid_t child = SaveInChild(dir, 2, where == Where::RelativeSave, true);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
      } else {
        // The data's name is held by a folder for the save; then it is
        // given back its old data by hand.
        const std::string oldData = ReadFileBytes(data);
        fs::remove(data);
        fs::create_directories(fs::path(data) / "held");
        EXPECT_FALSE(SaveRun(q, 2));
        fs::remove_all(data);
        WriteFileBytes(data, oldData);
      }
      fs::path loadFrom = dir;
      if (where == Where::Renamed) {
        loadFrom = top / "renamed";
        fs::rename(dir, loadFrom);
      } else if (where == Where::Copied) {
        loadFrom = top / "copy";
        fs::copy(dir, loadFrom, fs::copy_options::recursive);
      }
      // A failed save left the old pair; a killed one is finished from its
      // journal, which names its files by bare name, wherever the folder
      // went. A copy's files are not the ones the journal recorded: nothing
      // is finished there, and its header refuses the old data.
      const int expected = !killed ? 1 : where == Where::Copied ? 0 : 2;
      EXPECT_EQ(LoadRound((loadFrom / "q.exp").string()), expected);
      // A later save into the folder (which sweeps it) and a second load.
      ASSERT_TRUE(SaveRun((loadFrom / "other.exp").string(), 3));
      EXPECT_EQ(LoadRound((loadFrom / "q.exp").string()), expected);
      if (where == Where::Copied) {
        EXPECT_EQ(LoadRound(q), killed ? 2 : 1);
      }
    }
  }
}

// A second instance that cannot see this one's process numbers (another
// host id, or its own pid namespace where one may be made), held between its
// header's and its data's rename while this process saves and loads in the
// folder: none of its files is swept, no load returns its pair mixed, and
// both finish whole.
TEST(ExperimentJournal, AnotherInstanceHeldMidCommitLosesNothing) {
  for (const EApart apart : {EApart::FakedHost, EApart::PidNamespace}) {
    SCOPED_TRACE(apart == EApart::FakedHost ? "faked host id" : "pid namespace");
    const fs::path dir = TestScratchDir() / (apart == EApart::FakedHost ? "host" : "pidns");
    fs::create_directories(dir);
    const std::string q = (dir / "q.exp").string(), p = (dir / "p.exp").string();
    ASSERT_TRUE(SaveRun(q, 1));
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = SaveInChild(dir, 2, false, false, apart, ready[1], go[0]);
    ASSERT_GT(child, 0);
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) {  // no pid namespace may be made here
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_EQ(apart, EApart::PidNamespace);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
      for (int fd : {ready[0], go[1]}) ::close(fd);
      continue;
    }
    // The child's header is in place, its data's temporary and its journal
    // beside it.
    std::vector<std::string> held;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().find(".~") != std::string::npos)
        held.push_back(entry.path().string());
    EXPECT_FALSE(held.empty());
    for (int k = 10; k < 14; ++k) {
      ASSERT_TRUE(SaveRun(p, k));
      EXPECT_EQ(LoadRound(p), k);
      SweepStaleTemporaries(dir.string());
    }
    // Its pair: refused, never mixed, while it is held.
    EXPECT_EQ(LoadRound(q), 0);
    for (const std::string& name : held) EXPECT_TRUE(fs::exists(name)) << name;
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {ready[0], go[1]}) ::close(fd);
    EXPECT_EQ(LoadRound(q), 2);
    EXPECT_EQ(LoadRound(p), 13);
  }
}

// A file system that keeps no modes (FAT through FUSE answers a mode change
// with ENOSYS, others with EPERM or EOPNOTSUPP): a save over an existing
// pair still succeeds and loads. Any other failure is a failed save that
// leaves the old pair.
TEST(ExperimentJournal, AFileSystemWithoutModesStillSavesOverAPair) {
  const std::pair<int, bool> cases[] = {
      {ENOSYS, true}, {EPERM, true}, {EOPNOTSUPP, true}, {EIO, false}};
  for (const auto& [err, saved] : cases) {
    SCOPED_TRACE(std::strerror(err));
    const fs::path dir = TestScratchDir() / std::to_string(err);
    fs::create_directories(dir);
    const std::string q = (dir / "q.exp").string();
    ASSERT_TRUE(SaveRun(q, 1));
    SetFileStepFailureForTest(EFileStepForTest::ChangeMode, err);
    const bool ok = SaveRun(q, 2);
    SetFileStepFailureForTest(EFileStepForTest::ChangeMode, 0);
    EXPECT_EQ(ok, saved);
    EXPECT_EQ(LoadRound(q), saved ? 2 : 1);
    EXPECT_EQ(SnapshotNames(Snapshot({dir})), "q.d01 q.exp ");
  }
}

namespace {

// The data's temporary, kept under another name while the commit held after
// its header's rename drops it.
fs::path gKeptTemp;
fs::path gDataTemp;

// Holds the data's name with a folder, so that its rename fails, and keeps
// its temporary as a commit killed before dropping it would leave it.
void HoldTheDataName(const std::string& first) {
  const fs::path dir = fs::path(first).parent_path();
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with("q.d01.~")) gDataTemp = entry.path();
  gKeptTemp = dir / "q.d01.kept";
  fs::create_hard_link(gDataTemp, gKeptTemp);
  fs::rename(dir / "q.d01", dir / "q.d01.old data");
  fs::create_directories(dir / "q.d01" / "held");
}

}  // namespace

// A failed save puts the old header back, but its commit journal cannot be
// removed (the disk fails): the undo journal stays, so no later load or save
// in the folder finishes that commit forward over the restored header.
TEST(ExperimentJournal, AnUndoWhoseCommitJournalStaysIsNeverCompletedForward) {
  const fs::path dir = TestScratchDir();
  const std::string q = (dir / "q.exp").string(), data = (dir / "q.d01").string();
  ASSERT_TRUE(SaveRun(q, 1));
  const std::string oldHeader = ReadFileBytes(q), oldData = ReadFileBytes(data);
  SetCommitPauseForTest(&HoldTheDataName);
  SetFileStepFailureForTest(EFileStepForTest::RemoveJournal, EIO);
  EXPECT_FALSE(SaveRun(q, 2));
  SetCommitPauseForTest(nullptr);
  fs::remove_all(data);
  fs::rename(dir / "q.d01.old data", data);
  ASSERT_FALSE(fs::exists(gDataTemp));
  fs::create_hard_link(gKeptTemp, gDataTemp);
  fs::remove(gKeptTemp);
  EXPECT_TRUE(NamedByUnfinishedCommit(q));

  // While the journal still cannot go, the old pair loads, never mixed.
  EXPECT_EQ(LoadRound(q), 1);
  SweepStaleTemporaries(dir.string());
  EXPECT_TRUE(ReadFileBytes(q) == oldHeader);
  EXPECT_TRUE(ReadFileBytes(data) == oldData);

  // Once it can, the undo is finished and the old pair loads whole.
  SetFileStepFailureForTest(EFileStepForTest::RemoveJournal, 0);
  EXPECT_EQ(LoadRound(q), 1);
  ASSERT_TRUE(SaveRun((dir / "other.exp").string(), 3));
  EXPECT_EQ(LoadRound(q), 1);
  EXPECT_TRUE(ReadFileBytes(q) == oldHeader);
  EXPECT_TRUE(ReadFileBytes(data) == oldData);
  EXPECT_FALSE(NamedByUnfinishedCommit(q));
  // The temporary is this process's own: only a sweep after its end takes it.
  fs::remove(gDataTemp);
  EXPECT_EQ(SnapshotNames(Snapshot({dir})), "other.d01 other.exp q.d01 q.exp ");
}
