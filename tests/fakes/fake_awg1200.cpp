/* An AWG1000-family board library that records its calls. The partial
 * build leaves out _AWG1200_ReadBlock, the last entry bound. */
#include <stdint.h>

#include <charconv>
#include <mutex>

#include "fake_chase.h"
#include "fake_chase_common.h"

extern "C" {

namespace {
// While nonzero, _AWG1200_CreateSegments throws after it has recorded the call and stored its
// table.
int create_throws;
// Two boards' devices may create segments from their own threads at once.
std::mutex table_mutex;
std::string last_table;  // under table_mutex
}  // namespace

// Returns every switch to its default and drops the observer too, so a test has to set its
// observer again after a reset. The value 3 for open_answer comes from here: as a plain global it
// starts at 0.
void FakeAwgReset(void) {
  fake_reset();
  open_answer = 3;
  open_throws = 0;
  observer = nullptr;
  create_throws = 0;
  const std::lock_guard lock(table_mutex);
  last_table.clear();
}
void FakeAwgSetCreateThrows(int throws) { create_throws = throws; }
// The lock covers only the fetch of the pointer. The text belongs to last_table, so the pointer
// holds until the next reset or _AWG1200_CreateSegments changes that string; copy it to keep it
// longer.
const char* FakeAwgLastTable(void) {
  const std::lock_guard lock(table_mutex);
  return last_table.c_str();
}
int FakeAwgCallCount(void) { return fake_count(); }
const char* FakeAwgCall(int index) { return fake_call(index); }
void FakeAwgSetOpen(int answer, int throws) {
  open_answer = answer;
  open_throws = throws;
}
void FakeAwgSetObserver(void (*fn)(const char*)) { observer = fn; }

// Recorded before the throw, so a failed open still counts as a call. The answer is cut to one
// byte: 256 would come back as 0.
uint8_t _AWG1200_Open() {
  Record("AWG1200_Open()");
  if (open_throws) throw std::runtime_error("no driver");
  return static_cast<uint8_t>(open_answer);
}
void _AWG1200_Close() { Record("AWG1200_Close()"); }
void _AWG1200_SetClock(double hz) {
  // std::to_string's "%f" without the locale's comma, as the tests read it.
  char text[64];
  // With fixed notation and six decimals, 1.2e9 becomes "1200000000.000000". to_chars writes no
  // terminating zero, hence the string is built from the range up to end.
  const auto end = std::to_chars(text, text + sizeof text, hz, std::chars_format::fixed, 6).ptr;
  Record("AWG1200_SetClock(" + std::string(text, end) + ")");
}
void _AWG1200_SetTriggerMode(int32_t mode, int32_t edge) {
  Record("AWG1200_SetTriggerMode(" + std::to_string(mode) + "," + std::to_string(edge) + ")");
}
void _AWG1200_SetSoftTrigger() { Record("AWG1200_SetSoftTrigger()"); }
void _AWG1200_SetMarkers() { Record("AWG1200_SetMarkers()"); }
void _AWG1200_SetOffset() { Record("AWG1200_SetOffset()"); }
void _AWG1200_CreateSingleSegment() { Record("AWG1200_CreateSingleSegment()"); }
void _AWG1200_CreateSegments(int32_t count, const int32_t* first) {
  // The stride is the record size in bytes: Number padded to pointer size, the data pointer, then
  // six 4-byte fields. With 8-byte pointers that is 16 + 24 = 40.
  Record("AWG1200_CreateSegments(" + std::to_string(count) + "," +
         Segments(count, first, 2 * sizeof(void*) + 24) + ")");
  {
    // The inner block frees the mutex before the possible throw, and the table is already stored
    // by then, so a refused call can still be inspected.
    const std::lock_guard lock(table_mutex);
    last_table = Table(count, first, 2 * sizeof(void*) + 24);
  }
  if (create_throws) throw std::runtime_error("board refused the segments");
}
void _AWG1200_UpdateSegmentCmds() { Record("AWG1200_UpdateSegmentCmds()"); }
void _AWG1200_SetNoiseAtten() { Record("AWG1200_SetNoiseAtten()"); }
void _AWG1200_SetMainAtten() { Record("AWG1200_SetMainAtten()"); }
// Only the first sample goes into the record, and 0 stands in when count is not positive or
// samples is null. Samples {5, 6} at first 0 give "AWG1200_WriteBlock(0,0,2,5)" when zero is 0.
void _AWG1200_WriteBlock(int32_t zero, int32_t first, int32_t count, const uint16_t* samples) {
  Record("AWG1200_WriteBlock(" + std::to_string(zero) + "," + std::to_string(first) + "," +
         std::to_string(count) + "," + std::to_string(count > 0 && samples ? samples[0] : 0) + ")");
}
#ifndef MORVASK_FAKE_PARTIAL
void _AWG1200_ReadBlock() { Record("AWG1200_ReadBlock()"); }
#endif
}
