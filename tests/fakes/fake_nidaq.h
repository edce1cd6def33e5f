/* The fake legacy NI-DAQ library's own entries, which tests reach with dlsym.
 * Calls are recorded with their arguments in decimal, e.g.
 * "Init_DA_Brds(1)", "DIG_Prt_Config(1,0,0,1)", "DIG_Out_Prt(1,4,10)",
 * "AO_Configure(1,0,0,0,10.0,0)", "DAQ_Rate(10,0)", "SCAN_Setup(1,3,0:1,1:1,2:1)"
 * (channel:gain pairs), "SCAN_Start(1,6,2,10,2,20)" (device, count,
 * timebases and intervals). Statuses are 0 unless scripted. */
#ifndef MORVASK_FAKE_NIDAQ_H
#define MORVASK_FAKE_NIDAQ_H

#ifdef __cplusplus
extern "C" {
#endif

void FakeNiDaqReset(void);
int FakeNiDaqCallCount(void);
const char* FakeNiDaqCall(int index);
void FakeNiDaqScript(const char* name, long status, int times);
/* The code Init_DA_Brds reports (0 after a reset). */
void FakeNiDaqSetBoardCode(int code);
/* What DAQ_Rate answers (timebase 1, interval 0 after a reset). */
void FakeNiDaqSetRateAnswer(int timebase, int interval);

/* The samples SCAN_Start writes, repeated over the buffer (none: each
 * sample's own place). */
void FakeNiDaqSetScanData(const short* values, int count);
/* What DAQ_Check reports retrieved (-1, after a reset: the last SCAN_Start's count). */
void FakeNiDaqSetRetrieved(long count);
/* What AI_VRead answers (1.25 after a reset). */
void FakeNiDaqSetVolts(double volts);

typedef void (*FakeNiDaqResetFn)(void);
typedef void (*FakeNiDaqSetScanDataFn)(const short*, int);
typedef void (*FakeNiDaqSetRetrievedFn)(long);
typedef void (*FakeNiDaqSetVoltsFn)(double);
typedef void (*FakeNiDaqScriptFn)(const char*, long, int);
typedef void (*FakeNiDaqSetBoardCodeFn)(int);
typedef void (*FakeNiDaqSetRateAnswerFn)(int, int);

#ifdef __cplusplus
}
#endif

#endif
