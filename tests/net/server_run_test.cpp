// A whole run driven by a client over loopback TCP: configuration, the
// experiment, the start, data updates until the end, and the save into the
// client's files; the same beside clients that send damaged blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "core/axis.h"
#include "core/data_stream.h"
#include "core/mail_box.h"
#include "core/plot_records.h"
#include "core/variable.h"
#include "experiment/experiment.h"
#include "framework/config_key.h"
#include "framework/device_image.h"
#include "framework/dummy_device.h"
#include "framework/runner_options.h"
#include "framework/spectrometer_image.h"
#include "net/heap_peak.h"
#include "net/net_test_util.h"
#include "net/remote_file_save.h"
#include "net/server.h"
#include "runner/demon.h"
#include "runner/job_list.h"
#include "runner/spectrometer.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int32_t kRunLocalId = 99;
constexpr int32_t kScans = 30;
constexpr int32_t kRunnerTraceKey = 3;

std::string TextItemOf(const RawBlock& b, int32_t id) {
  const auto item = ItemOf(b, id);
  return item ? item->GetText() : std::string();
}

bool IsFinished(const RawBlock& b) {
  return b.Code() == tcpGeneralInfo && TextItemOf(b, 1) == "Experiment execution is finished.";
}

// A runner block that carries the state item with that state.
bool CarriesState(const RawBlock& b, int32_t state) {
  int32_t v = -1;
  const auto item = ItemOf(b, SDemonImage::kItemState);
  return b.Code() == tcpInfoDemon && item && item->GetInt(v) && v == state;
}

SSerialBlock Subscription(uint8_t kind, int32_t index, int32_t key, uint32_t dimension,
                          std::array<int32_t, 4> position = {0, 0, 0, 0}) {
  SDataTransfer t;
  t.kind = kind;
  t.dataIndex = index;
  t.key = key;
  t.traceDimension = dimension;
  for (int i = 0; i < 4; ++i) t.position[i] = position[static_cast<std::size_t>(i)];
  SSerialBlock item(SThreadConfig::kItemTransfer);
  t.Serialize(item);
  return item;
}

// The next block of that code; false at the time-out.
std::optional<RawBlock> Next(RawClient& c, int code, std::chrono::milliseconds t = 20s) {
  return c.ReadBlockOf(code, t);
}

// Reads blocks until one satisfies done; false when none came in time.
bool ReadUntil(RawClient& c, const std::function<bool(const RawBlock&)>& done,
               std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end)
    if (auto b = c.ReadBlock(std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now()));
        b && done(*b))
      return true;
  return false;
}

class RunOverTcp : public ::testing::Test {
protected:
  void SetUp() override {
    root = fs::canonical(TestScratchDir());
    fs::create_directories(root / "data");
    auto t = std::make_unique<SManualTimer>();
    timer = t.get();
    server = std::make_unique<SServer>((root / "data").string(), kRunLocalId, std::move(t));
    server->SetDirectories({(root / "data").string(),
                            ExampleFile("dummy.cfg").parent_path().string(),
                            (root / "data").string(), (root / "data").string()});
    SRunnerOptions options;
    options.AutoSaveDir = (root / "save").string();
    options.ExpFinishSaveCopy = false;
    server->Runner().ApplyOptions(options);
    server->SetLogFile((root / "server.log").string());
    server->SetAddress("127.0.0.1", 0);
    server->Connect();
    ASSERT_TRUE(server->IsOnline());
    ticker = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested() && ticking.load()) {
        timer->Tick();
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  void TearDown() override {
    ticker.request_stop();
    if (ticker.joinable()) ticker.join();
    server.reset();
  }

  std::unique_ptr<RawClient> Client(int32_t mask) {
    return SubscribedClient(server->ListeningPort(), mask);
  }

  // Loads the dummy configuration through the client; its devices answer
  // after delay seconds. The digitizer repeats its trace in every scan, so
  // that one scan's trace is the mean of the run.
  void LoadDummies(RawClient& c, double delay) {
    ASSERT_TRUE(c.Write(BlockBytes(tcpLoadCFGCFPfile, {IntItem(0, 0), TextItem(1, "dummy.cfg")})));
    ASSERT_TRUE(Next(c, tcpInfoCFGCFPfile));
    auto lock = server->Lock();
    for (int32_t i = 1; SDevice* d = server->Spectrometer().GetDevice(i); ++i) {
      if (SDeviceProp* p = d->GetProperty(SDummyDevice::kDelay)) p->SetValue(delay);
      if (d->GetName() == "Digitizer") d->DefineConfigKey("DataStyle", "Sinus", "");
    }
  }

  // Loads the configuration and the experiment through the client; shape
  // may change the experiment before it is sent.
  void Prepare(RawClient& c, const std::function<void(SExperiment&)>& shape = nullptr,
               int32_t scans = kScans) {
    // The dummy devices answer soon, so that a run spans a few ticks.
    ASSERT_NO_FATAL_FAILURE(LoadDummies(c, 0.004));
    // The example's signal has no source yet: the user picks the digitizer.
    auto experiment =
        SExperiment::LoadExperiment(ExampleFile("echo.exp").string(), "d01", {}, false);
    experiment->expAxes.GetAxis(kAxisSignal, false)->FindVariable("a")->SetSource("Re@Digitizer");
    if (shape) shape(*experiment);
    STCPIPSerialBlock send(tcpSendTPLEXPfile);
    experiment->Serialize(send, 0);
    send.BuildDataBlock();
    ASSERT_TRUE(c.Write(BytesOf(send)));
    auto prepared = Next(c, tcpInfoTPLEXPfile, 60s);
    ASSERT_TRUE(prepared);
    // The prepared copy has the repetition time, which the user sets.
    SExperiment mirror;
    SSerialBlock payload;
    payload.Bytes = prepared->payload;
    mirror.Deserialize(payload);
    mirror.ClearChanges();
    SVariable* repTime = mirror.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime");
    ASSERT_NE(repTime, nullptr);
    repTime->SetDefinitionText("1 ms");
    // Scans enough for a run to span several ticks.
    mirror.expAxes.GetAxis(kAxisP, false)->SetRepeats(scans);
    STCPIPSerialBlock edit(tcpEditTPLEXPfile);
    mirror.Serialize(edit, 1);
    edit.BuildDataBlock();
    ASSERT_TRUE(c.Write(BytesOf(edit)));
    std::string error;
    EXPECT_TRUE(WaitExperimentReady(*server, error)) << error;
  }

  // Subscribes, starts, reads updates until the end; returns the updates seen.
  int RunToTheEnd(RawClient& c) {
    // The runner-filled trace comes as whole doubles (SB mode 0).
    EXPECT_TRUE(c.Write(
        BlockBytes(tcpDataUpdateRequest,
                   {IntItem(SThreadConfig::kItemResizeTransfers, 3), Subscription(2, 0, 1, 0),
                    Subscription(0, 0, 2, 3), Subscription(8, 0, kRunnerTraceKey, 0),
                    IntItem(SThreadConfig::kItemSBMode, 0)})));
    EXPECT_TRUE(c.Write(BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, 5)})));
    int updates = 0;
    bool emptyUpdate = false;
    bool finished = false;
    int runnerTraces = 0;
    std::vector<double> runnerTrace;
    while (auto b = c.ReadBlock(30s)) {
      if (b->Code() == tcpDataUpdate) {
        ++updates;
        if (b->payload.empty()) emptyUpdate = true;
        if (b->payload.size() > kPackedHeaderSize && b->payload[0] == 8 &&
            static_cast<int32_t>(GetLE32(&b->payload[28])) == kRunnerTraceKey) {
          SPlotTraceWithAllocate trace;
          SCompressionParameters info;
          std::istringstream in(b->payload);
          in.seekg(kPackedHeaderSize);
          EXPECT_TRUE(ReadPackedTrace(in, trace, info, false));
          EXPECT_FALSE(info.Packed);
          if (trace.Count > 0) {
            ++runnerTraces;
            runnerTrace.assign(trace.Y, trace.Y + trace.Count);
          }
        }
      }
      if (IsFinished(*b)) {
        finished = true;
        break;
      }
    }
    // The subscription along dimension 3 has no axis definition.
    EXPECT_TRUE(emptyUpdate);
    EXPECT_TRUE(WaitUntil([&] { return server->Runner().GetState() == SDemonImage::kReady; }))
        << "state " << int(server->Runner().GetState()) << " finished " << finished << " thread "
        << server->Runner().ThreadFinished.load();
    // The loop filled the runner trace from a scan while the run went on: it
    // is the run's mean trace, as every scan is the same.
    EXPECT_GT(runnerTraces, 0);
    std::vector<double> mean;
    {
      auto lock = server->Runner().LockExperiment();
      SExperimentLock experimentLock(*server->Runner().GetExperiment());
      const SDataStream* set = server->Runner().GetExperiment()->GetStream(0);
      EXPECT_NE(set, nullptr);
      if (set) {
        const int32_t origin[4] = {0, 0, 0, 0};
        set->ExtractTrace(SDataTransferRequest::kKindSum, 0, origin, mean, true);
      }
    }
    EXPECT_GT(mean.size(), 1u);
    EXPECT_EQ(runnerTrace.size(), mean.size());
    double largest = 0;
    for (std::size_t i = 0; i < std::min(mean.size(), runnerTrace.size()); ++i) {
      largest = std::max(largest, std::abs(mean[i]));
      EXPECT_NEAR(runnerTrace[i], mean[i], 1e-6) << "point " << i;
    }
    EXPECT_GT(largest, 0.0);
    return updates;
  }

  // Starts the run with the server ticking and reads until its end, which
  // may be up to wait after the block before.
  void StartAndWaitForTheEnd(RawClient& c, std::chrono::milliseconds wait = 120s) {
    ticking.store(true);
    ticker = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested() && ticking.load()) {
        timer->Tick();
        std::this_thread::sleep_for(20ms);
      }
    });
    ASSERT_TRUE(c.Write(BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, 5)})));
    bool finished = false;
    while (auto b = c.ReadBlock(wait))
      if ((finished = IsFinished(*b))) break;
    EXPECT_TRUE(finished);
    EXPECT_TRUE(WaitUntil([&] { return server->Runner().GetState() == SDemonImage::kReady; }));
  }

  // The parts the server would write now.
  std::string ServerPart(int part) {
    std::ostringstream out;
    // The run-state lock (of the settings) before the experiment lock.
    const SRunnerOptions options = server->Runner().GetOptions();
    const SSaveFormat format = server->Runner().GetSaveFormat();
    auto lock = server->Runner().LockExperiment();
    server->Runner().GetExperiment()->WriteFilePart(part, out, format, options.NormalizeData,
                                                    options.ProgramVersion);
    return out.str();
  }

  // Saves parts 0 and 1 into client files and compares them with the server's.
  void SaveAndCompare(RawClient& c, const std::string& name) {
    const std::string header = ServerPart(SExperiment::fpHeader);
    const std::string data = ServerPart(SExperiment::fpBinary);
    SRemoteFileSave saves;
    const fs::path exp = root / (name + ".exp"), d01 = root / (name + ".d01");
    for (const auto& [part, path] : {std::pair{0, exp}, std::pair{1, d01}}) {
      SFileSaveData request = saves.AddRequest(static_cast<uint8_t>(part), path.string());
      ASSERT_TRUE(request.Opened);
      STCPIPSerialBlock block(tcpAllData);
      request.Serialize(block);
      block.BuildDataBlock();
      ASSERT_TRUE(c.Write(BytesOf(block)));
    }
    int finished = 0;
    while (finished < 2) {
      // Saves of hostile clients take turns with these, each streamed at
      // the server's pace: the wait is generous.
      auto b = Next(c, tcpAllData, 120s);
      // What the server last logged tells what held the save.
      ASSERT_TRUE(b) << "no save block for 120 s (closed: " << c.Eof()
                     << ", waiting saves: " << server->FileSaveThread().Pending()
                     << "); the server's log ends with:\n"
                     << LogTail();
      if (saves.HandleDataBlock(*ToBlock(*b)).Finished) ++finished;
    }
    EXPECT_EQ(ReadFileBytes(exp), header);
    EXPECT_EQ(ReadFileBytes(d01), data);
    EXPECT_GT(data.size(), 64u * 512u * 8u);
  }

  std::string LogTail() {
    server->FlushRepeats();
    const std::string log = ReadFileBytes(root / "server.log");
    return log.substr(log.size() > 4096 ? log.size() - 4096 : 0);
  }

  fs::path root;
  SManualTimer* timer = nullptr;
  std::unique_ptr<SServer> server;
  std::atomic<bool> ticking{false};
  std::jthread ticker;
};

}  // namespace

// The operator's own window sends and runs an experiment of a long
// two-channel digitizer trace, beyond what another client may make the
// server hold; the same from another client is refused, with the reason.
TEST_F(RunOverTcp, TheOperatorRunsATwoChannelTransientOf200000Samples) {
  const auto longTrace = [](SExperiment& e) {
    e.expAxes.GetAxis(kAxisT, false)->SetPointCount(200000);
    e.expAxes.GetAxis(kAxisX, false)->SetPointCount(2);
  };
  auto peer = Client(smLog);
  {
    auto e = SExperiment::LoadExperiment(ExampleFile("echo.exp").string(), "d01", {}, false);
    longTrace(*e);
    STCPIPSerialBlock send(tcpSendTPLEXPfile);
    e->Serialize(send, 0);
    send.BuildDataBlock();
    ASSERT_TRUE(peer->Write(BytesOf(send)));
    bool told = false;
    while (auto b = peer->ReadBlockOf(tcpLogMessage, 30s))
      if ((told = LogOf(b->payload).Text.find("more than a client may make them hold (2048 KB)") !=
                  std::string::npos))
        break;
    EXPECT_TRUE(told);
  }
  auto c = Client(-1);
  server->SetOwnLinkPort(c->LocalPort());
  ASSERT_NO_FATAL_FAILURE(Prepare(*c, longTrace, 1));
  {
    auto lock = server->Runner().LockExperiment();
    ASSERT_EQ(server->Experiment().expAxes.GetAxis(kAxisT, false)->GetPointCount(), 200000);
    EXPECT_GT(server->Experiment().ValueBytesAfter(nullptr), SServer::kMaxClientValueBytes);
  }
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForTheEnd(*c));
  auto lock = server->Runner().LockExperiment();
  SExperimentLock experimentLock(*server->Runner().GetExperiment());
  const SDataStream* set = server->Runner().GetExperiment()->GetStream(0);
  ASSERT_NE(set, nullptr);
  std::vector<double> trace;
  const int32_t origin[4] = {0, 0, 0, 0};
  set->ExtractTrace(SDataTransferRequest::kKindSum, 0, origin, trace, true);
  EXPECT_EQ(trace.size(), 200000u);
}

// A fine field sweep with its two signals on the sweep axis: the operator's
// own window loads it from the server's folder and runs it to its end; a
// peer's load of the same file is refused, and told why.
TEST_F(RunOverTcp, TheOperatorRunsASweepOf65536PointsWithItsSignalsOnTheSweepAxis) {
  constexpr int32_t kPoints = 65536;
  // Its signals are read at each point: the program detects none.
  std::string file = ExperimentFileWith(
      "transient = T,1,1", "sweep0 = X," + std::to_string(kPoints) + ",1,tau,techo,a,b");
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"signal a, b\n", ""},
                                 {"detect 'a', 'b'\n", ""},
                                 {"RepTime = 1 ms", "RepTime = 1 us"}}) {
    const auto at = file.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    file.replace(at, from.size(), to);
  }
  WriteFileBytes(root / "data" / "sweep.exp", file);
  const Bytes load = BlockBytes(tcpLoadTPLEXPfile, {IntItem(0, 3), TextItem(1, "sweep.exp")});
  {
    auto peer = Client(smLog);
    ASSERT_TRUE(peer->Write(load));
    bool told = false;
    while (auto b = peer->ReadBlockOf(tcpLogMessage, 30s))
      if ((told = LogOf(b->payload).Text.find("'s load may bring (2048 KB).") != std::string::npos))
        break;
    EXPECT_TRUE(told);
  }
  auto c = Client(-1);
  server->SetOwnLinkPort(c->LocalPort());
  // The devices answer at once: the run takes the dispatch of its points.
  ASSERT_NO_FATAL_FAILURE(LoadDummies(*c, 0));
  ASSERT_TRUE(c->Write(load));
  ASSERT_TRUE(Next(*c, tcpInfoTPLEXPfile, 60s));
  {
    auto lock = server->Runner().LockExperiment();
    ASSERT_EQ(server->Experiment().expAxes.GetAxis(kAxisX, false)->GetPointCount(), kPoints);
    EXPECT_GT(server->Experiment().ValueBytesAfter(nullptr), SServer::kMaxClientValueBytes);
  }
  std::string error;
  ASSERT_TRUE(WaitExperimentReady(*server, error)) << error;
  // Seconds under the address sanitizer, about a minute under the thread
  // sanitizer: the time-out leaves room for two busy cores.
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForTheEnd(*c, 600s));
  // Both signals hold a measured value at every point of the sweep.
  auto lock = server->Runner().LockExperiment();
  SExperimentLock experimentLock(*server->Runner().GetExperiment());
  const auto& sets = server->Runner().GetExperiment()->GetStreams();
  ASSERT_EQ(sets.size(), 2u);
  for (const SDataStream* set : sets) {
    std::vector<double> line;
    const int32_t origin[4] = {0, 0, 0, 0};
    set->ExtractTrace(SDataTransferRequest::kKindSum, 0, origin, line, true);
    ASSERT_EQ(line.size(), static_cast<std::size_t>(kPoints));
    EXPECT_EQ(std::count_if(line.begin(), line.end(), [](double v) { return std::isnan(v); }), 0);
  }
}

// The tick's report of a run's progress waits for no lock that the run's
// loop holds while it works: a client's state request is answered while the
// experiment is held (as the loop holds it to clear a large run's data sets
// at its start or to take a scan), and the tick waits without holding the
// runner's state.
TEST_F(RunOverTcp, AStateRequestIsAnsweredWhileTheExperimentIsHeldDuringARun) {
  auto c = Client(-1);
  ASSERT_NO_FATAL_FAILURE(Prepare(*c, nullptr, 1000));
  ASSERT_TRUE(c->Write(
      BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, SDemonImage::kRunning)})));
  ASSERT_TRUE(WaitUntil([&] { return server->Runner().GetState() == SDemonImage::kRunning; }, 60s));
  // Paused, the loop waits without the experiment and no data are on their
  // way: the tick goes on to its progress report.
  ASSERT_TRUE(
      c->Write(BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, SDemonImage::kPaused)})));
  ASSERT_TRUE(WaitUntil([&] { return server->Runner().GetState() == SDemonImage::kPaused; }, 60s));
  auto asker = Client(0);
  {
    std::optional<SExperimentLock> held(std::in_place, *server->Runner().GetExperiment());
    server->ClearAlertBits(alertAcqData);
    std::jthread tick([&] { timer->Tick(); });
    EXPECT_TRUE(asker->Write(BlockBytes(tcpInfoDemon, {})));
    EXPECT_TRUE(Next(*asker, tcpInfoDemon, 60s));
    held.reset();
  }
  ASSERT_TRUE(c->Write(
      BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, SDemonImage::kStopping)})));
}

TEST_F(RunOverTcp, AClientRunsAnExperimentAndSavesItsFiles) {
  auto c = Client(-1);
  auto runnerOnly = Client(0x20);
  auto experimentOnly = Client(0x100);
  Prepare(*c);
  // The start is answered with the runner's changes, to masks 0x20 and 0x40.
  ASSERT_TRUE(c->Write(BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, 5)})));
  auto started = [](RawClient& client, std::chrono::milliseconds t) {
    const auto end = std::chrono::steady_clock::now() + t;
    while (auto b = client.ReadBlock(std::chrono::duration_cast<std::chrono::milliseconds>(
               end - std::chrono::steady_clock::now())))
      if (CarriesState(*b, SDemonImage::kRunning)) return true;
    return false;
  };
  EXPECT_TRUE(started(*runnerOnly, 10s));
  EXPECT_FALSE(started(*experimentOnly, 300ms));
  while (auto b = c->ReadBlock(30s))
    if (IsFinished(*b)) break;
  ASSERT_TRUE(WaitUntil([&] { return server->Runner().ThreadFinished.load(); }, 30s));
  runnerOnly.reset();
  experimentOnly.reset();
  ticking.store(true);
  ticker = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      timer->Tick();
      std::this_thread::sleep_for(20ms);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return server->Runner().GetState() == SDemonImage::kReady; }));
  EXPECT_GT(RunToTheEnd(*c), 0);
  SaveAndCompare(*c, "client");
}

namespace {

// Codes a hostile client may use: everything but what legitimately stops,
// replaces or reshapes the good client's run (a peer may do those; the test
// keeps the good run deterministic).
bool HostileCode(int code) {
  switch (code) {
    case tcpLoadCFGCFPfile:
    case tcpSaveCFGCFPfile:
    case tcpSetParsCFG:
    case tcpSetParsCFP:
    case tcpLoadTPLEXPfile:
    case tcpSendTPLEXPfile:
    case tcpEditTPLEXPfile:
    case tcpRevertTPLEXPfile:
    case tcpEditDemon:
    case tcpEditBatch:
    case tcpEditAcqEngine:
    case tcpGeneralInfo: return false;
    default: return true;
  }
}

// One hostile connection: random and mutated blocks, then a close that may
// cut a block in half.
void Hostile(uint16_t port, std::mt19937& rng) {
  RawClient c(port);
  if (!c.Connected()) return;
  c.SetSendTimeout(200ms);
  std::uniform_int_distribution<int> byte(0, 255);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  auto code = [&] {
    int k;
    do k = pick(40);
    while (!HostileCode(k));
    return k;
  };
  const int blocks = 1 + pick(12);
  for (int n = 0; n < blocks; ++n) {
    Bytes bytes;
    switch (pick(7)) {
      case 0: {  // random bytes
        bytes.resize(static_cast<std::size_t>(1 + pick(200)));
        for (auto& b : bytes) b = static_cast<uint8_t>(byte(rng));
        break;
      }
      case 1: {  // a header announcing far more than follows
        bytes = Header('B', static_cast<uint8_t>(code()), 0x7FFFFFF0u);
        bytes.resize(bytes.size() + 16, 0);
        break;
      }
      case 2: {  // huge counts in a configuration
        bytes = BlockBytes(
            pick(2) ? tcpPeerThreadConfig : tcpDataUpdateRequest,
            {IntItem(SThreadConfig::kItemResizeTransfers, 0x7FFFFFFF),
             IntItem(SThreadConfig::kItemTransferIndex, pick(3) - 1),
             Subscription(static_cast<uint8_t>(pick(20)), pick(5) - 2, 1,
                          static_cast<uint32_t>(pick(6)), {pick(600) - 50, pick(100), 1 << 30, -1}),
             IntItem(SThreadConfig::kItemResizeForms, 1 << 30),
             IntItem(SThreadConfig::kItemScopePoints, pick(3))});
        break;
      }
      case 3: {  // runner-filled subscriptions, to be dropped by a disconnect
        bytes = BlockBytes(
            tcpDataUpdateRequest,
            {IntItem(SThreadConfig::kItemResizeTransfers, 2), Subscription(8, 0, 1, 0),
             Subscription(8, pick(4) - 1, 2, 0), IntItem(SThreadConfig::kItemVBPoints, 0)});
        break;
      }
      case 4: {  // items of the wrong type
        bytes = BlockBytes(code(), {TextItem(0, "x"), IntItem(1, pick(1000)), SSerialBlock(2),
                                    TextItem(SThreadConfig::kItemTransfer, "\x01\x02")});
        break;
      }
      case 5: {  // a well-formed block with flipped bytes
        bytes = BlockBytes(code(), {IntItem(0, pick(5)), TextItem(1, "../../etc/passwd")});
        for (int i = 0; i < 4; ++i)
          bytes[static_cast<std::size_t>(pick(static_cast<int>(bytes.size())))] ^=
              static_cast<uint8_t>(1 + pick(255));
        break;
      }
      default: {  // unknown codes and a bad first byte
        bytes = Header(pick(2) ? 'X' : 'B', static_cast<uint8_t>(33 + pick(200)), 4);
        bytes.insert(bytes.end(), {1, 2, 3, 4});
        break;
      }
    }
    // Whatever the mutation made of it, the code stays one a hostile client uses.
    if (bytes.size() > 2 && (bytes[0] == 'B' || bytes[0] == 'E') && !HostileCode(bytes[2]))
      bytes[2] = static_cast<uint8_t>(code());
    // Sometimes only the first part of the block, then the connection goes.
    if (pick(8) == 0) {
      bytes.resize(static_cast<std::size_t>(pick(static_cast<int>(bytes.size()))));
      c.Write(bytes);
      return;
    }
    if (!c.Write(bytes)) return;
  }
}

}  // namespace

// The time is bounded: MORVASK_HOSTILE_SECONDS (default 10) for the hostile
// clients; the good run repeats until then.
TEST_F(RunOverTcp, HostileClientsNeitherCrashTheServerNorStopAGoodRun) {
  int seconds = 10;
  if (const char* s = std::getenv("MORVASK_HOSTILE_SECONDS")) seconds = std::max(1, std::atoi(s));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  ticking.store(true);
  ticker = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      timer->Tick();
      std::this_thread::sleep_for(20ms);
    }
  });
  // The good client's experiment first: a hostile tcpFinalTPLEXPfile would
  // otherwise pass for the answer it waits for.
  auto c = Client(-1);
  Prepare(*c);
  std::atomic<int> connections{0};
  std::vector<std::jthread> hostile;
  for (int i = 0; i < 4; ++i)
    hostile.emplace_back([&, i](std::stop_token stop) {
      std::mt19937 rng(static_cast<unsigned>(1234 + i));
      // Past the time only until a few connections were made, however slow.
      for (int n = 0; n < 5000 && !stop.stop_requested() &&
                      (std::chrono::steady_clock::now() < end || connections.load() <= 10);
           ++n) {
        Hostile(server->ListeningPort(), rng);
        connections.fetch_add(1);
      }
    });

  int runs = 0;
  do {
    ASSERT_GT(RunToTheEnd(*c), 0);
    SaveAndCompare(*c, "good" + std::to_string(runs));
    ++runs;
  } while (std::chrono::steady_clock::now() < end);
  for (auto& h : hostile) h.join();
  EXPECT_GT(connections.load(), 10);
  EXPECT_GE(runs, 1);
  EXPECT_TRUE(server->IsOnline());
}

namespace {

// A loopback listener that counts the connections made to it.
class CountingListener {
public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~CountingListener() { ::close(fd_); }
  uint16_t Port() const { return port_; }
  // Connections waiting to be accepted (none is ever accepted).
  int Pending() const {
    pollfd pfd{fd_, POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0 ? 1 : 0;
  }

private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A spectrometer block that sets one session key of a device.
SSerialBlock DeviceKey(const std::string& key, const std::string& value) {
  SConfigKey k;
  k.Name = key;
  k.Value = value;
  SSerialBlock keyItem(SDeviceImage::kItemKey);
  k.Serialize(keyItem);
  SSerialBlock deviceItem(SSpecImage::kItemDevice);
  STCPIPSerialBlock::PackItems(deviceItem, {TextItem(SDeviceImage::kItemKeyName, key), keyItem});
  return deviceItem;
}

}  // namespace

// What once froze or cut the operator's window or held the server: a 1 MiB
// chat, an edit of 8 M points, three peers sending edits of 2 M points and
// edits of the most points a client may set,
// device blocks during a run, a peer aiming an instrument session at a port
// of its own, a 256 MiB header sent a byte at a time, four connections
// holding the receive budget, and keep-alives up to the cap. The program's
// own window stays linked and its questions are answered, and so are another
// client's; memory stays bounded, no peer-named address is connected to, and
// a newcomer runs and saves.
TEST_F(RunOverTcp, HostilePeersNeitherCutTheOwnWindowNorHoldTheServer) {
  STCPServerLimits limits = server->Limits();
  limits.BlockTimeOut = 1000ms;
  server->SetLimits(limits);
  ticking.store(true);
  ticker = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      timer->Tick();
      std::this_thread::sleep_for(20ms);
    }
  });
  // The heap, not the resident size: the sanitizers keep their own memory
  // for every thread that ran (each connection has a reader) and for freed
  // blocks they hold back, which is not the server's.
  SHeapPeak heap;

  // The program's own window: read all the time, as its receive thread does,
  // and ask the server something every 100 ms, as an operator would. An
  // idle server has nothing to tell a window that subscribed to nothing, so
  // only the answers show whether the server is there for it; the job list
  // is asked, as nothing else sends it in this test.
  auto own = Client(-1);
  server->SetOwnLinkPort(own->LocalPort());
  std::atomic<int> ownBlocks{0}, ownRunnerInfo{0}, ownAnswers{0};
  std::atomic<bool> ownClosed{false};
  std::atomic<int64_t> longestGapMs{0}, longestAnswerMs{0};
  const auto keepLongest = [](std::atomic<int64_t>& longest,
                              std::chrono::steady_clock::duration d) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    int64_t seen = longest.load();
    while (ms > seen && !longest.compare_exchange_weak(seen, ms)) {}
  };
  std::jthread ownReader([&](std::stop_token stop) {
    auto last = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      auto b = own->ReadBlock(100ms);
      const auto now = std::chrono::steady_clock::now();
      if (!b) {
        if (own->Eof()) ownClosed.store(true);
        continue;
      }
      ++ownBlocks;
      if (b->Code() == tcpInfoDemon) ++ownRunnerInfo;
      if (b->Code() == tcpInfoBatch) ++ownAnswers;
      keepLongest(longestGapMs, now - last);
      last = now;
    }
  });
  std::jthread ownAsker([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const int answers = ownAnswers.load();
      const auto asked = std::chrono::steady_clock::now();
      if (!own->Write(BlockBytes(tcpInfoBatch, {}))) return;
      while (ownAnswers.load() == answers && !stop.stop_requested() && !ownClosed.load())
        std::this_thread::sleep_for(1ms);
      if (ownAnswers.load() != answers)
        keepLongest(longestAnswerMs, std::chrono::steady_clock::now() - asked);
      std::this_thread::sleep_for(100ms);
    }
  });

  // Another client asks as the own window does; its longest wait is kept.
  auto other = Client(-1);
  std::atomic<int> otherAnswers{0};
  std::atomic<int64_t> otherLongestMs{0};
  std::jthread otherReader([&](std::stop_token stop) {
    while (!stop.stop_requested())
      if (auto b = other->ReadBlock(100ms); b && b->Code() == tcpInfoBatch) ++otherAnswers;
  });
  std::jthread otherAsker([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const int answers = otherAnswers.load();
      const auto asked = std::chrono::steady_clock::now();
      if (!other->Write(BlockBytes(tcpInfoBatch, {}))) return;
      while (otherAnswers.load() == answers && !stop.stop_requested() && !other->Eof())
        std::this_thread::sleep_for(1ms);
      if (otherAnswers.load() != answers)
        keepLongest(otherLongestMs, std::chrono::steady_clock::now() - asked);
      std::this_thread::sleep_for(100ms);
    }
  });

  // Three peers, six edits each of as many points as a client may set: each
  // is applied and echoed whole to every window (the good client's load
  // below puts the experiment back). Each peer's job-list question is
  // answered once its edits were dispatched.
  {
    // Applied as fast as they come, to load the windows (the edit rate has
    // its own test).
    server->SetEditRateForTest(1e12);
    std::vector<std::unique_ptr<RawClient>> editors;
    for (int p = 0; p < 3; ++p)
      editors.push_back(std::make_unique<RawClient>(server->ListeningPort()));
    for (int e = 0; e < 6; ++e)
      for (int p = 0; p < 3; ++p)
        ASSERT_TRUE(
            editors[static_cast<std::size_t>(p)]->Write(BytesOf(*SweepEdit(60000 + 100 * e + p))));
    for (auto& editor : editors) {
      ASSERT_TRUE(editor->Write(BlockBytes(tcpInfoBatch, {})));
      bool answered = false;
      while (auto b = editor->ReadBlock(60s))
        if ((answered = b->Code() == tcpInfoBatch)) break;
      ASSERT_TRUE(answered);
    }
    auto lock = server->Runner().LockExperiment();
    EXPECT_GE(server->Experiment().expAxes.GetAt(0)->GetPointCount(), 60500);
  }
  server->SetEditRateForTest(SServer::kDefaultEditValueBytesPerSecond);

  auto good = Client(-1);
  Prepare(*good);
  const int devicesBefore = server->Spectrometer().GetDeviceCount();
  const std::string log = (root / "server.log").string();
  auto logged = [&](const std::string& text) {
    server->FlushRepeats();
    return ReadFileBytes(log).find(text) != std::string::npos;
  };

  // A 256 MiB header, then a byte now and then.
  RawClient trickler(server->ListeningPort());
  ASSERT_TRUE(trickler.Write(Header('B', tcpChatMessage, 256u << 20)));
  ASSERT_TRUE(trickler.Write("x", 1));

  auto evil = Client(-1);
  // A 1 MiB chat: refused, nobody's window lays it out.
  ASSERT_TRUE(evil->Write(
      BlockBytes(tcpChatMessage, {TextItem(0, "eve"), TextItem(1, std::string(1u << 20, 'x'))})));
  // An edit of 8 M points (a block of a few bytes).
  ASSERT_TRUE(evil->Write(BytesOf(*SweepEdit(8 << 20))));
  // Three peers, six edits of 2 M points each: under the echo's bound, far
  // beyond what a client may make the axes hold.
  {
    std::vector<std::unique_ptr<RawClient>> editors;
    const Bytes edit = BytesOf(*SweepEdit(2000000));
    for (int p = 0; p < 3; ++p)
      editors.push_back(std::make_unique<RawClient>(server->ListeningPort()));
    for (int e = 0; e < 6; ++e)
      for (auto& editor : editors) ASSERT_TRUE(editor->Write(edit));
    EXPECT_TRUE(WaitUntil(
        [&] {
          server->FlushRepeats();
          return CountLogLines(ReadFileBytes(log), "its axes could need") >= 19;
        },
        60s))
        << ReadFileBytes(log);
  }

  // The run starts; device blocks and a retarget come during it.
  ASSERT_TRUE(good->Write(BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, 5)})));
  ASSERT_TRUE(WaitUntil([&] { return server->Runner().GetState() == SDemonImage::kRunning; }, 30s));
  // Once it measures: the run's thread checks the instruments before its
  // first point, and a device added in error before then refuses the run.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto lock = server->Runner().LockRunState();
        return server->Runner().PointsDone > 0;
      },
      30s));
  CountingListener trap;
  ASSERT_TRUE(evil->Write(
      BlockBytes(tcpSetParsCFG, {TextItem(SSpecImage::kItemAddDevice, "Remote@@@TCPDEV")})));
  ASSERT_TRUE(evil->Write(BlockBytes(
      tcpSetParsCFG, {TextItem(SSpecImage::kItemDeviceName, "Remote"), DeviceKey("IP", "127.0.0.1"),
                      TextItem(SSpecImage::kItemDeviceName, "Remote"),
                      DeviceKey("Port", std::to_string(trap.Port()))})));
  for (int b = 0; b < 100; ++b) {
    SItemList adds;
    for (int i = 0; i < 32; ++i)
      adds.push_back(TextItem(SSpecImage::kItemAddDevice,
                              "Flood" + std::to_string(b) + "_" + std::to_string(i) + "@@@DUMMY"));
    const int code = b % 2 ? tcpSetParsCFG : tcpGeneralInfo;
    if (code == tcpGeneralInfo) {
      SSerialBlock image(1);
      STCPIPSerialBlock::PackItems(image, adds);
      adds = {IntItem(0, 2), image};
    }
    ASSERT_TRUE(evil->Write(BlockBytes(code, std::move(adds))));
  }
  // The trickler goes: its block is beyond a connection's share.
  for (int i = 0; i < 50 && trickler.Write("x", 1) && !trickler.WaitClosed(100ms); ++i) {}
  EXPECT_TRUE(WaitUntil([&] { return logged("exceeds a client's share"); }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return logged("Chat message of client"); }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return logged("its axes could need"); }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return logged("The spectrometer may hold"); }, 30s));

  // The run goes on to its end.
  while (auto b = good->ReadBlock(30s))
    if (IsFinished(*b)) break;
  ASSERT_TRUE(WaitUntil([&] { return server->Runner().GetState() == SDemonImage::kReady; }, 30s));

  // Four connections that each announce a connection's share of the receive
  // budget and trickle it (the fourth finds the budget taken), beside
  // keep-alives up to the cap that send a refused block twice a block
  // time-out: a newcomer still finds room and is served.
  const std::size_t share = server->Limits().MaxReceiveBytes / STCPServerLimits::kReceiveShares;
  std::vector<std::unique_ptr<RawClient>> hogs;
  for (int i = 0; i < 4; ++i) {
    hogs.push_back(std::make_unique<RawClient>(server->ListeningPort()));
    ASSERT_TRUE(hogs.back()->Write(Header('B', tcpChatMessage, static_cast<uint32_t>(share))));
  }
  ASSERT_TRUE(WaitUntil([&] { return server->ReceivingBytesForTest() >= 3 * share; }, 30s));
  std::vector<std::unique_ptr<RawClient>> keepAlive;
  for (int i = 0; i < 63; ++i)
    keepAlive.push_back(std::make_unique<RawClient>(server->ListeningPort()));
  const Bytes refused = Header('B', tcpLogMessage, 0);
  std::jthread keeper([&](std::stop_token stop) {
    for (int round = 0; round < 600 && !stop.stop_requested(); ++round) {
      for (auto& h : hogs) h->Write("x", 1);
      for (auto& k : keepAlive) k->Write(refused);
      std::this_thread::sleep_for(300ms);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() >= server->ConnectionCap(); }, 30s));
  std::unique_ptr<RawClient> late;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Someone gives way at once (its line may be left out of the log).
        auto c = std::make_unique<RawClient>(server->ListeningPort());
        if (!c->Write(BlockBytes(tcpInfoBatch, {})) || !c->ReadBlockOf(tcpInfoBatch, 5s))
          return false;
        late = std::move(c);
        return true;
      },
      60s))
      << ReadFileBytes(log);
  EXPECT_LE(server->Spectrometer().GetDeviceCount(), server->Spectrometer().GetMaxDevices());
  EXPECT_GT(server->Spectrometer().GetDeviceCount(), devicesBefore);
  {
    auto lock = server->Lock();
    SDevice* remote =
        server->Spectrometer().GetDevice(server->Spectrometer().FindDeviceIndex("Remote"));
    ASSERT_NE(remote, nullptr);
    const SConfigKey* port = remote->FindConfigKey("Port");
    ASSERT_NE(port, nullptr);
    EXPECT_NE(port->Value, std::to_string(trap.Port()));
  }
  EXPECT_EQ(trap.Pending(), 0) << "a peer-named address was connected to";

  ASSERT_TRUE(late->Write(BlockBytes(tcpPeerThreadConfig, {IntItem(0, -1)})));
  // The peer's remote device answers nobody, so no run would start with it:
  // the newcomer removes it, as an operator would.
  ASSERT_TRUE(
      late->Write(BlockBytes(tcpSetParsCFG, {TextItem(SSpecImage::kItemRemoveDevice, "Remote")})));
  ASSERT_TRUE(WaitUntil([&] {
    auto lock = server->Lock();
    return server->Spectrometer().FindDeviceIndex("Remote") < 0;
  }));
  EXPECT_GT(RunToTheEnd(*late), 0);
  SaveAndCompare(*late, "late");
  keeper.request_stop();
  keeper.join();
  hogs.clear();
  keepAlive.clear();

  // The own window is still linked and answered. (Its asker stops first:
  // two threads writing one socket could interleave their blocks.)
  ownAsker.request_stop();
  ownAsker.join();
  const int infos = ownRunnerInfo.load();
  ASSERT_TRUE(own->Write(BlockBytes(tcpInfoDemon, {})));
  EXPECT_TRUE(WaitUntil([&] { return ownRunnerInfo.load() > infos; }, 30s));
  EXPECT_FALSE(ownClosed.load());
  ownReader.request_stop();
  ownReader.join();
  otherAsker.request_stop();
  otherAsker.join();
  otherReader.request_stop();
  otherReader.join();
  heap.Stop();
  const double grewMb = static_cast<double>(heap.PeakGrowth()) / (1024.0 * 1024.0);
  EXPECT_LT(grewMb, 512.0);
  RecordProperty("heap_grew_mb", std::to_string(grewMb));
  EXPECT_GT(ownAnswers.load(), 0);
  RecordProperty("own_window_longest_gap_ms", std::to_string(longestGapMs.load()));
  RecordProperty("own_window_longest_answer_ms", std::to_string(longestAnswerMs.load()));
  RecordProperty("memory_growth_mb", std::to_string(grewMb));
  RecordProperty("other_client_longest_wait_ms", std::to_string(otherLongestMs.load()));
  EXPECT_GT(otherAnswers.load(), 0);
  std::printf(
      "own window: %d blocks, longest gap %lld ms, %d answers, longest wait %lld ms; "
      "another client: %d answers, longest wait %lld ms; memory grew %.1f MB\n",
      ownBlocks.load(), static_cast<long long>(longestGapMs.load()), ownAnswers.load(),
      static_cast<long long>(longestAnswerMs.load()), otherAnswers.load(),
      static_cast<long long>(otherLongestMs.load()), grewMb);
}

// A storm of pulse-configuration edits from clients during a run: the loop
// never sees a configuration changing under it (every point is programmed
// with the configuration the run started with), and the editors are told
// what the server holds. Once the run is over, the same edit applies.
TEST_F(RunOverTcp, PulseConfigurationEditsCannotTearARun) {
  auto c = Client(-1);
  auto editor = Client(-1);
  Prepare(*c);
  auto pulseConfig = [&] {
    auto lock = server->Lock();
    STCPIPSerialBlock whole(tcpSetParsCFP);
    server->Spectrometer().SPulseConfig::Serialize(whole, false);
    return whole.Bytes;
  };
  const std::string before = pulseConfig();
  long double dwell = 0;
  {
    auto lock = server->Lock();
    dwell = server->Spectrometer().dwellTime;
  }
  ASSERT_TRUE(c->Write(BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, 5)})));
  ASSERT_TRUE(WaitUntil([&] { return server->Runner().GetState() == SDemonImage::kRunning; }));
  std::atomic<bool> running{true};
  std::atomic<int> sent{0};
  std::jthread storm([&] {
    for (int i = 0; running.load() && i < 400; ++i) {
      const long double value = (i % 2 ? 2e-9L : 5e-9L);
      // Timing (the dwell time) and a placement of the configuration's
      // first channel, by the pulse-configuration code and by the
      // spectrometer code.
      const int code = i % 3 == 2 ? tcpSetParsCFG : tcpSetParsCFP;
      if (!editor->Write(BlockBytes(code, {LongDoubleItem(66, value), IntItem(75, i % 3)}))) break;
      ++sent;
    }
  });
  // Compared under the server lock while the run is still on: every edit
  // dispatched so far came during the run. (An edit that arrives after the
  // run's end applies, so the comparison cannot wait for the end.)
  ASSERT_TRUE(WaitUntil([&] { return sent.load() >= 50; }));
  {
    auto lock = server->Lock();
    ASSERT_EQ(server->Runner().GetState(), SDemonImage::kRunning);
    EXPECT_EQ(pulseConfig(), before) << "the configuration changed during the run";
    running.store(false);
  }
  storm.join();
  while (auto b = c->ReadBlock(30s))
    if (IsFinished(*b)) break;
  ASSERT_TRUE(WaitUntil([&] { return server->Runner().ThreadFinished.load(); }, 30s));
  const std::string log = ReadFileBytes(root / "server.log");
  EXPECT_EQ(log.find("Loop service code"), std::string::npos);
  EXPECT_NE(log.find("Command 'tcpSetParsCFP' refused: an experiment is running."),
            std::string::npos);
  // The editor heard the configuration the server kept (read until it came:
  // a loaded machine may send it late).
  bool told = false;
  const auto tellBy = std::chrono::steady_clock::now() + 60s;
  while (!told && std::chrono::steady_clock::now() < tellBy)
    if (auto b = editor->ReadBlock(1s)) told = b->Code() == tcpSetParsCFP;
  EXPECT_TRUE(told);

  ticking.store(true);
  ticker = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      timer->Tick();
      std::this_thread::sleep_for(20ms);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return server->Runner().GetState() == SDemonImage::kReady; }));
  ASSERT_TRUE(editor->Write(BlockBytes(tcpSetParsCFP, {LongDoubleItem(66, dwell * 2)})));
  EXPECT_TRUE(WaitUntil([&] {
    auto lock = server->Lock();
    return server->Spectrometer().dwellTime == dwell * 2;
  }));
}

// A lab script over TCP that starts the next run, or the next queue, on the
// news that the last one finished, and never retries: every start runs and
// is saved, none is refused.
TEST_F(RunOverTcp, StartsSentOnTheNewsOfTheLastRunAllRun) {
  constexpr int kRuns = 50;
  constexpr int kQueues = 15;
  auto c = Client(-1);
  const auto small = [](SExperiment& e) { e.expAxes.GetAxis(kAxisX, false)->SetPointCount(2); };
  Prepare(*c, small, 1);
  // A queue of one job like the run, saved under its template.
  {
    auto job = std::make_unique<SJob>();
    job->experiment =
        SExperiment::LoadExperiment(ExampleFile("echo.exp").string(), "d01", {}, false);
    SExperiment& e = *job->experiment;
    e.name = "J";
    small(e);
    e.expAxes.GetAxis(kAxisSignal, false)->FindVariable("a")->SetSource("Re@Digitizer");
    server->Runner().PrepareExperiment(&e);
    e.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime")->SetDefinitionText("1 ms");
    e.expAxes.GetAxis(kAxisP, false)->SetRepeats(1);
    server->Runner().PrepareExperiment(&e);
    ASSERT_EQ(e.state, 1) << e.errorText;
    SJobList* jobs = server->Runner().GetJobList();
    ASSERT_NE(jobs, nullptr);
    jobs->Append(std::move(job));
    jobs->SetNameTemplate((root / "q").string());
  }
  // Every run's numbered copy.
  ASSERT_TRUE(c->Write(BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemAutoSaveAll, 1)})));
  ticking.store(true);
  ticker = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      timer->Tick();
      std::this_thread::sleep_for(20ms);
    }
  });
  int refused = 0;
  const auto runOnce = [&](int8_t request, const char* news) {
    if (!c->Write(BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, request)})))
      return false;
    while (auto b = c->ReadBlock(60s)) {
      if (b->payload.find("Start refused") != std::string::npos) ++refused;
      // The queue's end line goes on with what its jobs did.
      if (b->Code() == tcpGeneralInfo && TextItemOf(*b, 1).rfind(news, 0) == 0) return true;
    }
    return false;
  };
  for (int run = 0; run < kRuns; ++run)
    ASSERT_TRUE(runOnce(SDemonImage::kRunning, "Experiment execution is finished.")) << run;
  for (int queue = 0; queue < kQueues; ++queue)
    ASSERT_TRUE(runOnce(SDemonImage::kQueueStarting, "Queue execution is finished.")) << queue;
  ASSERT_TRUE(WaitUntil([&] { return server->Runner().GetState() == SDemonImage::kReady; }));
  EXPECT_EQ(refused, 0);
  const std::string log = ReadFileBytes(root / "server.log");
  EXPECT_EQ(log.find("Start refused"), std::string::npos);
  // Each run's numbered copy, each queue's job copy.
  int runCopies = 0, queueCopies = 0;
  for (const auto& f : fs::recursive_directory_iterator(root)) {
    if (f.path().extension() != ".exp") continue;
    const std::string name = f.path().filename().string();
    if (name.rfind(server->Runner().GetOptions().BackupPrefix, 0) == 0) ++runCopies;
    if (f.path().parent_path() == root && name.rfind("q", 0) == 0) ++queueCopies;
  }
  EXPECT_EQ(runCopies, kRuns);
  EXPECT_EQ(queueCopies, kQueues);
  std::size_t started = 0;
  for (std::size_t at = log.find("Experiment is finished. Duration"); at != std::string::npos;
       at = log.find("Experiment is finished. Duration", at + 1))
    ++started;
  EXPECT_EQ(started, static_cast<std::size_t>(kRuns + kQueues));
}

// An error logged with stop on error (a run's copy that could not be
// written) stops the runner before a request sent after it is taken,
// whenever the server's tick comes: a Ready and a Run then run the whole
// experiment, never a run the late stop ends at once, and a Run alone is
// refused as a stopped runner's. A start kept for the last run's reset is
// refused and told when an error comes before the reset completes.
TEST_F(RunOverTcp, AnErrorStopsTheRunnerBeforeTheRequestsSentAfterIt) {
  auto c = Client(-1);
  Prepare(*c, nullptr, 3);
  const auto request = [&](int8_t state) {
    return c->Write(BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, state)}));
  };
  const auto startTicking = [&] {
    ticker = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        timer->Tick();
        std::this_thread::sleep_for(20ms);
      }
    });
  };
  const auto stopTicking = [&] {
    ticker.request_stop();
    if (ticker.joinable()) ticker.join();
  };
  const auto logSince = [&](std::size_t from) {
    server->FlushRepeats();
    const std::string log = ReadFileBytes(root / "server.log");
    return log.substr(std::min(from, log.size()));
  };
  for (const bool resetFirst : {true, false}) {
    SCOPED_TRACE(resetFirst ? "Ready, then Run" : "Run alone");
    stopTicking();
    server->Runner().SetState(SDemonImage::kReady);
    ASSERT_EQ(server->Runner().GetState(), SDemonImage::kReady);
    const std::size_t from = logSince(0).size();
    SMailBox::Print(ServerLog, "SExperiment", mlError,
                    resetFirst ? "The run's copy was not written." : "Nor was the next.");
    if (resetFirst) {
      ASSERT_TRUE(request(SDemonImage::kReady));
    }
    ASSERT_TRUE(request(SDemonImage::kRunning));
    std::string refusal;
    ASSERT_TRUE(ReadUntil(*c, [&](const RawBlock& b) {
      if (b.payload.find("Start refused") != std::string::npos) refusal = b.payload;
      return !refusal.empty() || CarriesState(b, SDemonImage::kRunning);
    }));
    // The tick that comes only now.
    ASSERT_TRUE(timer->Tick());
    startTicking();
    if (resetFirst) {
      EXPECT_EQ(refusal, "");
      ASSERT_TRUE(ReadUntil(*c, IsFinished, 120s));
      EXPECT_TRUE(WaitUntil([&] { return server->Runner().GetState() == SDemonImage::kReady; }))
          << logSince(from);
      const std::string log = logSince(from);
      EXPECT_EQ(log.find("No scan was stored"), std::string::npos) << log;
      EXPECT_EQ(log.find("scans stored."), std::string::npos) << log;
      EXPECT_NE(log.find("Experiment is finished."), std::string::npos) << log;
    } else {
      EXPECT_NE(refusal.find("(state 0)"), std::string::npos) << refusal;
      EXPECT_EQ(logSince(from).find("Experiment is finished."), std::string::npos);
      ASSERT_TRUE(request(SDemonImage::kReady));
      ASSERT_TRUE(WaitUntil([&] { return server->Runner().GetState() == SDemonImage::kReady; }));
    }
  }
  // The last run's end still settles; the lab's next start waits for it.
  stopTicking();
  const std::size_t from = logSince(0).size();
  server->Runner().StoreState(SDemonImage::kResetting);
  EXPECT_FALSE(server->Runner().SetState(SDemonImage::kRunning));
  SMailBox::Print(ServerLog, "SDemonThread", mlError, "The end of the last run failed.");
  ASSERT_TRUE(timer->Tick());
  EXPECT_EQ(server->Runner().GetState(), SDemonImage::kStopped);
  ASSERT_TRUE(WaitUntil([&] { return server->Runner().IsIdle(); }));
  const std::string log = logSince(from);
  EXPECT_NE(log.find("Start refused. The runner is not ready (state 0)"), std::string::npos) << log;
  EXPECT_EQ(log.find("Experiment is finished."), std::string::npos) << log;
}

// The example's Magnet set three times a point by three variables, one of
// them the field an approach once never ended at: every approach ends, and
// the run with it, each reading within the supply's dead zone of its field.
TEST_F(RunOverTcp, ThreeVariablesOnTheExampleMagnetRunToTheEnd) {
  auto c = Client(-1);
  constexpr int32_t kPoints = 4;
  Prepare(
      *c,
      [](SExperiment& e) {
        SAxis* x = e.expAxes.GetAxis(kAxisX, false);
        x->SetPointCount(kPoints);
        const std::pair<const char*, const char*> fields[] = {{"f1", "339 mT step 0.8 mT"},
                                                              {"f2", "350 mT step -3 mT"},
                                                              {"f3", "340.6001 mT step 0.1 mT"}};
        for (const auto& [name, definition] : fields) {
          SVariable* v = x->CreateVariable(name, SObject::otParameter);
          v->SetSource("Field@Magnet");
          v->SetDefinitionText(definition);
        }
        e.expAxes.GetAxis(kAxisSignal, false)->FindVariable("b")->SetSource("Field@Magnet");
      },
      1);
  const std::size_t from = ReadFileBytes(root / "server.log").size();
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForTheEnd(*c));
  server->FlushRepeats();
  const std::string log = ReadFileBytes(root / "server.log").substr(from);
  EXPECT_EQ(log.find("did not end"), std::string::npos) << log;
  EXPECT_NE(log.find("Experiment is finished."), std::string::npos) << log;
  auto lock = server->Runner().LockExperiment();
  SExperimentLock experimentLock(*server->Runner().GetExperiment());
  const SDataStream* field = server->Runner().GetExperiment()->GetStream(1);
  ASSERT_NE(field, nullptr);
  const int32_t origin[4] = {0, 0, 0, 0};
  std::vector<double> along;
  ASSERT_EQ(field->ExtractTrace(SDataTransferRequest::kKindSum, 1, origin, along, false),
            static_cast<std::size_t>(kPoints));
  for (int32_t p = 0; p < kPoints; ++p)
    EXPECT_NEAR(along[static_cast<std::size_t>(p)], 0.3406001 + 0.0001 * p, 0.0005) << p;
}
