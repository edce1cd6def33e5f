#pragma once
// The field controllers' unit codes by the letters the tests write them with.
#include <cstdint>

#include "drivers/field/field_controller.h"

inline constexpr uint8_t T = SFieldController::kUnitT;
inline constexpr uint8_t G = SFieldController::kUnitG;
inline constexpr uint8_t A = SFieldController::kUnitA;
