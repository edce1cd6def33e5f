// FftRadix2 against FFTW on the same complex input, with FFTW's strongest
// plans (FFTW_MEASURE, made outside the timed loop, on its own interleaved
// layout).
#include "core/fft.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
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
  // Measuring overwrites the arrays: the input is filled after it.
  fftw_plan plan = fftw_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_MEASURE);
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

// Both transforms in turns on the same input (which goes first alternates),
// so that a busy machine slows both alike: each one's time per transform and
// their ratio.
void BM_FftBesideFftw(benchmark::State& state) {
  const auto n = static_cast<unsigned>(state.range(0));
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> dist(-1, 1);
  std::vector<double> re(n), im(n), outRe(n), outIm(n);
  fftw_complex* in = fftw_alloc_complex(n);
  fftw_complex* out = fftw_alloc_complex(n);
  fftw_plan plan = fftw_plan_dft_1d(static_cast<int>(n), in, out, FFTW_FORWARD, FFTW_MEASURE);
  for (unsigned i = 0; i < n; ++i) {
    in[i][0] = re[i] = dist(rng);
    in[i][1] = im[i] = dist(rng);
  }
  FftRadix2(re.data(), im.data(), outRe.data(), outIm.data(), n, false);
  const int turn = static_cast<int>(std::max(1u, (1u << 20) / n));
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, theirs{};
  const auto oursTurn = [&] {
    const auto t0 = Clock::now();
    for (int k = 0; k < turn; ++k) {
      FftRadix2(re.data(), im.data(), outRe.data(), outIm.data(), n, false);
      benchmark::DoNotOptimize(outRe.data());
      benchmark::ClobberMemory();
    }
    ours += Clock::now() - t0;
  };
  const auto theirsTurn = [&] {
    const auto t0 = Clock::now();
    for (int k = 0; k < turn; ++k) {
      fftw_execute(plan);
      benchmark::DoNotOptimize(out);
      benchmark::ClobberMemory();
    }
    theirs += Clock::now() - t0;
  };
  // Which goes first turns at every iteration: the second finds the caches
  // as the first left them.
  bool oursFirst = true;
  for (auto _ : state) {
    if (oursFirst) {
      oursTurn();
      theirsTurn();
    } else {
      theirsTurn();
      oursTurn();
    }
    oursFirst = !oursFirst;
  }
  const double count = static_cast<double>(state.iterations()) * turn;
  state.counters["ours_ns"] = std::chrono::duration<double, std::nano>(ours).count() / count;
  state.counters["fftw_ns"] = std::chrono::duration<double, std::nano>(theirs).count() / count;
  state.counters["ratio"] =
      std::chrono::duration<double>(ours) / std::chrono::duration<double>(theirs);
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}
BENCHMARK(BM_FftBesideFftw)->Arg(1024)->Arg(4096)->Arg(65536)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
