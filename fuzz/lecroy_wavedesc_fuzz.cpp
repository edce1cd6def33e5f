// The LeCroy WAVEDESC decoder.
//
// Input: the descriptor block as received (any length).
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include "drivers/digitizers/lecroy_wavedesc.h"

namespace {
constexpr size_t kMaxInput = 4096;
constexpr std::string_view kName = "lecroy_wavedesc";
}  // namespace

int FuzzLeCroyWaveDesc(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view block = FuzzText(data, size);
  SLeCroyWaveMasterAux desc;
  if (desc.Decode(block.data(), block.size())) {
    FUZZ_CHECK(kName, size >= SLeCroyWaveMasterAux::kSize);
    FUZZ_CHECK(kName, desc.CommOrder == 1);
    FUZZ_CHECK(kName, desc.TemplateName.size() <= 16 && desc.VertUnit.size() <= 48);
    FUZZ_CHECK(kName, desc.NomSubarrayCount >= 0 && desc.NomSubarrayCount <= 0xffff);
  }
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("lecroy_wavedesc", FuzzLeCroyWaveDesc);
