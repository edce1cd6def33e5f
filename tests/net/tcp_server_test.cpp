// The TCP side's threads under an owner that records its calls: blocks run
// one at a time and in each client's order, whichever reader read them;
// blocks come whole however their bytes arrive; a long dispatch holds up no
// other client's accept or read; deactivation ends cleanly with traffic under
// way.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/net_test_util.h"
#include "net/tcp_server.h"

namespace tcp_server_test {

using namespace std::chrono_literals;

// Records what the TCP side asks of it; a block of code tcpChatMessage holds
// its dispatch until Release.
class SRecordingOwner : public STCPServerOwner {
public:
  void OnConnect(SPeerThread&) override { connects_.fetch_add(1); }
  void OnDisconnect(SPeerThread&) override { disconnects_.fetch_add(1); }
  void OnExecute(SPeerThread& peer, SDataBlock& block) override {
    if (running_.fetch_add(1) != 0) overlaps_.fetch_add(1);
    {
      std::unique_lock lock(mutex_);
      sequence_.push_back(peer.Id());
      order_[peer.Id()].push_back(block.PayloadLength() >= 4
                                      ? GetLE32(reinterpret_cast<const uint8_t*>(block.Payload()))
                                      : 0);
      payloads_[peer.Id()].emplace_back(block.Payload(), block.PayloadLength());
      if (block.Code == tcpChatMessage) {
        held_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 30s, [&] { return released_; });
        held_ = false;
      }
    }
    running_.fetch_sub(1);
    executed_.fetch_add(1);
    // The reply goes as a server's does: written by the dispatching thread,
    // and last, so that a client that has it finds the block counted.
    auto reply = std::make_shared<STCPIPSerialBlock>(tcpLogMessage);
    reply->BuildDataBlock();
    peer.Enqueue(reply);
  }
  void OnRefused(const std::string&) override {}
  void OnLimit(const std::string&, const std::string&) override {}
  void OnGaveWay(SPeerThread&, const std::string&) override {}
  void OnAcceptFailed(const std::string&) override {}
  void OnSendOverflow(SPeerThread&) override {}

  bool WaitHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::map<int32_t, std::vector<uint32_t>> Order() {
    std::lock_guard lock(mutex_);
    return order_;
  }
  // The clients whose blocks ran, in the order they ran.
  std::vector<int32_t> Sequence() {
    std::lock_guard lock(mutex_);
    return sequence_;
  }
  std::map<int32_t, std::vector<std::string>> Payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  int Connects() const { return connects_.load(); }
  int Disconnects() const { return disconnects_.load(); }
  int Executed() const { return executed_.load(); }
  int Overlaps() const { return overlaps_.load(); }

private:
  std::atomic<int> connects_{0};
  std::atomic<int> disconnects_{0};
  std::atomic<int> executed_{0};
  std::atomic<int> running_{0};
  std::atomic<int> overlaps_{0};
  std::mutex mutex_;  // order_, sequence_, payloads_, held_, released_
  std::condition_variable changed_;
  std::vector<int32_t> sequence_;
  std::map<int32_t, std::vector<uint32_t>> order_;
  std::map<int32_t, std::vector<std::string>> payloads_;
  bool held_ = false;
  bool released_ = false;
};

// A block of code carrying the number n as its payload.
Bytes Numbered(int code, uint32_t n) {
  std::string payload(4, '\0');
  PutLE32(reinterpret_cast<uint8_t*>(payload.data()), n);
  STCPIPSerialBlock b(code);
  b.BuildDataBlockFromStream(payload);
  return BytesOf(b);
}

struct STcpSide {
  STcpSide() {
    std::string error;
    active = tcp.Activate("127.0.0.1", 0, error);
  }
  void SetMaxConnections(std::size_t most) {
    STCPServerLimits limits = tcp.Limits();
    limits.MaxConnections = most;
    tcp.SetLimits(limits);
  }
  SRecordingOwner owner;
  STCPServer tcp{owner};
  bool active = false;
};

// Entries of a directory of /proc/self: the process's threads or descriptors.
std::size_t Entries(const char* dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

}  // namespace tcp_server_test

using namespace tcp_server_test;

// Clients that send many blocks at once: every block runs once, never two
// at a time, and each client's in the order sent, while every client's
// reader waits for its turn.
TEST(TcpServerThreads, BlocksRunOneAtATimeInEachClientsOrder) {
  constexpr int kClients = 4;
  constexpr uint32_t kBlocks = 300;
  STcpSide side;
  ASSERT_TRUE(side.active);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int c = 0; c < kClients; ++c)
    clients.push_back(std::make_unique<RawClient>(side.tcp.LocalPort()));
  ASSERT_TRUE(WaitUntil([&] { return side.owner.Connects() == kClients; }));
  std::vector<std::thread> senders;
  for (auto& client : clients)
    senders.emplace_back([&client] {
      Bytes all;
      for (uint32_t n = 1; n <= kBlocks; ++n) {
        const Bytes one = Numbered(tcpUndefined, n);
        all.insert(all.end(), one.begin(), one.end());
      }
      client->Write(all);
    });
  for (auto& t : senders) t.join();
  // Every block is answered.
  for (auto& client : clients)
    for (uint32_t n = 1; n <= kBlocks; ++n) ASSERT_TRUE(client->ReadBlock().has_value()) << n;
  EXPECT_EQ(side.owner.Executed(), static_cast<int>(kClients * kBlocks));
  EXPECT_EQ(side.owner.Overlaps(), 0);
  const auto order = side.owner.Order();
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kClients));
  for (const auto& [id, numbers] : order) {
    ASSERT_EQ(numbers.size(), kBlocks) << "client " << id;
    for (uint32_t n = 1; n <= kBlocks; ++n) ASSERT_EQ(numbers[n - 1], n) << "client " << id;
  }
}

// While one client's block is held in its dispatch, the network still
// accepts, reads and answers: a new client is taken on and its block waits
// only for the dispatch, not for the network.
TEST(TcpServerThreads, ALongDispatchHoldsUpNoOtherClientsAcceptOrRead) {
  STcpSide side;
  ASSERT_TRUE(side.active);
  RawClient slow(side.tcp.LocalPort());
  ASSERT_TRUE(WaitUntil([&] { return side.owner.Connects() == 1; }));
  ASSERT_TRUE(slow.Write(Numbered(tcpChatMessage, 1)));
  ASSERT_TRUE(side.owner.WaitHeld());

  RawClient late(side.tcp.LocalPort());
  EXPECT_TRUE(WaitUntil([&] { return side.owner.Connects() == 2; }))
      << "no connection was accepted during the dispatch";
  // Its block is read (its payload, like the held one's, is kept for
  // dispatch) but not run yet.
  ASSERT_TRUE(late.Write(Numbered(tcpUndefined, 7)));
  EXPECT_TRUE(WaitUntil([&] { return side.tcp.ReceivingBytes() == 8; }))
      << "the block was not read during the dispatch";
  EXPECT_EQ(side.owner.Executed(), 0);

  side.owner.Release();
  EXPECT_TRUE(slow.ReadBlock().has_value());
  EXPECT_TRUE(late.ReadBlock().has_value());
  EXPECT_EQ(side.owner.Executed(), 2);
  EXPECT_EQ(side.owner.Overlaps(), 0);
}

// Deactivating while clients send, again and again: it returns, every
// connection has been let go, and nothing runs after it.
TEST(TcpServerThreads, DeactivationWithTrafficUnderWayEndsCleanly) {
  SRecordingOwner owner;
  STCPServer tcp(owner);
  for (int round = 0; round < 20; ++round) {
    std::string error;
    ASSERT_TRUE(tcp.Activate("127.0.0.1", 0, error)) << error;
    const int connectsBefore = owner.Connects();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int c = 0; c < 3; ++c) clients.push_back(std::make_unique<RawClient>(tcp.LocalPort()));
    ASSERT_TRUE(WaitUntil([&] { return owner.Connects() == connectsBefore + 3; }));
    // Counted before the first write: the blocks may all run before the
    // test looks again.
    const int executedBefore = owner.Executed();
    for (auto& client : clients)
      for (uint32_t n = 1; n <= 20; ++n) client->Write(Numbered(tcpUndefined, n));
    // Deactivate after evidence that dispatching has begun.
    ASSERT_TRUE(WaitUntil([&] { return owner.Executed() > executedBefore; }));
    tcp.Deactivate();
    EXPECT_EQ(owner.Disconnects(), owner.Connects());
    const int executed = owner.Executed();
    for (auto& client : clients) EXPECT_TRUE(client->WaitClosed());
    EXPECT_EQ(owner.Executed(), executed);
    EXPECT_EQ(tcp.PeerCount(), 0u);
  }
  EXPECT_EQ(owner.Overlaps(), 0);
}

// Blocks of every size around the receive buffer's and a header's, sent in
// pieces that split headers and payloads anywhere and put the end of one
// block and the start of the next in one piece: each runs once, whole and
// in order.
TEST(TcpServerThreads, BlocksComeWholeHoweverTheirBytesArrive) {
  const std::vector<std::size_t> sizes = {0,
                                          1,
                                          4,
                                          SDataBlock::kHeaderSize,
                                          SBlockReader::kDefaultBuffer - 1,
                                          SBlockReader::kDefaultBuffer,
                                          SBlockReader::kDefaultBuffer + 23,
                                          5,
                                          100000,
                                          3};
  STcpSide side;
  ASSERT_TRUE(side.active);
  RawClient client(side.tcp.LocalPort());
  ASSERT_TRUE(WaitUntil([&] { return side.owner.Connects() == 1; }));
  std::vector<std::string> sent;
  Bytes all;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string payload(sizes[i], '\0');
    for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>(i * 31 + k * 7);
    STCPIPSerialBlock b(tcpUndefined);
    b.BuildDataBlockFromStream(payload);
    const Bytes one = BytesOf(b);
    all.insert(all.end(), one.begin(), one.end());
    sent.push_back(payload);
  }
  const std::vector<std::size_t> pieces = {1, 2, 21, 3, 40, 7, 9000, 13, 1, 30000};
  for (std::size_t at = 0, i = 0; at < all.size(); ++i) {
    const std::size_t n = std::min(pieces[i % pieces.size()], all.size() - at);
    ASSERT_TRUE(client.Write(all.data() + at, n));
    at += n;
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) ASSERT_TRUE(client.ReadBlock().has_value()) << i;
  const auto payloads = side.owner.Payloads();
  ASSERT_EQ(payloads.size(), 1u);
  const std::vector<std::string>& got = payloads.begin()->second;
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[i] == sent[i]) << "block " << i;
  // Nothing is held for a block after its dispatch.
  EXPECT_TRUE(WaitUntil([&] { return side.tcp.ReceivingBytes() == 0; }));
}

namespace tcp_server_test {

// Only a configuration that sets a mask other than 0 counts as asking to
// subscribe: a newcomer's unread block of code 1 with mask 0 holds no
// subscriber's rank.
TEST(PeerSubscription, OnlyAMaskOtherThanZeroCountsAsASubscription) {
  const auto payload = [](const SItemList& items) {
    const Bytes b = BlockBytes(tcpPeerThreadConfig, items);
    return std::string(b.begin() + SDataBlock::kHeaderSize, b.end());
  };
  const struct {
    const char* what;
    std::string payload;
    bool asks;
  } cases[] = {
      {"everything", payload({IntItem(SThreadConfig::kItemMask, -1)}), true},
      {"the log", payload({IntItem(SThreadConfig::kItemMask, smLog)}), true},
      {"mask 0", payload({IntItem(SThreadConfig::kItemMask, 0)}), false},
      {"a mask, then 0", payload({IntItem(SThreadConfig::kItemMask, 4), IntItem(0, 0)}), false},
      {"0, then a mask", payload({IntItem(SThreadConfig::kItemMask, 0), IntItem(0, 4)}), true},
      {"no mask", payload({IntItem(SThreadConfig::kItemClientId, 7)}), false},
      {"empty", "", false},
      {"damaged", std::string("\x00\x00\x00\x00\xff\xff", 6), false},
  };
  for (const auto& c : cases) EXPECT_EQ(SPeerThread::SetsAMask(c.payload), c.asks) << c.what;
}

}  // namespace tcp_server_test

// A connection closed to make room while its block waits for its turn
// leaves at once: its reader ends and its descriptor closes while another
// block still holds the turn, and its block never runs.
TEST(TcpServerThreads, AConnectionClosedWhileItsBlockWaitsLeavesAtOnce) {
  std::atomic<int> left{0};  // outlives the server, whose readers count it
  STcpSide side;
  ASSERT_TRUE(side.active);
  side.SetMaxConnections(2);
  side.tcp.SetReaderLeftHookForTest([&] { left.fetch_add(1); });
  // The program's own window holds the turn; it never gives way.
  RawClient holder(side.tcp.LocalPort());
  side.tcp.SetOwnPort(holder.LocalPort());
  ASSERT_TRUE(WaitUntil([&] { return side.owner.Connects() == 1; }));
  ASSERT_TRUE(holder.Write(Numbered(tcpChatMessage, 1)));
  ASSERT_TRUE(side.owner.WaitHeld());
  RawClient waiting(side.tcp.LocalPort(), 0, 0x7F000002);
  ASSERT_TRUE(WaitUntil([&] { return side.owner.Connects() == 2; }));
  ASSERT_TRUE(waiting.Write(Numbered(tcpUndefined, 2)));
  ASSERT_TRUE(WaitUntil([&] { return side.tcp.BlocksWaitingForTest() == 1; }));
  RawClient newcomer(side.tcp.LocalPort(), 0, 0x7F000003);
  EXPECT_TRUE(waiting.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] {
    return left.load() == 1 && side.tcp.OpenConnections() == 2 &&
           side.tcp.BlocksWaitingForTest() == 0;
  })) << "the closed connection's reader still waits for its turn";
  EXPECT_EQ(side.owner.Executed(), 0);
  side.owner.Release();
  EXPECT_TRUE(holder.ReadBlock().has_value());
  ASSERT_TRUE(newcomer.Write(Numbered(tcpUndefined, 3)));
  EXPECT_TRUE(newcomer.ReadBlock().has_value());
  EXPECT_EQ(side.owner.Sequence().size(), 2u);
}

// Strangers that connect again at once when closed, while the lab's window
// holds the turn: the server's threads and descriptors stay within the
// bound however many times they come (counted, every connection closed to
// make room or refused), a lab's client that connects meanwhile is served,
// and the lab's blocks run before every stranger's that waited.
TEST(TcpServerThreads, ReconnectingStrangersStayWithinTheBoundAndTheLabGoesFirst) {
  STcpSide side;
  ASSERT_TRUE(side.active);
  side.SetMaxConnections(4);
  const uint16_t port = side.tcp.LocalPort();
  RawClient holder(port);
  side.tcp.SetOwnPort(holder.LocalPort());
  ASSERT_TRUE(WaitUntil([&] { return side.owner.Connects() == 1; }));
  ASSERT_TRUE(holder.Write(Numbered(tcpChatMessage, 1)));
  ASSERT_TRUE(side.owner.WaitHeld());
  // A lab's client (of the window's address) that subscribed waits.
  const Bytes subscribe = BlockBytes(tcpPeerThreadConfig, {IntItem(0, -1)});
  RawClient lab(port);
  ASSERT_TRUE(lab.Write(subscribe));
  ASSERT_TRUE(WaitUntil([&] { return side.tcp.LabBlocksWaitingForTest() == 1; }));
  const std::size_t bound = side.tcp.StrangersBound();
  const std::size_t threadsBefore = Entries("/proc/self/task");
  const std::size_t descriptorsBefore = Entries("/proc/self/fd");
  constexpr int kChurners = 7;
  std::atomic<int> reconnects{0};
  std::jthread churn([&](std::stop_token stop) {
    const auto connect = [&](int i) {
      auto c = std::make_unique<RawClient>(port, 0, 0x7F000002 + static_cast<uint32_t>(i));
      c->Write(Numbered(tcpUndefined, static_cast<uint32_t>(i)));
      return c;
    };
    std::vector<std::unique_ptr<RawClient>> peers;
    for (int i = 0; i < kChurners; ++i) peers.push_back(connect(i));
    while (!stop.stop_requested()) {
      for (int i = 0; i < kChurners; ++i)
        if (peers[i]->WaitReadable(0ms) && !peers[i]->ReadBlock(20ms) && peers[i]->Eof()) {
          peers[i].reset();
          peers[i] = connect(i);
          reconnects.fetch_add(1);
        }
      std::this_thread::sleep_for(1ms);
    }
  });
  // The churn's thread, a second lab client's reader, and one joined reader
  // the kernel may list a moment longer; the churn's clients' descriptors,
  // this listing's and the server's own, a stranger's accepted before it is
  // refused, and the second lab client's two.
  const std::size_t mostThreads = threadsBefore + bound + 1 + 1 + 1;
  const std::size_t mostDescriptors = descriptorsBefore + bound + kChurners + 2 + 1 + 2;
  std::size_t threads = 0, descriptors = 0, open = 0;
  const auto sample = [&](int most) {
    threads = std::max(threads, Entries("/proc/self/task"));
    descriptors = std::max(descriptors, Entries("/proc/self/fd"));
    open = std::max(open, side.tcp.OpenStrangers());
    return reconnects.load() >= most;
  };
  ASSERT_TRUE(WaitUntil([&] { return sample(150); }, 120s));
  // Another of the lab's clients connects meanwhile and subscribes: served.
  RawClient late(port);
  ASSERT_TRUE(late.Write(subscribe));
  ASSERT_TRUE(WaitUntil([&] { return side.tcp.LabBlocksWaitingForTest() == 2; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return sample(300) && side.tcp.BlocksWaitingForTest() > 2; }, 120s));
  churn.request_stop();
  churn.join();
  std::printf(
      "%d reconnects: %zu strangers' connections open at most (bound %zu), %zu threads "
      "(%zu before), %zu descriptors (%zu before)\n",
      reconnects.load(), open, bound, threads, threadsBefore, descriptors, descriptorsBefore);
  EXPECT_LE(open, bound);
  EXPECT_LE(threads, mostThreads);
  EXPECT_LE(descriptors, mostDescriptors);
  std::set<int32_t> labIds;
  side.tcp.ForEachPeer([&](SPeerThread& p) {
    if (p.Address() == "127.0.0.1" && !p.IsOwn()) labIds.insert(p.Id());
  });
  side.owner.Release();
  ASSERT_TRUE(lab.ReadBlock().has_value());
  ASSERT_TRUE(late.ReadBlock().has_value());
  const auto sequence = side.owner.Sequence();
  ASSERT_GE(sequence.size(), 3u);
  EXPECT_EQ(labIds, (std::set<int32_t>{sequence[1], sequence[2]}));
  // Once the strangers and the lab's clients have gone, only the window is left.
  lab.Close();
  late.Close();
  EXPECT_TRUE(WaitUntil([&] { return side.tcp.OpenConnections() == 1; }, 30s))
      << side.tcp.OpenConnections() << " open, " << side.tcp.PeerCount() << " served";
  EXPECT_TRUE(WaitUntil([&] { return Entries("/proc/self/task") <= threadsBefore; }, 30s));
}

namespace tcp_server_test {

// Records who was admitted, in order, and the refusals; the admission of
// the first stranger holds the network thread until Release, so that the
// connections made meanwhile wait in the backlog.
class SAdmissionOwner : public SRecordingOwner {
public:
  void OnConnect(SPeerThread& peer) override {
    SRecordingOwner::OnConnect(peer);
    std::unique_lock lock(mutex_);
    admitted_.push_back({peer.Address(), peer.IsLab()});
    if (holding_ && !peer.IsLab()) {
      holding_ = false;
      held_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, 60s, [&] { return !held_; });
    }
  }
  void OnLimit(const std::string&, const std::string&) override { refusals_.fetch_add(1); }
  void OnGaveWay(SPeerThread&, const std::string&) override { gaveWay_.fetch_add(1); }
  void HoldNextStranger() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  bool WaitHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return held_; });
  }
  void ReleaseHeld() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  std::vector<std::pair<std::string, bool>> Admitted() {
    std::lock_guard lock(mutex_);
    return admitted_;
  }
  int Refusals() const { return refusals_.load(); }
  int GaveWay() const { return gaveWay_.load(); }

private:
  std::mutex mutex_;  // admitted_, holding_, held_
  std::condition_variable changed_;
  std::vector<std::pair<std::string, bool>> admitted_;
  bool holding_ = false;
  bool held_ = false;
  std::atomic<int> refusals_{0};
  std::atomic<int> gaveWay_{0};
};

}  // namespace tcp_server_test

// Strangers wait in the backlog ahead of two of the lab's newcomers, one
// from the window's address and one from an address named as the lab's:
// however many strangers there are, the lab's are admitted before any of
// them (no stranger's admission is done between the lab's accept and its
// admission) and answered, and every stranger beyond the strangers' bound
// is refused with a line that says why before its close.
TEST(TcpServerThreads, TheLabsNewcomersAreAdmittedBeforeEveryStrangerAheadOfThem) {
  for (const int strangers : {12, 200}) {
    SCOPED_TRACE(std::to_string(strangers) + " strangers");
    SAdmissionOwner owner;
    STCPServer tcp{owner};
    std::string error;
    ASSERT_TRUE(tcp.Activate("127.0.0.1", 0, error)) << error;
    STCPServerLimits limits = tcp.Limits();
    limits.MaxConnections = 4;
    tcp.SetLimits(limits);
    SPeerFilter lab;
    ASSERT_TRUE(lab.Parse("127.0.0.9"));
    tcp.SetLabPeers(lab);
    const uint16_t port = tcp.LocalPort();
    RawClient window(port);
    tcp.SetOwnPort(window.LocalPort());
    ASSERT_TRUE(WaitUntil([&] { return owner.Connects() == 1; }));
    owner.HoldNextStranger();
    RawClient first(port, 0, 0x7F000100);
    ASSERT_TRUE(owner.WaitHeld());
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (int i = 0; i < strangers; ++i)
      waiting.push_back(std::make_unique<RawClient>(port, 0, 0x7F000101u + i % 250));
    RawClient fromTheWindow(port);
    RawClient named(port, 0, 0x7F000009);
    ASSERT_TRUE(fromTheWindow.Connected() && named.Connected());
    owner.ReleaseHeld();
    ASSERT_TRUE(WaitUntil([&] { return owner.Admitted().size() >= 4; }));
    const auto admitted = owner.Admitted();
    EXPECT_EQ(admitted[2], std::make_pair(std::string("127.0.0.1"), true));
    EXPECT_EQ(admitted[3], std::make_pair(std::string("127.0.0.9"), true));
    for (RawClient* c : {&fromTheWindow, &named}) {
      ASSERT_TRUE(c->Write(Numbered(tcpUndefined, 1)));
      EXPECT_TRUE(c->ReadBlock().has_value()) << "a lab's newcomer is not answered";
    }
    // Every stranger is taken: served, or refused with its line.
    ASSERT_TRUE(WaitUntil([&] {
      return static_cast<int>(owner.Admitted().size()) - 4 + owner.Refusals() == strangers;
    }));
    int told = 0;
    for (const auto& c : waiting) {
      if (!c->WaitReadable(0ms)) continue;
      const auto line = c->ReadBlock(10s);
      if (!line) continue;  // closed to make room: no line
      ASSERT_EQ(line->Code(), tcpLogMessage);
      const SMessage m = LogOf(line->payload);
      EXPECT_NE(m.Text.find("is refused: "), std::string::npos) << m.Text;
      EXPECT_NE(m.Text.find("strangers' connections are open"), std::string::npos) << m.Text;
      EXPECT_FALSE(c->ReadBlock(10s).has_value());
      EXPECT_TRUE(c->Eof());
      ++told;
    }
    EXPECT_EQ(told, owner.Refusals());
    EXPECT_GE(owner.Refusals(), strangers + 1 - static_cast<int>(tcp.StrangersBound()));
    tcp.Deactivate();
  }
}
