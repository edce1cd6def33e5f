#pragma once
// How experiments are saved (the runner's settings).
#include <cstdint>
#include <string>

struct SSaveFormat {
  bool PrintHeader = false;  // title line of the text export
  bool PrintX = true;        // X column of the text export
  std::string FileExt = "dat";
  char Separator = ' ';
  int32_t DataFormat = 0;  // values of the data file: 0 double, 1 float
  // A header written without its data file records none, so a load takes it alone.
  static constexpr int32_t kNoDataFile = -1;
};
