#pragma once
// The values a data file holds, as a test reads them back.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "experiment/experiment_files.h"
#include "test_support.h"

// The values of every data set in a data file, in file order; empty when it
// does not read.
inline std::vector<double> D01Values(const std::filesystem::path& data) {
  const std::string bytes = ReadFileBytes(data);
  std::istringstream in(bytes);
  SD01Layout layout;
  if (!ReadD01Layout(in, bytes.size(), layout)) return {};
  const uint32_t width = D01ValueSize(layout.format);
  std::vector<double> values;
  for (uint64_t at = layout.dataOffset; at + width <= layout.dataOffset + layout.dataBytes;
       at += width) {
    if (width == 8) {
      double v;
      std::memcpy(&v, bytes.data() + at, 8);
      values.push_back(v);
    } else {
      float v;
      std::memcpy(&v, bytes.data() + at, 4);
      values.push_back(v);
    }
  }
  return values;
}
