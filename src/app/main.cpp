// The program: one main window, the message loop, and the exception display.
#include <QApplication>
#include <QEvent>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/quit_with_window.h"
#include "forms/main/form_morvask.h"
#include "forms/prompt_service.h"

namespace {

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

// SIGTERM and SIGINT close the main window as the user would (the window
// may still refuse, e.g. while an experiment runs).
int signalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

void CloseOnSignals(QWidget& window) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
    char byte = 0;
    [[maybe_unused]] const auto got = ::read(signalPipe[0], &byte, 1);
    window.close();
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// A windowing platform that needs a display server, without one.
bool DisplayMissing() {
  const std::string platform = qEnvironmentVariable("QT_QPA_PLATFORM").toStdString();
  if (!platform.empty() && !platform.starts_with("xcb") && !platform.starts_with("wayland"))
    return false;
  return qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

}  // namespace

int main(int argc, char* argv[]) {
  if (DisplayMissing()) {
    std::fprintf(stderr,
                 "Morvask: no display (neither DISPLAY nor WAYLAND_DISPLAY is set). Start it on a "
                 "desktop, under xvfb-run, or with QT_QPA_PLATFORM=offscreen.\n");
    return kExitNoDisplay;
  }
  SApplication app(argc, argv);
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
  CloseOnSignals(*window);
  auto quitWithWindow = std::make_unique<SQuitWithWindow>(*window);
  window->show();
  const int code = QApplication::exec();
  // Gone before the window, whose destruction it must not watch.
  quitWithWindow.reset();
  window.reset();
  return code;
}
