#pragma once
// Every modal question, message and file dialog of the windows goes through
// one prompt service, so that a test without a screen can script the answers.
#include <QStringList>

#include <string>

class QDialog;
class QWidget;

class SPromptService {
public:
  enum class Answer { kOk, kYes, kNo, kCancel };
  enum class Buttons { kOk, kYesNo, kYesNoCancel };

  virtual ~SPromptService() = default;
  // A message with one button: what was refused or failed, and why (with a
  // warning icon).
  virtual void ShowMessage(QWidget* parent, const std::string& text) = 0;
  // A note that refuses nothing (a help text); a script sees it as a message.
  virtual void ShowNote(QWidget* parent, const std::string& text) { ShowMessage(parent, text); }
  // An error shown to the user (the exception display of the program).
  virtual void ShowError(QWidget* parent, const std::string& text) = 0;
  virtual Answer Ask(QWidget* parent, const std::string& text, Buttons buttons) = 0;
  // Empty when the dialog was cancelled. Filters in the "Text|pattern|..." form.
  virtual std::string OpenFileName(QWidget* parent, const std::string& title,
                                   const std::string& directory, const std::string& filter) = 0;
  virtual std::string SaveFileName(QWidget* parent, const std::string& title,
                                   const std::string& directory, const std::string& filter) = 0;
  // Runs one of our own modal windows; true when it closed with OK. A script
  // fills in the window's controls and closes it with done(), accept() or
  // reject() as the user would.
  virtual bool RunModal(QDialog& dialog);
  // A folder chooser starting at directory; empty when cancelled.
  virtual std::string ChooseDirectory(QWidget* parent, const std::string& title,
                                      const std::string& directory);

protected:
  // Every modal window the service shows comes up here: above the tool
  // windows, then run. Returns what exec() returns.
  int ShowModal(QDialog& dialog);
  // Runs the window; a test plays the user in the real window here.
  virtual int Exec(QDialog& dialog);
};

// The service the program uses: message boxes, file dialogs and our own
// windows, each modal above the tool windows that stay on top.
class SWidgetPrompts : public SPromptService {
public:
  void ShowMessage(QWidget* parent, const std::string& text) override;
  void ShowNote(QWidget* parent, const std::string& text) override;
  void ShowError(QWidget* parent, const std::string& text) override;
  Answer Ask(QWidget* parent, const std::string& text, Buttons buttons) override;
  std::string OpenFileName(QWidget* parent, const std::string& title, const std::string& directory,
                           const std::string& filter) override;
  std::string SaveFileName(QWidget* parent, const std::string& title, const std::string& directory,
                           const std::string& filter) override;
};

// A window that stays on top (the scope, a field window) would cover a modal
// window of the main window, and the main window would look dead: while one
// is shown, the modal window stays on top too, and opening last it comes up
// above them.
void KeepAboveToolWindows(QWidget& dialog);

// The program's "Text|pattern|Text|pattern" filters as Qt name filters. The
// patterns come from the pattern pieces (";" separated); the display text
// stays as it is, whatever brackets it holds. An entry without a pattern
// lists every file.
QStringList ToQtNameFilters(const std::string& filter);

// Sizes a dialog's height to what it holds, so that no empty strip stays
// under its buttons; a dialog whose layout can use more height keeps it.
void FitDialogToContent(QDialog& dialog);

// The service the windows use: message boxes and file dialogs unless one was
// installed.
SPromptService& Prompts();

// Installs a service for its lifetime (a test's script), then restores the
// one before.
class SPromptScope {
public:
  explicit SPromptScope(SPromptService& service);
  ~SPromptScope();
  SPromptScope(const SPromptScope&) = delete;
  SPromptScope& operator=(const SPromptScope&) = delete;

private:
  SPromptService* previous_;
};
