/*
 * Tests SIniFileEx on real files in a scratch directory, and the Ini helpers on objects built with
 * an empty path, which live in memory and exchange text through LoadFromText and ToText. Changes
 * collect in the object until UpdateFile or the destructor writes the file, so inner blocks fix
 * the moment of saving before the bytes on disk are checked. UpdateFile throws when it fails; the
 * destructor reports to a handler that all objects share. The helpers spread long or multi-line
 * values over numbered keys that end with a terminator.
 */
#include "core/error.h"
#include "core/ini_file.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class IniFileTest : public ::testing::Test {
protected:
  void SetUp() override { dir_ = TestScratchDir(); }
  // The handler is static and would outlast the test, along with references its lambda holds to
  // local variables.
  void TearDown() override { SIniFileEx::SetWriteFailureHandler(nullptr); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  static void Put(const std::string& path, const std::string& text) { WriteFileBytes(path, text); }
  static std::string Get(const std::string& path) { return ReadFileBytes(path); }
  fs::path dir_;
};

// Section and key names match without regard to case, and the spelling met first is the one
// listed. The second [GENERAL] adds its keys to the first section, so late is found there and the
// section is listed once.
TEST_F(IniFileTest, ReadsTheDialectOfHandWrittenFiles) {
  const std::string path = Path("a.cfg");
  Put(path,
      "\xEF\xBB\xBF; settings\r\n"
      "[General]\r\n"
      "Name =  first value \t\r\n"
      "name=second\r\n"        // duplicate: the first wins
      "Empty=\r\n"
      "# comment\r\n"
      "nokey line\r\n"
      "\r\n"
      "[Other]\r\n"
      "x=1\r\n"
      "[GENERAL]\r\n"          // the same section again
      "late=yes\r\n");
  SIniFileEx ini(path);
  EXPECT_EQ(ini.ReadString("general", "NAME", "d"), "first value");
  EXPECT_EQ(ini.ReadString("General", "Empty", "d"), "");
  EXPECT_EQ(ini.ReadString("General", "missing", "d"), "d");
  EXPECT_EQ(ini.ReadString("Missing", "x", "d"), "d");
  EXPECT_EQ(ini.ReadString("general", "late", "d"), "yes");
  EXPECT_TRUE(ini.ValueExists("GENERAL", "empty"));
  EXPECT_FALSE(ini.ValueExists("General", "nokey line"));
  EXPECT_TRUE(ini.SectionExists("other"));
  Lines keys;
  ini.ReadSection("general", keys);
  EXPECT_EQ(keys, (Lines{"Name", "Empty", "late"}));
  ini.ReadSections(keys);
  EXPECT_EQ(keys, (Lines{"General", "Other"}));
  EXPECT_FALSE(ini.Modified());
}

TEST_F(IniFileTest, WritesWholeFileKeepingOrderCommentsAndLineEnds) {
  const std::string path = Path("b.ini");
  Put(path, "; head\r\n[A]\r\nk1=1\r\n; note\r\nk2=2\r\n\r\n[B]\r\nz=9\r\n");
  {
    SIniFileEx ini(path);
    ini.WriteString("a", "K2", "two");   // existing key keeps its name and place
    ini.WriteString("A", "k3", "3");     // new key after the last key of A
    ini.WriteString("C", "c", "x\ny");   // line breaks cannot break the file
    ini.WriteInteger("B", "n", -5);
    ini.DeleteKey("B", "z");
    EXPECT_TRUE(ini.Modified());
    ini.UpdateFile();
    EXPECT_FALSE(ini.Modified());
  }
  // k3 lands directly after k2, ahead of the blank line that closes section A. Section C gets a
  // blank line before it, new lines take the file's CRLF ends, and the line feed inside the value
  // of c has become a blank.
  EXPECT_EQ(Get(path),
            "; head\r\n[A]\r\nk1=1\r\n; note\r\nk2=two\r\nk3=3\r\n\r\n[B]\r\nn=-5\r\n\r\n"
            "[C]\r\nc=x y\r\n");
  // No temporary file is left behind.
  int files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1);

  SIniFileEx ini(path);
  // Erasing A takes its inner comment and trailing blank line with it; the head comment stays
  // because it stands before the first section.
  ini.EraseSection("a");
  ini.UpdateFile();
  EXPECT_EQ(Get(path), "; head\r\n[B]\r\nn=-5\r\n\r\n[C]\r\nc=x y\r\n");
}

TEST_F(IniFileTest, MissingFileReadsEmptyAndDestructorSaves) {
  const std::string path = Path("new.ini");
  {
    SIniFileEx ini(path);
    EXPECT_EQ(ini.ReadString("s", "k", "def"), "def");
    EXPECT_EQ(ini.ReadInteger("s", "k", 7), 7);
  }
  EXPECT_FALSE(fs::exists(path));  // nothing written, nothing created
  {
    SIniFileEx ini(path);
    ini.WriteString("s", "k", "v");
    ini.WriteBool("s", "b", true);
  }
  EXPECT_EQ(Get(path), "[s]\nk=v\nb=1\n");
  // Rewriting the same values does not count as a change.
  SIniFileEx ini(path);
  ini.WriteString("S", "K", "v");
  EXPECT_FALSE(ini.Modified());
}

TEST_F(IniFileTest, FailedWriteIsReported) {
  const std::string path = Path("no_such_dir/x.ini");
  {
    SIniFileEx ini(path);
    ini.WriteString("s", "k", "v");
    // A failed save leaves the object marked as modified, so the change is not forgotten.
    EXPECT_THROW(ini.UpdateFile(), SError);
    EXPECT_TRUE(ini.Modified());
    std::string reported;
    SIniFileEx::SetWriteFailureHandler([&](const std::string& m) { reported = m; });
    {
      SIniFileEx other(path);
      other.WriteString("s", "k", "v");
    }
    EXPECT_NE(reported.find("no_such_dir/x.ini"), std::string::npos) << reported;
    // ini is still modified and tries to save once more when it is destroyed. By then reported,
    // declared after it, is already gone, so the handler that refers to it must be replaced first.
    SIniFileEx::SetWriteFailureHandler([](const std::string&) {});
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(IniFileTest, DirectoryInPlaceOfTheFileIsLeftAlone) {
  // The throw below leaves ini modified, so its destructor fails a second time; the empty handler
  // swallows that report.
  SIniFileEx::SetWriteFailureHandler([](const std::string&) {});
  {
    SIniFileEx ini(dir_.string());
    ini.WriteString("s", "k", "x");
    EXPECT_THROW(ini.UpdateFile(), SError);
  }
  EXPECT_TRUE(fs::is_directory(dir_));
}

TEST_F(IniFileTest, UnreadableFileIsNeverOverwritten) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  SIniFileEx::SetWriteFailureHandler([](const std::string&) {});
  const std::string path = Path("locked.ini");
  Put(path, "[s]\nk=precious\n");
  fs::permissions(path, fs::perms::none);
  {
    SIniFileEx ini(path);
    // If the failed read were taken for an empty file, saving this one key would replace the file
    // and lose k.
    ini.WriteString("s", "other", "x");
    EXPECT_THROW(ini.UpdateFile(), SError);
  }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Get(path), "[s]\nk=precious\n");
}

TEST_F(IniFileTest, KeepsModeAndWritesThroughSymlink) {
  const std::string path = Path("real.ini");
  Put(path, "[s]\nk=1\n");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(path, Path("link.ini"));
  {
    SIniFileEx ini(Path("link.ini"));
    ini.WriteString("s", "k", "2");
  }
  // Renaming a new file over the given path would turn the link into a regular file and leave
  // real.ini with the old value. The mode is checked because a newly created file would otherwise
  // get default permissions.
  EXPECT_TRUE(fs::is_symlink(Path("link.ini")));
  EXPECT_EQ(Get(path), "[s]\nk=2\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(IniFile, TypedValues) {
  SIniFileEx ini("");
  ini.LoadFromText(
      "[n]\na=42\nb= -7 \nc=0x1F\nd=12abc\ne=\nf=99999999999\ng=2.5e-3\nh=1,5\ni=+3\n");
  EXPECT_EQ(ini.ReadInteger("n", "a", 0), 42);
  EXPECT_EQ(ini.ReadInteger("n", "b", 0), -7);
  EXPECT_EQ(ini.ReadInteger("n", "c", 0), 31);
  // A number must fill the whole value, so 12abc gives the default and not 12. So does
  // 99999999999, which is too large for 32 bits, instead of being cut off.
  EXPECT_EQ(ini.ReadInteger("n", "d", 5), 5);
  EXPECT_EQ(ini.ReadInteger("n", "e", 5), 5);
  EXPECT_EQ(ini.ReadInteger("n", "f", 5), 5);
  EXPECT_EQ(ini.ReadInteger("n", "i", 0), 3);
  EXPECT_TRUE(ini.ReadBool("n", "a", false));
  EXPECT_TRUE(ini.ReadBool("n", "missing", true));
  EXPECT_FALSE(ini.ReadBool("n", "missing", false));
  EXPECT_EQ(ini.ReadFloat("n", "g", 0), 2.5e-3);
  EXPECT_EQ(ini.ReadFloat("n", "h", -1), -1);  // a decimal comma is no number
  EXPECT_EQ(ini.ReadFloat("n", "i", 0), 3);
  ini.WriteFloat("n", "w", 0.1);
  EXPECT_EQ(ini.ReadString("n", "w", ""), "0.1");
  ini.UpdateFile();  // memory only: nothing to write, no error
}

// Names are stored without outer blanks; lookups must find them the same way,
// or every write under a padded name would add another copy of the section.
TEST(IniFile, PaddedNamesFindTheStoredOnes) {
  SIniFileEx ini("");
  ini.LoadFromText("[s]\nk=old\n");
  ini.WriteString(" s ", " k ", "new");
  ini.WriteString(" s", "other", "1");
  EXPECT_EQ(ini.ReadString("s", "k", ""), "new");
  EXPECT_EQ(ini.ReadString(" S ", " K", ""), "new");
  EXPECT_TRUE(ini.ValueExists(" s", "other "));
  EXPECT_EQ(ini.ToText(), "[s]\nk=new\nother=1\n");
  ini.DeleteKey(" s ", " other ");
  ini.EraseSection(" s ");
  EXPECT_EQ(ini.ToText(), "");
}

TEST(IniFile, FloatsIgnoreTheLocale) {
  const char* name = "de_DE.UTF-8";
  std::string oldC = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, name) == nullptr) GTEST_SKIP() << "locale " << name << " missing";
  std::locale oldGlobal = std::locale::global(std::locale(name));
  SIniFileEx ini("");
  ini.WriteFloat("s", "f", 1.25);
  IniWriteValueWithUnit(ini, "s", "t", -9, 1.5e-6, "s");
  std::string f = ini.ReadString("s", "f", "");
  double back = ini.ReadFloat("s", "f", 0);
  double t = IniReadValueWithUnit(ini, "s", "t", 0, "s");
  // The values were read above while the comma locale was active. The C locale is restored last
  // because setting a named global C++ locale changes it too.
  std::locale::global(oldGlobal);
  std::setlocale(LC_ALL, oldC.c_str());
  EXPECT_EQ(f, "1.25");
  EXPECT_EQ(back, 1.25);
  EXPECT_EQ(ini.ReadString("s", "t", ""), "1.5 us");
  EXPECT_EQ(t, 1.5e-6);
}

// --- the dialect functions ----------------------------------------------------

TEST(IniDialect, ReadStringAndBool) {
  SIniFileEx ini("");
  ini.LoadFromText("[s]\nw=  word  \nb1=10\nb2=TRUE\nb3=true\nb4=1\nb5=none\nb6=false\nb7=yes\n");
  EXPECT_EQ(IniReadString(ini, "s", "w"), "word");
  EXPECT_EQ(IniReadString(ini, "s", "missing", "  dflt "), "dflt");
  struct Case {
    const char* key;
    bool def;
    bool expected;
  };
  // Where the value decides, the default is the opposite of the expected result, so a fallback
  // cannot pass by luck. TRUE and yes count as false even with a default of true; none and a
  // missing key give the default.
  const std::vector<Case> cases = {
      {"b1", true, false},  // "0" is tested before "1"
      {"b2", true, false},  // capitals are not the word
      {"b3", false, true},  {"b4", false, true}, {"b5", true, true},
      {"b5", false, false}, {"b6", true, false}, {"b7", true, false},
      {"missing", true, true}, {"missing", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IniReadBool(ini, "s", c.key, c.def), c.expected) << c.key;
}

TEST(IniDialect, LongValueInPieces) {
  SIniFileEx ini("");
  std::string text;
  for (int i = 0; i < 2500; ++i) text += static_cast<char>('a' + i % 26);
  // A plain value is trimmed when read; the star on both sides of a piece keeps such blanks away
  // from the ends of the line.
  text[0] = ' ';  // blanks at the ends survive through the frames
  text[2499] = ' ';
  IniWriteString(ini, "s", "long", text);
  EXPECT_EQ(ini.ReadString("s", "long", ""), "*****");
  // 2500 characters split as 1021 + 1021 + 458. With its two stars a full piece takes 1023
  // characters, and the terminator follows under the next number, here long_3.
  const std::vector<size_t> sizes = {1021, 1021, 458};
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string piece = ini.ReadString("s", "long_" + std::to_string(i), "");
    ASSERT_EQ(piece.size(), sizes[i] + 2) << i;
    EXPECT_EQ(piece.front(), '*');
    EXPECT_EQ(piece.back(), '*');
  }
  EXPECT_EQ(ini.ReadString("s", "long_3", ""), "*****");
  EXPECT_FALSE(ini.ValueExists("s", "long_4"));
  EXPECT_EQ(IniReadString(ini, "s", "long"), text);

  // A length of exactly two pieces ends with an empty piece.
  std::string exact(2042, 'x');
  IniWriteString(ini, "s", "exact", exact);
  EXPECT_EQ(ini.ReadString("s", "exact_2", ""), "**");
  EXPECT_EQ(ini.ReadString("s", "exact_3", ""), "*****");
  EXPECT_EQ(IniReadString(ini, "s", "exact"), exact);

  // Stars inside the value are content, not the terminator.
  std::string stars = std::string(1500, '-') + "*******" + std::string(600, '-');
  IniWriteString(ini, "s", "stars", stars);
  EXPECT_EQ(IniReadString(ini, "s", "stars"), stars);

  // A last piece of three stars would be framed into the terminator itself.
  IniWriteLongString(ini, "s", "tail", "***");
  EXPECT_EQ(IniReadString(ini, "s", "tail"), "***");
  // Three characters remain after one full piece of 1021 and after two (2042), so the last piece
  // would again be exactly ***.
  for (size_t length : {1024u, 2045u}) {
    std::string tail = std::string(length - 3, 'y') + "***";
    IniWriteString(ini, "s", "tail", tail);
    EXPECT_EQ(IniReadString(ini, "s", "tail"), tail) << length;
  }

  // A shorter rewrite leaves the old pieces; the terminator stops the reader.
  IniWriteLongString(ini, "s", "long", "short");
  EXPECT_EQ(IniReadString(ini, "s", "long"), "short");
  EXPECT_TRUE(ini.ValueExists("s", "long_2"));

  // A marker without pieces gives the default.
  ini.WriteString("s", "broken", "*****");
  EXPECT_EQ(IniReadString(ini, "s", "broken", "dflt"), "dflt");
}

TEST(IniDialect, TextValues) {
  SIniFileEx ini("");
  // The lines are numbered t_0 and t_1, and the terminator follows in t_2. The second line
  // contains ***** but does not equal it, so reading goes on.
  IniWriteText(ini, "s", "t", "first line\nsecond; ***** rule");
  EXPECT_EQ(ini.ReadString("s", "t", ""), "**T**");
  EXPECT_EQ(ini.ReadString("s", "t_2", ""), "*****");
  EXPECT_EQ(IniReadString(ini, "s", "t"), "first line\nsecond; ***** rule");
  // Short texts that would be taken for a marker or that hold line feeds
  // still read back as written.
  for (const char* text : {"*****x", "**T** x", "a\nb", "two\n\nempty lines"}) {
    IniWriteString(ini, "s", "v", text);
    EXPECT_EQ(IniReadString(ini, "s", "v", "d"), text);
  }
  IniWriteText(ini, "s", "e", "");
  EXPECT_EQ(IniReadString(ini, "s", "e", "dflt"), "");

  // Survives a trip through the file text.
  SIniFileEx copy("");
  copy.LoadFromText(ini.ToText());
  EXPECT_EQ(IniReadString(copy, "s", "t"), "first line\nsecond; ***** rule");
}

TEST(IniDialect, Lines) {
  SIniFileEx ini("");
  ini.LoadFromText("[s]\nk_0=word\nk_1=\nk_2=\n");
  Lines lines = {"kept"};
  IniReadLines(ini, "s", "k", std::nullopt, lines);
  EXPECT_EQ(lines, (Lines{"kept", "word"}));  // appends, drops empty tail
  lines.clear();
  IniReadLines(ini, "s", "none", std::string("dflt"), lines);
  EXPECT_EQ(lines, Lines{"dflt"});
  lines.clear();
  IniReadLines(ini, "s", "none", std::nullopt, lines);
  EXPECT_TRUE(lines.empty());

  // Unlike IniReadLines, this replaces the list instead of appending, and a missing key yields one
  // empty line, not an empty list.
  IniReadTStrings(ini, "s", "none", lines);
  EXPECT_EQ(lines, Lines{""});
  IniWriteTStrings(ini, "s", "list", {"one", " two", "three"});
  EXPECT_EQ(ini.ReadString("s", "list", ""), "*****");
  IniReadTStrings(ini, "s", "list", lines);
  EXPECT_EQ(lines, (Lines{"one", "two", "three"}));
  std::string text;
  IniReadTextLines(ini, "s", "list", text, "");
  EXPECT_EQ(text, "one\ntwo\nthree");
}

TEST(IniDialect, Lists) {
  SIniFileEx ini("");
  ini.LoadFromText("[s]\nl1=a, b\nl2=a , b\nl3=\nl4=x\\,y;z\n");
  struct Case {
    const char* key;
    Lines expected;
  };
  // Blanks and commas both separate, and a comma swallows the blank after it. In l2 the blank
  // already ends a, so the comma closes an empty item. An empty value gives an empty list; the
  // default is for a missing key and is split the same way.
  const std::vector<Case> cases = {
      {"l1", {"a", "b"}}, {"l2", {"a", "", "b"}}, {"l3", {}}, {"missing", {"d1", "d2"}}};
  for (const auto& c : cases) {
    Lines list = {"old"};
    IniReadListDefault(ini, list, "s", "d1 d2", c.key);
    EXPECT_EQ(list, c.expected) << c.key;
  }
  Lines list;
  // The backslash is the escape character here, so the comma behind it stays in the item and the
  // semicolon splits.
  IniReadList(ini, list, "s", "", "\\", ",;", "l4");
  EXPECT_EQ(list, (Lines{"x,y", "z"}));
  IniReadList(ini, list, "s", "", "", "", "l1");
  EXPECT_EQ(list, Lines{"a, b"});
  // Without an escape character the backslash is kept, and the two items found are filled up to
  // four.
  IniReadSplitList(ini, "s", "l4", list, "", ";", 4, "");
  EXPECT_EQ(list, (Lines{"x\\,y", "z", "", ""}));
  IniReadSection(ini, "s", list);
  EXPECT_EQ(list, (Lines{"l1", "l2", "l3", "l4"}));
}

TEST(IniDialect, ValuesWithUnit) {
  SIniFileEx ini("");
  ini.LoadFromText("[s]\na=10 ms\nb=10xs\nc=\nd=5\n");
  // The prefix scales the result: 10 ms is 10 * 0.001 = 0.01 s. An unknown prefix, as in 10xs, and
  // a bare number, as in 5, give the default.
  EXPECT_EQ(IniReadValueWithUnit(ini, "s", "a", -1, "s"), 0.01);
  EXPECT_EQ(IniReadValueWithUnit(ini, "s", "b", -1, "s"), -1);
  EXPECT_EQ(IniReadValueWithUnit(ini, "s", "c", -1, "s"), -1);
  EXPECT_EQ(IniReadValueWithUnit(ini, "s", "d", -1, "s"), -1);
  EXPECT_EQ(IniReadValueWithUnit(ini, "s", "missing", -1, "s"), -1);
  IniWriteValueWithUnit(ini, "s", "w", 3, 150e6, "Hz");
  EXPECT_EQ(ini.ReadString("s", "w", ""), "150 MHz");
}

TEST(SplitLines, CarriageReturns) {
  struct Case {
    const char* text;
    Lines expected;
  };
  // A carriage return ends a line and takes a directly following line feed with it. What comes
  // after the last one counts as a line even when empty, so "a\r\n" gives two lines and an empty
  // text gives one.
  const std::vector<Case> cases = {
      {"", {""}},
      {"a\r\nb", {"a", "b"}},
      {"a\r\n", {"a", ""}},
      {"a\rb\r", {"a", "b", ""}},
      {"a\nb", {"a\nb"}},  // a lone line feed is no line end here
      {"a\r\n\r\nb", {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    Lines out = {"old"};
    SplitLines(c.text, out);
    EXPECT_EQ(out, c.expected) << c.text;
  }
}

}  // namespace
