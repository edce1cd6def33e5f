#include "core/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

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
