/*
 * Drives a client link over real loopback sockets and checks which blocks it queues, in which
 * order, as connections fail, receive, break and end. In most tests a scripted one-connection
 * server plays the peer, accepting on its own thread while the test thread calls Connect; the last
 * test uses the program's real server. What the link receives, and its own error and state
 * reports, come out of one incoming queue. A tcpClientState block marks the end of a connection,
 * so tests drain up to it before they compare.
 */
#include "net/client_interface.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "net/net_test_util.h"
#include "net/server.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// A one-connection loopback server that the test scripts byte by byte.
struct FakeServer {
  // Port 0 lets the system pick a free port, which Port() then reports.
  FakeServer() : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  uint16_t Port() const { return acceptor.local_endpoint().port(); }
  tcp::socket Accept() {
    tcp::socket s(io);
    acceptor.accept(s);
    return s;
  }
  // Declared before the acceptor, which is built on it. Accepted sockets use it too, so they must
  // go before the FakeServer does.
  asio::io_context io;
  tcp::acceptor acceptor;
};

void WriteBytes(tcp::socket& s, const Bytes& bytes) { asio::write(s, asio::buffer(bytes)); }

// The blocks queued so far, waiting until the last one is tcpClientState.
std::vector<std::unique_ptr<SDataBlock>> DrainUntilDown(SClientInterface& link) {
  // Each poll empties the queue before it looks at the last block. The result of the wait is not
  // passed on, so callers check the count or the last code themselves.
  std::vector<std::unique_ptr<SDataBlock>> blocks;
  WaitUntil([&] {
    while (auto b = link.PopIncoming()) blocks.push_back(std::move(b));
    return !blocks.empty() && blocks.back()->Code == tcpClientState;
  });
  return blocks;
}

int32_t StateOf(const SDataBlock& b) {
  auto m = STCPIPSerialBlock::FromDataBlock(b);
  // Stays -1 if the read sets nothing, so a 0 seen by a test came from the block.
  int32_t state = -1;
  m->ReadInt(0, state);
  return state;
}

}  // namespace

TEST(ClientInterface, ConnectingWhereNothingListensQueuesOneError) {
  uint16_t port = 0;
  {
    // Borrows a free port and closes its listener at the end of the scope, leaving a port where
    // connecting is refused.
    FakeServer closed;
    port = closed.Port();
  }
  SClientInterface link;
  link.SetAddress("127.0.0.1", port);
  link.Connect();
  EXPECT_FALSE(link.IsConnected());
  // Popped without waiting: the error must already be queued when Connect returns.
  auto b = link.PopIncoming();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Code, tcpLogMessage);
  const SMessage m = LogOf(*b);
  EXPECT_EQ(m.Text, "Connection Error");
  EXPECT_EQ(m.Source, "SClientInterface");
  EXPECT_EQ(m.Level, mlError);
  EXPECT_EQ(link.PopIncoming(), nullptr);
}

TEST(ClientInterface, ReceivesBlocksRecoversFromBadHeadersAndReportsTheEnd) {
  FakeServer fake;
  SClientInterface link;
  link.SetAddress("127.0.0.1", fake.Port());
  SCommunicationInterface inProcess;
  link.SetForwardTarget(&inProcess);
  std::jthread serve([&] {
    tcp::socket s = fake.Accept();
    // Both bad headers announce length 0, so the next header follows directly and the link can
    // pick up the stream there.
    WriteBytes(s, Header('B', 0x21, 0));            // unknown code: RECOVERY
    WriteBytes(s, Header('X', tcpChatMessage, 0));  // bad first byte: RECOVERY
    // 'E' is accepted as a first byte just as 'B' is; this block arrives as blocks[2].
    WriteBytes(s, Header('E', tcpChatMessage, 0));  // no payload
    Bytes withPayload = Header('B', tcpGeneralInfo, 3);
    withPayload.insert(withPayload.end(), {1, 2, 3});
    WriteBytes(s, withPayload);
    Bytes rest(SDataBlock::kHeaderSize);
    asio::read(s, asio::buffer(rest));  // the client's block: its header alone
    s.close();
  });
  link.Connect();
  ASSERT_TRUE(link.IsConnected());
  EXPECT_EQ(link.GetPeer(), nullptr);
  link.Connect();  // connected: nothing changes
  EXPECT_TRUE(link.IsConnected());
  auto empty = std::make_unique<SDataBlock>(tcpChatMessage);
  empty->WriteHeader();
  // Goes to the socket although a forward target is set: serve finishes its read only once a whole
  // header has arrived.
  link.Send(std::move(empty));
  serve.join();

  auto blocks = DrainUntilDown(link);
  // Two RECOVERY messages, two received blocks and the closing state make five.
  ASSERT_EQ(blocks.size(), 5u);
  for (int i : {0, 1}) {
    EXPECT_EQ(blocks[i]->Code, tcpLogMessage);
    EXPECT_EQ(LogOf(*blocks[i]).Text, "RECOVERY");
    EXPECT_EQ(LogOf(*blocks[i]).Source, "SLOG");
    EXPECT_EQ(LogOf(*blocks[i]).Level, mlNotice);
  }
  EXPECT_EQ(blocks[2]->Code, tcpChatMessage);
  EXPECT_EQ(blocks[2]->PayloadLength(), 0u);
  EXPECT_EQ(blocks[2]->Payload(), nullptr);
  EXPECT_EQ(blocks[3]->Code, tcpGeneralInfo);
  ASSERT_EQ(blocks[3]->PayloadLength(), 3u);
  EXPECT_EQ(blocks[3]->Payload()[2], 3);
  EXPECT_EQ(blocks[4]->Code, tcpClientState);
  EXPECT_EQ(StateOf(*blocks[4]), 0);
  EXPECT_FALSE(link.IsConnected());
  link.Disconnect();  // collects the ended thread, harmless
}

TEST(ClientInterface, AnOversizedLengthEndsTheConnection) {
  FakeServer fake;
  SClientInterface link;
  link.SetAddress("127.0.0.1", fake.Port());
  // Outlives the serve thread and stays open, so the end of the connection must come from the
  // client. Joining serve first makes the assigned socket ready for use here.
  tcp::socket s(fake.io);
  std::jthread serve([&] { s = fake.Accept(); });
  link.Connect();
  serve.join();
  // One byte over the limit, and no payload follows: the length in the header alone must end the
  // connection, without a RECOVERY message.
  WriteBytes(s, Header('B', tcpDataUpdate, SDataBlock::kMaxPayloadLength + 1));
  auto blocks = DrainUntilDown(link);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]->Code, tcpClientState);
}

TEST(ClientInterface, DisconnectAndANewPortEndTheConnection) {
  FakeServer fake;
  SClientInterface link;
  link.SetAddress("127.0.0.1", fake.Port());
  tcp::socket s(fake.io);
  std::jthread serve([&] { s = fake.Accept(); });
  link.Connect();
  serve.join();
  ASSERT_TRUE(link.IsConnected());
  link.SetAddress("127.0.0.1", fake.Port());  // same address: stays
  EXPECT_TRUE(link.IsConnected());
  // Nothing needs to listen on the new port, as no Connect follows; changing the address is enough
  // to drop the link.
  link.SetAddress("127.0.0.1", static_cast<int32_t>(fake.Port()) + 1);
  EXPECT_FALSE(link.IsConnected());
  auto blocks = DrainUntilDown(link);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(StateOf(*blocks[0]), 0);
  link.Disconnect();  // unconnected: nothing happens
  // The second disconnect must not queue another state block.
  EXPECT_EQ(link.PopIncoming(), nullptr);
}

TEST(ClientInterface, SendingAfterTheLinkWentDownKeepsTheBlock) {
  FakeServer fake;
  SClientInterface link;
  link.SetAddress("127.0.0.1", fake.Port());
  std::jthread serve([&] {
    tcp::socket s = fake.Accept();
    s.close();
  });
  link.Connect();
  serve.join();
  // Also waits until the link has noticed the close; before that, Send could still take the
  // socket.
  DrainUntilDown(link);
  // Neither connected nor forwarding: the block waits in the outgoing queue.
  link.Send(STCPIPSerialBlock::WithInt(tcpChatMessage, 0, 1));
  auto kept = link.PopOutgoing();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->Code, tcpChatMessage);
}

TEST(ClientInterface, LinkToARealServerGetsItsLogAfterSubscribing) {
  SServer server(TestScratchDir().string(), 77, std::make_unique<SManualTimer>());
  server.Connect();
  ASSERT_TRUE(server.IsOnline());
  SClientInterface link;
  link.SetAddress("127.0.0.1", server.ListeningPort());
  link.Connect();
  ASSERT_TRUE(link.IsConnected());
  auto config = std::make_unique<STCPIPSerialBlock>(tcpPeerThreadConfig);
  config->Items = {IntItem(0, -1), IntItem(1, 77)};
  config->PackItems();
  config->BuildDataBlock();
  link.Send(std::move(config));
  // The server handles the subscription on its own time. A message logged before the flag is 1
  // might not reach this link.
  ASSERT_TRUE(WaitUntil([&] {
    int flag = 0;
    server.ForEachPeer([&](SPeerThread& p) { flag = p.LocalInterface.load(); });
    return flag == 1;
  }));
  SMailBox::Printf(ServerLog, "Test", mlError, "over the link");
  std::unique_ptr<SDataBlock> got;
  ASSERT_TRUE(WaitUntil([&] {
    // Blocks that arrive ahead of the expected message are popped and dropped; an empty queue
    // gives null, hence the check before LogOf.
    got = link.PopIncoming();
    return got && LogOf(*got).Text == "over the link";
  }));
  server.Disconnect();
  auto rest = DrainUntilDown(link);
  EXPECT_EQ(rest.back()->Code, tcpClientState);
}
