#include "controls/spin_edit.h"

#include "controls/manual_clock.h"
#include "controls/spin_button.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <limits>
#include <vector>

namespace {

QColor TextColour(const SSpinEdit& e) { return e.palette().color(QPalette::Text); }

void Type(SSpinEdit& e, const QString& text) {
  e.selectAll();
  QTest::keyClick(&e, Qt::Key_Backspace);
  QTest::keyClicks(&e, text);
}

// A point in the up or the down half of the edit's button.
void ClickButton(SSpinEdit& e, bool up, Qt::KeyboardModifiers mods = {}) {
  SSpinButton* b = e.Button();
  const QPoint p = up ? QPoint(2, 2) : QPoint(b->width() - 3, b->height() - 3);
  QTest::mouseClick(b, Qt::LeftButton, mods, p);
}

TEST(SpinEdit, ShowsValuesByTypeUnitAndPrecision) {
  struct Case {
    TValueType type;
    const char* unit;
    int lastDigit;
    bool absolute;
    double value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {vtInt, "ms", 0, true, 2.5, "3 ms"},  // half rounds up
      {vtInt, "ms", 0, true, -2.5, "-2 ms"},
      {vtInt, "", 0, true, 42.2, "42"},
      {vtFloat, "s", -6, true, 1.5e-3, "1.5 ms"},
      {vtFloat, "V", 2, false, 1.234, "1.23 V"},  // plain notation, digits as decimals
      {vtFloat, "Hz", -3, true, 2e6, "2 MHz"},
      {vtFloat, "s", -3, true, 2e100, "0 s"},  // beyond +-1e100
      {vtFloat, "s", -3, true, NAN, ""},       // not known: the placeholder shows
      {vtInt, "", 0, true, INFINITY, "0"},
      {vtInt, "", 0, true, 1e20, "100000000000000000000"},
      {vtHex, "", 0, true, 255, "0xFF"},
      {vtHex, "ns", 0, true, -16, "-0x10 ns"},
  };
  for (const Case& c : cases) {
    SSpinEdit e;
    e.SetValueType(c.type);
    e.SetUnit(c.unit);
    e.SetLastSignificantDigit(c.lastDigit);
    e.SetAbsolutePrecision(c.absolute);
    e.SetValue(c.value);
    EXPECT_EQ(e.text(), c.text) << c.value;
    EXPECT_EQ(TextColour(e), e.CorrectColor()) << c.text;
  }
}

TEST(SpinEdit, CheckValueRoundsThenLimits) {
  struct Case {
    TValueType type;
    double minIncrement, min, max, in, out;
  };
  const std::vector<Case> cases = {
      {vtFloat, 0, 0, 0, 1e9, 1e9},         // 0..0: no limits
      {vtFloat, 0, -100, -60, -500, -500},  // |40| - 60 < 0: no limits either
      {vtFloat, 0, 0, 100, 150, 100},
      {vtFloat, 0, 0, 100, -5, 0},
      {vtFloat, 0, 10, 5, 7, 10},  // max below min gives min
      {vtFloat, 0.25, 0, 0, 1.3, 1.25},
      {vtInt, 0.25, 0, 0, 1.3, 1},
      {vtInt, 0, 0, 0, 2.5, 3},
  };
  for (const Case& c : cases) {
    SSpinEdit e;
    e.SetValueType(c.type);
    e.SetMinIncrement(c.minIncrement);
    e.SetMinValue(c.min);
    e.SetMaxValue(c.max);
    EXPECT_DOUBLE_EQ(e.CheckValue(c.in), c.out) << c.in;
  }
}

TEST(SpinEdit, TypedTextIsColouredAndEnterConfirmsIt) {
  SSpinEdit e;
  e.SetMinValue(0);
  e.SetMaxValue(100);
  QSignalSpy modified(&e, &SSpinEdit::OnValueModified);
  QSignalSpy enter(&e, &SSpinEdit::OnEnterPress);

  Type(e, "50");
  EXPECT_EQ(TextColour(e), QColor(Qt::black));
  Type(e, "150");
  EXPECT_EQ(e.ValueState(), vsOutOfRange);
  EXPECT_EQ(TextColour(e), QColor(Qt::blue));
  Type(e, "1x5");
  EXPECT_EQ(TextColour(e), QColor(Qt::red));
  Type(e, "150");
  EXPECT_EQ(modified.count(), 0);

  QTest::keyClick(&e, Qt::Key_Return);
  EXPECT_EQ(e.text(), "100");
  EXPECT_EQ(e.ConfirmedValue(), 150);  // as typed
  EXPECT_EQ(TextColour(e), QColor(Qt::black));
  EXPECT_EQ(modified.count(), 1);
  ASSERT_EQ(enter.count(), 1);
  EXPECT_EQ(enter[0][0].toInt(), 13);

  Type(e, "20");
  QTest::keyClick(&e, Qt::Key_Escape);
  EXPECT_EQ(e.text(), "100");  // the confirmed 150, limited
  EXPECT_EQ(e.selectedText(), "100");
  EXPECT_EQ(enter.count(), 2);
  EXPECT_EQ(enter[1][0].toInt(), 27);
  EXPECT_EQ(modified.count(), 1);
}

TEST(SpinEdit, TextMustCarryTheUnitAndMayCarryAPrefix) {
  SSpinEdit e;
  e.SetValueType(vtFloat);
  e.SetUnit("s");
  e.SetLastSignificantDigit(-6);
  Type(e, "150 ms");
  EXPECT_EQ(e.ValueState(), vsValid);
  EXPECT_DOUBLE_EQ(e.GetValue(), 0.15);
  Type(e, "150");  // no unit, and no default prefix
  EXPECT_EQ(e.ValueState(), vsError);
  Type(e, "3 V");
  EXPECT_EQ(e.ValueState(), vsError);
}

TEST(SpinEdit, OtherUnitsAreConvertedAndTheTextComesBackInTheFieldsUnit) {
  SSpinEdit e;
  e.SetValueType(vtFloat);
  e.SetUnit("T");
  e.SetLastSignificantDigit(-6);
  e.SetOtherUnits({{"G", 1e-4}, {"", 1}});
  struct Case {
    const char* typed;
    TValueState state;
    double value;
    const char* shown;  // after Enter
  };
  const std::vector<Case> cases = {
      {"0.34 T", vsValid, 0.34, "340 mT"},
      {"3.4 kG", vsValid, 0.34, "340 mT"},
      {"500 G", vsValid, 0.05, "50 mT"},
      {"0.34", vsValid, 0.34, "340 mT"},  // a bare number is in the field's unit
      {"3.4 kA", vsError, 0, nullptr},
      {"3.4 V", vsError, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    e.SetConfirmedValue(0);
    Type(e, QString::fromLatin1(c.typed));
    EXPECT_EQ(e.ValueState(), c.state);
    if (c.state != vsValid) continue;
    double v = 0;
    ASSERT_TRUE(e.TextValue(v));
    EXPECT_NEAR(v, c.value, 1e-12);
    QTest::keyClick(&e, Qt::Key_Return);
    EXPECT_EQ(e.text(), c.shown);
  }
}

// A bare number is in the unit the field shows, with the prefix it shows.
TEST(SpinEdit, ABareNumberIsInThePrefixShown) {
  SSpinEdit e;
  e.SetValueType(vtFloat);
  e.SetUnit("T");
  e.SetLastSignificantDigit(-6);
  e.SetOtherUnits({{"G", 1e-4}, {"", 1}});
  struct Case {
    double confirmed;
    const char* typed;
    double value;
  };
  const Case cases[] = {
      {0.34, "345", 0.345},  // "340 mT" shows
      {2.5, "3", 3},         // "2.5 T"
      {3480, "3.5", 3500},   // "3.48 kT"
      {0, "0.5", 0.5},       // "0 T": no prefix
      {0.34, "345 T", 345},  // a unit typed is the unit typed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    e.SetConfirmedValue(c.confirmed);
    Type(e, QString::fromLatin1(c.typed));
    double v = 0;
    ASSERT_TRUE(e.TextValue(v));
    EXPECT_NEAR(v, c.value, 1e-12 * std::fabs(c.value));
  }
}

// A unit that may already carry a prefix gets no second one, and the text
// shown reads back as the value.
TEST(SpinEdit, AUnitWithAPrefixTakesNoSecondOne) {
  struct Case {
    const char* unit;
    double value;
    const char* shown;
  };
  const Case cases[] = {
      {"mM", 0.7, "0.7 mM"},   {"mM", 1500, "1500 mM"},  {"MHz", 9500, "9500 MHz"},
      {"min", 0.5, "0.5 min"}, {"M", 0.0007, "700 uM"},  {"T", 0.34, "340 mT"},
      {"s", 1.5e-6, "1.5 us"}, {"T/s", 0.001, "1 mT/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    SSpinEdit e;
    e.SetValueType(vtFloat);
    e.SetUnit(c.unit);
    e.SetValue(c.value);
    EXPECT_EQ(e.text().toStdString(), c.shown);
    EXPECT_EQ(e.FormatShown(c.value).toStdString(), c.shown);
    double v = 0;
    ASSERT_TRUE(e.TextValue(v));
    EXPECT_DOUBLE_EQ(v, c.value);
  }
}

TEST(SpinEdit, UnparsableTextFallsBackToTheConfirmedValue) {
  SSpinEdit e;
  e.SetValueType(vtFloat);
  Type(e, "2.25");
  QTest::keyClick(&e, Qt::Key_Return);
  Type(e, "junk");
  EXPECT_DOUBLE_EQ(e.GetValue(), 2.25);
  EXPECT_EQ(e.text(), "2.25");

  SSpinEdit i;
  Type(i, "7");
  QTest::keyClick(&i, Qt::Key_Return);
  Type(i, "x");
  EXPECT_EQ(i.GetAsInteger(), 7);
  EXPECT_EQ(i.text(), "7");

  // A value an editor opens with is what unreadable text and Esc bring back;
  // one merely shown is not.
  SSpinEdit opened;
  opened.SetValueType(vtFloat);
  opened.SetUnit("s");
  opened.SetConfirmedValue(200e-9);
  EXPECT_EQ(opened.text(), "200 ns");
  Type(opened, "abc");
  EXPECT_DOUBLE_EQ(opened.GetValue(), 200e-9);
  EXPECT_EQ(opened.text(), "200 ns");
  Type(opened, "5 us");
  QTest::keyClick(&opened, Qt::Key_Escape);
  EXPECT_EQ(opened.text(), "200 ns");
  opened.SetValue(1);
  Type(opened, "abc");
  EXPECT_DOUBLE_EQ(opened.GetValue(), 200e-9);
}

// A held text (a stored or computed value) shows as it stands, off the
// resolution and the range too; Enter on it keeps it, Esc and unreadable text
// bring it back, and what is typed over it is checked as ever.
TEST(SpinEdit, AHeldTextStandsAsItIsUntilSomethingIsTyped) {
  SSpinEdit e;
  e.SetValueType(vtFloat);
  e.SetUnit("s");
  e.SetMinValue(0);
  e.SetMaxValue(1e-6);
  e.SetMinIncrement(1e-9);
  e.SetRefuseOutside(true);
  e.SetHeldText(" 200.5 ns ");
  EXPECT_EQ(e.text(), "200.5 ns");
  EXPECT_TRUE(e.ShowsHeld());
  EXPECT_DOUBLE_EQ(e.ConfirmedValue(), 200.5e-9);
  QSignalSpy modified(&e, &SSpinEdit::OnValueModified);
  QTest::keyClick(&e, Qt::Key_Return);
  EXPECT_EQ(modified.count(), 1);
  EXPECT_EQ(e.text(), "200.5 ns");
  Type(e, "abc");
  EXPECT_FALSE(e.ShowsHeld());
  QTest::keyClick(&e, Qt::Key_Escape);
  EXPECT_EQ(e.text(), "200.5 ns");
  // Typed, the same resolution refuses it: the field keeps the held text.
  Type(e, "300.5 ns");
  QTest::keyClick(&e, Qt::Key_Return);
  EXPECT_EQ(e.text(), "300.5 ns");
  EXPECT_DOUBLE_EQ(e.ConfirmedValue(), 200.5e-9);
  // A value on the resolution, typed, replaces it.
  Type(e, "300 ns");
  QTest::keyClick(&e, Qt::Key_Return);
  EXPECT_FALSE(e.ShowsHeld());
  EXPECT_DOUBLE_EQ(e.ConfirmedValue(), 300e-9);
  e.ShowConfirmed();
  EXPECT_EQ(e.text(), "300 ns");
  // A bare number typed after a held text is in the prefix it carries.
  e.SetOtherUnits({{QString(), 1.0}});
  e.SetHeldText("5 us");
  Type(e, "7");
  double v = 0;
  ASSERT_TRUE(e.TextValue(v));
  EXPECT_DOUBLE_EQ(v, 7e-6);
}

TEST(SpinEdit, ModifierKeysScaleTheStep) {
  struct Case {
    Qt::KeyboardModifiers mods;
    double step;
  };
  const std::vector<Case> cases = {
      {Qt::NoModifier, 1},
      {Qt::ControlModifier, 10},
      {Qt::ControlModifier | Qt::ShiftModifier, 100},
      {Qt::AltModifier, 0.1},
      {Qt::AltModifier | Qt::ShiftModifier, 0.01},
  };
  for (const Case& c : cases) {
    SSpinEdit e;
    e.resize(120, 24);
    e.SetValueType(vtFloat);
    e.SetLastSignificantDigit(-3);
    QSignalSpy modified(&e, &SSpinEdit::OnValueModified);
    ClickButton(e, true, c.mods);
    EXPECT_DOUBLE_EQ(e.GetValue(), c.step) << c.mods;
    EXPECT_DOUBLE_EQ(e.ConfirmedValue(), c.step);
    ClickButton(e, false, c.mods);
    ClickButton(e, false, c.mods);
    EXPECT_DOUBLE_EQ(e.GetValue(), -c.step) << c.mods;
    EXPECT_EQ(modified.count(), 3);
  }

  SSpinEdit limited;
  limited.resize(120, 24);
  limited.SetUseUpModifiers(false);
  ClickButton(limited, true, Qt::ControlModifier);
  EXPECT_EQ(limited.GetValue(), 1);
  ClickButton(limited, true, Qt::AltModifier);  // 0.1 in an integer edit
  EXPECT_EQ(limited.text(), "1");

  SSpinEdit keys;
  keys.SetModifier(5);
  QTest::keyClick(&keys, Qt::Key_Up, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(keys.GetValue(), 25);
  QTest::keyClick(&keys, Qt::Key_Down);
  EXPECT_EQ(keys.GetValue(), 24);
  keys.SetArrowKeys(false);
  QTest::keyClick(&keys, Qt::Key_Up);
  EXPECT_EQ(keys.GetValue(), 24);
}

TEST(SpinEdit, OutsideValueWaitsUntil350MsAfterTheLastStep) {
  SManualClock clock;
  SSpinEdit e(nullptr, clock);
  e.SetValueExt(5);  // nobody spins: at once
  EXPECT_EQ(e.text(), "5");

  e.UpClick();
  EXPECT_EQ(e.text(), "6");
  clock.Advance(100);
  e.SetValueExt(7);
  e.SetValueExt(9);
  EXPECT_EQ(e.text(), "6");
  clock.Advance(249);
  EXPECT_EQ(e.text(), "6");
  clock.Advance(1);  // 350 ms after the step
  EXPECT_EQ(e.text(), "9");
  clock.Advance(1000);
  EXPECT_EQ(e.text(), "9");

  // A further step pushes the landing on.
  e.UpClick();
  clock.Advance(100);
  e.SetValueExt(20);
  clock.Advance(100);
  e.UpClick();
  EXPECT_EQ(e.text(), "11");
  clock.Advance(349);
  EXPECT_EQ(e.text(), "11");
  clock.Advance(1);
  EXPECT_EQ(e.text(), "20");
}

// A value told as held while the user spins lands later, as the confirmed one:
// refused text and Esc bring it back, not what the field held before.
TEST(SpinEdit, AConfirmedValueFromOutsideWaitsForTheSpinAndThenComesBackOnEsc) {
  SManualClock clock;
  SSpinEdit e(nullptr, clock);
  e.SetConfirmedValueExt(5);
  EXPECT_EQ(e.ConfirmedValue(), 5);
  e.UpClick();
  clock.Advance(100);
  e.SetConfirmedValueExt(9);
  EXPECT_EQ(e.text(), "6");
  clock.Advance(250);
  EXPECT_EQ(e.text(), "9");
  Type(e, "1x");
  QTest::keyClick(&e, Qt::Key_Escape);
  EXPECT_EQ(e.text(), "9");
  // A plain value set later does not become the confirmed one.
  e.SetValueExt(3);
  Type(e, "1x");
  QTest::keyClick(&e, Qt::Key_Escape);
  EXPECT_EQ(e.text(), "9");
}

// What is typed and confirmed keeps every digit; values set by code show the
// look's digits; a field with a resolution or a whole type shows what it holds.
TEST(SpinEdit, EnterAndConfirmedValuesKeepEveryDigit) {
  struct Case {
    TValueType type;
    const char* unit;
    double resolution;
    const char* typed;
    const char* shown;  // after Enter
    double confirmed;
  };
  const Case cases[] = {
      {vtFloat, "mM", 0, "0.123456789", "0.123456789 mM", 0.123456789},
      {vtFloat, "K", 0, "4.2345 K", "4.2345 K", 4.2345},
      {vtFloat, "K", 0, "12.345", "12.345 K", 12.345},
      {vtFloat, "Hz", 0, "9.4123456 GHz", "9.4123456 GHz", 9.4123456e9},
      {vtFloat, "s", 0, "1.5 ms", "1.5 ms", 1.5e-3},
      {vtFloat, "", 0, "2.00231930436", "2.00231930436", 2.00231930436},
      {vtFloat, "s", 0.001, "1.2345 s", "1.235 s", 1.2345},
      {vtInt, "", 0, "3.00001", "3", 3.00001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    SSpinEdit e;
    e.SetValueType(c.type);
    e.SetUnit(QString::fromLatin1(c.unit));
    e.SetOtherUnits({{QString(), 1.0}});  // a bare number in the unit shown
    e.SetMinIncrement(c.resolution);
    if (c.resolution > 0) e.SetLastSignificantDigit(-3);
    Type(e, QString::fromLatin1(c.typed));
    QTest::keyClick(&e, Qt::Key_Return);
    EXPECT_EQ(e.text().toStdString(), c.shown);
    EXPECT_EQ(e.ConfirmedValue(), c.confirmed);
    if (c.resolution == 0 && c.type == vtFloat) {
      EXPECT_EQ(e.GetValue(), c.confirmed);
      e.SetValue(0);
      QTest::keyClick(&e, Qt::Key_Escape);
      EXPECT_EQ(e.text().toStdString(), c.shown) << "Esc";
      e.SetConfirmedValue(c.confirmed);
      EXPECT_EQ(e.text().toStdString(), c.shown) << "confirmed from code";
    }
  }
  SSpinEdit computed;
  computed.SetValueType(vtFloat);
  computed.SetUnit(QStringLiteral("K"));
  computed.SetValue(77.123456789);
  EXPECT_EQ(computed.text().toStdString(), "77.12 K");
  // A value kept in a float shows as the decimal it was written as.
  computed.SetConfirmedValue(static_cast<double>(0.075f));
  EXPECT_EQ(computed.text().toStdString(), "75 mK");
}

TEST(SpinEdit, ValuesSetByCodeRaiseNoUserEvent) {
  SManualClock clock;
  SSpinEdit e(nullptr, clock);
  QSignalSpy modified(&e, &SSpinEdit::OnValueModified);
  QSignalSpy edited(&e, &QLineEdit::textEdited);
  e.SetValue(3);
  e.SetValueExt(4);
  e.SetUnit("V");
  e.SetString("8 V");
  e.SetValueType(vtFloat);
  e.SetLastSignificantDigit(-2);
  clock.Advance(1000);
  EXPECT_EQ(modified.count(), 0);
  EXPECT_EQ(edited.count(), 0);
  EXPECT_EQ(e.GetValue(), 8);
}

TEST(SpinEdit, KeysBeyondAsciiAreDiscarded) {
  SSpinEdit e;
  Type(e, "12");
  QKeyEvent micro(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(QChar(0xB5)));
  QApplication::sendEvent(&e, &micro);
  EXPECT_EQ(e.text(), "12");
  QTest::keyClicks(&e, "3");
  EXPECT_EQ(e.text(), "123");
}

TEST(SpinEdit, ReadOnlyEditDoesNotStep) {
  SSpinEdit e;
  e.resize(120, 24);
  e.setReadOnly(true);
  QSignalSpy modified(&e, &SSpinEdit::OnValueModified);
  ClickButton(e, true);
  QTest::keyClick(&e, Qt::Key_Up);
  EXPECT_EQ(e.text(), "0");
  EXPECT_EQ(modified.count(), 0);
}

TEST(SpinEdit, HandlersReplaceTheStepAndTheCheck) {
  SSpinEdit e;
  std::vector<bool> directions;
  e.OnComputedIncrement = [&](SSpinEdit& self, bool up) {
    directions.push_back(up);
    self.SetValue(up ? 77 : -77);
  };
  e.UpClick();
  e.DownClick();
  EXPECT_EQ(directions, (std::vector<bool>{true, false}));
  EXPECT_EQ(e.text(), "-77");

  e.OnValueVerifyEvent = [](SSpinEdit&, const QString& text, TValueState& state) {
    state = text.startsWith("-") ? vsOutOfRange : vsValid;
  };
  Type(e, "-1");
  EXPECT_EQ(TextColour(e), QColor(Qt::blue));
  Type(e, "abc");  // the handler, not the parser, decides
  EXPECT_EQ(TextColour(e), QColor(Qt::black));
}

TEST(SpinEdit, HexadecimalValues) {
  SSpinEdit e;
  e.SetValueType(vtHex);
  Type(e, "1f");
  EXPECT_EQ(e.ValueState(), vsValid);
  EXPECT_EQ(e.GetValue(), 31);
  Type(e, "1g");
  EXPECT_EQ(e.ValueState(), vsError);
  Type(e, "0x10");
  EXPECT_EQ(e.GetValue(), 16);
  e.UpClick();
  EXPECT_EQ(e.text(), "0x11");
}

TEST(SpinEdit, IntegerTypeRoundsTheIncrement) {
  SSpinEdit e;
  e.SetValueType(vtFloat);
  e.SetIncrement(0.4);
  e.SetValueType(vtInt);
  EXPECT_EQ(e.Increment(), 1);
  e.SetValueType(vtFloat);
  e.SetIncrement(2.6);
  e.SetValueType(vtHex);
  EXPECT_EQ(e.Increment(), 3);
}

TEST(SpinEdit, HintNamesLimitsResolutionAndIncrement) {
  SSpinEdit e;
  EXPECT_EQ(e.Button()->toolTip(), "Increment 1");
  e.SetUnit("s");
  e.SetLastSignificantDigit(-3);
  e.SetMinValue(0.001);
  e.SetMaxValue(2);
  e.SetMinIncrement(0.001);
  EXPECT_EQ(e.Button()->toolTip(), "Min 1 ms\nMax 2 s\nResolution 1 ms\nIncrement 1 s");
  e.SetIncrement(0.001);  // equal to the resolution: not repeated
  EXPECT_EQ(e.Button()->toolTip(), "Min 1 ms\nMax 2 s\nResolution 1 ms");
}

}  // namespace

namespace {

// A value not known (NaN) is an empty field with the grey "not known"
// placeholder, however it is set and whatever the field is told after; a
// step has nothing to step from; a typed value is taken as before.
TEST(SpinEdit, AValueNotKnownShowsAsNotKnownUntilAValueComes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using Set = void (*)(SSpinEdit&, double);
  const struct {
    const char* how;
    Set set;
  } ways[] = {
      {"SetValue", [](SSpinEdit& e, double v) { e.SetValue(v); }},
      {"SetValueExt", [](SSpinEdit& e, double v) { e.SetValueExt(v); }},
      {"SetConfirmedValue", [](SSpinEdit& e, double v) { e.SetConfirmedValue(v); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    SManualClock clock;
    SSpinEdit e(nullptr, clock);
    e.SetValueType(vtFloat);
    e.SetUnit("dBm");
    e.SetMinValue(-100);
    e.SetMaxValue(20);
    e.SetConfirmedValue(-10);
    way.set(e, nan);
    auto notKnown = [&](const char* after) {
      EXPECT_TRUE(e.ShowsNotKnown()) << after;
      EXPECT_EQ(e.text(), "") << after;
      EXPECT_EQ(e.placeholderText(), "not known") << after;
      EXPECT_TRUE(std::isnan(e.GetValue())) << after;
    };
    notKnown("set");
    e.SetUnit("dBm");
    e.SetLastSignificantDigit(-2);
    e.SetValueType(vtInt);
    e.SetValueType(vtFloat);
    notKnown("setters");
    QSignalSpy modified(&e, &SSpinEdit::OnValueModified);
    e.UpClick();
    QTest::keyClick(&e, Qt::Key_Down);
    notKnown("steps");
    EXPECT_EQ(modified.count(), 0);

    Type(e, "5 dBm");
    EXPECT_FALSE(e.ShowsNotKnown());
    QTest::keyClick(&e, Qt::Key_Return);
    EXPECT_EQ(e.GetValue(), 5);
    EXPECT_EQ(e.ConfirmedValue(), 5);
    EXPECT_TRUE(e.text().startsWith("5") && e.text().endsWith("dBm")) << e.text().toStdString();
    EXPECT_EQ(e.placeholderText(), "");
    EXPECT_EQ(modified.count(), 1);
  }
}

// Refused text and Esc bring back a confirmed value not known, not a 0.
TEST(SpinEdit, AConfirmedValueNotKnownComesBackAfterRefusedTextAndEsc) {
  SSpinEdit e;
  e.SetValueType(vtFloat);
  e.SetUnit("V");
  e.SetRefuseOutside(true);
  e.SetConfirmedValue(std::numeric_limits<double>::quiet_NaN());
  Type(e, "abc");
  EXPECT_TRUE(std::isnan(e.GetValue()));
  EXPECT_TRUE(e.ShowsNotKnown());
  Type(e, "2 V");
  QTest::keyClick(&e, Qt::Key_Escape);
  EXPECT_TRUE(e.ShowsNotKnown());
  EXPECT_TRUE(std::isnan(e.ConfirmedValue()));
  // Emptied on purpose: no placeholder claims a value is not known.
  e.ClearConfirmed();
  EXPECT_FALSE(e.ShowsNotKnown());
  EXPECT_EQ(e.placeholderText(), "");
}

}  // namespace

// An arrow steps from the value held, every digit of it kept: one step up
// and one down bring back what was typed, and the confirmed value is it.
TEST(SpinEdit, ArrowsStepFromTheValueHeldAndKeepItsDigits) {
  struct Case {
    const char* unit;
    int lastDigit;
    double increment;
    const char* typed;
    const char* up;  // shown after one step up
    double value;
  };
  const Case cases[] = {
      {"", -3, 0.1, "4.23456789", "4.33456789", 4.23456789},
      {"K", -3, 1, "4.23456789 K", "5.23456789 K", 4.23456789},
      {"s", -9, 1e-9, "200.123456789 ns", "201.123456789 ns", 200.123456789e-9},
      {"mM", -3, 0.001, "0.000123456789 mM", "0.001123456789 mM", 0.000123456789},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    SSpinEdit e;
    e.SetValueType(vtFloat);
    e.SetUnit(QString::fromLatin1(c.unit));
    e.SetLastSignificantDigit(c.lastDigit);
    e.SetIncrement(c.increment);
    Type(e, QString::fromLatin1(c.typed));
    QTest::keyClick(&e, Qt::Key_Return);
    EXPECT_EQ(e.ConfirmedValue(), c.value);
    QTest::keyClick(&e, Qt::Key_Up);
    EXPECT_EQ(e.text().toStdString(), c.up);
    QTest::keyClick(&e, Qt::Key_Down);
    EXPECT_EQ(e.text().toStdString(), c.typed);
    EXPECT_EQ(e.ConfirmedValue(), c.value);
  }
}

// A value named back to the lab has every digit and no more, in the unit
// the field shows.
TEST(SpinEdit, ExactTextHasEveryDigitAndNoneMore) {
  struct Case {
    TValueType type;
    const char* unit;
    double value;
    const char* text;
  };
  const Case cases[] = {
      {vtFloat, "s", 0.0089, "8.9 ms"},
      {vtFloat, "s", 1e-6, "1 us"},
      {vtFloat, "mM", 12345.6789, "12345.6789 mM"},
      {vtFloat, "K", 0.000123456789, "123.456789 uK"},
      {vtFloat, "", 8.9, "8.9"},
      {vtInt, "", 10000, "10000"},
      {vtInt, "s", 1000000, "1000000 s"},
  };
  for (const Case& c : cases) {
    SSpinEdit e;
    e.SetValueType(c.type);
    e.SetUnit(QString::fromLatin1(c.unit));
    e.SetLastSignificantDigit(-3);
    EXPECT_EQ(e.ExactText(c.value).toStdString(), c.text);
  }
}

// A field without focus shows the start of a long number, not its tail.
TEST(SpinEdit, AFieldWithoutFocusShowsTheStartOfItsNumber) {
  QWidget window;
  auto* other = new QLineEdit(&window);
  auto* e = new SSpinEdit(&window);
  e->SetValueType(vtFloat);
  e->SetUnit(QStringLiteral("mM"));
  e->resize(40, 24);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  other->setFocus();
  e->SetConfirmedValue(1.23456789);
  EXPECT_EQ(e->cursorPosition(), 0);
  e->setFocus();
  QTest::keyClick(e, Qt::Key_End);
  QTest::keyClicks(e, QStringLiteral("9"));
  other->setFocus();
  EXPECT_EQ(e->cursorPosition(), 0);
}

TEST(SpinEdit, ACommaBetweenDigitsIsNamedWithoutChoosingAReading) {
  struct Case {
    const char* typed;
    const char* advice;
  };
  const Case cases[] = {
      {"2,5", " It has a decimal comma: numbers are written with a point (\"2.5\")."},
      {"1,000",
       " A number has no thousands separator (\"1000\") and a decimal point, not a "
       "comma (\"1.000\")."},
      {"1,234,567", " A number has no thousands separator (\"1234567\")."},
      {"1,0000", " It has a decimal comma: numbers are written with a point (\"1.0000\")."},
      {"5", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NotANumberReason("F", c.typed),
              std::string("F: \"") + c.typed + "\" is not a number." + c.advice);
}
