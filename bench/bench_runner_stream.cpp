// Streaming TDMS data segments to a data server on the loopback interface:
// the throughput until the receiver has every byte, and the cost of one
// WriteData call for the acquisition code with a receiver that reads and with
// one that has stopped reading.
#include "runner/disc_stream.h"

#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>

#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "busy_burst.h"
#include "in_turns.h"

namespace {

// Takes one connection on 127.0.0.1; reads and counts until the peer closes,
// or (stalled) never reads.
class Receiver {
public:
  // With `held`, reading starts only once Release is called.
  explicit Receiver(bool reads, bool held = false)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), held_(held) {
    thread_ = std::thread([this, reads] {
      asio::error_code ec;
      acceptor_.accept(socket_, ec);
      if (ec || !reads) return;
      while (held_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
  void Release() { held_.store(false); }
  int32_t Port() const { return acceptor_.local_endpoint().port(); }
  uint64_t Received() const { return received_.load(); }

private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket socket_{io_};
  std::atomic<bool> held_;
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

// The bytes one pass streams: enough that a pass takes milliseconds, not
// the time to connect.
constexpr int64_t kPassBytes = 32 << 20;
// The raw writers' write size.
constexpr std::size_t kWriteBytes = 256u << 10;

// Writes all of [data, data + size) to a blocking descriptor.
void WriteAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) throw std::runtime_error("raw write failed");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Writes every byte the vectors name, resuming after partial writes.
void WritevAll(int fd, std::vector<iovec>& v) {
  std::size_t first = 0;
  while (first < v.size()) {
    const auto count = static_cast<int>(std::min<std::size_t>(v.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, v.data() + first, count);
    if (n <= 0) throw std::runtime_error("raw writev failed");
    while (n > 0 && first < v.size()) {
      const auto take = std::min(static_cast<std::size_t>(n), v[first].iov_len);
      v[first].iov_base = static_cast<char*>(v[first].iov_base) + take;
      v[first].iov_len -= take;
      n -= static_cast<ssize_t>(take);
      if (v[first].iov_len == 0) ++first;
    }
  }
  v.clear();
}

// A raw writer of `segments` messages of `perSegment` wire bytes, the
// segment's floats their tail, each body made by the same call as the
// stream's caller makes it: gathered into 256 KB pieces, either copied into
// one buffer per write() or named in place by one writev().
void RawSocketPass(const std::vector<float>& values, int64_t segments, std::size_t perSegment,
                   bool gather) {
  Receiver receiver(true);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(receiver.Port())});
  socket.set_option(asio::ip::tcp::no_delay(true));
  const int fd = socket.native_handle();
  const std::string head(perSegment - values.size() * 4, 'h');
  if (gather) {
    std::vector<std::unique_ptr<SBuffer>> bodies;
    std::vector<iovec> v;
    std::size_t pending = 0;
    for (int64_t i = 0; i < segments; ++i) {
      bodies.push_back(Segment(values));
      v.push_back({const_cast<char*>(head.data()), head.size()});
      v.push_back({bodies.back()->Data(), bodies.back()->Size()});
      pending += perSegment;
      if (pending >= kWriteBytes || i + 1 == segments) {
        WritevAll(fd, v);
        bodies.clear();
        pending = 0;
      }
    }
  } else {
    std::vector<unsigned char> piece;
    piece.reserve(kWriteBytes + perSegment);
    for (int64_t i = 0; i < segments; ++i) {
      const auto body = Segment(values);
      piece.insert(piece.end(), head.begin(), head.end());
      piece.insert(piece.end(), body->Data(), body->Data() + body->Size());
      if (piece.size() >= kWriteBytes || i + 1 == segments) {
        WriteAll(fd, piece.data(), piece.size());
        piece.clear();
      }
    }
  }
  socket.shutdown(asio::ip::tcp::socket::shutdown_both);
  socket.close();
  receiver.WaitClosed();
}

// What the whole process used so far, every thread of a pass (producer,
// sender, receiver) being ours: context switches, involuntary (preemptions)
// and voluntary (a thread waited: for the socket, the receiver or work), and
// processor time, user and system, in seconds.
struct StreamBenchUsage {
  long preempted = 0;
  long waited = 0;
  double cpu = 0;
  static StreamBenchUsage Now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return {usage.ru_nivcsw, usage.ru_nvcsw, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
  }
  // Adds what was used since `since`.
  StreamBenchUsage& operator+=(const StreamBenchUsage& since) {
    const StreamBenchUsage now = Now();
    preempted += now.preempted - since.preempted;
    waited += now.waited - since.waited;
    cpu += now.cpu - since.cpu;
    return *this;
  }
};

// Other programs on the cores the benchmark may use: this program started
// again with kBusyFlag, in sessions of their own, so that the scheduler
// weighs them as other programs, not as more threads of this one. 0: none
// added; 1 (moderate): one process busy half the time in 1 ms bursts; 2
// (heavy): two always-busy processes a core. Started, not forked: a fork
// would share this program's memory copy-on-write while it runs.
constexpr const char* kBusyFlag = "--stream-bench-busy";

class StreamBenchOtherPrograms {
public:
  explicit StreamBenchOtherPrograms(int64_t level) {
    const int count = BenchLoadUnits(level);
    std::string self(PATH_MAX, '\0');
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size());
    if (length <= 0) throw std::runtime_error("no path to this program");
    self.resize(static_cast<std::size_t>(length));
    std::string flag = kBusyFlag;
    std::string mode = (level == 1 ? "half:" : "full:") + std::to_string(getpid());
    char* const args[] = {self.data(), flag.data(), mode.data(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    for (int i = 0; i < count; ++i) {
      pid_t pid = 0;
      if (posix_spawn(&pid, self.c_str(), nullptr, &attributes, args, environ) == 0)
        children_.push_back(pid);
    }
    posix_spawnattr_destroy(&attributes);
  }
  ~StreamBenchOtherPrograms() {
    for (const pid_t pid : children_) kill(pid, SIGKILL);
    for (const pid_t pid : children_) waitpid(pid, nullptr, 0);
  }
  StreamBenchOtherPrograms(const StreamBenchOtherPrograms&) = delete;
  StreamBenchOtherPrograms& operator=(const StreamBenchOtherPrograms&) = delete;

  // The started program's work: "half:<parent>" or "full:<parent>".
  [[noreturn]] static void Busy(const std::string& mode) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a benchmark that crashed
    if (std::to_string(getppid()) != mode.substr(5)) std::exit(0);
    const bool half = mode.starts_with("half:");
    for (;;) BenchBusyBurst(half);
  }

private:
  std::vector<pid_t> children_;
};

// The stream and the two raw writers of the same wire bytes (counted by the
// receiver), in turns within one run, which goes first rotating: the
// throughput of each to the receiver's last byte, and the stream's ratio to
// the faster raw writer. The producer calls WriteData as fast as it can: it
// never waits for the network, so the stream has to keep up by itself.
//
// A pass takes milliseconds, so one preemption (another process taking the
// core for its time slice) can halve it. The ratio is therefore taken per
// round, between the passes of that round, and the figure is the median
// round against the faster raw writer: a round one writer lost to another
// process weighs no more than any other. ratio_total is the ratio of the
// summed times; the preemption counters show what the machine took from
// each writer. The second argument is the load of other programs
// (StreamBenchOtherPrograms).
void BM_StreamBesideRawSocket(benchmark::State& state) {
  const auto points = static_cast<uint32_t>(state.range(0));
  const std::vector<float> values(points, 1.5f);
  const int64_t segments = kPassBytes / (points * 4);
  // A data message: its header, the length words, the segment's head and floats.
  const std::size_t perSegment = SDiscStreamClass::kHeaderSize + 8 +
                                 SDiscStreamClass::SegmentHead("Re", points * 4, 1e-9).size() +
                                 points * 4;
  using Clock = std::chrono::steady_clock;
  Clock::duration streamTime{}, openTime{}, produceTime{}, copyTime{}, gatherTime{};
  const StreamBenchOtherPrograms load(state.range(1));
  StreamBenchUsage streamUsage, rawUsage;
  uint64_t wire = 0;
  // held: the receiver starts reading once every segment is queued.
  const auto streamPass = [&](bool held = false) {
    const StreamBenchUsage before = StreamBenchUsage::Now();
    const auto t0 = Clock::now();
    uint64_t received = 0;
    {
      Receiver receiver(true, held);
      SDiscStreamClass stream;
      stream.OpenServerStream(Settings(receiver.Port()));
      openTime += Clock::now() - t0;
      for (int64_t i = 0; i < segments; ++i)
        stream.WriteData("Re", Segment(values), 0, 1e-9, false);
      stream.Close();
      produceTime += Clock::now() - t0;
      receiver.Release();
      receiver.WaitClosed();
      received = receiver.Received();
      if (stream.GetDroppedMessages() != 0) state.SkipWithError("segments were dropped");
    }
    const auto took = Clock::now() - t0;
    streamTime += took;
    streamUsage += before;
    wire += received;
    return took;
  };
  const auto rawPass = [&](bool gather, Clock::duration& into) {
    const StreamBenchUsage before = StreamBenchUsage::Now();
    const auto t0 = Clock::now();
    RawSocketPass(values, segments, perSegment, gather);
    const auto took = Clock::now() - t0;
    into += took;
    rawUsage += before;
    return took;
  };
  // One untimed round first: the stream's reused chunks and the raw writers'
  // heap are faulted in once per process, not once per measurement. The
  // stream's first pass has its receiver wait until every segment is
  // queued: the chunks are kept for as deep a queue as a pass can make, so
  // a later pass whose producer runs further ahead than this one's does not
  // pay for fresh memory (a few ms a chunk on a virtual machine).
  streamPass(true);
  streamPass();
  rawPass(false, copyTime);
  rawPass(true, gatherTime);
  streamTime = openTime = produceTime = copyTime = gatherTime = {};
  streamUsage = rawUsage = {};
  wire = 0;
  std::vector<double> copyRatios, gatherRatios;
  int first = 0;
  for (auto _ : state) {
    Clock::duration ours{}, copy{}, gather{};
    for (int k = 0; k < 3; ++k) {
      switch ((first + k) % 3) {
        case 0: ours = streamPass(); break;
        case 1: copy = rawPass(false, copyTime); break;
        default: gather = rawPass(true, gatherTime); break;
      }
    }
    // Same bytes in every pass: the rate ratio is the inverse time ratio.
    copyRatios.push_back(std::chrono::duration<double>(copy) / ours);
    gatherRatios.push_back(std::chrono::duration<double>(gather) / ours);
    first = (first + 1) % 3;
  }
  const double bytes = static_cast<double>(wire);
  const auto rate = [bytes](Clock::duration d) {
    return bytes / std::chrono::duration<double>(d).count();
  };
  const double raw = std::max(rate(copyTime), rate(gatherTime));
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["stream_MBps"] = rate(streamTime) * 1e-6;
  // How long connecting took, and how long until the producer had handed
  // everything over (it never waits).
  state.counters["open_ms"] =
      std::chrono::duration<double, std::milli>(openTime).count() / iterations;
  state.counters["produce_ms"] =
      std::chrono::duration<double, std::milli>(produceTime).count() / iterations;
  state.counters["write256k_MBps"] = rate(copyTime) * 1e-6;
  state.counters["writev256k_MBps"] = rate(gatherTime) * 1e-6;
  // Against the faster raw writer over all rounds, not the luckier pass of
  // each round: the smaller of two noisy times would favour the reference.
  state.counters["ratio"] = std::min(MedianOfTurns(copyRatios), MedianOfTurns(gatherRatios));
  state.counters["ratio_total"] = rate(streamTime) / raw;
  // Context switches and processor time a pass: the stream's, and the two
  // raw writers'. On cores with no time to spare the ratio follows cpu_ratio.
  state.counters["stream_preempted"] = static_cast<double>(streamUsage.preempted) / iterations;
  state.counters["raw_preempted"] = static_cast<double>(rawUsage.preempted) / (2 * iterations);
  state.counters["stream_waited"] = static_cast<double>(streamUsage.waited) / iterations;
  state.counters["raw_waited"] = static_cast<double>(rawUsage.waited) / (2 * iterations);
  state.counters["stream_cpu_ms"] = 1e3 * streamUsage.cpu / iterations;
  state.counters["raw_cpu_ms"] = 1e3 * rawUsage.cpu / (2 * iterations);
  state.counters["cpu_ratio"] = rawUsage.cpu / (2 * streamUsage.cpu);
}
BENCHMARK(BM_StreamBesideRawSocket)
    ->ArgsProduct({{1024, 8192, 65536}, {0, 1, 2}})
    ->ArgNames({"", "load"})
    ->Iterations(21)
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

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == kBusyFlag) StreamBenchOtherPrograms::Busy(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
