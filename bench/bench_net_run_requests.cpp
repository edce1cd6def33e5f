// A client's state request during a run of 1,000,000 points on the dummy
// spectrometer, beside the same request with no run under way: the wait of
// each answer, for a client that only asks and for one subscribed to every
// broadcast and data set, and the bytes that one was sent.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/axis.h"
#include "core/data_transfer.h"
#include "core/tcpip_serial_block.h"
#include "core/variable.h"
#include "cpu_load.h"
#include "experiment/experiment.h"
#include "framework/demon_image.h"
#include "framework/dummy_device.h"
#include "framework/runner_options.h"
#include "loopback_blocks.h"
#include "net/server.h"
#include "net/thread_config.h"
#include "runner/demon.h"
#include "runner/spectrometer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

std::vector<uint8_t> BlockBytes(int code, SItemList items) {
  STCPIPSerialBlock b(code);
  b.Items = std::move(items);
  b.PackItems();
  b.BuildDataBlock();
  return Bytes(b);
}

std::size_t ItemCount(const std::vector<char>& payload) {
  SSerialBlock block;
  block.Bytes.assign(payload.begin(), payload.end());
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  return items.size();
}

// A connected client that reads everything it is sent, counts the bytes by
// command and answers waits for a block of a code.
class Client {
public:
  Client(uint16_t port, int32_t mask) : fd_(Dial(port)) {
    Write(BlockBytes(tcpPeerThreadConfig, {IntItem(SThreadConfig::kItemMask, mask)}));
    thread_ = std::jthread([this] { Read(); });
  }
  ~Client() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  void Write(const std::vector<uint8_t>& bytes) {
    const std::lock_guard lock(writeMutex_);
    WriteAll(fd_, bytes.data(), bytes.size());
  }
  // Blocks of code seen so far.
  int64_t Seen(int code) {
    const std::lock_guard lock(mutex_);
    return seen_[code];
  }
  // Waits until more than `after` blocks of code were seen; the last one's payload.
  bool WaitFor(int code, int64_t after, std::chrono::seconds within,
               std::vector<char>* payload = nullptr) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, within, [&] { return seen_[code] > after; })) return false;
    if (payload) *payload = last_[code];
    return true;
  }
  // A state request's answer: the whole runner image, more items than any
  // change or progress block carries.
  void SetWholeItems(std::size_t n) { wholeItems_.store(n); }
  // Sends a state request and waits for its answer; seconds, or -1.
  double AskState() {
    const int64_t before = answers_.load();
    const auto t0 = Clock::now();
    Write(BlockBytes(tcpInfoDemon, {}));
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 60s, [&] { return answers_.load() > before; })) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  uint64_t Bytes() const { return bytes_.load(); }
  uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    return ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0 ? ntohs(a.sin_port) : 0;
  }
  std::map<int, uint64_t> BytesByCode() {
    const std::lock_guard lock(mutex_);
    return bytesByCode_;
  }

private:
  void Read() {
    std::vector<char> payload;
    int code;
    while ((code = ReadBlock(fd_, payload)) >= 0) {
      bytes_.fetch_add(SDataBlock::kHeaderSize + payload.size());
      const bool answer = code == tcpInfoDemon && ItemCount(payload) >= wholeItems_.load();
      {
        const std::lock_guard lock(mutex_);
        ++seen_[code];
        bytesByCode_[code] += SDataBlock::kHeaderSize + payload.size();
        if (code != tcpDataUpdate) last_[code] = payload;
        if (answer) answers_.fetch_add(1);
      }
      cv_.notify_all();
    }
  }

  int fd_;
  std::mutex writeMutex_;
  std::mutex mutex_;  // seen_, last_, bytesByCode_
  std::condition_variable cv_;
  std::map<int, int64_t> seen_;
  std::map<int, std::vector<char>> last_;
  std::map<int, uint64_t> bytesByCode_;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<int64_t> answers_{0};
  std::atomic<std::size_t> wholeItems_{1000};
  std::jthread thread_;
};

SSerialBlock Subscription(uint8_t kind, int32_t set, int32_t key, uint32_t dimension) {
  SDataTransfer t;
  t.kind = kind;
  t.dataIndex = set;
  t.key = key;
  t.traceDimension = dimension;
  SSerialBlock item(SThreadConfig::kItemTransfer);
  t.Serialize(item);
  return item;
}

struct SWaits {
  std::vector<double> seconds;
  std::vector<double> at;  // when each was asked, seconds from the turn's start
  int lost = 0;
  double Max() const {
    return seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end());
  }
  double Median() const {
    if (seconds.empty()) return 0;
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
};

// Asks every 200 ms until stop; the waits of the answers.
void AskEvery200ms(Client& c, const std::atomic<bool>& stop, SWaits& into) {
  const auto t0 = Clock::now();
  while (!stop.load()) {
    into.at.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    const auto next = Clock::now() + 200ms;
    const double s = c.AskState();
    if (s < 0)
      ++into.lost;
    else
      into.seconds.push_back(s);
    std::this_thread::sleep_until(next);
  }
}

// An on-line server (the program's tick of 200 ms) with the dummy
// configuration loaded and the example echo experiment swept over `points`
// points (a transient of 4), prepared and ready to run.
class RunRig {
public:
  explicit RunRig(int points)
      : root_(fs::temp_directory_path() / ("morvask-bench-run-" + std::to_string(::getpid()))) {
    fs::create_directories(root_ / "data");
    server_ = std::make_unique<SServer>((root_ / "data").string(), 77);
    server_->SetTimerInterval(200);
    const std::string examples = MORVASK_EXAMPLES_DIR;
    server_->SetDirectories({(root_ / "data").string(), examples, (root_ / "data").string(),
                             (root_ / "data").string()});
    SRunnerOptions options;
    options.AutoSaveDir = (root_ / "save").string();
    options.ExpFinishSaveCopy = false;
    server_->Runner().ApplyOptions(options);
    server_->SetLogFile((root_ / "server.log").string());
    server_->SetAddress("127.0.0.1", 0);
    server_->Connect();
    // The program's own window runs the experiment: a peer may not make
    // axes of a million points.
    operator_ = std::make_unique<Client>(server_->ListeningPort(), -1);
    server_->SetOwnLinkPort(operator_->LocalPort());
    Prepare(examples, points);
  }
  ~RunRig() {
    operator_.reset();
    server_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  uint16_t Port() const { return server_->ListeningPort(); }
  bool Ready() const { return ready_; }
  const std::string& Failure() const { return failure_; }
  void Start() {
    operator_->Write(
        BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, SDemonImage::kRunning)}));
  }
  void Stop() {
    operator_->Write(
        BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, SDemonImage::kStopped)}));
  }
  int64_t PointsDone() {
    auto lock = server_->Runner().LockRunState();
    return server_->Runner().PointsDone;
  }

private:
  void Prepare(const std::string& examples, int points) {
    const int64_t configs = operator_->Seen(tcpInfoCFGCFPfile);
    operator_->Write(BlockBytes(tcpLoadCFGCFPfile, {IntItem(0, 0), TextItem(1, "dummy.cfg")}));
    if (!operator_->WaitFor(tcpInfoCFGCFPfile, configs, 60s)) return Fail("no configuration");
    {
      auto lock = server_->Lock();
      for (int32_t i = 1; SDevice* d = server_->Spectrometer().GetDevice(i); ++i)
        if (SDeviceProp* p = d->GetProperty(SDummyDevice::kDelay)) p->SetValue(0.0);
    }
    std::ifstream in(examples + "/echo.exp", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string exp = text.str();
    const auto replace = [&](const std::string& from, const std::string& to) {
      const auto at = exp.find(from);
      if (at != std::string::npos) exp.replace(at, from.size(), to);
    };
    replace("sweep0 = X,64,1,tau,techo", "sweep0 = X," + std::to_string(points) + ",1,tau,techo");
    replace("transient = T,512,1,a,b",
            "transient = T," + std::to_string(EnvInt("MORVASK_RUN_TRANSIENT", 4)) + ",1,a,b");
    const fs::path file = root_ / "data" / "large.exp";
    std::ofstream(file, std::ios::binary) << exp;
    auto experiment = SExperiment::LoadExperiment(file.string(), "d01", {}, false);
    if (!experiment) return Fail("the experiment did not load");
    experiment->expAxes.GetAxis(kAxisSignal, false)->FindVariable("a")->SetSource("Re@Digitizer");
    const int64_t prepared = operator_->Seen(tcpInfoTPLEXPfile);
    STCPIPSerialBlock send(tcpSendTPLEXPfile);
    experiment->Serialize(send, 0);
    send.BuildDataBlock();
    operator_->Write(Bytes(send));
    std::vector<char> copy;
    if (!operator_->WaitFor(tcpInfoTPLEXPfile, prepared, 120s, &copy))
      return Fail("the experiment was not prepared");
    SExperiment mirror;
    SSerialBlock payload;
    payload.Bytes.assign(copy.begin(), copy.end());
    mirror.Deserialize(payload);
    mirror.ClearChanges();
    if (SVariable* repTime = mirror.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime"))
      repTime->SetDefinitionText("1 ms");
    mirror.expAxes.GetAxis(kAxisP, false)->SetRepeats(1000);
    STCPIPSerialBlock edit(tcpEditTPLEXPfile);
    mirror.Serialize(edit, 1);
    edit.BuildDataBlock();
    operator_->Write(Bytes(edit));
    const auto until = Clock::now() + 120s;
    while (Clock::now() < until) {
      {
        auto lock = server_->Runner().LockExperiment();
        if (SExperiment* e = server_->Runner().GetExperiment()) {
          SExperimentLock experimentLock(*e);
          if (e->state == 1) {
            ready_ = true;
            return;
          }
          failure_ = e->errorText;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    Fail("the experiment is not ready: " + failure_);
  }
  void Fail(std::string why) {
    std::ifstream log(root_ / "server.log");
    std::stringstream lines;
    lines << log.rdbuf();
    failure_ = std::move(why) + "; the server's log:\n" + lines.str();
  }

  fs::path root_;
  std::unique_ptr<SServer> server_;
  std::unique_ptr<Client> operator_;
  bool ready_ = false;
  std::string failure_;
};

// Both clients ask every 200 ms for `seconds`; `begin` runs once they ask.
struct STurn {
  SWaits asker, subscribed;
  uint64_t subscribedBytes = 0;
  std::map<int, uint64_t> byCode;
  double seconds = 0;
};

STurn Turn(Client& asker, Client& subscribed, int seconds,
           const std::function<void()>& begin = nullptr) {
  STurn turn;
  std::atomic<bool> stop{false};
  const uint64_t bytes0 = subscribed.Bytes();
  const auto codes0 = subscribed.BytesByCode();
  const auto t0 = Clock::now();
  {
    std::jthread a([&] { AskEvery200ms(asker, stop, turn.asker); });
    std::jthread b([&] { AskEvery200ms(subscribed, stop, turn.subscribed); });
    if (begin) begin();
    std::this_thread::sleep_until(t0 + std::chrono::seconds(seconds));
    stop.store(true);
  }
  turn.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  turn.subscribedBytes = subscribed.Bytes() - bytes0;
  turn.byCode = subscribed.BytesByCode();
  for (const auto& [code, n] : codes0) turn.byCode[code] -= n;
  return turn;
}

// A client that only asks and one subscribed to every broadcast and to every
// view of both data sets ask for the runner's state every 200 ms: first with
// no run (the reference), then from the start of a run of 1,000,000 points
// on. Waits (longest, median) of each, bytes a second the subscribed one was
// sent (beside the same with no run), by command, and the run's points a
// second. Arg: the load added (0 none, 2 two busy threads per core).
// MORVASK_RUN_SECONDS (20), MORVASK_RUN_POINTS, MORVASK_RUN_TRANSIENT (4)
// change the run; MORVASK_RUN_SHOW=1 prints every wait above 50 ms.
void BM_StateRequestDuringMillionPointRunBesideIdle(benchmark::State& state) {
  const int points = EnvInt("MORVASK_RUN_POINTS", 1000000);
  const int seconds = EnvInt("MORVASK_RUN_SECONDS", 20);
  RunRig rig(points);
  if (!rig.Ready()) {
    state.SkipWithError(rig.Failure().c_str());
    return;
  }
  Client asker(rig.Port(), 0);
  Client subscribed(rig.Port(), -1);
  // Every view a client may open: the scan, the sum, the live trace and the
  // runner-filled trace of both data sets, along the swept axis.
  SItemList items = {IntItem(SThreadConfig::kItemResizeTransfers, 8)};
  int32_t key = 1;
  for (int32_t set = 0; set < 2; ++set) {
    items.push_back(Subscription(0, set, key++, 1));
    items.push_back(Subscription(16, set, key++, 1));
    items.push_back(Subscription(2, set, key++, 0));
    items.push_back(Subscription(8, set, key++, 1));
  }
  subscribed.Write(BlockBytes(tcpDataUpdateRequest, std::move(items)));
  // The whole image's item count, from an answer with nothing else sent.
  {
    std::vector<char> whole;
    const int64_t before = asker.Seen(tcpInfoDemon);
    asker.Write(BlockBytes(tcpInfoDemon, {}));
    if (!asker.WaitFor(tcpInfoDemon, before, 30s, &whole)) {
      state.SkipWithError("no answer to a state request");
      return;
    }
    const std::size_t n = ItemCount(whole);
    asker.SetWholeItems(n);
    subscribed.SetWholeItems(n);
  }
  STurn idle, run;
  int64_t pointsDone = 0;
  const BenchCpuLoad load(state.range(0));
  for (auto _ : state) {
    idle = Turn(asker, subscribed, seconds / 4 + 1);
    run = Turn(asker, subscribed, seconds, [&] { rig.Start(); });
    pointsDone = rig.PointsDone();
    rig.Stop();
  }
  const auto ms = [](double s) { return s * 1000; };
  if (std::getenv("MORVASK_RUN_SHOW"))
    for (const SWaits* w : {&run.asker, &run.subscribed})
      for (std::size_t i = 0; i < w->seconds.size(); ++i)
        if (w->seconds[i] > 0.05)
          std::fprintf(stderr, "wait %.3f s, asked %.3f s after the start\n", w->seconds[i],
                       w->at[i]);
  state.counters["idle_max_ms"] = ms(std::max(idle.asker.Max(), idle.subscribed.Max()));
  state.counters["idle_p50_ms"] = ms(idle.asker.Median());
  state.counters["run_max_ms"] = ms(run.asker.Max());
  state.counters["run_p50_ms"] = ms(run.asker.Median());
  state.counters["sub_run_max_ms"] = ms(run.subscribed.Max());
  state.counters["sub_run_p50_ms"] = ms(run.subscribed.Median());
  state.counters["unanswered"] =
      run.asker.lost + run.subscribed.lost + idle.asker.lost + idle.subscribed.lost;
  state.counters["sub_run_KB_per_s"] = double(run.subscribedBytes) / 1e3 / run.seconds;
  state.counters["sub_idle_KB_per_s"] = double(idle.subscribedBytes) / 1e3 / idle.seconds;
  state.counters["points_per_s"] = double(pointsDone) / run.seconds;
  for (const auto& [code, n] : run.byCode)
    if (n > 0)
      state.counters["KB_per_s_code_" + std::to_string(code)] = double(n) / 1e3 / run.seconds;
}
BENCHMARK(BM_StateRequestDuringMillionPointRunBesideIdle)
    ->ArgName("load")
    ->Arg(0)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
