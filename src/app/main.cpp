// The program: one main window, the message loop, and the exception display.
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/quit_with_window.h"
#include "core/mail_box.h"
#include "core/memory_policy.h"
#include "forms/main/form_morvask.h"
#include "forms/program_options.h"
#include "forms/prompt_service.h"
#include "forms/session/client_session.h"
#include "net/server.h"

namespace {

constexpr const char* kMainSource = "Morvask";
constexpr int kExitFailure = 1;
constexpr int kExitNoDisplay = 2;

void ShowException(const std::string& text) {
  std::fprintf(stderr, "Morvask: %s\n", text.c_str());
  Prompts().ShowError(nullptr, text);
}

// No exception may unwind through Qt's event loop: one that escapes a
// handler is shown and ends the program with a failure code.
class SApplication : public QApplication {
public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      ShowException(e.what());
    } catch (...) {
      ShowException("");
    }
    exit(kExitFailure);
    return false;
  }
};

// SIGTERM, SIGINT and SIGHUP (a service manager, Ctrl+C, a logout) end the
// program without a question: nobody may be there to answer one. They are
// caught from the first moment, before anything listens, opens or loads, and
// wait as bytes on a socket until the close can run; until then they are
// held for the main window. SIGINT and SIGHUP inherited as ignored stay so:
// `nohup` and a script's `&` rely on it to keep a server past a logout.
int signalPipe[2] = {-1, -1};
constexpr int kCloseSignals[] = {SIGTERM, SIGINT, SIGHUP};
// The close signals the program was started with ignored.
std::vector<int> ignoredSignals;
// Once the data and the settings are on disk, the rest of the close may
// wait on peers and instruments only this long before the process ends.
constexpr auto kSignalCloseLimit = std::chrono::seconds(20);
// Modal windows a signal finds open are closed one at a time.
constexpr int kMaxModalCloses = 50;

// The window a signal closes; null while it is being made.
TFormMorvask* signalWindow = nullptr;
// The first signal that came before the window was made.
int heldSignal = 0;

void OnSignal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<char>(signal);
  // A full socket already holds signals enough to close on.
  [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

void CatchCloseSignals() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, signalPipe) != 0) {
    std::perror("Morvask: signals end the program without its close");
    return;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : kCloseSignals) {
    struct sigaction inherited {};
    if (signal != SIGTERM && sigaction(signal, nullptr, &inherited) == 0 &&
        inherited.sa_handler == SIG_IGN) {
      ignoredSignals.push_back(signal);
      continue;
    }
    sigaction(signal, &action, nullptr);
  }
}

// The start-up line naming the signals that end the program.
std::string CloseSignalsLine() {
  const auto name = [](int signal) {
    return std::string(signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP");
  };
  std::vector<std::string> ending;
  for (const int signal : kCloseSignals)
    if (std::find(ignoredSignals.begin(), ignoredSignals.end(), signal) == ignoredSignals.end())
      ending.push_back(name(signal));
  std::string line;
  for (std::size_t i = 0; i < ending.size(); ++i)
    line += (i == 0 ? "" : i + 1 == ending.size() ? " and " : ", ") + ending[i];
  line += ending.size() == 1 ? " ends" : " end";
  line += " the program through its close (the unsaved data kept, the settings written).";
  for (const int signal : ignoredSignals)
    line += " " + name(signal) +
            " was ignored when the program started (as nohup or a script's & "
            "start it) and stays ignored.";
  return line;
}

// Ends the process when the close a signal or a lost display began does
// not end in time; why names it ("signal 15").
class SCloseLimit {
public:
  void Arm(const std::string& why) {
    if (thread_.joinable()) return;
    thread_ = std::jthread([why](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      wake.wait_for(lock, stop, kSignalCloseLimit, [] { return false; });
      if (stop.stop_requested()) return;
      std::fprintf(stderr, "Morvask: the close on %s did not end within %d s; ending now.\n",
                   why.c_str(), static_cast<int>(kSignalCloseLimit.count()));
      std::_Exit(kExitFailure);
    });
  }

private:
  std::jthread thread_;
};

SCloseLimit closeLimit;

// A question open when the signal came would hold its own event loop (and
// the close) for ever. True when one was dismissed.
bool DismissModal() {
  QWidget* modal = QApplication::activeModalWidget();
  if (!modal) return false;
  if (auto* dialog = qobject_cast<QDialog*>(modal))
    dialog->reject();
  else
    modal->close();
  return true;
}

// Each modal window is dismissed, then the close runs from the main loop.
void CloseForSignal(TFormMorvask& window, int signal, int round) {
  if (round < kMaxModalCloses && DismissModal()) {
    QTimer::singleShot(0, &window,
                       [&window, signal, round] { CloseForSignal(window, signal, round + 1); });
    return;
  }
  closeLimit.Arm("signal " + std::to_string(signal));
  window.CloseOnSignal(signal);
}

// Reads the signals from the main loop, from the application's first
// event on (a question of the start, such as the welcome window, runs one).
void ReadSignals(QApplication& app) {
  if (signalPipe[0] < 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
    char byte = 0;
    if (::read(signalPipe[0], &byte, 1) != 1) return;
    const int signal = static_cast<unsigned char>(byte);
    if (signalWindow) {
      CloseForSignal(*signalWindow, signal, 0);
      return;
    }
    // The start goes on to its end without waiting for an answer; the
    // window closes as soon as it is made.
    if (heldSignal == 0) heldSignal = signal;
    DismissModal();
  });
}

// The window is made: it takes a signal that came meanwhile and those to come.
void CloseOnSignals(TFormMorvask& window) {
  signalWindow = &window;
  if (heldSignal != 0)
    QTimer::singleShot(0, &window, [&window] { CloseForSignal(window, heldSignal, 0); });
}

// Qt's X11 platform ends the process (exit(1)) when its connection breaks (a
// logout, the display server ended), and says so first through the message
// handler, in the GUI thread, between events. The close runs there, as on
// SIGTERM; the process then ends at once: what lies below on the stack is
// Qt's dead connection, to which nothing may return.
constexpr const char* kDisplayLost = "The X11 connection broke";
QtMessageHandler qtMessages = nullptr;

void CloseForLostDisplay(const QString& what) {
  if (!qApp) return;
  if (QThread::currentThread() != qApp->thread()) {
    // Only the GUI thread may close: it is asked to, and this thread (an
    // Xlib call of its own that met the break) is held for the time a
    // close may take, so that Qt's end here does not come first.
    QMetaObject::invokeMethod(
        qApp, [what] { CloseForLostDisplay(what); }, Qt::QueuedConnection);
    std::this_thread::sleep_for(kSignalCloseLimit);
    return;
  }
  static bool closing = false;
  // Before the window is made there is nothing to close yet: Qt ends it.
  if (closing || !signalWindow || signalWindow->IsClosed()) return;
  closing = true;
  closeLimit.Arm("the lost display");
  signalWindow->CloseWithoutQuestions("The display is gone (" + what.toStdString() + ")");
  const int code = signalWindow->LostData().empty() ? 0 : kExitFailure;
  std::fflush(nullptr);
  std::_Exit(code);
}

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (qtMessages) qtMessages(type, context, text);
  if (text.startsWith(QLatin1String(kDisplayLost))) CloseForLostDisplay(text);
}

// A windowing platform that needs a display server, without one.
bool DisplayMissing() {
  const std::string platform = qEnvironmentVariable("QT_QPA_PLATFORM").toStdString();
  if (!platform.empty() && !platform.starts_with("xcb") && !platform.starts_with("wayland"))
    return false;
  return qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// Whether the settings the arguments name give the role "Server", read as
// the window reads them; before the application object, which knows the
// program's path only once made.
bool ServerRole(int argc, char* argv[]) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::error_code ec;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) program = argv[0];
  SProgramOptions options;
  options.LoadOptions(TFormMorvask::SettingsPathFromArgs(args, program.string()));
  return options.Server == kRoleServer;
}

// No display: a server needs no window and runs on Qt's offscreen platform
// (unless the user chose a platform); any other role cannot start. False
// when the program cannot start.
bool ChoosePlatform(int argc, char* argv[], bool* windowless) {
  *windowless = false;
  if (!DisplayMissing()) return true;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && ServerRole(argc, argv)) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    *windowless = true;
    return true;
  }
  std::fprintf(stderr,
               "Morvask: no display (neither DISPLAY nor WAYLAND_DISPLAY is set). Start it on a "
               "desktop, under xvfb-run, or with QT_QPA_PLATFORM=offscreen; a server (role "
               "\"Server\") starts without one.\n");
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Before the first thread, which would keep an arena of its own.
  BoundMallocArenas();
  CatchCloseSignals();
  bool windowless = false;
  if (!ChoosePlatform(argc, argv, &windowless)) return kExitNoDisplay;
  qtMessages = qInstallMessageHandler(OnQtMessage);
  // A write past a file-size limit or to a closed peer fails with its
  // reason; it never ends the program and the data it holds.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  SApplication app(argc, argv);
  ReadSignals(app);
  // Qt took the number locale from the environment; numbers sent to
  // instruments and written to files must keep their '.' whatever it is.
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setApplicationName(QStringLiteral("Morvask"));

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::unique_ptr<TFormMorvask> window;
  try {
    window =
        std::make_unique<TFormMorvask>(args, QApplication::applicationFilePath().toStdString());
  } catch (const std::exception& e) {
    ShowException(std::string("The program could not start. ") + e.what());
    return kExitFailure;
  } catch (...) {
    ShowException("The program could not start.");
    return kExitFailure;
  }
  // A server nobody can reach is no server: the lab's service manager sees
  // the failure rather than a program that runs on unreachable.
  if (window->Session().Options().Server == kRoleServer) {
    const SServer* server = window->Session().LocalServer();
    if (!server || !server->IsOnline()) {
      const std::string why = server ? server->ListenFailure() : std::string();
      std::fprintf(stderr, "Morvask: the server cannot listen, so it ends. %s\n", why.c_str());
      return kExitFailure;
    }
  }
  CloseOnSignals(*window);
  SMailBox::Printf(window->Link(), kMainSource, mlNotice, "%s", CloseSignalsLine().c_str());
  if (windowless)
    SMailBox::Print(window->Link(), kMainSource, mlNotice,
                    "No display (neither DISPLAY nor WAYLAND_DISPLAY is set): the server runs "
                    "without a window (Qt's platform \"offscreen\"), whatever display comes or "
                    "goes.");
  auto quitWithWindow = std::make_unique<SQuitWithWindow>(*window);
  window->show();
  int code = QApplication::exec();
  // A close that lost measured data is no success, however it ended.
  if (code == 0 && !window->LostData().empty()) code = kExitFailure;
  // Gone before the window, whose destruction it must not watch.
  quitWithWindow.reset();
  signalWindow = nullptr;
  window.reset();
  return code;
}
