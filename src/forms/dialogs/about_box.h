#pragma once
// The program's about box; the main window fills in the version and user lines.
#include <QDialog>

#include <string>

class QLabel;
class QPushButton;
class QTextEdit;

class TAboutBox : public QDialog {
  Q_OBJECT
public:
  explicit TAboutBox(QWidget* owner);

  void SetVersion(const std::string& text);
  void SetUser(const std::string& text);
  void ButtonOkClick();

private:
  QLabel* version_;  // children
  QLabel* user_;
  QTextEdit* credits_;
  QPushButton* buttonOk_;
};
