// The server's runner side: experiment, runner and engine commands, data
// updates and the tick, in one process and over loopback TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>

#include "core/axis.h"
#include "core/counter_event.h"
#include "core/data_index.h"
#include "core/data_stream.h"
#include "core/plot_records.h"
#include "core/variable.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "net/net_test_util.h"
#include "net/server.h"
#include "runner/acquisition_manager.h"
#include "runner/demon.h"
#include "runner/spectrometer.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int32_t kRunnerLocalId = 4242;

std::unique_ptr<SDataBlock> RunnerBlock(int code, SItemList items) {
  auto b = std::make_unique<STCPIPSerialBlock>(code);
  b->Items = std::move(items);
  b->PackItems();
  b->BuildDataBlock();
  return b;
}

SSerialBlock TransferItem(const SDataTransferRequest& r) {
  SDataTransfer t;
  t.Copy(r);
  SSerialBlock item(SThreadConfig::kItemTransfer);
  t.Serialize(item);
  return item;
}

// A subscription request: items 2 (list size) and 8 (each subscription).
SItemList Subscriptions(const std::vector<SDataTransferRequest>& list) {
  SItemList items = {IntItem(SThreadConfig::kItemResizeTransfers, int32_t(list.size()))};
  for (const auto& r : list) items.push_back(TransferItem(r));
  return items;
}

SDataTransferRequest Request(uint8_t kind, int32_t index, int32_t key, uint32_t dimension = 0) {
  SDataTransferRequest r;
  r.kind = kind;
  r.dataIndex = index;
  r.key = key;
  r.traceDimension = dimension;
  return r;
}

// Puts one complete trace of n points into a scope channel of the engine.
void FeedChannel(SAcquisitionManager& engine, int32_t channel, uint32_t n, double xStep = 1e-9) {
  std::vector<double> y(n);
  for (uint32_t i = 0; i < n; ++i) y[i] = double(i % 10);
  SDataIndex index;
  index.dataChannel = channel;
  index.traceCount = n;
  index.xStep = xStep;
  engine.AcceptDoubleData(index, y.data(), n);
}

struct ReadTrace {
  SPlotTraceWithAllocate trace;
  SCompressionParameters info;
  bool ok = false;
};

std::unique_ptr<ReadTrace> Unpack(const std::string& payload) {
  auto r = std::make_unique<ReadTrace>();
  std::istringstream in(payload);
  in.seekg(kPackedHeaderSize);
  r->ok = ReadPackedTrace(in, r->trace, r->info, false);
  return r;
}

// A server in one process with the GUI link as its forward target.
struct InProcess : ::testing::Test {
  void SetUp() override {
    auto t = std::make_unique<SManualTimer>();
    timer = t.get();
    server = std::make_unique<SServer>(TestScratchDir().string(), kRunnerLocalId, std::move(t));
    server->SetForwardTarget(&gui);
    gui.SetForwardTarget(server.get());
    engine = &server->Runner().GetAcquisitionManager();
    // The engine takes traces only with data sets to route them to.
    engine->SetDataStreams(&none);
  }
  void TearDown() override {
    server.reset();
    ClearQueues();
  }
  void ClearQueues() {
    while (gui.PopIncoming()) {}
  }
  std::vector<std::unique_ptr<SDataBlock>> Popped(int code) {
    std::vector<std::unique_ptr<SDataBlock>> got;
    while (auto b = gui.PopIncoming())
      if (b->Code == code) got.push_back(std::move(b));
    return got;
  }
  void SetScope(uint32_t points, uint32_t mode) {
    gui.Send(
        RunnerBlock(tcpPeerThreadConfig, {IntItem(SThreadConfig::kItemMask, -1),
                                          IntItem(SThreadConfig::kItemScopePoints, int32_t(points)),
                                          IntItem(SThreadConfig::kItemScopeMode, int32_t(mode))}));
  }

  SCommunicationInterface gui;  // outlives the server, which sends into it
  SOwnedList<SDataStream> none;
  SManualTimer* timer = nullptr;
  std::unique_ptr<SServer> server;
  SAcquisitionManager* engine = nullptr;
};

}  // namespace

TEST_F(InProcess, AScopeTraceIsThinnedPackedAndLabelled) {
  engine->AddChannel(SDataChannel("scope", 0));
  SetScope(200, 3);
  gui.Send(RunnerBlock(tcpDataUpdateRequest, Subscriptions({Request(1, 0, 11)})));
  ASSERT_TRUE(timer->Tick());  // enables the watched channel
  EXPECT_TRUE(Popped(tcpDataUpdate).empty());
  FeedChannel(*engine, 0, 1000);
  ASSERT_TRUE(timer->Tick());
  auto updates = Popped(tcpDataUpdate);
  ASSERT_EQ(updates.size(), 1u);
  const std::string payload(updates[0]->Payload(), updates[0]->PayloadLength());
  ASSERT_GE(payload.size(), 76u);
  // Mode 3, x as start and step, both unit texts, step 5.
  EXPECT_EQ(payload.substr(72, 4), std::string("\x73\x00\x05\x00", 4));
  EXPECT_EQ(GetLE32(reinterpret_cast<const uint8_t*>(payload.data()) + 28), 11u);  // the key
  const auto read = Unpack(payload);
  ASSERT_TRUE(read->ok);
  EXPECT_EQ(read->trace.Count, 200u);
  EXPECT_EQ(read->info.XText, "s");
  EXPECT_EQ(read->info.YText, "V");
  EXPECT_DOUBLE_EQ(read->trace.X[1], 5e-9);
  // Sent once: the next tick collects again.
  ASSERT_TRUE(timer->Tick());
  EXPECT_TRUE(Popped(tcpDataUpdate).empty());
}

TEST_F(InProcess, StepsFollowCountsAndPoints) {
  struct Case {
    uint32_t count, points, step;
  };
  const std::vector<Case> cases = {
      {200, 200, 1}, {201, 200, 2}, {1000000, 1000, 1000}, {50, 0, 1}, {1, 200, 1}};
  engine->AddChannel(SDataChannel("scope", 0));
  gui.Send(RunnerBlock(tcpDataUpdateRequest, Subscriptions({Request(1, 0, 1)})));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    SetScope(c.points, 3);
    ASSERT_TRUE(timer->Tick());
    ClearQueues();
    FeedChannel(*engine, 0, c.count);
    ASSERT_TRUE(timer->Tick());
    auto updates = Popped(tcpDataUpdate);
    ASSERT_EQ(updates.size(), 1u);
    const auto read = Unpack(std::string(updates[0]->Payload(), updates[0]->PayloadLength()));
    ASSERT_TRUE(read->ok);
    EXPECT_EQ(read->info.Step, c.step);
    EXPECT_EQ(read->trace.Count, (c.count + c.step - 1) / c.step);
  }
}

TEST_F(InProcess, PeerIndicesOutOfRangeIndexNothing) {
  engine->AddChannel(SDataChannel("scope", 0));
  gui.Send(
      RunnerBlock(tcpDataUpdateRequest,
                  Subscriptions({Request(1, -5, 1), Request(1, 1 << 30, 2), Request(0, -1, 3),
                                 Request(0, 1 << 30, 4), Request(8, -7, 5), Request(16, 99, 6)})));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(timer->Tick());
  EXPECT_TRUE(Popped(tcpDataUpdate).empty());
}

TEST_F(InProcess, TheTickServesTheRunnerAndTheAlertBits) {
  // Reset and stop complete on the tick; a ready runner gets no request.
  server->Runner().StoreState(SDemonImage::kResetting);
  ASSERT_TRUE(timer->Tick());
  EXPECT_EQ(server->Runner().GetState(), SDemonImage::kReady);
  server->Runner().StoreState(SDemonImage::kStopping);
  ASSERT_TRUE(timer->Tick());
  EXPECT_EQ(server->Runner().GetState(), SDemonImage::kStopped);
  server->Runner().StoreState(SDemonImage::kReady);
  ClearQueues();
  ASSERT_TRUE(timer->Tick());
  EXPECT_EQ(server->Runner().GetState(), SDemonImage::kReady);

  // Progress every tick while running or paused, none when idle.
  for (int8_t state : {SDemonImage::kRunning, SDemonImage::kPaused, SDemonImage::kReady}) {
    server->Runner().StoreState(state);
    ClearQueues();
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(timer->Tick());
      EXPECT_EQ(Popped(tcpInfoDemon).size(), state == SDemonImage::kReady ? 0u : 1u);
    }
  }

  // An error while stop on error is on stops the runner and releases the
  // waiters on the devices.
  SCounterEvent& counter = server->Spectrometer().GetCounter();
  counter.Increment();
  std::atomic<int> waited{-1};
  std::thread waiter([&] { waited.store(counter.Wait(20000)); });
  server->SetAlertBits(alertStopOnError);
  ASSERT_TRUE(timer->Tick());
  waiter.join();
  EXPECT_EQ(waited.load(), SCounterEvent::kWaitSignalled);
  EXPECT_FALSE(server->TestAlertBits(alertStopOnError));
  EXPECT_EQ(server->Runner().GetState(), SDemonImage::kStopped);
}

TEST_F(InProcess, AnExperimentChangedOutsideARequestIsSentOnceWithMask256) {
  {
    auto lock = server->Runner().LockExperiment();
    server->Runner().SetExperiment(&server->Experiment());
  }
  ASSERT_TRUE(timer->Tick());
  {
    SExperimentLock lock(server->Experiment());
    server->Experiment().name = "edited";
    server->Experiment().itemStates.Mark(SExperiment::sidExpName);
    server->Experiment().changeFlags |= kExpChangeValue;
  }
  ClearQueues();
  ASSERT_TRUE(timer->Tick());
  auto edits = Popped(tcpEditTPLEXPfile);
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0]->Mask, smExperiment);
  EXPECT_EQ(server->Experiment().changeFlags, 0u);
  ASSERT_TRUE(timer->Tick());
  EXPECT_TRUE(Popped(tcpEditTPLEXPfile).empty());
}

// Its values too: the tick takes a filled trace's values out of the
// subscription (they are not copied under the run-state lock) and gives
// them back when it could not send them.
TEST_F(InProcess, ARunnerTraceWithoutItsDataSetStaysFilled) {
  gui.Send(RunnerBlock(tcpDataUpdateRequest, Subscriptions({Request(8, 3, 1)})));
  {
    auto lock = server->Runner().LockRunState();
    ASSERT_EQ(server->Runner().DataTransfers().size(), 1u);
    server->Runner().DataTransfers()[0]->state = 2;
    server->Runner().DataTransfers()[0]->values = {1.0, 2.0, 3.0};
  }
  ASSERT_TRUE(timer->Tick());
  auto lock = server->Runner().LockRunState();
  EXPECT_EQ(server->Runner().DataTransfers()[0]->state, 2);
  EXPECT_EQ(server->Runner().DataTransfers()[0]->values, (std::vector<double>{1.0, 2.0, 3.0}));
}

TEST_F(InProcess, EditServerChangesNothingAndBatchAndEngineAnswer) {
  gui.Send(RunnerBlock(tcpEditServer, {IntItem(0, 1), TextItem(1, "x")}));
  EXPECT_EQ(gui.PopIncoming(), nullptr);
  gui.Send(RunnerBlock(tcpInfoBatch, {}));
  EXPECT_EQ(Popped(tcpInfoBatch).size(), 1u);
  gui.Send(RunnerBlock(tcpInfoAcqEngine, {}));
  EXPECT_EQ(Popped(tcpInfoAcqEngine).size(), 1u);
  gui.Send(RunnerBlock(tcpGeneralInfo, {IntItem(0, 7)}));  // unknown selector: no answer
  EXPECT_TRUE(Popped(tcpGeneralInfo).empty());
}

// ---------------------------------------------------------------------------
// Over TCP

namespace {

struct OverTcp : ::testing::Test {
  void SetUp() override {
    root = fs::canonical(TestScratchDir());
    fs::create_directories(root / "tpl");
    auto t = std::make_unique<SManualTimer>();
    timer = t.get();
    server = std::make_unique<SServer>(TestScratchDir().string(), kRunnerLocalId, std::move(t));
    server->SetDirectories({(root / "tpl").string(),
                            ExampleFile("dummy.cfg").parent_path().string(),
                            (root / "tpl").string(), (root / "tpl").string()});
    server->SetAddress("127.0.0.1", 0);
    server->Connect();
    ASSERT_TRUE(server->IsOnline());
  }
  std::unique_ptr<RawClient> Client(int32_t mask) {
    const std::size_t before = server->PeerCount();
    auto c = std::make_unique<RawClient>(server->ListeningPort());
    EXPECT_TRUE(WaitUntil([&] { return server->PeerCount() == before + 1; }));
    EXPECT_TRUE(c->Write(BlockBytes(tcpPeerThreadConfig, {IntItem(0, mask)})));
    EXPECT_TRUE(WaitUntil([&] {
      bool seen = false;
      std::size_t i = 0;
      server->ForEachPeer([&](SPeerThread& p) {
        if (i++ == before) seen = p.Config()->GetMask() == mask;
      });
      return seen;
    }));
    return c;
  }
  // The next block of that code (others are skipped), or none in the time.
  static std::optional<RawBlock> Next(RawClient& c, int code, std::chrono::milliseconds t = 10s) {
    return c.ReadBlockOf(code, t);
  }
  static std::string TextItemOf(const RawBlock& b, int32_t id) {
    SSerialBlock payload;
    payload.Bytes = b.payload;
    SItemList items;
    STCPIPSerialBlock::UnpackItems(payload, items);
    for (const auto& i : items)
      if (i.Id == id) return i.GetText();
    return {};
  }

  fs::path root;
  SManualTimer* timer = nullptr;
  std::unique_ptr<SServer> server;
};

}  // namespace

TEST_F(OverTcp, GeneralInfoAndExperimentRequestsReachWhomTheyShould) {
  auto a = Client(-1);
  auto b = Client(-1);
  ASSERT_TRUE(a->Write(BlockBytes(tcpGeneralInfo, {IntItem(0, 1)})));
  for (RawClient* c : {a.get(), b.get()}) {
    auto got = Next(*c, tcpGeneralInfo);
    ASSERT_TRUE(got);
    EXPECT_EQ(TextItemOf(*got, 1), "irDemon");
  }
  ASSERT_TRUE(a->Write(BlockBytes(tcpInfoTPLEXPfile, {})));
  EXPECT_TRUE(Next(*a, tcpInfoTPLEXPfile));
  EXPECT_FALSE(Next(*b, tcpInfoTPLEXPfile, 300ms));
  ASSERT_TRUE(b->Write(BlockBytes(tcpFinalTPLEXPfile, {})));
  EXPECT_TRUE(Next(*a, tcpInfoTPLEXPfile));
  EXPECT_TRUE(Next(*b, tcpInfoTPLEXPfile));
}

// Peers that ask together share one serialisation of the experiment: what
// one is sent still holds every edit dispatched before its request.
TEST_F(OverTcp, AnExperimentSentToPeersHoldsEveryEditBeforeTheirRequest) {
  auto a = Client(0);
  auto b = Client(0);
  const auto nameOf = [](const RawBlock& reply) {
    SSerialBlock payload;
    payload.Bytes = reply.payload;
    SItemList items;
    STCPIPSerialBlock::UnpackItems(payload, items);
    for (const auto& i : items)
      if (i.Id == SExperiment::sidExpName) return i.GetText();
    return std::string("(none)");
  };
  for (const std::string name : {"first", "second", "third"}) {
    SCOPED_TRACE(name);
    // In one connection's order: its edit, then its request; the other asks
    // once that reply came, and again at once.
    ASSERT_TRUE(b->Write(BlockBytes(tcpEditTPLEXPfile, {TextItem(SExperiment::sidExpName, name)})));
    ASSERT_TRUE(b->Write(BlockBytes(tcpInfoTPLEXPfile, {})));
    const auto toB = Next(*b, tcpInfoTPLEXPfile);
    ASSERT_TRUE(toB);
    ASSERT_TRUE(a->Write(BlockBytes(tcpInfoTPLEXPfile, {})));
    ASSERT_TRUE(a->Write(BlockBytes(tcpInfoTPLEXPfile, {})));
    const auto toA = Next(*a, tcpInfoTPLEXPfile);
    const auto again = Next(*a, tcpInfoTPLEXPfile);
    ASSERT_TRUE(toA && again);
    EXPECT_EQ(nameOf(*toB), name);
    EXPECT_EQ(nameOf(*toA), name);
    EXPECT_EQ(again->payload, toA->payload);
  }
  // A change the runner made itself (as it does once a configuration is
  // loaded) is told on the tick, and sent after it.
  server->Runner().SetExperiment(&server->Experiment());
  {
    auto lock = server->Runner().LockExperiment();
    SExperimentLock experimentLock(server->Experiment());
    server->Experiment().name = "renamed by the server";
    server->Experiment().changeFlags |= kExpChangeValue;
  }
  ASSERT_TRUE(timer->Tick());
  ASSERT_TRUE(a->Write(BlockBytes(tcpInfoTPLEXPfile, {})));
  const auto afterTick = Next(*a, tcpInfoTPLEXPfile);
  ASSERT_TRUE(afterTick);
  EXPECT_EQ(nameOf(*afterTick), "renamed by the server");
}

TEST_F(OverTcp, OnlyTheWatchedChannelsStayEnabled) {
  SAcquisitionManager& engine = server->Runner().GetAcquisitionManager();
  for (int i = 0; i < 4; ++i) engine.AddChannel(SDataChannel("c" + std::to_string(i), i));
  for (int i = 0; i < 4; ++i) engine.EnableChannel(static_cast<uint32_t>(i));
  auto a = Client(-1);
  auto b = Client(-1);
  ASSERT_TRUE(a->Write(BlockBytes(tcpDataUpdateRequest, Subscriptions({Request(1, 0, 1)}))));
  ASSERT_TRUE(b->Write(BlockBytes(tcpDataUpdateRequest, Subscriptions({Request(1, 2, 1)}))));
  ASSERT_TRUE(WaitUntil([&] {
    int with = 0;
    server->ForEachPeer([&](SPeerThread& p) {
      auto lock = p.Config()->Lock();
      with += p.Config()->Transfers.size() == 1 ? 1 : 0;
    });
    return with == 2;
  }));
  ASSERT_TRUE(timer->Tick());
  std::vector<uint8_t> states;
  for (uint32_t i = 0; i < 4; ++i) {
    SScopeTraceCopy copy;
    ASSERT_TRUE(engine.CopyScopeTrace(i, copy));
    states.push_back(copy.State);
  }
  EXPECT_EQ(states, (std::vector<uint8_t>{1, 0, 1, 0}));
}

// Clients that subscribe alike get the same record; one that thins to other
// points, or names the trace by another key, gets its own.
TEST_F(OverTcp, AlikeSubscriptionsShareARecordAndOthersGetTheirOwn) {
  SAcquisitionManager& engine = server->Runner().GetAcquisitionManager();
  SOwnedList<SDataStream> none;
  engine.SetDataStreams(&none);
  engine.AddChannel(SDataChannel("scope", 0));
  struct Case {
    uint32_t points;
    int32_t key;
    uint32_t count;  // points in the record
  };
  const std::vector<Case> cases = {{200, 11, 200}, {200, 11, 200}, {100, 11, 100}, {200, 12, 200}};
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const Case& c : cases) {
    clients.push_back(Client(-1));
    ASSERT_TRUE(clients.back()->Write(BlockBytes(
        tcpPeerThreadConfig, {IntItem(SThreadConfig::kItemScopePoints, int32_t(c.points)),
                              IntItem(SThreadConfig::kItemScopeMode, 3)})));
    ASSERT_TRUE(clients.back()->Write(
        BlockBytes(tcpDataUpdateRequest, Subscriptions({Request(1, 0, c.key)}))));
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::size_t with = 0;
    server->ForEachPeer([&](SPeerThread& p) {
      auto lock = p.Config()->Lock();
      with += p.Config()->Transfers.size() == 1 ? 1 : 0;
    });
    return with == cases.size();
  }));
  ASSERT_TRUE(timer->Tick());  // enables the watched channel
  FeedChannel(engine, 0, 1000);
  ASSERT_TRUE(timer->Tick());
  std::vector<std::string> payloads;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = Next(*clients[i], tcpDataUpdate);
    ASSERT_TRUE(got);
    EXPECT_EQ(GetLE32(reinterpret_cast<const uint8_t*>(got->payload.data()) + 28),
              uint32_t(cases[i].key));
    const auto read = Unpack(got->payload);
    ASSERT_TRUE(read->ok);
    EXPECT_EQ(read->trace.Count, cases[i].count);
    payloads.push_back(got->payload);
  }
  EXPECT_EQ(payloads[0], payloads[1]);
  EXPECT_NE(payloads[0], payloads[2]);
  EXPECT_NE(payloads[0], payloads[3]);
}

// The tick packs traces without the run-state lock that a state request
// takes: another client's request is answered while a trace is packed (a
// large data set's traces take seconds to pack).
TEST_F(OverTcp, AStateRequestIsAnsweredWhileTheTickPacksATrace) {
  SAcquisitionManager& engine = server->Runner().GetAcquisitionManager();
  SOwnedList<SDataStream> none;
  engine.SetDataStreams(&none);
  engine.AddChannel(SDataChannel("scope", 0));
  auto watcher = Client(-1);
  ASSERT_TRUE(watcher->Write(BlockBytes(tcpDataUpdateRequest, Subscriptions({Request(1, 0, 7)}))));
  ASSERT_TRUE(WaitUntil([&] {
    bool subscribed = false;
    server->ForEachPeer([&](SPeerThread& p) {
      auto lock = p.Config()->Lock();
      subscribed = subscribed || p.Config()->Transfers.size() == 1;
    });
    return subscribed;
  }));
  auto asker = Client(smRunner);
  ASSERT_TRUE(timer->Tick());  // enables the watched channel
  FeedChannel(engine, 0, 1000);
  int packed = 0;
  bool answered = false;
  server->SetPackingHookForTest([&] {
    if (packed++ > 0) return;
    ASSERT_TRUE(asker->Write(BlockBytes(tcpInfoDemon, {})));
    answered = Next(*asker, tcpInfoDemon, 60s).has_value();
  });
  ASSERT_TRUE(timer->Tick());
  server->SetPackingHookForTest(nullptr);
  EXPECT_EQ(packed, 1);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(Next(*watcher, tcpDataUpdate));
}

// Nor does the packing hold the experiment's locks or a client's
// configuration: the run loop takes the experiment, the subscriber changes
// its subscriptions and a client comes and goes (the runner's list of
// runner-filled traces is made anew, every configuration locked in turn)
// while a trace is packed, and each is answered.
TEST_F(OverTcp, NothingWaitsForTheTickWhileItPacks) {
  SAcquisitionManager& engine = server->Runner().GetAcquisitionManager();
  SOwnedList<SDataStream> none;
  engine.SetDataStreams(&none);
  engine.AddChannel(SDataChannel("scope", 0));
  auto watcher = Client(-1);
  ASSERT_TRUE(watcher->Write(BlockBytes(tcpDataUpdateRequest, Subscriptions({Request(1, 0, 7)}))));
  auto asker = Client(smRunner);
  ASSERT_TRUE(WaitUntil([&] {
    bool subscribed = false;
    server->ForEachPeer([&](SPeerThread& p) {
      auto lock = p.Config()->Lock();
      subscribed = subscribed || p.Config()->Transfers.size() == 1;
    });
    return subscribed;
  }));
  ASSERT_TRUE(timer->Tick());  // enables the watched channel
  FeedChannel(engine, 0, 1000);
  int packed = 0;
  bool experimentTaken = false, resubscribed = false, answered = false;
  server->SetPackingHookForTest([&] {
    if (packed++ > 0) return;
    auto loop = std::async(std::launch::async, [&] {
      auto lock = server->Runner().LockExperiment();
      SExperimentLock experimentLock(server->Experiment());
    });
    experimentTaken = loop.wait_for(60s) == std::future_status::ready;
    ASSERT_TRUE(
        watcher->Write(BlockBytes(tcpDataUpdateRequest, Subscriptions({Request(1, 0, 8)}))));
    ASSERT_TRUE(watcher->Write(BlockBytes(tcpInfoDemon, {})));
    resubscribed = Next(*watcher, tcpInfoDemon, 60s).has_value();
    const std::size_t peers = server->PeerCount();
    Client(0).reset();
    ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == peers; }));
    ASSERT_TRUE(asker->Write(BlockBytes(tcpInfoDemon, {})));
    answered = Next(*asker, tcpInfoDemon, 60s).has_value();
  });
  ASSERT_TRUE(timer->Tick());
  server->SetPackingHookForTest(nullptr);
  EXPECT_EQ(packed, 1);
  EXPECT_TRUE(experimentTaken);
  EXPECT_TRUE(resubscribed);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(Next(*watcher, tcpDataUpdate));
}

// A sent experiment is read and checked after its turn, on its sender's own
// thread: another client's request is answered meanwhile, and the sender gets
// its echo after.
TEST_F(OverTcp, AnotherClientIsAnsweredWhileASentExperimentIsRead) {
  auto sender = Client(-1);
  auto asker = Client(smRunner);
  std::atomic<int> read{0};
  std::atomic<bool> answered{false};
  server->SetSentExperimentHookForTest([&] {
    if (read++ > 0) return;
    EXPECT_TRUE(asker->Write(BlockBytes(tcpInfoDemon, {})));
    answered = Next(*asker, tcpInfoDemon, 60s).has_value();
  });
  auto experiment = SExperiment::LoadExperiment(ExampleFile("echo.exp").string(), "d01", {}, false);
  ASSERT_TRUE(experiment);
  STCPIPSerialBlock send(tcpSendTPLEXPfile);
  experiment->Serialize(send, 0);
  send.BuildDataBlock();
  ASSERT_TRUE(sender->Write(BytesOf(send)));
  const bool echoed = Next(*sender, tcpInfoTPLEXPfile, 60s).has_value();
  server->SetSentExperimentHookForTest(nullptr);
  EXPECT_EQ(read.load(), 1);
  EXPECT_TRUE(answered.load());
  EXPECT_TRUE(echoed);
}

// Clients with no runner-filled trace come and go while the run-state lock
// is held elsewhere (a long state change): their leaving does not wait for
// it, so that the connections behind them are accepted meanwhile.
TEST_F(OverTcp, AClientWithoutTracesLeavesWithoutTheRunStateLock) {
  const std::size_t before = server->PeerCount();
  bool left = false;
  bool accepted = false;
  {
    auto lock = server->Runner().LockRunState();
    for (int i = 0; i < 3; ++i) {
      RawClient once(server->ListeningPort());
      ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == before + 1; }));
    }
    left = WaitUntil([&] { return server->PeerCount() == before; }, 30s);
    RawClient next(server->ListeningPort());
    accepted = WaitUntil([&] { return server->PeerCount() == before + 1; }, 30s);
  }
  EXPECT_TRUE(left);
  EXPECT_TRUE(accepted);
}

// A reader thread that is slow to end once its client has gone (on a busy
// machine it waits to be scheduled again) holds no newcomer: the thread is
// joined off the network thread, which goes on accepting.
TEST_F(OverTcp, AReaderSlowToEndHoldsNoNewcomer) {
  const std::size_t before = server->PeerCount();
  // Shared with the readers, which may leave the hook after the test.
  struct SGate {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> ending{0};
  };
  const auto gate = std::make_shared<SGate>();
  server->SetReaderLeftHookForTest([gate] {
    ++gate->ending;
    std::unique_lock lock(gate->mutex);
    gate->released.wait(lock, [&] { return gate->release; });
  });
  bool accepted = false;
  {
    // Served once, so that its reader runs (a stranger gone before its
    // reader started is never served, and no reader of it ends).
    const auto once = Client(-1);
  }
  if (WaitUntil([&] { return gate->ending.load() == 1 && server->PeerCount() == before; }, 30s)) {
    RawClient next(server->ListeningPort());
    accepted = WaitUntil([&] { return server->PeerCount() == before + 1; }, 30s);
  }
  {
    std::lock_guard lock(gate->mutex);
    gate->release = true;
  }
  gate->released.notify_all();
  server->SetReaderLeftHookForTest(nullptr);
  EXPECT_TRUE(accepted);
}

// A whole experiment made for a client after its request's turn (a peer's
// request, a sent experiment's echo, a load's echo) while another client's
// edit comes: the edit's echo never goes out before it, so every client ends
// with the edit, as the server has it.
TEST_F(OverTcp, AnEditMadeWhileAWholeExperimentIsMadeIsTheLastEveryClientTakes) {
  fs::copy_file(ExampleFile("echo.exp"), root / "tpl" / "echo.exp");
  auto experiment = SExperiment::LoadExperiment(ExampleFile("echo.exp").string(), "d01", {}, false);
  ASSERT_TRUE(experiment);
  STCPIPSerialBlock sent(tcpSendTPLEXPfile);
  experiment->Serialize(sent, 0);
  sent.BuildDataBlock();
  const struct {
    const char* name;
    Bytes request;
  } rows[] = {
      {"a peer's request", BlockBytes(tcpInfoTPLEXPfile, {})},
      {"a sent experiment", BytesOf(sent)},
      {"a load",
       BytesOf(*STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, 3, 1, "echo.exp"))},
  };
  auto asker = Client(smExperiment);
  auto editor = Client(smExperiment);
  int32_t points = 3000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int32_t edited = ++points;
    std::atomic<int> made{0};
    server->SetExperimentSerialisedHookForTest([&] {
      if (made++ > 0) return;
      // The edit gets every chance to overtake: its echo is awaited, and
      // not having it by then is what the server must do.
      EXPECT_TRUE(editor->Write(BytesOf(*SweepEdit(edited))));
      editor->ReadBlockOf(tcpEditTPLEXPfile, 3s);
    });
    ASSERT_TRUE(asker->Write(row.request));
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto lock = server->Runner().LockExperiment();
          return server->Experiment().expAxes.GetAt(0)->GetPointCount() == edited;
        },
        60s));
    server->SetExperimentSerialisedHookForTest(nullptr);
    // What the asker takes, in order, as a window applies it; a question
    // asked after marks the end (one that takes its turn: a state request
    // is answered beside the turns).
    ASSERT_TRUE(asker->Write(BlockBytes(tcpInfoBatch, {})));
    SExperiment mirror;
    for (auto b = asker->ReadBlock(60s); b && b->Code() != tcpInfoBatch;
         b = asker->ReadBlock(60s)) {
      if (b->Code() != tcpEditTPLEXPfile && b->Code() != tcpInfoTPLEXPfile) continue;
      SSerialBlock payload;
      payload.Bytes = b->payload;
      mirror.Deserialize(payload);
    }
    ASSERT_NE(mirror.expAxes.GetAt(0), nullptr);
    EXPECT_EQ(mirror.expAxes.GetAt(0)->GetPointCount(), edited);
  }
}

// A loaded experiment is prepared for the spectrometer (compiled, its data
// sets made for all its points) with the server lock let go: a state request
// of another client is answered while the preparation is held, after the
// load's turn and in the replay that follows the opening of the
// instruments, as at the program's start. The experiment taken is the
// prepared one, and it is echoed as loaded.
TEST_F(OverTcp, AStateRequestIsAnsweredWhileALoadedExperimentIsPrepared) {
  std::string text = ReadFileBytes(ExampleFile("echo.exp"));
  const std::string sweep = "sweep0 = X,64,";
  ASSERT_NE(text.find(sweep), std::string::npos);
  text.replace(text.find(sweep), sweep.size(), "sweep0 = X,777,");
  WriteFileBytes(root / "tpl" / "swept.exp", text);
  const struct {
    const char* name;
    bool configurationFirst;
  } rows[] = {{"a load with the configuration", true}, {"a load after its turn", false}};
  const auto swept = [](const SExperiment& experiment) {
    for (const SAxis* axis : experiment.expAxes.Axes())
      if (axis && axis->GetPointCount() == 777) return true;
    return false;
  };
  auto loader = Client(smExperiment);
  auto asker = Client(0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<int> prepared{0};
    std::atomic<bool> answered{false};
    server->SetPreparingHookForTest([&] {
      if (prepared++ > 0) return;
      EXPECT_TRUE(asker->Write(BlockBytes(tcpInfoDemon, {})));
      answered = Next(*asker, tcpInfoDemon, 60s).has_value();
    });
    if (row.configurationFirst) {
      ASSERT_TRUE(loader->Write(
          BytesOf(*STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0, 1, "dummy.cfg"))));
    }
    ASSERT_TRUE(loader->Write(
        BytesOf(*STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, 3, 1, "swept.exp"))));
    std::optional<RawBlock> echo;
    for (auto b = Next(*loader, tcpInfoTPLEXPfile, 60s); b;
         b = Next(*loader, tcpInfoTPLEXPfile, 60s)) {
      SSerialBlock payload;
      payload.Bytes = b->payload;
      SExperiment mirror;
      mirror.Deserialize(payload);
      if (swept(mirror)) {
        echo = std::move(b);
        break;
      }
    }
    server->SetPreparingHookForTest(nullptr);
    EXPECT_EQ(prepared.load(), 1);
    EXPECT_TRUE(answered.load());
    EXPECT_TRUE(echo.has_value());
    auto lock = server->Runner().LockExperiment();
    SExperimentLock experimentLock(server->Experiment());
    EXPECT_EQ(server->Runner().GetExperiment(), &server->Experiment());
    EXPECT_TRUE(swept(server->Experiment()));
    EXPECT_EQ(server->Experiment().compiled, 1);
    EXPECT_GT(server->Experiment().streams.size(), 0u);
  }
}

// A client's experiment is made for it beside its reader: the state request
// it sends after is answered while the experiment is being made (a window
// asks for both as it connects), and its other requests still come after
// the experiment, in the order sent.
TEST_F(OverTcp, AClientsStateRequestIsAnsweredWhileItsExperimentIsMade) {
  auto client = Client(0);
  std::promise<void> answered;
  std::shared_future<void> seen = answered.get_future().share();
  std::atomic<int> made{0};
  server->SetExperimentSerialisedHookForTest([&] {
    if (made++ > 0) return;
    EXPECT_EQ(seen.wait_for(60s), std::future_status::ready);
  });
  Bytes requests = BlockBytes(tcpInfoTPLEXPfile, {});
  for (const int code : {tcpInfoDemon, tcpInfoBatch}) {
    const Bytes more = BlockBytes(code, {});
    requests.insert(requests.end(), more.begin(), more.end());
  }
  ASSERT_TRUE(client->Write(requests));
  const auto state = client->ReadBlock(30s);
  answered.set_value();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->Code(), tcpInfoDemon);
  std::vector<int> after;
  while (after.size() < 2) {
    const auto b = client->ReadBlock(60s);
    if (!b) break;
    after.push_back(b->Code());
  }
  server->SetExperimentSerialisedHookForTest(nullptr);
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(after, (std::vector<int>{tcpInfoTPLEXPfile, tcpInfoBatch}));
}

// A start whose dispatch waits for the experiment (its lock held as a tick
// holds it while it reads a large data set's traces) holds no other
// client's state request: that waits for the run state's lock alone.
TEST_F(OverTcp, AStartThatWaitsForTheExperimentHoldsNoStateRequest) {
  fs::copy_file(ExampleFile("echo.exp"), root / "tpl" / "echo.exp");
  server->Compiler().SetWorkDir(root.string());
  auto starter = Client(0);
  ASSERT_TRUE(
      starter->Write(BlockBytes(tcpLoadCFGCFPfile, {IntItem(0, 0), TextItem(1, "dummy.cfg")})));
  ASSERT_TRUE(WaitUntil([&] { return server->Spectrometer().IsReadyToRun(); }, 60s));
  ASSERT_TRUE(starter->Write(
      BytesOf(*STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, 3, 1, "echo.exp"))));
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto lock = server->Runner().LockExperiment();
        SExperimentLock experimentLock(server->Experiment());
        return server->Experiment().state == 1;
      },
      60s))
      << server->Experiment().errorText;
  SExperiment& e = server->Experiment();
  auto asker = Client(0);
  // Its subscription (the default mask) is run once this is answered.
  ASSERT_TRUE(asker->Write(BlockBytes(tcpInfoDemon, {})));
  ASSERT_TRUE(Next(*asker, tcpInfoDemon, 60s));
  std::optional<RawBlock> answer;
  {
    const SExperimentLock held(e);
    ASSERT_TRUE(starter->Write(
        BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, SDemonImage::kRunning)})));
    ASSERT_TRUE(WaitUntil([&] {
      bool running = false;
      std::size_t i = 0;
      server->ForEachPeer(
          [&](SPeerThread& p) { running = running || (i++ == 0 && p.IsDispatching()); });
      return running;
    }));
    ASSERT_TRUE(asker->Write(BlockBytes(tcpInfoDemon, {})));
    answer = Next(*asker, tcpInfoDemon, 60s);
  }
  EXPECT_TRUE(answer.has_value());
  EXPECT_TRUE(WaitUntil([&] { return server->Runner().GetState() != SDemonImage::kReady; }, 30s));
  ASSERT_TRUE(starter->Write(
      BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, SDemonImage::kStopped)})));
  EXPECT_TRUE(WaitUntil([&] { return server->Runner().IsIdle(); }, 30s));
}

namespace {

// A server on the dummy spectrometer whose runner stops on error, as the
// settings' default has it.
struct RefusedStarts : InProcess {
  void SetUp() override {
    InProcess::SetUp();
    server->SetAlertOnError(1);
    dir = fs::canonical(TestScratchDir());
    server->Compiler().SetWorkDir(dir.string());
  }
  void LoadAndPrepare() {
    SSpectrometer& spec = server->Spectrometer();
    spec.LoadConfiguration(ExampleFile("dummy.cfg").parent_path().string(), "dummy.cfg");
    ASSERT_TRUE(spec.IsReadyToRun());
    SExperiment& e = server->Experiment();
    e.programText = {"signal a", "detect 'a'"};
    e.compiled = 0;
    e.expAxes.GetAxis(kAxisT, true)->SetPointCount(8);
    e.expAxes.GetAxis(kAxisP, true)->SetRepeats(1);
    SDemon& runner = server->Runner();
    runner.SetExperiment(&e);
    e.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime")->SetDefinitionText("1 ms");
    e.expAxes.GetAxis(kAxisSignal, false)->FindVariable("a")->SetSource("Re@Digitizer");
    runner.PrepareExperiment(&e);
    ASSERT_EQ(e.state, 1) << e.errorText;
    auto lock = runner.LockRunState();
    runner.InfiniteScans = true;  // the run goes on until it is stopped
  }
  void Request(int8_t state) {
    gui.Send(RunnerBlock(tcpEditDemon, {IntItem(SDemonImage::kItemState, state)}));
  }
  bool Reaches(int8_t state) {
    return WaitUntil([&] { return server->Runner().GetState() == state; }, 20s);
  }
  fs::path dir;
};

}  // namespace

// A start the runner cannot make is the client's mistake: it is logged below
// error level, so stop on error does not end the run that is going.
TEST_F(RefusedStarts, LeaveTheStateAndTheRunAsTheyWere) {
  // No configuration: Run keeps the ready state.
  ASSERT_EQ(server->Runner().GetState(), SDemonImage::kReady);
  Request(SDemonImage::kRunning);
  EXPECT_FALSE(server->TestAlertBits(alertStopOnError));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(timer->Tick());
  EXPECT_EQ(server->Runner().GetState(), SDemonImage::kReady);

  LoadAndPrepare();
  Request(SDemonImage::kRunning);
  ASSERT_TRUE(Reaches(SDemonImage::kRunning));
  struct Case {
    const char* what;
    int8_t in, request;
  };
  const std::vector<Case> cases = {
      {"Tune during a run", SDemonImage::kRunning, SDemonImage::kTuning},
      {"Queue during a run", SDemonImage::kRunning, SDemonImage::kQueueStarting},
      {"Run while paused", SDemonImage::kPaused, SDemonImage::kRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (server->Runner().GetState() != c.in) {
      Request(SDemonImage::kPaused);
      ASSERT_TRUE(Reaches(c.in));
    }
    Request(c.request);
    EXPECT_FALSE(server->TestAlertBits(alertStopOnError));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(timer->Tick());
    EXPECT_EQ(server->Runner().GetState(), c.in);
    EXPECT_FALSE(server->Runner().ThreadFinished.load());
  }
  Request(SDemonImage::kStopped);
  ASSERT_TRUE(WaitUntil(
      [&] {
        timer->Tick();
        return server->Runner().GetState() == SDemonImage::kStopped;
      },
      20s));
}
