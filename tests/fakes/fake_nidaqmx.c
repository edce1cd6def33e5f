/* An NI-DAQmx library that records its calls and answers as scripted. The
 * partial build leaves out DAQmxStartTask. */
#include "fake_nidaqmx.h"

#include <stdint.h>
#include <stdlib.h>

#include "fake_script.h"

typedef int32_t int32;
typedef uint8_t uInt8;
typedef uint32_t uInt32;
typedef uint64_t uInt64;
typedef double float64;
typedef uInt32 bool32;

#define MAX_TASKS 32
#define MAX_CHANNELS 16
#define NAME 64
#define ERR_NO_TASK -200089
#define ERR_NO_CHANNEL -200486
#define ERR_NO_SCALE -200452
#define ERR_TIMEOUT -200284

typedef struct {
  char name[NAME];
  long type, measure, units;
  char scale[NAME];
  char scaled[NAME];
} Channel;

typedef struct {
  char name[NAME];
  int saved;
  int channel_count;
  Channel channels[MAX_CHANNELS];
} Task;

static Task tasks[MAX_TASKS];
static int task_count;
static char error_text[512] = "Fake DAQmx error";
static int written_count = -1;
static int read_samples;
static double ao_max = 10.0, ao_min = -10.0;
#define FAKE_WRITE_MAX 1024
static double last_write[FAKE_WRITE_MAX];
static int last_write_count;
static unsigned char last_digital[FAKE_WRITE_MAX];
static int last_digital_count;
static void (*observer)(const char*);

#define RECORD(...)                                \
  do {                                             \
    char text_[FAKE_CALL_TEXT];                    \
    fake_format(text_, sizeof text_, __VA_ARGS__); \
    fake_record("%s", text_);                      \
    if (observer) observer(text_);                 \
  } while (0)

static int32 status_of(const char* name) { return (int32)fake_status(name, 0); }

static const char* task_name(void* handle) {
  Task* t = (Task*)handle;
  return t ? t->name : "0";
}

static Task* find_task(const char* name, int saved) {
  int i;
  for (i = 0; i < task_count; ++i)
    if (tasks[i].saved == saved && strcmp(tasks[i].name, name) == 0) return &tasks[i];
  return 0;
}

static Task* new_task(const char* name, int saved) {
  Task* t;
  if (task_count >= MAX_TASKS) return 0;
  t = &tasks[task_count++];
  memset(t, 0, sizeof *t);
  snprintf(t->name, sizeof t->name, "%s", name);
  t->saved = saved;
  return t;
}

static Channel* find_channel(void* handle, const char* name) {
  Task* t = (Task*)handle;
  int i;
  for (i = 0; t && i < t->channel_count; ++i)
    if (strcmp(t->channels[i].name, name) == 0) return &t->channels[i];
  return 0;
}

static void copy_text(char* out, uInt32 size, const char* text) {
  if (out && size > 0) snprintf(out, size, "%s", text);
}

void FakeDaqmxReset(void) {
  fake_reset();
  task_count = 0;
  snprintf(error_text, sizeof error_text, "%s", "Fake DAQmx error");
  written_count = -1;
  read_samples = 0;
  observer = 0;
  ao_max = 10.0;
  ao_min = -10.0;
  last_write_count = 0;
  last_digital_count = 0;
}
int FakeDaqmxLastDigitalWrite(unsigned char* out, int size) {
  int i;
  for (i = 0; i < last_digital_count && i < size; ++i) out[i] = last_digital[i];
  return last_digital_count;
}
void FakeDaqmxSetAORange(double minimum, double maximum) {
  ao_min = minimum;
  ao_max = maximum;
}
int FakeDaqmxLastAnalogWrite(double* out, int size) {
  int i;
  for (i = 0; i < last_write_count && i < size; ++i) out[i] = last_write[i];
  return last_write_count;
}
int FakeDaqmxCallCount(void) { return fake_count(); }
const char* FakeDaqmxCall(int index) { return fake_call(index); }
void FakeDaqmxScript(const char* name, long status, int times) { fake_script(name, status, times); }
void FakeDaqmxSetErrorText(const char* text) {
  snprintf(error_text, sizeof error_text, "%s", text);
}
void FakeDaqmxSetWritten(int count) { written_count = count; }
void FakeDaqmxSetReadSamples(int count) { read_samples = count; }
void FakeDaqmxSetObserver(void (*fn)(const char*)) { observer = fn; }

void FakeDaqmxAddChannel(const char* task, const char* channel, long type, long measure, long units,
                         const char* scale, const char* scaled) {
  Task* t = find_task(task, 1);
  Channel* c;
  if (!t) t = new_task(task, 1);
  if (!t || t->channel_count >= MAX_CHANNELS) return;
  c = &t->channels[t->channel_count++];
  snprintf(c->name, sizeof c->name, "%s", channel);
  c->type = type;
  c->measure = measure;
  c->units = units;
  snprintf(c->scale, sizeof c->scale, "%s", scale ? scale : "");
  snprintf(c->scaled, sizeof c->scaled, "%s", scaled ? scaled : "");
}

__attribute__((destructor)) static void on_unload(void) {
  if (observer) observer("unload");
}

int32 DAQmxLoadTask(const char* name, void** handle) {
  Task* saved = find_task(name, 1);
  int32 status;
  RECORD("DAQmxLoadTask(%s)", name);
  status = status_of("DAQmxLoadTask");
  if (status < 0) return status;
  if (!saved) return ERR_NO_TASK;
  *handle = saved;
  return status;
}

int32 DAQmxCreateTask(const char* name, void** handle) {
  int32 status;
  RECORD("DAQmxCreateTask(%s)", name);
  status = status_of("DAQmxCreateTask");
  if (status >= 0) *handle = new_task(name, 0);
  return status;
}

#ifndef MORVASK_FAKE_PARTIAL
int32 DAQmxStartTask(void* task) {
  RECORD("DAQmxStartTask(%s)", task_name(task));
  return status_of("DAQmxStartTask");
}
#endif

int32 DAQmxStopTask(void* task) {
  RECORD("DAQmxStopTask(%s)", task_name(task));
  return status_of("DAQmxStopTask");
}

int32 DAQmxClearTask(void* task) {
  RECORD("DAQmxClearTask(%s)", task_name(task));
  return status_of("DAQmxClearTask");
}

int32 DAQmxIsTaskDone(void* task, bool32* done) {
  RECORD("DAQmxIsTaskDone(%s)", task_name(task));
  *done = 1;
  return status_of("DAQmxIsTaskDone");
}

int32 DAQmxGetNthTaskChannel(void* task, uInt32 index, char* buffer, int32 size) {
  Task* t = (Task*)task;
  RECORD("DAQmxGetNthTaskChannel(%s,%u)", task_name(task), index);
  if (fake_status("DAQmxGetNthTaskChannel.endless", 0)) {
    copy_text(buffer, (uInt32)size, "again");
    return 0;
  }
  if (!t || index < 1 || (int)index > t->channel_count) return ERR_NO_CHANNEL;
  copy_text(buffer, (uInt32)size, t->channels[index - 1].name);
  return 0;
}

static int32 channel_value(const char* entry, void* task, const char* channel, int32* out,
                           int which) {
  Channel* c = find_channel(task, channel);
  int32 status = status_of(entry);
  if (status < 0) return status;
  if (!c) return ERR_NO_CHANNEL;
  *out = (int32)(which == 0 ? c->type : which == 1 ? c->measure : c->units);
  return status;
}

int32 DAQmxGetChanType(void* task, const char* channel, int32* type) {
  return channel_value("DAQmxGetChanType", task, channel, type, 0);
}
int32 DAQmxGetAIMeasType(void* task, const char* channel, int32* type) {
  return channel_value("DAQmxGetAIMeasType", task, channel, type, 1);
}
int32 DAQmxGetAIVoltageUnits(void* task, const char* channel, int32* units) {
  return channel_value("DAQmxGetAIVoltageUnits", task, channel, units, 2);
}
int32 DAQmxGetAICurrentUnits(void* task, const char* channel, int32* units) {
  return channel_value("DAQmxGetAICurrentUnits", task, channel, units, 2);
}
int32 DAQmxGetAOOutputType(void* task, const char* channel, int32* type) {
  return channel_value("DAQmxGetAOOutputType", task, channel, type, 1);
}
int32 DAQmxGetAOVoltageUnits(void* task, const char* channel, int32* units) {
  return channel_value("DAQmxGetAOVoltageUnits", task, channel, units, 2);
}
int32 DAQmxGetAOCurrentUnits(void* task, const char* channel, int32* units) {
  return channel_value("DAQmxGetAOCurrentUnits", task, channel, units, 2);
}

static int32 scale_name(void* task, const char* channel, char* buffer, uInt32 size) {
  Channel* c = find_channel(task, channel);
  if (!c || !c->scale[0]) return ERR_NO_SCALE;
  copy_text(buffer, size, c->scale);
  return 0;
}
int32 DAQmxGetAICustomScaleName(void* task, const char* channel, char* buffer, uInt32 size) {
  return scale_name(task, channel, buffer, size);
}
int32 DAQmxGetAOCustomScaleName(void* task, const char* channel, char* buffer, uInt32 size) {
  return scale_name(task, channel, buffer, size);
}

int32 DAQmxGetScaleScaledUnits(const char* scale, char* buffer, uInt32 size) {
  int i, j;
  for (i = 0; i < task_count; ++i)
    for (j = 0; j < tasks[i].channel_count; ++j)
      if (strcmp(tasks[i].channels[j].scale, scale) == 0) {
        copy_text(buffer, size, tasks[i].channels[j].scaled);
        return 0;
      }
  return ERR_NO_SCALE;
}

int32 DAQmxGetAOMax(void* task, const char* channel, float64* value) {
  (void)task;
  (void)channel;
  *value = ao_max;
  return status_of("DAQmxGetAOMax");
}

int32 DAQmxGetAOMin(void* task, const char* channel, float64* value) {
  (void)task;
  (void)channel;
  *value = ao_min;
  return status_of("DAQmxGetAOMin");
}

int32 DAQmxGetErrorString(int32 code, char* buffer, uInt32 size) {
  long claimed = fake_status("DAQmxGetErrorString.size", 0);
  (void)code;
  /* Without a buffer: the size the text needs, or a scripted (false) one. */
  if (!buffer || size == 0) return (int32)(claimed ? claimed : (long)strlen(error_text) + 1);
  copy_text(buffer, size, error_text);
  return 0;
}

int32 DAQmxCreateAIVoltageChan(void* task, const char* physical, const char* name, int32 terminal,
                               float64 minimum, float64 maximum, int32 units, const char* scale) {
  RECORD("DAQmxCreateAIVoltageChan(%s,%s,%s,%d,%g,%g,%d,%s)", task_name(task), physical, name,
         terminal, minimum, maximum, units, scale ? scale : "null");
  return status_of("DAQmxCreateAIVoltageChan");
}

int32 DAQmxReadAnalogF64(void* task, int32 samples, float64 timeout, bool32 fill, float64* buffer,
                         uInt32 size, int32* read, bool32* reserved) {
  int32 i;
  (void)reserved;
  RECORD("DAQmxReadAnalogF64(%s,%d,%.1f,%u,%u)", task_name(task), samples, timeout, fill, size);
  if (read_samples <= 0) {
    double wait = timeout < 0 ? 10.0 : timeout > 10.0 ? 10.0 : timeout;
    fake_sleep_ms((unsigned long)(wait * 1000.0));
    *read = 0;
    return ERR_TIMEOUT;
  }
  for (i = 0; i < read_samples && (uInt32)i < size; ++i) buffer[i] = 0.5 * i;
  *read = samples < 0 || read_samples < samples ? read_samples : samples;
  return status_of("DAQmxReadAnalogF64");
}

int32 DAQmxWriteAnalogF64(void* task, int32 samples, bool32 start, float64 timeout, bool32 layout,
                          const float64* data, int32* written, bool32* reserved) {
  Task* t = (Task*)task;
  int outputs = 0, i;
  (void)reserved;
  RECORD("DAQmxWriteAnalogF64(%s,%d,%u,%.1f,%u)", task_name(task), samples, start, timeout, layout);
  /* Keeps what was written: samples times the task's analog outputs. */
  for (i = 0; t && i < t->channel_count; ++i)
    if (t->channels[i].type == 10102) ++outputs;
  last_write_count = samples > 0 ? samples * (outputs > 0 ? outputs : 1) : 0;
  if (last_write_count > FAKE_WRITE_MAX) last_write_count = FAKE_WRITE_MAX;
  for (i = 0; data && i < last_write_count; ++i) last_write[i] = data[i];
  *written = written_count < 0 ? samples : written_count;
  return status_of("DAQmxWriteAnalogF64");
}

int32 DAQmxWriteDigitalU8(void* task, int32 samples, bool32 start, float64 timeout, bool32 layout,
                          const uInt8* data, int32* written, bool32* reserved) {
  Task* t = (Task*)task;
  int channels = t && t->channel_count > 0 ? t->channel_count : 1, i;
  (void)reserved;
  RECORD("DAQmxWriteDigitalU8(%s,%d,%u,%.1f,%u)", task_name(task), samples, start, timeout, layout);
  /* Keeps what was written: samples times the task's channels, one byte each. */
  last_digital_count = samples > 0 ? samples * channels : 0;
  if (last_digital_count > FAKE_WRITE_MAX) last_digital_count = FAKE_WRITE_MAX;
  for (i = 0; data && i < last_digital_count; ++i) last_digital[i] = data[i];
  *written = written_count < 0 ? samples : written_count;
  return status_of("DAQmxWriteDigitalU8");
}

int32 DAQmxSetSampQuantSampMode(void* task, int32 mode) {
  RECORD("DAQmxSetSampQuantSampMode(%s,%d)", task_name(task), mode);
  return status_of("DAQmxSetSampQuantSampMode");
}

int32 DAQmxSetSampQuantSampPerChan(void* task, uInt64 count) {
  RECORD("DAQmxSetSampQuantSampPerChan(%s,%llu)", task_name(task), (unsigned long long)count);
  return status_of("DAQmxSetSampQuantSampPerChan");
}
