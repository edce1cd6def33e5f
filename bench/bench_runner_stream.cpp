// Streaming TDMS data segments to a data server on the loopback interface:
// the throughput until the receiver has every byte, and the cost of one
// WriteData call for the acquisition code with a receiver that reads and with
// one that has stopped reading.
#include "runner/disc_stream.h"

#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace {

// Takes one connection on 127.0.0.1; reads and counts until the peer closes,
// or (stalled) never reads.
class Receiver {
public:
  explicit Receiver(bool reads) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, reads] {
      asio::error_code ec;
      acceptor_.accept(socket_, ec);
      if (ec || !reads) return;
      std::vector<char> chunk(1 << 20);
      for (;;) {
        const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
        received_.fetch_add(n);
        if (ec) break;
      }
    });
  }
  ~Receiver() { WaitClosed(); }
  // Waits until the stream has ended (a stalled receiver ends at once).
  void WaitClosed() {
    if (thread_.joinable()) thread_.join();
  }
  int32_t Port() const { return acceptor_.local_endpoint().port(); }
  uint64_t Received() const { return received_.load(); }

private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket socket_{io_};
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

SDataServerSettings Settings(int32_t port) {
  SDataServerSettings s;
  s.Host = "127.0.0.1";
  s.Port = port;
  s.Header = "HEADER";
  s.StationId = 1;
  s.Protocol = 1;
  return s;
}

std::unique_ptr<SBuffer> Segment(const std::vector<float>& values) { return ToFloatBuffer(values); }

// Each iteration: 8 MiB of data segments of the given float count, closed,
// and counted when the receiver has all of it.
void BM_StreamSegmentsToReceiver(benchmark::State& state) {
  const auto points = static_cast<uint32_t>(state.range(0));
  const std::vector<float> values(points, 1.5f);
  const int64_t segments = (8 << 20) / (points * 4);
  for (auto _ : state) {
    Receiver receiver(true);
    SDiscStreamClass stream;
    stream.OpenServerStream(Settings(receiver.Port()));
    for (int64_t i = 0; i < segments; ++i) stream.WriteData("Re", Segment(values), 0, 1e-9, false);
    stream.Close();
    receiver.WaitClosed();
    if (stream.GetDroppedMessages() != 0) state.SkipWithError("segments were dropped");
  }
  state.SetBytesProcessed(state.iterations() * segments * points * 4);
}
BENCHMARK(BM_StreamSegmentsToReceiver)
    ->Arg(1024)
    ->Arg(8192)
    ->Arg(65536)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One WriteData call of a 1024-point segment: 0 no data server, 1 one that
// reads, 2 one that has stopped reading (its queue is full: the data are
// dropped).
void BM_WriteDataCost(benchmark::State& state) {
  const std::vector<float> values(1024, 1.5f);
  const int mode = static_cast<int>(state.range(0));
  std::optional<Receiver> receiver;
  if (mode != 0) receiver.emplace(mode == 1);
  SDataServerLink::SLimits limits;
  limits.queueBytes = 4u << 20;
  limits.stallTimeout = std::chrono::milliseconds(100);
  SDiscStreamClass stream(limits);
  if (receiver) stream.OpenServerStream(Settings(receiver->Port()));
  for (auto _ : state) {
    auto buffer = Segment(values);
    stream.WriteData("Re", std::move(buffer), 0, 1e-9, false);
  }
  stream.Close();
  state.counters["dropped"] = static_cast<double>(stream.GetDroppedMessages());
}
BENCHMARK(BM_WriteDataCost)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
