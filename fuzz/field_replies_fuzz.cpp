// Replies of the field controllers and magnet supplies: the Cryogenic SMS
// answer lines and their classes, the Oxford IPS parameter reply, the ER032M
// status reply, the homebuilt controller's three code bytes, and the
// rapid-scan frame built from any three values.
//
// Input: one byte choosing the reply kind and the unit, then the reply.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <cmath>
#include <cstring>
#include <optional>

#include "drivers/field/cryo_sms.h"
#include "drivers/field/denver_rapid_scan.h"
#include "drivers/field/er032m.h"
#include "drivers/field/fra_fld.h"
#include "drivers/field/oxford_ips.h"

namespace {
constexpr size_t kFieldRepliesMaxInput = 4096;
constexpr std::string_view kFieldRepliesName = "field_replies";

void Sms(uint8_t selector, std::string_view reply) {
  // The remainder runs from 0 to kReplyKindCount inclusive, so one kind past the count is tried
  // too. Bit 7 of the same byte sets amps and still counts in the remainder.
  const int32_t kind = selector % (SCryoSMSxxx::kReplyKindCount + 1);
  const bool amps = (selector & 0x80) != 0;
  double first = 0.0, second = 0.0;
  if (SCryoSMSxxx::ParseReplyText(kind, reply, amps, first, second)) {
    FUZZ_CHECK(kFieldRepliesName, std::isfinite(first));
    FUZZ_CHECK(kFieldRepliesName, std::isfinite(second));
  }
  // The class is checked for every reply, parsed or not; 1 is not an allowed result.
  const int32_t cls = SCryoSMSxxx::ClassifyReply(reply);
  FUZZ_CHECK(kFieldRepliesName, cls == 0 || (cls >= 2 && cls <= 5));
  if (reply.size() < 9) FUZZ_CHECK(kFieldRepliesName, cls == 0);
}

void Ips(std::string_view reply) {
  if (const std::optional<double> value = STextLink::ParseNumberAfter(reply, "R")) {
    FUZZ_CHECK(kFieldRepliesName, std::isfinite(*value));
    // front() relies on a parsed number meaning that the reply is not empty.
    FUZZ_CHECK(kFieldRepliesName, reply.front() == 'R');
  }
}

void Er032m(std::string_view reply) {
  const int32_t status = SER032M::ParseStatus(reply);
  FUZZ_CHECK(kFieldRepliesName, status >= 0 && status <= 0xF);
  // substr shortens instead of throwing here, so an empty or one-byte reply also counts as lacking
  // "LE" and must give 0.
  if (reply.substr(0, 2) != "LE") FUZZ_CHECK(kFieldRepliesName, status == 0);
}

void FraCode(std::string_view reply) {
  if (reply.size() < 3) return;
  // Without the cast, a byte from 0x80 up would be negative where char is signed.
  const auto r = [&](size_t i) { return static_cast<uint8_t>(reply[i]); };
  const int32_t code = SFraFLD::DecodeCode(r(0), r(1), r(2));
  FUZZ_CHECK(kFieldRepliesName, code >= 0 && code <= SFraFLD::kMaxCode);
  const std::string written = SFraFLD::EncodeCode(code);
  // EncodeCode's bytes go back in reverse order, the last one first. Codes are compared, not
  // bytes, so different bytes that decode to one code may pass.
  FUZZ_CHECK(kFieldRepliesName,
             SFraFLD::DecodeCode(static_cast<uint8_t>(written[2]), static_cast<uint8_t>(written[1]),
                                 static_cast<uint8_t>(written[0])) == code);
  FUZZ_CHECK(kFieldRepliesName, std::isfinite(SFraFLD::ValueOf(code, SFraFLD::kDefaultCodeOffset)));
}

void RapidScan(const uint8_t* data, size_t size) {
  double values[3] = {};
  if (size < sizeof values) return;
  // Copied because the input need not be aligned for double. Any bit pattern can arrive, NaN and
  // infinities included.
  std::memcpy(values, data, sizeof values);
  for (uint32_t mode : {0u, 1u}) {
    const auto words = SDenverRapidScan::MakeWords(mode, values[0], values[1], values[2]);
    const auto frame = SDenverRapidScan::MakeFrame(words);
    // Each word lies in the frame high byte first: 0x1234 as word 1 means frame[2] is 0x12 and
    // frame[3] is 0x34.
    for (size_t i = 0; i < words.size(); ++i)
      FUZZ_CHECK(kFieldRepliesName, ((frame[2 * i] << 8) | frame[2 * i + 1]) == words[i]);
  }
}
}  // namespace

// Every parser gets the same reply, whatever the first byte is; that byte steers only Sms. An
// input of one byte is valid and gives an empty reply.
int FuzzFieldReplies(const uint8_t* data, size_t size) {
  if (size == 0 || size > kFieldRepliesMaxInput) return 0;
  const std::string_view reply = FuzzText(data + 1, size - 1);
  Sms(data[0], reply);
  Ips(reply);
  Er032m(reply);
  FraCode(reply);
  RapidScan(data + 1, size - 1);
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("field_replies", FuzzFieldReplies);
