// The field controller base: keys and conversions, device commands, the
// window record and the window commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "drivers/field_test_util.h"
#include "field_units.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Form = SFieldFormOptions;
// Gives the text the device keeps for the key after parsing it. A key that was never defined gives
// "(none)", so tests can check for its absence without a null dereference.
std::string KeyValue(SDeviceImage& device, const char* name) {
  const SConfigKey* key = device.FindConfigKey(name);
  return key ? key->Value : "(none)";
}

TEST(FieldController, ConvertsBetweenTeslaGaussAndAmpereByTheTable) {
  struct Case {
    FieldKeys keys;
    uint8_t from;
    double value;
    uint8_t to;
    double expected;
  };
  // Both key sets describe a magnet with an offset, one in tesla and one in gauss. In the second,
  // 5000 G needs (5000 - 3000) / 1000 = 2 A.
  const FieldKeys tesla = {{"CenterField", "0.35 T"}, {"Current2Field", "0.001 T/A"}};
  const FieldKeys gauss = {
      {"DeviceUnit", "G"}, {"CenterField", "3000 G"}, {"Current2Field", "1000 G/A"}};
  // The last two rows give no CenterField, so their results show the coefficient alone.
  const std::vector<Case> cases = {
      {tesla, A, 10.0, T, 0.36},
      {tesla, A, 10.0, G, 3600.0},
      {tesla, T, 0.35, A, 0.0},
      {tesla, G, 3500.0, A, 0.0},
      {gauss, A, 1.0, T, 0.4},
      {gauss, A, 1.0, G, 4000.0},
      {gauss, G, 5000.0, A, 2.0},
      {{{"Current2Field", "0 T/A"}}, A, 2.0, T, 2.0},  // coefficient 0 counts as 1
      {{{"Current2Field", "junk"}}, A, 1.0, T, 10.0},  // the fall-back coefficient
  };
  // The keys are taken at construction, so each row needs a controller of its own.
  for (const Case& c : cases) {
    RecordingController field(c.keys);
    EXPECT_NEAR(field.ConvertField(c.from, c.value, c.to), c.expected, 1e-9)
        << c.keys.size() << " keys, " << c.value << " " << SFieldController::UnitName(c.from);
  }
  // Going to amperes and back must return the start value on both sides of the 0.3 T centre field,
  // at the centre itself and for negative fields.
  RecordingController g(gauss);
  for (const double t : {-0.2, 0.0, 0.3, 1.25}) {
    EXPECT_NEAR(g.ConvertField(A, g.ConvertField(T, t, A), T), t, 1e-12);
    // The tolerance is the one above in gauss: 1e-12 T * 1e4 = 1e-8 G.
    EXPECT_NEAR(g.ConvertField(A, g.ConvertField(G, t * 1e4, A), G), t * 1e4, 1e-8);
  }
  // A span leaves the offset out.
  RecordingController t(tesla);
  // The same 0.001 T gives two results: as a span 0.001 / 0.001 = 1 A, as a field (0.001 - 0.35) /
  // 0.001 = -349 A. Rates and widths need the first.
  EXPECT_NEAR(t.ConvertFieldSpan(T, 0.001, A), 1.0, 1e-9);
  EXPECT_NEAR(t.ConvertField(T, 0.001, A), -349.0, 1e-9);
}

// Each key is checked twice where it matters: the parsed setting, and the key text that the
// controller writes back in place of what was given.
TEST(FieldController, KeysAreParsedAndWrittenBackInTheirNormalForm) {
  // The log is captured before the controller exists, because the keys are parsed during its
  // construction.
  CaptureLog log;
  RecordingController field({{"Unit", "g"},
                             {"SweepRateUnit", "G"},
                             {"FieldError", "0"},
                             {"PID", "2"},
                             {"ControlInterval", "250ms"},
                             {"PolarityControl", "None"},
                             {"SwitchControl", "Automatic"},
                             {"FormCaption", "Magnet B"},
                             {"Rates4TheForm", "0.1 T/s, 2 mT/s,3"}});
  // This is a copy from before PID is defined, so the gain check further down has to ask for the
  // settings again.
  const auto s = field.Settings();
  EXPECT_EQ(s.Unit, T);  // unit texts are compared exactly
  EXPECT_EQ(KeyValue(field, "Unit"), "T");
  EXPECT_EQ(s.SweepRateUnit, G);
  EXPECT_EQ(field.FormOptions().Values().RateUnit, G);
  // A field error of zero is not kept; 1e-6 takes its place, and the key text shows the
  // replacement.
  EXPECT_EQ(s.FieldError, 1e-6);
  EXPECT_EQ(KeyValue(field, "FieldError"), FormatWithPrefix(1e-6, "T", 1, -7, true));
  EXPECT_EQ(KeyValue(field, "PID"), "(none)");  // the base does not read PID
  // Defining the key later still parses it: the one number given becomes P, and the two gains left
  // out are written back as 0.
  field.DefineConfigKey("PID", "2", "");
  EXPECT_EQ(KeyValue(field, "PID"), "2, 0, 0");
  EXPECT_EQ(field.Settings().P, 2.0);
  EXPECT_EQ(s.ControlInterval, 0.25);
  EXPECT_EQ(KeyValue(field, "ControlInterval"), FormatWithPrefix(0.25, "s", 1, -6, true));
  EXPECT_EQ(field.GetPolarityWord(), 1);
  // Only the heater bit is set, so PolarityControl "None" adds no polarity capability.
  EXPECT_EQ(field.FormOptions().Values().Capabilities, Form::kCapabilityHeater);
  EXPECT_EQ(s.Options, SFieldController::kOptionHeaterAutomatic);
  EXPECT_EQ(field.FormOptions().Values().Caption, "Magnet B");
  // A prefix is resolved (2 mT/s becomes 0.002) and a bare number is taken as it stands. The rate
  // unit G does not rescale the list.
  EXPECT_THAT(field.FormOptions().Values().Rates, ElementsAre(0.1, 0.002, 3.0));
  // The replaced values above, such as the unit "g" and the zero field error, are put right
  // without a log line.
  EXPECT_TRUE(log.Texts().empty());
  // The property units come from the unit keys.
  EXPECT_EQ(field.GetPropImage(SFieldController::kSweepRate)->GetUnit(), "G/s");
  EXPECT_EQ(field.GetPropImage(SFieldController::kField)->GetUnit(), "T");
}

// Missing gains keep their fall-backs quietly; text that does not read is
// logged with what is used instead.
TEST(FieldController, PIDTextThatDoesNotReadIsLogged) {
  // `shown` is the key text after parsing, and it also appears inside the expected warning.
  struct Case {
    const char* text;
    const char* shown;
    bool logged;
  };
  // The fall-backs are 1, 0, 0. A shorter list or an empty text is accepted quietly. With
  // semicolons the text counts as unreadable, yet its last number still ends up as D.
  const Case cases[] = {
      {"2, 0.5, 0.1", "2, 0.5, 0.1", false}, {"2,0.5", "2, 0.5, 0", false}, {"", "1, 0, 0", false},
      {"2;0.5;0.1", "1, 0, 0.1", true},      {"fast", "1, 0, 0", true},
  };
  // The trace names the text of a failing row, since all rows share the same checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CaptureLog log;
    RecordingController field(FieldKeys{});
    field.DefineConfigKey("PID", c.text, "");
    EXPECT_EQ(KeyValue(field, "PID"), c.shown);
    // Only warnings are compared, and ElementsAre also requires that there is exactly one.
    const auto warnings = log.Texts(mlWarning);
    if (c.logged)
      EXPECT_THAT(warnings, ElementsAre(std::string("PID: '") + c.text +
                                        "' is not read as P,I,D; " + c.shown + " are used."));
    else
      EXPECT_TRUE(warnings.empty());
  }
}

// Defining a key again must clear the bits its former value set, not only add new ones; otherwise
// a changed configuration would keep the old options.
TEST(FieldController, PolarityKeysSetAndUndoTheirBits) {
  RecordingController field(FieldKeys{{"PolarityControl", "Manual"}, {"ReversePolarity", "on"}});
  EXPECT_EQ(field.GetPolarityWord(), 0);
  EXPECT_EQ(field.FormOptions().Values().Capabilities, Form::kCapabilityPolarity);
  EXPECT_EQ(field.Settings().ReverseSign, -1);
  EXPECT_EQ(field.Settings().Options,
            SFieldController::kOptionPolarityManual | SFieldController::kOptionReversed);
  // Switching the reversal off restores the sign to 1 and leaves the manual polarity option beside
  // it untouched.
  field.DefineConfigKey("ReversePolarity", "off", "");
  EXPECT_EQ(field.Settings().ReverseSign, 1);
  EXPECT_EQ(field.Settings().Options, SFieldController::kOptionPolarityManual);
  EXPECT_EQ(KeyValue(field, "ReversePolarity"), "off");
  // With no polarity control the polarity word is fixed at 1 and the capability disappears, where
  // "Manual" began at 0.
  field.DefineConfigKey("PolarityControl", "None", "");
  EXPECT_EQ(field.GetPolarityWord(), 1);
  EXPECT_EQ(field.FormOptions().Values().Capabilities, 0);
}

// Reading stops at "fast", so the readable 5 T/s behind it is dropped as well.
TEST(FieldController, ARateThatDoesNotParseEndsTheListWithOneLogLine) {
  CaptureLog log;
  RecordingController field(FieldKeys{{"Rates4TheForm", "0.1 T/s, 2 mT/s, fast, 5 T/s"}});
  EXPECT_THAT(field.FormOptions().Values().Rates, ElementsAre(0.1, 0.002));
  ASSERT_EQ(log.Texts().size(), 1u);
  // The log line quotes the whole list as it was configured, not only the part that failed.
  EXPECT_THAT(log.Texts()[0], ::testing::HasSubstr("0.1 T/s, 2 mT/s, fast, 5 T/s"));
  // The key is rewritten from the rates that were kept, so it no longer shows the text that
  // failed.
  EXPECT_EQ(KeyValue(field, "Rates4TheForm"), FormatWithPrefix(0.1, "T/s", 1, 5, true) + ", " +
                                                  FormatWithPrefix(0.002, "T/s", 1, 5, true));
}

// A set command carries a double even for a list property: 1.4 selects entry 1, "Remote".
TEST(FieldController, ControlCallsTheModeOnlyWhenTheChoiceChanges) {
  RecordingController field;
  SInputCommand set(&field, SFieldController::kControl, 1, kActionSet, 1.4, nullptr, 0);
  field.DoCommand(set, false);
  EXPECT_EQ(field.GetPropImage(SFieldController::kControl)->FormatValue(), "Remote");
  EXPECT_THAT(field.Calls(), ElementsAre("ApplyControlMode(true)"));
  // Repeating the same choice must not reach the mode call again, so the recorded list stays at
  // one entry.
  field.DoCommand(set, false);
  EXPECT_THAT(field.Calls(), ElementsAre("ApplyControlMode(true)"));
  set.Value = 0.0;
  field.DoCommand(set, false);
  EXPECT_THAT(field.Calls(), ElementsAre("ApplyControlMode(true)", "ApplyControlMode(false)"));
  // Field sets reach no hardware in the base.
  SInputCommand fieldSet(&field, SFieldController::kField, 1, kActionSet, 0.5, nullptr, 0);
  field.DoCommand(fieldSet, false);
  // The count is still the two mode calls from above, and the field image stays at 0 instead of
  // taking the 0.5 that was asked for.
  EXPECT_EQ(field.Calls().size(), 2u);
  EXPECT_EQ(field.GetPropImage(SFieldController::kField)->GetValue(), 0.0);
}

// With an offset of 0.1 T, a field of 0.35 T is recorded as 0.25 T, while the window's record
// keeps the full 0.35.
TEST(FieldController, SetFieldRecordsTheFieldWithoutTheOffset) {
  RecordingController field(FieldKeys{{"AuxillaryFieldUnit", "G"}});
  field.GetProperty(SFieldController::kFieldOffset)->SetValue(0.1);
  field.SetField(0.35, T);
  EXPECT_NEAR(field.GetPropImage(SFieldController::kField)->GetValue(), 0.25, 1e-12);
  EXPECT_NEAR(field.GetPropImage(SFieldController::kFieldAUX)->GetValue(), 1.0, 1e-12);  // clamped
  EXPECT_NEAR(field.FormOptions().Values().PresentField, 0.35, 1e-12);
}

// --- window commands -------------------------------------------------------

TEST(FieldWindowCommands, MoveButtonsFollowThePolarity) {
  // `polarity` is what the window has chosen, `move` the hardware call expected, and `state` and
  // `status` what the record must hold afterwards.
  struct Case {
    int32_t polarity;
    int32_t command;
    const char* move;
    uint8_t state;
    uint8_t status;
  };
  // Polarity -1 swaps the two buttons, while 0 behaves like 1. Moving down sets status 16 and
  // moving up 32.
  const std::vector<Case> cases = {
      {-1, Form::kCommandMoveRight, "MoveField(false)", Form::kStateMovingDown, 16},
      {1, Form::kCommandMoveRight, "MoveField(true)", Form::kStateMovingUp, 32},
      {0, Form::kCommandMoveRight, "MoveField(true)", Form::kStateMovingUp, 32},
      {1, Form::kCommandMoveLeft, "MoveField(false)", Form::kStateMovingDown, 16},
      {-1, Form::kCommandMoveLeft, "MoveField(true)", Form::kStateMovingUp, 32},
  };
  // A new controller for each row keeps the calls and status bits of one move out of the next.
  for (const Case& c : cases) {
    RecordingController field;
    field.FormOptions().SetPolarity(c.polarity);
    field.Commands({SSerialBlock(c.command)});
    EXPECT_THAT(field.Calls(), ElementsAre(c.move)) << c.polarity << " item " << c.command;
    EXPECT_EQ(field.FormOptions().Values().State, c.state);
    EXPECT_EQ(field.FormOptions().Values().Status, c.status);
  }
}

// Choosing polarity 0 while zeroing must not make the window believe the magnet is idle; only a
// usable polarity resets the state.
TEST(FieldWindowCommands, PolarityZeroDisablesTheControlsAndKeepsTheState) {
  RecordingController field;
  field.FormOptions().SetState(Form::kStateZeroing);
  field.Commands({IntItem(Form::kCommandPolarity, 0)});
  EXPECT_EQ(field.FormOptions().Values().ControlsEnabled, 0);
  EXPECT_EQ(field.FormOptions().Values().State, Form::kStateZeroing);
  // A polarity other than 0 enables the controls again and, unlike 0, sets the state back to idle.
  field.Commands({IntItem(Form::kCommandPolarity, 1)});
  EXPECT_EQ(field.FormOptions().Values().ControlsEnabled, 1);
  EXPECT_EQ(field.FormOptions().Values().State, Form::kStateIdle);
  EXPECT_EQ(field.FormOptions().Values().Polarity, 1);
  EXPECT_EQ(field.GetPolarityWord(), 1);  // the base accepts the choice
}

// The order matters: 6000 G is 0.6 T and lies within the limits. Clamped before the conversion, it
// would be cut to the upper limit of 0.8.
TEST(FieldWindowCommands, ASetPointIsConvertedThenClampedToTheFieldLimits) {
  RecordingController field(FieldKeys{{"Unit", "T"}});
  field.GetProperty(SFieldController::kField)->SetLimits(-0.5, 0.8);
  field.Commands({DoubleItem(Form::kCommandGoToField, 2.0)});
  field.Commands({DoubleItem(Form::kCommandGoToField, -3.0)});
  field.Commands({DoubleItem(Form::kCommandGoToField, 0.25)});
  // From here on set points arrive in gauss, while the calls and the limits stay in tesla. 20000 G
  // is 2 T and is clamped to 0.8.
  field.FormOptions().SetDisplayUnit(G);
  field.Commands({DoubleItem(Form::kCommandGoToField, 6000.0)});
  field.Commands({DoubleItem(Form::kCommandGoToField, 20000.0)});
  EXPECT_THAT(field.Calls(),
              ElementsAre("GoToField(0.8,T)", "GoToField(-0.5,T)", "GoToField(0.25,T)",
                          "GoToField(0.6,T)", "GoToField(0.8,T)"));
}

// The range 0 to 0.01 is cut into four equal steps of 0.0025, which gives five rates with both
// ends included.
TEST(FieldWindowCommands, RefreshOffersTheSweepRateRangeInQuarters) {
  RecordingController field;
  field.GetProperty(SFieldController::kSweepRate)->SetLimits(0.0, 0.01);
  field.Commands({SSerialBlock(Form::kCommandRefresh)});
  // A copy is kept, since the second refresh below is compared with it.
  const auto rates = field.FormOptions().Values().Rates;
  ASSERT_EQ(rates.size(), 5u);
  const double expected[] = {0, 0.0025, 0.005, 0.0075, 0.01};
  for (std::size_t k = 0; k < 5; ++k) EXPECT_NEAR(rates[k], expected[k], 1e-15);
  // A refresh marks every item, so the window gets the complete record and not only what changed.
  for (int id = 0; id < Form::kItemCount; ++id) EXPECT_EQ(field.FormOptions().GetMark(id), 1);
  // A list that exists stays.
  field.GetProperty(SFieldController::kSweepRate)->SetLimits(0.0, 0.02);
  field.Commands({SSerialBlock(Form::kCommandRefresh)});
  // The doubled upper limit would have given 0.02 as the last rate; the existing list wins.
  EXPECT_EQ(field.FormOptions().Values().Rates, rates);
}

// The limit of 1 A/s at 0.01 T/A is 0.01 T/s. Had the 0.3 T centre been added, the list would run
// from 0.3 to 0.31.
TEST(FieldWindowCommands, RatesAreConvertedWithoutTheFieldOffset) {
  // With a centre field, converting a rate with the offset would add it.
  RecordingController field(
      {{"SweepRateUnit", "A"}, {"CenterField", "0.3 T"}, {"Current2Field", "0.01 T/A"}});
  // The window shows rates in tesla while the property holds them in amperes, which forces the
  // conversion.
  field.FormOptions().SetRateUnit(T);
  field.GetProperty(SFieldController::kSweepRate)->SetLimits(0.0, 1.0);
  field.Commands({SSerialBlock(Form::kCommandRefresh)});
  EXPECT_NEAR(field.FormOptions().Values().Rates.back(), 0.01, 1e-12);
  EXPECT_NEAR(field.FormOptions().Values().Rates.front(), 0.0, 1e-12);
}

// Items of one batch are carried out in the order they came, and the recorded calls build up over
// both batches.
TEST(FieldWindowCommands, MonitoringThenStopRunInTheirOrder) {
  RecordingController field;
  field.Commands({SSerialBlock(Form::kCommandMonitorOn), SSerialBlock(Form::kCommandStop)});
  EXPECT_THAT(field.Calls(), ElementsAre("SetMonitoring(true)", "StopControl"));
  // Stopping clears movement but not monitoring, so that bit is still set after the stop.
  EXPECT_EQ(field.FormOptions().Values().Status, Form::kStatusMonitoring);
  EXPECT_EQ(field.GetFormStatus(), Form::kCodeStopped);
  // The second batch ends with the item number 99, which leads to no call and does not disturb the
  // items before it.
  field.Commands({SSerialBlock(Form::kCommandMonitorOff), DoubleItem(Form::kCommandRate, 0.5),
                  SSerialBlock(Form::kCommandZero), SSerialBlock(99)});
  EXPECT_THAT(field.Calls(),
              ElementsAre("SetMonitoring(true)", "StopControl", "SetMonitoring(false)",
                          "SetSweepRate(0.5,T)", "SetZeroField"));
  // Monitoring was the last status bit left, so switching it off leaves 0; zeroing shows in the
  // state instead.
  EXPECT_EQ(field.FormOptions().Values().Status, 0);
  EXPECT_EQ(field.FormOptions().Values().State, Form::kStateZeroing);
  EXPECT_EQ(field.FormOptions().Values().Rate, 0.5);
}

// A command that cannot be read must do nothing to the hardware or the record, but the window must
// learn that it failed.
TEST(FieldWindowCommands, AShortOrBadValueIsMarkedFailedAndNotCarriedOut) {
  struct Case {
    SSerialBlock item;
  };
  // The first four payloads are too short for their value: a double takes 8 bytes, an integer 4.
  // The last two are complete integers that name no unit.
  const std::vector<SSerialBlock> bad = {
      SSerialBlock(Form::kCommandGoToField, std::string(4, '\0')),
      SSerialBlock(Form::kCommandRate, std::string(7, '\0')),
      SSerialBlock(Form::kCommandPolarity, std::string(2, '\0')),
      SSerialBlock(Form::kCommandDisplayUnit, std::string(3, '\0')),
      IntItem(Form::kCommandDisplayUnit, 3),
      IntItem(Form::kCommandDisplayUnit, -1),
  };
  for (const SSerialBlock& item : bad) {
    RecordingController field;
    // Old marks are cleared first, so the change bit checked below can only come from the bad
    // item.
    field.ResetChanged();
    const auto before = field.FormOptions().Values();
    field.Commands({item});
    EXPECT_TRUE(field.Calls().empty()) << item.Id;
    // Item state 2 stands for failed, and bit 2 of the change mask announces it.
    EXPECT_EQ(field.GetItemState(item.Id), 2) << item.Id;
    EXPECT_NE(field.GetChangeMask() & 2u, 0u) << item.Id;
    EXPECT_EQ(field.FormOptions().Values().DisplayUnit, before.DisplayUnit);
    EXPECT_EQ(field.FormOptions().Values().Polarity, before.Polarity);
  }
}

// Values set in tesla have to be shown in gauss at once, the present field and both limits
// together: 0.25 T becomes 2500, and -0.5 to 0.75 T becomes -5000 to 7500.
TEST(FieldWindowCommands, AnotherUnitShowsTheFieldAndLimitsInIt) {
  RecordingSink sink;
  RecordingController field;
  // This names the client and window to send to; without them no record would be sent and the sink
  // would stay empty.
  field.SetPending(7, 0x55);
  field.GetProperty(SFieldController::kField)->SetLimits(-0.5, 0.75);
  field.SetField(0.25, T);
  field.Commands({IntItem(Form::kCommandDisplayUnit, G)});
  const auto v = field.FormOptions().Values();
  EXPECT_EQ(v.DisplayUnit, G);
  EXPECT_NEAR(v.PresentField, 2500.0, 1e-9);
  EXPECT_NEAR(v.LowerLimit, -5000.0, 1e-9);
  EXPECT_NEAR(v.UpperLimit, 7500.0, 1e-9);
  // The unit change sends the record once, with all converted values in it, and recording the
  // field beforehand sends nothing.
  ASSERT_EQ(sink.Count(), 1u);
}

// --- the record -------------------------------------------------------------

TEST(FieldFormRecord, AllMarkedSerialisesInItsOrderAndReadsBackEqual) {
  // The values differ from one another, so two items swapped on the way would show up in the
  // comparison.
  Form record;
  record.SetCaption("Field");
  record.SetPolarity(-1);
  record.SetControlsEnabled(true);
  record.SetState(Form::kStateSetting);
  record.SetStatus(Form::kStatusMonitoring | Form::kStatusMovingUp);
  record.SetCapabilities(5);
  record.SetDisplayUnit(G);
  record.SetPresentField(3480.5);
  record.SetLimits(-1000.0, 12000.0);
  record.SetDigits({-4, 1, -2});
  record.SetRateUnit(A);
  record.SetRate(0.25, true);
  record.SetRates({0.1, 0.2, 0.5});
  // Serialising writes only marked items, so all are marked to get the full set of fourteen.
  record.MarkAllChanged();
  SSerialBlock block(1);
  record.Serialize(block);
  // The order on the wire is fixed and is not the numeric order of the ids.
  EXPECT_THAT(ItemIds(block), ElementsAre(0, 7, 6, 1, 2, 3, 5, 4, 9, 8, 10, 12, 11, 13));

  Form copy;
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  uint32_t summary = 0;
  // `summary` keeps only the result of the last item applied; the comparisons below cover the
  // others.
  for (const SSerialBlock& item : items) summary = copy.ApplySerialItem(item);
  EXPECT_EQ(summary, Form::kSummaryApplied);
  const auto a = record.Values(), b = copy.Values();
  EXPECT_EQ(b.Caption, a.Caption);
  EXPECT_EQ(b.Polarity, a.Polarity);
  EXPECT_EQ(b.ControlsEnabled, a.ControlsEnabled);
  EXPECT_EQ(b.State, a.State);
  EXPECT_EQ(b.Status, a.Status);
  EXPECT_EQ(b.Capabilities, a.Capabilities);
  EXPECT_EQ(b.DisplayUnit, a.DisplayUnit);
  // Doubles are compared exactly, because the values must come through the block without rounding.
  EXPECT_EQ(b.PresentField, a.PresentField);
  EXPECT_EQ(b.UpperLimit, a.UpperLimit);
  EXPECT_EQ(b.LowerLimit, a.LowerLimit);
  EXPECT_EQ(b.Digits, a.Digits);
  EXPECT_EQ(b.RateUnit, a.RateUnit);
  EXPECT_EQ(b.Rate, a.Rate);
  EXPECT_EQ(b.Rates, a.Rates);

  // Only marked items go; clearing in the same step loses nothing marked later.
  SSerialBlock second(1);
  record.SerializeAndClear(second);
  // The state is changed after the second block was written, so it alone is in the third.
  record.SetState(Form::kStateIdle);
  SSerialBlock third(1);
  record.SerializeAndClear(third);
  EXPECT_THAT(ItemIds(third), ElementsAre(1));
}

// Items come from a peer, so a damaged one has to end as a mark on that item and a bit in the
// summary, not as an exception.
TEST(FieldFormRecord, ATruncatedItemIsMarkedFailedAndNeverThrows) {
  // Each payload is unusable for its item, for example 7 bytes where a double needs 8, or no bytes
  // at all for the digits.
  const std::vector<SSerialBlock> bad = {
      SSerialBlock(Form::kItemState, "ab"),
      SSerialBlock(Form::kItemPolarity, "a"),
      SSerialBlock(Form::kItemPresentField, "1234567"),
      SSerialBlock(Form::kItemRates, "xyz"),
      SSerialBlock(Form::kItemDigits, ""),
  };
  for (const SSerialBlock& item : bad) {
    Form record;
    uint32_t summary = 0;
    EXPECT_NO_THROW(summary = record.ApplySerialItem(item));
    // Masking allows other summary bits to be set beside the failure.
    EXPECT_EQ(summary & Form::kSummaryFailed, Form::kSummaryFailed) << item.Id;
    EXPECT_EQ(record.GetMark(item.Id), Form::kMarkFailed) << item.Id;
  }
  Form record;
  // An id the record does not know gives 0: neither applied nor failed.
  EXPECT_EQ(record.ApplySerialItem(SSerialBlock(40, "x")), 0u);
  // A damaged element of a list keeps the list as it was.
  record.SetRates({1.0});
  SSerialBlock rates(Form::kItemRates);
  // A list is packed as its length under id -1, followed by its elements counted from 0. Here
  // element 0 is a good 2.0 and element 1 has a single byte.
  STCPIPSerialBlock::PackItems(rates, {IntItem(-1, 2), DoubleItem(0, 2.0), SSerialBlock(1, "x")});
  record.ApplySerialItem(rates);
  // The good first element is not taken over either; a list is replaced as a whole or not at all.
  EXPECT_THAT(record.Values().Rates, ElementsAre(1.0));
}

// The codes go through SetFormStatus, which updates the record and sends what changed. Sending
// needs both a window and a marked item.
TEST(FieldFormRecord, WindowStatusCodesChangeTheRecordAndSendIt) {
  RecordingSink sink;
  RecordingController field;
  field.SetFormStatus(-1);
  EXPECT_EQ(sink.Count(), 0u);  // no window yet
  field.SetPending(11, 0x1234);
  // With all marks cleared, the code -1 changes nothing and so has nothing to send.
  field.FormOptions().ClearChangeFlags();
  field.SetFormStatus(-1);
  EXPECT_EQ(sink.Count(), 0u);
  field.SetFormStatus(Form::kCodeMovingUp);
  field.SetFormStatus(Form::kCodeMovingDown);
  // The movement bits add up: 32 for up and 16 for down give 48. The second code does not replace
  // the first.
  EXPECT_EQ(field.FormOptions().Values().Status, 48);
  field.FormOptions().SetState(Form::kStateSetting);
  // Stopping clears both movement bits and sets the state back to idle, so one send carries two
  // items.
  field.SetFormStatus(Form::kCodeStopped);
  EXPECT_EQ(field.FormOptions().Values().Status, 0);
  EXPECT_EQ(field.FormOptions().Values().State, Form::kStateIdle);
  field.SetFormStatus(Form::kCodeZeroing);
  EXPECT_EQ(field.FormOptions().Values().State, Form::kStateZeroing);
  // One send for each of the four codes since the marks were cleared; setting the state directly
  // on the record sends nothing by itself.
  ASSERT_EQ(sink.Count(), 4u);
  EXPECT_EQ(sink.CodeOf(0), tcpPeerThreadConfig);
  // Window and client are the pair given to SetPending, in swapped order: 11 is the client and
  // 0x1234 the window.
  EXPECT_EQ(sink.WindowOf(3), 0x1234);
  EXPECT_EQ(sink.ClientOf(3), 11);
  EXPECT_THAT(sink.Items(2), ::testing::SizeIs(2));  // state and status
}

// A mark may be cleared only once its item has gone out; otherwise a value changed while nobody
// listens would never reach the window.
TEST(FieldFormRecord, WithoutASinkTheMarksWaitForTheNextSend) {
  auto field = std::make_unique<RecordingController>();
  field->SetPending(3, 9);
  field->FormOptions().ClearChangeFlags();
  field->FormOptions().SetPresentField(1.5);
  field->SendFormState();
  EXPECT_EQ(field->FormOptions().GetMark(Form::kItemPresentField), Form::kMarkChanged);
  RecordingSink sink;
  // Nothing was changed again: creating the sink is enough for the waiting mark to go out with
  // this send.
  field->SendFormState();
  ASSERT_EQ(sink.Count(), 1u);
  // The other marks were cleared above, so the present field is the only item.
  ASSERT_EQ(sink.Items(0).size(), 1u);
  EXPECT_EQ(sink.Items(0)[0].Id, Form::kItemPresentField);
  EXPECT_EQ(field->FormOptions().GetMark(Form::kItemPresentField), Form::kMarkUnchanged);
  // Without a window nothing is sent either.
  field->ClearPending();
  field->FormOptions().SetState(1);
  field->SendFormState();
  // The count is unchanged, although a sink exists and the state was marked.
  EXPECT_EQ(sink.Count(), 1u);
}

}  // namespace
