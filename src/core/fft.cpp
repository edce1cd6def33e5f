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

namespace core_fft {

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
  return (unsigned(kReversedBytes[v & 0xFF]) << 24) |
         (unsigned(kReversedBytes[(v >> 8) & 0xFF]) << 16) |
         (unsigned(kReversedBytes[(v >> 16) & 0xFF]) << 8) | unsigned(kReversedBytes[v >> 24]);
}

// Bit-reversed gather (sequential writes). With t = hi * 256 + lo the
// reversed index is rev8(lo) << (bits - 8) | rev(hi): one table look-up per
// element and no data-dependent branches.
void BitReversedCopy(const double* __restrict reIn, const double* __restrict imIn,
                     double* __restrict reOut, double* __restrict imOut, unsigned n) {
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
      for (unsigned lo = 0; lo < 256; ++lo)
        ro[lo] = reIn[(unsigned(kReversedBytes[lo]) << loShift) | base];
      for (unsigned lo = 0; lo < 256; ++lo) io[lo] = 0.0;
    }
  }
}

std::mutex gTableMutex;  // guards building the cached reversal tables and plans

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
  std::lock_guard lock(gTableMutex);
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
FFT_INLINE void FirstStagesFromV(const double* __restrict reIn, const double* __restrict imIn,
                                 double* __restrict re, double* __restrict im, std::size_t n,
                                 const double* twr, const double* twi) {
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
    return;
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
  // the split FirstPassHalfSize names
  if (std::countr_zero(n) & 1)
    fused.template operator()<2>();
  else
    fused.template operator()<4>();
}

// Stages after the first ones, as passes of radix 8, 4 or 2. A pass of
// radix R over blocks of R g values takes the R sub-transforms of size g at
// offsets rev(p) g (rev over log2 R bits), turns sub-transform p by
// W^(p j), W = exp(-2 pi i / (R g)), and puts an R-point transform of
// them at offsets q g: one twiddle product per value and pass. Radix 8 where
// its eight rows stay apart in the first-level cache, else radix 4.
struct Pass {
  std::size_t g = 0;
  int radix = 0;
  bool blocked = false;        // run block by block with the earlier passes
  std::vector<double> wr, wi;  // radix - 1 rows of g twiddles, row p - 1 holds W^(p j)
};

// Everything about a size that does not depend on the data; built once and
// never freed while a transform may read it.
struct Plan {
  std::size_t n = 0;
  double firstWr[16] = {}, firstWi[16] = {};  // W_b^j, j < b/2, for b = 2 ... 16 from b/2 - 1
  std::vector<Pass> passes;
};

// Passes whose blocks hold at most this many values run block by block (all
// of them on one block, then the next), so that a block stays in the
// first-level cache.
constexpr std::size_t kBlock = 2048;
// Largest g of a radix-8 pass: further apart, its sixteen rows crowd too few
// cache sets.
constexpr std::size_t kMaxRadix8Distance = 128;

// What the first pass leaves (see FirstStagesFromV and Transform).
std::size_t FirstPassHalfSize(std::size_t n) {
  if (n < 128) return 4;
  return (std::countr_zero(n) & 1) ? 8 : 16;
}

std::unique_ptr<Plan> BuildPlan(std::size_t n) {
  auto plan = std::make_unique<Plan>();
  plan->n = n;
  for (std::size_t b = 2; b <= 16; b <<= 1)
    for (std::size_t j = 0; j < b / 2; ++j) {
      const double a = -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(b);
      plan->firstWr[b / 2 - 1 + j] = std::cos(a);
      plan->firstWi[b / 2 - 1 + j] = std::sin(a);
    }
  std::size_t g = FirstPassHalfSize(n);
  while (g < n) {
    const int left = std::countr_zero(n) - std::countr_zero(g);
    // four stages left: two radix-4 passes rather than radix 8 and radix 2
    const int stages = std::min(left == 4 || g > kMaxRadix8Distance ? 2 : 3, left);
    Pass pass;
    pass.g = g;
    pass.radix = 1 << stages;
    const std::size_t span = g << stages;
    pass.blocked = n > kBlock && span <= kBlock;
    pass.wr.resize((pass.radix - 1) * g);
    pass.wi.resize((pass.radix - 1) * g);
    // Each factor is computed directly: a recurrence drifts by ~1e-8 at 65536 points.
    for (int p = 1; p < pass.radix; ++p)
      for (std::size_t j = 0; j < g; ++j) {
        const double a = -2.0 * std::numbers::pi *
                         static_cast<double>(static_cast<std::size_t>(p) * j) /
                         static_cast<double>(span);
        pass.wr[(p - 1) * g + j] = std::cos(a);
        pass.wi[(p - 1) * g + j] = std::sin(a);
      }
    plan->passes.push_back(std::move(pass));
    g = span;
  }
  return plan;
}

std::array<std::atomic<const Plan*>, kMaxBits> gPlans{};
std::vector<std::unique_ptr<Plan>> gPlanStore;

const Plan* PlanFor(std::size_t n) {
  const auto bits = static_cast<std::size_t>(std::countr_zero(n));
  const Plan* p = gPlans[bits].load(std::memory_order_acquire);
  if (p) return p;
  auto plan = BuildPlan(n);
  std::lock_guard lock(gTableMutex);
  p = gPlans[bits].load(std::memory_order_acquire);
  if (p) return p;
  p = plan.get();
  gPlanStore.push_back(std::move(plan));
  gPlans[bits].store(p, std::memory_order_release);
  return p;
}

// (r, i) times w, or times w's conjugate for the inverse transform.
template <bool Inverse>
FFT_INLINE void Turn(V4& r, V4& i, V4 wr, V4 wi) {
  if (Inverse) wi = -wi;
  const V4 t = r * wr - i * wi;
  i = r * wi + i * wr;
  r = t;
}

// Times -i (forward) or +i (inverse).
template <bool Inverse>
FFT_INLINE void QuarterTurn(V4& r, V4& i) {
  const V4 t = r;
  r = Inverse ? -i : i;
  i = Inverse ? t : -t;
}

// Times exp(-/+ 2 pi i / 8).
template <bool Inverse>
FFT_INLINE void EighthTurn(V4& r, V4& i) {
  constexpr double c = std::numbers::sqrt2 / 2;
  const V4 t = r;
  r = Inverse ? (r - i) * c : (r + i) * c;
  i = Inverse ? (i + t) * c : (i - t) * c;
}

// Four-point transform in place, natural order in and out.
template <bool Inverse>
FFT_INLINE void Dft4(V4* r, V4* i) {
  const V4 a0r = r[0] + r[2], a0i = i[0] + i[2];
  const V4 a1r = r[0] - r[2], a1i = i[0] - i[2];
  const V4 a2r = r[1] + r[3], a2i = i[1] + i[3];
  V4 a3r = r[1] - r[3], a3i = i[1] - i[3];
  QuarterTurn<Inverse>(a3r, a3i);
  r[0] = a0r + a2r;
  i[0] = a0i + a2i;
  r[2] = a0r - a2r;
  i[2] = a0i - a2i;
  r[1] = a1r + a3r;
  i[1] = a1i + a3i;
  r[3] = a1r - a3r;
  i[3] = a1i - a3i;
}

// One pass of radix R over the blocks of len values from base.
template <bool Inverse, int R>
FFT_INLINE void RunPass(double* __restrict re, double* __restrict im, std::size_t base,
                        std::size_t len, const Pass& pass) {
  constexpr int kRev[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // rev over 3 bits
  const std::size_t g = pass.g;
  const double* __restrict twr = pass.wr.data();
  const double* __restrict twi = pass.wi.data();
  for (std::size_t s = base; s < base + len; s += R * g) {
    double* __restrict br = re + s;
    double* __restrict bi = im + s;
    for (std::size_t j = 0; j < g; j += 4) {
      V4 xr[R], xi[R];
      for (int p = 0; p < R; ++p) {
        const std::size_t from =
            static_cast<std::size_t>(R == 8 ? kRev[p]
                                            : kRev[p] >> (3 - std::countr_zero(unsigned(R)))) *
                g +
            j;
        xr[p] = Load4(br + from);
        xi[p] = Load4(bi + from);
        if (p > 0)
          Turn<Inverse>(xr[p], xi[p], Load4(twr + (p - 1) * g + j), Load4(twi + (p - 1) * g + j));
      }
      if constexpr (R == 2) {
        const V4 tr = xr[1], ti = xi[1];
        xr[1] = xr[0] - tr;
        xi[1] = xi[0] - ti;
        xr[0] += tr;
        xi[0] += ti;
      } else if constexpr (R == 4) {
        Dft4<Inverse>(xr, xi);
      } else {
        V4 er[4] = {xr[0], xr[2], xr[4], xr[6]}, ei[4] = {xi[0], xi[2], xi[4], xi[6]};
        V4 orr[4] = {xr[1], xr[3], xr[5], xr[7]}, oi[4] = {xi[1], xi[3], xi[5], xi[7]};
        Dft4<Inverse>(er, ei);
        Dft4<Inverse>(orr, oi);
        EighthTurn<Inverse>(orr[1], oi[1]);
        QuarterTurn<Inverse>(orr[2], oi[2]);
        EighthTurn<Inverse>(orr[3], oi[3]);
        QuarterTurn<Inverse>(orr[3], oi[3]);
        for (int q = 0; q < 4; ++q) {
          xr[q] = er[q] + orr[q];
          xi[q] = ei[q] + oi[q];
          xr[q + 4] = er[q] - orr[q];
          xi[q + 4] = ei[q] - oi[q];
        }
      }
      for (int q = 0; q < R; ++q) {
        Store4(br + q * g + j, xr[q]);
        Store4(bi + q * g + j, xi[q]);
      }
    }
  }
}

template <bool Inverse>
FFT_INLINE void RunPassOf(double* __restrict re, double* __restrict im, std::size_t base,
                          std::size_t len, const Pass& pass) {
  if (pass.radix == 8)
    RunPass<Inverse, 8>(re, im, base, len, pass);
  else if (pass.radix == 4)
    RunPass<Inverse, 4>(re, im, base, len, pass);
  else
    RunPass<Inverse, 2>(re, im, base, len, pass);
}

// Every pass after the first: the blocked ones block by block, the rest over
// the whole array.
template <bool Inverse>
FFT_INLINE void LaterStages(double* __restrict re, double* __restrict im, const Plan& plan) {
  const std::size_t n = plan.n;
  std::size_t next = 0;
  while (next < plan.passes.size() && plan.passes[next].blocked) ++next;
  if (next > 0)
    for (std::size_t base = 0; base < n; base += kBlock)
      for (std::size_t k = 0; k < next; ++k)
        RunPassOf<Inverse>(re, im, base, kBlock, plan.passes[k]);
  for (std::size_t k = next; k < plan.passes.size(); ++k)
    RunPassOf<Inverse>(re, im, 0, n, plan.passes[k]);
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
#define MORVASK_FFT_CLONES \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define MORVASK_FFT_CLONES
#endif
template <bool Inverse>
FFT_INLINE void Transform(const double* reIn, const double* imIn, double* re, double* im,
                          const Plan& plan) {
  const std::size_t n = plan.n;
  if (n < 16) {
    BitReversedCopy(reIn, imIn, re, im, static_cast<unsigned>(n));
    FirstStages<Inverse>(re, im, n);
  } else if (imIn) {
    FirstStagesFromV<Inverse, true>(reIn, imIn, re, im, n, plan.firstWr, plan.firstWi);
  } else {
    FirstStagesFromV<Inverse, false>(reIn, imIn, re, im, n, plan.firstWr, plan.firstWi);
  }
  LaterStages<Inverse>(re, im, plan);
}

MORVASK_FFT_CLONES void TransformAny(const double* reIn, const double* imIn, double* re, double* im,
                                     const Plan& plan, bool inverse) {
  if (inverse)
    Transform<true>(reIn, imIn, re, im, plan);
  else
    Transform<false>(reIn, imIn, re, im, plan);
}

// The stages walk the real and imaginary arrays in step. Arrays a multiple
// of the first-level cache's set period apart (separately allocated
// power-of-two arrays mostly are) compete for the same sets and run at half
// speed from 2048 points on: such transforms work in a scratch pair laid half
// a period apart and copy the result out. The scratch is the thread's own and
// keeps the size of its largest transform.
constexpr std::size_t kCacheSetPeriod = 4096 / sizeof(double);
constexpr std::size_t kScratchFrom = 2048;

// The thread's own work space, kept at the size of its largest transform
// so that no transform allocates once its size was seen.
double* ThreadScratch(std::size_t size) {
  thread_local std::vector<double> scratch;
  if (scratch.size() < size) scratch.resize(size);
  return scratch.data();
}

bool SetsCollide(const double* a, const double* b) {
  const auto apart = (reinterpret_cast<std::uintptr_t>(a) - reinterpret_cast<std::uintptr_t>(b)) /
                     sizeof(double) % kCacheSetPeriod;
  return apart < kCacheSetPeriod / 8 || apart > kCacheSetPeriod - kCacheSetPeriod / 8;
}

}  // namespace core_fft

bool FftRadix2(const double* reIn, const double* imIn, double* reOut, double* imOut, unsigned n,
               bool inverse) {
  using namespace core_fft;
  if (!IsPowerOfTwo(n) || reIn == nullptr || reOut == nullptr || imOut == nullptr) return false;
  const Plan* plan = PlanFor(n);

  if (n >= kScratchFrom && SetsCollide(reOut, imOut)) {
    // Also safe for output over input: the input is read before the copy.
    const std::size_t apart = n + kCacheSetPeriod / 2;
    double* re = ThreadScratch(apart + n);
    double* im = re + apart;
    TransformAny(reIn, imIn, re, im, *plan, inverse);
    std::copy(re, re + n, reOut);
    std::copy(im, im + n, imOut);
    return true;
  }

  // Reading the input in bit-reversed order needs it apart from the output.
  if (reIn == reOut || (imIn != nullptr && imIn == imOut)) {
    double* re = ThreadScratch(2 * n);
    double* im = re + n;
    std::copy(reIn, reIn + n, re);
    if (imIn) std::copy(imIn, imIn + n, im);
    TransformAny(re, imIn ? im : nullptr, reOut, imOut, *plan, inverse);
  } else {
    TransformAny(reIn, imIn, reOut, imOut, *plan, inverse);
  }
  return true;
}
