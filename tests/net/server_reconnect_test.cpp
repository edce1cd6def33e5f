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
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/axis.h"
#include "core/variable.h"
#include "experiment/experiment.h"
#include "framework/device.h"
#include "framework/device_image.h"
#include "framework/runner_options.h"
#include "net/hanging_port.h"
#include "net/net_test_util.h"
#include "net/server.h"
#include "net/ticked_server.h"
#include "runner/demon.h"
#include "runner/spectrometer.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int32_t kReconnectLocalId = 77;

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

class ReconnectOverTcp : public TickedServerTest {
protected:
  void SetUp() override { StartServer(kReconnectLocalId); }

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

  // The first block that pred takes, read on c.
  static std::optional<RawBlock> ReadUntil(RawClient& c,
                                           const std::function<bool(const RawBlock&)>& pred) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end)
      if (auto b = c.ReadBlock(1s); b && pred(*b)) return b;
    return std::nullopt;
  }
  // A log line addressed to c that holds text.
  static bool AnsweredWith(RawClient& c, const std::string& text) {
    return ReadUntil(c,
                     [&](const RawBlock& b) {
                       return b.Code() == tcpLogMessage &&
                              LogOf(b.payload).Text.find(text) != std::string::npos;
                     })
        .has_value();
  }
  // A runner report that says whether instruments are being opened.
  static bool ToldOpening(RawClient& c, bool opening) {
    return ReadUntil(c,
                     [&](const RawBlock& b) {
                       if (b.Code() != tcpInfoDemon) return false;
                       const auto item = ItemOf(b, SDemonImage::kItemInstrumentsOpening);
                       int32_t n = -1;
                       return item && item->GetInt(n) && (n != 0) == opening;
                     })
        .has_value();
  }

  // The other client is answered: its request for the runner comes back.
  static void ExpectAnswered(RawClient& other) {
    ASSERT_TRUE(other.Write(BlockBytes(tcpInfoDemon, {})));
    ASSERT_TRUE(other.ReadBlockOf(tcpInfoDemon, 60s));
  }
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

  // Every client's runner image shows the opening.
  ASSERT_TRUE(ToldOpening(*loader, true));
  // Answered while the load's connect waits: it has neither failed nor
  // succeeded yet. A start meanwhile is refused, not run half opened, and
  // the client that asked is told why.
  ExpectAnswered(*other);
  ASSERT_TRUE(loader->Write(BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, 5)})));
  EXPECT_TRUE(AnsweredWith(*loader,
                           "Start refused. Spectrometer is not ready to run: the "
                           "instruments of the configuration are being opened."));
  EXPECT_EQ(Count(log->Texts(), NotEstablished(port)), 0u)
      << "the answer waited for the connect: " << Joined(log->Texts());

  // The configuration reaches the clients once the connect has ended (and
  // the opening is over), with the device in error, as a load that waited
  // would have it.
  EXPECT_TRUE(ToldOpening(*loader, false));
  const std::optional<RawBlock> configuration = loader->ReadBlockOf(tcpInfoCFGCFPfile, 60s);
  ASSERT_TRUE(configuration);
  EXPECT_EQ(Count(log->Texts(), NotEstablished(port)), 1u) << Joined(log->Texts());
  EXPECT_EQ(StateIn(*configuration, "Remote"), SDeviceImage::kStateDeviceError);
  EXPECT_EQ(StateIn(*configuration, "Digitizer"), SDeviceImage::kStateIdle);
  EXPECT_EQ(server->Spectrometer().GetSpectrometerState(), SSpectrometer::kStateReady);
  EXPECT_EQ(Count(log->Texts(), "Experiment started!"), 0u);
}

TEST_F(ReconnectOverTcp, ALoadDuringALoadIsRefusedAndTheLoadersRequestsFollowIt) {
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
  // Another client's load and its request for the configuration while the
  // first load's connect waits: both are refused, with the reason, before
  // the connect has ended. The loader's own request waits for its load.
  ASSERT_TRUE(other->Write(LoadRequest("plain.cfg")));
  EXPECT_TRUE(AnsweredWith(*other, "'plain.cfg' of client"));
  ASSERT_TRUE(other->Write(BlockBytes(tcpInfoCFGCFPfile, {})));
  EXPECT_TRUE(
      AnsweredWith(*other, "refused: the instruments of the configuration are being opened."));
  ASSERT_TRUE(loader->Write(BlockBytes(tcpInfoCFGCFPfile, {})));
  EXPECT_EQ(Count(log->Texts(), NotEstablished(port)), 0u)
      << "the answers waited for the connect: " << Joined(log->Texts());

  // The load's configuration to every client, then the loader's answer.
  for (int i = 0; i < 2; ++i) {
    std::optional<RawBlock> configuration = loader->ReadBlockOf(tcpInfoCFGCFPfile, 60s);
    ASSERT_TRUE(configuration) << i;
    EXPECT_EQ(StateIn(*configuration, "Remote"), SDeviceImage::kStateDeviceError);
  }
  EXPECT_EQ(Count(log->Texts(), "plain.cfg is being loaded"), 0u) << Joined(log->Texts());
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
  // Answered while the activation's connect waits: the runner at once, the
  // configuration refused with the reason. The configuration the activating
  // client asks for meanwhile comes once the connect has ended.
  ASSERT_TRUE(other->Write(BlockBytes(tcpInfoCFGCFPfile, {})));
  ExpectAnswered(*other);
  EXPECT_TRUE(AnsweredWith(*other, "refused: the instrument of device Remote is being opened."));
  EXPECT_EQ(Count(log->Texts(), NotEstablished(port)), 2u)
      << "the answer waited for the connect: " << Joined(log->Texts());

  ASSERT_TRUE(runner->Write(BlockBytes(tcpInfoCFGCFPfile, {})));
  const std::optional<RawBlock> configuration = runner->ReadBlockOf(tcpInfoCFGCFPfile, 60s);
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
