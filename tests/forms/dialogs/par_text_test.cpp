/*
 * Feeds definition strings, single lines and whole tables as text to the par_text functions and
 * compares the numbers, pieces or error text that come back. Most tests loop over a table of
 * cases, so a new input form is usually one more row. Values pass through ExpectValues with a
 * small tolerance, while computed ends and steps are compared exactly. Tables go through Read,
 * which turns a string into a stream, so no file on disk is involved.
 */
#include "forms/dialogs/par_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The tolerance is relative, with 1e-21 added so that an expected 0 does not demand a tolerance of
// 0. For 1e-9 it comes to about 1e-18. The size check must be an ASSERT because the loop indexes
// got by the length of want; it leaves only this helper, and the calling test goes on.
void ExpectValues(const std::vector<double>& got, const std::vector<double>& want,
                  const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-9 * std::fabs(want[i]) + 1e-21) << what << " value " << i;
}

TEST(ParTextTest, DefinitionFormsGiveTheEditorsValues) {
  struct Case {
    const char* text;
    int points;
    SDefinitionForm form;
    std::vector<double> values;
  };
  // Spacing follows from the number of points: 1 ns to 1 ms over 4 points has 3 intervals, so each
  // value is 100 times the one before. An array is cut or filled with 0 to the point count. A bare
  // number takes the prefix of the value before it, so "2 us" then "3" gives 3e-6, while "5" at
  // the start is plain 5.
  const std::vector<Case> cases = {
      {"1 ns logto 1 ms", 4, SDefinitionForm::kLogTo, {1e-9, 1e-7, 1e-5, 1e-3}},
      {"0 s step 10 ns", 3, SDefinitionForm::kStep, {0, 1e-8, 2e-8}},
      {"10 ns to 40 ns", 4, SDefinitionForm::kTo, {1e-8, 2e-8, 3e-8, 4e-8}},
      // "logto" wins over "step".
      {"1 ns logto 1 us step", 2, SDefinitionForm::kLogTo, {}},
      {"1 ns,2 ns", 4, SDefinitionForm::kArray, {1e-9, 2e-9, 0, 0}},
      {"1 ns, 2 ns ,3 ns", 2, SDefinitionForm::kArray, {1e-9, 2e-9}},
      // One value a line, as a file or a pasted column holds them; blank
      // lines, CR LF and a comma as well are all one separator.
      {"1 ns\n2 ns\n3 ns\n", 3, SDefinitionForm::kArray, {1e-9, 2e-9, 3e-9}},
      {"1 ns\r\n\r\n2 ns,\n3 ns\r\n", 3, SDefinitionForm::kArray, {1e-9, 2e-9, 3e-9}},
      {"5\n6\n7", 3, SDefinitionForm::kArray, {5, 6, 7}},
      {"2 us\n3\n", 2, SDefinitionForm::kArray, {2e-6, 3e-6}},
      {"", 3, SDefinitionForm::kArray, {0, 0, 0}},
      // One point: the step forms give the start.
      {"5 ns step 1 ns", 1, SDefinitionForm::kStep, {5e-9}},
      {"5 ns to 9 ns", 1, SDefinitionForm::kTo, {5e-9}},
      {"5 ns logto 9 ns", 1, SDefinitionForm::kLogTo, {5e-9}},
  };
  for (const auto& c : cases) {
    const SDefinitionSplit split = SplitDefinition(c.text, "s", c.points);
    EXPECT_EQ(split.form, c.form) << c.text;
    // The search starts at position 15 so that only the row with "step" after "logto" matches,
    // where the word stands at 16. In the ordinary step rows it stands at 4 or 5. Texts shorter
    // than 15 characters are fine too, as find then returns npos.
    if (std::string(c.text).find("step", 15) != std::string::npos) {
      // The "step" after "logto" belongs to the end value, which then fails.
      EXPECT_FALSE(split.error.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(split.error, "") << c.text;
    ExpectValues(split.values, c.values, c.text);
  }
  // The two operands are also kept as text, with their units and without the blanks around the
  // keyword.
  const SDefinitionSplit step = SplitDefinition("0 s step 10 ns", "s", 3);
  EXPECT_EQ(step.first, "0 s");
  EXPECT_EQ(step.second, "10 ns");
}

// A computed end or step carries the digits of its inputs, not the binary
// noise of the arithmetic that made it.
TEST(ParTextTest, ComputedEndsAndStepsCarryTheDigitsOfTheirInputs) {
  struct Case {
    double from, second;
    int points;
    double end, step;
  };
  // The end lies points - 1 steps after the start: 200 ns + 63 * 5 ns = 515 ns. One point has no
  // step to take, so its end is its start.
  const std::vector<Case> cases = {
      {200e-9, 5e-9, 64, 515e-9, 5e-9},  {0.1, 0.2, 4, 0.7, 0.2},
      {3400.005, 0.5, 3, 3401.005, 0.5}, {-1e-6, 1e-7, 11, 0.0, 1e-7},
      {1e-12, 1e-12, 1, 1e-12, 0.0},     {0, 3, 10, 27, 3},
  };
  for (const Case& c : cases) {
    // The comparison is exact on purpose. Plain binary arithmetic puts 0.1 + 3 * 0.2 just above
    // 0.7, and a tolerance would hide that.
    EXPECT_EQ(StepEnd(c.from, c.second, c.points), c.end) << c.from << " step " << c.second;
    if (c.points > 1) {
      EXPECT_EQ(RangeStep(c.from, c.end, c.points), c.second) << c.from << " to " << c.end;
    }
  }
  // A step without an end in decimals keeps 15 significant digits.
  EXPECT_EQ(RangeStep(0, 1e-9, 4), 3.33333333333333e-10);
  // One point leaves no interval to divide by, yet the step from 1 to 2 has to come out as 1 and
  // not as infinity.
  EXPECT_EQ(RangeStep(1, 2, 1), 1.0);
}

TEST(ParTextTest, UnreadableValuesAreReportedWithTheirPositionAndText) {
  struct Case {
    const char* text;
    const char* message;  // a part of the error
  };
  // Values are counted from 1 across commas and line breaks alike, so "3 ns" on the second line is
  // value 3. An empty piece between two commas is an error, unlike a blank line. A number beyond
  // the range of a double, such as 1e999, is reported as well.
  const std::vector<Case> cases = {
      {"1 ns,abc,3 ns", "Value 2 (\"abc\")"},
      {"1 ns 2 ns", "Value 2 (\"2 ns\") is not separated"},
      {"1 ns\n2 ns 3 ns", "Value 3 (\"3 ns\") is not separated"},
      {"1 ns\nabc\n", "Value 2 (\"abc"},
      {"1 ns,,3 ns", "Value 2"},
      {"1 ns,2 V", "Value 2 (\"2 V\")"},
      {"x step 1 ns", "before \"step\" (\"x\")"},
      {"1 ns to", "after \"to\""},
      {"1e999 s,1 s", "Value 1"},
  };
  for (const auto& c : cases) {
    const SDefinitionSplit split = SplitDefinition(c.text, "s", 4);
    EXPECT_NE(split.error.find(c.message), std::string::npos) << c.text << ": " << split.error;
  }
}

TEST(ParTextTest, LinesSplitAtTheSeparatorsAndBlanksBeforePiecesGo) {
  struct Case {
    const char* line;
    std::vector<std::string> pieces;
  };
  // A blank after another separator is dropped, so "1.5, 2e-3" gives two pieces, but a blank at
  // the end of the line still opens an empty last piece. An empty line gives one empty piece, not
  // none.
  const std::vector<Case> cases = {
      {"1.5, 2e-3;7", {"1.5", "2e-3", "7"}},
      {"1.5,,7", {"1.5", "", "7"}},
      {"1 2 ", {"1", "2", ""}},
      {"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitParListLine(c.line, " ,;"), c.pieces) << c.line;
}

SParListTable Read(const std::string& text, SParListOptions options) {
  std::istringstream in(text);
  return ReadParList(in, options);
}

TEST(ParTextTest, TablesFillOneColumnPerPieceAndOnlyTheAxisPoints) {
  SParListOptions options;
  options.pointCount = 3;
  // Raw with a factor on the second column.
  options.columns = {{"", 1.0, false}, {"", 1e-9, false}};
  // The lambda changes a copy, so options keeps its own skipLines for the later read, whose text
  // has no header.
  const auto table = Read("# header\n1.5, 20\r\n1.5,,7\n4\n99,99\n", [&] {
    auto o = options;
    o.skipLines = 1;
    return o;
  }());
  EXPECT_EQ(table.error, "");
  // Two columns are declared; the third exists because "1.5,,7" has three pieces.
  ASSERT_EQ(table.columns.size(), 3u);
  ExpectValues(table.columns[0], {1.5, 1.5, 4}, "column 1");
  // The factor turns 20 into 20 * 1e-9 = 2e-8. The empty piece and the missing one on the line "4"
  // both leave 0.
  ExpectValues(table.columns[1], {2e-8, 0, 0}, "column 2");
  // Added by the second line, 0 for the first point.
  ExpectValues(table.columns[2], {0, 7, 0}, "column 3");

  // Fewer lines than points: the rest keep 0.
  const auto shorter = Read("1\n", options);
  ExpectValues(shorter.columns[0], {1, 0, 0}, "short file");
}

TEST(ParTextTest, TableProblemsAreReportedNotCutSilently) {
  SParListOptions options;
  options.pointCount = 4;
  // A blank would cut "1 ns" in two.
  options.separators = ",;";
  options.columns = {{"s", 1.0, true}};
  const auto bad = Read("1 ns\nabc\n3 ns\n", options);
  EXPECT_NE(bad.error.find("Line 2, column 1: \"abc\""), std::string::npos) << bad.error;
  // The unreadable line keeps its row as 0, so 3 ns stays at index 2 and does not move up.
  ExpectValues(bad.columns[0], {1e-9, 0, 3e-9, 0}, "bad value");

  const auto longLine = Read("1 ns\n" + std::string(1024, '1') + "\n", options);
  EXPECT_EQ(longLine.error, "Line 2 is longer than 1023 characters.");
  // One character fewer than the refused line: 1023 is the longest length accepted.
  const auto fits = Read(std::string(1023, '1') + "\n", SParListOptions{" ", 0, 1, {}, {}});
  EXPECT_EQ(fits.error, "");

  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "1,";
  EXPECT_NE(Read(wide, options).error.find("more than 64 columns"), std::string::npos);
}

TEST(ParTextTest, ALongTableCanBeCancelledFromItsProgress) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += std::to_string(i) + "\n";
  SParListOptions options;
  // As many points as lines, so only the cancel can make the reader stop early.
  options.pointCount = 100000;
  size_t calls = 0;
  options.progress = [&](size_t lines) {
    ++calls;
    return lines < 5000;
  };
  const auto table = Read(text, options);
  EXPECT_TRUE(table.cancelled);
  // More than one call shows that progress is reported during the read. The interval between calls
  // is left open.
  EXPECT_GT(calls, 1u);
  EXPECT_LT(table.linesRead, 100000u);
}

}  // namespace
