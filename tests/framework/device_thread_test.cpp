#include "framework/device_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/counter_event.h"
#include "core/ini_file.h"
#include "core/spin_wait.h"
#include "core/tcpip_serial_block.h"
#include "framework/device_interface.h"
#include "pinned_thread.h"
#include "test_device.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A thread that runs nothing by itself: the test works its queue off.
std::unique_ptr<SDeviceThread> StoppedThread(std::string name = "T") {
  auto thread = std::make_unique<SDeviceThread>(std::move(name));
  thread->Stop();
  thread->SetAcceptCommands(true);
  return thread;
}

SInputCommand Set(SDevice* device, int32_t index, double value, SCounterEvent* counter) {
  return SInputCommand(device, index, 0, kActionSet, value, counter, 1);
}

std::vector<int32_t> Codes(const std::vector<STestDevice::Call>& calls) {
  std::vector<int32_t> codes;
  for (const auto& call : calls) codes.push_back(call.Command.Code);
  return codes;
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

TEST(DeviceThread, CommandNames) {
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {5, "5"},
      {0, "0"},
      {EmptyCommand, "EmptyCommand"},
      {ArmDevCommand, "ArmDevCommand"},
      {GetDataCommand, "GetDataCommand"},
      {TriggerCommand, "TriggerCommand"},
      {SendProgram2Device, "SendProgram2Device"},
      {ProgramDeviceAtOnce, "ProgramDeviceAtOnce"},
      {-2, "-2"},
      {-2000, "-2000"},
      {-2001, "UserCommands"},
  };
  for (const auto& [code, name] : cases)
    EXPECT_EQ(SDeviceThread::GetCommandName(nullptr, code), name) << code;
}

TEST(DeviceThread, PushDropsCommandsForInactiveDevicesAndWhileNotAccepting) {
  SCounterEvent counter;
  STestDevice suspended("S", nullptr, SDeviceImage::kStateSuspended);
  STestDevice idle("I");
  auto thread = StoppedThread();

  thread->Push(Set(&suspended, 0, 1.0, &counter));
  thread->Push(Set(nullptr, 0, 1.0, &counter));
  EXPECT_EQ(thread->GetQueueSize(), 0u);
  EXPECT_EQ(counter.GetCount(), 0);

  thread->SetAcceptCommands(false);
  thread->Push(Set(&idle, 0, 1.0, &counter));
  EXPECT_EQ(thread->GetQueueSize(), 0u);
  EXPECT_EQ(counter.GetCount(), 0);

  thread->SetAcceptCommands(true);
  SInputCommand notCounting = Set(&idle, 0, 1.0, &counter);
  notCounting.Counting = 0;
  thread->Push(notCounting);
  thread->Push(Set(&idle, 1, 1.0, nullptr));
  EXPECT_EQ(thread->GetQueueSize(), 2u);
  EXPECT_EQ(counter.GetCount(), 0);
  thread->ProcessAll();
  EXPECT_EQ(counter.GetCount(), 0);
  EXPECT_EQ(idle.CallCount(), 2u);
}

// Made not started, a thread is as a stopped one: nothing runs its queue
// but the caller, and what is left is counted down when it goes.
TEST(DeviceThread, ANotStartedThreadRunsItsQueueOnlyInTheCaller) {
  SCounterEvent counter;
  STestDevice device;
  std::vector<std::thread::id> ranIn;
  device.OnCommand = [&](SInputCommand&, bool) { ranIn.push_back(std::this_thread::get_id()); };
  {
    SDeviceThread thread("Caller", false);
    EXPECT_TRUE(thread.IsStopped());
    EXPECT_FALSE(thread.IsAccepting());
    EXPECT_EQ(thread.GetSystemId(), 0);
    thread.Push(Set(&device, 0, 1.0, &counter));
    EXPECT_EQ(thread.GetQueueSize(), 0u) << "not accepting until told";

    thread.SetAcceptCommands(true);
    thread.Push(Set(&device, 1, 1.0, &counter));
    thread.Push(Set(&device, 2, 1.0, &counter));
    EXPECT_EQ(thread.GetQueueSize(), 2u);
    EXPECT_FALSE(thread.ProcessNext());
    EXPECT_EQ(counter.GetCount(), 1);
    thread.Stop();  // nothing to join; stops accepting
    thread.Push(Set(&device, 3, 1.0, &counter));
    EXPECT_EQ(thread.GetQueueSize(), 1u);
  }
  EXPECT_EQ(counter.GetCount(), 0) << "the command left behind is counted down";
  EXPECT_THAT(Codes(device.Calls()), ElementsAre(1));
  EXPECT_THAT(ranIn, ElementsAre(std::this_thread::get_id()));
}

TEST(DeviceThread, CommandAskingAgainRunsAfterTheOnesBehindIt) {
  SCounterEvent counter;
  STestDevice device;
  int asked = 0;
  device.OnCommand = [&](SInputCommand& c, bool) {
    if (c.Code == 1 && asked++ == 0) c.Done = 0;
  };
  auto thread = StoppedThread();
  thread->Push(Set(&device, 1, 1.0, &counter));
  thread->Push(Set(&device, 2, 1.0, &counter));
  EXPECT_EQ(counter.GetCount(), 2);

  EXPECT_FALSE(thread->ProcessNext());  // 1 asks again: queue 2, 1
  EXPECT_EQ(counter.GetCount(), 2);
  EXPECT_FALSE(thread->ProcessNext());  // 2 done
  EXPECT_EQ(counter.GetCount(), 1);
  EXPECT_TRUE(thread->ProcessNext());  // 1 done
  EXPECT_EQ(counter.GetCount(), 0);
  EXPECT_TRUE(counter.IsSet());
  EXPECT_THAT(Codes(device.Calls()), ElementsAre(1, 2, 1));
  EXPECT_TRUE(thread->ProcessNext());  // empty
}

TEST(DeviceThread, NotAcceptingDiscardsQueuedCommandsAndCountsThemDown) {
  SCounterEvent counter;
  STestDevice device;
  device.OnCommand = [](SInputCommand& c, bool) { c.Done = 0; };  // never answers
  auto thread = StoppedThread();
  thread->Push(Set(&device, 1, 1.0, &counter));
  thread->Push(Set(&device, 2, 1.0, &counter));
  thread->SetAcceptCommands(false);
  thread->ProcessAll();
  EXPECT_EQ(counter.GetCount(), 0);
  EXPECT_EQ(thread->GetQueueSize(), 0u);
  const auto calls = device.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].Discard);
  EXPECT_TRUE(calls[1].Discard);
}

TEST(DeviceThread, FailingCommandIsLoggedAndCountsAsDone) {
  CaptureLog log;
  SCounterEvent counter;
  STestDevice device("Scope");
  device.OnCommand = [](SInputCommand& c, bool) {
    c.Done = 0;  // an exception ends the command all the same
    if (c.Code == ArmDevCommand) throw 7;
    throw std::runtime_error("no reply");
  };
  auto thread = StoppedThread();
  thread->Push(SInputCommand(&device, ArmDevCommand, 0, kActionNone, 0.0, &counter, 1));
  thread->Push(Set(&device, 3, 1.0, &counter));
  thread->ProcessAll();
  EXPECT_EQ(counter.GetCount(), 0);
  EXPECT_EQ(thread->GetQueueSize(), 0u);
  EXPECT_THAT(
      log.messages,
      ElementsAre(
          std::pair<std::string, std::string>("Scope", "DoCommand (ArmDevCommand) internal error."),
          std::pair<std::string, std::string>("Scope", "DoCommand (3) internal error. no reply")));
  EXPECT_EQ(log.levels[0], mlError);
  EXPECT_TRUE(thread->IsAccepting());
}

TEST(DeviceThread, CommandPushedWithoutDoneFlagIsNeitherCountedUpNorDown) {
  CaptureLog log;
  SCounterEvent counter;
  STestDevice device;
  auto thread = StoppedThread();
  SInputCommand command = Set(&device, 1, 1.0, &counter);
  command.Done = 0;
  thread->Push(command);
  EXPECT_EQ(counter.GetCount(), 0);
  thread->ProcessAll();
  EXPECT_EQ(counter.GetCount(), 0);
  EXPECT_TRUE(log.Texts().empty());  // no "Counter below 0"
  EXPECT_EQ(device.CallCount(), 1u);
}

TEST(DeviceThread, StateTextListsRunningAndQueuedCommands) {
  STestDevice device("Dg");
  auto thread = StoppedThread("Q");
  EXPECT_EQ(thread->GetStateText(), "Q,active");
  thread->Push(Set(&device, 0, 1.0, nullptr));
  thread->Push(SInputCommand(&device, ArmDevCommand, 0, kActionNone, 0.0, nullptr, 1));
  thread->Push(SInputCommand(&device, 1, 0, kActionGet, 0.0, nullptr, 1));
  thread->Push(SInputCommand(&device, 2, 0, kActionSetA, 0.0, nullptr, 1));
  thread->Push(SInputCommand(&device, -3000, 0, 77, 0.0, nullptr, 1));
  EXPECT_EQ(thread->GetStateText(),
            "Q,active, 1:Dg(Set,yes), 2:Dg(Arm,yes), 3:Dg(Get,yes), 4:Dg(Set A,yes), 5:Dg(,yes)");

  STestGate gate;
  STestDevice slow("Slow");
  slow.OnCommand = [&](SInputCommand&, bool) { gate.Pass(); };
  SDeviceThread running("R");
  running.Push(SInputCommand(&slow, GetDataCommand, 0, kActionNone, 0.0, nullptr, 1));
  running.Push(SInputCommand(&slow, 4, 0, kActionNone, 0.0, nullptr, 1));
  ASSERT_TRUE(gate.WaitEntered());
  EXPECT_EQ(running.GetStateText(), "R,active Command:Slow(Get data,yes), 1:Slow(NULL,yes)");
  gate.Open();
  EXPECT_TRUE(running.WaitDrained(5s));
}

TEST(DeviceThread, RunningThreadExecutesAndWakesTheWaiter) {
  SCounterEvent counter;
  STestDevice device;
  SDeviceThread thread("T");
  for (int i = 0; i < 20; ++i) thread.Push(Set(&device, i, 1.0, &counter));
  EXPECT_EQ(counter.Wait(60000), SCounterEvent::kWaitSignalled);
  EXPECT_EQ(counter.GetCount(), 0);
  EXPECT_EQ(device.CallCount(), 20u);
  EXPECT_FALSE(device.Calls()[0].Discard);
  EXPECT_NE(thread.GetSystemId(), 0);
}

// Device threads on a thread restricted to a few cores (the device threads
// inherit the mask): all but the last are held in a command, and so run,
// while the last is fed in rounds. Counted: the polls the threads begin, by
// kind, from their start and from the moment all of them run. The feeder
// waits without polling, so that only the device threads' own count decides
// whether a poll may keep its core.
struct PollsCounted {
  uint64_t Kept = 0, Yielded = 0;  // since every thread ran
  uint64_t BlockedAtOnce = 0;      // waits that did not poll, likewise
  uint64_t KeptFromStart = 0;      // since the threads were made
};

PollsCounted FeedRounds(int cores, int threads, int rounds) {
  PollsCounted counted;
  InFreshThread(cores, [&] {
    spin_wait::SSpinCensus& census = spin_wait::Census();
    const uint64_t keptAtStart = census.PartnerKeptPolls.load();
    // Held at the gate, a thread runs (and so counts) until the gate opens;
    // opened on every way out, before the threads are joined.
    STestGate gate;
    std::atomic<int> held{0};
    std::vector<std::unique_ptr<STestDevice>> devices;
    std::vector<std::unique_ptr<SDeviceThread>> workers;
    struct Opener {
      STestGate& Gate;
      ~Opener() { Gate.Open(); }
    } opener{gate};
    for (int t = 0; t < threads; ++t) {
      devices.push_back(std::make_unique<STestDevice>());
      workers.push_back(std::make_unique<SDeviceThread>("T" + std::to_string(t)));
    }
    for (int t = 0; t + 1 < threads; ++t) {
      devices[t]->OnCommand = [&](SInputCommand&, bool) {
        ++held;
        gate.Pass();
      };
      workers[t]->Push(Set(devices[t].get(), 0, 0.0, nullptr));
    }
    const auto heldBy = std::chrono::steady_clock::now() + 60s;
    while (held.load() < threads - 1 && std::chrono::steady_clock::now() < heldBy)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(held.load(), threads - 1);
    // The feeder looks for the end of a round without blocking, so that the
    // fed thread's polls see the next round instead of running out.
    STestDevice& fed = *devices.back();
    const auto feed = [&](int round) {
      workers.back()->Push(Set(&fed, 0, round, nullptr));
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (fed.CallCount() < static_cast<std::size_t>(round) &&
             std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
      ASSERT_EQ(fed.CallCount(), static_cast<std::size_t>(round));
    };
    // The fed thread's first poll, at its start, may be decided before the
    // others run: a first round ends it before the count.
    feed(1);
    const uint64_t keptBefore = census.PartnerKeptPolls.load();
    const uint64_t yieldedBefore = census.PartnerYieldedPolls.load();
    const uint64_t blockedBefore = census.ChoseBlockWaits.load();
    for (int round = 2; round <= rounds + 1; ++round) feed(round);
    // Counted before the threads end: a poll is counted as it starts, and
    // one that starts while the others are ending sees fewer threads.
    counted.Kept = census.PartnerKeptPolls.load() - keptBefore;
    counted.Yielded = census.PartnerYieldedPolls.load() - yieldedBefore;
    counted.BlockedAtOnce = census.ChoseBlockWaits.load() - blockedBefore;
    gate.Open();
    workers.clear();
    // The fed thread's poll after a round may begin after the feeder saw the
    // round done: once the threads ended, every poll has been counted.
    counted.KeptFromStart = census.PartnerKeptPolls.load() - keptAtStart;
  });
  return counted;
}

// A poll keeps its core only while the device threads that run and their
// feeder fit on the cores allowed; otherwise the threads give the core away
// while they look (or, on one core, block at once).
TEST(DeviceThread, DeviceThreadsDoNotSpinWhenTheyOutnumberTheirCores) {
  struct Case {
    int cores, threads;
  };
  const Case outnumbered[] = {
      {2, 8},  // eight threads on two cores
      {2, 2},  // two threads and their feeder on two cores
      {3, 8},
  };
  for (const Case& c : outnumbered) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads on " << c.cores << " cores");
    const PollsCounted counted = FeedRounds(c.cores, c.threads, 200);
    if (HasFatalFailure()) return;
    if (IsSkipped()) continue;
    EXPECT_EQ(counted.Kept, 0u);
    // It waited: giving its core away while polling, or (its polls lost the
    // core to the held threads) blocking at once.
    EXPECT_GT(counted.Yielded + counted.BlockedAtOnce, 0u);
  }
  // On one core nothing polls at all.
  const PollsCounted single = FeedRounds(1, 8, 40);
  EXPECT_EQ(single.Kept + single.Yielded + single.KeptFromStart, 0u);
  // A core to spare: the thread's first waits keep their core.
  const PollsCounted spare = FeedRounds(2, 1, 1);
  if (!IsSkipped()) {
    EXPECT_GT(spare.KeptFromStart, 0u);
  }
}

// A device thread blocked until work arrives takes no core and is left out
// of the count polls make room for (the System device's thread rests through
// a whole run); a command handed to it counts it again before it wakes, and
// while the command runs.
TEST(DeviceThread, AThreadBlockedForWorkIsCountedOnlyOnceWorkIsHandedToIt) {
  spin_wait::SSpinCensus& census = spin_wait::Census();
  const int before = census.Partners.load();
  const auto waitPartners = [&](int expected) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (census.Partners.load() != expected && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    return census.Partners.load() == expected;
  };
  STestGate gate;
  STestDevice device;
  device.OnCommand = [&](SInputCommand&, bool) { gate.Pass(); };
  {
    SDeviceThread thread("T");
    // Started (and so counted) before it can rest.
    STestDevice first("First");
    thread.Push(Set(&first, 0, 1.0, nullptr));
    ASSERT_TRUE(first.WaitForCalls(1));
    ASSERT_TRUE(waitPartners(before)) << "a thread with nothing to do rests uncounted";
    thread.Push(Set(&device, 0, 1.0, nullptr));
    EXPECT_EQ(census.Partners.load(), before + 1) << "counted as the command is handed over";
    ASSERT_TRUE(gate.WaitEntered());
    EXPECT_EQ(census.Partners.load(), before + 1) << "counted while it runs, once";
    gate.Open();
    ASSERT_TRUE(device.WaitForCalls(1));
    EXPECT_TRUE(waitPartners(before)) << "uncounted once it rests again";
  }
  EXPECT_EQ(census.Partners.load(), before) << "an ended thread is not counted";
}

// A device that does not answer for a second: its command asks again and
// again, yet the thread sleeps between the attempts instead of spinning.
TEST(DeviceThread, WaitingOnADeviceThatDoesNotAnswerCostsLittleCpu) {
  SCounterEvent counter;
  STestDevice device;
  std::atomic<bool> answers{false};
  device.OnCommand = [&](SInputCommand& c, bool) {
    if (!answers.load()) c.Done = 0;
  };
  SDeviceThread thread("T");
  thread.Push(Set(&device, 0, 1.0, &counter));
  ASSERT_TRUE(device.WaitForCalls(1));

  const double before = ProcessCpuSeconds();
  std::this_thread::sleep_for(1s);
  const double used = ProcessCpuSeconds() - before;
  // Loose: the machine may be busy; a spinning thread would take the core.
  EXPECT_LT(used, 0.25) << "a waiting device thread must cost a few % of a core";
  EXPECT_TRUE(device.WaitForCalls(20)) << "the command is still tried again";
  EXPECT_EQ(counter.GetCount(), 1);

  answers = true;
  EXPECT_EQ(counter.Wait(60000), SCounterEvent::kWaitSignalled);
}

TEST(DeviceThread, NewCommandRunsWhileAnotherWaitsForItsDevice) {
  SCounterEvent counter;
  STestDevice stuck("Stuck"), other("Other");
  std::atomic<bool> answers{false};
  stuck.OnCommand = [&](SInputCommand& c, bool) {
    if (!answers.load()) c.Done = 0;
  };
  SDeviceThread thread("T");
  thread.Push(Set(&stuck, 0, 1.0, &counter));
  ASSERT_TRUE(stuck.WaitForCalls(3));
  SCounterEvent otherCounter;
  thread.Push(Set(&other, 0, 1.0, &otherCounter));
  EXPECT_EQ(otherCounter.Wait(60000), SCounterEvent::kWaitSignalled);
  EXPECT_EQ(counter.GetCount(), 1);
  answers = true;
  EXPECT_EQ(counter.Wait(60000), SCounterEvent::kWaitSignalled);
}

TEST(DeviceThread, MoveQueueKeepsOrderAndCounts) {
  SCounterEvent counter;
  STestDevice device;
  auto from = StoppedThread("From");
  auto to = StoppedThread("To");
  to->Push(Set(&device, 1, 1.0, &counter));
  from->Push(Set(&device, 2, 1.0, &counter));
  from->Push(Set(&device, 3, 1.0, &counter));
  to->MoveQueue(*from);
  to->MoveQueue(*to);
  EXPECT_EQ(from->GetQueueSize(), 0u);
  EXPECT_EQ(to->GetQueueSize(), 3u);
  EXPECT_EQ(counter.GetCount(), 3);
  to->ProcessAll();
  EXPECT_THAT(Codes(device.Calls()), ElementsAre(1, 2, 3));
  EXPECT_EQ(counter.GetCount(), 0);
}

TEST(DeviceThread, DestroyingAThreadOrADeviceCountsQueuedCommandsDownOnce) {
  SCounterEvent counter;
  STestDevice keep("Keep");
  auto thread = StoppedThread();
  {
    STestDevice gone("Gone");
    gone.SetThread(thread.get());
    thread->Push(Set(&gone, 0, 1.0, &counter));
    thread->Push(Set(&keep, 0, 1.0, &counter));
    thread->Push(Set(&gone, 1, 1.0, &counter));
    EXPECT_EQ(counter.GetCount(), 3);
  }
  EXPECT_EQ(counter.GetCount(), 1);
  ASSERT_EQ(thread->GetQueueSize(), 1u);
  thread.reset();
  EXPECT_EQ(counter.GetCount(), 0);
  EXPECT_TRUE(counter.IsSet());
  EXPECT_EQ(keep.CallCount(), 0u);
}

TEST(DeviceThread, StopWaitsForTheRunningCommand) {
  STestGate gate;
  STestDevice device;
  std::atomic<bool> finished{false};
  device.OnCommand = [&](SInputCommand&, bool) {
    gate.Pass();
    finished = true;
  };
  SDeviceThread thread("T");
  thread.Push(Set(&device, 0, 1.0, nullptr));
  ASSERT_TRUE(gate.WaitEntered());
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    gate.Open();
  });
  thread.Stop();
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(thread.IsStopped());
  EXPECT_FALSE(thread.IsAccepting());
  opener.join();
}

TEST(DeviceThread, TriggerRunsAtOnceOnlyWhenAccepted) {
  SCounterEvent counter;
  auto thread = StoppedThread();  // outlives the device that uses it
  STestDevice device;
  device.SetThread(thread.get());
  device.Trigger(&counter);
  EXPECT_EQ(device.CallCount(), 0u);
  device.EnableCommands(SDevice::kAcceptTrigger);
  device.Trigger(&counter);
  const auto calls = device.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Command.Code, TriggerCommand);
  EXPECT_TRUE(calls[0].Discard);
  EXPECT_EQ(counter.GetCount(), 0);
  EXPECT_EQ(thread->GetQueueSize(), 0u);
}

// The device thread stores the values of its sets while other threads read
// the property, write it to a configuration file, send the device image and
// reset its marks; nothing orders these reads after the sets (ThreadSanitizer
// reports any unguarded field).
TEST(DeviceThread, PropertySetOnTheThreadIsSafeToReadMeanwhile) {
  STestDevice device;
  SDeviceProp* prop = device.AddProperty("G", "P", "V", SPropImage::kAccessWrite);
  prop->SetRange(0.0, 1000.0, true);
  device.OnCommand = [](SInputCommand& c, bool) {
    c.Device->GetProperty(c.Code)->SetValue(c.Value);
  };
  SCounterEvent counter;
  SDeviceThread thread("T");
  constexpr int kSets = 200;
  for (int i = 1; i <= kSets; ++i) thread.Push(Set(&device, 0, i, &counter));
  SIniFileEx ini("");
  for (int round = 0; round < 50; ++round) {
    EXPECT_GE(prop->GetValue(), 0.0);
    device.WritePropertyKey(&ini, 0, true);
    EXPECT_FALSE(device.GetInfoText(SDeviceImage::kInfoProperty, 0).empty());
    device.HasChangedProperty();
    SSerialBlock block;
    device.Serialize(block, true);
    device.ResetChanged();
  }
  EXPECT_EQ(counter.Wait(60000), SCounterEvent::kWaitSignalled);
  EXPECT_DOUBLE_EQ(prop->GetValue(), kSets);
  device.WritePropertyKey(&ini, 0, false);
  EXPECT_EQ(ini.ReadString("Dev", "P", ""), "200 V");
}

// --- the registry's threads -------------------------------------------------

TEST(DeviceInterfaceThreads, MainThreadAndTermination) {
  SDeviceInterface registry(nullptr);
  SDeviceThread* main = registry.GetMainThread(3);
  EXPECT_EQ(registry.GetMainThread(3), main);
  EXPECT_EQ(main->GetStateText(), "MainThread,active");
  EXPECT_EQ(registry.FindThread("MainThread"), 0u);
  EXPECT_EQ(registry.FindThread("Other"), registry.GetThreadCount());

  registry.TerminateThreads();
  EXPECT_EQ(main->GetName(), "Terminated");
  EXPECT_TRUE(main->IsStopped());
  SDeviceThread* fresh = registry.GetMainThread(3);
  EXPECT_NE(fresh, main);
  EXPECT_EQ(registry.GetThreadCount(), 2u);

  registry.TerminateThreads();
  SDeviceThread* caller = registry.GetMainThread(3, false);
  EXPECT_NE(caller, fresh);
  EXPECT_TRUE(caller->IsStopped());
  EXPECT_EQ(registry.GetMainThread(3), caller) << "the one there is kept";
  registry.TerminateThreads();
  SDeviceThread* created = registry.CreateThread(4);
  EXPECT_EQ(created->GetPriority(), 4);
  registry.RemoveTerminatedThreads();
  ASSERT_EQ(registry.GetThreadCount(), 1u);
  EXPECT_EQ(registry.GetThread(0), created);
  EXPECT_TRUE(registry.HasThread(created));
  EXPECT_FALSE(registry.HasThread(main));

  SDeviceThread outside;
  registry.RemoveThread(&outside);  // not the registry's: nothing happens
  EXPECT_EQ(registry.GetThreadCount(), 1u);
  registry.DeleteThreads();
  EXPECT_EQ(registry.GetThreadCount(), 0u);
}

TEST(DeviceInterfaceThreads, LogThreads) {
  CaptureLog log;
  SDeviceInterface registry(nullptr);
  registry.GetMainThread(3);
  registry.LogThreads();
  const auto texts = log.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], ::testing::MatchesRegex("Thread 0: 0x[0-9a-f]+ MainThread,active"));
  EXPECT_EQ(log.levels[0], mlNotice);
}

TEST(DeviceInterfaceThreads, SwitchingAcceptanceOffWaitsUntilTheQueueRanDry) {
  CaptureLog log;
  SCounterEvent counter;
  SDeviceInterface registry(nullptr);
  STestDevice device;
  device.OnCommand = [](SInputCommand&, bool) { std::this_thread::sleep_for(100ms); };
  SDeviceThread* thread = registry.CreateThread(3);
  for (int i = 0; i < 10; ++i) thread->Push(Set(&device, i, 1.0, &counter));

  const auto start = std::chrono::steady_clock::now();
  registry.SetAcceptCommands(false);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(thread->GetQueueSize(), 0u);
  EXPECT_EQ(counter.GetCount(), 0);
  EXPECT_TRUE(log.Texts().empty());
  // It waited for the queue (ten commands of 100 ms) and the queue ran dry
  // before the limit: a time-out would have logged.
  EXPECT_GE(took, 900ms);

  thread->Push(Set(&device, 0, 1.0, &counter));
  EXPECT_EQ(thread->GetQueueSize(), 0u);
  registry.SetAcceptCommands(true);
  EXPECT_TRUE(thread->IsAccepting());
}

TEST(DeviceInterfaceThreads, DeletingTheRegistryEndsThreadsWithQueuedCommands) {
  SCounterEvent counter;
  STestDevice device;
  {
    SDeviceInterface registry(nullptr);
    SDeviceThread* thread = registry.GetMainThread(3);
    thread->Stop();
    thread->SetAcceptCommands(true);
    thread->Push(Set(&device, 0, 1.0, &counter));
    device.SetThread(thread);
    device.SetThread(nullptr);
  }
  EXPECT_EQ(counter.GetCount(), 0);
  EXPECT_EQ(device.CallCount(), 0u);
}

}  // namespace
