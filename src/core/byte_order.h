#pragma once
// Little-endian values in byte buffers: the byte order of every file and of
// the link, whatever the host's. The byte loops compile to plain loads and
// stores on a little-endian host.
#include <bit>
#include <cstdint>
#include <string>

inline void PutLE32(void* at, uint32_t v) {
  auto* p = static_cast<unsigned char*>(at);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void PutLE64(void* at, uint64_t v) {
  auto* p = static_cast<unsigned char*>(at);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline uint32_t GetLE32(const void* at) {
  const auto* p = static_cast<const unsigned char*>(at);
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{p[i]} << (8 * i);
  return v;
}

inline uint64_t GetLE64(const void* at) {
  const auto* p = static_cast<const unsigned char*>(at);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

inline void PutLEFloat(void* at, float v) { PutLE32(at, std::bit_cast<uint32_t>(v)); }
inline void PutLEDouble(void* at, double v) { PutLE64(at, std::bit_cast<uint64_t>(v)); }
inline float GetLEFloat(const void* at) { return std::bit_cast<float>(GetLE32(at)); }
inline double GetLEDouble(const void* at) { return std::bit_cast<double>(GetLE64(at)); }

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
