#pragma once
// Fuzz target bodies, free of libFuzzer: the libFuzzer mains (fuzz/) and the
// corpus replay of the test build (tests/fuzz/) call the same functions.
// Each returns 0; a fault aborts (sanitizer report or FuzzCheck).
//
// A target registers itself in its own file with MORVASK_FUZZ_TARGET_REGISTER;
// its corpus is the directory tests/fuzz/<name>/, and the build makes a
// libFuzzer program "fuzz_<name>" for every such directory.
#include <cstddef>
#include <cstdint>
#include <string_view>

struct SFuzzTarget {
  std::string_view name;  // also the corpus directory under tests/fuzz/
  int (*run)(const uint8_t*, size_t);
};

// None when no target of that name is linked in.
const SFuzzTarget* FindFuzzTarget(std::string_view name);

struct SFuzzRegistrar {
  SFuzzRegistrar(std::string_view name, int (*run)(const uint8_t*, size_t));
};

#define MORVASK_FUZZ_CONCAT2(a, b) a##b
#define MORVASK_FUZZ_CONCAT(a, b) MORVASK_FUZZ_CONCAT2(a, b)
#define MORVASK_FUZZ_TARGET_REGISTER(name, fn) \
  static const SFuzzRegistrar MORVASK_FUZZ_CONCAT(fuzzRegistrar_, __COUNTER__)(name, fn)
