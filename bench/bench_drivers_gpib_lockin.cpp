// A 100-point run of an SR830 lock-in on the "EMVISA" GPIB module, bound to
// the fake GPIB library: each point is one "snap?1,2" query, as the driver
// makes it. Beside it, in turns within the same repetition, the reference:
// the same library calls by hand (ibwrta, two ibwait, ibrda, two ibwait) with the
// checks a correct program makes, and the two numbers read with
// std::from_chars; and, to tell the driver's share from the
// session layer's, the same query through a text link on a second device of
// the module (link). The module's write and read delays are set to 0 here;
// with the defaults (50 ms each) every query costs 100 ms more, by design.
// Goal: driver <= 1.45x the calls by hand. Counters: driver_us, link_us and
// hand_us per run of 100 points, ratio (driver / hand), link_ratio.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/ini_file.h"
#include "core/mail_box.h"
#include "drivers/digitizers/sr830.h"
#include "framework/acquisition_slice.h"
#include "framework/device_interface.h"
#include "framework/device_prop.h"
#include "framework/device_thread.h"
#include "framework/text_link.h"
#include "framework/text_session.h"
#include "interfaces/bus_interfaces.h"
#include "interfaces/em_visa.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPoints = 100;
constexpr const char* kReply = "0.125,-8.27e-4\n";
// The lock-in's answer to its identity query, of the model its keys choose.
constexpr const char* kIdentity = "Stanford_Research_Systems,SR844,s/n00001,ver1.007\n";

struct Library {
  Library() : handle(dlopen(MORVASK_BENCH_GPIB, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle) return;
    ibwrta = reinterpret_cast<decltype(ibwrta)>(dlsym(handle, "ibwrta"));
    ibrda = reinterpret_cast<decltype(ibrda)>(dlsym(handle, "ibrda"));
    ibwait = reinterpret_cast<decltype(ibwait)>(dlsym(handle, "ibwait"));
    ibcnt = reinterpret_cast<volatile int*>(dlsym(handle, "ibcnt"));
    auto reply =
        reinterpret_cast<void (*)(const void*, unsigned long)>(dlsym(handle, "FakeGpibSetReply"));
    if (reply) reply(kReply, std::char_traits<char>::length(kReply));
    auto identity = reinterpret_cast<void (*)(const char*, const void*, unsigned long)>(
        dlsym(handle, "FakeGpibSetIdentity"));
    if (identity) identity("*IDN?", kIdentity, std::char_traits<char>::length(kIdentity));
  }
  ~Library() {
    if (handle) dlclose(handle);
  }
  bool Ready() const { return handle && ibwrta && ibrda && ibwait && ibcnt; }

  void* handle;
  int (*ibwrta)(int, const void*, long) = nullptr;
  int (*ibrda)(int, void*, long) = nullptr;
  int (*ibwait)(int, int) = nullptr;
  volatile int* ibcnt = nullptr;
};

// The reference point: the library calls the driver's query makes, by hand,
// with what a correct program must check and no more: each call's status
// (ERR; a wait must end with CMPL), the count read, and the reply's two
// numbers, their separator and the line end after them. A point that fails
// is counted, as the driver reports it.
struct HandPointResult {
  double x = 0, y = 0;
  bool ok = false;
};

HandPointResult HandPoint(const Library& lib, int device) {
  static constexpr char kQuery[] = "snap?1,2";
  HandPointResult point;
  char buffer[256];
  // A look at the status that does not block (a wait for CMPL would block up
  // to the device's time-out, beyond the asynchronous one), then the wait
  // that ends the complete transfer.
  auto waited = [&] {
    if ((lib.ibwait(device, 0) & (kGpibERR | kGpibCMPL)) != kGpibCMPL) return false;
    const int status = lib.ibwait(device, kGpibDeviceWaitMask);
    return (status & (kGpibERR | kGpibCMPL)) == kGpibCMPL;
  };
  if ((lib.ibwrta(device, kQuery, sizeof kQuery - 1) & kGpibERR) || !waited()) return point;
  if ((lib.ibrda(device, buffer, sizeof buffer) & kGpibERR) || !waited()) return point;
  const int count = *lib.ibcnt;
  const char* const end = buffer + std::clamp(count, 0, static_cast<int>(sizeof buffer));
  const auto first = std::from_chars(buffer, end, point.x);
  if (first.ec != std::errc() || first.ptr == end || *first.ptr != ',') return point;
  const auto second = std::from_chars(first.ptr + 1, end, point.y);
  if (second.ec != std::errc()) return point;
  const char* rest = second.ptr;
  while (rest < end && (*rest == '\n' || *rest == '\r')) ++rest;
  point.ok = rest == end;
  return point;
}

void BM_GpibLockIn100Points(benchmark::State& state) {
  Library lib;
  if (!lib.Ready()) {
    state.SkipWithError("the fake GPIB library did not load");
    return;
  }
  // The server's log, as a run has it: what a point writes there is timed too.
  SMailBox log;
  const SServerLogScope logScope(&log);
  SIniFileEx ini("");
  ini.LoadFromText(std::string("[interfaces]\nEMVISA=") + MORVASK_BENCH_GPIB +
                   "\n[Lockin]\nVISAresName=GPIB0::8::INSTR\nVISAWriteTime=0\n"
                   "VISAReadTime=0\n[Link]\nVISAresName=GPIB0::9::INSTR\nVISAWriteTime=0\n"
                   "VISAReadTime=0\n");
  InstallBusInterfaces();
  SDeviceInterface registry(&ini);
  SSR830 lockin("Lockin", &ini, &registry);
  lockin.LoadSettings(&ini);
  if (lockin.GetState() < SDeviceImage::kStateIdle) {
    state.SkipWithError("the lock-in did not open");
    return;
  }
  // X and Y, both read at every point, each with the one-value slice and the
  // data index a run gives a point detector, so that its values are taken
  // as in a run.
  for (int32_t i = SSR830::kFirstChannel; i < lockin.GetPropCount(); ++i) {
    SAcquisitionSlice slice;
    slice.readActive = true;
    lockin.SetReadValue(i, nullptr, slice);
    lockin.PrepareDataIndex(i, 0);
  }
  auto* linkSession =
      dynamic_cast<STextBasedInterfaceSession*>(registry.OpenSession("EMVISA", "Link", &ini, 0));
  if (!linkSession || !linkSession->IsOpen()) {
    state.SkipWithError("the link's session did not open");
    return;
  }
  // Asynchronous transfers, as the driver opens its own session.
  linkSession->SetWriteMode(1);
  linkSession->SetReadMode(1);
  STextLink link(lockin, linkSession);
  const int device = 16;  // the fake's first ibdev descriptor
  auto driverRun = [&] {
    for (int p = 0; p < kPoints; ++p) {
      SInputCommand command(&lockin, GetDataCommand, 0, kActionNone, 0.0, nullptr, 1);
      lockin.DoCommand(command, false);
    }
  };
  double sink = 0;
  auto linkRun = [&] {
    double values[2] = {};
    for (int p = 0; p < kPoints; ++p) {
      link.QueryNumbers("snap?1,2", std::span(values));
      sink += values[0] + values[1];
    }
  };
  // The run's data: each point's two values kept, as the driver keeps them.
  double handData[kPoints][2] = {};
  int handFailures = 0;
  auto handRun = [&] {
    for (int p = 0; p < kPoints; ++p) {
      const HandPointResult point = HandPoint(lib, device);
      if (!point.ok) {
        ++handFailures;
        continue;
      }
      handData[p][0] = point.x;
      handData[p][1] = point.y;
    }
  };
  // Fills the fake's call record, which stops growing after its first calls.
  for (int i = 0; i < 20; ++i) {
    driverRun();
    linkRun();
    handRun();
  }

  // Which of the three goes first turns at every iteration.
  double seconds[3] = {};
  const std::function<void()> runs[3] = {driverRun, linkRun, handRun};
  int first = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const int which = (first + k) % 3;
      const auto start = Clock::now();
      runs[which]();
      seconds[which] += std::chrono::duration<double>(Clock::now() - start).count();
    }
    first = (first + 1) % 3;
  }
  benchmark::DoNotOptimize(sink);
  benchmark::DoNotOptimize(handData);
  if (handFailures > 0) state.SkipWithError("a point by hand failed");
  const double n = static_cast<double>(state.iterations());
  state.counters["driver_us"] = seconds[0] / n * 1e6;
  state.counters["link_us"] = seconds[1] / n * 1e6;
  state.counters["hand_us"] = seconds[2] / n * 1e6;
  state.counters["ratio"] = seconds[2] > 0 ? seconds[0] / seconds[2] : 0;
  state.counters["link_ratio"] = seconds[2] > 0 ? seconds[1] / seconds[2] : 0;
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

BENCHMARK(BM_GpibLockIn100Points)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(7)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
