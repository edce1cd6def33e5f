/*
 * Stores numbers and text as the byte payload of a block and reads them back, in a layout that
 * doesn't follow the host's byte order. Setters replace the whole payload, while getters only
 * check for a minimum length and decode from its start. No type tag is written here, so the reader
 * must pick the getter that matches the setter. The free functions at the end build a block from
 * an id and one value.
 */
#include "core/serial_block.h"

#include "core/byte_order.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

void SetU32(std::string& bytes, uint32_t v) {
  // Resizing also cuts a longer earlier payload, so no old bytes trail the new value.
  bytes.resize(4);
  PutLE32(bytes.data(), v);
}

}  // namespace

// ---------------------------------------------------------------------------
// Typed values

void SSerialBlock::SetInt(int32_t v) { SetU32(Bytes, static_cast<uint32_t>(v)); }
void SSerialBlock::SetUInt(uint32_t v) { SetU32(Bytes, v); }
void SSerialBlock::SetLong(int32_t v) { SetU32(Bytes, static_cast<uint32_t>(v)); }
void SSerialBlock::SetULong(uint32_t v) { SetU32(Bytes, v); }

void SSerialBlock::SetDouble(double v) {
  Bytes.resize(8);
  PutLE64(Bytes.data(), std::bit_cast<uint64_t>(v));
}

void SSerialBlock::SetLongDouble(long double v) {
  unsigned char b[10];
  EncodeLongDouble(v, b);
  Bytes.assign(reinterpret_cast<const char*>(b), 10);
}

bool SSerialBlock::GetInt(int32_t& v) const {
  // A short payload returns false and leaves v untouched; bytes past the fourth are ignored.
  if (Bytes.size() < 4) return false;
  v = static_cast<int32_t>(GetLE32(Bytes.data()));
  return true;
}

bool SSerialBlock::GetUInt(uint32_t& v) const {
  if (Bytes.size() < 4) return false;
  v = GetLE32(Bytes.data());
  return true;
}

bool SSerialBlock::GetLong(int32_t& v) const { return GetInt(v); }
bool SSerialBlock::GetULong(uint32_t& v) const { return GetUInt(v); }

bool SSerialBlock::GetDouble(double& v) const {
  if (Bytes.size() < 8) return false;
  v = std::bit_cast<double>(GetLE64(Bytes.data()));
  return true;
}

bool SSerialBlock::GetLongDouble(long double& v) const {
  if (Bytes.size() < 10) return false;
  v = DecodeLongDouble(reinterpret_cast<const unsigned char*>(Bytes.data()));
  return true;
}

// x87 extended: 64-bit significand with explicit integer bit (bytes 0-7),
// then 15-bit biased exponent and the sign (bytes 8-9). Built from the value
// itself so that the result does not depend on the host's long double.
void EncodeLongDouble(long double v, unsigned char out[10]) {
  uint64_t sig = 0;
  uint16_t se = 0;
  // The sign is taken from the sign bit, not a comparison, so negative zero keeps it.
  if (std::signbit(v)) se = 0x8000;
  if (std::isnan(v)) {
    se |= 0x7FFF;
    sig = 0xC000000000000000ull;
  } else if (std::isinf(v)) {
    se |= 0x7FFF;
    sig = 0x8000000000000000ull;
  } else if (v != 0) {
    int e = 0;
    long double m = std::frexp(std::fabs(v), &e);  // |v| = m * 2^e, m in [0.5, 1)
    // frexp's m is below 1, while the format counts from 1, hence e - 1. For 1.0, m is 0.5 and e
    // is 1, giving biased 16383 and sig 2^63.
    int biased = e - 1 + 16383;
    if (biased >= 0x7FFF) {
      se |= 0x7FFF;
      sig = 0x8000000000000000ull;
    } else if (biased <= 0) {
      // Denormal: exponent field 0 means 2^-16382 with no integer bit.
      sig = static_cast<uint64_t>(std::ldexp(std::fabs(v), 16382 + 63));
    } else {
      // m is below 1, so the product fits 64 bits, and at least 0.5, so the top bit is set.
      sig = static_cast<uint64_t>(std::ldexp(m, 64));
      se |= static_cast<uint16_t>(biased);
    }
  }
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(sig >> (8 * i));
  out[8] = static_cast<unsigned char>(se & 0xFF);
  out[9] = static_cast<unsigned char>(se >> 8);
}

long double DecodeLongDouble(const unsigned char in[10]) {
  uint64_t sig = 0;
  for (int i = 0; i < 8; ++i) sig |= uint64_t(in[i]) << (8 * i);
  const unsigned se = unsigned(in[8]) | (unsigned(in[9]) << 8);
  const bool neg = (se & 0x8000) != 0;
  const int exp = static_cast<int>(se & 0x7FFF);
  long double v;
  if (exp == 0x7FFF) {
    // The shift drops the integer bit, so only the fraction tells infinity from NaN.
    v = (sig << 1) == 0 ? HUGE_VALL : std::nanl("");
  } else if (exp == 0) {
    v = std::ldexp(static_cast<long double>(sig), -16382 - 63);
  } else {
    // The extra 63 undoes reading the significand as an integer: 2^63 with exp 16383 gives 1.0.
    v = std::ldexp(static_cast<long double>(sig), exp - 16383 - 63);
  }
  return neg ? -v : v;
}

SSerialBlock IntItem(int32_t id, int32_t v) {
  SSerialBlock b(id);
  b.SetInt(v);
  return b;
}

SSerialBlock UIntItem(int32_t id, uint32_t v) {
  SSerialBlock b(id);
  b.SetUInt(v);
  return b;
}

SSerialBlock DoubleItem(int32_t id, double v) {
  SSerialBlock b(id);
  b.SetDouble(v);
  return b;
}

SSerialBlock LongDoubleItem(int32_t id, long double v) {
  SSerialBlock b(id);
  b.SetLongDouble(v);
  return b;
}

SSerialBlock TextItem(int32_t id, std::string_view text) { return SSerialBlock(id, std::string(text)); }
