// The program's server takes its listen address, allow-list and caps from
// the settings file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "forms/main/main_window_fixture.h"
#include "forms/program_options.h"
#include "net/server.h"
#include "runner/spectrometer.h"

namespace {

// Binding to port 0 makes the system pick an unused port. The acceptor closes on return, so the
// program's server can then listen on that number.
int32_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io,
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

using ProgramServerSettings = MainWindowTest;

}  // namespace

TEST(ProgramOptions, ServerSettingsHaveLoopbackDefaultsAndAreRead) {
  const auto dir = TestScratchDir();
  SProgramOptions options;
  // Nothing here writes none.ini, so the values checked next are the ones that hold without a
  // settings file.
  options.LoadOptions((dir / "none.ini").string());
  EXPECT_EQ(options.ServerSettings.ListenAddress, "127.0.0.1");
  EXPECT_EQ(options.ServerSettings.AllowedPeers, "127.0.0.1, ::1");
  EXPECT_EQ(options.ServerSettings.MaxConnections, 64);
  EXPECT_EQ(options.ServerSettings.MaxReceiveBytes, 256 * 1024 * 1024);

  WriteFileBytes(dir / "set.ini",
                 "[Network]\nListenAddress=0.0.0.0\nAllowedPeers=192.168.1.0/24, 127.0.0.1\n"
                 "MaxConnections=8\nMaxReceiveBytes=1048576\nBlockTimeOut=2500\n"
                 "MaxDevicesPerBlock=5\nMaxJobs=20\n");
  // The same object is loaded again, so each value read must replace the default left by the first
  // load.
  options.LoadOptions((dir / "set.ini").string());
  const SServerSettings& s = options.ServerSettings;
  EXPECT_EQ(s.ListenAddress, "0.0.0.0");
  EXPECT_EQ(s.AllowedPeers, "192.168.1.0/24, 127.0.0.1");
  EXPECT_EQ(s.MaxConnections, 8);
  EXPECT_EQ(s.MaxReceiveBytes, 1048576);
  EXPECT_EQ(s.BlockTimeOut, 2500);
  EXPECT_EQ(s.MaxDevicesPerBlock, 5);
  EXPECT_EQ(s.MaxJobs, 20);

  SServer server("", 1, std::make_unique<SManualTimer>());
  s.ApplyTo(server);
  EXPECT_EQ(server.ListenAddress(), "0.0.0.0");
  EXPECT_EQ(server.Limits().MaxConnections, 8u);
  // The setting is a bare number of milliseconds: 2500 becomes a limit of 2.5 s.
  EXPECT_EQ(server.Limits().BlockTimeOut, std::chrono::milliseconds(2500));
  EXPECT_EQ(server.Spectrometer().GetMaxDevicesPerBlock(), 5);
}

// Started with AllowedPeers = 127.0.0.1, the program refuses a client bound
// to 127.0.0.2 and names it in the log; its own link still connects.
TEST_F(ProgramServerSettings, AClientFromAnAddressNotAllowedIsRefusedAndNamed) {
  const int32_t port = FreePort();
  Start("Priority=0\nLog2File=1\n[Network]\nServer=1\nHost=127.0.0.1\nPort=" +
        std::to_string(port) + "\nAllowedPeers=127.0.0.1\n[Action]\nStartupMode=1\n");
  // Once the program's own link is up the server is listening, so the connect below finds an open
  // port.
  ASSERT_TRUE(PumpUntil([&] { return window_->Link()->IsConnected(); }));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7F000002);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the TCP handshake from the listen backlog, so connect succeeds even for a
  // peer the program then turns away; the refusal shows in the log.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_TRUE(PumpUntil([&] {
    return ReadFileBytes(dir_ / "server.log").find("Client '127.0.0.2' is not allowed") !=
           std::string::npos;
  })) << ReadFileBytes(dir_ / "server.log");
  ::close(fd);
  EXPECT_TRUE(window_->Link()->IsConnected());
}
