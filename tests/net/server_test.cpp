#include "net/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "core/ini_file.h"
#include "net/net_test_util.h"
#include "net/server_settings.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr int32_t kServerLocalId = 4321;

std::unique_ptr<SServer> MakeServer(SManualTimer** timer = nullptr) {
  auto t = std::make_unique<SManualTimer>();
  if (timer) *timer = t.get();
  return std::make_unique<SServer>(TestScratchDir().string(), kServerLocalId, std::move(t));
}

// A server on-line on an ephemeral loopback port.
struct OnlineServer : ::testing::Test {
  void SetUp() override {
    server = MakeServer();
    logFile = TestScratchDir() / "server.log";
    server->SetLogFile(logFile.string());
  }
  void GoOnline() {
    server->Connect();
    ASSERT_TRUE(server->IsOnline());
    port = server->ListeningPort();
    ASSERT_NE(port, 0);
  }
  int32_t MaskOf(std::size_t index) {
    int32_t mask = 0;
    std::size_t i = 0;
    server->ForEachPeer([&](SPeerThread& p) {
      if (i++ == index) mask = p.Config()->GetMask();
    });
    return mask;
  }
  // Connects and subscribes to everything; waits until the server applied it.
  std::unique_ptr<RawClient> Subscribed(int receiveBuffer = 0) {
    const std::size_t before = server->PeerCount();
    auto c = std::make_unique<RawClient>(port, receiveBuffer);
    EXPECT_TRUE(c->Connected());
    EXPECT_TRUE(WaitUntil([&] { return server->PeerCount() == before + 1; }));
    EXPECT_TRUE(c->Write(kSubscribeAll));
    EXPECT_TRUE(WaitUntil([&] { return MaskOf(before) == -1; }));
    return c;
  }
  std::string LogText() { return ReadFileBytes(logFile); }

  std::unique_ptr<SServer> server;
  std::filesystem::path logFile;
  uint16_t port = 0;
};

}  // namespace

// --- in-process routing ------------------------------------------------------

TEST(ServerInProcess, SendAndReplyLandInTheRightIncomingQueue) {
  SCommunicationInterface gui, tool;  // outlive the server, which logs until it is gone
  auto server = MakeServer();
  server->SetForwardTarget(&gui);
  gui.SetForwardTarget(server.get());

  server->Send(STCPIPSerialBlock::WithInt(tcpGeneralInfo, 0, 1));
  auto got = gui.PopIncoming();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Code, tcpGeneralInfo);
  EXPECT_EQ(got->SourceLink, server.get());
  EXPECT_EQ(got->Mask, -1);

  server->SendReply(STCPIPSerialBlock::WithInt(tcpFTPdir, 0, 1), smFiles, &tool);
  EXPECT_EQ(gui.PopIncoming(), nullptr);
  got = tool.PopIncoming();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Code, tcpFTPdir);
  EXPECT_EQ(got->Mask, smFiles);
}

TEST(ServerInProcess, ASharedBlockReachesTheLinkAsACopyAndStaysIntact) {
  SCommunicationInterface gui;
  auto server = MakeServer();
  server->SetForwardTarget(&gui);
  auto shared = std::make_shared<STCPIPSerialBlock>(tcpDataUpdate);
  shared->BuildDataBlockFromStream("values");
  server->SendShared(shared, smAll);
  auto got = gui.PopIncoming();
  ASSERT_NE(got, nullptr);
  EXPECT_NE(got.get(), shared.get());
  EXPECT_EQ(got->Code, tcpDataUpdate);
  EXPECT_EQ(std::string(got->Payload(), got->PayloadLength()), "values");
  EXPECT_EQ(std::string(shared->Payload(), shared->PayloadLength()), "values");
}

TEST(ServerInProcess, EachMessageIsOneLogBlockAndOneFileLine) {
  SCommunicationInterface gui;  // outlives the server, which logs until it is gone
  auto server = MakeServer();
  server->SetForwardTarget(&gui);
  const auto file = TestScratchDir() / "server.log";
  server->SetLogFile(file.string());

  SMailBox::Printf(ServerLog, "Test", mlError, "value %d", 7);
  auto got = gui.PopIncoming();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Code, tcpLogMessage);
  EXPECT_EQ(got->Mask, smLog);
  const SMessage m = LogOf(*got);
  EXPECT_EQ(m.Text, "value 7");
  EXPECT_EQ(m.Source, "Test");
  EXPECT_EQ(m.Level, mlError);
  EXPECT_EQ(gui.PopIncoming(), nullptr);
  const std::string text = ReadFileBytes(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find("value 7"), std::string::npos);
}

TEST(ServerInProcess, RequestsAreDispatchedInTheCallersThread) {
  SCommunicationInterface gui;  // outlives the server, which logs until it is gone
  auto server = MakeServer();
  server->SetForwardTarget(&gui);
  gui.SetForwardTarget(server.get());

  // The in-process client's configuration is the server's own.
  auto config = std::make_unique<STCPIPSerialBlock>(tcpPeerThreadConfig);
  config->Items = {IntItem(0, -1), IntItem(1, kServerLocalId)};
  config->PackItems();
  config->BuildDataBlock();
  gui.Send(std::move(config));
  EXPECT_EQ(server->LocalConfig().GetMask(), -1);
  EXPECT_EQ(server->LocalConfig().GetClientId(), kServerLocalId);
  EXPECT_EQ(gui.PopIncoming(), nullptr);  // no answer

  gui.Send(STCPIPSerialBlock::WithInt(tcpUndefined, 0, 0));
  auto got = gui.PopIncoming();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(LogOf(*got).Text, "Unknown command. Code 0. Length 20.");
  EXPECT_EQ(LogOf(*got).Source, "STCPIPServerThread");

  gui.Send(STCPIPSerialBlock::WithInt(tcpInfoDemon, 0, 0));
  got = gui.PopIncoming();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Code, tcpInfoDemon);
}

TEST(ServerInProcess, ConnectTwiceActivatesOnceAndEndsForwarding) {
  SCommunicationInterface gui;  // outlives the server, which logs until it is gone
  auto server = MakeServer();
  server->SetForwardTarget(&gui);
  server->Connect();
  ASSERT_TRUE(server->IsOnline());
  const uint16_t port = server->ListeningPort();
  server->Connect();
  EXPECT_EQ(server->ListeningPort(), port);
  EXPECT_EQ(server->GetPeer(), nullptr);
  EXPECT_FALSE(server->IsConnected());
  server->Disconnect();
  EXPECT_FALSE(server->IsOnline());
  server->Connect();  // on-line again after off-line
  EXPECT_TRUE(server->IsOnline());
}

TEST(ServerInProcess, TimerGetsThePeriodAndStopsWithTheServer) {
  SManualTimer* timer = nullptr;
  auto server = MakeServer(&timer);
  EXPECT_EQ(timer->Period(), std::chrono::milliseconds(SServer::kDefaultTimerPeriodMs));
  server->SetTimerInterval(125);
  EXPECT_EQ(timer->Period(), 125ms);
  EXPECT_TRUE(timer->Tick());
}

// --- over TCP ----------------------------------------------------------------

TEST_F(OnlineServer, LogBlocksReachAClientOnlyAfterItsConfiguration) {
  GoOnline();
  RawClient c(port);
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == 1; }));
  SMailBox::Printf(ServerLog, "Test", mlError, "before");
  EXPECT_FALSE(c.ReadBlock(300ms).has_value());

  ASSERT_TRUE(c.Write(kSubscribeAll));
  ASSERT_TRUE(WaitUntil([&] { return MaskOf(0) == -1; }));
  SMailBox::Printf(ServerLog, "Test", mlError, "after");
  const auto b = c.ReadBlock();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->header[0], 'B');
  EXPECT_EQ(b->header[1], 'E');
  EXPECT_EQ(b->Code(), tcpLogMessage);
  EXPECT_EQ(GetLE32(&b->header[10]), b->payload.size());
  EXPECT_EQ(LogOf(b->payload).Text, "after");
}

TEST_F(OnlineServer, ABadHeaderClosesOnlyThatConnection) {
  GoOnline();
  auto bad = Subscribed();
  auto good = Subscribed();
  Bytes x = Header('X', tcpUndefined, 0);
  ASSERT_TRUE(bad->Write(x));
  EXPECT_TRUE(bad->WaitClosed());
  ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == 1; }));
  SMailBox::Printf(ServerLog, "Test", mlError, "still served");
  std::optional<RawBlock> b;
  do b = good->ReadBlock();
  while (b && LogOf(b->payload).Text != "still served");
  EXPECT_TRUE(b.has_value());
}

TEST_F(OnlineServer, OversizedOrUnknownHeadersClose) {
  GoOnline();
  const std::vector<Bytes> headers = {
      Header('B', tcpUndefined, SDataBlock::kMaxPayloadLength + 1),
      Header('E', 33, 0),
  };
  for (const auto& h : headers) {
    RawClient c(port);
    ASSERT_TRUE(c.Write(h));
    EXPECT_TRUE(c.WaitClosed());
  }
  // Beyond one connection's share of the receive budget it closes too.
  const std::size_t share =
      STCPServerLimits::kDefaultMaxReceiveBytes / STCPServerLimits::kReceiveShares;
  RawClient greedy(port);
  ASSERT_TRUE(greedy.Write(Header('B', tcpUndefined, static_cast<uint32_t>(share + 1))));
  EXPECT_TRUE(greedy.WaitClosed());
  // A length within the share with few bytes behind it costs the first
  // chunk only; the connection waits for the rest.
  RawClient slow(port);
  ASSERT_TRUE(slow.Write(Header('B', tcpUndefined, static_cast<uint32_t>(share))));
  EXPECT_FALSE(slow.WaitClosed(200ms));
}

TEST_F(OnlineServer, BlocksGoByTargetIdOrByMask) {
  GoOnline();
  auto all = Subscribed();
  RawClient quiet(port);  // mask 0
  auto experiments = std::make_unique<RawClient>(port);
  ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == 3; }));
  auto config = STCPIPSerialBlock::WithInt(tcpPeerThreadConfig, 0, smExperiment);
  Bytes bytes(config->Header().begin(), config->Header().end());
  bytes.insert(bytes.end(), config->Payload(), config->Payload() + config->PayloadLength());
  ASSERT_TRUE(experiments->Write(bytes));
  ASSERT_TRUE(WaitUntil([&] { return MaskOf(2) == smExperiment; }));
  std::vector<int32_t> ids;
  server->ForEachPeer([&](SPeerThread& p) { ids.push_back(p.Id()); });
  ASSERT_EQ(ids.size(), 3u);

  auto b = std::make_unique<STCPIPSerialBlock>(tcpInfoTPLEXPfile);
  b->PackItems();
  b->BuildDataBlock();
  server->SendTo(std::move(b), smExperiment);
  auto forQuiet = std::make_unique<STCPIPSerialBlock>(tcpGeneralInfo);
  forQuiet->PackItems();
  forQuiet->BuildDataBlockFor(ids[1]);
  server->SendTo(std::move(forQuiet), smLog);

  auto got = all->ReadBlock();
  while (got && got->Code() == tcpLogMessage) got = all->ReadBlock();  // it takes the log too
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Code(), tcpInfoTPLEXPfile);
  got = experiments->ReadBlock();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Code(), tcpInfoTPLEXPfile);
  got = quiet.ReadBlock();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Code(), tcpGeneralInfo);
  EXPECT_FALSE(quiet.ReadBlock(200ms).has_value());
  EXPECT_FALSE(experiments->ReadBlock(200ms).has_value());
}

// A block for one client is found by its id among many: it reaches that
// client only, and one for a client that left reaches no one, not even a
// newcomer in its place.
TEST_F(OnlineServer, ABlockForOneClientReachesItAloneAmongMany) {
  GoOnline();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(Subscribed());
  std::vector<int32_t> ids;
  server->ForEachPeer([&](SPeerThread& p) { ids.push_back(p.Id()); });
  ASSERT_EQ(ids.size(), 6u);
  const auto infoFor = [&](int32_t id, int32_t value) {
    auto b = STCPIPSerialBlock::WithInt(tcpGeneralInfo, 0, value);
    b->TargetClient = id;
    server->SendTo(std::move(b), smAll);
  };
  const auto nextInfo = [](RawClient& c, std::chrono::milliseconds timeout) {
    return c.ReadBlockOf(tcpGeneralInfo, timeout);
  };
  clients[2].reset();
  ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == 5; }));
  infoFor(ids[2], 2);
  clients.push_back(Subscribed());
  infoFor(ids[4], 4);
  ASSERT_TRUE(nextInfo(*clients[4], 10s).has_value());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (clients[i] && i != 4) {
      EXPECT_FALSE(nextInfo(*clients[i], 100ms).has_value()) << i;
    }
  }
}

// Blocks written partly at once and finished by the network thread, shared
// ones among them, reach a slow reader whole and in the order sent.
TEST_F(OnlineServer, MixedBlocksReachASlowReaderWholeAndInOrder) {
  GoOnline();
  auto slow = Subscribed(4096);
  auto other = Subscribed();
  auto shared = std::make_shared<STCPIPSerialBlock>(tcpDataUpdate);
  shared->BuildDataBlockFromStream(std::string(300000, 's'));
  const std::vector<std::size_t> sizes = {10, 700000, 0, 65536, 1, 300000, 5, 2000000, 3};
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i % 3 == 1) {
      server->SendShared(shared, smAll);
      expected.push_back(std::string(300000, 's'));
    }
    std::string payload(sizes[i], static_cast<char>('a' + i));
    auto b = std::make_unique<STCPIPSerialBlock>(tcpDataUpdate);
    b->BuildDataBlockFromStream(payload);
    server->Send(std::move(b));
    expected.push_back(std::move(payload));
  }
  for (RawClient* c : {slow.get(), other.get()}) {
    std::size_t next = 0;
    while (next < expected.size()) {
      auto got = c->ReadBlock(30s);
      ASSERT_TRUE(got);
      if (got->Code() != tcpDataUpdate) continue;  // log blocks come between
      EXPECT_EQ(got->payload.size(), expected[next].size()) << "block " << next;
      EXPECT_TRUE(got->payload == expected[next]) << "block " << next;
      ++next;
    }
  }
  EXPECT_EQ(server->PeerCount(), 2u);
}

TEST_F(OnlineServer, AClientAnnouncingTheLocalIdIsTheLocalInterface) {
  GoOnline();
  auto c = Subscribed();
  auto announce = [&](int32_t id) {
    auto b = STCPIPSerialBlock::WithInt(tcpPeerThreadConfig, 1, id);
    Bytes bytes(b->Header().begin(), b->Header().end());
    bytes.insert(bytes.end(), b->Payload(), b->Payload() + b->PayloadLength());
    ASSERT_TRUE(c->Write(bytes));
  };
  auto flag = [&] {
    int f = -1;
    server->ForEachPeer([&](SPeerThread& p) { f = p.LocalInterface.load(); });
    return f;
  };
  announce(kServerLocalId);
  EXPECT_TRUE(WaitUntil([&] { return flag() == 1; }));
  announce(kServerLocalId + 1);
  EXPECT_TRUE(WaitUntil([&] { return flag() == 0; }));
}

TEST_F(OnlineServer, APeerOutsideTheAllowListIsClosedAndLogged) {
  EXPECT_FALSE(server->SetAllowedClients("10.0.0.0/8, bogus"));
  ASSERT_TRUE(server->SetAllowedClients("10.0.0.0/8, fd00::/8"));
  GoOnline();
  RawClient c(port);
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(WaitUntil(
      [&] { return LogText().find("Client '127.0.0.1' is not allowed") != std::string::npos; }));
  EXPECT_EQ(server->PeerCount(), 0u);
}

TEST_F(OnlineServer, ListensOnTheConfiguredAddressOnly) {
  server->SetListenAddress("not an address");
  server->Connect();
  EXPECT_FALSE(server->IsOnline());
  EXPECT_NE(LogText().find("Cannot listen on not an address"), std::string::npos);
  server->SetListenAddress("127.0.0.1");
  GoOnline();
}

namespace {
constexpr int kSentBlocks = 160;
constexpr int kRound = 8;
constexpr std::size_t kBlockBytes = 64 * 1024;

std::shared_ptr<std::atomic<int>> StartReader(RawClient& c, std::vector<std::jthread>& threads) {
  auto count = std::make_shared<std::atomic<int>>(0);
  threads.emplace_back([&c, count] {
    while (count->load() < kSentBlocks) {
      auto b = c.ReadBlock(20s);
      if (!b) return;
      if (b->Code() == tcpDataUpdate) ++*count;
    }
  });
  return count;
}

// Sends in rounds that the readers keep up with, as a timer would.
void Broadcast(SServer& server, const std::vector<std::shared_ptr<std::atomic<int>>>& counts) {
  const std::string bytes(kBlockBytes, 'd');
  for (int i = 0; i < kSentBlocks; ++i) {
    auto b = std::make_unique<STCPIPSerialBlock>(tcpDataUpdate);
    b->BuildDataBlockFromStream(bytes);
    server.Send(std::move(b));
    if ((i + 1) % kRound == 0)
      for (auto& c : counts) WaitUntil([&] { return c->load() >= i + 1; }, 10s);
  }
}
}  // namespace

// A client that stops reading keeps its blocks in its own queue; the others
// get everything meanwhile.
TEST_F(OnlineServer, AStalledClientDoesNotHoldUpTheOthers) {
  GoOnline();
  auto stalled = Subscribed(4096);
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < 8; ++i) readers.push_back(Subscribed());
  std::vector<std::jthread> threads;
  std::vector<std::shared_ptr<std::atomic<int>>> counts;
  for (auto& r : readers) counts.push_back(StartReader(*r, threads));

  Broadcast(*server, counts);
  for (auto& c : counts) EXPECT_TRUE(WaitUntil([&] { return c->load() == kSentBlocks; }, 30s));
  std::size_t stalledBytes = 0;
  server->ForEachPeer(
      [&](SPeerThread& p) { stalledBytes = std::max(stalledBytes, p.QueuedBytes()); });
  // What the queue holds, counted: at least every block it keeps.
  EXPECT_GE(stalledBytes, std::size_t{kBlockBytes} * 8);
  EXPECT_EQ(server->PeerCount(), 9u);
}

TEST_F(OnlineServer, AClientWhoseQueueOverflowsIsDisconnectedAndLogged) {
  server->SetSendLimit(1024 * 1024);
  GoOnline();
  auto stalled = Subscribed(4096);
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < 2; ++i) readers.push_back(Subscribed());
  std::vector<std::jthread> threads;
  std::vector<std::shared_ptr<std::atomic<int>>> counts;
  for (auto& r : readers) counts.push_back(StartReader(*r, threads));

  Broadcast(*server, counts);
  for (auto& c : counts) EXPECT_TRUE(WaitUntil([&] { return c->load() == kSentBlocks; }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return server->PeerCount() == 2; }));
  EXPECT_TRUE(
      WaitUntil([&] { return LogText().find("does not read its data") != std::string::npos; }));
}

TEST_F(OnlineServer, DestroyingTheServerClosesConnectionsAndJoins) {
  // A real ticking timer.
  auto steady = std::make_unique<SServer>(TestScratchDir().string(), kServerLocalId);
  steady->SetTimerInterval(5);
  steady->Connect();
  ASSERT_TRUE(steady->IsOnline());
  RawClient c(steady->ListeningPort());
  ASSERT_TRUE(WaitUntil([&] { return steady->PeerCount() == 1; }));
  ASSERT_TRUE(c.Write(kSubscribeAll));
  steady.reset();
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(static_cast<SMailBox*>(ServerLog), server.get());  // the mailbox before it again
}

// --- budgets -----------------------------------------------------------------

// A newcomer always gets in: beyond the cap the newest connection of the
// address that holds most places gives way, so the first ones keep theirs.
TEST_F(OnlineServer, ANewcomerBeyondTheCapTakesThePlaceOfTheNewest) {
  GoOnline();
  EXPECT_EQ(server->Limits().MaxConnections, 64u);
  std::vector<std::unique_ptr<RawClient>> served;
  for (int i = 0; i < 64; ++i) {
    served.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == served.size(); }));
  }
  // Each has had its second to send a first block, and sent none.
  std::this_thread::sleep_for(SPeerThread::kServedBlockTime + 100ms);
  RawClient extra(port);
  EXPECT_TRUE(served.back()->WaitClosed());
  EXPECT_TRUE(WaitUntil([&] {
    return LogText().find(
               "('127.0.0.1') is closed to make room for a newcomer: it subscribed to nothing; "
               "it is the newest of 64 such connections from its address while 64 connections "
               "were served") != std::string::npos;
  }));
  EXPECT_TRUE(WaitUntil([&] { return server->PeerCount() == 64u; }));
  // The newcomer and the first one are served.
  ASSERT_TRUE(extra.Write(kSubscribeAll));
  EXPECT_TRUE(WaitUntil([&] { return MaskOf(63) == -1; }));
  ASSERT_TRUE(served.front()->Write(kSubscribeAll));
  EXPECT_TRUE(WaitUntil([&] { return MaskOf(0) == -1; }));
  // A place that comes free is taken again.
  served.front()->Close();
  ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == 63; }));
  RawClient again(port);
  EXPECT_TRUE(WaitUntil([&] { return server->PeerCount() == 64; }));
}

// A client whose first block is still on its way (a lab's client about to
// subscribe on a loaded machine) is not taken for one that asked nothing:
// connections that had their second and sent nothing give way first.
TEST_F(OnlineServer, ANewcomerYetToSendItsFirstBlockIsNotTakenForAnIdleOne) {
  GoOnline();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 63; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == idle.size(); }));
  }
  std::this_thread::sleep_for(SPeerThread::kServedBlockTime + 100ms);
  const auto since = std::chrono::steady_clock::now();
  RawClient fresh(port);
  ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == 64u; }));
  RawClient extra(port);
  ASSERT_TRUE(WaitUntil([&] { return LogText().find("to make room") != std::string::npos; }));
  // A load that held the newcomer back its whole second makes it one that
  // asked nothing; the test then shows nothing.
  if (std::chrono::steady_clock::now() - since >= SPeerThread::kServedBlockTime) return;
  EXPECT_NE(LogText().find("it subscribed to nothing; it is the newest of 63 such connections"),
            std::string::npos)
      << LogText();
  EXPECT_TRUE(idle.back()->WaitClosed());
  ASSERT_TRUE(fresh.Write(kSubscribeAll));
  EXPECT_TRUE(WaitUntil([&] { return MaskOf(62) == -1; })) << LogText();
}

// A header begun must end in time; a client that sends nothing may stay.
TEST_F(OnlineServer, AHalfHeaderIsClosedAfterItsTimeOut) {
  STCPServerLimits limits;
  limits.BlockTimeOut = 200ms;
  server->SetLimits(limits);
  GoOnline();
  RawClient idle(port);
  RawClient half(port);
  ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == 2; }));
  const Bytes header = Header(0x42, tcpChatMessage, 0);
  ASSERT_TRUE(half.Write(header.data(), 10));
  EXPECT_TRUE(half.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return server->PeerCount() == 1; }));
  EXPECT_TRUE(WaitUntil(
      [&] { return LogText().find("is refused: a block stalled") != std::string::npos; }));
  // Byte by byte, each in time, still makes no block in time.
  RawClient slow(port);
  ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == 2; }));
  bool closed = false;
  for (std::size_t i = 0; i < header.size() && !closed; ++i) {
    slow.Write(&header[i], 1);
    closed = slow.WaitClosed(50ms);
  }
  EXPECT_TRUE(closed || slow.WaitClosed());
  // The idle client is served all along.
  ASSERT_TRUE(idle.Write(kSubscribeAll));
  EXPECT_TRUE(WaitUntil([&] { return MaskOf(0) == -1; }));
}

// A payload is let off its time-out by every byte that comes, up to the time
// its length allows at the minimum rate; one that stops is closed.
TEST_F(OnlineServer, APayloadLivesOnItsBytesAndIsClosedWhenTheyStop) {
  STCPServerLimits limits;
  limits.BlockTimeOut = 1000ms;
  server->SetLimits(limits);
  GoOnline();
  // Long enough to be due only seconds after its header at the minimum rate.
  constexpr uint32_t kLength = 8u * 1024u * 1024u;
  RawClient stopped(port);
  ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == 1; }));
  ASSERT_TRUE(stopped.Write(Header(0x42, tcpUndefined, kLength)));
  ASSERT_TRUE(stopped.Write(std::string(1000, 's').data(), 1000));
  // The steady sender writes small pieces for twice the time-out, each well
  // inside it. On a crowded machine this process may get no time for longer
  // than the time-out, and the server then rightly closes the connection: a
  // try with a pause of half the time-out between two writes proves nothing
  // and is made again.
  const auto pause = limits.BlockTimeOut / 2;
  bool delivered = false;
  for (int attempt = 0; attempt < 10 && !delivered; ++attempt) {
    SCOPED_TRACE(attempt);
    RawClient steady(port);
    auto last = std::chrono::steady_clock::now();
    bool paused = false;
    // False when the write failed or came after such a pause.
    const auto write = [&](const void* data, std::size_t n) {
      const bool written = steady.Write(data, n);
      const auto now = std::chrono::steady_clock::now();
      paused = paused || now - last > pause;
      last = now;
      return written && !paused;
    };
    const Bytes head = Header(0x42, tcpUndefined, kLength);
    if (!write(head.data(), head.size())) continue;
    const std::string piece(1000, 'p');
    std::size_t sent = 0;
    const auto until = std::chrono::steady_clock::now() + 2 * limits.BlockTimeOut;
    bool written = true;
    while (written && std::chrono::steady_clock::now() < until) {
      written = write(piece.data(), piece.size());
      sent += piece.size();
      std::this_thread::sleep_for(20ms);
    }
    // The rest in pieces too, so that a pause within it is seen.
    const std::string rest(64 * 1024, 'r');
    while (written && sent < kLength) {
      const std::size_t n = std::min<std::size_t>(rest.size(), kLength - sent);
      written = write(rest.data(), n);
      sent += n;
    }
    if (paused) continue;
    ASSERT_TRUE(written) << "the steady payload was refused";
    EXPECT_TRUE(WaitUntil([&] {
      return LogText().find("Unknown command. Code 0. Length 8388608.") != std::string::npos;
    })) << "the steady payload was cut";
    // The stopped one is gone, as the tries before; the steady one stays.
    EXPECT_TRUE(stopped.WaitClosed());
    EXPECT_TRUE(WaitUntil([&] { return server->PeerCount() == 1; }));
    delivered = true;
  }
  EXPECT_TRUE(delivered) << "no try went without a pause of " << pause.count() << " ms";
  EXPECT_TRUE(WaitUntil(
      [&] { return LogText().find("is refused: a block stalled") != std::string::npos; }));
}

// The payload bytes being received are counted across all connections, and
// larger blocks leave a slice of them to small ones: connections holding the
// rest keep out no other client's commands.
TEST_F(OnlineServer, PayloadsBeyondTheSharedBudgetCloseTheirConnection) {
  STCPServerLimits limits;
  limits.MaxReceiveBytes = 100000;
  // The holders' payloads stall on purpose: they keep their shares until
  // closed here, however slowly the steps between go.
  limits.BlockTimeOut = std::chrono::minutes(10);
  server->SetLimits(limits);
  GoOnline();
  // Four connections each try to hold their share (a quarter): the fourth
  // would take the slice.
  constexpr uint32_t kShare = 25000;
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(holders.back()->Write(Header(0x42, tcpChatMessage, kShare)));
    ASSERT_TRUE(holders.back()->Write(std::string(1000, 'x').data(), 1000));
  }
  ASSERT_TRUE(WaitUntil([&] { return server->ReceivingBytesForTest() == 3 * kShare; }));
  EXPECT_TRUE(WaitUntil([&] {
    return LogText().find("its block of 25000 bytes exceeds what the server may receive now") !=
           std::string::npos;
  }));
  // A command is still received; a larger block beyond the rest is not.
  RawClient second(port);
  ASSERT_TRUE(second.Write(kSubscribeAll));
  EXPECT_TRUE(WaitUntil([&] { return server->PeerCount() == 4 && MaskOf(3) == -1; }));
  RawClient large(port);
  ASSERT_TRUE(large.Write(Header(0x42, tcpChatMessage, 13000)));
  EXPECT_TRUE(large.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] {
    return LogText().find("its block of 13000 bytes exceeds what the server may receive now") !=
           std::string::npos;
  }));
  // A closed connection gives its share back.
  holders.clear();
  EXPECT_TRUE(WaitUntil([&] { return server->ReceivingBytesForTest() == 0; }));
  RawClient third(port);
  ASSERT_TRUE(third.Write(Header(0x42, tcpChatMessage, kShare)));
  ASSERT_TRUE(third.Write(std::string(kShare, 'y').data(), kShare));
  ASSERT_TRUE(third.Write(kSubscribeAll));
  EXPECT_TRUE(WaitUntil([&] { return server->PeerCount() == 2 && MaskOf(1) == -1; }));
  EXPECT_TRUE(WaitUntil([&] { return server->ReceivingBytesForTest() == 0; }));
}

TEST_F(OnlineServer, TheDisconnectMessageNamesThePeer) {
  GoOnline();
  {
    RawClient c(port);
    ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == 1; }));
  }
  EXPECT_TRUE(WaitUntil(
      [&] { return LogText().find("Client '127.0.0.1' is disconnected.") != std::string::npos; }));
}

// A client bound to another loopback address than the allowed one.
TEST_F(OnlineServer, APeerFromAnotherLoopbackAddressIsRefusedWithItsAddress) {
  ASSERT_TRUE(server->SetAllowedClients("127.0.0.1"));
  GoOnline();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7F000002);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_TRUE(WaitUntil(
      [&] { return LogText().find("Client '127.0.0.2' is not allowed") != std::string::npos; }));
  ::close(fd);
  RawClient allowed(port);
  EXPECT_TRUE(WaitUntil([&] { return server->PeerCount() == 1; }));
}

// A machine named in the settings' LabPeers is the lab's from its first
// connection, allowed whatever AllowedPeers says; a list that does not read
// leaves the one before.
TEST_F(OnlineServer, AMachineNamedInLabPeersIsTheLabsFromItsFirstConnection) {
  const auto ini = TestScratchDir() / "lab.ini";
  std::ofstream(ini) << "[Network]\nAllowedPeers = 127.0.0.1\nLabPeers = 127.0.0.3, 10.1.0.0/16\n";
  SServerSettings settings;
  EXPECT_EQ(settings.LabPeers, "");
  settings.Read(SIniFileEx(ini.string()), "Network");
  EXPECT_EQ(settings.LabPeers, "127.0.0.3, 10.1.0.0/16");
  settings.ApplyTo(*server);
  GoOnline();
  RawClient stranger(port);
  RawClient lab(port, 0, 0x7F000003);
  ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == 2; })) << LogText();
  std::map<std::string, bool> isLab;
  server->ForEachPeer([&](SPeerThread& p) { isLab[p.Address()] = p.IsLab(); });
  EXPECT_EQ(isLab, (std::map<std::string, bool>{{"127.0.0.1", false}, {"127.0.0.3", true}}));
  EXPECT_FALSE(server->SetLabClients("127.0.0.3, bogus"));
  EXPECT_EQ(server->LabClients(), "127.0.0.3, 10.1.0.0/16");
}
