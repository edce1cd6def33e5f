// Replies of the point detectors (lock-ins, the 4161A ADC) and the text
// link's number lists, which the SR830 reads its replies with.
//
// Input: one reply as the instrument sent it; it is read for every count of
// values a query can ask for.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "drivers/digitizers/sr830.h"
#include "framework/text_link.h"

namespace {
constexpr size_t kMaxInput = 4096;
constexpr std::string_view kName = "detector_replies";
}  // namespace

int FuzzDetectorReplies(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view reply = FuzzText(data, size);
  std::vector<double> most;
  for (std::size_t count = 0; count <= 6; ++count) {
    const std::vector<double> values = ParseLockInReply(reply, count);
    FUZZ_CHECK(kName, values.size() <= count);
    for (const double v : values) FUZZ_CHECK(kName, std::isfinite(v));
    // Asking for more never changes the values read before.
    const auto common = static_cast<std::ptrdiff_t>(std::min(values.size(), most.size()));
    FUZZ_CHECK(kName, std::equal(values.begin(), values.begin() + common, most.begin()));
    if (values.size() > most.size()) most = values;
    // The link takes exactly count numbers (any number for 0), all finite.
    const auto listed = STextLink::ParseNumbers(reply, count);
    if (listed) {
      FUZZ_CHECK(kName, count == 0 || listed->size() == count);
      for (const double v : *listed) FUZZ_CHECK(kName, std::isfinite(v));
    }
    // Read in place, the same numbers; a failed read leaves the values alone.
    if (count > 0) {
      std::vector<double> inPlace(count, -1.0);
      const bool read = STextLink::ParseNumbers(reply, std::span(inPlace), ',');
      FUZZ_CHECK(kName, read == listed.has_value());
      FUZZ_CHECK(kName, read ? inPlace == *listed : inPlace == std::vector<double>(count, -1.0));
    }
  }
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("detector_replies", FuzzDetectorReplies);
