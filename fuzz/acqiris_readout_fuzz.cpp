// The read plan of the Acqiris digitizers and the summing of the segments
// the library returns: the fuzzer chooses the acquisition, the Skip traces
// value, the read parameters the library reports and the array size.
//
// Input: 24 bytes of figures (little-endian): samples, waveforms and
// triggers (uint16 each), block length (uint16), skip (int16), first point,
// segment stride and points per segment (int32 each), element width (byte,
// bit 0: 16-bit); the rest is the data array.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "drivers/digitizers/dp2xx.h"

namespace {
constexpr size_t kAcqirisReadoutMaxInput = 1 << 16;
constexpr size_t kHeader = 24;
constexpr std::string_view kAcqirisReadoutName = "acqiris_readout";

template <typename T>
T Get(const uint8_t* p) {
  T v{};
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void SumAll(const SAcqReadPlan& plan, const SAcqReadGeometry& g, const uint8_t* bytes) {
  std::vector<T> elements(static_cast<std::size_t>(g.Elements));
  if (!elements.empty()) std::memcpy(elements.data(), bytes, elements.size() * sizeof(T));
  std::vector<double> sum(static_cast<std::size_t>(plan.Samples));
  const int64_t base = g.FirstPoint + static_cast<int64_t>(plan.Skipped) * g.SegmentStride;
  for (int64_t t = plan.First; t < plan.Triggers; t += plan.Group) {
    SumAcqSegments(elements.data(), t * g.SegmentStride + base, g.SegmentStride, plan.Summed,
                   plan.Samples, sum.data());
    for (double v : sum) FUZZ_CHECK(kAcqirisReadoutName, std::fabs(v) <= 32768.0 * plan.Summed);
  }
}
}  // namespace

int FuzzAcqirisReadout(const uint8_t* data, size_t size) {
  if (size < kHeader || size > kAcqirisReadoutMaxInput) return 0;
  const uint32_t samples = Get<uint16_t>(data);
  const uint32_t waveforms = Get<uint16_t>(data + 2);
  const uint32_t triggers = Get<uint16_t>(data + 4);
  const int32_t block = Get<uint16_t>(data + 6);
  const double skip = Get<int16_t>(data + 8);
  SAcqReadGeometry g;
  g.FirstPoint = Get<int32_t>(data + 12);
  g.SegmentStride = Get<int32_t>(data + 16);
  g.Points = Get<int32_t>(data + 20);
  const bool wide = (data[10] & 1u) != 0;
  g.Elements = static_cast<int64_t>((size - kHeader) / (wide ? 2 : 1));
  const SAcqReadPlan plan = ComputeAcqReadout(samples, waveforms, triggers, block, skip);
  FUZZ_CHECK(kAcqirisReadoutName, plan.Group >= 1 && plan.Summed >= 1 && plan.Summed <= plan.Group);
  FUZZ_CHECK(kAcqirisReadoutName, plan.Skipped >= 0 && plan.First >= 0);
  FUZZ_CHECK(kAcqirisReadoutName, plan.Divisor == plan.Summed);
  if (!AcqReadFits(plan, g)) return 0;
  if (wide)
    SumAll<int16_t>(plan, g, data + kHeader);
  else
    SumAll<int8_t>(plan, g, data + kHeader);
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("acqiris_readout", FuzzAcqirisReadout);
