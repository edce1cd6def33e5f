// Experiment header (".exp") and binary data (".d01") files as the loader
// reads them from disk, then the header written again from what was loaded.
//
// Input: the header text, optionally followed by the separator line and the
// bytes of the data file.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <filesystem>
#include <sstream>

#include "core/data_stream.h"
#include "experiment/experiment.h"

namespace {
constexpr size_t kExperimentFilesMaxInput = 256 * 1024;
constexpr std::string_view kExperimentFilesName = "experiment_files";
constexpr std::string_view kDataSeparator = "\n@@d01@@\n";
}  // namespace

int FuzzExperimentFiles(const uint8_t* data, size_t size) {
  if (size > kExperimentFilesMaxInput) return 0;
  std::string_view header, binary;
  FuzzSplit(FuzzText(data, size), kDataSeparator, header, binary);
  const std::string path = FuzzWriteFile("f.exp", header);
  const std::string dataPath = (FuzzScratchDir() / "f.d01").string();
  std::error_code ec;
  if (binary.empty())
    std::filesystem::remove(dataPath, ec);
  else
    FuzzWriteFile("f.d01", binary);

  auto e = SExperiment::LoadExperiment(path, "d01", {"Dummy"}, true);
  FUZZ_CHECK(kExperimentFilesName, e != nullptr);
  // Data that was read fits in the file it came from.
  uint64_t bytes = 0;
  for (const SDataStream* s : e->streams)
    if (s->IsDataValid()) bytes += uint64_t{s->total} * 4;
  FUZZ_CHECK(kExperimentFilesName, bytes <= binary.size());

  // As the server loads: what it refuses leaves no value read behind.
  std::string failure;
  auto refused =
      SExperiment::LoadExperiment(path, "d01", {"Dummy"}, true, UINT64_MAX, nullptr, &failure);
  FUZZ_CHECK(kExperimentFilesName, refused != nullptr);
  if (!failure.empty())
    for (const SDataStream* s : refused->streams)
      FUZZ_CHECK(kExperimentFilesName, !s->IsDataValid());
  std::ostringstream out;
  e->WriteHeader(out, true, "fuzz");
  SSerialBlock block;
  e->Serialize(block, 0);
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("experiment_files", FuzzExperimentFiles);
