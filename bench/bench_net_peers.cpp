// What peers make the lab's clients wait for: each row measures a lab
// client's waits beside a kind of peer, and the same requests with no peer
// in the same run (idle_max_ms). Arg load: 0 none added, 2 two busy threads
// per core, 3 eight. MORVASK_PEERS_SHOW=1 prints every wait above 50 ms.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/axis.h"
#include "core/byte_order.h"
#include "core/data_transfer.h"
#include "core/ini_file.h"
#include "core/tcpip_serial_block.h"
#include "core/variable.h"
#include "cpu_load.h"
#include "experiment/experiment.h"
#include "framework/demon_image.h"
#include "framework/dummy_device.h"
#include "framework/runner_options.h"
#include "net/server.h"
#include "net/server_settings.h"
#include "net/thread_config.h"
#include "net_bench_client.h"
#include "runner/demon.h"
#include "runner/job_list.h"
#include "runner/spectrometer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The example echo experiment swept over points, a transient of `transient`
// samples, with `filler` bytes of sample information.
std::string EchoText(int points, int transient, std::size_t filler) {
  std::string exp = ReadText(fs::path(MORVASK_EXAMPLES_DIR) / "echo.exp");
  const auto replace = [&](const std::string& from, const std::string& to) {
    if (const auto at = exp.find(from); at != std::string::npos) exp.replace(at, from.size(), to);
  };
  replace("sweep0 = X,64,1,tau,techo", "sweep0 = X," + std::to_string(points) + ",1,tau,techo");
  replace("transient = T,512,1,a,b", "transient = T," + std::to_string(transient) + ",1,a,b");
  if (filler > 0) {
    exp += "\n[sample_info]\n";
    const std::string line(60, 'x');
    for (std::size_t i = 0; exp.size() < filler; ++i)
      exp += "line" + std::to_string(i) + " = " + line + "\n";
  }
  return exp;
}

// An on-line server (a tick of 200 ms) with the dummy configuration and the
// example echo experiment of 64 points loaded by the program's own window;
// network: lines of the settings' [Network] section, applied before it listens.
class Rig {
public:
  explicit Rig(const std::string& network = "")
      : root_(fs::temp_directory_path() / ("morvask-bench-peers-" + std::to_string(::getpid()))) {
    fs::create_directories(root_ / "data");
    server_ = std::make_unique<SServer>((root_ / "data").string(), 77);
    if (!network.empty()) {
      const fs::path ini = root_ / "network.ini";
      std::ofstream(ini, std::ios::binary) << "[Network]\n" << network;
      SServerSettings settings;
      settings.Read(SIniFileEx(ini.string()), "Network");
      settings.ApplyTo(*server_);
    }
    server_->SetTimerInterval(200);
    const std::string data = (root_ / "data").string();
    server_->SetDirectories({data, MORVASK_EXAMPLES_DIR, data, data});
    SRunnerOptions options;
    options.AutoSaveDir = (root_ / "save").string();
    options.ExpFinishSaveCopy = false;
    server_->Runner().ApplyOptions(options);
    server_->SetLogFile((root_ / "server.log").string());
    server_->SetAddress("127.0.0.1", 0);
    server_->Connect();
    operator_ = std::make_unique<Client>(server_->ListeningPort(), -1);
    server_->SetOwnLinkPort(operator_->LocalPort());
    Prepare();
  }
  ~Rig() {
    if (const char* keep = std::getenv("MORVASK_PEERS_LOG"))
      std::ofstream(keep, std::ios::binary) << Log();
    operator_.reset();
    server_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  uint16_t Port() const { return server_->ListeningPort(); }
  bool Ready() const { return ready_; }
  const std::string& Failure() const { return failure_; }
  SServer& Server() { return *server_; }
  Client& Operator() { return *operator_; }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / "data" / name, std::ios::binary) << text;
  }
  // An experiment read from text, serialised as a client sends it.
  // copies: its largest item (the sample information) that many times, as
  // a client could send it, so that the block grows beyond what a file's
  // header may bring.
  std::vector<uint8_t> Sent(int code, const std::string& text, int copies = 1) {
    const fs::path file = root_ / "data" / "sent.exp";
    std::ofstream(file, std::ios::binary) << text;
    auto experiment = SExperiment::LoadExperiment(file.string(), "d01", {}, false);
    if (!experiment) return {};
    STCPIPSerialBlock send(code);
    experiment->Serialize(send, 0);
    if (copies > 1) {
      SItemList items;
      STCPIPSerialBlock::UnpackItems(send, items);
      const auto largest = std::max_element(
          items.begin(), items.end(),
          [](const auto& a, const auto& b) { return a.Bytes.size() < b.Bytes.size(); });
      const SSerialBlock copy = *largest;
      for (int i = 1; i < copies; ++i) items.push_back(copy);
      STCPIPSerialBlock::PackItems(send, items);
    }
    send.BuildDataBlock();
    return Bytes(send);
  }
  std::string Log() const { return ReadText(root_ / "server.log"); }

private:
  void Prepare() {
    const int64_t configs = operator_->Seen(tcpInfoCFGCFPfile);
    operator_->Write(BlockBytes(tcpLoadCFGCFPfile, {IntItem(0, 0), TextItem(1, "dummy.cfg")}));
    if (!operator_->WaitFor(tcpInfoCFGCFPfile, configs, 60s)) {
      failure_ = "no configuration; the server's log:\n" + Log();
      return;
    }
    Write("lab.exp", EchoText(64, 16, 0));
    const int64_t echoes = operator_->Seen(tcpInfoTPLEXPfile);
    operator_->Write(BlockBytes(tcpLoadTPLEXPfile, {IntItem(0, 3), TextItem(1, "lab.exp")}));
    if (!operator_->WaitFor(tcpInfoTPLEXPfile, echoes, 60s)) {
      failure_ = "the experiment did not load; the server's log:\n" + Log();
      return;
    }
    ready_ = true;
  }

  fs::path root_;
  std::unique_ptr<SServer> server_;
  std::unique_ptr<Client> operator_;
  bool ready_ = false;
  std::string failure_;
};

// The whole image's item count, from an answer with nothing else sent.
bool LearnWholeItems(Client& asker) {
  const int64_t before = asker.Seen(tcpInfoDemon);
  asker.Write(BlockBytes(tcpInfoDemon, {}));
  if (!asker.WaitFor(tcpInfoDemon, before, 30s)) return false;
  asker.SetWholeItems(20);
  return true;
}

// Peers that run `one` in a loop each, on threads of their own, until the
// object goes.
class Peers {
public:
  Peers(int count, const std::function<void(int, std::stop_token)>& one) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([one, i](std::stop_token stop) {
        while (!stop.stop_requested()) one(i, stop);
      });
  }
  ~Peers() {
    for (auto& t : threads_) t.request_stop();
  }

private:
  std::vector<std::jthread> threads_;
};

void Fail(benchmark::State& state, const std::string& why) { state.SkipWithError(why.c_str()); }

// The lab's client connects and loads its experiment file: seconds from the
// connect to the load's echo, or -1.
// Each load reads an experiment of another name, which its echo carries.
double LabFirstLoad(Rig& rig) {
  static int loads = 0;
  const std::string stem = "labload" + std::to_string(++loads) + "x";
  const std::string name = stem + ".exp";
  // The echo carries the experiment's name.
  std::string text = EchoText(64, 16, 0);
  if (const auto at = text.find("Two-pulse echo"); at != std::string::npos)
    text.replace(at, 14, stem);
  rig.Write(name, text);
  const auto t0 = Clock::now();
  Client lab(rig.Port(), -1);
  lab.SetMarker(stem);
  if (std::getenv("MORVASK_PEERS_SPLIT")) {
    lab.SetWholeItems(20);
    const double asked = lab.AskState();
    std::fprintf(stderr, "lab: connected %.3f s, first answer %.3f s\n",
                 std::chrono::duration<double>(Clock::now() - t0).count() - asked, asked);
  }
  const auto t1 = Clock::now();
  lab.Write(BlockBytes(tcpLoadTPLEXPfile, {IntItem(0, 3), TextItem(1, name)}));
  if (!lab.WaitForMarked(0, 60s)) return -1;
  if (std::getenv("MORVASK_PEERS_SPLIT"))
    std::fprintf(stderr, "lab: load %.3f s\n",
                 std::chrono::duration<double>(Clock::now() - t1).count());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Six addresses (127.0.0.2-7), four connections at a time each, connect,
// send an experiment that the server charges to them (a sweep of 60,000
// points), read for `range(1)` ms and connect again, while the lab's client (127.0.0.1) connects
// and makes its first load of a small experiment, every 2 s: the longest of those waits, beside the
// same with no peer.
void BM_LabFirstLoadBesideReconnectingChargers(benchmark::State& state) {
  Rig rig;
  if (!rig.Ready()) return Fail(state, rig.Failure());
  const std::vector<uint8_t> charged = rig.Sent(tcpSendTPLEXPfile, EchoText(60000, 4, 0));
  const BenchCpuLoad load(state.range(0));
  SWaits idle, beside;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      idle.Add(LabFirstLoad(rig), i * 2.0);
      std::this_thread::sleep_for(2s);
    }
    const uint16_t port = rig.Port();
    Peers peers(24, [&](int i, std::stop_token stop) {
      Client peer(port, 0, "127.0.0." + std::to_string(2 + i % 6));
      peer.Write(charged);
      const auto until = Clock::now() + std::chrono::milliseconds(state.range(1));
      while (Clock::now() < until && !stop.stop_requested()) std::this_thread::sleep_for(10ms);
    });
    std::this_thread::sleep_for(3s);
    for (int i = 0; i < 5; ++i) {
      beside.Add(LabFirstLoad(rig), i * 2.0);
      std::this_thread::sleep_for(2s);
    }
  }
  beside.Show("lab's first load beside reconnecting peers");
  state.counters["idle_max_ms"] = idle.Max() * 1000;
  state.counters["peers_max_ms"] = beside.Max() * 1000;
  state.counters["unanswered"] = idle.lost + beside.lost;
}
BENCHMARK(BM_LabFirstLoadBesideReconnectingChargers)
    ->ArgNames({"load", "stay_ms"})
    ->Args({0, 0})
    ->Args({2, 0})
    ->Args({0, 200})
    ->Args({2, 200})
    ->Args({3, 0})
    ->Args({3, 200})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Entries of a directory of /proc/self: the process's threads or descriptors.
std::size_t ProcEntries(const char* dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// A lab script connects every 2 s and asks the general information ten
// times, 100 ms apart, while 65 peers (one more than the places), each of an
// address of its own, ask it every 100 ms and connect again at once when
// closed: the script's longest wait (from its connect to its first answer,
// then each answer), the connections it lost, and the most threads and
// descriptors the process held beyond those before the peers came (the
// peers' own 65 threads and sockets and the script's among them), beside the
// same script with no peer.
void BM_LabScriptBesideReconnectingKeepAlives(benchmark::State& state) {
  Rig rig;
  if (!rig.Ready()) return Fail(state, rig.Failure());
  const BenchCpuLoad load(state.range(0));
  const uint16_t port = rig.Port();
  const std::vector<uint8_t> ask = BlockBytes(tcpGeneralInfo, {IntItem(0, 0)});
  const auto script = [&](SWaits& waits, const std::atomic<bool>& stop) {
    const auto t0 = Clock::now();
    while (!stop.load()) {
      const auto start = Clock::now();
      const double when = std::chrono::duration<double>(start - t0).count();
      Client lab(port, -1);
      for (int k = 0; k < 10 && !stop.load(); ++k) {
        const auto asked = k == 0 ? start : Clock::now();
        const int64_t seen = lab.Seen(tcpGeneralInfo);
        lab.Write(ask);
        if (!lab.WaitFor(tcpGeneralInfo, seen, 60s)) {
          waits.Add(-1, when);
          break;
        }
        waits.Add(std::chrono::duration<double>(Clock::now() - asked).count(), when);
        std::this_thread::sleep_for(100ms);
      }
      std::this_thread::sleep_until(start + 2s);
    }
  };
  SWaits idle, beside;
  std::size_t threads = 0, descriptors = 0, threadsBefore = 0, descriptorsBefore = 0;
  for (auto _ : state) {
    {
      std::atomic<bool> stop{false};
      std::jthread lab([&] { script(idle, stop); });
      std::this_thread::sleep_for(6s);
      stop.store(true);
    }
    threadsBefore = ProcEntries("/proc/self/task");
    descriptorsBefore = ProcEntries("/proc/self/fd");
    Peers peers(65, [&](int i, std::stop_token stop) {
      const int fd = DialFrom(port, "127.0.1." + std::to_string(10 + i));
      if (fd < 0) return std::this_thread::sleep_for(1ms);
      WriteAll(fd, ask.data(), ask.size());
      auto next = Clock::now() + 100ms;
      std::vector<char> buffer(64 * 1024);
      while (!stop.stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 10);
        if (p.revents != 0 && ::recv(fd, buffer.data(), buffer.size(), 0) <= 0) break;
        if (Clock::now() >= next) {
          WriteAll(fd, ask.data(), ask.size());
          next += 100ms;
        }
      }
      ::close(fd);
    });
    std::atomic<bool> stop{false};
    std::jthread sampler([&] {
      while (!stop.load()) {
        threads = std::max(threads, ProcEntries("/proc/self/task"));
        descriptors = std::max(descriptors, ProcEntries("/proc/self/fd"));
        std::this_thread::sleep_for(100ms);
      }
    });
    std::this_thread::sleep_for(2s);
    {
      std::jthread lab([&] { script(beside, stop); });
      std::this_thread::sleep_for(20s);
      stop.store(true);
    }
  }
  beside.Show("lab script beside reconnecting keep-alives");
  state.counters["idle_max_ms"] = idle.Max() * 1000;
  state.counters["peers_max_ms"] = beside.Max() * 1000;
  state.counters["peers_median_ms"] = beside.Median() * 1000;
  state.counters["lost"] = idle.lost + beside.lost;
  state.counters["threads_added_max"] =
      static_cast<double>(threads) - static_cast<double>(threadsBefore);
  state.counters["descriptors_added_max"] =
      static_cast<double>(descriptors) - static_cast<double>(descriptorsBefore);
}
BENCHMARK(BM_LabScriptBesideReconnectingKeepAlives)->Apply(AtLoads);

// Keep-alive strangers, `count` connections from addresses 127.0.2.1 on,
// four each, handled by threads of 100: each asks the general information
// every 100 ms and connects again at once when closed. open: the strangers'
// connections open now.
class KeepAliveStrangers {
public:
  KeepAliveStrangers(uint16_t port, int count, std::atomic<int>& open) {
    const std::vector<uint8_t> ask = BlockBytes(tcpGeneralInfo, {IntItem(0, 0)});
    for (int first = 0; first < count; first += 100)
      threads_.emplace_back([=, &open](std::stop_token stop) {
        const int n = std::min(100, count - first);
        const auto from = [&](int i) { return "127.0.2." + std::to_string(1 + (first + i) / 4); };
        std::vector<int> fds(n, -1);
        std::vector<Clock::time_point> next(n, Clock::now());
        std::vector<char> buffer(64 * 1024);
        while (!stop.stop_requested()) {
          const auto now = Clock::now();
          std::vector<pollfd> polled;
          for (int i = 0; i < n; ++i) {
            if (fds[i] < 0 && (fds[i] = DialFrom(port, from(i))) >= 0) open.fetch_add(1);
            if (fds[i] >= 0 && now >= next[i]) {
              WriteAll(fds[i], ask.data(), ask.size());
              next[i] = now + 100ms;
            }
            polled.push_back({fds[i], POLLIN, 0});
          }
          ::poll(polled.data(), polled.size(), 10);
          for (int i = 0; i < n; ++i)
            if (polled[i].fd >= 0 && polled[i].revents != 0 &&
                ::recv(fds[i], buffer.data(), buffer.size(), MSG_DONTWAIT) == 0) {
              ::close(fds[i]);
              fds[i] = -1;
              open.fetch_sub(1);
            }
        }
        for (int fd : fds)
          if (fd >= 0) {
            ::close(fd);
            open.fetch_sub(1);
          }
      });
  }

private:
  std::vector<std::jthread> threads_;
};

// A lab newcomer from `from` connects, asks the general information and
// waits for it: seconds from the connect to the answer, or -1 (refused or
// unanswered within 30 s).
double LabNewcomerWait(uint16_t port, const std::string& from) {
  const auto t0 = Clock::now();
  Client lab(port, -1, from);
  if (!lab.Ok()) return -1;
  lab.Write(BlockBytes(tcpGeneralInfo, {IntItem(0, 0)}));
  if (!lab.WaitFor(tcpGeneralInfo, 0, 30s)) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// 1,000 reconnecting keep-alive strangers from 250 addresses (four each)
// beside the lab's newcomers, one from 127.0.0.1 (the window's address) and
// one from 127.0.0.200, named in the settings' LabPeers, each connecting
// every 500 ms for `seconds`: the newcomers' longest wait from the connect to
// the first answer, those refused or unanswered, and the most threads and
// descriptors the server held beyond those before (the strangers' own sockets
// and threads left out), against the documented 384 and 192; beside the same
// newcomers with no stranger.
void BM_LabNewcomersBesideThousandKeepAlives(benchmark::State& state) {
  Rig rig("AllowedPeers = 127.0.0.0/8\nLabPeers = 127.0.0.200\n");
  if (!rig.Ready()) return Fail(state, rig.Failure());
  const BenchCpuLoad load(state.range(0));
  const uint16_t port = rig.Port();
  const auto newcomers = [&](const std::string& from, SWaits& waits, Clock::duration spell) {
    const auto t0 = Clock::now();
    for (auto at = t0; at < t0 + spell; at += 500ms) {
      waits.Add(LabNewcomerWait(port, from), std::chrono::duration<double>(at - t0).count());
      std::this_thread::sleep_until(at + 500ms);
    }
  };
  SWaits idle, window, named;
  std::size_t threads = 0, descriptors = 0, threadsBefore = 0, descriptorsBefore = 0;
  for (auto _ : state) {
    {
      std::jthread a([&] { newcomers("127.0.0.1", idle, 3s); });
      newcomers("127.0.0.200", idle, 3s);
    }
    threadsBefore = ProcEntries("/proc/self/task");
    descriptorsBefore = ProcEntries("/proc/self/fd");
    std::atomic<int> open{0};
    std::atomic<bool> stop{false};
    KeepAliveStrangers strangers(port, 1000, open);
    constexpr std::size_t kStrangerThreads = 10, kLabThreads = 4;
    std::jthread sampler([&] {
      while (!stop.load()) {
        const std::size_t t = ProcEntries("/proc/self/task") - kStrangerThreads - kLabThreads;
        threads = std::max(threads, t);
        const auto fds = static_cast<std::ptrdiff_t>(ProcEntries("/proc/self/fd")) - open.load();
        descriptors =
            std::max(descriptors, static_cast<std::size_t>(std::max<std::ptrdiff_t>(fds, 0)));
        std::this_thread::sleep_for(100ms);
      }
    });
    std::this_thread::sleep_for(5s);
    {
      const auto spell = std::chrono::seconds(state.range(1));
      std::jthread a([&] { newcomers("127.0.0.1", window, spell); });
      newcomers("127.0.0.200", named, spell);
    }
    stop.store(true);
  }
  window.Show("lab newcomer from 127.0.0.1 beside 1,000 keep-alives");
  named.Show("lab newcomer from a named address beside 1,000 keep-alives");
  state.counters["idle_max_ms"] = idle.Max() * 1000;
  state.counters["window_max_ms"] = window.Max() * 1000;
  state.counters["named_max_ms"] = named.Max() * 1000;
  state.counters["window_over_1s"] = static_cast<double>(
      std::count_if(window.seconds.begin(), window.seconds.end(), [](double s) { return s > 1; }));
  state.counters["named_over_1s"] = static_cast<double>(
      std::count_if(named.seconds.begin(), named.seconds.end(), [](double s) { return s > 1; }));
  state.counters["window_lost"] = window.lost;
  state.counters["named_lost"] = named.lost;
  state.counters["threads_added_max"] =
      static_cast<double>(threads) - static_cast<double>(threadsBefore);
  state.counters["descriptors_added_max"] =
      static_cast<double>(descriptors) - static_cast<double>(descriptorsBefore);
}
BENCHMARK(BM_LabNewcomersBesideThousandKeepAlives)
    ->ArgNames({"load", "seconds"})
    ->Args({0, 20})
    ->Args({2, 20})
    ->Args({3, 20})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// One slow sender: a block stating `bytes` of payload, its payload sent at
// 2 MiB/s (above the least rate a payload must come at).
void SendSlowly(uint16_t port, const std::string& from, const std::vector<uint8_t>& block,
                std::stop_token stop) {
  Client peer(port, 0, from);
  constexpr std::size_t kChunk = 64 * 1024;
  for (std::size_t at = 0; at < block.size() && !stop.stop_requested(); at += kChunk) {
    peer.Write(std::vector<uint8_t>(
        block.begin() + static_cast<std::ptrdiff_t>(at),
        block.begin() + static_cast<std::ptrdiff_t>(std::min(block.size(), at + kChunk))));
    std::this_thread::sleep_for(31ms);
  }
  for (int k = 0; k < 20 && !stop.stop_requested(); ++k) std::this_thread::sleep_for(100ms);
}

// Newcomers: every 500 ms a client connects, asks for the state once and
// goes; seconds from its connect to the answer.
void NewcomersEvery(uint16_t port, const std::atomic<bool>& stop, SWaits& into) {
  const auto t0 = Clock::now();
  while (!stop.load()) {
    const double when = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto start = Clock::now();
    {
      Client once(port, 0);
      once.SetWholeItems(20);
      if (once.AskState() < 0)
        into.Add(-1, when);
      else
        into.Add(std::chrono::duration<double>(Clock::now() - start).count(), when);
    }
    std::this_thread::sleep_for(500ms);
  }
}

// A lab script asks for the state every 100 ms and newcomers come every
// 500 ms while seven peers (127.0.0.2-8) send sent experiments of about
// 32 MB (16 copies of 2 MB of sample information) at 2 MiB/s, and again once
// each was taken: the longest waits of both, beside the same with no peer.
void BM_LabRequestsBesideSlowLargeHeaders(benchmark::State& state) {
  Rig rig;
  if (!rig.Ready()) return Fail(state, rig.Failure());
  const std::vector<uint8_t> large =
      rig.Sent(tcpSendTPLEXPfile, EchoText(64, 16, std::size_t{1} << 20), 16);
  if (large.empty()) return Fail(state, "no large header");
  Client lab(rig.Port(), -1);
  if (!LearnWholeItems(lab)) return Fail(state, "no answer to a state request");
  const BenchCpuLoad load(state.range(0));
  SWaits idle, idleNew, beside, besideNew;
  const uint16_t port = rig.Port();
  for (auto _ : state) {
    {
      std::atomic<bool> stop{false};
      std::jthread a([&] { AskEvery(lab, 100ms, stop, idle); });
      std::jthread b([&] { NewcomersEvery(port, stop, idleNew); });
      std::this_thread::sleep_for(4s);
      stop.store(true);
    }
    std::atomic<bool> stop{false};
    std::jthread a([&] { AskEvery(lab, 100ms, stop, beside); });
    std::jthread b([&] { NewcomersEvery(port, stop, besideNew); });
    {
      Peers peers(7, [&](int i, std::stop_token s) {
        SendSlowly(port, "127.0.0." + std::to_string(2 + i), large, s);
      });
      std::this_thread::sleep_for(40s);
    }
    stop.store(true);
  }
  beside.Show("lab script beside slow large headers");
  besideNew.Show("newcomer beside slow large headers");
  state.counters["idle_max_ms"] = std::max(idle.Max(), idleNew.Max()) * 1000;
  state.counters["peers_max_ms"] = beside.Max() * 1000;
  state.counters["newcomer_peers_max_ms"] = besideNew.Max() * 1000;
  state.counters["block_bytes"] = static_cast<double>(large.size());
  state.counters["unanswered"] = idle.lost + idleNew.lost + beside.lost + besideNew.lost;
}
BENCHMARK(BM_LabRequestsBesideSlowLargeHeaders)->Apply(AtLoads);

// A peer of an address of its own that asked for a file and reads its
// replies a KB a second; its receive buffer is small, so that the server's
// queue holds almost all of the file.
class SlowReader {
public:
  SlowReader(uint16_t port, const std::string& from, const std::vector<uint8_t>& ask)
      : fd_(DialFrom(port, from, 4096)) {
    if (fd_ >= 0) WriteAll(fd_, ask.data(), ask.size());
  }
  ~SlowReader() { ::close(fd_); }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;
  // Takes a KB at most; whether it took any.
  bool TakeAKilobyte() {
    if (gone_) return false;
    char kb[1024];
    const ssize_t n = ::recv(fd_, kb, sizeof kb, MSG_DONTWAIT);
    gone_ = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    return n > 0;
  }
  // Takes all that came; whether the server closed it.
  bool Drained() {
    while (TakeAKilobyte()) {}
    return gone_;
  }

private:
  int fd_;
  bool gone_ = false;
};

// The readers the server closed: each read at full speed for `within`,
// since a closed one still brings what its socket's buffers held.
int ClosedWithin(std::vector<std::unique_ptr<SlowReader>>& readers, Clock::duration within) {
  const auto until = Clock::now() + within;
  int closed = 0;
  while (Clock::now() < until) {
    closed = 0;
    for (auto& r : readers) closed += r->Drained() ? 1 : 0;
    std::this_thread::sleep_for(10ms);
  }
  return closed;
}

// The lab's file request as its client sees it: seconds from the request
// to the first byte of its answer and to the whole file, and the refusals
// (each asked again 100 ms later) before it.
struct SFileWait {
  double firstByte = -1;
  double whole = -1;
  bool firstWasFile = false;
  int refusals = 0;
};

// The next block's code and payload, and when its first byte came; -1 when
// the connection ended or nothing came for 60 s.
int ReadTimedBlock(int fd, std::vector<char>& payload, Clock::time_point& first) {
  timeval wait{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  uint8_t header[SDataBlock::kHeaderSize];
  if (::recv(fd, header, 1, 0) != 1) return -1;
  first = Clock::now();
  if (!ReadAll(fd, header + 1, sizeof header - 1)) return -1;
  payload.resize(GetLE32(header + 10));
  if (!payload.empty() && !ReadAll(fd, payload.data(), payload.size())) return -1;
  return header[2];
}

SFileWait LabFile(uint16_t port, const std::vector<uint8_t>& ask, std::size_t bytes) {
  SFileWait wait;
  const int fd = DialFrom(port, "127.0.0.1");
  if (fd < 0) return wait;
  const auto t0 = Clock::now();
  std::vector<char> payload;
  Clock::time_point first;
  for (bool asked = WriteAll(fd, ask.data(), ask.size()); asked && wait.refusals < 100;) {
    const int code = ReadTimedBlock(fd, payload, first);
    if (code < 0) break;
    const bool file = code == tcpFTPfile && payload.size() == bytes;
    const bool refused =
        code == tcpLogMessage &&
        std::string_view(payload.data(), payload.size()).find("refused") != std::string_view::npos;
    if (!file && !refused) continue;
    if (wait.firstByte < 0) {
      wait.firstByte = std::chrono::duration<double>(first - t0).count();
      wait.firstWasFile = file;
    }
    if (file) {
      wait.whole = std::chrono::duration<double>(Clock::now() - t0).count();
      break;
    }
    ++wait.refusals;
    std::this_thread::sleep_for(100ms);
    asked = WriteAll(fd, ask.data(), ask.size());
  }
  ::close(fd);
  return wait;
}

void ReportFileWait(benchmark::State& state, const char* prefix, const SFileWait& w) {
  const std::string p(prefix);
  state.counters[p + "first_byte_ms"] = w.firstByte * 1000;
  state.counters[p + "whole_ms"] = w.whole * 1000;
  state.counters[p + "first_was_file"] = w.firstWasFile ? 1 : 0;
  state.counters[p + "refusals"] = w.refusals;
}

// Seven peers (127.0.0.2-8) each ask for a file of a seventh of the replies'
// bound and read their replies at a KB a second, so that together they hold
// the bound; then the lab's client (127.0.0.1) asks once for a 30 MiB file:
// whether its first answer was the file, the refusals before it, and the
// times to the answer's first byte and to the whole file, beside the same
// request with no slow reader. MORVASK_LAB_FILE_AFTER_MS: the lab asks that
// long after the bound was held (0 by default).
void BM_LabFileBesideSlowReaders(benchmark::State& state) {
  Rig rig;
  if (!rig.Ready()) return Fail(state, rig.Failure());
  // Room is left for the blocks' headers, so that all seven fit.
  const std::size_t readerBytes = SServer::kMaxPeerReplyBytes / 7 - 4096;
  const std::size_t labBytes = std::size_t{30} << 20;
  rig.Write("reader.d01", std::string(readerBytes, 'x'));
  rig.Write("lab.d01", std::string(labBytes, 'y'));
  const auto ask = [](const std::string& name) {
    return BlockBytes(tcpFTPfile_request, {IntItem(0, 3), TextItem(1, name)});
  };
  const BenchCpuLoad load(state.range(0));
  const uint16_t port = rig.Port();
  SFileWait idle, beside;
  double heldMiB = 0;
  int gone = 0;
  for (auto _ : state) {
    idle = LabFile(port, ask("lab.d01"), labBytes);
    // The lab's address has paid for its first file by the time it asks again.
    std::this_thread::sleep_for(3s);
    std::vector<std::unique_ptr<SlowReader>> readers;
    for (int i = 0; i < 7; ++i)
      readers.push_back(std::make_unique<SlowReader>(port, "127.0.0." + std::to_string(2 + i),
                                                     ask("reader.d01")));
    const auto until = Clock::now() + 30s;
    while (rig.Server().QueuedReplyBytesForTest() < 7 * readerBytes && Clock::now() < until)
      std::this_thread::sleep_for(20ms);
    heldMiB = static_cast<double>(rig.Server().QueuedReplyBytesForTest()) / (1 << 20);
    std::jthread slowly([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        for (auto& r : readers) r->TakeAKilobyte();
        std::this_thread::sleep_for(1s);
      }
    });
    if (const char* after = std::getenv("MORVASK_LAB_FILE_AFTER_MS"))
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(after)));
    beside = LabFile(port, ask("lab.d01"), labBytes);
    slowly.request_stop();
    slowly.join();
    gone = ClosedWithin(readers, 2s);
  }
  ReportFileWait(state, "idle_", idle);
  ReportFileWait(state, "", beside);
  state.counters["held_mib"] = heldMiB;
  state.counters["readers_gone"] = gone;
}
BENCHMARK(BM_LabFileBesideSlowReaders)->Apply(AtLoads);

// Another client asks for the state every 100 ms while `count` peers (of
// 127.0.0.2 on) send `block` again as soon as each was answered (by the
// echo or refusal that follows it, or after 100 ms): the longest wait,
// beside the same with no peer. The server serves them all
// (MaxConnections 72).
void MeasureBesideFlood(benchmark::State& state, Rig& rig, int count, int addresses,
                        const std::vector<uint8_t>& block) {
  STCPServerLimits limits;
  limits.MaxConnections = 72;
  rig.Server().SetLimits(limits);
  Client asker(rig.Port(), 0);
  if (!LearnWholeItems(asker)) return Fail(state, "no answer to a state request");
  const BenchCpuLoad load(state.range(0));
  SWaits idle, beside;
  const uint16_t port = rig.Port();
  std::atomic<int64_t> sent{0};
  for (auto _ : state) {
    {
      std::atomic<bool> stop{false};
      std::jthread a([&] { AskEvery(asker, 100ms, stop, idle); });
      std::this_thread::sleep_for(3s);
      stop.store(true);
    }
    std::atomic<bool> stop{false};
    std::jthread a([&] { AskEvery(asker, 100ms, stop, beside); });
    {
      Peers peers(count, [&](int i, std::stop_token s) {
        Client peer(port, 0, "127.0.0." + std::to_string(2 + i % addresses));
        while (!s.stop_requested() && peer.Ok() && !peer.Ended()) {
          peer.Write(block);
          sent.fetch_add(1);
          // Its next block goes once this one was run, or soon.
          peer.WaitFor(tcpInfoTPLEXPfile, peer.Seen(tcpInfoTPLEXPfile), 100ms);
        }
      });
      std::this_thread::sleep_for(15s);
    }
    stop.store(true);
  }
  beside.Show("client beside a flood of peers' blocks");
  state.counters["idle_max_ms"] = idle.Max() * 1000;
  state.counters["peers_max_ms"] = beside.Max() * 1000;
  state.counters["unanswered"] = idle.lost + beside.lost;
  state.counters["blocks_sent"] = static_cast<double>(sent.load());
  state.counters["block_bytes"] = static_cast<double>(block.size());
}

// 63 peers send sent experiments of about 2 MB (a header with 1 MiB of
// sample information).
void BM_ClientBeside63LargeEdits(benchmark::State& state) {
  Rig rig;
  if (!rig.Ready()) return Fail(state, rig.Failure());
  const std::vector<uint8_t> edit =
      rig.Sent(tcpSendTPLEXPfile, EchoText(64, 16, std::size_t{1} << 20));
  if (edit.empty()) return Fail(state, "no edit");
  MeasureBesideFlood(state, rig, 63, 63, edit);
}
BENCHMARK(BM_ClientBeside63LargeEdits)->Apply(AtLoads);

// The process's resident memory, MB.
double ResidentMB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// Asks for the configuration every `period`: the wait of each answer.
void AskConfigurationEvery(Client& c, Clock::duration period, const std::atomic<bool>& stop,
                           SWaits& into) {
  const auto t0 = Clock::now();
  while (!stop.load()) {
    const auto next = Clock::now() + period;
    const double when = std::chrono::duration<double>(Clock::now() - t0).count();
    const int64_t before = c.Seen(tcpInfoCFGCFPfile);
    const auto asked = Clock::now();
    c.Write(BlockBytes(tcpInfoCFGCFPfile, {}));
    into.Add(c.WaitFor(tcpInfoCFGCFPfile, before, 60s)
                 ? std::chrono::duration<double>(Clock::now() - asked).count()
                 : -1,
             when);
    std::this_thread::sleep_until(next);
  }
}

// Four peers (127.0.0.2-5, subscribed to every broadcast, as windows are,
// and reading nothing) send chat messages of 4,000 bytes as fast as they
// are taken, for 20 s,
// while the lab's client (127.0.0.1, subscribed too) asks for the
// configuration every 200 ms: its longest wait beside the same with no
// peer; the process's resident memory before, at most during and after
// the flood, and the seconds after it until it was back within 50 MB of
// where it began (-1: not within 180 s).
void BM_ConfigurationBesideChatFloods(benchmark::State& state) {
  Rig rig;
  if (!rig.Ready()) return Fail(state, rig.Failure());
  Client lab(rig.Port(), -1);
  const BenchCpuLoad load(state.range(0));
  const uint16_t port = rig.Port();
  const std::vector<uint8_t> chat =
      BlockBytes(tcpChatMessage, {TextItem(0, "peer"), TextItem(1, std::string(3996, 'c'))});
  SWaits idle, beside;
  std::atomic<int64_t> sent{0};
  double before = 0, peak = 0, after = 0, back = -1;
  for (auto _ : state) {
    {
      std::atomic<bool> stop{false};
      std::jthread a([&] { AskConfigurationEvery(lab, 200ms, stop, idle); });
      std::this_thread::sleep_for(3s);
      stop.store(true);
    }
    before = ResidentMB();
    peak = before;
    {
      std::atomic<bool> stop{false};
      std::jthread a([&] { AskConfigurationEvery(lab, 200ms, stop, beside); });
      // Subscribed, and they never read what they are sent: a closed one
      // connects again.
      Peers peers(4, [&](int i, std::stop_token s) {
        const int fd = DialFrom(port, "127.0.0." + std::to_string(2 + i), 4096);
        const std::vector<uint8_t> subscribe =
            BlockBytes(tcpPeerThreadConfig, {IntItem(SThreadConfig::kItemMask, -1)});
        bool open = fd >= 0 && WriteAll(fd, subscribe.data(), subscribe.size());
        while (open && !s.stop_requested()) {
          open = WriteAll(fd, chat.data(), chat.size());
          if (open) sent.fetch_add(1);
        }
        if (fd >= 0) ::close(fd);
      });
      const auto end = Clock::now() + 20s;
      while (Clock::now() < end) {
        peak = std::max(peak, ResidentMB());
        std::this_thread::sleep_for(200ms);
      }
      stop.store(true);
    }
    const auto t0 = Clock::now();
    while (Clock::now() < t0 + 180s) {
      after = ResidentMB();
      peak = std::max(peak, after);
      if (after <= before + 50) {
        back = std::chrono::duration<double>(Clock::now() - t0).count();
        break;
      }
      std::this_thread::sleep_for(1s);
    }
  }
  beside.Show("lab's configuration request beside chat floods");
  state.counters["idle_max_ms"] = idle.Max() * 1000;
  state.counters["peers_max_ms"] = beside.Max() * 1000;
  state.counters["unanswered"] = idle.lost + beside.lost;
  state.counters["chats_sent"] = static_cast<double>(sent.load());
  state.counters["rss_before_MB"] = before;
  state.counters["rss_peak_MB"] = peak;
  state.counters["rss_after_MB"] = after;
  state.counters["back_within_50MB_s"] = back;
}
BENCHMARK(BM_ConfigurationBesideChatFloods)->Apply(AtLoads);

// The operator sends the echo experiment swept over `points` (a transient
// of 4), its points made quickly (a repetition time of 1 us, 127 points a
// block of the devices) in one scan; whether it was prepared.
bool PrepareQuickScan(Rig& rig, int points) {
  const fs::path file =
      fs::temp_directory_path() / ("morvask-bench-scan-" + std::to_string(::getpid()) + ".exp");
  std::ofstream(file, std::ios::binary) << EchoText(points, 4, 0);
  auto experiment = SExperiment::LoadExperiment(file.string(), "d01", {}, false);
  fs::remove(file);
  if (!experiment) return false;
  experiment->expAxes.GetAxis(kAxisSignal, false)->FindVariable("a")->SetSource("Re@Digitizer");
  if (SVariable* repTime = experiment->expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime"))
    repTime->SetDefinitionText("1 us");
  experiment->expAxes.GetAxis(kAxisP, false)->SetRepeats(1);
  experiment->packAxis = 127;
  experiment->maxSeqPerShot = 127;
  STCPIPSerialBlock send(tcpSendTPLEXPfile);
  experiment->Serialize(send, 0);
  send.BuildDataBlock();
  const int64_t echoes = rig.Operator().Seen(tcpInfoTPLEXPfile);
  rig.Operator().Write(Bytes(send));
  if (!rig.Operator().WaitFor(tcpInfoTPLEXPfile, echoes, 120s)) return false;
  const auto until = Clock::now() + 120s;
  while (Clock::now() < until) {
    {
      auto lock = rig.Server().Runner().LockExperiment();
      if (SExperiment* e = rig.Server().Runner().GetExperiment()) {
        SExperimentLock experimentLock(*e);
        if (e->state == 1) return true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A client subscribed to everything (every view of both data sets) asks for
// the state every 100 ms through a run of one scan of MORVASK_END_POINTS
// (200,000) points, to its end and 3 s beyond, when the finished data go to
// it: the longest wait, beside the same with no run.
void BM_SubscribedAnswerAtARunsEnd(benchmark::State& state) {
  Rig rig;
  if (!rig.Ready()) return Fail(state, rig.Failure());
  const char* points = std::getenv("MORVASK_END_POINTS");
  if (!PrepareQuickScan(rig, points ? std::atoi(points) : 200000))
    return Fail(state, "the scan was not prepared; the server's log:\n" + rig.Log());
  Client subscribed(rig.Port(), -1);
  SItemList items = {IntItem(SThreadConfig::kItemResizeTransfers, 8)};
  int32_t key = 1;
  for (int32_t set = 0; set < 2; ++set)
    for (const auto& [kind, dimension] :
         {std::pair<uint8_t, uint32_t>{0, 1}, {16, 1}, {2, 0}, {8, 1}}) {
      SDataTransfer t;
      t.kind = kind;
      t.dataIndex = set;
      t.key = key++;
      t.traceDimension = dimension;
      SSerialBlock item(SThreadConfig::kItemTransfer);
      t.Serialize(item);
      items.push_back(std::move(item));
    }
  subscribed.Write(BlockBytes(tcpDataUpdateRequest, std::move(items)));
  if (!LearnWholeItems(subscribed)) return Fail(state, "no answer to a state request");
  const BenchCpuLoad load(state.range(0));
  SWaits idle, run;
  double runSeconds = 0;
  for (auto _ : state) {
    {
      std::atomic<bool> stop{false};
      std::jthread a([&] { AskEvery(subscribed, 100ms, stop, idle); });
      std::this_thread::sleep_for(3s);
      stop.store(true);
    }
    std::atomic<bool> stop{false};
    std::jthread a([&] { AskEvery(subscribed, 100ms, stop, run); });
    const auto t0 = Clock::now();
    rig.Operator().Write(
        BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, SDemonImage::kRunning)}));
    std::this_thread::sleep_for(1s);
    while (rig.Server().Runner().GetState() == SDemonImage::kRunning && Clock::now() < t0 + 300s)
      std::this_thread::sleep_for(50ms);
    runSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(3s);
    stop.store(true);
  }
  run.Show("subscribed client through a run's end");
  state.counters["idle_max_ms"] = idle.Max() * 1000;
  state.counters["run_end_max_ms"] = run.Max() * 1000;
  state.counters["run_s"] = runSeconds;
  state.counters["unanswered"] = idle.lost + run.lost;
}
BENCHMARK(BM_SubscribedAnswerAtARunsEnd)->Apply(AtLoads);

// A peer's batch block followed by a state request on the same connection,
// whose answer comes once the block was run: seconds to it, and the
// process's processor seconds meanwhile.
struct SBatchCost {
  double seconds = -1;
  double cpu = 0;
};
double ProcessCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
std::vector<uint8_t> BatchBlock(const std::string& payload) {
  SDataBlock b(tcpEditBatch);
  b.SetPayload(payload.data(), payload.size());
  b.WriteHeader();
  return Bytes(b);
}
SBatchCost RunBatch(Client& peer, const std::vector<uint8_t>& block) {
  SBatchCost cost;
  const double cpu = ProcessCpu();
  peer.Write(block);
  cost.seconds = peer.AskState();
  cost.cpu = ProcessCpu() - cpu;
  return cost;
}

// The batch blocks of up to 600 bytes in MORVASK_BATCH_DIR (the committed
// job_list corpus unless set), each sent by a peer (its edits not rationed
// here): the longest time and processor time one took, and what it was.
// Beside it the same peer's state request alone.
void BM_BatchBlockCostOfSmallBlocks(benchmark::State& state) {
  Rig rig;
  if (!rig.Ready()) return Fail(state, rig.Failure());
  rig.Server().SetEditRateForTest(1e12);
  const char* dir = std::getenv("MORVASK_BATCH_DIR");
  const fs::path corpus = dir ? fs::path(dir) : fs::path(MORVASK_BATCH_CORPUS);
  Client peer(rig.Port(), 0, "127.0.0.2");
  if (!LearnWholeItems(peer)) return Fail(state, "no answer to a state request");
  SBatchCost worst, idle;
  std::string worstName;
  int blocks = 0;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) idle.seconds = std::max(idle.seconds, peer.AskState());
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(corpus, ec)) {
      const std::string payload = ReadText(entry.path());
      if (payload.size() > 600) continue;
      const SBatchCost cost = RunBatch(peer, BatchBlock(payload));
      ++blocks;
      if (cost.seconds < 0 || cost.cpu > worst.cpu) {
        worst = cost;
        worstName = entry.path().filename().string();
      }
      if (cost.seconds < 0) break;
      // The queue each left is cleared.
      rig.Operator().Write(BlockBytes(tcpEditBatch, {IntItem(SJobList::kItemJobCount, 0)}));
    }
  }
  if (std::getenv("MORVASK_PEERS_SHOW"))
    std::fprintf(stderr, "costliest batch block: %s\n", worstName.c_str());
  state.counters["idle_max_ms"] = idle.seconds * 1000;
  state.counters["block_max_ms"] = worst.seconds * 1000;
  state.counters["block_max_cpu_ms"] = worst.cpu * 1000;
  state.counters["blocks"] = blocks;
}
BENCHMARK(BM_BatchBlockCostOfSmallBlocks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The operator's queue of `jobs` jobs of the lab's experiment.
std::vector<uint8_t> OperatorQueue(Rig& rig, int jobs) {
  const fs::path file =
      fs::temp_directory_path() / ("morvask-bench-job-" + std::to_string(::getpid()) + ".exp");
  std::ofstream(file, std::ios::binary) << EchoText(64, 16, 0);
  SItemList items = {IntItem(SJobList::kItemJobCount, jobs)};
  for (int i = 0; i < jobs; ++i) {
    SJob job;
    job.experiment = SExperiment::LoadExperiment(file.string(), "d01", {}, false);
    job.Serialize(items.emplace_back(SJobList::kItemJob), false);
  }
  std::filesystem::remove(file);
  (void)rig;
  return BlockBytes(tcpEditBatch, std::move(items));
}

// A peer's batch block of a few bytes (a job moved up) while the operator's
// queue holds `range(0)` jobs, not rationed here: its time and processor
// time, beside the same with an empty queue.
void BM_BatchBlockBesideOperatorQueue(benchmark::State& state) {
  Rig rig;
  if (!rig.Ready()) return Fail(state, rig.Failure());
  rig.Server().SetEditRateForTest(1e12);
  Client peer(rig.Port(), 0, "127.0.0.2");
  if (!LearnWholeItems(peer)) return Fail(state, "no answer to a state request");
  const std::vector<uint8_t> move = BlockBytes(tcpEditBatch, {IntItem(SJobList::kItemMoveUp, 1)});
  SBatchCost empty, full;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      const SBatchCost c = RunBatch(peer, move);
      empty.seconds = std::max(empty.seconds, c.seconds);
      empty.cpu = std::max(empty.cpu, c.cpu);
    }
    const int64_t echoes = rig.Operator().Seen(tcpEditBatch);
    rig.Operator().Write(OperatorQueue(rig, static_cast<int>(state.range(0))));
    rig.Operator().WaitFor(tcpEditBatch, echoes, 120s);
    for (int i = 0; i < 5; ++i) {
      const SBatchCost c = RunBatch(peer, move);
      full.seconds = std::max(full.seconds, c.seconds);
      full.cpu = std::max(full.cpu, c.cpu);
    }
  }
  state.counters["idle_max_ms"] = empty.seconds * 1000;
  state.counters["idle_max_cpu_ms"] = empty.cpu * 1000;
  state.counters["queue_max_ms"] = full.seconds * 1000;
  state.counters["queue_max_cpu_ms"] = full.cpu * 1000;
}
BENCHMARK(BM_BatchBlockBesideOperatorQueue)
    ->ArgName("jobs")
    ->Arg(200)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Another client asks for the state every 100 ms while peers of six
// addresses send the batch block of MORVASK_BATCH_FILE (the costliest of
// the corpus by default) again and again, rationed as the server has it.
void BM_ClientBesideSmallBatchBlocks(benchmark::State& state) {
  Rig rig;
  if (!rig.Ready()) return Fail(state, rig.Failure());
  const char* file = std::getenv("MORVASK_BATCH_FILE");
  const std::string payload =
      ReadText(file ? fs::path(file)
                    : fs::path(MORVASK_BATCH_CORPUS) / "seed_many_values_from_a_small_block");
  if (payload.empty()) return Fail(state, "no batch block");
  MeasureBesideFlood(state, rig, 12, 6, BatchBlock(payload));
}
BENCHMARK(BM_ClientBesideSmallBatchBlocks)->Apply(AtLoads);

}  // namespace

BENCHMARK_MAIN();
