// An ini text reads the same before and after it was saved: stray byte order
// marks and carriage returns do not change what is read the second time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ini_file.h"
#include "core/text_utils.h"

namespace {

struct SReadBack {
  std::vector<std::string> sections;
  std::vector<std::string> keysOfFirst;
  std::string value;  // [s] k
  bool operator==(const SReadBack&) const = default;
};

SReadBack Read(const SIniFileEx& ini) {
  SReadBack r;
  ini.ReadSections(r.sections);
  if (!r.sections.empty()) ini.ReadSection(r.sections[0], r.keysOfFirst);
  r.value = ini.ReadString("s", "k", "<missing>");
  return r;
}

}  // namespace

TEST(IniReader, ReadsTheSameBeforeAndAfterSaving) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> sections;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"doubled byte order mark", "\xEF\xBB\xBF\xEF\xBB\xBF[s]\nk=v\n", {"s"}, "v"},
      {"stray CR in an LF file", "[s]\nk=v\r\r\n[t]\n", {"s", "t"}, "v"},
      {"CR then blank at the line end", "[s]\nk=v\r \n", {"s"}, "v"},
      {"CR at the end of the last line", "[s]\nk=v\r", {"s"}, "v"},
      {"lone CR inside a value", "[s]\nk=a\rb\n", {"s"}, "a b"},
      {"CRLF file with a doubled CR", "[s]\r\nk=v\r\r\n", {"s"}, "v"},
      {"blank before LF in a CRLF file", "[s]\r\n; note \nk=v\r\n", {"s"}, "v"},
  };
  for (const Case& c : cases) {
    SIniFileEx first("");
    first.LoadFromText(c.text);
    const SReadBack before = Read(first);
    EXPECT_EQ(before.sections, c.sections) << c.what;
    EXPECT_EQ(before.value, c.value) << c.what;
    const std::string saved = first.ToText();
    SIniFileEx second("");
    second.LoadFromText(saved);
    EXPECT_EQ(Read(second), before) << c.what;
    EXPECT_EQ(second.ToText(), saved) << c.what;
  }
}

TEST(IniReader, KeptLinesKeepTheirBlanksWithoutCarriageReturns) {
  SIniFileEx ini("");
  ini.LoadFromText("  ; indented note  \n[s]\nk=v\n");
  EXPECT_EQ(ini.ToText(), "  ; indented note  \n[s]\nk=v\n");
}

TEST(IniReader, ListsReadBackAsIniWriteStringStoredThem) {
  // A long list is stored in pieces, and one that begins with a marker as a
  // long value: the list readers follow both.
  std::string longList;
  for (int i = 0; i < 300; ++i) longList += "name" + std::to_string(i) + " ";
  for (const std::string& value : {longList, std::string("**T**e detect scope")}) {
    SIniFileEx ini("");
    IniWriteString(ini, "general", "commands", value);
    std::vector<std::string> expected, list, split;
    SplitList(value, expected, 0, " ,", "");
    IniReadListDefault(ini, list, "general", "", "commands");
    EXPECT_EQ(list, expected) << value.substr(0, 20);
    IniReadSplitList(ini, "general", "commands", split, "", " ,", 0, "");
    EXPECT_EQ(split, expected) << value.substr(0, 20);
  }
}
