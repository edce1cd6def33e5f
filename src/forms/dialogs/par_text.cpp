/*
 * Turns the text of a parameter axis, or the lines of a value table, into doubles, one per axis
 * point. SplitDefinition picks the form by keyword, reads both ends with ReadOne and expands them
 * through StepPoints or RangePoints; a text without a keyword goes through JoinArrayLines to
 * ReadArray. ReadParList cuts each line into columns and reads them with ReadOne or PlainNumber.
 * Result vectors are sized to the axis and filled with 0 beforehand, so a text that ends early
 * leaves zeros. The point functions share Rounded, which drops binary noise by printing a value
 * and parsing it back.
 */
#include "forms/dialogs/par_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "core/decimal_places.h"
#include "core/error.h"
#include "core/text_utils.h"
#include "core/units.h"

namespace {

// Keywords of the range forms, in the order they are looked for.
struct SKeyword {
  const char* word;
  SDefinitionForm form;
};
// "logto" must stand before "to", which it contains: with "to" looked for first, "1 logto 1000"
// would be cut into "1 log" and "1000".
constexpr SKeyword kKeywords[] = {{"logto", SDefinitionForm::kLogTo},
                                  {"step", SDefinitionForm::kStep},
                                  {"to", SDefinitionForm::kTo}};
constexpr char kArraySeparator = ',';
// Longest piece of bad text quoted in a message.
constexpr size_t kQuoted = 40;
constexpr size_t kProgressEvery = 256;

// The result has at most 43 bytes, 40 of text and the dots, so a quoted piece leaves room for the
// rest of the message in the callers' fixed buffers.
std::string Quote(std::string_view text) {
  text = Trim(text, " \t\r\n");
  std::string q(text.substr(0, kQuoted));
  if (text.size() > kQuoted) q += "...";
  return q;
}

// Takes an int so that the result of peek can be passed unchanged; end of input is no blank, which
// ends the loop in SkipBlanks.
bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void SkipBlanks(std::istream& in) {
  while (IsBlank(in.peek())) in.get();
}

// One value a line is a list too, as a file or a pasted column holds it: the
// lines that are not empty, joined by commas where they have none already.
std::string JoinArrayLines(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return std::string(text);
  std::string joined;
  size_t at = 0;
  while (at <= text.size()) {
    // Without a further line feed, find gives npos and min turns it into the text's size; at then
    // moves past the size and the loop ends.
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = Trim(text.substr(at, end - at), " \t\r");
    at = end + 1;
    if (line.empty()) continue;
    // A comma at either side of the break is enough: the lines "1", "2," and "3" become "1,2,3",
    // without a doubled comma after the 2.
    if (!joined.empty() && joined.back() != kArraySeparator && line.front() != kArraySeparator)
      joined += kArraySeparator;
    joined += line;
  }
  return joined;
}

bool AtEnd(std::istream& in) { return in.peek() == std::char_traits<char>::eof(); }

// One value with its unit; the prefix of a bare number carries over.
bool ReadOne(std::string_view text, std::string_view unit, char& prefix, double& value,
             std::string& reason) {
  // Parse errors become a reason text here, so callers test a bool. Finiteness is tested after
  // narrowing, as a long double can exceed the range of double.
  try {
    const long double v = ParseValueWithUnitPrefix(Trim(text), unit, prefix);
    value = static_cast<double>(v);
    if (std::isfinite(value)) return true;
    reason = "out of range";
  } catch (const SConvertError& e) {
    reason = e.what();
  }
  return false;
}

// The text from position at up to the next separator.
std::string PieceAt(std::string_view text, size_t at) {
  if (at >= text.size()) return {};
  const size_t end = text.find(kArraySeparator, at);
  return Quote(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

// Fills out.values in place. On an error the values read so far stay, the rest remain 0, and
// out.error names the value counted from 1.
void ReadArray(std::string_view text, std::string_view unit, SDefinitionSplit& out) {
  std::istringstream in{std::string(text)};
  in.imbue(std::locale::classic());
  char prefix = ' ';
  const size_t n = out.values.size();
  char buffer[160];
  bool separated = true;
  // Stops after n values, so text beyond the axis is not even parsed and cannot cause an error.
  for (size_t i = 0; i < n; ++i) {
    SkipBlanks(in);
    if (AtEnd(in)) return;
    // The position is taken before the read, so that a message can quote the piece from its start.
    const auto start = static_cast<size_t>(in.tellg());
    if (!separated) {
      // The separator was not a comma: the reader stopped on the next value.
      std::snprintf(buffer, sizeof buffer,
                    "Value %zu (\"%s\") is not separated by \",\" or a line break.", i + 1,
                    PieceAt(text, start).c_str());
      out.error = buffer;
      return;
    }
    try {
      const long double v = ReadValueWithUnit(in, unit, prefix);
      if (!std::isfinite(static_cast<double>(v))) throw SConvertError("Out of range.");
      out.values[i] = static_cast<double>(v);
    } catch (const SConvertError& e) {
      std::snprintf(buffer, sizeof buffer, "Value %zu (\"%s\") cannot be read: %s", i + 1,
                    PieceAt(text, start).c_str(), e.what());
      out.error = buffer;
      return;
    }
    // Drops the state bits the read may have left, such as end of file after the last number;
    // otherwise peek would report the end whatever follows.
    in.clear();
    SkipBlanks(in);
    if (AtEnd(in)) return;
    // A missing comma is no error yet: blanks may end the text. It is reported at the next turn,
    // once another value is known to follow.
    separated = in.peek() == kArraySeparator;
    if (separated) in.get();
  }
}

// v through its text in format with precision: the digits kept, no more.
double Rounded(double v, std::chars_format format, int precision) {
  if (!std::isfinite(v)) return v;
  // Room for the 309 integer digits of the largest double and many decimals. A text that still
  // does not fit leaves v unrounded.
  char buf[800];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, format, precision);
  double rounded = v;
  if (r.ec == std::errc()) std::from_chars(buf, r.ptr, rounded);
  return rounded + 0.0;  // no "-0"
}

}  // namespace

double StepEnd(double from, double step, int pointCount) {
  // A count of 1 or less gives from itself. For 0.1 with step 0.1 and 3 points the sum is
  // 0.30000000000000004, which one decimal turns into 0.3.
  const double end = from + std::max(pointCount - 1, 0) * step;
  return Rounded(end, std::chars_format::fixed, std::max(DecimalPlaces(from), DecimalPlaces(step)));
}

double RangeStep(double from, double to, int pointCount) {
  // The subtraction is cleaned before the division, so its noise does not reach the quotient.
  const double span = Rounded(to - from, std::chars_format::fixed,
                              std::max(DecimalPlaces(from), DecimalPlaces(to)));
  if (pointCount < 2) return span;
  return Rounded(span / (pointCount - 1), std::chars_format::scientific, 14);
}

bool ExactRangeStep(double from, double to, int pointCount, double& step) {
  // Beyond 12 digits lie the quotient's 15-digit rounding and its noise.
  constexpr int kMostDigits = 12;
  // Relative tolerance, far below one unit of the 12th digit yet above the error of rounding to 15
  // digits.
  constexpr double kSame = 1e-13;
  const double q = RangeStep(from, to, pointCount);
  if (!std::isfinite(q)) return false;
  // Tries the shortest decimal first. 100 / 63 fails even at 12 digits: 1.58730158730 is off by
  // about 1e-12 of its value, ten times the tolerance. When nothing fits, step is left untouched.
  for (int digits = 1; digits <= kMostDigits; ++digits) {
    const double s = Rounded(q, std::chars_format::scientific, digits - 1);
    if (std::fabs(s - q) <= kSame * std::fabs(q)) {
      step = s;
      return true;
    }
  }
  return false;
}

std::vector<double> StepPoints(double from, double step, int pointCount) {
  // Each point is the end of a step form with i + 1 points, so no error builds up and the last
  // point equals StepEnd for the whole axis.
  std::vector<double> values(static_cast<size_t>(std::max(pointCount, 0)));
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = StepEnd(from, step, static_cast<int>(i) + 1);
  return values;
}

std::vector<double> RangePoints(double from, double to, bool logarithmic, int pointCount) {
  std::vector<double> values = RangeValues(from, to, logarithmic, pointCount);
  const size_t n = values.size();
  // Each linear point from its index, not a running sum whose error grows.
  for (size_t i = 0; i < n && !logarithmic && n > 1; ++i)
    values[i] = from + (to - from) * static_cast<double>(i) / static_cast<double>(n - 1);
  for (double& v : values) v = Rounded(v, std::chars_format::scientific, 14);
  // Rounding may miss the end by a digit, so the last point is set to it exactly. A single point
  // stays at the start.
  if (n > 1) values.back() = to;
  return values;
}

std::vector<double> StepValues(double from, double step, int pointCount) {
  std::vector<double> values(static_cast<size_t>(std::max(pointCount, 0)));
  double v = from;
  for (auto& value : values) {
    value = v;
    v += step;
  }
  return values;
}

std::vector<double> RangeValues(double from, double to, bool logarithmic, int pointCount) {
  const int n = std::max(pointCount, 0);
  // The test for n < 2 keeps n - 1 from being a zero divisor; a single value is from, whatever the
  // step.
  if (!logarithmic) return StepValues(from, n < 2 ? to - from : (to - from) / (n - 1), n);
  std::vector<double> values(static_cast<size_t>(n), 0.0);
  // No logarithm: the preview shows zeros and the server refuses the text.
  if (!(from > 0) || !(to > 0)) return values;
  const double a = std::log10(from), b = std::log10(to);
  // From 1 to 1000 over 4 points the exponents run 0, 1, 2, 3 and give 1, 10, 100, 1000. With one
  // point the step is added after the last use and has no effect.
  const double step = n < 2 ? to - from : (b - a) / (n - 1);
  double exponent = a;
  for (auto& value : values) {
    value = std::pow(10.0, exponent);
    exponent += step;
  }
  return values;
}

SDefinitionSplit SplitDefinition(std::string_view text, std::string_view unit, int pointCount) {
  SDefinitionSplit out;
  out.values.assign(static_cast<size_t>(std::max(pointCount, 0)), 0.0);
  // The order of the table decides, not the position in the text; the first keyword found ends the
  // search, even if its values cannot be read.
  for (const auto& k : kKeywords) {
    const size_t at = text.find(k.word);
    if (at == std::string_view::npos) continue;
    out.form = k.form;
    out.first = std::string(Trim(text.substr(0, at), " \t\r\n"));
    out.second = std::string(Trim(text.substr(at + std::string_view(k.word).size()), " \t\r\n"));
    // Shared by both reads, so a bare second number takes the prefix of the first: in "200 ns to
    // 300" the 300 is in ns too.
    char prefix = ' ';
    double a = 0, b = 0;
    std::string reason;
    const char* which = nullptr;
    if (!ReadOne(out.first, unit, prefix, a, reason))
      which = "before";
    else if (!ReadOne(out.second, unit, prefix, b, reason))
      which = "after";
    // On an error the form and both texts are already set, and the values stay 0 at the axis
    // length.
    if (which) {
      out.error = std::string("The value ") + which + " \"" + k.word + "\" (\"" +
                  Quote(which[0] == 'b' ? out.first : out.second) + "\") cannot be read: " + reason;
      return out;
    }
    out.values = k.form == SDefinitionForm::kStep
                     ? StepPoints(a, b, pointCount)
                     : RangePoints(a, b, k.form == SDefinitionForm::kLogTo, pointCount);
    return out;
  }
  ReadArray(JoinArrayLines(text), unit, out);
  return out;
}

std::vector<std::string> SplitParListLine(std::string_view line, std::string_view separators) {
  std::vector<std::string> pieces;
  SplitList(line, pieces, 1, separators, {});
  return pieces;
}

double PlainNumber(std::string_view text) {
  while (!text.empty() && IsBlank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  // from_chars accepts a minus sign but no plus, so the plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  // Text after the number is ignored: "12abc" gives 12. An overflow, "inf" or "nan" gives 0.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  return ec == std::errc() && std::isfinite(value) ? value : 0.0;
}

namespace {

// One line of at most limit characters (a CR before the LF is dropped);
// false at the end of the input. A longer line sets tooLong and is skipped.
bool ReadLine(std::istream& in, std::string& line, size_t limit, bool& tooLong) {
  line.clear();
  tooLong = false;
  // Reads the buffer directly, so the stream's state flags are neither tested nor set; the return
  // value alone tells the end.
  std::streambuf* buf = in.rdbuf();
  if (!buf) return false;
  int c = buf->sbumpc();
  if (c == std::char_traits<char>::eof()) return false;
  while (c != std::char_traits<char>::eof() && c != '\n') {
    // Keeps one character more than limit, so that a line of exactly limit characters followed by
    // a CR still passes once the CR is dropped. Further characters are consumed but not stored.
    if (line.size() <= limit)
      line.push_back(static_cast<char>(c));
    else
      tooLong = true;
    c = buf->sbumpc();
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > limit) tooLong = true;
  return true;
}

}  // namespace

SParListTable ReadParList(std::istream& in, const SParListOptions& options) {
  SParListTable table;
  const auto points = static_cast<size_t>(std::max(options.pointCount, 0));
  std::string line;
  bool tooLong = false;
  size_t fileLine = 0;
  // Skipped lines count in fileLine, so messages give the line number in the file. Input that ends
  // here returns an empty table without an error.
  for (int i = 0; i < options.skipLines; ++i, ++fileLine)
    if (!ReadLine(in, line, kParListMaxLine, tooLong)) return table;
  // Lives for the whole table, so a prefix carries over from column to column and from line to
  // line.
  char prefix = ' ';
  char buffer[200];
  auto report = [&](const std::string& text) {
    if (table.error.empty()) table.error = text;
  };
  for (size_t point = 0; point < points; ++point) {
    if (!ReadLine(in, line, kParListMaxLine, tooLong)) break;
    ++fileLine;
    // Ends the reading: this point keeps its zeros and linesRead stays at the lines before it.
    if (tooLong) {
      std::snprintf(buffer, sizeof buffer, "Line %zu is longer than %zu characters.", fileLine,
                    kParListMaxLine);
      report(buffer);
      break;
    }
    const auto pieces = SplitParListLine(line, options.separators);
    if (pieces.size() > kParListMaxColumns) {
      std::snprintf(buffer, sizeof buffer, "Line %zu has more than %zu columns.", fileLine,
                    kParListMaxColumns);
      report(buffer);
      break;
    }
    while (table.columns.size() < pieces.size()) table.columns.emplace_back(points, 0.0);
    // A column that first appears on a later line was added at full axis length, so its earlier
    // points are 0.
    for (size_t k = 0; k < pieces.size(); ++k) {
      const SParListColumnUse use =
          k < options.columns.size() ? options.columns[k] : SParListColumnUse{};
      double value = 0;
      if (use.withUnit) {
        std::string reason;
        // An empty piece is an error in a column with a unit, while in a plain column it reads as
        // 0.
        if (pieces[k].empty() || !ReadOne(pieces[k], use.unit, prefix, value, reason)) {
          std::snprintf(buffer, sizeof buffer, "Line %zu, column %zu: \"%s\" cannot be read.",
                        fileLine, k + 1, Quote(pieces[k]).c_str());
          report(buffer);
          break;  // the rest of the line is skipped
        }
      } else {
        value = PlainNumber(pieces[k]) * use.factor;
      }
      table.columns[k][point] = value;
    }
    // Also counts a line with an unreadable value; its remaining columns stay 0 and reading goes
    // on with the next line.
    table.linesRead = point + 1;
    if (options.progress && table.linesRead % kProgressEvery == 0 &&
        !options.progress(table.linesRead)) {
      table.cancelled = true;
      break;
    }
  }
  return table;
}
