// Numbers beyond what a double holds are refused, not read as infinity or 0.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/units.h"

// The throwing, defaulting and stream readers must all refuse the same texts. The limit applies
// after the prefix: 1e308 alone fits, but with ks it becomes 1e311, and 1e-300 ps becomes 1e-312,
// below the smallest normal double of about 2.2e-308.
TEST(UnitsRange, NumbersOutsideADoubleAreRefused) {
  const std::vector<std::string> refused = {
      "1e400 s", "-1e400 s", "1e-400 s", "1e308 ks", "1e-300 ps", "1e-310 s", "1e99999 s",
  };
  for (const std::string& text : refused) {
    try {
      ParseValueWithUnit(text, "s");
      ADD_FAILURE() << text << " was read";
    } catch (const SConvertError& e) {
      EXPECT_STREQ(e.what(), "Digits have to be first.") << text;
    }
    EXPECT_EQ(ParseValueWithUnitOr(text, "s", 7.0L), 7.0L) << text;
    std::istringstream in(text);
    EXPECT_EQ(ReadValueWithUnitOr(in, "s", 7.0L), 7.0L) << text;
  }
  struct Case {
    const char* text;
    double value;
  };
  // A written zero is still a value, and 1e-290 ps passes because 1e-302 is a normal double.
  for (const Case& c : std::vector<Case>{{"1.7e308 s", 1.7e308}, {"1e-300 s", 1e-300}, {"0 ps", 0.0},
                                         {"-0 s", 0.0}, {"1e-290 ps", 1e-302}}) {
    EXPECT_DOUBLE_EQ(static_cast<double>(ParseValueWithUnit(c.text, "s")), c.value) << c.text;
  }
}
