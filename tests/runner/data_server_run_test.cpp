// Whole runs that stream to an outside data server which goes away in the
// middle of a run and comes back: the run and its saved file lose nothing,
// the stream's loss is reported once, and the next run streams to the
// server again, from its open message to its close.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/byte_order.h"
#include "drivers/driver_run_util.h"
#include "experiment/save_format.h"
#include "runner/disc_stream.h"

namespace data_server_run_test {

using namespace std::chrono_literals;

// A data server on 127.0.0.1, its port bound once: it keeps what each
// connection sends. Told to go away after some data messages of a
// connection, it resets that connection and every one after it until it is
// told to come back.
class ComingAndGoingServer {
public:
  ComingAndGoingServer() {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ComingAndGoingServer() {
    io_.stop();
    thread_.join();
  }
  int32_t Port() const { return acceptor_.local_endpoint().port(); }

  // The connection being read goes at its `messages`-th message (the open
  // message counts), and no connection is served until ComeBack.
  void GoAwayAfter(std::size_t messages) {
    const std::lock_guard lock(mutex_);
    goAwayAfter_ = messages;
  }
  void ComeBack() {
    const std::lock_guard lock(mutex_);
    away_ = false;
    goAwayAfter_ = 0;
  }
  // The bytes of each connection served so far.
  std::vector<std::string> Connections() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> all;
    for (const auto& c : connections_) all.push_back(c->bytes);
    return all;
  }
  std::size_t Refused() const {
    const std::lock_guard lock(mutex_);
    return refused_;
  }
  // Waits until a served connection ended (the peer closed it).
  bool WaitForClosedConnection(std::size_t index, std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, timeout, [&] { return connections_.size() > index && connections_[index]->closed; });
  }
  // Waits until a connection from `from` on that began with a run's open
  // message has ended; its bytes. (A run's link that went on trying may
  // still bring its close message on a connection of its own.)
  std::optional<std::string> WaitForClosedRun(std::size_t from,
                                              std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> run;
    changed_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < connections_.size(); ++i) {
        const std::string& b = connections_[i]->bytes;
        if (connections_[i]->closed && b.size() >= 26 &&
            GetLE32(&b[22]) == static_cast<uint32_t>(SDiscStreamClass::kOpenWord)) {
          run = b;
          return true;
        }
      }
      return false;
    });
    return run;
  }

private:
  struct Connection {
    explicit Connection(asio::io_context& io) : socket(io) {}
    asio::ip::tcp::socket socket;
    std::array<char, 65536> chunk{};
    std::string bytes;
    bool closed = false;
  };

  // Each message: a 26-byte head, its last word 512 for data followed by
  // a length and the payload.
  static std::size_t CountMessages(const std::string& s) {
    std::size_t count = 0;
    for (std::size_t p = 0; p + 26 <= s.size(); ++count) {
      p += 26;
      if (GetLE32(&s[p - 4]) != 512) continue;
      if (p + 4 > s.size()) break;
      p += 4 + GetLE32(&s[p]);
    }
    return count;
  }

  void Accept() {
    auto connection = std::make_shared<Connection>(io_);
    acceptor_.async_accept(connection->socket, [this, connection](const asio::error_code& ec) {
      if (ec) return;
      bool away = false;
      {
        const std::lock_guard lock(mutex_);
        away = away_;
        if (away)
          ++refused_;
        else
          connections_.push_back(connection);
      }
      if (away)
        Reset(*connection);
      else
        Read(connection);
      Accept();
    });
  }

  // A server that went away: the peer's next writes fail.
  static void Reset(Connection& c) {
    asio::error_code ignored;
    c.socket.set_option(asio::socket_base::linger(true, 0), ignored);
    c.socket.close(ignored);
  }

  void Read(const std::shared_ptr<Connection>& c) {
    c->socket.async_read_some(
        asio::buffer(c->chunk), [this, c](const asio::error_code& ec, std::size_t n) {
          bool goAway = false;
          {
            const std::lock_guard lock(mutex_);
            c->bytes.append(c->chunk.data(), n);
            if (!ec && goAwayAfter_ > 0 && CountMessages(c->bytes) >= goAwayAfter_) {
              goAway = true;
              away_ = true;
              goAwayAfter_ = 0;
            }
            c->closed = ec || goAway;
          }
          changed_.notify_all();
          if (goAway)
            Reset(*c);
          else if (!ec)
            Read(c);
        });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  mutable std::mutex mutex_;  // every field below
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::size_t goAwayAfter_ = 0;
  bool away_ = false;
  std::size_t refused_ = 0;
  std::thread thread_;  // last: it serves through the members above
};

struct ServerMessage {
  int32_t code = 0, word = 0;
};

// The messages of one connection; false when the bytes end inside one.
bool SplitMessages(const std::string& s, std::vector<ServerMessage>& out) {
  std::size_t p = 0;
  while (p < s.size()) {
    if (p + 26 > s.size()) return false;
    ServerMessage m;
    m.code = static_cast<int32_t>(GetLE32(&s[p + 18]));
    m.word = static_cast<int32_t>(GetLE32(&s[p + 22]));
    p += 26;
    if (m.word == SDiscStreamClass::kDataWord) {
      if (p + 4 > s.size() || p + 4 + GetLE32(&s[p]) > s.size()) return false;
      p += 4 + GetLE32(&s[p]);
    }
    out.push_back(m);
  }
  return true;
}

// Every reading of the run as the saved file gives it back.
std::vector<double> SavedRun(DriverRunBench& bench, const std::string& name) {
  const std::string path = (TestScratchDir() / (name + ".exp")).string();
  const SSaveFormat format = bench.demon.GetSaveFormat();
  {
    SExperimentLock lock(bench.experiment);
    if (!bench.experiment.SaveToFiles(path, format, true, "test", false)) return {};
  }
  const auto loaded = SExperiment::LoadExperiment(path, "d01", {}, true);
  std::vector<double> all;
  if (loaded->GetStreams().empty()) return all;
  const SDataStream& set = *loaded->GetStream(0);
  const int32_t xPoints = static_cast<int32_t>(set.sizes[1]);
  for (int32_t x = 0; x < xPoints; ++x) {
    std::vector<double> trace;
    const int32_t at[4] = {0, x, 0, 0};
    set.ExtractTrace(16, 0, at, trace, false);
    all.insert(all.end(), trace.begin(), trace.end());
  }
  return all;
}

constexpr const char* kConnectionLost = "Connection is not established.";
constexpr const char* kDropsBegin =
    "The data server does not take the data in time; data are dropped.";
constexpr const char* kDroppedTotal = "messages for the data server were dropped.";

std::size_t LogLinesWith(const CaptureLog& log, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& line : log.Texts()) n += line.find(text) != std::string::npos;
  return n;
}

// Calls step every few milliseconds until `count` lines hold text, or the
// time is over.
template <class Step>
bool WaitForLines(const CaptureLog& log, const std::string& text, std::size_t count, Step step,
                  std::chrono::milliseconds timeout = 60s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (LogLinesWith(log, text) < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    step();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A run long enough for the stream to try the server again after it went:
// each point sets the programmer's delay, which waits that long.
constexpr int32_t kPoints = 60;
constexpr const char* kPointDelay = "50 ms step 0 ms";

class DataServerRun : public ::testing::Test {
protected:
  DataServerRun() {
    bench.log.SetAlertOnError(1);  // a failure of the stream must not stop the run
    bench.Load("DUMMY", "", {});
    SDataServerSettings settings;
    settings.Host = "127.0.0.1";
    settings.Port = server.Port();
    settings.Header = "HEADER";
    settings.StationId = 1;
    settings.Protocol = 1;
    bench.demon.SetDataServerSettings(settings);
  }

  bool RunStreamed() {
    bench.experiment.streamAxis = static_cast<int32_t>(kAxisX);
    bench.experiment.streamType = SVirtualDemon::kStreamDataServer;
    return bench.RunSweep("Delay@Dummy", kPointDelay, kPoints);
  }

  // A run whose server goes once the open message, the experiment's header
  // and a few points went through, and stays away to the run's end. Its
  // link ends with the run's close, by logging what it dropped.
  void RunWhileTheServerGoes() {
    server.GoAwayAfter(5);
    ASSERT_TRUE(RunStreamed());
    ASSERT_TRUE(server.WaitForClosedConnection(0));
    ASSERT_TRUE(WaitForLines(bench.log, kDroppedTotal, 1, [] {})) << bench.LogText();
  }

  std::size_t LinesWith(const std::string& text) const { return LogLinesWith(bench.log, text); }

  ComingAndGoingServer server;
  DriverRunBench bench;
};

TEST_F(DataServerRun, AServerThatGoesAwayLosesTheRunNothingAndServesTheNextRun) {
  RunWhileTheServerGoes();
  EXPECT_TRUE(bench.Logged("Experiment is finished.")) << bench.LogText();
  EXPECT_FALSE(bench.Logged("Experiment terminated!")) << bench.LogText();
  EXPECT_FALSE(bench.Logged("points lack")) << bench.LogText();
  const std::vector<double> lossy = SavedRun(bench, "lossy");
  ASSERT_EQ(lossy.size(), static_cast<std::size_t>(kPoints) * 8);
  for (double v : lossy) ASSERT_TRUE(std::isfinite(v));
  std::vector<ServerMessage> first;
  SplitMessages(server.Connections().at(0), first);
  ASSERT_GE(first.size(), 5u);
  EXPECT_EQ(first.front().word, SDiscStreamClass::kOpenWord);
  EXPECT_TRUE(bench.Logged("Connection is not established.")) << "the loss is not reported";

  // The next run, the server back: everything from open to close.
  server.ComeBack();
  bench.log.Clear();
  const std::size_t before = server.Connections().size();
  ASSERT_TRUE(bench.RunAgain());
  EXPECT_FALSE(bench.Logged("data server")) << bench.LogText();
  EXPECT_FALSE(bench.Logged("Connection is not established")) << bench.LogText();
  const std::optional<std::string> streamed = server.WaitForClosedRun(before);
  ASSERT_TRUE(streamed) << "the next run streamed nothing";
  std::vector<ServerMessage> next;
  EXPECT_TRUE(SplitMessages(*streamed, next));
  ASSERT_GE(next.size(), static_cast<std::size_t>(kPoints) + 2);
  EXPECT_EQ(next.front().word, SDiscStreamClass::kOpenWord);
  EXPECT_EQ(next.back().code, SDiscStreamClass::kCodeClose);
  EXPECT_EQ(next.back().word, SDiscStreamClass::kCloseWord);
  // The run that lost its stream saved what the one that kept it saved.
  EXPECT_EQ(SavedRun(bench, "kept"), lossy);
}

// The server stays away for most of the run while the link tries it again
// every second: one line when it goes, one total when the run closes.
TEST_F(DataServerRun, TheLossIsReportedOnceHoweverLongTheRunGoesOn) {
  RunWhileTheServerGoes();
  EXPECT_GT(server.Refused(), 0u) << "the link never tried the server again";
  EXPECT_EQ(LinesWith(kConnectionLost), 1u) << bench.LogText();
  EXPECT_EQ(LinesWith(kDropsBegin), 1u) << bench.LogText();
  EXPECT_EQ(LinesWith(kDroppedTotal), 1u) << bench.LogText();
}

// A link whose server goes and comes back, twice, then goes for good before
// the close: each loss is logged once when it begins and once, with what it
// dropped, when the server is back or the link closes; the totals add up to
// every message dropped.
TEST(DataServerLinkEpisodes, EachLossIsLoggedOnceAndEndsWithItsTotal) {
  CaptureLog log;
  ComingAndGoingServer server;
  SDataServerLink::SLimits limits;
  // Long enough that a connection the server resets at once never carries
  // data for a whole interval, however slow the machine.
  limits.retryInterval = 250ms;
  SDataServerSettings settings;
  settings.Host = "127.0.0.1";
  settings.Port = server.Port();
  settings.Header = "HEADER";
  SDiscStreamClass stream(limits);
  stream.OpenServerStream(settings);
  ASSERT_TRUE(stream.IsServerOpen());
  const auto feed = [&stream] {
    stream.WriteData("Re", ToFloatBuffer(std::vector<float>(16, 1.0f)), 0, 1e-9, false);
  };
  // Fed until the link tried the server that is away again, more than once.
  const auto goAway = [&] {
    const std::size_t refused = server.Refused();
    server.GoAwayAfter(1);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (server.Refused() < refused + 2 && std::chrono::steady_clock::now() < until) {
      feed();
      std::this_thread::sleep_for(5ms);
    }
    return server.Refused() >= refused + 2;
  };
  for (std::size_t episode = 1; episode <= 2; ++episode) {
    SCOPED_TRACE(episode);
    ASSERT_TRUE(goAway());
    server.ComeBack();
    ASSERT_TRUE(WaitForLines(log, kDroppedTotal, episode, feed)) << "no total once back";
    EXPECT_EQ(LogLinesWith(log, kConnectionLost), episode);
    EXPECT_EQ(LogLinesWith(log, kDropsBegin), episode);
  }
  ASSERT_TRUE(goAway());
  stream.Close();
  ASSERT_TRUE(WaitForLines(log, kDroppedTotal, 3, [] {})) << "no total at the close";
  EXPECT_EQ(LogLinesWith(log, kConnectionLost), 3u);
  EXPECT_EQ(LogLinesWith(log, kDropsBegin), 3u);
  uint64_t totals = 0;
  for (const std::string& line : log.Texts())
    if (line.find(kDroppedTotal) != std::string::npos) totals += std::stoull(line);
  EXPECT_EQ(totals, stream.GetDroppedMessages());
}

}  // namespace data_server_run_test
