/*
 * Checks FftRadix2 for accuracy against FFTW and a direct sum, and for exact repeatability in
 * place, at different memory distances and from several threads. The accuracy tests use random
 * input from fixed seeds and bound the largest error relative to the largest output. Further tests
 * cover refused sizes, the forward sign and the bit helpers. A null imaginary input stands for
 * zeros, and the inverse is expected to carry the factor 1/n.
 */
#include "core/fft.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace {

// Largest deviation from FFTW's result, relative to the largest magnitude of
// that result.
double DeviationFromFftw(unsigned n, bool inverse, bool withImaginary, std::mt19937_64& rng) {
  // The generator comes in by reference, so successive calls draw fresh numbers from one
  // reproducible sequence. Without an imaginary input FFTW gets the zeros in im while FftRadix2
  // gets a null pointer, and both must mean the same.
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> re(n), im(n, 0.0), outRe(n), outIm(n);
  for (auto& v : re) v = dist(rng);
  if (withImaginary)
    for (auto& v : im) v = dist(rng);

  fftw_complex* in = fftw_alloc_complex(n);
  fftw_complex* out = fftw_alloc_complex(n);
  // FFTW_ESTIMATE plans without touching the arrays. A measuring flag would overwrite them, so the
  // input is filled after planning.
  fftw_plan plan = fftw_plan_dft_1d(static_cast<int>(n), in, out,
                                    inverse ? FFTW_BACKWARD : FFTW_FORWARD, FFTW_ESTIMATE);
  for (unsigned t = 0; t < n; ++t) {
    in[t][0] = re[t];
    in[t][1] = im[t];
  }
  fftw_execute(plan);
  const double scale = inverse ? 1.0 / n : 1.0;  // FFTW leaves the inverse unscaled

  // EXPECT is used because gtest's fatal ASSERT macros need a function returning void, and this
  // one returns a double.
  EXPECT_TRUE(FftRadix2(re.data(), withImaginary ? im.data() : nullptr, outRe.data(), outIm.data(),
                        n, inverse));
  double maxRef = 0, maxErr = 0;
  for (unsigned k = 0; k < n; ++k) {
    const double r = out[k][0] * scale, i = out[k][1] * scale;
    maxRef = std::max(maxRef, std::hypot(r, i));
    maxErr = std::max(maxErr, std::hypot(outRe[k] - r, outIm[k] - i));
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
  return maxErr / maxRef;
}

}  // namespace

TEST(Fft, AgreesWithFftw) {
  std::mt19937_64 rng(7);
  for (unsigned n = 2; n <= 65536; n *= 2) {
    for (bool inverse : {false, true}) {
      for (bool withImaginary : {false, true}) {
        EXPECT_LT(DeviationFromFftw(n, inverse, withImaginary, rng), 1e-12)
            << "n=" << n << " inverse=" << inverse << " imaginary=" << withImaginary;
      }
    }
  }
}

// Output over the input gives what separate buffers give, also for a real
// input written over by the real parts, and after a larger size was seen.
TEST(Fft, InPlaceEqualsOutOfPlace) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> dist(-1, 1);
  for (unsigned n : {2u, 4u, 8u, 1024u, 8192u, 512u}) {
    for (bool withImaginary : {true, false}) {
      std::vector<double> re(n), im(n), outRe(n), outIm(n);
      for (unsigned i = 0; i < n; ++i) {
        re[i] = dist(rng);
        im[i] = withImaginary ? dist(rng) : 0.0;
      }
      const double* imIn = withImaginary ? im.data() : nullptr;
      // The reference is computed first, since the in-place call below destroys the input.
      ASSERT_TRUE(FftRadix2(re.data(), imIn, outRe.data(), outIm.data(), n, false));
      if (!withImaginary) im.assign(n, 7.0);  // only written
      ASSERT_TRUE(FftRadix2(re.data(), imIn, re.data(), im.data(), n, false));
      EXPECT_EQ(re, outRe) << "n=" << n << " imaginary=" << withImaginary;
      EXPECT_EQ(im, outIm) << "n=" << n << " imaginary=" << withImaginary;
    }
  }
}

// Arrays whose real and imaginary parts lie a multiple of 4 KB apart take
// another road through memory: same bits wherever they lie, output over input
// included.
TEST(Fft, SameResultWhereverTheArraysLie) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> dist(-1, 1);
  for (unsigned n : {1024u, 2048u, 4096u, 16384u}) {
    std::vector<double> re(n), im(n);
    for (unsigned i = 0; i < n; ++i) {
      re[i] = dist(rng);
      im[i] = dist(rng);
    }
    for (bool inverse : {false, true}) {
      std::vector<double> refRe, refIm;
      for (std::size_t gap : {0u, 256u, 4096u}) {
        // gap 0 and 4096: the parts collide in the cache; 256: they do not
        std::vector<double> out(2 * n + gap + 512);
        // Moves the start to a 4 KB boundary, which is 512 doubles. If the buffer begins 16 bytes
        // past one, the index within the page is 2 and 510 doubles are skipped; if it is already
        // aligned, a full 512 are skipped. The 512 spare elements in the allocation cover both
        // cases.
        double* base = out.data() + (512 - reinterpret_cast<std::uintptr_t>(out.data()) / 8 % 512);
        double* outRe = base;
        // The sizes here are multiples of 512, so the gap alone decides the offset within a page:
        // 0 and 4096 give none, 256 gives 2048 bytes.
        double* outIm = base + n + gap;
        ASSERT_TRUE(FftRadix2(re.data(), im.data(), outRe, outIm, n, inverse));
        // The first gap supplies the reference for this direction; the later gaps are compared
        // with it.
        if (refRe.empty()) {
          refRe.assign(outRe, outRe + n);
          refIm.assign(outIm, outIm + n);
          continue;
        }
        EXPECT_TRUE(std::equal(refRe.begin(), refRe.end(), outRe)) << "n=" << n << " gap=" << gap;
        EXPECT_TRUE(std::equal(refIm.begin(), refIm.end(), outIm)) << "n=" << n << " gap=" << gap;
        // The call above left its output here, so the input is copied back in before the transform
        // runs over it.
        std::copy(re.begin(), re.end(), outRe);
        std::copy(im.begin(), im.end(), outIm);
        ASSERT_TRUE(FftRadix2(outRe, outIm, outRe, outIm, n, inverse));
        EXPECT_TRUE(std::equal(refRe.begin(), refRe.end(), outRe))
            << "in place n=" << n << " gap=" << gap;
        EXPECT_TRUE(std::equal(refIm.begin(), refIm.end(), outIm))
            << "in place n=" << n << " gap=" << gap;
      }
    }
  }
}

TEST(Fft, RefusesSizesThatAreNoPowerOfTwo) {
  // 1 is refused although it is 2 to the power 0, in line with IsPowerOfTwo below. The buffers
  // hold 16 values, so 65535 relies on the refusal coming before the data is processed.
  for (unsigned n : {0u, 1u, 6u, 12u, 65535u}) {
    std::vector<double> in(16, 1.0), re(16, 42.0), im(16, 42.0);
    EXPECT_FALSE(FftRadix2(in.data(), nullptr, re.data(), im.data(), n, false)) << n;
    EXPECT_EQ(re, std::vector<double>(16, 42.0)) << n;
    EXPECT_EQ(im, std::vector<double>(16, 42.0)) << n;
  }
}

TEST(Fft, ConstantInputAndRoundTrip) {
  const unsigned n = 256;
  std::vector<double> in(n, 0.75), re(n), im(n);
  ASSERT_TRUE(FftRadix2(in.data(), nullptr, re.data(), im.data(), n, false));
  EXPECT_NEAR(re[0], 0.75 * n, 1e-12);
  for (unsigned k = 1; k < n; ++k) {
    EXPECT_NEAR(re[k], 0.0, 1e-12);
    EXPECT_NEAR(im[k], 0.0, 1e-12);
  }
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> dist(-5, 5);
  for (auto& v : in) v = dist(rng);
  std::vector<double> backRe(n), backIm(n);
  ASSERT_TRUE(FftRadix2(in.data(), nullptr, re.data(), im.data(), n, false));
  ASSERT_TRUE(FftRadix2(re.data(), im.data(), backRe.data(), backIm.data(), n, true));
  for (unsigned t = 0; t < n; ++t) {
    EXPECT_NEAR(backRe[t], in[t], 1e-13);
    EXPECT_NEAR(backIm[t], 0.0, 1e-13);
  }
  // The forward sign: a single cosine-sine tone exp(+2 pi i t / n) lands in bin 1.
  std::vector<double> tr(n), ti(n);
  for (unsigned t = 0; t < n; ++t) {
    tr[t] = std::cos(2 * M_PI * t / n);
    ti[t] = std::sin(2 * M_PI * t / n);
  }
  ASSERT_TRUE(FftRadix2(tr.data(), ti.data(), re.data(), im.data(), n, false));
  // The forward direction multiplies by exp(-2 pi i k t / n), so at k = 1 the 256 terms are 1 each
  // and add up to 256. With the opposite sign the peak would sit in bin 255.
  EXPECT_NEAR(re[1], n, 1e-9);
  EXPECT_NEAR(re[n - 1], 0, 1e-9);
}

// Against a direct sum in long double, independent of any library: both
// directions, with and without an imaginary input. The comparison with FFTW
// covers the larger, cache-blocked sizes.
TEST(Fft, AgreesWithDirectSum) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> dist(-1, 1);
  for (unsigned n : {2u, 4u, 8u, 16u, 32u, 512u, 1024u, 2048u}) {
    std::vector<double> re(n), im(n), outRe(n), outIm(n);
    for (unsigned t = 0; t < n; ++t) {
      re[t] = dist(rng);
      im[t] = dist(rng);
    }
    std::vector<long double> c(n), s(n);
    for (unsigned k = 0; k < n; ++k) {
      const long double a = 2.0L * 3.141592653589793238462643383279503L * k / n;
      c[k] = std::cos(a);
      s[k] = std::sin(a);
    }
    for (bool inverse : {false, true}) {
      for (bool withImaginary : {false, true}) {
        ASSERT_TRUE(FftRadix2(re.data(), withImaginary ? im.data() : nullptr, outRe.data(),
                              outIm.data(), n, inverse));
        const long double sign = inverse ? 1.0L : -1.0L;
        double maxErr = 0, maxRef = 0;
        for (unsigned k = 0; k < n; ++k) {
          long double sr = 0, si = 0;
          for (unsigned t = 0; t < n; ++t) {
            // Angles repeat after n steps, so k * t is reduced to a table index: for n = 8, k = 5
            // and t = 7 it is 35 % 8 = 3. The 64-bit product keeps a larger n from wrapping.
            const unsigned j = static_cast<unsigned>((static_cast<unsigned long long>(k) * t) % n);
            const long double xr = re[t], xi = withImaginary ? im[t] : 0.0L;
            // This is (xr + i xi) * (c + i sign s) written out.
            sr += xr * c[j] - sign * xi * s[j];
            si += xi * c[j] + sign * xr * s[j];
          }
          if (inverse) {
            sr /= n;
            si /= n;
          }
          maxRef = std::max(maxRef, static_cast<double>(std::hypot(sr, si)));
          maxErr = std::max(maxErr, static_cast<double>(std::hypot(outRe[k] - sr, outIm[k] - si)));
        }
        EXPECT_LT(maxErr / maxRef, 1e-13)
            << "n=" << n << " inverse=" << inverse << " imaginary=" << withImaginary;
      }
    }
  }
}

// Threads meeting a size for the first time share the cached tables safely
// and all get the single-threaded result.
TEST(Fft, ConcurrentFirstUseOfASize) {
  // 131072 exceeds the sizes used by the other tests here, so its first use falls to the threads
  // even when the whole file runs in one process.
  const unsigned sizes[] = {8192u, 131072u, 64u};
  for (unsigned n : sizes) {
    std::vector<double> in(n);
    for (unsigned t = 0; t < n; ++t) in[t] = std::sin(0.37 * t) + 0.25 * std::cos(1.9 * t);
    std::vector<std::vector<double>> re(4, std::vector<double>(n)), im(4, std::vector<double>(n));
    std::vector<std::thread> threads;
    // w is captured by value because it changes while the threads run; the vectors captured by
    // reference outlive them through the join below.
    for (std::size_t w = 0; w < 4; ++w)
      threads.emplace_back(
          [&, w] { FftRadix2(in.data(), nullptr, re[w].data(), im[w].data(), n, false); });
    for (auto& th : threads) th.join();
    std::vector<double> refRe(n), refIm(n);
    // The reference comes after the join; computing it earlier would take the first use of the
    // size away from the threads.
    ASSERT_TRUE(FftRadix2(in.data(), nullptr, refRe.data(), refIm.data(), n, false));
    for (std::size_t w = 0; w < 4; ++w) {
      EXPECT_EQ(re[w], refRe) << "n=" << n << " thread " << w;
      EXPECT_EQ(im[w], refIm) << "n=" << n << " thread " << w;
    }
  }
}

TEST(Fft, PowerOfTwoHelpers) {
  EXPECT_EQ(FloorPowerOfTwo(1000), 512u);
  EXPECT_EQ(FloorPowerOfTwo(0), 0u);
  EXPECT_EQ(FloorPowerOfTwo(1), 1u);
  EXPECT_EQ(FloorPowerOfTwo(1024), 1024u);
  EXPECT_EQ(FloorPowerOfTwo(0xFFFFFFFFu), 0x80000000u);
  EXPECT_FALSE(IsPowerOfTwo(0));
  EXPECT_FALSE(IsPowerOfTwo(1));
  EXPECT_TRUE(IsPowerOfTwo(2));
  EXPECT_FALSE(IsPowerOfTwo(6));
  EXPECT_TRUE(IsPowerOfTwo(0x80000000u));
  EXPECT_EQ(Log2OfPowerOfTwo(1), 0);
  EXPECT_EQ(Log2OfPowerOfTwo(0), 0);
  EXPECT_EQ(Log2OfPowerOfTwo(1024), 10);
  EXPECT_EQ(Log2OfPowerOfTwo(12), 2);  // lowest set bit
  // The second argument is the width: 001 reversed in 3 bits is 100, which is 4, and 110 becomes
  // 011, which is 3.
  EXPECT_EQ(ReverseBits(1, 3), 4);
  EXPECT_EQ(ReverseBits(6, 3), 3);
  EXPECT_EQ(ReverseBits(0b1011, 4), 0b1101);
  EXPECT_EQ(ReverseBits(0xFF, 4), 0xF);  // only the low bits count
}
