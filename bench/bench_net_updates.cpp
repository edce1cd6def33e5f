// One tick's data-update service for many clients, and the packed trace
// record each way.
#include <benchmark/benchmark.h>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/byte_order.h"
#include "core/data_index.h"
#include "core/data_stream.h"
#include "core/owned_list.h"
#include "core/plot_records.h"
#include "core/tcpip_serial_block.h"
#include "loopback_blocks.h"
#include "net/server.h"
#include "runner/acquisition_manager.h"
#include "runner/demon.h"

namespace {

constexpr uint32_t kPoints = 100000;
constexpr int kSubscriptions = 8;

// A connected client that (subscribe) asks for everything, and counts the
// data updates it reads; the payload sizes of the first few are kept.
class Reader {
public:
  explicit Reader(uint16_t port, bool subscribe = true) : fd_(Dial(port)) {
    if (subscribe) {
      const auto config = Bytes(*STCPIPSerialBlock::WithInt(tcpPeerThreadConfig, 0, -1));
      WriteAll(fd_, config.data(), config.size());
    }
    thread_ = std::jthread([this] {
      std::vector<char> payload;
      int code;
      while ((code = ReadBlock(fd_, payload)) >= 0) {
        if (code != tcpDataUpdate) continue;
        if (updates_.load(std::memory_order_relaxed) < kSubscriptions) {
          const std::lock_guard lock(sizesMutex_);
          sizes_.push_back(payload.size());
        }
        updates_.fetch_add(1, std::memory_order_release);
      }
    });
  }
  ~Reader() { ::shutdown(fd_, SHUT_RDWR); }
  int64_t Updates() const { return updates_.load(std::memory_order_acquire); }
  std::vector<std::size_t> FirstSizes() const {
    const std::lock_guard lock(sizesMutex_);
    return sizes_;
  }

private:
  int fd_;
  std::atomic<int64_t> updates_{0};
  mutable std::mutex sizesMutex_;  // sizes_
  std::vector<std::size_t> sizes_;
  std::jthread thread_;
};

// An on-line server whose clients (all reading) each subscribe to the same
// 8 scope traces of 100,000 points, thinned and packed as bytes.
class TickRig {
public:
  explicit TickRig(int clients) : server_("", 1, std::make_unique<SManualTimer>()), y_(kPoints) {
    SAcquisitionManager& engine = server_.Runner().GetAcquisitionManager();
    engine.SetDataStreams(&none_);
    for (uint32_t i = 0; i < kPoints; ++i) y_[i] = double(i % 1000) * 1e-3;
    for (int c = 0; c < kSubscriptions; ++c) {
      engine.AddChannel(SDataChannel("c", c));
      engine.EnableChannel(static_cast<uint32_t>(c));
    }
    server_.Connect();
    for (int k = 0; k < clients; ++k)
      readers_.push_back(std::make_unique<Reader>(server_.ListeningPort()));
    int subscribed = 0;
    while (subscribed < clients) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      subscribed = 0;
      server_.ForEachPeer([&](SPeerThread& p) { subscribed += p.Config()->GetMask() == -1; });
    }
    server_.ForEachPeer([&](SPeerThread& p) {
      auto lock = p.Config()->Lock();
      for (int c = 0; c < kSubscriptions; ++c) {
        SDataTransfer& t = p.Config()->Transfers.emplace_back();
        t.kind = SThreadConfig::kKindChannel;
        t.dataIndex = c;
        t.key = c;
      }
    });
  }
  ~TickRig() { server_.Disconnect(); }

  // A new trace on every channel, as an acquisition between two ticks.
  void Acquire() {
    SAcquisitionManager& engine = server_.Runner().GetAcquisitionManager();
    for (int c = 0; c < kSubscriptions; ++c) {
      SDataIndex index;
      index.dataChannel = c;
      index.traceCount = kPoints;
      index.xStep = 1e-9;
      std::vector<double> copy = y_;
      engine.AcceptDoubleData(index, copy.data(), kPoints);
    }
  }
  void Tick() {
    server_.OnTimer();
    ++ticks_;
  }
  void WaitRead() const {
    for (const auto& r : readers_)
      while (r->Updates() < ticks_ * kSubscriptions) std::this_thread::yield();
  }
  // The payload sizes of the first tick's updates to the first client.
  std::vector<std::size_t> FirstSizes() const { return readers_.front()->FirstSizes(); }

private:
  SServer server_;
  SOwnedList<SDataStream> none_;
  std::vector<double> y_;
  std::vector<std::unique_ptr<Reader>> readers_;
  int64_t ticks_ = 0;
};

// One tick's own time; the clients' reading is waited for outside it.
void BM_DataUpdatesOfOneTick(benchmark::State& state) {
  const auto clients = static_cast<int>(state.range(0));
  TickRig rig(clients);
  for (auto _ : state) {
    state.PauseTiming();
    rig.Acquire();
    state.ResumeTiming();
    rig.Tick();
    state.PauseTiming();
    rig.WaitRead();
    state.ResumeTiming();
  }
  state.counters["clients"] = clients;
  state.counters["records"] = clients * kSubscriptions;
}
BENCHMARK(BM_DataUpdatesOfOneTick)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

// One plain Asio thread sending the same bytes: as many loopback
// connections as clients, each read by the same counting reader; a tick
// writes one tick's update blocks (the sizes the server's first client got)
// to every connection in turn, blocking.
class AsioFanOut {
public:
  AsioFanOut(int clients, const std::vector<std::size_t>& sizes) {
    for (const std::size_t size : sizes) {
      auto block = std::make_unique<STCPIPSerialBlock>(tcpDataUpdate);
      block->BuildDataBlockFromStream(std::string(size, 'd'));
      blocks_.push_back(Bytes(*block));
    }
    for (int k = 0; k < clients; ++k) {
      readers_.push_back(std::make_unique<Reader>(acceptor_.local_endpoint().port(), false));
      auto& socket = sockets_.emplace_back(io_);
      acceptor_.accept(socket);
      socket.set_option(asio::ip::tcp::no_delay(true));
    }
  }
  void Tick() {
    for (auto& socket : sockets_)
      for (const auto& block : blocks_) asio::write(socket, asio::buffer(block));
    ++ticks_;
  }
  void WaitRead() const {
    const auto count = static_cast<int64_t>(blocks_.size());
    for (const auto& r : readers_)
      while (r->Updates() < ticks_ * count) std::this_thread::yield();
  }

private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{
      io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<std::vector<uint8_t>> blocks_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::vector<asio::ip::tcp::socket> sockets_;
  int64_t ticks_ = 0;
};

// Updates delivered to 32 clients (from the tick until every client has
// read them) beside one Asio thread writing the same bytes to 32
// connections, in turns (which goes first alternates): each one's time and
// their ratio.
void BM_DataUpdates32BesideAsio(benchmark::State& state) {
  constexpr int kClients = 32;
  TickRig rig(kClients);
  rig.Acquire();
  rig.Tick();
  rig.WaitRead();
  const auto sizes = rig.FirstSizes();
  if (sizes.size() != static_cast<std::size_t>(kSubscriptions)) {
    state.SkipWithError("the first tick's updates were not all seen");
    return;
  }
  AsioFanOut asio(kClients, sizes);
  using Clock = std::chrono::steady_clock;
  Clock::duration serverTime{}, asioTime{};
  const auto serverTurn = [&] {
    rig.Acquire();
    const auto t0 = Clock::now();
    rig.Tick();
    rig.WaitRead();
    serverTime += Clock::now() - t0;
  };
  const auto asioTurn = [&] {
    const auto t0 = Clock::now();
    asio.Tick();
    asio.WaitRead();
    asioTime += Clock::now() - t0;
  };
  bool serverFirst = true;
  for (auto _ : state) {
    if (serverFirst) {
      serverTurn();
      asioTurn();
    } else {
      asioTurn();
      serverTurn();
    }
    serverFirst = !serverFirst;
  }
  std::size_t bytes = 0;
  for (const std::size_t size : sizes) bytes += size;
  const double ticks = static_cast<double>(state.iterations());
  state.counters["tick_bytes_per_client"] = static_cast<double>(bytes);
  state.counters["server_ms"] =
      std::chrono::duration<double, std::milli>(serverTime).count() / ticks;
  state.counters["asio_ms"] = std::chrono::duration<double, std::milli>(asioTime).count() / ticks;
  state.counters["ratio"] =
      std::chrono::duration<double>(serverTime) / std::chrono::duration<double>(asioTime);
}
BENCHMARK(BM_DataUpdates32BesideAsio)->Iterations(200)->Unit(benchmark::kMillisecond);

// The tick of a server with 32 clients, beside one Asio thread writing the
// same bytes to 32 connections (blocking, until the kernel took them) and
// beside the tick of a server with one client, in turns (the order turns
// each iteration); the clients' reading is waited for outside the timing.
// Each one's time, ours over Asio's (ratio) and ours over one client's.
void BM_DataUpdates32TickBesideAsio(benchmark::State& state) {
  constexpr int kClients = 32;
  TickRig one(1), many(kClients);
  many.Acquire();
  many.Tick();
  many.WaitRead();
  const auto sizes = many.FirstSizes();
  if (sizes.size() != static_cast<std::size_t>(kSubscriptions)) {
    state.SkipWithError("the first tick's updates were not all seen");
    return;
  }
  AsioFanOut asio(kClients, sizes);
  using Clock = std::chrono::steady_clock;
  Clock::duration oneTime{}, manyTime{}, asioTime{};
  const auto timed = [](auto& rig, Clock::duration& into) {
    const auto t0 = Clock::now();
    rig.Tick();
    into += Clock::now() - t0;
    rig.WaitRead();
  };
  int turn = 0;
  for (auto _ : state) {
    one.Acquire();
    many.Acquire();
    switch (turn++ % 3) {
      case 0:
        timed(one, oneTime);
        timed(many, manyTime);
        timed(asio, asioTime);
        break;
      case 1:
        timed(many, manyTime);
        timed(asio, asioTime);
        timed(one, oneTime);
        break;
      default:
        timed(asio, asioTime);
        timed(one, oneTime);
        timed(many, manyTime);
        break;
    }
  }
  const double ticks = static_cast<double>(state.iterations());
  const auto ms = [ticks](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / ticks;
  };
  state.counters["one_ms"] = ms(oneTime);
  state.counters["many_ms"] = ms(manyTime);
  state.counters["asio_ms"] = ms(asioTime);
  state.counters["ratio"] = ms(manyTime) / ms(asioTime);
  state.counters["over_one"] = ms(manyTime) / ms(oneTime);
}
BENCHMARK(BM_DataUpdates32TickBesideAsio)->Iterations(400)->Unit(benchmark::kMillisecond);

std::vector<double> Values(uint32_t n) {
  std::vector<double> y(n);
  for (uint32_t i = 0; i < n; ++i) y[i] = double(i % 977) * 0.5;
  return y;
}

void BM_PackMillionPoints(benchmark::State& state) {
  const auto y = Values(1000000);
  const double x[2] = {0, 1};
  const char header[kPackedHeaderSize] = {};
  std::ostringstream out;
  for (auto _ : state) {
    out.str(std::string());
    WritePackedTrace(out, kPackY8 | kPackXLinear, x, y.data(), 1000000, header, nullptr, nullptr);
    benchmark::DoNotOptimize(out.tellp());
  }
}
BENCHMARK(BM_PackMillionPoints)->Unit(benchmark::kMillisecond);

void BM_UnpackMillionPoints(benchmark::State& state) {
  const auto y = Values(1000000);
  const double x[2] = {0, 1};
  const char header[kPackedHeaderSize] = {};
  std::ostringstream out;
  WritePackedTrace(out, kPackY8 | kPackXLinear, x, y.data(), 1000000, header, nullptr, nullptr);
  const std::string bytes = out.str();
  SPlotTraceWithAllocate trace;
  SCompressionParameters info;
  for (auto _ : state) {
    std::istringstream in(bytes);
    in.seekg(kPackedHeaderSize);
    benchmark::DoNotOptimize(ReadPackedTrace(in, trace, info, false));
  }
}
BENCHMARK(BM_UnpackMillionPoints)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
