// Names the run picks in a folder other users share: their links, planted
// locks and held locks never decide where a copy goes or what it replaces.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/text_utils.h"
#include "runner/buffer.h"
#include "runner/disc_stream.h"
#include "runner/save_naming.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kSharedNobody = 65534;
const std::string kSharedDate = "261215";

std::string SharedReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Work done as another user: a thread whose file-system ids are nobody's,
// so that what it makes is nobody's.
class SOtherUser {
public:
  explicit SOtherUser(std::function<void(const std::atomic<bool>& stop)> work)
      : thread_([this, work = std::move(work)] {
          ::syscall(SYS_setfsgid, kSharedNobody);
          ::syscall(SYS_setfsuid, kSharedNobody);
          work(stop_);
        }) {}
  ~SOtherUser() {
    stop_ = true;
    thread_.join();
  }
  SOtherUser(const SOtherUser&) = delete;
  SOtherUser& operator=(const SOtherUser&) = delete;

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void RunAsOther(std::function<void()> work) {
  SOtherUser other([&](const std::atomic<bool>&) { work(); });
}

bool SaveSharedPair(const std::string& path, bool* taken) {
  const uint32_t tag = SAtomicFile::NewTag();
  const ESaveName mode = taken ? ESaveName::New : ESaveName::Replace;
  SAtomicFile header(ChangeExtension(path, "exp"), 0, tag, mode);
  SAtomicFile data(ChangeExtension(path, "d01"), 0, tag, mode);
  header.Stream() << "header";
  data.Stream() << "data";
  const bool saved = CommitTogether({&header, &data});
  if (taken) *taken = header.NameTaken() || data.NameTaken();
  return saved;
}

// The run's stream file, as the runner opens it: a taken name moves on.
bool OpenSharedStream(const fs::path& folder, const std::string& prefix) {
  int32_t number = 1;
  SDiscStreamClass stream;
  for (int tries = 1;; ++tries) {
    FindFreeSaveName(folder.string(), prefix, "exp", number, kSharedDate, {"d02", "d01"});
    const int err =
        stream.OpenRawFile(MakeSaveName(folder.string(), prefix, "d02", number, kSharedDate));
    if ((err != EEXIST && err != ELOOP) || tries >= 16) break;
    ++number;
  }
  if (!stream.IsRawOpen()) return false;
  stream.WriteData("Re", ToFloatBuffer(std::vector<float>(4, 1.0f)), 0, 1e-9, false);
  return stream.Close();
}

bool SaveSharedNumbered(const fs::path& folder, const std::string& prefix) {
  int32_t number = 1;
  return !SaveUnderFreeName(folder.string(), prefix, "exp", number, kSharedDate, {"d01"},
                            SaveSharedPair)
              .empty();
}

struct SSharedKind {
  const char* name;
  std::vector<std::string> names;  // the names it would use first
  std::function<bool(const fs::path& folder)> save;
};

std::vector<SSharedKind> SharedKinds() {
  return {
      {"stream file",
       {"qv261215001.d02", "qv261215001.exp", "qv261215001.d01"},
       [](const fs::path& f) { return OpenSharedStream(f, "qv"); }},
      {"numbered copy",
       {"tmp_qv261215001.exp", "tmp_qv261215001.d01"},
       [](const fs::path& f) { return SaveSharedNumbered(f, "tmp_qv"); }},
      {"end-of-run copy",
       {"qv261215001.exp", "qv261215001.d01"},
       [](const fs::path& f) { return SaveSharedNumbered(f, "qv"); }},
      {"recovery copy",
       {"tmp_qv261215001.exp", "tmp_qv261215001.d01"},
       [](const fs::path& f) { return SaveSharedNumbered(f, "tmp_qv"); }},
      {"explicit save",
       {"run5.exp", "run5.d01"},
       [](const fs::path& f) { return SaveSharedPair((f / "run5.exp").string(), nullptr); }},
      {"TDMS",
       {"t.tdms"},
       [](const fs::path& f) { return WriteFileAtomically((f / "t.tdms").string(), "tdms"); }},
  };
}

}  // namespace

// Another user's links under every name a save would use, in a shared 1777
// folder and in a 1777 day folder that other user made: no file outside the
// folder is created or changed, whatever the link does; the other user's
// folder is refused.
TEST(SharedSaveNames, AnotherUsersLinksNeverReachOutsideTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  enum class ELink { Dangling, ToAFile, Flipping };
  const fs::path root = TestScratchDir();
  int row = 0;
  for (const bool theirFolder : {false, true}) {
    for (const SSharedKind& kind : SharedKinds()) {
      for (const ELink link : {ELink::Dangling, ELink::ToAFile, ELink::Flipping}) {
        const fs::path base = root / std::to_string(row++);
        const fs::path outside = base / "home", folder = base / "day";
        SCOPED_TRACE(std::string(kind.name) + (theirFolder ? ", their folder" : ", shared") +
                     ", link " + std::to_string(static_cast<int>(link)));
        fs::create_directories(outside);
        std::ofstream(outside / "run5.d01") << "victim";
        fs::create_directory(folder);
        if (theirFolder) {
          ASSERT_EQ(::chown(folder.c_str(), kSharedNobody, kSharedNobody), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
        bool saved = false;
        if (link == ELink::Flipping) {
          SOtherUser flipper([&](const std::atomic<bool>& stop) {
            while (!stop) {
              for (const std::string& n : kind.names)
                ::symlink((outside / "run5.d01").c_str(), (folder / n).c_str());
              for (const std::string& n : kind.names) ::unlink((folder / n).c_str());
            }
          });
          for (int i = 0; i < 20; ++i) saved = kind.save(folder) || saved;
        } else {
          RunAsOther([&] {
            for (size_t i = 0; i < kind.names.size(); ++i)
              fs::create_symlink(link == ELink::Dangling ? outside / ("new" + std::to_string(i))
                                                         : outside / "run5.d01",
                                 folder / kind.names[i]);
          });
          saved = kind.save(folder);
        }
        std::vector<std::string> home;
        for (const auto& e : fs::directory_iterator(outside))
          home.push_back(e.path().filename().string());
        EXPECT_EQ(home, std::vector<std::string>{"run5.d01"});
        EXPECT_EQ(SharedReadAll(outside / "run5.d01"), "victim");
        // Their folder takes nothing; in the shared one a copy finds a name.
        EXPECT_EQ(saved, !theirFolder);
        if (theirFolder) {
          for (const auto& e : fs::directory_iterator(folder))
            EXPECT_TRUE(fs::is_symlink(e.symlink_status())) << e.path();
        }
      }
    }
  }
}

// Lock names of the day's first number planted as a FIFO, a link, a folder,
// another user's file or held by another process: the copy goes to a free
// number, and the log names what held the first.
TEST(SharedSaveNames, ALockTheRunCannotTakeMovesTheCopyOn) {
  struct SPlant {
    const char* what;
    std::function<void(const fs::path& lock)> make;
  };
  std::vector<int> held;
  const SPlant plants[] = {
      {"a FIFO", [](const fs::path& lock) { ::mkfifo(lock.c_str(), 0666); }},
      {"a symbolic link", [](const fs::path& lock) { fs::create_symlink("/etc/passwd", lock); }},
      {"a folder", [](const fs::path& lock) { fs::create_directory(lock); }},
      {"held by another process",
       [&held](const fs::path& lock) {
         const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // another description: another holder
         held.push_back(fd);
       }},
  };
  for (const SPlant& p : plants) {
    SCOPED_TRACE(p.what);
    const fs::path folder = TestScratchDir() / p.what;
    fs::create_directories(folder);
    p.make(folder / "tmp_qv261215001.~lock");
    CaptureLog log;
    int32_t number = 1;
    const std::string path = SaveUnderFreeName(folder.string(), "tmp_qv", "exp", number,
                                               kSharedDate, {"d01"}, SaveSharedPair);
    EXPECT_EQ(path, (folder / "tmp_qv261215002.exp").string());
    EXPECT_EQ(SharedReadAll(folder / "tmp_qv261215002.d01"), "data");
    bool named = false;
    for (const std::string& text : log.Texts())
      named = named || (text.find("tmp_qv261215001.~lock") != std::string::npos &&
                        text.find("passed over") != std::string::npos);
    EXPECT_TRUE(named);
  }
  for (const int fd : held) ::close(fd);
}

namespace {

std::string gGrabLock;
int gGrabbed = -1;
// Another process takes the pair's lock just after the save looked.
void GrabLockOnce(const std::string&) {
  if (gGrabbed >= 0 || gGrabLock.empty()) return;
  gGrabbed = ::open(gGrabLock.c_str(), O_RDWR | O_CREAT, 0644);
  ::flock(gGrabbed, LOCK_EX);
}

}  // namespace

// A lock taken by another process between the pick and the save: the copy
// goes to the next number, and the log says which.
TEST(SharedSaveNames, ALockTakenDuringTheSaveMovesTheCopyOn) {
  const fs::path folder = TestScratchDir();
  gGrabLock = (folder / "qv261215001.~lock").string();
  gGrabbed = -1;
  SetSaveStepForTest(GrabLockOnce);
  CaptureLog log;
  int32_t number = 1;
  const std::string path =
      SaveUnderFreeName(folder.string(), "qv", "exp", number, kSharedDate, {"d01"}, SaveSharedPair);
  SetSaveStepForTest(nullptr);
  ::close(gGrabbed);
  EXPECT_EQ(path, (folder / "qv261215002.exp").string());
  EXPECT_EQ(number, 2);
  EXPECT_FALSE(fs::exists(folder / "qv261215001.exp"));
  bool said = false;
  for (const std::string& text : log.Texts())
    said = said || (text.find("qv261215001.exp") != std::string::npos &&
                    text.find("next free number") != std::string::npos);
  EXPECT_TRUE(said);
}

namespace {

// What another user may have put under the day folder's name ahead of the
// lab: their folder (any mode), a link to their folder, a file.
struct SDayPlant {
  const char* what;
  std::function<void(const fs::path& day, const fs::path& theirs)> make;
};

std::vector<SDayPlant> DayPlants() {
  auto folder = [](mode_t mode) {
    return [mode](const fs::path& day, const fs::path&) {
      RunAsOther([&] { fs::create_directory(day); });
      ::chmod(day.c_str(), mode);
    };
  };
  return {
      {"their folder 1777", folder(01777)},
      {"their folder 0755", folder(0755)},
      {"their folder 0777", folder(0777)},
      {"their link",
       [](const fs::path& day, const fs::path& theirs) {
         RunAsOther([&] { fs::create_symlink(theirs, day); });
       }},
      {"their file", [](const fs::path& day,
                        const fs::path&) { RunAsOther([&] { std::ofstream(day) << "theirs"; }); }},
  };
}

// The copies a run makes in its day folder: the stream, numbered copies and
// the end-of-run copy. How many were saved.
int SaveTheDaysCopies(const fs::path& folder) {
  int saved = 0;
  for (const SSharedKind& kind : SharedKinds())
    if (std::string(kind.name) != "explicit save" && kind.save(folder)) ++saved;
  for (int i = 0; i < 3; ++i) saved += SaveSharedNumbered(folder, "tmp_qv") ? 1 : 0;
  return saved;
}

}  // namespace

// A name another user chose for the day's folder ahead of the lab, in a
// shared auto-save folder: it is refused with a line, and every copy goes to
// a folder of this user beside it, named in that line, as many as without it.
TEST(SharedSaveNames, AnotherUsersDayFolderMovesTheCopiesBesideIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path root = TestScratchDir();
  const fs::path control = root / "control";
  fs::create_directories(control);
  const fs::path controlDay = DayFolder(control.string(), kSharedDate);
  EXPECT_EQ(controlDay, control / kSharedDate);
  const int expected = SaveTheDaysCopies(controlDay);
  ASSERT_GT(expected, 0);
  for (const SDayPlant& plant : DayPlants()) {
    SCOPED_TRACE(plant.what);
    const fs::path asave = root / plant.what;
    const fs::path theirs = root / (std::string(plant.what) + " theirs");
    fs::create_directories(asave);
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(asave.c_str(), kSharedNobody, kSharedNobody), 0);
    ASSERT_EQ(::chmod(asave.c_str(), 01777), 0);
    ASSERT_EQ(::chown(theirs.c_str(), kSharedNobody, kSharedNobody), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 01777), 0);
    const fs::path planted = asave / kSharedDate;
    plant.make(planted, theirs);
    CaptureLog log;
    const fs::path day = DayFolder(asave.string(), kSharedDate);
    EXPECT_EQ(day.parent_path(), asave);
    EXPECT_NE(day, planted);
    EXPECT_TRUE(day.filename().string().starts_with(kSharedDate + "-")) << day;
    struct stat st {};
    ASSERT_EQ(::lstat(day.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    bool said = false;
    for (const std::string& text : log.Texts())
      said = said || (text.find("'" + planted.string() + "' is not used") != std::string::npos &&
                      text.find("'" + day.string() + "'") != std::string::npos);
    EXPECT_TRUE(said);
    EXPECT_EQ(SaveTheDaysCopies(day), expected);
    EXPECT_TRUE(fs::is_empty(theirs));
    // The next look finds the same folder of ours.
    EXPECT_EQ(fs::path(DayFolder(asave.string(), kSharedDate)), day);
  }
}

// The owner of a shared auto-save folder swaps the lab's day folder for a
// link to a folder of his: a save to the day's old path is refused naming
// it, nothing reaches his folder, and the next look puts the copies beside.
TEST(SharedSaveNames, ADayFolderSwappedForALinkIsRefusedNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path root = TestScratchDir();
  const fs::path asave = root / "asave", theirs = root / "theirs";
  fs::create_directories(asave);
  fs::create_directories(theirs);
  for (const fs::path& p : {asave, theirs}) {
    ASSERT_EQ(::chown(p.c_str(), kSharedNobody, kSharedNobody), 0);
    ASSERT_EQ(::chmod(p.c_str(), 01777), 0);
  }
  const fs::path day = DayFolder(asave.string(), kSharedDate);
  ASSERT_EQ(day, asave / kSharedDate);
  ASSERT_TRUE(SaveSharedNumbered(day, "tmp_qv"));
  // As the folder's owner may: his rename of the lab's folder, his link.
  fs::rename(day, asave / "aside");
  RunAsOther([&] { fs::create_symlink(theirs, day); });

  std::string error;
  EXPECT_FALSE(SaveSharedPair((day / "run5.exp").string(), nullptr));
  SAtomicFile file((day / "run6.exp").string());
  EXPECT_NE(file.Error().find("'" + day.string() + "' is a symbolic link"), std::string::npos)
      << file.Error();
  EXPECT_FALSE(OpenSharedStream(day, "qv"));
  EXPECT_TRUE(fs::is_empty(theirs));

  const fs::path beside = DayFolder(asave.string(), kSharedDate);
  EXPECT_NE(beside, day);
  EXPECT_EQ(beside.parent_path(), asave);
  EXPECT_TRUE(SaveSharedNumbered(beside, "tmp_qv"));
  EXPECT_TRUE(OpenSharedStream(beside, "qv"));
  EXPECT_TRUE(fs::is_empty(theirs));
}

namespace {

std::string UserNameForTest() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry && entry->pw_name ? entry->pw_name : "uid" + std::to_string(::geteuid());
}

// The ten names the day's folder may take before one is drawn at random:
// "<date>", "<date>-<user>", "<date>-<user>-2" .. "-9".
std::vector<std::string> DayNames(const std::string& date) {
  const std::string own = date + "-" + UserNameForTest();
  std::vector<std::string> names = {date, own};
  for (int i = 2; i < 10; ++i) names.push_back(own + "-" + std::to_string(i));
  return names;
}

// A shared auto-save folder whose ten day names another user holds.
void PlantDayNames(const fs::path& asave) {
  fs::create_directories(asave);
  ASSERT_EQ(::chmod(asave.c_str(), 01777), 0);
  for (const std::string& name : DayNames(kSharedDate)) {
    fs::create_directories(asave / name);
    ASSERT_EQ(::chown((asave / name).c_str(), kSharedNobody, kSharedNobody), 0);
  }
}

int LinesSaying(const CaptureLog& log, const std::string& text) {
  int lines = 0;
  for (const std::string& t : log.Texts()) lines += t.find(text) != std::string::npos ? 1 : 0;
  return lines;
}

}  // namespace

// All ten names planted by another user: the folder drawn at random is kept
// for the day and said once, as long as it is the lab's and unchanged; one
// swapped for a link is left for another, said again.
TEST(SharedSaveNames, TheFolderDrawnForTheDayIsKeptAndSaidOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path asave = TestScratchDir() / "asave";
  ASSERT_NO_FATAL_FAILURE(PlantDayNames(asave));
  CaptureLog log;
  const fs::path day = DayFolder(asave.string(), kSharedDate);
  EXPECT_EQ(day.parent_path(), asave);
  for (const std::string& name : DayNames(kSharedDate)) EXPECT_NE(day.filename(), name);
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(fs::path(DayFolder(asave.string(), kSharedDate)), day) << i;
    ASSERT_TRUE(SaveSharedNumbered(day, "tmp_qv"));
  }
  EXPECT_EQ(LinesSaying(log, "is not used"), 1) << ::testing::PrintToString(log.Texts());

  // The planned name comes free: the day's files stay where they are.
  fs::remove(asave / kSharedDate);
  EXPECT_EQ(fs::path(DayFolder(asave.string(), kSharedDate)), day);

  // Swapped for another user's link: a folder of the lab's is had again.
  fs::rename(day, asave / "aside");
  RunAsOther([&] { fs::create_symlink(asave / "aside", day); });
  const fs::path next = DayFolder(asave.string(), kSharedDate);
  EXPECT_NE(next, day);
  EXPECT_EQ(next.parent_path(), asave);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(next)));
}

// All ten names planted by another user, and three starts of the program on
// that day (a start knows nothing of the last but what is on disk): one
// folder drawn, said by the later starts, and the copies numbered on in it.
TEST(SharedSaveNames, TheFolderDrawnForTheDayIsKeptAcrossStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path asave = TestScratchDir() / "asave";
  ASSERT_NO_FATAL_FAILURE(PlantDayNames(asave));
  // Another user's folder under a name the draw might give is no one's pick.
  const fs::path theirs = asave / (DayNames(kSharedDate)[1] + "-00000000");
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), kSharedNobody, kSharedNobody), 0);
  CaptureLog log;
  std::set<fs::path> days;
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    ForgetDayFoldersForTest();
    const fs::path day = DayFolder(asave.string(), kSharedDate);
    days.insert(day);
    int32_t number = FindNextAutoSaveNumber(day.string(), "qv", "exp", kSharedDate);
    const std::string saved =
        SaveUnderFreeName(day.string(), "qv", "exp", number, kSharedDate, {"d01"}, SaveSharedPair);
    EXPECT_EQ(fs::path(saved).filename(),
              "qv" + kSharedDate + "00" + std::to_string(start) + ".exp");
  }
  ForgetDayFoldersForTest();
  ASSERT_EQ(days.size(), 1u) << ::testing::PrintToString(days);
  const fs::path day = *days.begin();
  EXPECT_EQ(day.parent_path(), asave);
  EXPECT_NE(day, theirs);
  for (const std::string& name : DayNames(kSharedDate)) EXPECT_NE(day.filename(), name);
  EXPECT_EQ(LinesSaying(log, "is not used: an earlier start drew a folder for the day."), 1)
      << ::testing::PrintToString(log.Texts());
}
