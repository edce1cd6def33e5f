// Pulse configuration files (".cfp"): loaded from disk, queried, saved, and
// the saved file loaded and saved again gives the same file.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <fstream>
#include <iterator>
#include <set>

#include "experiment/pulse_config.h"

namespace {
constexpr size_t kMaxInput = 64 * 1024;
constexpr std::string_view kName = "cfp";

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

int FuzzPulseConfigFile(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  FuzzWriteFile("in.cfp", FuzzText(data, size));
  const std::string dir = FuzzScratchDir().string();

  SPulseConfig config;
  config.Load(dir, "in.cfp");
  for (size_t i = 0; i < config.commands.size(); ++i) {
    config.GetMaxChannelLength(i);
    const SPulseCommand& c = config.commands[i];
    FUZZ_CHECK(kName, config.FindCommandIndex(c.name) <= i);
    for (const SPattern& p : c.patterns) config.FindChannel("0@" + p.name + "@" + c.name);
  }
  SSerialBlock block;
  config.Serialize(block, false);

  // Known and reported, left out until mended: an empty item in a command's
  // "arguments" list makes a pattern without a name, which a saved file loses.
  // So is a second command or pattern whose name differs only in letter case:
  // the file has one section for both.
  std::set<std::string> folded;
  auto fold = [](std::string s) {
    for (char& ch : s)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
  };
  for (const SPulseCommand& c : config.commands) {
    if (!folded.insert(fold(c.name)).second) return 0;
    for (const SPattern& p : c.patterns)
      if (p.name.empty() || !folded.insert(fold(c.name + "/" + p.name)).second) return 0;
  }
  if (!config.Save(dir, "a.cfp")) return 0;
  SPulseConfig reloaded;
  reloaded.Load(dir, "a.cfp");
  FUZZ_CHECK(kName, reloaded.commands.size() == config.commands.size());
  FUZZ_CHECK(kName, reloaded.Save(dir, "b.cfp"));
  FUZZ_CHECK(kName, ReadWhole(dir + "/a.cfp") == ReadWhole(dir + "/b.cfp"));
  return 0;
}
