#pragma once
// What an instrument emulator does once it is told to fail: the emulators
// (a TCP/IP device server, a text instrument on a pseudo-terminal) answer
// the first counted commands, then fail as the mode says until they are
// told to come back.
#include <atomic>
#include <string>

enum class FailureMode { kAnswer, kSilent, kGarbage, kGone };

inline std::string FailureModeName(FailureMode mode) {
  switch (mode) {
    case FailureMode::kAnswer: return "answer";
    case FailureMode::kSilent: return "silent";
    case FailureMode::kGarbage: return "garbage";
    case FailureMode::kGone: return "gone";
  }
  return "?";
}

// The bytes an emulator sends back for one command (none: no answer), and
// whether it hangs up after them.
struct EmulatorAnswer {
  std::string bytes;
  bool hangUp = false;
};

class FailureSwitch {
public:
  // latched: once failing, every command fails, counted or not (a scope
  // that went silent answers nothing); else only counted ones do.
  FailureSwitch(FailureMode mode, int good, bool latched = false)
      : mode_(mode), good_(good), latched_(latched) {}

  // The mode for this command: kAnswer for the first `good` counted
  // commands, for commands that are not counted (unless latched) and after
  // ComeBack().
  FailureMode Next(bool counted) {
    if (back_.load()) return FailureMode::kAnswer;
    if (counted && count_.fetch_add(1) >= good_) failing_.store(true);
    return failing_.load() && (counted || latched_) ? mode_ : FailureMode::kAnswer;
  }
  void ComeBack() { back_.store(true); }
  FailureMode Mode() const { return mode_; }

private:
  const FailureMode mode_;
  const int good_;
  const bool latched_;
  std::atomic<int> count_{0};
  std::atomic<bool> failing_{false};
  std::atomic<bool> back_{false};
};
