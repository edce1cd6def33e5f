#pragma once
// "EMVISA": GPIB instruments reached directly through an NI-488.2 style
// library (linux-gpib's libgpib.so.0 by default) loaded at run time, with the
// keys of the VISA session. SEMVISA turns "GPIB1::12::INSTR" into board 1,
// address 12, makes the board system controller, opens the device with ibdev
// and performs the text layer's transfers synchronously or asynchronously
// (the status looked at without blocking, with a real pause between looks,
// until the asynchronous time-out or a stop ends the transfer).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/bound_table.h"
#include "interfaces/ni_visa.h"

// Status word bits and option numbers as the NI-488.2 documentation gives them.
inline constexpr int kGpibERR = 0x8000;
inline constexpr int kGpibTIMO = 0x4000;
inline constexpr int kGpibEND = 0x2000;
inline constexpr int kGpibRQS = 0x0800;
inline constexpr int kGpibCMPL = 0x0100;
// What a wait on a device descriptor may ask for: linux-gpib answers any other
// bit (ERR among them) with ERR/EARG. ERR still comes back in the status.
inline constexpr int kGpibDeviceWaitMask = kGpibTIMO | kGpibEND | kGpibCMPL;
inline constexpr int kGpibOptionIbcEOT = 4;  // ibconfig option 4: EOI with the last byte
// A wait with no condition gives the status at once, whatever the device's
// time-out: the way to look at a transfer without blocking.
inline constexpr int kGpibStatusNow = 0;

// The entries of the library the sessions call.
struct SGpibEntries {
  volatile int* user_iberr = nullptr;
  volatile int* user_ibsta = nullptr;
  volatile int* user_ibcnt = nullptr;
  int (*ibclr)(int ud) = nullptr;
  int (*ibconfig)(int ud, int option, int value) = nullptr;
  int (*ibdev)(int board, int pad, int sad, int tmo, int eot, int eos) = nullptr;
  int (*ibeos)(int ud, int eos) = nullptr;
  int (*ibeot)(int ud, int eot) = nullptr;
  int (*ibfindA)(const char* name) = nullptr;
  int (*ibonl)(int ud, int online) = nullptr;
  int (*ibpad)(int ud, int pad) = nullptr;
  int (*ibrd)(int ud, void* buffer, long count) = nullptr;
  int (*ibrda)(int ud, void* buffer, long count) = nullptr;
  int (*ibrsc)(int ud, int on) = nullptr;
  int (*ibsad)(int ud, int sad) = nullptr;
  int (*ibsic)(int ud) = nullptr;
  int (*ibsre)(int ud, int on) = nullptr;
  int (*ibstop)(int ud) = nullptr;
  int (*ibtmo)(int ud, int code) = nullptr;
  int (*ibwait)(int ud, int mask) = nullptr;
  int (*ibwrt)(int ud, const void* buffer, long count) = nullptr;
  int (*ibwrta)(int ud, const void* buffer, long count) = nullptr;
  int (*ThreadIberr)() = nullptr;
  int (*ThreadIbsta)() = nullptr;
  int (*ThreadIbcnt)() = nullptr;
  void (*SendIFC)(int board) = nullptr;
};

class SEMVisaInterface : public SInterface {
public:
  static constexpr const char* kTypeName = "EMVISA";
  static constexpr const char* kDefaultLibrary = "libgpib.so.0";
  // Slots of the table; the eleventh stays empty.
  static constexpr std::size_t kSlotCount = 75;

  explicit SEMVisaInterface(SIniFileEx* ini);
  ~SEMVisaInterface() override;

  void LoadDriver(SIniFileEx* ini);
  void Unload();
  std::unique_ptr<SInterfaceSession> CreateSession(std::string_view deviceName, SIniFileEx* ini,
                                                   int32_t number) override;

  const SGpibEntries& Entries() const { return entries_; }

private:
  SGpibEntries entries_;
  std::mutex busMutex_;  // one transfer at a time for sessions that are not multithreaded
  SBoundTable<kSlotCount> library_;
};

class SEMVISA : public STextBasedInterfaceSession {
public:
  SEMVISA(SEMVisaInterface* owner, int32_t number, std::mutex* interfaceLock,
          std::string_view deviceName, SIniFileEx* ini);
  ~SEMVISA() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value, std::string_view help,
                              bool apply) override;
  std::string GetInfoText() override;
  // Bus settings a driver asks for by name, on an open session:
  // "ibconfig=<option>,<value>" and "ibeos=<mode>" (numbers decimal or 0x
  // hexadecimal). Other texts change nothing.
  void ApplyOptions(std::string_view options) override;
  std::unique_ptr<SWriteOptions> NewWriteOptions(bool copy) override;
  std::unique_ptr<SReadOptions> NewReadOptions(bool copy) override;
  bool RawWrite(const char* bytes, std::size_t length, const SWriteOptions& options) override;
  bool RawRead(char* buffer, std::size_t& length, const SReadOptions& options) override;
  // Holds the bus once for the command and its reply when neither waits a
  // configured pause.
  bool RawQuery(const char* bytes, std::size_t count, const SWriteOptions& writeOptions,
                char* buffer, std::size_t& length, const SReadOptions& readOptions,
                bool& written) override;
  std::string GetLastErrorText() override;
  // After a failed exchange: the selected device clear, which empties the
  // instrument's output queue, so that a reply that came after its read gave
  // up is never read as a later one. Nothing to clear (and no clear sent)
  // before the first transfer or after a clear with no transfer since.
  // Then, for an instrument that keeps a reply across the clear (outside
  // IEEE 488.2), what it still sends is read off with a short time-out and
  // dropped with a line.
  void FlushInput() override;
  // An instrument taken as gone: its device goes off line (the board stays),
  // and Reopen opens the device again.
  void Disconnect() override;
  bool Reopen() override;

  // Direct operations for drivers: no lock, no check of the open state.
  int InitGPIB();
  int Clear();
  int SetEOS(int mode);
  int SetEOT(int on);
  int SetTimeout(double seconds);
  int Config(int option, int value);
  int ThreadIberr();
  int ThreadIbsta();
  int ThreadIbcnt();
  int SetBoardEOT(int on);
  int SetBoardPAD(int address);
  int SetBoardSAD(int address);
  static void EmptyHandlerD(SEMVISA* session);
  static void EmptyHandlerE(SEMVISA* session);

  // The NI-488.2 time-out code of a time: the largest whose time does not
  // exceed it; 0 (none) below 10 us.
  static int TimeoutToCode(double seconds);
  static double CodeToSeconds(int code);
  static std::string ErrorText(int code);
  // "GPIB<board>::<address>[::...]": false when the text has no "::" after
  // "GPIB" or no address after it (the key then keeps its text). A text not
  // beginning with "GPIB" is board 0, address 0.
  static bool ParseResource(std::string_view value, int32_t& board, int32_t& address);

  int32_t GetBoard() const { return board_; }
  int32_t GetAddress() const { return address_; }
  int GetTimeoutCode() const { return timeoutCode_; }
  int32_t GetAsyncTimeout() const { return asyncTimeout_; }
  int GetLastStatus() const { return lastStatus_; }
  int32_t GetErrorCount() const { return errorCount_; }
  void ClearCount() { errorCount_ = 0; }
  const std::string& GetResourceText() const { return resourceText_; }

private:
  std::string KeyName(std::string_view base) const;
  // The status is a snapshot the read-complete test and callers look at; it
  // orders no other memory, so a relaxed store serves.
  void NoteStatus(int status) { lastStatus_.store(status, std::memory_order_relaxed); }
  int GlobalIbsta() const { return lib_.user_ibsta ? *lib_.user_ibsta : 0; }
  int GlobalIberr() const { return lib_.user_iberr ? *lib_.user_iberr : 0; }
  int GlobalIbcnt() const { return lib_.user_ibcnt ? *lib_.user_ibcnt : 0; }
  // Looks at the transfer until it is complete, failed, out of the
  // asynchronous time-out (counted from its start) or stopped; no look
  // blocks, whatever the device's time-out. A transfer that did not complete
  // is stopped: the library would otherwise refuse every later call on the
  // device, and an abandoned read could still fill the caller's buffer.
  enum class SWaitResult { kComplete, kFailed, kTimedOut };
  // waitError: the iberr of a failed wait, taken before the stop replaces it.
  SWaitResult PollTransfer(bool forRead, const char* buffer, int& waitError);
  // One look: the status, the transfer ended in the library when complete.
  // Inline: every transfer makes at least one.
  int LookAtTransfer() {
    int status = lib_.ibwait(deviceDescriptor_, kGpibStatusNow);
    // Complete: only a wait that asks for CMPL ends the transfer in the
    // library and gives its results; it returns at once now.
    if ((status & (kGpibERR | kGpibCMPL)) == kGpibCMPL)
      status = lib_.ibwait(deviceDescriptor_, kGpibDeviceWaitMask);
    NoteStatus(status);
    return status;
  }
  // The looks after a first one (status) that found the transfer not complete.
  SWaitResult FollowTransfer(int status, bool forRead, const char* buffer, int& waitError);
  // One transfer, for a caller that holds lock_ and makes the pauses. The
  // write: none when it failed at once (no pause follows), else whether it
  // completed.
  std::optional<bool> WriteTransfer(const char* bytes, std::size_t length,
                                    const SWriteOptions& options);
  bool ReadTransfer(char* buffer, std::size_t& length, const SReadOptions& options);
  // For a caller that holds lock_, right after a clear.
  void DrainAfterClear();
  // The board descriptor: the name's from the library's configuration when
  // it is the resource's board, else the board index (with a warning).
  int FindBoard(const std::string& boardName);
  // ibdev, the time-out and on line, for the device of the resource.
  int OpenDevice();

  SGpibEntries lib_;
  int32_t board_ = 0;
  int32_t address_ = 0;
  std::atomic<int> lastStatus_{0};
  bool multithreaded_ = false;
  std::string resourceText_;
  int32_t asyncTimeout_ = 0;
  int timeoutCode_ = 11;
  int boardDescriptor_ = -1;
  int deviceDescriptor_ = -1;
  std::atomic<int32_t> errorCount_{0};
  // A transfer since the last device clear: something of it may still sit
  // in the instrument's output queue.
  std::atomic<bool> exchanged_{false};
  // The iberr of the last transfer's failed wait, which the ibstop after it
  // replaces in the library; -1 when the last transfer's wait did not fail.
  std::atomic<int> waitError_{-1};
  std::unique_ptr<std::mutex> ownLock_;
  // Guards one raw transfer on the bus; own or the interface's. Plain: a
  // transfer never calls what takes it again.
  std::mutex* lock_;
  // The default records, owned by the text layer.
  SNIVISA::SVISAWriteOptions* defaultWrite_ = nullptr;
  SNIVISA::SVISAReadOptions* defaultRead_ = nullptr;
};
