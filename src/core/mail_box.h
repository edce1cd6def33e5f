#pragma once
// The program-wide message log: SMailBox filters messages by level and
// source, stamps them and hands them to OnMessage, which the server and the
// client link override. It also carries the alert word that threads use to
// signal each other.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

class SSerialBlock;

// Levels (low 3 bits of the level byte).
enum : uint8_t {
  mlDetail = 0,   // "C "
  mlWarning = 1,  // "W "
  mlError = 2,    // "E "
  mlNotice = 4,   // "N "
};

// Alert word bits.
enum : uint32_t {
  alertStopOnError = 0x0001,
  alertExpEdit1 = 0x0100,
  alertExpEdit2 = 0x0200,
  alertDevicePropChanged = 0x0400,
  alertScanData = 0x0800,
  alertAcqData = 0x1000,
};

struct SMessage {
  int32_t Time = 0;  // seconds since 1970-01-01 UTC
  std::string Text;
  std::string Source;
  uint8_t Level = 0;  // level in the low 3 bits, kept as given
  // Meant for fewer readers than every client (a peer's refusal, which the
  // operator sees). Never sent; a fold of its repeats keeps it.
  bool Restricted = false;

  // Items 0 time, 1 text, 2 source, 3 level.
  void Serialize(SSerialBlock& target) const;
  // Items 0..3 in any order; stops at the first short number item and
  // answers kChangeFailed then, else 0.
  uint32_t Deserialize(const SSerialBlock& source);
};

class SMailBox {
public:
  static constexpr std::size_t kFormatBufferSize = 2048;  // texts are cut at 2047
  static constexpr int kRingSize = 100;
  // With folding on, a message that repeats the one before (same source,
  // level and text) is not posted; the next different message is preceded
  // by it once more with " (repeated N times)", and so is every
  // kFoldFlush-th repeat.
  static constexpr int32_t kFoldFlush = 1000;

  // Post mask bits.
  static constexpr uint8_t kPostAll = 0x08;
  static constexpr uint8_t kAlertOnError = 0x40;
  // Line format bits.
  static constexpr uint8_t kLineTime = 0x01;
  static constexpr uint8_t kLineDate = 0x02;
  static constexpr uint8_t kLineSource = 0x04;

  SMailBox();
  virtual ~SMailBox();
  SMailBox(const SMailBox&) = delete;
  SMailBox& operator=(const SMailBox&) = delete;

  // The logging call of the whole system. box may be null (nothing logged).
  // Filters first, so a message below the threshold costs almost nothing.
  static void Printf(SMailBox* box, std::string_view source, uint8_t level, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // The same without formatting: for texts that may hold "%".
  static void Print(SMailBox* box, std::string_view source, uint8_t level, std::string_view text);

  bool Accepts(std::string_view source, uint8_t level) const;
  // Builds the message and posts or stores it; does not filter.
  void AddMessage(std::string_view source, uint8_t level, std::string_view text,
                  bool restricted = false);
  // Called in the logging thread with no mailbox lock held; base does nothing.
  virtual void OnMessage(const SMessage& message);

  // Level letter, optional date, time and source, then the text; no line end.
  std::string FormatLine(const SMessage& message) const;
  // Appends the line and a line end to the log file; lines never interleave.
  // An unopenable file loses the line silently.
  void AppendToFile(const SMessage& message);

  // Settings, applied at once.
  void SetLogFile(std::string_view name);  // empty: no file, log-to-file off
  void SetPostAll(int flag);               // exactly 1 sets post-all
  void SetThreshold(uint8_t level) { threshold_.store(level & 7, std::memory_order_relaxed); }
  void SetLineFormat(uint8_t flags) { lineFormat_.store(flags, std::memory_order_relaxed); }
  void SetAlertOnError(int flag);
  void SetFilter(std::vector<std::string> sources);
  void SetWindowQueueSize(int32_t n) { windowQueueSize_.store(n, std::memory_order_relaxed); }
  void SetFoldRepeats(bool on) { fold_.store(on); }
  // Posts the repeats counted so far (" (repeated N times)"), if any; later
  // repeats of the same line are counted again.
  void FlushRepeats();

  bool LogToFile() const { return logToFile_.load(std::memory_order_relaxed); }
  std::string LogFileName() const;
  uint8_t Threshold() const { return threshold_.load(std::memory_order_relaxed); }
  uint8_t LineFormat() const { return lineFormat_.load(std::memory_order_relaxed); }
  uint8_t PostMask() const { return postMask_.load(std::memory_order_relaxed); }
  std::vector<std::string> Filter() const;
  int32_t WindowQueueSize() const { return windowQueueSize_.load(std::memory_order_relaxed); }

  // Alert word: atomic or, any-of test, and-not.
  void SetAlertBits(uint32_t bits) { alert_.fetch_or(bits); }
  bool TestAlertBits(uint32_t bits) const { return (alert_.load() & bits) != 0; }
  void ClearAlertBits(uint32_t bits) { alert_.fetch_and(~bits); }
  // Clears them; whether any was set (one taker of many sees it).
  bool TakeAlertBits(uint32_t bits) { return (alert_.fetch_and(~bits) & bits) != 0; }
  uint32_t AlertWord() const { return alert_.load(); }

  // Window-log flag, set and read by the main window.
  void SetWindowLog(bool on) { windowLog_.store(on); }
  bool WindowLog() const { return windowLog_.load(); }
  void ClearAlert() { windowLog_.store(false); }

  // Fast buffering keeps messages in a ring instead of posting them; the
  // system never switches it on, the switch is for diagnostics.
  void SetFastBuffering(bool on);
  bool FastBuffering() const { return fastBuffering_.load(); }
  // Posts the ring's messages, oldest first; only while fast buffering.
  void ReleaseFastBuffer();

private:
  std::atomic<uint8_t> threshold_{2};
  std::atomic<uint8_t> lineFormat_{5};
  std::atomic<uint8_t> postMask_{0x48};
  std::atomic<bool> logToFile_{false};
  std::atomic<bool> hasFilter_{false};
  std::atomic<bool> windowLog_{false};
  std::atomic<bool> fastBuffering_{false};
  std::atomic<bool> fold_{false};
  std::atomic<int32_t> windowQueueSize_{100};
  std::atomic<uint32_t> alert_{0};

  mutable std::shared_mutex settingsMutex_;  // filter and file name
  std::vector<std::string> filter_;
  std::string logFileName_;

  // Returns the folded line to post before message, if any; false when
  // message itself repeats the last one and is only counted.
  bool Fold(const SMessage& message, SMessage& folded);

  std::mutex foldMutex_;  // hasLast_, last_ and repeats_
  bool hasLast_ = false;
  SMessage last_;
  int32_t repeats_ = 0;

  std::mutex fileMutex_;  // serialises appends
  std::mutex ringMutex_;
  std::array<SMessage, kRingSize> ring_;
  int32_t writeIndex_ = 0;
};

// While one lives, errors the thread logs do not raise alertStopOnError: a
// slip in what a user edits (a value that does not read, a program that does
// not compile) is no error of a run, and stopping the runner for it would
// turn the next Run into a Reset.
class SEditErrorScope {
public:
  SEditErrorScope();
  ~SEditErrorScope();
  SEditErrorScope(const SEditErrorScope&) = delete;
  SEditErrorScope& operator=(const SEditErrorScope&) = delete;
  static bool Active();
};

// The server's mailbox, what drivers, runner, compiler and dispatcher log to;
// null until a server exists. Read it as a pointer (SMailBox::Printf(ServerLog,
// ...)); it changes only through an SServerLogScope.
class SServerLog {
public:
  operator SMailBox*() const { return box_.load(std::memory_order_acquire); }
  SMailBox* operator->() const { return box_.load(std::memory_order_acquire); }

private:
  friend class SServerLogScope;
  std::atomic<SMailBox*> box_{nullptr};
};
extern SServerLog ServerLog;

// Makes box the server's mailbox for the scope's lifetime, then restores the
// one before: the server holds one for its whole life, a test one per test.
// Scopes end in the reverse order of their start.
class SServerLogScope {
public:
  explicit SServerLogScope(SMailBox* box)
      : previous_(ServerLog.box_.exchange(box, std::memory_order_acq_rel)) {}
  ~SServerLogScope() { ServerLog.box_.store(previous_, std::memory_order_release); }
  SServerLogScope(const SServerLogScope&) = delete;
  SServerLogScope& operator=(const SServerLogScope&) = delete;

private:
  SMailBox* previous_;
};
