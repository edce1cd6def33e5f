// Replies of the ER023M signal channel: "NB" (and any two-letter query) and
// the binary "SM" signal.
//
// Input: byte 0: data bytes; the rest is the reply.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include "drivers/digitizers/er023m.h"

namespace {
constexpr size_t kEr023mRepliesMaxInput = 4096;
constexpr std::string_view kEr023mRepliesName = "er023m_replies";
}  // namespace

int FuzzER023MReplies(const uint8_t* data, size_t size) {
  if (size < 1 || size > kEr023mRepliesMaxInput) return 0;
  const std::string_view reply = FuzzText(data + 1, size - 1);
  const uint32_t value = DecodeER023MSignal(reply, static_cast<int8_t>(data[0]));
  if (data[0] == 0 || data[0] > 127) FUZZ_CHECK(kEr023mRepliesName, value == 0);
  if (data[0] == 1) FUZZ_CHECK(kEr023mRepliesName, value <= 0xff);
  if (const auto n = ParseER023MNumber(reply, "NB"))
    FUZZ_CHECK(kEr023mRepliesName, reply.substr(0, 2) == "NB");
  else
    FUZZ_CHECK(kEr023mRepliesName, reply.size() < 2 || reply.substr(0, 2) != "NB");
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("er023m_replies", FuzzER023MReplies);
