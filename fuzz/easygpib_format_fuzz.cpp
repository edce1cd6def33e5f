// The write commands and read formats of configuration-defined GPIB
// properties: any format with any value, item text and reply.
//
// Input: the format, a line feed, the item text, a line feed, the reply.
// The value is taken from the input's length and first bytes.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <cstring>

#include "drivers/sources/easy_gpib.h"

namespace {
constexpr size_t kEasygpibFormatMaxInput = 2048;
constexpr std::string_view kEasygpibFormatName = "easygpib_format";
}  // namespace

int FuzzEasyGPIBFormat(const uint8_t* data, size_t size) {
  if (size > kEasygpibFormatMaxInput) return 0;
  const std::string_view input = FuzzText(data, size);
  std::string_view format, rest, item, reply;
  FuzzSplit(input, "\n", format, rest);
  FuzzSplit(rest, "\n", item, reply);
  double value = 0;
  if (size >= sizeof value) std::memcpy(&value, data, sizeof value);
  const std::string f(format);
  for (bool selection : {false, true}) {
    const std::string safe = SEasyGPIB::CheckWriteFormat(f, selection);
    const std::string command = selection ? SEasyGPIB::FormatText(safe, std::string(item))
                                          : SEasyGPIB::FormatValue(safe, value);
    FUZZ_CHECK(kEasygpibFormatName,
               command.size() <= static_cast<size_t>(SEasyGPIB::kCommandLength));
    FUZZ_CHECK(kEasygpibFormatName, !safe.empty() || command.empty());
  }
  const std::string read = SEasyGPIB::CheckReadFormat(f);
  const double scanned = SEasyGPIB::ScanReply(read, std::string(reply));
  FUZZ_CHECK(kEasygpibFormatName, !read.empty() || scanned == 0);
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("easygpib_format", FuzzEasyGPIBFormat);
