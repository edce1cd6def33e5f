// The vendor libraries' published contracts, written here from the vendors'
// headers (never copied into the project), held against what the project
// binds: entry types, record layouts and the constants it compares with. A
// mismatch fails the build of the driver tests, since a wrong type or offset
// would otherwise only show on a real library.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "drivers/digitizers/acq_dig.h"
#include "drivers/pulse/pulse_blaster.h"
#include "interfaces/em_visa.h"
#include "interfaces/ni_daqmx.h"

namespace {

template <typename Bound, typename Published>
constexpr bool kSame = std::is_same_v<Bound, Published>;

// linux-gpib 4.3, include/gpib/ib.h (the NI-488.2 calls as linux-gpib
// declares them) and its status bits and ibconfig options.
using Gpib = SGpibEntries;
static_assert(kSame<decltype(Gpib::user_ibsta), volatile int*>);  // extern volatile int ibsta
static_assert(kSame<decltype(Gpib::user_iberr), volatile int*>);
static_assert(kSame<decltype(Gpib::user_ibcnt), volatile int*>);
static_assert(kSame<decltype(Gpib::ibclr), int (*)(int)>);
static_assert(kSame<decltype(Gpib::ibconfig), int (*)(int, int, int)>);
static_assert(kSame<decltype(Gpib::ibdev), int (*)(int, int, int, int, int, int)>);
static_assert(kSame<decltype(Gpib::ibeos), int (*)(int, int)>);
static_assert(kSame<decltype(Gpib::ibeot), int (*)(int, int)>);
static_assert(kSame<decltype(Gpib::ibfindA), int (*)(const char*)>);
static_assert(kSame<decltype(Gpib::ibonl), int (*)(int, int)>);
static_assert(kSame<decltype(Gpib::ibpad), int (*)(int, int)>);
static_assert(kSame<decltype(Gpib::ibrd), int (*)(int, void*, long)>);
static_assert(kSame<decltype(Gpib::ibrda), int (*)(int, void*, long)>);
static_assert(kSame<decltype(Gpib::ibrsc), int (*)(int, int)>);
static_assert(kSame<decltype(Gpib::ibsad), int (*)(int, int)>);
static_assert(kSame<decltype(Gpib::ibsic), int (*)(int)>);
static_assert(kSame<decltype(Gpib::ibsre), int (*)(int, int)>);
static_assert(kSame<decltype(Gpib::ibstop), int (*)(int)>);
static_assert(kSame<decltype(Gpib::ibtmo), int (*)(int, int)>);
static_assert(kSame<decltype(Gpib::ibwait), int (*)(int, int)>);
static_assert(kSame<decltype(Gpib::ibwrt), int (*)(int, const void*, long)>);
static_assert(kSame<decltype(Gpib::ibwrta), int (*)(int, const void*, long)>);
static_assert(kSame<decltype(Gpib::ThreadIbsta), int (*)()>);
static_assert(kSame<decltype(Gpib::ThreadIberr), int (*)()>);
static_assert(kSame<decltype(Gpib::ThreadIbcnt), int (*)()>);
static_assert(kSame<decltype(Gpib::SendIFC), void (*)(int)>);
static_assert(kGpibERR == 0x8000 && kGpibTIMO == 0x4000 && kGpibEND == 0x2000);
static_assert(kGpibRQS == 0x0800 && kGpibCMPL == 0x0100);
static_assert(kGpibOptionIbcEOT == 0x4);  // IbcEOT
// What linux-gpib accepts in a device's wait mask (TIMO|END|CMPL|RQS).
static_assert((kGpibDeviceWaitMask & ~(kGpibTIMO | kGpibEND | kGpibCMPL | kGpibRQS)) == 0);

// SpinCore spinapi.h (spinapi 20171214): the entries the PulseBlaster binds.
using Spinapi = SPulseBlasterBoard;
static_assert(kSame<Spinapi::CountBoardsFn, int (*)()>);     // int pb_count_boards(void)
static_assert(kSame<Spinapi::SelectBoardFn, int (*)(int)>);  // int pb_select_board(int)
static_assert(kSame<Spinapi::InitFn, int (*)()>);
static_assert(kSame<Spinapi::CloseFn, int (*)()>);
static_assert(kSame<Spinapi::OutpFn, int (*)(unsigned int, unsigned char)>);
// char* pb_get_error(void): bound as a pointer to text the caller never frees.
static_assert(kSame<Spinapi::GetErrorFn, const char* (*)()>);

// Agilent Acqiris AcqirisDataTypes.h (2000-2009, Revision 44 and later):
// AqReadParameters and AqDataDescriptor, 64 bytes each.
static_assert(sizeof(SAqReadParameters) == 64);
static_assert(offsetof(SAqReadParameters, DataType) == 0);
static_assert(offsetof(SAqReadParameters, ReadMode) == 4);
static_assert(offsetof(SAqReadParameters, FirstSegment) == 8);
static_assert(offsetof(SAqReadParameters, NbrSegments) == 12);
static_assert(offsetof(SAqReadParameters, FirstSampleInSeg) == 16);
static_assert(offsetof(SAqReadParameters, NbrSamplesInSeg) == 20);
static_assert(offsetof(SAqReadParameters, SegmentOffset) == 24);
static_assert(offsetof(SAqReadParameters, DataArraySize) == 28);
static_assert(offsetof(SAqReadParameters, SegDescArraySize) == 32);
static_assert(offsetof(SAqReadParameters, Flags) == 36);
static_assert(offsetof(SAqReadParameters, Reserved) == 40);   // ViInt32 reserved
static_assert(offsetof(SAqReadParameters, Reserved2) == 48);  // ViReal64 reserved2
static_assert(offsetof(SAqReadParameters, Reserved3) == 56);  // ViReal64 reserved3
static_assert(kSame<decltype(SAqReadParameters::Reserved2), double>);
static_assert(sizeof(SAqDataDescriptor) == 64);
static_assert(offsetof(SAqDataDescriptor, ReturnedSamplesPerSeg) == 0);
static_assert(offsetof(SAqDataDescriptor, IndexFirstPoint) == 4);
static_assert(offsetof(SAqDataDescriptor, SampTime) == 8);
static_assert(offsetof(SAqDataDescriptor, VGain) == 16);
static_assert(offsetof(SAqDataDescriptor, VOffset) == 24);
static_assert(offsetof(SAqDataDescriptor, ReturnedSegments) == 32);
static_assert(offsetof(SAqDataDescriptor, NbrAvgWforms) == 36);
static_assert(offsetof(SAqDataDescriptor, ActualTriggersInAcqLo) == 40);
static_assert(offsetof(SAqDataDescriptor, ActualTriggersInAcqHi) == 44);
static_assert(offsetof(SAqDataDescriptor, ActualDataSize) == 48);
static_assert(offsetof(SAqDataDescriptor, Reserved2) == 52);
static_assert(offsetof(SAqDataDescriptor, Reserved3) == 56);

// NI NIDAQmx.h (NI-DAQmx for Linux 20.x and later): with GCC on x86-64,
// int32 is int and uInt32 unsigned int; bool32 is uInt32; TaskHandle void*.
static_assert(kSame<int32, int> && kSame<uInt32, unsigned int> && kSame<bool32, unsigned int>);
static_assert(sizeof(uInt64) == 8 && std::is_unsigned_v<uInt64>);  // unsigned long long
static_assert(kSame<TaskHandle, void*> && kSame<float64, double>);
using Daq = SDAQmxEntries;
static_assert(kSame<decltype(Daq::DAQmxLoadTask), int32 (*)(const char*, TaskHandle*)>);
static_assert(kSame<decltype(Daq::DAQmxIsTaskDone), int32 (*)(TaskHandle, bool32*)>);
static_assert(
    kSame<decltype(Daq::DAQmxGetNthTaskChannel), int32 (*)(TaskHandle, uInt32, char*, int32)>);
static_assert(kSame<decltype(Daq::DAQmxGetErrorString), int32 (*)(int32, char*, uInt32)>);
static_assert(kSame<decltype(Daq::DAQmxCreateAIVoltageChan),
                    int32 (*)(TaskHandle, const char*, const char*, int32, float64, float64, int32,
                              const char*)>);
static_assert(
    kSame<decltype(Daq::DAQmxReadAnalogF64),
          int32 (*)(TaskHandle, int32, float64, bool32, float64*, uInt32, int32*, bool32*)>);
static_assert(
    kSame<decltype(Daq::DAQmxWriteAnalogF64),
          int32 (*)(TaskHandle, int32, bool32, float64, bool32, const float64*, int32*, bool32*)>);
static_assert(
    kSame<decltype(Daq::DAQmxWriteDigitalU8),
          int32 (*)(TaskHandle, int32, bool32, float64, bool32, const uInt8*, int32*, bool32*)>);
static_assert(kSame<decltype(Daq::DAQmxSetSampQuantSampPerChan), int32 (*)(TaskHandle, uInt64)>);
// DAQmx_Val_* constants the sessions compare with.
static_assert(daqmx::kChanAI == 10100 && daqmx::kChanAO == 10102 && daqmx::kChanDI == 10151 &&
              daqmx::kChanDO == 10153 && daqmx::kChanCI == 10131 && daqmx::kChanCO == 10132);
static_assert(daqmx::kVoltage == 10322 && daqmx::kCurrent == 10134 && daqmx::kVolts == 10348 &&
              daqmx::kAmps == 10342 && daqmx::kFromCustomScale == 10065);
static_assert(daqmx::kDefaultTerminal == -1 && daqmx::kGroupByChannel == 0 &&
              daqmx::kGroupByScanNumber == 1);

}  // namespace
