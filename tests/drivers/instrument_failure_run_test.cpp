// Whole runs against instruments that fail mid-run (go silent, answer
// garbage, vanish) through the real interfaces: a remote device server on
// loopback through "TCPIP" and a TDS520A on a pseudo-terminal through
// "COMMON", with "Stop on errors" on and off. A point whose instrument
// failed is never stored as a value, a run that ends on the failure ends
// terminated, and the next run, once the instrument is back, completes
// without a reload.
#include <gtest/gtest.h>

#include <termios.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/data_stream.h"
#include "driver_run_util.h"
#include "emulators/pty_instrument_emulator.h"
#include "emulators/tcp_device_emulator.h"
#include "framework/local_ports.h"
#include "interfaces/bus_interfaces.h"

namespace {

using Mode = FailureMode;

// The server answers the greeting and the first `good` sets, then fails as
// `mode` says until it is told to come back.
struct FailingServer {
  explicit FailingServer(Mode failure, int good) : failures(failure, good) {}

  PacketServer::Answer Answer(const Packet& p) {
    switch (failures.Next(p.code >= 0)) {
      case Mode::kSilent: return {};
      case Mode::kGarbage: return {ValueReply(p.code + 77, 0, -1.0)};
      case Mode::kGone: server.SetGone(true); return {"", true};
      case Mode::kAnswer: break;
    }
    return PacketServer::Echo(p);
  }
  void ComeBack() {
    failures.ComeBack();
    server.SetGone(false);
  }

  FailureSwitch failures;
  PacketServer server{[this](const Packet& p) { return Answer(p); }};
};

// A TDS520A on a pseudo-terminal that sends the first `good` curves, then
// fails as `mode` says, every command alike, until it is told to come back.
struct FailingScope {
  FailingScope(Mode failure, int good, std::filesystem::path link)
      : failures(failure, good, true),
        scope(std::move(link), [this](const std::string& c) { return Answer(c); }) {}

  EmulatorAnswer Answer(const std::string& command) {
    switch (failures.Next(command == "CURV?")) {
      case Mode::kSilent: return {};
      case Mode::kGarbage: return {"\x15#9garbage\xff;;\n"};
      case Mode::kGone: return {"", true};
      case Mode::kAnswer: break;
    }
    return replies(command);
  }
  void ComeBack() {
    failures.ComeBack();
    scope.ComeBack();
  }

  FailureSwitch failures;
  TDS520AReplies replies;
  PtyInstrument scope;  // last: its thread answers through the members above
};

// Serial ports under the test's scratch folder may be opened.
struct ScratchPortsAllowed {
  ScratchPortsAllowed() {
    SLocalPorts ports;
    ports.AllowedPaths = {(TestScratchDir() / "scope*").string()};
    InstallLocalPorts(ports);
  }
  ~ScratchPortsAllowed() { InstallLocalPorts(SLocalPorts{}); }
};

// The failed run: the points before the failure hold values, the failed
// point none; going on, every later point is missing too and the end says
// how many; stopping, the run ends terminated with its failure copy.
void ExpectAFailedRun(const DriverRunBench& bench, bool stopOnErrors, int32_t points) {
  const std::vector<double> along = bench.AlongX();
  ASSERT_EQ(along.size(), static_cast<std::size_t>(points));
  std::size_t firstMissing = along.size();
  for (std::size_t p = 0; p < along.size(); ++p)
    if (std::isnan(along[p])) {
      firstMissing = p;
      break;
    }
  ASSERT_LT(firstMissing, along.size()) << "the failed point holds a value";
  for (std::size_t p = 0; p < firstMissing; ++p) EXPECT_TRUE(std::isfinite(along[p])) << p;
  if (stopOnErrors) {
    EXPECT_TRUE(bench.Logged("Device error. Gen:"));
    EXPECT_TRUE(bench.Logged("Experiment terminated!"));
    EXPECT_TRUE(bench.Logged("The run ended on an error; its data are kept in"));
  } else {
    for (std::size_t p = firstMissing; p < along.size(); ++p) EXPECT_TRUE(std::isnan(along[p]));
    EXPECT_TRUE(bench.Logged(std::to_string(points - static_cast<int>(firstMissing)) +
                             " points failed; they are stored as missing."));
    EXPECT_FALSE(bench.Logged("Experiment terminated!"));
  }
}

// The port's own lines, if any, come once each for the whole outage.
void ExpectEachPortLineOnce(const DriverRunBench& bench) {
  const std::vector<std::string> logged = bench.log.Texts();
  for (const std::string& text : logged) {
    if (text.rfind("WriteFile: ", 0) == 0 || text.rfind("ReadFile: ", 0) == 0) {
      EXPECT_EQ(std::count(logged.begin(), logged.end(), text), 1) << bench.LogText();
    }
  }
}

// The run after the instrument came back, without a reload: every point
// holds a value and the device ends idle.
void ExpectTheRunAfterItCameBack(DriverRunBench& bench, SDevice& device) {
  bench.log.Clear();
  ASSERT_TRUE(bench.RunAgain());
  EXPECT_FALSE(bench.Logged("Device error.")) << "the instrument is used again";
  EXPECT_FALSE(bench.Logged("points failed"));
  for (double v : bench.AlongX()) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(device.GetState(), SDeviceImage::kStateIdle) << bench.LogText();
}

struct RunFailureCase {
  Mode mode;
  bool stopOnErrors;
};
const std::vector<RunFailureCase> kRunFailureCases = {
    {Mode::kSilent, false}, {Mode::kGarbage, false}, {Mode::kGone, false},
    {Mode::kSilent, true},  {Mode::kGarbage, true},  {Mode::kGone, true},
};
std::string Trace(const RunFailureCase& c) {
  return "mode " + FailureModeName(c.mode) + (c.stopOnErrors ? ", stop on errors" : ", going on");
}

TEST(InstrumentFailureRun, AFailedPointIsNeverDataAndTheInstrumentIsUsedAgainWhenBack) {
  InstallBusInterfaces();
  constexpr int32_t kPoints = 6;
  constexpr int kGoodSets = 2;
  for (const RunFailureCase& c : kRunFailureCases) {
    SCOPED_TRACE(Trace(c));
    FailingServer emulator(c.mode, kGoodSets);
    DriverRunBench bench;
    bench.log.SetAlertOnError(c.stopOnErrors ? 1 : 0);
    bench.demon.AutoSave = true;  // a failed run keeps its failure copy
    bench.Load("TCPDEV",
               "IP=127.0.0.1\nPort=" + std::to_string(emulator.server.Port()) +
                   "\nReadTimeOut=300 ms\nConnectTimeOut=2 s\nUseEOP=0\n"
                   "par0 = Level, dB, write, hshake, 1, 1, 1\n",
               {});
    SDevice* device = bench.Generator();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle);
    ASSERT_TRUE(bench.RunSweep("Level@Gen", "1 dB step 1 dB", kPoints));
    ExpectAFailedRun(bench, c.stopOnErrors, kPoints);

    emulator.ComeBack();
    ExpectTheRunAfterItCameBack(bench, *device);
  }
}

// The scope's section: 19,200 baud and short time-outs, commands ended by a
// line feed.
std::string SerialScopeKeys(const std::filesystem::path& port, int readTotalMs) {
  return "Interface=COMMON\nResource=" + port.string() +
         "\nOptions=DCB_BaudRate=CBR_19200;DCB_Set;TMO_ReadIntervalTimeout=20;"
         "TMO_ReadTotalTimeoutConstant=" +
         std::to_string(readTotalMs) + ";TMO_Set\nTextWriteProc=LF\n";
}

TEST(InstrumentFailureRun, ASerialScopeThatFailsIsNeverDataAndIsUsedAgainWhenBack) {
  InstallBusInterfaces();
  const ScratchPortsAllowed ports;
  constexpr int32_t kPoints = 5;
  constexpr int kGoodCurves = 2;
  for (const RunFailureCase& c : kRunFailureCases) {
    SCOPED_TRACE(Trace(c));
    FailingScope emulator(c.mode, kGoodCurves, TestScratchDir() / "scope0");
    DriverRunBench bench;
    bench.log.SetAlertOnError(c.stopOnErrors ? 1 : 0);
    bench.demon.AutoSave = true;
    // A second for a reply: a busy machine may hold the emulator's thread.
    bench.Load("TDS520A", SerialScopeKeys(emulator.scope.Path(), 1000), {});
    SDevice* scope = bench.Generator();
    ASSERT_NE(scope, nullptr);
    // The configuration's line settings reached the port, and the scope's
    // short reply to "*IDN?" came in time to open it.
    termios line{};
    ASSERT_TRUE(emulator.scope.LineSettings(line));
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B19200));
    ASSERT_EQ(scope->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
    EXPECT_EQ(emulator.scope.Count("ACQ:STATE STOP"), 1u) << "opening disarms the scope";

    ASSERT_TRUE(bench.RunSweep("Ch1 offset@Gen", "0 V step 0.1 V", kPoints, "Ch1@Gen"));
    ExpectAFailedRun(bench, c.stopOnErrors, kPoints);
    ExpectEachPortLineOnce(bench);

    emulator.ComeBack();
    ExpectTheRunAfterItCameBack(bench, *scope);
  }
}

// The instrument goes away and comes back while the program is idle: the
// session still looks open, but its far end is gone. The next run opens it
// again before its first point and is whole.
TEST(InstrumentFailureRun, AnInstrumentThatWentAwayWhileIdleIsOpenedAgainForTheNextRun) {
  InstallBusInterfaces();
  const ScratchPortsAllowed ports;
  constexpr int32_t kPoints = 4;
  struct Case {
    const char* what;
    std::function<void(DriverRunBench&)> load;
    std::function<void()> dropAndComeBack;
    std::function<bool(DriverRunBench&)> run;
  };
  FailingServer server(Mode::kSilent, 1000);
  FailingScope scope(Mode::kSilent, 1000, TestScratchDir() / "scope3");
  const std::vector<Case> cases = {
      {"TCP/IP device server",
       [&](DriverRunBench& bench) {
         bench.Load("TCPDEV",
                    "IP=127.0.0.1\nPort=" + std::to_string(server.server.Port()) +
                        "\nReadTimeOut=300 ms\nConnectTimeOut=2 s\nUseEOP=0\n"
                        "par0 = Level, dB, write, hshake, 1, 1, 1\n",
                    {});
       },
       [&] {
         server.server.SetGone(true);
         server.server.SetGone(false);
       },
       [](DriverRunBench& bench) {
         return bench.RunSweep("Level@Gen", "1 dB step 1 dB", kPoints);
       }},
      {"scope on a serial line",
       [&](DriverRunBench& bench) {
         bench.Load("TDS520A", SerialScopeKeys(scope.scope.Path(), 1000), {});
       },
       [&] {
         scope.scope.Vanish();
         scope.scope.ComeBack();
       },
       [](DriverRunBench& bench) {
         return bench.RunSweep("Ch1 offset@Gen", "0 V step 0.1 V", kPoints, "Ch1@Gen");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriverRunBench bench;
    bench.log.SetAlertOnError(1);  // stop on errors: a failed first point ends the run
    c.load(bench);
    SDevice* device = bench.Generator();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
    ASSERT_TRUE(c.run(bench));
    for (double v : bench.AlongX()) ASSERT_TRUE(std::isfinite(v)) << bench.LogText();

    c.dropAndComeBack();
    bench.log.Clear();
    ASSERT_TRUE(bench.RunAgain());
    EXPECT_TRUE(bench.Logged("The instrument is open again.")) << bench.LogText();
    EXPECT_FALSE(bench.Logged("Device error.")) << bench.LogText();
    EXPECT_FALSE(bench.Logged("Experiment terminated!"));
    const std::vector<double> along = bench.AlongX();
    ASSERT_EQ(along.size(), static_cast<std::size_t>(kPoints));
    for (double v : along) EXPECT_TRUE(std::isfinite(v)) << "a point of the next run failed";
    EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
  }
}

// The device window's Activate on a scope in communication error opens the
// instrument again, as a run start would, without a reload.
TEST(InstrumentFailureRun, ActivatingAScopeInCommunicationErrorOpensItAgain) {
  InstallBusInterfaces();
  const ScratchPortsAllowed ports;
  FailingScope emulator(Mode::kGone, 1, TestScratchDir() / "scope2");
  DriverRunBench bench;
  bench.log.SetAlertOnError(0);
  bench.Load("TDS520A", SerialScopeKeys(emulator.scope.Path(), 1000), {});
  SDevice* scope = bench.Generator();
  ASSERT_EQ(scope->GetState(), SDeviceImage::kStateIdle);
  ASSERT_TRUE(bench.RunSweep("Ch1 offset@Gen", "0 V step 0.1 V", 3, "Ch1@Gen"));
  ASSERT_EQ(scope->GetState(), SDeviceImage::kStateCommError) << bench.LogText();

  // Still gone: it stays in communication error and says so.
  bench.log.Clear();
  bench.spec.SetDeviceState(scope, SDeviceImage::kStateIdle);
  EXPECT_EQ(scope->GetState(), SDeviceImage::kStateCommError);
  EXPECT_TRUE(bench.Logged("The instrument does not answer"));

  emulator.ComeBack();
  bench.spec.SetDeviceState(scope, SDeviceImage::kStateIdle);
  EXPECT_EQ(scope->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
  EXPECT_TRUE(bench.Logged("The instrument is open again."));
  EXPECT_EQ(emulator.scope.Count("ACQ:STATE STOP"), 2u) << "opening again disarms the scope";
}

// A scope that stops answering in the middle of a run whose curve reads
// would wait a minute: Stop ends the run long before.
TEST(InstrumentFailureRun, StopEndsARunHungInASerialRead) {
  InstallBusInterfaces();
  const ScratchPortsAllowed ports;
  FailingScope emulator(Mode::kSilent, 1, TestScratchDir() / "scope1");
  DriverRunBench bench;
  bench.log.SetAlertOnError(0);
  bench.Load("TDS520A", SerialScopeKeys(emulator.scope.Path(), 60000), {});
  ASSERT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateIdle);
  auto run = std::async(std::launch::async, [&] {
    return bench.RunSweep("Ch1 offset@Gen", "0 V step 0.1 V", 100, "Ch1@Gen");
  });
  // The second curve goes unanswered: the device thread waits in its read.
  ASSERT_TRUE(emulator.scope.WaitFor("CURV?", 2));
  bench.demon.SetState(SDemonImage::kStopped);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the stop did not end the read";
  EXPECT_TRUE(run.get());
}

}  // namespace
