#pragma once
// TGPIBCommandForm: a terminal on one text-based instrument session. The
// user writes, reads or queries, sets the session's text transforms and
// watches a log of every byte the session writes and reads, the driver's own
// traffic included.
//
// The session logs from whatever thread uses it. It talks to the window
// through SCommandWindowLink: log calls turn into lines there and wait in a
// locked queue; one queued call per batch brings them to the GUI thread. The
// link also owns the window and deletes it in the GUI thread, whichever
// thread lets the link go.
#include <QWidget>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/command_window.h"

class QAction;
class QComboBox;
class QPlainTextEdit;
class QPushButton;
class SSpinEdit;
class STextBasedInterfaceSession;

// The bytes of one log line: LF as \n, CR as \r, other control bytes, 127
// and bytes from 128 up as a point and two upper-case hex digits; with hex
// every byte in that form.
std::string EscapeLogBytes(const char* bytes, std::size_t length, bool hex);

// What the session's threads and the window share.
struct SCommandLogQueue {
  std::mutex Mutex;  // guards Lines and Posted
  // Each line with whether the line limit applies after it.
  std::vector<std::pair<std::string, bool>> Lines;
  bool Posted = false;  // a drain call is on its way to the GUI thread
  // The window's settings, read by the loggers.
  std::atomic<bool> Monitor{true};
  std::atomic<int> MaxStringLength{40};
};

class TGPIBCommandForm : public QWidget {
  Q_OBJECT
public:
  // Write flag bits and read flag bits the actions show.
  static constexpr uint8_t kWriteAddLF = 1, kWriteAddCR = 2, kWriteLower = 4, kWriteUpper = 8;
  static constexpr int32_t kReadLeading = 1, kReadTrailing = 2, kReadLFCR = 4, kReadLower = 16,
                           kReadUpper = 32;
  static constexpr std::size_t kReadBufferSize = 1024;

  TGPIBCommandForm(STextBasedInterfaceSession& session, std::shared_ptr<SCommandLogQueue> queue);
  ~TGPIBCommandForm() override;

  void SetWriteOptions(uint8_t flags);
  void SetReadOptions(int32_t flags);
  // GUI thread only; the session's threads go through the link.
  void LogWrite(const char* bytes, std::size_t length, bool hex);
  void LogRead(const char* bytes, std::size_t length);
  void LogError(std::string_view text);

  void ButtonWriteClick();
  void ButtonReadClick();
  void ButtonQueryClick();
  // An action of the write or the read row was executed.
  void OnWriteOptionsChange(QAction* action);
  void OnReadOptionsChange(QAction* action);
  void ActionMonitorExecute();
  void ActionClearListExecute();
  void ActionSaveWindowContentExecute();
  void BitBtnOkClick() { hide(); }

  // Takes the waiting lines into the log (queued from the link).
  Q_INVOKABLE void DrainLog();
  std::vector<std::string> LogLines() const;
  QAction* Action(const char* name) const;

protected:
  void resizeEvent(QResizeEvent* event) override;

private:
  void AppendLine(const std::string& line, bool limit);
  void ShowLog();
  // Takes a display limit the field holds now: a whole number inside its
  // range; with refuse, text that is none is refused by name.
  void TakeLimit(SSpinEdit& edit, const char* name, int& limit, bool refuse);

  STextBasedInterfaceSession& session_;
  std::shared_ptr<SCommandLogQueue> queue_;
  std::deque<std::string> lines_;
  QPlainTextEdit* editHistory_ = nullptr;  // children
  QComboBox* comboCommand_ = nullptr;
  SSpinEdit* editMaxStringLength_ = nullptr;
  SSpinEdit* editMaxLineNumber_ = nullptr;
  int maxStringLength_ = 40;  // the limits taken, never a text half typed
  int maxLineNumber_ = 200;
  QPushButton* bitBtnOk_ = nullptr;
  QAction* actionMonitor_ = nullptr;
  std::vector<std::pair<QAction*, uint8_t>> writeActions_;
  std::vector<std::pair<QAction*, int32_t>> readActions_;
};

// The session's side of the terminal: safe to call from any thread.
class SCommandWindowLink : public SCommandWindow {
public:
  explicit SCommandWindowLink(STextBasedInterfaceSession& session);
  ~SCommandWindowLink() override;

  void LogWrite(const char* bytes, std::size_t length, bool binary) override;
  void LogRead(const char* bytes, std::size_t length, bool binary) override;
  void LogError(std::string_view text) override;
  void SetWriteOptions(uint8_t flags) override;
  void SetReadOptions(int32_t flags) override;
  void Show() override;

  TGPIBCommandForm* Form() const { return form_; }

private:
  void Queue(std::string line, bool limit);

  std::shared_ptr<SCommandLogQueue> queue_;
  TGPIBCommandForm* form_;  // owned; deleted in its own thread
};

// The factory the program that holds the devices installs into the
// sessions (created in the GUI thread).
std::unique_ptr<SCommandWindow> MakeCommandWindow(void* owner, STextBasedInterfaceSession& session);
