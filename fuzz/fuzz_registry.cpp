#include "fuzz_targets.h"

#include <vector>

namespace {
// Filled by the registrars during static initialisation, read afterwards.
std::vector<SFuzzTarget>& Targets() {
  static std::vector<SFuzzTarget> targets;
  return targets;
}
}  // namespace

SFuzzRegistrar::SFuzzRegistrar(std::string_view name, int (*run)(const uint8_t*, size_t)) {
  Targets().push_back({name, run});
}

const SFuzzTarget* FindFuzzTarget(std::string_view name) {
  for (const SFuzzTarget& t : Targets())
    if (t.name == name) return &t;
  return nullptr;
}
