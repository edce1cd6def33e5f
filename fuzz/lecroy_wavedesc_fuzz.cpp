// The LeCroy WAVEDESC decoder.
//
// Input: the descriptor block as received (any length).
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include "drivers/digitizers/lecroy_wavedesc.h"

namespace {
constexpr size_t kLecroyWavedescMaxInput = 4096;
constexpr std::string_view kLecroyWavedescName = "lecroy_wavedesc";
}  // namespace

// A block that Decode refuses ends the run as a pass, so the field checks hold only for
// descriptors it accepts.
int FuzzLeCroyWaveDesc(const uint8_t* data, size_t size) {
  if (size > kLecroyWavedescMaxInput) return 0;
  const std::string_view block = FuzzText(data, size);
  SLeCroyWaveMasterAux desc;
  if (desc.Decode(block.data(), block.size())) {
    // Acceptance must imply a full descriptor: input even one byte shorter than kSize has to be
    // refused.
    FUZZ_CHECK(kLecroyWavedescName, size >= SLeCroyWaveMasterAux::kSize);
    FUZZ_CHECK(kLecroyWavedescName, desc.CommOrder == 1);
    FUZZ_CHECK(kLecroyWavedescName, desc.TemplateName.size() <= 16 && desc.VertUnit.size() <= 48);
    // The count must fit in 16 unsigned bits, so 65535 passes and 65536 aborts.
    FUZZ_CHECK(kLecroyWavedescName, desc.NomSubarrayCount >= 0 && desc.NomSubarrayCount <= 0xffff);
  }
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("lecroy_wavedesc", FuzzLeCroyWaveDesc);
