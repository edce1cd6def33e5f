#include "forms/dialogs/rename_form.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

TFormRename::TFormRename(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName(QStringLiteral("FormRename"));
  setWindowTitle(QStringLiteral("Experiment rename dialog"));
  setFixedSize(252, 91);
  label1_ = new QLabel(QStringLiteral("Experiment name"), this);
  label1_->setObjectName(QStringLiteral("Label1"));
  label1_->setGeometry(8, 8, 236, 16);
  editName_ = new QLineEdit(this);
  editName_->setObjectName(QStringLiteral("EditName"));
  editName_->setGeometry(8, 26, 236, 22);
  editName_->installEventFilter(this);
  button1_ = new QPushButton(QStringLiteral("&Rename"), this);
  button1_->setObjectName(QStringLiteral("Button1"));
  button1_->setGeometry(88, 58, 75, 25);
  button2_ = new QPushButton(QStringLiteral("&Cancel"), this);
  button2_->setObjectName(QStringLiteral("Button2"));
  button2_->setGeometry(169, 58, 75, 25);
  connect(button1_, &QPushButton::clicked, this, &QDialog::accept);
  connect(button2_, &QPushButton::clicked, this, &QDialog::reject);
  button1_->setFocus();
}

void TFormRename::SetTexts(const std::string& caption, const std::string& label,
                           const std::string& okCaption, const std::string& cancelCaption,
                           const std::string& name) {
  setWindowTitle(QString::fromStdString(caption));
  label1_->setText(QString::fromStdString(label));
  button1_->setText(QString::fromStdString(okCaption));
  button2_->setText(QString::fromStdString(cancelCaption));
  editName_->setText(QString::fromStdString(name));
  name_ = name;
}

void TFormRename::done(int result) {
  name_ = editName_->text().toStdString();
  QDialog::done(result);
}

bool TFormRename::eventFilter(QObject* watched, QEvent* event) {
  if (watched == editName_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      accept();
      return true;  // the default button must not close it a second time
    }
  }
  return QDialog::eventFilter(watched, event);
}
