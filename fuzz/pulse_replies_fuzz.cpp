// Replies of the pulse programmers and waveform generators to their status
// queries.
//
// Input: one reply as the instrument sent it; every reader of the family
// reads it.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include "drivers/pulse/dg535.h"
#include "drivers/pulse/rs690.h"
#include "drivers/sources/lw420.h"

namespace {
constexpr size_t kPulseRepliesMaxInput = 4096;
constexpr std::string_view kPulseRepliesName = "pulse_replies";
}  // namespace

int FuzzPulseReplies(const uint8_t* data, size_t size) {
  if (size > kPulseRepliesMaxInput) return 0;
  const std::string_view reply = FuzzText(data, size);

  const SRS690ErrorStatus status = ParseRS690ErrorStatus(reply);
  // Complete implies Valid; a status that is valid but not complete is allowed, and its Code is
  // then left unchecked.
  FUZZ_CHECK(kPulseRepliesName, status.Valid || !status.Complete);
  if (status.Complete) FUZZ_CHECK(kPulseRepliesName, status.Code >= 1 && status.Code <= 127);
  FUZZ_CHECK(kPulseRepliesName, status.Command.size() <= size && status.Value.size() <= size);

  const SRS690SelfTest test = ParseRS690SelfTest(reply);
  FUZZ_CHECK(kPulseRepliesName, test.Cards >= 0 && test.Cards <= 2);
  FUZZ_CHECK(kPulseRepliesName, test.Messages.size() <= 5);

  // Only an empty reply may give no pod type. Any other text, however odd, must yield a value no
  // higher than kPodUnknown.
  if (const std::optional<uint8_t> pod = ParseRS690PodType(reply))
    FUZZ_CHECK(kPulseRepliesName, *pod <= SRS690::kPodUnknown);
  else
    FUZZ_CHECK(kPulseRepliesName, reply.empty());

  if (const std::optional<int32_t> bits = ParseDG535ErrorStatus(reply)) {
    FUZZ_CHECK(kPulseRepliesName, *bits >= 0 && *bits <= 255);
    // rfind from position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the text.
    FUZZ_CHECK(kPulseRepliesName, SDG535::ErrorStatusText(*bits).rfind("Error Status:", 0) == 0);
  }

  const int32_t code = ParseLW420ErrorReply(reply);
  // Both bounds are exclusive, so the code has at most nine digits: 999999999 passes and
  // 1000000000 aborts.
  FUZZ_CHECK(kPulseRepliesName, code > -1000000000 && code < 1000000000);
  if (const std::optional<int32_t> events = ParseLW420EventStatus(reply)) {
    FUZZ_CHECK(kPulseRepliesName, *events >= 0 && *events <= 255);
    // Text and value must agree both ways: 0 gives an empty text, and a nonzero value such as 4
    // must give a non-empty one.
    FUZZ_CHECK(kPulseRepliesName, (*events == 0) == (*LW420EventStatusText(*events) == '\0'));
  }
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("pulse_replies", FuzzPulseReplies);
