// The link on loopback beside a plain Asio echo and a plain socket writer of
// the same bytes: request -> reply round trip, 64 KB data blocks to one
// client, and the block queue.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/time.h>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "core/byte_order.h"
#include "core/tcpip_serial_block.h"
#include "cpu_load.h"
#include "loopback_blocks.h"
#include "net/block_queue.h"
#include "net/server.h"

namespace {

using asio::ip::tcp;
constexpr std::size_t kDataBytes = 64 * 1024;

// The request: the server's general information, answered to every client
// at once with a short text. (A refused request would do the same work, but
// the log lines a client's refusals make are rationed: the replies would
// stop after the first hundred.)
std::vector<uint8_t> InfoRequest() {
  return Bytes(*STCPIPSerialBlock::WithInt(tcpGeneralInfo, 0, 0));
}

// A reply that does not come within this is lost: the benchmark ends in an
// error instead of waiting for ever.
constexpr int kReplyTimeoutSeconds = 10;

void SetReplyTimeout(int fd) {
  const timeval limit{kReplyTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// One request and its reply; microseconds.
double TimedRequest(benchmark::State& state, int fd, const std::vector<uint8_t>& request,
                    std::vector<char>& payload) {
  const auto t0 = std::chrono::steady_clock::now();
  WriteAll(fd, request.data(), request.size());
  if (ReadBlock(fd, payload) != tcpGeneralInfo) state.SkipWithError("no reply");
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

void ReportPercentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

struct OnlineServer {
  OnlineServer() : server("", 1, std::make_unique<SManualTimer>()) {
    server.Connect();
    fd = Dial(server.ListeningPort());
    SetReplyTimeout(fd);
    auto config = STCPIPSerialBlock::WithInt(tcpPeerThreadConfig, 0, -1);
    const auto bytes = Bytes(*config);
    WriteAll(fd, bytes.data(), bytes.size());
    for (int32_t mask = 0; mask != -1;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      server.ForEachPeer([&](SPeerThread& p) { mask = p.Config()->GetMask(); });
    }
    // What the server said about the connection is read first, so that a
    // reply read later is the reply to its request.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char drain[4096];
    while (::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {}
  }
  ~OnlineServer() { ::close(fd); }
  SServer server;
  int fd = -1;
};

// A whole dispatch, the reply built and the write path.
void BM_RoundTrip_Server(benchmark::State& state) {
  OnlineServer s;
  const auto request = InfoRequest();
  std::vector<char> payload;
  std::vector<double> us;
  for (auto _ : state) us.push_back(TimedRequest(state, s.fd, request, payload));
  ReportPercentiles(state, us);
}
BENCHMARK(BM_RoundTrip_Server)->Iterations(20000)->UseRealTime();

// A plain Asio server answering every request with the bytes of the
// server's reply, on a thread of its own.
class AsioEcho {
public:
  AsioEcho() {
    replyBytes_ = Bytes(*STCPIPSerialBlock::WithIntAndText(tcpGeneralInfo, 0, 0, 1, "irServer"));
    thread_ = std::jthread([this] { Serve(); });
    fd = Dial(acceptor_.local_endpoint().port());
    SetReplyTimeout(fd);
  }
  ~AsioEcho() { ::close(fd); }
  int fd = -1;

private:
  // One receive takes a request and whatever is there after it, as the
  // server's reader does; whole requests held are answered in order.
  void Serve() {
    tcp::socket sock(io_);
    acceptor_.accept(sock);
    sock.set_option(tcp::no_delay(true));
    std::vector<uint8_t> in(16 * 1024);
    std::size_t held = 0;
    asio::error_code ec;
    while (true) {
      std::size_t at = 0;
      while (held - at >= SDataBlock::kHeaderSize) {
        const std::size_t whole = SDataBlock::kHeaderSize + GetLE32(in.data() + at + 10);
        if (held - at < whole) {
          if (whole > in.size()) in.resize(whole);
          break;
        }
        asio::write(sock, asio::buffer(replyBytes_), ec);
        if (ec) return;
        at += whole;
      }
      std::memmove(in.data(), in.data() + at, held - at);
      held -= at;
      held += sock.read_some(asio::buffer(in.data() + held, in.size() - held), ec);
      if (ec) return;
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<uint8_t> replyBytes_;
  std::jthread thread_;
};

// Connections beside the measured one that only connect and stay idle:
// they take no block, and a reply to the one that asks must not cost more
// for them.
class IdleClients {
public:
  IdleClients(SServer& server, int count) {
    const std::size_t before = server.PeerCount();
    for (int i = 0; i < count; ++i) fds_.push_back(Dial(server.ListeningPort()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.PeerCount() < before + fds_.size() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~IdleClients() {
    for (const int fd : fds_) ::close(fd);
  }
  IdleClients(const IdleClients&) = delete;
  IdleClients& operator=(const IdleClients&) = delete;

private:
  std::vector<int> fds_;
};

// Both in one loop in turns of `run` requests each, so that the machine's
// load weighs on both alike: the percentiles of each and their ratios. The
// argument adds the load it names (BenchCpuLoad); idleClients connect
// beside the one that asks.
void RoundTripInTurns(benchmark::State& state, int run, int idleClients = 0) {
  const BenchCpuLoad load(state.range(0));
  OnlineServer s;
  const IdleClients idle(s.server, idleClients);
  AsioEcho echo;
  const auto request = InfoRequest();
  std::vector<char> payload;
  std::vector<double> server, asio;
  for (auto _ : state) {
    for (int i = 0; i < run; ++i) server.push_back(TimedRequest(state, s.fd, request, payload));
    for (int i = 0; i < run; ++i) asio.push_back(TimedRequest(state, echo.fd, request, payload));
  }
  std::sort(server.begin(), server.end());
  std::sort(asio.begin(), asio.end());
  const auto at = [](const std::vector<double>& v, std::size_t permille) {
    return v[v.size() * permille / 1000];
  };
  state.counters["p50_us"] = at(server, 500);
  state.counters["p99_us"] = at(server, 990);
  state.counters["asio_p50_us"] = at(asio, 500);
  state.counters["asio_p99_us"] = at(asio, 990);
  state.counters["p50_ratio"] = at(server, 500) / at(asio, 500);
  state.counters["p99_ratio"] = at(server, 990) / at(asio, 990);
}

// Request by request in turn. What the server's threads still do after a
// reply (starting the client's next read, going back to sleep) falls into
// the reference's request, and the echo thread is always cold: the
// reference is slower here than on its own.
void BM_RoundTrip_ServerBesideAsio(benchmark::State& state) { RoundTripInTurns(state, 1); }
BENCHMARK(BM_RoundTrip_ServerBesideAsio)
    ->ArgName("load")
    ->DenseRange(0, 1)
    ->Iterations(20000)
    ->UseRealTime();

// The same with as many clients connected in all (the one that asks and
// idle ones; 64 is the default most).
void BM_RoundTrip_ServerBesideAsioWithClients(benchmark::State& state) {
  RoundTripInTurns(state, 1, static_cast<int>(state.range(1)) - 1);
}
BENCHMARK(BM_RoundTrip_ServerBesideAsioWithClients)
    ->ArgNames({"load", "clients"})
    ->Args({0, 32})
    ->Args({0, 64})
    ->Args({1, 64})
    ->Iterations(20000)
    ->UseRealTime();

// In turns of 50 requests, so that each side meets the other's leftovers
// once a turn only: the reference runs at its own speed.
void BM_RoundTrip_ServerBesideAsioInRuns(benchmark::State& state) { RoundTripInTurns(state, 50); }
BENCHMARK(BM_RoundTrip_ServerBesideAsioInRuns)
    ->ArgName("load")
    ->DenseRange(0, 1)
    ->Iterations(400)
    ->UseRealTime();

// The same request answered by the same number of bytes from a plain Asio server.
void BM_RoundTrip_AsioEcho(benchmark::State& state) {
  AsioEcho echo;
  const auto request = InfoRequest();
  std::vector<char> payload;
  std::vector<double> us;
  for (auto _ : state) us.push_back(TimedRequest(state, echo.fd, request, payload));
  ReportPercentiles(state, us);
}
BENCHMARK(BM_RoundTrip_AsioEcho)->Iterations(20000)->UseRealTime();

constexpr int kWindow = 64;  // blocks in flight, as a timer that keeps pace would send

std::shared_ptr<const SDataBlock> DataBlock() {
  auto block = std::make_shared<STCPIPSerialBlock>(tcpDataUpdate);
  block->BuildDataBlockFromStream(std::string(kDataBytes, 'd'));
  return block;
}

// A reader that counts the data blocks arriving on a descriptor.
class CountingReader {
public:
  explicit CountingReader(int fd)
      : thread_([this, fd] {
          std::vector<char> payload;
          int code;
          while ((code = ReadBlock(fd, payload)) >= 0)
            if (code == tcpDataUpdate) received_.fetch_add(1, std::memory_order_release);
        }) {}
  int64_t Received() const { return received_.load(std::memory_order_acquire); }

private:
  std::atomic<int64_t> received_{0};
  std::jthread thread_;
};

// A plain socket pair on loopback: blocks written to sock arrive at fd.
struct RawLink {
  RawLink() {
    fd = Dial(acceptor.local_endpoint().port());
    acceptor.accept(sock);
    sock.set_option(tcp::no_delay(true));
  }
  ~RawLink() { ::close(fd); }
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket sock{io};
  int fd = -1;
};

// 64 KB data blocks broadcast by the server to one client, the payload built
// once (as one data update goes to every client that subscribed to it).
void BM_DataBlocks_Server(benchmark::State& state) {
  OnlineServer s;
  CountingReader reader(s.fd);
  const auto block = DataBlock();
  int64_t sent = 0;
  for (auto _ : state) {
    while (sent - reader.Received() >= kWindow) std::this_thread::yield();
    s.server.SendShared(block, smAll);
    ++sent;
  }
  while (reader.Received() < sent) std::this_thread::yield();
  s.server.Disconnect();
  state.SetBytesProcessed(sent * static_cast<int64_t>(kDataBytes + SDataBlock::kHeaderSize));
}
BENCHMARK(BM_DataBlocks_Server)->Iterations(20000)->UseRealTime();

// The same with a new block for every send, its payload copied in.
void BM_DataBlocks_ServerNewBlocks(benchmark::State& state) {
  OnlineServer s;
  CountingReader reader(s.fd);
  const std::string bytes(kDataBytes, 'd');
  int64_t sent = 0;
  for (auto _ : state) {
    while (sent - reader.Received() >= kWindow) std::this_thread::yield();
    auto b = std::make_unique<STCPIPSerialBlock>(tcpDataUpdate);
    b->BuildDataBlockFromStream(bytes);
    s.server.Send(std::move(b));
    ++sent;
  }
  while (reader.Received() < sent) std::this_thread::yield();
  s.server.Disconnect();
  state.SetBytesProcessed(sent * static_cast<int64_t>(kDataBytes + SDataBlock::kHeaderSize));
}
BENCHMARK(BM_DataBlocks_ServerNewBlocks)->Iterations(20000)->UseRealTime();

// The same blocks written by a plain socket (header and payload gathered).
void BM_DataBlocks_RawSocket(benchmark::State& state) {
  RawLink raw;
  CountingReader reader(raw.fd);
  auto block = std::make_unique<STCPIPSerialBlock>(tcpDataUpdate);
  block->BuildDataBlockFromStream(std::string(kDataBytes, 'd'));
  const std::array<asio::const_buffer, 2> buffers{
      asio::buffer(block->Header()), asio::buffer(block->Payload(), block->PayloadLength())};
  int64_t sent = 0;
  for (auto _ : state) {
    while (sent - reader.Received() >= kWindow) std::this_thread::yield();
    asio::write(raw.sock, buffers);
    ++sent;
  }
  while (reader.Received() < sent) std::this_thread::yield();
  raw.sock.shutdown(tcp::socket::shutdown_both);
  state.SetBytesProcessed(sent * static_cast<int64_t>(kDataBytes + SDataBlock::kHeaderSize));
}
BENCHMARK(BM_DataBlocks_RawSocket)->Iterations(20000)->UseRealTime();

// The server and a raw socket in turns of kTurn blocks each, every turn with
// the same window and timed to its final drain, so that both see the same
// load of the machine: the throughput of each and their ratio. Argument 0:
// one block built once and sent again (an update shared by its clients);
// 1: a new block built for every send by the same call on both sides.
void BM_DataBlocks_ServerBesideRaw(benchmark::State& state) {
  constexpr int kTurn = 500;
  const bool fresh = state.range(0) != 0;
  OnlineServer s;
  CountingReader serverReader(s.fd);
  RawLink plain;
  CountingReader rawReader(plain.fd);
  const auto shared = DataBlock();
  const std::string bytes(kDataBytes, 'd');
  const auto newBlock = [&bytes] {
    auto b = std::make_unique<STCPIPSerialBlock>(tcpDataUpdate);
    b->BuildDataBlockFromStream(bytes);
    return b;
  };
  using Clock = std::chrono::steady_clock;
  Clock::duration serverTime{}, rawTime{};
  int64_t serverSent = 0, rawSent = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kTurn; ++i) {
      while (serverSent - serverReader.Received() >= kWindow) std::this_thread::yield();
      if (fresh)
        s.server.Send(newBlock());
      else
        s.server.SendShared(shared, smAll);
      ++serverSent;
    }
    while (serverReader.Received() < serverSent) std::this_thread::yield();
    serverTime += Clock::now() - t0;
    t0 = Clock::now();
    for (int i = 0; i < kTurn; ++i) {
      while (rawSent - rawReader.Received() >= kWindow) std::this_thread::yield();
      const auto own = fresh ? newBlock() : nullptr;
      const SDataBlock& block = fresh ? *own : *shared;
      const std::array<asio::const_buffer, 2> buffers{
          asio::buffer(block.Header()), asio::buffer(block.Payload(), block.PayloadLength())};
      asio::write(plain.sock, buffers);
      ++rawSent;
    }
    while (rawReader.Received() < rawSent) std::this_thread::yield();
    rawTime += Clock::now() - t0;
  }
  s.server.Disconnect();
  plain.sock.shutdown(tcp::socket::shutdown_both);
  constexpr double kBlock = kDataBytes + SDataBlock::kHeaderSize;
  const double server =
      double(serverSent) * kBlock / std::chrono::duration<double>(serverTime).count();
  const double raw = double(rawSent) * kBlock / std::chrono::duration<double>(rawTime).count();
  state.counters["server_GBps"] = server * 1e-9;
  state.counters["raw_GBps"] = raw * 1e-9;
  state.counters["ratio"] = server / raw;
  ::shutdown(plain.fd, SHUT_RDWR);
}
BENCHMARK(BM_DataBlocks_ServerBesideRaw)
    ->ArgName("new_blocks")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->UseRealTime();

void BM_QueuePushPop(benchmark::State& state) {
  SBlockQueue queue;
  auto block = std::make_unique<SDataBlock>(tcpDataUpdate);
  for (auto _ : state) {
    queue.Push(std::move(block));
    block = queue.Pop();
    benchmark::DoNotOptimize(block.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePushPop);

}  // namespace

BENCHMARK_MAIN();
