// The value editors' text readers: a parameter definition and a value table.
//
// Input: a first byte choosing the point count, the unit up to the first line
// feed, then the text (read both as a definition and as a table).
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <cmath>
#include <sstream>

#include "forms/dialogs/par_text.h"

namespace {
constexpr size_t kParTextMaxInput = 4096;
constexpr std::string_view kParTextName = "par_text";
}  // namespace

int FuzzParText(const uint8_t* data, size_t size) {
  if (size < 1 || size > kParTextMaxInput) return 0;
  const int points = 1 + data[0] % 64;
  std::string_view unit, text;
  FuzzSplit(FuzzText(data + 1, size - 1), "\n", unit, text);
  if (unit.size() > 8) unit = unit.substr(0, 8);

  const SDefinitionSplit split = SplitDefinition(text, unit, points);
  FUZZ_CHECK(kParTextName, split.values.size() == static_cast<size_t>(points));
  if (split.error.empty() && split.form == SDefinitionForm::kArray)
    for (double v : split.values) FUZZ_CHECK(kParTextName, std::isfinite(v));

  SParListOptions options;
  options.pointCount = points;
  options.skipLines = data[0] % 3;
  options.columns = {{std::string(unit), 1.0, true}, {"", 1e-9, false}};
  std::istringstream in{std::string(text)};
  const SParListTable table = ReadParList(in, options);
  FUZZ_CHECK(kParTextName, table.columns.size() <= kParListMaxColumns);
  for (const auto& column : table.columns)
    FUZZ_CHECK(kParTextName, column.size() == static_cast<size_t>(points));
  FUZZ_CHECK(kParTextName, table.linesRead <= static_cast<size_t>(points));
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("par_text", FuzzParText);
