// Peers that make instruments open and wait, beside a well-behaved client
// and the operator's window: a burst of loads whose connect hangs, repeated
// activations of a device whose connect hangs, and a full held queue. The
// other client and the window are answered, or refused with the reason,
// while the connect still hangs, and every refusal reaches its client.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/axis.h"
#include "core/variable.h"
#include "experiment/experiment.h"
#include "framework/device.h"
#include "framework/device_image.h"
#include "framework/runner_options.h"
#include "net/hanging_port.h"
#include "net/heap_peak.h"
#include "net/log_allowance.h"
#include "net/net_test_util.h"
#include "net/server.h"
#include "net/ticked_server.h"
#include "runner/demon.h"
#include "runner/spectrometer.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int32_t kHeldLocalId = 78;

// A client that asks for the configuration (a request held while
// instruments open) one question at a time. It subscribes to nothing, so
// every block it gets is an answer to it: the configuration, or a refusal.
class SQuestioner {
public:
  explicit SQuestioner(uint16_t port) : client_(SubscribedClient(port, 0)) {}
  ~SQuestioner() { Stop(); }
  RawClient& Client() { return *client_; }
  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const auto asked = std::chrono::steady_clock::now();
        if (!client_->Write(BlockBytes(tcpInfoCFGCFPfile, {}))) return;
        const std::optional<RawBlock> reply = client_->ReadBlock(60s);
        if (!reply) return;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - asked)
                            .count();
        if (ms > longestMs_.load()) longestMs_.store(ms);
        ++(reply->Code() == tcpLogMessage ? refused_ : answered_);
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  int Replies() const { return answered_.load() + refused_.load(); }
  std::string Figures() const {
    return std::to_string(longestMs_.load()) + " ms at most (" + std::to_string(answered_.load()) +
           " answers, " + std::to_string(refused_.load()) + " refusals)";
  }

private:
  std::unique_ptr<RawClient> client_;
  std::atomic<int> answered_{0}, refused_{0};
  std::atomic<int64_t> longestMs_{0};
  std::jthread thread_;
};

class HeldRequestsOverTcp : public TickedServerTest {
public:
  void SetUp() override {
    StartServer(kHeldLocalId);
    if (!HasFatalFailure()) WriteRemoteConfig(port.Port());
  }

  std::size_t Logged(const std::string& part) const {
    std::size_t n = 0;
    for (const std::string& t : log->Texts()) n += t.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  std::size_t ConnectsEnded() const {
    return Logged("Connection to 127.0.0.1@" + std::to_string(port.Port()) + " is not established");
  }
  std::string Lines() const {
    std::string all;
    for (const std::string& t : log->Texts()) all += t + "\n";
    return all;
  }

  // Log lines addressed to c that hold text, read until want came.
  static int RepliesWith(RawClient& c, const std::string& text, int want) {
    int n = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (n < want && std::chrono::steady_clock::now() < end)
      if (auto b = c.ReadBlock(1s);
          b && b->Code() == tcpLogMessage && LogOf(b->payload).Text.find(text) != std::string::npos)
        ++n;
    return n;
  }
  static Bytes LoadRequest() {
    return BlockBytes(tcpLoadCFGCFPfile, {IntItem(0, 0), TextItem(1, "remote.cfg")});
  }
  static Bytes Activation(int state) {
    SSerialBlock item(SSpecImage::kItemDevice);
    STCPIPSerialBlock::PackItems(item, {IntItem(SDeviceImage::kItemState, state)});
    return BlockBytes(tcpSetParsCFG, {TextItem(SSpecImage::kItemDeviceName, "Remote"), item});
  }

  // The remote device in communication error: loaded while its port
  // refuses, and a start that opened it again in vain.
  void BreakRemote() {
    auto setup = SubscribedClient(server->ListeningPort(), -1);
    ASSERT_TRUE(setup->Write(LoadRequest()));
    ASSERT_TRUE(setup->ReadBlockOf(tcpInfoCFGCFPfile, 60s));
    auto experiment =
        SExperiment::LoadExperiment(ExampleFile("echo.exp").string(), "d01", {}, false);
    experiment->expAxes.GetAxis(kAxisSignal, false)->FindVariable("a")->SetSource("Re@Digitizer");
    STCPIPSerialBlock send(tcpSendTPLEXPfile);
    experiment->Serialize(send, 0);
    send.BuildDataBlock();
    ASSERT_TRUE(setup->Write(BytesOf(send)));
    ASSERT_TRUE(setup->ReadBlockOf(tcpInfoTPLEXPfile, 60s));
    std::string error;
    ASSERT_TRUE(WaitExperimentReady(*server, error)) << error;
    ASSERT_TRUE(setup->Write(BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, 5)})));
    ASSERT_TRUE(WaitUntil(
        [&] { return server->Runner().ThreadFinished.load() && ConnectsEnded() == 2; }, 60s))
        << Lines();
    SSpectrometer& s = server->Spectrometer();
    ASSERT_EQ(s.GetDevice(s.FindDeviceIndex("Remote"))->GetState(), SDeviceImage::kStateCommError);
  }

  HangingPort port;
};

struct SAttack {
  const char* Name;
  // Before the port hangs.
  std::function<void(HeldRequestsOverTcp&)> Prepare;
  // Makes instruments open on the hanging port; the peer subscribes to
  // nothing, so what it reads are its replies.
  std::function<void(HeldRequestsOverTcp&, RawClient& peer)> Start;
  // Once the connect has ended.
  std::function<void(HeldRequestsOverTcp&, RawClient& peer)> After;
  std::size_t ConnectsBefore;
};

class HeldRequestsAttack : public HeldRequestsOverTcp, public ::testing::WithParamInterface<int> {
public:
  void Run(const SAttack& attack) {
    SCOPED_TRACE(attack.Name);
    if (attack.Prepare) {
      ASSERT_NO_FATAL_FAILURE(attack.Prepare(*this));
    }
    ASSERT_EQ(ConnectsEnded(), attack.ConnectsBefore) << Lines();
    SQuestioner window(server->ListeningPort());
    server->SetOwnLinkPort(window.Client().LocalPort());
    SQuestioner other(server->ListeningPort());
    auto peer = SubscribedClient(server->ListeningPort(), 0);
    // Below the defaults, so that the bound on the server's memory is near
    // what an attack makes it hold.
    STCPServerLimits limits = server->Limits();
    limits.MaxReceiveBytes = kReceiveBytes;
    server->SetLimits(limits);
    server->SetSendLimit(kSendLimit);
    SHeapPeak heap([&] { return server->PeerCount(); });
    ASSERT_TRUE(port.Hang());
    window.Start();
    other.Start();
    ASSERT_NO_FATAL_FAILURE(attack.Start(*this, *peer));
    // Both are answered while the connect still hangs.
    ASSERT_TRUE(WaitUntil([&] { return window.Replies() >= 3 && other.Replies() >= 3; }, 60s));
    EXPECT_EQ(ConnectsEnded(), attack.ConnectsBefore)
        << "the answers waited for the connect: " << Lines();
    ASSERT_TRUE(WaitUntil(
        [&] {
          return ConnectsEnded() > attack.ConnectsBefore && !server->Spectrometer().IsOpening();
        },
        60s))
        << Lines();
    if (attack.After) {
      ASSERT_NO_FATAL_FAILURE(attack.After(*this, *peer));
    }
    window.Stop();
    other.Stop();
    heap.Stop();
    const std::size_t bound =
        ServerHeapBound(heap.MostCounted(), kSendLimit, kReceiveBytes, server->EchoValueBound());
    std::printf(
        "%s: another client waited %s; the window %s; the heap grew %.1f MB at most, bound %.1f "
        "MB (%zu connections)\n",
        attack.Name, other.Figures().c_str(), window.Figures().c_str(),
        static_cast<double>(heap.PeakGrowth()) / (1 << 20), static_cast<double>(bound) / (1 << 20),
        heap.MostCounted());
    EXPECT_LE(heap.PeakGrowth(), bound);
  }

private:
  static constexpr std::size_t kSendLimit = 8u << 20;
  static constexpr std::size_t kReceiveBytes = 32u << 20;
};

const std::string kOpening = "the instruments of the configuration are being opened.";

const SAttack kAttacks[] = {
    {"a burst of 21 loads with a hanging connect", nullptr,
     [](HeldRequestsOverTcp& t, RawClient& peer) {
       for (int i = 0; i < 21; ++i) ASSERT_TRUE(peer.Write(HeldRequestsOverTcp::LoadRequest()));
       // Each load after the first is refused at once, with the reason:
       // none waits to open in turn.
       EXPECT_EQ(HeldRequestsOverTcp::RepliesWith(peer, "is not loaded: " + kOpening, 20), 20);
       EXPECT_EQ(t.Logged("remote.cfg is being loaded"), 1u) << t.Lines();
     },
     [](HeldRequestsOverTcp& t, RawClient&) {
       EXPECT_EQ(t.Logged("remote.cfg is being loaded"), 1u) << t.Lines();
     },
     0},
    {"repeated activations with a hanging connect", [](HeldRequestsOverTcp& t) { t.BreakRemote(); },
     [](HeldRequestsOverTcp& t, RawClient& peer) {
       ASSERT_TRUE(peer.Write(HeldRequestsOverTcp::Activation(SDeviceImage::kStateIdle)));
       ASSERT_TRUE(WaitUntil([&] { return t.server->Spectrometer().IsOpening(); }, 60s));
       // Asked again while the first is under way: it waits for it, and is
       // not repeated.
       ASSERT_TRUE(peer.Write(HeldRequestsOverTcp::Activation(SDeviceImage::kStateIdle)));
     },
     [](HeldRequestsOverTcp& t, RawClient& peer) {
       EXPECT_EQ(HeldRequestsOverTcp::RepliesWith(peer, "the activation is not repeated.", 1), 1);
       // Once more at once: the peer's activations are rationed.
       ASSERT_TRUE(peer.Write(HeldRequestsOverTcp::Activation(SDeviceImage::kStateIdle)));
       EXPECT_EQ(HeldRequestsOverTcp::RepliesWith(
                     peer, "may activate devices or load configurations again in", 1),
                 1);
       EXPECT_FALSE(t.server->Spectrometer().IsOpening());
       EXPECT_EQ(t.ConnectsEnded(), 3u) << t.Lines();
     },
     2},
    {"a load and 70 held requests", nullptr,
     [](HeldRequestsOverTcp&, RawClient& peer) {
       ASSERT_TRUE(peer.Write(HeldRequestsOverTcp::LoadRequest()));
       for (int i = 0; i < 70; ++i) ASSERT_TRUE(peer.Write(BlockBytes(tcpInfoCFGCFPfile, {})));
       // A quarter of the places are the peer's; every request beyond is
       // refused with a reply.
       EXPECT_EQ(HeldRequestsOverTcp::RepliesWith(
                     peer, "of its requests wait for the instruments being opened.", 54),
                 54);
     },
     [](HeldRequestsOverTcp&, RawClient& peer) {
       int answers = 0;
       while (answers < 16 && peer.ReadBlockOf(tcpInfoCFGCFPfile, 60s)) ++answers;
       EXPECT_EQ(answers, 16);
     },
     0},
    {"loads and activations from 5 addresses", [](HeldRequestsOverTcp& t) { t.BreakRemote(); },
     [](HeldRequestsOverTcp& t, RawClient& peer) {
       ASSERT_TRUE(peer.Write(HeldRequestsOverTcp::Activation(SDeviceImage::kStateIdle)));
       ASSERT_TRUE(WaitUntil([&] { return t.server->Spectrometer().IsOpening(); }, 60s));
     },
     [](HeldRequestsOverTcp& t, RawClient&) {
       // The opening that hung is charged to all peers together: no other
       // address makes the instruments open again soon, and the lab's
       // client is answered.
       for (uint32_t a = 2; a <= 6; ++a) {
         SCOPED_TRACE(a);
         RawClient other(t.server->ListeningPort(), 0, 0x7F000000 + a);
         ASSERT_TRUE(other.Write(HeldRequestsOverTcp::Activation(SDeviceImage::kStateIdle)));
         ASSERT_TRUE(other.Write(HeldRequestsOverTcp::LoadRequest()));
         EXPECT_EQ(HeldRequestsOverTcp::RepliesWith(
                       other,
                       "clients other than the operator may activate devices or load "
                       "configurations again in",
                       2),
                   2);
         EXPECT_FALSE(t.server->Spectrometer().IsOpening());
         auto lab = SubscribedClient(t.server->ListeningPort(), 0);
         ASSERT_TRUE(lab->Write(BlockBytes(tcpInfoCFGCFPfile, {})));
         EXPECT_TRUE(lab->ReadBlockOf(tcpInfoCFGCFPfile, 60s));
       }
       EXPECT_EQ(t.ConnectsEnded(), 3u) << t.Lines();
     },
     2},
    {"a held request at a 5 s screen update", nullptr,
     [](HeldRequestsOverTcp& t, RawClient& peer) {
       // The tick comes at the screen update's period: here not at all
       // while the request waits.
       t.server->SetTimerInterval(5000);
       t.ticker.request_stop();
       t.ticker.join();
       ASSERT_TRUE(peer.Write(HeldRequestsOverTcp::LoadRequest()));
       ASSERT_TRUE(WaitUntil([&] { return t.server->Spectrometer().IsOpening(); }, 60s));
       auto asking = SubscribedClient(t.server->ListeningPort(), 0);
       ASSERT_TRUE(asking->Write(BlockBytes(tcpInfoCFGCFPfile, {})));
       // Refused while the connect still hangs, not answered once it ended.
       EXPECT_EQ(HeldRequestsOverTcp::RepliesWith(*asking, "refused: " + kOpening, 1), 1);
       EXPECT_EQ(t.ConnectsEnded(), 0u) << t.Lines();
     },
     nullptr, 0},
};

// A peer's loads refused while instruments open are answered to the peer
// and shown in the operator's window as well, each name once, as far as the
// peer's allowance goes: a flood of them stays within it.
TEST_F(HeldRequestsOverTcp, APeersRefusedLoadsReachTheOperatorsWindowWithinItsAllowance) {
  auto window = SubscribedClient(server->ListeningPort(), -1);
  server->SetOwnLinkPort(window->LocalPort());
  auto peer = SubscribedClient(server->ListeningPort(), 0);
  ASSERT_TRUE(port.Hang());
  ASSERT_TRUE(peer->Write(LoadRequest()));
  ASSERT_TRUE(WaitUntil([&] { return server->Spectrometer().IsOpening(); }, 60s));
  constexpr int kLoads = 400;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLoads; ++i)
    ASSERT_TRUE(peer->Write(BlockBytes(
        tcpLoadCFGCFPfile, {IntItem(0, 0), TextItem(1, "x" + std::to_string(i) + ".cfg")})));
  // Every one is answered to the peer that asked.
  EXPECT_EQ(RepliesWith(*peer, "is not loaded: " + kOpening, kLoads), kLoads);
  // A chat of the peer comes to the window after what its loads sent there.
  ASSERT_TRUE(peer->Write(BlockBytes(tcpChatMessage, {TextItem(0, "peer"), TextItem(1, "end")})));
  int shown = 0;
  bool first = false;
  for (;;) {
    const std::optional<RawBlock> b = window->ReadBlock(60s);
    ASSERT_TRUE(b) << "the chat never came";
    if (b->Code() == tcpChatMessage) break;
    if (b->Code() != tcpLogMessage) continue;
    const std::string text = LogOf(b->payload).Text;
    if (text.find("is not loaded: " + kOpening) == std::string::npos) continue;
    ++shown;
    first = first || text.find("Configuration 'x0.cfg' of client ") != std::string::npos;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(first);
  EXPECT_LT(shown, kLoads);
  EXPECT_LE(static_cast<double>(shown),
            SLogAllowance::kClientBurst + SLogAllowance::kClientPerSecond * seconds + 2);
  std::printf("%d refused loads in %.1f s: %d shown in the operator's window\n", kLoads, seconds,
              shown);
  // The opening ends before the server and its log go.
  EXPECT_TRUE(
      WaitUntil([&] { return ConnectsEnded() > 0 && !server->Spectrometer().IsOpening(); }, 60s))
      << Lines();
}

// A peer that retries what is refused gets one refusal for each request,
// and other clients none: its repeats fold into the operator's window and
// the log, whichever thread lets the fold out. A repeat sent to all would
// look to the peer like the answer to its next request. So for every kind
// of refusal: a start, an edit whose axes a client may not make, a file
// that is not there.
TEST_F(HeldRequestsOverTcp, APeersRepeatedRefusalsReachOnlyItAndTheOperator) {
  auto window = SubscribedClient(server->ListeningPort(), -1);
  server->SetOwnLinkPort(window->LocalPort());
  auto peer = SubscribedClient(server->ListeningPort(), -1);
  auto other = SubscribedClient(server->ListeningPort(), -1);
  // Subscribed before the first refusal: a connection's blocks run in order.
  for (RawClient* c : {window.get(), peer.get(), other.get()}) {
    ASSERT_TRUE(c->Write(BlockBytes(tcpInfoDemon, {})));
    ASSERT_TRUE(c->ReadBlockOf(tcpInfoDemon, 60s));
  }
  struct SRefusal {
    Bytes Request;
    std::string Text;  // a part of the refusal
  };
  const SRefusal refusals[] = {
      {BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, 5)}),
       "Start refused. No configuration is loaded."},
      {BytesOf(*SweepEdit(200000)), " refused: its axes could need "},
      {BytesOf(*STCPIPSerialBlock::WithIntAndText(tcpFTPfile_request, 0, 3, 1, "none.d01")),
       "for 'none.d01' refused: "},
  };
  for (const SRefusal& r : refusals) {
    SCOPED_TRACE(r.Text);
    const std::string& refused = r.Text;
    constexpr int kRepeats = 3;
    for (int i = 0; i < kRepeats; ++i) {
      ASSERT_TRUE(peer->Write(r.Request));
      ASSERT_EQ(RepliesWith(*peer, refused, 1), 1);
    }
    // The window sees each refusal, alone or in a fold the tick lets out; a
    // chat then closes what every client got.
    int seen = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (seen < kRepeats && std::chrono::steady_clock::now() < end) {
      const std::optional<RawBlock> b = window->ReadBlock(1s);
      if (!b || b->Code() != tcpLogMessage) continue;
      const std::string text = LogOf(b->payload).Text;
      if (text.find(refused) == std::string::npos) continue;
      int repeats = 1;
      if (const auto at = text.rfind(" (repeated "); at != std::string::npos)
        std::sscanf(text.c_str() + at, " (repeated %d times)", &repeats);
      seen += repeats;
    }
    ASSERT_EQ(seen, kRepeats);
    ASSERT_TRUE(
        window->Write(BlockBytes(tcpChatMessage, {TextItem(0, "lab"), TextItem(1, "end")})));
    const auto refusalsUntilTheChat = [&](RawClient& c) {
      int n = 0;
      for (;;) {
        const std::optional<RawBlock> b = c.ReadBlock(60s);
        if (!b) return -1;
        if (b->Code() == tcpChatMessage) return n;
        if (b->Code() == tcpLogMessage && LogOf(b->payload).Text.find(refused) != std::string::npos)
          ++n;
      }
    };
    EXPECT_EQ(refusalsUntilTheChat(*peer), 0);
    EXPECT_EQ(refusalsUntilTheChat(*other), 0);
    EXPECT_EQ(refusalsUntilTheChat(*window), 0);
  }
}

TEST_P(HeldRequestsAttack, NoPeerHoldsAnotherClientOrTheWindowBehindAnOpening) {
  Run(kAttacks[GetParam()]);
}

INSTANTIATE_TEST_SUITE_P(Attacks, HeldRequestsAttack,
                         ::testing::Range(0, static_cast<int>(std::size(kAttacks))));

}  // namespace
