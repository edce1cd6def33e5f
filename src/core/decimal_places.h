#pragma once
// How many decimals a number's shortest plain text carries, so that a value
// computed from typed ones shows no more digits than they had.
#include <charconv>
#include <string_view>
#include <system_error>

// Decimals of the shortest plain text of v (0.1: 1, 2e-7: 7, 4.23456789: 8).
inline int DecimalPlaces(double v) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return 0;
  const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  const size_t point = text.find('.');
  return point == std::string_view::npos ? 0 : static_cast<int>(text.size() - point - 1);
}

// Significant digits of the shortest text that reads back as v (0.1: 1,
// 2.345678e6: 7, a computed 0.35003996439558094: 17). A number typed with up
// to 15 of them (DBL_DIG) reads back with those digits; more are a
// computation's or a conversion's.
inline int SignificantDigits(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (r.ec != std::errc()) return 0;
  int digits = 0;
  for (const char* c = buf; c != r.ptr && *c != 'e'; ++c) digits += *c >= '0' && *c <= '9';
  return digits;
}
