#pragma once
// "NIDAQmx": National Instruments devices through the NI-DAQmx C library,
// loaded at run time (libnidaqmx.so by default; the configuration may name
// another file). Each device gets an SNIDAQmx session that owns one DAQmx
// task: a task saved in NI's configuration and loaded by name, whose
// channels the session lists and types, or a new empty task the driver fills.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/interface.h"
#include "framework/library_binding.h"

// NI-DAQmx's C types, as its published header defines them.
using TaskHandle = void*;
using int32 = int32_t;
using uInt8 = uint8_t;
using uInt32 = uint32_t;
using uInt64 = uint64_t;
using float64 = double;
using bool32 = uInt32;

// The published constants the sessions compare against.
namespace daqmx {
inline constexpr int32 kChanAI = 10100;
inline constexpr int32 kChanAO = 10102;
inline constexpr int32 kChanDI = 10151;
inline constexpr int32 kChanDO = 10153;
inline constexpr int32 kChanCI = 10131;
inline constexpr int32 kChanCO = 10132;
inline constexpr int32 kVoltage = 10322;
inline constexpr int32 kCurrent = 10134;
inline constexpr int32 kVolts = 10348;
inline constexpr int32 kAmps = 10342;
inline constexpr int32 kFromCustomScale = 10065;
inline constexpr int32 kDefaultTerminal = -1;
inline constexpr bool32 kGroupByChannel = 0;
inline constexpr bool32 kGroupByScanNumber = 1;
}  // namespace daqmx

// The 26 functions the sessions call, each returning a DAQmx status
// (0 success, negative error, positive warning).
struct SDAQmxEntries {
  int32 (*DAQmxLoadTask)(const char* name, TaskHandle* task) = nullptr;
  int32 (*DAQmxCreateTask)(const char* name, TaskHandle* task) = nullptr;
  int32 (*DAQmxStartTask)(TaskHandle task) = nullptr;
  int32 (*DAQmxStopTask)(TaskHandle task) = nullptr;
  int32 (*DAQmxClearTask)(TaskHandle task) = nullptr;
  int32 (*DAQmxIsTaskDone)(TaskHandle task, bool32* done) = nullptr;
  int32 (*DAQmxGetNthTaskChannel)(TaskHandle task, uInt32 index, char* buffer,
                                  int32 size) = nullptr;
  int32 (*DAQmxGetChanType)(TaskHandle task, const char* channel, int32* type) = nullptr;
  int32 (*DAQmxGetAIMeasType)(TaskHandle task, const char* channel, int32* type) = nullptr;
  int32 (*DAQmxGetAIVoltageUnits)(TaskHandle task, const char* channel, int32* units) = nullptr;
  int32 (*DAQmxGetAICurrentUnits)(TaskHandle task, const char* channel, int32* units) = nullptr;
  int32 (*DAQmxGetAICustomScaleName)(TaskHandle task, const char* channel, char* buffer,
                                     uInt32 size) = nullptr;
  int32 (*DAQmxGetAOMax)(TaskHandle task, const char* channel, float64* value) = nullptr;
  int32 (*DAQmxGetAOMin)(TaskHandle task, const char* channel, float64* value) = nullptr;
  int32 (*DAQmxGetAOOutputType)(TaskHandle task, const char* channel, int32* type) = nullptr;
  int32 (*DAQmxGetAOVoltageUnits)(TaskHandle task, const char* channel, int32* units) = nullptr;
  int32 (*DAQmxGetAOCurrentUnits)(TaskHandle task, const char* channel, int32* units) = nullptr;
  int32 (*DAQmxGetAOCustomScaleName)(TaskHandle task, const char* channel, char* buffer,
                                     uInt32 size) = nullptr;
  int32 (*DAQmxGetScaleScaledUnits)(const char* scale, char* buffer, uInt32 size) = nullptr;
  int32 (*DAQmxGetErrorString)(int32 status, char* buffer, uInt32 size) = nullptr;
  int32 (*DAQmxCreateAIVoltageChan)(TaskHandle task, const char* physical, const char* name,
                                    int32 terminal, float64 minimum, float64 maximum, int32 units,
                                    const char* scale) = nullptr;
  int32 (*DAQmxReadAnalogF64)(TaskHandle task, int32 samples, float64 timeout, bool32 fillMode,
                              float64* buffer, uInt32 size, int32* read,
                              bool32* reserved) = nullptr;
  int32 (*DAQmxWriteAnalogF64)(TaskHandle task, int32 samples, bool32 autoStart, float64 timeout,
                               bool32 layout, const float64* data, int32* written,
                               bool32* reserved) = nullptr;
  int32 (*DAQmxWriteDigitalU8)(TaskHandle task, int32 samples, bool32 autoStart, float64 timeout,
                               bool32 layout, const uInt8* data, int32* written,
                               bool32* reserved) = nullptr;
  int32 (*DAQmxSetSampQuantSampMode)(TaskHandle task, int32 mode) = nullptr;
  int32 (*DAQmxSetSampQuantSampPerChan)(TaskHandle task, uInt64 count) = nullptr;
};

class SNIDAQmxInterface : public SInterface {
public:
  static constexpr const char* kTypeName = "NIDAQmx";
  static constexpr const char* kDefaultLibrary = "libnidaqmx.so";
  // NI's own loader opens the versioned file; the unversioned link is there
  // only with some installs. Tried after kDefaultLibrary when the
  // configuration names no file.
  static constexpr const char* kVersionedLibrary = "libnidaqmx.so.1";
  static constexpr std::size_t kEntryCount = 26;

  // The first of files that the dynamic loader opens, else the first file.
  static std::string FirstLoadable(std::initializer_list<const char*> files);

  explicit SNIDAQmxInterface(SIniFileEx* ini);
  // Unlike a module that only forgets its table, this one also unloads the
  // library: a task left running would hold the device.
  ~SNIDAQmxInterface() override;

  void LoadDriver(SIniFileEx* ini);
  void Unload();
  std::unique_ptr<SInterfaceSession> CreateSession(std::string_view deviceName, SIniFileEx* ini,
                                                   int32_t number) override;

  const SDAQmxEntries& Entries() const { return entries_; }

private:
  SDAQmxEntries entries_;
  std::vector<SLibraryEntry> table_;  // the binder's view of entries_
  SBoundLibrary library_;             // last: unloads before the table it points into goes
};

class SNIDAQmx : public SInterfaceSession {
public:
  enum : uint8_t {
    kAnalogIn = 0,
    kAnalogOut = 1,
    kDigitalIn = 2,
    kDigitalOut = 3,
    kCounterIn = 4,
    kCounterOut = 5,
    kKindUnset = 255
  };
  // Read formats of AllocateReadBuffer.
  enum : uint8_t { kFormat4Byte = 0, kFormat8Byte = 1 };
  // The channel listing of a loaded task stops here.
  static constexpr uInt32 kMaxChannels = 1024;
  // The longest error text taken from the library.
  static constexpr uInt32 kMaxErrorText = 4096;
  // Names and units fill at most this many bytes.
  static constexpr int32 kNameSize = 256;
  // WriteDigitalU8 waits no longer than this for the samples to go out.
  static constexpr float64 kDigitalWriteTimeout = 10.0;

  struct SNIDAQmxChannel {
    std::string Name;
    std::string Unit;
    std::string ScaleName;
    uint8_t Kind = kKindUnset;
    float64 Maximum = 0.0;
    float64 Minimum = 0.0;
    int32_t DriverIndex = 0;
  };

  SNIDAQmx(SNIDAQmxInterface* owner, int32_t number, std::string_view deviceName, SIniFileEx* ini);
  ~SNIDAQmx() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value, std::string_view help,
                              bool apply) override;

  int32 StartTask();
  int32 StopTask();
  bool IsTaskDone();
  int32 WriteAnalogF64(int32 samples, bool autoStart, float64 timeout, bool layout,
                       const float64* data);
  int32 ReadAnalogF64(int32 samples, float64 timeout, bool fillMode, float64* buffer, uInt32 size);
  int32 SetSampQuantSampMode(int32 mode);
  int32 SetSampQuantSampPerChan(uInt64 count);
  void WriteDigitalU8(const uInt8* data, int32 samples, bool autoStart);
  void CreateAIVoltageChannel(const std::string& physical, const std::string& name, float64 minimum,
                              float64 maximum, const std::string& scale);
  void AllocateReadBuffer(uint8_t format, int32 samples);
  void ReportError(uint8_t level, const char* prefix, int32 status);
  void ClearTask();

  const std::vector<SNIDAQmxChannel>& Channels() const { return channels_; }
  std::vector<SNIDAQmxChannel>& Channels() { return channels_; }
  TaskHandle GetTask() const { return task_; }
  int32 GetLastStatus() const { return status_.load(); }
  const std::vector<float64>& ReadBuffer() const { return read8_; }
  std::vector<float64>& ReadBuffer() { return read8_; }
  const std::vector<int32_t>& ReadBuffer4() const { return read4_; }
  int32 GetReadLength() const { return readLength_; }
  uint8_t GetReadFormat() const { return readFormat_; }

private:
  // Records the status and reports a failure with prefix; true on success.
  bool Check(int32 status, const char* prefix);
  void LoadTask(const std::string& name);
  void ListChannels();
  void TypeChannel(SNIDAQmxChannel& channel);
  void TypeAnalogIn(SNIDAQmxChannel& channel);
  void TypeAnalogOut(SNIDAQmxChannel& channel);
  // The scaled units of a custom scale, when the library names them.
  void TakeScaledUnits(SNIDAQmxChannel& channel, const std::string& scale);

  SDAQmxEntries lib_;
  std::vector<SNIDAQmxChannel> channels_;
  TaskHandle task_ = nullptr;
  std::atomic<int32> status_{0};
  std::vector<int32_t> read4_;
  std::vector<float64> read8_;
  int32 readLength_ = 0;
  uint8_t readFormat_ = kFormat8Byte;
};
