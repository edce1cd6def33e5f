#include "core/units.h"
#include "core/error.h"
#include "core/stopwatch.h"

#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct FormatCase {
  double value;
  const char* unit;
  int mode;
  int digits;
  bool blank;
  const char* expected;
};

const std::vector<FormatCase> kFormatCases = {
    {1.5e-6, "s", 1, -9, true, "1.5 us"},
    {1.5e-6, "s", 1, -9, false, "1.5us"},
    {0.0123, "s", 1, -6, true, "12.3 ms"},
    {0.0, "s", 1, -9, true, "0 s"},
    {2.5, "V", 1, -3, true, "2.5 V"},
    {1234.5678, "Hz", 0, 2, true, "1234.57 Hz"},
    {1234.5678, "Hz", 2, -1, true, "1234.6 Hz"},
    {1.5e-6, "s", -9, -9, true, "1500 ns"},
    {5e15, "s", 1, 0, true, "5000 Ts"},
    {2e20, "s", 1, 0, true, "2e+20 s"},  // beyond the table: no prefix
    {-3.3e-9, "s", 1, -12, true, "-3.3 ns"},
    {1e-9, "s", 1, -12, true, "1 ns"},  // exact power stays in its own step
    {1.0, "s", 1, -12, true, "1 s"},
    {999.9999, "Hz", 1, 0, false, "1000Hz"},  // rounds up at 4 digits
    {123456789.0, "Hz", 1, 0, true, "123.456789 MHz"},
    {0.25, "s", -3, -6, true, "250 ms"},    // forced milli
    {2.0, "s", 3, -3, true, "0.002 ks"},    // forced kilo
    {1e-15, "s", 1, -12, true, "1e-15 s"},  // below pico: general with -digits
    {3.0, "V", 0, -3, true, "3.000000 V"},  // negative decimals: printf default
    {1.5, "", 1, -3, true, "1.5"},          // no unit: mode and blank unused
    {0.0, "", 1, -9, true, "0"},
    {123456.0, "", 0, 0, true, "123456"},
    // A level in decibels takes no prefix: "1 MdB" or "500 mdBm" is no level.
    {-1e6, "dB", 1, 0, true, "-1000000 dB"},
    {0.5, "dBm", 1, -1, true, "0.5 dBm"},
    {-12.5, "dBm", 1, -1, true, "-12.5 dBm"},
    {1e-15, "dB", 1, -1, true, "1e-15 dB"},
};

TEST(FormatWithPrefix, Table) {
  for (const auto& c : kFormatCases) {
    EXPECT_EQ(FormatWithPrefix(c.value, c.unit, c.mode, c.digits, c.blank), c.expected)
        << c.value << " " << c.unit << " mode " << c.mode << " digits " << c.digits;
    std::string out = "old";
    FormatWithPrefix(out, c.value, c.unit, c.mode, c.digits, c.blank);
    EXPECT_EQ(out, c.expected);
  }
}

// Every range is quoted one way: a separator no negative end runs into.
TEST(RangeText, JoinsTheEndsSoThatNoMinusIsMisread) {
  EXPECT_EQ(RangeText("-360", "360"), "-360 .. 360");
  EXPECT_EQ(RangeText("-30 dBm", "-5 dBm"), "-30 dBm .. -5 dBm");
  EXPECT_EQ(
      RangeText(FormatWithPrefix(-1e6, "dB", 1, 0, true), FormatWithPrefix(1e6, "dB", 1, 0, true)),
      "-1000000 dB .. 1000000 dB");
  EXPECT_FALSE(UnitTakesPrefix("dBm"));
  EXPECT_TRUE(UnitTakesPrefix("Hz"));
}

TEST(FormatWithPrefix, OddInputsDoNotFail) {
  EXPECT_EQ(FormatWithPrefix(NAN, "s", 1, -9, true), "nan s");
  EXPECT_EQ(FormatWithPrefix(INFINITY, "s", 1, -9, true), "inf s");
  // Extreme digit settings (from a damaged file) must neither overflow nor crash.
  EXPECT_EQ(FormatWithPrefix(1.0, "s", 1, INT32_MIN, true).substr(0, 3), "1 s");
  EXPECT_EQ(FormatWithPrefix(1.0, "s", 1, INT32_MAX, true), "1 s");
  EXPECT_FALSE(FormatWithPrefix(1.0, "s", 0, INT32_MAX, true).empty());
  EXPECT_EQ(FormatWithPrefix(5.0, "s", 25, 0, true), "5e-20 s");  // 1e20 step, no letter
}

TEST(PrefixIndexOf, Boundaries) {
  EXPECT_EQ(PrefixIndexOf(0.0), 10);
  EXPECT_EQ(PrefixIndexOf(NAN), 10);
  EXPECT_EQ(PrefixIndexOf(9.9e-13), 10);
  EXPECT_EQ(PrefixIndexOf(1e-12), 0);
  EXPECT_EQ(PrefixIndexOf(-1e-3), 3);
  EXPECT_EQ(PrefixIndexOf(0.999), 3);
  EXPECT_EQ(PrefixIndexOf(1.0), 4);
  EXPECT_EQ(PrefixIndexOf(9.99e19), 8);
  EXPECT_EQ(PrefixIndexOf(1e20), 10);
}

TEST(IntegerDigitsOf, TruncatesTowardZero) {
  EXPECT_EQ(IntegerDigitsOf(1.0), 1);
  EXPECT_EQ(IntegerDigitsOf(9.99), 1);
  EXPECT_EQ(IntegerDigitsOf(10.0), 2);
  EXPECT_EQ(IntegerDigitsOf(0.5), 0);
  EXPECT_EQ(IntegerDigitsOf(0.005), -1);
  EXPECT_EQ(IntegerDigitsOf(-1000.0), 4);
}

struct ParseCase {
  const char* text;
  const char* unit;
  double expected;    // when error is null
  const char* error;  // expected message
};

const std::vector<ParseCase> kParseCases = {
    {"10 ms", "s", 0.01, nullptr},
    {"10ms", "s", 0.01, nullptr},
    {"10 s", "s", 10, nullptr},
    {"  -2.5e3 kHz", "Hz", -2.5e6, nullptr},
    {"5 m s", "s", 0.005, nullptr},  // blanks inside the suffix are skipped
    {".5us", "s", 5e-7, nullptr},
    {"3.V", "V", 3, nullptr},
    {"1ns", "s", 1e-9, nullptr},
    {"7 Ts", "s", 7e12, nullptr},
    {"2 m", "m", 2, nullptr},  // the unit itself wins over the prefix
    {"2 mm", "m", 0.002, nullptr},
    {"10 ms, 5", "s", 0.01, nullptr},  // "," ends the suffix
    {"4", "", 4, nullptr},
    {"4,5", "", 4, nullptr},
    {"1.5e", "", 0, "Unit does not match."},  // a lone "e" is no exponent
    {"10", "s", 0, "Unit does not match."},
    {"ms", "s", 0, "Digits have to be first."},
    {"", "s", 0, "Digits have to be first."},
    {"-", "s", 0, "Digits have to be first."},
    {".", "s", 0, "Digits have to be first."},
    {"1e999999 s", "s", 0, "Digits have to be first."},
    {"10xs", "s", 0, "Prefix of the unit is wrong."},
    {"10 xs", "s", 0, "Prefix of the unit is wrong."},
    {"10mss", "s", 0, "Unit does not match."},
    {"10 V", "s", 0, "Unit does not match."},
    {"10 kV", "s", 0, "Unit does not match."},
    {"4 V", "", 0, "Unit does not match."},
};

TEST(ParseValueWithUnit, Table) {
  for (const auto& c : kParseCases) {
    if (c.error == nullptr) {
      EXPECT_EQ(static_cast<double>(ParseValueWithUnit(c.text, c.unit)), c.expected) << c.text;
      EXPECT_EQ(static_cast<double>(ParseValueWithUnitOr(c.text, c.unit, -1)), c.expected);
    } else {
      try {
        ParseValueWithUnit(c.text, c.unit);
        ADD_FAILURE() << "no error for \"" << c.text << "\"";
      } catch (const SConvertError& e) {
        EXPECT_STREQ(e.what(), c.error) << c.text;
      }
      EXPECT_EQ(ParseValueWithUnitOr(c.text, c.unit, -1), -1) << c.text;
    }
  }
}

// A number is rounded once, its prefix included: the value is the double
// nearest to what was written, never one unit in the last place off it.
TEST(ParseValueWithUnit, RoundsOnceWithThePrefix) {
  struct Case {
    std::string text, unit, same;
  };
  const std::vector<Case> cases = {
      {"-156.1545422586331 dB", "dB", "-156.1545422586331"},
      {"-156.15454225863309 dB", "dB", "-156.15454225863309"},
      {"2.5000004567 GHz", "Hz", "2.5000004567e9"},
      {"200.123456789 ns", "s", "200.123456789e-9"},
      {"1.2345678901234567e-3 kHz", "Hz", "1.2345678901234567"},
      {"0.30000000000000004 mV", "V", "3.0000000000000004e-4"},
      {"123456789012345678901234567890e-20 MHz", "Hz", "123456789012345678901234567890e-14"},
  };
  for (const Case& c : cases) {
    double expected = 0;
    std::from_chars(c.same.data(), c.same.data() + c.same.size(), expected);
    const auto got = static_cast<double>(ParseValueWithUnit(c.text, c.unit));
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
        << c.text << " reads as " << FormatGeneral(got, 17);
  }
}

TEST(ParseValueWithUnit, SecondsOrDefault) {
  const struct {
    const char* text;
    double expected;
  } cases[] = {{"800 ms", 0.8}, {"2", 2}, {"1.5us", 1.5e-6}, {"abc", -1}, {"5 Hz", -1}, {"", -1}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ParseSecondsOr(c.text, -1), c.expected) << c.text;
}

TEST(ParseValueWithUnit, DefaultPrefix) {
  char prefix = 'n';
  EXPECT_EQ(static_cast<double>(ParseValueWithUnitPrefix("10", "s", prefix)), 1e-8);
  EXPECT_EQ(prefix, 'n');
  prefix = ' ';
  EXPECT_EQ(ParseValueWithUnitPrefix("10", "s", prefix), 10);
  prefix = 'n';
  EXPECT_EQ(static_cast<double>(ParseValueWithUnitPrefix("10 us", "s", prefix)), 1e-5);
  EXPECT_EQ(prefix, 'u');
  EXPECT_EQ(ParseValueWithUnitPrefix("10 s", "s", prefix), 10);
  EXPECT_EQ(prefix, 0);
  prefix = 0;
  EXPECT_THROW(ParseValueWithUnitPrefix("10", "s", prefix), SConvertError);
  prefix = 'x';
  try {
    ParseValueWithUnitPrefix("10", "s", prefix);
    ADD_FAILURE();
  } catch (const SConvertError& e) {
    EXPECT_STREQ(e.what(), "Prefix of the unit is wrong.");
  }
}

// A stored value: a bare number is in the unit itself, and only a text that
// reads whole is a value.
TEST(ParseValueWithUnit, WholeTextOrNothing) {
  const struct {
    const char* text;
    const char* unit;
    bool reads;
    double expected;
  } cases[] = {{"-12.5", "dBm", true, -12.5},
               {"-12.5 dBm", "dBm", true, -12.5},
               {" 2500000000 ", "Hz", true, 2.5e9},
               {"2.5 GHz", "Hz", true, 2.5e9},
               {"1e-3", "", true, 1e-3},
               {"0.123456789", "", true, 0.123456789},
               {"3,5", "", false, 0},
               {"abc", "dBm", false, 0},
               {"", "Hz", false, 0},
               {"12.5 dB", "dBm", false, 0},
               {"1.2.3", "", false, 0},
               {"5 Hz x", "Hz", false, 0},
               {"1e999", "", false, 0},
               {"7 V", "", false, 0}};
  for (const auto& c : cases) {
    double out = -99.0;
    EXPECT_EQ(ParseWholeValueWithUnit(c.text, c.unit, out), c.reads) << c.text;
    EXPECT_EQ(out, c.reads ? c.expected : -99.0) << c.text;
  }
}

// What a window or a file reads one value with: the whole text or nothing,
// with a reason to show, a comma between digits named as a probable decimal
// comma; a bare number takes the prefix shown.
TEST(ReadWholeValue, RefusesWithTheReasonAndNamesADecimalComma) {
  const std::string comma = "has a probable decimal comma (a decimal is written with a point)";
  struct Case {
    const char* text;
    const char* unit;
    char prefix;
    double expected;     // when it reads
    std::string reason;  // empty: it reads
  } cases[] = {{"2.5 dBm", "dBm", ' ', 2.5, ""},
               {"345", "T", 'm', 0.345, ""},
               {"0.35 T", "T", 'm', 0.35, ""},
               {"2,5 dBm", "dBm", ' ', 0, comma},
               {"-3,7 dBm", "dBm", ' ', 0, comma},
               {"0,35 T", "T", 'm', 0, comma},
               {"3,5", "", ' ', 0, comma},
               {"7,0", "dBm", ' ', 0, comma},
               {"9,7 GHz", "Hz", ' ', 0, comma},
               {"", "Hz", ' ', 0, "is empty"},
               {"  ", "", ' ', 0, "is empty"},
               {"abc", "dBm", ' ', 0, "does not read as a value in dBm"},
               {"1, 5", "", ' ', 0, "does not read as a number"},
               {"inf", "", ' ', 0, "does not read as a number"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double out = -99.0;
    std::string reason = "untouched";
    EXPECT_EQ(ReadWholeValue(c.text, c.unit, c.prefix, out, &reason), c.reason.empty());
    if (c.reason.empty()) {
      EXPECT_DOUBLE_EQ(out, c.expected);
      EXPECT_EQ(reason, "untouched");
    } else {
      EXPECT_EQ(out, -99.0);
      EXPECT_EQ(reason, c.reason);
    }
  }
}

TEST(ReadValueWithUnit, StreamStaysWhereReadingStopped) {
  std::istringstream in("1.5V,3V");
  EXPECT_EQ(ReadValueWithUnitOr(in, "V", 0), 1.5L);
  EXPECT_EQ(in.get(), ',');
  EXPECT_EQ(ReadValueWithUnitOr(in, "V", 0), 3);
  EXPECT_FALSE(in.fail());

  std::istringstream bad("abc");
  EXPECT_EQ(ReadValueWithUnitOr(bad, "V", -1), -1);
  EXPECT_FALSE(bad.fail());  // the error state is cleared
  EXPECT_EQ(bad.get(), 'a');

  // An "e" without exponent digits belongs to the suffix; "+" stays unread.
  std::istringstream lone("5e+x");
  EXPECT_EQ(ReadValueWithUnitOr(lone, "", -1), -1);
  EXPECT_EQ(lone.get(), '+');
}

// Formatting and parsing must not follow a locale with a decimal comma.
TEST(Units, IndependentOfLocale) {
  const char* name = "de_DE.UTF-8";
  std::string oldC = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, name) == nullptr) GTEST_SKIP() << "locale " << name << " missing";
  std::locale oldGlobal = std::locale::global(std::locale(name));
  std::string formatted = FormatWithPrefix(1234.5678, "Hz", 0, 2, true);
  std::string general = FormatWithPrefix(0.0123, "s", 1, -6, true);
  long double parsed = ParseValueWithUnitOr("1.5 ms", "s", -1);
  std::istringstream in("2.25 V");
  long double streamed = ReadValueWithUnitOr(in, "V", -1);
  std::locale::global(oldGlobal);
  std::setlocale(LC_ALL, oldC.c_str());
  EXPECT_EQ(formatted, "1234.57 Hz");
  EXPECT_EQ(general, "12.3 ms");
  EXPECT_EQ(static_cast<double>(parsed), 0.0015);
  EXPECT_EQ(streamed, 2.25L);
}

TEST(Stopwatch, MeasuresAndWaits) {
  int64_t frequency = 0, start = 0;
  ASSERT_TRUE(StartStopwatch(frequency, start));
  EXPECT_EQ(frequency, 1000000000);
  WaitSeconds(0.002, false);
  WaitSeconds(0.0005, true);
  WaitSeconds(-1, false);
  WaitSeconds(NAN, false);
  int64_t ticks = 0;
  ElapsedTicks(ticks, start);
  EXPECT_GE(ticks, frequency * 25 / 10000);
  std::string text = ElapsedTimeText(frequency, start);
  // A slow machine may stall past a second, so read the text back rather than expect " ms".
  EXPECT_GE(ParseValueWithUnit(text, "s"), 0.0025L) << text;
  // Long spans must not overflow the microsecond arithmetic.
  std::string longAgo = ElapsedTimeText(frequency, start - frequency * 100000);
  EXPECT_EQ(longAgo.substr(0, 3), "100") << longAgo;
  EXPECT_EQ(longAgo.substr(longAgo.size() - 3), " ks");
}

}  // namespace
