// Instruments connected while a peer waits: a Run request's reconnect, a
// configuration load and a device's activation connect off the dispatcher,
// which answers other clients while the connect hangs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/axis.h"
#include "core/variable.h"
#include "experiment/experiment.h"
#include "framework/device.h"
#include "framework/device_image.h"
#include "framework/runner_options.h"
#include "net/net_test_util.h"
#include "net/server.h"
#include "runner/demon.h"
#include "runner/spectrometer.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int32_t kLocalId = 77;

// A loopback port whose connects first are refused (bound, not listening),
// then hang: listening with a queue of none that one connection fills, the
// kernel drops every later handshake.
class HangingPort {
public:
  HangingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~HangingPort() {
    if (filler_) filler_.reset();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  // From now on a connect hangs.
  bool Hang() {
    if (::listen(fd_, 0) != 0) return false;
    filler_.emplace(port_);
    return filler_->Connected();
  }

private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::optional<RawClient> filler_;
};

std::string Joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& t : texts) all += t + "\n";
  return all;
}

std::size_t Count(const std::vector<std::string>& texts, const std::string& part) {
  return static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), [&](const auto& t) {
    return t.find(part) != std::string::npos;
  }));
}

class ReconnectOverTcp : public ::testing::Test {
protected:
  void SetUp() override {
    root = fs::canonical(TestScratchDir());
    fs::create_directories(root / "data");
    auto t = std::make_unique<SManualTimer>();
    timer = t.get();
    server = std::make_unique<SServer>((root / "data").string(), kLocalId, std::move(t));
    server->SetDirectories({(root / "data").string(), (root / "data").string(),
                            (root / "data").string(), (root / "data").string()});
    SRunnerOptions options;
    options.AutoSaveDir = (root / "save").string();
    options.ExpFinishSaveCopy = false;
    server->Runner().ApplyOptions(options);
    log.emplace();
    server->SetAddress("127.0.0.1", 0);
    server->Connect();
    ASSERT_TRUE(server->IsOnline());
    ticker = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        timer->Tick();
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  void TearDown() override {
    server->Runner().SetState(SDemonImage::kStopped);
    ticker.request_stop();
    ticker.join();
    log.reset();
    server.reset();
  }

  std::unique_ptr<RawClient> Client(int32_t mask) {
    return SubscribedClient(server->ListeningPort(), mask);
  }

  // The example spectrometer and a remote device on port, loaded by c, and
  // an experiment ready to run.
  void Prepare(RawClient& c, uint16_t port) {
    WriteRemoteConfig(port);
    ASSERT_TRUE(c.Write(LoadRequest("remote.cfg")));
    ASSERT_TRUE(c.ReadBlockOf(tcpInfoCFGCFPfile));
    auto experiment =
        SExperiment::LoadExperiment(ExampleFile("echo.exp").string(), "d01", {}, false);
    experiment->expAxes.GetAxis(kAxisSignal, false)->FindVariable("a")->SetSource("Re@Digitizer");
    experiment->expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime")->SetDefinitionText("1 ms");
    STCPIPSerialBlock send(tcpSendTPLEXPfile);
    experiment->Serialize(send, 0);
    send.BuildDataBlock();
    ASSERT_TRUE(c.Write(BytesOf(send)));
    ASSERT_TRUE(c.ReadBlockOf(tcpInfoTPLEXPfile));
    std::string error;
    ASSERT_TRUE(WaitExperimentReady(*server, error)) << error;
  }

  static Bytes LoadRequest(const std::string& file) {
    return BlockBytes(tcpLoadCFGCFPfile, {IntItem(0, 0), TextItem(1, file)});
  }

  // "remote.cfg": the example spectrometer and a remote device on port.
  void WriteRemoteConfig(uint16_t port) {
    std::string cfg = ReadFileBytes(ExampleFile("dummy.cfg"));
    const std::string devices = "devices=";
    cfg.insert(cfg.find(devices) + devices.size(), "Remote ");
    cfg += "\n[Remote]\nDeviceDLL=TCPDEV\nIP=127.0.0.1\nPort=" + std::to_string(port) +
           "\nConnectTimeOut=10 s\nReadTimeOut=300 ms\nUseEOP=0\n"
           "par0 = Level, dB, write, hshake, 1, 1, 1\n";
    WriteFileBytes(root / "data" / "remote.cfg", cfg);
    WriteFileBytes(root / "data" / "remote.cfp", ReadFileBytes(ExampleFile("dummy.cfp")));
  }

  // The state of device in a configuration block as a client reads it.
  static int8_t StateIn(const RawBlock& configuration, const std::string& device) {
    SSpecImage image;
    image.Deserialize(*STCPIPSerialBlock::FromDataBlock(*ToBlock(configuration)));
    const SDeviceImage* found = image.FindDevice(device);
    return found ? found->GetState() : int8_t{-1};
  }

  std::string NotEstablished(const HangingPort& port) const {
    return "Connection to 127.0.0.1@" + std::to_string(port.Port()) + " is not established";
  }

  // The other client is answered: its request for the runner comes back.
  static void ExpectAnswered(RawClient& other) {
    ASSERT_TRUE(other.Write(BlockBytes(tcpInfoDemon, {})));
    ASSERT_TRUE(other.ReadBlockOf(tcpInfoDemon, 60s));
  }

  fs::path root;
  SManualTimer* timer = nullptr;
  std::unique_ptr<SServer> server;
  std::optional<CaptureLog> log;
  std::jthread ticker;
};

TEST_F(ReconnectOverTcp, ARunRequestWhoseInstrumentConnectHangsHoldsNoOtherClientUp) {
  HangingPort port;
  auto runner = Client(-1);
  auto other = Client(0);
  Prepare(*runner, port.Port());
  const std::string notEstablished =
      "Connection to 127.0.0.1@" + std::to_string(port.Port()) + " is not established";
  // Refused at the load: the device waits in communication error.
  ASSERT_EQ(Count(log->Texts(), notEstablished), 1u) << Joined(log->Texts());
  SDevice* remote =
      server->Spectrometer().GetDevice(server->Spectrometer().FindDeviceIndex("Remote"));
  ASSERT_NE(remote, nullptr);
  ASSERT_LT(remote->GetState(), SDeviceImage::kStateIdle);

  ASSERT_TRUE(port.Hang());
  ASSERT_TRUE(runner->Write(BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, 5)})));
  // The request is taken: the run started, or (connecting on the dispatcher)
  // the start was decided after the connect ended.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<std::string> texts = log->Texts();
        return server->Runner().GetState() == SDemonImage::kRunning ||
               Count(texts, notEstablished) > 1 || Count(texts, "Start refused") > 0;
      },
      60s));
  // The other client is answered while the run's connect still waits: the
  // connect has neither failed nor succeeded yet.
  ASSERT_TRUE(other->Write(BlockBytes(tcpInfoDemon, {})));
  ASSERT_TRUE(other->ReadBlockOf(tcpInfoDemon, 60s));
  EXPECT_EQ(Count(log->Texts(), notEstablished), 1u)
      << "the answer waited for the connect: " << Joined(log->Texts());

  // A stop ends the connect; the run does not go on without the device.
  server->Runner().SetState(SDemonImage::kStopped);
  ASSERT_TRUE(WaitUntil([&] { return server->Runner().ThreadFinished.load(); }, 30s));
  EXPECT_GE(Count(log->Texts(), "Spectrometer is not ready to run."), 1u) << Joined(log->Texts());
  EXPECT_EQ(Count(log->Texts(), "Experiment started!"), 0u);
}

TEST_F(ReconnectOverTcp, ALoadWhoseInstrumentConnectHangsHoldsNoOtherClientUp) {
  HangingPort port;
  auto loader = Client(-1);
  auto other = Client(0);
  WriteRemoteConfig(port.Port());
  ASSERT_TRUE(port.Hang());
  ASSERT_TRUE(loader->Write(LoadRequest("remote.cfg")));
  ASSERT_TRUE(
      WaitUntil([&] { return Count(log->Texts(), "Initializing Remote (TCPDEV)") > 0; }, 60s))
      << Joined(log->Texts());

  // Answered while the load's connect waits: it has neither failed nor
  // succeeded yet. A start meanwhile is refused, not run half opened.
  ExpectAnswered(*other);
  ASSERT_TRUE(loader->Write(BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, 5)})));
  ASSERT_TRUE(loader->ReadBlockOf(tcpInfoDemon, 60s));
  EXPECT_EQ(Count(log->Texts(), NotEstablished(port)), 0u)
      << "the answer waited for the connect: " << Joined(log->Texts());
  EXPECT_EQ(Count(log->Texts(),
                  "Start refused. Spectrometer is not ready to run: the "
                  "instruments of the configuration are being opened."),
            1u)
      << Joined(log->Texts());

  // The configuration reaches the clients once the connect has ended, with
  // the device in error, as a load that waited would have it.
  const std::optional<RawBlock> configuration = loader->ReadBlockOf(tcpInfoCFGCFPfile, 60s);
  ASSERT_TRUE(configuration);
  EXPECT_EQ(Count(log->Texts(), NotEstablished(port)), 1u) << Joined(log->Texts());
  EXPECT_EQ(StateIn(*configuration, "Remote"), SDeviceImage::kStateDeviceError);
  EXPECT_EQ(StateIn(*configuration, "Digitizer"), SDeviceImage::kStateIdle);
  EXPECT_EQ(server->Spectrometer().GetSpectrometerState(), SSpectrometer::kStateReady);
  EXPECT_EQ(Count(log->Texts(), "Experiment started!"), 0u);
}

TEST_F(ReconnectOverTcp, RequestsOnTheSpectrometerDuringALoadFollowItInOrder) {
  HangingPort port;
  auto loader = Client(-1);
  auto other = Client(0);
  WriteRemoteConfig(port.Port());
  WriteFileBytes(root / "data" / "plain.cfg", ReadFileBytes(ExampleFile("dummy.cfg")));
  WriteFileBytes(root / "data" / "plain.cfp", ReadFileBytes(ExampleFile("dummy.cfp")));
  ASSERT_TRUE(port.Hang());
  ASSERT_TRUE(loader->Write(LoadRequest("remote.cfg")));
  ASSERT_TRUE(
      WaitUntil([&] { return Count(log->Texts(), "Initializing Remote (TCPDEV)") > 0; }, 60s));
  // A second load and a request for the configuration while the first
  // load's connect waits: both wait for it, then come in their order.
  ASSERT_TRUE(other->Write(LoadRequest("plain.cfg")));
  ASSERT_TRUE(other->Write(BlockBytes(tcpInfoCFGCFPfile, {})));
  ExpectAnswered(*other);
  EXPECT_EQ(Count(log->Texts(), "plain.cfg is being loaded"), 0u) << Joined(log->Texts());

  std::optional<RawBlock> first = loader->ReadBlockOf(tcpInfoCFGCFPfile, 60s);
  ASSERT_TRUE(first);
  EXPECT_EQ(StateIn(*first, "Remote"), SDeviceImage::kStateDeviceError);
  std::optional<RawBlock> second = loader->ReadBlockOf(tcpInfoCFGCFPfile, 60s);
  ASSERT_TRUE(second);
  EXPECT_EQ(StateIn(*second, "Remote"), -1);
  EXPECT_EQ(StateIn(*second, "Digitizer"), SDeviceImage::kStateIdle);
  const std::vector<std::string> texts = log->Texts();
  const auto at = [&](const std::string& part) {
    return std::find_if(texts.begin(), texts.end(),
                        [&](const std::string& t) { return t.find(part) != std::string::npos; }) -
           texts.begin();
  };
  EXPECT_LT(at(NotEstablished(port)), at("plain.cfg is being loaded")) << Joined(texts);
  EXPECT_EQ(server->Spectrometer().FindDeviceIndex("Remote"), -1);
  EXPECT_EQ(server->Spectrometer().GetSpectrometerState(), SSpectrometer::kStateReady);
}

TEST_F(ReconnectOverTcp, AnActivationWhoseInstrumentConnectHangsHoldsNoOtherClientUp) {
  HangingPort port;
  auto runner = Client(-1);
  auto other = Client(0);
  Prepare(*runner, port.Port());
  // A start opens it again, in vain: the device is in communication error.
  ASSERT_TRUE(runner->Write(BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, 5)})));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return server->Runner().ThreadFinished.load() &&
               Count(log->Texts(), "Spectrometer is not ready to run.") > 0;
      },
      60s));
  ASSERT_EQ(Count(log->Texts(), NotEstablished(port)), 2u) << Joined(log->Texts());
  SDevice* remote =
      server->Spectrometer().GetDevice(server->Spectrometer().FindDeviceIndex("Remote"));
  ASSERT_NE(remote, nullptr);
  ASSERT_EQ(remote->GetState(), SDeviceImage::kStateCommError);

  // The device window's "On": the instrument is opened again.
  ASSERT_TRUE(port.Hang());
  SSerialBlock activate(SSpecImage::kItemDevice);
  STCPIPSerialBlock::PackItems(activate, {IntItem(SDeviceImage::kItemState, 4)});
  ASSERT_TRUE(runner->Write(
      BlockBytes(tcpSetParsCFG, {TextItem(SSpecImage::kItemDeviceName, "Remote"), activate})));
  ASSERT_TRUE(WaitUntil([&] { return server->Spectrometer().IsOpening(); }, 60s));
  // Answered while the activation's connect waits; the configuration asked
  // meanwhile comes once the connect has ended.
  ASSERT_TRUE(other->Write(BlockBytes(tcpInfoCFGCFPfile, {})));
  ExpectAnswered(*other);
  EXPECT_EQ(Count(log->Texts(), NotEstablished(port)), 2u)
      << "the answer waited for the connect: " << Joined(log->Texts());

  const std::optional<RawBlock> configuration = other->ReadBlockOf(tcpInfoCFGCFPfile, 60s);
  ASSERT_TRUE(configuration);
  EXPECT_EQ(Count(log->Texts(), NotEstablished(port)), 3u) << Joined(log->Texts());
  EXPECT_EQ(Count(log->Texts(),
                  "The instrument does not answer; the device stays in "
                  "communication error."),
            2u)
      << Joined(log->Texts());
  EXPECT_EQ(StateIn(*configuration, "Remote"), SDeviceImage::kStateCommError);
  EXPECT_FALSE(server->Spectrometer().IsOpening());
}

}  // namespace
