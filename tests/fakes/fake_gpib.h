/* The fake GPIB library's own entries, which tests reach with dlsym.
 * It exports linux-gpib's names (ibfind, ibbna, the variables ibsta, iberr,
 * ibcnt), so binding it goes through the aliases. Every call but the status
 * queries (ThreadIbsta, ThreadIberr, ThreadIbcnt, ThreadIbcntl) is recorded
 * as "name(arguments)", masks in hexadecimal: "ibdev(0,5,0,11,1,0)",
 * "ibfind(GPIB0)", "ibwrt(16,*IDN?\n)", "ibrd(16,256)", "ibwait(16,0x6100)".
 * Each call sets ibsta to its scripted value (default CMPL; ibrd END|CMPL;
 * ibrda and ibwrta 0, completed by ibwait) and iberr to the scripted error
 * when ibsta has ERR; like linux-gpib, iberr keeps its value after a call
 * without ERR. ibdev returns 16 and one more for every earlier ibdev, unless
 * scripted.
 *
 * Strict where linux-gpib is strict:
 * - ibfind knows only the names of its configuration (as gpib.conf gives
 *   them; the stock one names board 0 "violet"); any other name gives -1 with
 *   ERR/EDVR. Board descriptors are also valid by board index (0..15).
 * - ibwait on a device descriptor accepts only TIMO|END|CMPL|RQS in its mask;
 *   other bits give ERR/EARG.
 * - ibrda and ibwrta leave a transfer in progress on the descriptor until an
 *   ibwait reports CMPL, ibstop ends it (ERR/EABO) or ibonl takes the
 *   descriptor off line; meanwhile every other call on it gives ERR/EOIP. */
#ifndef MORVASK_FAKE_GPIB_H
#define MORVASK_FAKE_GPIB_H

#ifdef __cplusplus
extern "C" {
#endif

void FakeGpibReset(void);
int FakeGpibCallCount(void);
const char* FakeGpibCall(int index);
/* The next `times` calls of the named entry set ibsta to value (times < 0:
 * all); for ibfind and ibdev the value is the descriptor returned. */
void FakeGpibScript(const char* name, long value, int times);
/* The iberr of every call that sets ERR. */
void FakeGpibSetIberr(int code);
/* Adds a name of the configuration with the descriptor ibfind returns for it
 * (FakeGpibReset leaves only "violet" for board 0). */
void FakeGpibNameBoard(const char* name, int descriptor);
/* The descriptor with a transfer in progress, else -1. */
int FakeGpibTransferInProgress(void);
/* The bytes every read delivers (at most the count it is given). */
void FakeGpibSetReply(const void* bytes, unsigned long length);

typedef void (*FakeGpibResetFn)(void);
typedef int (*FakeGpibCallCountFn)(void);
typedef const char* (*FakeGpibCallFn)(int);
typedef void (*FakeGpibScriptFn)(const char*, long, int);
typedef void (*FakeGpibSetIberrFn)(int);
typedef void (*FakeGpibSetReplyFn)(const void*, unsigned long);
typedef void (*FakeGpibNameBoardFn)(const char*, int);
typedef int (*FakeGpibTransferInProgressFn)(void);

#ifdef __cplusplus
}
#endif

#endif
