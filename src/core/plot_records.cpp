#include "core/plot_records.h"

#include "core/byte_order.h"
#include "core/data_block.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <istream>
#include <iterator>
#include <limits>
#include <new>
#include <ostream>
#include <vector>

// ---------------------------------------------------------------------------
// SFloatRect

void SFloatRect::Normalize() {
  if (XFrom > XTo) std::swap(XFrom, XTo);
  if (YFrom > YTo) std::swap(YFrom, YTo);
}

void SFloatRect::IncludeX(double v) {
  if (v < XFrom) XFrom = v;
  if (v > XTo) XTo = v;
}

void SFloatRect::IncludeY(double v) {
  if (v < YFrom) YFrom = v;
  if (v > YTo) YTo = v;
}

void SFloatRect::Union(const SFloatRect& other) {
  XFrom = std::min(XFrom, other.XFrom);
  XTo = std::max(XTo, other.XTo);
  YFrom = std::min(YFrom, other.YFrom);
  YTo = std::max(YTo, other.YTo);
}

// ---------------------------------------------------------------------------
// SPlotTraceWithAllocate

bool SPlotTraceWithAllocate::Grow(uint32_t n, bool keep) {
  if (Capacity < n) {
    std::unique_ptr<double[]> x(new (std::nothrow) double[n]);
    std::unique_ptr<double[]> y(new (std::nothrow) double[n]);
    if (!x || !y) {
      FreeBuffers();
      return false;
    }
    if (keep && Capacity > 0) {
      std::copy_n(xBuffer_.get(), Capacity, x.get());
      std::copy_n(yBuffer_.get(), Capacity, y.get());
    }
    xBuffer_ = std::move(x);
    yBuffer_ = std::move(y);
    X = xBuffer_.get();
    Y = yBuffer_.get();
    Capacity = n;
  }
  Count = n;
  return true;
}

bool SPlotTraceWithAllocate::Allocate(uint32_t n) { return Grow(n, false); }

bool SPlotTraceWithAllocate::Reallocate(uint32_t n) { return Grow(n, true); }

void SPlotTraceWithAllocate::FreeBuffers() {
  xBuffer_.reset();
  yBuffer_.reset();
  X = nullptr;
  Y = nullptr;
  Count = 0;
  Capacity = 0;
}

// ---------------------------------------------------------------------------
// Packed trace record

namespace {

void PutBytes(std::ostream& out, uint64_t v, int width) {
  char b[8];
  for (int i = 0; i < width; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out.write(b, width);
}

void PutU32(std::ostream& out, uint32_t v) { PutBytes(out, v, 4); }
void PutDouble(std::ostream& out, double v) { PutBytes(out, std::bit_cast<uint64_t>(v), 8); }

// Width in bytes of one stored y value.
int YWidth(int32_t flags) {
  if (flags & kPackY8) return 1;
  if (flags & kPackY16) return 2;
  if (flags & kPackYFloat) return 4;
  return 8;
}

// Where a value lies between the finite minimum and maximum, 0 to 1: an
// infinite one takes the nearer end, NaN the bottom (a code must be a number).
double UnitOfRange(double value, double minimum, double range) {
  const double unit = (value - minimum) / range;
  if (!(unit > 0)) return 0;
  return unit < 1 ? unit : 1;
}

bool IsPacked(int32_t flags) { return (flags & (kPackY8 | kPackY16 | kPackYFloat)) != 0; }

void PutText(std::ostream& out, const std::string& text) {
  const std::string length = std::to_string(text.size());
  out.write(length.data(), static_cast<std::streamsize>(length.size()));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

uint32_t PackedTraceStep(int32_t flags) {
  if (!(flags & kPackDecimate)) return 1;
  const uint32_t step = (static_cast<uint32_t>(flags) >> kPackStepShift) & kPackStepMask;
  return step == 0 ? 1 : step;
}

void WritePackedTrace(std::ostream& out, int32_t flags, const double* x, const double* y,
                      uint32_t count, const char header[kPackedHeaderSize],
                      const std::string* xText, const std::string* yText) {
  if (!x || !y) return;
  const uint32_t step = PackedTraceStep(flags);
  flags &= ~(kPackXText | kPackYText);
  if (xText) flags |= kPackXText;
  if (yText) flags |= kPackYText;
  out.write(header, kPackedHeaderSize);
  PutU32(out, 0);
  PutU32(out, static_cast<uint32_t>(flags));
  PutU32(out, count);

  if (IsPacked(flags)) {
    double minimum = std::numeric_limits<double>::max();
    double maximum = -std::numeric_limits<double>::max();
    for (uint64_t i = 0; i < count; i += step) {
      if (!std::isfinite(y[i])) continue;
      minimum = std::min(minimum, y[i]);
      maximum = std::max(maximum, y[i]);
    }
    const double range = std::max(maximum - minimum, 1e-50);
    PutDouble(out, minimum);
    PutDouble(out, maximum);
    for (uint64_t i = 0; i < count; i += step) {
      const double scaled = UnitOfRange(y[i], minimum, range);
      if (flags & kPackY8)
        PutBytes(out, static_cast<uint8_t>(std::trunc(scaled * 255)), 1);
      else if (flags & kPackY16)
        PutBytes(out, static_cast<uint16_t>(std::trunc(scaled * 65535)), 2);
      else
        PutBytes(out, std::bit_cast<uint32_t>(static_cast<float>(y[i])), 4);
    }
  } else {
    for (uint64_t i = 0; i < count; i += step) PutDouble(out, y[i]);
  }

  if (flags & kPackXLinear) {
    const double x0 = count > 0 ? x[0] : 0.0;
    PutDouble(out, x0);
    PutDouble(out, count > 1 ? x[1] - x[0] : 0.0);
  } else {
    for (uint64_t i = 0; i < count; i += step) PutDouble(out, x[i]);
  }
  if (xText) PutText(out, *xText);
  if (yText) PutText(out, *yText);
}

namespace {

// A read position in a received block: every read checks what is left.
struct SByteCursor {
  const unsigned char* At;
  const unsigned char* End;

  std::size_t Left() const { return static_cast<std::size_t>(End - At); }
  bool U32(uint32_t& v) {
    if (Left() < 4) return false;
    v = GetLE32(At);
    At += 4;
    return true;
  }
  bool Double(double& v) {
    if (Left() < 8) return false;
    v = GetLEDouble(At);
    At += 8;
    return true;
  }
  // Decimal length, then that many bytes. A text that begins with a digit
  // cannot be told from its length; the senders only send unit names.
  bool Text(std::string& text) {
    while (At < End && std::isspace(*At)) ++At;
    uint64_t length = 0;
    int digits = 0;
    while (At < End && std::isdigit(*At) && digits < 10) {
      length = length * 10 + static_cast<uint64_t>(*At++ - '0');
      ++digits;
    }
    if (digits == 0 || length > Left() || length > SDataBlock::kMaxPayloadLength) return false;
    text.assign(reinterpret_cast<const char*>(At), static_cast<std::size_t>(length));
    At += length;
    return true;
  }
};

void WidenCodes(const uint16_t* __restrict codes, uint32_t n, int32_t* __restrict wide) {
  for (uint32_t i = 0; i < n; ++i) wide[i] = codes[i];
}

void ScaleCodes(const int32_t* __restrict wide, uint32_t n, double minimum, double level,
                double* __restrict y) {
  for (uint32_t i = 0; i < n; ++i) y[i] = double(wide[i]) * level + minimum;
}

// 16-bit codes in chunks through two small buffers: the compiler vectorises
// the widening and the scaling only as separate plain loops.
void DecodeY16(const unsigned char* p, uint32_t n, double minimum, double level, double* y) {
  constexpr uint32_t kChunk = 512;
  uint16_t codes[kChunk];
  int32_t wide[kChunk];
  for (uint32_t at = 0; at < n; at += kChunk) {
    const uint32_t k = std::min(kChunk, n - at);
    std::memcpy(codes, p + 2 * std::size_t(at), 2 * std::size_t(k));
    if constexpr (kHostIsBigEndian)
      for (uint32_t i = 0; i < k; ++i) codes[i] = __builtin_bswap16(codes[i]);
    WidenCodes(codes, k, wide);
    ScaleCodes(wide, k, minimum, level, y + at);
  }
}

// n stored values (y codes, or doubles with no y flag) from p into y; the caller has checked that
// the bytes are there. A code is worth range / (codes - 1): one multiplication per point instead of
// a division. The arrays never overlap: telling the compiler so lets it convert in vectors.
void DecodeValues(const unsigned char* __restrict p, uint32_t n, int32_t flags, double minimum,
                  double range, double* __restrict y) {
  if (flags & kPackY8) {
    const double level = range / 255;
    for (uint32_t i = 0; i < n; ++i) y[i] = double(p[i]) * level + minimum;
  } else if (flags & kPackY16) {
    DecodeY16(p, n, minimum, range / 65535, y);
  } else if (flags & kPackYFloat) {
    for (uint32_t i = 0; i < n; ++i) y[i] = GetLEFloat(p + 4 * i);
  } else if constexpr (!kHostIsBigEndian) {
    if (n > 0) std::memcpy(y, p, std::size_t(n) * 8);
  } else {
    for (uint32_t i = 0; i < n; ++i) y[i] = GetLEDouble(p + 8 * i);
  }
}

}  // namespace

bool ReadPackedTrace(const char* data, std::size_t size, SPlotTraceWithAllocate& trace,
                     SCompressionParameters& info, bool append, std::size_t* used) {
  const auto* begin = reinterpret_cast<const unsigned char*>(data);
  SByteCursor in{begin, begin + (data ? size : 0)};
  const auto done = [&](bool ok) {
    if (used) *used = static_cast<std::size_t>(in.At - begin);
    return ok;
  };
  uint32_t reserved = 0, flagWord = 0, count = 0;
  if (!in.U32(reserved) || !in.U32(flagWord) || !in.U32(count)) return done(false);
  const auto flags = static_cast<int32_t>(flagWord);
  info.Flags = flags;
  info.Count = count;
  info.Step = PackedTraceStep(flags);
  info.Packed = IsPacked(flags);
  const uint32_t n = count / info.Step + (count % info.Step ? 1 : 0);

  // The counts come from a peer: they size nothing until the bytes are there.
  const uint64_t yBytes = uint64_t(n) * YWidth(flags);
  const uint64_t needed =
      (info.Packed ? 16u : 0u) + yBytes + ((flags & kPackXLinear) ? 16u : uint64_t(n) * 8u);
  const uint32_t old = append ? trace.Count : 0;
  if (needed > in.Left() || uint64_t(old) + n > std::numeric_limits<uint32_t>::max()) {
    trace.Count = 0;
    return done(false);
  }

  const bool ok = append ? trace.Reallocate(old + n) : trace.Allocate(n);
  if (!ok) return done(false);

  info.Minimum = 0;
  info.Maximum = 0;
  if (info.Packed) {
    in.Double(info.Minimum);
    in.Double(info.Maximum);
  }
  DecodeValues(in.At, n, flags, info.Minimum, info.Maximum - info.Minimum, trace.Y + old);
  in.At += yBytes;

  if (flags & kPackXLinear) {
    double x0 = 0, dx = 0;
    in.Double(x0);
    in.Double(dx);
    const double increment = dx * info.Step;
    // An appended record shifts the whole axis so that its newest point lies
    // one increment before x0.
    const double start = append ? x0 - double(old + n) * increment : x0;
    for (uint32_t i = 0; i < old + n; ++i) trace.X[i] = start + double(i) * increment;
  } else {
    DecodeValues(in.At, n, 0, 0, 0, trace.X + old);
    in.At += uint64_t(n) * 8u;
  }

  if ((flags & kPackXText) && !in.Text(info.XText)) return done(false);
  if ((flags & kPackYText) && !in.Text(info.YText)) return done(false);
  return done(true);
}

// The stream's remaining bytes go through the block reader; a seekable stream
// is left just after the record.
bool ReadPackedTrace(std::istream& in, SPlotTraceWithAllocate& trace, SCompressionParameters& info,
                     bool append) {
  if (!in.good()) {
    in.setstate(std::ios::failbit);
    return false;
  }
  const auto start = in.tellg();
  const std::string rest{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::size_t used = 0;
  const bool ok = ReadPackedTrace(rest.data(), rest.size(), trace, info, append, &used);
  if (start >= 0) {
    in.clear();
    in.seekg(start + static_cast<std::streamoff>(used));
  }
  if (!ok) in.setstate(std::ios::failbit);
  return ok;
}
