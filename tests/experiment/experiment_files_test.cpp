/*
 * Checks the text and binary helpers behind saved experiments, working on strings and string
 * streams in memory, with no file on disk. Most tests pair a writer with its reader: long header
 * values go out in pieces and come back through the ini reader, program lines are escaped and
 * extracted again, and an encoded data prefix is parsed against a byte length. Exact texts and
 * offsets are pinned too, since a round trip alone would miss a change made to both sides.
 */
#include "experiment/experiment_files.h"

#include "core/byte_order.h"
#include "core/ini_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

TEST(ExperimentFiles, RunDurationText) {
  struct Case {
    // Hours are the largest unit and do not roll over into days: 86461 s gives 24h 1min 1s.
    int64_t seconds;
    const char* text;
  } cases[] = {{3725, "1h 2min 5s"}, {0, "0h 0min 0s"}, {59, "0h 0min 59s"}, {86400 + 61, "24h 1min 1s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatRunDuration(c.seconds), c.text) << c.seconds;
}

TEST(ExperimentFiles, HeaderTimeHasFixedEnglishForm) {
  const std::string t = FormatHeaderTime(1273747200);  // mid-May 2010 in any time zone
  // The form is that of "Thu May 13 10:40:00 2010": colons at 13 and 16, the year from 20, and no
  // line end.
  ASSERT_EQ(t.size(), 24u) << t;
  EXPECT_NE(t.find("May"), std::string::npos) << t;
  EXPECT_EQ(t.substr(20), "2010");
  EXPECT_EQ(t[13], ':');
  EXPECT_EQ(t[16], ':');
}

TEST(ExperimentFiles, LongValueIsCutIntoFramedPieces) {
  std::string value(3000, 'a');
  value[1020] = 'b';  // last of piece 0
  value[1021] = 'c';  // first of piece 1
  std::ostringstream out;
  WriteHeaderValue(out, "v", value);
  std::istringstream in(out.str());
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  // 3000 characters split as 1021 + 1021 + 958, so there is an opening marker, three pieces and a
  // closing marker that takes the next index.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "v = *****");
  EXPECT_EQ(lines[1].substr(0, 7), "v_0 = *");
  EXPECT_EQ(lines[1].size(), 7u + 1021 + 1);
  EXPECT_EQ(lines[1][7 + 1020], 'b');
  EXPECT_EQ(lines[2][7], 'c');
  EXPECT_EQ(lines[2].size(), 7u + 1021 + 1);
  EXPECT_EQ(lines[3].size(), 7u + 958 + 1);
  EXPECT_EQ(lines[4], "v_3 = *****");

  // The ini dialect reads the long form back whole.
  SIniFileEx ini("");
  ini.LoadFromText("[aquisition]\n" + out.str());
  EXPECT_EQ(IniReadString(ini, "aquisition", "v"), value);

  // Just below the limit stays on one line; a multiple of the piece length
  // ends with one empty piece.
  std::ostringstream shortOut;
  WriteHeaderValue(shortOut, "k", std::string(1022, 'x'));
  EXPECT_EQ(shortOut.str(), "k = " + std::string(1022, 'x') + "\n");
  std::ostringstream exact;
  // 2042 is 2 * 1021, so pieces 0 and 1 are full, piece 2 is empty and k_3 closes the value.
  WriteHeaderValue(exact, "k", std::string(2042, 'x'));
  EXPECT_NE(exact.str().find("k_2 = **\nk_3 = *****\n"), std::string::npos);
  SIniFileEx exactIni("");
  exactIni.LoadFromText("[s]\n" + exact.str());
  EXPECT_EQ(IniReadString(exactIni, "s", "k"), std::string(2042, 'x'));
}

TEST(ExperimentFiles, ProgramLinesEscapeAndExtract) {
  // Unescaped, a line such as "[3, 4]]" could pass for a section line and cut the program short.
  const std::vector<std::string> program = {"a = [1, 2,", "[3, 4]]", " [5]", "  ", "detect 'a'"};
  std::string file = "[general]\nversion = 1.1\n\n[program]\n\n";
  for (const auto& l : program) file += EscapeProgramLine(l) + "\n";
  file += "\n[presetup]\nx = 1\n";
  for (const auto& l : program) EXPECT_EQ(UnescapeProgramLine(EscapeProgramLine(l)), l);
  EXPECT_EQ(ExtractProgramLines(SplitFileLines(file)), program);

  // The reading rule of old files: empty lines at both ends go, inner ones and
  // lines of blanks stay; a section line ends the program.
  auto lines = SplitFileLines("[PROGRAM]\r\n\r\n\r\nline1\r\n\r\nline2\r\n \r\n\r\n[scope]\r\nx\r\n");
  // The section name matches in capitals, and the carriage returns are gone from the lines.
  EXPECT_EQ(ExtractProgramLines(lines), (std::vector<std::string>{"line1", "", "line2", " "}));
  EXPECT_TRUE(ExtractProgramLines(SplitFileLines("[general]\n")).empty());
}

TEST(ExperimentFiles, D01LayoutChecksEveryCountAgainstTheLength) {
  SD01Shape a;
  a.dimensions = 1;
  a.sizes[0] = 1024;
  a.total = 1024;
  SD01Shape b = a;
  b.sizes[0] = 512;
  b.total = 512;
  const std::string prefix = EncodeD01Prefix(1, {a, b});
  ASSERT_EQ(prefix.size(), 56u);
  // The 56 bytes are 8 for the file and 24 for each shape; 1024 + 512 four-byte values follow.
  const std::string whole = prefix + std::string(1536 * 4, '\0');
  {
    std::istringstream in(whole);
    SD01Layout layout;
    ASSERT_TRUE(ReadD01Layout(in, whole.size(), layout));
    EXPECT_EQ(layout.shapes.size(), 2u);
    EXPECT_EQ(layout.dataOffset, 56u);
    EXPECT_EQ(layout.dataBytes, 6144u);
  }
  auto patched = [&](size_t offset, uint32_t value) {
    // Each case damages a fresh copy, so a refusal comes from that one field.
    std::string s = whole;
    PutLE32(&s[offset], value);
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
  } bad[] = {
      {"truncated values", whole.substr(0, whole.size() - 1)},
      {"truncated shapes", whole.substr(0, 40)},
      {"empty", ""},
      {"huge count", patched(0, 0x7FFFFFFF)},
      {"negative count", patched(0, 0xFFFFFFFF)},
      {"format 2", patched(4, 2)},
      {"five dimensions", patched(8, 5)},
      {"total past the end", patched(28, 0xFFFFFFFF)},
  };
  for (const auto& c : bad) {
    std::istringstream in(c.bytes);
    SD01Layout layout;
    EXPECT_FALSE(ReadD01Layout(in, c.bytes.size(), layout)) << c.what;
  }
}
