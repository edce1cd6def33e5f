#pragma once
// An ini held in memory only.
#include <memory>
#include <string_view>

#include "core/ini_file.h"

inline std::unique_ptr<SIniFileEx> MemoryIni(std::string_view text = {}) {
  auto ini = std::make_unique<SIniFileEx>("");
  ini->LoadFromText(text);
  return ini;
}
