#pragma once
// The process's resident memory as the kernel counts it, for tests that bound
// what an operation may cost.
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

// A line of /proc/self/status in kB ("VmRSS" held now, "VmHWM" the peak); 0
// when it is not there.
inline std::size_t ProcessStatusKilobytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ':')
      return static_cast<std::size_t>(std::atoll(line.c_str() + key.size() + 1));
  return 0;
}

// The peak ("VmHWM") starts again from what the process holds now.
inline void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }
