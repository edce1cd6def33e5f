#pragma once
// The text layer shared by every ASCII session (SCPI and the like): writes a
// command with case and line-end transforms, reads a reply with trimming and
// case transforms, and offers the query operations drivers use. The bus
// transfer itself is RawWrite/RawRead of the bus session.
//
// A query (write, then read) is one locked operation of the session, so two
// threads never interleave their exchanges on one bus channel.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/interface.h"

class STextBasedInterfaceSession : public SInterfaceSession {
public:
  // Write flags.
  static constexpr uint8_t kWriteAddLF = 0x01;
  static constexpr uint8_t kWriteAddCR = 0x02;
  static constexpr uint8_t kWriteLowerCase = 0x04;
  static constexpr uint8_t kWriteUpperCase = 0x08;
  static constexpr uint8_t kWriteShowBinary = 0x10;
  // Read flags.
  static constexpr int32_t kReadTrimLeading = 0x01;
  static constexpr int32_t kReadTrimTrailingBlanks = 0x02;
  static constexpr int32_t kReadTrimTrailingLineEnds = 0x04;
  static constexpr int32_t kReadLowerCase = 0x10;
  static constexpr int32_t kReadUpperCase = 0x20;
  static constexpr int32_t kReadShowBinary = 0x40;

  static constexpr int32_t kDefaultReadBufferSize = 256;
  // ReadInt reads a reply of at most this many characters.
  static constexpr std::size_t kIntReplyLength = 128;

  struct SWriteOptions {
    virtual ~SWriteOptions() = default;
    uint8_t Flags = 0;
    uint8_t Option = 1;  // interpreted by the bus session
    uint8_t Mode = 0;    // write variant of the bus session
  };

  struct SReadOptions {
    virtual ~SReadOptions() = default;
    int32_t Flags = 0;
    int32_t BufferSize = kDefaultReadBufferSize;
    uint8_t Mode = 0;    // read variant of the bus session
    uint8_t Option = 1;  // interpreted by the bus session
  };

  // Tells a bus session's read whether the bytes received so far make a
  // whole reply; empty unless a driver sets one.
  using ReadCompleteFn = std::function<bool(const char* buffer, std::size_t count)>;

  STextBasedInterfaceSession(SInterface* owner, int32_t number, std::string_view deviceName,
                             SIniFileEx* ini);
  ~STextBasedInterfaceSession() override;

  // Handles "TextWriteProc" and "TextReadProc"; any other name defines nothing.
  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value, std::string_view help,
                              bool apply) override;
  // Creates the window through the installed factory; none without one.
  SCommandWindow* OpenCommandWindow(void* owner) override;

  // New records owned by the caller, copies of the defaults when copy is set
  // and defaults exist.
  virtual std::unique_ptr<SWriteOptions> NewWriteOptions(bool copy);
  virtual std::unique_ptr<SReadOptions> NewReadOptions(bool copy);
  // Sends exactly the given bytes.
  virtual bool RawWrite(const char* bytes, std::size_t length, const SWriteOptions& options);
  // length: buffer size in (room for the terminating zero included), bytes
  // read out; leaves a zero-terminated text.
  virtual bool RawRead(char* buffer, std::size_t& length, const SReadOptions& options);
  // A command and its reply as one transfer of the bus: RawWrite, then
  // RawRead when written is set. A bus session that can hold its bus once
  // for both overrides it. length as for RawRead.
  virtual bool RawQuery(const char* bytes, std::size_t count, const SWriteOptions& writeOptions,
                        char* buffer, std::size_t& length, const SReadOptions& readOptions,
                        bool& written);
  // The bus's text for the last failure.
  virtual std::string GetLastErrorText();

  bool Write(const char* bytes, std::size_t length, const SWriteOptions* options = nullptr);
  // length: buffer size in, reply length out.
  bool Read(char* buffer, std::size_t& length, const SReadOptions* options = nullptr);
  bool WriteString(const char* command, const SWriteOptions* options = nullptr);
  // The text is cut to bufferSize - 1 characters.
  bool WriteFormatted(const SWriteOptions* options, int bufferSize, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  int32_t ReadInt(int32_t def, const SReadOptions* options = nullptr);
  std::string ReadString(const SReadOptions* options = nullptr);
  // A failed write reads nothing and leaves the buffer untouched.
  bool Query(const char* command, char* buffer, std::size_t& length,
             const SWriteOptions* writeOptions = nullptr,
             const SReadOptions* readOptions = nullptr);
  // The same for a command of known length (zero bytes in it are sent).
  bool Query(std::string_view command, char* buffer, std::size_t& length,
             const SWriteOptions* writeOptions = nullptr,
             const SReadOptions* readOptions = nullptr);
  std::string QueryString(const char* command, const SWriteOptions* writeOptions = nullptr,
                          const SReadOptions* readOptions = nullptr);
  int32_t QueryInt(const char* command, int32_t def, const SWriteOptions* writeOptions = nullptr,
                   const SReadOptions* readOptions = nullptr);

  SWriteOptions* DefaultWriteOptions() const { return writeOptions_.get(); }
  SReadOptions* DefaultReadOptions() const { return readOptions_.get(); }
  void SetWriteMode(uint8_t mode);
  void SetReadMode(uint8_t mode);
  void SetWriteOption(uint8_t option);
  void SetReadOption(uint8_t option);
  void SetReadBufferSize(int32_t size);

  void SetReadComplete(ReadCompleteFn fn) { readComplete_ = std::move(fn); }
  const ReadCompleteFn& ReadComplete() const { return readComplete_; }

  // The user interface's maker of command windows (none below it).
  using CommandWindowFactory = std::function<std::unique_ptr<SCommandWindow>(
      void* owner, STextBasedInterfaceSession& session)>;
  static void SetCommandWindowFactory(CommandWindowFactory factory);

protected:
  // Bus sessions call this from their constructors with their own records.
  void SetDefaultOptions(std::unique_ptr<SWriteOptions> writeOptions,
                         std::unique_ptr<SReadOptions> readOptions);

  // A bus session's own line about a failed transfer, logged at error level
  // under source; in one outage each text once (an instrument that stays
  // away fails the same way at every point), or each fold once when one is
  // given (a line that names the command, whose value changes every point).
  // The outage of writes ends with a write that goes through, that of reads
  // with a reply read.
  enum class STransfer : uint8_t { kWrite, kRead };
  void LogFailedTransfer(STransfer transfer, const char* source, const std::string& text,
                         std::string_view fold = {});
  // A transfer went through: the lines of its kind's outage may come again.
  // Text transfers come here by themselves; a session's binary ones call it.
  // Every exchange comes here: while nothing failed, nothing is locked.
  void TransferWent(STransfer transfer) {
    if (anyFailureLines_.load(std::memory_order_relaxed)) ForgetFailureLines(transfer);
  }

private:
  // A command with the write transforms applied, in the caller's frame.
  class SOutgoing;
  const SWriteOptions& WriteOptionsOr(const SWriteOptions* options) const;
  const SReadOptions& ReadOptionsOr(const SReadOptions* options) const;
  // Write and Read for a caller that holds ioMutex_: an exchange locks once.
  bool WriteHeld(const char* bytes, std::size_t length, const SWriteOptions* options);
  bool ReadHeld(char* buffer, std::size_t& length, const SReadOptions* options);
  // What the text layer does with the bytes a RawRead left in a buffer of
  // capacity characters; ok is the transfer's result.
  bool FinishRead(char* buffer, std::size_t& length, std::size_t capacity, bool ok,
                  const SReadOptions& options);
  int32_t ReadIntHeld(int32_t def, const SReadOptions* options);
  std::string ReadStringHeld(const SReadOptions* options);

  std::unique_ptr<SWriteOptions> writeOptions_;
  std::unique_ptr<SReadOptions> readOptions_;
  ReadCompleteFn readComplete_;
  // One exchange at a time on this session. Plain: no operation that holds
  // it calls another that takes it, and a bus session never calls back.
  std::mutex ioMutex_;
  void ForgetFailureLines(STransfer transfer);
  static constexpr std::size_t kMostFailureLines = 8;
  std::mutex failureLinesMutex_;  // guards failureLines_
  std::vector<std::pair<STransfer, std::string>> failureLines_;
  std::atomic<bool> anyFailureLines_{false};  // failureLines_ is not empty
};
