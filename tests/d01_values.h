#pragma once
// The values a data file holds, as a test reads them back.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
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

// Whether the data file's values from first on are, bit for bit, per point the
// mean of the scans of a stream that measured it (NaN where none did), as the
// file stores them: streamed holds its scans one after another, points values
// each. Empty when they are; else the first that is not, or why none compares.
inline std::string DiffersFromMeanOfScans(const std::filesystem::path& data, size_t first,
                                          const std::vector<double>& streamed, size_t points) {
  const std::string bytes = ReadFileBytes(data);
  std::istringstream in(bytes);
  SD01Layout layout;
  if (!ReadD01Layout(in, bytes.size(), layout)) return "the data file does not read";
  const std::vector<double> values = D01Values(data);
  if (points == 0 || streamed.size() % points != 0 || first + points > values.size())
    return "the stream holds no whole scans of the file's points";
  const size_t scans = streamed.size() / points;
  const bool narrow = D01ValueSize(layout.format) == 4;
  for (size_t i = 0; i < points; ++i) {
    double sum = 0.0;
    size_t measured = 0;
    for (size_t scan = 0; scan < scans; ++scan) {
      const double v = streamed[scan * points + i];
      if (v != v) continue;  // not measured in that scan
      sum += v;
      ++measured;
    }
    double mean = measured > 0 ? sum / static_cast<double>(measured)
                               : std::numeric_limits<double>::quiet_NaN();
    if (narrow) mean = static_cast<float>(mean);
    const double held = values[first + i];
    if (std::memcmp(&held, &mean, sizeof mean) != 0 && !(held != held && mean != mean))
      return "point " + std::to_string(i) + " holds " + std::to_string(held) + ", the mean of " +
             std::to_string(measured) + " scans is " + std::to_string(mean);
  }
  return {};
}
