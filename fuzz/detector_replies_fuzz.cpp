// Replies of the point detectors read as their drivers read them: the
// SR830's point through the text link's number reader in place, the 4161A's
// readings as a list of any length, and an identity of any instrument.
//
// Input: one reply as the instrument sent it; it is read for every count of
// values a query can ask for.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "framework/text_link.h"

namespace {
constexpr size_t kDetectorRepliesMaxInput = 4096;
constexpr std::string_view kDetectorRepliesName = "detector_replies";
// One "snap?" asks for at most six values.
constexpr std::size_t kMostDetectorValues = 6;
}  // namespace

int FuzzDetectorReplies(const uint8_t* data, size_t size) {
  if (size > kDetectorRepliesMaxInput) return 0;
  const std::string_view reply = FuzzText(data, size);
  // Split at every separator, each piece read alone.
  const auto listed = STextLink::ParseNumbers(reply, 0);
  if (listed) {
    FUZZ_CHECK(kDetectorRepliesName, !listed->empty());
    for (const double v : *listed) FUZZ_CHECK(kDetectorRepliesName, std::isfinite(v));
  }
  const auto single = STextLink::ParseNumber(reply);
  FUZZ_CHECK(kDetectorRepliesName, single.has_value() == (listed && listed->size() == 1));
  if (single) FUZZ_CHECK(kDetectorRepliesName, *single == listed->front());
  // An identity is never a list of numbers, and holds its four fields.
  if (STextLink::IsWellFormedIdentity(reply)) {
    FUZZ_CHECK(kDetectorRepliesName, !listed);
    FUZZ_CHECK(kDetectorRepliesName, std::count(reply.begin(), reply.end(), ',') == 3);
  }
  for (std::size_t count = 1; count <= kMostDetectorValues; ++count) {
    // Read in place, as a point is: exactly count numbers, the ones the split
    // reads; a failed read leaves the values as they were.
    std::vector<double> inPlace(count, -1.0);
    const bool read = STextLink::ParseNumbers(reply, std::span(inPlace), ',');
    FUZZ_CHECK(kDetectorRepliesName, read == (listed && listed->size() == count));
    FUZZ_CHECK(kDetectorRepliesName,
               read ? inPlace == *listed : inPlace == std::vector<double>(count, -1.0));
    FUZZ_CHECK(kDetectorRepliesName, STextLink::ParseNumbers(reply, count).has_value() == read);
  }
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("detector_replies", FuzzDetectorReplies);
