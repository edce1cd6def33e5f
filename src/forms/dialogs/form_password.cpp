#include "forms/dialogs/form_password.h"

#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

TFormPassword::TFormPassword(QWidget* owner, uint8_t requestedLevel)
    : QDialog(owner), requestedLevel_(requestedLevel) {
  setObjectName(QStringLiteral("FormPassword"));
  setWindowTitle(QStringLiteral("Password"));
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setModal(false);
  resize(196, 76);
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(QStringLiteral("Enter password"), this);
  label->setObjectName(QStringLiteral("Label1"));
  layout->addWidget(label);
  // Starts empty: the password is never offered.
  edit1_ = new QLineEdit(this);
  edit1_->setObjectName(QStringLiteral("Edit1"));
  edit1_->setEchoMode(QLineEdit::Password);
  layout->addWidget(edit1_);
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("BitBtn1"));
  ok->setDefault(true);
  layout->addWidget(ok);
  connect(ok, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
}

void TFormPassword::BitBtn1Click() {
  // The OK kind sets the result before the handler runs.
  setResult(QDialog::Accepted);
  enteredText_ = edit1_->text().toStdString();
  reported_ = true;
  emit ChildWindowMessage(0, kAccessLevelCode);
}

void TFormPassword::closeEvent(QCloseEvent* event) {
  event->accept();
  if (!reported_) emit Cancelled();
}

void TFormPassword::reject() {
  hide();
  if (!reported_) emit Cancelled();
}
