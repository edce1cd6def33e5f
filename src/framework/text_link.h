#pragma once
// The one way a driver talks to a text instrument: commands and queries over
// the device's text session, numbers in and out without the process locale,
// and one failure policy. A failed write or read, a query without a reply or
// with an unreadable one is reported through the device (logged at error
// level with the command and the reason, kept for the run loop), and the
// session's input is flushed before the next command so that the next reply
// belongs to its own command.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class SDevice;
class STextBasedInterfaceSession;

class STextLink {
public:
  static constexpr std::size_t kReplyBufferSize = 4096;
  static constexpr std::string_view kNoReplyInTime = "no reply in time";
  // A reply quoted in a message is cut here: a babbling instrument must not
  // flood the log.
  static constexpr std::size_t kQuotedLength = 40;

  explicit STextLink(SDevice& device, STextBasedInterfaceSession* session = nullptr);
  ~STextLink();
  STextLink(const STextLink&) = delete;
  STextLink& operator=(const STextLink&) = delete;

  void SetSession(STextBasedInterfaceSession* session);
  STextBasedInterfaceSession* Session() const { return session_.load(); }
  // The session, forgotten: the caller hands it back to the registry.
  STextBasedInterfaceSession* Release();
  bool IsOpen() const;
  // Opens the session again after its instrument was lost; true when it is
  // open. The next command starts with a flush.
  bool Reopen();
  // Closes the session of an instrument taken as gone: until a reopen,
  // every command fails at once instead of waiting out a time-out.
  void Disconnect();
  SDevice& Device() const { return device_; }

  // True when the whole command was written.
  bool Send(std::string_view command);
  // A command written at once (a trigger): a plain synchronous write without
  // the pause a bus may be configured to make after each write; the
  // session's text transforms (line ends, case) stay.
  bool SendNow(std::string_view command);
  // The command followed by data as one IEEE 488.2 definite-length block
  // ("#<n><length><bytes>"), written raw: zero bytes and line ends in data
  // reach the instrument as they are. True when all of it was written.
  bool SendBlock(std::string_view command, const void* data, std::size_t length);
  // Bytes as they stand (no case change, no line end, zeros included), for
  // instruments that take binary frames; what names them in messages.
  bool SendRaw(std::string_view what, std::string_view bytes);
  // A reply read without a command before it (for instruments that need
  // time between a command and its reply), trimmed by the session's read
  // options; none on failure or when nothing came. what names it in messages.
  // What the instrument sends unasked after a command (readings that follow
  // an arm) fails with silence as the reason when nothing comes.
  std::optional<std::string> Read(std::string_view what, std::string_view silence = kNoReplyInTime);
  // The same with the bytes as sent, at most bufferSize - 1.
  std::optional<std::string> ReadRaw(std::string_view what, std::size_t bufferSize);
  // The reply, trimmed by the session's read options; none on failure or
  // when the instrument sent nothing.
  std::optional<std::string> Query(std::string_view command);
  // The reply's bytes as the instrument sent them (no case or trimming
  // transforms), at most bufferSize - 1; binary blocks come this way.
  std::optional<std::string> QueryRaw(std::string_view command, std::size_t bufferSize);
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
  // The same for exactly values.size() numbers, read into values (left as
  // they were on failure); true when they were read.
  bool QueryNumbers(std::string_view command, std::span<double> values, char separator = ',');

  // After an exchange whose reply did not come the instrument may still be
  // making it (one outside IEEE 488.2 keeps it across the clear): before
  // the next command, query is sent and replies are read until one that is
  // reply comes (trimmed), so that no reply of before the failure is taken
  // for a later command's. An instrument that never sends it fails that
  // command; until one is back in step, later resyncs read once. Empty:
  // the flush alone.
  void SetResync(std::string query, std::string reply);
  // The model names an identity reply carries (any one, without regard to
  // case); none: any reply that is not a number or a list of numbers is one.
  void SetIdentityModels(std::vector<std::string> models);
  // Whether reply reads as an identity of the instrument's model.
  bool IsIdentity(std::string_view reply) const;
  // Whether reply is an identity of any instrument as IEEE 488.2 writes one:
  // four fields (maker, model, serial number, firmware) between commas, the
  // first two not blank, printable ASCII, not a list of numbers.
  static bool IsWellFormedIdentity(std::string_view reply);
  // Whether reply, answered to the identity query, names an instrument: a
  // well-formed identity, or a line of printable text with a letter that is
  // no list of numbers (an instrument outside IEEE 488.2 names itself so).
  static bool NamesAnInstrument(std::string_view reply);
  // The identity query: its reply, trimmed, when it reads as the model's
  // identity; then it is what later resyncs wait for. A reply that does not
  // read as one fails like a missing one (replies are put in step before the
  // next command); another identity of the same model than the one known
  // (new firmware, another unit) is taken with a line naming the change,
  // one of another model (any well-formed identity) is refused with a line
  // at error level naming it, the replies being in step.
  std::optional<std::string> QueryIdentity(std::string_view query);
  // Whether the last identity query failed (no answer, an unreadable reply,
  // another model) and none since read as the model's: until one does, the
  // instrument is sent nothing but that query, whoever asks (a run's start
  // or end, an unload, a close). A new session starts without it.
  bool IdentityRefused() const { return identityRefused_.load(); }
  // Reads of a resync before it gives up: a reply up to this many time-outs late is read off.
  static constexpr int kResyncReads = 12;

  // Whether the last failure reported was logged (not one told already in
  // the same outage).
  bool FailureLogged() const { return failureLogged_.load(std::memory_order_relaxed); }
  // Failures reported so far: what went wrong between two looks.
  uint64_t Failures() const { return failures_.load(); }

  // A failure the driver found in a reply the link could read (a value out
  // of the instrument's range, an error status), under the same policy.
  void Fail(std::string_view command, std::string_view reason);
  // A reply that does not read as what was asked: failed the same way, and
  // the replies are put back in step before the next command (it may be
  // the reply of an earlier query).
  void FailUnreadable(std::string_view command, std::string_view reason);

  // A setup sequence: every command in turn, on past a failed one (each
  // failure reported as Send reports it); true when none failed.
  template <typename Commands>
  bool SendAll(const Commands& commands) {
    bool taken = true;
    for (const auto& command : commands) taken = Send(command) && taken;
    return taken;
  }

  // Number parsing and formatting without the process locale.
  static std::optional<double> ParseNumber(std::string_view text);
  static std::optional<std::vector<double>> ParseNumbers(std::string_view text, std::size_t count,
                                                         char separator = ',');
  // A reply as a message quotes it: the blanks around it dropped, line ends
  // and tabs as "\n", "\r", "\t", other control bytes, bytes past ASCII and
  // "\" as "\xNN", cut after 40 bytes ("...").
  static std::string Quoted(std::string_view reply);
  // The same without the quotes; cut after most bytes.
  static std::string Escaped(std::string_view reply, std::size_t most = kQuotedLength);
  static bool ParseNumbers(std::string_view text, std::span<double> values, char separator = ',');
  // The shortest text that reads back as value.
  static std::string FormatNumber(double value);
  // A command from its table pattern: each "{}" in turn takes the next value
  // ("TR 1,{};BC {}" with "50", "2" is "TR 1,50;BC 2"); a "{}" without a
  // value is left empty, values without a "{}" are dropped.
  static std::string Fill(std::string_view pattern, std::initializer_list<std::string_view> values);

  // The reply of an instrument that names what it answers: prefix, then the
  // number at once ("R+5.0" after "R"; "R 5" is another reply), read like
  // ParseNumber. The query fails like any other on a reply of another shape.
  static std::optional<double> ParseNumberAfter(std::string_view reply, std::string_view prefix);
  std::optional<double> QueryNumberAfter(std::string_view command, std::string_view prefix);

private:
  // The session, open and flushed when a flush is due; none (reported) when
  // there is no open session.
  STextBasedInterfaceSession* Ready(std::string_view command);
  // A command with a number not known in it (a property refused at the
  // load and never read): not sent, the device logs it once, and it fails
  // like a refused write. True when refused.
  bool RefuseNotKnown(std::string_view command);
  // written, with a failed write on session reported.
  bool Written(STextBasedInterfaceSession& session, std::string_view command, bool written);
  // The replies back in step after a failure (see SetResync); false, the
  // command failed, when they are not.
  bool Resync(STextBasedInterfaceSession& session, std::string_view command);
  // Another identity than the one known came: true when it is taken (same
  // model, said with a line), false when refused (said once a refusal, not
  // failed: the caller fails what it was doing).
  bool TakeNewIdentity(std::string_view query, const std::string& known, std::string_view reply);
  // The model name identity carries (models_ empty: its maker and model
  // fields); empty when none.
  std::string ModelOf(std::string_view identity) const;
  // An identity of another model than the one known (none: the models
  // named): said once a load, kept by the device, and the query failed.
  void RefuseOtherModel(std::string_view query, const std::string& known, std::string_view reply);
  // The models an identity must name, for a message.
  std::string ModelsNamed() const;
  // A command to an instrument whose identity was refused, other than the
  // identity query: not sent, failed without a line (the refusal said it).
  bool RefuseUnidentified(std::string_view command);
  // What the logged failure was: a refused write ends with the next write
  // that goes, a reply that failed only with the next reply.
  enum : int { kNotFailing = 0, kFailedWrite = 1, kFailedReply = 2 };
  // log false: a line of its own said it already.
  void Report(std::string_view command, std::string_view reason, int kind, bool log = true);
  // A write (kind kFailedWrite) went through, or a reply (kFailedReply) was
  // read: the next failure is logged whatever its reason, if this ends what
  // failed.
  void Answered(int kind);
  bool WriteWith(std::string_view what, std::string_view bytes, bool raw);
  // Sends command first when send is set, else only reads (command names the
  // read). The reply is valid until this thread's next exchange.
  std::optional<std::string_view> Exchange(std::string_view command, bool send,
                                           std::size_t bufferSize, bool raw,
                                           std::string_view silence = kNoReplyInTime);

  SDevice& device_;
  // Set on the configuration thread, used on the device and control threads.
  std::atomic<STextBasedInterfaceSession*> session_;
  // A new session starts with a flush, like one after a bad reply.
  std::atomic<bool> flushDue_{true};
  // A reply failed since the replies were last known to be in step.
  std::atomic<bool> resyncDue_{false};
  // The last resync found no reply in step.
  std::atomic<bool> resyncGaveUp_{false};
  std::mutex resyncMutex_;  // guards the four strings below
  std::string resyncQuery_;
  std::string resyncReply_;
  std::string refusedIdentity_;     // the last identity refused, said once
  std::string identityQuery_;       // the query of the last identity asked
  std::atomic<bool> identityRefused_{false};
  std::atomic<bool> otherModel_{false};  // the refusal was of another model
  mutable std::mutex modelsMutex_;  // guards models_
  std::vector<std::string> models_;
  std::atomic<uint64_t> failures_{0};
  // A failure whose reason was logged since what failed last went through
  // fails its command without another line: an instrument that stays away
  // is logged once, not at every point (its command and its reply may each
  // fail for a reason of their own).
  std::atomic<int> failing_{kNotFailing};
  std::atomic<bool> failureLogged_{false};
  static constexpr std::size_t kMostReasons = 8;
  std::mutex reasonMutex_;  // guards loggedReasons_ and notSentTold_
  std::vector<std::string> loggedReasons_;
  std::vector<std::string> notSentTold_;  // commands not sent, told once a session
};
