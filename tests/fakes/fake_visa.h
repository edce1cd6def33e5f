/* The fake VISA library's own entries, which tests reach with dlsym.
 * Every VISA call is recorded as "name(arguments)", numbers in decimal but
 * attributes and event types in hexadecimal, texts and written bytes as they
 * are: "viOpen(1,GPIB::5::INSTR,0,0)", "viSetAttribute(101,0x3FFF001A,2500)".
 * Statuses are 0 unless scripted; viOpen of an empty name fails with
 * VI_ERROR_INV_RSRC_NAME; sessions are numbered from 101, the resource
 * manager is 1, every event 77, every job 9. As VISA does, a session whose
 * transfer reported VI_ERROR_CONN_LOST (scripted) stays lost: every later
 * transfer on it (viRead, viReadAsync, viWrite, viWriteAsync) fails so until
 * it is closed; a new session (viOpen) reaches the instrument again.
 * Each asynchronous job completes, by default, with VI_SUCCESS and every byte
 * it was asked to move; a wait that succeeds delivers its completion event
 * (77), whose VI_ATTR_STATUS and VI_ATTR_RET_COUNT viGetAttribute reads until
 * viClose(77); on a closed event it fails with VI_ERROR_INV_OBJECT, and on a
 * session those attributes give VI_ERROR_NSUP_ATTR. A terminated job's event
 * says VI_ERROR_ABORT. A failing wait delivers no event.
 *
 * The instrument behind each resource is a bus talker (fake_bus.h): an
 * output queue of whole messages, one message (or what fits of it) a read,
 * viClear empties the queue. Each read brings the answer to the query before
 * it: the next scripted answer, else the standing reply. A read that finds
 * nothing ends by its time-out: viRead with VI_ERROR_TMO, an asynchronous
 * read's job with VI_ERROR_TMO in its event (unless a job script says
 * otherwise). */
#ifndef MORVASK_FAKE_VISA_H
#define MORVASK_FAKE_VISA_H

#ifdef __cplusplus
extern "C" {
#endif

/* When a scripted answer reaches the instrument's output queue. */
#ifndef FAKE_ANSWER_ON_TIME
#define FAKE_ANSWER_ON_TIME 0
#define FAKE_ANSWER_LATE (-1)
#endif

/* Forgets calls, scripts, reply and blocking; session numbers start again. */
void FakeVisaReset(void);
int FakeVisaCallCount(void);
const char* FakeVisaCall(int index);
/* The next `times` calls of the named entry return status (times < 0: all). */
void FakeVisaScript(const char* name, long status, int times);
/* The next `times` asynchronous jobs (times < 0: all) complete with status
 * in their event and move at most count bytes (count < 0: all asked); a read
 * copies only those. A job that loses the connection leaves the session lost.
 * Scripts are taken in the order they were given. */
void FakeVisaScriptJob(long status, long count, int times);
/* The standing reply: the instrument's answer to every query that has no
 * scripted answer. Without one (after FakeVisaReset) it answers only what
 * is scripted. */
void FakeVisaSetReply(const void* bytes, unsigned long length);
/* The answer to the query before the next read not yet given one; bytes
 * NULL: the instrument says nothing. arrival FAKE_ANSWER_ON_TIME: queued as
 * the read starts; FAKE_ANSWER_LATE: queued only once its read has ended, so
 * the next read finds it; a number of milliseconds: it is done that long
 * after its read began, which a read (or an asynchronous read's job) waits
 * for up to the session's time-out (VI_ATTR_TMO_VALUE) and a later read
 * finds when the read gave up first (viClear stops it unless the
 * instrument keeps its queue). */
void FakeVisaScriptAnswer(const void* bytes, unsigned long length, long arrival);
/* The messages waiting in the output queue of the resource's instrument. */
int FakeVisaPendingMessages(const char* resource);
/* The instrument keeps its output queue across viClear (1), or empties it
 * there (0, after FakeVisaReset). */
/* The instrument's identity: its answer to every query (a whole command,
 * "*IDN?", "ID") that asks for it, whatever is scripted; bytes NULL: that
 * query is answered like any other (after a reset). */
void FakeVisaSetIdentity(const char* query, const void* bytes, unsigned long length);
void FakeVisaKeepQueueOnClear(int keep);
/* The one setting the instrument holds (fake_bus.h): "<command> <value>"
 * sets it, query is answered with it; power_on is its value at first and
 * after the instrument is switched on again. */
void FakeVisaSetSetting(const char* command, const char* query, const char* power_on);
/* The next count answers to the setting's query come ms milliseconds
 * after their reads began (a slow instrument, as FAKE answers scripted so). */
void FakeVisaSlowSetting(int count, long ms);
/* Switches the instrument off (0) or on (1). Off, a write or a clear finds
 * no listeners (VI_ERROR_NLISTENERS) and a read nothing; on again, it holds
 * its power-on setting and has forgotten what it was asked. */
void FakeVisaPower(int on);
/* On: viWaitOnEvent sleeps its whole time-out and returns VI_ERROR_TMO. */
void FakeVisaSetBlockingWaits(int on);

typedef void (*FakeVisaResetFn)(void);
typedef int (*FakeVisaCallCountFn)(void);
typedef const char* (*FakeVisaCallFn)(int);
typedef void (*FakeVisaScriptFn)(const char*, long, int);
typedef void (*FakeVisaScriptJobFn)(long, long, int);
typedef void (*FakeVisaSetReplyFn)(const void*, unsigned long);
typedef void (*FakeVisaSetBlockingWaitsFn)(int);
typedef void (*FakeVisaScriptAnswerFn)(const void*, unsigned long, long);
typedef int (*FakeVisaPendingMessagesFn)(const char*);
typedef void (*FakeVisaSetIdentityFn)(const char*, const void*, unsigned long);
typedef void (*FakeVisaKeepQueueOnClearFn)(int);
typedef void (*FakeVisaSetSettingFn)(const char*, const char*, const char*);
typedef void (*FakeVisaPowerFn)(int);
typedef void (*FakeVisaSlowSettingFn)(int, long);

#ifdef __cplusplus
}
#endif

#endif
