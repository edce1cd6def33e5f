// Encoding 1,000,000 DG2020A pattern words into the 5-byte words of a
// definite-length block, beside a plain loop that writes the same bytes
// into a buffer made once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "drivers/pulse/tektronix_dg20xx.h"
#include "in_turns.h"

namespace {

constexpr std::size_t kWords = 1000000;

std::vector<uint32_t> Words() {
  std::vector<uint32_t> words(kWords);
  for (std::size_t i = 0; i < kWords; ++i) words[i] = static_cast<uint32_t>(i * 2654435761u);
  return words;
}

void EncodeWords(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes = STektronixDG20xx::EncodeWords(words);
  benchmark::DoNotOptimize(bytes.data());
  benchmark::ClobberMemory();
}

// The same bytes written by a plain loop into a buffer made once.
void PlainByteLoop(const std::vector<uint32_t>& words, std::vector<uint8_t>& bytes) {
  uint8_t* out = bytes.data();
  for (uint32_t w : words) {
    out[0] = 0;
    out[1] = static_cast<uint8_t>(w >> 24);
    out[2] = static_cast<uint8_t>(w >> 16);
    out[3] = static_cast<uint8_t>(w >> 8);
    out[4] = static_cast<uint8_t>(w);
    out += 5;
  }
  benchmark::DoNotOptimize(bytes.data());
  benchmark::ClobberMemory();
}

void BM_EncodeWords(benchmark::State& state) {
  const std::vector<uint32_t> words = Words();
  for (auto _ : state) EncodeWords(words);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kWords));
}
BENCHMARK(BM_EncodeWords)->Unit(benchmark::kMillisecond);

void BM_PlainByteLoop(benchmark::State& state) {
  const std::vector<uint32_t> words = Words();
  std::vector<uint8_t> bytes(kWords * 5);
  for (auto _ : state) PlainByteLoop(words, bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kWords));
}
BENCHMARK(BM_PlainByteLoop)->Unit(benchmark::kMillisecond);

// The two above in turns within each iteration.
void BM_EncodeWordsBesidePlainLoop(benchmark::State& state) {
  const std::vector<uint32_t> words = Words();
  std::vector<uint8_t> plain(kWords * 5);
  InTurns(
      state, 1, [&] { EncodeWords(words); }, [&] { PlainByteLoop(words, plain); });
}
BENCHMARK(BM_EncodeWordsBesidePlainLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
