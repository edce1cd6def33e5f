/* The fake GPIB library's own entries, which tests reach with dlsym.
 * It exports linux-gpib's names (ibfind, ibbna, the variables ibsta, iberr,
 * ibcnt), so binding it goes through the aliases. Every call but the status
 * queries (ThreadIbsta, ThreadIberr, ThreadIbcnt, ThreadIbcntl) is recorded
 * as "name(arguments)", masks in hexadecimal: "ibdev(0,5,0,11,1,0)",
 * "ibfind(GPIB0)", "ibwrt(16,*IDN?\n)", "ibrd(16,256)", "ibwait(16,0xE100)".
 * Each call sets ibsta to its scripted value (default CMPL; ibrd END|CMPL;
 * ibrda and ibwrta 0, completed by ibwait) and iberr to the scripted error
 * when ibsta has ERR, else 0. ibfind returns 32, ibdev 16 and one more for
 * every earlier ibdev, unless scripted. */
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
/* The bytes every read delivers (at most the count it is given). */
void FakeGpibSetReply(const void* bytes, unsigned long length);

typedef void (*FakeGpibResetFn)(void);
typedef int (*FakeGpibCallCountFn)(void);
typedef const char* (*FakeGpibCallFn)(int);
typedef void (*FakeGpibScriptFn)(const char*, long, int);
typedef void (*FakeGpibSetIberrFn)(int);
typedef void (*FakeGpibSetReplyFn)(const void*, unsigned long);

#ifdef __cplusplus
}
#endif

#endif
