#pragma once
// The one way a driver talks to a text instrument: commands and queries over
// the device's text session, numbers in and out without the process locale,
// and one failure policy. A failed write or read, a query without a reply or
// with an unreadable one is reported through the device (logged at error
// level with the command and the reason, kept for the run loop), and the
// session's input is flushed before the next command so that the next reply
// belongs to its own command.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class SDevice;
class STextBasedInterfaceSession;

class STextLink {
public:
  static constexpr std::size_t kReplyBufferSize = 4096;

  explicit STextLink(SDevice& device, STextBasedInterfaceSession* session = nullptr)
      : device_(device), session_(session) {}

  void SetSession(STextBasedInterfaceSession* session);
  STextBasedInterfaceSession* Session() const { return session_; }
  // Opens the session again (a device in communication error coming back);
  // the next command starts on an empty input. True when it is open.
  bool Reopen();
  SDevice& Device() const { return device_; }

  // True when the whole command was written.
  bool Send(std::string_view command);
  // The reply, trimmed by the session's read options; none on failure or
  // when the instrument sent nothing.
  std::optional<std::string> Query(std::string_view command);
  // The reply's bytes as the instrument sent them (no case or trimming
  // transforms), at most bufferSize - 1; binary blocks come this way.
  std::optional<std::string> QueryRaw(std::string_view command, std::size_t bufferSize);
  // What the instrument sends unasked after command (readings that follow an
  // arm). A read that fails or brings nothing is reported under command with
  // silence as the reason. No flush comes before it: the input is the reply.
  std::optional<std::string> Read(std::string_view command,
                                  std::string_view silence = "no reply in time");
  // The reply read as one number (leading and trailing blanks and a "+"
  // allowed, nothing else).
  std::optional<double> QueryNumber(std::string_view command);
  // The reply read by the instrument's own reader (units, separators); an
  // unreadable one fails like any other.
  using SNumberReader = std::function<std::optional<double>(std::string_view)>;
  std::optional<double> QueryNumber(std::string_view command, const SNumberReader& read);
  // The reply read as count numbers separated by separator (count 0: any
  // number of them, at least one).
  std::optional<std::vector<double>> QueryNumbers(std::string_view command, std::size_t count,
                                                  char separator = ',');

  // A failure the driver found in a reply the link could read (a value out
  // of the instrument's range, an error status), under the same policy.
  void Fail(std::string_view command, std::string_view reason);
  // How many failures the link has reported: a caller that sends several
  // commands for one setting compares it before and after.
  std::size_t FailureCount() const { return failures_; }

  // Number parsing and formatting without the process locale.
  static std::optional<double> ParseNumber(std::string_view text);
  static std::optional<std::vector<double>> ParseNumbers(std::string_view text, std::size_t count,
                                                         char separator = ',');
  // The shortest text that reads back as value.
  static std::string FormatNumber(double value);

private:
  bool Ready(std::string_view command);
  std::optional<std::string> Exchange(std::string_view command, std::size_t bufferSize, bool raw);

  SDevice& device_;
  STextBasedInterfaceSession* session_;
  bool flushDue_ = true;  // a new session starts with a flush, like one after a bad reply
  std::size_t failures_ = 0;
};
