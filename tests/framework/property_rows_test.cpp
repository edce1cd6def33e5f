/*
 * Checks how a row turns a requested value into a command and a stored value. The value is clamped
 * or moved to the nearest option, quantized if the row says so, formatted and put into the
 * command; the property then shows the number that was sent, not the one requested. List rows
 * reach their codes either through a format function or through a code table. The later tests
 * cover texts placed before the value and what remains after a refusal.
 */
#include "framework/property_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "framework/text_link.h"
#include "scripted_link.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

double Whole(double v) { return std::trunc(v); }
// The unit is part of the formatted value, so it lands inside the command, ahead of the ";*WAI"
// that follows the mark.
std::string Hz(double v) { return STextLink::FormatNumber(v) + " Hz"; }

constexpr SPropertyRow kPhase = {
    .Name = "Phase", .Set = "PHAS {}", .Get = "PHAS?", .Range = {-360, 360}, .Unit = "deg"};
constexpr SPropertyRow kFrequency = {.Name = "Frequency",
                                     .Set = "FREQ {};*WAI",
                                     .Range = {1e3, 2e9, 1e3, 1, 0},
                                     .Unit = "Hz",
                                     .Quantize = Whole,
                                     .Format = Hz};
// The command has no "{}", so the value does not appear in it.
constexpr SPropertyRow kTrigger = {.Name = "Trigger", .Set = "TRIG", .Range = {0, 1}};
// A list whose instrument takes a code per option, starting at "Norm".
constexpr const char* kRowsTestModes[] = {"Auto", "Norm", "Single"};
constexpr const char* kRowsTestModeCodes[] = {"AUT", "NORM", "SING"};
// The option is used directly as an index, so it must already be a whole number from 0 to 2.
// Setting through the property ensures that, since the nearest option is chosen before the format
// is called.
std::string RowsTestModeCode(double option) {
  return kRowsTestModeCodes[static_cast<std::size_t>(option)];
}
constexpr SPropertyRow kRowsTestMode = {.Name = "Mode",
                                        .Set = "MODE {}",
                                        .Options = kRowsTestModes,
                                        .Initial = 1,
                                        .Format = RowsTestModeCode};

class PropertyRowsTest : public ScriptedLinkTest {};

TEST_F(PropertyRowsTest, TheInstrumentGetsWhatThePropertyThenShows) {
  SDeviceProp* phase = AddRowProperty(device, "General", kPhase, 0x23);
  SDeviceProp* frequency = AddRowProperty(device, "General", kFrequency, 0x23);
  EXPECT_EQ(phase->GetUnit(), "deg");
  EXPECT_EQ(phase->GetRangeMin(), -360);
  EXPECT_EQ(frequency->GetStep(), 1e3);
  struct Case {
    SDeviceProp* prop;
    const SPropertyRow& row;
    double value;
    std::string write;
    double shown;
  };
  // The sent text and the shown value come from the same adjusted number. For 3e9 the range's
  // upper end 2e9 is used, which is written as "2e+09" and shown as 2e9.
  const std::vector<Case> cases = {
      {phase, kPhase, 45.5, "PHAS 45.5", 45.5},
      {phase, kPhase, -1000, "PHAS -360", -360},  // clamped before it is sent
      {phase, kPhase, 0.1, "PHAS 0.1", 0.1},
      {frequency, kFrequency, 1234.9, "FREQ 1234 Hz;*WAI", 1234},
      {frequency, kFrequency, 3e9, "FREQ 2e+09 Hz;*WAI", 2e9},
  };
  script->AcceptOthers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    script->ClearWrites();
    EXPECT_TRUE(SetRowProperty(link, *c.prop, c.row, c.value));
    EXPECT_THAT(script->Writes(), ElementsAre(c.write));
    EXPECT_EQ(c.prop->GetValue(), c.shown);
  }
  EXPECT_TRUE(log.Texts(mlError).empty());
  EXPECT_EQ(RowCommand(kTrigger, 1), "TRIG");
}

// The property starts at option 1, "Norm", as the row asks. Values past either end take the end
// option, so 7 sends "SING" and -3 sends "AUT".
TEST_F(PropertyRowsTest, AListRowStartsAtItsInitialOptionAndSendsTheNearestOptionsCode) {
  SDeviceProp* mode = AddRowProperty(device, "General", kRowsTestMode, 0x23);
  EXPECT_THAT(mode->GetOptions(), ElementsAre("Auto", "Norm", "Single"));
  EXPECT_EQ(mode->GetValue(), 1);
  const std::vector<std::tuple<double, std::string, double>> cases = {
      {1.6, "MODE SING", 2}, {0.4, "MODE AUT", 0}, {7, "MODE SING", 2}, {-3, "MODE AUT", 0}};
  script->AcceptOthers();
  for (const auto& [value, write, shown] : cases) {
    SCOPED_TRACE(write);
    script->ClearWrites();
    EXPECT_TRUE(SetRowProperty(link, *mode, kRowsTestMode, value));
    EXPECT_THAT(script->Writes(), ElementsAre(write));
    EXPECT_EQ(mode->GetValue(), shown);
  }
}

// A list whose codes are a table: the shown option and the code sent stay
// together even when the command is made without the property's clamp.
TEST_F(PropertyRowsTest, AListRowsCodeTableGivesTheNearestOptionsCode) {
  constexpr SPropertyRow kCoded = {
      .Name = "Mode", .Set = "MODE {}", .Options = kRowsTestModes, .Codes = kRowsTestModeCodes};
  SDeviceProp* mode = AddRowProperty(device, "General", kCoded, 0x23);
  script->AcceptOthers();
  EXPECT_TRUE(SetRowProperty(link, *mode, kCoded, 1.6));
  EXPECT_THAT(script->Writes(), ElementsAre("MODE SING"));
  EXPECT_EQ(mode->GetValue(), 2);
  // The command is built here without a property, so the row itself has to find a valid table
  // entry. 1.5 goes up to 2, infinities take the ends, and NAN takes the first code.
  const std::vector<std::pair<double, std::string>> commands = {
      {0, "MODE AUT"},  {1.4, "MODE NORM"}, {1.5, "MODE SING"},      {7, "MODE SING"},
      {-3, "MODE AUT"}, {NAN, "MODE AUT"},  {INFINITY, "MODE SING"}, {-INFINITY, "MODE AUT"},
  };
  for (const auto& [value, command] : commands)
    EXPECT_EQ(RowCommand(kCoded, value), command) << value;
}

// A command's "{}"s before the value's take the place's texts (a channel's
// code) in turn; a place text is never searched for the value's "{}".
TEST_F(PropertyRowsTest, APlaceFillsTheMarksBeforeTheValue) {
  constexpr SPropertyRow kScale = {.Set = "CH{}:SCAL {}", .Range = {0, 10}};
  constexpr SPropertyRow kWidth = {
      .Set = "BWL {},{}", .Options = kRowsTestModes, .Codes = kRowsTestModeCodes};
  // The only mark belongs to the place, so the value never shows in this command.
  constexpr SPropertyRow kFixed = {.Set = "{}:CPL D50"};
  struct PlaceCase {
    const SPropertyRow& row;
    double value;
    std::vector<std::string_view> place;  // at most two
    std::string command;
  };
  // The place texts are passed as a braced list, whose length is fixed where it is written, so
  // each count needs its own call.
  const auto commandOf = [](const PlaceCase& c) {
    const std::vector<std::string_view>& p = c.place;
    if (p.empty()) return RowCommand(c.row, c.value, {});
    if (p.size() == 1) return RowCommand(c.row, c.value, {p[0]});
    return RowCommand(c.row, c.value, {p[0], p[1]});
  };
  // Without a place text the value takes the first mark and the second stays, giving "CH0.5:SCAL
  // {}". A text beyond the marks is ignored. A place text of "{}" is kept as it stands and the
  // value fills the next mark, giving "CH{}:SCAL 3".
  const std::vector<PlaceCase> cases = {
      {kScale, 0.5, {"2"}, "CH2:SCAL 0.5"},        {kScale, 0.5, {}, "CH0.5:SCAL {}"},
      {kWidth, 2, {"C1"}, "BWL C1,SING"},          {kFixed, 1, {"C3"}, "C3:CPL D50"},
      {kFixed, 1, {"C3", "unused"}, "C3:CPL D50"}, {kScale, 3, {"{}"}, "CH{}:SCAL 3"},
  };
  for (const PlaceCase& c : cases) EXPECT_EQ(commandOf(c), c.command);
  SDeviceProp* scale = AddRowProperty(device, "General", kScale, 0x23);
  script->AcceptOthers();
  // Clamping and placing work together: 12 becomes 10 and "4" fills the channel's mark.
  EXPECT_TRUE(SetRowProperty(link, *scale, kScale, 12, {"4"}));
  EXPECT_THAT(script->Writes(), ElementsAre("CH4:SCAL 10"));
  EXPECT_EQ(scale->GetValue(), 10);
}

TEST_F(PropertyRowsTest, ACommandNotTakenKeepsTheOldValueAndFailsThePoint) {
  SDeviceProp* phase = AddRowProperty(device, "General", kPhase, 0x23);
  // The property is first brought to 10, so that the value kept after the refusal is one that was
  // set.
  script->Accept("PHAS 10");
  ASSERT_TRUE(SetRowProperty(link, *phase, kPhase, 10));
  script->Refuse("PHAS");
  EXPECT_FALSE(SetRowProperty(link, *phase, kPhase, 20));
  EXPECT_EQ(phase->GetValue(), 10);
  // The device also holds the failure for its caller to collect, with the command text in it.
  EXPECT_THAT(device.TakeCommandFailure(), HasSubstr("'PHAS 20' failed"));
  EXPECT_EQ(log.Texts(mlError).size(), 1u) << "the link logs the command once";
  EXPECT_THAT(log.Texts(mlWarning), ElementsAre("'Phase' is kept at 10 deg."));
}

}  // namespace
