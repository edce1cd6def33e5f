/*
 * Binds the NI-DAQmx C functions at run time and gives each device a session that drives one DAQmx
 * task through them. The module fills one table of function pointers, and each session copies it
 * when constructed, so sessions must be gone before the library is unbound. A session loads the
 * task its configuration names and records the channels with their kinds and units, or creates a
 * new task. Wrapped calls return a status that is negative on failure; most pass through one check
 * that stores it for other threads to read and logs the library's own error text.
 */
#include "interfaces/ni_daqmx.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "core/mail_box.h"
#include "core/text_utils.h"

namespace {

constexpr const char* kNiDaqmxSource = "SNIDAQmx";
constexpr const char* kTaskKey = "DAQTaskName";
constexpr const char* kNewTaskStem = "QVtask_";
// The status of a call whose entry is not bound.
constexpr int32 kNotBound = -1;

// An unbound entry yields kNotBound, which is negative, so callers handle it through the same path
// as a DAQmx error and need no null test of their own.
template <typename Fn, typename... Args>
int32 DaqmxCall(Fn fn, Args... args) {
  return fn ? fn(args...) : kNotBound;
}

// Slot is the address of a function pointer inside SDAQmxEntries, viewed as void**. This relies on
// object and function pointers having the same representation, as POSIX dlsym does.
struct SNiDaqmxNamedEntry {
  const char* Name;
  void** Slot;
};

// A text the library wrote into buffer, which it may leave unterminated.
std::string Terminated(const char* buffer, std::size_t size) {
  // strnlen stops at size, so a buffer filled to its last byte is not read past its end.
  return std::string(buffer, strnlen(buffer, size));
}

}  // namespace

// ---------------------------------------------------------------------------
// SNIDAQmxInterface

SNIDAQmxInterface::SNIDAQmxInterface(SIniFileEx* ini) {
  SetName(kTypeName);
  SDAQmxEntries& e = entries_;
  // Only the functions the sessions call: a library without one of them
  // leaves the module unloaded.
  const SNiDaqmxNamedEntry named[kEntryCount] = {
      {"DAQmxLoadTask", reinterpret_cast<void**>(&e.DAQmxLoadTask)},
      {"DAQmxCreateTask", reinterpret_cast<void**>(&e.DAQmxCreateTask)},
      {"DAQmxStartTask", reinterpret_cast<void**>(&e.DAQmxStartTask)},
      {"DAQmxStopTask", reinterpret_cast<void**>(&e.DAQmxStopTask)},
      {"DAQmxClearTask", reinterpret_cast<void**>(&e.DAQmxClearTask)},
      {"DAQmxIsTaskDone", reinterpret_cast<void**>(&e.DAQmxIsTaskDone)},
      {"DAQmxGetNthTaskChannel", reinterpret_cast<void**>(&e.DAQmxGetNthTaskChannel)},
      {"DAQmxGetChanType", reinterpret_cast<void**>(&e.DAQmxGetChanType)},
      {"DAQmxGetAIMeasType", reinterpret_cast<void**>(&e.DAQmxGetAIMeasType)},
      {"DAQmxGetAIVoltageUnits", reinterpret_cast<void**>(&e.DAQmxGetAIVoltageUnits)},
      {"DAQmxGetAICurrentUnits", reinterpret_cast<void**>(&e.DAQmxGetAICurrentUnits)},
      {"DAQmxGetAICustomScaleName", reinterpret_cast<void**>(&e.DAQmxGetAICustomScaleName)},
      {"DAQmxGetAOMax", reinterpret_cast<void**>(&e.DAQmxGetAOMax)},
      {"DAQmxGetAOMin", reinterpret_cast<void**>(&e.DAQmxGetAOMin)},
      {"DAQmxGetAOOutputType", reinterpret_cast<void**>(&e.DAQmxGetAOOutputType)},
      {"DAQmxGetAOVoltageUnits", reinterpret_cast<void**>(&e.DAQmxGetAOVoltageUnits)},
      {"DAQmxGetAOCurrentUnits", reinterpret_cast<void**>(&e.DAQmxGetAOCurrentUnits)},
      {"DAQmxGetAOCustomScaleName", reinterpret_cast<void**>(&e.DAQmxGetAOCustomScaleName)},
      {"DAQmxGetScaleScaledUnits", reinterpret_cast<void**>(&e.DAQmxGetScaleScaledUnits)},
      {"DAQmxGetErrorString", reinterpret_cast<void**>(&e.DAQmxGetErrorString)},
      {"DAQmxCreateAIVoltageChan", reinterpret_cast<void**>(&e.DAQmxCreateAIVoltageChan)},
      {"DAQmxReadAnalogF64", reinterpret_cast<void**>(&e.DAQmxReadAnalogF64)},
      {"DAQmxWriteAnalogF64", reinterpret_cast<void**>(&e.DAQmxWriteAnalogF64)},
      {"DAQmxWriteDigitalU8", reinterpret_cast<void**>(&e.DAQmxWriteDigitalU8)},
      {"DAQmxSetSampQuantSampMode", reinterpret_cast<void**>(&e.DAQmxSetSampQuantSampMode)},
      {"DAQmxSetSampQuantSampPerChan", reinterpret_cast<void**>(&e.DAQmxSetSampQuantSampPerChan)},
  };
  // The slots point into entries_ of this very object, so it must stay at its address while table_
  // is in use. Keep kEntryCount equal to the rows above: a surplus row does not compile, but a
  // missing one leaves a null Name and Slot in the table.
  table_.reserve(kEntryCount);
  for (const SNiDaqmxNamedEntry& n : named) table_.push_back({n.Name, {}, n.Slot});
  LoadDriver(ini);
}

// Members, library_ among them, are destroyed before the SInterface base, so the unloading has to
// be done here while they are still alive.
SNIDAQmxInterface::~SNIDAQmxInterface() { Unload(); }

void SNIDAQmxInterface::Unload() {
  // Sessions go first: their destructors stop and clear tasks through copied function pointers,
  // which would dangle once the library is unbound.
  CloseAllSessions();
  SetLoaded(false);
  library_.Unbind();
}

// Opens each file only as a probe and closes it again, returning the name and not a handle; the
// binder opens the file itself. With only libnidaqmx.so.1 installed, the first probe fails and the
// second name is returned. When none opens, the first name comes back, so the later bind failure
// is reported under the default name.
std::string SNIDAQmxInterface::FirstLoadable(std::initializer_list<const char*> files) {
  for (const char* file : files) {
    if (void* handle = dlopen(file, RTLD_LAZY | RTLD_LOCAL)) {
      dlclose(handle);
      return file;
    }
  }
  return files.size() > 0 ? *files.begin() : "";
}

// Can be called again to reload: the earlier binding and its sessions are dropped first, and the
// module counts as loaded only if the bind succeeds.
void SNIDAQmxInterface::LoadDriver(SIniFileEx* ini) {
  Unload();
  // Probed only without a configured file: a configured name is bound as it
  // stands, and its failure is reported under that name.
  const bool configured = !LibraryName(ini, kTypeName, "").empty();
  const std::string file = configured ? std::string(kDefaultLibrary)
                                      : FirstLoadable({kDefaultLibrary, kVersionedLibrary});
  if (library_.Bind(ini, kTypeName, file, table_)) SetLoaded(true);
}

std::unique_ptr<SInterfaceSession> SNIDAQmxInterface::CreateSession(std::string_view deviceName,
                                                                    SIniFileEx* ini,
                                                                    int32_t number) {
  // The session copies the entry table as it stands now, so a later LoadDriver does not reach a
  // session that already exists.
  return std::make_unique<SNIDAQmx>(this, number, deviceName, ini);
}

// ---------------------------------------------------------------------------
// SNIDAQmx

SNIDAQmx::SNIDAQmx(SNIDAQmxInterface* owner, int32_t number, std::string_view deviceName,
                   SIniFileEx* ini)
    : SInterfaceSession(owner, number, deviceName, ini), lib_(owner->Entries()) {
  if (ini) {
    // The key carries the device number only above zero: number 0 reads DAQTaskName, number 2
    // reads DAQTaskName2.
    const std::string key = std::string(kTaskKey) + (number > 0 ? std::to_string(number) : "");
    ReadConfigKey(ini, deviceName, key, "", true);
  }
  // In this constructor task_ can be set only by way of DefineConfigKey and LoadTask. If it is
  // still null, because no task was named or neither loading nor creating it worked, a new task
  // such as QVtask_2 is created below.
  if (task_) {
    SetOpen(true);
    return;
  }
  const std::string name = kNewTaskStem + std::to_string(number);
  TaskHandle task = nullptr;
  status_.store(DaqmxCall(lib_.DAQmxCreateTask, name.c_str(), &task));
  // The session stays unopened on failure, with the status kept for GetLastStatus. A positive
  // status is a warning and does not stop the opening.
  if (status_.load() < 0) {
    SMailBox::Printf(ServerLog, kNiDaqmxSource, mlError, "Can not create the task.");
    return;
  }
  task_ = task;
  SetOpen(true);
}

SNIDAQmx::~SNIDAQmx() { ClearTask(); }

SConfigKey* SNIDAQmx::DefineConfigKey(std::string_view name, std::string_view value,
                                      std::string_view /*help*/, bool apply) {
  // A substring match, so that numbered keys such as DAQTaskName2 are accepted too. Other names
  // get nullptr.
  if (name.find(kTaskKey) == std::string_view::npos) return nullptr;
  SConfigKey* key =
      SInterfaceSession::DefineConfigKey(name, value, "Task name to be loaded.", apply);
  const std::string task(Trim(value, " \t"));
  // A blank value keeps the current task and its channel list.
  if (task.empty()) return key;
  // The old task is released before task_ is overwritten, and the list is emptied because
  // ListChannels only appends.
  ClearTask();
  channels_.clear();
  LoadTask(task);
  return key;
}

bool SNIDAQmx::Check(int32 status, const char* prefix) {
  // Stored before reporting, so GetLastStatus gives the status of the failed call; ReportError
  // makes its own library calls without touching status_.
  status_.store(status);
  if (status >= 0) return true;
  ReportError(mlError, prefix, status);
  return false;
}

// Tries the saved task first and falls back to creating an empty one under the same name. Only a
// loaded task has its channels listed; if both calls fail, task_ ends up null.
void SNIDAQmx::LoadTask(const std::string& name) {
  TaskHandle task = nullptr;
  if (Check(DaqmxCall(lib_.DAQmxLoadTask, name.c_str(), &task), "DAQmxLoadTask:")) {
    task_ = task;
    SMailBox::Printf(ServerLog, kNiDaqmxSource, mlNotice, "Task '%s' is beeng loaded...",
                     name.c_str());
    ListChannels();
  } else {
    SMailBox::Printf(ServerLog, kNiDaqmxSource, mlNotice, "Creating new task '%s'.", name.c_str());
    task = nullptr;
    task_ = Check(DaqmxCall(lib_.DAQmxCreateTask, name.c_str(), &task), "DAQmxCreateTask:")
                ? task
                : nullptr;
  }
  SMailBox::Printf(ServerLog, kNiDaqmxSource, mlNotice, "Task '%s' is loaded.", name.c_str());
}

// DAQmx counts task channels from 1 and answers an index past the last with an error. That
// negative status is the normal end of the loop, so it is stored but not logged.
void SNIDAQmx::ListChannels() {
  // A library that never reports the end of the list still ends it here.
  for (uInt32 n = 1; n <= kMaxChannels; ++n) {
    char buffer[kNameSize] = {};
    const int32 status = DaqmxCall(lib_.DAQmxGetNthTaskChannel, task_, n, buffer, kNameSize);
    status_.store(status);
    if (status < 0) break;
    // The reference is valid only until the next emplace_back may move the elements, so the
    // channel is named and typed within this pass.
    SNIDAQmxChannel& channel = channels_.emplace_back();
    channel.Name = Terminated(buffer, sizeof buffer);
    SMailBox::Printf(ServerLog, kNiDaqmxSource, mlNotice, "Loading channel %d: %s",
                     static_cast<int>(n), channel.Name.c_str());
    SMailBox::Printf(ServerLog, kNiDaqmxSource, mlNotice, "Select channel type.");
    TypeChannel(channel);
  }
}

// A failed query or an unlisted type leaves Kind at kKindUnset, and the channel stays in the list.
void SNIDAQmx::TypeChannel(SNIDAQmxChannel& channel) {
  int32 type = 0;
  if (!Check(DaqmxCall(lib_.DAQmxGetChanType, task_, channel.Name.c_str(), &type),
             "DAQmxGetChanType:"))
    return;
  switch (type) {
    case daqmx::kChanAI: TypeAnalogIn(channel); break;
    case daqmx::kChanAO: TypeAnalogOut(channel); break;
    case daqmx::kChanDI: channel.Kind = kDigitalIn; break;
    case daqmx::kChanDO: channel.Kind = kDigitalOut; break;
    case daqmx::kChanCI: channel.Kind = kCounterIn; break;
    case daqmx::kChanCO: channel.Kind = kCounterOut; break;
    default: SMailBox::Printf(ServerLog, kNiDaqmxSource, mlNotice, "Wrong channel type."); break;
  }
}

// Failure here is neither logged nor stored in status_: the channel keeps the Unit it had, and the
// scale name is recorded either way.
void SNIDAQmx::TakeScaledUnits(SNIDAQmxChannel& channel, const std::string& scale) {
  channel.ScaleName = scale;
  char units[kNameSize] = {};
  if (DaqmxCall(lib_.DAQmxGetScaleScaledUnits, scale.c_str(), units, uInt32{kNameSize}) >= 0)
    channel.Unit = Terminated(units, sizeof units);
}

// Works from measurement type to units to custom scale, stopping at the first step that fails or
// does not apply; what was set before then stays. For a voltage channel in volts Unit becomes "V".
// With kFromCustomScale plain stays null, and Unit comes from the scale, for example "bar".
void SNIDAQmx::TypeAnalogIn(SNIDAQmxChannel& channel) {
  channel.Kind = kAnalogIn;
  SMailBox::Printf(ServerLog, kNiDaqmxSource, mlNotice, "Analog input channel.");
  const char* name = channel.Name.c_str();
  int32 measure = 0;
  if (!Check(DaqmxCall(lib_.DAQmxGetAIMeasType, task_, name, &measure), "DAQmxGetAIMeasType:"))
    return;
  int32 units = 0;
  const char* plain = nullptr;
  if (measure == daqmx::kVoltage) {
    SMailBox::Printf(ServerLog, kNiDaqmxSource, mlNotice, "Voltage generation.");
    if (!Check(DaqmxCall(lib_.DAQmxGetAIVoltageUnits, task_, name, &units),
               "DAQmxGetAIVoltageUnits:"))
      return;
    plain = units == daqmx::kVolts ? "V" : nullptr;
  } else if (measure == daqmx::kCurrent) {
    SMailBox::Printf(ServerLog, kNiDaqmxSource, mlNotice, "Current generation.");
    if (!Check(DaqmxCall(lib_.DAQmxGetAICurrentUnits, task_, name, &units),
               "DAQmxGetAICurrentUnits:"))
      return;
    plain = units == daqmx::kAmps ? "A" : nullptr;
  } else {
    // Other measurement types remain analog inputs with an empty Unit.
    return;
  }
  if (!plain && units != daqmx::kFromCustomScale) return;
  // Set before the scale is asked for, so it remains as the unit when the library gives no scale
  // or no scaled units.
  if (plain) channel.Unit = plain;
  char scale[kNameSize] = {};
  if (DaqmxCall(lib_.DAQmxGetAICustomScaleName, task_, name, scale, uInt32{kNameSize}) >= 0)
    TakeScaledUnits(channel, Terminated(scale, sizeof scale));
}

void SNIDAQmx::TypeAnalogOut(SNIDAQmxChannel& channel) {
  channel.Kind = kAnalogOut;
  SMailBox::Printf(ServerLog, kNiDaqmxSource, mlNotice, "Analog output channel.");
  const char* name = channel.Name.c_str();
  float64 value = 0.0;
  // The limits are independent of each other and of the units: a failed query is logged, leaves
  // that limit at 0.0 and lets the typing go on.
  if (Check(DaqmxCall(lib_.DAQmxGetAOMax, task_, name, &value), "DAQmxGetAOMax:"))
    channel.Maximum = value;
  if (Check(DaqmxCall(lib_.DAQmxGetAOMin, task_, name, &value), "DAQmxGetAOMin:"))
    channel.Minimum = value;
  int32 output = 0;
  if (!Check(DaqmxCall(lib_.DAQmxGetAOOutputType, task_, name, &output), "DAQmxGetAOOutputType:"))
    return;
  int32 units = 0;
  const char* plain = nullptr;
  if (output == daqmx::kVoltage) {
    if (!Check(DaqmxCall(lib_.DAQmxGetAOVoltageUnits, task_, name, &units),
               "DAQmxGetAOVoltageUnits:"))
      return;
    plain = units == daqmx::kVolts ? "V" : nullptr;
  } else if (output == daqmx::kCurrent) {
    if (!Check(DaqmxCall(lib_.DAQmxGetAOCurrentUnits, task_, name, &units),
               "DAQmxGetAOCurrentUnits:"))
      return;
    plain = units == daqmx::kAmps ? "A" : nullptr;
  } else {
    return;
  }
  // Units that are neither the plain ones nor a custom scale leave Unit empty.
  if (!plain && units != daqmx::kFromCustomScale) return;
  if (plain) channel.Unit = plain;
  char scale[kNameSize] = {};
  if (DaqmxCall(lib_.DAQmxGetAOCustomScaleName, task_, name, scale, uInt32{kNameSize}) >= 0)
    TakeScaledUnits(channel, Terminated(scale, sizeof scale));
}

// Asks twice: a null buffer of size 0 makes the library return the length it needs, then the text
// is fetched. If either call fails, nothing is logged.
void SNIDAQmx::ReportError(uint8_t level, const char* prefix, int32 status) {
  const int32 size = DaqmxCall(lib_.DAQmxGetErrorString, status, nullptr, uInt32{0});
  if (size < 0) return;
  // However long the library says its text is, we take a bounded piece.
  const uInt32 room = std::min(static_cast<uInt32>(size), kMaxErrorText);
  // One byte more than the library is told about, so the text is terminated even when cut: a
  // reported 10000 gives room 4096 and a buffer of 4097.
  std::string buffer(static_cast<std::size_t>(room) + 1, '\0');
  if (DaqmxCall(lib_.DAQmxGetErrorString, status, buffer.data(), room) < 0) return;
  const std::string text = Terminated(buffer.data(), buffer.size());
  SMailBox::Printf(ServerLog, kNiDaqmxSource, level, "%s %s.", prefix, text.c_str());
}

// Stops, then clears, and forgets the handle only when both succeed; a failed stop skips the clear
// and leaves task_ set. Does nothing without a task, so repeated calls are harmless.
void SNIDAQmx::ClearTask() {
  if (!task_) return;
  if (!Check(DaqmxCall(lib_.DAQmxStopTask, task_), "DAQmxStopTask:")) return;
  if (!Check(DaqmxCall(lib_.DAQmxClearTask, task_), "DAQmxClearTask:")) return;
  task_ = nullptr;
}

int32 SNIDAQmx::StartTask() {
  const int32 status = DaqmxCall(lib_.DAQmxStartTask, task_);
  // Check is called for its recording and logging; the caller gets the raw status, where a
  // positive value is a warning.
  Check(status, "DAQmxStartTask:");
  return status;
}

int32 SNIDAQmx::StopTask() {
  const int32 status = DaqmxCall(lib_.DAQmxStopTask, task_);
  Check(status, "DAQmxStopTask:");
  return status;
}

// False means either still running or a failed query, so a polling caller needs GetLastStatus to
// tell them apart.
bool SNIDAQmx::IsTaskDone() {
  bool32 done = 0;
  if (!Check(DaqmxCall(lib_.DAQmxIsTaskDone, task_, &done), "DAQmxIsTaskDone:")) return false;
  return done != 0;
}

// Returns the samples written per channel, starting from 0 in case the call fails before setting
// it. A true layout equals kGroupByScanNumber (interleaved), false kGroupByChannel; data must hold
// samples times the number of channels.
int32 SNIDAQmx::WriteAnalogF64(int32 samples, bool autoStart, float64 timeout, bool layout,
                               const float64* data) {
  int32 written = 0;
  Check(DaqmxCall(lib_.DAQmxWriteAnalogF64, task_, samples, bool32{autoStart}, timeout,
                  bool32{layout}, data, &written, static_cast<bool32*>(nullptr)),
        "DAQmxWriteAnalogF64:");
  return written;
}

// The size is the capacity of buffer in float64 elements, not bytes, and must cover all channels.
// The result is the samples read per channel; fillMode has the same meaning as layout in
// WriteAnalogF64.
int32 SNIDAQmx::ReadAnalogF64(int32 samples, float64 timeout, bool fillMode, float64* buffer,
                              uInt32 size) {
  int32 read = 0;
  Check(DaqmxCall(lib_.DAQmxReadAnalogF64, task_, samples, timeout, bool32{fillMode}, buffer, size,
                  &read, static_cast<bool32*>(nullptr)),
        "DAQmxReadAnalogF64:");
  return read;
}

int32 SNIDAQmx::SetSampQuantSampMode(int32 mode) {
  const int32 status = DaqmxCall(lib_.DAQmxSetSampQuantSampMode, task_, mode);
  Check(status, "SetSampQuantSampMode:");
  return status;
}

int32 SNIDAQmx::SetSampQuantSampPerChan(uInt64 count) {
  const int32 status = DaqmxCall(lib_.DAQmxSetSampQuantSampPerChan, task_, count);
  Check(status, "SetSampQuantSampPerChan:");
  return status;
}

// Data is interleaved by scan, one byte per channel and sample. Nothing is returned: a failure is
// seen in GetLastStatus, and a short write only in the log.
void SNIDAQmx::WriteDigitalU8(const uInt8* data, int32 samples, bool autoStart) {
  int32 written = 0;
  // A finite time-out: a device that never takes the samples must not hold
  // the device thread for ever.
  Check(DaqmxCall(lib_.DAQmxWriteDigitalU8, task_, samples, bool32{autoStart}, kDigitalWriteTimeout,
                  daqmx::kGroupByScanNumber, data, &written, static_cast<bool32*>(nullptr)),
        "WriteDigitalU8:");
  if (written != samples)
    SMailBox::Printf(ServerLog, kNiDaqmxSource, mlError,
                     "WriteDigitalU8: samples were not written.");
}

// A custom scale switches the units to kFromCustomScale, and minimum and maximum are then in
// scaled units; without one they are volts. The channel is added to the DAQmx task only: channels_
// is not changed.
void SNIDAQmx::CreateAIVoltageChannel(const std::string& physical, const std::string& name,
                                      float64 minimum, float64 maximum, const std::string& scale) {
  const int32 units = scale.empty() ? daqmx::kVolts : daqmx::kFromCustomScale;
  Check(DaqmxCall(lib_.DAQmxCreateAIVoltageChan, task_, physical.c_str(), name.c_str(),
                  daqmx::kDefaultTerminal, minimum, maximum, units, scale.c_str()),
        "CreateAIVoltageChannel:");
}

// Fills one buffer with zeros and frees the other, so pointers taken from either earlier must not
// be kept. The count is not multiplied by the channels: the caller passes the total. An unknown
// format changes the recorded format and length but neither buffer.
void SNIDAQmx::AllocateReadBuffer(uint8_t format, int32 samples) {
  readFormat_ = format;
  readLength_ = samples;
  // At least two elements are allocated, while readLength_ keeps what was asked: samples of 1
  // gives two elements and a length of 1.
  const std::size_t count = static_cast<std::size_t>(std::max(samples, int32{2}));
  if (format == kFormat4Byte) {
    read8_.clear();
    read8_.shrink_to_fit();
    read4_.assign(count, 0);
  } else if (format == kFormat8Byte) {
    read4_.clear();
    read4_.shrink_to_fit();
    read8_.assign(count, 0.0);
  }
}
