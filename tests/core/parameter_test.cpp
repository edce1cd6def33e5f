/*
 * Drives SParameter from definition text to values: SetLength fixes the number of points,
 * SetDefinitionText stores the text and ParseDefinition turns it into values, end values, a unit
 * and a normalised text. SetLength has to come before the parse, because the number of points
 * spaces a range and decides whether a list is long enough. A parameter bound to a unit accepts
 * only text that fits it, while an unbound one takes its unit from the text. Failures arrive
 * through the captured log, and the later tests cover selection, rounding, validity, copying and
 * the serial form.
 */
#include "core/parameter.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// GoogleTest builds a new fixture for each test, so captured messages do not carry over from one
// test to the next. Inside a test that loops over cases, log_.Clear() has to separate them.
class SParameterTest : public ::testing::Test {
protected:
  std::string LastError() const {
    // The check is needed because back() on an empty vector is undefined; a parameter that failed
    // without logging then shows as an empty text.
    return log_.messages.empty() ? "" : log_.messages.back().second;
  }

  CaptureLog log_{mlError};
};

// Returned by value, so a result can outlive its parameter, as the comparison between two parses
// in EveryDigitTypedIsKept needs.
std::vector<double> ValuesOf(const SParameter& p) { return p.GetValues(); }

}  // namespace

TEST_F(SParameterTest, Definitions) {
  struct Case {
    int points;
    const char* unit;  // bound to a property of this unit; null: unbound
    const char* definition;
    std::vector<double> values;
    double low, high;
    const char* normalised;
    const char* resultUnit;
  };
  // A single point takes only the start, so "5 to 7" gives 5. Three logarithmic points from 1 to
  // 100 share the factor 10, and "2 step -1" counts 2, 1, 0. Surplus list entries are ignored for
  // the values but stay in the text. Unbound, "5 ms" is split into prefix and unit and gives 0.005
  // s, whereas "5 mm" is kept whole as 5 with the unit mm.
  const Case cases[] = {
      {4, nullptr, "1 to 4", {1, 2, 3, 4}, 1, 4, "1 to 4", ""},
      {4, nullptr, "4 to 1", {4, 3, 2, 1}, 1, 4, "4 to 1", ""},
      {1, nullptr, "5 to 7", {5}, 5, 5, "5 to 7", ""},
      {3, nullptr, "1 logto 100", {1, 10, 100}, 1, 100, "1 logto 100", ""},
      {3, nullptr, "2 step -1", {2, 1, 0}, 0, 2, "2 step -1", ""},
      {3, nullptr, "1, 2, 3, 4", {1, 2, 3}, 1, 3, "1, 2, 3, 4", ""},
      {3, nullptr, "3,1,2", {3, 1, 2}, 1, 3, "3, 1, 2", ""},
      {2, nullptr, "10to20", {10, 20}, 10, 20, "10 to 20", ""},
      {2, nullptr, "1logto100", {1, 100}, 1, 100, "1 logto 100", ""},
      {1, nullptr, "5 ms", {0.005}, 0.005, 0.005, "5 ms", "s"},
      {1, nullptr, "5 mm", {5}, 5, 5, "5 mm", "mm"},
      {1, nullptr, "5 G", {5}, 5, 5, "5 G", "G"},
      {1, nullptr, "2.5 kHz", {2500}, 2500, 2500, "2.5 kHz", "Hz"},
      {3, "s", "10 ns to 30ns", {10e-9, 20e-9, 30e-9}, 10e-9, 30e-9, "10 ns to 30 ns", "s"},
      {2, "Hz", "1e3 Hz, 2 kHz", {1000, 2000}, 1000, 2000, "1 kHz, 2 kHz", "Hz"},
  };
  for (const auto& c : cases) {
    SParameter p("p");
    p.SetLength(c.points);
    if (c.unit) {
      p.SetUnit(c.unit);
      p.Bind(0, 0);
    }
    p.SetDefinitionText(c.definition);
    p.ParseDefinition();
    // ASSERT leaves the test at once, so the value comparisons below never run on a parameter that
    // did not parse.
    ASSERT_TRUE(p.IsDefined()) << c.definition << ": " << LastError();
    ASSERT_EQ(p.GetValueCount(), c.values.size()) << c.definition;
    // The tolerance scales with the expected value, so an expected 0, as at the end of "2 step
    // -1", has to be met exactly.
    for (size_t i = 0; i < c.values.size(); ++i)
      EXPECT_NEAR(p.GetValueAt(static_cast<int>(i)), c.values[i], 1e-12 * std::abs(c.values[i]))
          << c.definition << " [" << i << "]";
    double low = 0, high = 0;
    // The ends come back in ascending order whatever the direction of the range: "4 to 1" answers
    // 1 and 4.
    p.GetEndValues(low, high);
    EXPECT_NEAR(low, c.low, 1e-15) << c.definition;
    EXPECT_NEAR(high, c.high, 1e-12) << c.definition;
    EXPECT_EQ(p.GetDefinitionText(), c.normalised) << c.definition;
    EXPECT_EQ(p.GetUnit(), c.resultUnit) << c.definition;
    // Item 82 carries the value list, and state 1 marks it as changed by the parse.
    EXPECT_EQ(p.GetItemState(82), 1);
  }
  EXPECT_TRUE(log_.messages.empty());
}

// The definition written back keeps every digit typed, in the prefix the
// value has, and reads again as the same values.
TEST_F(SParameterTest, EveryDigitTypedIsKept) {
  struct Case {
    int points;
    const char* unit;  // bound to a property of this unit; null: unbound
    const char* definition;
    double first;
    const char* normalised;
  };
  // Each number picks its own prefix: 3456.789 ns becomes 3.456789 us while its step of 0.1 ns
  // becomes 100 ps. Bound to G, "3.456789 kG" is read with its prefix as 3456.789. The value in mm
  // stays as typed, because that unit is not split into a prefix and a rest.
  const Case cases[] = {
      {2, "s", "200.123456789 ns step 5.0000001 ns", 200.123456789e-9,
       "200.123456789 ns step 5.0000001 ns"},
      {2, "s", "3456.789 ns step 0.1 ns", 3456.789e-9, "3.456789 us step 100 ps"},
      {2, "s", "200 ns step 0.123456 ns", 200e-9, "200 ns step 123.456 ps"},
      {1, "G", "3.456789 kG", 3456.789, "3.456789 kG"},
      {1, "s", "1.23456789 ms", 1.23456789e-3, "1.23456789 ms"},
      {1, nullptr, "1.23456789 ms", 1.23456789e-3, "1.23456789 ms"},
      {1, nullptr, "2.718281828459045", 2.718281828459045, "2.718281828459045"},
      {1, nullptr, "12345.6789 mm", 12345.6789, "12345.6789 mm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.definition);
    std::vector<double> values;
    // The typed text is parsed first and its normalised form second. Both have to end in the same
    // normalised text, so writing it back again changes nothing more.
    for (const char* text : {c.definition, c.normalised}) {
      SParameter p("p");
      p.SetLength(c.points);
      if (c.unit) {
        p.SetUnit(c.unit);
        p.Bind(0, 0);
      }
      p.SetDefinitionText(text);
      p.ParseDefinition();
      ASSERT_TRUE(p.IsDefined()) << LastError();
      EXPECT_EQ(p.GetDefinitionText(), c.normalised);
      // An empty vector marks the first pass. This works because a parameter holds at least one
      // value even at length 0, so the vector is filled once that pass is over.
      if (values.empty()) {
        values = ValuesOf(p);
        // A relative 1e-15 leaves room for only a few units in the last place of a double. The
        // second pass has no tolerance: it must give the very same doubles.
        EXPECT_NEAR(values[0], c.first, 1e-15 * c.first);
      } else {
        EXPECT_EQ(ValuesOf(p), values) << "read again";
      }
    }
  }
  EXPECT_TRUE(log_.messages.empty());
}

TEST_F(SParameterTest, FailuresAreLoggedAndClearDefined) {
  struct Case {
    int points;
    const char* unit;
    const char* definition;
    const char* message;
  };
  // The message names the first thing that stops the reader. "1 2" without units counts as one
  // value, but "1 ms 2 ms" is reported as two values lacking a comma. "1e999" lies beyond the
  // range of a double, which ends near 1.8e308, and is answered like a text without digits. A
  // logarithmic range refuses both 0 and negative ends.
  const Case cases[] = {
      {3, nullptr, "0 logto 100",
       "p: \"0 logto 100\" does not read: a logarithmic range needs ends above 0."},
      {3, nullptr, "1 logto -1",
       "p: \"1 logto -1\" does not read: a logarithmic range needs ends above 0."},
      {3, nullptr, "1, 2", "p: \"1, 2\" does not read: it gives 2 values for 3 points."},
      {2, nullptr, "1, x", "p: \"1, x\" does not read: Digits have to be first."},
      {2, nullptr, "ms, 2", "p: \"ms, 2\" does not read: Digits have to be first."},
      {2, nullptr, "1 2", "p: \"1 2\" does not read: it gives 1 value for 2 points."},
      {1, nullptr, "1e999", "p: \"1e999\" does not read: Digits have to be first."},
      {2, nullptr, "to 20",
       "p: \"to 20\" does not read: A first value has to stand before \"to\"."},
      {2, nullptr, "  step 1",
       "p: \"  step 1\" does not read: A first value has to stand before \"step\"."},
      {2, "s", "1 V to 2 V", "p: \"1 V to 2 V\" does not read: Unit does not match."},
      {1, "s", "1 ms 2 ms",
       "p: \"1 ms 2 ms\" does not read: \"2 ms\" is not separated from the value before it by "
       "\",\"."},
      {1, "s", "1 mss", "p: \"1 mss\" does not read: Unit does not match."},
      {1, "s", "abc", "p: \"abc\" does not read: Digits have to be first."},
      {2, "s", "1 xs, 2 s", "p: \"1 xs, 2 s\" does not read: Prefix of the unit is wrong."},
  };
  for (const auto& c : cases) {
    // The count of exactly one message below holds for this case only if the earlier ones are
    // gone.
    log_.Clear();
    SParameter p("p");
    p.SetLength(c.points);
    if (c.unit) {
      p.SetUnit(c.unit);
      p.Bind(0, 0);
    }
    p.SetDefinitionText(c.definition);
    p.ParseDefinition();
    EXPECT_FALSE(p.IsDefined()) << c.definition;
    EXPECT_EQ(p.GetDefinitionText(), c.definition) << "a failed parse keeps the typed text";
    ASSERT_EQ(log_.messages.size(), 1u) << c.definition;
    EXPECT_EQ(log_.messages[0].second, c.message);
    EXPECT_EQ(log_.messages[0].first, "SParameter");
    EXPECT_EQ(log_.levels[0], mlError);
    // The value list is marked as changed after a failed parse too, since the parse may already
    // have written values; ShortListZeroesTheRest shows such a case.
    EXPECT_EQ(p.GetItemState(82), 1);
    // A text that does not read is a slip, whenever it is parsed: it stops no runner.
    EXPECT_FALSE(log_.TestAlertBits(alertStopOnError)) << c.definition;
  }
  // Another error still does.
  SMailBox::Print(ServerLog, "Test", mlError, "A run error.");
  EXPECT_TRUE(log_.TestAlertBits(alertStopOnError));
}

TEST_F(SParameterTest, UnboundNormalisedTextReadsBackToTheSameValues) {
  // A prefix is written only for the units the reader takes one with; other
  // units keep the number whole ("2000 A" became "2 kA", read again as 2).
  struct Case {
    int points;
    const char* definition;
    std::vector<double> values;
    const char* normalised;
    const char* unit;
  };
  // A number without a unit takes the unit of the list: 3000 after "2.5 kHz" is 3000 Hz and is
  // written as 3 kHz. In "0.5 kT step 2 mT" the start is 500 and the second value 500 + 0.002.
  // Unbound G gets no prefix, so 20000 stays "20000 G", unlike in the bound case of the test
  // above. Trailing text such as "*88888880" is accepted as a unit of its own.
  const Case cases[] = {
      {2, "1 A, 2000 A", {1, 2000}, "1 A, 2000 A", "A"},
      {2, "2.5 kHz, 3000", {2500, 3000}, "2.5 kHz, 3 kHz", "Hz"},
      {2, "1 dB us, 15006", {1, 15006}, "1 dB us, 15006 dB us", "dB us"},
      {3, "10 mm to 2000 mm", {10, 1005, 2000}, "10 mm to 2000 mm", "mm"},
      {2, "5 G, 20000", {5, 20000}, "5 G, 20000 G", "G"},
      {2, "0.5 kT step 2 mT", {500, 500.002}, "500 T step 2 mT", "T"},
      {2, "13to 18888*88888880", {13, 18888}, "13 to 18888 *88888880", "*88888880"},
  };
  for (const auto& c : cases) {
    SParameter p("p");
    p.SetLength(c.points);
    p.SetDefinitionText(c.definition);
    p.ParseDefinition();
    ASSERT_TRUE(p.IsDefined()) << c.definition << ": " << LastError();
    EXPECT_EQ(p.GetDefinitionText(), c.normalised) << c.definition;
    EXPECT_EQ(p.GetUnit(), c.unit) << c.definition;
    // A fresh parameter knows nothing but the normalised text, so nothing left over in p can make
    // the second reading succeed.
    SParameter again("p");
    again.SetLength(c.points);
    again.SetDefinitionText(p.GetDefinitionText());
    again.ParseDefinition();
    ASSERT_TRUE(again.IsDefined()) << c.normalised << ": " << LastError();
    EXPECT_EQ(again.GetDefinitionText(), c.normalised);
    EXPECT_EQ(again.GetUnit(), c.unit) << c.normalised;
    for (size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_NEAR(p.GetValueAt(static_cast<int>(i)), c.values[i], 1e-9 * c.values[i])
          << c.definition;
      // The first reading is compared with typed decimals and needs a tolerance; the two readings
      // are compared with each other and must match exactly.
      EXPECT_EQ(again.GetValueAt(static_cast<int>(i)), p.GetValueAt(static_cast<int>(i)))
          << c.normalised;
    }
  }
  EXPECT_TRUE(log_.messages.empty());

  // A unit set elsewhere that the reader would take differently stays, and
  // the values without a unit are written without it.
  SParameter p("p");
  p.SetUnit("ms");
  p.SetLength(2);
  p.SetDefinitionText("5, 6");
  p.ParseDefinition();
  EXPECT_EQ(p.GetDefinitionText(), "5, 6");
  EXPECT_EQ(p.GetUnit(), "ms");
  EXPECT_EQ(ValuesOf(p), (std::vector<double>{5, 6}));
}

// An unbound parameter may take the text after a number as its unit, as the test above shows. Text
// holding a range keyword is the exception: it fails and the unit stays empty, so a mistyped range
// is not accepted as a value with an odd unit.
TEST_F(SParameterTest, ARangeKeywordIsNeverAUnit) {
  const char* const cases[] = {
      "01332.3,31013step,Eto3",            // "step" after the value of a range by end
      "1 step to 5",                       // the same before "to"
      "1 to 2 too",                        // a unit holding "to"
      "130110133s  1us  to  10to  11 us",  // units holding blanks and "to"
      "1 to logto 5",
  };
  for (const char* definition : cases) {
    log_.Clear();
    SParameter p("p");
    p.SetLength(2);
    p.SetDefinitionText(definition);
    p.ParseDefinition();
    EXPECT_FALSE(p.IsDefined()) << definition;
    EXPECT_EQ(p.GetUnit(), "") << definition;
    EXPECT_EQ(LastError(),
              "p: \"" + std::string(definition) + "\" does not read: Unit does not match.")
        << definition;
  }
}

TEST_F(SParameterTest, ShortListZeroesTheRest) {
  SParameter p("p");
  p.SetLength(4);
  p.SetDefinitionText("7, 8");
  p.ParseDefinition();
  EXPECT_FALSE(p.IsDefined());
  // The values read before the failure are kept and the remaining points are set to 0. The zeros
  // come from the parse, as SetLength on an undefined parameter fills in 0, 1, 2 and so on.
  EXPECT_EQ(ValuesOf(p), (std::vector<double>{7, 8, 0, 0}));
}

TEST_F(SParameterTest, LengthAndEmptyDefinition) {
  SParameter p("p");
  EXPECT_EQ(p.GetObjectType(), 1);
  EXPECT_EQ(ValuesOf(p), (std::vector<double>{0}));
  // A length of 0 is raised to 1, so there is a value to read at any time.
  p.SetLength(0);
  EXPECT_EQ(p.GetValueCount(), 1u);
  p.SetLength(3);
  EXPECT_EQ(ValuesOf(p), (std::vector<double>{0, 1, 2}));
  // Cleared here so that the states and flags checked next come from the parse alone and not from
  // SetLength.
  p.ResetItemStates();
  p.ParseDefinition();  // empty text: defined, values untouched
  EXPECT_TRUE(p.IsDefined());
  EXPECT_EQ(ValuesOf(p), (std::vector<double>{0, 1, 2}));
  EXPECT_EQ(p.GetItemState(82), 0);
  EXPECT_EQ(p.GetItemState(53), 1);
  EXPECT_EQ(p.GetChangeFlags(), 0x10000u);

  p.SetDefinitionText("5, 6, 7");
  p.ParseDefinition();
  p.SetLength(4);  // a defined parameter keeps its values until parsed again
  // The added point is 0 and not its index 3, because the parameter is defined by now. Shortening
  // it afterwards drops values from the end.
  EXPECT_EQ(ValuesOf(p), (std::vector<double>{5, 6, 7, 0}));
  p.SetLength(2);
  EXPECT_EQ(ValuesOf(p), (std::vector<double>{5, 6}));
}

TEST_F(SParameterTest, SelectValueAndGetValueAt) {
  SParameter p("p");
  p.SetLength(3);
  p.SetDefinitionText("1 to 3");
  p.ParseDefinition();
  p.ResetItemStates();
  p.SelectValue(2);  // run flag clear: nothing
  EXPECT_EQ(p.GetCurrentValue(), 0.0);
  EXPECT_FALSE(p.IsPending());

  p.SetRunFlag(true);
  p.SelectValue(2);
  EXPECT_EQ(p.GetCurrentValue(), 3.0);
  EXPECT_TRUE(p.IsPending());
  EXPECT_EQ(p.GetChangeFlags(), 0x10000u);
  EXPECT_EQ(p.GetItemState(54), 1);
  // Valid indices are 0 to 2; both of these lie outside, and the selection stays at 3.
  p.SelectValue(3);
  p.SelectValue(-1);
  EXPECT_EQ(p.GetCurrentValue(), 3.0);

  EXPECT_EQ(p.GetValueAt(0), 1.0);
  // An index outside the values is answered, not refused. The 3.0 is here both the selected value
  // and the last one of the list.
  EXPECT_EQ(p.GetValueAt(-1), 3.0);
  EXPECT_EQ(p.GetValueAt(3), 3.0);
}

TEST_F(SParameterTest, RoundToStep) {
  SParameter p("p");
  p.SetLength(3);
  p.SetDefinitionText("0.14, 0.26, -0.34");
  p.ParseDefinition();
  p.ResetItemStates();
  // Each value goes to the nearest multiple of the step: 0.14 is 1.4 steps and becomes 0.1, 0.26
  // is 2.6 steps and becomes 0.3, and -0.34 is -3.4 steps and becomes -0.3. Multiples of 0.1 are
  // not exact in binary, hence the tolerance.
  p.RoundToStep(0.1);
  EXPECT_NEAR(p.GetValueAt(0), 0.1, 1e-12);
  EXPECT_NEAR(p.GetValueAt(1), 0.3, 1e-12);
  EXPECT_NEAR(p.GetValueAt(2), -0.3, 1e-12);
  EXPECT_EQ(p.GetItemState(82), 1);
  p.RoundToStep(0.0);  // no grid: values stay finite
  EXPECT_NEAR(p.GetValueAt(1), 0.3, 1e-12);
}

TEST_F(SParameterTest, ValidityNeedsDefinitionBindingAndRange) {
  SParameter p("p");
  p.SetDefinitionText("1");
  p.ParseDefinition();
  // The three conditions are met one after the other, so each check shows that those met so far
  // are not enough until the last one joins them.
  EXPECT_FALSE(p.IsValid());
  p.Bind(0, 1);
  EXPECT_FALSE(p.IsValid());
  p.SetValuesInRange(true);
  EXPECT_TRUE(p.IsValid());
}

TEST_F(SParameterTest, SerialRoundTrip) {
  SParameter sender("Freq");
  sender.SetLength(3);
  sender.SetDefinitionText("1 GHz to 3 GHz");
  sender.ParseDefinition();
  sender.SetDeclared(true);
  sender.SetValuesInRange(true);
  SSerialBlock block(22);
  sender.Serialize(block, false);

  SParameter receiver("x");
  receiver.ResetItemStates();
  const uint32_t bits = receiver.Deserialize(block);
  // Bit 0x2 of the answer reports an item that could not be read.
  EXPECT_FALSE(bits & 0x2);
  EXPECT_EQ(receiver.GetName(), "Freq");
  EXPECT_EQ(receiver.GetUnit(), "Hz");
  EXPECT_TRUE(receiver.IsDeclared());
  EXPECT_TRUE(receiver.AreValuesInRange());
  EXPECT_TRUE(receiver.IsDefined());
  // Doubles travel as their bytes and not as text, so the values are compared without a tolerance.
  EXPECT_EQ(ValuesOf(receiver), (std::vector<double>{1e9, 2e9, 3e9}));
  double low = 0, high = 0;
  receiver.GetEndValues(low, high);
  EXPECT_EQ(low, 1e9);
  EXPECT_EQ(high, 3e9);
  EXPECT_EQ(receiver.GetDefinitionText(), "1 GHz to 3 GHz");

  // Changed-only after a reset carries the base items only.
  sender.ResetItemStates();
  sender.Serialize(block, true);
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  // These are the name and the type, which SObject writes even when nothing has changed.
  EXPECT_EQ(items.size(), 2u);
}

TEST_F(SParameterTest, DamagedValueListFails) {
  SParameter p("p");
  SSerialBlock values(82);
  // The list announces two values, but the second holds two bytes where a double needs eight. One
  // bad element is enough to report the whole of item 82 as failed.
  STCPIPSerialBlock::PackItems(values, {IntItem(-1, 2), DoubleItem(0, 1.0), SSerialBlock(1, "xy")});
  SSerialBlock block;
  STCPIPSerialBlock::PackItems(block, {values});
  EXPECT_TRUE(p.Deserialize(block) & 0x2);
  EXPECT_EQ(p.FailedItemsText(), "82 ");
}

TEST_F(SParameterTest, AssignCopiesDefinitionAndValues) {
  SParameter a("a");
  a.SetLength(3);
  a.SetDefinitionText("1 to 3");
  a.ParseDefinition();
  a.SetDeclared(true);
  SParameter b("b");
  b.SetLength(2);
  // The receiver keeps its own length of 2 and takes only as many values as fit.
  b.Assign(a);
  EXPECT_EQ(b.GetDefinitionText(), "1 to 3");
  EXPECT_TRUE(b.IsDeclared());
  EXPECT_EQ(ValuesOf(b), (std::vector<double>{1, 2}));
  double low = 0, high = 0;
  b.GetEndValues(low, high);
  // The end values are copied as they are, so the upper end of 3 lies above the values b holds.
  EXPECT_EQ(high, 3.0);
}

TEST_F(SParameterTest, FailedParseKeepsTheUnit) {
  struct Case {
    int points;
    const char* definition;
  };
  // Each text sets a unit on its way before it fails.
  const Case cases[] = {{3, "1 ns 2 ns"}, {3, "1 photons, 2 photons"}, {2, "5 ms, x"}};
  for (const auto& c : cases) {
    SParameter p("p");
    p.SetLength(c.points);
    p.SetUnit("G");
    // The reset removes the mark left by SetUnit. State 0 after the parse then shows that the unit
    // was not merely put back but is also not announced as changed.
    p.ResetItemStates();
    p.SetDefinitionText(c.definition);
    p.ParseDefinition();
    EXPECT_FALSE(p.IsDefined()) << c.definition;
    EXPECT_EQ(p.GetUnit(), "G") << c.definition;
    EXPECT_EQ(p.GetItemState(SVariable::sidUnit), 0) << c.definition;
  }
}
