/* The fake NI-DAQmx library's own entries, which tests reach with dlsym.
 * Tasks are saved (FakeDaqmxAddChannel makes a task of that name known to
 * DAQmxLoadTask) or created; a handle names its task in the record:
 * "DAQmxLoadTask(T)", "DAQmxCreateTask(QVtask_0)", "DAQmxStopTask(T)",
 * "DAQmxWriteDigitalU8(T,8,1,10.0,1)" (samples, auto start, time-out,
 * layout), "DAQmxReadAnalogF64(T,4,1.0,1,8)" (samples, time-out, fill mode,
 * size); a call without a task names "0". Statuses are 0 unless scripted;
 * an unknown task fails to load with -200089. */
#ifndef MORVASK_FAKE_NIDAQMX_H
#define MORVASK_FAKE_NIDAQMX_H

#ifdef __cplusplus
extern "C" {
#endif

void FakeDaqmxReset(void);
int FakeDaqmxCallCount(void);
const char* FakeDaqmxCall(int index);
void FakeDaqmxScript(const char* name, long status, int times);
/* Adds a channel to the saved task (created on first use). Units and the
 * measurement or output type apply to analog channels; an empty scale
 * means none; scaled is what the scale reports as its units. */
void FakeDaqmxAddChannel(const char* task, const char* channel, long type, long measure, long units,
                         const char* scale, const char* scaled);
/* The text DAQmxGetErrorString gives for every code. */
void FakeDaqmxSetErrorText(const char* text);
/* The samples per channel a write reports as written; < 0: all of them. */
void FakeDaqmxSetWritten(int count);
/* The samples a read delivers; 0: none, the read sleeps its time-out
 * (at most 10 s) and fails with -200284. */
void FakeDaqmxSetReadSamples(int count);
/* Called with every recorded call, and with "unload" when the library is
 * unloaded (the record itself is gone by then). */
void FakeDaqmxSetObserver(void (*observer)(const char*));

/* The range every analog output reports (-10..10 after a reset). */
void FakeDaqmxSetAORange(double minimum, double maximum);
/* The values of the last DAQmxWriteAnalogF64 (samples x analog outputs of
 * its task); returns their number, copies at most size. */
int FakeDaqmxLastAnalogWrite(double* out, int size);
/* The bytes of the last DAQmxWriteDigitalU8 (samples x channels of its task). */
int FakeDaqmxLastDigitalWrite(unsigned char* out, int size);

typedef void (*FakeDaqmxResetFn)(void);
typedef void (*FakeDaqmxSetAORangeFn)(double, double);
typedef int (*FakeDaqmxLastAnalogWriteFn)(double*, int);
typedef int (*FakeDaqmxLastDigitalWriteFn)(unsigned char*, int);
typedef void (*FakeDaqmxScriptFn)(const char*, long, int);
typedef void (*FakeDaqmxAddChannelFn)(const char*, const char*, long, long, long, const char*,
                                      const char*);
typedef void (*FakeDaqmxSetErrorTextFn)(const char*);
typedef void (*FakeDaqmxSetWrittenFn)(int);
typedef void (*FakeDaqmxSetReadSamplesFn)(int);
typedef void (*FakeDaqmxSetObserverFn)(void (*)(const char*));

#ifdef __cplusplus
}
#endif

#endif
