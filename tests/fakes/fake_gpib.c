/* A GPIB library that records its calls and answers as scripted. The
 * partial build leaves out WaitSRQ, the last name bound. */
#include "fake_gpib.h"

#include "fake_script.h"

#define FAKE_ERR 0x8000
#define FAKE_END 0x2000
#define FAKE_CMPL 0x0100
#define FAKE_BOARD 32
#define FAKE_FIRST_DEVICE 16

volatile int ibsta;
volatile int iberr;
volatile int ibcnt;
volatile long ibcntl;

static int scripted_iberr;
static int devices_opened;

static int set_status(const char* name, int def) {
  const int status = (int)fake_status(name, def);
  ibsta = status;
  iberr = (status & FAKE_ERR) ? scripted_iberr : 0;
  return status;
}

void FakeGpibReset(void) {
  fake_reset();
  scripted_iberr = 0;
  devices_opened = 0;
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

int ThreadIbsta(void) { return ibsta; }
int ThreadIberr(void) { return iberr; }
int ThreadIbcnt(void) { return ibcnt; }
long ThreadIbcntl(void) { return ibcntl; }

/* Entries with one descriptor and one value. */
#define FAKE_UD_V(name)                  \
  int name(int ud, int v) {              \
    fake_record(#name "(%d,%d)", ud, v); \
    return set_status(#name, FAKE_CMPL); \
  }
/* Entries with one descriptor. */
#define FAKE_UD(name)                    \
  int name(int ud) {                     \
    fake_record(#name "(%d)", ud);       \
    return set_status(#name, FAKE_CMPL); \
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
FAKE_UD_V(ibonl)
FAKE_UD_V(ibpad)
FAKE_UD(ibpct)
FAKE_UD_V(ibppc)
FAKE_UD_V(ibrsc)
FAKE_UD_V(ibrsv)
FAKE_UD_V(ibsad)
FAKE_UD(ibsic)
FAKE_UD_V(ibsre)
FAKE_UD(ibstop)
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

int ibconfig(int ud, int option, int value) {
  fake_record("ibconfig(%d,%d,%d)", ud, option, value);
  return set_status("ibconfig", FAKE_CMPL);
}

int ibfind(const char* name) {
  int ud;
  fake_record("ibfind(%s)", name);
  ud = (int)fake_status("ibfind", FAKE_BOARD);
  ibsta = ud < 0 ? FAKE_ERR : FAKE_CMPL;
  iberr = ud < 0 ? scripted_iberr : 0;
  return ud;
}

int ibdev(int board, int pad, int sad, int tmo, int eot, int eos) {
  int ud;
  fake_record("ibdev(%d,%d,%d,%d,%d,%d)", board, pad, sad, tmo, eot, eos);
  ud = (int)fake_status("ibdev", FAKE_FIRST_DEVICE + devices_opened);
  ++devices_opened;
  ibsta = ud < 0 ? FAKE_ERR : FAKE_CMPL;
  iberr = ud < 0 ? scripted_iberr : 0;
  return ud;
}

int ibrd(int ud, void* buffer, long count) {
  fake_record("ibrd(%d,%ld)", ud, count);
  ibcnt = (int)fake_take_reply(buffer, count > 0 ? (size_t)count : 0);
  ibcntl = ibcnt;
  return set_status("ibrd", FAKE_END | FAKE_CMPL);
}

int ibrda(int ud, void* buffer, long count) {
  fake_record("ibrda(%d,%ld)", ud, count);
  ibcnt = (int)fake_take_reply(buffer, count > 0 ? (size_t)count : 0);
  ibcntl = ibcnt;
  return set_status("ibrda", 0);
}

int ibwrt(int ud, const void* buffer, long count) {
  fake_record("ibwrt(%d,%.*s)", ud, (int)count, (const char*)buffer);
  ibcnt = (int)count;
  ibcntl = count;
  return set_status("ibwrt", FAKE_CMPL);
}

int ibwrta(int ud, const void* buffer, long count) {
  fake_record("ibwrta(%d,%.*s)", ud, (int)count, (const char*)buffer);
  ibcnt = (int)count;
  ibcntl = count;
  return set_status("ibwrta", 0);
}

int ibwait(int ud, int mask) {
  fake_record("ibwait(%d,0x%X)", ud, (unsigned)mask);
  return set_status("ibwait", FAKE_CMPL);
}

void SendIFC(int board) {
  fake_record("SendIFC(%d)", board);
  set_status("SendIFC", FAKE_CMPL);
}

#ifndef MORVASK_FAKE_PARTIAL
FAKE_UNUSED(WaitSRQ)
#endif
