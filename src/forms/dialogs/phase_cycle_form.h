#pragma once
// TPhaseCycleForm: writes the phase-cycling tables of a standard sequence
// as pulse-program text for the user to copy; it sends nothing and keeps
// nothing between runs.
#include <QDialog>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class SSpinEdit;

class TPhaseCycleForm : public QDialog {
  Q_OBJECT
public:
  explicit TPhaseCycleForm(QWidget* owner = nullptr);
  ~TPhaseCycleForm() override;

  // "Test": recomputes the output from the controls.
  void BitBtn3Click();
  // OK: a rotation that does not read, or lies outside its range, is refused
  // with its reason and the window stays open.
  void accept() override;

private:
  QComboBox* sequence_;      // child
  QLineEdit* phaseChannel_;  // child
  SSpinEdit* rotate_;        // child
  QCheckBox* exchange_;      // child
  QPlainTextEdit* outMemo_;  // child
  QCheckBox* fullScript_;    // child
};
