/* An Acqiris driver library under the plain C names. The digitizer entries
 * the session uses have their real arguments, record them and keep what was
 * configured so that the read-backs answer like a board; the rest record
 * their name with "()". closeAll is recorded as "AcqrsD1_closeAll()". The
 * partial build leaves out AcqrsD1_waitForEndOfProcessing, the last entry
 * bound. */
#include "fake_aqdrv4.h"

#include <stddef.h>
#include <stdint.h>

#include "fake_script.h"

/* The session is unsigned but the status is signed, so VISA error codes, which have the top bit
   set, come out as negative numbers. */
typedef uint32_t ViSession;
typedef int32_t ViStatus;

/* The records as AcqirisDataTypes.h (Agilent, 2000-2009) lays them out:
 * 64 bytes each, the read request's last int32 followed by two doubles. */
typedef struct {
  /* Eleven int32 fields take 44 bytes. The compiler then adds 4 bytes of padding, because a double
     starts at a multiple of 8, so Reserved2 lands at 48 and the record ends at 64. */
  int32_t DataType, ReadMode, FirstSegment, NbrSegments, FirstSampleInSeg, NbrSamplesInSeg,
      SegmentOffset, DataArraySize, SegDescArraySize, Flags, Reserved;
  double Reserved2, Reserved3;
} FakeReadParameters;
/* The caller and this library each have their own declaration of the record. If the sizes
   differed, the fields would be read from the wrong places, so a mismatch stops the build. */
_Static_assert(sizeof(FakeReadParameters) == 64, "AqReadParameters is 64 bytes");
_Static_assert(offsetof(FakeReadParameters, Reserved2) == 48, "reserved2 follows at 48");

typedef struct {
  /* No padding is needed here: 8 bytes of int32, 24 of doubles, 8 and 12 of counters, 4 reserved
     and a last double at 56 make 64. */
  int32_t ReturnedSamplesPerSeg, IndexFirstPoint;
  double SampTime, VGain, VOffset;
  int32_t ReturnedSegments, NbrAvgWforms;
  uint32_t ActualTriggersInAcqLo, ActualTriggersInAcqHi, ActualDataSize;
  int32_t Reserved2;
  double Reserved3;
} FakeDataDescriptor;
_Static_assert(sizeof(FakeDataDescriptor) == 64, "AqDataDescriptor is 64 bytes");

/* The last settings of one input channel. A FullScale of 0 means not configured, and
   AcqrsD1_getVertical then answers with defaults. */
typedef struct {
  double FullScale, Offset;
  int32_t Coupling, Bandwidth;
} FakeVertical;

typedef struct {
  int32_t Coupling, Slope;
  double Level1, Level2;
} FakeTrigger;

/* VISA's VI_ERROR_PARAMETER3: the third argument is not valid. */
#define FAKE_ERROR_PARAMETER3 ((ViStatus)0xBFFC0003u)

/* Sizes the tables and limits the channel numbers that are stored. It is independent of channels_,
   the number of channels the board reports. */
#define FAKE_CHANNELS 8
static char model_[32] = "AP240";
static int32_t channels_ = 2;
/* A read-back of -1 means that AcqrsD1_getMode answers with the configured mode. The two memory
   read-backs below follow the same rule. */
static int32_t mode_ = 0, modeReadback_ = -1;
static int32_t memSamples_ = 0, memSegments_ = 0, memSamplesBack_ = -1, memSegmentsBack_ = -1;
static FakeVertical vertical_[FAKE_CHANNELS];
/* Indexed through trigger_slot only, since trigger channels may be negative. */
static FakeTrigger triggers_[FAKE_CHANNELS + 3];
/* One value for each name in kAvgNames, in the same order. The channel is not part of the key, so
   all channels share one set. */
static int32_t avg_[12];
/* With -1 the sample count of the request is echoed, and the segment offset in the caller's record
   is left as it was. */
static int32_t descSamples_ = -1, descFirst_ = 0, segOffset_ = -1;
static double descGain_ = 1.0, descOffset_ = 0.0;

/* The names are compared letter by letter, so the spelling here has to be the one the caller
   sends. The length 12 is repeated in avg_ and in the loop of avg_index, and the three must change
   together. */
static const char* kAvgNames[12] = {"AcqOwerFlow",  "DitherRange", "InvertData",  "NbrSamples",
                                    "NbrWaveforms", "StartDelay",  "StopDelay",   "SumOverflow",
                                    "TrigAlways",   "TrigResync",  "NbrSegments", "NbrRoundRobins"};

/* Returns -1 for a null or unknown name; callers must test for it before they index avg_. */
static int avg_index(const char* name) {
  int i;
  for (i = 0; i < 12; ++i)
    if (name && strcmp(name, kAvgNames[i]) == 0) return i;
  return -1;
}

/* Channels -1 and -2 map to slots 0 and 1, and channels 1 to 8 to slots 2 to 9. Channel 0 and
   everything outside these ranges give null, which callers have to check. */
static FakeTrigger* trigger_slot(int32_t channel) {
  if (channel < 0 && channel >= -2) return &triggers_[-channel - 1];
  if (channel >= 1 && channel <= FAKE_CHANNELS) return &triggers_[channel + 1];
  return 0;
}

/* Puts back each static variable above, besides the recorded calls and scripts. A new variable
   must be added here as well, otherwise the setup of one test would show up in the next. */
void FakeAcqirisReset(void) {
  fake_reset();
  pthread_mutex_lock(&fake_mutex);
  snprintf(model_, sizeof model_, "%s", "AP240");
  channels_ = 2;
  mode_ = 0;
  modeReadback_ = -1;
  memSamples_ = memSegments_ = 0;
  memSamplesBack_ = memSegmentsBack_ = -1;
  /* Zeroing also sets FullScale to 0, which brings back the defaults of AcqrsD1_getVertical. */
  memset(vertical_, 0, sizeof vertical_);
  memset(triggers_, 0, sizeof triggers_);
  memset(avg_, 0, sizeof avg_);
  descSamples_ = -1;
  descFirst_ = 0;
  segOffset_ = -1;
  descGain_ = 1.0;
  descOffset_ = 0.0;
  pthread_mutex_unlock(&fake_mutex);
}
int FakeAcqirisCallCount(void) { return fake_count(); }
const char* FakeAcqirisCall(int index) { return fake_call(index); }
/* The name must be the bare entry name, the same string the entry hands to STATUS, without
   parentheses or arguments. */
void FakeAcqirisScript(const char* name, long status, int times) {
  fake_script(name, status, times);
}
void FakeAcqirisSetModel(const char* model) {
  pthread_mutex_lock(&fake_mutex);
  /* Longer names are cut to 31 characters, so the text is always terminated. */
  snprintf(model_, sizeof model_, "%s", model);
  pthread_mutex_unlock(&fake_mutex);
}
/* Changes both the answer of AcqrsD1_getNbrChannels and the number of internal triggers in
   AcqrsD1_getInstrumentInfo. */
void FakeAcqirisSetChannels(int32_t channels) { channels_ = channels; }
/* Lets the board report another mode than the configured one. A negative value returns to echoing. */
void FakeAcqirisSetModeReadback(int32_t mode) { modeReadback_ = mode; }
/* The two values act separately: after AcqrsD1_configMemory(1000, 1), a read-back of 512 and -1
   makes the board answer 512 samples and 1 segment. */
void FakeAcqirisSetMemoryReadback(int32_t samples, int32_t segments) {
  memSamplesBack_ = samples;
  memSegmentsBack_ = segments;
}
/* Sets the bytes that AcqrsD1_readData hands out. */
void FakeAcqirisSetData(const void* bytes, size_t length) { fake_set_reply(bytes, length); }
/* A negative sample count means that the requested count is echoed, so 0 can be used for a read
   that returns nothing. The other three values are reported as given. */
void FakeAcqirisSetDescriptor(int32_t samples, int32_t firstPoint, double gain, double offset) {
  descSamples_ = samples;
  descFirst_ = firstPoint;
  descGain_ = gain;
  descOffset_ = offset;
}
void FakeAcqirisSetSegmentOffset(int32_t offset) { segOffset_ = offset; }

/* Asks the script for the status of this entry, with 0 as the default. The entries use it in their
   return statement, after recording the call and storing the values, so a scripted error still
   leaves its trace and changes the state. */
#define STATUS(name) ((ViStatus)fake_status(name, 0))

ViStatus AcqrsD1_InitWithOptions(const char* resource, uint16_t idQuery, uint16_t reset,
                                 const char* options, ViSession* id) {
  fake_record("AcqrsD1_InitWithOptions(%s, %d, %d, %s)", resource, idQuery, reset, options);
  /* The session number is 7 even when a failure is scripted, and no other entry checks it. */
  if (id) *id = 7;
  return STATUS("AcqrsD1_InitWithOptions");
}
ViStatus AcqrsD1_setSimulationOptions(const char* options) {
  fake_record("AcqrsD1_setSimulationOptions(%s)", options);
  return STATUS("AcqrsD1_setSimulationOptions");
}
ViStatus AcqrsD1_getInstrumentData(ViSession id, char* name, int32_t* serial, int32_t* bus,
                                   int32_t* slot) {
  fake_record("AcqrsD1_getInstrumentData(%u)", id);
  /* The size of 32 assumes that the caller provides a name buffer of at least that length. */
  if (name) snprintf(name, 32, "%s", model_);
  if (serial) *serial = 1234;
  if (bus) *bus = 1;
  if (slot) *slot = 2;
  return STATUS("AcqrsD1_getInstrumentData");
}
/* The value is written as an int32 whatever was asked for, so the caller must provide at least
   four bytes. An unknown item gives 0 and no error. */
ViStatus AcqrsD1_getInstrumentInfo(ViSession id, const char* what, void* value) {
  fake_record("AcqrsD1_getInstrumentInfo(%u, %s)", id, what);
  int32_t v = 0;
  if (what && strcmp(what, "Temperature 0") == 0) v = 41;
  if (what && strcmp(what, "NbrExternalTriggers") == 0) v = 1;
  if (what && strcmp(what, "NbrInternalTriggers") == 0) v = channels_;
  if (value) *(int32_t*)value = v;
  return STATUS("AcqrsD1_getInstrumentInfo");
}
ViStatus AcqrsD1_getNbrChannels(ViSession id, int32_t* n) {
  fake_record("AcqrsD1_getNbrChannels(%u)", id);
  if (n) *n = channels_;
  return STATUS("AcqrsD1_getNbrChannels");
}
ViStatus AcqrsD1_getChannelCombination(ViSession id, int32_t* converters, int32_t* used) {
  fake_record("AcqrsD1_getChannelCombination(%u)", id);
  /* These answers are fixed and do not follow AcqrsD1_configChannelCombination. */
  if (converters) *converters = 1;
  if (used) *used = 3;
  return STATUS("AcqrsD1_getChannelCombination");
}
ViStatus AcqrsD1_configChannelCombination(ViSession id, int32_t converters, int32_t used) {
  fake_record("AcqrsD1_configChannelCombination(%u, %d, %d)", id, converters, used);
  return STATUS("AcqrsD1_configChannelCombination");
}
ViStatus AcqrsD1_configControlIO(ViSession id, int32_t connector, int32_t signal, int32_t q1,
                                 double q2) {
  /* The session is left out of the recorded text, and q2 is written with one decimal, so an
     expected string must use the same form. */
  fake_record("AcqrsD1_configControlIO(%d, %d, %d, %.1f)", connector, signal, q1, q2);
  (void)id;
  return STATUS("AcqrsD1_configControlIO");
}
ViStatus AcqrsD1_configExtClock(ViSession id, int32_t type, double threshold, int32_t delay,
                                double inFreq, double sampFreq) {
  /* The doubles are written with %g, which keeps six significant digits and turns 1e9 into 1e+09. */
  fake_record("AcqrsD1_configExtClock(%d, %g, %d, %g, %g)", type, threshold, delay, inFreq,
              sampFreq);
  (void)id;
  return STATUS("AcqrsD1_configExtClock");
}
ViStatus AcqrsD1_configAvgConfig(ViSession id, int32_t channel, const char* name, void* value) {
  const int i = avg_index(name);
  /* The value is taken as an int32, and a null pointer is recorded as 0. */
  const int32_t v = value ? *(int32_t*)value : 0;
  fake_record("AcqrsD1_configAvgConfig(%d, %s, %d)", channel, name, v);
  (void)id;
  /* An unknown name is still recorded, but nothing is stored for it, and AcqrsD1_getAvgConfig then
     answers 0. */
  if (i >= 0) avg_[i] = v;
  return STATUS("AcqrsD1_configAvgConfig");
}
ViStatus AcqrsD1_getAvgConfig(ViSession id, int32_t channel, const char* name, void* value) {
  const int i = avg_index(name);
  fake_record("AcqrsD1_getAvgConfig(%d, %s)", channel, name);
  (void)id;
  if (value) *(int32_t*)value = i >= 0 ? avg_[i] : 0;
  return STATUS("AcqrsD1_getAvgConfig");
}
ViStatus AcqrsD1_configMode(ViSession id, int32_t mode, int32_t modifier, int32_t flags) {
  fake_record("AcqrsD1_configMode(%d, %d, %d)", mode, modifier, flags);
  (void)id;
  /* Only the mode is kept; AcqrsD1_getMode reports modifier and flags as 0 whatever was passed
     here. */
  mode_ = mode;
  return STATUS("AcqrsD1_configMode");
}
ViStatus AcqrsD1_getMode(ViSession id, int32_t* mode, int32_t* modifier, int32_t* flags) {
  fake_record("AcqrsD1_getMode()");
  (void)id;
  if (mode) *mode = modeReadback_ >= 0 ? modeReadback_ : mode_;
  if (modifier) *modifier = 0;
  if (flags) *flags = 0;
  return STATUS("AcqrsD1_getMode");
}
ViStatus AcqrsD1_configMemory(ViSession id, int32_t samples, int32_t segments) {
  fake_record("AcqrsD1_configMemory(%d, %d)", samples, segments);
  (void)id;
  memSamples_ = samples;
  memSegments_ = segments;
  return STATUS("AcqrsD1_configMemory");
}
ViStatus AcqrsD1_getMemory(ViSession id, int32_t* samples, int32_t* segments) {
  fake_record("AcqrsD1_getMemory()");
  (void)id;
  /* Each value is overridden on its own, so a test can let the board change the samples and keep
     the segments. */
  if (samples) *samples = memSamplesBack_ >= 0 ? memSamplesBack_ : memSamples_;
  if (segments) *segments = memSegmentsBack_ >= 0 ? memSegmentsBack_ : memSegments_;
  return STATUS("AcqrsD1_getMemory");
}
ViStatus AcqrsD1_configHorizontal(ViSession id, double interval, double delay) {
  fake_record("AcqrsD1_configHorizontal(%g, %g)", interval, delay);
  (void)id;
  return STATUS("AcqrsD1_configHorizontal");
}
ViStatus AcqrsD1_configVertical(ViSession id, int32_t channel, double fullScale, double offset,
                                int32_t coupling, int32_t bandwidth) {
  fake_record("AcqrsD1_configVertical(%d, %g, %g, %d, %d)", channel, fullScale, offset, coupling,
              bandwidth);
  (void)id;
  /* Channels count from 1 and the table from 0. A channel outside 1 to 8 is recorded but not
     stored. */
  if (channel >= 1 && channel <= FAKE_CHANNELS) {
    FakeVertical* v = &vertical_[channel - 1];
    v->FullScale = fullScale;
    v->Offset = offset;
    v->Coupling = coupling;
    v->Bandwidth = bandwidth;
  }
  return STATUS("AcqrsD1_configVertical");
}
ViStatus AcqrsD1_getVertical(ViSession id, int32_t channel, double* fullScale, double* offset,
                             int32_t* coupling, int32_t* bandwidth) {
  /* The answer for a channel that is out of range or was never configured. The full scale of 0.5
     is not zero, so a caller may divide by it. */
  FakeVertical v = {0.5, 0.0, 3, 0};
  fake_record("AcqrsD1_getVertical(%d)", channel);
  (void)id;
  if (channel >= 1 && channel <= FAKE_CHANNELS && vertical_[channel - 1].FullScale != 0.0)
    v = vertical_[channel - 1];
  if (fullScale) *fullScale = v.FullScale;
  if (offset) *offset = v.Offset;
  if (coupling) *coupling = v.Coupling;
  if (bandwidth) *bandwidth = v.Bandwidth;
  return STATUS("AcqrsD1_getVertical");
}
ViStatus AcqrsD1_configTrigClass(ViSession id, int32_t cls, int32_t source, int32_t validate,
                                 int32_t hold, double holdoff, double reserved) {
  /* The source is a bit pattern and is recorded in hexadecimal. The cast makes a value with the
     top bit set print as 0x80000000. */
  fake_record("AcqrsD1_configTrigClass(%d, 0x%x, %d, %d, %g, %g)", cls, (unsigned)source, validate,
              hold, holdoff, reserved);
  (void)id;
  return STATUS("AcqrsD1_configTrigClass");
}
ViStatus AcqrsD1_configTrigSource(ViSession id, int32_t channel, int32_t coupling, int32_t slope,
                                  double level1, double level2) {
  FakeTrigger* t = trigger_slot(channel);
  fake_record("AcqrsD1_configTrigSource(%d, %d, %d, %g, %g)", channel, coupling, slope, level1,
              level2);
  (void)id;
  /* For a channel without a slot the call is recorded but the settings are dropped. */
  if (t) {
    t->Coupling = coupling;
    t->Slope = slope;
    t->Level1 = level1;
    t->Level2 = level2;
  }
  return STATUS("AcqrsD1_configTrigSource");
}
ViStatus AcqrsD1_getTrigSource(ViSession id, int32_t channel, int32_t* coupling, int32_t* slope,
                               double* level1, double* level2) {
  FakeTrigger none = {0, 0, 0.0, 0.0};
  FakeTrigger* t = trigger_slot(channel);
  fake_record("AcqrsD1_getTrigSource(%d)", channel);
  (void)id;
  /* A channel without a slot reads as all zeros, just like one that was never configured. */
  if (!t) t = &none;
  if (coupling) *coupling = t->Coupling;
  if (slope) *slope = t->Slope;
  if (level1) *level1 = t->Level1;
  if (level2) *level2 = t->Level2;
  return STATUS("AcqrsD1_getTrigSource");
}
ViStatus AcqrsD1_acqDone(ViSession id, uint16_t* done) {
  fake_record("AcqrsD1_acqDone()");
  (void)id;
  /* An acquisition is reported as done at the first question, so a polling loop ends after one
     pass, unless it acts on a scripted status. */
  if (done) *done = 1;
  return STATUS("AcqrsD1_acqDone");
}
ViStatus AcqrsD1_acquire(ViSession id) {
  fake_record("AcqrsD1_acquire()");
  (void)id;
  return STATUS("AcqrsD1_acquire");
}
ViStatus AcqrsD1_stopAcquisition(ViSession id) {
  fake_record("AcqrsD1_stopAcquisition()");
  (void)id;
  return STATUS("AcqrsD1_stopAcquisition");
}
ViStatus AcqrsD1_forceTrig(ViSession id) {
  fake_record("AcqrsD1_forceTrig()");
  (void)id;
  return STATUS("AcqrsD1_forceTrig");
}
/* Returns at once and ignores the waiting time apart from recording it. A timeout has to be
   scripted as a status. */
ViStatus AcqrsD1_waitForEndOfAcquisition(ViSession id, int32_t ms) {
  fake_record("AcqrsD1_waitForEndOfAcquisition(%d)", ms);
  (void)id;
  return STATUS("AcqrsD1_waitForEndOfAcquisition");
}
ViStatus AcqrsD1_readData(ViSession id, int32_t channel, FakeReadParameters* par, void* data,
                          FakeDataDescriptor* desc, void* segDesc) {
  (void)id;
  (void)segDesc;
  /* Recorded before the checks, so a rejected request can be seen as well. A null request shows up
     as -1 in each of its fields. */
  fake_record("AcqrsD1_readData(%d, type %d, mode %d, segments %d, samples %d, size %d)", channel,
              par ? par->DataType : -1, par ? par->ReadMode : -1, par ? par->NbrSegments : -1,
              par ? par->NbrSamplesInSeg : -1, par ? par->DataArraySize : -1);
  /* The driver reads every field of the record; reserved ones must be 0. */
  if (par && (par->Reserved != 0 || par->Reserved2 != 0.0 || par->Reserved3 != 0.0))
    return FAKE_ERROR_PARAMETER3;
  /* The array size limits the copy. Testing for a positive size matters, because a negative one
     would turn into a huge number in the cast to size_t. */
  if (par && data && par->DataArraySize > 0) fake_take_reply(data, (size_t)par->DataArraySize);
  if (desc) {
    /* Fields that are not set below, such as SampTime and the trigger counters, therefore read as
       0. */
    memset(desc, 0, sizeof *desc);
    desc->ReturnedSamplesPerSeg =
        descSamples_ >= 0 ? descSamples_ : (par ? par->NbrSamplesInSeg : 0);
    desc->IndexFirstPoint = descFirst_;
    desc->VGain = descGain_;
    desc->VOffset = descOffset_;
    desc->ReturnedSegments = par ? par->NbrSegments : 0;
  }
  /* Written into the caller's request, not into the descriptor, so the caller has to look there
     after the call. */
  if (par && segOffset_ >= 0) par->SegmentOffset = segOffset_;
  return STATUS("AcqrsD1_readData");
}
/* Not recorded, so asking for an error text does not shift the positions of the other calls. It
   takes no scripted status and expects a buffer of 512 bytes. */
ViStatus AcqrsD1_errorMessage(ViSession id, ViStatus code, char* text) {
  (void)id;
  if (text) snprintf(text, 512, "fake error 0x%08X", (unsigned)code);
  return 0;
}
ViStatus AcqrsD1_getVersion(ViSession id, int32_t item, int32_t* version) {
  fake_record("AcqrsD1_getVersion(%d)", item);
  (void)id;
  /* Every item gets the same version number. */
  if (version) *version = 0x0304;
  return STATUS("AcqrsD1_getVersion");
}
/* Forgets nothing: settings stay until FakeAcqirisReset, so a second session would see those of
   the first. */
ViStatus AcqrsD1_close(ViSession id) {
  fake_record("AcqrsD1_close(%u)", id);
  return STATUS("AcqrsD1_close");
}

/* Defines an entry that only has to exist and leave its name. The preprocessor joins the name and
   the parentheses into one string, such as "AcqrsD1_init()". The result is a plain 0 and not
   STATUS, so scripting a status for such an entry has no effect. */
#define FAKE_ENTRY(name)     \
  int32_t name(void) {       \
    fake_record(#name "()"); \
    return 0;                \
  }

/* An entry that needs arguments, outputs or a scripted status has to leave this list and get a
   function of its own above, since one name cannot be defined twice. */
FAKE_ENTRY(AcqrsD1_closeAll)
FAKE_ENTRY(AcqrsD1_accumulateData)
FAKE_ENTRY(AcqrsD1_accumulateWform)
FAKE_ENTRY(AcqrsD1_acquireEx)
FAKE_ENTRY(AcqrsD1_averagedData)
FAKE_ENTRY(AcqrsD1_averagedWform)
FAKE_ENTRY(AcqrsD1_bestNominalSamples)
FAKE_ENTRY(AcqrsD1_bestSampInterval)
FAKE_ENTRY(AcqrsD1_calibrate)
FAKE_ENTRY(AcqrsD1_calibrateEx)
FAKE_ENTRY(AcqrsD1_configFCounter)
FAKE_ENTRY(AcqrsD1_configLogicDevice)
FAKE_ENTRY(AcqrsD1_configMultiInput)
FAKE_ENTRY(AcqrsD1_configSetupArray)
FAKE_ENTRY(AcqrsD1_configTrigTV)
FAKE_ENTRY(AcqrsD1_errorMessageEx)
FAKE_ENTRY(AcqrsD1_forceTrigEx)
FAKE_ENTRY(AcqrsD1_getControlIO)
FAKE_ENTRY(AcqrsD1_getExtClock)
FAKE_ENTRY(AcqrsD1_getFCounter)
FAKE_ENTRY(AcqrsD1_getHorizontal)
FAKE_ENTRY(AcqrsD1_getMultiInput)
FAKE_ENTRY(AcqrsD1_getNbrPhysicalInstruments)
FAKE_ENTRY(AcqrsD1_getSetupArray)
FAKE_ENTRY(AcqrsD1_getTrigClass)
FAKE_ENTRY(AcqrsD1_getTrigTV)
FAKE_ENTRY(AcqrsD1_init)
FAKE_ENTRY(AcqrsD1_logicDeviceIO)
FAKE_ENTRY(AcqrsD1_multiInstrAutoDefine)
FAKE_ENTRY(AcqrsD1_multiInstrDefine)
FAKE_ENTRY(AcqrsD1_multiInstrUndefineAll)
FAKE_ENTRY(AcqrsD1_processData)
FAKE_ENTRY(AcqrsD1_procDone)
FAKE_ENTRY(AcqrsD1_readCharSequence)
FAKE_ENTRY(AcqrsD1_readCharWform)
FAKE_ENTRY(AcqrsD1_readFCounter)
FAKE_ENTRY(AcqrsD1_readRealSequence)
FAKE_ENTRY(AcqrsD1_readRealWform)
FAKE_ENTRY(AcqrsD1_reportNbrAcquiredSegments)
FAKE_ENTRY(AcqrsD1_reset)
FAKE_ENTRY(AcqrsD1_resetDigitizerMemory)
FAKE_ENTRY(AcqrsD1_restoreInternalRegisters)
FAKE_ENTRY(AcqrsD1_setLEDColor)
FAKE_ENTRY(AcqrsD1_stopProcessing)
#ifndef MORVASK_FAKE_PARTIAL
FAKE_ENTRY(AcqrsD1_waitForEndOfProcessing)
#endif
