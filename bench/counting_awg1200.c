/* An AWG1000-family board library that only counts the samples it is given. */
#include <stddef.h>
#include <stdint.h>

static long samples;
static long calls;

long CountingAwgSamples(void) { return samples; }
long CountingAwgCalls(void) { return calls; }

unsigned char _AWG1200_Open(void) { return 3; }
void _AWG1200_Close(void) {}
void _AWG1200_SetClock(double hz) {
  (void)hz;
  ++calls;
}
void _AWG1200_SetTriggerMode(int32_t mode, int32_t edge) {
  (void)mode;
  (void)edge;
  ++calls;
}
void _AWG1200_SetSoftTrigger(void) { ++calls; }
void _AWG1200_SetMarkers(void) {}
void _AWG1200_SetOffset(void) {}
void _AWG1200_CreateSingleSegment(void) {}
/* Points is the uint32 after the record's number and sample pointer. */
void _AWG1200_CreateSegments(int32_t count, const char* first) {
  ++calls;
  for (int32_t i = 0; i < count; ++i) {
    const char* record = first + (size_t)i * (2 * sizeof(void*) + 24);
    samples += *(const uint32_t*)(const void*)(record + 2 * sizeof(void*));
  }
}
void _AWG1200_UpdateSegmentCmds(void) {}
void _AWG1200_SetNoiseAtten(void) {}
void _AWG1200_SetMainAtten(void) {}
void _AWG1200_WriteBlock(int32_t zero, int32_t first, int32_t count, const uint16_t* data) {
  (void)zero;
  (void)first;
  (void)count;
  (void)data;
}
void _AWG1200_ReadBlock(void) {}
