// The drivers page's table of configuration keywords and the device factory say
// the same: every keyword the factory knows has a row, every row a keyword,
// and each row's class, source and tests are where the row says.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runner/device_factory.h"
#include "test_support.h"

namespace {

struct SKeywordRow {
  std::string Class;
  std::string Source;
  std::vector<std::string> Tests;
};

std::filesystem::path SourceRoot() {
  return std::filesystem::path(MORVASK_TEST_DATA_DIR).parent_path().parent_path();
}

// The rows of the table on the page "Instrument drivers by configuration keyword". A row
// whose tests do not fit its line ends them with "(below)" and lists them all in
// the paragraph "**`KEYWORD`** (tests): ..." under the table.
std::map<std::string, SKeywordRow> DocumentedKeywordRows() {
  const std::string page = ReadFileBytes(SourceRoot() / "docs" / "drivers.md");
  if (page.find("# Instrument drivers by configuration keyword") == std::string::npos) return {};
  std::istringstream section(page);
  static const std::regex kRow(R"(^\| `([^`]+)` \| `([^`]+)` \| `([^`]+)` \| (.*) \|$)");
  static const std::regex kQuoted("`([^`]+)`");
  std::map<std::string, SKeywordRow> rows;
  std::string line;
  while (std::getline(section, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, kRow)) continue;
    SKeywordRow row{m[2], m[3], {}};
    std::string tests = m[4];
    if (tests.ends_with("(below)")) {
      const std::string mark = "**`" + m[1].str() + "`** (tests): ";
      const auto at = page.find(mark);
      EXPECT_NE(at, std::string::npos) << m[1] << ": no paragraph of its tests";
      if (at == std::string::npos) continue;
      const auto from = at + mark.size();
      const auto to = page.find("\n\n", from);
      tests = page.substr(from, to == std::string::npos ? std::string::npos : to - from);
    }
    for (auto it = std::sregex_iterator(tests.begin(), tests.end(), kQuoted);
         it != std::sregex_iterator(); ++it)
      row.Tests.push_back((*it)[1]);
    EXPECT_TRUE(rows.emplace(m[1], std::move(row)).second) << "two rows for " << m[1];
  }
  return rows;
}

TEST(DeviceFactory, TheDriversPageNamesEveryKeywordWithItsClassSourceAndTests) {
  const auto rows = DocumentedKeywordRows();
  ASSERT_FALSE(rows.empty()) << "no keyword table in docs/drivers.md";

  std::set<std::string> factory;
  for (const SDeviceType& type : DeviceFactoryTable()) factory.emplace(type.Keyword);
  std::set<std::string> documented;
  for (const auto& [keyword, row] : rows) documented.insert(keyword);
  EXPECT_EQ(documented, factory);

  const auto root = SourceRoot();
  for (const auto& [keyword, row] : rows) {
    const auto source = root / row.Source;
    ASSERT_TRUE(std::filesystem::exists(source)) << keyword << ": " << row.Source;
    auto header = source;
    header.replace_extension(".h");
    const std::regex declared("\\b(class|struct) " + row.Class + "\\b");
    EXPECT_TRUE(std::regex_search(ReadFileBytes(header), declared))
        << keyword << ": " << row.Class << " not declared in " << header.string();
    EXPECT_FALSE(row.Tests.empty()) << keyword;
    for (const std::string& test : row.Tests) {
      const std::string text = ReadFileBytes(root / test);
      EXPECT_FALSE(text.empty()) << keyword << ": " << test;
      EXPECT_TRUE(text.find(row.Class) != std::string::npos ||
                  text.find(keyword) != std::string::npos)
          << keyword << ": " << test << " names neither the keyword nor " << row.Class;
    }
  }
}

}  // namespace
