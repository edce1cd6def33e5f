/* The fake GPIB library's own entries, which tests reach with dlsym.
 * It exports linux-gpib's names (ibfind, ibbna, the variables ibsta, iberr,
 * ibcnt), so binding it goes through the aliases. Every call but the status
 * queries (ThreadIbsta, ThreadIberr, ThreadIbcnt, ThreadIbcntl) is recorded
 * as "name(arguments)", masks in hexadecimal: "ibdev(0,5,0,11,1,0)",
 * "ibfind(GPIB0)", "ibwrt(16,*IDN?\n)", "ibrd(16,256)", "ibwait(16,0x6100)".
 * Each call sets ibsta to its scripted value (default CMPL; ibrda and
 * ibwrta 0, completed by ibwait) and iberr to the scripted error when ibsta
 * has ERR; like linux-gpib, iberr keeps its value after a call without ERR.
 * ibdev returns 16 and one more for every earlier ibdev, unless scripted.
 *
 * The instrument behind each device is a bus talker (fake_bus.h): an output
 * queue of whole messages, one message (or what fits of it) a read, the
 * device clear (ibclr) empties the queue. Each read brings the answer to the
 * query before it: the next scripted answer, else the standing reply. An
 * unscripted read that finds nothing ends as linux-gpib's does once the
 * device's time-out passed: ibrd with ERR|TIMO and EABO; an asynchronous
 * read stays under way, a wait for it with TIMO or CMPL in its mask blocks
 * until its message comes or the device's time-out (ibdev, ibtmo) passes,
 * and a wait with mask 0 answers at once. ibrd gives END|CMPL when the
 * message ended in the buffer, CMPL when a part of it stays queued.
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

/* When a scripted answer reaches the instrument's output queue. */
#ifndef FAKE_ANSWER_ON_TIME
#define FAKE_ANSWER_ON_TIME 0
#define FAKE_ANSWER_LATE (-1)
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
/* The standing reply: the instrument's answer to every query that has no
 * scripted answer. Without one (after FakeGpibReset) it answers only what
 * is scripted. */
void FakeGpibSetReply(const void* bytes, unsigned long length);
/* The answer to the query before the next read not yet given one; bytes
 * NULL: the instrument says nothing. arrival: FAKE_ANSWER_ON_TIME (0), it
 * is queued as the read starts; FAKE_ANSWER_LATE (-1), it is queued only
 * once its read has ended (timed out, stopped), so the next read finds it;
 * a number of milliseconds, it comes that long after its read began (a slow
 * instrument), or when FakeGpibReleaseAnswers is called; a synchronous read
 * waits for it up to the device's time-out, and when its read gave up first
 * it is still made and found by a later read (a device clear stops it unless
 * the instrument keeps its queue). */
void FakeGpibScriptAnswer(const void* bytes, unsigned long length, long arrival);
/* Every slow answer comes now, those still to be scripted included. */
void FakeGpibReleaseAnswers(void);
/* The messages waiting in the device's output queue. */
int FakeGpibPendingMessages(int ud);
/* The instrument keeps its output queue across a device clear (1), or
 * empties it there (0, after FakeGpibReset). */
/* The instrument's identity: its answer to every query (a whole command,
 * "*IDN?", "ID") that asks for it, whatever is scripted; bytes NULL: that
 * query is answered like any other (after a reset). */
void FakeGpibSetIdentity(const char* query, const void* bytes, unsigned long length);
void FakeGpibKeepQueueOnClear(int keep);
/* The one setting the instrument holds (fake_bus.h): "<command> <value>"
 * sets it, query is answered with it; power_on is its value at first and
 * after the instrument is switched on again. */
void FakeGpibSetSetting(const char* command, const char* query, const char* power_on);
/* The next count answers to the setting's query come ms milliseconds
 * after their reads began (a slow instrument, as FAKE answers scripted so). */
void FakeGpibSlowSetting(int count, long ms);
/* Switches the instrument off (0) or on (1). Off, a write or a wait on a
 * transfer finds no listener (ERR with ENOL), as does a device clear; on
 * again, it holds its power-on setting and has forgotten what it was asked. */
void FakeGpibPower(int on);
/* The waits since the reset that blocked for a read's message. */
int FakeGpibBlockedWaits(void);

typedef void (*FakeGpibResetFn)(void);
typedef int (*FakeGpibCallCountFn)(void);
typedef const char* (*FakeGpibCallFn)(int);
typedef void (*FakeGpibScriptFn)(const char*, long, int);
typedef void (*FakeGpibSetIberrFn)(int);
typedef void (*FakeGpibSetReplyFn)(const void*, unsigned long);
typedef void (*FakeGpibNameBoardFn)(const char*, int);
typedef int (*FakeGpibTransferInProgressFn)(void);
typedef void (*FakeGpibScriptAnswerFn)(const void*, unsigned long, long);
typedef void (*FakeGpibReleaseAnswersFn)(void);
typedef int (*FakeGpibPendingMessagesFn)(int);
typedef void (*FakeGpibSetIdentityFn)(const char*, const void*, unsigned long);
typedef void (*FakeGpibKeepQueueOnClearFn)(int);
typedef int (*FakeGpibBlockedWaitsFn)(void);
typedef void (*FakeGpibSetSettingFn)(const char*, const char*, const char*);
typedef void (*FakeGpibPowerFn)(int);
typedef void (*FakeGpibSlowSettingFn)(int, long);

#ifdef __cplusplus
}
#endif

#endif
