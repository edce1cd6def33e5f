// Names of the auto-saved files and the removal of temporary ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "journal_test_support.h"
#include "runner/save_naming.h"
#include "test_support.h"

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

namespace {

std::time_t LocalNoon(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

void Touch(const fs::path& path) { WriteFileBytes(path, "x"); }

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

}  // namespace

TEST(SaveNaming, DateTextIsTwoDigitsOfYearMonthAndDay) {
  EXPECT_EQ(DateText(LocalNoon(2010, 5, 13)), "100513");
  EXPECT_EQ(DateText(LocalNoon(2009, 1, 2)), "090102");
  EXPECT_EQ(DateText(LocalNoon(2031, 12, 31)), "311231");
}

TEST(SaveNaming, NameJoinsFolderPrefixDateAndNumberAndMakesTheFolder) {
  const fs::path dir = TestScratchDir() / "save" / "100513";
  EXPECT_EQ(MakeSaveName(dir.string(), "qv", "exp", 7, "100513"),
            (dir / "qv100513007.exp").string());
  EXPECT_TRUE(fs::is_directory(dir));
  // Without a prefix the folder text is the start of the name; numbers grow past three digits.
  const std::string stem = (TestScratchDir() / "queue" / "run").string();
  EXPECT_EQ(MakeSaveName(stem, "", "exp", 3, "100513"), stem + "003.exp");
  EXPECT_EQ(MakeSaveName(stem, "", "exp", 1234, "100513"), stem + "1234.exp");
  EXPECT_TRUE(fs::is_directory(TestScratchDir() / "queue"));
}

TEST(SaveNaming, FreeNumberStepsByTenThenByOne) {
  const fs::path dir = TestScratchDir();
  int32_t number = 1;
  EXPECT_EQ(FindFreeSaveName(dir.string(), "qv", "exp", number, "100513"),
            (dir / "qv100513001.exp").string());
  EXPECT_EQ(number, 1);
  for (int i = 1; i <= 12; ++i) Touch(MakeSaveName(dir.string(), "qv", "exp", i, "100513"));
  number = 1;
  EXPECT_EQ(FindFreeSaveName(dir.string(), "qv", "exp", number, "100513"),
            (dir / "qv100513013.exp").string());
  EXPECT_EQ(number, 13);
  number = 12;
  FindFreeSaveName(dir.string(), "qv", "exp", number, "100513");
  EXPECT_EQ(number, 13);
}

// A data file or stream without its header still takes its number.
TEST(SaveNaming, ASiblingFileTakesTheNumberToo) {
  const fs::path dir = TestScratchDir();
  Touch((dir / "qv100513001.d02").string());
  Touch((dir / "qv100513002.d01").string());
  int32_t number = 1;
  EXPECT_EQ(FindFreeSaveName(dir.string(), "qv", "exp", number, "100513"),
            (dir / "qv100513001.exp").string());
  EXPECT_EQ(FindFreeSaveName(dir.string(), "qv", "exp", number, "100513", {"d01", "d02"}),
            (dir / "qv100513003.exp").string());
  EXPECT_EQ(number, 3);
}

TEST(SaveNaming, NextAutoSaveNumberFollowsTheLargestOfTheDay) {
  const fs::path dir = TestScratchDir();
  EXPECT_EQ(FindNextAutoSaveNumber(dir.string(), "qv", "exp", "100513"), 1);
  EXPECT_EQ(FindNextAutoSaveNumber((dir / "missing").string(), "qv", "exp", "100513"), 1);
  Touch(dir / "qv100513001.exp");
  Touch(dir / "qv100513004.exp");
  Touch(dir / "qv100512009.exp");  // another day
  Touch(dir / "qv100513008.d01");  // not a header
  Touch(dir / "xy100513007.exp");  // another prefix
  fs::create_directory(dir / "qv100513006.exp");
  EXPECT_EQ(FindNextAutoSaveNumber(dir.string(), "qv", "exp", "100513"), 5);
  Touch(dir / "qv1005131000.exp");
  EXPECT_EQ(FindNextAutoSaveNumber(dir.string(), "qv", "exp", "100513"), 1001);
}

TEST(SaveNaming, TemporaryFilesGoOnlyByPrefixExtensionAndFolder) {
  const fs::path dir = TestScratchDir() / "100513";
  const fs::path other = TestScratchDir() / "other";
  fs::create_directories(dir);
  fs::create_directories(other);
  for (const char* name : {"tmp_qv100513001.exp", "tmp_qv100513002.d01", "tmp_qv100513003.d02",
                           "qv100513001.exp", "notes.exp", "tmp_qv.expx"})
    Touch(dir / name);
  fs::create_directory(dir / "tmp_qvdir.exp");
  Touch(other / "tmp_qv100513009.exp");
  fs::create_symlink(other / "tmp_qv100513009.exp", dir / "tmp_qvlink.exp");

  struct Case {
    std::string folder, prefix, extension;
    int removed;
  };
  const std::vector<Case> refused = {
      {dir.string(), "", "exp", 0},      // an empty prefix
      {"", "tmp_qv", "exp", 0},          // no folder
      {dir.string(), "tmp_qv", "*", 0},  // a wildcard
      {dir.string(), "tmp_qv", "e?p", 0},
      {dir.string(), "../other/tmp_qv", "exp", 0},  // outside the folder
  };
  for (const Case& c : refused)
    EXPECT_EQ(RemoveTemporaryFiles(c.folder, c.prefix, c.extension), c.removed) << c.prefix;

  EXPECT_EQ(RemoveTemporaryFiles(dir.string(), "tmp_qv", "exp"), 1);
  EXPECT_EQ(RemoveTemporaryFiles(dir.string(), "tmp_qv", "d01"), 1);
  EXPECT_EQ(RemoveTemporaryFiles(dir.string(), "tmp_qv", "d02"), 1);
  EXPECT_THAT(Names(dir), UnorderedElementsAre("qv100513001.exp", "notes.exp", "tmp_qv.expx",
                                               "tmp_qvdir.exp", "tmp_qvlink.exp"));
  EXPECT_TRUE(fs::exists(other / "tmp_qv100513009.exp"));
}

// A program killed between its copy's journal and its renames leaves the
// copy's temporaries and journal under number 7. The next program's choice
// of a number finishes that commit first (or, when a rename cannot be done,
// puts it back as the live commit would have): the killed copy is published
// under its own number or not at all, and the new copy takes another.
TEST(SaveNaming, AKilledCopysNumberIsNeverTakenAgain) {
  struct Case {
    const char* prefix;  // "tmp": the copy during a run; "qv": the numbered copy
    bool blocked;        // the data's name holds a folder: the commit cannot finish
  };
  for (const Case c :
       {Case{"tmp", false}, Case{"qv", false}, Case{"tmp", true}, Case{"qv", true}}) {
    SCOPED_TRACE(std::string(c.prefix) + (c.blocked ? " blocked" : ""));
    const fs::path dir = TestScratchDir() / (std::string(c.prefix) + (c.blocked ? "b" : ""));
    fs::create_directories(dir);
    const std::string suffix = Suffix(GonePid(), 3);
    const std::string header = (dir / (std::string(c.prefix) + "100513007.exp")).string();
    const std::string data = (dir / (std::string(c.prefix) + "100513007.d01")).string();
    Touch(dir / (std::string(c.prefix) + "100513006.exp"));
    WriteFileBytes(header + suffix, "killed header");
    WriteFileBytes(data + suffix, "killed data");
    WriteFileBytes(header + suffix + ".commit",
                   "morvask-commit 2\nN " + fs::path(header).filename().string() + " " +
                       Id(header + suffix) + "\nF " + fs::path(data).filename().string() + " " +
                       Id(data + suffix) + "\nend\n");
    if (c.blocked) fs::create_directories(fs::path(data) / "held");

    // Put back, the killed copy holds no number; the data's name still does.
    EXPECT_EQ(FindNextAutoSaveNumber(dir.string(), c.prefix, "exp", "100513"), c.blocked ? 7 : 8);
    int32_t number = 7;
    EXPECT_EQ(FindFreeSaveName(dir.string(), c.prefix, "exp", number, "100513", {"d01", "d02"}),
              (dir / (std::string(c.prefix) + "100513008.exp")).string());
    if (c.blocked) {
      EXPECT_FALSE(fs::exists(header));
      EXPECT_FALSE(fs::exists(data + suffix));
    } else {
      EXPECT_EQ(ReadFileBytes(header), "killed header");
      EXPECT_EQ(ReadFileBytes(data), "killed data");
    }
  }
}
