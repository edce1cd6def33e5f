// IEEE 488.2 definite-length blocks as an instrument sends them.
//
// Input: the bytes received.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include "framework/ieee488_block.h"

namespace {
constexpr std::string_view kDefiniteBlockName = "definite_block";
}  // namespace

int FuzzDefiniteBlock(const uint8_t* data, size_t size) {
  const std::string_view bytes = FuzzText(data, size);
  SDefiniteBlock block;
  if (!ReadDefiniteBlock(bytes, block)) return 0;
  FUZZ_CHECK(kDefiniteBlockName, block.Offset >= 3 && block.Offset <= 11);
  FUZZ_CHECK(kDefiniteBlockName, block.Offset + block.Length <= bytes.size());
  // The header written for that length is the one read, unless the
  // received one had leading zeros.
  const std::string header = DefiniteBlockHeader(block.Length);
  const std::string_view received = bytes.substr(0, block.Offset);
  FUZZ_CHECK(kDefiniteBlockName, header == received || received[2] == '0');
  SDefiniteBlock again;
  FUZZ_CHECK(
      kDefiniteBlockName,
      ReadDefiniteBlock(header + std::string(bytes.substr(block.Offset, block.Length)), again) &&
          again.Length == block.Length);
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("definite_block", FuzzDefiniteBlock);
