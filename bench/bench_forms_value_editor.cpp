// The parameter editor's array mode on a 10^4-point axis against the server
// in the same process: a burst of 20 value changes, the one block it sends,
// and the server's update coming back into the client's mirror. Beside it,
// in turns, a raw loopback socket round trip of the same block's bytes (an
// echo thread that reads them whole and writes them back): the floor of any
// round trip of that block. The server's update tick, which carries value
// changes back, bounds ours, not the echo. The round trip of the smallest
// edit (the acquisition order) and the editor's own share (BM_ArrayBurstSend)
// are kept as plain figures. The editor waits TEditParameterDialog::kArraySendDelayMs after the
// last change of a burst; here the burst is flushed at once, so the figures
// are the work and the round trip without that wait.
#include <benchmark/benchmark.h>
#include <QApplication>

#include <arpa/inet.h>
#include <unistd.h>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controls/spin_edit.h"
#include "core/axis.h"
#include "core/axis_vector.h"
#include "core/tcpip_serial_block.h"
#include "core/variable.h"
#include "experiment/experiment.h"
#include "forms/dialogs/edit_parameter_dialog.h"
#include "forms/main/form_morvask.h"
#include "forms/session/client_session.h"
#include "forms/session/gui_client_interface.h"
#include "framework/spectrometer_image.h"
#include "in_turns.h"
#include "loopback_blocks.h"
#include "qt_bench.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPoints = 10000;
constexpr int kBurst = 20;

void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The window on the dummy spectrometer with the example holding a parameter
// of kPoints points bound to a device property.
class SEditorBench {
public:
  SEditorBench() {
    dir_ = fs::temp_directory_path() / ("morvask_bench_editor_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    const fs::path examples = fs::path(MORVASK_EXAMPLES_DIR);
    std::string echo = Read(examples / "echo.exp");
    echo.replace(echo.find("X,64,1,tau"), 10, "X," + std::to_string(kPoints) + ",1,tau,dl");
    echo.replace(echo.find("[params]\n"), 9, "[params]\ndl = 0 s step 1 ms;p;Delay@Digitizer\n");
    Write(dir_ / "echo.exp", echo);
    Write(dir_ / "settings.ini", "[logging]\nClientLogFile=" + (dir_ / "c.log").string() +
                                     "\nServerLogFile=" + (dir_ / "s.log").string() +
                                     "\n[dir]\ncfgdir=" + examples.string() +
                                     "\ntpldir=" + dir_.string() + "\ndatdir=" + dir_.string() +
                                     "\n[Network]\nServer=0\n[Action]\nStartupMode=1\n");
    window_ = std::make_unique<TFormMorvask>(
        std::vector<std::string>{"-I" + (dir_ / "settings.ini").string()},
        (dir_ / "morvask4epr").string());
    window_->Link()->Send(
        STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0x200, 1, "dummy.cfg"));
    PumpUntil([&] { return window_->windowTitle().contains("[Dummy"); });
    window_->Link()->Send(
        STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, 3, 1, "echo.exp"));
    PumpUntil([&] { return Parameter() && Parameter()->GetValueCount() == kPoints; });
  }
  ~SEditorBench() {
    window_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  bool PumpUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < end) {
      window_->PumpBlocks();
      QApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return done();
  }
  void PumpOnce() {
    window_->PumpBlocks();
    QApplication::processEvents();
  }
  SVariable* Parameter() const {
    SExperiment* e = window_->Session().Editor();
    return e ? e->expAxes.FindVariable("dl") : nullptr;
  }
  // A dialog that sends through the window's link and counts its blocks.
  std::unique_ptr<TEditParameterDialog> Dialog() {
    auto d = std::make_unique<TEditParameterDialog>(nullptr, [this](std::unique_ptr<SDataBlock> b) {
      ++sent;
      if (keep) kept = Bytes(*b);
      window_->Link()->Send(std::move(b));
    });
    SVariable* v = Parameter();
    const SPropImage* prop =
        window_->Session().Spectrometer().GetPropImage(v->GetDeviceIndex(), v->GetParamIndex());
    d->LoadFromVariable(*v, *prop);
    return d;
  }
  int sent = 0;
  // While keep is set, the bytes of the last block sent.
  bool keep = false;
  std::vector<uint8_t> kept;

private:
  fs::path dir_;
  std::unique_ptr<TFormMorvask> window_;
};

SEditorBench& Bench() {
  static SEditorBench bench;
  return bench;
}

// One burst of spin steps, up and down in turn, so that the value never
// stops at a limit.
void Burst(SSpinEdit& edit, int bursts) {
  for (int i = 0; i < kBurst; ++i) {
    if (bursts % 2 == 0)
      edit.UpClick();
    else
      edit.DownClick();
  }
}

// A dialog in array mode at the middle point, its first burst's echo taken in.
struct ArrayEditor {
  explicit ArrayEditor(SEditorBench& bench) : b(bench), dialog(bench.Dialog()) {
    dialog->findChild<QWidget*>("RadioButtonArray")->setProperty("checked", true);
    dialog->RadioButtonArrayClick();
    dialog->FlushPendingArray();
    b.PumpUntil([&] { return b.Parameter()->GetDefinition(0).find("step") == std::string::npos; });
    edit = dialog->findChild<SSpinEdit*>("EditArray");
    dialog->MoveArrayIndex(kPoints / 2);
  }
  // A burst, its block sent and the server's update taken in; false when no
  // echo came.
  bool RoundTrip() {
    Burst(*edit, bursts);
    const double want = edit->GetValue();
    dialog->FlushPendingArray();
    ++bursts;
    return b.PumpUntil(
        [&] { return std::fabs(b.Parameter()->GetValueAt(kPoints / 2) - want) < 1e-9; });
  }
  SEditorBench& b;
  std::unique_ptr<TEditParameterDialog> dialog;
  SSpinEdit* edit = nullptr;
  int bursts = 0;
};

void BM_ArrayBurstRoundTrip(benchmark::State& state) {
  ArrayEditor editor(Bench());
  editor.b.sent = 0;
  for (auto _ : state)
    if (!editor.RoundTrip()) state.SkipWithError("no echo from the server");
  state.counters["blocks_per_burst"] =
      editor.bursts ? static_cast<double>(editor.b.sent) / editor.bursts : 0;
}

// A loopback connection whose far end, on a thread of its own, reads `size`
// bytes whole and writes them back.
class RawEcho {
public:
  explicit RawEcho(std::size_t size) : size_(size) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    client_ = Dial(ntohs(a.sin_port));
    far_ = ::accept(listener_, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(far_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    thread_ = std::jthread([this] {
      std::vector<char> bytes(size_);
      while (ReadAll(far_, bytes.data(), size_) && WriteAll(far_, bytes.data(), size_)) {}
    });
  }
  ~RawEcho() {
    ::shutdown(client_, SHUT_RDWR);
    thread_.join();
    ::close(client_);
    ::close(far_);
    ::close(listener_);
  }
  bool RoundTrip(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& back) {
    back.resize(size_);
    return WriteAll(client_, bytes.data(), size_) && ReadAll(client_, back.data(), size_);
  }

private:
  std::size_t size_;
  int listener_ = -1, client_ = -1, far_ = -1;
  std::jthread thread_;
};

// The burst's round trip beside a raw socket echo of the block it sends, in
// turns.
void BM_ArrayBurstRoundTripBesideRawEcho(benchmark::State& state) {
  ArrayEditor editor(Bench());
  editor.b.keep = true;
  if (!editor.RoundTrip() || editor.b.kept.empty()) {
    state.SkipWithError("no echo from the server");
    return;
  }
  editor.b.keep = false;
  const std::vector<uint8_t> bytes = editor.b.kept;
  RawEcho echo(bytes.size());
  std::vector<uint8_t> back;
  bool lost = false;
  InTurns(
      state, 1, [&] { lost = !editor.RoundTrip() || lost; },
      [&] { lost = !echo.RoundTrip(bytes, back) || lost; });
  if (lost) state.SkipWithError("no echo");
  state.counters["block_bytes"] = static_cast<double>(bytes.size());
}

// The editor's own share: the burst, the array text and the block handed to
// the link (the echoes are taken in outside the timing).
void BM_ArrayBurstSend(benchmark::State& state) {
  SEditorBench& b = Bench();
  auto dialog = b.Dialog();
  dialog->findChild<QWidget*>("RadioButtonArray")->setProperty("checked", true);
  dialog->RadioButtonArrayClick();
  auto* edit = dialog->findChild<SSpinEdit*>("EditArray");
  dialog->MoveArrayIndex(kPoints / 3);
  int bursts = 0;
  b.sent = 0;
  for (auto _ : state) {
    Burst(*edit, bursts);
    dialog->FlushPendingArray();
    ++bursts;
    state.PauseTiming();
    b.PumpOnce();
    state.ResumeTiming();
  }
  state.counters["blocks_per_burst"] = bursts ? static_cast<double>(b.sent) / bursts : 0;
}

void BM_SmallEditRoundTrip(benchmark::State& state) {
  SEditorBench& b = Bench();
  auto dialog = b.Dialog();
  bool before = b.Parameter()->IsBeforeFasterAxes();
  for (auto _ : state) {
    before = !before;
    dialog->SequenceButtonClick(before);
    if (!b.PumpUntil([&] { return b.Parameter()->IsBeforeFasterAxes() == before; }))
      state.SkipWithError("no echo from the server");
  }
}

BENCHMARK(BM_ArrayBurstRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ArrayBurstRoundTripBesideRawEcho)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ArrayBurstSend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallEditRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

MORVASK_QT_BENCHMARK_MAIN();
