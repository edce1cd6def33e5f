/* The fake D2XX library's own entries, which tests reach with dlsym.
 * Devices are described "A", "B", "C", ... Calls are recorded as
 * "FT_ListDevices(number)", "FT_ListDevices(index 0)", "FT_ListDevices(all)",
 * "FT_OpenEx(A,2)", "FT_Write(<bytes>)", "FT_Read(<count>)", "FT_Close()";
 * the other entries as their name with "()". Statuses are 0 unless
 * scripted. FT_ListDevices with FT_LIST_ALL writes one description for every
 * device, however small the caller's list. */
#ifndef MORVASK_FAKE_FTD2XX_H
#define MORVASK_FAKE_FTD2XX_H

#ifdef __cplusplus
extern "C" {
#endif

void FakeD2xxReset(void);
int FakeD2xxCallCount(void);
const char* FakeD2xxCall(int index);
void FakeD2xxScript(const char* name, long status, int times);
void FakeD2xxSetDeviceCount(int count);
/* The bytes every read delivers (at most the count it is given). */
void FakeD2xxSetReply(const void* bytes, unsigned long length);

typedef void (*FakeD2xxResetFn)(void);
typedef void (*FakeD2xxScriptFn)(const char*, long, int);
typedef void (*FakeD2xxSetDeviceCountFn)(int);
typedef void (*FakeD2xxSetReplyFn)(const void*, unsigned long);

#ifdef __cplusplus
}
#endif

#endif
