/*
 * Writes and parses the length header in front of binary data. The two functions share no state,
 * and the reader accepts each header the writer makes.
 */
#include "framework/ieee488_block.h"

#include <charconv>

#include "core/error.h"

namespace {
constexpr std::size_t kMaxDigits = 9;
}  // namespace

std::string DefiniteBlockHeader(std::size_t length) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
  const auto count = static_cast<std::size_t>(end - digits);
  if (ec != std::errc() || count > kMaxDigits)
    throw SError("A definite-length block can not hold " + std::to_string(length) + " bytes.");
  std::string header = "#";
  header += static_cast<char>('0' + count);
  header.append(digits, count);
  return header;
}

bool ReadDefiniteBlock(std::string_view bytes, SDefiniteBlock& block) {
  if (bytes.size() < 2 || bytes[0] != '#') return false;
  const char count = bytes[1];
  if (count < '1' || count > '9') return false;
  const auto digits = static_cast<std::size_t>(count - '0');
  if (bytes.size() < 2 + digits) return false;
  std::size_t length = 0;
  for (char c : bytes.substr(2, digits)) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  const std::size_t offset = 2 + digits;
  // Subtracting avoids an overflow, and offset is at most bytes.size() here. Bytes after the block
  // are allowed: "#214" with 20 bytes behind it gives Offset 4 and Length 14.
  if (length > bytes.size() - offset) return false;
  block.Offset = offset;
  block.Length = length;
  return true;
}
