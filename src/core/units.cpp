#include "core/units.h"

#include "core/error.h"
#include "core/text_utils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

constexpr int kExponents[kPrefixCount] = {-12, -9, -6, -3, 0, 3, 6, 9, 12, 20};
constexpr double kPowers[kPrefixCount] = {1e-12, 1e-9, 1e-6, 1e-3, 1.0, 1e3, 1e6, 1e9, 1e12, 1e20};

// 10^n for 0 <= n <= 22 is exact in a double, so scaling by it rounds once.
double ExactPowerOfTen(int n) {
  double p = 1.0;
  for (int i = 0; i < n; ++i) p *= 10.0;
  return p;
}

double ScaleDown(double value, int exponent) {
  return exponent >= 0 ? value / ExactPowerOfTen(exponent) : value * ExactPowerOfTen(-exponent);
}

// Precisions far beyond what a double holds only add zeros; the cap keeps a
// bad digit setting from a file from asking for absurd buffers.
constexpr long long kMaxPrecision = 10000;

int ClampPrecision(long long p) { return static_cast<int>(std::clamp(p, 0LL, kMaxPrecision)); }

std::string ToChars(double value, std::chars_format fmt, int precision) {
  std::string buf(static_cast<size_t>(precision) + 400, '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, fmt, precision);
  buf.resize(res.ec == std::errc() ? static_cast<size_t>(res.ptr - buf.data()) : 0);
  return buf;
}

// printf "%.*g": the shorter of fixed and exponent notation, no trailing zeros.
std::string General(double value, long long precision) {
  return ToChars(value, std::chars_format::general, ClampPrecision(std::max(1LL, precision)));
}

// printf "%.*f"; a negative precision means the default 6, as with printf.
std::string Fixed(double value, long long decimals) {
  return ToChars(value, std::chars_format::fixed, decimals < 0 ? 6 : ClampPrecision(decimals));
}

// The shortest digits that read back as value, the point moved by shift
// places, without an exponent: the same decimal number in a prefix's unit
// ("200.123456789" of 2.00123456789e-7 moved by 9), which a reader that
// rounds once reads back as value.
std::string ShiftedShortest(double value, int shift) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e))
    if (IsAsciiDigit(c)) digits += c;
  int exponent = 0;
  const std::string_view power = text.substr(e + 1);
  std::from_chars(power.data() + (power.front() == '+' ? 1 : 0), power.data() + power.size(),
                  exponent);
  // The digits before the point.
  const long long whole = static_cast<long long>(exponent) + shift + 1;
  std::string out = value < 0 ? "-" : "";
  if (whole <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-whole), '0') + digits;
  } else if (static_cast<std::size_t>(whole) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(whole) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(whole)) + "." +
           digits.substr(static_cast<std::size_t>(whole));
  }
  return out;
}

int IndexForMode(int mode) {
  int index = 0;
  for (int k = 0; k < kPrefixCount; ++k)
    if (kExponents[k] <= mode) index = k;
  return index;
}

// --- parsing ---------------------------------------------------------------

bool IsSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct TextSource {
  std::string_view text;
  size_t pos = 0;
  int Peek() const { return pos < text.size() ? static_cast<unsigned char>(text[pos]) : EOF; }
  void Next() { ++pos; }
  void Back() { --pos; }
};

struct StreamSource {
  std::istream& in;
  int Peek() {
    int c = in.peek();
    return c == std::char_traits<char>::eof() ? EOF : c;
  }
  void Next() { in.get(); }
  void Back() { in.unget(); }
};

[[noreturn]] void Fail(const char* message) { throw SConvertError(message); }

template <class Source>
void SkipSpace(Source& src) {
  while (IsSpace(src.Peek())) src.Next();
}

// A number as written: its sign and digits with the point, and the power of
// ten its exponent gives. It becomes a double once, prefix included: a
// number read and then scaled, or read wider and then narrowed, is rounded
// twice and may end one unit in the last place off what was written.
struct SWrittenNumber {
  std::string digits;
  long long exponent = 0;
};

// Far beyond any double's exponent, and far from overflowing when a
// prefix's is added.
constexpr long long kExponentBound = 1'000'000'000;

// The number with a prefix's exponent added, rounded once; refused when it
// does not fit a double (every caller keeps a double: a value that would
// turn into infinity or lose its digits there is refused like a number too
// large to read).
long double ToValue(const SWrittenNumber& number, int prefixExponent) {
  const std::string text = number.digits + "e" + std::to_string(number.exponent + prefixExponent);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  const double magnitude = std::fabs(value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
      (magnitude != 0 && magnitude < std::numeric_limits<double>::min()))
    Fail("Digits have to be first.");
  return value;
}

// Sign, digits, point, digits, and an exponent when digits follow the "e";
// a lone "e" stays for the suffix.
template <class Source>
SWrittenNumber ReadNumber(Source& src) {
  SkipSpace(src);
  SWrittenNumber number;
  std::string& token = number.digits;
  int c = src.Peek();
  if (c == '+' || c == '-') {
    // from_chars takes no "+".
    if (c == '-') token += '-';
    src.Next();
  }
  size_t mantissaDigits = 0;
  while (IsAsciiDigit(c = src.Peek())) {
    token += static_cast<char>(c);
    src.Next();
    ++mantissaDigits;
  }
  if (c == '.') {
    token += '.';
    src.Next();
    while (IsAsciiDigit(c = src.Peek())) {
      token += static_cast<char>(c);
      src.Next();
      ++mantissaDigits;
    }
  }
  if (mantissaDigits == 0) Fail("Digits have to be first.");
  if (c == 'e' || c == 'E') {
    src.Next();
    int sign = src.Peek();
    if (sign == '+' || sign == '-') src.Next();
    if (IsAsciiDigit(src.Peek())) {
      long long exponent = 0;
      while (IsAsciiDigit(c = src.Peek())) {
        exponent = std::min(exponent * 10 + (c - '0'), kExponentBound);
        src.Next();
      }
      number.exponent = sign == '-' ? -exponent : exponent;
    } else {
      if (sign == '+' || sign == '-') src.Back();
      src.Back();
    }
  }
  return number;
}

template <class Source>
std::string ReadSuffix(Source& src) {
  std::string suffix;
  for (;;) {
    SkipSpace(src);
    int c = src.Peek();
    if (c == EOF) break;
    if (c == 0) {
      src.Next();
      break;
    }
    if (IsAsciiDigit(c) || c == ',' || c == '.' || c == '+' || c == '-') break;
    suffix += static_cast<char>(c);
    src.Next();
  }
  return suffix;
}

// Exponent of a prefix letter of the table (the blank included); false when
// the character is none of them.
bool PrefixLetterExponent(char letter, int& exponent) {
  if (letter == 0) return false;
  size_t k = kPrefixLetters.find(letter);
  if (k == std::string_view::npos) return false;
  exponent = kExponents[k];
  return true;
}

template <class Source>
long double ReadValue(Source& src, std::string_view unit, char& prefix) {
  const SWrittenNumber number = ReadNumber(src);
  std::string suffix = ReadSuffix(src);
  if (unit.empty()) {
    if (!suffix.empty()) Fail("Unit does not match.");
    prefix = 0;
    return ToValue(number, 0);
  }
  if (suffix.size() > unit.size() + 1) Fail("Unit does not match.");
  int exponent = 0;
  if (suffix.empty()) {
    if (prefix == 0) Fail("Unit does not match.");
    if (!PrefixLetterExponent(prefix, exponent)) Fail("Prefix of the unit is wrong.");
    return ToValue(number, exponent);
  }
  if (suffix == unit) {
    prefix = 0;
    return ToValue(number, 0);
  }
  if (std::string_view(suffix).substr(1) == unit) {
    if (suffix[0] == ' ' || !PrefixLetterExponent(suffix[0], exponent))
      Fail("Prefix of the unit is wrong.");
    prefix = suffix[0];
    return ToValue(number, exponent);
  }
  Fail("Unit does not match.");
}

}  // namespace

int PrefixExponent(int index) { return index >= 0 && index < kPrefixCount ? kExponents[index] : 0; }

int PrefixIndexOf(double value) {
  double a = std::fabs(value);
  if (!(a >= 1e-12) || a >= 1e20) return kNoPrefixIndex;  // NaN fails the first test
  int index = 0;
  for (int k = 0; k <= 8; ++k)
    if (kPowers[k] <= a) index = k;
  return index;
}

int IntegerDigitsOf(double value) {
  double d = std::log10(std::fabs(value)) + 1.0;
  if (!std::isfinite(d)) return 0;
  return static_cast<int>(std::trunc(std::clamp(d, -1e6, 1e6)));
}

bool UnitTakesPrefix(std::string_view unit) { return !unit.starts_with("dB"); }

std::string RangeText(std::string_view lower, std::string_view upper) {
  return std::string(lower) + " .. " + std::string(upper);
}

std::string FormatWithPrefix(double value, std::string_view unit, int mode, int digits,
                             bool blank) {
  const long long dig = digits;  // wide, so that -digits never overflows
  int idx = PrefixIndexOf(value);
  if (mode == 1 && idx != kNoPrefixIndex && !UnitTakesPrefix(unit)) idx = 4;
  if (unit.empty()) {
    if (idx == kNoPrefixIndex) return General(value, std::max(4LL, std::llabs(dig)));
    return General(value, std::max(4LL, IntegerDigitsOf(value) - dig));
  }
  const int i = mode == 1 ? idx : IndexForMode(mode);
  const std::string sep = blank ? " " : "";
  std::string unitText(unit);
  if (mode == 0) return Fixed(value, dig) + sep + unitText;
  if (mode == 2) return Fixed(value, std::max(0LL, -dig)) + sep + unitText;
  if (i == kNoPrefixIndex || idx == kNoPrefixIndex)
    return General(value, std::max(4LL, -dig)) + sep + unitText;
  if (i == 4) return General(value, std::max(4LL, IntegerDigitsOf(value) - dig)) + sep + unitText;
  const double scaled = ScaleDown(value, kExponents[i]);
  const long long d = dig - kExponents[i];
  std::string letter = i <= 8 ? std::string(1, kPrefixLetters[static_cast<size_t>(i)]) : "";
  return General(scaled, std::max(4LL, IntegerDigitsOf(scaled) - d)) + sep + letter + unitText;
}

std::string FormatKeepingDigits(double value, std::string_view unit, int digits,
                                const SValueReader& reads) {
  const std::string usual = FormatWithPrefix(value, unit, 1, digits, true);
  double back = 0;
  if (!std::isfinite(value) || (reads(usual, back) && back == value)) return usual;
  const std::string unitText = unit.empty() ? std::string() : " " + std::string(unit);
  const int index = PrefixIndexOf(value);
  if (!unit.empty() && UnitTakesPrefix(unit) && index != kNoPrefixIndex && index != 4) {
    const std::string letter(1, kPrefixLetters[static_cast<size_t>(index)]);
    const std::string text =
        ShiftedShortest(value, -kExponents[index]) + " " + letter + std::string(unit);
    if (reads(text, back) && back == value) return text;
  }
  return ShortestNumberText(value) + unitText;
}

std::string FormatKeepingDigits(double value, std::string_view unit, int digits) {
  const std::string u(unit);
  return FormatKeepingDigits(value, unit, digits, [&u](const std::string& text, double& v) {
    return ReadWholeValue(text, u, ' ', v, nullptr);
  });
}

std::string ShortestNumberText(double v) {
  char buf[64];
  const double size = std::fabs(v);
  // Plain decimals where they stay short; an exponent for the very large or small.
  const bool plain = v == 0 || (size >= 1e-6 && size < 1e16);
  auto r = plain ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                 : std::to_chars(buf, buf + sizeof buf, v);
  if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void FormatWithPrefix(std::string& out, double value, std::string_view unit, int mode, int digits,
                      bool blank) {
  out = FormatWithPrefix(value, unit, mode, digits, blank);
}

long double ReadValueWithUnit(std::istream& in, std::string_view unit, char& prefix) {
  StreamSource src{in};
  try {
    long double v = ReadValue(src, unit, prefix);
    in.clear(in.rdstate() & ~std::ios::failbit);
    return v;
  } catch (...) {
    in.clear(in.rdstate() & ~std::ios::failbit);
    throw;
  }
}

long double ReadValueWithUnitOr(std::istream& in, std::string_view unit, long double def) {
  char prefix = 0;
  try {
    return ReadValueWithUnit(in, unit, prefix);
  } catch (const SConvertError&) {
    return def;
  }
}

long double ParseValueWithUnitPrefix(std::string_view text, std::string_view unit, char& prefix) {
  TextSource src{text};
  return ReadValue(src, unit, prefix);
}

long double ParseValueWithUnit(std::string_view text, std::string_view unit) {
  char prefix = 0;
  return ParseValueWithUnitPrefix(text, unit, prefix);
}

long double ParseValueWithUnitOr(std::string_view text, std::string_view unit, long double def) {
  try {
    return ParseValueWithUnit(text, unit);
  } catch (const SConvertError&) {
    return def;
  }
}

bool ParseWholeValueWithUnit(std::string_view text, std::string_view unit, double& out) {
  return ReadWholeValue(text, unit, ' ', out, nullptr);
}

bool HasDecimalComma(std::string_view text) {
  for (std::size_t i = 1; i + 1 < text.size(); ++i)
    if (text[i] == ',' && IsAsciiDigit(text[i - 1]) && IsAsciiDigit(text[i + 1])) return true;
  return false;
}

bool ReadWholeValue(std::string_view text, std::string_view unit, char prefix, double& out,
                    std::string* reason) {
  TextSource src{Trim(text, " \t\r\n")};
  const auto refuse = [&](std::string why) {
    if (reason) *reason = std::move(why);
    return false;
  };
  if (src.text.empty()) return refuse("is empty");
  try {
    const auto v = static_cast<double>(ReadValue(src, unit, prefix));
    if (src.pos == src.text.size() && std::isfinite(v)) {
      out = v;
      return true;
    }
  } catch (const SConvertError&) {}
  // Read as the program reads it, "2,5" would be a 2 or two values: the
  // writer most likely meant a decimal.
  if (HasDecimalComma(src.text))
    return refuse("has a probable decimal comma (a decimal is written with a point)");
  return refuse("does not read as " +
                (unit.empty() ? std::string("a number") : "a value in " + std::string(unit)));
}

double ParseSecondsOr(std::string_view text, double def) {
  try {
    char prefix = ' ';
    const auto v = static_cast<double>(ParseValueWithUnitPrefix(text, "s", prefix));
    return std::isfinite(v) ? v : def;
  } catch (const SConvertError&) {
    return def;
  }
}

std::string FormatGeneral(double v, int precision) {
  char text[128];
  const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::general, precision);
  return std::string(text, r.ptr);
}
