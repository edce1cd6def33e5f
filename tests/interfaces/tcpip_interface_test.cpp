#include "interfaces/tcpip_interface.h"

#include <gtest/gtest.h>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ini_file.h"
#include "fakes/fake_library.h"
#include "framework/local_ports.h"
#include "interfaces/logged.h"
#include "test_support.h"
#include "thread_cpu_time.h"

namespace {

using asio::ip::tcp;

// A loopback listener on a port of its own (bound once, kept) that hands its
// first connection to a handler on a thread of its own.
class Listener {
public:
  using Handler = std::function<void(tcp::socket&)>;

  explicit Listener(Handler handler)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        handler_(std::move(handler)) {
    thread_ = std::jthread([this] {
      asio::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      handler_(socket);
      asio::error_code ignored;
      socket.close(ignored);
    });
  }
  ~Listener() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    release_.set_value();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  // Handlers that hold the connection wait for this.
  std::shared_future<void> Released() const { return released_; }

private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  Handler handler_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::jthread thread_;  // last: joins before the rest goes
};

std::unique_ptr<SIniFileEx> Section(const std::string& ip, const std::string& port,
                                    const std::string& readTimeout = "") {
  auto ini = std::make_unique<SIniFileEx>("");
  ini->WriteString("Dev", "IP", ip);
  ini->WriteString("Dev", "Port", port);
  if (!readTimeout.empty()) ini->WriteString("Dev", "ReadTimeOut", readTimeout);
  return ini;
}

const std::string kData("\x01\x02\x00\x04\xfe\xff\x07\x08", 8);

TEST(TCPIPSession, WritesAndReadsFramesAndStoresKeysWithoutBlanks) {
  std::promise<std::string> received;
  Listener listener([&](tcp::socket& s) {
    std::string bytes(10, '\0');
    asio::read(s, asio::buffer(bytes));
    received.set_value(bytes);
    asio::write(s, asio::buffer(bytes.substr(2)));
    std::string more(8, '\0');
    asio::read(s, asio::buffer(more));
    asio::write(s, asio::buffer(more));
  });
  STCPIPInterface module;
  auto ini = Section(" 127.0.0.1 ", " " + std::to_string(listener.Port()) + " ");
  auto* s = dynamic_cast<STCPIPSession*>(module.NewSession("Dev", ini.get(), 0));
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Connect());
  EXPECT_EQ(s->GetIP(), "127.0.0.1");
  EXPECT_EQ(s->GetConfigKey(0)->Value, "127.0.0.1");
  ASSERT_EQ(s->GetConfigKey(3)->Name, "Port");
  EXPECT_EQ(s->GetConfigKey(3)->Value, std::to_string(listener.Port()));
  EXPECT_EQ(s->GetReadTimeout(), 5000);

  const std::string header = "HD";
  ASSERT_TRUE(s->WriteBinary(header.data(), header.size(), kData.data(), kData.size()));
  EXPECT_EQ(received.get_future().get(), header + kData);
  std::string back(8, '\0');
  std::size_t count = back.size();
  ASSERT_TRUE(s->ReadBinary(back.data(), count, STCPIPSession::kDefaultTimeout));
  EXPECT_EQ(back, kData);
  // Without a header only the data go out (the listener answers with them).
  ASSERT_TRUE(s->WriteBinary(nullptr, 0, kData.data(), kData.size()));
  back.assign(8, '\0');
  ASSERT_TRUE(s->ReadBinary(back.data(), count, STCPIPSession::kDefaultTimeout));
  EXPECT_EQ(back, kData);
  // Text commands are not this bus's traffic.
  EXPECT_FALSE(s->WriteString("*IDN?"));
}

TEST(TCPIPSession, APortWithoutListenerLeavesTheSessionClosed) {
  // Bound but not listening: connecting is refused.
  asio::io_context io;
  tcp::socket bound(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int port = bound.local_endpoint().port();
  STCPIPInterface module;
  auto ini = Section("127.0.0.1", std::to_string(port));
  CaptureLog log;
  SInterfaceSession* s = module.NewSession("Dev", ini.get(), 0);
  ASSERT_NE(s, nullptr);
  // The first transfer connects, and fails with the connection.
  char buffer[8];
  std::size_t count = sizeof buffer;
  EXPECT_FALSE(s->ReadBinary(buffer, count, 100));
  EXPECT_FALSE(s->IsOpen());
  EXPECT_TRUE(LoggedExactly(log, "Connection to 127.0.0.1@" + std::to_string(port) +
                                     " is not established. Unknown error."));
  EXPECT_FALSE(s->WriteBinary(nullptr, 0, buffer, count));
}

std::string KeyValue(SInterfaceSession& s, const std::string& name) {
  for (std::size_t i = 0; i < s.GetConfigKeyCount(); ++i)
    if (s.GetConfigKey(static_cast<int32_t>(i))->Name == name)
      return s.GetConfigKey(static_cast<int32_t>(i))->Value;
  return "?";
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// Setting a key once connected at once on the thread that set it (a peer's
// block on the dispatch thread), held two descriptors per session even
// unconnected, and waited up to INT32_MAX ms for an address that never
// answers.
TEST(TCPIPSession, ConnectsAtItsFirstTransferAndHoldsNoDescriptorsUntilThen) {
  std::atomic<int> accepted{0};
  Listener listener([&](tcp::socket& s) {
    ++accepted;
    std::array<char, 8> frame{};
    asio::read(s, asio::buffer(frame));
    asio::write(s, asio::buffer(frame));
  });
  STCPIPInterface module;
  auto ini = Section("127.0.0.1", std::to_string(listener.Port()));
  ini->WriteString("Dev", "ConnectTimeOut", "30 s");
  const std::size_t before = OpenDescriptors();
  std::vector<STCPIPSession*> sessions;
  for (int i = 0; i < 20; ++i)
    sessions.push_back(dynamic_cast<STCPIPSession*>(module.NewSession("Dev", ini.get(), i)));
  EXPECT_EQ(OpenDescriptors(), before);
  STCPIPSession& s = *sessions.front();
  EXPECT_EQ(s.GetConnectTimeout(), STCPIPSession::kMaxConnectTimeoutMs);
  EXPECT_EQ(KeyValue(s, "ConnectTimeOut"), "10000 ms");
  EXPECT_TRUE(s.ConnectPending());
  // Not open before a connection exists: a window and the log would say
  // connected to a server that may not even listen.
  EXPECT_FALSE(s.IsOpen());
  EXPECT_FALSE(s.PeerGone());
  EXPECT_EQ(accepted.load(), 0);

  // The transfer's thread connects.
  std::string back(8, '\0');
  std::size_t count = back.size();
  std::jthread device([&] {
    ASSERT_TRUE(s.WriteBinary(nullptr, 0, kData.data(), kData.size()));
    ASSERT_TRUE(s.ReadBinary(back.data(), count, STCPIPSession::kDefaultTimeoutMs));
  });
  device.join();
  EXPECT_EQ(back, kData);
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_FALSE(s.ConnectPending());
  EXPECT_TRUE(s.IsOpen());
}

// A peer may edit the keys of a device's session: the address it sets must
// be one the configuration names, or one this computer's settings allow.
TEST(TCPIPSession, AnAddressSetLaterIsConfinedToConfiguredAndAllowedHosts) {
  STCPIPInterface module;
  auto ini = Section("127.0.0.1", "5025");
  ini->WriteString("Other", "IP", "10.1.2.3");
  ini->WriteString("Other", "Port", "7000");
  auto* s = dynamic_cast<STCPIPSession*>(module.NewSession("Dev", ini.get(), 0));
  ASSERT_NE(module.NewSession("Other", ini.get(), 0), nullptr);
  SLocalPorts ports;
  ports.AllowedHosts = {"lab-gen.local", "192.168.1.20:1001", "[fe80::1]:80"};
  InstallLocalPorts(ports);
  struct Case {
    const char* key;
    const char* value;
    const char* ip;  // what the session then holds
    int32_t port;
  };
  const Case cases[] = {
      {"Port", "6000", "127.0.0.1", 5025},             // a port the peer opened: refused
      {"IP", "10.1.2.3", "127.0.0.1", 5025},           // only with its own port
      {"Port", "7000", "127.0.0.1", 5025},             // ... which is checked with the host in use
      {"IP", "LAB-GEN.local", "LAB-GEN.local", 5025},  // any port of a listed host
      {"Port", "9", "LAB-GEN.local", 9},
      {"IP", "192.168.1.20", "LAB-GEN.local", 9},  // listed at port 1001 only
      {"Port", "1001", "LAB-GEN.local", 1001},
      {"IP", "192.168.1.20", "192.168.1.20", 1001},
      {"IP", "fe80::1", "192.168.1.20", 1001},
      {"IP", "", "192.168.1.20", 1001},
      {"IP", "127.0.0.1", "192.168.1.20", 1001},  // the configuration's host, not at 1001
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    CaptureLog log;
    s->DefineConfigKey(c.key, c.value, "", true);
    EXPECT_EQ(s->GetIP(), c.ip);
    EXPECT_EQ(s->GetPort(), c.port);
    // What the key shows (and a save writes) is what is in use.
    EXPECT_EQ(KeyValue(*s, c.key),
              std::string(c.key) == "IP" ? std::string(c.ip) : std::to_string(c.port));
  }
  // Each key is checked with the other as it is: back to the
  // configuration's address through a host allowed at any port.
  s->DefineConfigKey("IP", "lab-gen.local", "", true);
  s->DefineConfigKey("Port", "5025", "", true);
  s->DefineConfigKey("IP", "127.0.0.1", "", true);
  EXPECT_EQ(s->GetIP(), "127.0.0.1");
  EXPECT_EQ(s->GetPort(), 5025);
  InstallLocalPorts(SLocalPorts{});
}

TEST(TCPIPSession, APeerThatNeverAnswersEndsTheReadAtItsTimeOut) {
  std::shared_future<void> released;
  Listener listener([&](tcp::socket&) { released.wait(); });
  released = listener.Released();
  STCPIPInterface module;
  auto ini = Section("127.0.0.1", std::to_string(listener.Port()), "300 ms");
  auto* s = dynamic_cast<STCPIPSession*>(module.NewSession("Dev", ini.get(), 0));
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Connect());
  EXPECT_EQ(s->GetReadTimeout(), 300);
  CaptureLog log;
  bool ok = true;
  char buffer[8];
  std::size_t count = sizeof buffer;
  const SMeasured m =
      Measure([&] { ok = s->ReadBinary(buffer, count, STCPIPSession::kDefaultTimeout); });
  EXPECT_FALSE(ok);
  EXPECT_LT(m.WallSeconds, 5.0);
  EXPECT_LT(m.CpuSeconds, 0.25 * m.WallSeconds) << "a waiting read must not spin";
  EXPECT_TRUE(LoggedExactly(log, "WriteBinary. Unknown error."));
  EXPECT_FALSE(s->IsOpen()) << "out of frame: closed until the next connect";
  std::printf("[ measured ] TCPIP read time-out %.0f ms wall, %.2f ms CPU\n", m.WallSeconds * 1e3,
              m.CpuSeconds * 1e3);
}

TEST(TCPIPSession, AStopEndsAReadLongBeforeItsTimeOut) {
  std::shared_future<void> released;
  Listener listener([&](tcp::socket&) { released.wait(); });
  released = listener.Released();
  STCPIPInterface module;
  auto ini = Section("127.0.0.1", std::to_string(listener.Port()), "60 s");
  auto* s = dynamic_cast<STCPIPSession*>(module.NewSession("Dev", ini.get(), 0));
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Connect());
  CaptureLog log;
  auto read = std::async(std::launch::async, [&] {
    char buffer[8];
    std::size_t count = sizeof buffer;
    return s->ReadBinary(buffer, count, STCPIPSession::kDefaultTimeout);
  });
  SSessionStop::Raise();
  const bool ended = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  SSessionStop::Lower();
  ASSERT_TRUE(ended) << "the stop did not end the wait";
  EXPECT_FALSE(read.get());
  EXPECT_FALSE(s->IsOpen()) << "a read cut short leaves the stream out of frame";
}

TEST(TCPIPSession, APeerThatClosesMidFrameFailsTheReadAndClosesTheSession) {
  Listener listener([&](tcp::socket& s) { asio::write(s, asio::buffer(kData.substr(0, 4))); });
  STCPIPInterface module;
  auto ini = Section("127.0.0.1", std::to_string(listener.Port()));
  auto* s = dynamic_cast<STCPIPSession*>(module.NewSession("Dev", ini.get(), 0));
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Connect());
  CaptureLog log;
  char buffer[8];
  std::size_t count = sizeof buffer;
  EXPECT_FALSE(s->ReadBinary(buffer, count, STCPIPSession::kDefaultTimeout));
  EXPECT_TRUE(LoggedExactly(log, "WriteBinary. Unknown error."));
  EXPECT_FALSE(s->IsOpen());
}

// A server that closed the connection while nobody talked to it: seen at
// once, without a read that would take a reply away; bytes nobody asked for
// are no such sign.
TEST(TCPIPSession, AServerThatClosedWhileIdleIsSeenGoneWithoutAnyRead) {
  std::promise<void> close;
  std::promise<void> sent;
  Listener listener([&](tcp::socket& s) {
    asio::write(s, asio::buffer(kData.substr(0, 4)));
    sent.set_value();
    close.get_future().wait();
  });
  STCPIPInterface module;
  auto ini = Section("127.0.0.1", std::to_string(listener.Port()));
  auto* s = dynamic_cast<STCPIPSession*>(module.NewSession("Dev", ini.get(), 0));
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Connect());
  sent.get_future().wait();
  EXPECT_FALSE(s->PeerGone());
  close.set_value();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!s->PeerGone() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(s->PeerGone());
  EXPECT_TRUE(s->IsOpen()) << "nothing was read: the session does not know yet";
}

TEST(TCPIPSession, KeyTexts) {
  const std::vector<std::pair<std::string, int32_t>> ports = {
      {" 5025 ", 5025}, {"+7", 7},  {"12ab", 12},
      {"abc", 0},       {"-3", -3}, {"99999999999", 2147483647}};
  for (const auto& [text, port] : ports) EXPECT_EQ(STCPIPSession::ParsePort(text), port) << text;
  std::string shown;
  EXPECT_EQ(STCPIPSession::ParseTimeout("300 ms", shown), 300);
  EXPECT_EQ(STCPIPSession::ParseTimeout("abc", shown), STCPIPSession::kDefaultTimeoutMs);
  EXPECT_EQ(STCPIPSession::ParseTimeout("-1 s", shown), STCPIPSession::kDefaultTimeoutMs);
}

}  // namespace
