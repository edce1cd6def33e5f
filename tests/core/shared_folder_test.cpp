// Saves into folders other users share: links, planted lock and temporary
// names, folder links turned during a save, temporaries lost or left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "journal_test_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kOtherUser = 65534;  // nobody

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> NamesOf(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool SaveHeaderAndData(const fs::path& dir, const std::string& text,
                       ESaveName mode = ESaveName::Replace, std::string* error = nullptr,
                       const std::string& stem = "x") {
  const uint32_t tag = SAtomicFile::NewTag();
  SAtomicFile header((dir / (stem + ".exp")).string(), 0, tag, mode);
  SAtomicFile data((dir / (stem + ".d01")).string(), 0, tag, mode);
  header.Stream() << text << " header";
  data.Stream() << text << " data";
  return CommitTogether({&header, &data}, error);
}

// Steps counted by the save hook; the child that stops at one of them.
std::atomic<int> gSteps{0};
std::atomic<int> gStopAt{-1};
void StopAtStep(const std::string&) {
  if (++gSteps == gStopAt.load()) ::_exit(0);
}

}  // namespace

// A save killed after its journal, before any rename, leaves the old pair
// whole and the new temporaries named. A temporary removed then (by hand, a
// tool, a disk error) is not taken for one already renamed: the next load's
// completion undoes the commit and the old pair stays byte for byte.
TEST(SharedFolder, ATemporaryGoneBeforeItsRenameLeavesTheOldPairWhole) {
  for (const char* lost : {"x.exp", "x.d01"}) {
    SCOPED_TRACE(lost);
    const fs::path dir = TestScratchDir() / lost;
    fs::create_directories(dir);
    ASSERT_TRUE(SaveHeaderAndData(dir, "v2"));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Two temporaries made, the lock taken, the journal written: stop.
      gSteps = 0;
      gStopAt = 4;
      SetSaveStepForTest(StopAtStep);
      SaveHeaderAndData(dir, "v3");
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    bool removed = false;
    for (const std::string& name : NamesOf(dir))
      if (name.starts_with(std::string(lost) + ".~") && !name.ends_with(".commit") &&
          !name.ends_with(".old"))
        removed = fs::remove(dir / name);
    ASSERT_TRUE(removed) << ::testing::PrintToString(NamesOf(dir));
    CompleteInterruptedCommits(dir.string());
    SweepStaleTemporaries(dir.string());
    EXPECT_EQ(ReadText(dir / "x.exp"), "v2 header");
    EXPECT_EQ(ReadText(dir / "x.d01"), "v2 data");
    EXPECT_FALSE(NamedByUnfinishedCommit((dir / "x.exp").string()));
    EXPECT_EQ(NamesOf(dir), (std::vector<std::string>{"x.d01", "x.exp"}));
  }
}

namespace {

fs::path gLink, gFolderA, gFolderB;
std::atomic<int> gFlipAt{-1};
// Points the folder link at the other folder at one step of the save.
void FlipFolderLink(const std::string&) {
  if (gSteps++ != gFlipAt.load()) return;
  const fs::path next = fs::read_symlink(gLink) == gFolderA ? gFolderB : gFolderA;
  const fs::path fresh = gLink.string() + ".new";
  fs::create_directory_symlink(next, fresh);
  fs::rename(fresh, gLink);
}

}  // namespace

// A folder link turned at any one step of a save: the save is either not
// reported, or both files went to one folder, and the other folder's pair
// is as it was.
TEST(SharedFolder, AFolderLinkTurnedDuringASaveNeverSplitsThePair) {
  const fs::path root = TestScratchDir();
  gFolderA = root / "a";
  gFolderB = root / "b";
  gLink = root / "day";
  SetSaveStepForTest(FlipFolderLink);
  for (int step = 0; step < 8; ++step) {
    SCOPED_TRACE(step);
    for (const fs::path& d : {gFolderA, gFolderB}) {
      fs::remove_all(d);
      fs::create_directories(d);
      std::ofstream(d / "x.exp") << d.filename().string() << " header";
      std::ofstream(d / "x.d01") << d.filename().string() << " data";
    }
    fs::remove(gLink);
    fs::create_directory_symlink(gFolderA, gLink);
    gSteps = 0;
    gFlipAt = step;
    const bool saved = SaveHeaderAndData(gLink, "new");
    int whole = 0;
    for (const fs::path& d : {gFolderA, gFolderB}) {
      const std::string h = ReadText(d / "x.exp"), v = ReadText(d / "x.d01");
      const bool isNew = h == "new header" && v == "new data";
      const bool isOld =
          h == d.filename().string() + " header" && v == d.filename().string() + " data";
      EXPECT_TRUE(isNew || isOld) << d << ": " << h << " / " << v;
      whole += isNew ? 1 : 0;
      EXPECT_EQ(NamesOf(d).size(), 2u) << ::testing::PrintToString(NamesOf(d));
    }
    EXPECT_EQ(whole, saved ? 1 : 0);
  }
  SetSaveStepForTest(nullptr);
}

namespace {

uint32_t gPlantedTag = 0;
std::atomic<int> gTagDraws{0};
uint32_t PlantedThenFree() {
  const int draw = gTagDraws++;
  return draw == 0 ? gPlantedTag : 0x40000000u + static_cast<uint32_t>(draw);
}

}  // namespace

// Names someone planted where a save needs them: a lock name that holds a
// FIFO, a link or a folder is named in the refusal and never opened; a
// temporary name that exists draws another.
TEST(SharedFolder, PlantedLockAndTemporaryNamesAreNamedOrAvoided) {
  const fs::path root = TestScratchDir();
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "victim") << "victim";
  struct Plant {
    const char* kind;
    void (*make)(const fs::path& lock, const fs::path& outside);
  };
  const Plant plants[] = {
      {"FIFO", [](const fs::path& lock, const fs::path&) { ::mkfifo(lock.c_str(), 0666); }},
      {"symbolic link",
       [](const fs::path& lock, const fs::path& out) { fs::create_symlink(out / "victim", lock); }},
      {"folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }},
  };
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.kind);
    const fs::path dir = root / p.kind;
    fs::create_directories(dir);
    p.make(dir / "t.~lock", outside);
    std::string error;
    EXPECT_FALSE(SaveHeaderAndData(dir, "new", ESaveName::Replace, &error, "t"));
    EXPECT_NE(error.find((dir / "t.~lock").string()), std::string::npos) << error;
    EXPECT_NE(error.find(p.kind), std::string::npos) << error;
    std::string why;
    EXPECT_FALSE(SaveNameFree((dir / "t.exp").string(), &why));
    EXPECT_NE(why.find("t.~lock"), std::string::npos) << why;
    // A copy under its own new name: the same refusal says the name is taken.
    const uint32_t tag = SAtomicFile::NewTag();
    SAtomicFile header((dir / "t.exp").string(), 0, tag, ESaveName::New);
    SAtomicFile data((dir / "t.d01").string(), 0, tag, ESaveName::New);
    EXPECT_FALSE(CommitTogether({&header, &data}));
    EXPECT_TRUE(header.NameTaken());
    EXPECT_EQ(ReadText(outside / "victim"), "victim");
    EXPECT_FALSE(fs::exists(dir / "t.exp"));
  }

  // A temporary name planted where the next tag would put it.
  const fs::path dir = root / "temporary";
  fs::create_directories(dir);
  gPlantedTag = 777;
  const std::string planted = (dir / "p.ini").string() + OwnSuffix(gPlantedTag);
  ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
  gTagDraws = 0;
  SetTagSourceForTest(PlantedThenFree);
  std::string reason;
  EXPECT_TRUE(WriteFileAtomically((dir / "p.ini").string(), "saved", &reason)) << reason;
  SetTagSourceForTest(nullptr);
  EXPECT_EQ(ReadText(dir / "p.ini"), "saved");
  EXPECT_GE(gTagDraws.load(), 2);
}

// Another user's link under a name is never followed; this user's is.
// A folder another user owns and lets others write to takes no file.
TEST(SharedFolder, AnotherUsersLinkOrFolderIsNeverWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path root = TestScratchDir();
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "victim") << "victim";
  const fs::path shared = root / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::create_symlink(outside / "victim", shared / "theirs.ini");
  ASSERT_EQ(::lchown((shared / "theirs.ini").c_str(), kOtherUser, kOtherUser), 0);
  fs::create_symlink(outside / "victim", shared / "mine.ini");
  ASSERT_TRUE(WriteFileAtomically((shared / "theirs.ini").string(), "new"));
  EXPECT_EQ(ReadText(outside / "victim"), "victim");
  EXPECT_FALSE(fs::is_symlink(shared / "theirs.ini"));
  ASSERT_TRUE(WriteFileAtomically((shared / "mine.ini").string(), "mine"));
  EXPECT_EQ(ReadText(outside / "victim"), "mine");

  const fs::path theirs = root / "theirs";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 01777), 0);
  SAtomicFile file((theirs / "x.exp").string());
  EXPECT_FALSE(file.IsOpen());
  EXPECT_NE(file.Error().find("'" + theirs.string() + "'"), std::string::npos) << file.Error();
  EXPECT_NE(FolderRefusal(theirs.string()), "");
  EXPECT_EQ(FolderRefusal(shared.string()), "");
  EXPECT_TRUE(fs::is_empty(theirs));
}

namespace {

// A saver in a pid and uts namespace of its own, killed while saving (at
// once, as the namespace's first process dies with its container).
void SaveInOwnNamespaceAndDie(const fs::path& dir, int round) {
  if (::unshare(CLONE_NEWPID | CLONE_NEWUTS) != 0) ::_exit(3);
  const std::string host = "saver" + std::to_string(round);
  ::sethostname(host.c_str(), host.size());
  const pid_t saver = ::fork();  // pid 1 of the new namespace
  if (saver < 0) ::_exit(4);
  if (saver == 0) {
    // The host id was taken before the fork: what a new container reads.
    SetAtomicFileHostForTest(0x5a000000u + static_cast<uint32_t>(round));
    gSteps = 0;
    gStopAt = 1 + round % 4;  // after a temporary, the lock or the journal
    SetSaveStepForTest(StopAtStep);
    SaveHeaderAndData(dir, "round " + std::to_string(round), ESaveName::Replace, nullptr,
                      "r" + std::to_string(round));
    ::_exit(5);
  }
  int status = 0;
  ::waitpid(saver, &status, 0);
  ::_exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 6);
}

}  // namespace

// Savers killed in containers of their own leave temporaries no process of
// this host can be asked about. Once a day old, the next save in the folder
// removes them with a line; younger ones stay.
TEST(SharedFolderKill, TemporariesOfKilledContainersGoOnceADayOld) {
  const fs::path dir = TestScratchDir();
  int started = 0;
  for (int round = 0; round < 100; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) SaveInOwnNamespaceAndDie(dir, round);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no namespaces here";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ++started;
  }
  ASSERT_EQ(started, 100);
  // Whatever the commits left that a completion could not finish: all of
  // another host's, so left for now, then a day old.
  std::vector<std::string> left;
  for (const std::string& name : NamesOf(dir))
    if (name.find(".~") != std::string::npos && !name.ends_with(".~lock")) left.push_back(name);
  ASSERT_FALSE(left.empty());
  ASSERT_TRUE(WriteFileAtomically((dir / "fresh.ini").string(), "x"));
  const timespec dayAndAMinuteAgo[2] = {{::time(nullptr) - 24 * 3600 - 60, 0},
                                        {::time(nullptr) - 24 * 3600 - 60, 0}};
  for (const std::string& name : NamesOf(dir))
    if (name.find(".~") != std::string::npos)
      ::utimensat(AT_FDCWD, (dir / name).c_str(), dayAndAMinuteAgo, AT_SYMLINK_NOFOLLOW);
  CaptureLog log;
  ASSERT_TRUE(WriteFileAtomically((dir / "next.ini").string(), "x"));
  for (const std::string& name : NamesOf(dir))
    EXPECT_TRUE(name.find(".~") == std::string::npos || name.ends_with(".~lock")) << name;
  bool said = false;
  for (const std::string& text : log.Texts())
    said = said || text.find("left over a day ago") != std::string::npos;
  EXPECT_TRUE(said);
}

namespace {

fs::path gDoomed;
std::atomic<bool> gRemoveOnce{false};
// The lab removes the folder while the save makes its files.
void RemoveFolder(const std::string&) {
  if (++gSteps == 2 && gRemoveOnce.exchange(false)) fs::remove_all(gDoomed);
}

}  // namespace

// A folder removed while a pair is being saved: the save fails and says so.
TEST(SharedFolder, AFolderRemovedDuringASaveIsSaidSo) {
  gDoomed = TestScratchDir() / "day";
  fs::create_directories(gDoomed);
  gSteps = 0;
  gRemoveOnce = true;
  SetSaveStepForTest(RemoveFolder);
  std::string error;
  EXPECT_FALSE(SaveHeaderAndData(gDoomed, "new", ESaveName::Replace, &error));
  SetSaveStepForTest(nullptr);
  EXPECT_NE(error.find("was removed during the save"), std::string::npos) << error;
}

// A temporary of an earlier version (".~PID-N") is named once as left, and
// removed with a line once a day old.
TEST(SharedFolder, AnEarlierVersionsTemporaryIsNamedThenGoesWhenADayOld) {
  const fs::path dir = TestScratchDir();
  const fs::path old = dir / ("x.exp.~" + std::to_string(GonePid()) + "-3");
  std::ofstream(old) << "half a save";
  {
    CaptureLog log;
    SweepStaleTemporaries(dir.string());
    EXPECT_TRUE(fs::exists(old));
    bool named = false;
    for (const std::string& text : log.Texts())
      named = named || (text.find(old.filename().string()) != std::string::npos &&
                        text.find("earlier version") != std::string::npos);
    EXPECT_TRUE(named);
  }
  const timespec dayAgo[2] = {{::time(nullptr) - 24 * 3600 - 1, 0},
                              {::time(nullptr) - 24 * 3600 - 1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), dayAgo, 0), 0);
  CaptureLog log;
  EXPECT_EQ(SweepStaleTemporaries(dir.string()), 1);
  EXPECT_FALSE(fs::exists(old));
  bool said = false;
  for (const std::string& text : log.Texts())
    said = said || (text.find("Removed '" + old.filename().string()) != std::string::npos);
  EXPECT_TRUE(said);
}

// Below a folder the lab set, every folder down to the file is opened
// relative to the one above and never through a link: a day folder swapped
// for a link (the lab's own or another user's) or another user's folder is
// refused, naming it, and nothing is written where it points.
TEST(SharedFolder, BelowTheLabsFolderNoLinkIsFollowedAndEveryFolderIsOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path root = TestScratchDir();
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  const fs::path asave = root / "asave";
  fs::create_directories(asave);
  ASSERT_EQ(::chmod(asave.c_str(), 01777), 0);
  TrustSaveRoot(asave.string());
  struct Case {
    const char* kind;
    void (*plant)(const fs::path& day, const fs::path& outside);
    const char* said;  // empty: saved
  };
  const Case cases[] = {
      {"another user's link",
       [](const fs::path& day, const fs::path& out) {
         fs::create_symlink(out, day);
         ::lchown(day.c_str(), kOtherUser, kOtherUser);
       },
       "is a symbolic link of user"},
      {"this user's link",
       [](const fs::path& day, const fs::path& out) { fs::create_symlink(out, day); },
       "is a symbolic link of user"},
      {"another user's folder 1777",
       [](const fs::path& day, const fs::path&) {
         fs::create_directory(day);
         ::chown(day.c_str(), kOtherUser, kOtherUser);
         ::chmod(day.c_str(), 01777);
       },
       "belongs to another user"},
      {"another user's folder 0755",
       [](const fs::path& day, const fs::path&) {
         fs::create_directory(day);
         ::chown(day.c_str(), kOtherUser, kOtherUser);
         ::chmod(day.c_str(), 0755);
       },
       "belongs to another user"},
      {"a folder of this user",
       [](const fs::path& day, const fs::path&) { fs::create_directory(day); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const fs::path day = asave / std::to_string(&c - cases);
    c.plant(day, outside);
    const std::string deep = (day / "x.exp").string();
    SAtomicFile file(deep);
    file.Stream() << "saved";
    const bool saved = file.Commit();
    EXPECT_EQ(saved, *c.said == '\0') << file.Error();
    if (*c.said != '\0') {
      EXPECT_NE(file.Error().find("'" + day.string() + "' " + c.said), std::string::npos)
          << file.Error();
      std::string why;
      EXPECT_LT(OpenSaveFolder(day.string(), &why), 0);
      EXPECT_NE(why.find(day.string()), std::string::npos) << why;
    }
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

// A save refused over another user's link names the link and its owner.
TEST(SharedFolder, ARefusalOverAnotherUsersLinkNamesItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path dir = TestScratchDir();
  fs::create_symlink("/nowhere/theirs", dir / "x.ini");
  ASSERT_EQ(::lchown((dir / "x.ini").c_str(), kOtherUser, kOtherUser), 0);
  // What a sticky folder answers a user who does not own the name.
  SetFileStepFailureForTest(EFileStepForTest::Rename, EPERM);
  std::string reason;
  EXPECT_FALSE(WriteFileAtomically((dir / "x.ini").string(), "x", &reason));
  SetFileStepFailureForTest(EFileStepForTest::Rename, 0);
  EXPECT_NE(reason.find("symbolic link of user"), std::string::npos) << reason;
  EXPECT_NE(reason.find("uid 65534"), std::string::npos) << reason;
  EXPECT_NE(reason.find("/nowhere/theirs"), std::string::npos) << reason;
}

namespace {

// Leftovers a sweep or a recovery of ours would act on: a day-old temporary
// of an earlier version and a lock file of a gone process.
void PlantLeftovers(const fs::path& dir) {
  const fs::path old = dir / ("y.exp.~" + std::to_string(GonePid()) + "-3");
  std::ofstream(old) << "half a save";
  const timespec dayAgo[2] = {{::time(nullptr) - 2 * 24 * 3600, 0},
                              {::time(nullptr) - 2 * 24 * 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), dayAgo, 0), 0);
  std::ofstream(dir / "x.exp") << "their header";
}

}  // namespace

// Every access of the save below a folder the lab set goes folder by folder:
// a day folder that another user swapped for a link to a folder of his gets
// nothing done through it (a sweep, the finishing of saves, a pair lock, a
// name looked at, a save through this user's own link at the last step), and
// the refusals name the link, its owner and where it points. The same sweep
// in a folder of the lab's removes the leftover: the access did look.
TEST(SharedFolder, EveryAccessBelowTheLabsFolderIsCheckedFolderByFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A folder of its own each time: the sweep's line is said once a folder.
  static int runs = 0;
  const fs::path root = TestScratchDir() / std::to_string(++runs);
  const fs::path asave = root / "asave", theirs = root / "theirs", control = root / "control";
  for (const fs::path& p : {asave, theirs, control}) fs::create_directories(p);
  for (const fs::path& p : {asave, theirs}) {
    ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chmod(p.c_str(), 01777), 0);
  }
  TrustSaveRoot(asave.string());
  const fs::path day = asave / "261216";
  fs::create_symlink(theirs, day);
  ASSERT_EQ(::lchown(day.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_NO_FATAL_FAILURE(PlantLeftovers(theirs));
  ASSERT_NO_FATAL_FAILURE(PlantLeftovers(control));
  const std::vector<std::string> before = NamesOf(theirs);
  const auto namesLinkAndOwner = [&](const std::string& why) {
    return why.find("'" + day.string() + "' is a symbolic link of user") != std::string::npos &&
           why.find("uid 65534") != std::string::npos &&
           why.find("'" + theirs.string() + "'") != std::string::npos;
  };

  CaptureLog log;
  EXPECT_EQ(SweepStaleTemporaries(day.string()), 0);
  EXPECT_EQ(SweepStaleTemporaries(control.string()), 1);
  bool said = false;
  for (const std::string& text : log.Texts())
    said = said || (text.find("Nothing in '" + day.string() + "' is swept: ") == 0 &&
                    namesLinkAndOwner(text));
  EXPECT_TRUE(said) << ::testing::PrintToString(log.Texts());
  EXPECT_EQ(CompleteInterruptedCommits(day.string()), 0);
  {
    const SPairLock lock((day / "x.exp").string(), 0);
    EXPECT_FALSE(lock.Held());
  }
  SaveNameFree((day / "z.exp").string());
  EXPECT_TRUE(namesLinkAndOwner(TrustedPathRefusal(day.string())));
  EXPECT_TRUE(namesLinkAndOwner(TrustedPathRefusal((day / "deeper").string())));
  EXPECT_TRUE(namesLinkAndOwner(FolderRefusal(day.string())));
  EXPECT_EQ(TrustedPathRefusal(asave.string()), "");
  EXPECT_EQ(TrustedPathRefusal(control.string()), "");
  EXPECT_EQ(NamesOf(theirs), before);
  EXPECT_EQ(ReadText(theirs / "x.exp"), "their header");

  // This user's own link at the last step is not followed below the lab's
  // folder either: the save replaces the link, not what it points to.
  const fs::path mine = asave / "mine";
  fs::create_directories(mine);
  fs::create_symlink(control / "x.exp", mine / "x.exp");
  EXPECT_TRUE(WriteFileAtomically((mine / "x.exp").string(), "ours"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(mine / "x.exp")));
  EXPECT_EQ(ReadText(mine / "x.exp"), "ours");
  EXPECT_EQ(ReadText(control / "x.exp"), "their header");
}

// A program that does not run as root, with a folder of root's below the
// lab's folder: the save is refused and says that root owns the folder.
// Outside the lab's folder, a refusal over another user's link names the
// link and both owners.
TEST(SharedFolder, RefusalsSayWhoseFolderAndWhichLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path root = TestScratchDir();
  const fs::path asave = root / "asave", rootsFolder = asave / "day";
  fs::create_directories(rootsFolder);
  ASSERT_EQ(::chown(asave.c_str(), kOtherUser, kOtherUser), 0);
  TrustSaveRoot(asave.string());
  std::string error;
  // The program's user is nobody on this thread alone.
  std::thread([&] {
    ::syscall(SYS_setresgid, -1, kOtherUser, -1);
    ::syscall(SYS_setresuid, -1, kOtherUser, -1);
    SAtomicFile file((rootsFolder / "x.exp").string());
    error = file.Error();
  }).join();
  EXPECT_NE(error.find("the folder '" + rootsFolder.string() + "' belongs to root"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("uid 65534"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(rootsFolder / "x.exp"));

  const fs::path theirs = root / "theirs", via = root / "via";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 01777), 0);
  fs::create_symlink(theirs, via);
  ASSERT_EQ(::lchown(via.c_str(), kOtherUser, kOtherUser), 0);
  std::string why;
  EXPECT_LT(OpenSaveFolder(via.string(), &why), 0);
  EXPECT_NE(why.find("through the symbolic link '" + via.string() + "' of user"), std::string::npos)
      << why;
  EXPECT_NE(why.find("belongs to another user, 'nobody' (uid 65534)"), std::string::npos) << why;
  EXPECT_TRUE(fs::is_empty(theirs));
}
