#pragma once
// The password window of the advanced and expert access levels. It only
// collects the text; the main window decides on the level when the window
// reports (code 50 of the child-window message).
#include <QDialog>

#include <cstdint>
#include <string>

class QLineEdit;

class TFormPassword : public QDialog {
  Q_OBJECT
public:
  static constexpr int kAccessLevelCode = 50;

  TFormPassword(QWidget* owner, uint8_t requestedLevel);

  uint8_t RequestedLevel() const { return requestedLevel_; }
  // A second request while the window is open changes the level only.
  void SetRequestedLevel(uint8_t level) { requestedLevel_ = level; }
  const std::string& EnteredText() const { return enteredText_; }
  bool ModalResultOk() const { return result() == QDialog::Accepted; }

  void BitBtn1Click();

signals:
  // Queued to the main window: first parameter, code.
  void ChildWindowMessage(int32_t param, int code);
  // Closed without OK (title bar or Escape).
  void Cancelled();

protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

private:
  QLineEdit* edit1_;  // child
  std::string enteredText_;
  uint8_t requestedLevel_;
  bool reported_ = false;
};
