/* The fake Chase board libraries' own entries, which tests reach with
 * dlsym. Two libraries share this header: fake_awg1200 (prefix FakeAwg,
 * exports the vendor's spelling "_AWG1200_Open" ...) and fake_da4300 (prefix
 * FakeDa, exports the plain names "da4300_Open" ...). Calls are recorded as
 * the plain name with the arguments, e.g. "AWG1200_Open()",
 * "da4300_Open(1)", "AWG1200_CreateSegments(2,[0:8:0:1,1:4:3:0])" (per
 * record Number:Points:Repeats:Next). */
#ifndef MORVASK_FAKE_CHASE_H
#define MORVASK_FAKE_CHASE_H

#ifdef __cplusplus
extern "C" {
#endif

void FakeAwgReset(void);
int FakeAwgCallCount(void);
const char* FakeAwgCall(int index);
/* What the open call answers (3 after a reset); throw != 0 makes it throw
 * a C++ exception instead. */
void FakeAwgSetOpen(int answer, int throws);
/* Called with every recorded call, and with "unload" when the library is
 * unloaded. */
void FakeAwgSetObserver(void (*observer)(const char*));
/* throws != 0: every CreateSegments throws a C++ exception after recording. */
void FakeAwgSetCreateThrows(int throws);
/* The last CreateSegments table in full (see Table in fake_chase_common.h). */
const char* FakeAwgLastTable(void);

void FakeDaReset(void);
int FakeDaCallCount(void);
const char* FakeDaCall(int index);
void FakeDaSetOpen(int answer, int throws); /* 0 after a reset */
void FakeDaSetObserver(void (*observer)(const char*));

typedef void (*FakeChaseResetFn)(void);
typedef void (*FakeChaseSetOpenFn)(int, int);
typedef void (*FakeChaseSetObserverFn)(void (*)(const char*));

#ifdef __cplusplus
}
#endif

#endif
