/* A legacy NI-DAQ library that records its calls and answers as scripted.
 * The partial build leaves out CTR_Square, the last entry bound. */
#include "fake_nidaq.h"

#include <stdint.h>

#include "fake_script.h"

typedef int16_t i16;
typedef uint16_t u16;
typedef int32_t i32;
typedef uint32_t u32;
typedef double f64;

static int board_code;
static int rate_timebase = 1;
static int rate_interval;
#define FAKE_SCAN_DATA_MAX 256
static i16 scan_data[FAKE_SCAN_DATA_MAX];
static int scan_data_count;
static long last_scan_count;
static long retrieved_answer = -1;
static f64 volts_answer = 1.25;

static i16 status_of(const char* name) { return (i16)fake_status(name, 0); }

void FakeNiDaqReset(void) {
  fake_reset();
  board_code = 0;
  rate_timebase = 1;
  rate_interval = 0;
  scan_data_count = 0;
  last_scan_count = 0;
  retrieved_answer = -1;
  volts_answer = 1.25;
}
int FakeNiDaqCallCount(void) { return fake_count(); }
const char* FakeNiDaqCall(int index) { return fake_call(index); }
void FakeNiDaqScript(const char* name, long status, int times) { fake_script(name, status, times); }
void FakeNiDaqSetBoardCode(int code) { board_code = code; }
void FakeNiDaqSetScanData(const short* values, int count) {
  int i;
  if (count < 0) count = 0;
  if (count > FAKE_SCAN_DATA_MAX) count = FAKE_SCAN_DATA_MAX;
  for (i = 0; i < count; ++i) scan_data[i] = values[i];
  scan_data_count = count;
}
void FakeNiDaqSetRetrieved(long count) { retrieved_answer = count; }
void FakeNiDaqSetVolts(double volts) { volts_answer = volts; }
void FakeNiDaqSetRateAnswer(int timebase, int interval) {
  rate_timebase = timebase;
  rate_interval = interval;
}

i16 Init_DA_Brds(i16 device, i16* code) {
  fake_record("Init_DA_Brds(%d)", device);
  *code = (i16)board_code;
  return status_of("Init_DA_Brds");
}

i16 DIG_Prt_Config(i16 device, i16 port, i16 mode, i16 direction) {
  fake_record("DIG_Prt_Config(%d,%d,%d,%d)", device, port, mode, direction);
  return status_of("DIG_Prt_Config");
}

i16 DIG_Line_Config(i16 device, i16 port, i16 line, i16 direction) {
  fake_record("DIG_Line_Config(%d,%d,%d,%d)", device, port, line, direction);
  return status_of("DIG_Line_Config");
}

i16 DIG_Out_Prt(i16 device, i16 port, i32 pattern) {
  fake_record("DIG_Out_Prt(%d,%d,%d)", device, port, pattern);
  return status_of("DIG_Out_Prt");
}

i16 DIG_Out_Line(i16 device, i16 port, i16 line, i16 state) {
  fake_record("DIG_Out_Line(%d,%d,%d,%d)", device, port, line, state);
  return status_of("DIG_Out_Line");
}

i16 DIG_In_Prt(i16 device, i16 port, i32* pattern) {
  fake_record("DIG_In_Prt(%d,%d)", device, port);
  *pattern = 0x5A;
  return status_of("DIG_In_Prt");
}

i16 DIG_In_Line(i16 device, i16 port, i16 line, i16* state) {
  fake_record("DIG_In_Line(%d,%d,%d)", device, port, line);
  *state = 1;
  return status_of("DIG_In_Line");
}

i16 DAQ_Clear(i16 device) {
  fake_record("DAQ_Clear(%d)", device);
  return status_of("DAQ_Clear");
}

i16 DAQ_Rate(f64 rate, i16 units, i16* timebase, u16* interval) {
  fake_record("DAQ_Rate(%g,%d)", rate, units);
  *timebase = (i16)rate_timebase;
  *interval = (u16)rate_interval;
  return status_of("DAQ_Rate");
}

i16 DAQ_Config(i16 device, i16 trigger, i16 clock) {
  fake_record("DAQ_Config(%d,%d,%d)", device, trigger, clock);
  return status_of("DAQ_Config");
}

i16 DAQ_Check(i16 device, i16* stopped, u32* retrieved) {
  fake_record("DAQ_Check(%d)", device);
  *stopped = 1;
  *retrieved = (u32)(retrieved_answer >= 0 ? retrieved_answer : last_scan_count);
  return status_of("DAQ_Check");
}

i16 SCAN_Setup(i16 device, i16 channels, i16* list, i16* gains) {
  char text[FAKE_CALL_TEXT];
  int used = snprintf(text, sizeof text, "SCAN_Setup(%d,%d", device, channels);
  int i;
  for (i = 0; i < channels && used > 0 && (size_t)used < sizeof text; ++i)
    used += snprintf(text + used, sizeof text - (size_t)used, ",%d:%d", list[i], gains[i]);
  fake_record("%s)", text);
  return status_of("SCAN_Setup");
}

i16 SCAN_Start(i16 device, i16* buffer, u32 count, i16 sampleTimebase, u16 sampleInterval,
               i16 scanTimebase, u16 scanInterval) {
  u32 i;
  fake_record("SCAN_Start(%d,%u,%d,%u,%d,%u)", device, count, sampleTimebase, sampleInterval,
              scanTimebase, scanInterval);
  /* Every sample tells its place, so a test sees where data lie, unless
   * the test scripted the samples (repeated to fill the buffer). */
  for (i = 0; i < count; ++i)
    buffer[i] = scan_data_count > 0 ? scan_data[i % (u32)scan_data_count] : (i16)i;
  last_scan_count = (long)count;
  return status_of("SCAN_Start");
}

i16 SCAN_Demux(i16* buffer, u32 count, i16 channels, i16 boards) {
  (void)buffer;
  fake_record("SCAN_Demux(%u,%d,%d)", count, channels, boards);
  return status_of("SCAN_Demux");
}

i16 AI_Read(i16 device, i16 channel, i16 gain, i16* value) {
  fake_record("AI_Read(%d,%d,%d)", device, channel, gain);
  *value = 0;
  return status_of("AI_Read");
}

i16 AI_VRead(i16 device, i16 channel, i16 gain, f64* volts) {
  fake_record("AI_VRead(%d,%d,%d)", device, channel, gain);
  *volts = volts_answer;
  return status_of("AI_VRead");
}

i16 AI_Configure(i16 device, i16 channel, i16 mode, i16 range, i16 polarity, i16 drive) {
  fake_record("AI_Configure(%d,%d,%d,%d,%d,%d)", device, channel, mode, range, polarity, drive);
  return status_of("AI_Configure");
}

i16 AO_Calibrate(i16 device, i16 operation, i16 location) {
  fake_record("AO_Calibrate(%d,%d,%d)", device, operation, location);
  return status_of("AO_Calibrate");
}

i16 AO_Configure(i16 device, i16 channel, i16 polarity, i16 reference, f64 volts, i16 update) {
  fake_record("AO_Configure(%d,%d,%d,%d,%.1f,%d)", device, channel, polarity, reference, volts,
              update);
  return status_of("AO_Configure");
}

i16 AO_Change_Parameter(i16 device, i16 channel, u32 parameter, u32 value) {
  fake_record("AO_Change_Parameter(%d,%d,%u,%u)", device, channel, parameter, value);
  return status_of("AO_Change_Parameter");
}

i16 AO_Update(i16 device) {
  fake_record("AO_Update(%d)", device);
  return status_of("AO_Update");
}

i16 AO_Write(i16 device, i16 channel, i16 value) {
  fake_record("AO_Write(%d,%d,%d)", device, channel, value);
  return status_of("AO_Write");
}

i16 AO_VWrite(i16 device, i16 channel, f64 volts) {
  fake_record("AO_VWrite(%d,%d,%g)", device, channel, volts);
  return status_of("AO_VWrite");
}

#ifndef MORVASK_FAKE_PARTIAL
i16 CTR_Square(i16 device, i16 counter, i16 timebase, u16 period1, u16 period2) {
  fake_record("CTR_Square(%d,%d,%d,%u,%u)", device, counter, timebase, period1, period2);
  return status_of("CTR_Square");
}
#endif
