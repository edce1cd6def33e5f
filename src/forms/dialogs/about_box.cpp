/*
 * Builds a small dialog of fixed size whose children are all created and placed by pixel in the
 * constructor, so no layout is involved. The logo is painted in code rather than loaded. The
 * version label starts with a plain word and the user label empty, until their setters replace the
 * text. OK, which is also the default button for Enter, closes the dialog as accepted.
 */
#include "forms/dialogs/about_box.h"

#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>

namespace {

constexpr const char* kCredits =
    "Morvask4EPR runs a pulsed and CW EPR spectrometer built from separate lab instruments: "
    "pulse programs, field control, acquisition and data handling, locally or over the network.\n\n"
    "User interface built with Qt.";

// A first-derivative absorption line, the shape every EPR user knows.
QPixmap MakeLogo() {
  constexpr int kSize = 64;
  QPixmap logo(kSize, kSize);
  logo.fill(QColor(20, 40, 90));
  QPainter p(&logo);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath line;
  for (int x = 4; x <= kSize - 4; ++x) {
    const double u = (x - kSize / 2.0) / 7.0;
    // Minus the slope of a Lorentzian, scaled. Pixel y grows downwards, so the curve dips left of
    // the middle and peaks right of it. At x = 32, u is 0 and y is 32; at x = 39, u is 1 and y is
    // 32 - 26 / 4 = 25.5.
    const double y = kSize / 2.0 - 26.0 * u / ((1 + u * u) * (1 + u * u));
    if (x == 4)
      line.moveTo(x, y);
    else
      line.lineTo(x, y);
  }
  p.setPen(QPen(QColor(255, 200, 40), 2.5));
  p.drawPath(line);
  return logo;
}

}  // namespace

TAboutBox::TAboutBox(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("AboutBox"));
  setWindowTitle(QStringLiteral("About"));
  setFixedSize(391, 142);
  auto* panel = new QFrame(this);
  panel->setObjectName(QStringLiteral("Panel1"));
  panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  panel->setGeometry(8, 8, 375, 96);
  auto* logo = new QLabel(panel);
  logo->setObjectName(QStringLiteral("ProgramIcon"));
  logo->setPixmap(MakeLogo());
  logo->setGeometry(8, 8, 64, 64);
  version_ = new QLabel(QStringLiteral("Version"), panel);
  version_->setObjectName(QStringLiteral("Version"));
  version_->setAlignment(Qt::AlignCenter);
  version_->setGeometry(80, 6, 287, 16);
  user_ = new QLabel(panel);
  user_->setObjectName(QStringLiteral("User"));
  user_->setAlignment(Qt::AlignCenter);
  user_->setGeometry(80, 22, 287, 16);
  credits_ = new QTextEdit(panel);
  credits_->setObjectName(QStringLiteral("Credits"));
  credits_->setReadOnly(true);
  credits_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  credits_->setPlainText(QString::fromUtf8(kCredits));
  credits_->setGeometry(80, 40, 287, 50);
  buttonOk_ = new QPushButton(QStringLiteral("OK"), this);
  buttonOk_->setObjectName(QStringLiteral("ButtonOk"));
  buttonOk_->setDefault(true);
  buttonOk_->setGeometry(158, 110, 75, 25);
  connect(buttonOk_, &QPushButton::clicked, this, [this] { ButtonOkClick(); });
  // Without a screen the dialog is not moved. rect() is in the dialog's own coordinates, so its
  // centre is half the size fixed above: (195, 70).
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

void TAboutBox::SetVersion(const std::string& text) {
  version_->setText(QString::fromStdString(text));
}

void TAboutBox::SetUser(const std::string& text) { user_->setText(QString::fromStdString(text)); }

void TAboutBox::ButtonOkClick() { accept(); }
