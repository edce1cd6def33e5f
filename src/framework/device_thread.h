#pragma once
// Device commands and the threads that execute them. A command names a
// device, a property or command code, an action and a value; a device thread
// runs its queue one command after the other through SDevice::DoCommand, so
// that the runner and the server never wait on a slow instrument. A command
// may carry a counter event: counted up when queued, down once it is over
// (executed, discarded, failed or dropped with its device or thread).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "core/spin_wait.h"
#include "core/thread_priority.h"

class SDevice;
class SCounterEvent;

// Actions.
inline constexpr int32_t kActionNone = 0;
inline constexpr int32_t kActionGet = 1000;
inline constexpr int32_t kActionSet = 1001;
inline constexpr int32_t kActionSetA = 1002;

// Command codes; 0 and above are property indexes.
inline constexpr int32_t EmptyCommand = -1;
inline constexpr int32_t ArmDevCommand = -1000;
inline constexpr int32_t GetDataCommand = -1001;
inline constexpr int32_t TriggerCommand = -1100;
inline constexpr int32_t SendProgram2Device = -1101;
inline constexpr int32_t ProgramDeviceAtOnce = -1102;
// Codes below this one are the drivers' own commands.
inline constexpr int32_t kUserCommandsBelow = -2000;

// A plain record, copied by value.
struct SInputCommand {
  SInputCommand() = default;
  SInputCommand(SDevice* device, int32_t code, uint8_t request, int32_t action, double value,
                SCounterEvent* counter, uint8_t counting)
      : Action(action),
        Device(device),
        Code(code),
        Value(value),
        Counter(counter),
        Counting(counting),
        Request(request) {}

  int32_t Action = kActionNone;
  SDevice* Device = nullptr;
  int32_t Code = EmptyCommand;
  double Value = 0.0;
  SCounterEvent* Counter = nullptr;  // must outlive every thread the command is queued on
  uint8_t Counting = 1;
  // 1 for sets a user, the configuration file or the unload values asked for.
  uint8_t Request = 1;
  // DoCommand clears it to have the command run again later.
  uint8_t Done = 1;
};

class SDeviceThread {
public:
  // Longest sleep of an idle thread.
  static constexpr std::chrono::milliseconds kIdleWait{1000};
  // Pauses after a round in which every queued command asked to be run
  // again: they grow from the first to the last while no command completes.
  static constexpr std::chrono::milliseconds kFirstRetryPause{1};
  static constexpr std::chrono::milliseconds kLastRetryPause{20};

  // The thread runs at once and sleeps until a command arrives. Not started,
  // it is as after Stop: its queue is worked off by ProcessAll in the caller
  // once it accepts commands.
  explicit SDeviceThread(std::string name = {}, bool start = true);
  // Stops the thread; commands still queued are counted down, not executed.
  ~SDeviceThread();
  SDeviceThread(const SDeviceThread&) = delete;
  SDeviceThread& operator=(const SDeviceThread&) = delete;

  // Dropped while not accepting, without a device, or for a device below idle.
  void Push(const SInputCommand& command);
  // Executes at most one queued command; true when the queue is empty afterwards.
  bool ProcessNext();
  // Works the queue off in the calling thread; only for a stopped thread.
  void ProcessAll();
  // Moves the other thread's queue to the end of this one; counts stay.
  void MoveQueue(SDeviceThread& other);
  std::size_t GetQueueSize() const;
  // Name, "," and "active", then the running and the queued commands.
  std::string GetStateText() const;
  static std::string GetCommandName(const SDevice* device, int32_t code);

  // While not accepting, new commands are dropped and queued ones run in
  // discard mode, never again and always counted down.
  void SetAcceptCommands(bool accept);
  bool IsAccepting() const { return accepting_.load(); }
  // Waits until no command is queued or running; false when the time ran out.
  bool WaitDrained(std::chrono::milliseconds timeout);
  // Stops accepting, ends the thread and joins it. The queue stays.
  void Stop();
  bool IsStopped() const;

  std::string GetName() const;
  void SetName(std::string name);
  // 0 idle .. 3 normal .. 6 time critical (core/thread_priority.h).
  void SetPriority(int32_t priority) { priority_.Set(priority); }
  int32_t GetPriority() const { return priority_.Get(); }
  // The system's id of the running thread; 0 before it runs and after it ended.
  int64_t GetSystemId() const { return priority_.SystemId(); }

  // For a device that is destroyed: its queued commands are counted down
  // and dropped, and a command of it that runs is waited for.
  void RemoveDevice(const SDevice* device);

private:
  struct Entry {
    SInputCommand Command;
    bool Counted = false;  // counted up on its counter event at Push
  };
  enum class Outcome { kEmpty, kFinished, kRequeued };

  void Execute(std::stop_token stop);
  Outcome RunOne();
  // Runs the queue until it is empty or the stop arrives; pauses instead of
  // spinning while every queued command only asks to be run again.
  void WorkOff(const std::stop_token& stop);
  void Fail(const char* what);
  static std::string EntryText(const SInputCommand& command);

  mutable std::mutex mutex_;          // guards queue_, current_, busy_, name_, pushes_, stopped_
  // A command arrived, or the stop. A plain variable: one that also watches a
  // stop token takes a lock of its own in every call, and a woken thread
  // on the waker's core then waits for the waker to leave it.
  std::condition_variable wake_;
  std::condition_variable drained_;   // a command ended or left the queue
  std::deque<Entry> queue_;
  SInputCommand current_;
  bool busy_ = false;
  std::string name_;
  uint64_t pushes_ = 0;  // commands that arrived; a retry pause ends when it changes
  // Waits on wake_ under way: an arrival calls none when there is none.
  int waiting_ = 0;
  // pushes_ for the idle thread's short poll before it blocks.
  std::atomic<uint64_t> arrived_{0};
  // Out of the count of threads polls make room for while blocked for work.
  spin_wait::SPartnerRest rest_;
  // Where commands come from: a thread that blocks at once moves there.
  spin_wait::SHandOverCore handOver_;
  bool stopped_ = false;
  std::atomic<bool> accepting_{true};
  SThreadPriority priority_{3};
  std::jthread thread_;
};
