/*
 * Drives instruments through a VISA library whose functions are looked up by name at run time. The
 * interface object binds the library, opens one resource manager and hands out sessions, each with
 * its own copy of the function pointers and a bus lock that may be shared. Configuration keys set
 * delays and time-outs and then open the resource; after that the text layer calls the raw write
 * and read, which run synchronously or as a queued job awaited through a completion event.
 * Failures meet in one last status and an error count, and a lost connection closes the session
 * until it is reopened.
 */
#include "interfaces/ni_visa.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "core/mail_box.h"
#include "core/text_utils.h"
#include "core/units.h"
#include "framework/text_link.h"
#include "interfaces/visa_keys.h"

namespace {

using namespace visa_keys;

constexpr const char* kNiVisaSource = "SNIVISA";
constexpr const char* kNiVisaInterfaceSource = "SNIVISAInterface";

// Bound in this order; all or nothing.
const SLibraryEntry kNiVisaEntryNames[SNIVISAInterface::kEntryCount] = {
    {"viOpenDefaultRM", {}, nullptr},  {"viFindRsrc", {}, nullptr},
    {"viFindNext", {}, nullptr},       {"viParseRsrc", {}, nullptr},
    {"viOpen", {}, nullptr},           {"viClose", {}, nullptr},
    {"viSetAttribute", {}, nullptr},   {"viGetAttribute", {}, nullptr},
    {"viStatusDesc", {}, nullptr},     {"viTerminate", {}, nullptr},
    {"viLock", {}, nullptr},           {"viUnlock", {}, nullptr},
    {"viEnableEvent", {}, nullptr},    {"viDisableEvent", {}, nullptr},
    {"viDiscardEvents", {}, nullptr},  {"viWaitOnEvent", {}, nullptr},
    {"viInstallHandler", {}, nullptr}, {"viUninstallHandler", {}, nullptr},
    {"viRead", {}, nullptr},           {"viReadAsync", {}, nullptr},
    {"viReadToFile", {}, nullptr},     {"viWrite", {}, nullptr},
    {"viWriteAsync", {}, nullptr},     {"viWriteFromFile", {}, nullptr},
    {"viAssertTrigger", {}, nullptr},  {"viReadSTB", {}, nullptr},
    {"viClear", {}, nullptr},
};

// Positions in kNiVisaEntryNames of the entries the sessions call.
enum : std::size_t {
  // Each number is the zero-based place of the name in the table above: viRead is the nineteenth
  // name, hence 18. The gaps are names that are bound but not taken. Adding or moving a table row
  // shifts these numbers, and a typed pointer would then receive a function with another
  // signature.
  kOpenDefaultRM = 0,
  kOpen = 4,
  kClose = 5,
  kSetAttribute = 6,
  kGetAttribute = 7,
  kStatusDesc = 8,
  kTerminate = 9,
  kEnableEvent = 12,
  kDisableEvent = 13,
  kWaitOnEvent = 15,
  kRead = 18,
  kReadAsync = 19,
  kWrite = 21,
  kWriteAsync = 22,
  kClear = 26,
};

constexpr const char* kNiVisaSyncTimeoutHelp = "TMO time in s";
constexpr const char* kNiVisaWriteTimeHelp = "Delay after synchronous write,\ntime in s";
constexpr const char* kNiVisaReadTimeHelp = "Delay before synchronous read,";

// An asynchronous write that finds the bus busy tries this often.
constexpr int kWriteAttempts = 10;
// Between those attempts: a real pause, so that a busy bus costs no CPU.
constexpr auto kRetryPause = std::chrono::milliseconds(1);
// The buffer of an asynchronous read is never smaller.
constexpr std::size_t kMinAsyncReadSize = 512;
// After a clear, what an instrument still sends is read off in reads of
// this size that wait this long, so many of them at most.
constexpr ViAttrState kDrainTimeoutMs = 50;
constexpr std::size_t kVisaDrainChunk = 512;
// With the two limits above, a drain takes at most 16 * 512 = 8192 bytes and about 16 * 50 = 800
// ms, so an instrument that never stops sending cannot hold the bus lock for good.
constexpr int kMostVisaDrainReads = 16;

// VISA counts are 32 bits wide while size_t has 64. A plain cast would wrap, turning 4294967301
// into 5; clamping gives 4294967295, a shorter transfer but never a count beyond the buffer.
ViUInt32 ToViCount(std::size_t count) {
  return static_cast<ViUInt32>(std::min<std::size_t>(count, std::numeric_limits<ViUInt32>::max()));
}

}  // namespace

// ---------------------------------------------------------------------------
// SNIVISAInterface

SNIVISAInterface::SNIVISAInterface(SIniFileEx* ini) : library_(kNiVisaEntryNames) {
  LoadDriver(ini);
  SetName(kTypeName);
}

// Unloading has to happen here, while the entry pointers and the bus mutex that the sessions use
// still exist.
SNIVISAInterface::~SNIVISAInterface() { Unload(); }

// May be called again to change the library: what was loaded before is released first. If the
// names do not all bind, the interface stays unloaded and CreateSession returns null.
void SNIVISAInterface::LoadDriver(SIniFileEx* ini) {
  Unload();
  if (!library_.Bind(ini, kTypeName, kDefaultLibrary)) return;
  library_.Take(entries_.viOpenDefaultRM, kOpenDefaultRM);
  library_.Take(entries_.viOpen, kOpen);
  library_.Take(entries_.viClose, kClose);
  library_.Take(entries_.viSetAttribute, kSetAttribute);
  library_.Take(entries_.viGetAttribute, kGetAttribute);
  library_.Take(entries_.viStatusDesc, kStatusDesc);
  library_.Take(entries_.viTerminate, kTerminate);
  library_.Take(entries_.viEnableEvent, kEnableEvent);
  library_.Take(entries_.viDisableEvent, kDisableEvent);
  library_.Take(entries_.viWaitOnEvent, kWaitOnEvent);
  library_.Take(entries_.viRead, kRead);
  library_.Take(entries_.viReadAsync, kReadAsync);
  library_.Take(entries_.viWrite, kWrite);
  library_.Take(entries_.viWriteAsync, kWriteAsync);
  library_.Take(entries_.viClear, kClear);
  // Loaded means that the library is bound, not that a resource manager opened. After a failure
  // below the manager is 0, yet IsLoaded stays true.
  SetLoaded(true);
  const ViStatus status = entries_.viOpenDefaultRM(&resourceManager_);
  if (status < 0) {
    // Zero marks that there is no manager, so Unload does not close a handle that was never
    // opened.
    resourceManager_ = 0;
    SMailBox::Printf(ServerLog, kNiVisaInterfaceSource, mlError,
                     "Error during initializing of NIVISA.");
  } else {
    SMailBox::Printf(ServerLog, kNiVisaInterfaceSource, mlDetail, "NIVISA initialized.");
  }
}

// The order matters: sessions close through the library and under the manager, the manager closes
// through entries_, and only then may the library go. Clearing entries_ last leaves no pointer
// into an unbound library. A second call finds nothing loaded and skips viClose.
void SNIVISAInterface::Unload() {
  CloseAllSessions();
  if (IsLoaded() && resourceManager_ != 0) entries_.viClose(resourceManager_);
  resourceManager_ = 0;
  SetLoaded(false);
  library_.Unbind();
  entries_ = SVisaEntries{};
}

std::unique_ptr<SInterfaceSession> SNIVISAInterface::CreateSession(std::string_view deviceName,
                                                                   SIniFileEx* ini,
                                                                   int32_t number) {
  if (!IsLoaded()) return nullptr;
  // The session keeps the address of busMutex_ and a copy of the entry pointers, so it must not
  // outlive this interface or a call of Unload.
  return std::make_unique<SNIVISA>(this, resourceManager_, number, &busMutex_, deviceName, ini);
}

// ---------------------------------------------------------------------------
// Option records

void SNIVISA::SVISAWriteOptions::SetOption(int32_t index, double value) {
  // The clamp comes before the cast because converting a double outside the int32_t range is
  // undefined. 1500.9 becomes 1500, -5 becomes -1 (no pause), 1e9 becomes 3600000 ms, which is one
  // hour, and NaN or infinity becomes 0.
  if (index == 0)
    Delay = std::isfinite(value) ? static_cast<int32_t>(std::clamp(value, -1.0, 3.6e6)) : 0;
  else if (index == 1)
    Flag = value > 0.5;
}

void SNIVISA::SVISAReadOptions::SetOption(int32_t index, double value) {
  // The same limits as for the write record: 2.7 becomes 2 and NaN becomes 0.
  if (index == 0)
    Delay = std::isfinite(value) ? static_cast<int32_t>(std::clamp(value, -1.0, 3.6e6)) : 0;
  else if (index == 1)
    Flag = value > 0.5;
}

// ---------------------------------------------------------------------------
// SNIVISA

SNIVISA::SNIVISA(SNIVISAInterface* owner, ViSession resourceManager, int32_t number,
                 std::mutex* interfaceLock, std::string_view deviceName, SIniFileEx* ini)
    : STextBasedInterfaceSession(owner, number, deviceName, ini),
      resourceManager_(resourceManager),
      lock_(interfaceLock) {
  const std::string section(deviceName);
  // Read before the other keys, since it decides between the shared and the own lock, and opening
  // the resource further down already takes that lock.
  ReadConfigKey(ini, section, kMultithreadedKey, "false", false);
  lock_ = ChooseBusLock(multithreaded_, lock_, ownLock_);
  auto writeOptions = std::make_unique<SVISAWriteOptions>();
  auto readOptions = std::make_unique<SVISAReadOptions>();
  // The plain pointers are taken before ownership moves to the text layer. The time keys below
  // store their delays through them, so the records must be in place before those keys are read.
  defaultWrite_ = writeOptions.get();
  defaultRead_ = readOptions.get();
  SetDefaultOptions(std::move(writeOptions), std::move(readOptions));
  ReadConfigKey(ini, section, KeyName(kWriteProcKey), "", false);
  ReadConfigKey(ini, section, KeyName(kReadProcKey), "_A,A_,LFCR", false);
  ReadConfigKey(ini, section, KeyName(kSyncTimeoutKey), "1s", false);
  ReadConfigKey(ini, section, KeyName(kAsyncTimeoutKey), "200ms", false);
  ReadConfigKey(ini, section, KeyName(kWriteTimeKey), "50ms", false);
  ReadConfigKey(ini, section, KeyName(kReadTimeKey), "50ms", false);
  if (owner->IsLoaded()) {
    // A copy of the pointers, not a reference. Without a loaded library they stay null and no
    // resource is opened, which is why several methods test a pointer before they call it.
    lib_ = owner->Entries();
    // Last, so that time-outs and delays are in place when the resource opens.
    ReadConfigKey(ini, section, KeyName(kResourceKey), "", false);
  }
}

// Waits for the bus lock, so a transfer that holds it ends before the VISA session is closed.
SNIVISA::~SNIVISA() { CloseResource(); }

std::string SNIVISA::KeyName(std::string_view base) const {
  return NumberedName(base, GetNumber());
}

int32_t SNIVISA::TimeKeyToMs(std::string_view value, std::string& normalised) {
  const double seconds = static_cast<double>(ParseValueWithUnitOr(value, "s", 0));
  // Adding a half before the floor rounds to the nearest millisecond: 0.0126 s gives 12.6, then
  // 13.1, then 13. Plain truncation could also lose a whole millisecond when a product falls just
  // below its exact value.
  double ms = std::floor(seconds * 1000 + 0.5);
  // A negative or endless time would make a VISA wait last for ever.
  if (!std::isfinite(ms) || ms < 0) ms = 0;
  // Capped while still a double, because a larger value would not fit the cast below. The cap is
  // 2147483647 ms, nearly 25 days.
  ms = std::min(ms, static_cast<double>(std::numeric_limits<int32_t>::max()));
  const auto result = static_cast<int32_t>(ms);
  // Built from the rounded number and not from the input, so the key shows the time that is really
  // in use.
  normalised = FormatWithPrefix(result * 0.001, "s", -3, -3, true);
  return result;
}

// Stores the key through the base class and then applies its value at once, so a change at run
// time reaches the open session. The help passed in is ignored in favour of the texts chosen here;
// names that match none of these keys go on to the text layer.
SConfigKey* SNIVISA::DefineConfigKey(std::string_view name, std::string_view value,
                                     std::string_view /*help*/, bool apply) {
  if (NameHas(name, kMultithreadedKey)) {
    SConfigKey* key = SInterfaceSession::DefineConfigKey(name, value, kMultithreadedHelp, apply);
    // Only the flag changes here. The lock itself is chosen once, in the constructor.
    multithreaded_ = IsTrueString(value);
    return key;
  }
  if (NameHas(name, kResourceKey)) {
    SConfigKey* key = SInterfaceSession::DefineConfigKey(name, value, kResourceHelp, apply);
    // A resource that does not open is only logged; the key is still defined, and Reopen can try
    // the stored name later.
    OpenResource(value);
    return key;
  }
  // The position in this table selects the case in the switch below, so both must keep the same
  // order.
  static constexpr STimeKey kTimeKeys[] = {
      {kSyncTimeoutKey, kNiVisaSyncTimeoutHelp},
      {kAsyncTimeoutKey, kAsyncTimeoutHelp},
      {kWriteTimeKey, kNiVisaWriteTimeHelp},
      {kReadTimeKey, kNiVisaReadTimeHelp},
  };
  for (std::size_t i = 0; i < std::size(kTimeKeys); ++i) {
    if (!NameHas(name, kTimeKeys[i].Name)) continue;
    SConfigKey* key = SInterfaceSession::DefineConfigKey(name, value, kTimeKeys[i].Help, apply);
    std::string normalised;
    const int32_t ms = TimeKeyToMs(value, normalised);
    key->Value = normalised;
    switch (i) {
      case 0:
        syncTimeout_ = ms;
        // Does nothing while the session is closed. OpenResource passes syncTimeout_ to VISA
        // again, so a time set early is not lost.
        SetAttribute(VI_ATTR_TMO_VALUE, static_cast<ViAttrState>(ms));
        break;
      case 1: asyncTimeout_ = ms; break;
      case 2:
        // Changes the default record only. A record that NewWriteOptions copied earlier keeps the
        // delay it had.
        if (defaultWrite_) defaultWrite_->Delay = ms;
        break;
      default:
        if (defaultRead_) defaultRead_->Delay = ms;
        break;
    }
    return key;
  }
  return STextBasedInterfaceSession::DefineConfigKey(name, value, {}, apply);
}

// Takes the bus lock, which is not recursive: code that already holds it, such as CountError, must
// close the session itself. Calling this on a closed session is harmless, as viClose is then
// skipped.
void SNIVISA::CloseResource() {
  std::lock_guard lock(*lock_);
  if (IsOpen() && lib_.viClose) lib_.viClose(session_);
  SetOpen(false);
  session_ = 0;
}

void SNIVISA::OpenResource(std::string_view name) {
  // The earlier VISA session is closed before another one replaces it.
  CloseResource();
  // Locked only after CloseResource has returned, because that call takes the same mutex and would
  // otherwise block for ever.
  std::lock_guard lock(*lock_);
  // Kept even if the open fails or no library is loaded, since Reopen and the log lines use it.
  resourceName_ = name;
  if (!lib_.viOpen) return;
  const std::string device = GetName();
  ViSession vi = 0;
  const ViStatus status = lib_.viOpen(resourceManager_, resourceName_.c_str(), 0, 0, &vi);
  lastStatus_ = status;
  session_ = vi;
  if (status == VI_SUCCESS) {
    SMailBox::Printf(ServerLog, kNiVisaSource, mlNotice, "Session '%s' for device %s is opened.",
                     resourceName_.c_str(), device.c_str());
    // Must precede SetAttribute, which makes no call while the session counts as closed; the new
    // session would then keep the library's own time-out.
    SetOpen(true);
    SetAttribute(VI_ATTR_TMO_VALUE, static_cast<ViAttrState>(syncTimeout_));
  } else if (status == VI_SUCCESS_DEV_NPRESENT) {
    SMailBox::Printf(ServerLog, kNiVisaSource, mlError,
                     "Session '%s' for device %s is not responding", resourceName_.c_str(),
                     device.c_str());
  } else {
    SMailBox::Printf(ServerLog, kNiVisaSource, mlError, "Can't open '%s' session for device %s.",
                     resourceName_.c_str(), device.c_str());
  }
  if (status > 0) {
    // A success with a warning still made a VISA session.
    lastStatus_ = lib_.viClose(session_);
    session_ = 0;
  }
}

void SNIVISA::CountError(ViStatus status) {
  lastStatus_ = status;
  ++errorCount_;
  // Called under the bus lock: the session is closed here, not through
  // CloseResource.
  if (status == VI_ERROR_CONN_LOST && IsOpen()) {
    if (lib_.viClose) lib_.viClose(session_);
    session_ = 0;
    SetOpen(false);
  }
}

bool SNIVISA::Reopen() {
  if (IsOpen()) return true;
  // A copy, because OpenResource assigns resourceName_ and the view it receives should not point
  // into that same string.
  const std::string name = resourceName_;
  OpenResource(name);
  // What the instrument kept from before is cleared before the first command.
  exchanged_.store(true, std::memory_order_relaxed);
  return IsOpen();
}

void SNIVISA::FlushInput() {
  if (!IsOpen() || !lib_.viClear || !exchanged_.load(std::memory_order_relaxed)) return;
  // Held for the clear and the whole drain, so no other session on this lock can transfer in
  // between or meet the shortened time-out.
  std::lock_guard lock(*lock_);
  // A clear the instrument did not take is tried again after the next failure.
  if (lib_.viClear(session_) < 0) return;
  exchanged_.store(false, std::memory_order_relaxed);
  // An instrument may keep a reply across the clear (outside IEEE 488.2):
  // what it still sends is read off with a short time-out and dropped.
  if (!lib_.viRead || !lib_.viSetAttribute ||
      lib_.viSetAttribute(session_, VI_ATTR_TMO_VALUE, kDrainTimeoutMs) < 0)
    return;
  char sink[kVisaDrainChunk];
  std::size_t dropped = 0;
  std::string first;
  // Usually ends with a read that times out. A reply of 700 bytes comes as 512, then 188, then a
  // time-out, so dropped is 700. A full chunk returns a positive status and the loop goes on.
  // These reads leave lastStatus_ and the error count alone, as a time-out is the expected end
  // here.
  for (int reads = 0; reads < kMostVisaDrainReads && !SSessionStop::Raised(); ++reads) {
    ViUInt32 received = 0;
    if (lib_.viRead(session_, reinterpret_cast<ViBuf>(sink), ToViCount(sizeof sink), &received) <
            0 ||
        received == 0)
      break;
    const std::size_t count = std::min<std::size_t>(received, sizeof sink);
    // Only the first chunk is kept for the log line, which bounds the quoted text to 512 source
    // bytes.
    if (first.empty()) first.assign(sink, count);
    dropped += count;
  }
  // Reached from every exit of the loop. Without it later synchronous reads would give up after 50
  // ms.
  lib_.viSetAttribute(session_, VI_ATTR_TMO_VALUE, static_cast<ViAttrState>(syncTimeout_));
  if (dropped == 0) return;
  SMailBox::Printf(ServerLog, kNiVisaSource, mlWarning,
                   "%s kept %zu bytes across the device clear; they were dropped: %s.",
                   resourceName_.c_str(), dropped, STextLink::Quoted(first).c_str());
}

// Takes no lock, because OpenResource calls it with the bus lock held. A failure raises the error
// count but leaves lastStatus_ to the transfers.
ViStatus SNIVISA::SetAttribute(ViAttr attribute, ViAttrState value) {
  if (!IsOpen() || !lib_.viSetAttribute) return VI_SUCCESS;
  const ViStatus status = lib_.viSetAttribute(session_, attribute, value);
  if (status < 0) ++errorCount_;
  return status;
}

int32_t SNIVISA::GetWriteDelay() const { return defaultWrite_ ? defaultWrite_->Delay : 0; }

int32_t SNIVISA::GetReadDelay() const { return defaultRead_ ? defaultRead_->Delay : 0; }

std::string SNIVISA::GetInfoText() { return resourceName_ + ", " + GetName(); }

std::unique_ptr<STextBasedInterfaceSession::SWriteOptions> SNIVISA::NewWriteOptions(bool copy) {
  auto options = std::make_unique<SVISAWriteOptions>();
  if (copy) {
    if (const SWriteOptions* defaults = DefaultWriteOptions()) {
      // Assigns only the base part. Delay and Flag follow when the default record is of this kind;
      // otherwise they keep their initial values, -1 and true.
      static_cast<SWriteOptions&>(*options) = *defaults;
      if (const auto* visa = dynamic_cast<const SVISAWriteOptions*>(defaults)) {
        options->Delay = visa->Delay;
        options->Flag = visa->Flag;
      }
    }
  }
  return options;
}

std::unique_ptr<STextBasedInterfaceSession::SReadOptions> SNIVISA::NewReadOptions(bool copy) {
  auto options = std::make_unique<SVISAReadOptions>();
  if (copy) {
    if (const SReadOptions* defaults = DefaultReadOptions()) {
      // As for write records: first the base part, then the two VISA fields if the default record
      // has them.
      static_cast<SReadOptions&>(*options) = *defaults;
      if (const auto* visa = dynamic_cast<const SVISAReadOptions*>(defaults)) {
        options->Delay = visa->Delay;
        options->Flag = visa->Flag;
      }
    }
  }
  return options;
}

bool SNIVISA::RawWrite(const char* bytes, std::size_t length, const SWriteOptions& options) {
  if (!IsOpen()) return false;
  // The text ends at its first zero, and never beyond the length given.
  const std::string_view text(bytes, strnlen(bytes, length));
  exchanged_.store(true, std::memory_order_relaxed);
  {
    std::lock_guard lock(*lock_);
    if (options.Mode == 0) {
      ViUInt32 written = 0;
      const ViStatus status = lib_.viWrite(session_, reinterpret_cast<ViConstBuf>(text.data()),
                                           ToViCount(text.size()), &written);
      lastStatus_ = status;
      if (status < 0) {
        CountError(status);
        char code[16];
        // Printed as unsigned hexadecimal, so a time-out reads bfff0015, the form in which VISA
        // codes are listed, and not as a negative number.
        std::snprintf(code, sizeof code, "%x", static_cast<unsigned>(status));
        LogFailedTransfer(
            STransfer::kWrite, kNiVisaSource,
            resourceName_ + " ViWrite(" + STextLink::Escaped(text) + ") Error " + code + ".",
            std::string("ViWrite Error ") + code);
      }
    } else if (options.Mode == 1) {
      // Runs under the lock taken above, so ViWriteCheck must not take it. The -1 selects the
      // session's asynchronous time-out.
      ViWriteCheck(text, -1);
    }
  }
  // The pause comes after the lock is released, so other devices on the bus can work while this
  // instrument digests the command.
  SleepMs(DelayOf(options, defaultWrite_));
  // In mode 1 this is the verdict on the job, as the byte count from ViWriteCheck is not used:
  // AwaitJob stores the status of its first wait, and CountError replaces it when the job itself
  // failed.
  return lastStatus_ == VI_SUCCESS;
}

// On entry length is the room in the buffer, on return the length of the text without its
// terminating zero. A zero length is refused because length - 1 would wrap round to a huge number.
bool SNIVISA::RawRead(char* buffer, std::size_t& length, const SReadOptions& options) {
  if (!IsOpen() || !buffer || length == 0) return false;
  // Waits before taking the lock, so the bus stays free while the instrument prepares its reply.
  SleepMs(DelayOf(options, defaultRead_));
  exchanged_.store(true, std::memory_order_relaxed);
  std::lock_guard lock(*lock_);
  if (options.Mode == 0) {
    ViUInt32 received = 0;
    const ViStatus status =
        lib_.viRead(session_, reinterpret_cast<ViBuf>(buffer), ToViCount(length), &received);
    lastStatus_ = status;
    // Only negative codes are errors. Positive ones, such as a stop at the termination character
    // or at a full buffer, still deliver data.
    if (status < 0) {
      CountError(status);
      length = 0;
      return false;
    }
    // The count is what stays in the buffer before the terminating zero.
    const std::size_t end = std::min<std::size_t>(received, length - 1);
    buffer[end] = '\0';
    length = end;
  } else if (options.Mode == 1) {
    const std::string text = ViReadCheck(length, -1);
    // ViReadCheck reads into at least 512 bytes, which can be more than the caller offers: with a
    // length of 100 and a reply of 300 bytes, 99 are copied and a zero follows. The text also ends
    // at its first zero.
    const std::size_t end = std::min(strnlen(text.data(), text.size()), length - 1);
    std::memcpy(buffer, text.data(), end);
    buffer[end] = '\0';
    length = end;
    // Bytes may already have been copied, but a length of 0 tells the caller that there is no
    // valid reply.
    if (lastStatus_ != VI_SUCCESS) {
      CountError(lastStatus_);
      length = 0;
      return false;
    }
  }
  return true;
}

// The caller's buffer must stay alive and unmoved until this returns, since VISA works on it in
// the background.
bool SNIVISA::AwaitJob(ViJobId job, ViUInt32 timeoutMs, ViEvent& event, ViStatus& firstStatus) {
  ViEventType type = 0;
  event = 0;
  // In slices, so that a stop ends the wait; a stop counts as a time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Rounded up, so a remainder of 0.4 ms still waits 1 ms; rounding down would turn it into a
    // mere poll.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    const auto slice =
        static_cast<ViUInt32>(std::clamp<int64_t>(left, 0, int64_t{SSessionStop::kSliceMs}));
    firstStatus = lib_.viWaitOnEvent(session_, VI_EVENT_IO_COMPLETION, slice, &type, &event);
    // Goes on only after a time-out with more than one slice left. A wait of two and a half slices
    // is thus made as one slice, another, and the remaining half. A time-out of 0 polls once.
    if (firstStatus != VI_ERROR_TMO || slice == 0 || left <= SSessionStop::kSliceMs) break;
    if (SSessionStop::Raised()) break;
  }
  ViStatus status = firstStatus;
  if (status < 0) {
    // The job must be stopped before returning: the caller may free or reuse the buffer, and a job
    // still running would go on using it.
    lib_.viTerminate(session_, 0, job);
    // Collects the completion event of the terminated job. That wait
    // succeeds (VISA queues the event of a terminated job), but the job
    // failed: its buffer holds at most a part of the transfer.
    event = 0;
    // Left in the queue, this event would be taken for the completion of the next job on the
    // session. The time-out of 0 only picks up what is already queued.
    status = lib_.viWaitOnEvent(session_, VI_EVENT_IO_COMPLETION, 0, &type, &event);
    lastStatus_ = firstStatus;
    return status >= 0;
  }
  lastStatus_ = status;
  return status >= 0;
}

SNIVISA::SJobOutcome SNIVISA::TakeOutcome(ViEvent event) {
  SJobOutcome outcome;
  ViStatus status = VI_SUCCESS;
  const ViStatus got = lib_.viGetAttribute(event, VI_ATTR_STATUS, &status);
  // A job whose end cannot be read is not taken for a success.
  outcome.Status = got < 0 ? got : status;
  // Wide enough for a library that writes the 64-bit count.
  uint64_t count = 0;
  // Starting from zero makes both widths work: a library that fills four bytes leaves the upper
  // half zero, and on a little-endian machine the cast takes the lower half. If the call fails,
  // Count stays 0.
  if (lib_.viGetAttribute(event, VI_ATTR_RET_COUNT_32, &count) >= 0)
    outcome.Count = static_cast<ViUInt32>(count);
  // An event is an object of its own in VISA and must be closed once; the caller may not use the
  // handle afterwards.
  lib_.viClose(event);
  return outcome;
}

void SNIVISA::LogReadFailure() {
  LogFailedTransfer(STransfer::kRead, kNiVisaSource, resourceName_ + " ViReadCheck Error.");
}

// Four statuses are logged by name, so a time-out ends in "status VI_ERROR_TMO."; any other, a
// lost connection for instance, ends in "Error."
void SNIVISA::LogWriteFailure(std::string_view text, ViStatus status) {
  const char* what = nullptr;
  switch (status) {
    case VI_ERROR_INV_OBJECT: what = "VI_ERROR_INV_OBJECT"; break;
    case VI_ERROR_TMO: what = "VI_ERROR_TMO"; break;
    case VI_ERROR_INV_EVENT: what = "VI_ERROR_INV_EVENT"; break;
    case VI_ERROR_NENABLED: what = "VI_ERROR_NENABLED"; break;
    default: break;
  }
  const std::string line = resourceName_ + " ViWriteCheck(" + STextLink::Escaped(text) + ")";
  LogFailedTransfer(STransfer::kWrite, kNiVisaSource,
                    what ? line + " status " + what + "." : line + " Error.",
                    std::string("ViWriteCheck ") + (what ? what : "Error"));
}

// Returns the bytes the job moved, which can be part of the text after a terminated job, so the
// count alone does not prove success. Takes no lock: RawWrite holds it around the call.
ViUInt32 SNIVISA::ViWriteCheck(std::string_view text, int32_t timeoutMs) {
  if (!IsOpen()) return 0;
  // Enabled before the job is queued, so that its completion cannot be missed. Repeating this for
  // each transfer is fine: VISA answers an event already enabled with a positive code, which is
  // not counted as an error.
  ViStatus status = lib_.viEnableEvent(session_, VI_EVENT_IO_COMPLETION, VI_QUEUE, 0);
  if (status < 0) CountError(status);
  const auto timeout = static_cast<ViUInt32>(timeoutMs < 0 ? asyncTimeout_ : timeoutMs);
  ViJobId job = 0;
  // Only a busy bus is tried again; another error returns at once. Ten attempts have nine pauses
  // between them, at least 9 ms in all.
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    status = lib_.viWriteAsync(session_, reinterpret_cast<ViConstBuf>(text.data()),
                               ToViCount(text.size()), &job);
    lastStatus_ = status;
    if (status == VI_ERROR_IN_PROGRESS) {
      if (attempt + 1 < kWriteAttempts) std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    if (status < 0) {
      CountError(status);
      return 0;
    }
    break;
  }
  ViEvent event = 0;
  ViStatus waited = VI_SUCCESS;
  const bool delivered = AwaitJob(job, timeout, event, waited);
  // AwaitJob has already stored this status as the last one, so only the count and the log line
  // are left to do.
  if (waited < 0) {
    ++errorCount_;
    LogWriteFailure(text, waited);
  }
  if (!delivered) return 0;
  const SJobOutcome outcome = TakeOutcome(event);
  // A terminated job was counted above; a job that ended in an error
  // (its own time-out, a lost connection) was not sent, whatever it moved.
  if (waited >= 0 && outcome.Status < 0) {
    CountError(outcome.Status);
    LogWriteFailure(text, outcome.Status);
  }
  return outcome.Count;
}

std::string SNIVISA::ViReadCheck(std::size_t count, int32_t timeoutMs) {
  if (!IsOpen()) return {};
  // VISA fills this string in the background, so it must not be resized before AwaitJob returns.
  std::string buffer(std::max(count, kMinAsyncReadSize), '\0');
  ViStatus status = lib_.viEnableEvent(session_, VI_EVENT_IO_COMPLETION, VI_QUEUE, 0);
  if (status < 0) CountError(status);
  const auto timeout = static_cast<ViUInt32>(timeoutMs < 0 ? asyncTimeout_ : timeoutMs);
  ViJobId job = 0;
  status = lib_.viReadAsync(session_, reinterpret_cast<ViBuf>(buffer.data()),
                            ToViCount(buffer.size()), &job);
  lastStatus_ = status;
  if (status < 0) {
    // Nothing was queued: there is no completion to wait for.
    CountError(status);
    return buffer;
  }
  ViEvent event = 0;
  ViStatus waited = VI_SUCCESS;
  const bool delivered = AwaitJob(job, timeout, event, waited);
  if (waited < 0) {
    ++errorCount_;
    LogReadFailure();
  }
  // After a failed transfer the string keeps its full size, with zeros where nothing arrived. Its
  // size is therefore no measure of a reply, and RawRead goes by the first zero and by
  // lastStatus_.
  if (!delivered) return buffer;
  const SJobOutcome outcome = TakeOutcome(event);
  if (waited >= 0) {
    // The reply is what the job moved, not the room it was offered.
    buffer.resize(std::min<std::size_t>(outcome.Count, buffer.size()));
    if (outcome.Status < 0) {
      CountError(outcome.Status);
      LogReadFailure();
    }
  }
  return buffer;
}

// Binary writes are not supported here: nothing is sent and the caller is told so.
bool SNIVISA::WriteBinary(const void*, std::size_t, const void*, std::size_t) { return false; }

// Delivers plain bytes: no terminating zero is added, and zeros in the data do not end it, unlike
// in RawRead. The timeoutMs argument bounds the asynchronous path only; a synchronous read waits
// as long as VISA's own time-out attribute allows.
bool SNIVISA::ReadBinary(void* buffer, std::size_t& count, int32_t timeoutMs) {
  const SWriteOptions* defaults = DefaultWriteOptions();
  const uint8_t mode = defaults ? defaults->Mode : 0;
  if (!IsOpen() || !buffer) return false;
  exchanged_.store(true, std::memory_order_relaxed);
  if (mode == 0) {
    ViUInt32 received = 0;
    const ViStatus status =
        lib_.viRead(session_, static_cast<ViBuf>(buffer), ToViCount(count), &received);
    lastStatus_ = status;
    if (status < 0) {
      CountError(status);
      count = 0;
      return false;
    }
    count = std::min<std::size_t>(received, count);
    TransferWent(STransfer::kRead);
    return true;
  }
  if (mode != 1) return true;
  ViStatus status = lib_.viEnableEvent(session_, VI_EVENT_IO_COMPLETION, VI_QUEUE, 0);
  lastStatus_ = status;
  if (status < 0) return false;
  ViJobId job = 0;
  status = lib_.viReadAsync(session_, static_cast<ViBuf>(buffer), ToViCount(count), &job);
  lastStatus_ = status;
  if (status < 0) return false;
  const auto timeout = static_cast<ViUInt32>(timeoutMs < 0 ? asyncTimeout_ : timeoutMs);
  ViEvent event = 0;
  ViStatus waited = VI_SUCCESS;
  const bool delivered = AwaitJob(job, timeout, event, waited);
  // A successful first wait implies that an event was delivered, so it can be read and closed
  // without testing delivered.
  if (waited >= 0) {
    const SJobOutcome outcome = TakeOutcome(event);
    if (outcome.Status >= 0) {
      // The bytes that actually arrived, not the room offered.
      count = std::min<std::size_t>(outcome.Count, count);
      TransferWent(STransfer::kRead);
      return true;
    }
    CountError(outcome.Status);
    count = 0;
  } else if (delivered) {
    // The event of a terminated job is closed unread, because a part of a binary block is not
    // reported as data.
    lib_.viClose(event);
  }
  LogReadFailure();
  return false;
}

std::string SNIVISA::GetLastErrorText() {
  static constexpr const char* kFallback = "error";
  if (!lib_.viStatusDesc) return kFallback;
  // Twice the size VISA asks for and filled with zeros; the last byte is set to zero again after
  // the call, so the text ends inside the array whatever the library wrote.
  char desc[2 * kViStatusDescSize] = {};
  // A description needs a valid VISA object. With the session closed, as after a lost connection,
  // the resource manager stands in.
  const ViObject object = IsOpen() ? session_ : resourceManager_;
  if (lib_.viStatusDesc(object, lastStatus_, desc) < 0) return kFallback;
  desc[sizeof desc - 1] = '\0';
  return desc[0] ? std::string(desc) : std::string(kFallback);
}
