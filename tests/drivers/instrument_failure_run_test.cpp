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
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/data_stream.h"
#include "core/data_transfer.h"
#include "d01_values.h"
#include "driver_run_util.h"
#include "emulators/pty_instrument_emulator.h"
#include "emulators/tcp_device_emulator.h"
#include "experiment/experiment_files.h"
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
                             " points lack 1 of 1 scans; they are stored as missing."));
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
  EXPECT_FALSE(bench.Logged("points lack"));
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

// What the view's slice along X and a client's trace along X show at T = t.
struct AlongX {
  std::vector<double> slice;
  std::vector<double> trace;
};
AlongX ViewAlongX(const SDataStream& set, int32_t t, uint32_t points, bool normalizedTrace) {
  const int32_t at[4] = {t, 0, 0, 0};
  AlongX got{std::vector<double>(points, 0.0), {}};
  set.CopySlice(SDataStream::kSumBuffer, got.slice.data(), points, 1, at, true);
  SDataTransfer request;
  request.kind = 16;
  request.traceDimension = 1;
  std::copy_n(at, 4, request.position);
  EXPECT_EQ(set.ExtractTrace(request, normalizedTrace), points);
  got.trace = request.values;
  got.trace.resize(std::min<std::size_t>(got.trace.size(), points));
  return got;
}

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
    // Only silence needs a short time-out; a reply the loaded machine sends
    // late is no failure where the test does not ask for one.
    const std::string readTimeOut = c.mode == Mode::kSilent ? "300 ms" : "10 s";
    bench.Load("TCPDEV",
               "IP=127.0.0.1\nPort=" + std::to_string(emulator.server.Port()) +
                   "\nReadTimeOut=" + readTimeOut +
                   "\nConnectTimeOut=2 s\nUseEOP=0\n"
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

// A run in integer format whose instrument fails one point of each of its two
// scans: a failed point holds the scan that measured it, in the sum, the
// stored copy (whose header names it), the view's slice and the client's
// trace, and every other point the whole numbers of both scans.
TEST(InstrumentFailureRun, AFailedPointOfAWholeNumberRunHoldsTheScanThatMeasuredIt) {
  InstallBusInterfaces();
  constexpr int32_t kPoints = 6;
  constexpr uint32_t kT = 8;
  // The level of the third point fails in the first scan, that of the fifth
  // in the second: a reply that does not read.
  std::atomic<int> third{0}, fifth{0};
  PacketServer server([&](const Packet& p) -> PacketServer::Answer {
    const bool fails = p.code == 0 && ((p.value == 3.0 && third.fetch_add(1) == 0) ||
                                       (p.value == 5.0 && fifth.fetch_add(1) == 1));
    if (fails) return {ValueReply(p.code + 77, 0, -1.0)};
    return PacketServer::Echo(p);
  });
  DriverRunBench bench;
  bench.log.SetAlertOnError(0);  // the run goes on past a failed point
  bench.Load("TCPDEV",
             "IP=127.0.0.1\nPort=" + std::to_string(server.Port()) +
                 "\nReadTimeOut=10 s\nConnectTimeOut=2 s\nUseEOP=0\n"
                 "par0 = Level, dB, write, hshake, 1, 1, 1\n",
             {});
  ASSERT_TRUE(bench.PrepareProgram({"signal a", "detect 'a'"}, "f", "Level@Gen", "1 dB step 1 dB",
                                   kPoints, kT))
      << bench.experiment.errorText;
  {
    SExperimentLock lock(bench.experiment);
    bench.experiment.expAxes.GetAxis(kAxisP, true)->SetRepeats(2);
  }
  bench.demon.PrepareExperiment(&bench.experiment);
  {
    SExperimentLock lock(bench.experiment);
    bench.experiment.SetDataFormat(SDataStream::kInt32);
  }
  ASSERT_TRUE(bench.StartAndWaitForEnd());
  ASSERT_TRUE(
      bench.Logged("2 points lack 1 of 2 scans; each holds the mean or sum of the scans "
                   "that measured it."))
      << bench.LogText();

  const SDataStream& set = *bench.experiment.GetStream(0);
  ASSERT_EQ(set.GetDataType(), SDataStream::kInt32);
  ASSERT_EQ(set.GetScans(), 2u);
  ASSERT_EQ(set.total, kT * kPoints);
  const auto failed = [](uint32_t x) { return x == 2 || x == 4; };
  std::vector<int32_t> sum(set.total);
  {
    const SDataStreamReadLock lock(set);
    ASSERT_NE(set.IntBuffer(SDataStream::kSumBuffer), nullptr);
    std::copy_n(set.IntBuffer(SDataStream::kSumBuffer), set.total, sum.begin());
  }
  for (uint32_t i = 0; i < set.total; ++i) {
    EXPECT_NE(sum[i], kMissingInt32) << "point " << i;
    EXPECT_EQ(set.Divisor(i, true), failed(i / kT) ? 1.0 : 2.0) << "point " << i;
  }

  // The stored copy (normalised): the one scan at the failed points, the
  // mean of both elsewhere.
  const std::filesystem::path saved = TestScratchDir() / "whole.exp";
  const SSaveFormat format = bench.demon.GetSaveFormat();
  {
    SExperimentLock lock(bench.experiment);
    ASSERT_TRUE(bench.experiment.SaveToFiles(saved.string(), format, true, "test", false));
  }
  const std::vector<double> stored =
      D01Values(std::filesystem::path(saved).replace_extension(".d01"));
  ASSERT_EQ(stored.size(), set.total);
  for (uint32_t i = 0; i < set.total; ++i)
    EXPECT_EQ(stored[i], sum[i] / (failed(i / kT) ? 1.0 : 2.0)) << i;
  EXPECT_NE(ReadFileBytes(saved).find("\npointscans = 16-23:1/2 32-39:1/2\n"), std::string::npos)
      << ReadFileBytes(saved);

  // Along X at every point of T: the view's normalised slice and the trace a
  // client is sent.
  for (int32_t t = 0; t < static_cast<int32_t>(kT); ++t) {
    SCOPED_TRACE("t " + std::to_string(t));
    const AlongX got = ViewAlongX(set, t, static_cast<uint32_t>(kPoints), false);
    ASSERT_EQ(got.trace.size(), static_cast<std::size_t>(kPoints));
    for (uint32_t x = 0; x < kPoints; ++x) {
      const int32_t measured = sum[x * kT + static_cast<uint32_t>(t)];
      EXPECT_EQ(got.slice[x], measured / (failed(x) ? 1.0 : 2.0)) << x;
      EXPECT_EQ(got.trace[x], static_cast<double>(measured)) << x;
    }
  }
}

// An averaged run of three scans whose TCP instrument hangs up at a point of
// the first scan and garbles the next, and fails one point in every scan:
// each point holds the scans that measured it, in the normalized copy (their
// mean), the sum copy (their sum), the view and the client's trace; the
// header names the points with fewer scans; only the point no scan measured
// is missing. The digitizer gives the same curve every scan, so the mean of
// any scans is the clean run's value.
TEST(InstrumentFailureRun, AnAveragedRunKeepsEveryScanThatMeasuredAPoint) {
  InstallBusInterfaces();
  constexpr int32_t kPoints = 8;
  constexpr uint32_t kT = 4;
  std::atomic<bool> failing{false};
  std::atomic<int> scan{0};
  std::atomic<bool> hungUp{false};
  PacketServer server([&](const Packet& p) -> PacketServer::Answer {
    if (p.code == 0 && p.value == 1.0) ++scan;  // the first point of a scan
    if (failing && p.code == 0) {
      if (p.value == 3.0 && scan == 1 && !hungUp.exchange(true)) return {"", true};
      if ((p.value == 4.0 && scan == 1) || p.value == 6.0)
        return {ValueReply(p.code + 77, 0, -1.0)};
    }
    return PacketServer::Echo(p);
  });
  DriverRunBench bench;
  bench.log.SetAlertOnError(0);  // the run goes on past a failed point
  const std::string gen =
      "[Gen]\nDeviceDLL=TCPDEV\nIP=127.0.0.1\nPort=" + std::to_string(server.Port()) +
      "\nReadTimeOut=10 s\nConnectTimeOut=2 s\nUseEOP=0\n"
      "par0 = Level, dB, write, hshake, 1, 1, 1\n";
  bench.LoadFiles(
      "[spectrometer]\nconfigname=Generator run\ndevices=Dummy Digitizer Gen\n"
      "[Dummy]\nDeviceDLL=DUMMY\nch0=P1, 1000\nch1=P2, 1000\nch2=P3, 1000\nch3=P4, 1000\n"
      "[Digitizer]\nDeviceDLL=DUMMY\nDataStyle=Sinus\npar0=Re, V, read\n" +
          gen,
      ReadFileBytes(ExampleFile("dummy.cfp")), "gen");
  ASSERT_TRUE(bench.PrepareProgram({"signal a", "detect 'a'"}, "f", "Level@Gen", "1 dB step 1 dB",
                                   kPoints, kT))
      << bench.experiment.errorText;
  const auto run = [&] {
    {
      SExperimentLock lock(bench.experiment);
      bench.experiment.expAxes.GetAxis(kAxisP, true)->SetRepeats(3);
    }
    bench.demon.PrepareExperiment(&bench.experiment);
    scan = 0;
    return bench.StartAndWaitForEnd();
  };
  const auto save = [&](const char* name, bool normalized) {
    const std::filesystem::path path = TestScratchDir() / name;
    // The run state's lock comes before the experiment's.
    const SSaveFormat format = bench.demon.GetSaveFormat();
    SExperimentLock lock(bench.experiment);
    EXPECT_TRUE(bench.experiment.SaveToFiles(path.string(), format, normalized, "test", false));
    return path;
  };
  // The clean run: every scan alike.
  ASSERT_TRUE(run());
  const std::vector<double> clean =
      D01Values(std::filesystem::path(save("clean.exp", true)).replace_extension(".d01"));
  ASSERT_EQ(clean.size(), kT * kPoints);
  for (double v : clean) ASSERT_TRUE(std::isfinite(v));

  bench.log.Clear();
  failing = true;
  ASSERT_TRUE(run());
  EXPECT_TRUE(hungUp.load());
  const SDataStream& set = *bench.experiment.GetStream(0);
  ASSERT_EQ(set.GetScans(), 3u);
  // Scans that measured each point of X: 2 and 3 lost scan 1, 5 every scan.
  const auto held = [](uint32_t x) { return x == 2 || x == 3 ? 2 : x == 5 ? 0 : 3; };
  const auto same = [](double got, double want) {
    return std::isnan(want) ? std::isnan(got)
                            : std::abs(got - want) <= 1e-12 * (1 + std::abs(want));
  };
  const double gone = std::numeric_limits<double>::quiet_NaN();

  const std::filesystem::path mean = save("mean.exp", true);
  const std::filesystem::path sum = save("sum.exp", false);
  const std::vector<double> means =
      D01Values(std::filesystem::path(mean).replace_extension(".d01"));
  const std::vector<double> sums = D01Values(std::filesystem::path(sum).replace_extension(".d01"));
  ASSERT_EQ(means.size(), clean.size());
  ASSERT_EQ(sums.size(), clean.size());
  for (uint32_t i = 0; i < clean.size(); ++i) {
    const int h = held(i / kT);
    EXPECT_TRUE(same(means[i], h ? clean[i] : gone)) << i << ": " << means[i];
    EXPECT_TRUE(same(sums[i], h ? h * clean[i] : gone)) << i << ": " << sums[i];
  }
  for (const std::filesystem::path& copy : {mean, sum})
    EXPECT_NE(ReadFileBytes(copy).find("\npointscans = 8-15:2/3 20-23:0/3\n"), std::string::npos)
        << ReadFileBytes(copy);

  // The view's normalized slice and a client's trace along X at every T.
  for (int32_t t = 0; t < static_cast<int32_t>(kT); ++t) {
    const AlongX got = ViewAlongX(set, t, static_cast<uint32_t>(kPoints), true);
    ASSERT_EQ(got.trace.size(), static_cast<std::size_t>(kPoints));
    for (uint32_t x = 0; x < kPoints; ++x) {
      const double want = held(x) ? clean[x * kT + static_cast<uint32_t>(t)] : gone;
      EXPECT_TRUE(same(got.slice[x], want)) << x << " " << t;
      EXPECT_TRUE(same(got.trace[x], want)) << x << " " << t;
    }
  }

  // A loaded copy shows the same.
  auto loaded = SExperiment::LoadExperiment(sum.string(), "d01", {}, true);
  ASSERT_TRUE(loaded);
  std::vector<double> shown;
  for (int32_t x = 0; x < kPoints; ++x) {
    const int32_t at[4] = {0, x, 0, 0};
    std::vector<double> trace;
    loaded->GetStream(0)->ExtractTrace(16, 0, at, trace, true);
    shown.insert(shown.end(), trace.begin(), trace.end());
  }
  ASSERT_EQ(shown.size(), clean.size());
  for (uint32_t i = 0; i < clean.size(); ++i)
    EXPECT_TRUE(same(shown[i], held(i / kT) ? clean[i] : gone)) << i;

  EXPECT_TRUE(
      bench.Logged("2 points lack 1 of 3 scans; each holds the mean or sum of the scans "
                   "that measured it."))
      << bench.LogText();
  EXPECT_TRUE(bench.Logged("1 points lack 3 of 3 scans; they are stored as missing."))
      << bench.LogText();
}

// The scope's section: 19,200 baud and short time-outs, commands ended by a
// line feed.
std::string SerialScopeKeys(const std::filesystem::path& port, int readTotalMs) {
  return "Interface=COMMON\nResource=" + port.string() +
         "\nOptions=DCB_BaudRate=CBR_19200;DCB_Set;TMO_ReadIntervalTimeout=20;"
         "TMO_ReadTotalTimeoutConstant=" +
         std::to_string(readTotalMs) + ";TMO_Set\nTextWriteProc=LF\n";
}

// The same with the pty scope: its third and fourth curves, in the first of
// three scans, do not read. Every sample it sends reads 1.0 V, so a point
// holds 1.0 in the normalized copy and its count of scans in the sum copy;
// the header names exactly the points that lack the first scan.
TEST(InstrumentFailureRun, AnAveragedRunWithAScopeKeepsEveryCurveItSent) {
  InstallBusInterfaces();
  const ScratchPortsAllowed ports;
  constexpr int32_t kPoints = 5;
  constexpr uint32_t kT = 8;
  TDS520AReplies replies;
  std::atomic<int> curves{0};
  PtyInstrument scope(TestScratchDir() / "scope9", [&](const std::string& c) -> EmulatorAnswer {
    if (c == "CURV?") {
      const int n = ++curves;
      if (n == 3 || n == 4) return {"\x15#9garbage\xff;;\n"};
    }
    return replies(c);
  });
  DriverRunBench bench;
  bench.log.SetAlertOnError(0);
  bench.Load("TDS520A", SerialScopeKeys(scope.Path(), 10000), {});
  ASSERT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
  ASSERT_TRUE(bench.PrepareProgram({"signal a", "detect 'a'"}, "f", "Ch1 offset@Gen",
                                   "0 V step 0.1 V", kPoints, kT, "Ch1@Gen"))
      << bench.experiment.errorText;
  {
    SExperimentLock lock(bench.experiment);
    bench.experiment.expAxes.GetAxis(kAxisP, true)->SetRepeats(3);
  }
  bench.demon.PrepareExperiment(&bench.experiment);
  ASSERT_TRUE(bench.StartAndWaitForEnd());
  const SDataStream& set = *bench.experiment.GetStream(0);
  ASSERT_EQ(set.GetScans(), 3u);
  uint32_t of = 0;
  const std::vector<SShortScans> runs = set.GetShortScans(of);
  ASSERT_FALSE(runs.empty()) << bench.LogText();
  std::vector<int> held(set.total, 3);
  for (const SShortScans& r : runs) {
    EXPECT_EQ(r.missed, 1u) << "only the first scan failed";
    for (uint32_t i = r.first; i <= r.last; ++i) held[i] = 3 - static_cast<int>(r.missed);
  }
  const SSaveFormat format = bench.demon.GetSaveFormat();
  for (bool normalized : {true, false}) {
    const std::filesystem::path path = TestScratchDir() / (normalized ? "m.exp" : "s.exp");
    {
      SExperimentLock lock(bench.experiment);
      ASSERT_TRUE(bench.experiment.SaveToFiles(path.string(), format, normalized, "test", false));
    }
    EXPECT_NE(ReadFileBytes(path).find("\npointscans = " + FormatShortScans(runs, 3) + "\n"),
              std::string::npos);
    const std::vector<double> values =
        D01Values(std::filesystem::path(path).replace_extension(".d01"));
    ASSERT_EQ(values.size(), set.total);
    for (uint32_t i = 0; i < set.total; ++i) EXPECT_EQ(values[i], normalized ? 1.0 : held[i]) << i;
  }
  EXPECT_TRUE(bench.Logged(" lack 1 of 3 scans; each holds the mean or sum")) << bench.LogText();
}

bool Within30s(const std::function<bool()>& done);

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
    // A silent scope costs a time-out per command and the resync after a
    // failure a dozen: a short one keeps the run short, as the device
    // server's cases do.
    bench.Load("TDS520A", SerialScopeKeys(emulator.scope.Path(), 300), {});
    SDevice* scope = bench.Generator();
    ASSERT_NE(scope, nullptr);
    // The configuration's line settings reached the port, and the scope's
    // short reply to "*IDN?" came in time to open it.
    termios line{};
    ASSERT_TRUE(emulator.scope.LineSettings(line));
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B19200));
    ASSERT_EQ(scope->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
    // Its last command, which no reply follows: the emulator may still be reading it.
    EXPECT_TRUE(Within30s([&] { return emulator.scope.Count("ACQ:STATE STOP") > 0; }))
        << "opening disarms the scope";
    EXPECT_EQ(emulator.scope.Count("ACQ:STATE STOP"), 1u);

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
    std::function<void()> drop;
    std::function<void()> comeBack;
    std::function<bool(DriverRunBench&)> run;
  };
  FailingServer server(Mode::kSilent, 1000);
  FailingScope scope(Mode::kSilent, 1000, TestScratchDir() / "scope3");
  const std::vector<Case> cases = {
      {"TCP/IP device server",
       [&](DriverRunBench& bench) {
         bench.Load("TCPDEV",
                    "IP=127.0.0.1\nPort=" + std::to_string(server.server.Port()) +
                        "\nReadTimeOut=10 s\nConnectTimeOut=2 s\nUseEOP=0\n"
                        "par0 = Level, dB, write, hshake, 1, 1, 1\n",
                    {});
       },
       [&] { server.server.SetGone(true); }, [&] { server.server.SetGone(false); },
       [](DriverRunBench& bench) {
         return bench.RunSweep("Level@Gen", "1 dB step 1 dB", kPoints);
       }},
      {"scope on a serial line",
       [&](DriverRunBench& bench) {
         bench.Load("TDS520A", SerialScopeKeys(scope.scope.Path(), 10000), {});
       },
       [&] { scope.scope.Vanish(); }, [&] { scope.scope.ComeBack(); },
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

    c.drop();
    // Went away while idle: its end of the link has seen the close (on a
    // busy machine the hang-up reaches it a while after the far end closed).
    ASSERT_TRUE(Within30s([&] { return device->SessionGone(); })) << bench.LogText();
    c.comeBack();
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
  bench.Load("TDS520A", SerialScopeKeys(emulator.scope.Path(), 10000), {});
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
  // The opening's last command, which no reply follows: the emulator may still be reading it.
  EXPECT_TRUE(Within30s([&] { return emulator.scope.Count("ACQ:STATE STOP") >= 2; }))
      << "opening again disarms the scope";
  EXPECT_EQ(emulator.scope.Count("ACQ:STATE STOP"), 2u);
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
  // The read the user's stop ended did not fail; its point is missing and counted.
  EXPECT_FALSE(bench.Logged("'CURV?' failed")) << bench.LogText();
  EXPECT_TRUE(bench.Logged("1 points lack 1 of 1 scans; they are stored as missing."))
      << bench.LogText();
}

}  // namespace

namespace {

bool Within30s(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::size_t CountLogged(const DriverRunBench& bench, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& t : bench.log.Texts()) n += t.find(text) != std::string::npos;
  return n;
}

// The device's failure lines, each reason once for the whole outage (not
// one a point).
void ExpectEachFailureLineOnce(const DriverRunBench& bench) {
  const std::vector<std::string> logged = bench.log.Texts();
  std::size_t lines = 0;
  for (const std::string& text : logged) {
    if (text.rfind("'Level' failed", 0) != 0) continue;
    ++lines;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), text), 1) << text;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u) << bench.LogText();
}

// A long run of the TCP/IP device, "Stop on errors" off, that the test ends
// with a Stop: the time from the Stop to the end of the run's thread.
struct LongRun {
  explicit LongRun(DriverRunBench& b, std::string source = "Level@Gen",
                   std::string definition = "1 dB step 1 dB", std::string signal = "Re@Digitizer")
      : bench(b) {
    run = std::async(std::launch::async, [this, source, definition, signal] {
      return bench.RunSweep(source, definition, kPoints, signal);
    });
  }
  double StopSeconds() {
    const auto asked = std::chrono::steady_clock::now();
    bench.demon.SetState(SDemonImage::kStopped);
    const bool ended = Within30s([&] { return bench.demon.ThreadFinished.load(); });
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked);
    EXPECT_TRUE(ended) << "the Stop was not answered";
    EXPECT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return took.count();
  }
  static constexpr int32_t kPoints = 100000;
  DriverRunBench& bench;
  std::future<bool> run;
};

// Replies are given time on a busy machine: a server that goes away closes
// its connections, which fails at once.
std::string ServerKeys(const FailingServer& emulator) {
  return "IP=127.0.0.1\nPort=" + std::to_string(emulator.server.Port()) +
         "\nReadTimeOut=5 s\nConnectTimeOut=2 s\nUseEOP=0\n"
         "par0 = Level, dB, write, hshake, 1, 1, 1\n";
}

// The level sets the server answered.
std::size_t LevelSets(const FailingServer& emulator) {
  std::size_t n = 0;
  for (const Packet& p : emulator.server.Packets()) n += p.code == 0;
  return n;
}

}  // namespace

// The server goes away in the middle of a run and comes back: the device
// is tried again at once, then after a pause, and once it answers it
// measures the rest of the run. The points in between are missing and
// counted; the log names both moments; Stop ends the run at once.
TEST(InstrumentFailureRun, AnInstrumentThatComesBackDuringARunMeasuresTheRestOfIt) {
  InstallBusInterfaces();
  FailingServer emulator(Mode::kAnswer, 0);
  DriverRunBench bench;
  bench.log.SetAlertOnError(0);
  bench.Load("TCPDEV", ServerKeys(emulator), {});
  SDevice* device = bench.Generator();
  ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
  const int connectsAtLoad = emulator.server.Connects();

  LongRun run(bench);
  ASSERT_TRUE(Within30s([&] { return LevelSets(emulator) >= 10; }));
  emulator.server.SetGone(true);
  const auto gone = std::chrono::steady_clock::now();
  // The reopen at once and one after the first pause, both refused.
  ASSERT_TRUE(Within30s([&] { return emulator.server.Connects() >= connectsAtLoad + 2; }))
      << bench.LogText();
  const int attempts = emulator.server.Connects() - connectsAtLoad;
  const double away =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count();
  EXPECT_TRUE(bench.Logged("The instrument went away at point")) << bench.LogText();
  // A notice: the default report level (Priority=2, errors and notices) shows it.
  const auto notices = bench.log.Texts(mlNotice);
  EXPECT_TRUE(std::any_of(notices.begin(), notices.end(), [](const std::string& t) {
    return t.starts_with("The instrument went away at point");
  }));
  emulator.server.SetGone(false);
  ASSERT_TRUE(Within30s([&] { return bench.Logged("The instrument is back after point"); }))
      << bench.LogText();
  const std::size_t setsWhenBack = LevelSets(emulator);
  ASSERT_TRUE(Within30s([&] { return LevelSets(emulator) >= setsWhenBack + 10; }));
  const double stop = run.StopSeconds();
  std::printf("[ figures  ] %d reopens in %.2f s away; Stop answered in %.3f s\n", attempts, away,
              stop);

  // Measured, then missing while away, then measured again.
  const std::vector<double> along = bench.AlongX();
  const auto firstMissing =
      std::find_if(along.begin(), along.end(), [](double v) { return std::isnan(v); });
  ASSERT_NE(firstMissing, along.end());
  const auto firstBack =
      std::find_if(firstMissing, along.end(), [](double v) { return std::isfinite(v); });
  ASSERT_NE(firstBack, along.end()) << "no point was measured after the return";
  const auto missing = firstBack - firstMissing;
  EXPECT_GE(std::count_if(firstBack, along.end(), [](double v) { return std::isfinite(v); }), 9);
  bench.ExpectMissingCounted(static_cast<std::size_t>(missing));
  // The outage is told once, not at every point; the stop is no failure.
  ExpectEachFailureLineOnce(bench);
  EXPECT_FALSE(bench.Logged("Experiment terminated!") && bench.Logged("Device error."));
  // Back, it was greeted again as at any opening.
  const std::vector<Packet> packets = emulator.server.Packets();
  EXPECT_EQ(std::count_if(packets.begin(), packets.end(),
                          [](const Packet& p) { return p.code == STCPIPDevice::kCodeConnect; }),
            2)
      << "the load's greeting and the one of the reopen that brought it back";
}

// A server that stays away costs one refused reopen per pause, the pauses
// growing, and Stop still ends the run at once.
TEST(InstrumentFailureRun, AnInstrumentThatStaysAwayIsTriedAgainOncePerPause) {
  InstallBusInterfaces();
  FailingServer emulator(Mode::kAnswer, 0);
  DriverRunBench bench;
  bench.log.SetAlertOnError(0);
  bench.Load("TCPDEV", ServerKeys(emulator), {});
  ASSERT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
  const int connectsAtLoad = emulator.server.Connects();

  LongRun run(bench);
  ASSERT_TRUE(Within30s([&] { return LevelSets(emulator) >= 10; }));
  emulator.server.SetGone(true);
  const auto gone = std::chrono::steady_clock::now();
  ASSERT_TRUE(Within30s([&] { return emulator.server.Connects() >= connectsAtLoad + 3; }));
  const double stop = run.StopSeconds();
  const double away =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count();
  const int attempts = emulator.server.Connects() - connectsAtLoad;
  std::printf("[ figures  ] %d reopens in %.2f s away; Stop answered in %.3f s\n", attempts, away,
              stop);
  // At once, then after 0.5 s, 1 s, 2 s, ...: never more than one a half second.
  EXPECT_LE(attempts, 1 + static_cast<int>(away / 0.5)) << bench.LogText();
  EXPECT_FALSE(bench.Logged("The instrument is back"));
  EXPECT_EQ(CountLogged(bench, "The instrument went away"), 1u) << bench.LogText();
  ExpectEachFailureLineOnce(bench);
  EXPECT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateCommError) << bench.LogText();
}

// A server that is away at the load: the stored setting of its property
// (loaded with its saved value: flags 16) is kept, not sent into the void,
// and the first reopen that greets it sends it, as a text instrument's does.
TEST(InstrumentFailureRun, AServerAwayAtTheLoadGetsItsStoredSettingsAtItsFirstReopen) {
  InstallBusInterfaces();
  FailingServer emulator(Mode::kAnswer, 0);
  emulator.server.SetGone(true);
  DriverRunBench bench;
  bench.Load("TCPDEV", ServerKeys(emulator) + "Level = 7 dB, 16, 0 dB, -100 dB, 100 dB\n", {});
  SDevice* device = bench.Generator();
  ASSERT_NE(device, nullptr);
  ASSERT_LT(device->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
  const auto levelSets = [&] {
    std::vector<double> values;
    for (const Packet& p : emulator.server.Packets())
      if (p.code == 0) values.push_back(p.value);
    return values;
  };

  EXPECT_TRUE(levelSets().empty());

  // As the next run's start does.
  emulator.server.SetGone(false);
  device->MarkConnectionLost();
  bench.spec.ReopenLostDevices();
  ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
  EXPECT_EQ(levelSets(), std::vector<double>{7.0}) << bench.LogText();
  EXPECT_EQ(device->GetProperty(0)->GetValue(), 7.0);

  // Sent once: a later reopen sends only what a reopen sends.
  device->MarkConnectionLost();
  bench.spec.ReopenLostDevices();
  ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
  EXPECT_EQ(levelSets().size(), 1u);
}

namespace {

// A TDS520A on a pseudo-terminal whose curves tell which of its terms they
// came from: 50 raw (1.0 V) before it first vanished, 25 raw (0.5 V) more
// after each return.
struct ReturningScope {
  explicit ReturningScope(std::filesystem::path link)
      : scope(std::move(link), [this](const std::string& c) { return Answer(c); }) {}
  EmulatorAnswer Answer(const std::string& command) {
    if (command == "CURV?") return {Curve(static_cast<char>(50 + 25 * returns.load()))};
    return replies(command);
  }
  static std::string Curve(char raw) { return "#3500" + std::string(500, raw) + "\n"; }
  std::atomic<int> returns{0};
  TDS520AReplies replies;
  PtyInstrument scope;  // last: its thread answers through the members above
};

// The place of the first log line holding text at or after from; the log's
// size when none.
std::size_t LineOf(const std::vector<std::string>& log, const std::string& text,
                   std::size_t from = 0) {
  for (std::size_t i = from; i < log.size(); ++i)
    if (log[i].find(text) != std::string::npos) return i;
  return log.size();
}

// The stored points of a scope run: the term of the scope each curve came
// from, -1 for a missing point.
std::vector<int> StoredTerms(DriverRunBench& bench) {
  SExperimentLock lock(bench.experiment);
  const SDataStream& set = *bench.experiment.GetStream(0);
  std::vector<int> terms;
  for (int32_t x = 0; x < static_cast<int32_t>(set.sizes[1]); ++x) {
    const int32_t origin[4] = {0, x, 0, 0};
    std::vector<double> curve;
    set.ExtractTrace(16, 0, origin, curve, false);
    EXPECT_FALSE(curve.empty());
    if (curve.empty()) return terms;
    const double first = curve.front();
    EXPECT_TRUE(
        std::all_of(curve.begin(), curve.end(),
                    [&](double v) { return std::isnan(first) ? std::isnan(v) : v == first; }))
        << "a mixed curve at " << x;
    if (std::isnan(first)) {
      terms.push_back(-1);
      continue;
    }
    const double term = (first - 1.0) / 0.5;
    EXPECT_TRUE(term >= 0 && term == std::round(term)) << "point " << x << " holds " << first;
    terms.push_back(static_cast<int>(std::lround(term)));
  }
  return terms;
}

}  // namespace

// The scope vanishes in the middle of a run, "Stop on errors" off, and comes
// back as a new terminal, once or again and again: each reopen sets its
// acquisition up again, so every curve stored after a return is one the
// scope sent; the points in between are missing and counted, never curves of
// zeros; "is back" comes only once a curve was read again; each outage is
// told, and the log grows by a few lines an outage, not a line a retry.
TEST(InstrumentFailureRun, AScopeThatComesBackDuringARunStoresOnlyItsOwnCurves) {
  InstallBusInterfaces();
  const ScratchPortsAllowed ports;
  const struct {
    const char* what;
    int outages;
  } cases[] = {{"one outage", 1}, {"flapping", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReturningScope emulator(TestScratchDir() / "scope7");
    DriverRunBench bench;
    bench.log.SetAlertOnError(0);
    bench.Load("TDS520A", SerialScopeKeys(emulator.scope.Path(), 1000), {});
    ASSERT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateIdle) << bench.LogText();

    LongRun run(bench, "Ch1 offset@Gen", "0 V step 1 nV", "Ch1@Gen");
    ASSERT_TRUE(emulator.scope.WaitFor("CURV?", 5)) << bench.LogText();
    const std::size_t setUps = emulator.scope.Count("DAT:WID 1");
    const std::size_t linesBefore = bench.log.Texts().size();
    for (int outage = 1; outage <= c.outages; ++outage) {
      SCOPED_TRACE("outage " + std::to_string(outage));
      emulator.scope.Vanish();
      ASSERT_TRUE(Within30s([&] {
        return CountLogged(bench, "The instrument went away at point") ==
               static_cast<std::size_t>(outage);
      })) << bench.LogText();
      emulator.returns.store(outage);
      emulator.scope.ComeBack();
      ASSERT_TRUE(Within30s([&] {
        return CountLogged(bench, "The instrument is back after point") ==
               static_cast<std::size_t>(outage);
      })) << bench.LogText();
      ASSERT_TRUE(emulator.scope.WaitFor("CURV?", emulator.scope.Count("CURV?") + 3))
          << bench.LogText();
    }
    const std::size_t linesAfter = bench.log.Texts().size();
    run.StopSeconds();

    // Each reopen set the acquisition up again.
    EXPECT_GE(emulator.scope.Count("DAT:WID 1"), setUps + static_cast<std::size_t>(c.outages))
        << bench.LogText();
    EXPECT_FALSE(bench.Logged("no acquisition is configured")) << bench.LogText();
    // Each outage is told, and its "is back" follows a curve read after it
    // went away; nothing is told twice within one.
    const std::vector<std::string> log = bench.log.Texts();
    std::size_t from = 0;
    for (int outage = 1; outage <= c.outages; ++outage) {
      const std::size_t away = LineOf(log, "The instrument went away at point", from);
      const std::size_t back = LineOf(log, "The instrument is back after point", away);
      ASSERT_LT(back, log.size()) << outage << "\n" << bench.LogText();
      EXPECT_LT(LineOf(log, "Query: nSize:", away), back) << outage << "\n" << bench.LogText();
      from = back;
    }
    // Past the scope's trace of each point, an outage costs a few lines:
    // its failures, each told once, whatever the retries, and the set-up
    // its reopen logs as the run's start did.
    const auto traced = [](const std::string& text) {
      for (const char* trace : {"GetDataCommand", "TrigState: ", "Acquisition Armed",
                                "Query: nSize:", "Acqusition is finished"})
        if (text.starts_with(trace)) return true;
      return false;
    };
    const auto told = std::count_if(log.begin() + static_cast<std::ptrdiff_t>(linesBefore),
                                    log.begin() + static_cast<std::ptrdiff_t>(linesAfter),
                                    [&](const std::string& text) { return !traced(text); });
    EXPECT_LE(told, 20 * c.outages) << bench.LogText();
    for (const std::string& text : log) {
      if (text.find("failed") == std::string::npos || text.find("points lack") != std::string::npos)
        continue;
      EXPECT_LE(std::count(log.begin(), log.end(), text), c.outages) << text;
    }

    // Each point stored is a whole curve of the scope's term at that point,
    // the terms in order, or missing between two terms; none is missing
    // after the last return.
    std::vector<int> terms = StoredTerms(bench);
    // The points the Stop left are missing, not failed.
    while (!terms.empty() && terms.back() < 0) terms.pop_back();
    std::vector<std::size_t> curves(static_cast<std::size_t>(c.outages) + 1, 0);
    int term = 0;
    std::size_t missing = 0;
    bool gap = false;
    for (std::size_t x = 0; x < terms.size(); ++x) {
      if (terms[x] < 0) {
        ++missing;
        gap = true;
        continue;
      }
      ASSERT_LE(terms[x], c.outages) << "point " << x;
      ASSERT_EQ(terms[x], gap ? term + 1 : term) << "point " << x << ": a curve out of its term";
      term = terms[x];
      gap = false;
      ++curves[static_cast<std::size_t>(term)];
    }
    EXPECT_EQ(term, c.outages);
    EXPECT_FALSE(gap) << "a missing point after the last return";
    EXPECT_GE(curves.front(), 3u);
    EXPECT_GE(curves.back(), 3u);
    // The point a Stop cut short, when one was under way, is counted too.
    const auto counted = [&](std::size_t n) {
      return bench.Logged(std::to_string(n) +
                          " points lack 1 of 1 scans; they are stored as missing.");
    };
    EXPECT_TRUE(counted(missing) || counted(missing + 1)) << missing << "\n" << bench.LogText();
  }
}

// The device server is only ever written to: a property declared readable
// has no value at a point either, so a signal bound to it is refused when
// the experiment is prepared, with the reason, instead of storing 0 at
// every point.
TEST(InstrumentFailureRun, ASignalOnADeviceServerPropertyIsRefusedWithTheReason) {
  InstallBusInterfaces();
  FailingServer emulator(Mode::kAnswer, 0);
  const struct {
    const char* access;
    const char* reason;
  } cases[] = {
      {"rwrite", "cannot be read at a point: the device server is never asked for a value."},
      {"read", "cannot be read at a point: the device server is never asked for a value."},
      {"a", "cannot be read at a point: the device server is never asked for a value."},
      {"write", "cannot be read: it is write-only."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.access);
    DriverRunBench bench;
    bench.Load("TCPDEV",
               "IP=127.0.0.1\nPort=" + std::to_string(emulator.server.Port()) +
                   "\nReadTimeOut=5 s\nConnectTimeOut=2 s\nUseEOP=0\npar0 = Level, dB, " +
                   c.access + ", hshake, 1, 1, 1\n",
               {});
    ASSERT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
    bench.PrepareSignal("Level@Gen");
    EXPECT_NE(bench.experiment.state, 1);
    EXPECT_TRUE(bench.Logged(std::string("Signal 'a': 'Level@Gen' ") + c.reason))
        << bench.LogText();
  }
}
