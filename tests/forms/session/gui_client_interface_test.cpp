// The GUI link's wait for incoming blocks, what the user interface waits on
// instead of polling, and the experiment blocks its receive thread decodes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "experiment/experiment.h"
#include "forms/session/gui_client_interface.h"

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<SDataBlock> AnyBlock() { return STCPIPSerialBlock::WithRawInt(tcpInfoDemon, 0); }

TEST(GuiLinkWait, ABlockQueuedBeforeTheWaitEndsItAtOnceAndStaysQueued) {
  SGUIClientInterface link;
  link.PushIncoming(AnyBlock());
  EXPECT_TRUE(link.WaitIncoming(Clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(link.IncomingCount(), 1u);
  EXPECT_NE(link.PopIncoming(), nullptr);
  // Nothing waits any more: the wait runs out.
  EXPECT_FALSE(link.WaitIncoming(Clock::now() + std::chrono::milliseconds(20)));
}

TEST(GuiLinkWait, ABlockFromAnotherThreadWakesTheWait) {
  SGUIClientInterface link;
  std::jthread sender([&link] { link.PushIncoming(AnyBlock()); });
  // A generous deadline: the wait ends on the block, not on the time.
  EXPECT_TRUE(link.WaitIncoming(Clock::now() + std::chrono::seconds(30)));
  EXPECT_NE(link.PopIncoming(), nullptr);
}

}  // namespace

namespace {

// A loopback listener that takes one connection and writes blocks into it,
// as a server would.
class BlockWriter {
public:
  BlockWriter() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t n = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~BlockWriter() {
    if (peer_ >= 0) ::close(peer_);
    ::close(listen_);
  }
  uint16_t Port() const { return port_; }
  void Accept() { peer_ = ::accept(listen_, nullptr, nullptr); }
  bool Write(const STCPIPSerialBlock& block) {
    std::string bytes(reinterpret_cast<const char*>(block.Header().data()), block.Header().size());
    bytes.append(block.Payload() ? block.Payload() : "", block.PayloadLength());
    return ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

private:
  int listen_ = -1;
  int peer_ = -1;
  uint16_t port_ = 0;
};

// The whole experiment under a name, as a load or a structural edit sends it.
std::unique_ptr<STCPIPSerialBlock> WholeExperiment(int code, const std::string& name) {
  SExperiment e;
  e.name = name;
  auto block = std::make_unique<STCPIPSerialBlock>(code);
  e.Serialize(*block, 0);
  block->BuildDataBlock();
  return block;
}

// The name a received experiment block sets.
std::string NameOf(const SDataBlock& block) {
  const auto* received = dynamic_cast<const SReceivedExperiment*>(&block);
  if (!received) return "?";
  SExperiment e;
  e.name = "-";
  e.Deserialize(received->Items);
  return e.GetName();
}

}  // namespace

// Experiment blocks the window has not taken yet: a whole one takes the
// place of those before it; changes are never dropped for another change,
// and every other block keeps its place.
TEST(GuiLinkReceive, AWholeExperimentReplacesTheExperimentBlocksStillWaiting) {
  BlockWriter server;
  SGUIClientInterface link;
  link.SetAddress("127.0.0.1", server.Port());
  link.Connect();
  ASSERT_TRUE(link.IsConnected());
  server.Accept();

  const auto log = [](const std::string& text) {
    SMessage m;
    m.Text = text;
    auto block = std::make_unique<STCPIPSerialBlock>(tcpLogMessage);
    m.Serialize(*block);
    block->BuildDataBlock();
    return block;
  };
  // An edit's changes only: a new name.
  const auto renamed = [](const std::string& name) {
    return STCPIPSerialBlock::WithText(tcpEditTPLEXPfile, SExperiment::sidExpName, name);
  };
  // Sent while the window takes nothing: what stays, in order.
  ASSERT_TRUE(server.Write(*WholeExperiment(tcpInfoTPLEXPfile, "loaded")));
  ASSERT_TRUE(server.Write(*log("one")));
  ASSERT_TRUE(server.Write(*renamed("renamed")));
  ASSERT_TRUE(server.Write(*WholeExperiment(tcpEditTPLEXPfile, "edit 1")));
  ASSERT_TRUE(server.Write(*log("two")));
  ASSERT_TRUE(server.Write(*renamed("renamed again")));
  ASSERT_TRUE(server.Write(*renamed("renamed once more")));
  ASSERT_TRUE(server.Write(*WholeExperiment(tcpEditTPLEXPfile, "edit 2")));
  ASSERT_TRUE(server.Write(*WholeExperiment(tcpFinalTPLEXPfile, "finished")));
  ASSERT_TRUE(server.Write(*log("three")));
  ASSERT_TRUE(server.Write(*renamed("last")));
  // One for a window of its own is that window's, whole or not.
  auto forWindow = WholeExperiment(tcpInfoTPLEXPfile, "window");
  forWindow->WindowHandle = 7;
  forWindow->WriteHeader();
  ASSERT_TRUE(server.Write(*forWindow));
  const std::vector<std::string> expected = {"log", "log", "finished", "log", "last", "window"};
  // The count never reaches the number expected before the last block came.
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (link.IncomingCount() < expected.size() && Clock::now() < end)
    link.WaitIncoming(Clock::now() + std::chrono::milliseconds(20));
  std::vector<std::string> taken;
  while (auto block = link.PopIncoming()) {
    if (block->Code == tcpLogMessage) {
      taken.push_back("log");
    } else if (block->WindowHandle == 7) {
      // Left as it came: the window's router reads its payload.
      EXPECT_GT(block->PayloadLength(), 0u);
      taken.push_back("window");
    } else {
      taken.push_back(NameOf(*block));
      if (taken.back() == "finished") {
        EXPECT_EQ(block->Code, tcpFinalTPLEXPfile);
      }
    }
  }
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(link.IncomingCount(), 0u);
}
