#pragma once
// Fuzz target bodies, free of libFuzzer: the libFuzzer mains (fuzz/) and the
// corpus replay of the test build (tests/fuzz/) call the same functions.
// Each returns 0; a fault aborts (sanitizer report or FuzzCheck).
#include <cstddef>
#include <cstdint>
#include <string_view>

int FuzzBlock(const uint8_t* data, size_t size);
int FuzzDeserialize(const uint8_t* data, size_t size);
int FuzzIni(const uint8_t* data, size_t size);
int FuzzProgram(const uint8_t* data, size_t size);
int FuzzExperimentFiles(const uint8_t* data, size_t size);
int FuzzPulseConfigFile(const uint8_t* data, size_t size);
int FuzzUnits(const uint8_t* data, size_t size);

struct SFuzzTarget {
  std::string_view name;  // also the corpus directory under tests/fuzz/
  int (*run)(const uint8_t*, size_t);
};

// One line per target; the build makes a libFuzzer program "fuzz_<name>" of each.
inline constexpr SFuzzTarget kFuzzTargets[] = {
    {"block", FuzzBlock},
    {"deserialize", FuzzDeserialize},
    {"ini", FuzzIni},
    {"program", FuzzProgram},
    {"experiment_files", FuzzExperimentFiles},
    {"cfp", FuzzPulseConfigFile},
    {"units", FuzzUnits},
};
