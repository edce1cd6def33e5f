// Pulse configuration files (".cfp"): loaded from disk, queried, saved, and
// the saved file loaded and saved again gives the same file.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <fstream>
#include <sstream>

#include "experiment/pulse_config.h"

namespace {
constexpr size_t kCfpMaxInput = 64 * 1024;
constexpr std::string_view kCfpName = "cfp";

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}
}  // namespace

int FuzzPulseConfigFile(const uint8_t* data, size_t size) {
  if (size > kCfpMaxInput) return 0;
  FuzzWriteFile("in.cfp", FuzzText(data, size));
  const std::string dir = FuzzScratchDir().string();

  SPulseConfig config;
  config.Load(dir, "in.cfp");
  for (size_t i = 0; i < config.commands.size(); ++i) {
    config.GetMaxChannelLength(i);
    const SPulseCommand& c = config.commands[i];
    FUZZ_CHECK(kCfpName, config.FindCommandIndex(c.name) <= i);
    // By path only the first ones, as many as a number can name: each lookup
    // walks the lists.
    if (i >= SPulseConfig::kNoCommand) continue;
    for (std::size_t k = 0; k < c.patterns.size() && k < SPulseConfig::kNoCommand; ++k)
      config.FindChannel("0@" + c.patterns[k].name + "@" + c.name);
  }
  SSerialBlock block;
  config.Serialize(block, false);

  if (!config.Save(dir, "a.cfp")) return 0;
  SPulseConfig reloaded;
  reloaded.Load(dir, "a.cfp");
  FUZZ_CHECK(kCfpName, reloaded.commands.size() == config.commands.size());
  for (size_t i = 0; i < config.commands.size() && i < reloaded.commands.size(); ++i)
    FUZZ_CHECK(kCfpName,
               reloaded.commands[i].patterns.size() == config.commands[i].patterns.size());
  FUZZ_CHECK(kCfpName, reloaded.Save(dir, "b.cfp"));
  FUZZ_CHECK(kCfpName, ReadWhole(dir + "/a.cfp") == ReadWhole(dir + "/b.cfp"));
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("cfp", FuzzPulseConfigFile);
