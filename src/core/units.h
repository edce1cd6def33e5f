#pragma once
// Numbers with units: formatting with SI prefixes and parsing of "10 ms",
// "1.5us", "3 V". Neither direction depends on the process locale: a decimal
// point is always ".", whatever the locale of the process or of a stream.
#include <functional>
#include <istream>
#include <string>
#include <string_view>

// The prefix table. Index 0..8 are p n u m (none) k M G T, index 9 is the
// upper bound (1e20, no letter), 10 means "no prefix, out of range".
inline constexpr int kPrefixCount = 10;
inline constexpr int kNoPrefixIndex = 10;
// Letters of index 0..8; index 4 is a blank (no prefix).
inline constexpr std::string_view kPrefixLetters = "pnum kMGT";
int PrefixExponent(int index);  // decimal exponent of index 0..9; 0 for others

// Largest index k in 0..8 with 10^exponent(k) <= |value|; 10 when |value|
// is below 1e-12 (zero included), not a number, or 1e20 and above.
int PrefixIndexOf(double value);

// log10(|value|) + 1 truncated toward zero. Not meant for 0.
int IntegerDigitsOf(double value);

// Formats value with unit.
//   mode 1: automatic SI prefix; mode 0: fixed with `digits` decimals;
//   mode 2: fixed with max(0, -digits) decimals, no prefix;
//   other modes: the prefix whose exponent is the largest at or below `mode`
//   (-9 forces nano). Modes of 20 and more use the 1e20 step without a letter.
// `digits` is the decimal exponent of the last digit that must be shown (-9
// for nanosecond resolution in seconds); at least 4 significant digits are
// always shown. `blank` puts one blank between the number and prefix+unit.
// An empty unit gives the number alone. Never fails.
//   FormatWithPrefix(1.5e-6, "s", 1, -9, true) == "1.5 us"
// A text stream's default floating-point form ("%g" with `precision`
// significant digits), never dependent on a locale.
std::string FormatGeneral(double v, int precision = 6);

std::string FormatWithPrefix(double value, std::string_view unit, int mode, int digits, bool blank);
// Whether the automatic text of a value in unit takes an SI prefix: a level
// in decibels ("dB", "dBm") never does ("100 mdBm" is no power), so mode 1
// writes it without one.
bool UnitTakesPrefix(std::string_view unit);
// A range as every message and window quotes it: its two ends, each already
// written in the field's unit, joined by " .. ", which nobody reads as a
// minus sign ("-30 dBm .. 25 dBm", "-360 .. 360").
std::string RangeText(std::string_view lower, std::string_view upper);
// FormatWithPrefix's automatic text (mode 1, a blank) when `reads` gives it
// back as exactly value; else the same prefix with the fewest digits that
// do; else the shortest text of value without a prefix. What the lab typed is
// written back with every digit it has, and no digit it has not.
//   FormatKeepingDigits(200.123456789e-9, "s", -10, reads) == "200.123456789 ns"
using SValueReader = std::function<bool(const std::string& text, double& value)>;
std::string FormatKeepingDigits(double value, std::string_view unit, int digits,
                                const SValueReader& reads);
// The same with the reader of one whole value in unit (a bare number in unit).
std::string FormatKeepingDigits(double value, std::string_view unit, int digits);
// The fewest digits that read back as v, no exponent where one is not needed
// ("8.9", "0.000001", "1e+20"): a number quoted back to the lab.
std::string ShortestNumberText(double v);
void FormatWithPrefix(std::string& out, double value, std::string_view unit, int mode, int digits,
                      bool blank);

// Reads "<number> [prefix]<unit>" from the stream's position. The number is
// read like a floating-point extraction (sign, digits, point, exponent) but
// always with "."; then the suffix: white space is skipped, letters are
// collected up to the end, a zero character, a digit or one of ",.+-" (those
// stay in the stream). Blanks inside the suffix are skipped ("5 m s" is 5 ms).
// `prefix` in: the prefix letter assumed when the text has no suffix (0: none
// allowed, a suffix is required); out: the prefix letter found, 0 for none.
// With an empty unit any suffix is an error.
// Throws SConvertError with exactly one of "Digits have to be first.",
// "Unit does not match.", "Prefix of the unit is wrong.".
long double ReadValueWithUnit(std::istream& in, std::string_view unit, char& prefix);
// The same, the default on any failure; the stream stays where reading stopped
// and its error state is cleared.
long double ReadValueWithUnitOr(std::istream& in, std::string_view unit, long double def);

// The same on a text, with no default prefix. Throws SConvertError.
long double ParseValueWithUnit(std::string_view text, std::string_view unit);
// The default instead of throwing.
long double ParseValueWithUnitOr(std::string_view text, std::string_view unit, long double def);
// With a default prefix (see ReadValueWithUnit). Throws SConvertError.
long double ParseValueWithUnitPrefix(std::string_view text, std::string_view unit, char& prefix);
// The whole text (blanks at either end aside) as one value: a bare number is
// in `unit` itself, a suffix must be `unit` with or without a prefix. False,
// and `out` untouched, for an empty text, anything left over, or a value that
// is not finite.
bool ParseWholeValueWithUnit(std::string_view text, std::string_view unit, double& out);
// The same, a bare number taking `prefix` (' ': none), with the reason a
// refused text gives, to follow the quoted text: "is empty", "has a probable
// decimal comma (...)" for a comma between digits ("2,5 dBm"), or "does not
// read as a value in <unit>" ("as a number" without a unit). Every window
// and file that reads one typed or stored value reads it here.
bool ReadWholeValue(std::string_view text, std::string_view unit, char prefix, double& out,
                    std::string* reason);
// A comma between two digits: where one value is read, a probable decimal comma.
bool HasDecimalComma(std::string_view text);
// Seconds, a number alone being seconds too; the default when the text does
// not read or the value is not finite.
double ParseSecondsOr(std::string_view text, double def);
