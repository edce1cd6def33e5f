#include "core/plot_records.h"

#include "core/data_block.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <istream>
#include <limits>
#include <new>
#include <optional>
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

bool GetBytes(std::istream& in, uint64_t& v, int width) {
  unsigned char b[8];
  if (!in.read(reinterpret_cast<char*>(b), width)) return false;
  v = 0;
  for (int i = 0; i < width; ++i) v |= uint64_t(b[i]) << (8 * i);
  return true;
}

bool GetU32(std::istream& in, uint32_t& v) {
  uint64_t w;
  if (!GetBytes(in, w, 4)) return false;
  v = static_cast<uint32_t>(w);
  return true;
}

bool GetDouble(std::istream& in, double& v) {
  uint64_t w;
  if (!GetBytes(in, w, 8)) return false;
  v = std::bit_cast<double>(w);
  return true;
}

// Bytes left in the stream, when it can tell.
std::optional<uint64_t> Remaining(std::istream& in) {
  const auto pos = in.tellg();
  if (pos < 0) return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  in.seekg(pos);
  if (end < pos) return std::nullopt;
  return static_cast<uint64_t>(end - pos);
}

// Width in bytes of one stored y value.
int YWidth(int32_t flags) {
  if (flags & kPackY8) return 1;
  if (flags & kPackY16) return 2;
  if (flags & kPackYFloat) return 4;
  return 8;
}

bool IsPacked(int32_t flags) { return (flags & (kPackY8 | kPackY16 | kPackYFloat)) != 0; }

void PutText(std::ostream& out, const std::string& text) {
  const std::string length = std::to_string(text.size());
  out.write(length.data(), static_cast<std::streamsize>(length.size()));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Decimal length, then that many bytes. A text that begins with a digit cannot
// be told from its length; the senders only send unit names.
bool GetText(std::istream& in, std::string& text) {
  while (in && std::isspace(in.peek())) in.get();
  uint64_t length = 0;
  int digits = 0;
  while (in && std::isdigit(in.peek()) && digits < 10) {
    length = length * 10 + static_cast<uint64_t>(in.get() - '0');
    ++digits;
  }
  if (digits == 0) return false;
  const auto left = Remaining(in);
  if (left && length > *left) return false;
  if (length > SDataBlock::kMaxPayloadLength) return false;
  if (length == 0) {
    text.clear();
    return true;
  }
  std::string bytes(length, '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(length))) return false;
  text = std::move(bytes);
  return true;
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
      minimum = std::min(minimum, y[i]);
      maximum = std::max(maximum, y[i]);
    }
    const double range = std::max(maximum - minimum, 1e-50);
    PutDouble(out, minimum);
    PutDouble(out, maximum);
    for (uint64_t i = 0; i < count; i += step) {
      const double scaled = (y[i] - minimum) / range;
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

bool ReadPackedTrace(std::istream& in, SPlotTraceWithAllocate& trace, SCompressionParameters& info,
                     bool append) {
  uint32_t reserved = 0, flagWord = 0, count = 0;
  if (!GetU32(in, reserved) || !GetU32(in, flagWord) || !GetU32(in, count)) return false;
  const auto flags = static_cast<int32_t>(flagWord);
  info.Flags = flags;
  info.Count = count;
  info.Step = PackedTraceStep(flags);
  info.Packed = IsPacked(flags);
  const uint32_t n = count / info.Step + (count % info.Step ? 1 : 0);

  // The counts come from a peer: they size nothing until the bytes are there.
  const uint64_t needed = (info.Packed ? 16u : 0u) + uint64_t(n) * YWidth(flags) +
                          ((flags & kPackXLinear) ? 16u : uint64_t(n) * 8u);
  const auto left = Remaining(in);
  const uint32_t old = append ? trace.Count : 0;
  if ((left ? needed > *left : needed > SDataBlock::kMaxPayloadLength) ||
      uint64_t(old) + n > std::numeric_limits<uint32_t>::max()) {
    trace.Count = 0;
    return false;
  }

  const bool ok = append ? trace.Reallocate(old + n) : trace.Allocate(n);
  if (!ok) return false;

  info.Minimum = 0;
  info.Maximum = 0;
  if (info.Packed) {
    GetDouble(in, info.Minimum);
    GetDouble(in, info.Maximum);
    const double range = info.Maximum - info.Minimum;
    const int width = YWidth(flags);
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t code = 0;
      if (!GetBytes(in, code, width)) break;
      double& y = trace.Y[old + i];
      if (flags & kPackY8)
        y = double(code) * range / 255 + info.Minimum;
      else if (flags & kPackY16)
        y = double(code) * range / 65535 + info.Minimum;
      else
        y = std::bit_cast<float>(static_cast<uint32_t>(code));
    }
  } else {
    for (uint32_t i = 0; i < n; ++i)
      if (!GetDouble(in, trace.Y[old + i])) break;
  }

  if (flags & kPackXLinear) {
    double x0 = 0, dx = 0;
    GetDouble(in, x0);
    GetDouble(in, dx);
    const double increment = dx * info.Step;
    // An appended record shifts the whole axis so that its newest point lies
    // one increment before x0.
    const double start = append ? x0 - double(old + n) * increment : x0;
    for (uint32_t i = 0; i < old + n; ++i) trace.X[i] = start + double(i) * increment;
  } else {
    for (uint32_t i = 0; i < n; ++i)
      if (!GetDouble(in, trace.X[old + i])) break;
  }

  if ((flags & kPackXText) && !GetText(in, info.XText)) return false;
  if ((flags & kPackYText) && !GetText(in, info.YText)) return false;
  return true;
}
