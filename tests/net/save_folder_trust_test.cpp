// The auto-save folder is the lab's from the moment the options name it: the
// owner of a shared auto-save folder who swaps the lab's day folder for a link
// before any run gets nothing written, removed or read through it.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "experiment/experiment.h"
#include "experiment/save_format.h"
#include "framework/runner_options.h"
#include "net/net_test_util.h"
#include "net/remote_file_save.h"
#include "net/server.h"
#include "runner/demon.h"
#include "runner/save_naming.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

std::string Contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What the link's target holds, name and bytes.
std::map<std::string, std::string> Holdings(const fs::path& dir) {
  std::map<std::string, std::string> held;
  for (const auto& e : fs::directory_iterator(dir))
    held[e.path().filename().string()] = Contents(e.path());
  return held;
}

}  // namespace

TEST(SaveFolderTrust, ADayFolderLinkedAwayBeforeTheFirstRunGetsNothingThroughTheLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A folder of its own each time: the sweep's line is said once a folder.
  static int runs = 0;
  const fs::path root = fs::canonical(TestScratchDir()) / std::to_string(++runs);
  const fs::path asave = root / "asave", theirs = root / "theirs", work = root / "work";
  for (const fs::path& p : {asave, theirs, work}) fs::create_directories(p);
  for (const fs::path& p : {asave, theirs}) {
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(p.c_str(), 01777), 0);
  }
  const std::string date = DateText(std::time(nullptr));
  const fs::path day = asave / date;
  fs::create_symlink(theirs, day);
  ASSERT_EQ(::lchown(day.c_str(), kNobody, kNobody), 0);
  // A file of the name the lab saves, and a leftover the start-up sweep
  // would remove (this user's, a day old, of a gone process).
  std::ofstream(theirs / "x.exp") << "their header";
  std::ofstream(theirs / "x.d01") << "their data";
  const fs::path leftover = theirs / "y.exp.~4194303-3";
  std::ofstream(leftover) << "half a save";
  const timespec old[2] = {{std::time(nullptr) - 2 * 24 * 3600, 0},
                           {std::time(nullptr) - 2 * 24 * 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), old, 0), 0);
  const auto before = Holdings(theirs);
  const auto namesTheLink = [&](const std::string& text) {
    return text.find("'" + day.string() + "' is a symbolic link of user 'nobody' (uid 65534) to '" +
                     theirs.string() + "'") != std::string::npos;
  };

  SServer server(work.string(), 7, std::make_unique<SManualTimer>());
  CaptureLog log;  // after the server, which takes the server's log for itself
  SRunnerOptions options;
  options.AutoSaveDir = asave.string();
  server.Runner().ApplyOptions(options);
  if (server.Runner().GetDateText() != date) GTEST_SKIP() << "the date changed meanwhile";
  bool swept = false;
  for (const std::string& text : log.Texts())
    swept = swept ||
            (text.find("Nothing in '" + day.string() + "' is swept") == 0 && namesTheLink(text));
  EXPECT_TRUE(swept) << ::testing::PrintToString(log.Texts());

  // The lab's Save of an experiment into the day folder, before any run.
  SExperiment experiment;
  std::string error;
  EXPECT_FALSE(
      experiment.SaveToFiles((day / "x.exp").string(), SSaveFormat{}, true, "test", false, &error));
  EXPECT_TRUE(namesTheLink(error)) << error;
  // A client's save of its files there.
  SRemoteFileSave clientSave(&log);
  EXPECT_FALSE(clientSave.AddRequest(0, (day / "x.exp").string()).Opened);
  EXPECT_FALSE(clientSave.AddRequest(1, (day / "x.d01").string()).Opened);
  bool told = false;
  for (const std::string& text : log.Texts(mlNotice)) told = told || namesTheLink(text);
  EXPECT_TRUE(told) << ::testing::PrintToString(log.Texts());
  // A load from there reads nothing of his.
  std::string failure;
  SExperiment::LoadExperiment((day / "x.exp").string(), "d01", {}, true, 1u << 20, nullptr,
                              &failure);
  EXPECT_NE(failure.find("is not read"), std::string::npos) << failure;
  EXPECT_TRUE(namesTheLink(failure)) << failure;

  EXPECT_EQ(Holdings(theirs), before);
}
