/* A VISA library that records its calls and answers as scripted. The
 * partial build leaves out viClear, the last entry bound. */
#include "fake_visa.h"

#include <stdint.h>

#include "fake_script.h"
/* After fake_script.h: */
#include "fake_bus.h"

typedef int32_t ViStatus;
typedef uint32_t ViUInt32;
typedef uint16_t ViUInt16;
typedef ViUInt32 ViSession;
typedef ViUInt32 ViObject;
typedef ViUInt32 ViEvent;
typedef ViUInt32 ViAttr;
typedef uint64_t ViAttrState;
typedef ViUInt32 ViEventType;
typedef ViUInt32 ViJobId;
typedef void* ViAddr;
typedef ViStatus (*ViHndlr)(ViSession, ViEventType, ViEvent, ViAddr);

#define FAKE_VI_ERROR_TMO ((ViStatus)0xBFFF0015u)
#define FAKE_VI_ERROR_INV_RSRC_NAME ((ViStatus)0xBFFF0012u)
#define FAKE_VI_ERROR_CONN_LOST ((ViStatus)0xBFFF00A6u)
#define FAKE_VI_ERROR_INV_OBJECT ((ViStatus)0xBFFF000Eu)
#define FAKE_VI_ERROR_NSUP_ATTR ((ViStatus)0xBFFF001Du)
#define FAKE_VI_ERROR_ABORT ((ViStatus)0xBFFF0072u)
#define FAKE_VI_ERROR_NLISTENERS ((ViStatus)0xBFFF005Fu)
#define FAKE_MAX_LOST 16
#define FAKE_MAX_JOB_SCRIPTS 16
#define FAKE_VI_ATTR_STATUS 0x3FFF4025u
#define FAKE_VI_ATTR_RET_COUNT_32 0x3FFF4026u
#define FAKE_VI_EVENT_IO_COMPLETION 0x3FFF2009u
#define FAKE_RM 1u
#define FAKE_FIRST_SESSION 101u
#define FAKE_EVENT 77u
#define FAKE_JOB 9u
#define FAKE_WAIT_CAP_MS 10000u
#define FAKE_MAX_SESSIONS 256

static ViSession next_session = FAKE_FIRST_SESSION;
/* The outcome of the last asynchronous job, which its completion event
 * carries; the event's attributes can be read while it is open (delivered
 * by a wait and not yet closed). */
static ViStatus job_status;
static ViUInt32 job_count;
static int event_open;
typedef struct {
  ViStatus status;
  long count;
  int times;
} FakeJobScript;
static FakeJobScript job_scripts[FAKE_MAX_JOB_SCRIPTS];
static int job_script_count;
static int blocking_waits;
/* Sessions whose connection was lost: every transfer on them fails so until
 * they are closed. */
static ViSession lost_sessions[FAKE_MAX_LOST];
static int lost_count;
/* The instrument each session reaches, by its resource name: a new session
 * on the same resource finds the same output queue. */
static unsigned long session_instrument[FAKE_MAX_SESSIONS];
/* Each session's VI_ATTR_TMO_VALUE in milliseconds (VISA's default 2 s). */
#define FAKE_VI_ATTR_TMO_VALUE 0x3FFF001Au
#define FAKE_DEFAULT_TMO_MS 2000L
static long session_tmo[FAKE_MAX_SESSIONS];

static unsigned long name_key(const char* name) {
  unsigned long key = 5381;
  while (*name) key = key * 33 + (unsigned char)*name++;
  return key;
}

/* Called with the mutex. */
static long instrument_of(ViSession vi) {
  const unsigned long i = vi - FAKE_FIRST_SESSION;
  return i < FAKE_MAX_SESSIONS ? (long)session_instrument[i] : 0;
}

/* The read of a session starts: the answer to the query before it joins the
 * instrument's queue (a late one only after the read), and the read takes
 * at most room bytes of the first message; -1 when there is none. Called
 * with the mutex. */
static long bus_read(ViSession vi, void* buffer, size_t room, int wait) {
  int whole = 0;
  long n;
  const long instrument = instrument_of(vi);
  FakeBusAnswer answer = bus_next_answer();
  struct timespec began;
  clock_gettime(CLOCK_MONOTONIC, &began);
  if (answer.arrival == FAKE_ANSWER_ON_TIME) bus_done_now(instrument, &answer);
  if (answer.arrival > 0) bus_make(instrument, &answer, &began, answer.arrival);
  n = bus_take(instrument, buffer, room, &whole);
  /* A read waits, up to the session's time-out, for an answer the
   * instrument is still making. */
  while (n < 0 && wait && bus_next_done(instrument) >= 0) {
    const unsigned long i = vi - FAKE_FIRST_SESSION;
    const long tmo = i < FAKE_MAX_SESSIONS ? session_tmo[i] : 0;
    const struct timespec slice = {0, 2000000L};
    const struct timespec deadline = bus_deadline(&began, tmo);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - began.tv_sec) * 1000L + (now.tv_nsec - began.tv_nsec) / 1000000L >= tmo)
      break;
    pthread_mutex_unlock(&fake_mutex);
    nanosleep(&slice, NULL);
    pthread_mutex_lock(&fake_mutex);
    n = bus_take_by(instrument, buffer, room, &whole, &deadline);
  }
  bus_put(instrument, &answer);
  return n;
}

static ViStatus status_of(const char* name) { return (ViStatus)fake_status(name, 0); }

static int is_lost(ViSession vi) {
  int i, found = 0;
  pthread_mutex_lock(&fake_mutex);
  for (i = 0; i < lost_count; ++i) found = found || lost_sessions[i] == vi;
  pthread_mutex_unlock(&fake_mutex);
  return found;
}

static void mark_lost(ViSession vi) {
  pthread_mutex_lock(&fake_mutex);
  if (lost_count < FAKE_MAX_LOST) lost_sessions[lost_count++] = vi;
  pthread_mutex_unlock(&fake_mutex);
}

/* The status of a transfer on vi: VISA reports a lost connection for the
 * session, which stays lost; only a new session reaches the instrument. */
static ViStatus transfer_status(const char* name, ViSession vi) {
  ViStatus status;
  int off;
  if (is_lost(vi)) return FAKE_VI_ERROR_CONN_LOST;
  pthread_mutex_lock(&fake_mutex);
  off = bus_off;
  pthread_mutex_unlock(&fake_mutex);
  /* An instrument switched off is no listener to a command or a clear. */
  if (off && (strncmp(name, "viWrite", 7) == 0 || strcmp(name, "viClear") == 0))
    return FAKE_VI_ERROR_NLISTENERS;
  status = status_of(name);
  if (status == FAKE_VI_ERROR_CONN_LOST) mark_lost(vi);
  return status;
}

void FakeVisaReset(void) {
  fake_reset();
  pthread_mutex_lock(&fake_mutex);
  next_session = FAKE_FIRST_SESSION;
  job_status = 0;
  job_count = 0;
  event_open = 0;
  job_script_count = 0;
  blocking_waits = 0;
  lost_count = 0;
  bus_reset();
  pthread_mutex_unlock(&fake_mutex);
}
int FakeVisaCallCount(void) { return fake_count(); }
const char* FakeVisaCall(int index) { return fake_call(index); }
void FakeVisaScript(const char* name, long status, int times) { fake_script(name, status, times); }
void FakeVisaSetReply(const void* bytes, unsigned long length) {
  fake_set_reply(bytes, length);
  pthread_mutex_lock(&fake_mutex);
  bus_set_standing();
  pthread_mutex_unlock(&fake_mutex);
}
void FakeVisaScriptAnswer(const void* bytes, unsigned long length, long arrival) {
  pthread_mutex_lock(&fake_mutex);
  bus_script_answer(bytes, length, arrival);
  pthread_mutex_unlock(&fake_mutex);
}
void FakeVisaSetIdentity(const char* query, const void* bytes, unsigned long length) {
  pthread_mutex_lock(&fake_mutex);
  bus_set_identity(query, bytes, length);
  pthread_mutex_unlock(&fake_mutex);
}
void FakeVisaSetSetting(const char* command, const char* query, const char* power_on) {
  pthread_mutex_lock(&fake_mutex);
  bus_set_setting(command, query, power_on);
  pthread_mutex_unlock(&fake_mutex);
}
void FakeVisaSlowSetting(int count, long ms) {
  pthread_mutex_lock(&fake_mutex);
  bus_setting_slow_count = count;
  bus_setting_slow_ms = ms;
  pthread_mutex_unlock(&fake_mutex);
}
void FakeVisaPower(int on) {
  pthread_mutex_lock(&fake_mutex);
  bus_power(on);
  pthread_mutex_unlock(&fake_mutex);
}
void FakeVisaKeepQueueOnClear(int keep) {
  pthread_mutex_lock(&fake_mutex);
  bus_keep_on_clear = keep;
  pthread_mutex_unlock(&fake_mutex);
}
int FakeVisaPendingMessages(const char* resource) {
  int n;
  pthread_mutex_lock(&fake_mutex);
  n = bus_pending((long)name_key(resource));
  pthread_mutex_unlock(&fake_mutex);
  return n;
}
void FakeVisaSetBlockingWaits(int on) {
  pthread_mutex_lock(&fake_mutex);
  blocking_waits = on;
  pthread_mutex_unlock(&fake_mutex);
}

void FakeVisaScriptJob(long status, long count, int times) {
  pthread_mutex_lock(&fake_mutex);
  if (job_script_count < FAKE_MAX_JOB_SCRIPTS) {
    job_scripts[job_script_count].status = (ViStatus)status;
    job_scripts[job_script_count].count = count;
    job_scripts[job_script_count].times = times;
    ++job_script_count;
  }
  pthread_mutex_unlock(&fake_mutex);
}

/* Starts a job on vi asked to move `asked` bytes: its scripted outcome, the
 * bytes it may move (at most those asked); *scripted says whether a script
 * gave them. A job that loses the connection leaves the session lost, as a
 * failed call does. Called with the mutex. */
static ViUInt32 start_job(ViSession vi, ViUInt32 asked, int* scripted) {
  int i;
  ViStatus status = 0;
  long count = -1;
  *scripted = 0;
  for (i = 0; i < job_script_count; ++i) {
    FakeJobScript* e = &job_scripts[i];
    if (e->times == 0) continue;
    status = e->status;
    count = e->count;
    if (e->times > 0) --e->times;
    *scripted = 1;
    break;
  }
  job_status = status;
  job_count = count >= 0 && (unsigned long)count < asked ? (ViUInt32)count : asked;
  if (status == FAKE_VI_ERROR_CONN_LOST && lost_count < FAKE_MAX_LOST)
    lost_sessions[lost_count++] = vi;
  return job_count;
}

ViStatus viOpenDefaultRM(ViSession* vi) {
  fake_record("viOpenDefaultRM()");
  *vi = FAKE_RM;
  return status_of("viOpenDefaultRM");
}

ViStatus viFindRsrc(ViSession sesn, const char* expr, ViObject* list, ViUInt32* count, char* desc) {
  fake_record("viFindRsrc(%u,%s)", sesn, expr);
  *list = 0;
  *count = 0;
  desc[0] = 0;
  return status_of("viFindRsrc");
}

ViStatus viFindNext(ViObject list, char* desc) {
  fake_record("viFindNext(%u)", list);
  desc[0] = 0;
  return status_of("viFindNext");
}

ViStatus viParseRsrc(ViSession sesn, const char* name, ViUInt16* type, ViUInt16* number) {
  fake_record("viParseRsrc(%u,%s)", sesn, name);
  *type = 0;
  *number = 0;
  return status_of("viParseRsrc");
}

ViStatus viOpen(ViSession sesn, const char* name, ViUInt32 mode, ViUInt32 timeout, ViSession* vi) {
  ViStatus status;
  fake_record("viOpen(%u,%s,%u,%u)", sesn, name, mode, timeout);
  status = (ViStatus)fake_status("viOpen", name[0] ? 0 : FAKE_VI_ERROR_INV_RSRC_NAME);
  pthread_mutex_lock(&fake_mutex);
  *vi = status >= 0 ? next_session++ : 0;
  if (*vi && *vi - FAKE_FIRST_SESSION < FAKE_MAX_SESSIONS)
    session_instrument[*vi - FAKE_FIRST_SESSION] = name_key(name);
  if (status >= 0 && *vi - FAKE_FIRST_SESSION < FAKE_MAX_SESSIONS)
    session_tmo[*vi - FAKE_FIRST_SESSION] = FAKE_DEFAULT_TMO_MS;
  pthread_mutex_unlock(&fake_mutex);
  return status;
}

ViStatus viClose(ViObject vi) {
  int i;
  fake_record("viClose(%u)", vi);
  pthread_mutex_lock(&fake_mutex);
  for (i = 0; i < lost_count; ++i)
    if (lost_sessions[i] == vi) lost_sessions[i] = lost_sessions[--lost_count];
  if (vi == FAKE_EVENT) event_open = 0;
  pthread_mutex_unlock(&fake_mutex);
  return status_of("viClose");
}

ViStatus viSetAttribute(ViObject vi, ViAttr attr, ViAttrState value) {
  ViStatus status;
  fake_record("viSetAttribute(%u,0x%08X,%llu)", vi, attr, (unsigned long long)value);
  status = status_of("viSetAttribute");
  if (status >= 0 && attr == FAKE_VI_ATTR_TMO_VALUE &&
      vi - FAKE_FIRST_SESSION < FAKE_MAX_SESSIONS) {
    pthread_mutex_lock(&fake_mutex);
    session_tmo[vi - FAKE_FIRST_SESSION] = (long)value;
    pthread_mutex_unlock(&fake_mutex);
  }
  return status;
}

ViStatus viGetAttribute(ViObject vi, ViAttr attr, void* value) {
  ViStatus status = 0;
  fake_record("viGetAttribute(%u,0x%08X)", vi, attr);
  pthread_mutex_lock(&fake_mutex);
  if (vi == FAKE_EVENT) {
    /* An event's attributes exist only while it is open. */
    if (!event_open)
      status = FAKE_VI_ERROR_INV_OBJECT;
    else if (attr == FAKE_VI_ATTR_STATUS)
      *(ViStatus*)value = job_status;
    else if (attr == FAKE_VI_ATTR_RET_COUNT_32)
      *(ViUInt32*)value = job_count;
  } else if (attr == FAKE_VI_ATTR_STATUS || attr == FAKE_VI_ATTR_RET_COUNT_32) {
    status = FAKE_VI_ERROR_NSUP_ATTR; /* event attributes, not a session's */
  }
  pthread_mutex_unlock(&fake_mutex);
  if (status < 0) return status;
  return status_of("viGetAttribute");
}

ViStatus viStatusDesc(ViObject vi, ViStatus status, char* desc) {
  fake_record("viStatusDesc(%u,0x%08X)", vi, (unsigned)status);
  snprintf(desc, 256, "Fake status 0x%08X", (unsigned)status);
  return status_of("viStatusDesc");
}

ViStatus viTerminate(ViObject vi, ViUInt16 degree, ViJobId job) {
  fake_record("viTerminate(%u,%u,%u)", vi, degree, job);
  /* The terminated job's event reports the abort. */
  pthread_mutex_lock(&fake_mutex);
  job_status = FAKE_VI_ERROR_ABORT;
  pthread_mutex_unlock(&fake_mutex);
  return status_of("viTerminate");
}

ViStatus viLock(ViSession vi, ViUInt32 type, ViUInt32 timeout, const char* key, char* access) {
  (void)key;
  fake_record("viLock(%u,%u,%u)", vi, type, timeout);
  if (access) access[0] = 0;
  return status_of("viLock");
}

ViStatus viUnlock(ViSession vi) {
  fake_record("viUnlock(%u)", vi);
  return status_of("viUnlock");
}

ViStatus viEnableEvent(ViSession vi, ViEventType type, ViUInt16 mechanism, ViUInt32 context) {
  fake_record("viEnableEvent(%u,0x%08X,%u,%u)", vi, type, mechanism, context);
  return status_of("viEnableEvent");
}

ViStatus viDisableEvent(ViSession vi, ViEventType type, ViUInt16 mechanism) {
  fake_record("viDisableEvent(%u,0x%08X,%u)", vi, type, mechanism);
  return status_of("viDisableEvent");
}

ViStatus viDiscardEvents(ViSession vi, ViEventType type, ViUInt16 mechanism) {
  fake_record("viDiscardEvents(%u,0x%08X,%u)", vi, type, mechanism);
  return status_of("viDiscardEvents");
}

ViStatus viWaitOnEvent(ViSession vi, ViEventType type, ViUInt32 timeout, ViEventType* outType,
                       ViEvent* outEvent) {
  int blocking;
  ViStatus status;
  fake_record("viWaitOnEvent(%u,0x%08X,%u)", vi, type, timeout);
  pthread_mutex_lock(&fake_mutex);
  blocking = blocking_waits;
  pthread_mutex_unlock(&fake_mutex);
  if (blocking) {
    fake_sleep_ms(timeout < FAKE_WAIT_CAP_MS ? timeout : FAKE_WAIT_CAP_MS);
    return FAKE_VI_ERROR_TMO;
  }
  status = status_of("viWaitOnEvent");
  if (status < 0) return status;
  if (outType) *outType = FAKE_VI_EVENT_IO_COMPLETION;
  if (outEvent) *outEvent = FAKE_EVENT;
  pthread_mutex_lock(&fake_mutex);
  event_open = 1;
  pthread_mutex_unlock(&fake_mutex);
  return status;
}

ViStatus viInstallHandler(ViSession vi, ViEventType type, ViHndlr handler, ViAddr user) {
  (void)handler;
  (void)user;
  fake_record("viInstallHandler(%u,0x%08X)", vi, type);
  return status_of("viInstallHandler");
}

ViStatus viUninstallHandler(ViSession vi, ViEventType type, ViHndlr handler, ViAddr user) {
  (void)handler;
  (void)user;
  fake_record("viUninstallHandler(%u,0x%08X)", vi, type);
  return status_of("viUninstallHandler");
}

/* A read the instrument has nothing for ends as VISA's does once the
 * session's time-out passed: VI_ERROR_TMO. */
ViStatus viRead(ViSession vi, unsigned char* buf, ViUInt32 count, ViUInt32* retCount) {
  long scripted = 0;
  int is_scripted;
  long n;
  fake_record("viRead(%u,%u)", vi, count);
  *retCount = 0;
  if (is_lost(vi)) return FAKE_VI_ERROR_CONN_LOST;
  is_scripted = fake_scripted("viRead", &scripted);
  if (is_scripted && (ViStatus)scripted < 0) {
    if ((ViStatus)scripted == FAKE_VI_ERROR_CONN_LOST) mark_lost(vi);
    return (ViStatus)scripted;
  }
  pthread_mutex_lock(&fake_mutex);
  n = bus_read(vi, buf, count, 1);
  pthread_mutex_unlock(&fake_mutex);
  if (n < 0) return is_scripted ? (ViStatus)scripted : FAKE_VI_ERROR_TMO;
  *retCount = (ViUInt32)n;
  return is_scripted ? (ViStatus)scripted : 0;
}

ViStatus viReadAsync(ViSession vi, unsigned char* buf, ViUInt32 count, ViJobId* job) {
  long n;
  int scripted = 0;
  ViUInt32 room;
  ViStatus status;
  fake_record("viReadAsync(%u,%u)", vi, count);
  status = transfer_status("viReadAsync", vi);
  if (status == FAKE_VI_ERROR_CONN_LOST) return status;
  pthread_mutex_lock(&fake_mutex);
  room = start_job(vi, count, &scripted);
  /* Only the bytes the job moved reach the buffer; the rest of the message
   * stays with the instrument. */
  /* A reply still being made ends the job when it comes, or at the
   * session's time-out. */
  n = job_status == FAKE_VI_ERROR_CONN_LOST ? 0 : bus_read(vi, buf, room, 1);
  if (n < 0) {
    /* Nothing came: the job ends by its time-out, unless scripted. */
    if (!scripted) job_status = FAKE_VI_ERROR_TMO;
    n = 0;
  }
  job_count = (ViUInt32)n;
  pthread_mutex_unlock(&fake_mutex);
  *job = FAKE_JOB;
  return status;
}

ViStatus viReadToFile(ViSession vi, const char* file, ViUInt32 count, ViUInt32* retCount) {
  fake_record("viReadToFile(%u,%s,%u)", vi, file, count);
  *retCount = 0;
  return status_of("viReadToFile");
}

ViStatus viWrite(ViSession vi, const unsigned char* buf, ViUInt32 count, ViUInt32* retCount) {
  ViStatus status;
  fake_record("viWrite(%u,%.*s)", vi, (int)count, (const char*)buf);
  pthread_mutex_lock(&fake_mutex);
  bus_written(buf, count);
  pthread_mutex_unlock(&fake_mutex);
  status = transfer_status("viWrite", vi);
  *retCount = status == FAKE_VI_ERROR_CONN_LOST ? 0 : count;
  return status;
}

ViStatus viWriteAsync(ViSession vi, const unsigned char* buf, ViUInt32 count, ViJobId* job) {
  int scripted = 0;
  ViStatus status;
  fake_record("viWriteAsync(%u,%.*s)", vi, (int)count, (const char*)buf);
  pthread_mutex_lock(&fake_mutex);
  bus_written(buf, count);
  pthread_mutex_unlock(&fake_mutex);
  status = transfer_status("viWriteAsync", vi);
  if (status == FAKE_VI_ERROR_CONN_LOST) return status;
  pthread_mutex_lock(&fake_mutex);
  start_job(vi, count, &scripted);
  pthread_mutex_unlock(&fake_mutex);
  *job = FAKE_JOB;
  return status;
}

ViStatus viWriteFromFile(ViSession vi, const char* file, ViUInt32 count, ViUInt32* retCount) {
  fake_record("viWriteFromFile(%u,%s,%u)", vi, file, count);
  *retCount = 0;
  return status_of("viWriteFromFile");
}

ViStatus viAssertTrigger(ViSession vi, ViUInt16 protocol) {
  fake_record("viAssertTrigger(%u,%u)", vi, protocol);
  return status_of("viAssertTrigger");
}

ViStatus viReadSTB(ViSession vi, ViUInt16* status) {
  fake_record("viReadSTB(%u)", vi);
  *status = 0;
  return status_of("viReadSTB");
}

#ifndef MORVASK_FAKE_PARTIAL
/* The device clear: the instrument empties its output queue. */
ViStatus viClear(ViSession vi) {
  ViStatus status;
  fake_record("viClear(%u)", vi);
  status = transfer_status("viClear", vi);
  if (status >= 0) {
    pthread_mutex_lock(&fake_mutex);
    bus_clear(instrument_of(vi));
    pthread_mutex_unlock(&fake_mutex);
  }
  return status;
}
#endif
