/*
 * Pins down the text helpers, mostly through tables of input and expected output: splitting lists
 * and lines, reading flags and whole numbers, taking paths apart and joining them. Many rows hold
 * edge cases, such as empty text, a trailing separator or mixed slashes, that callers may rely on.
 * Only the directory test touches the file system, below TestScratchDir().
 */
#include "core/text_utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using Lines = std::vector<std::string>;

// result is the count SplitList returns, expected the list after padding with empty strings up to
// minimum. The two can differ: "a," with a minimum of 4 leaves four entries but returns 2.
struct SplitCase {
  const char* text;
  int minimum;
  const char* separators;
  const char* escape;
  Lines expected;
  int result;
};

TEST(SplitList, Table) {
  // Blanks in front of a part are dropped, those behind it kept. With the separators " ,", "a, b"
  // is cut at the comma and the blank skipped, giving two parts; "a , b" is cut at the blank
  // first, so the comma then ends an empty part.
  const std::vector<SplitCase> cases = {
      {"a\\,b,c", 0, ",", "\\", {"a,b", "c"}, 2},
      {"a\\,,b", 0, ",", "\\", {"a,", "b"}, 2},
      {"a\\,\\,b", 0, ",", "\\", {"a,,b"}, 1},
      {"a,", 0, ",", "", {"a", ""}, 2},
      {"a,", 4, ",", "", {"a", "", "", ""}, 2},
      {"", 0, ",", "", {}, 0},
      {"", 2, ",", "", {"", ""}, 0},
      {"x, y", 3, "", "", {"x, y", "", ""}, 3},  // no separators: padded count
      {"a, b", 0, " ,", "", {"a", "b"}, 2},
      {"a , b", 0, " ,", "", {"a", "", "b"}, 3},
      {"  a,  b ,c", 0, ",", "", {"a", "b ", "c"}, 3},
      {",,", 0, ",", "", {"", "", ""}, 3},
      {"a;b,c", 0, ",;", "", {"a", "b", "c"}, 3},
      {"\\,a", 0, ",", "\\", {",a"}, 1},
      {"a\\b", 0, ",", "\\", {"a\\b"}, 1},     // escape before a non-separator stays
      // Escapes after the first cut stay effective with several separators.
      {"a,b\\ c", 0, ", ", "\\", {"a", "b c"}, 2},
  };
  for (const auto& c : cases) {
    // The old entry has to vanish even when the text is empty: the list is replaced, not extended.
    Lines out = {"old"};
    EXPECT_EQ(SplitList(c.text, out, c.minimum, c.separators, c.escape), c.result) << c.text;
    EXPECT_EQ(out, c.expected) << c.text;
    EXPECT_EQ(SplitList(c.text, c.separators, c.escape, c.minimum), c.expected) << c.text;
  }
}

TEST(SplitIntoLines, SplitsAtLineFeeds) {
  Lines out = {"keep"};
  // Empty text leaves the list as it was, unlike SplitList, which clears it.
  EXPECT_EQ(SplitIntoLines("", out), 0);
  EXPECT_EQ(out, Lines{"keep"});
  // A final line feed ends the last line without opening an empty one.
  EXPECT_EQ(SplitIntoLines("a\nb\n", out), 2);
  EXPECT_EQ(out, (Lines{"a", "b"}));
  EXPECT_EQ(SplitIntoLines("a\n\nb", out), 3);
  EXPECT_EQ(out, (Lines{"a", "", "b"}));
  std::string longLine(5000, 'x');
  EXPECT_EQ(SplitIntoLines(longLine, out), 1);
  EXPECT_EQ(out[0].size(), 5000u);
  EXPECT_EQ(LinesToAnsiString({"a", "b"}), "a\nb\n");
  StringsToLines({"x", "y"}, out);
  EXPECT_EQ(out, (Lines{"x", "y"}));
}

// The part after the sign comes first in the arguments. Without a sign neither string is written,
// so preset defaults survive; later signs stay in the second part.
TEST(SplitAtSign, FirstAtSign) {
  std::string after = "A", before = "B";
  SplitAtSign("nothing", after, before);
  EXPECT_EQ(after, "A");
  EXPECT_EQ(before, "B");
  SplitAtSign("Out1@Dev@x", after, before);
  EXPECT_EQ(after, "Dev@x");
  EXPECT_EQ(before, "Out1");
}

// A word inside a longer text is enough, but its case matters: "true" and "TRUE" count, "True"
// does not.
TEST(IsTrueText, Words) {
  EXPECT_TRUE(IsTrueText("10"));
  EXPECT_TRUE(IsTrueText("true"));
  EXPECT_TRUE(IsTrueText("is TRUE"));
  EXPECT_FALSE(IsTrueText("True"));
  EXPECT_FALSE(IsTrueText("0"));
  EXPECT_FALSE(IsTrueText(nullptr));
  EXPECT_TRUE(IsTrueString("1"));
  EXPECT_FALSE(IsTrueString(""));
}

TEST(Paths, Parts) {
  struct Case {
    const char* path;
    const char* directory;
    const char* base;
    const char* withExp;
  };
  // Without a separator PathDirectory returns the whole path, so "name" is its own directory. A
  // colon cuts only behind a single drive letter, and the directory then lacks the colon. Only the
  // last extension is replaced.
  const std::vector<Case> cases = {
      {"/x/y.tar.gz", "/x", "y.tar", "/x/y.tar.exp"},
      {"C:\\data.d\\file", "C:\\data.d", "file", "C:\\data.d\\file.exp"},
      {"C:file.cfg", "C", "file", "C:file.exp"},
      {"dir/a:b.txt", "dir", "a:b", "dir/a:b.exp"},  // ":" inside a Linux name
      {"ab:c.txt", "ab:c.txt", "ab:c", "ab:c.exp"},   // not a drive letter
      {"name", "name", "name", "name.exp"},
      {"mixed\\dir/n.x", "mixed\\dir", "n", "mixed\\dir/n.exp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathDirectory(c.path), c.directory) << c.path;
    EXPECT_EQ(PathBaseName(c.path), c.base) << c.path;
    EXPECT_EQ(ChangeExtension(c.path, "exp"), c.withExp) << c.path;
  }
  // The dot in front of the new extension is optional.
  EXPECT_EQ(ChangeExtension("conf/spec", ".cfg"), "conf/spec.cfg");
}

TEST(CreateDirectoryPath, CreatesEveryLevel) {
  namespace fs = std::filesystem;
  const fs::path root = TestScratchDir() / "root";
  // Absolute with both separator kinds.
  std::string path = root.string() + "\\a/b\\c";
  EXPECT_TRUE(CreateDirectoryPath(path));
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
  EXPECT_TRUE(CreateDirectoryPath(path + "/"));  // existing: fine
  // A file in the way fails.
  std::ofstream(root / "file") << "x";
  // An existing path counts as success only if it is a directory, so both the file itself and a
  // path below it fail.
  EXPECT_FALSE(CreateDirectoryPath(root.string() + "/file/sub"));
  EXPECT_FALSE(CreateDirectoryPath(root.string() + "/file"));
}

}  // namespace

TEST(TextUtils, ParseIntegerTakesOnlyAWholeNumber) {
  struct Case {
    const char* text;
    bool ok;
    long long value;
  };
  // Blanks around the number are skipped, but a tab is not.
  const std::vector<Case> cases = {
      {"42", true, 42},      {"  +7 ", true, 7}, {"-3", true, -3}, {"", false, 0},
      {"+", false, 0},       {"4x", false, 0},   {"1.5", false, 0}, {"\t5", false, 0},
      {"99999999999", true, 99999999999LL},
  };
  for (const auto& c : cases) {
    // A refused text must leave the -1 in place.
    long long v = -1;
    EXPECT_EQ(ParseInteger(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : -1) << c.text;
  }
  EXPECT_EQ(Trim(" \ta b\t "), "a b");
  // The second argument replaces the default set of blanks and tabs, so here the leading tab
  // stays.
  EXPECT_EQ(Trim("\t x ", " "), "\t x");
}

TEST(TextUtils, JoinPathAddsOneSeparatorAndUpperCaseOnlyAscii) {
  const std::vector<std::pair<std::pair<const char*, const char*>, const char*>> joins = {
      {{"", "a.cfp"}, "a.cfp"},
      {{"dir", "a.cfp"}, "dir/a.cfp"},
      {{"dir/", "a.cfp"}, "dir/a.cfp"},
      {{"C:\\cfg\\", "a.cfp"}, "C:\\cfg\\a.cfp"},
  };
  for (const auto& [in, out] : joins) EXPECT_EQ(JoinPath(in.first, in.second), out) << in.first;
  EXPECT_EQ(UpperCase("Begin exact"), "BEGIN EXACT");
  // C3 A4 is one non-ASCII letter in UTF-8; its bytes must pass unchanged while the x is raised.
  EXPECT_EQ(UpperCase("\xC3\xA4x"), "\xC3\xA4X");
}
