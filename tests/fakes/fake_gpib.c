/* A GPIB library that records its calls and answers as scripted. The
 * partial build leaves out WaitSRQ, the last name bound. */
#include "fake_gpib.h"

#include "fake_script.h"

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
#define FAKE_EARG 4
#define FAKE_EABO 6
#define FAKE_EOIP 10
/* What linux-gpib lets a wait on a device descriptor ask for. */
#define FAKE_DEVICE_WAIT_MASK (FAKE_TIMO | FAKE_END | FAKE_RQS | FAKE_CMPL)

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
static int in_progress = -1;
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

static int is_device(int ud) {
  int i;
  for (i = 0; i < device_count; ++i)
    if (device_uds[i] == ud) return 1;
  return 0;
}

/* linux-gpib refuses every call on a descriptor with a transfer in progress. */
static int busy(int ud) { return ud == in_progress; }

void FakeGpibReset(void) {
  fake_reset();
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
void FakeGpibSetReply(const void* bytes, unsigned long length) { fake_set_reply(bytes, length); }
void FakeGpibNameBoard(const char* name, int descriptor) {
  if (config_name_count >= FAKE_MAX_NAMES) return;
  snprintf(config_names[config_name_count].name, sizeof config_names[0].name, "%s", name);
  config_names[config_name_count].ud = descriptor;
  ++config_name_count;
}
int FakeGpibTransferInProgress(void) { return in_progress; }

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
FAKE_UD(ibclr)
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
FAKE_UD_V(ibtmo)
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
  if (busy(ud)) in_progress = -1;
  return set_status("ibonl", FAKE_CMPL);
}

int ibstop(int ud) {
  fake_record("ibstop(%d)", ud);
  if (busy(ud)) {
    in_progress = -1;
    return fail(FAKE_EABO);
  }
  return set_status("ibstop", FAKE_CMPL);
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
  if (!is_device(ud) && device_count < FAKE_MAX_DEVICES) device_uds[device_count++] = ud;
  ++devices_opened;
  ibsta = FAKE_CMPL;
  return ud;
}

int ibrd(int ud, void* buffer, long count) {
  fake_record("ibrd(%d,%ld)", ud, count);
  if (busy(ud)) return fail(FAKE_EOIP);
  ibcnt = (int)fake_take_reply(buffer, count > 0 ? (size_t)count : 0);
  ibcntl = ibcnt;
  return set_status("ibrd", FAKE_END | FAKE_CMPL);
}

int ibrda(int ud, void* buffer, long count) {
  int status;
  fake_record("ibrda(%d,%ld)", ud, count);
  if (busy(ud)) return fail(FAKE_EOIP);
  ibcnt = (int)fake_take_reply(buffer, count > 0 ? (size_t)count : 0);
  ibcntl = ibcnt;
  status = set_status("ibrda", 0);
  if (!(status & FAKE_ERR)) in_progress = ud;
  return status;
}

int ibwrt(int ud, const void* buffer, long count) {
  fake_record("ibwrt(%d,%.*s)", ud, (int)count, (const char*)buffer);
  if (busy(ud)) return fail(FAKE_EOIP);
  ibcnt = (int)count;
  ibcntl = count;
  return set_status("ibwrt", FAKE_CMPL);
}

int ibwrta(int ud, const void* buffer, long count) {
  int status;
  fake_record("ibwrta(%d,%.*s)", ud, (int)count, (const char*)buffer);
  if (busy(ud)) return fail(FAKE_EOIP);
  ibcnt = (int)count;
  ibcntl = count;
  status = set_status("ibwrta", 0);
  if (!(status & FAKE_ERR)) in_progress = ud;
  return status;
}

int ibwait(int ud, int mask) {
  int status;
  fake_record("ibwait(%d,0x%X)", ud, (unsigned)mask);
  if (is_device(ud) && (mask & ~FAKE_DEVICE_WAIT_MASK) != 0) return fail(FAKE_EARG);
  status = set_status("ibwait", FAKE_CMPL);
  if (busy(ud) && (status & FAKE_CMPL)) in_progress = -1;
  return status;
}

void SendIFC(int board) {
  fake_record("SendIFC(%d)", board);
  set_status("SendIFC", FAKE_CMPL);
}

#ifndef MORVASK_FAKE_PARTIAL
FAKE_UNUSED(WaitSRQ)
#endif
