/* A DAxxxx board library that records its calls, under the plain C names.
 * The partial build leaves out da4300_Set_Atten, the last entry bound. */
#include <stdint.h>

#include "fake_chase.h"
#include "fake_chase_common.h"

extern "C" {

// Stands in for a DAxxxx board driver, so that a test can see which calls were made and with what
// arguments. Each da4300 entry renders its call as one line of text for Record, and the FakeDa
// entries reset, script and read back. Only da4300_Open gives a result, which FakeDaSetOpen
// chooses.
void FakeDaReset(void) {
  fake_reset();
  open_answer = 0;
  open_throws = 0;
  observer = nullptr;
}
int FakeDaCallCount(void) { return fake_count(); }
const char* FakeDaCall(int index) { return fake_call(index); }
void FakeDaSetOpen(int answer, int throws) {
  open_answer = answer;
  open_throws = throws;
}
void FakeDaSetObserver(void (*fn)(const char*)) { observer = fn; }

void da4300_CountCards() { Record("da4300_CountCards()"); }
// The call is recorded before the throw, so a failed open still leaves its line. A set open_throws
// wins over open_answer, which is narrowed to eight bits: 256 would come back as 0.
uint8_t da4300_Open(int32_t board) {
  Record("da4300_Open(" + std::to_string(board) + ")");
  if (open_throws) throw std::runtime_error("no driver");
  return static_cast<uint8_t>(open_answer);
}
void da4300_Close(int32_t board) { Record("da4300_Close(" + std::to_string(board) + ")"); }
void da4300_SetClock(int32_t board, int32_t hz) {
  Record("da4300_SetClock(" + std::to_string(board) + "," + std::to_string(hz) + ")");
}
void da4300_SetTriggerMode(int32_t board, int32_t mode, int32_t zero) {
  Record("da4300_SetTriggerMode(" + std::to_string(board) + "," + std::to_string(mode) + "," +
         std::to_string(zero) + ")");
}
void da4300_SetSoftTrigger() { Record("da4300_SetSoftTrigger()"); }
void da4300_SetMarkers() { Record("da4300_SetMarkers()"); }
void da4300_CreateSingleSegment() { Record("da4300_CreateSingleSegment()"); }
void da4300_CreateSegments(int32_t board, int32_t one, int32_t count, const int32_t* first) {
  // The last argument of Segments follows the pointer size: 2 * 8 + 24 = 40 in a 64-bit build, 32
  // in a 32-bit one.
  Record("da4300_CreateSegments(" + std::to_string(board) + "," + std::to_string(one) + "," +
         std::to_string(count) + "," + Segments(count, first, 2 * sizeof(void*) + 24) + ")");
}
void da4300_UpdateSegmentCmds() { Record("da4300_UpdateSegmentCmds()"); }
#ifndef MORVASK_FAKE_PARTIAL
void da4300_Set_Atten() { Record("da4300_Set_Atten()"); }
#endif
}
