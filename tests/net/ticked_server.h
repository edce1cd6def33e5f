#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "framework/runner_options.h"
#include "net/net_test_util.h"
#include "net/server.h"
#include "net/server_timer.h"
#include "runner/demon.h"
#include "test_support.h"

// A server on a loopback port with its folders in the test's scratch folder
// and a timer that ticks every 20 ms, as the window's timer would.
class TickedServerTest : public ::testing::Test {
public:
  void StartServer(int32_t localId) {
    namespace fs = std::filesystem;
    root = fs::canonical(TestScratchDir());
    fs::create_directories(root / "data");
    auto t = std::make_unique<SManualTimer>();
    timer = t.get();
    server = std::make_unique<SServer>((root / "data").string(), localId, std::move(t));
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
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  void TearDown() override {
    if (server) server->Runner().SetState(SDemonImage::kStopped);
    ticker.request_stop();
    if (ticker.joinable()) ticker.join();
    // The server first: its going joins the instrument opener, which may
    // still be logging.
    server.reset();
    log.reset();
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

  std::filesystem::path root;
  SManualTimer* timer = nullptr;
  std::unique_ptr<SServer> server;
  std::optional<CaptureLog> log;
  std::jthread ticker;
};
