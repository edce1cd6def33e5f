// libFuzzer entry of one target; MORVASK_FUZZ_TARGET names its body.
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return MORVASK_FUZZ_TARGET(data, size);
}
