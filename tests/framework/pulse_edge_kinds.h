#pragma once
// The edge kinds a test hands to AddPulseEdge: rising, falling, either.
#include <cstdint>

inline constexpr uint8_t kUp = 1, kDn = 2, kDontCare = 3;
