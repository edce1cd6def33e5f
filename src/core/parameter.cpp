#include "core/parameter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <istream>
#include <locale>
#include <mutex>
#include <sstream>

#include "core/error.h"
#include "core/mail_box.h"
#include "core/text_utils.h"
#include "core/units.h"

namespace {

constexpr const char* kParameterSource = "SParameter";
// The longest part of a definition a log line quotes.
constexpr size_t kQuotedDefinition = 60;

void SkipBlanks(std::istream& in) {
  while (in.peek() == ' ') in.get();
}

// Reads a decimal floating-point number (sign, digits, point, exponent)
// independently of the locale. On failure the stream position is restored.
bool ReadNumber(std::istream& in, double& value) {
  if (in.peek() == std::char_traits<char>::eof()) return false;
  const std::streampos start = in.tellg();
  std::string text;
  auto take = [&] { text += static_cast<char>(in.get()); };
  if (in.peek() == '+' || in.peek() == '-') take();
  size_t digits = 0;
  while (IsAsciiDigit(in.peek())) take(), ++digits;
  if (in.peek() == '.') {
    take();
    while (IsAsciiDigit(in.peek())) take(), ++digits;
  }
  if (digits == 0) {
    in.clear();
    in.seekg(start);
    return false;
  }
  if (in.peek() == 'e' || in.peek() == 'E') {
    // An exponent only when digits follow; otherwise the letter is a unit.
    const std::streampos mark = in.tellg();
    std::string exponent(1, static_cast<char>(in.get()));
    if (in.peek() == '+' || in.peek() == '-') exponent += static_cast<char>(in.get());
    if (IsAsciiDigit(in.peek())) {
      while (IsAsciiDigit(in.peek())) exponent += static_cast<char>(in.get());
      text += exponent;
    } else {
      in.clear();
      in.seekg(mark);
    }
  }
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  double result = 0.0;
  const auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), result);
  // A number too large for a double is refused, as a stream extraction does.
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    in.clear();
    in.seekg(start);
    return false;
  }
  value = result;
  return true;
}

bool AtEnd(std::istream& in) {
  SkipBlanks(in);
  return in.peek() == std::char_traits<char>::eof();
}

std::string TrimRightBlanks(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// "Unknown error." as the log has it, with what did not read for a window.
class SDefinitionError : public SConvertError {
public:
  explicit SDefinitionError(std::string detail)
      : SConvertError("Unknown error."), detail_(std::move(detail)) {}
  const std::string& Detail() const { return detail_; }

private:
  std::string detail_;
};

[[noreturn]] void UnknownError(std::string detail) { throw SDefinitionError(std::move(detail)); }

// The text from the stream's position up to the next comma, blanks trimmed.
std::string NextPiece(std::istream& in) {
  std::string piece;
  std::getline(in, piece, ',');
  while (!piece.empty() && piece.back() == ' ') piece.pop_back();
  return piece;
}

// The words that make a definition a range; found anywhere in the text.
struct SRangeKeyword {
  const char* word;
  uint8_t sweep;
  bool byStep;
};
// "logto" before "to", so that it is never taken for "to".
constexpr SRangeKeyword kRangeKeywords[] = {{"logto", SParameter::stLog, false},
                                            {"to", SParameter::stLinear, false},
                                            {"step", SParameter::stLinear, true}};

// A unit is at most this long, up to the next comma.
constexpr size_t kMaxUnitToken = 9;
// The units an unbound parameter reads with a prefix letter in front ("ms",
// "kHz"); with any other unit the letter is part of the unit ("mm").
constexpr std::string_view kPrefixedUnits[] = {"s", "Hz", "T", "dB"};
constexpr std::string_view kUnitPrefixLetters = "pnumkMGT";
constexpr double kUnitPrefixPowers[] = {1e-12, 1e-9, 1e-6, 1e-3, 1e3, 1e6, 1e9, 1e12};

bool IsPrefixedUnit(std::string_view unit) {
  return std::find(std::begin(kPrefixedUnits), std::end(kPrefixedUnits), unit) !=
         std::end(kPrefixedUnits);
}

bool HasRangeKeyword(std::string_view text) {
  return std::any_of(
      std::begin(kRangeKeywords), std::end(kRangeKeywords),
      [&](const SRangeKeyword& k) { return text.find(k.word) != std::string_view::npos; });
}

// Whether "<number> <unit>" reads again as the number with exactly this unit:
// a definition read through a unit that does not would change its values
// when its normalised text is read.
bool UnitReadsBack(std::string_view unit) {
  if (unit.empty()) return true;
  if (unit.size() > kMaxUnitToken || unit.front() == ' ' || unit.back() == ' ') return false;
  if (unit.find(',') != std::string_view::npos || HasRangeKeyword(unit)) return false;
  return !(unit.size() > 1 && kUnitPrefixLetters.find(unit[0]) != std::string_view::npos &&
           IsPrefixedUnit(unit.substr(1)));
}

}  // namespace

SParameter::SParameter(const std::string& name) : SVariable(name) {
  SParameter::SetLength(1);
  prefixChar_ = 0;
  SetObjectType(otParameter);
  sweepType_ = stList;
}

SParameter::~SParameter() = default;

void SParameter::SetDefinitionText(const std::string& text) {
  definitionText_ = text;
  itemStates_.Mark(sidDefinitionText);
}

void SParameter::SetDefinition(const std::string& text) { SetDefinitionText(text); }

std::string SParameter::GetDefinitionText() const { return definitionText_; }

std::string SParameter::GetDefinition(size_t maxLength) const {
  if (maxLength != 0 && definitionText_.size() > maxLength) return definitionText_.substr(0, maxLength);
  return definitionText_;
}

void SParameter::SetValuesInRange(bool inRange, std::string why) {
  valuesInRange_ = inRange ? 1 : 0;
  refusal_ = inRange ? std::string() : std::move(why);
  itemStates_.Mark(sidValuesInRange);
}

bool SParameter::IsValid() const { return IsActive() && valuesInRange_; }

double SParameter::GetValueAt(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= values_.size()) return currentValue_;
  return values_[index];
}

void SParameter::SetLength(int count) {
  {
    std::unique_lock lock(valueLock_);
    values_.resize(count > 0 ? static_cast<size_t>(count) : 1, 0.0);
    if (!defined_)
      for (size_t i = 0; i < values_.size(); ++i) values_[i] = static_cast<double>(i);
  }
  SelectValue(0);
}

void SParameter::SelectValue(int index) {
  if (!runFlag_) return;
  // The current value is written here, so the write side is taken.
  std::unique_lock lock(valueLock_);
  if (index < 0 || static_cast<size_t>(index) >= values_.size()) return;
  currentValue_ = values_[index];
  pending_ = 1;
  changeFlags_ |= kChangeValue;
  itemStates_.Mark(sidCurrentValue);
}

void SParameter::RoundToStep(double step) {
  if (step == 0.0 || !std::isfinite(step)) return;  // no grid to round to
  for (double& v : values_) v = step * std::floor(v / step + 0.5);
  itemStates_.Mark(sidValues);
}

void SParameter::Assign(const SVariable& other) {
  if (&other == this) return;
  SVariable::Assign(other);
  const auto* parameter = dynamic_cast<const SParameter*>(&other);
  if (!parameter) return;
  declared_ = parameter->declared_;
  definitionText_ = parameter->definitionText_;
  const size_t n = std::min(values_.size(), parameter->values_.size());
  std::copy_n(parameter->values_.begin(), n, values_.begin());
  low_ = parameter->low_;
  high_ = parameter->high_;
}

void SParameter::UpdateEndValues() {
  if (values_.empty()) return;
  const auto [lo, hi] = std::minmax_element(values_.begin(), values_.end());
  low_ = *lo;
  high_ = *hi;
}

namespace {

// A value with any unit: a prefix letter scales only the units that take
// one; `unit` gets the unit read (untouched when the value has none).
double ReadAnyUnit(std::istream& in, std::string& unit) {
  SkipBlanks(in);
  double value = 0.0;
  if (!ReadNumber(in, value)) {
    in.clear();
    throw SConvertError("Digits have to be first.");
  }
  SkipBlanks(in);
  std::string token;
  while (token.size() < kMaxUnitToken) {
    const int c = in.peek();
    if (c == std::char_traits<char>::eof() || c == ',') break;
    token += static_cast<char>(in.get());
  }
  token = TrimRightBlanks(token);
  if (token.empty()) return value;
  const size_t prefix = token.size() > 1 ? kUnitPrefixLetters.find(token[0]) : std::string::npos;
  if (prefix != std::string::npos && IsPrefixedUnit(std::string_view(token).substr(1))) {
    unit = token.substr(1);
    return value * kUnitPrefixPowers[prefix];
  }
  if (!UnitReadsBack(token)) throw SConvertError("Unit does not match.");
  unit = token;
  return value;
}

// Whether the whole of text is one value that read(in) takes.
template <class Read>
bool ReadsWhole(const std::string& text, double& value, Read read) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  try {
    value = read(in);
  } catch (const std::exception&) {
    return false;
  }
  return in && AtEnd(in);
}

}  // namespace

double SParameter::ReadValueAnyUnit(std::istream& in) {
  std::string unit;
  const double value = ReadAnyUnit(in, unit);
  if (!unit.empty()) SetUnit(unit);
  return value;
}

double SParameter::ReadOneValue(std::istream& in, std::string& out) {
  SkipBlanks(in);
  double value = 0.0;
  const bool bound = IsBound();
  if (bound)
    value = static_cast<double>(ReadValueWithUnit(in, unit_, prefixChar_));
  else
    value = ReadValueAnyUnit(in);
  if (!AtEnd(in) && in) {
    if (in.peek() != ',')
      UnknownError("\"" + NextPiece(in) + "\" is not separated from the value before it by \",\".");
    in.get();
  }
  // The normalised text must read again to the same value, every digit typed
  // kept: a prefix only where the reader takes one for this unit, and no unit
  // the reader would take differently (the unit stays for a value without one).
  const std::string unit = unit_;
  if (bound) {
    const char prefix = prefixChar_;
    out += FormatKeepingDigits(value, unit, digits_, [&](const std::string& text, double& v) {
      return ReadsWhole(text, v, [&](std::istream& s) {
        char p = prefix;
        return static_cast<double>(ReadValueWithUnit(s, unit, p));
      });
    });
  } else {
    const bool prefixed = IsPrefixedUnit(unit);
    const auto reads = [&](const std::string& text, double& v) {
      return ReadsWhole(text, v, [&](std::istream& s) {
        std::string u = unit;
        const double read = ReadAnyUnit(s, u);
        if (u != unit) throw SConvertError("Unit does not match.");
        return read;
      });
    };
    if (prefixed) {
      out += FormatKeepingDigits(value, unit, digits_, reads);
    } else {
      out += FormatKeepingDigits(value, "", digits_, reads);
      if (!unit.empty() && UnitReadsBack(unit)) out += " " + unit;
    }
  }
  return value;
}

void SParameter::ParseDefinition() {
  {
    std::unique_lock lock(valueLock_);
    defined_ = 1;
    itemStates_.Mark(sidDefined);
    changeFlags_ |= kChangeValue;
    if (definitionText_.empty()) return;

    // A text that does not read is the lab's slip, whenever it is parsed (an
    // edit, a prepare after a device change): it stops no runner.
    const SEditErrorScope slip;
    // The unit a value of the text sets stays only when the whole text parses.
    const std::string unit = unit_;
    const int32_t unitState = itemStates_.Get(sidUnit);
    try {
      const std::string& text = definitionText_;
      const SRangeKeyword* keyword = nullptr;
      size_t at = std::string::npos;
      for (const auto& k : kRangeKeywords) {
        at = text.find(k.word);
        if (at != std::string::npos) {
          keyword = &k;
          break;
        }
      }

      std::string input = text;
      if (keyword) {
        // The first value is everything before the keyword, so "10to20" reads as 10 to 20.
        const std::string before = TrimRightBlanks(text.substr(0, at));
        if (before.find_first_not_of(' ') == std::string::npos)
          throw SConvertError(std::string("A first value has to stand before \"") + keyword->word +
                              "\".");
        input = before + "," + text.substr(at + std::strlen(keyword->word));
      }
      std::istringstream in(input);
      in.imbue(std::locale::classic());
      std::string output;
      const size_t n = values_.size();

      if (!keyword) {
        size_t count = 0;
        while (!AtEnd(in)) {
          if (count > 0) output += ", ";
          const double value = ReadOneValue(in, output);
          if (count < n) values_[count] = value;
          ++count;
          if (!in) break;
        }
        if (count < n || n == 0) {
          std::fill(values_.begin() + static_cast<std::ptrdiff_t>(std::min(count, n)), values_.end(),
                    0.0);
          UnknownError("it gives " + std::to_string(count) + (count == 1 ? " value" : " values") +
                       " for " + std::to_string(n) + (n == 1 ? " point." : " points."));
        }
        sweepType_ = stList;
      } else if (keyword->sweep == stLog) {
        const double first = ReadOneValue(in, output);
        const char* positive = "a logarithmic range needs ends above 0.";
        if (!(first > 0)) UnknownError(positive);
        output += " logto ";
        const double last = ReadOneValue(in, output);
        if (!(last > 0)) UnknownError(positive);
        const double a = std::log10(first);
        const double b = std::log10(last);
        const double s = n > 1 ? (b - a) / static_cast<double>(n - 1) : 0.0;
        for (size_t i = 0; i < n; ++i) values_[i] = std::pow(10.0, static_cast<double>(i) * s + a);
        sweepType_ = stLog;
      } else {
        const double first = ReadOneValue(in, output);
        output += keyword->byStep ? " step " : " to ";
        const double second = ReadOneValue(in, output);
        double step = second;
        if (!keyword->byStep) step = n > 1 ? (second - first) / static_cast<double>(n - 1) : 0.0;
        for (size_t i = 0; i < n; ++i) values_[i] = static_cast<double>(i) * step + first;
        sweepType_ = stLinear;
      }
      UpdateEndValues();
      if (defined_) definitionText_ = output;
    } catch (const SDefinitionError& e) {
      LogUnread(e.Detail());
    } catch (const SConvertError& e) {
      LogUnread(e.what());
    } catch (const std::exception&) {
      LogUnread("Unknown error.");
    }
    if (!defined_) {
      unit_ = unit;
      itemStates_.Set(sidUnit, unitState);
    }
  }
  itemStates_.Mark(sidValues);
}

void SParameter::LogUnread(const std::string& why) {
  // What was typed, quoted (a long list by its start), and what does not read in it.
  std::string quoted = definitionText_.substr(0, kQuotedDefinition);
  if (definitionText_.size() > kQuotedDefinition) quoted += "...";
  SMailBox::Printf(ServerLog, kParameterSource, mlError, "%s: \"%s\" does not read: %s",
                   name_.c_str(), quoted.c_str(), why.c_str());
  defined_ = 0;
}

void SParameter::WriteItems(std::vector<SSerialBlock>& items, bool changedOnly) {
  SVariable::WriteItems(items, changedOnly);
  if (itemStates_.Wanted(sidDeclared, changedOnly)) items.push_back(IntItem(sidDeclared, declared_ ? 1 : 0));
  if (itemStates_.Wanted(sidValuesInRange, changedOnly))
    items.push_back(IntItem(sidValuesInRange, valuesInRange_ ? 1 : 0));
  if (itemStates_.Wanted(sidValues, changedOnly)) {
    SSerialBlock item(sidValues);
    STCPIPSerialBlock::PackDoubles(item, values_);
    items.push_back(std::move(item));
  }
}

uint32_t SParameter::ReadItem(const SSerialBlock& item) {
  const int id = item.Id;
  int32_t value = 0;
  switch (id) {
    case sidDeclared:
      if (!item.GetInt(value)) return FailItem(id);
      declared_ = value != 0 ? 1 : 0;
      return 0;
    case sidValuesInRange:
      if (!item.GetInt(value)) return FailItem(id);
      valuesInRange_ = value != 0 ? 1 : 0;
      return kChangeValue;
    case sidValues: {
      std::vector<double> received;
      if (!STCPIPSerialBlock::UnpackDoubles(item, received, true)) return FailItem(id);
      std::unique_lock lock(valueLock_);
      values_ = std::move(received);
      UpdateEndValues();
      return 0;
    }
    default:
      return SVariable::ReadItem(item);
  }
}

void SParameter::ResetItemStates() {
  SVariable::ResetItemStates();
  itemStates_.SetRange(kFirstParamItem, kLastParamItem, kItemUnchanged);
}

void SParameter::MarkAllChanged() {
  SVariable::MarkAllChanged();
  itemStates_.SetRange(kFirstParamItem, kLastParamItem, kItemChanged);
}

std::string SParameter::FailedItemsText() const {
  std::string text = SVariable::FailedItemsText();
  text += itemStates_.FailedItemsText(kFirstParamItem, kLastParamItem);
  return text;
}
