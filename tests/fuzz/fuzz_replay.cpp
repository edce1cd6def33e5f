// Replays a corpus directory through its fuzz target: every file, in name
// order. A fault aborts (sanitizer report or a broken property).
//   fuzz_replay <target> <directory>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_targets.h"

// Returns 2 when nothing could be replayed and 0 when every file went through. A fault in a target
// does not return here, since it aborts the process.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_replay <target> <corpus directory>\n");
    return 2;
  }
  const std::string_view name = argv[1];
  const SFuzzTarget* target = FindFuzzTarget(name);
  if (!target) {
    std::fprintf(stderr, "fuzz_replay: no target %s\n", argv[1]);
    return 2;
  }
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(argv[2], ec))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // An empty directory counts as an error, so a wrong path cannot pass for a successful replay.
  if (ec || files.empty()) {
    std::fprintf(stderr, "fuzz_replay: no corpus in %s\n", argv[2]);
    return 2;
  }
  // Directory order is unspecified; sorting makes each run repeat the same sequence.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    std::printf("%s (%zu bytes)\n", file.filename().c_str(), bytes.size());
    // An abort does not flush stdio, so without this the name of the failing file could be lost.
    std::fflush(stdout);
    target->run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%zu inputs replayed through %s\n", files.size(), argv[1]);
  return 0;
}
