// libFuzzer entry of one target; MORVASK_FUZZ_TARGET_NAME names it.
#include <cstdio>
#include <cstdlib>

#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SFuzzTarget* target = FindFuzzTarget(MORVASK_FUZZ_TARGET_NAME);
  if (!target) {
    std::fprintf(stderr, "no fuzz target %s\n", MORVASK_FUZZ_TARGET_NAME);
    std::abort();
  }
  return target->run(data, size);
}
