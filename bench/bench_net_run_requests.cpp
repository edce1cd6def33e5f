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
#include <initializer_list>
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
#include "net/server.h"
#include "net/thread_config.h"
#include "net_bench_client.h"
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

// What a run sweeps: points of the swept axis, samples of each point's
// transient, the repetition time and the scans (repeats of the outer axis).
struct SRunShape {
  int points = 1000000;
  int transient = 4;
  std::string repTime = "1 ms";
  int scans = 1000;
  // Each scan's end writes a periodic copy of the stored scans.
  bool copies = false;
  // Points of the swept axis taken in one block of the devices (1: each
  // point alone).
  int packed = 1;
  // Where the devices' commands run (the runner option's values).
  int8_t deviceThreads = SRunnerOptions::kDeviceThreadPerDevice;
};

// An on-line server (the program's tick of 200 ms) with the dummy
// configuration loaded and the example echo experiment swept as `shape`
// says, prepared and ready to run.
class RunRig {
public:
  explicit RunRig(const SRunShape& shape)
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
    options.DeviceThreadType = shape.deviceThreads;
    server_->Runner().ApplyOptions(options);
    server_->SetLogFile((root_ / "server.log").string());
    server_->SetAddress("127.0.0.1", 0);
    server_->Connect();
    // The program's own window runs the experiment: a peer may not make
    // axes of a million points.
    operator_ = std::make_unique<Client>(server_->ListeningPort(), -1);
    server_->SetOwnLinkPort(operator_->LocalPort());
    Prepare(examples, shape);
    if (ready_ && shape.copies)
      operator_->Write(BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemAutoSave, 1),
                                                 IntItem(SDemonImage::kItemAutoSavePeriod, 0)}));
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
  void Ready() {
    operator_->Write(
        BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, SDemonImage::kReady)}));
  }
  int64_t PointsDone() {
    auto lock = server_->Runner().LockRunState();
    return server_->Runner().PointsDone;
  }
  // Periodic copies written so far (a header and a data file each).
  int Copies() const {
    std::error_code ec;
    int files = 0;
    for (auto it = fs::recursive_directory_iterator(root_ / "save", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec) && it->path().extension() == ".exp") ++files;
    return files;
  }
  const fs::path& Root() const { return root_; }
  SServer& Server() { return *server_; }
  Client& Operator() { return *operator_; }

private:
  void Prepare(const std::string& examples, const SRunShape& shape) {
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
    replace("sweep0 = X,64,1,tau,techo",
            "sweep0 = X," + std::to_string(shape.points) + ",1,tau,techo");
    replace("transient = T,512,1,a,b",
            "transient = T," + std::to_string(shape.transient) + ",1,a,b");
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
      repTime->SetDefinitionText(shape.repTime);
    mirror.expAxes.GetAxis(kAxisP, false)->SetRepeats(shape.scans);
    if (shape.packed > 1) {
      mirror.packAxis = shape.packed;
      mirror.maxSeqPerShot = shape.packed;
      mirror.itemStates.Mark(SExperiment::sidPackAxis);
      mirror.itemStates.Mark(SExperiment::sidMaxSeqPerShot);
    }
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

// The waits of both clients in a turn, and what the subscribed one was sent.
struct STurn {
  SWaits asker, subscribed;
  uint64_t subscribedBytes = 0;
  std::map<int, uint64_t> byCode;
  double seconds = 0;
};

// Both clients ask every 200 ms for `seconds` at least and, when `until` is
// given, until it holds (`most` seconds at the longest); `begin` runs once
// they ask.
STurn Turn(Client& asker, Client& subscribed, int seconds,
           const std::function<void()>& begin = nullptr,
           const std::function<bool()>& until = nullptr, int most = 0) {
  STurn turn;
  std::atomic<bool> stop{false};
  const uint64_t bytes0 = subscribed.Bytes();
  const auto codes0 = subscribed.BytesByCode();
  const auto t0 = Clock::now();
  {
    std::jthread a([&] { AskEvery(asker, 200ms, stop, turn.asker); });
    std::jthread b([&] { AskEvery(subscribed, 200ms, stop, turn.subscribed); });
    if (begin) begin();
    std::this_thread::sleep_until(t0 + std::chrono::seconds(seconds));
    if (until)
      while (!until() && Clock::now() < t0 + std::chrono::seconds(most))
        std::this_thread::sleep_for(100ms);
    stop.store(true);
  }
  turn.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  turn.subscribedBytes = subscribed.Bytes() - bytes0;
  turn.byCode = subscribed.BytesByCode();
  for (const auto& [code, n] : codes0) turn.byCode[code] -= n;
  return turn;
}

// The whole image's item count, from an answer with nothing else sent: the
// answers the clients wait for.
// Skips the benchmark, with the reason, when the rig could not be made ready.
bool NotReady(benchmark::State& state, const RunRig& rig) {
  if (rig.Ready()) return false;
  state.SkipWithError(rig.Failure().c_str());
  return true;
}

bool LearnWholeItems(Client& asker, std::initializer_list<Client*> clients) {
  std::vector<char> whole;
  const int64_t before = asker.Seen(tcpInfoDemon);
  asker.Write(BlockBytes(tcpInfoDemon, {}));
  if (!asker.WaitFor(tcpInfoDemon, before, 30s, &whole)) return false;
  for (Client* c : clients) c->SetWholeItems(ItemCount(whole));
  return true;
}

// What a run turn asks of the run: its least length, and when given, what
// must have happened before it ends (within `most` seconds).
struct SRunTurn {
  int seconds = 20;
  std::function<bool(RunRig&)> until;
  int most = 0;
};

// Every view a client may open: the scan, the sum, the live trace and the
// runner-filled trace of both data sets, along the swept axis.
void SubscribeToEveryView(Client& client) {
  SItemList items = {IntItem(SThreadConfig::kItemResizeTransfers, 8)};
  int32_t key = 1;
  for (int32_t set = 0; set < 2; ++set) {
    items.push_back(Subscription(0, set, key++, 1));
    items.push_back(Subscription(16, set, key++, 1));
    items.push_back(Subscription(2, set, key++, 0));
    items.push_back(Subscription(8, set, key++, 1));
  }
  client.Write(BlockBytes(tcpDataUpdateRequest, std::move(items)));
}

// The subscribed client subscribes; both learn the runner's whole state.
// False, the benchmark skipped, when the state is not answered.
bool Answered(benchmark::State& state, Client& asker, Client& subscribed) {
  SubscribeToEveryView(subscribed);
  if (LearnWholeItems(asker, {&asker, &subscribed})) return true;
  state.SkipWithError("no answer to a state request");
  return false;
}

// A client that only asks and one subscribed to every broadcast and to every
// view of both data sets ask for the runner's state every 200 ms: first with
// no run (the reference), then from the start of the run on. Waits (longest,
// median) of each, bytes a second the subscribed one was sent (beside the
// same with no run), by command, and the run's points a second. Arg: the
// load added (0 none, 2 two busy threads per core, 3 eight).
void MeasureRun(benchmark::State& state, const SRunShape& shape, const SRunTurn& turn) {
  RunRig rig(shape);
  if (NotReady(state, rig)) return;
  Client asker(rig.Port(), 0);
  Client subscribed(rig.Port(), -1);
  if (!Answered(state, asker, subscribed)) return;
  STurn idle, run;
  int64_t pointsDone = 0;
  int copies = 0;
  const BenchCpuLoad load(state.range(0));
  // A client that comes, asks once and goes every 500 ms, as a script run
  // again and again does: what connections leave is given back to the
  // system now and then.
  std::jthread passing([port = rig.Port()](std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        Client once(port, 0);
        once.Write(BlockBytes(tcpInfoDemon, {}));
        once.WaitFor(tcpInfoDemon, 0, 5s);
      }
      std::this_thread::sleep_for(500ms);
    }
  });
  for (auto _ : state) {
    idle = Turn(asker, subscribed, turn.seconds / 4 + 1);
    std::function<bool()> until;
    if (turn.until) until = [&] { return turn.until(rig); };
    run = Turn(
        asker, subscribed, turn.seconds, [&] { rig.Start(); }, until, turn.most);
    pointsDone = rig.PointsDone();
    copies = rig.Copies();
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
  state.counters["run_s"] = run.seconds;
  state.counters["copies"] = copies;
  for (const auto& [code, n] : run.byCode)
    if (n > 0)
      state.counters["KB_per_s_code_" + std::to_string(code)] = double(n) / 1e3 / run.seconds;
}

// The first seconds of a run of 1,000,000 points (a transient of 4 each).
// MORVASK_RUN_SECONDS (20), MORVASK_RUN_POINTS, MORVASK_RUN_TRANSIENT (4)
// change the run; MORVASK_RUN_SHOW=1 prints every wait above 50 ms.
void BM_StateRequestDuringMillionPointRunBesideIdle(benchmark::State& state) {
  SRunShape shape;
  shape.points = EnvInt("MORVASK_RUN_POINTS", 1000000);
  shape.transient = EnvInt("MORVASK_RUN_TRANSIENT", 4);
  MeasureRun(state, shape, {EnvInt("MORVASK_RUN_SECONDS", 20), nullptr, 0});
}
BENCHMARK(BM_StateRequestDuringMillionPointRunBesideIdle)->Apply(AtLoads);

// Scans of 1,000,000 points each (MORVASK_SCAN_POINTS, a transient of
// MORVASK_SCAN_TRANSIENT samples, 4), the points made quickly (a repetition
// time of 1 us, the devices' commands run in the runner's thread, as the
// runner's option DeviceThreadType 0 has it: MORVASK_SCAN_THREADS, 0; with a
// thread for each device a point waits for four hand-overs, which a busy
// loop on every core makes milliseconds each), run until two scans ended and
// each wrote its periodic copy of the stored scans (at least
// MORVASK_RUN_SECONDS, 10, at most MORVASK_RUN_MOST_SECONDS, 300): the work
// of a scan's end and of a copy grows with the scan's points, the state
// requests beside it must not.
void BM_StateRequestThroughScanEndsAndCopiesBesideIdle(benchmark::State& state) {
  SRunShape shape;
  shape.points = EnvInt("MORVASK_SCAN_POINTS", 1000000);
  shape.transient = EnvInt("MORVASK_SCAN_TRANSIENT", 4);
  shape.packed = EnvInt("MORVASK_SCAN_PACKED", 1);
  shape.deviceThreads = static_cast<int8_t>(EnvInt("MORVASK_SCAN_THREADS", 0));
  shape.repTime = "1 us";
  shape.copies = true;
  MeasureRun(state, shape,
             {EnvInt("MORVASK_RUN_SECONDS", 10), [](RunRig& rig) { return rig.Copies() >= 2; },
              EnvInt("MORVASK_RUN_MOST_SECONDS", 300)});
}
BENCHMARK(BM_StateRequestThroughScanEndsAndCopiesBesideIdle)->Apply(AtLoads);

// The lab's run as the example has it: 1,000,000 points (a transient of 4),
// a repetition time of 1 ms, two scans, auto-save on, a thread for each
// device. A client that only asks and one subscribed to every view ask for
// the runner's state every 200 ms, first with no run (the reference), then
// through the first MORVASK_RUN_SECONDS (8) of each of MORVASK_RUN_STARTS
// (3) starts from Ready (each stopped, its end let finish and the runner
// made ready again between them, not measured): the longest wait of each
// beside the reference. Arg: the load added (0 none, 2 two busy threads
// per core, 3 eight). MORVASK_RUN_SHOW=1 prints every wait above 50 ms.
void BM_StateRequestAtAMillionPointStart(benchmark::State& state) {
  SRunShape shape;
  shape.points = EnvInt("MORVASK_RUN_POINTS", 1000000);
  shape.scans = 2;
  shape.copies = true;
  shape.deviceThreads = SRunnerOptions::kDeviceThreadPerDevice;
  RunRig rig(shape);
  if (NotReady(state, rig)) return;
  Client asker(rig.Port(), 0);
  Client subscribed(rig.Port(), -1);
  if (!Answered(state, asker, subscribed)) return;
  const int seconds = EnvInt("MORVASK_RUN_SECONDS", 8);
  const int starts = EnvInt("MORVASK_RUN_STARTS", 3);
  const BenchCpuLoad load(state.range(0));
  STurn idle;
  double askerMax = 0, subscribedMax = 0;
  int lost = 0, made = 0;
  const auto ready = [&](int8_t want) {
    const auto until = Clock::now() + 300s;
    while (rig.Server().Runner().GetState() != want && Clock::now() < until)
      std::this_thread::sleep_for(100ms);
    return rig.Server().Runner().GetState() == want;
  };
  for (auto _ : state) {
    idle = Turn(asker, subscribed, seconds);
    for (int i = 0; i < starts; ++i) {
      const STurn run = Turn(asker, subscribed, seconds, [&] { rig.Start(); });
      askerMax = std::max(askerMax, run.asker.Max());
      subscribedMax = std::max(subscribedMax, run.subscribed.Max());
      lost += run.asker.lost + run.subscribed.lost;
      if (std::getenv("MORVASK_RUN_SHOW"))
        for (const SWaits* w : {&run.asker, &run.subscribed})
          for (std::size_t k = 0; k < w->seconds.size(); ++k)
            if (w->seconds[k] > 0.05)
              std::fprintf(stderr, "start %d: wait %.3f s, asked %.3f s after the start\n", i + 1,
                           w->seconds[k], w->at[k]);
      ++made;
      rig.Stop();
      if (!ready(SDemonImage::kStopped)) break;
      rig.Ready();
      if (!ready(SDemonImage::kReady)) break;
    }
  }
  state.counters["idle_max_ms"] = std::max(idle.asker.Max(), idle.subscribed.Max()) * 1000;
  state.counters["start_max_ms"] = askerMax * 1000;
  state.counters["sub_start_max_ms"] = subscribedMax * 1000;
  state.counters["starts"] = made;
  state.counters["unanswered"] = lost + idle.asker.lost + idle.subscribed.lost;
}
BENCHMARK(BM_StateRequestAtAMillionPointStart)->Apply(AtLoads);

// A header of about 15.5 MB: the example echo experiment swept over
// 1,000,000 points (a transient of 4), with sample information of 200,000
// lines.
std::string EchoExperiment(const std::string& examples) {
  std::ifstream in(examples + "/echo.exp", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string LargeHeader(const std::string& examples) {
  std::string exp = EchoExperiment(examples);
  const auto replace = [&](const std::string& from, const std::string& to) {
    if (const auto at = exp.find(from); at != std::string::npos) exp.replace(at, from.size(), to);
  };
  replace("sweep0 = X,64,1,tau,techo", "sweep0 = X,1000000,1,tau,techo");
  replace("transient = T,512,1,a,b", "transient = T,4,1,a,b");
  exp += "\n[sampleinfo]\n";
  const std::string filler(60, 'x');
  for (int i = 0; i < 200000; ++i) exp += "line" + std::to_string(i) + " = " + filler + "\n";
  return exp;
}

// A client asks for the runner's state every 100 ms while the program's own
// window loads a header of about 15.5 MB (its 1,000,000-point experiment
// read, prepared and echoed to every client), beside the same requests with
// no load. Arg 0: load added (0 none, 2 two busy threads per core, 3 eight); arg 1:
// 1 when the configuration is loaded just before, as at the program's start
// (the experiment waits for its instruments), 0 when it is loaded already.
void BM_StateRequestBesideALargeLoad(benchmark::State& state) {
  SRunShape shape;
  shape.points = 64;
  RunRig rig(shape);
  if (NotReady(state, rig)) return;
  std::ofstream(rig.Root() / "data" / "large-header.exp", std::ios::binary)
      << LargeHeader(MORVASK_EXAMPLES_DIR);
  Client asker(rig.Port(), 0);
  Client& own = rig.Operator();
  if (!LearnWholeItems(asker, {&asker})) {
    state.SkipWithError("no answer to a state request");
    return;
  }
  const BenchCpuLoad load(state.range(0));
  SWaits idle, during;
  double loadSeconds = 0;
  for (auto _ : state) {
    {
      std::atomic<bool> stop{false};
      std::jthread a([&] { AskEvery(asker, 100ms, stop, idle); });
      std::this_thread::sleep_for(3s);
      stop.store(true);
    }
    std::atomic<bool> stop{false};
    std::jthread a([&] { AskEvery(asker, 100ms, stop, during); });
    std::this_thread::sleep_for(300ms);
    const int64_t echoes = own.Seen(tcpInfoTPLEXPfile);
    const auto t0 = Clock::now();
    if (state.range(1) == 1)
      own.Write(BlockBytes(tcpLoadCFGCFPfile, {IntItem(0, 0), TextItem(1, "dummy.cfg")}));
    own.Write(BlockBytes(tcpLoadTPLEXPfile, {IntItem(0, 3), TextItem(1, "large-header.exp")}));
    if (!own.WaitFor(tcpInfoTPLEXPfile, echoes + state.range(1), 300s)) {
      std::ifstream log(rig.Root() / "server.log");
      std::stringstream lines;
      lines << log.rdbuf();
      const std::string why = "no echo of the load; the server's log:\n" + lines.str();
      state.SkipWithError(why.c_str());
    }
    loadSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(300ms);
    stop.store(true);
  }
  state.counters["idle_max_ms"] = idle.Max() * 1000;
  state.counters["load_max_ms"] = during.Max() * 1000;
  state.counters["load_p50_ms"] = during.Median() * 1000;
  state.counters["unanswered"] = idle.lost + during.lost;
  state.counters["load_s"] = loadSeconds;
}
// Rows of both loads and both values of a second argument, once each.
void LoadRows(benchmark::internal::Benchmark* rows, const char* second) {
  rows->ArgNames({"load", second});
  for (const int64_t value : {0, 1})
    for (const int64_t load : {0, 2}) rows->Args({load, value});
  rows->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
}
BENCHMARK(BM_StateRequestBesideALargeLoad)->Apply([](auto* rows) { LoadRows(rows, "start"); });

// As the program starts: its window loads the configuration and then an
// experiment, and clients connect meanwhile. Every 100 ms a newcomer dials,
// asks what a window asks as it connects (the configuration, the
// experiment, then the runner's state) and leaves once the state came, until
// the experiment's echo came and two seconds after (they are sent the
// experiment as loaded): the wait of each newcomer's first state answer. Arg 0:
// load added (0 none, 2 two busy threads per core, 3 eight); arg 1: 1 loads the
// 1,000,000-point header of about 15.5 MB, 0 the example echo experiment
// (the reference).
void BM_FirstStateRequestAtAStart(benchmark::State& state) {
  SRunShape shape;
  shape.points = 64;
  RunRig rig(shape);
  if (NotReady(state, rig)) return;
  const bool large = state.range(1) == 1;
  std::ofstream(rig.Root() / "data" / "start.exp", std::ios::binary)
      << (large ? LargeHeader(MORVASK_EXAMPLES_DIR) : EchoExperiment(MORVASK_EXAMPLES_DIR));
  std::size_t wholeItems = 0;
  {
    Client first(rig.Port(), 0);
    std::vector<char> whole;
    first.Write(BlockBytes(tcpInfoDemon, {}));
    if (!first.WaitFor(tcpInfoDemon, 0, 30s, &whole)) {
      state.SkipWithError("no answer to a state request");
      return;
    }
    wholeItems = ItemCount(whole);
  }
  Client& own = rig.Operator();
  const BenchCpuLoad load(state.range(0));
  SWaits firsts;
  double loadSeconds = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    int dialled = 0;
    std::jthread newcomers([&] {
      while (!stop.load()) {
        const auto next = Clock::now() + 100ms;
        {
          // Each from an address of its own, as labs' clients: what one
          // address's replies cost holds only that address's requests.
          Client newcomer(rig.Port(), 0, "127.0.0." + std::to_string(2 + dialled++ % 250));
          newcomer.SetWholeItems(wholeItems);
          for (const int code : {tcpInfoCFGCFPfile, tcpInfoTPLEXPfile})
            newcomer.Write(BlockBytes(code, {}));
          firsts.Add(newcomer.Ok() ? newcomer.AskState() : -1, 0);
        }
        std::this_thread::sleep_until(next);
      }
    });
    const int64_t echoes = own.Seen(tcpInfoTPLEXPfile);
    const auto t0 = Clock::now();
    own.Write(BlockBytes(tcpLoadCFGCFPfile, {IntItem(0, 0), TextItem(1, "dummy.cfg")}));
    own.Write(BlockBytes(tcpLoadTPLEXPfile, {IntItem(0, 3), TextItem(1, "start.exp")}));
    if (!own.WaitFor(tcpInfoTPLEXPfile, echoes + 1, 300s))
      state.SkipWithError("no echo of the start's experiment");
    loadSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(2s);
    stop.store(true);
  }
  state.counters["first_max_ms"] = firsts.Max() * 1000;
  state.counters["first_p50_ms"] = firsts.Median() * 1000;
  state.counters["newcomers"] = static_cast<double>(firsts.seconds.size());
  state.counters["unanswered"] = firsts.lost;
  state.counters["load_s"] = loadSeconds;
}
BENCHMARK(BM_FirstStateRequestAtAStart)->Apply([](auto* rows) { LoadRows(rows, "large"); });

}  // namespace

BENCHMARK_MAIN();
