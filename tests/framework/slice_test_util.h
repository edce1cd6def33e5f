#pragma once
// Acquisition slices written as their sizes and repeats.
#include <cstdint>
#include <initializer_list>

#include "framework/acquisition_slice.h"

// The sizes and repeats from dimension 0 on (the rest stay 1), marked for
// reading.
inline SAcquisitionSlice Slice(std::initializer_list<int32_t> sizes,
                               std::initializer_list<int32_t> repeats = {}) {
  SAcquisitionSlice s;
  int i = 0;
  for (int32_t v : sizes) s.sizes[i++] = v;
  i = 0;
  for (int32_t v : repeats) s.repeats[i++] = v;
  s.readActive = true;
  return s;
}
