// The scope window's trace reader and its processing chain: two channel
// records read and processed in turn, under settings taken from the input.
//
// Input: 8 bytes of settings (switches, unit, first point, width in %,
// phase in degrees), a 4-byte little-endian length, that many bytes of
// channel 1's packed record, and the rest as channel 2's record.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "forms/tools/scope_trace.h"

namespace {
constexpr size_t kScopeTraceMaxInput = 1 << 16;
constexpr size_t kSettings = 8;
constexpr std::string_view kScopeTraceName = "scope_trace";

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void ReadAndProcess(SScopeChain& chain, int k, std::string_view bytes) {
  auto& r = chain.Records[static_cast<size_t>(k)];
  std::string error;
  const bool ok = ReadScopeTrace(bytes.data(), bytes.size(), r, error);
  FUZZ_CHECK(kScopeTraceName, ok == error.empty());
  if (!ok) {
    FUZZ_CHECK(kScopeTraceName, r.Trace.Count == 0);
    return;
  }
  FUZZ_CHECK(kScopeTraceName, r.Trace.Count <= r.Info.Count);
  const uint32_t before0 = chain.Records[0].Trace.Count, before1 = chain.Records[1].Trace.Count;
  const SScopeShown shown = ProcessScopeTrace(chain, k);
  // Processing never lengthens a record.
  FUZZ_CHECK(kScopeTraceName, chain.Records[0].Trace.Count <= before0);
  FUZZ_CHECK(kScopeTraceName, chain.Records[1].Trace.Count <= before1);
  if (shown.Set[2])
    FUZZ_CHECK(kScopeTraceName, chain.Records[2].Trace.Count == std::min(before0, before1));
}

}  // namespace

int FuzzScopeTrace(const uint8_t* data, size_t size) {
  if (size > kScopeTraceMaxInput || size < kSettings + 4) return 0;
  SScopeChain chain;
  const uint8_t switches = data[0];
  chain.Baseline = switches & 0x1;
  chain.FT = switches & 0x2;
  chain.Magnitude = switches & 0x4;
  chain.Fft.ShowMode =
      (switches & 0x8) ? SScopeFftSettings::kShowFft : SScopeFftSettings::kShowData;
  chain.Fft.Window =
      (switches & 0x10) ? SScopeFftSettings::kWindowHamming : SScopeFftSettings::kWindowRectangular;
  chain.Records[0].Selected = (switches & 0x20) ? 1 : 0;
  chain.Records[1].Selected = (switches & 0x40) ? 2 : 0;
  chain.Fft.Unit = data[1] % 3;
  chain.Fft.FirstPoint = int32_t(uint32_t(data[2]) | uint32_t(data[3]) << 8);
  chain.Fft.WidthFraction = std::clamp<int>(data[4], 25, 100) * 0.01;
  int16_t phase = 0;
  std::memcpy(&phase, data + 5, sizeof phase);
  chain.Fft.Phase = std::clamp<int>(phase, -360, 360) * 3.141592653589793 / 180;

  const uint32_t first = std::min<uint32_t>(Le32(data + kSettings), uint32_t(size - kSettings - 4));
  const std::string_view rest = FuzzText(data + kSettings + 4, size - kSettings - 4);
  const std::string_view one = rest.substr(0, first);
  const std::string_view two = rest.substr(first);
  // Twice each, so that the reference and the work arrays are reused.
  for (int round = 0; round < 2; ++round) {
    ReadAndProcess(chain, 0, one);
    ReadAndProcess(chain, 1, two);
  }
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("scope_trace", FuzzScopeTrace);
