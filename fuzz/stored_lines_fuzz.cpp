// Stored property lines ("value, flags,safe value, lower, upper") as a lab
// writes them in a configuration: read for a numeric and a list property,
// saved, read and saved again. The program's own line reads back to itself,
// and its save invents no "nan".
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "core/ini_file.h"
#include "framework/device.h"

namespace {
constexpr size_t kStoredLineMaxInput = 4096;
constexpr std::string_view kStoredLinesName = "stored_lines";
constexpr const char* kSection = "Dev";

// A device of two writable properties: Power in dBm and a list of three.
void AddStoredLineProperties(SDevice& device) {
  SDeviceProp* power = device.AddProperty("", "Power", "dBm", SPropImage::kAccessWrite);
  power->SetRange(-30.0, 25.0, true);
  power->SetIncrements(0.1, 0.01, -2);
  SDeviceProp* list = device.AddProperty("", "Sensitivity", "", SPropImage::kAccessWrite);
  for (const char* option : {"2 nV", "5 nV", "10 nV"}) list->AddListItem(option);
}

// Both properties loaded from their lines, then saved: the saved lines.
std::string LoadAndSave(const std::string& power, const std::string& list) {
  SIniFileEx in("");
  in.WriteString(kSection, "Power", power);
  in.WriteString(kSection, "Sensitivity", list);
  SDevice device(kSection, &in, nullptr);
  AddStoredLineProperties(device);
  for (int32_t i = 0; i < device.GetPropCount(); ++i) device.LoadPropertyKey(&in, i);
  SIniFileEx out("");
  for (int32_t i = 0; i < device.GetPropCount(); ++i) device.WritePropertyKey(&out, i, true);
  return out.ReadString(kSection, "Power", "") + "\n" + out.ReadString(kSection, "Sensitivity", "");
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}
}  // namespace

int FuzzStoredLines(const uint8_t* data, size_t size) {
  if (size > kStoredLineMaxInput) return 0;
  // One line of text: an ini value holds no line end.
  std::string line(FuzzText(data, size));
  line = line.substr(0, line.find_first_of("\r\n"));
  const std::string saved = LoadAndSave(line, line);
  const std::size_t end = saved.find('\n');
  FUZZ_CHECK(kStoredLinesName, LoadAndSave(saved.substr(0, end), saved.substr(end + 1)) == saved);
  if (Lower(line).find("nan") == std::string::npos)
    FUZZ_CHECK(kStoredLinesName, Lower(saved).find("nan") == std::string::npos);
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("stored_lines", FuzzStoredLines);
