#pragma once
// The texts the value editors read, as plain functions: a parameter's
// definition text split into the editor's form, and the lines of a value
// table file split into columns. Both take untrusted text and never throw;
// a value that cannot be read is reported with its position, never turned
// into 0 silently.
#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

// The forms of a definition text, in the order the editor looks for them.
enum class SDefinitionForm { kLogTo, kStep, kTo, kArray };

struct SDefinitionSplit {
  SDefinitionForm form = SDefinitionForm::kArray;
  // The texts before and after the keyword (the step and range forms).
  std::string first;
  std::string second;
  // The values the text gives, one per point.
  std::vector<double> values;
  // Empty when the text reads; else what could not be read, and where.
  std::string error;
};

// Splits text for an axis of pointCount points. "logto" is looked for
// first, then "step", then "to"; a text without any is an array of values
// separated by ",". An array shorter than the axis leaves the rest 0; values
// beyond the axis are ignored. The values of the step and range forms follow
// the editor's preview (the logarithmic one needs both ends above 0).
SDefinitionSplit SplitDefinition(std::string_view text, std::string_view unit, int pointCount);

// Values of a step or range form, built by adding the step to a running
// value. A logarithmic range adds to the decimal exponent.
std::vector<double> StepValues(double from, double step, int pointCount);
std::vector<double> RangeValues(double from, double to, bool logarithmic, int pointCount);

// The points as the lab reads them: a step form's each with the digits its
// inputs carry (202 ns, never 201.99999999999997 ns), a range's to 15
// significant digits (below lies the division's binary noise).
std::vector<double> StepPoints(double from, double step, int pointCount);
std::vector<double> RangePoints(double from, double to, bool logarithmic, int pointCount);

// The end of a step form with the digits its inputs carry: from + (n - 1) *
// step to the decimals of from and step (515 ns, never 514.99999999999994 ns).
double StepEnd(double from, double step, int pointCount);
// The step of a range form: the difference to the decimals of its ends, the
// quotient to 15 significant digits (below lies the division's binary noise).
double RangeStep(double from, double to, int pointCount);
// The step of a range form when the quotient ends within 12 significant
// digits (1 ns for 200 ns .. 300 ns over 101 points), so that a step form
// with it ends where the range did; false when it does not end (100 ns / 63).
bool ExactRangeStep(double from, double to, int pointCount, double& step);

// Reading a value table: one line per axis point, columns cut at any of the
// separators (blanks before a piece are dropped).
struct SParListColumnUse {
  // The description's unit, or empty for a column read as a plain number.
  std::string unit;
  double factor = 1.0;
  bool withUnit = false;
};

struct SParListTable {
  std::vector<std::vector<double>> columns;
  // The first problem met: a value that cannot be read, a line too long,
  // too many columns; empty when none.
  std::string error;
  bool cancelled = false;
  size_t linesRead = 0;
};

struct SParListOptions {
  std::string separators = " ,;";
  int skipLines = 0;
  int pointCount = 0;
  // How column k is read; columns past the end are read as plain numbers.
  std::vector<SParListColumnUse> columns;
  // Called every few hundred lines with the lines read so far; false cancels.
  std::function<bool(size_t)> progress;
};

inline constexpr size_t kParListMaxLine = 1023;
inline constexpr size_t kParListMaxColumns = 64;

// The pieces of one line (an empty line gives one empty piece).
std::vector<std::string> SplitParListLine(std::string_view line, std::string_view separators);
// A plain number at the start of text after blanks, 0 when there is none.
double PlainNumber(std::string_view text);
SParListTable ReadParList(std::istream& in, const SParListOptions& options);
