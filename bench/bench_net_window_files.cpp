// The lab's window reading its data files beside strangers that ask for the
// same file. The window asks for its 30 MiB file again as soon as it has it,
// and reads at full speed but for 1.5 s every 4 s (a window on a loaded PC);
// five strangers (127.0.0.2-6) ask for the same file: those that read take
// it at full speed and ask again, those that do not read ask every 2 s and
// connect again once closed. Printed: the files the window read in its time
// (whole files and the part of the last) a run, beside the same window alone
// in turns with them (ratio: beside over alone, the figure to hold at 0.8 or
// more), the runs in which the server closed it, and the seconds of a run's
// reading time its requests waited for their first byte.
// Args: proven (1: the window proved the access password), strangers_read,
// load (0 none added, 2 two busy threads per core, 3 eight).
// MORVASK_WINDOW_SECONDS: each run's length, alone and beside them (10 by
// default); MORVASK_WINDOW_RUNS: the runs (10 by default).
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/byte_order.h"
#include "core/tcpip_serial_block.h"
#include "cpu_load.h"
#include "net/server.h"
#include "net/thread_config.h"
#include "net_bench_client.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kFileBytes = std::size_t{30} << 20;
constexpr int kStrangers = 5;
constexpr auto kReading = 2500ms;  // of each 4 s cycle; the rest is its pause
constexpr auto kCycle = 4000ms;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

std::vector<uint8_t> AskForFile() {
  return BlockBytes(tcpFTPfile_request, {IntItem(0, 3), TextItem(1, "lab.d01")});
}

// What the window read in its time, and whether the server closed it.
struct SWindowRun {
  double files = 0;
  double askWait = 0;  // seconds of its reading time spent waiting for a file's first byte
  bool closed = false;
  int refusals = 0;
};

// The lab's window: asks for the file, reads it in chunks with its pauses,
// asks again when it has it whole.
SWindowRun RunWindow(uint16_t port, SServer& server, bool proven, Clock::duration length) {
  SWindowRun run;
  const int fd = DialFrom(port, "127.0.0.1");
  if (fd < 0) return run;
  const auto ask = AskForFile();
  WriteAll(fd, BlockBytes(tcpPeerThreadConfig, {IntItem(SThreadConfig::kItemMask, -1)}).data(),
           BlockBytes(tcpPeerThreadConfig, {IntItem(SThreadConfig::kItemMask, -1)}).size());
  if (proven) {
    // Its user proved the access password: marked as the proof marks it.
    const auto until = Clock::now() + 10s;
    bool marked = false;
    while (!marked && Clock::now() < until) {
      server.ForEachPeer([&](SPeerThread& p) {
        if (p.Address() == "127.0.0.1" && !p.IsOwn()) {
          p.SetProven(true);
          marked = true;
        }
      });
      if (!marked) std::this_thread::sleep_for(5ms);
    }
  }
  WriteAll(fd, ask.data(), ask.size());
  bool awaiting = true;  // asked, no byte of the answer yet
  std::array<uint8_t, SDataBlock::kHeaderSize> header{};
  std::size_t headerHave = 0;
  std::size_t payloadLeft = 0;
  std::size_t fileHave = 0;  // of the file block being read
  int code = -1;
  std::string small;  // the payload of a block other than the file
  std::vector<char> chunk(256 << 10);
  const auto t0 = Clock::now();
  const auto end = t0 + length;
  while (Clock::now() < end) {
    const auto inCycle = (Clock::now() - t0) % kCycle;
    if (inCycle >= kReading) {
      std::this_thread::sleep_for(std::min<Clock::duration>(kCycle - inCycle, end - Clock::now()));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    const auto polled = Clock::now();
    const int ready = ::poll(&p, 1, 20);
    if (awaiting) run.askWait += std::chrono::duration<double>(Clock::now() - polled).count();
    if (ready <= 0) continue;
    const std::size_t want = headerHave < header.size() ? header.size() - headerHave
                                                        : std::min(payloadLeft, chunk.size());
    char* into = headerHave < header.size() ? reinterpret_cast<char*>(header.data()) + headerHave
                                            : chunk.data();
    const ssize_t n = ::recv(fd, into, want, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      run.closed = true;
      break;
    }
    if (n < 0) continue;
    awaiting = false;
    const auto got = static_cast<std::size_t>(n);
    if (headerHave < header.size()) {
      headerHave += got;
      if (headerHave < header.size()) continue;
      code = header[2];
      payloadLeft = GetLE32(header.data() + 10);
      small.clear();
    } else {
      payloadLeft -= got;
      if (code == tcpFTPfile)
        fileHave += got;
      else if (small.size() < (64u << 10))
        small.append(chunk.data(), got);
    }
    if (payloadLeft > 0) continue;
    headerHave = 0;
    if (code == tcpFTPfile) {
      run.files += 1;
      fileHave = 0;
      WriteAll(fd, ask.data(), ask.size());
      awaiting = true;
    } else if (code == tcpLogMessage && small.find("refused") != std::string::npos &&
               small.find("(127.0.0.1)") != std::string::npos) {
      // Its own request refused (the operator's window is told the others' too).
      ++run.refusals;
      std::this_thread::sleep_for(100ms);
      WriteAll(fd, ask.data(), ask.size());
      awaiting = true;
    }
  }
  run.files += static_cast<double>(fileHave) / static_cast<double>(kFileBytes);
  ::close(fd);
  // Gone before the next run's window comes, which is marked by its address.
  for (const auto until = Clock::now() + 30s; Clock::now() < until;) {
    bool there = false;
    server.ForEachPeer([&](SPeerThread& p) { there = there || p.Address() == "127.0.0.1"; });
    if (!there) break;
    std::this_thread::sleep_for(10ms);
  }
  return run;
}

// A stranger of its own address that asks for the file: one that reads takes
// each at full speed and asks again; one that does not asks every 2 s and
// connects again once the server closed it.
void Stranger(uint16_t port, int i, bool reads, std::stop_token stop) {
  const std::string from = "127.0.0." + std::to_string(2 + i);
  const auto ask = AskForFile();
  while (!stop.stop_requested()) {
    const int fd = DialFrom(port, from, reads ? 0 : 4096);
    if (fd < 0) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    timeval wait{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    WriteAll(fd, ask.data(), ask.size());
    auto asked = Clock::now();
    std::vector<char> payload;
    while (!stop.stop_requested()) {
      if (reads) {
        uint8_t header[SDataBlock::kHeaderSize];
        const ssize_t n = ::recv(fd, header, 1, 0);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0 || !ReadAll(fd, header + 1, sizeof header - 1)) break;
        payload.resize(GetLE32(header + 10));
        if (!payload.empty() && !ReadAll(fd, payload.data(), payload.size())) break;
        if (header[2] == tcpFTPfile || header[2] == tcpLogMessage)
          WriteAll(fd, ask.data(), ask.size());
        continue;
      }
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) break;
      if (Clock::now() - asked >= 2s) {
        WriteAll(fd, ask.data(), ask.size());
        asked = Clock::now();
      }
    }
    ::close(fd);
  }
}

void BM_WindowFilesBesideStrangers(benchmark::State& state) {
  const bool proven = state.range(0) != 0;
  const bool strangersRead = state.range(1) != 0;
  const fs::path root =
      fs::temp_directory_path() / ("morvask-bench-window-" + std::to_string(::getpid()));
  fs::create_directories(root / "data");
  std::ofstream(root / "data" / "lab.d01", std::ios::binary) << std::string(kFileBytes, 'y');
  auto server = std::make_unique<SServer>((root / "data").string(), 77);
  const std::string data = (root / "data").string();
  server->SetDirectories({data, data, data, data});
  server->SetLogFile((root / "server.log").string());
  server->SetAddress("127.0.0.1", 0);
  server->Connect();
  const uint16_t port = server->ListeningPort();
  const auto length = std::chrono::seconds(EnvInt("MORVASK_WINDOW_SECONDS", 10));
  const int runs = EnvInt("MORVASK_WINDOW_RUNS", 10);
  const BenchCpuLoad load(state.range(2));
  double alone = 0, beside = 0, aloneWait = 0, besideWait = 0;
  int closed = 0, refusals = 0;
  for (auto _ : state) {
    // Alone and beside them in turns, so that the machine's other work
    // weighs on both alike.
    for (int r = 0; r < runs; ++r) {
      const SWindowRun first = RunWindow(port, *server, proven, length);
      alone += first.files;
      aloneWait += first.askWait;
      std::vector<std::jthread> strangers;
      for (int i = 0; i < kStrangers; ++i)
        strangers.emplace_back([port, i, strangersRead](std::stop_token stop) {
          Stranger(port, i, strangersRead, stop);
        });
      const SWindowRun run = RunWindow(port, *server, proven, length);
      beside += run.files;
      besideWait += run.askWait;
      closed += run.closed ? 1 : 0;
      refusals += run.refusals;
      strangers.clear();
      // The strangers' connections go before the next run.
      const auto until = Clock::now() + 30s;
      while (server->PeerCount() > 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    }
  }
  state.counters["alone_files"] = alone / runs;
  state.counters["beside_files"] = beside / runs;
  state.counters["ratio"] = alone > 0 ? beside / alone : 0;
  state.counters["runs"] = runs;
  // Of each run's reading time, the seconds its requests waited for a first byte.
  state.counters["alone_ask_s"] = aloneWait / runs;
  state.counters["beside_ask_s"] = besideWait / runs;
  state.counters["closed"] = closed;
  state.counters["refusals"] = refusals;
  if (const char* keep = std::getenv("MORVASK_WINDOW_LOG")) {
    std::ifstream in(root / "server.log", std::ios::binary);
    std::ofstream(keep, std::ios::binary) << in.rdbuf();
  }
  server.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_WindowFilesBesideStrangers)
    ->ArgNames({"proven", "strangers_read", "load"})
    ->Args({0, 0, 0})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({1, 0, 0})
    ->Args({1, 1, 2})
    ->Args({0, 1, 3})
    ->Args({1, 1, 3})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
