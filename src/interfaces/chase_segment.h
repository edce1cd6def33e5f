#pragma once
// The segment record both Chase board libraries take with CreateSegments.
// The 32-bit libraries documented a 32-byte record with 4-byte addresses;
// a 64-bit process cannot hand over such an address, so the record is the
// native structure with the same fields in the same order:
//   Number int32, Data (16-bit samples, Points of them), Points uint32,
//   Repeats uint32, BeginValue int32, EndValue int32, TriggerFlag int32,
//   Next int32 (the Number of the record that follows; the last names 0).
#include <cstdint>

struct SChaseSegment {
  int32_t Number = 0;
  uint16_t* Data = nullptr;  // the caller's samples; two records may share them
  uint32_t Points = 0;
  uint32_t Repeats = 0;
  int32_t BeginValue = 0;
  int32_t EndValue = 0;
  int32_t TriggerFlag = 0;
  int32_t Next = 0;
};

// An entry that is bound but never called: only its name matters.
using SChaseUncalled = void (*)();
