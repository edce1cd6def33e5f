// Hostile peers beside a well-behaved client and the program's own window,
// one table of attacks: silent subscribers that would push an observer out,
// answered keep-alives at the cap with newcomers, connection churn, a
// 500,000-point file, three peers' largest edits, batch edits, a subscriber
// that never reads. In each the other client's and the window's longest
// wait for an answer and the heap's growth are printed; what is asserted is
// order, replies, counts and that the heap stayed within the server's limits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "experiment/experiment.h"
#include "net/cost_ration.h"
#include "net/heap_peak.h"
#include "net/net_test_util.h"
#include "net/server.h"
#include "runner/job_list.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int32_t kHostileLocalId = 77;
constexpr uint32_t kAttackerAddress = 0x7F000002;  // 127.0.0.2
constexpr uint32_t kChurnAddress = 0x7F000003;     // 127.0.0.3
constexpr std::size_t kTableSendLimit = 8u << 20;
constexpr std::size_t kTableReceiveBytes = 32u << 20;

// A client that reads all it is sent and asks for the job list every 20 ms,
// as an operator's window would: its longest wait for an answer, and the
// experiment blocks it had before each answer (one connection keeps the
// server's order).
class SProbe {
public:
  SProbe(uint16_t port, int32_t mask) : client_(SubscribedClient(port, mask)) {
    reader_ = std::jthread([this](std::stop_token stop) { Read(stop); });
    asker_ = std::jthread([this](std::stop_token stop) { Ask(stop); });
  }
  ~SProbe() { Stop(); }
  SProbe(const SProbe&) = delete;
  SProbe& operator=(const SProbe&) = delete;

  void Stop() {
    asker_.request_stop();
    if (asker_.joinable()) asker_.join();
    reader_.request_stop();
    if (reader_.joinable()) reader_.join();
  }
  uint16_t LocalPort() const { return client_->LocalPort(); }
  int Answers() const { return answers_.load(); }
  int Echoes() const { return echoes_.load(); }
  int GeneralInfos() const { return generalInfos_.load(); }
  bool Closed() const { return closed_.load(); }
  int64_t LongestWaitMs() const { return longestMs_.load(); }
  // Experiment blocks received before the answer of that number (from 1).
  int EchoesBefore(int answer) {
    std::lock_guard lock(mutex_);
    return answer >= 1 && static_cast<std::size_t>(answer) <= echoesAt_.size()
               ? echoesAt_[static_cast<std::size_t>(answer - 1)]
               : -1;
  }

private:
  void Read(std::stop_token stop) {
    while (!stop.stop_requested()) {
      // A block begun is read whole, however long it takes.
      if (!client_->WaitReadable(50ms)) continue;
      auto b = client_->ReadBlock(60s);
      if (!b) return closed_.store(true);
      switch (b->Code()) {
        case tcpInfoBatch: {
          std::lock_guard lock(mutex_);
          echoesAt_.push_back(echoes_.load());
          ++answers_;
          break;
        }
        case tcpEditTPLEXPfile:
        case tcpInfoTPLEXPfile: ++echoes_; break;
        case tcpGeneralInfo: ++generalInfos_; break;
        default: break;
      }
    }
  }
  void Ask(std::stop_token stop) {
    while (!stop.stop_requested() && !closed_.load()) {
      const int before = answers_.load();
      const auto asked = std::chrono::steady_clock::now();
      if (!client_->Write(BlockBytes(tcpInfoBatch, {}))) return;
      while (answers_.load() == before && !stop.stop_requested() && !closed_.load())
        std::this_thread::sleep_for(1ms);
      const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - asked)
                             .count();
      if (ms > longestMs_.load()) longestMs_.store(ms);
      std::this_thread::sleep_for(20ms);
    }
  }

  std::unique_ptr<RawClient> client_;
  std::atomic<int> answers_{0}, echoes_{0}, generalInfos_{0};
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> longestMs_{0};
  std::mutex mutex_;  // echoesAt_
  std::vector<int> echoesAt_;
  std::jthread reader_;
  std::jthread asker_;
};

Bytes HostileChat(const std::string& text) {
  return BlockBytes(tcpChatMessage, {TextItem(0, "peer"), TextItem(1, text)});
}

class HostilePeers : public ::testing::Test {
public:
  using Attack = void (HostilePeers::*)();
  struct SCase {
    const char* Name;
    std::size_t MaxConnections;
    std::chrono::milliseconds BlockTimeOut;
    Attack Run;
  };

  // A server on-line, the own window and the other client asking.
  void Serve(const SCase& c) {
    root = fs::canonical(TestScratchDir()) / c.Name;
    fs::create_directories(root / "data");
    server = std::make_unique<SServer>((root / "data").string(), kHostileLocalId,
                                       std::make_unique<SManualTimer>());
    server->SetDirectories({(root / "data").string(),
                            ExampleFile("dummy.cfg").parent_path().string(),
                            (root / "data").string(), (root / "data").string()});
    server->SetLogFile((root / "server.log").string());
    limits = server->Limits();
    limits.MaxConnections = c.MaxConnections;
    limits.BlockTimeOut = c.BlockTimeOut;
    // Below the defaults, so that what the server may hold is near what a
    // row makes it hold (every row still fits them).
    limits.MaxReceiveBytes = kTableReceiveBytes;
    server->SetLimits(limits);
    server->SetSendLimit(kTableSendLimit);
    server->SetAddress("127.0.0.1", 0);
    server->Connect();
    ASSERT_TRUE(server->IsOnline());
    port = server->ListeningPort();
    own = std::make_unique<SProbe>(port, -1);
    server->SetOwnLinkPort(own->LocalPort());
    other = std::make_unique<SProbe>(port, -1);
    ASSERT_TRUE(WaitUntil([&] { return own->Answers() > 0 && other->Answers() > 0; }, 30s));
    heap = std::make_unique<SHeapPeak>([this] { return server->PeerCount(); });
  }
  void Finish(const SCase& c) {
    if (own && other && heap) {
      EXPECT_FALSE(own->Closed());
      EXPECT_FALSE(other->Closed());
      heap->Stop();
      const std::size_t bound = ServerHeapBound(heap->MostCounted(), kTableSendLimit,
                                                limits.MaxReceiveBytes, server->EchoValueBound());
      std::printf(
          "%s: the other client waited %lld ms at most, the window %lld ms; the heap grew "
          "%.1f MB at most, bound %.1f MB (%zu connections)\n",
          c.Name, static_cast<long long>(other->LongestWaitMs()),
          static_cast<long long>(own->LongestWaitMs()),
          static_cast<double>(heap->PeakGrowth()) / (1 << 20),
          static_cast<double>(bound) / (1 << 20), heap->MostCounted());
      EXPECT_LE(heap->PeakGrowth(), bound);
    }
    heap.reset();
    own.reset();
    other.reset();
    server.reset();
  }
  std::string Log() {
    server->FlushRepeats();
    return ReadFileBytes(root / "server.log");
  }
  bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }
  std::size_t Subscribed() {
    std::size_t n = 0;
    server->ForEachPeer([&](SPeerThread& p) { n += p.Config()->GetMask() != 0 ? 1 : 0; });
    return n;
  }

  void SilentSubscribers();
  void AnsweredKeepAlives();
  void ConnectionChurn();
  void FileNearTheBound();
  void LargestEdits();
  void BadProgramEdits();
  void ProgramEditsAfterALargeAxisEdit();
  void PeersThatEditAndClose();
  void ManyAddressesBesideTheLab();
  void BatchEdits();
  void ASubscriberThatNeverReads();
  // Waits until the peers are the window and the other client again.
  bool OnlyProbesLeft(std::chrono::seconds within) {
    return WaitUntil([&] { return server->PeerCount() == 2; }, within);
  }
  // Each probe is answered for a request sent from now on.
  void AnsweredAfterWhatIsUnderWay() {
    for (SProbe* probe : {other.get(), own.get()}) {
      const int first = probe->Answers();
      ASSERT_TRUE(WaitUntil([&] { return probe->Answers() >= first + 2; }, 60s));
    }
  }
  // The other client and the window are answered five times while at most
  // most experiment blocks reach them.
  void AnsweredBetweenEchoes(int most) {
    for (SProbe* probe : {other.get(), own.get()}) {
      const int first = probe->Answers();
      ASSERT_TRUE(WaitUntil([&] { return probe->Answers() >= first + 5; }, 60s));
      EXPECT_LE(probe->EchoesBefore(first + 5) - probe->EchoesBefore(first), most);
    }
  }

  fs::path root;
  std::unique_ptr<SServer> server;
  STCPServerLimits limits;
  uint16_t port = 0;
  std::unique_ptr<SProbe> own;
  std::unique_ptr<SProbe> other;
  // The heap's peak and the connections during a row.
  std::unique_ptr<SHeapPeak> heap;
};

// An observer subscribes and only reads; silent subscribers fill the places
// after it and a newcomer comes: the newest silent one gives way.
void HostilePeers::SilentSubscribers() {
  auto observer = SubscribedClient(port, -1);
  ASSERT_TRUE(WaitUntil([&] { return Subscribed() == 3; }, 30s));
  std::vector<std::unique_ptr<RawClient>> silent;
  while (server->PeerCount() < server->ConnectionCap()) {
    silent.push_back(SubscribedClient(port, -1));
    ASSERT_TRUE(WaitUntil([&] { return Subscribed() == 3 + silent.size(); }, 30s));
  }
  // Every silent one, the observer too, is unserved after a block time-out.
  std::this_thread::sleep_for(3 * limits.BlockTimeOut);
  auto newcomer = SubscribedClient(port, -1);
  ASSERT_TRUE(newcomer->Write(HostileChat("hello")));
  EXPECT_TRUE(newcomer->ReadBlockOf(tcpChatMessage, 30s));
  EXPECT_TRUE(observer->ReadBlockOf(tcpChatMessage, 30s)) << Log();
  EXPECT_TRUE(silent.back()->WaitClosed(30s));
  EXPECT_EQ(CountLogLines(Log(), "is the newest of"), 1u);
  EXPECT_EQ(CountLogLines(Log(), "was served least"), 0u);
}

// Keep-alives of another address, each answered, hold every place but the
// window's and the other client's: newcomers get in, and keep their places
// while more come.
void HostilePeers::AnsweredKeepAlives() {
  std::vector<std::unique_ptr<RawClient>> keepAlive;
  const Bytes ask = BlockBytes(tcpGeneralInfo, {IntItem(0, 0)});
  while (server->PeerCount() < server->ConnectionCap()) {
    keepAlive.push_back(std::make_unique<RawClient>(port, 0, kAttackerAddress));
    ASSERT_TRUE(keepAlive.back()->Write(ask));
    const std::size_t n = keepAlive.size();
    ASSERT_TRUE(WaitUntil([&] { return other->GeneralInfos() >= static_cast<int>(n); }, 30s));
  }
  std::vector<std::unique_ptr<RawClient>> newcomers;
  for (int i = 0; i < 3; ++i) {
    newcomers.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(newcomers.back()->Write(BlockBytes(tcpInfoBatch, {})));
    EXPECT_TRUE(newcomers.back()->ReadBlockOf(tcpInfoBatch, 30s)) << "newcomer " << i;
  }
  for (auto& n : newcomers) {
    ASSERT_TRUE(n->Write(BlockBytes(tcpInfoBatch, {})));
    EXPECT_TRUE(n->ReadBlockOf(tcpInfoBatch, 30s));
  }
  for (std::size_t i = 1; i <= 3; ++i) EXPECT_TRUE(keepAlive[keepAlive.size() - i]->WaitClosed());
  EXPECT_EQ(CountLogLines(Log(),
                          "('127.0.0.2') is closed to make room for a newcomer: it "
                          "subscribed to nothing; it is the newest of"),
            3u);
}

// Four threads connect and close from one address: its connection lines
// stay within its allowance, the lines left out are told, and another
// address's lines are still written.
void HostilePeers::ConnectionChurn() {
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  const std::size_t logBefore = Log().size();
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> churn;
    for (int t = 0; t < kThreads; ++t)
      churn.emplace_back([&] {
        // Each is answered once, so that the server saw it come and go.
        for (int i = 0; i < kEach; ++i) {
          RawClient c(port, 0, kChurnAddress);
          if (!c.Write(BlockBytes(tcpInfoBatch, {})) || !c.ReadBlockOf(tcpInfoBatch, 30s)) return;
          ++answered;
        }
      });
  }
  ASSERT_EQ(answered.load(), kThreads * kEach);
  ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == 2; }, 60s));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string log = Log();
  const std::size_t lines = CountLogLines(log, "Client '127.0.0.3' is connected.") +
                            CountLogLines(log, "Client '127.0.0.3' is disconnected.");
  std::printf(
      "churn: %d connections in %.2f s wrote %zu connection lines, the log grew %.1f kB/s\n",
      kThreads * kEach, seconds, lines,
      static_cast<double>(log.size() - logBefore) / 1024.0 / seconds);
  EXPECT_LT(lines, static_cast<std::size_t>(kThreads * kEach));
  EXPECT_LE(static_cast<double>(lines), SAddressLogAllowance::kClientBurst +
                                            SAddressLogAllowance::kClientPerSecond * seconds + 2);
  // The lines left out are told with the address's next line.
  EXPECT_TRUE(WaitUntil(
      [&] {
        RawClient c(port, 0, kChurnAddress);
        return WaitUntil(
            [&] { return Logged("log lines of connections from '127.0.0.3' were left out."); },
            300ms);
      },
      60s));
  const std::size_t mine = CountLogLines(Log(), "Client '127.0.0.1' is connected.");
  RawClient fresh(port);
  EXPECT_TRUE(WaitUntil(
      [&] { return CountLogLines(Log(), "Client '127.0.0.1' is connected.") > mine; }, 30s));
}

// A file of 500,000 points in the data folder is refused before it is
// built; one a client could make by edits loads and reaches the window.
void HostilePeers::FileNearTheBound() {
  std::string text = ReadFileBytes(ExampleFile("echo.exp"));
  const std::string line = "sweep0 = X,64,1,tau,techo";
  ASSERT_NE(text.find(line), std::string::npos);
  for (const auto& [name, points] : {std::pair{"big.exp", 500000}, std::pair{"fits.exp", 20000}}) {
    std::string file = text;
    file.replace(file.find(line), line.size(),
                 "sweep0 = X," + std::to_string(points) + ",1,tau,techo");
    WriteFileBytes(root / "data" / name, file);
  }
  RawClient peer(port);
  const int echoes = own->Echoes();
  ASSERT_TRUE(peer.Write(
      BytesOf(*STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, 3, 1, "big.exp"))));
  ASSERT_TRUE(peer.Write(BlockBytes(tcpInfoBatch, {})));
  ASSERT_TRUE(peer.ReadBlockOf(tcpInfoBatch, 60s));
  EXPECT_TRUE(Logged("big.exp' refused: its axes need more than client ")) << Log();
  EXPECT_TRUE(Logged("'s load may bring (2048 KB).")) << Log();
  EXPECT_EQ(own->Echoes(), echoes);
  ASSERT_TRUE(peer.Write(
      BytesOf(*STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, 3, 1, "fits.exp"))));
  EXPECT_TRUE(WaitUntil([&] { return own->Echoes() > echoes; }, 60s)) << Log();
  auto lock = server->Runner().LockExperiment();
  EXPECT_EQ(server->Experiment().expAxes.GetAt(1)->GetPointCount(), 20000);
}

// Three peers send ten edits each of the most points a client may set. At a
// rate that admits one edit each, the other client and the window are
// answered again and again with no edit between; at a rate that admits
// them, a peer's edits are all applied, in order, before its next request.
void HostilePeers::LargestEdits() {
  server->SetEditRateForTest(1.0);
  std::vector<std::unique_ptr<RawClient>> editors;
  for (int p = 0; p < 3; ++p) {
    editors.push_back(std::make_unique<RawClient>(port));
    for (int e = 0; e < 10; ++e)
      ASSERT_TRUE(editors.back()->Write(BytesOf(*SweepEdit(60000 + 100 * e + p))));
  }
  for (SProbe* probe : {other.get(), own.get()}) {
    ASSERT_TRUE(WaitUntil([&] { return probe->Echoes() >= 1; }, 60s));
    const int first = probe->Answers();
    ASSERT_TRUE(WaitUntil([&] { return probe->Answers() >= first + 5; }, 60s));
    EXPECT_LE(probe->EchoesBefore(first + 5), 3);
  }
  server->SetEditRateForTest(64.0 * 1024 * 1024);
  auto late = SubscribedClient(port, smExperiment);
  for (int e = 0; e < 3; ++e) ASSERT_TRUE(late->Write(BytesOf(*SweepEdit(61000 + e))));
  ASSERT_TRUE(late->Write(BlockBytes(tcpInfoBatch, {})));
  // Its three edits are echoed before its answer (edits the rationed peers
  // had waiting may come between them).
  std::vector<int32_t> points;
  for (auto b = late->ReadBlock(60s); b && b->Code() != tcpInfoBatch; b = late->ReadBlock(60s)) {
    if (b->Code() != tcpEditTPLEXPfile) continue;
    SExperiment e;
    SSerialBlock payload;
    payload.Bytes = b->payload;
    e.Deserialize(payload);
    if (const int32_t n = e.expAxes.GetAt(0)->GetPointCount(); n >= 61000 && n < 61003)
      points.push_back(n);
  }
  EXPECT_EQ(points, (std::vector<int32_t>{61000, 61001, 61002}));
  EXPECT_EQ(CountLogLines(Log(), "refused"), 0u);
}

// An edit of the experiment's program alone.
Bytes ProgramEdit(const std::vector<std::string>& lines) {
  SSerialBlock program(SExperiment::sidProgText);
  STCPIPSerialBlock::PackStrings(program, lines);
  STCPIPSerialBlock b(tcpEditTPLEXPfile);
  b.Items = {program};
  b.PackItems();
  b.BuildDataBlock();
  return BytesOf(b);
}

// Program edits of thousands of bad lines each: a compile's report is a
// few lines, held to the client's log allowance; a program beyond what a
// client may send is refused before it is compiled.
void HostilePeers::BadProgramEdits() {
  const std::size_t logBefore = Log().size();
  const auto start = std::chrono::steady_clock::now();
  RawClient peer(port, 0, kAttackerAddress);
  const std::vector<std::string> bad(3000, "bad");
  for (int e = 0; e < 10; ++e) ASSERT_TRUE(peer.Write(ProgramEdit(bad)));
  ASSERT_TRUE(peer.Write(ProgramEdit(std::vector<std::string>(20000, "bad"))));
  ASSERT_TRUE(peer.Write(BlockBytes(tcpInfoBatch, {})));
  ASSERT_TRUE(peer.ReadBlockOf(tcpInfoBatch, 60s));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string log = Log().substr(logBefore);
  const std::size_t lines = CountLogLines(log, "\n");
  std::printf("bad programs: %zu log lines in %.2f s\n", lines, seconds);
  EXPECT_LE(static_cast<double>(lines),
            SLogAllowance::kClientBurst + SLogAllowance::kClientPerSecond * seconds + 20)
      << log.substr(0, 4000);
  EXPECT_TRUE(Logged("more than a client may send (64 KB)")) << log.substr(0, 4000);
}

// After one large axis edit, a thousand small edits that change only the
// program: each rebuilds and echoes the whole experiment, so each is
// charged for it, and the other client and the window are answered between
// the few echoes. The peer closes: its close is seen behind what it sent
// (read ahead while it waits), and none of its edits runs after it left.
void HostilePeers::ProgramEditsAfterALargeAxisEdit() {
  auto peer = std::make_unique<RawClient>(port, 0, kAttackerAddress);
  ASSERT_TRUE(peer->Write(BytesOf(*SweepEdit(60000))));
  for (int e = 0; e < 1000; ++e)
    ASSERT_TRUE(
        peer->Write(ProgramEdit({"time tau", "signal a, b", "pulse 16ns, 1, 0",
                                 "wait " + std::to_string(100 + e) + " ns", "detect 'a', 'b'"})));
  ASSERT_TRUE(WaitUntil([&] { return other->Echoes() >= 1 && own->Echoes() >= 1; }, 60s));
  AnsweredBetweenEchoes(3);
  peer.reset();
  ASSERT_TRUE(OnlyProbesLeft(30s)) << server->PeerCount() << " peers";
  AnsweredAfterWhatIsUnderWay();
  const int echoes = other->Echoes();
  AnsweredBetweenEchoes(0);
  EXPECT_EQ(other->Echoes(), echoes);
  EXPECT_EQ(CountLogLines(Log(), "refused"), 0u);
}

// 58 peers, each of an address of its own, send edits of the axes and
// close: all peers together are rationed, and what they left unread is
// dropped with their connections.
void HostilePeers::PeersThatEditAndClose() {
  std::vector<std::unique_ptr<RawClient>> peers;
  for (uint32_t p = 0; p < 58; ++p) {
    peers.push_back(std::make_unique<RawClient>(port, 0, 0x7F000100 + p));
    for (int e = 0; e < 20; ++e)
      ASSERT_TRUE(peers.back()->Write(BytesOf(*SweepEdit(20000 + 100 * e + static_cast<int>(p)))));
  }
  ASSERT_TRUE(WaitUntil([&] { return other->Echoes() >= 1; }, 60s));
  AnsweredBetweenEchoes(2 * 58);
  peers.clear();
  ASSERT_TRUE(OnlyProbesLeft(30s)) << server->PeerCount() << " peers";
  // An edit whose dispatch began as its peer left still echoes; a request
  // made now is dispatched after it, so its answer comes after that echo.
  AnsweredAfterWhatIsUnderWay();
  // Nothing of theirs is applied after they left.
  const int echoes = other->Echoes();
  AnsweredBetweenEchoes(0);
  EXPECT_EQ(other->Echoes(), echoes);
}

// Connections from 61 addresses fill the places beside the lab's
// subscribed script (the other client) and an observer; newcomers of more
// addresses come, and the lab's script reconnects: the attackers give way
// to each other, never the lab's connections.
void HostilePeers::ManyAddressesBesideTheLab() {
  auto observer = SubscribedClient(port, -1);
  ASSERT_TRUE(WaitUntil([&] { return Subscribed() == 3; }, 30s));
  std::vector<std::unique_ptr<RawClient>> attackers;
  // A newcomer of that address subscribes; when every place is held, once
  // another gave way.
  const auto attack = [&](uint32_t address) {
    const std::size_t cap = server->ConnectionCap();
    const std::size_t before = Subscribed();
    const std::size_t closed = CountLogLines(Log(), "is closed to make room for a newcomer");
    attackers.push_back(std::make_unique<RawClient>(port, 0, address));
    ASSERT_TRUE(attackers.back()->Write(kSubscribeAll));
    ASSERT_TRUE(WaitUntil(
        [&] {
          return before < cap
                     ? Subscribed() == before + 1
                     : Subscribed() == cap &&
                           CountLogLines(Log(), "is closed to make room for a newcomer") > closed;
        },
        30s));
  };
  for (uint32_t a = 0; server->PeerCount() < server->ConnectionCap(); ++a)
    ASSERT_NO_FATAL_FAILURE(attack(0x7F000200 + a));
  ASSERT_GE(attackers.size(), 61u);
  // The attackers and the observer are unserved after a block time-out.
  std::this_thread::sleep_for(3 * limits.BlockTimeOut);
  ASSERT_NO_FATAL_FAILURE(attack(0x7F000300));
  // The lab's script reconnects, and is served again and again.
  SProbe script(port, -1);
  ASSERT_TRUE(WaitUntil([&] { return script.Answers() > 0; }, 30s));
  for (uint32_t a = 1; a <= 3; ++a) ASSERT_NO_FATAL_FAILURE(attack(0x7F000300 + a));
  const int answers = script.Answers();
  ASSERT_TRUE(attackers.back()->Write(HostileChat("hello")));
  EXPECT_TRUE(observer->ReadBlockOf(tcpChatMessage, 30s)) << Log();
  EXPECT_TRUE(WaitUntil([&] { return script.Answers() > answers; }, 30s));
  EXPECT_FALSE(script.Closed());
  EXPECT_GE(CountLogLines(Log(), "is closed to make room for a newcomer"), 4u);
  const std::string log = Log();
  std::string closed;
  for (auto at = log.find("is closed to make room"); at != std::string::npos;
       at = log.find("is closed to make room", at + 1))
    closed += log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at));
  EXPECT_EQ(CountLogLines(log, "('127.0.0.1') is closed"), 0u) << closed;
}

// Batch edits, each appending a short job, from two connections of one
// address and two of addresses of their own: each is charged by the values
// of the job it makes, as an edit that sets the axes is. At a rate that
// admits none after the burst, no more are applied than the peers' burst
// pays for while the other client and the window are answered; at a rate
// that admits them a newcomer's is applied, and nothing is refused.
void HostilePeers::BatchEdits() {
  constexpr int32_t kPoints = 6000;
  const uint64_t job = SExperiment().ValueBytesAfter(SweepEdit(kPoints).get());
  server->SetEditRateForTest(1.0);
  std::vector<std::unique_ptr<RawClient>> peers;
  for (uint32_t p = 0; p < 4; ++p) {
    peers.push_back(
        std::make_unique<RawClient>(port, 0, p < 2 ? kAttackerAddress : kChurnAddress + p));
    for (int e = 0; e < 6; ++e) ASSERT_TRUE(peers.back()->Write(BytesOf(*BatchAppend(kPoints))));
  }
  ASSERT_TRUE(WaitUntil([&] { return server->Jobs().GetCount() >= 1; }, 60s));
  AnsweredAfterWhatIsUnderWay();
  AnsweredAfterWhatIsUnderWay();
  // What all peers together may owe at once, and the edit that went beyond.
  const auto paid =
      static_cast<std::size_t>(SCostRation::kAllPeers * SServer::kEditValueBytesBurst /
                               static_cast<double>(job)) +
      1;
  std::printf("batch edits: %zu of 24 applied, %zu paid for\n", server->Jobs().GetCount(), paid);
  EXPECT_LE(server->Jobs().GetCount(), paid);
  server->SetEditRateForTest(64.0 * 1024 * 1024);
  const std::size_t before = server->Jobs().GetCount();
  RawClient late(port);
  ASSERT_TRUE(late.Write(BytesOf(*BatchAppend(kPoints))));
  EXPECT_TRUE(WaitUntil([&] { return server->Jobs().GetCount() > before; }, 60s));
  EXPECT_EQ(CountLogLines(Log(), "refused"), 0u);
}

// A client subscribes to everything and never reads while a peer sends the
// longest chats the operator allows: its queue stops at the send limit and
// it is closed, and the server's memory stays within its bound (an unbounded
// queue would hold every chat).
void HostilePeers::ASubscriberThatNeverReads() {
  constexpr std::size_t kChat = 256u << 10;
  constexpr int kChats = 400;
  server->SetMaxChatBytes(kChat);
  auto stalled = std::make_unique<RawClient>(port, 4096);
  ASSERT_TRUE(stalled->Write(kSubscribeAll));
  ASSERT_TRUE(WaitUntil([&] { return Subscribed() == 3; }, 30s));
  RawClient chatter(port, 0, kAttackerAddress);
  const std::string text(kChat - 8, 'x');
  for (int i = 0; i < kChats; ++i) ASSERT_TRUE(chatter.Write(HostileChat(text)));
  ASSERT_TRUE(chatter.Write(BlockBytes(tcpInfoBatch, {})));
  EXPECT_TRUE(chatter.ReadBlockOf(tcpInfoBatch, 120s));
  EXPECT_TRUE(stalled->WaitClosed(60s));
  EXPECT_EQ(CountLogLines(Log(), "refused"), 0u);
}

}  // namespace

TEST_F(HostilePeers, NoneHoldsAnotherClientTheWindowOrTheLog) {
  const SCase cases[] = {
      {"silent_subscribers", 16, 300ms, &HostilePeers::SilentSubscribers},
      {"answered_keep_alives", 16, 30000ms, &HostilePeers::AnsweredKeepAlives},
      {"connection_churn", 64, 10000ms, &HostilePeers::ConnectionChurn},
      {"file_near_the_bound", 64, 10000ms, &HostilePeers::FileNearTheBound},
      {"largest_edits", 64, 10000ms, &HostilePeers::LargestEdits},
      {"bad_program_edits", 64, 10000ms, &HostilePeers::BadProgramEdits},
      {"program_edits_after_a_large_axis_edit", 64, 10000ms,
       &HostilePeers::ProgramEditsAfterALargeAxisEdit},
      {"peers_that_edit_and_close", 64, 10000ms, &HostilePeers::PeersThatEditAndClose},
      {"many_addresses_beside_the_lab", 64, 300ms, &HostilePeers::ManyAddressesBesideTheLab},
      {"batch_edits", 64, 10000ms, &HostilePeers::BatchEdits},
      {"a_subscriber_that_never_reads", 64, 10000ms, &HostilePeers::ASubscriberThatNeverReads},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Serve(c);
    if (own && other && other->Answers() > 0) (this->*c.Run)();
    Finish(c);
  }
}
