// Ini texts: every reader of the dialect on every key, and the text read back
// after it was written reads the same, and is written the same again.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <optional>
#include <string>
#include <vector>

#include "core/ini_file.h"

namespace {
constexpr size_t kIniMaxInput = 32 * 1024;
constexpr size_t kMaxKeysRead = 200;  // dialect readers per input
constexpr std::string_view kIniName = "ini";

struct SIniView {
  std::vector<std::string> sections;
  std::vector<std::vector<std::string>> keys;
  std::vector<std::vector<std::string>> values;
  bool operator==(const SIniView&) const = default;
};

SIniView View(const SIniFileEx& ini) {
  SIniView v;
  ini.ReadSections(v.sections);
  for (const std::string& s : v.sections) {
    std::vector<std::string> keys;
    ini.ReadSection(s, keys);
    std::vector<std::string> values;
    for (const std::string& k : keys) values.push_back(ini.ReadString(s, k, "\x01missing"));
    v.keys.push_back(std::move(keys));
    v.values.push_back(std::move(values));
  }
  return v;
}

void ReadDialect(SIniFileEx& ini, const SIniView& v) {
  size_t budget = kMaxKeysRead;
  for (size_t i = 0; i < v.sections.size(); ++i) {
    for (const std::string& key : v.keys[i]) {
      if (budget-- == 0) return;
      const std::string& s = v.sections[i];
      std::string text;
      IniReadString(ini, s, key, text, "def");
      IniReadBool(ini, s, key, true);
      IniReadValueWithUnit(ini, s, key, 1.0, "s");
      std::vector<std::string> list;
      IniReadList(ini, list, s, "", "\\", ",;", key);
      IniReadListDefault(ini, list, s, "x", key);
      IniReadSplitList(ini, s, key, list, "", " ", 3, "");
      IniReadTStrings(ini, s, key, list);
      std::vector<std::string> lines;
      IniReadLines(ini, s, key, std::string("none"), lines);
      ini.ReadInteger(s, key, 0);
      ini.ReadFloat(s, key, 0.0);
    }
  }
}
}  // namespace

int FuzzIni(const uint8_t* data, size_t size) {
  if (size > kIniMaxInput) return 0;
  SIniFileEx ini("");
  ini.LoadFromText(FuzzText(data, size));
  const SIniView view = View(ini);
  ReadDialect(ini, view);

  // Saved and loaded again: the same sections, keys and values.
  const std::string saved = ini.ToText();
  SIniFileEx reloaded("");
  reloaded.LoadFromText(saved);
  FUZZ_CHECK(kIniName, View(reloaded) == view);
  FUZZ_CHECK(kIniName, reloaded.ToText() == saved);

  // A key taken out of the text is found by no reader of it, this one or
  // one that also ends lines at a lone CR.
  const std::string_view text = FuzzText(data, size);
  for (std::size_t i = 0; i < view.keys.size() && i < 4; ++i) {
    if (view.keys[i].empty()) continue;
    const std::string& key = view.keys[i].front();
    const std::string kept = IniTextWithoutKey(text, key);
    SIniFileEx filtered("");
    filtered.LoadFromText(kept);
    for (const std::string& section : view.sections)
      FUZZ_CHECK(kIniName, !filtered.ValueExists(section, key));
    std::vector<std::string> lines;
    SplitLines(kept, lines);
    for (const std::string& line : lines) {
      SIniFileEx one("");
      one.LoadFromText("[s]\n" + line);
      FUZZ_CHECK(kIniName, !one.ValueExists("s", key));
    }
  }

  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("ini", FuzzIni);
