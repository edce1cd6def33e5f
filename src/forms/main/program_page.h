#pragma once
// TProgramPage: the main window's program page: the editor of the pulse
// program, its trigger count, the compile button and the compiler's errors.
#include <QObject>

#include <string>
#include <string_view>
#include <vector>

class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QWidget;
class SClientSession;
class SExperiment;
class SSpinEdit;

class TProgramPage : public QObject {
  Q_OBJECT
public:
  // Builds the page's controls into page.
  TProgramPage(QWidget* page, SClientSession& session);

  // experimentReady: the editor's experiment is ready to run (else its
  // errors show); editing: the program may be edited and compiled.
  void Update(bool experimentReady, bool editing);
  // The program text, trigger count and errors of the editor's experiment.
  void ShowChanges(const SExperiment& experiment);
  bool IsModified() const;
  // The editor's lines.
  std::vector<std::string> EditorLines() const;
  // False when the trigger count is refused: nothing is sent.
  bool ButtonCompileClick();
  void RichEditPPLSelectionChange();
  // The 1-based program line the first compile error names, 0 for none.
  int MarkedErrorLine() const { return errorLine_; }
  // The 1-based line of a "line %d: ..." message, 0 for another text.
  static int ErrorLineOf(std::string_view message);

private:
  // Highlights the line and puts the cursor on it; 0 clears the mark.
  void MarkErrorLine(int line);

  SClientSession& session_;
  int errorLine_ = 0;
  // Children of the page.
  QListWidget* errorListBox_ = nullptr;
  QPlainTextEdit* richEditPPL_ = nullptr;
  QLineEdit* editPPLline_ = nullptr;
  SSpinEdit* editTriggers_ = nullptr;
  QPushButton* buttonCompile_ = nullptr;
};
