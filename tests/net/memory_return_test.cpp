// When the server gives freed memory back to the system: once connections
// went, the send queues let go of much, or a burst of requests has ended;
// at most once a period and never while a run is active.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/tcpip_serial_block.h"
#include "net/memory_return.h"
#include "net/net_test_util.h"
#include "net/server.h"
#include "net/server_timer.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kReturnMiB = uint64_t{1} << 20;

struct SReturnStep {
  int seconds;  // since the start
  uint64_t disconnects;
  uint64_t queuedMiB;
  uint64_t receivedMiB;
  bool runActive;
  uint64_t heapFreeMiB;
  bool due;
};

}  // namespace

TEST(MemoryReturn, GoesBackOnceMuchWasFreedAndTheLoadDropped) {
  const struct {
    const char* name;
    std::vector<SReturnStep> steps;
  } cases[] = {
      {"nothing happens", {{0, 0, 0, 0, false, 0, false}, {60, 0, 0, 0, false, 0, false}}},
      {"a connection goes",
       {{0, 0, 0, 0, false, 0, false},
        {1, 1, 0, 0, false, 0, true},
        {2, 2, 0, 0, false, 0, false},  // within the period
        {12, 2, 0, 0, false, 0, true},
        {40, 2, 0, 0, false, 0, false}}},
      {"the queues drain",
       {{0, 0, 0, 0, false, 0, false},
        {1, 0, 100, 0, false, 0, false},
        {2, 0, 50, 0, false, 0, false},
        {3, 0, 30, 0, false, 0, true},
        {20, 0, 0, 0, false, 0, false}}},
      {"a flood ends (its peers stay)",
       {{0, 0, 0, 0, false, 0, false},
        {5, 0, 0, 40, false, 0, false},
        {11, 0, 0, 90, false, 0, false},   // much came, still coming
        {12, 0, 0, 160, false, 0, false},  // still coming
        {13, 0, 0, 160, false, 0, true},   // quiet
        {30, 0, 0, 160, false, 0, false},
        {31, 0, 0, 161, false, 0, false}}},
      {"a run holds it until it ends",
       {{0, 0, 0, 0, false, 0, false},
        {1, 1, 0, 100, true, 0, false},
        {30, 1, 0, 100, true, 0, false},
        {31, 1, 0, 100, false, 0, true},
        {60, 1, 0, 100, false, 0, false}}},
      {"the heap holds much more free than after the last return",
       {{0, 0, 0, 0, false, 10, false},
        {5, 0, 0, 0, false, 100, false},  // looked at once a period
        {10, 0, 0, 0, false, 100, true},
        {20, 0, 0, 0, false, 100, false},
        {30, 0, 0, 0, false, 50, false},  // taken again
        {40, 0, 0, 0, false, 90, true}}},
      {"nor while requests come",
       {{0, 0, 0, 0, false, 10, false},
        {10, 0, 0, 20, false, 100, false},
        {20, 0, 0, 40, false, 100, false},
        {21, 0, 0, 40, false, 100, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SMemoryReturn decision;
    const SMemoryReturn::Clock::time_point start{std::chrono::hours(1)};
    for (const SReturnStep& s : c.steps) {
      SCOPED_TRACE(s.seconds);
      SMemoryReturn::SLook look;
      look.now = start + std::chrono::seconds(s.seconds);
      look.disconnects = s.disconnects;
      look.queued = s.queuedMiB * kReturnMiB;
      look.received = s.receivedMiB * kReturnMiB;
      look.runActive = s.runActive;
      look.heapFree = [&] { return s.heapFreeMiB * kReturnMiB; };
      EXPECT_EQ(decision.Due(look), s.due);
    }
  }
}

// Chats of 1 MiB from the program's own window, 80 of them: the memory goes
// back at the first quiet tick after them, not while they come, and once.
TEST(MemoryReturn, TheServerGivesAFloodsMemoryBackAtItsEnd) {
  const fs::path root = fs::canonical(TestScratchDir());
  auto owned = std::make_unique<SManualTimer>();
  SManualTimer* timer = owned.get();
  SServer server(root.string(), 77, std::move(owned));
  int returns = 0;
  auto now = SMemoryReturn::Clock::time_point(std::chrono::hours(1));
  server.SetMemoryReturnForTest([&] { ++returns; }, [&] { return now; }, [] { return 0; });
  server.SetMaxChatBytes(kReturnMiB);
  ASSERT_TRUE(timer->Tick());
  const std::string text(kReturnMiB - 16, 'c');
  for (int i = 0; i < 80; ++i) {
    server.PushIncoming(STCPIPSerialBlock::WithTwoTexts(tcpChatMessage, 0, "lab", 1, text));
    if (i % 10 == 9) {
      now += 11s;
      ASSERT_TRUE(timer->Tick());
      EXPECT_EQ(returns, 0) << "while the chats come, after " << i + 1;
    }
  }
  now += 1s;
  ASSERT_TRUE(timer->Tick());
  EXPECT_EQ(returns, 1);
  now += 30s;
  ASSERT_TRUE(timer->Tick());
  EXPECT_EQ(returns, 1);
}

// A peer's chat messages beyond its address's burst wait for it to pay, so a
// flood never piles up in the clients' queues; the operator's pass at once.
TEST(MemoryReturn, APeersChatFloodIsRationed) {
  const fs::path root = fs::canonical(TestScratchDir());
  SServer server(root.string(), 77, std::make_unique<SManualTimer>());
  server.SetAddress("127.0.0.1", 0);
  server.Connect();
  ASSERT_TRUE(server.IsOnline());
  server.SetChatRateForTest(1e-3);  // nothing is paid off while the test runs
  auto observer = SubscribedClient(server.ListeningPort(), -1);
  int seen = 0;
  auto readChats = [&](const std::function<bool(const std::string&)>& until) {
    while (auto b = observer->ReadBlock(30s)) {
      if (b->Code() != tcpChatMessage) continue;
      const std::string from = ItemOf(*b, 0)->GetText();
      if (from == "peer") ++seen;
      if (until(from)) return true;
    }
    return false;
  };
  // Its state request answered, the observer takes every chat from here on.
  ASSERT_TRUE(observer->Write(BlockBytes(tcpInfoDemon, {})));
  bool answered = false;
  while (auto b = observer->ReadBlock(30s))
    if ((answered = b->Code() == tcpInfoDemon)) break;
  ASSERT_TRUE(answered);
  RawClient peer(server.ListeningPort());
  ASSERT_TRUE(peer.Connected());
  const std::string text(3990, 'c');
  constexpr int kSent = 30;
  for (int i = 0; i < kSent; ++i)
    ASSERT_TRUE(peer.Write(BlockBytes(tcpChatMessage, {TextItem(0, "peer"), TextItem(1, text)})));
  // The burst's worth (64 KiB: 16 messages and the one that goes past it).
  const int burst = static_cast<int>(SServer::kChatBytesBurst / (text.size() + 40)) + 1;
  ASSERT_TRUE(readChats([&](const std::string&) { return seen >= burst - 1; })) << seen;
  server.PushIncoming(STCPIPSerialBlock::WithTwoTexts(tcpChatMessage, 0, "lab", 1, "after"));
  ASSERT_TRUE(readChats([](const std::string& from) { return from == "lab"; })) << seen;
  EXPECT_GE(seen, burst - 1);
  EXPECT_LE(seen, burst) << "seen " << seen;
}
