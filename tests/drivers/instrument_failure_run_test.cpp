// Whole runs against a remote device server that fails mid-run (goes
// silent, answers garbage, vanishes) through the real TCP/IP interface,
// with "Stop on errors" on and off: a point whose instrument failed is
// never stored as a value, a run that ends on the failure ends terminated,
// and the next run, once the server is back, completes without a reload.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "core/data_stream.h"
#include "driver_run_util.h"
#include "emulators/tcp_device_emulator.h"
#include "interfaces/bus_interfaces.h"

namespace {

enum class Mode { kAnswer, kSilent, kGarbage, kGone };

// The server answers the greeting and the first `good` sets, then fails as
// `mode` says until it is told to come back.
struct FailingServer {
  explicit FailingServer(Mode failure, int good) : mode(failure), goodSets(good) {}

  PacketServer::Answer Answer(const Packet& p) {
    const bool set = p.code >= 0;
    if (set && sets.fetch_add(1) >= goodSets.load() && !back.load()) {
      switch (mode) {
        case Mode::kSilent: return {};
        case Mode::kGarbage: return {ValueReply(p.code + 77, 0, -1.0)};
        case Mode::kGone: server.SetGone(true); return {"", true};
        case Mode::kAnswer: break;
      }
    }
    return PacketServer::Echo(p);
  }
  void ComeBack() {
    back.store(true);
    server.SetGone(false);
  }

  Mode mode;
  std::atomic<int> goodSets;
  std::atomic<int> sets{0};
  std::atomic<bool> back{false};
  PacketServer server{[this](const Packet& p) { return Answer(p); }};
};

// The readings of the one data set along X, at the first point of T.
std::vector<double> AlongX(const SExperiment& experiment) {
  std::vector<double> along;
  const int32_t origin[4] = {0, 0, 0, 0};
  if (experiment.GetStreams().empty()) return along;
  experiment.GetStream(0)->ExtractTrace(16, 1, origin, along, false);
  return along;
}

// Starts the prepared experiment again and waits for the run to end.
bool RunAgain(DriverRunBench& bench) {
  bench.demon.PrepareExperiment(&bench.experiment);
  return bench.StartAndWaitForEnd();
}

TEST(InstrumentFailureRun, AFailedPointIsNeverDataAndTheInstrumentIsUsedAgainWhenBack) {
  struct Case {
    Mode mode;
    bool stopOnErrors;
  };
  const std::vector<Case> cases = {
      {Mode::kSilent, false}, {Mode::kGarbage, false}, {Mode::kGone, false},
      {Mode::kSilent, true},  {Mode::kGarbage, true},  {Mode::kGone, true},
  };
  InstallBusInterfaces();
  constexpr int32_t kPoints = 6;
  constexpr int kGoodSets = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("mode ") + std::to_string(static_cast<int>(c.mode)) +
                 (c.stopOnErrors ? ", stop on errors" : ", going on"));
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

    const std::vector<double> along = AlongX(bench.experiment);
    ASSERT_EQ(along.size(), static_cast<std::size_t>(kPoints));
    std::size_t firstMissing = along.size();
    for (std::size_t p = 0; p < along.size(); ++p)
      if (std::isnan(along[p])) {
        firstMissing = p;
        break;
      }
    ASSERT_LT(firstMissing, along.size()) << "the failed point holds a value";
    for (std::size_t p = 0; p < firstMissing; ++p) EXPECT_TRUE(std::isfinite(along[p])) << p;
    if (c.stopOnErrors) {
      EXPECT_TRUE(bench.Logged("Device error. Gen:"));
      EXPECT_TRUE(bench.Logged("Experiment terminated!"));
      EXPECT_TRUE(bench.Logged("The run ended on an error; its data are kept in"));
    } else {
      // Going on: every later point failed too, each stored as missing.
      for (std::size_t p = firstMissing; p < along.size(); ++p) EXPECT_TRUE(std::isnan(along[p]));
      EXPECT_TRUE(bench.Logged(std::to_string(kPoints - static_cast<int>(firstMissing)) +
                               " points failed; they are stored as missing."));
      EXPECT_FALSE(bench.Logged("Experiment terminated!"));
    }

    emulator.ComeBack();
    bench.log.Clear();
    ASSERT_TRUE(RunAgain(bench));
    EXPECT_FALSE(bench.Logged("Device error.")) << "the instrument is used again";
    EXPECT_FALSE(bench.Logged("points failed"));
    for (double v : AlongX(bench.experiment)) EXPECT_TRUE(std::isfinite(v));
    std::string texts;
    for (const std::string& t : bench.log.Texts()) texts += t + "\n";
    EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle) << texts;
  }
}

}  // namespace
