#include "forms/dialogs/phase_cycle_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

#include "controls/spin_edit.h"
#include "forms/dialogs/phase_cycle_scheme.h"
#include "forms/number_field.h"

TPhaseCycleForm::TPhaseCycleForm(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("PhaseCycleForm"));
  setWindowTitle(QStringLiteral("Phase Cycling Scheme Generator"));
  auto* layout = new QVBoxLayout(this);

  auto* excitation =
      new QGroupBox(QStringLiteral("Excitation:   (p) = x,-x;   <p> = x,-x,y,-y "), this);
  auto* excitationLayout = new QGridLayout(excitation);
  excitationLayout->addWidget(new QLabel(QStringLiteral("Layout"), excitation), 0, 0);
  sequence_ = new QComboBox(excitation);
  sequence_->setObjectName(QStringLiteral("SequenceComboBox"));
  for (const auto& name : phase_cycle::LayoutNames())
    sequence_->addItem(QString::fromStdString(name));
  sequence_->setCurrentIndex(0);
  excitationLayout->addWidget(sequence_, 0, 1);
  auto* phases = new QLineEdit(QStringLiteral("+x, -x, +y, -y"), excitation);
  phases->setReadOnly(true);
  excitationLayout->addWidget(phases, 1, 1);
  phaseChannel_ = new QLineEdit(QStringLiteral("0, 1, 2, 3"), excitation);
  phaseChannel_->setObjectName(QStringLiteral("EditPhaseChannel"));
  excitationLayout->addWidget(phaseChannel_, 2, 1);
  layout->addWidget(excitation);

  auto* detection = new QGroupBox(QStringLiteral("Detection"), this);
  auto* detectionLayout = new QHBoxLayout(detection);
  detectionLayout->addWidget(new QLabel(QStringLiteral("Rotate"), detection));
  rotate_ = new SSpinEdit(detection);
  rotate_->setObjectName(QStringLiteral("SpinEditRotate"));
  rotate_->SetMinValue(-4);
  rotate_->SetMaxValue(4);
  rotate_->SetIncrement(1);
  rotate_->SetUnit(QStringLiteral("x"));
  rotate_->SetOtherUnits({{QString(), 1.0}});  // "1" is 1 x
  rotate_->SetConfirmedValue(0);
  // "1.5 x" or "5 x" is refused by name, never taken as "2 x" or "4 x".
  rotate_->SetRefuseOutside(true);
  detectionLayout->addWidget(rotate_);
  detectionLayout->addWidget(new QLabel(QStringLiteral("pi/2"), detection));
  exchange_ = new QCheckBox(QStringLiteral("Exhange Channels"), detection);
  exchange_->setObjectName(QStringLiteral("ExhangeChannelCheckBox"));
  detectionLayout->addWidget(exchange_);
  detectionLayout->addWidget(new QLabel(QStringLiteral("Channels:"), detection));
  for (const char* letter : {"a", "b"}) {
    auto* edit = new QLineEdit(QString::fromLatin1(letter), detection);
    edit->setReadOnly(true);
    edit->setMaximumWidth(30);
    detectionLayout->addWidget(edit);
  }
  layout->addWidget(detection);

  outMemo_ = new QPlainTextEdit(this);
  outMemo_->setObjectName(QStringLiteral("OutMemo"));
  outMemo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  layout->addWidget(outMemo_, 1);

  auto* bottom = new QHBoxLayout;
  auto* test = new QPushButton(QStringLiteral("Test"), this);
  test->setObjectName(QStringLiteral("BitBtn3"));
  connect(test, &QPushButton::clicked, this, [this] { BitBtn3Click(); });
  bottom->addWidget(test);
  fullScript_ = new QCheckBox(QStringLiteral("Full script"), this);
  fullScript_->setObjectName(QStringLiteral("cbFullScript"));
  bottom->addWidget(fullScript_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  bottom->addWidget(buttons);
  layout->addLayout(bottom);
}

TPhaseCycleForm::~TPhaseCycleForm() = default;

void TPhaseCycleForm::BitBtn3Click() {
  phase_cycle::SPhaseCycleRequest request;
  request.layout = sequence_->currentIndex();
  request.channels = phaseChannel_->text().toStdString();
  double rotate = 0;
  if (!ReadSpinEdit(*rotate_, "Rotate", rotate)) return;
  request.rotate = static_cast<int>(rotate);
  request.exchange = exchange_->isChecked();
  request.fullScript = fullScript_->isChecked();
  std::string shown;
  const std::string out = phase_cycle::ComposePhaseCycle(request, &shown);
  phaseChannel_->setText(QString::fromStdString(shown));
  outMemo_->setPlainText(QString::fromStdString(out));
}

void TPhaseCycleForm::accept() {
  double rotate = 0;
  if (!ReadSpinEdit(*rotate_, "Rotate", rotate)) return;
  QDialog::accept();
}
