// Hostile peers beside a well-behaved client and the program's own window,
// one table of attacks: silent subscribers that would push an observer out,
// answered keep-alives at the cap with newcomers, connection churn, a
// 500,000-point file, three peers' largest edits, batch edits, a subscriber
// that never reads. In each the other client's and the window's longest
// wait for an answer and the heap's growth are printed; what is asserted is
// order, replies, counts and that the heap stayed within the server's limits.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "experiment/experiment.h"
#include "net/cost_ration.h"
#include "net/heap_peak.h"
#include "net/net_test_util.h"
#include "net/server.h"
#include "process_memory.h"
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
  // One that does not ask only reads what it subscribed to (an observer).
  SProbe(uint16_t port, int32_t mask, bool asks = true) : client_(SubscribedClient(port, mask)) {
    reader_ = std::jthread([this](std::stop_token stop) { Read(stop); });
    if (asks) asker_ = std::jthread([this](std::stop_token stop) { Ask(stop); });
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
  // Sends a request of its own beside its asking.
  bool Send(const Bytes& bytes) {
    std::lock_guard lock(writeMutex_);
    return client_->Write(bytes);
  }
  int Answers() const { return answers_.load(); }
  int Echoes() const { return echoes_.load(); }
  int GeneralInfos() const { return generalInfos_.load(); }
  bool Closed() const { return closed_.load(); }
  int64_t LongestWaitMs() const { return longestMs_.load(); }
  void ResetLongestWait() { longestMs_.store(0); }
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
      if (!Send(BlockBytes(tcpInfoBatch, {}))) return;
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
  std::mutex writeMutex_;  // writes to client_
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
    auto manual = std::make_unique<SManualTimer>();
    timer = manual.get();
    server =
        std::make_unique<SServer>((root / "data").string(), kHostileLocalId, std::move(manual));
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
  // The replies queued for the connections of that address (the room held
  // for a reply still being made is not among them).
  std::size_t QueuedFor(uint32_t address) {
    const std::string text =
        std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
        std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
    std::size_t n = 0;
    server->ForEachPeer([&](SPeerThread& p) {
      if (p.Address() == text) n += p.QueuedReplyBytes();
    });
    return n;
  }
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
  void RepliesNobodyReads(const char* what, const Bytes& ask, std::size_t replyBytes, int peers,
                          int asks);
  void FilesNobodyReads();
  void ExperimentsNobodyReads();
  void SlowSendersBesideTheLab();
  void KeepAlivesBesideANewScript();
  void ChargedEditsBesideALabScript();
  void SlowSendersHoldingTheBudget();
  void LoadAnsweredBesideWholeEdits();
  void SlowReadersBesideALabFile();
  void FarSlowerReadersGiveWayToALabFile();
  void APausingWindowBesideStrangersFiles();
  void ARequesterWhoseRepliesWaitWaitsFirst();
  void StrangersFilesBesideTheOperatorsFile();
  void TricklingSubscribersBesideTheLab();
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
  SManualTimer* timer = nullptr;  // the server's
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
  const std::string whole = Log();
  // Only ever appended to: a shorter log is another process's or none.
  ASSERT_GE(whole.size(), logBefore) << "the server's log shrank";
  const std::string log = whole.substr(logBefore);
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
// close: each address is rationed, the other client and the window are
// answered meanwhile, and what they left unread is dropped with their
// connections.
void HostilePeers::PeersThatEditAndClose() {
  std::vector<std::unique_ptr<RawClient>> peers;
  for (uint32_t p = 0; p < 58; ++p) {
    peers.push_back(std::make_unique<RawClient>(port, 0, 0x7F000100 + p));
    for (int e = 0; e < 20; ++e)
      ASSERT_TRUE(peers.back()->Write(BytesOf(*SweepEdit(20000 + 100 * e + static_cast<int>(p)))));
  }
  ASSERT_TRUE(WaitUntil([&] { return other->Echoes() >= 1; }, 60s));
  AnsweredAfterWhatIsUnderWay();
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
// admits none after the burst, no more are applied than the addresses'
// bursts pay for while the other client and the window are answered; at a rate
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
  // What each of the three addresses may owe at once, and the edit that
  // went beyond: an address in debt waits, however little the others owe.
  const auto paid =
      3 * (static_cast<std::size_t>(SServer::kEditValueBytesBurst / static_cast<double>(job)) + 1);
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
// queue would hold every chat). The sanitizers, which check every byte copied
// to the three subscribers, get three send limits of chat (an unbounded queue
// would never close the client); the optimised run gets more than the bound.
void HostilePeers::ASubscriberThatNeverReads() {
  constexpr std::size_t kChat = 256u << 10;
#ifdef MORVASK_SANITIZER_HEAP
  constexpr int kChats = static_cast<int>(3 * kTableSendLimit / kChat);
#else
  constexpr int kChats = 400;
#endif
  server->SetMaxChatBytes(kChat);
  server->SetChatRateForTest(1e12);  // the send limit is what is tried, not the chat ration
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

int EnvCount(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::max(1, std::atoi(v)) : fallback;
}

// Peers of addresses of their own that each ask asks times for a large
// reply and never read, in two rounds: the replies all peers leave unread
// stay within the server's bound (what does not fit is refused with a
// reply, and connections that took nothing for the block time-out make
// room), and the other client and the window are answered. The peak, and
// what is resident after they left and a tick came, are printed.
void HostilePeers::RepliesNobodyReads(const char* what, const Bytes& ask, std::size_t replyBytes,
                                      int peers, int asks) {
  server->SetSendLimit(STCPServer::kDefaultSendLimit);
  // The waits the peers cause, not what came before them (a large load's
  // answers may still be on their way).
  AnsweredAfterWhatIsUnderWay();
  other->ResetLongestWait();
  own->ResetLongestWait();
  ResetPeakResident();
  const std::size_t residentBefore = ProcessStatusKilobytes("VmRSS");
  std::vector<std::unique_ptr<RawClient>> readers;
  // Each round asks again once the connections before have stalled.
  for (int round = 0; round < 2; ++round) {
    for (int p = 0; p < peers; ++p) {
      readers.push_back(
          std::make_unique<RawClient>(port, 4096, 0x7F000400 + static_cast<uint32_t>(p)));
      for (int i = 0; i < asks; ++i) ASSERT_TRUE(readers.back()->Write(ask));
    }
    AnsweredAfterWhatIsUnderWay();
    std::this_thread::sleep_for(2 * limits.BlockTimeOut);
  }
  // What did not fit is refused, or makes room by closing who read nothing.
  // The probes' cheap requests go before the peers' costly ones, so the
  // peers' asks may still wait for their turn or their room: their
  // connections stay until the server said so, or closing them would drop
  // the asks unjudged.
  const auto judged = [&] {
    const std::string log = Log();
    return CountLogLines(log, "KB of replies that clients have not read yet") +
               CountLogLines(log, "does not read its data; connection closed.") >=
           1;
  };
  EXPECT_TRUE(WaitUntil(judged, 120s)) << Log();
  const std::size_t peak = heap->PeakGrowth();
  readers.clear();
  ASSERT_TRUE(OnlyProbesLeft(60s)) << server->PeerCount() << " peers";
  const std::size_t residentLeft = ProcessStatusKilobytes("VmRSS");
  // The tick after they left gives their memory back.
  timer->Tick();
  std::printf(
      "%s nobody reads: %d peers, %.1f MiB replies: heap grew %.1f MB at most, resident "
      "%zu MB before, %zu MB at the peak, %zu MB after they left, %zu MB after a tick; the "
      "other client waited %lld ms at most, the window %lld ms\n",
      what, peers, static_cast<double>(replyBytes) / (1 << 20),
      static_cast<double>(peak) / (1 << 20), residentBefore >> 10,
      ProcessStatusKilobytes("VmHWM") >> 10, residentLeft >> 10,
      ProcessStatusKilobytes("VmRSS") >> 10, static_cast<long long>(other->LongestWaitMs()),
      static_cast<long long>(own->LongestWaitMs()));
  // All replies together, the one being made for the next and the one on
  // its way to a queue, and the rest.
  EXPECT_LE(peak, SServer::kMaxPeerReplyBytes + 2 * replyBytes + (32u << 20));
}

// Each asks three times for a large file of the data folder.
// MORVASK_REPLY_PEERS and MORVASK_REPLY_FILE_MIB scale it (32 peers, 6 MiB
// by default).
void HostilePeers::FilesNobodyReads() {
  const std::size_t fileBytes = static_cast<std::size_t>(EnvCount("MORVASK_REPLY_FILE_MIB", 6))
                                << 20;
  WriteFileBytes(root / "data" / "large.d01", std::string(fileBytes, 'x'));
  RepliesNobodyReads(
      "files",
      BytesOf(*STCPIPSerialBlock::WithIntAndText(tcpFTPfile_request, 0, 3, 1, "large.d01")),
      fileBytes, EnvCount("MORVASK_REPLY_PEERS", 32), 3);
}

// The operator's window loads a large experiment (a sweep with the signals
// of echo.exp); each peer asks four times for it. MORVASK_REPLY_PEERS and
// MORVASK_REPLY_POINTS scale it (16 peers, 100,000 points by default).
void HostilePeers::ExperimentsNobodyReads() {
  const int points = EnvCount("MORVASK_REPLY_POINTS", 100000);
  std::string text = ReadFileBytes(ExampleFile("echo.exp"));
  const std::string line = "sweep0 = X,64,1,tau,techo";
  ASSERT_NE(text.find(line), std::string::npos);
  text.replace(text.find(line), line.size(),
               "sweep0 = X," + std::to_string(points) + ",1,tau,techo");
  // A short transient, so that its data sets can be made for every point.
  const std::string transient = "transient = T,512,1,a,b";
  ASSERT_NE(text.find(transient), std::string::npos);
  text.replace(text.find(transient), transient.size(), "transient = T,4,1,a,b");
  WriteFileBytes(root / "data" / "large.exp", text);
  // The operator's bound follows the send limit.
  server->SetSendLimit(STCPServer::kDefaultSendLimit);
  const int echoes = other->Echoes();
  ASSERT_TRUE(own->Send(
      BytesOf(*STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, 3, 1, "large.exp"))));
  ASSERT_TRUE(WaitUntil([&] { return other->Echoes() > echoes; }, 120s)) << Log();
  std::size_t replyBytes = 0;
  {
    auto lock = server->Runner().LockExperiment();
    ASSERT_EQ(server->Experiment().expAxes.GetAt(1)->GetPointCount(), points) << Log();
    replyBytes = server->Experiment().ValueBytesAfter(nullptr);
  }
  RepliesNobodyReads("experiments", BlockBytes(tcpInfoTPLEXPfile, {}), replyBytes,
                     EnvCount("MORVASK_REPLY_PEERS", 16), 4);
}

// A peer that subscribes and then trickles a block, a byte at a time.
std::unique_ptr<RawClient> Trickler(uint16_t port, uint32_t address) {
  auto c = std::make_unique<RawClient>(port, 0, address);
  if (!c->Write(kSubscribeAll)) return c;
  c->Write(Header('B', tcpChatMessage, 4096));
  c->Write(Bytes{0});
  return c;
}

// Subscribed slow senders of many addresses fill every place beside the
// lab's script (the other client, asking all the time) and an observer that
// only reads; more come. An observer and a script that come after them get
// in too, and none of the lab's connections is ever closed.
void HostilePeers::SlowSendersBesideTheLab() {
  auto observer = std::make_unique<SProbe>(port, -1, false);
  std::vector<std::unique_ptr<RawClient>> slow;
  std::mutex slowMutex;  // slow
  std::atomic<bool> trickling{true};
  std::jthread trickle([&](std::stop_token stop) {
    for (int n = 0; n < 2000 && !stop.stop_requested() && trickling.load(); ++n) {
      {
        std::lock_guard lock(slowMutex);
        for (auto& c : slow) c->Write(Bytes{0});
      }
      std::this_thread::sleep_for(300ms);
    }
  });
  uint32_t next = 0x7F000500;
  const auto come = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto c = Trickler(port, next++);
      std::lock_guard lock(slowMutex);
      slow.push_back(std::move(c));
    }
  };
  come(static_cast<int>(server->ConnectionCap()) - 4);
  ASSERT_TRUE(WaitUntil([&] { return Subscribed() == server->ConnectionCap() - 1; }, 30s));
  // Every slow sender has had its block under way for more than a second.
  std::this_thread::sleep_for(2 * SPeerThread::kServedBlockTime);
  const std::size_t closedBefore = CountLogLines(Log(), "is closed to make room for a newcomer");
  come(3);
  // Each is let subscribe before the next comes (one that has not yet is
  // a connection that subscribed to nothing).
  SProbe lateScript(port, -1);
  ASSERT_TRUE(WaitUntil([&] { return lateScript.Answers() > 0; }, 30s));
  auto lateObserver = std::make_unique<SProbe>(port, -1);
  ASSERT_TRUE(WaitUntil([&] { return lateObserver->Answers() > 0; }, 30s));
  std::this_thread::sleep_for(2 * SPeerThread::kServedBlockTime);
  come(3);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return CountLogLines(Log(), "is closed to make room for a newcomer") >= closedBefore + 7;
      },
      30s))
      << Log();
  const int answers = lateScript.Answers();
  EXPECT_TRUE(WaitUntil([&] { return lateScript.Answers() > answers + 2; }, 30s));
  trickling.store(false);
  trickle.join();
  for (SProbe* p : {observer.get(), &lateScript, lateObserver.get()}) EXPECT_FALSE(p->Closed());
  const std::string log = Log();
  EXPECT_EQ(CountLogLines(log, "('127.0.0.1') is closed"), 0u) << log;
  EXPECT_GE(CountLogLines(log, "has been sending a block for more than a second"), 1u) << log;
}

// Keep-alives of many addresses, each asking now and then and connecting
// again at once when closed, hold every place beside the lab's script (the
// other client) and an observer that only reads. A script and an observer
// that connect after them take places whose holders come back at once: a
// newcomer whose subscription has come counts as subscribed before it is
// dispatched, so none of the lab's connections is ever closed.
void HostilePeers::KeepAlivesBesideANewScript() {
  auto observer = std::make_unique<SProbe>(port, -1, false);
  ASSERT_TRUE(WaitUntil([&] { return Subscribed() == 3; }, 30s));
  const Bytes ask = BlockBytes(tcpGeneralInfo, {IntItem(0, 0)});
  const std::size_t places = server->ConnectionCap() - server->PeerCount();
  std::atomic<int> reconnects{0};
  std::atomic<bool> filled{false};
  std::jthread keepAlive([&](std::stop_token stop) {
    std::vector<std::unique_ptr<RawClient>> peers;
    const auto connect = [&](std::size_t i) {
      auto c = std::make_unique<RawClient>(port, 0, 0x7F000900 + static_cast<uint32_t>(i));
      c->Write(ask);
      return c;
    };
    // One more than the places, so that one of them is always a newcomer.
    for (std::size_t i = 0; i <= places && !stop.stop_requested(); ++i) {
      peers.push_back(connect(i));
      std::this_thread::sleep_for(2ms);
    }
    filled.store(true);
    for (std::size_t round = 0; !stop.stop_requested(); ++round) {
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (peers[i]->WaitReadable(0ms) && !peers[i]->ReadBlock(20ms) && peers[i]->Eof()) {
          peers[i] = connect(i);
          ++reconnects;
        } else if (round % 100 == i % 100) {
          peers[i]->Write(ask);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return filled.load() && reconnects.load() > 20; }, 60s)) << Log();
  std::vector<std::unique_ptr<SProbe>> lab;
  for (int i = 0; i < 3; ++i) {
    lab.push_back(std::make_unique<SProbe>(port, -1));
    lab.push_back(std::make_unique<SProbe>(port, -1, false));
    const int before = reconnects.load();
    ASSERT_TRUE(WaitUntil(
        [&] { return lab[lab.size() - 2]->Answers() > 2 && reconnects.load() > before + 20; }, 60s))
        << Log();
  }
  const int generalInfos = lab.back()->GeneralInfos();
  EXPECT_TRUE(WaitUntil([&] { return lab.back()->GeneralInfos() > generalInfos; }, 30s));
  keepAlive.request_stop();
  keepAlive.join();
  EXPECT_FALSE(observer->Closed());
  for (auto& p : lab) EXPECT_FALSE(p->Closed());
  const std::string log = Log();
  EXPECT_EQ(CountLogLines(log, "('127.0.0.1') is closed"), 0u) << log;
  EXPECT_GE(CountLogLines(log, "is closed to make room for a newcomer: it subscribed to nothing"),
            60u);
}

// Slow senders announce large blocks that take all the receive budget but
// the small blocks' slice and send a byte now and then (a command under way
// beside them takes nothing of their room); a lab's client then sends a
// block of 1 MiB: it is received and answered (refused, as a chat of that
// size is), the slow senders giving their room, and its connection stays.
void HostilePeers::SlowSendersHoldingTheBudget() {
  const std::size_t large = limits.MaxReceiveBytes - limits.MaxReceiveBytes / 8;
  RawClient command(port, 0, 0x7F0008FF);
  ASSERT_TRUE(command.Write(Header('B', tcpChatMessage, 1000)));
  ASSERT_TRUE(command.Write(Bytes{0}));
  ASSERT_TRUE(WaitUntil([&] { return server->ReceivingBytesForTest() >= 1000; }, 30s));
  std::vector<std::unique_ptr<RawClient>> slow;
  for (uint32_t p = 0; p < 4; ++p) {
    slow.push_back(std::make_unique<RawClient>(port, 0, 0x7F000800 + p));
    ASSERT_TRUE(slow.back()->Write(Header('B', tcpChatMessage, static_cast<uint32_t>(large / 4))));
    ASSERT_TRUE(slow.back()->Write(Bytes{0}));
  }
  ASSERT_TRUE(WaitUntil([&] { return server->ReceivingBytesForTest() >= large + 1000; }, 30s))
      << Log();
  EXPECT_FALSE(Logged("exceeds what the server may receive now")) << Log();
  // Their blocks have been under way for more than a second.
  std::this_thread::sleep_for(2 * SPeerThread::kServedBlockTime);
  for (auto& c : slow) c->Write(Bytes{0});
  auto lab = SubscribedClient(port, smLog);
  ASSERT_TRUE(lab->Write(HostileChat(std::string(1u << 20, 'x'))));
  bool told = false;
  while (auto b = lab->ReadBlockOf(tcpLogMessage, 30s))
    if ((told = LogOf(b->payload).Text.find("Chat message of client") != std::string::npos)) break;
  EXPECT_TRUE(told) << Log();
  ASSERT_TRUE(lab->Write(BlockBytes(tcpInfoBatch, {})));
  EXPECT_TRUE(lab->ReadBlockOf(tcpInfoBatch, 30s));
  EXPECT_TRUE(Logged("its block took more than a second while another client's block needed"));
  EXPECT_FALSE(Logged("exceeds what the server may receive now")) << Log();
}

// 64 peers of addresses of their own subscribe, read all they are sent and
// send whole blocks in two halves 0.45 s apart, again and again, connecting
// again at once when closed; an observer before them, and a script and an
// observer after them, stay beside the lab's script (the other client)
// for longer than a block time-out: none of the lab's connections is
// closed, whenever it came; the peers give way to each other.
void HostilePeers::TricklingSubscribersBesideTheLab() {
  constexpr int kPeers = 64;
  auto observer = std::make_unique<SProbe>(port, -1, false);
  ASSERT_TRUE(WaitUntil([&] { return Subscribed() == 3; }, 30s));
  const Bytes ask = BlockBytes(tcpGeneralInfo, {IntItem(0, 0)});
  const std::size_t half = ask.size() / 2;
  std::atomic<int> rounds{0}, reconnects{0};
  std::jthread trickle([&](std::stop_token stop) {
    std::vector<std::unique_ptr<RawClient>> peers;
    const auto connect = [&](int i) {
      auto c = std::make_unique<RawClient>(port, 0, 0x7F000B00 + static_cast<uint32_t>(i));
      c->Write(kSubscribeAll);
      return c;
    };
    for (int i = 0; i < kPeers; ++i) peers.push_back(connect(i));
    while (!stop.stop_requested()) {
      for (auto& c : peers) c->Write(ask.data(), half);
      std::this_thread::sleep_for(450ms);
      for (auto& c : peers) c->Write(ask.data() + half, ask.size() - half);
      std::this_thread::sleep_for(50ms);
      for (int i = 0; i < kPeers; ++i)
        if (!peers[static_cast<std::size_t>(i)]->Drain()) {
          peers[static_cast<std::size_t>(i)] = connect(i);
          ++reconnects;
        }
      ++rounds;
    }
  });
  // Every peer has sent blocks in pieces.
  ASSERT_TRUE(WaitUntil([&] { return rounds.load() >= 3; }, 60s));
  SProbe lateScript(port, -1);
  ASSERT_TRUE(WaitUntil([&] { return lateScript.Answers() > 0; }, 30s)) << Log();
  auto lateObserver = std::make_unique<SProbe>(port, -1, false);
  // Past a block time-out: the observers are not served lately.
  const int from = rounds.load();
  const int needed =
      from + 4 + static_cast<int>(limits.BlockTimeOut / std::chrono::milliseconds(500));
  while (rounds.load() < needed) {
    const int answers = lateScript.Answers();
    ASSERT_TRUE(WaitUntil([&] { return lateScript.Answers() > answers; }, 30s)) << Log();
  }
  const int generalInfos = lateObserver->GeneralInfos();
  EXPECT_TRUE(WaitUntil([&] { return lateObserver->GeneralInfos() > generalInfos; }, 30s));
  trickle.request_stop();
  trickle.join();
  for (SProbe* p : {observer.get(), &lateScript, lateObserver.get()}) EXPECT_FALSE(p->Closed());
  const std::string log = Log();
  std::printf("trickling subscribers: %d rounds, %d reconnects\n", rounds.load(),
              reconnects.load());
  EXPECT_EQ(CountLogLines(log, "('127.0.0.1') is closed"), 0u) << log;
  EXPECT_GE(CountLogLines(log, "it subscribed and sent a block in pieces lately"), 1u) << log;
}

// Six addresses send edits the server pays for; at a rate that admits
// nothing after their bursts, the lab's script (another address) loads the
// experiment again and again and is answered every time: their debts hold
// only them. After they hang up nothing of theirs is applied.
void HostilePeers::ChargedEditsBesideALabScript() {
  server->SetEditRateForTest(1.0);
  fs::copy_file(ExampleFile("echo.exp"), root / "data" / "echo.exp");
  std::vector<std::unique_ptr<RawClient>> editors;
  for (uint32_t p = 0; p < 6; ++p) {
    editors.push_back(std::make_unique<RawClient>(port, 0, 0x7F000700 + p));
    for (int e = 0; e < 20; ++e)
      ASSERT_TRUE(
          editors.back()->Write(BytesOf(*SweepEdit(20000 + 100 * e + static_cast<int>(p)))));
  }
  ASSERT_TRUE(WaitUntil([&] { return other->Echoes() >= 6; }, 60s));
  auto script = SubscribedClient(port, smExperiment);
  const Bytes load =
      BytesOf(*STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, 3, 1, "echo.exp"));
  int64_t longestMs = 0;
  for (int i = 0; i < 5; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(script->Write(load));
    ASSERT_TRUE(script->ReadBlockOf(tcpInfoTPLEXPfile, 60s)) << "load " << i;
    longestMs = std::max<int64_t>(longestMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - asked)
                                                 .count());
  }
  int32_t points = 0;
  {
    auto lock = server->Runner().LockExperiment();
    points = server->Experiment().expAxes.GetAt(0)->GetPointCount();
  }
  std::printf("charged edits beside a lab script: its longest load took %lld ms\n",
              static_cast<long long>(longestMs));
  editors.clear();
  ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == 3; }, 30s));
  AnsweredAfterWhatIsUnderWay();
  const int echoes = other->Echoes();
  server->SetEditRateForTest(64.0 * 1024 * 1024);
  AnsweredBetweenEchoes(0);
  EXPECT_EQ(other->Echoes(), echoes);
  auto lock = server->Runner().LockExperiment();
  EXPECT_EQ(server->Experiment().expAxes.GetAt(0)->GetPointCount(), points);
  EXPECT_LT(points, 20000);
}

// The lab's script loads the experiment while the window's whole edits come
// faster than the script reads: a newer whole experiment takes the place of
// those queued and not begun, but not of the answer to the script's load,
// which it waits for.
void HostilePeers::LoadAnsweredBesideWholeEdits() {
  fs::copy_file(ExampleFile("echo.exp"), root / "data" / "echo.exp");
  RawClient script(port, 4096);
  ASSERT_TRUE(script.Write(BlockBytes(tcpPeerThreadConfig, {IntItem(0, smExperiment)})));
  ASSERT_TRUE(WaitUntil([&] { return Subscribed() == 3; }, 30s));
  const auto queuedMost = [&] {
    std::size_t most = 0;
    server->ForEachPeer([&](SPeerThread& p) { most = std::max(most, p.QueuedBytes()); });
    return most;
  };
  // Echoes of 100,000 points each (a few MB) until one waits behind the one
  // being written to the script.
  for (int e = 0; e < 20 && queuedMost() < (1u << 20); ++e) {
    const int echoes = other->Echoes();
    ASSERT_TRUE(own->Send(BytesOf(*SweepEdit(100000 + e))));
    ASSERT_TRUE(WaitUntil([&] { return other->Echoes() > echoes; }, 60s)) << Log();
  }
  ASSERT_GE(queuedMost(), 1u << 20);
  int echoes = other->Echoes();
  ASSERT_TRUE(script.Write(
      BytesOf(*STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, 3, 1, "echo.exp"))));
  ASSERT_TRUE(WaitUntil([&] { return other->Echoes() > echoes; }, 60s)) << Log();
  echoes = other->Echoes();
  ASSERT_TRUE(own->Send(BytesOf(*SweepEdit(100100))));
  ASSERT_TRUE(WaitUntil([&] { return other->Echoes() > echoes; }, 60s)) << Log();
  EXPECT_TRUE(script.ReadBlockOf(tcpInfoTPLEXPfile, 60s)) << Log();
}

// Peers of addresses of their own each ask for an 8 MiB file and read it a
// KB now and then: their replies hold the replies' bound, and the lab's
// client asks for the file again and again. Once their rate over a window
// shows, the slowest gives way and the lab's request is answered; the
// window and the other client are answered all along.
void HostilePeers::SlowReadersBesideALabFile() {
  server->SetSendLimit(STCPServer::kDefaultSendLimit);
  limits.ReplyRateWindow = 1000ms;
  server->SetLimits(limits);
  const std::size_t fileBytes = 8u << 20;
  WriteFileBytes(root / "data" / "large.d01", std::string(fileBytes, 'x'));
  const Bytes ask =
      BytesOf(*STCPIPSerialBlock::WithIntAndText(tcpFTPfile_request, 0, 3, 1, "large.d01"));
  std::vector<std::unique_ptr<RawClient>> readers;
  const std::size_t peers = SServer::kMaxPeerReplyBytes / fileBytes;
  for (std::size_t p = 0; p < peers; ++p) {
    readers.push_back(
        std::make_unique<RawClient>(port, 4096, 0x7F000600 + static_cast<uint32_t>(p)));
    ASSERT_TRUE(readers.back()->Write(ask));
  }
  ASSERT_TRUE(
      WaitUntil([&] { return server->QueuedReplyBytesForTest() >= (peers - 1) * fileBytes; }, 60s))
      << Log();
  // Every reader's reply is under way before the lab asks: the lab's file
  // then finds no room until a slow reader gives way.
  for (auto& r : readers) {
    char first = 0;
    ASSERT_TRUE(r->Read(&first, 1, 60s)) << Log();
  }
  std::jthread slowly([&](std::stop_token stop) {
    std::array<char, 1024> kb{};
    while (!stop.stop_requested()) {
      for (auto& r : readers) r->Read(kb.data(), kb.size(), 1ms);
      std::this_thread::sleep_for(100ms);
    }
  });
  RawClient lab(port);
  bool answered = false;
  for (int i = 0; i < 300 && !answered; ++i) {
    ASSERT_TRUE(lab.Write(ask));
    const auto b = lab.ReadBlock(60s);
    ASSERT_TRUE(b) << Log();
    answered = b->Code() == tcpFTPfile && b->payload.size() == fileBytes;
    if (!answered) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(answered) << Log();
  slowly.request_stop();
  slowly.join();
  EXPECT_TRUE(Logged("it read its replies slower than")) << Log();
}

// Peers of addresses of their own each ask for an 8 MiB file and read a KB
// a second: their replies hold the replies' bound. The lab's client asks
// once, as soon as a reader is seen far below the floor (its buffers full
// for a second), on an idle machine before any rate window has passed: its
// request waits for the room and the readers far below the floor give way
// to it, so that its first answer is the file, not a refusal.
void HostilePeers::FarSlowerReadersGiveWayToALabFile() {
  server->SetSendLimit(STCPServer::kDefaultSendLimit);
  const std::size_t fileBytes = 8u << 20;
  WriteFileBytes(root / "data" / "large.d01", std::string(fileBytes, 'x'));
  const Bytes ask =
      BytesOf(*STCPIPSerialBlock::WithIntAndText(tcpFTPfile_request, 0, 3, 1, "large.d01"));
  std::vector<std::unique_ptr<RawClient>> readers;
  const std::size_t peers = SServer::kMaxPeerReplyBytes / fileBytes;
  for (std::size_t p = 0; p < peers; ++p) {
    readers.push_back(
        std::make_unique<RawClient>(port, 4096, 0x7F000700 + static_cast<uint32_t>(p)));
    ASSERT_TRUE(readers.back()->Write(ask));
  }
  ASSERT_TRUE(
      WaitUntil([&] { return server->QueuedReplyBytesForTest() >= (peers - 1) * fileBytes; }, 60s))
      << Log();
  std::jthread slowly([&](std::stop_token stop) {
    std::array<char, 1024> kb{};
    while (!stop.stop_requested()) {
      for (auto& r : readers) r->Read(kb.data(), kb.size(), 1ms);
      std::this_thread::sleep_for(1000ms);
    }
  });
  // Their buffers fill only as fast as the server writes the replies into
  // them: on a busy machine that takes longer than a request waits for room.
  const auto farBelow = [&] {
    bool seen = false;
    const auto now = std::chrono::steady_clock::now();
    server->ForEachPeer([&](SPeerThread& peer) { seen = seen || peer.ReadsFarBelowFloor(now); });
    return seen;
  };
  ASSERT_TRUE(WaitUntil(farBelow, 120s)) << Log();
  RawClient lab(port);
  ASSERT_TRUE(lab.Write(ask));
  const auto b = lab.ReadBlock(60s);
  ASSERT_TRUE(b) << Log();
  EXPECT_EQ(b->Code(), tcpFTPfile) << Log();
  EXPECT_EQ(b->payload.size(), fileBytes);
  slowly.request_stop();
  slowly.join();
  EXPECT_TRUE(Logged("it read its replies slower than")) << Log();
}

Bytes AskFor(const std::string& name) {
  return BytesOf(*STCPIPSerialBlock::WithIntAndText(tcpFTPfile_request, 0, 3, 1, name));
}

// The lab's window (subscribed, not proven) asks for its 30 MiB file and
// pauses before it reads, as a window on a loaded machine does for 1.5 s;
// strangers that read nothing hold the rest of the replies' bound with a
// smaller file, and two more ask for it during the pause. The window, which
// holds most, is never closed for them: it has not read slowly over its own
// replies, it only paused. A stranger reader that reads nothing gives way,
// and the newcomers are served. Three rounds, each with new strangers.
void HostilePeers::APausingWindowBesideStrangersFiles() {
  server->SetSendLimit(STCPServer::kDefaultSendLimit);
  // A socket's buffers may take a little more of one that reads nothing,
  // which so reads more than an eighth of the floor: judged by the floor
  // itself within the newcomers' wait.
  limits.ReplyRateWindow = 3000ms;
  server->SetLimits(limits);
  const std::size_t labBytes = 30u << 20;
  // Three of them and the window's fit the bound, a fourth does not.
  const std::size_t theirBytes = 28u << 20;
  WriteFileBytes(root / "data" / "lab.d01", std::string(labBytes, 'l'));
  WriteFileBytes(root / "data" / "their.d01", std::string(theirBytes, 't'));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<RawClient>> holding;
    for (uint32_t i = 0; i < 3; ++i) {
      holding.push_back(std::make_unique<RawClient>(port, 4096, 0x7F000810 + i));
      ASSERT_TRUE(holding.back()->Write(AskFor("their.d01")));
    }
    for (uint32_t i = 0; i < 3; ++i)
      ASSERT_TRUE(WaitUntil([&] { return QueuedFor(0x7F000810 + i) >= theirBytes; }, 60s)) << Log();
    RawClient window(port);
    ASSERT_TRUE(window.Write(kSubscribeAll));
    ASSERT_TRUE(window.Write(AskFor("lab.d01")));
    ASSERT_TRUE(WaitUntil([&] { return QueuedFor(0x7F000001) >= labBytes; }, 60s)) << Log();
    // Its pause: the newcomers ask once it has lasted over a second.
    std::this_thread::sleep_for(1200ms);
    std::vector<std::unique_ptr<RawClient>> newcomers;
    for (uint32_t i = 0; i < 2; ++i) {
      newcomers.push_back(std::make_unique<RawClient>(port, 0, 0x7F000820 + i));
      ASSERT_TRUE(newcomers.back()->Write(AskFor("their.d01")));
    }
    std::this_thread::sleep_for(300ms);
    const auto file = window.ReadBlockOf(tcpFTPfile, 60s);
    ASSERT_TRUE(file) << Log();
    EXPECT_EQ(file->payload.size(), labBytes);
    for (auto& n : newcomers) {
      const auto b = n->ReadBlock(60s);
      ASSERT_TRUE(b) << Log();
      EXPECT_EQ(b->Code(), tcpFTPfile) << Log();
    }
    // It asks again and is answered: its connection is kept.
    ASSERT_TRUE(window.Write(BlockBytes(tcpInfoBatch, {})));
    EXPECT_TRUE(window.ReadBlockOf(tcpInfoBatch, 60s)) << Log();
    holding.clear();
    newcomers.clear();
    window.Close();
    ASSERT_TRUE(OnlyProbesLeft(60s));
  }
  const std::string log = Log();
  EXPECT_EQ(log.find("Client '127.0.0.1' is refused"), std::string::npos) << log;
  EXPECT_EQ(log.find("Client '127.0.0.1' does not read"), std::string::npos) << log;
}

// A stranger that asks for a file again and again without reading fills the
// replies' bound itself; another that reads nothing either holds a reply
// too. The first one's next request waits and is refused, and closes
// nobody: its own replies are what fill the room. A newcomer that holds
// nothing is then served, and of the two readers below the floor the one
// that holds most of the unread replies gives way to it.
void HostilePeers::ARequesterWhoseRepliesWaitWaitsFirst() {
  server->SetSendLimit(STCPServer::kDefaultSendLimit);
  limits.ReplyRateWindow = 3000ms;
  server->SetLimits(limits);
  const std::size_t fileBytes = 28u << 20;
  WriteFileBytes(root / "data" / "their.d01", std::string(fileBytes, 't'));
  RawClient holder(port, 4096, 0x7F000830);
  ASSERT_TRUE(holder.Write(AskFor("their.d01")));
  ASSERT_TRUE(WaitUntil([&] { return QueuedFor(0x7F000830) >= fileBytes; }, 60s)) << Log();
  RawClient filler(port, 4096, 0x7F000831);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(filler.Write(AskFor("their.d01")));
  // Its fourth waits for room and is refused; the other is not closed.
  ASSERT_TRUE(WaitUntil([&] { return Logged("does not fit beside"); }, 60s)) << Log();
  EXPECT_EQ(server->PeerCount(), 4u) << Log();
  RawClient newcomer(port, 0, 0x7F000832);
  ASSERT_TRUE(newcomer.Write(AskFor("their.d01")));
  const auto b = newcomer.ReadBlock(60s);
  ASSERT_TRUE(b) << Log();
  EXPECT_EQ(b->Code(), tcpFTPfile) << Log();
  EXPECT_TRUE(filler.WaitClosed(60s)) << Log();
  EXPECT_FALSE(Logged("Client '127.0.8.48' is refused")) << Log();
  EXPECT_FALSE(Logged("Client '127.0.8.48' does not read")) << Log();
}

// A client proves the access password and asks for a 30 MiB file, which it
// reads only later: its reply is being sent all that time, and the
// strangers' large replies go in turns meanwhile. Their files, and the
// window's, still come whole, and nothing is closed or refused.
void HostilePeers::StrangersFilesBesideTheOperatorsFile() {
  server->SetSendLimit(STCPServer::kDefaultSendLimit);
  const std::size_t labBytes = 30u << 20;
  const std::size_t theirBytes = 12u << 20;
  WriteFileBytes(root / "data" / "lab.d01", std::string(labBytes, 'l'));
  WriteFileBytes(root / "data" / "their.d01", std::string(theirBytes, 't'));
  RawClient window(port);
  ASSERT_TRUE(window.Write(kSubscribeAll));
  ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == 3; }, 30s));
  // The newest connection of its address is the window (as its proof marks it).
  SPeerThread* newest = nullptr;
  server->ForEachPeer([&](SPeerThread& p) {
    if (p.Address() == "127.0.0.1" && !p.IsOwn() && (newest == nullptr || p.Id() > newest->Id()))
      newest = &p;
  });
  ASSERT_NE(newest, nullptr);
  newest->SetProven(true);
  ASSERT_TRUE(window.Write(AskFor("lab.d01")));
  ASSERT_TRUE(WaitUntil([&] { return QueuedFor(0x7F000001) >= labBytes / 2; }, 60s)) << Log();
  std::vector<std::jthread> strangers;
  std::atomic<int> whole{0};
  for (uint32_t i = 0; i < 5; ++i)
    strangers.emplace_back([&, i] {
      RawClient stranger(port, 0, 0x7F000840 + i);
      for (int k = 0; k < 2; ++k) {
        if (!stranger.Write(AskFor("their.d01"))) return;
        const auto b = stranger.ReadBlock(120s);
        if (!b || b->Code() != tcpFTPfile || b->payload.size() != theirBytes) return;
        ++whole;
      }
    });
  strangers.clear();
  EXPECT_EQ(whole.load(), 10) << Log();
  const auto file = window.ReadBlockOf(tcpFTPfile, 60s);
  ASSERT_TRUE(file) << Log();
  EXPECT_EQ(file->payload.size(), labBytes);
  EXPECT_EQ(CountLogLines(Log(), "refused"), 0u) << Log();
  EXPECT_FALSE(Logged("connection closed")) << Log();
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
      {"slow_senders_beside_the_lab", 64, 30000ms, &HostilePeers::SlowSendersBesideTheLab},
      {"keep_alives_beside_a_new_script", 64, 30000ms, &HostilePeers::KeepAlivesBesideANewScript},
      {"slow_senders_holding_the_budget", 64, 10000ms, &HostilePeers::SlowSendersHoldingTheBudget},
      {"charged_edits_beside_a_lab_script", 64, 10000ms,
       &HostilePeers::ChargedEditsBesideALabScript},
      {"load_answered_beside_whole_edits", 64, 10000ms,
       &HostilePeers::LoadAnsweredBesideWholeEdits},
      {"slow_readers_beside_a_lab_file", 64, 10000ms, &HostilePeers::SlowReadersBesideALabFile},
      {"far_slower_readers_give_way_to_a_lab_file", 64, 10000ms,
       &HostilePeers::FarSlowerReadersGiveWayToALabFile},
      {"trickling_subscribers_beside_the_lab", 64, 10000ms,
       &HostilePeers::TricklingSubscribersBesideTheLab},
      {"a_pausing_window_beside_strangers_files", 64, 10000ms,
       &HostilePeers::APausingWindowBesideStrangersFiles},
      {"a_requester_whose_replies_wait_waits_first", 64, 10000ms,
       &HostilePeers::ARequesterWhoseRepliesWaitWaitsFirst},
      {"strangers_files_beside_the_operators_file", 64, 10000ms,
       &HostilePeers::StrangersFilesBesideTheOperatorsFile},
  };
  // MORVASK_HOSTILE_ROW=<name> runs that row alone (a row again and again on
  // a loaded machine).
  const char* only = std::getenv("MORVASK_HOSTILE_ROW");
  for (const SCase& c : cases) {
    if (only != nullptr && std::string_view(only) != c.Name) continue;
    SCOPED_TRACE(c.Name);
    Serve(c);
    if (own && other && other->Answers() > 0) (this->*c.Run)();
    Finish(c);
  }
}

// Apart from the table, so that it can be run alone at a larger scale.
TEST_F(HostilePeers, RepliesNobodyReadsStayWithinTheServersBound) {
  const SCase c{"files_nobody_reads", 64, 3000ms, &HostilePeers::FilesNobodyReads};
  Serve(c);
  if (own && other && other->Answers() > 0) FilesNobodyReads();
  Finish(c);
}

TEST_F(HostilePeers, ExperimentRepliesNobodyReadsStayWithinTheServersBound) {
  const SCase c{"experiments_nobody_reads", 64, 1000ms, &HostilePeers::ExperimentsNobodyReads};
  Serve(c);
  if (own && other && other->Answers() > 0) ExperimentsNobodyReads();
  Finish(c);
}
