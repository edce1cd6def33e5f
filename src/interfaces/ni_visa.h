#pragma once
// "NIVISA": instruments reached through a VISA library loaded at run time.
// SNIVISAInterface binds the library and opens the default resource manager;
// each device gets one SNIVISA text session on one VISA resource
// ("GPIB::5::INSTR"). Transfers run synchronously or asynchronously (queued
// I/O-completion event, bounded wait, the job terminated on failure).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/text_session.h"
#include "interfaces/bound_table.h"

// VISA types as the published header defines them for 64-bit Linux.
using ViStatus = int32_t;
using ViUInt32 = uint32_t;
using ViUInt16 = uint16_t;
using ViObject = ViUInt32;
using ViSession = ViObject;
using ViEvent = ViObject;
using ViFindList = ViObject;
using ViAttr = ViUInt32;
using ViAttrState = uint64_t;  // pointer-sized on 64-bit platforms
using ViEventType = ViUInt32;
using ViEventFilter = ViUInt32;
using ViJobId = ViUInt32;
using ViAccessMode = ViUInt32;
using ViBuf = unsigned char*;
using ViConstBuf = const unsigned char*;

// The status codes, attributes and events the session relies on.
inline constexpr ViStatus VI_SUCCESS = 0;
inline constexpr ViStatus VI_SUCCESS_DEV_NPRESENT = 0x3FFF007D;
inline constexpr ViStatus VI_ERROR_INV_OBJECT = static_cast<ViStatus>(0xBFFF000Eu);
inline constexpr ViStatus VI_ERROR_TMO = static_cast<ViStatus>(0xBFFF0015u);
inline constexpr ViStatus VI_ERROR_INV_EVENT = static_cast<ViStatus>(0xBFFF0026u);
inline constexpr ViStatus VI_ERROR_NENABLED = static_cast<ViStatus>(0xBFFF002Fu);
inline constexpr ViStatus VI_ERROR_IN_PROGRESS = static_cast<ViStatus>(0xBFFF0039u);
inline constexpr ViStatus VI_ERROR_CONN_LOST = static_cast<ViStatus>(0xBFFF00A6u);
inline constexpr ViStatus VI_SUCCESS_TERM_CHAR = 0x3FFF0005;
inline constexpr ViStatus VI_SUCCESS_MAX_CNT = 0x3FFF0006;
inline constexpr ViStatus VI_ERROR_ABORT = static_cast<ViStatus>(0xBFFF0072u);
inline constexpr ViAttr VI_ATTR_TMO_VALUE = 0x3FFF001Au;
// Of a completion event: how its job ended (a ViStatus).
inline constexpr ViAttr VI_ATTR_STATUS = 0x3FFF4025u;
// The 32-bit return count exists on every platform; 64-bit libraries add a
// wider one under another number.
inline constexpr ViAttr VI_ATTR_RET_COUNT_32 = 0x3FFF4026u;
inline constexpr ViEventType VI_EVENT_IO_COMPLETION = 0x3FFF2009u;
inline constexpr ViUInt16 VI_QUEUE = 1;
// viStatusDesc writes at least this many characters.
inline constexpr std::size_t kViStatusDescSize = 256;

// The entries of the VISA library the sessions call.
struct SVisaEntries {
  ViStatus (*viOpenDefaultRM)(ViSession* vi) = nullptr;
  ViStatus (*viOpen)(ViSession sesn, const char* name, ViAccessMode mode, ViUInt32 timeout,
                     ViSession* vi) = nullptr;
  ViStatus (*viClose)(ViObject vi) = nullptr;
  ViStatus (*viSetAttribute)(ViObject vi, ViAttr attr, ViAttrState value) = nullptr;
  ViStatus (*viGetAttribute)(ViObject vi, ViAttr attr, void* value) = nullptr;
  ViStatus (*viStatusDesc)(ViObject vi, ViStatus status, char* desc) = nullptr;
  ViStatus (*viTerminate)(ViObject vi, ViUInt16 degree, ViJobId jobId) = nullptr;
  ViStatus (*viEnableEvent)(ViSession vi, ViEventType type, ViUInt16 mechanism,
                            ViEventFilter context) = nullptr;
  ViStatus (*viDisableEvent)(ViSession vi, ViEventType type, ViUInt16 mechanism) = nullptr;
  ViStatus (*viWaitOnEvent)(ViSession vi, ViEventType inType, ViUInt32 timeout,
                            ViEventType* outType, ViEvent* outEvent) = nullptr;
  ViStatus (*viRead)(ViSession vi, ViBuf buf, ViUInt32 count, ViUInt32* retCount) = nullptr;
  ViStatus (*viReadAsync)(ViSession vi, ViBuf buf, ViUInt32 count, ViJobId* jobId) = nullptr;
  ViStatus (*viWrite)(ViSession vi, ViConstBuf buf, ViUInt32 count, ViUInt32* retCount) = nullptr;
  ViStatus (*viWriteAsync)(ViSession vi, ViConstBuf buf, ViUInt32 count, ViJobId* jobId) = nullptr;
  ViStatus (*viClear)(ViSession vi) = nullptr;
};

class SNIVISAInterface : public SInterface {
public:
  static constexpr const char* kTypeName = "NIVISA";
  static constexpr const char* kDefaultLibrary = "libvisa.so";
  // Every name must resolve, although the sessions call only some of them.
  static constexpr std::size_t kEntryCount = 27;

  // The configuration may name the library (section "interfaces", key "NIVISA").
  explicit SNIVISAInterface(SIniFileEx* ini);
  ~SNIVISAInterface() override;

  void LoadDriver(SIniFileEx* ini);
  void Unload();
  std::unique_ptr<SInterfaceSession> CreateSession(std::string_view deviceName, SIniFileEx* ini,
                                                   int32_t number) override;

  const SVisaEntries& Entries() const { return entries_; }
  ViSession ResourceManager() const { return resourceManager_; }

private:
  SVisaEntries entries_;
  ViSession resourceManager_ = 0;
  std::mutex busMutex_;  // one transfer at a time for sessions that are not multithreaded
  SBoundTable<kEntryCount> library_;
};

class SNIVISA : public STextBasedInterfaceSession {
public:
  struct SVISAWriteOptions : SWriteOptions {
    int32_t Delay = -1;  // ms after the write; 0 or less: none
    bool Flag = true;
    // 0: delay (truncated ms), 1: flag (value > 0.5); others change nothing.
    virtual void SetOption(int32_t index, double value);
  };
  struct SVISAReadOptions : SReadOptions {
    int32_t Delay = -1;  // ms before the read; 0 or less: none
    bool Flag = true;
    virtual void SetOption(int32_t index, double value);
  };

  SNIVISA(SNIVISAInterface* owner, ViSession resourceManager, int32_t number,
          std::mutex* interfaceLock, std::string_view deviceName, SIniFileEx* ini);
  ~SNIVISA() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value, std::string_view help,
                              bool apply) override;
  std::string GetInfoText() override;
  bool WriteBinary(const void* header, std::size_t headerLength, const void* data,
                   std::size_t dataLength) override;
  bool ReadBinary(void* buffer, std::size_t& count, int32_t timeoutMs) override;
  std::unique_ptr<SWriteOptions> NewWriteOptions(bool copy) override;
  std::unique_ptr<SReadOptions> NewReadOptions(bool copy) override;
  bool RawWrite(const char* bytes, std::size_t length, const SWriteOptions& options) override;
  bool RawRead(char* buffer, std::size_t& length, const SReadOptions& options) override;
  std::string GetLastErrorText() override;
  // A session whose connection was lost opens its resource again.
  bool Reopen() override;
  void Disconnect() override { CloseResource(); }
  // After a failed exchange: the device clear (viClear), which empties the
  // instrument's output queue, so that a reply that came after its read gave
  // up is never read as a later one. Nothing to clear (and no clear sent)
  // before the first transfer or after a clear with no transfer since.
  // Then, for an instrument that keeps a reply across the clear, what it
  // still sends is read off with a short time-out and dropped with a line.
  void FlushInput() override;

  // 0 without a call while the session is closed.
  ViStatus SetAttribute(ViAttr attribute, ViAttrState value);
  void ClearCount() { errorCount_ = 0; }
  int32_t GetErrorCount() const { return errorCount_; }
  // The asynchronous transfers; a negative time-out is the session's own.
  ViUInt32 ViWriteCheck(std::string_view text, int32_t timeoutMs);
  std::string ViReadCheck(std::size_t count, int32_t timeoutMs);

  ViStatus GetLastStatus() const { return lastStatus_; }
  int32_t GetSyncTimeout() const { return syncTimeout_; }
  int32_t GetAsyncTimeout() const { return asyncTimeout_; }
  int32_t GetWriteDelay() const;
  int32_t GetReadDelay() const;
  const std::string& GetResourceName() const { return resourceName_; }
  bool IsMultithreaded() const { return multithreaded_; }

  // The pause a record asks for: the session's default record (defaults,
  // either kind) is read without a cast, as every usual transfer passes it;
  // another record of these kinds gives its own, any other none.
  // Inline: every query of a GPIB session asks both.
  static int32_t DelayOf(const SWriteOptions& options, const SVISAWriteOptions* defaults) {
    if (&options == defaults) return defaults->Delay;
    const auto* visa = dynamic_cast<const SVISAWriteOptions*>(&options);
    return visa ? visa->Delay : 0;
  }
  static int32_t DelayOf(const SReadOptions& options, const SVISAReadOptions* defaults) {
    if (&options == defaults) return defaults->Delay;
    const auto* visa = dynamic_cast<const SVISAReadOptions*>(&options);
    return visa ? visa->Delay : 0;
  }

  // A time key's text: seconds with a unit ("2.5 s", "200ms") to whole
  // milliseconds, rounded, never negative (text that is no number gives 0).
  // normalised receives the text the key then shows.
  static int32_t TimeKeyToMs(std::string_view value, std::string& normalised);
  // The key name of this session: the session index appended above 0.
  std::string KeyName(std::string_view base) const;

private:
  void OpenResource(std::string_view name);
  void CloseResource();
  // A lost connection also ends the VISA session: VISA fails every later
  // transfer on it, and only a new session (Reopen) reaches the instrument.
  void CountError(ViStatus status);
  // Waits for the job's completion event, in slices that a stop ends as a
  // time-out; when that fails, terminates the job and collects its event. The first wait's
  // status becomes the last status (a terminated job failed, whatever the collecting wait
  // says); true when a wait delivered the event (close it then).
  bool AwaitJob(ViJobId job, ViUInt32 timeoutMs, ViEvent& event, ViStatus& firstStatus);
  struct SJobOutcome {
    ViStatus Status = VI_SUCCESS;
    ViUInt32 Count = 0;  // bytes the job moved
  };
  // What a delivered completion event says of its job; closes the event.
  // The wait's success only means the job ended: its own status says how.
  SJobOutcome TakeOutcome(ViEvent event);
  // One line an outage for each text (the text session's rule).
  void LogWriteFailure(std::string_view text, ViStatus status);
  void LogReadFailure();

  SVisaEntries lib_;
  ViSession resourceManager_;
  ViSession session_ = 0;
  std::atomic<ViStatus> lastStatus_{VI_SUCCESS};
  bool multithreaded_ = false;
  std::string resourceName_;
  int32_t asyncTimeout_ = 0;
  int32_t syncTimeout_ = 1000;
  std::atomic<int32_t> errorCount_{0};
  // A transfer since the last device clear: something of it may still sit
  // in the instrument's output queue.
  std::atomic<bool> exchanged_{false};
  std::unique_ptr<std::mutex> ownLock_;
  // Guards one raw transfer on the bus; own or the interface's. Plain: a
  // transfer never calls what takes it again.
  std::mutex* lock_;
  // The default records, owned by the text layer.
  SVISAWriteOptions* defaultWrite_ = nullptr;
  SVISAReadOptions* defaultRead_ = nullptr;
};
