/* Controls of the Acqiris driver stand-in. Every entry records its call with
 * its arguments ("AcqrsD1_configMemory(1000, 32)") and returns the status
 * scripted for its name (FakeAcqirisScript), else 0. Read-backs give what
 * was last configured unless a test set another value. */
#ifndef MORVASK_FAKE_AQDRV4_H
#define MORVASK_FAKE_AQDRV4_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Clears calls, scripts and values: model "AP240", 2 channels, data empty. */
void FakeAcqirisReset(void);
int FakeAcqirisCallCount(void);
const char* FakeAcqirisCall(int index);
/* The next `times` calls of name (plain C name, e.g. "AcqrsD1_acquire")
 * return status; times < 0: every call. */
void FakeAcqirisScript(const char* name, long status, int times);
void FakeAcqirisSetModel(const char* model);
void FakeAcqirisSetChannels(int32_t channels);
/* getMode reports mode (< 0: the one last configured). */
void FakeAcqirisSetModeReadback(int32_t mode);
/* getMemory reports these (< 0: the ones last configured). */
void FakeAcqirisSetMemoryReadback(int32_t samples, int32_t segments);
/* readData copies these bytes to the caller's array (at most its size). */
void FakeAcqirisSetData(const void* bytes, size_t length);
/* readData's descriptor: samples per segment (< 0: as asked), first point,
 * gain, offset. */
void FakeAcqirisSetDescriptor(int32_t samples, int32_t firstPoint, double gain, double offset);
/* readData reports this segment offset (< 0: the one asked). */
void FakeAcqirisSetSegmentOffset(int32_t offset);

#ifdef __cplusplus
}
#endif

#endif
