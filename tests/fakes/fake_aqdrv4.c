/* An Acqiris driver library under the plain C names. Only closeAll does
 * anything: it is recorded as "AcqrsD1_closeAll()"; every other entry
 * records its name with "()". The partial build leaves out
 * AcqrsD1_waitForEndOfProcessing, the last entry bound. */
#include <stdint.h>

#include "fake_script.h"

void FakeAcqirisReset(void) { fake_reset(); }
int FakeAcqirisCallCount(void) { return fake_count(); }
const char* FakeAcqirisCall(int index) { return fake_call(index); }

#define FAKE_ENTRY(name)     \
  int32_t name(void) {       \
    fake_record(#name "()"); \
    return 0;                \
  }

FAKE_ENTRY(AcqrsD1_closeAll)
FAKE_ENTRY(AcqrsD1_accumulateData)
FAKE_ENTRY(AcqrsD1_accumulateWform)
FAKE_ENTRY(AcqrsD1_acqDone)
FAKE_ENTRY(AcqrsD1_acquire)
FAKE_ENTRY(AcqrsD1_acquireEx)
FAKE_ENTRY(AcqrsD1_averagedData)
FAKE_ENTRY(AcqrsD1_averagedWform)
FAKE_ENTRY(AcqrsD1_bestNominalSamples)
FAKE_ENTRY(AcqrsD1_bestSampInterval)
FAKE_ENTRY(AcqrsD1_calibrate)
FAKE_ENTRY(AcqrsD1_calibrateEx)
FAKE_ENTRY(AcqrsD1_close)
FAKE_ENTRY(AcqrsD1_configAvgConfig)
FAKE_ENTRY(AcqrsD1_configChannelCombination)
FAKE_ENTRY(AcqrsD1_configControlIO)
FAKE_ENTRY(AcqrsD1_configExtClock)
FAKE_ENTRY(AcqrsD1_configFCounter)
FAKE_ENTRY(AcqrsD1_configHorizontal)
FAKE_ENTRY(AcqrsD1_configLogicDevice)
FAKE_ENTRY(AcqrsD1_configMemory)
FAKE_ENTRY(AcqrsD1_configMode)
FAKE_ENTRY(AcqrsD1_configMultiInput)
FAKE_ENTRY(AcqrsD1_configSetupArray)
FAKE_ENTRY(AcqrsD1_configTrigClass)
FAKE_ENTRY(AcqrsD1_configTrigSource)
FAKE_ENTRY(AcqrsD1_configTrigTV)
FAKE_ENTRY(AcqrsD1_configVertical)
FAKE_ENTRY(AcqrsD1_errorMessage)
FAKE_ENTRY(AcqrsD1_errorMessageEx)
FAKE_ENTRY(AcqrsD1_forceTrig)
FAKE_ENTRY(AcqrsD1_forceTrigEx)
FAKE_ENTRY(AcqrsD1_getAvgConfig)
FAKE_ENTRY(AcqrsD1_getChannelCombination)
FAKE_ENTRY(AcqrsD1_getControlIO)
FAKE_ENTRY(AcqrsD1_getExtClock)
FAKE_ENTRY(AcqrsD1_getFCounter)
FAKE_ENTRY(AcqrsD1_getHorizontal)
FAKE_ENTRY(AcqrsD1_getInstrumentData)
FAKE_ENTRY(AcqrsD1_getInstrumentInfo)
FAKE_ENTRY(AcqrsD1_getMemory)
FAKE_ENTRY(AcqrsD1_getMode)
FAKE_ENTRY(AcqrsD1_getMultiInput)
FAKE_ENTRY(AcqrsD1_getNbrChannels)
FAKE_ENTRY(AcqrsD1_getNbrPhysicalInstruments)
FAKE_ENTRY(AcqrsD1_getSetupArray)
FAKE_ENTRY(AcqrsD1_getTrigClass)
FAKE_ENTRY(AcqrsD1_getTrigSource)
FAKE_ENTRY(AcqrsD1_getTrigTV)
FAKE_ENTRY(AcqrsD1_getVersion)
FAKE_ENTRY(AcqrsD1_getVertical)
FAKE_ENTRY(AcqrsD1_init)
FAKE_ENTRY(AcqrsD1_InitWithOptions)
FAKE_ENTRY(AcqrsD1_logicDeviceIO)
FAKE_ENTRY(AcqrsD1_multiInstrAutoDefine)
FAKE_ENTRY(AcqrsD1_multiInstrDefine)
FAKE_ENTRY(AcqrsD1_multiInstrUndefineAll)
FAKE_ENTRY(AcqrsD1_processData)
FAKE_ENTRY(AcqrsD1_procDone)
FAKE_ENTRY(AcqrsD1_readCharSequence)
FAKE_ENTRY(AcqrsD1_readCharWform)
FAKE_ENTRY(AcqrsD1_readData)
FAKE_ENTRY(AcqrsD1_readFCounter)
FAKE_ENTRY(AcqrsD1_readRealSequence)
FAKE_ENTRY(AcqrsD1_readRealWform)
FAKE_ENTRY(AcqrsD1_reportNbrAcquiredSegments)
FAKE_ENTRY(AcqrsD1_reset)
FAKE_ENTRY(AcqrsD1_resetDigitizerMemory)
FAKE_ENTRY(AcqrsD1_restoreInternalRegisters)
FAKE_ENTRY(AcqrsD1_setLEDColor)
FAKE_ENTRY(AcqrsD1_setSimulationOptions)
FAKE_ENTRY(AcqrsD1_stopAcquisition)
FAKE_ENTRY(AcqrsD1_stopProcessing)
FAKE_ENTRY(AcqrsD1_waitForEndOfAcquisition)
#ifndef MORVASK_FAKE_PARTIAL
FAKE_ENTRY(AcqrsD1_waitForEndOfProcessing)
#endif
