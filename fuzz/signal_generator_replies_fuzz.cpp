// Replies of the signal generators to their read-back queries.
//
// Input: one reply as the instrument sent it; every reader of the family
// reads it.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "drivers/sources/signal_generator.h"

namespace {
constexpr size_t kMaxInput = 4096;
constexpr std::string_view kName = "signal_generator_replies";
}  // namespace

int FuzzSignalGeneratorReplies(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view reply = FuzzText(data, size);
  if (const std::optional<double> v = ParseNumberReply(reply)) {
    FUZZ_CHECK(kName, std::isfinite(*v));
    // What is read can be sent back exactly.
    const std::string text = FormatRoundTrip(*v);
    double back = 0.0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    FUZZ_CHECK(kName, r.ec == std::errc() && back == *v);
  }
  FUZZ_CHECK(kName, ParseFrequencyModeReply(reply) <= SSignalGenerator::kModeList);
  ParseOutputReply(reply);
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("signal_generator_replies", FuzzSignalGeneratorReplies);
