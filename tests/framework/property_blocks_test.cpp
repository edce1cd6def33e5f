// Rows beyond one property: blocks of rows repeated per channel, a list's
// values in a row format, ordered set-up steps and replies read into the
// fields of a record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "framework/property_rows.h"
#include "framework/text_link.h"
#include "scripted_link.h"
#include "test_support.h"

namespace property_blocks_test {

using ::testing::ElementsAre;

constexpr const char* kBlockTestChannels[] = {"A", "B", "C"};
// The modes and their codes run in parallel: an option's number picks the text shown here and the
// code sent from the next table, so 2 shows "Single" and sends "SING". Both tables need the same
// order.
constexpr const char* kBlockTestModes[] = {"Auto", "Norm", "Single"};
constexpr const char* kBlockTestModeCodes[] = {"AUT", "NORM", "SING"};
// The first row has no name, so its property is called by the channel alone ("A"). The other names
// start with a blank because they are joined to the channel as they stand, giving "A scale". In
// each command the first "{}" takes the channel's number and the second the value.
constexpr SPropertyRow kBlockTestChannelRows[] = {
    {.Unit = "V", .ReadOnly = true},
    {.Name = " scale", .Set = "CH{}:SCAL {}", .Range = {0, 10}, .Unit = "V"},
    {.Name = " mode",
     .Set = "CH{}:MODE {}",
     .Options = kBlockTestModes,
     .Codes = kBlockTestModeCodes},
};
// "Note" has no command, so a set of it changes the property without writing to the link.
constexpr SPropertyRow kBlockTestGeneralRows[] = {
    {.Name = "Rate", .Set = "RATE {}", .Range = {1, 100}},
    {.Name = "Note"},
};
// The second block names no repeats, so its rows are made once under their own names and follow
// the last channel's rows.
constexpr SPropertyBlock kBlockTestBlocks[] = {
    {.Rows = kBlockTestChannelRows, .Repeats = kBlockTestChannels},
    {.Rows = kBlockTestGeneralRows},
};
// Three rows for three channels and two single rows give 3 * 3 + 2 = 11. The indices used below
// follow from this order: A has 0 to 2, B 3 to 5, C 6 to 8, and "Rate" and "Note" are 9 and 10.
static_assert(BlockPropertyCount(kBlockTestBlocks) == 11);

class PropertyBlocksTest : public ScriptedLinkTest {};

// Property indices are the only link between the device and the blocks. An index is split into a
// channel and a row, so index 5 is row 2 of the second channel, "B mode". Adding or moving a row
// shifts the indices after it, and the tables here must move with it.
TEST_F(PropertyBlocksTest, ABlockRepeatsItsRowsUnderEachNameAndSetsThemWithTheirNumber) {
  AddBlockProperties(device, "General", kBlockTestBlocks);
  ASSERT_EQ(device.GetPropCount(), 11);
  const std::vector<std::tuple<int32_t, std::string, int32_t>> made = {
      {0, "A", SPropImage::kAccessRead},       {1, "A scale", SPropImage::kAccessWrite},
      {5, "B mode", SPropImage::kAccessWrite}, {6, "C", SPropImage::kAccessRead},
      {9, "Rate", SPropImage::kAccessWrite},   {10, "Note", SPropImage::kAccessWrite},
  };
  for (const auto& [index, name, access] : made) {
    // Just the two lowest access bits are compared, so other flags in the access value do not
    // matter here.
    EXPECT_EQ(device.GetProperty(index)->GetName(), name);
    EXPECT_EQ(device.GetProperty(index)->GetAccess() & 0x3, access) << name;
  }
  EXPECT_EQ(device.GetProperty(0)->GetUnit(), "V");
  EXPECT_EQ(device.GetProperty(8)->GetOptions().size(), 3u);

  struct SetCase {
    int32_t index;
    double value;
    std::vector<std::string> writes;
    double shown;
  };
  // Index 4 is "B scale": 30 is clamped to 10 and goes out for channel 2. Index 8 is "C mode": 1.6
  // goes to the nearest option, 2, whose code is "SING". A rate of 0 is raised to the range's
  // lower end, 1.
  const std::vector<SetCase> cases = {
      {1, 2.5, {"CH1:SCAL 2.5"}, 2.5}, {4, 30, {"CH2:SCAL 10"}, 10}, {8, 1.6, {"CH3:MODE SING"}, 2},
      {9, 0, {"RATE 1"}, 1},           {10, 0.5, {}, 0.5},  // a row without a command only keeps
                                                            // the value
  };
  // No command is scripted one by one, so without this the link would refuse each set.
  script->AcceptOthers();
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.index);
    script->ClearWrites();
    EXPECT_TRUE(SetBlockProperty(link, kBlockTestBlocks, c.index, c.value));
    EXPECT_EQ(script->Writes(), c.writes);
    EXPECT_EQ(device.GetProperty(c.index)->GetValue(), c.shown);
  }
  // A measured value and indices past the blocks are never set.
  script->ClearWrites();
  // Indices 0 and 3 are the read-only rows of A and B; 11 is one past the last property.
  for (const int32_t index : {0, 3, 11, -1})
    EXPECT_FALSE(SetBlockProperty(link, kBlockTestBlocks, index, 1)) << index;
  EXPECT_TRUE(script->Writes().empty());
  EXPECT_EQ(device.GetProperty(3)->GetValue(), 0);

  // The number starts at -1 so that both results below must have been written by the call. Repeats
  // count from 1, as the commands do, and 0 marks a block that is not repeated.
  int32_t repeat = -1;
  // The address is compared, so the call has to return the table's own row and not an equal copy.
  EXPECT_EQ(FindBlockRow(kBlockTestBlocks, 5, repeat), &kBlockTestChannelRows[2]);
  EXPECT_EQ(repeat, 2);
  EXPECT_EQ(FindBlockRow(kBlockTestBlocks, 9, repeat), &kBlockTestGeneralRows[0]);
  EXPECT_EQ(repeat, 0);
  EXPECT_EQ(FindBlockRow(kBlockTestBlocks, 11, repeat), nullptr);
}

// Refusing by the prefix "CH2:SCAL" hits index 4, "B scale", whatever value is sent. The property
// keeps its 0, and the warning gives the full name with the channel and the unit.
TEST_F(PropertyBlocksTest, ARefusedSetInABlockKeepsTheOldValue) {
  AddBlockProperties(device, "General", kBlockTestBlocks);
  script->Refuse("CH2:SCAL");
  EXPECT_FALSE(SetBlockProperty(link, kBlockTestBlocks, 4, 3));
  EXPECT_EQ(device.GetProperty(4)->GetValue(), 0);
  EXPECT_THAT(log.Texts(mlWarning), ElementsAre("'B scale' is kept at 0 V."));
}

// A list of scales: the option's number goes out in the row's format.
TEST(PropertyRowFormatsTest, AListsValuesGoOutInTheRowsFormat) {
  static constexpr const char* kFormatTestScaleTexts[] = {"1 mV", "20 mV", "5 V"};
  static constexpr double kFormatTestScales[] = {1e-3, 2e-2, 5};
  // With a list of values the format is applied to the chosen option's value, not to its number:
  // option 1 sends 2e-2 as "2.000000E-02".
  constexpr SPropertyRow kFormatTestScale = {.Set = "SCAL {}",
                                             .Options = kFormatTestScaleTexts,
                                             .Format = FormatUpperE,
                                             .Values = kFormatTestScales};
  // The option is rounded and held inside the list before the lookup: 1.4 picks entry 1 and 9 the
  // last one. NAN and minus infinity pick the first, so no input indexes outside the table.
  const std::vector<std::pair<double, std::string>> commands = {
      {0, "SCAL 1.000000E-03"}, {1.4, "SCAL 2.000000E-02"}, {2, "SCAL 5.000000E+00"},
      {9, "SCAL 5.000000E+00"}, {NAN, "SCAL 1.000000E-03"}, {-INFINITY, "SCAL 1.000000E-03"},
  };
  for (const auto& [option, command] : commands)
    EXPECT_EQ(RowCommand(kFormatTestScale, option), command) << option;

  // The whole-number format cuts towards zero, so 12.7 gives "12" and -3.9 gives "-3". NAN becomes
  // 0, and 1e300 is held at 9.2e18, which still fits a signed 64-bit integer. The "G" format keeps
  // six significant digits, so 1234567 is shortened to "1.23457E+06".
  const std::vector<std::pair<std::string, std::string>> texts = {
      {FormatUpperE(-0.5), "-5.000000E-01"},
      {FormatUpperE(0), "0.000000E+00"},
      {FormatUpperG(1e-8), "1E-08"},
      {FormatUpperG(0.25), "0.25"},
      {FormatUpperG(1234567), "1.23457E+06"},
      {FormatWhole(12.7), "12"},
      {FormatWhole(-3.9), "-3"},
      {FormatWhole(NAN), "0"},
      {FormatWhole(1e300), "9200000000000000000"},
  };
  for (const auto& [text, expected] : texts) EXPECT_EQ(text, expected);
  EXPECT_EQ(TruncateWhole(-2.5), -2);
}

// The test rows' condition.
constexpr uint32_t kStepsTestCounting = 1;
// A step with a condition goes out only when the caller passes that condition. The last step
// consists of a place alone, so the caller's text becomes the whole command.
constexpr SCommandRow kStepsTestSteps[] = {
    {.Command = "MODE {mode}"},
    {.Command = "FIX"},
    {.Command = "COUNT {count}", .When = kStepsTestCounting},
    {},  // nothing is sent
    {.Command = "{tail}"},
};

class CommandStepsTest : public ScriptedLinkTest {};

// The same steps run with the condition, without it, and then with a refusal under both policies.
// The writes are cleared between the runs so that each list shows one run.
TEST_F(CommandStepsTest, StepsGoOutInOrderFilledFromTheTextsAndAllAreTried) {
  script->AcceptOthers();
  const SPlaceTexts texts = {{"{mode}", "AVE"}, {"{count}", "4000000000"}, {"{tail}", "A;B"}};
  EXPECT_TRUE(
      SendCommandRows(link, kStepsTestSteps, texts, SCommandRefusal::kGoOn, kStepsTestCounting));
  EXPECT_THAT(script->Writes(), ElementsAre("MODE AVE", "FIX", "COUNT 4000000000", "A;B"));
  script->ClearWrites();
  // No condition is passed, so the "COUNT" step is left out although its text is supplied.
  EXPECT_TRUE(SendCommandRows(link, kStepsTestSteps, texts, SCommandRefusal::kGoOn));
  EXPECT_THAT(script->Writes(), ElementsAre("MODE AVE", "FIX", "A;B"));
  // A refused step fails the set-up; the steps after it still go out.
  script->ClearWrites();
  script->Refuse("FIX");
  EXPECT_FALSE(SendCommandRows(link, kStepsTestSteps, texts, SCommandRefusal::kGoOn));
  // "FIX" is still listed because the script records a command before it decides whether to refuse
  // it.
  EXPECT_THAT(script->Writes(), ElementsAre("MODE AVE", "FIX", "A;B"));
  EXPECT_EQ(log.Texts(mlError).size(), 1u);
  // Or the rest is not sent.
  script->ClearWrites();
  EXPECT_FALSE(SendCommandRows(link, kStepsTestSteps, texts, SCommandRefusal::kStop));
  EXPECT_THAT(script->Writes(), ElementsAre("MODE AVE", "FIX"));
}

// A query among the steps must be answered; one left unanswered fails the
// set-up like a refused command.
TEST_F(CommandStepsTest, AQueryStepNeedsAnAnswer) {
  constexpr SCommandRow kAsking[] = {{.Command = "CH{channel}?", .Ask = true}, {.Command = "RUN"}};
  // The two entries queue up for one command: the first "CH2?" is answered, the second is accepted
  // without a reply, so its read fails. The last entry stays in force, which leaves the third
  // query unanswered too.
  script->Reply("CH2?", "1\n");
  script->Accept("CH2?");
  script->AcceptOthers();
  EXPECT_TRUE(SendCommandRows(link, kAsking, {{"{channel}", "2"}}, SCommandRefusal::kGoOn));
  EXPECT_FALSE(SendCommandRows(link, kAsking, {{"{channel}", "2"}}, SCommandRefusal::kGoOn));
  // The writes are not cleared in this test, so the list grows over the three calls. The last call
  // adds "CH2?" alone, because it stops at the missing answer.
  EXPECT_THAT(script->Writes(), ElementsAre("CH2?", "RUN", "CH2?", "RUN"));
  EXPECT_FALSE(SendCommandRows(link, kAsking, {{"{channel}", "2"}}, SCommandRefusal::kStop));
  EXPECT_THAT(script->Writes(), ElementsAre("CH2?", "RUN", "CH2?", "RUN", "CH2?"));
}

// Text that has been put in is not searched again. The "{self}" case would otherwise never end,
// since its text holds the place twice.
TEST(CommandRowTest, EachPlaceTakesTheTextItNames) {
  struct PlaceCase {
    std::string text;
    std::string filled;
  };
  const std::vector<PlaceCase> cases = {
      {"A {b},{c};B {b},{a}", "A 1,2;B 1,0"},  // a place may stand twice
      {"A {x}", "A {x}"},                      // a place without a text stays
      {"A", "A"},
      {"{c}{c}", "22"},
      {"{self}", "{self}{self}"},  // a text holding its own place is put in once
      {"", ""},
  };
  for (const PlaceCase& c : cases)
    EXPECT_EQ(
        FillPlaces(c.text, {{"{a}", "0"}, {"{b}", "1"}, {"{c}", "2"}, {"{self}", "{self}{self}"}}),
        c.filled)
        << c.text;
}

// Every field starts at -1, so a field that was not read can be told from one that was read.
struct SFieldsTestRecord {
  float First = -1;
  float Second = -1;
  int32_t Count = -1;
};
// The order of this table is the order of the numbers in the reply. Each entry points to either a
// float or an integer member, and that choice decides how the number is parsed.
constexpr SReplyField<SFieldsTestRecord> kFieldsTestFields[] = {
    {.Real = &SFieldsTestRecord::First},
    {.Real = &SFieldsTestRecord::Second},
    {.Whole = &SFieldsTestRecord::Count},
};

// The result is the number of fields stored, and reading ends at the first failure with the later
// fields untouched. For "4;x;5" the 4 is stored, "x" is no number, and the 5 is never reached, so
// the count is 1.
TEST(ReplyFieldsTest, FieldsReadInOrderUntilOneDoesNot) {
  struct FieldsCase {
    std::string reply;
    int read;
    float first;
    float second;
    int32_t count;
  };
  const std::vector<FieldsCase> cases = {
      {"1.5;2E-3;7\n", 3, 1.5f, 2e-3f, 7},
      {" +1e3; -2;+4", 3, 1e3f, -2, 4},  // blanks and '+' before a number
      {"1;2;3.9;8", 3, 1, 2, 3},         // "%d" stops at the point
      {"1 ;2;3", 1, 1, -1, -1},          // the separator follows the number
      {"1,2,3", 1, 1, -1, -1},
      {"4;x;5", 1, 4, -1, -1},
      {"4;5;", 2, 4, 5, -1},
      {"", 0, -1, -1, -1},
      {"nan", 1, NAN, -1, -1},
  };
  for (const FieldsCase& c : cases) {
    SCOPED_TRACE(c.reply);
    SFieldsTestRecord record;
    EXPECT_EQ(ReadReplyFields<SFieldsTestRecord>(c.reply, ';', kFieldsTestFields, record), c.read);
    // NAN compares unequal even to itself, so it needs its own check.
    if (std::isnan(c.first))
      EXPECT_TRUE(std::isnan(record.First));
    else
      EXPECT_EQ(record.First, c.first);
    EXPECT_EQ(record.Second, c.second);
    EXPECT_EQ(record.Count, c.count);
  }
  // A successful scan moves the view past the blank and the number, leaving "rest". A failed scan
  // leaves the view where it was, so the caller can still look at the text that did not parse.
  std::string_view text = " 2.5rest";
  float value = 0;
  EXPECT_TRUE(ScanReplyNumber(text, value));
  EXPECT_EQ(value, 2.5f);
  EXPECT_EQ(text, "rest");
  EXPECT_FALSE(ScanReplyNumber(text, value));
  EXPECT_EQ(text, "rest");
  EXPECT_FALSE(TakeReplySeparator(text, ';'));
}

}  // namespace property_blocks_test
