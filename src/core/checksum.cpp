#include "core/checksum.h"

#include <array>

namespace {

// Eight tables: eight bytes a step.
using STables = std::array<std::array<uint32_t, 256>, 8>;

STables MakeTables() {
  STables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i)
    for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFFu];
  return t;
}

const STables& Tables() {
  static const STables tables = MakeTables();
  return tables;
}

}  // namespace

uint32_t Crc32(uint32_t crc, const void* data, std::size_t size) {
  const STables& t = Tables();
  const auto* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  for (; size >= 8; size -= 8, p += 8) {
    const uint32_t lo =
        crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    crc = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; size > 0; --size, ++p) crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFFu];
  return ~crc;
}

SCrc32Buffer::int_type SCrc32Buffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize SCrc32Buffer::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  const std::streamsize passed = next_ ? next_->sputn(s, n) : n;
  if (passed > 0) {
    crc_ = Crc32(crc_, s, static_cast<std::size_t>(passed));
    size_ += static_cast<uint64_t>(passed);
  }
  return passed;
}
