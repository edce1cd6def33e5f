/* A D2XX library that records its calls and answers as scripted. The
 * partial build leaves out FT_GetDeviceInfoDetail, the last entry bound. */
#include "fake_ftd2xx.h"

#include <stdint.h>

#include "fake_script.h"

/* Plays the D2XX driver for tests: each FT entry logs its call, fills its outputs if it has them,
   and returns the status kept under its own name. Devices exist only as a count, from which their
   descriptions are worked out. Opens share one handle, and close, read and write compare theirs
   with it and log a mismatch instead of failing. */
typedef uint32_t DWORD;
typedef DWORD FT_STATUS;
typedef void* FT_HANDLE;

#define FAKE_LIST_NUMBER_ONLY 0x80000000u
#define FAKE_LIST_BY_INDEX 0x40000000u
#define FAKE_LIST_ALL 0x20000000u
#define FAKE_DESCRIPTION 64

static int device_count;
/* Only its address is used, as the one good handle; being static, it stays valid across
   FakeD2xxReset. */
static char handle_target;

static FT_STATUS status_of(const char* name) { return (FT_STATUS)fake_status(name, 0); }

void FakeD2xxReset(void) {
  fake_reset();
  device_count = 0;
}
int FakeD2xxCallCount(void) { return fake_count(); }
const char* FakeD2xxCall(int index) { return fake_call(index); }
void FakeD2xxScript(const char* name, long status, int times) { fake_script(name, status, times); }
void FakeD2xxSetDeviceCount(int count) { device_count = count; }
void FakeD2xxSetReply(const void* bytes, unsigned long length) { fake_set_reply(bytes, length); }

/* Index 0 gives "A" and 2 gives "C"; the letters run out after index 25. */
static void describe(int index, char* out) { snprintf(out, FAKE_DESCRIPTION, "%c", 'A' + index); }

FT_STATUS FT_ListDevices(void* arg1, void* arg2, DWORD flags) {
  int i;
  if (flags & FAKE_LIST_NUMBER_ONLY) {
    fake_record("FT_ListDevices(number)");
    *(DWORD*)arg1 = (DWORD)device_count;
  } else if (flags & FAKE_LIST_BY_INDEX) {
    fake_record("FT_ListDevices(index %u)", (unsigned)(uintptr_t)arg1);
    /* The index travels in the pointer argument itself, not behind it. With two devices, index 2
       leaves arg2 untouched. */
    if ((int)(uintptr_t)arg1 < device_count) describe((int)(uintptr_t)arg1, (char*)arg2);
  } else if (flags & FAKE_LIST_ALL) {
    fake_record("FT_ListDevices(all)");
    for (i = 0; i < device_count; ++i) describe(i, ((char**)arg1)[i]);
    *(DWORD*)arg2 = (DWORD)device_count;
  } else {
    fake_record("FT_ListDevices(0x%X)", flags);
  }
  return status_of("FT_ListDevices");
}

FT_STATUS FT_OpenEx(void* arg, DWORD flags, FT_HANDLE* handle) {
  FT_STATUS status;
  fake_record("FT_OpenEx(%s,%u)", (const char*)arg, flags);
  /* Asked once and kept, so that the handle and the returned status agree: a nonzero status gives
     a null handle. */
  status = status_of("FT_OpenEx");
  *handle = status == 0 ? &handle_target : 0;
  return status;
}

FT_STATUS FT_Close(FT_HANDLE handle) {
  fake_record("FT_Close(%s)", handle == &handle_target ? "" : "bad handle");
  return status_of("FT_Close");
}

/* The reply is taken before the status is looked up, so a scripted failure still fills the buffer
   and sets the count. */
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* read) {
  fake_record("FT_Read(%u%s)", count, handle == &handle_target ? "" : ",bad handle");
  *read = (DWORD)fake_take_reply(buffer, count);
  return status_of("FT_Read");
}

FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, DWORD count, DWORD* written) {
  /* The precision bounds the text to count bytes, so the buffer needs no terminator, though a zero
     byte in it ends the logged text early. */
  fake_record("FT_Write(%.*s%s)", (int)count, (const char*)buffer,
              handle == &handle_target ? "" : ",bad handle");
  *written = count;
  return status_of("FT_Write");
}

/* Entries the sessions never call: only their names matter. */
#define FAKE_UNUSED(name)    \
  FT_STATUS name(void) {     \
    fake_record(#name "()"); \
    return status_of(#name); \
  }

/* Expands to a function that logs "FT_Open()" and returns the status scripted for "FT_Open"; what
   a caller passes is not looked at. */
FAKE_UNUSED(FT_Open)
FAKE_UNUSED(FT_IoCtl)
FAKE_UNUSED(FT_SetBaudRate)
FAKE_UNUSED(FT_SetDivisor)
FAKE_UNUSED(FT_SetDataCharacteristics)
FAKE_UNUSED(FT_SetFlowControl)
FAKE_UNUSED(FT_ResetDevice)
FAKE_UNUSED(FT_W32_CreateFile)
FAKE_UNUSED(FT_W32_CloseHandle)
FAKE_UNUSED(FT_W32_ReadFile)
FAKE_UNUSED(FT_W32_WriteFile)
FAKE_UNUSED(FT_W32_GetLastError)
FAKE_UNUSED(FT_W32_GetOverlappedResult)
FAKE_UNUSED(FT_W32_CancelIo)
FAKE_UNUSED(FT_W32_ClearCommBreak)
FAKE_UNUSED(FT_W32_ClearCommError)
FAKE_UNUSED(FT_W32_EscapeCommFunction)
FAKE_UNUSED(FT_W32_GetCommModemStatus)
FAKE_UNUSED(FT_W32_GetCommState)
FAKE_UNUSED(FT_W32_GetCommTimeouts)
FAKE_UNUSED(FT_W32_PurgeComm)
FAKE_UNUSED(FT_W32_SetCommBreak)
FAKE_UNUSED(FT_W32_SetCommMask)
FAKE_UNUSED(FT_W32_SetCommState)
FAKE_UNUSED(FT_W32_SetCommTimeouts)
FAKE_UNUSED(FT_W32_SetupComm)
FAKE_UNUSED(FT_W32_WaitCommEvent)
FAKE_UNUSED(FT_CreateDeviceInfoList)
FAKE_UNUSED(FT_GetDeviceInfoList)

#ifndef MORVASK_FAKE_PARTIAL
FAKE_UNUSED(FT_GetDeviceInfoDetail)
#endif
