#pragma once
// Helpers of the fuzz targets.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// A broken property is a fault like a crash: report and abort.
[[noreturn]] void FuzzFail(std::string_view target, std::string_view what);
#define FUZZ_CHECK(target, cond) \
  do {                           \
    if (!(cond)) FuzzFail(target, #cond); \
  } while (0)

inline std::string_view FuzzText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// A directory of this process for targets that read files; removed at exit.
const std::filesystem::path& FuzzScratchDir();
// Writes the bytes to name in the scratch directory and returns the path.
std::string FuzzWriteFile(std::string_view name, std::string_view bytes);

// Splits input at the first occurrence of the separator: the part before and
// the part after (empty when there is no separator).
void FuzzSplit(std::string_view input, std::string_view separator, std::string_view& first,
               std::string_view& second);
