#include "core/serial_block.h"

#include "core/byte_order.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

void SetU32(std::string& bytes, uint32_t v) {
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
    int biased = e - 1 + 16383;
    if (biased >= 0x7FFF) {
      se |= 0x7FFF;
      sig = 0x8000000000000000ull;
    } else if (biased <= 0) {
      // Denormal: exponent field 0 means 2^-16382 with no integer bit.
      sig = static_cast<uint64_t>(std::ldexp(std::fabs(v), 16382 + 63));
    } else {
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
    v = (sig << 1) == 0 ? HUGE_VALL : std::nanl("");
  } else if (exp == 0) {
    v = std::ldexp(static_cast<long double>(sig), -16382 - 63);
  } else {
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

// ---------------------------------------------------------------------------
// Item lists

void STCPIPSerialBlock::PackItems(SSerialBlock& target, const SItemList& items) {
  std::size_t total = 0;
  for (const auto& it : items) total += 8 + it.Bytes.size();
  std::string out;
  out.resize(8 + total);
  char* p = out.data();
  PutLE32(p, static_cast<uint32_t>(target.Id));
  PutLE32(p + 4, static_cast<uint32_t>(total));
  p += 8;
  for (const auto& it : items) {
    PutLE32(p, static_cast<uint32_t>(it.Id));
    PutLE32(p + 4, static_cast<uint32_t>(it.Bytes.size()));
    p += 8;
    if (!it.Bytes.empty()) {
      std::memcpy(p, it.Bytes.data(), it.Bytes.size());
      p += it.Bytes.size();
    }
  }
  target.Bytes = std::move(out);
}

namespace {

// Walks a packed payload: f(id, bytes) for each complete item, in order.
// Stops at the first item that runs past the end.
template <typename F>
void WalkItems(std::string_view bytes, int32_t* holderId, F&& f) {
  const char* pos = bytes.data();
  const char* const end = pos + bytes.size();
  if (end - pos < 5) return;
  if (holderId) *holderId = static_cast<int32_t>(GetLE32(pos));
  pos += 4;
  if (end - pos < 5) return;
  pos += 4;  // total item length: not trusted, the items are walked instead
  while (pos < end) {
    if (end - pos < 5) return;
    const auto itemId = static_cast<int32_t>(GetLE32(pos));
    pos += 4;
    if (end - pos < 4) return;
    const uint32_t n = GetLE32(pos);
    pos += 4;
    if (static_cast<std::size_t>(end - pos) < n) return;
    f(itemId, std::string_view(pos, n));
    pos += n;
  }
}

}  // namespace

void STCPIPSerialBlock::UnpackItems(std::string_view bytes, SItemList& items, int32_t* id) {
  items.clear();
  std::size_t count = 0;
  WalkItems(bytes, nullptr, [&count](int32_t, std::string_view) { ++count; });
  items.reserve(count);
  WalkItems(bytes, id, [&items](int32_t itemId, std::string_view b) { items.emplace_back(itemId, std::string(b)); });
}

void STCPIPSerialBlock::UnpackItems(SSerialBlock& source, SItemList& items) {
  int32_t id = source.Id;
  UnpackItems(std::string_view(source.Bytes), items, &id);
  source.Id = id;
}

void STCPIPSerialBlock::UnpackItems(const SSerialBlock& source, SItemList& items, int32_t* id) {
  UnpackItems(std::string_view(source.Bytes), items, id);
}

// ---------------------------------------------------------------------------
// Vectors

void STCPIPSerialBlock::PackStrings(SSerialBlock& target, const std::vector<std::string>& v) {
  SItemList items;
  items.reserve(v.size() + 1);
  items.push_back(IntItem(-1, static_cast<int32_t>(v.size())));
  for (std::size_t k = 0; k < v.size(); ++k) items.emplace_back(static_cast<int32_t>(k), v[k]);
  PackItems(target, items);
}

namespace {

// Packs count and elements straight into the target's bytes (no item list
// in between): fixed-size elements make the layout known in advance.
template <typename T, std::size_t W, typename Put>
void PackFixed(SSerialBlock& target, const std::vector<T>& v, Put put) {
  const std::size_t total = 12 + v.size() * (8 + W);
  std::string out;
  out.resize(8 + total);
  char* p = out.data();
  PutLE32(p, static_cast<uint32_t>(target.Id));
  PutLE32(p + 4, static_cast<uint32_t>(total));
  PutLE32(p + 8, static_cast<uint32_t>(-1));
  PutLE32(p + 12, 4);
  PutLE32(p + 16, static_cast<uint32_t>(v.size()));
  p += 20;
  for (std::size_t k = 0; k < v.size(); ++k) {
    PutLE32(p, static_cast<uint32_t>(k));
    PutLE32(p + 4, W);
    put(p + 8, v[k]);
    p += 8 + W;
  }
  target.Bytes = std::move(out);
}

// Number of element items (id >= 0): the most a count item may ask for.
std::size_t ElementsPresent(std::string_view bytes) {
  std::size_t n = 0;
  WalkItems(bytes, nullptr, [&n](int32_t id, std::string_view) { n += id >= 0 ? 1 : 0; });
  return n;
}

bool ReadI32(std::string_view b, int32_t& v) {
  if (b.size() < 4) return false;
  v = static_cast<int32_t>(GetLE32(b.data()));
  return true;
}

bool ReadF64(std::string_view b, double& v) {
  if (b.size() < 8) return false;
  v = std::bit_cast<double>(GetLE64(b.data()));
  return true;
}

// Shared walk of the vector readers. Elements are read straight from the
// payload; a count is cut to the elements actually carried, and an element
// id beyond them never grows the vector.
template <typename T, typename Get>
bool UnpackVector(std::string_view bytes, std::vector<T>& v, bool allowResize, Get get) {
  bool counted = false;
  bool ok = true;
  std::size_t present = SIZE_MAX;  // computed on first need
  auto elements = [&] {
    if (present == SIZE_MAX) present = ElementsPresent(bytes);
    return present;
  };
  WalkItems(bytes, nullptr, [&](int32_t id, std::string_view b) {
    if (!ok) return;
    if (id == -1) {
      int32_t count;
      if (allowResize && ReadI32(b, count)) {
        v.resize(count <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(count), elements()));
        counted = true;
      }
      return;
    }
    if (id < 0) return;
    const auto k = static_cast<std::size_t>(id);
    if (k >= v.size()) {
      if (counted || !allowResize) return;
      if (k >= v.size() + elements()) return;
      v.resize(k + 1);
    }
    if (!get(b, v[k])) ok = false;
  });
  return ok;
}

}  // namespace

void STCPIPSerialBlock::PackDoubles(SSerialBlock& target, const std::vector<double>& v) {
  PackFixed<double, 8>(target, v, [](char* p, double d) { PutLE64(p, std::bit_cast<uint64_t>(d)); });
}

void STCPIPSerialBlock::PackInts(SSerialBlock& target, const std::vector<int32_t>& v) {
  PackFixed<int32_t, 4>(target, v, [](char* p, int32_t i) { PutLE32(p, static_cast<uint32_t>(i)); });
}

bool STCPIPSerialBlock::UnpackStrings(const SSerialBlock& source, std::vector<std::string>& v) {
  UnpackVector(source.Bytes, v, true, [](std::string_view b, std::string& out) {
    out.assign(b.data(), b.size());
    return true;
  });
  return true;
}

bool STCPIPSerialBlock::UnpackDoubles(const SSerialBlock& source, std::vector<double>& v, bool allowResize) {
  if (!allowResize && v.empty()) return true;
  return UnpackVector(source.Bytes, v, allowResize, ReadF64);
}

bool STCPIPSerialBlock::UnpackInts(const SSerialBlock& source, std::vector<int32_t>& v, bool allowResize) {
  if (!allowResize && v.empty()) return true;
  return UnpackVector(source.Bytes, v, allowResize, ReadI32);
}
