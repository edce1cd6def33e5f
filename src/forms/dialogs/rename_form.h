#pragma once
// A one-line name entry whose texts the caller sets: renaming the editor or
// a buffered experiment, naming a copy in the buffer.
#include <QDialog>

#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

class TFormRename : public QDialog {
  Q_OBJECT
public:
  explicit TFormRename(QWidget* owner);

  // Shown at once: window caption, label, the two buttons' captions, name.
  void SetTexts(const std::string& caption, const std::string& label, const std::string& okCaption,
                const std::string& cancelCaption, const std::string& name);
  // The edited name, taken when the window closes whatever closed it; the
  // caller uses it only after OK.
  const std::string& Name() const { return name_; }

  void done(int result) override;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  QLabel* label1_;  // children
  QLineEdit* editName_;
  QPushButton* button1_;
  QPushButton* button2_;
  std::string name_;
};
