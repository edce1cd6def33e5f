/*
 * Converts fixed-width integers and floating-point values to and from little-endian bytes. The
 * integer functions do the work, swapping only on a big-endian host; the float and double forms
 * pass their bit patterns through them, and the Append forms fill a small local buffer first. No
 * length is checked, so the caller must provide the full width at the address.
 */
#pragma once
// Little-endian values in byte buffers: the byte order of every file and of
// the link, whatever the host's. Unaligned buffers are fine (memcpy).
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

inline constexpr bool kHostIsBigEndian = std::endian::native == std::endian::big;

inline void PutLE32(void* at, uint32_t v) {
  // Whatever the host, 0x01020304 is stored as the bytes 04 03 02 01.
  if constexpr (kHostIsBigEndian) v = __builtin_bswap32(v);
  std::memcpy(at, &v, 4);
}

inline void PutLE64(void* at, uint64_t v) {
  if constexpr (kHostIsBigEndian) v = __builtin_bswap64(v);
  std::memcpy(at, &v, 8);
}

inline uint16_t GetLE16(const void* at) {
  uint16_t v;
  std::memcpy(&v, at, 2);
  if constexpr (kHostIsBigEndian) v = __builtin_bswap16(v);
  return v;
}

inline uint32_t GetLE32(const void* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  if constexpr (kHostIsBigEndian) v = __builtin_bswap32(v);
  return v;
}

inline uint64_t GetLE64(const void* at) {
  uint64_t v;
  std::memcpy(&v, at, 8);
  if constexpr (kHostIsBigEndian) v = __builtin_bswap64(v);
  return v;
}

inline void PutLEFloat(void* at, float v) { PutLE32(at, std::bit_cast<uint32_t>(v)); }
inline void PutLEDouble(void* at, double v) { PutLE64(at, std::bit_cast<uint64_t>(v)); }
inline float GetLEFloat(const void* at) { return std::bit_cast<float>(GetLE32(at)); }
inline double GetLEDouble(const void* at) { return std::bit_cast<double>(GetLE64(at)); }

// Appends exactly four bytes, zero bytes included, because the length is given explicitly.
inline void AppendLE32(std::string& out, uint32_t v) {
  char b[4];
  PutLE32(b, v);
  out.append(b, 4);
}

inline void AppendLE64(std::string& out, uint64_t v) {
  char b[8];
  PutLE64(b, v);
  out.append(b, 8);
}
