// FftRadix2 against FFTW (FFTW_ESTIMATE plan made outside the timed loop) on
// the same complex input.
#include "core/fft.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <random>
#include <vector>

namespace {

void BM_FftRadix2(benchmark::State& state) {
  const auto n = static_cast<unsigned>(state.range(0));
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> dist(-1, 1);
  std::vector<double> re(n), im(n), outRe(n), outIm(n);
  for (unsigned i = 0; i < n; ++i) {
    re[i] = dist(rng);
    im[i] = dist(rng);
  }
  FftRadix2(re.data(), im.data(), outRe.data(), outIm.data(), n, false);  // twiddle table
  for (auto _ : state) {
    FftRadix2(re.data(), im.data(), outRe.data(), outIm.data(), n, false);
    benchmark::DoNotOptimize(outRe.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FftRadix2)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536)->Arg(262144);

void BM_FftRadix2RealInput(benchmark::State& state) {
  const auto n = static_cast<unsigned>(state.range(0));
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> dist(-1, 1);
  std::vector<double> re(n), outRe(n), outIm(n);
  for (auto& v : re) v = dist(rng);
  FftRadix2(re.data(), nullptr, outRe.data(), outIm.data(), n, false);
  for (auto _ : state) {
    FftRadix2(re.data(), nullptr, outRe.data(), outIm.data(), n, false);
    benchmark::DoNotOptimize(outRe.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FftRadix2RealInput)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536)->Arg(262144);

void BM_Fftw(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  fftw_complex* in = fftw_alloc_complex(n);
  fftw_complex* out = fftw_alloc_complex(n);
  fftw_plan plan = fftw_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_ESTIMATE);
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> dist(-1, 1);
  for (int i = 0; i < n; ++i) {
    in[i][0] = dist(rng);
    in[i][1] = dist(rng);
  }
  for (auto _ : state) {
    fftw_execute(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}
BENCHMARK(BM_Fftw)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536)->Arg(262144);

}  // namespace

BENCHMARK_MAIN();
