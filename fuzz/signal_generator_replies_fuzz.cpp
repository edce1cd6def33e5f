// Replies of the signal generators to their read-back queries.
//
// Input: one reply as the instrument sent it (text or the HP 8662A's binary
// learn string); every reader of the family reads it.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "drivers/sources/fluke60xx_rf.h"
#include "drivers/sources/hp8662a.h"
#include "drivers/sources/signal_generator.h"

namespace {
constexpr size_t kSignalGeneratorRepliesMaxInput = 4096;
constexpr std::string_view kSignalGeneratorRepliesName = "signal_generator_replies";
}  // namespace

int FuzzSignalGeneratorReplies(const uint8_t* data, size_t size) {
  if (size > kSignalGeneratorRepliesMaxInput) return 0;
  const std::string_view reply = FuzzText(data, size);
  if (const std::optional<double> v = ParseNumberReply(reply)) {
    FUZZ_CHECK(kSignalGeneratorRepliesName, std::isfinite(*v));
    // What is read can be sent back exactly.
    const std::string text = FormatRoundTrip(*v);
    double back = 0.0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    FUZZ_CHECK(kSignalGeneratorRepliesName, r.ec == std::errc() && back == *v);
  }
  FUZZ_CHECK(kSignalGeneratorRepliesName,
             ParseFrequencyModeReply(reply) <= SSignalGenerator::kModeList);
  ParseOutputReply(reply);
  for (const char* unit : {"HZ", "DBM"})
    if (const std::optional<double> v = ParseFlukeReply(reply, unit))
      FUZZ_CHECK(kSignalGeneratorRepliesName, std::isfinite(*v));
  for (const int32_t code : ParseHP86xxStatus(reply))
    FUZZ_CHECK(kSignalGeneratorRepliesName, SHP86xx::GetStatusText(code) != nullptr);
  const SHP86xxLearnString learned = DecodeHP86xxLearnString(reply);
  if (learned.Frequency)
    FUZZ_CHECK(kSignalGeneratorRepliesName, *learned.Frequency >= 0 && *learned.Frequency < 1e9);
  if (learned.Power) FUZZ_CHECK(kSignalGeneratorRepliesName, std::fabs(*learned.Power) <= 999.9);
  FUZZ_CHECK(kSignalGeneratorRepliesName, learned.Frequency || !learned.Power);
  FUZZ_CHECK(kSignalGeneratorRepliesName, learned.Problem.empty() || !learned.Power);
  // Any frequency formats for the 8662A without a fault.
  if (const std::optional<double> v = ParseNumberReply(reply))
    for (const int32_t digits : {-1, 0, 3}) FormatHP86xxFrequency(*v, digits);
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("signal_generator_replies", FuzzSignalGeneratorReplies);
