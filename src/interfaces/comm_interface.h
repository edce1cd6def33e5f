#pragma once
// "COMMON": text instruments on a serial port, a parallel port or a file.
// The port settings keep the Win32 records a configuration names by field
// (DCB, COMMTIMEOUTS) in memory; "DCB_Set" translates them to termios on the
// port, and reads wait in poll() under the COMMTIMEOUTS rules. "COM1".."COM4"
// and "LPT1:"/"LPT2:" lead to the device paths of the local settings; other
// names must be allowed there too (framework/local_ports.h).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/text_session.h"

// The Win32 serial-port records, field by field as the published header
// lays them out (28 and 20 bytes).
struct DCB {
  uint32_t DCBlength;
  uint32_t BaudRate;
  uint32_t fBinary : 1;
  uint32_t fParity : 1;
  uint32_t fOutxCtsFlow : 1;
  uint32_t fOutxDsrFlow : 1;
  uint32_t fDtrControl : 2;
  uint32_t fDsrSensitivity : 1;
  uint32_t fTXContinueOnXoff : 1;
  uint32_t fOutX : 1;
  uint32_t fInX : 1;
  uint32_t fErrorChar : 1;
  uint32_t fNull : 1;
  uint32_t fRtsControl : 2;
  uint32_t fAbortOnError : 1;
  uint32_t fDummy2 : 17;
  uint16_t wReserved;
  uint16_t XonLim;
  uint16_t XoffLim;
  uint8_t ByteSize;
  uint8_t Parity;
  uint8_t StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  uint16_t wReserved1;
};
static_assert(sizeof(DCB) == 28);

struct COMMTIMEOUTS {
  uint32_t ReadIntervalTimeout;
  uint32_t ReadTotalTimeoutMultiplier;
  uint32_t ReadTotalTimeoutConstant;
  uint32_t WriteTotalTimeoutMultiplier;
  uint32_t WriteTotalTimeoutConstant;
};

class SCommInterface : public SInterface {
public:
  static constexpr const char* kTypeName = "COMMON";

  SCommInterface();
  ~SCommInterface() override;

  bool IsLoaded() const override { return true; }
  std::unique_ptr<SInterfaceSession> CreateSession(std::string_view deviceName, SIniFileEx* ini,
                                                   int32_t number) override;
};

class SCommIntfSession : public STextBasedInterfaceSession {
public:
  enum : uint8_t { kSerial = 1, kParallel = 2, kFile = 3 };
  static constexpr uint32_t kMaxDword = 0xFFFFFFFFu;
  // "Wait for ever" (no total time-out) ends after this long.
  static constexpr uint32_t kForeverCapMs = 10000;

  // The line settings last handed to the port (termios flags and speeds).
  struct STermiosRecord {
    bool Valid = false;
    uint32_t Iflag = 0, Oflag = 0, Cflag = 0, Lflag = 0;
    uint32_t Ispeed = 0, Ospeed = 0;
  };

  SCommIntfSession(SCommInterface* owner, int32_t number, std::string_view deviceName,
                   SIniFileEx* ini);
  ~SCommIntfSession() override;

  bool IsOpen() const override { return fd_ >= 0; }
  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value, std::string_view help,
                              bool apply) override;
  // An option text, "key=val;key1=val1 ...".
  void ApplyOptions(std::string_view options) override;
  std::string GetStateText() override;
  bool RawWrite(const char* bytes, std::size_t length, const SWriteOptions& options) override;
  bool RawRead(char* buffer, std::size_t& length, const SReadOptions& options) override;
  bool Reopen() override;
  void Disconnect() override { Close(); }
  // Drops what the port holds. After a read that ran out of time, a reply
  // may still be on its way: what arrives is dropped too, until the line has
  // been quiet for as long as that read waited.
  void FlushInput() override;
  // The line hung up (an unplugged adapter, a terminal that went away).
  bool PeerGone() const override;
  std::string GetLastErrorText() override { return lastError_; }

  // Opens the resource; a serial port then gets the configuration's options
  // (so "DCB_Set" and "TMO_Set" reach the port) and loses any stale input.
  void Open();
  void ParseOptions(std::string_view text);
  // One pair of the option language.
  void ApplyOptions(std::string_view key, std::string_view value);

  static std::string DumpDCB(const DCB& dcb);
  static std::string GetErrorText(int code);
  // "COM1".."COM4" (with or without ":") 1, "LPT1:"/"LPT2:" 2, others 3.
  static uint8_t Classify(std::string_view resource);
  // The line speed of a terminal (any speed, not only the standard ones).
  static bool ReadLineSpeed(int fd, uint32_t& baud);

  const DCB& GetDCB() const { return dcb_; }
  const COMMTIMEOUTS& GetTimeouts() const { return timeouts_; }
  const COMMTIMEOUTS& GetPortTimeouts() const { return portTimeouts_; }
  uint8_t GetKind() const { return kind_; }
  const std::string& GetResource() const { return resource_; }
  const STermiosRecord& LastApplied() const { return lastApplied_; }

private:
  void Close();
  // What the kernel holds and what arrives while it is dropped.
  void DropInput();
  // Keeps the reason for the text layer and logs it once an outage; a port
  // that hung up or vanished is closed, so that the device knows to open it
  // again.
  void Failure(STransfer transfer, const std::string& reason, bool lost);
  bool ReadPortState();  // GetCommState
  void SetPortState();   // SetCommState
  void LogList();

  DCB dcb_{};
  COMMTIMEOUTS timeouts_{};      // as the options edit them
  COMMTIMEOUTS portTimeouts_{};  // as "TMO_Set" handed them to the port
  // Read by PeerGone from the run's thread at a start.
  std::atomic<int> fd_{-1};
  std::string resource_;
  std::string options_;  // the configuration's option text, applied again at every open
  std::string lastError_;
  std::atomic<uint8_t> kind_{kFile};
  STermiosRecord lastApplied_;
  // The last read ended at its total time-out: its reply may come late.
  bool lateReplyPossible_ = false;
  uint32_t lastReadWaitMs_ = 0;  // how long that read waited
};
