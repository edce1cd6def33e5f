// Numbers with units and the range texts of parameters.
//
// Input: the value text, a line feed, the unit (the rest of the input is the
// definition of the parameters as a whole).
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "core/error.h"
#include "core/parameter.h"
#include "core/units.h"

namespace {
constexpr size_t kUnitsMaxInput = 1024;
constexpr size_t kMaxUnit = 8;
constexpr std::string_view kUnitsName = "units";

bool IsRepresentable(long double v) { return std::isfinite(static_cast<double>(v)); }

void ParseValue(std::string_view text, std::string_view unit) {
  try {
    const long double v = ParseValueWithUnit(text, unit);
    FUZZ_CHECK(kUnitsName, IsRepresentable(v));
    // Formatted with a prefix and read back: the same within the digits shown.
    const std::string shown = FormatWithPrefix(static_cast<double>(v), "s", 1, -9, true);
    const long double back = ParseValueWithUnit(shown, "s");
    FUZZ_CHECK(kUnitsName, std::fabs(static_cast<double>(back - v)) <=
                               1e-3 * std::fabs(static_cast<double>(v)) + 1e-9);
  } catch (const SConvertError&) {}
  for (char prefix : {'\0', ' ', 'n', 'k', 'x'}) {
    try {
      FUZZ_CHECK(kUnitsName, IsRepresentable(ParseValueWithUnitPrefix(text, unit, prefix)));
    } catch (const SConvertError&) {}
  }
  // One whole value, as windows and files read it: finite, or refused with
  // a reason and nothing stored.
  for (char prefix : {' ', 'm'}) {
    double out = -1.5;
    std::string reason;
    if (ReadWholeValue(text, unit, prefix, out, &reason))
      FUZZ_CHECK(kUnitsName, std::isfinite(out) && reason.empty());
    else
      FUZZ_CHECK(kUnitsName, out == -1.5 && !reason.empty());
  }
  std::istringstream in{std::string(text)};
  while (in && in.peek() != std::char_traits<char>::eof()) {
    const auto before = in.tellg();
    FUZZ_CHECK(kUnitsName, IsRepresentable(ReadValueWithUnitOr(in, unit, 0.0L)));
    if (in.tellg() == before) break;  // nothing more to read
  }
}

void ParseRange(const std::string& definition, int points, bool bound) {
  SParameter p("p");
  if (bound) {
    p.SetUnit("s");
    p.Bind(0, 0);
  }
  p.SetLength(points);
  p.SetDefinition(definition);
  p.ParseDefinition();
  if (!p.IsDefined()) return;
  for (int i = 0; i < points; ++i) p.GetValueAt(i);
  // The normalised definition reads again, to the same values.
  SParameter again("p");
  if (bound) {
    again.SetUnit("s");
    again.Bind(0, 0);
  }
  again.SetLength(points);
  again.SetDefinition(p.GetDefinitionText());
  again.ParseDefinition();
  FUZZ_CHECK(kUnitsName, again.IsDefined());
  // Within the digits the normalised text shows, relative to the largest value
  // (a linear sweep through 0 is computed again from its rounded ends).
  double scale = 0;
  for (int i = 0; i < points; ++i) scale = std::max(scale, std::fabs(p.GetValueAt(i)));
  for (int i = 0; i < points; ++i) {
    const double a = p.GetValueAt(i), b = again.GetValueAt(i);
    FUZZ_CHECK(kUnitsName, a == b || std::fabs(a - b) <= 1e-3 * scale + 1e-9);
  }
}
}  // namespace

int FuzzUnits(const uint8_t* data, size_t size) {
  if (size > kUnitsMaxInput) return 0;
  const std::string_view input = FuzzText(data, size);
  std::string_view text, unit;
  FuzzSplit(input, "\n", text, unit);
  if (unit.size() > kMaxUnit) unit = unit.substr(0, kMaxUnit);
  ParseValue(text, unit);
  const int points = 1 + static_cast<int>(size % 40);
  ParseRange(std::string(input), points, false);
  ParseRange(std::string(text), points, true);
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("units", FuzzUnits);
