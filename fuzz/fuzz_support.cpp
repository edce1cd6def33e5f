/*
 * Reports broken properties, keeps one scratch directory per process, created on first use, and
 * cuts inputs into parts for the targets.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <unistd.h>

void FuzzFail(std::string_view target, std::string_view what) {
  // The views need not end in a zero byte, so their lengths are passed as precision.
  std::fprintf(stderr, "fuzz target %.*s: property broken: %.*s\n", static_cast<int>(target.size()),
               target.data(), static_cast<int>(what.size()), what.data());
  std::abort();
}

namespace {
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    path = base / ("morvask-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path, ec);
  }
  // Runs at normal exit only: abort() in FuzzFail skips it and leaves the files behind.
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
}  // namespace

const std::filesystem::path& FuzzScratchDir() {
  static ScratchDir dir;
  return dir.path;
}

std::string FuzzWriteFile(std::string_view name, std::string_view bytes) {
  const std::string path = (FuzzScratchDir() / name).string();
  // Truncation keeps no tail of a longer earlier input.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// input is a copy of the view, so a caller may pass the same variable as input and second.
void FuzzSplit(std::string_view input, std::string_view separator, std::string_view& first,
               std::string_view& second) {
  const size_t at = input.find(separator);
  if (at == std::string_view::npos) {
    first = input;
    second = {};
    return;
  }
  first = input.substr(0, at);
  second = input.substr(at + separator.size());
}
