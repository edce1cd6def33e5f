// Replies of the TDS520A: the "CURV?" reply (one definite-length block per
// channel) and the waveform preamble.
//
// Input: first byte: channel count (low 2 bits + 1), width (bit 2: 2 bytes),
// sample count (next byte x 8); the rest is the reply, also read as a
// preamble and as a single "%e".
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <cmath>
#include <vector>

#include "drivers/digitizers/tds520a.h"

namespace {
constexpr size_t kTds520aCurveMaxInput = 1 << 16;
constexpr std::string_view kTds520aCurveName = "tds520a_curve";
}  // namespace

int FuzzTDS520ACurve(const uint8_t* data, size_t size) {
  if (size < 2 || size > kTds520aCurveMaxInput) return 0;
  const std::size_t channels = (data[0] & 3u) + 1;
  const uint32_t width = (data[0] & 4u) ? 2 : 1;
  const uint32_t samples = data[1] * 8u;
  const std::string_view reply = FuzzText(data + 2, size - 2);
  std::vector<std::vector<double>> curves;
  if (DecodeTDS520ACurves(reply, channels, samples, width, 1.0f, 0.5f, curves)) {
    FUZZ_CHECK(kTds520aCurveName, curves.size() == channels);
    for (const auto& curve : curves) {
      FUZZ_CHECK(kTds520aCurveName, curve.size() == samples);
      for (double v : curve)
        FUZZ_CHECK(kTds520aCurveName, std::isfinite(v) && std::fabs(v) <= 32769.0);
    }
    // Every sample came from the reply.
    FUZZ_CHECK(kTds520aCurveName, reply.size() >= channels * samples * width);
  } else {
    FUZZ_CHECK(kTds520aCurveName, curves.empty());
  }
  STDS520APreamble preamble;
  const int fields = ParseTDS520APreamble(reply, preamble);
  FUZZ_CHECK(kTds520aCurveName, fields >= 0 && fields <= 4);
  float value = 7.0f;
  if (!ParseTDS520AFloat(reply, value)) FUZZ_CHECK(kTds520aCurveName, value == 7.0f);
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("tds520a_curve", FuzzTDS520ACurve);
