/* The fake VISA library's own entries, which tests reach with dlsym.
 * Every VISA call is recorded as "name(arguments)", numbers in decimal but
 * attributes and event types in hexadecimal, texts and written bytes as they
 * are: "viOpen(1,GPIB::5::INSTR,0,0)", "viSetAttribute(101,0x3FFF001A,2500)".
 * Statuses are 0 unless scripted; viOpen of an empty name fails with
 * VI_ERROR_INV_RSRC_NAME; sessions are numbered from 101, the resource
 * manager is 1, every event 77, every job 9. As VISA does, a session whose
 * transfer reported VI_ERROR_CONN_LOST (scripted) stays lost: every later
 * transfer on it (viRead, viReadAsync, viWrite, viWriteAsync) fails so until
 * it is closed; a new session (viOpen) reaches the instrument again. */
#ifndef MORVASK_FAKE_VISA_H
#define MORVASK_FAKE_VISA_H

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets calls, scripts, reply and blocking; session numbers start again. */
void FakeVisaReset(void);
int FakeVisaCallCount(void);
const char* FakeVisaCall(int index);
/* The next `times` calls of the named entry return status (times < 0: all). */
void FakeVisaScript(const char* name, long status, int times);
/* The bytes every read delivers (at most the room it is given). */
void FakeVisaSetReply(const void* bytes, unsigned long length);
/* On: viWaitOnEvent sleeps its whole time-out and returns VI_ERROR_TMO. */
void FakeVisaSetBlockingWaits(int on);

typedef void (*FakeVisaResetFn)(void);
typedef int (*FakeVisaCallCountFn)(void);
typedef const char* (*FakeVisaCallFn)(int);
typedef void (*FakeVisaScriptFn)(const char*, long, int);
typedef void (*FakeVisaSetReplyFn)(const void*, unsigned long);
typedef void (*FakeVisaSetBlockingWaitsFn)(int);

#ifdef __cplusplus
}
#endif

#endif
