#include "framework/device_thread.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <stop_token>
#include <vector>

#include "core/counter_event.h"
#include "core/mail_box.h"
#include "core/spin_wait.h"
#include "framework/device.h"

namespace {

constexpr const char* kDeviceThreadSource = "SDeviceThread";

void CountDown(SCounterEvent* counter, bool counted) {
  if (counted && counter) counter->Decrement();
}

}  // namespace

SDeviceThread::SDeviceThread(std::string name, bool start)
    : name_(std::move(name)), stopped_(!start), accepting_(start) {
  if (start) thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

SDeviceThread::~SDeviceThread() {
  Stop();
  std::deque<Entry> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(queue_);
  }
  // Waiters on the counters must not hang for commands that will never run.
  for (const Entry& entry : left) CountDown(entry.Command.Counter, entry.Counted);
}

void SDeviceThread::Push(const SInputCommand& command) {
  if (!command.Device || command.Device->GetState() < SDeviceImage::kStateIdle) return;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!accepting_.load()) return;
    queue_.push_back(Entry{command, false});
    if (command.Counter && command.Counting && command.Done) {
      command.Counter->Increment();
      queue_.back().Counted = true;
    }
    ++pushes_;
    arrived_.store(pushes_, std::memory_order_release);
    rest_.End();
    wake = waiting_ > 0;
  }
  handOver_.NoteGiver();
  if (wake) wake_.notify_all();
}

SDeviceThread::Outcome SDeviceThread::RunOne() {
  Entry entry;
  bool discard = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return Outcome::kEmpty;
    entry = queue_.front();
    queue_.pop_front();
    entry.Command.Done = 1;
    current_ = entry.Command;
    busy_ = true;
    discard = !accepting_.load();
  }
  SInputCommand& command = entry.Command;
  try {
    command.Device->DoCommand(command, discard);
  } catch (const std::exception& e) {
    command.Done = 1;
    SMailBox::Printf(ServerLog, command.Device->GetName(), mlError,
                     "DoCommand (%s) internal error. %s",
                     GetCommandName(command.Device, command.Code).c_str(), e.what());
    command.Device->NoteCommandFailure(e.what());
  } catch (...) {
    command.Done = 1;
    SMailBox::Printf(ServerLog, command.Device->GetName(), mlError,
                     "DoCommand (%s) internal error.",
                     GetCommandName(command.Device, command.Code).c_str());
    command.Device->NoteCommandFailure("internal error");
  }

  bool requeued = false;
  const char* failure = nullptr;
  if (!discard && !command.Done) {
    std::lock_guard lock(mutex_);
    try {
      queue_.push_back(entry);
      requeued = true;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  // A command that cannot be run again is over: counted down like any
  // other, before a drain waiter can see the thread idle.
  if (!requeued) CountDown(command.Counter, entry.Counted);
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  drained_.notify_all();
  if (failure) Fail(failure);
  return requeued ? Outcome::kRequeued : Outcome::kFinished;
}

bool SDeviceThread::ProcessNext() {
  RunOne();
  std::lock_guard lock(mutex_);
  return queue_.empty();
}

void SDeviceThread::WorkOff(const std::stop_token& stop) {
  std::size_t retries = 0;  // commands in a row that asked to be run again
  auto pause = kFirstRetryPause;
  while (!stop.stop_requested()) {
    const Outcome outcome = RunOne();
    if (outcome == Outcome::kEmpty) return;
    if (outcome == Outcome::kFinished) {
      retries = 0;
      pause = kFirstRetryPause;
      continue;
    }
    std::unique_lock lock(mutex_);
    if (++retries < queue_.size()) continue;
    // A whole round only asked again (a device that does not answer yet):
    // sleep instead of spinning, until a new command or the stop arrives.
    const uint64_t seen = pushes_;
    ++waiting_;
    wake_.wait_for(lock, pause, [&] { return pushes_ != seen || stop.stop_requested(); });
    --waiting_;
    pause = std::min(pause * 2, kLastRetryPause);
    retries = 0;
  }
}

void SDeviceThread::ProcessAll() {
  // A running thread works its queue off itself; two would run commands side by side.
  if (IsStopped()) WorkOff(std::stop_token{});
}

void SDeviceThread::Execute(std::stop_token stop) {
  // Counted while it lives: how many threads may poll at once depends on it.
  const spin_wait::SPartner partner;
  // Taking the lock keeps the call from falling between a wait's check and its sleep.
  const std::stop_callback wakeOnStop(stop, [this] {
    { const std::lock_guard lock(mutex_); }
    wake_.notify_all();
  });
  priority_.Attach();
  while (!stop.stop_requested()) {
    try {
      const uint64_t before = arrived_.load(std::memory_order_acquire);
      WorkOff(stop);
      // The run loop's next command usually follows within microseconds.
      if (SpinUntil([&] {
            return arrived_.load(std::memory_order_acquire) != before || stop.stop_requested();
          }))
        continue;
      handOver_.JoinGiver();
      std::unique_lock lock(mutex_);
      const spin_wait::SPartnerRest::Scope resting(rest_);
      ++waiting_;
      wake_.wait_for(lock, kIdleWait, [&] { return !queue_.empty() || stop.stop_requested(); });
      --waiting_;
    } catch (const std::exception& e) {
      Fail(e.what());
    } catch (...) {
      Fail(nullptr);
    }
  }
  priority_.Detach();
}

void SDeviceThread::Fail(const char* what) {
  accepting_.store(false);
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  drained_.notify_all();
  if (what)
    SMailBox::Printf(ServerLog, kDeviceThreadSource, mlError, "Device thread internal error. %s",
                     what);
  else
    SMailBox::Printf(ServerLog, kDeviceThreadSource, mlError, "Device thread internal error.");
}

void SDeviceThread::MoveQueue(SDeviceThread& other) {
  if (&other == this) return;
  {
    std::scoped_lock lock(mutex_, other.mutex_);
    for (Entry& entry : other.queue_) queue_.push_back(entry);
    other.queue_.clear();
    ++pushes_;
    arrived_.store(pushes_, std::memory_order_release);
    rest_.End();
  }
  wake_.notify_all();
  other.drained_.notify_all();
}

std::size_t SDeviceThread::GetQueueSize() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::string SDeviceThread::EntryText(const SInputCommand& command) {
  std::string text = command.Device ? command.Device->GetName() : std::string();
  text += '(';
  if (command.Code == GetDataCommand) {
    text += "Get data";
  } else if (command.Code == ArmDevCommand) {
    text += "Arm";
  } else if (command.Code == EmptyCommand) {
    text += "Empty";
  } else {
    switch (command.Action) {
      case kActionNone: text += "NULL"; break;
      case kActionGet: text += "Get"; break;
      case kActionSet: text += "Set"; break;
      case kActionSetA: text += "Set A"; break;
      default: break;
    }
  }
  text += command.Done ? ",yes)" : ",no)";
  return text;
}

std::string SDeviceThread::GetStateText() const {
  std::lock_guard lock(mutex_);
  // Device threads are never suspended.
  std::string text = name_ + ",active";
  if (busy_ && current_.Device) text += " Command:" + EntryText(current_);
  int position = 1;
  for (const Entry& entry : queue_)
    text += ", " + std::to_string(position++) + ":" + EntryText(entry.Command);
  return text;
}

std::string SDeviceThread::GetCommandName(const SDevice* /*device*/, int32_t code) {
  switch (code) {
    case EmptyCommand: return "EmptyCommand";
    case ArmDevCommand: return "ArmDevCommand";
    case GetDataCommand: return "GetDataCommand";
    case TriggerCommand: return "TriggerCommand";
    case SendProgram2Device: return "SendProgram2Device";
    case ProgramDeviceAtOnce: return "ProgramDeviceAtOnce";
    default: break;
  }
  if (code < kUserCommandsBelow) return "UserCommands";
  return std::to_string(code);
}

void SDeviceThread::SetAcceptCommands(bool accept) {
  // Under the queue lock that Push checks the flag in: the switch is the
  // hand-over, with no push half-way through it.
  std::lock_guard lock(mutex_);
  accepting_.store(accept);
}

bool SDeviceThread::WaitDrained(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return drained_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
}

void SDeviceThread::Stop() {
  accepting_.store(false);
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  thread_.request_stop();  // wakes the waits that watch the stop token
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool SDeviceThread::IsStopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::string SDeviceThread::GetName() const {
  std::lock_guard lock(mutex_);
  return name_;
}

void SDeviceThread::SetName(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

void SDeviceThread::RemoveDevice(const SDevice* device) {
  std::vector<Entry> gone;
  {
    std::unique_lock lock(mutex_);
    // A running command of the device may still queue itself again, so the
    // queue is searched only after it has ended.
    drained_.wait(lock, [&] { return !(busy_ && current_.Device == device); });
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->Command.Device == device) {
        gone.push_back(*it);
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  drained_.notify_all();
  for (const Entry& entry : gone) CountDown(entry.Command.Counter, entry.Counted);
}
