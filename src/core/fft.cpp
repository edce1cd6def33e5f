#include "core/fft.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

bool IsPowerOfTwo(unsigned n) { return n >= 2 && (n & (n - 1)) == 0; }

int Log2OfPowerOfTwo(unsigned n) { return n < 2 ? 0 : std::countr_zero(n); }

int ReverseBits(int index, int bitCount) {
  unsigned v = static_cast<unsigned>(index);
  unsigned r = 0;
  for (int i = 0; i < bitCount; ++i) {
    r = (r << 1) | (v & 1u);
    v >>= 1;
  }
  return static_cast<int>(r);
}

unsigned FloorPowerOfTwo(unsigned n) { return n == 0 ? 0 : std::bit_floor(n); }

namespace {

constexpr std::array<uint8_t, 256> kReversedBytes = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = 0;
    for (unsigned b = 0; b < 8; ++b)
      if (i & (1u << b)) r |= 0x80u >> b;
    t[i] = static_cast<uint8_t>(r);
  }
  return t;
}();

inline unsigned Reverse32(unsigned v) {
  return (unsigned(kReversedBytes[v & 0xFF]) << 24) | (unsigned(kReversedBytes[(v >> 8) & 0xFF]) << 16) |
         (unsigned(kReversedBytes[(v >> 16) & 0xFF]) << 8) | unsigned(kReversedBytes[v >> 24]);
}

// Bit-reversed gather (sequential writes). With t = hi * 256 + lo the
// reversed index is rev8(lo) << (bits - 8) | rev(hi): one table look-up per
// element and no data-dependent branches.
void BitReversedCopy(const double* __restrict reIn, const double* __restrict imIn, double* __restrict reOut,
                     double* __restrict imOut, unsigned n) {
  const int bits = Log2OfPowerOfTwo(n);
  if (bits <= 8) {
    const int shift = 32 - bits;
    for (unsigned t = 0; t < n; ++t) {
      const unsigned k = Reverse32(t) >> shift;
      reOut[t] = reIn[k];
      imOut[t] = imIn ? imIn[k] : 0.0;
    }
    return;
  }
  const int loShift = bits - 8;
  const int hiShift = 32 - loShift;
  for (unsigned hi = 0; hi < (n >> 8); ++hi) {
    const unsigned base = Reverse32(hi) >> hiShift;
    double* __restrict ro = reOut + (hi << 8);
    double* __restrict io = imOut + (hi << 8);
    if (imIn) {
      for (unsigned lo = 0; lo < 256; ++lo) {
        const unsigned k = (unsigned(kReversedBytes[lo]) << loShift) | base;
        ro[lo] = reIn[k];
        io[lo] = imIn[k];
      }
    } else {
      for (unsigned lo = 0; lo < 256; ++lo) ro[lo] = reIn[(unsigned(kReversedBytes[lo]) << loShift) | base];
      for (unsigned lo = 0; lo < 256; ++lo) io[lo] = 0.0;
    }
  }
}

// Twiddle factors exp(-2 pi i j / b), j < b/2, for every block size b = 2, 4,
// ... up to the table's size, stage after stage (stage b starts at b/2 - 1).
// Each factor is computed directly: a recurrence drifts by ~1e-8 at 65536
// points. The table only grows; tables once published stay alive so that a
// concurrent transform never sees one vanish.
struct Twiddles {
  unsigned size = 0;  // largest block size covered
  std::vector<double> re, im;
};

std::atomic<const Twiddles*> gTwiddles{nullptr};
std::mutex gTwiddleMutex;
std::vector<std::unique_ptr<Twiddles>> gTwiddleStore;

const Twiddles* TwiddlesFor(unsigned n) {
  const Twiddles* t = gTwiddles.load(std::memory_order_acquire);
  if (t && t->size >= n) return t;
  std::lock_guard lock(gTwiddleMutex);
  t = gTwiddles.load(std::memory_order_acquire);
  if (t && t->size >= n) return t;
  auto table = std::make_unique<Twiddles>();
  table->size = n;
  table->re.resize(n);
  table->im.resize(n);
  for (unsigned b = 2; b <= n; b <<= 1) {
    const unsigned h = b / 2;
    double* re = table->re.data() + (h - 1);
    double* im = table->im.data() + (h - 1);
    for (unsigned j = 0; j < h; ++j) {
      const double a = -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(b);
      re[j] = std::cos(a);
      im[j] = std::sin(a);
    }
  }
  t = table.get();
  gTwiddleStore.push_back(std::move(table));
  gTwiddles.store(t, std::memory_order_release);
  return t;
}

// Bit-reversal permutations over log2(n) - 2 bits, one per size; cached like
// the twiddles and never freed while a transform may read them.
constexpr std::size_t kMaxBits = 32;
constexpr std::size_t kMaxTabledReversal = 1024;
std::array<std::atomic<const std::vector<uint32_t>*>, kMaxBits> gReversals{};
std::vector<std::unique_ptr<std::vector<uint32_t>>> gReversalStore;

const uint32_t* ReversalFor(std::size_t q) {
  const auto bits = static_cast<std::size_t>(std::countr_zero(q));
  const std::vector<uint32_t>* p = gReversals[bits].load(std::memory_order_acquire);
  if (p) return p->data();
  std::lock_guard lock(gTwiddleMutex);
  p = gReversals[bits].load(std::memory_order_acquire);
  if (p) return p->data();
  auto table = std::make_unique<std::vector<uint32_t>>(q);
  const auto shift = static_cast<int>(32 - bits);
  for (std::size_t m = 0; m < q; ++m)
    (*table)[m] = bits == 0 ? 0 : Reverse32(static_cast<unsigned>(m)) >> shift;
  p = table.get();
  gReversalStore.push_back(std::move(table));
  gReversals[bits].store(p, std::memory_order_release);
  return p->data();
}

#define FFT_INLINE inline __attribute__((always_inline))
#define FFT_INLINE_LAMBDA __attribute__((always_inline))

// The butterflies' arithmetic on one value or on a vector of them, with
// twiddle w (conjugated for the inverse transform).
template <bool Inverse, typename T>
FFT_INLINE void Radix2(T& r0, T& i0, T& r1, T& i1, T wr, T wi) {
  if (Inverse) wi = -wi;
  const T tr = wr * r1 - wi * i1;
  const T ti = wr * i1 + wi * r1;
  r1 = r0 - tr;
  i1 = i0 - ti;
  r0 += tr;
  i0 += ti;
}

// Two stages: (0,1) and (2,3) with twiddle a, then (0,2) with b and (1,3)
// with b times -i (forward) or +i.
template <bool Inverse, typename T>
FFT_INLINE void Radix4(T& r0, T& i0, T& r1, T& i1, T& r2, T& i2, T& r3, T& i3, T ar, T ai, T br,
                       T bi) {
  if (Inverse) {
    ai = -ai;
    bi = -bi;
  }
  const T t1r = ar * r1 - ai * i1, t1i = ar * i1 + ai * r1;
  const T t3r = ar * r3 - ai * i3, t3i = ar * i3 + ai * r3;
  const T a0r = r0 + t1r, a0i = i0 + t1i;
  const T a1r = r0 - t1r, a1i = i0 - t1i;
  const T a2r = r2 + t3r, a2i = i2 + t3i;
  const T a3r = r2 - t3r, a3i = i2 - t3i;
  const T u2r = br * a2r - bi * a2i, u2i = br * a2i + bi * a2r;
  const T p3r = br * a3r - bi * a3i, p3i = br * a3i + bi * a3r;
  const T u3r = Inverse ? -p3i : p3i;
  const T u3i = Inverse ? p3r : -p3r;
  r0 = a0r + u2r;
  i0 = a0i + u2i;
  r2 = a0r - u2r;
  i2 = a0i - u2i;
  r1 = a1r + u3r;
  i1 = a1i + u3i;
  r3 = a1r - u3r;
  i3 = a1i - u3i;
}

// One block of a single stage: h butterflies with twiddles w.
template <bool Inverse>
FFT_INLINE void Butterflies(double* __restrict r0, double* __restrict i0, double* __restrict r1,
                            double* __restrict i1, const double* __restrict wr, const double* __restrict wi,
                            std::size_t h) {
  for (std::size_t j = 0; j < h; ++j) Radix2<Inverse>(r0[j], i0[j], r1[j], i1[j], wr[j], wi[j]);
}

// One block of two stages in one pass (half sizes q and 2q): fewer passes
// over memory for the same butterflies and the same twiddles.
template <bool Inverse>
FFT_INLINE void DoubleButterflies(double* __restrict r0, double* __restrict i0, double* __restrict r1,
                                  double* __restrict i1, double* __restrict r2, double* __restrict i2,
                                  double* __restrict r3, double* __restrict i3, const double* __restrict ar,
                                  const double* __restrict ai, const double* __restrict br,
                                  const double* __restrict bi, std::size_t q) {
  for (std::size_t j = 0; j < q; ++j)
    Radix4<Inverse>(r0[j], i0[j], r1[j], i1[j], r2[j], i2[j], r3[j], i3[j], ar[j], ai[j], br[j],
                    bi[j]);
}

// Block sizes 2 and 4 together: twiddles 1 and -i (forward) or +i (inverse).
template <bool Inverse>
FFT_INLINE void FirstStages(double* __restrict re, double* __restrict im, std::size_t n) {
  if (n == 2) {
    const double r = re[1], i = im[1];
    re[1] = re[0] - r;
    im[1] = im[0] - i;
    re[0] += r;
    im[0] += i;
    return;
  }
  for (std::size_t s = 0; s < n; s += 4) {
    const double a0r = re[s] + re[s + 1], a0i = im[s] + im[s + 1];
    const double a1r = re[s] - re[s + 1], a1i = im[s] - im[s + 1];
    const double b0r = re[s + 2] + re[s + 3], b0i = im[s + 2] + im[s + 3];
    const double b1r = re[s + 2] - re[s + 3], b1i = im[s + 2] - im[s + 3];
    const double tr = Inverse ? -b1i : b1i;
    const double ti = Inverse ? b1r : -b1r;
    re[s] = a0r + b0r;
    im[s] = a0i + b0i;
    re[s + 2] = a0r - b0r;
    im[s + 2] = a0i - b0i;
    re[s + 1] = a1r + tr;
    im[s + 1] = a1i + ti;
    re[s + 3] = a1r - tr;
    im[s + 3] = a1i - ti;
  }
}

// The vectors never cross a call (everything below is inlined into the
// cloned transform), so the ABI note for builds without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double V4 __attribute__((vector_size(32)));
typedef double V4u __attribute__((vector_size(32), aligned(8)));

FFT_INLINE V4 Load4(const double* p) { return *reinterpret_cast<const V4u*>(p); }
FFT_INLINE void Store4(double* p, V4 v) { *reinterpret_cast<V4u*>(p) = v; }

// The bit-reversed copy and block sizes 2 and 4 in one pass (n >= 16), and
// from 128 points on also the next stage (odd log2 n) or the next two. Output
// 4m + j takes input rev(m) + {0, n/2, n/4, 3n/4}[j], rev over log2(n) - 2
// bits. The inputs of m = rev2(t) * q/4 + r, t = 0..3, lie next to each other
// at K + t with K = 4c, c = rev(r), so they are read a vector at a time and
// the results transposed into rows of four outputs at 4r + {0, 2q, q, 3q}[t].
// P consecutive r = R + k are the P quarters of a block of the next
// stage(s), whose butterflies then run on whole rows. The inputs sit at
// strides of q (a multiple of the cache's set period for large n), so every
// cache line is read or written whole at once: c + j c4/P (r = R + rev(j))
// and the same plus one (r + c4/2) read the line at 4(c + j c4/P); the
// outputs fill the lines from 4R and 4(R + c4/2).
template <bool Inverse, bool HasImag>
FFT_INLINE std::size_t FirstStagesFromV(const double* __restrict reIn,
                                        const double* __restrict imIn, double* __restrict re,
                                        double* __restrict im, std::size_t n, const double* twr,
                                        const double* twi) {
  const std::size_t q = n / 4;
  const std::size_t c4 = q / 4;
  const uint32_t* __restrict rev = c4 <= kMaxTabledReversal ? ReversalFor(c4) : nullptr;
  const int shift = 32 - (std::countr_zero(n) - 4);
  struct Rows {
    V4 r[4], i[4];
  };
  // Rows of the outputs of the inputs at K (lane t of row o: output o of m_t).
  auto rows = [&](std::size_t K) FFT_INLINE_LAMBDA {
    const V4 x0r = Load4(reIn + K), x1r = Load4(reIn + K + 2 * q), x2r = Load4(reIn + K + q),
             x3r = Load4(reIn + K + 3 * q);
    V4 x0i{}, x1i{}, x2i{}, x3i{};
    if (HasImag) {
      x0i = Load4(imIn + K);
      x1i = Load4(imIn + K + 2 * q);
      x2i = Load4(imIn + K + q);
      x3i = Load4(imIn + K + 3 * q);
    }
    const V4 a0r = x0r + x1r, a0i = x0i + x1i;
    const V4 a1r = x0r - x1r, a1i = x0i - x1i;
    const V4 b0r = x2r + x3r, b0i = x2i + x3i;
    const V4 b1r = x2r - x3r, b1i = x2i - x3i;
    const V4 tr = Inverse ? -b1i : b1i;
    const V4 ti = Inverse ? b1r : -b1r;
    auto transpose = [](V4 a0, V4 a1, V4 a2, V4 a3, V4* out) FFT_INLINE_LAMBDA {
      const V4 t0 = __builtin_shufflevector(a0, a1, 0, 4, 2, 6);
      const V4 t1 = __builtin_shufflevector(a0, a1, 1, 5, 3, 7);
      const V4 t2 = __builtin_shufflevector(a2, a3, 0, 4, 2, 6);
      const V4 t3 = __builtin_shufflevector(a2, a3, 1, 5, 3, 7);
      out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
      out[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
      out[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
      out[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    };
    Rows o;
    transpose(a0r + b0r, a1r + tr, a0r - b0r, a1r - tr, o.r);
    transpose(a0i + b0i, a1i + ti, a0i - b0i, a1i - ti, o.i);
    return o;
  };
  const std::size_t laneOffset[4] = {0, 2 * q, q, 3 * q};
  if (n < 128) {
    for (std::size_t c = 0; c < c4; ++c) {
      const std::size_t s = 4 * rev[c];
      const Rows o = rows(4 * c);
      for (int t = 0; t < 4; ++t) {
        Store4(re + s + laneOffset[t], o.r[t]);
        Store4(im + s + laneOffset[t], o.i[t]);
      }
    }
    return 4;
  }
  auto fused = [&]<int P>() FFT_INLINE_LAMBDA {
    constexpr std::size_t kR[4] = {0, 2, 1, 3};  // rev(j) over log2 P bits
    const std::size_t step = c4 / P;
    const std::size_t h = c4 / 2;
    // the next stages' twiddles for the four values of a row
    const V4 ar = Load4(twr + 3), ai = Load4(twi + 3);
    V4 br{}, bi{};
    if (P == 4) {
      br = Load4(twr + 7);
      bi = Load4(twi + 7);
    }
    for (std::size_t c = 0; c < step; c += 2) {
      const std::size_t R = rev ? rev[c] : Reverse32(static_cast<unsigned>(c)) >> shift;
      Rows lo[P], hi[P];
      for (int j = 0; j < P; ++j) {
        const std::size_t K = 4 * (c + j * step);
        lo[P == 4 ? kR[j] : j] = rows(K);
        hi[P == 4 ? kR[j] : j] = rows(K + 4);
      }
      auto finish = [&](Rows* g, std::size_t base) FFT_INLINE_LAMBDA {
        for (int t = 0; t < 4; ++t) {
          if constexpr (P == 2)
            Radix2<Inverse>(g[0].r[t], g[0].i[t], g[1].r[t], g[1].i[t], ar, ai);
          else
            Radix4<Inverse>(g[0].r[t], g[0].i[t], g[1].r[t], g[1].i[t], g[2].r[t], g[2].i[t],
                            g[3].r[t], g[3].i[t], ar, ai, br, bi);
          for (int k = 0; k < P; ++k) {
            Store4(re + base + laneOffset[t] + 4 * k, g[k].r[t]);
            Store4(im + base + laneOffset[t] + 4 * k, g[k].i[t]);
          }
        }
      };
      finish(lo, 4 * R);
      finish(hi, 4 * (R + h));
    }
  };
  if (std::countr_zero(n) & 1) {
    fused.template operator()<2>();
    return 8;
  }
  fused.template operator()<4>();
  return 16;
}

// Stages after block size 4 over each block of len values, from half size h
// while a stage's span fits in len; `single` puts one radix-2 stage first.
// Returns the half size of the next stage.
template <bool Inverse>
FFT_INLINE std::size_t Stages(double* __restrict re, double* __restrict im, std::size_t n,
                              std::size_t len, std::size_t h, bool single, const double* twr,
                              const double* twi) {
  for (std::size_t base = 0; base < n; base += len) {
    std::size_t g = h;
    if (single && 2 * g <= len) {
      for (std::size_t s = base; s < base + len; s += 2 * g)
        Butterflies<Inverse>(re + s, im + s, re + s + g, im + s + g, twr + (g - 1), twi + (g - 1),
                             g);
      g <<= 1;
    }
    for (; 4 * g <= len; g <<= 2) {
      const double* ar = twr + (g - 1);
      const double* ai = twi + (g - 1);
      const double* br = twr + (2 * g - 1);
      const double* bi = twi + (2 * g - 1);
      for (std::size_t s = base; s < base + len; s += 4 * g) {
        double* r = re + s;
        double* i = im + s;
        DoubleButterflies<Inverse>(r, i, r + g, i + g, r + 2 * g, i + 2 * g, r + 3 * g, i + 3 * g,
                                   ar, ai, br, bi, g);
      }
    }
    if (base + len >= n) h = g;
  }
  return h;
}

// Every stage from half size h on: the early ones block by block while a
// block stays in the first-level cache, the rest over the whole array.
constexpr std::size_t kBlock = 2048;

template <bool Inverse>
FFT_INLINE void LaterStages(double* __restrict re, double* __restrict im, std::size_t n,
                            const double* twr, const double* twi, std::size_t h) {
  // An odd number of stages left: one single stage first.
  const bool single = ((std::countr_zero(n) - std::countr_zero(h)) & 1) == 1;
  const std::size_t first = h;
  if (n > kBlock) {
    h = Stages<Inverse>(re, im, n, kBlock, h, single, twr, twi);
    Stages<Inverse>(re, im, n, n, h, single && h == first, twr, twi);
  } else {
    Stages<Inverse>(re, im, n, n, h, single, twr, twi);
  }
  if (Inverse) {
    const double scale = 1.0 / static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k) {
      re[k] *= scale;
      im[k] *= scale;
    }
  }
}

// Built for the wider vector units too; the loader picks what the CPU has.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define MORVASK_FFT_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define MORVASK_FFT_CLONES
#endif
template <bool Inverse>
FFT_INLINE void Transform(const double* reIn, const double* imIn, double* re, double* im,
                          std::size_t n, const double* twr, const double* twi) {
  std::size_t h = 4;
  if (n < 16) {
    BitReversedCopy(reIn, imIn, re, im, static_cast<unsigned>(n));
    FirstStages<Inverse>(re, im, n);
  } else if (imIn) {
    h = FirstStagesFromV<Inverse, true>(reIn, imIn, re, im, n, twr, twi);
  } else {
    h = FirstStagesFromV<Inverse, false>(reIn, imIn, re, im, n, twr, twi);
  }
  LaterStages<Inverse>(re, im, n, twr, twi, h);
}

MORVASK_FFT_CLONES void TransformAny(const double* reIn, const double* imIn, double* re, double* im,
                                     std::size_t n, const double* twr, const double* twi,
                                     bool inverse) {
  if (inverse)
    Transform<true>(reIn, imIn, re, im, n, twr, twi);
  else
    Transform<false>(reIn, imIn, re, im, n, twr, twi);
}

// The stages walk the real and imaginary arrays in step. Arrays a multiple
// of the first-level cache's set period apart (separately allocated
// power-of-two arrays mostly are) compete for the same sets and run at half
// speed from 2048 points on: such transforms work in a scratch pair laid half
// a period apart and copy the result out. The scratch is the thread's own and
// keeps the size of its largest transform.
constexpr std::size_t kCacheSetPeriod = 4096 / sizeof(double);
constexpr std::size_t kScratchFrom = 2048;

bool SetsCollide(const double* a, const double* b) {
  const auto apart = (reinterpret_cast<std::uintptr_t>(a) - reinterpret_cast<std::uintptr_t>(b)) /
                     sizeof(double) % kCacheSetPeriod;
  return apart < kCacheSetPeriod / 8 || apart > kCacheSetPeriod - kCacheSetPeriod / 8;
}

}  // namespace

bool FftRadix2(const double* reIn, const double* imIn, double* reOut, double* imOut, unsigned n, bool inverse) {
  if (!IsPowerOfTwo(n) || reIn == nullptr || reOut == nullptr || imOut == nullptr) return false;
  const Twiddles* tw = TwiddlesFor(n);

  if (n >= kScratchFrom && SetsCollide(reOut, imOut)) {
    // Also safe for output over input: the input is read before the copy.
    thread_local std::vector<double> scratch;
    const std::size_t apart = n + kCacheSetPeriod / 2;
    if (scratch.size() < apart + n) scratch.resize(apart + n);
    double* re = scratch.data();
    double* im = re + apart;
    TransformAny(reIn, imIn, re, im, n, tw->re.data(), tw->im.data(), inverse);
    std::copy(re, re + n, reOut);
    std::copy(im, im + n, imOut);
    return true;
  }

  // Reading the input in bit-reversed order needs it apart from the output.
  if (reIn == reOut || (imIn != nullptr && imIn == imOut)) {
    std::vector<double> re(reIn, reIn + n), im(n, 0.0);
    if (imIn) im.assign(imIn, imIn + n);
    TransformAny(re.data(), im.data(), reOut, imOut, n, tw->re.data(), tw->im.data(), inverse);
  } else {
    TransformAny(reIn, imIn, reOut, imOut, n, tw->re.data(), tw->im.data(), inverse);
  }
  return true;
}
