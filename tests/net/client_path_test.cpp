#include "net/client_path.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace fs = std::filesystem;

TEST(ClientPath, StaysBelowItsBaseWhateverTheSpelling) {
  const fs::path root = fs::canonical(TestScratchDir());
  const fs::path base = root / "base";
  const fs::path outside = root / "outside";
  fs::create_directories(base / "cfg2");
  fs::create_directories(outside);
  WriteFileBytes(base / "cfg2" / "a.cfg", "x");
  WriteFileBytes(outside / "secret", "s");
  fs::create_directory_symlink(base / "cfg2", base / "in");
  fs::create_directory_symlink(outside, base / "out");
  fs::create_symlink(outside / "secret", base / "leak");
  fs::create_symlink(outside / "new.cfg", base / "dangling");

  struct Case {
    std::string path;
    const char* relative;  // nullptr: refused
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"\\", ""},
      {"\\cfg2\\a.cfg", "cfg2/a.cfg"},
      {"cfg2/a.cfg", "cfg2/a.cfg"},
      {"/cfg2//./a.cfg/", "cfg2/a.cfg"},
      {"/etc/passwd", "etc/passwd"},  // the top of the base, not of the file system
      {"new/dir/file.cfg", "new/dir/file.cfg"},
      {"in/a.cfg", "cfg2/a.cfg"},  // a link that stays inside
      {"C:\\Windows\\x", nullptr},
      {"c:x", nullptr},
      {"\\D:\\x", nullptr},
      {"..", nullptr},
      {"..\\outside\\secret", nullptr},
      {"cfg2/../../outside/secret", nullptr},
      {"out", nullptr},
      {"out/secret", nullptr},
      {"leak", nullptr},
      {"dangling", nullptr},
      {"dangling/x", nullptr},
      {std::string("cfg2\0/a.cfg", 11), nullptr},
  };
  for (const auto& c : cases) {
    SClientPath out;
    std::string reason;
    const bool ok = ConfineClientPath(base.string(), c.path, out, reason);
    if (c.relative == nullptr) {
      EXPECT_FALSE(ok) << c.path << " -> " << out.Full();
      EXPECT_FALSE(reason.empty()) << c.path;
      continue;
    }
    ASSERT_TRUE(ok) << c.path << ": " << reason;
    EXPECT_EQ(out.Base, base.string()) << c.path;
    EXPECT_EQ(out.Relative, c.relative) << c.path;
    EXPECT_EQ(out.Full(), *c.relative ? (base / c.relative).string() : base.string()) << c.path;
  }

  SClientPath out;
  std::string reason;
  EXPECT_FALSE(ConfineClientPath("", "a.cfg", out, reason));
  // A base given through a link or with a trailing separator is taken canonical.
  fs::create_directory_symlink(base, root / "base-link");
  ASSERT_TRUE(ConfineClientPath((root / "base-link").string() + "/", "in/a.cfg", out, reason))
      << reason;
  EXPECT_EQ(out.Full(), (base / "cfg2" / "a.cfg").string());
}
