/* A GPIB library that records its calls and answers as scripted. The
 * partial build leaves out WaitSRQ, the last name bound. */
#include "fake_gpib.h"

#include "fake_script.h"
/* After fake_script.h: */
#include "fake_bus.h"

#define FAKE_ERR 0x8000
#define FAKE_TIMO 0x4000
#define FAKE_END 0x2000
#define FAKE_RQS 0x0800
#define FAKE_CMPL 0x0100
#define FAKE_FIRST_DEVICE 16
#define FAKE_MAX_DEVICES 64
#define FAKE_MAX_NAMES 8
/* linux-gpib's iberr codes. */
#define FAKE_EDVR 0
#define FAKE_ENOL 2
#define FAKE_EARG 4
#define FAKE_EABO 6
#define FAKE_EOIP 10
/* What linux-gpib lets a wait on a device descriptor ask for. */
#define FAKE_DEVICE_WAIT_MASK (FAKE_TIMO | FAKE_END | FAKE_RQS | FAKE_CMPL)
/* The longest a wait blocks, whatever the device's time-out says: a test
 * that goes wrong still ends. */
#define FAKE_WAIT_CAP_MS 60000L

volatile int ibsta;
volatile int iberr;
volatile int ibcnt;
volatile long ibcntl;

static int scripted_iberr;
static int devices_opened;
/* Every device descriptor handed out; kept across resets, since a test may
 * reset the record while its session keeps the device open. */
static int device_uds[FAKE_MAX_DEVICES];
static int device_count;
/* Each device's time-out code (ibdev, ibtmo), beside its descriptor. */
static int device_tmo[FAKE_MAX_DEVICES];
static long device_address[FAKE_MAX_DEVICES];
static int in_progress = -1;
/* The asynchronous read in progress: where its message goes, whether it has
 * it, and the answer to its query until that joins the queue. */
static int transfer_is_read;
static unsigned char* read_buffer;
static size_t read_room;
static int read_taken;
static int read_whole;
static FakeBusAnswer read_answer;
static struct timespec read_started;
/* Slow answers arrive at once. */
static int answers_released;
/* Waits that had to block for a message. */
static int blocked_waits;
/* Signalled when something a blocked wait looks at changes. */
static pthread_cond_t bus_changed = PTHREAD_COND_INITIALIZER;
static struct {
  char name[32];
  int ud;
} config_names[FAKE_MAX_NAMES];
static int config_name_count;

static int set_status(const char* name, int def) {
  const int status = (int)fake_status(name, def);
  ibsta = status;
  if (status & FAKE_ERR) iberr = scripted_iberr;
  return status;
}

static int fail(int code) {
  ibsta = FAKE_ERR;
  iberr = code;
  return ibsta;
}

static int device_index(int ud) {
  int i;
  for (i = 0; i < device_count; ++i)
    if (device_uds[i] == ud) return i;
  return -1;
}

static int is_device(int ud) { return device_index(ud) >= 0; }

/* The instrument a descriptor reaches, by its address: a device opened
 * again (ibonl, ibdev) finds the same instrument and its output queue. */
static long instrument_of(int ud) {
  const int i = device_index(ud);
  return i >= 0 ? device_address[i] : -1 - (long)ud;
}

/* The published T-codes in milliseconds (0: none). */
static long code_ms(int code) {
  static const long ms[] = {0,   1,   1,    1,    1,     1,     3,      10,     30,
                            100, 300, 1000, 3000, 10000, 30000, 100000, 300000, 1000000};
  return code > 0 && code < 18 ? ms[code] : 0;
}

static long elapsed_ms(const struct timespec* since) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long)(now.tv_sec - since->tv_sec) * 1000L + (now.tv_nsec - since->tv_nsec) / 1000000L;
}

/* Whether the read's answer has reached the instrument's queue by now.
 * Called with the mutex, as every helper below. */
static int answer_arrived(const FakeBusAnswer* a) {
  if (!a->present) return 0;
  if (a->arrival == FAKE_ANSWER_ON_TIME) return 1;
  if (a->arrival == FAKE_ANSWER_LATE) return 0;
  return answers_released || elapsed_ms(&read_started) >= a->arrival;
}

/* The read in progress takes the first message once there is one. */
static void read_progress(int ud) {
  long n;
  if (in_progress != ud || !transfer_is_read || read_taken) return;
  if (answer_arrived(&read_answer)) bus_done_now(instrument_of(ud), &read_answer);
  n = bus_take(instrument_of(ud), read_buffer, read_room, &read_whole);
  if (n < 0) return;
  read_taken = 1;
  ibcnt = (int)n;
  ibcntl = n;
}

/* The transfer in progress ends (complete, stopped or off line): an answer
 * that had not come yet comes now, after its read. */
static void end_transfer(int ud) {
  if (in_progress != ud) return;
  /* A slow answer not done yet is still being made after its read. */
  if (transfer_is_read && read_answer.arrival > 0 && !answer_arrived(&read_answer))
    bus_make(instrument_of(ud), &read_answer, &read_started, read_answer.arrival);
  if (transfer_is_read) bus_put(instrument_of(ud), &read_answer);
  in_progress = -1;
  transfer_is_read = 0;
  pthread_cond_broadcast(&bus_changed);
}

/* A wait that asks for completion blocks while the read has no message: up
 * to the device's time-out when it asks for TIMO too; 1 when that passed. */
static int block_for_read(int ud, int mask) {
  const int i = device_index(ud);
  const long tmo = (mask & FAKE_TIMO) && i >= 0 ? code_ms(device_tmo[i]) : 0;
  const long limit = tmo > 0 && tmo < FAKE_WAIT_CAP_MS ? tmo : FAKE_WAIT_CAP_MS;
  struct timespec began;
  int blocked = 0;
  clock_gettime(CLOCK_MONOTONIC, &began);
  for (;;) {
    struct timespec until;
    long left;
    read_progress(ud);
    if (read_taken || in_progress != ud) return 0;
    left = limit - elapsed_ms(&began);
    if (left <= 0) return 1;
    /* Short slices: a slow answer's arrival is looked at each time. */
    if (left > 5) left = 5;
    if (!blocked) ++blocked_waits;
    blocked = 1;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += left * 1000000L;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    pthread_cond_timedwait(&bus_changed, &fake_mutex, &until);
  }
}

/* A synchronous read that found nothing waits, as linux-gpib's does, up to
 * the device's time-out for an answer the instrument is still making; the
 * number taken, -1 when none came in time. */
static long take_when_made(int ud, void* buffer, size_t room, int* whole) {
  const int i = device_index(ud);
  const long tmo = i >= 0 ? code_ms(device_tmo[i]) : 0;
  const long limit = tmo > 0 && tmo < FAKE_WAIT_CAP_MS ? tmo : FAKE_WAIT_CAP_MS;
  struct timespec began, deadline;
  clock_gettime(CLOCK_MONOTONIC, &began);
  deadline = bus_deadline(&began, limit);
  for (;;) {
    struct timespec until;
    long left;
    const long n = bus_take_by(instrument_of(ud), buffer, room, whole, &deadline);
    if (n >= 0) return n;
    if (bus_next_done(instrument_of(ud)) < 0) return -1;
    left = limit - elapsed_ms(&began);
    if (left <= 0) return -1;
    if (left > 5) left = 5;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += left * 1000000L;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    pthread_cond_timedwait(&bus_changed, &fake_mutex, &until);
  }
}

/* linux-gpib refuses every call on a descriptor with a transfer in progress. */
static int busy(int ud) { return ud == in_progress; }

static int switched_off(void) {
  int off;
  pthread_mutex_lock(&fake_mutex);
  off = bus_off;
  pthread_mutex_unlock(&fake_mutex);
  return off;
}

void FakeGpibReset(void) {
  fake_reset();
  pthread_mutex_lock(&fake_mutex);
  bus_reset();
  bus_forget(&read_answer);
  answers_released = 0;
  blocked_waits = 0;
  transfer_is_read = 0;
  pthread_mutex_unlock(&fake_mutex);
  scripted_iberr = 0;
  devices_opened = 0;
  in_progress = -1;
  config_name_count = 0;
  FakeGpibNameBoard("violet", 0);
  ibsta = 0;
  iberr = 0;
  ibcnt = 0;
  ibcntl = 0;
}
int FakeGpibCallCount(void) { return fake_count(); }
const char* FakeGpibCall(int index) { return fake_call(index); }
void FakeGpibScript(const char* name, long value, int times) { fake_script(name, value, times); }
void FakeGpibSetIberr(int code) { scripted_iberr = code; }
void FakeGpibSetReply(const void* bytes, unsigned long length) {
  fake_set_reply(bytes, length);
  pthread_mutex_lock(&fake_mutex);
  bus_set_standing();
  pthread_mutex_unlock(&fake_mutex);
}
void FakeGpibScriptAnswer(const void* bytes, unsigned long length, long arrival) {
  pthread_mutex_lock(&fake_mutex);
  bus_script_answer(bytes, length, arrival);
  pthread_mutex_unlock(&fake_mutex);
}
void FakeGpibReleaseAnswers(void) {
  pthread_mutex_lock(&fake_mutex);
  answers_released = 1;
  bus_arrive(1);
  pthread_cond_broadcast(&bus_changed);
  pthread_mutex_unlock(&fake_mutex);
}
int FakeGpibBlockedWaits(void) {
  int n;
  pthread_mutex_lock(&fake_mutex);
  n = blocked_waits;
  pthread_mutex_unlock(&fake_mutex);
  return n;
}
void FakeGpibSetIdentity(const char* query, const void* bytes, unsigned long length) {
  pthread_mutex_lock(&fake_mutex);
  bus_set_identity(query, bytes, length);
  pthread_mutex_unlock(&fake_mutex);
}
void FakeGpibSetSetting(const char* command, const char* query, const char* power_on) {
  pthread_mutex_lock(&fake_mutex);
  bus_set_setting(command, query, power_on);
  pthread_mutex_unlock(&fake_mutex);
}
void FakeGpibSlowSetting(int count, long ms) {
  pthread_mutex_lock(&fake_mutex);
  bus_setting_slow_count = count;
  bus_setting_slow_ms = ms;
  pthread_mutex_unlock(&fake_mutex);
}
void FakeGpibPower(int on) {
  pthread_mutex_lock(&fake_mutex);
  bus_power(on);
  pthread_mutex_unlock(&fake_mutex);
}
void FakeGpibKeepQueueOnClear(int keep) {
  pthread_mutex_lock(&fake_mutex);
  bus_keep_on_clear = keep;
  pthread_mutex_unlock(&fake_mutex);
}
int FakeGpibPendingMessages(int ud) {
  int n;
  pthread_mutex_lock(&fake_mutex);
  n = bus_pending(instrument_of(ud));
  pthread_mutex_unlock(&fake_mutex);
  return n;
}
void FakeGpibNameBoard(const char* name, int descriptor) {
  if (config_name_count >= FAKE_MAX_NAMES) return;
  snprintf(config_names[config_name_count].name, sizeof config_names[0].name, "%s", name);
  config_names[config_name_count].ud = descriptor;
  ++config_name_count;
}
int FakeGpibTransferInProgress(void) {
  int ud;
  pthread_mutex_lock(&fake_mutex);
  ud = in_progress;
  pthread_mutex_unlock(&fake_mutex);
  return ud;
}

int ThreadIbsta(void) { return ibsta; }
int ThreadIberr(void) { return iberr; }
int ThreadIbcnt(void) { return ibcnt; }
long ThreadIbcntl(void) { return ibcntl; }

/* Entries with one descriptor and one value. */
#define FAKE_UD_V(name)                   \
  int name(int ud, int v) {               \
    fake_record(#name "(%d,%d)", ud, v);  \
    if (busy(ud)) return fail(FAKE_EOIP); \
    return set_status(#name, FAKE_CMPL);  \
  }
/* Entries with one descriptor. */
#define FAKE_UD(name)                     \
  int name(int ud) {                      \
    fake_record(#name "(%d)", ud);        \
    if (busy(ud)) return fail(FAKE_EOIP); \
    return set_status(#name, FAKE_CMPL);  \
  }
/* Entries the sessions never call: only their names matter. */
#define FAKE_UNUSED(name)                \
  int name(void) {                       \
    fake_record(#name "()");             \
    return set_status(#name, FAKE_CMPL); \
  }

FAKE_UD_V(ibcac)
FAKE_UD_V(ibdma)
FAKE_UD_V(ibeos)
FAKE_UD_V(ibeot)
FAKE_UD_V(ibgts)
FAKE_UD_V(ibist)
FAKE_UD(ibloc)
FAKE_UD_V(ibpad)
FAKE_UD(ibpct)
FAKE_UD_V(ibppc)
FAKE_UD_V(ibrsc)
FAKE_UD_V(ibrsv)
FAKE_UD_V(ibsad)
FAKE_UD(ibsic)
FAKE_UD_V(ibsre)
FAKE_UD(ibtrg)

FAKE_UNUSED(ibask)
FAKE_UNUSED(ibevent)
FAKE_UNUSED(ibbna)
FAKE_UNUSED(ibcmd)
FAKE_UNUSED(iblines)
FAKE_UNUSED(ibln)
FAKE_UNUSED(ibrpp)
FAKE_UNUSED(ibrsp)
FAKE_UNUSED(AllSpoll)
FAKE_UNUSED(DevClear)
FAKE_UNUSED(DevClearList)
FAKE_UNUSED(EnableLocal)
FAKE_UNUSED(EnableRemote)
FAKE_UNUSED(FindLstn)
FAKE_UNUSED(FindRQS)
FAKE_UNUSED(PPoll)
FAKE_UNUSED(PPollConfig)
FAKE_UNUSED(PPollUnconfig)
FAKE_UNUSED(PassControl)
FAKE_UNUSED(RcvRespMsg)
FAKE_UNUSED(ReadStatusByte)
FAKE_UNUSED(Receive)
FAKE_UNUSED(ReceiveSetup)
FAKE_UNUSED(ResetSys)
FAKE_UNUSED(Send)
FAKE_UNUSED(SendCmds)
FAKE_UNUSED(SendDataBytes)
FAKE_UNUSED(SendLLO)
FAKE_UNUSED(SendList)
FAKE_UNUSED(SendSetup)
FAKE_UNUSED(SetRWLS)
FAKE_UNUSED(TestSRQ)
FAKE_UNUSED(TestSys)
FAKE_UNUSED(Trigger)
FAKE_UNUSED(TriggerList)

int ibonl(int ud, int online) {
  fake_record("ibonl(%d,%d)", ud, online);
  pthread_mutex_lock(&fake_mutex);
  end_transfer(ud);
  pthread_mutex_unlock(&fake_mutex);
  return set_status("ibonl", FAKE_CMPL);
}

int ibstop(int ud) {
  int stopped;
  fake_record("ibstop(%d)", ud);
  pthread_mutex_lock(&fake_mutex);
  stopped = in_progress == ud;
  end_transfer(ud);
  pthread_mutex_unlock(&fake_mutex);
  if (stopped) return fail(FAKE_EABO);
  return set_status("ibstop", FAKE_CMPL);
}

/* The selected device clear (SDC): the instrument empties its queues. */
int ibclr(int ud) {
  int status;
  fake_record("ibclr(%d)", ud);
  if (busy(ud)) return fail(FAKE_EOIP);
  if (switched_off()) return fail(FAKE_ENOL);
  status = set_status("ibclr", FAKE_CMPL);
  if (!(status & FAKE_ERR)) {
    pthread_mutex_lock(&fake_mutex);
    bus_clear(instrument_of(ud));
    pthread_mutex_unlock(&fake_mutex);
  }
  return status;
}

int ibtmo(int ud, int code) {
  int i;
  fake_record("ibtmo(%d,%d)", ud, code);
  if (busy(ud)) return fail(FAKE_EOIP);
  pthread_mutex_lock(&fake_mutex);
  i = device_index(ud);
  if (i >= 0) device_tmo[i] = code;
  pthread_mutex_unlock(&fake_mutex);
  return set_status("ibtmo", FAKE_CMPL);
}

int ibconfig(int ud, int option, int value) {
  fake_record("ibconfig(%d,%d,%d)", ud, option, value);
  if (busy(ud)) return fail(FAKE_EOIP);
  return set_status("ibconfig", FAKE_CMPL);
}

int ibfind(const char* name) {
  int ud = -1;
  int i;
  fake_record("ibfind(%s)", name);
  for (i = 0; i < config_name_count && i < FAKE_MAX_NAMES; ++i)
    if (strcmp(config_names[i].name, name) == 0) ud = config_names[i].ud;
  if (ud < 0) {
    fail(FAKE_EDVR);
    return -1;
  }
  ibsta = FAKE_CMPL;
  return ud;
}

int ibdev(int board, int pad, int sad, int tmo, int eot, int eos) {
  int ud;
  fake_record("ibdev(%d,%d,%d,%d,%d,%d)", board, pad, sad, tmo, eot, eos);
  ud = (int)fake_status("ibdev", FAKE_FIRST_DEVICE + devices_opened);
  if (ud < 0) {
    fail(scripted_iberr);
    return ud;
  }
  pthread_mutex_lock(&fake_mutex);
  if (!is_device(ud) && device_count < FAKE_MAX_DEVICES) device_uds[device_count++] = ud;
  if (is_device(ud)) device_address[device_index(ud)] = (long)board * 32 + pad;
  if (is_device(ud)) device_tmo[device_index(ud)] = tmo;
  pthread_mutex_unlock(&fake_mutex);
  ++devices_opened;
  ibsta = FAKE_CMPL;
  return ud;
}

/* A read the instrument has nothing for ends in ERR/TIMO with EABO, as
 * linux-gpib's does once the device's time-out passed. */
int ibrd(int ud, void* buffer, long count) {
  long scripted = 0;
  long n;
  int whole = 0;
  int status;
  FakeBusAnswer answer;
  fake_record("ibrd(%d,%ld)", ud, count);
  if (busy(ud)) return fail(FAKE_EOIP);
  pthread_mutex_lock(&fake_mutex);
  answer = bus_next_answer();
  if (answer.arrival == FAKE_ANSWER_ON_TIME || (answer.arrival > 0 && answers_released)) {
    bus_done_now(instrument_of(ud), &answer);
  } else if (answer.arrival > 0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    bus_make(instrument_of(ud), &answer, &now, answer.arrival);
  }
  n = take_when_made(ud, buffer, count > 0 ? (size_t)count : 0, &whole);
  bus_put(instrument_of(ud), &answer);
  pthread_mutex_unlock(&fake_mutex);
  ibcnt = n < 0 ? 0 : (int)n;
  ibcntl = ibcnt;
  if (fake_scripted("ibrd", &scripted)) {
    ibsta = (int)scripted;
    if (ibsta & FAKE_ERR) iberr = scripted_iberr;
    return ibsta;
  }
  if (n < 0) {
    status = fail(FAKE_EABO);
    ibsta = status | FAKE_TIMO;
    return ibsta;
  }
  ibsta = whole ? FAKE_END | FAKE_CMPL : FAKE_CMPL;
  return ibsta;
}

int ibrda(int ud, void* buffer, long count) {
  int status;
  fake_record("ibrda(%d,%ld)", ud, count);
  if (busy(ud)) return fail(FAKE_EOIP);
  status = set_status("ibrda", 0);
  if (status & FAKE_ERR) return status;
  pthread_mutex_lock(&fake_mutex);
  in_progress = ud;
  transfer_is_read = 1;
  read_buffer = (unsigned char*)buffer;
  read_room = count > 0 ? (size_t)count : 0;
  read_taken = 0;
  read_whole = 0;
  bus_forget(&read_answer);
  read_answer = bus_next_answer();
  clock_gettime(CLOCK_MONOTONIC, &read_started);
  ibcnt = 0;
  ibcntl = 0;
  read_progress(ud);
  pthread_mutex_unlock(&fake_mutex);
  return status;
}

int ibwrt(int ud, const void* buffer, long count) {
  fake_record("ibwrt(%d,%.*s)", ud, (int)count, (const char*)buffer);
  if (busy(ud)) return fail(FAKE_EOIP);
  pthread_mutex_lock(&fake_mutex);
  bus_written(buffer, count > 0 ? (size_t)count : 0);
  pthread_mutex_unlock(&fake_mutex);
  ibcnt = (int)count;
  ibcntl = count;
  if (switched_off()) {
    ibcnt = 0;
    ibcntl = 0;
    return fail(FAKE_ENOL);
  }
  return set_status("ibwrt", FAKE_CMPL);
}

int ibwrta(int ud, const void* buffer, long count) {
  int status;
  fake_record("ibwrta(%d,%.*s)", ud, (int)count, (const char*)buffer);
  if (busy(ud)) return fail(FAKE_EOIP);
  pthread_mutex_lock(&fake_mutex);
  bus_written(buffer, count > 0 ? (size_t)count : 0);
  pthread_mutex_unlock(&fake_mutex);
  ibcnt = (int)count;
  ibcntl = count;
  status = set_status("ibwrta", 0);
  if (!(status & FAKE_ERR)) {
    pthread_mutex_lock(&fake_mutex);
    in_progress = ud;
    transfer_is_read = 0;
    pthread_mutex_unlock(&fake_mutex);
  }
  return status;
}

/* A wait on a read in progress: mask 0 gives the status at once; a mask
 * with CMPL or TIMO blocks while the instrument has no message for it. The
 * transfer ends when a wait that asks for CMPL reports it. A scripted
 * status is given at once. */
int ibwait(int ud, int mask) {
  long scripted = 0;
  int is_scripted;
  int status = FAKE_CMPL;
  int timed_out = 0;
  fake_record("ibwait(%d,0x%X)", ud, (unsigned)mask);
  if (is_device(ud) && (mask & ~FAKE_DEVICE_WAIT_MASK) != 0) return fail(FAKE_EARG);
  is_scripted = fake_scripted("ibwait", &scripted);
  pthread_mutex_lock(&fake_mutex);
  if (in_progress == ud && transfer_is_read) {
    read_progress(ud);
    if (!is_scripted && !read_taken && (mask & (FAKE_TIMO | FAKE_CMPL)))
      timed_out = block_for_read(ud, mask);
    if (in_progress == ud && !read_taken)
      status = timed_out ? FAKE_TIMO : 0;
    else if (in_progress == ud)
      status = read_whole ? FAKE_END | FAKE_CMPL : FAKE_CMPL;
  }
  if (is_scripted) status = (int)scripted;
  /* Nobody listens to a transfer of an instrument switched off. */
  if (!is_scripted && bus_off && in_progress == ud) status = FAKE_ERR;
  if (in_progress == ud && (status & FAKE_CMPL) && (mask & FAKE_CMPL)) end_transfer(ud);
  pthread_mutex_unlock(&fake_mutex);
  ibsta = status;
  if (status & FAKE_ERR) iberr = is_scripted ? scripted_iberr : FAKE_ENOL;
  return status;
}

void SendIFC(int board) {
  fake_record("SendIFC(%d)", board);
  set_status("SendIFC", FAKE_CMPL);
}

#ifndef MORVASK_FAKE_PARTIAL
FAKE_UNUSED(WaitSRQ)
#endif
