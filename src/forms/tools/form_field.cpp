#include "forms/tools/form_field.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QRadioButton>
#include <QToolButton>

#include <exception>

#include "controls/spin_edit.h"
#include "core/data_block.h"
#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "core/units.h"
#include "forms/dialogs/editor_fields.h"
#include "forms/prompt_service.h"
#include "forms/session/client_session.h"
#include "forms/session/device_blocks.h"

namespace {

const char* const kFormFieldSource = "FieldForm";
using Form = SFieldFormOptions;
constexpr const char* kUnitNames[] = {"T", "G", "A"};
constexpr double kTeslaPerGauss = 1e-4;
constexpr int kRateDigits = 5;
// The set-field editor before the controller tells its limits.
constexpr double kSetFieldMin = -10;
constexpr double kSetFieldMax = 50000;
constexpr int kSetFieldDigit = -6;
const char* const kSetFieldName = "Set field";
constexpr QRgb kGreen = 0x00FF00;
constexpr QRgb kRed = 0xFF0000;
// A state of the automatic field setting that the window draws.
constexpr uint8_t kStateAutoSetting = 5;

// A picture of the list: arrows and state marks drawn in a few strokes.
QPixmap FormFieldDrawImage(int index) {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const bool active =
      index == TFormField::kImageRightActive || index == TFormField::kImageLeftActive;
  p.setBrush(active ? QColor(0, 170, 0) : QColor(150, 150, 150));
  switch (index) {
    case TFormField::kImageRightActive:
    case TFormField::kImageRight:
      p.drawPolygon(QPolygon({QPoint(3, 2), QPoint(13, 8), QPoint(3, 14)}));
      break;
    case TFormField::kImageLeftActive:
    case TFormField::kImageLeft:
      p.drawPolygon(QPolygon({QPoint(13, 2), QPoint(3, 8), QPoint(13, 14)}));
      break;
    case TFormField::kImageZeroing:
      p.setBrush(QColor(230, 160, 0));
      p.drawEllipse(3, 3, 10, 10);
      break;
    case TFormField::kImageZero:
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(3, 3, 10, 10);
      break;
    case TFormField::kImageRunAuto:
      p.setBrush(QColor(0, 120, 220));
      p.drawRect(3, 3, 10, 10);
      break;
    case TFormField::kImageRunSetting:
      p.setBrush(QColor(0, 170, 0));
      p.drawRect(3, 3, 10, 10);
      break;
    default:
      p.setBrush(Qt::NoBrush);
      p.drawRect(3, 3, 10, 10);
      break;
  }
  return pixmap;
}

QColor ButtonFace() { return QApplication::palette().color(QPalette::Button); }

// The unit of the field's figures: 0 "T", 2 "A", anything else "G".
const char* FieldUnitName(uint8_t unit) {
  return unit == Form::kUnitT ? "T" : unit == Form::kUnitA ? "A" : "G";
}

// What a value in unit from is worth in unit to: tesla and gauss convert,
// a current does not (0).
double FieldUnitFactor(uint8_t from, uint8_t to) {
  const auto tesla = [](uint8_t u) { return u == Form::kUnitT ? 1.0 : kTeslaPerGauss; };
  if (from == Form::kUnitA || to == Form::kUnitA) return from == to ? 1.0 : 0.0;
  return tesla(from) / tesla(to);
}

// A field editor in the unit: a value may be typed in tesla or gauss
// (converted), or bare in the unit shown, its prefix included.
void SetFieldUnit(SSpinEdit& edit, uint8_t unit) {
  std::vector<SSpinEdit::SOtherUnit> others;
  for (const uint8_t other : {Form::kUnitT, Form::kUnitG})
    if (other != unit && unit != Form::kUnitA)
      others.push_back({QString::fromLatin1(FieldUnitName(other)), FieldUnitFactor(other, unit)});
  others.push_back({QString(), 1.0});
  edit.SetOtherUnits(std::move(others));
  edit.SetUnit(QString::fromLatin1(FieldUnitName(unit)));
}

}  // namespace

TFormField::TFormField(QWidget* owner, SClientSession& session, int32_t deviceIndex)
    : TQVNetForm(owner), session_(session), deviceIndex_(deviceIndex) {
  setWindowFlag(Qt::Window);
  setWindowFlag(Qt::WindowStaysOnTopHint);
  for (int i = 0; i < kImageCount; ++i) images_[static_cast<size_t>(i)] = FormFieldDrawImage(i);
  BuildControls();
  session_.Send(FormRegisterBlock(kFormKindField, FormId(), deviceIndex_));
  registered_ = true;
  ShowImage(imageLeft_, kImageLeft);
  ShowImage(imageRight_, kImageRight);
  ShowImage(imageZero_, kImageZero);
  ShowImage(imageRun_, kImageRunIdle);
  SendOne(SSerialBlock(Form::kCommandRefresh));
}

TFormField::~TFormField() = default;

void TFormField::BuildControls() {
  setObjectName(QStringLiteral("FormField"));
  setWindowTitle(QStringLiteral("Field"));
  resize(291, 99);
  auto* central = new QWidget(this);
  auto* grid = new QGridLayout(central);
  grid->setContentsMargins(4, 4, 4, 4);

  radioGroupPolarity_ = new QGroupBox(QStringLiteral("Polarity"), central);
  radioGroupPolarity_->setObjectName(QStringLiteral("RadioGroupPolarity"));
  radioGroupPolarity_->setAutoFillBackground(true);
  auto* polarityRow = new QHBoxLayout(radioGroupPolarity_);
  radioMinus_ = new QRadioButton(QStringLiteral("-"), radioGroupPolarity_);
  radioMinus_->setObjectName(QStringLiteral("RadioPolarityMinus"));
  radioPlus_ = new QRadioButton(QStringLiteral("+"), radioGroupPolarity_);
  radioPlus_->setObjectName(QStringLiteral("RadioPolarityPlus"));
  polarityRow->addWidget(radioMinus_);
  polarityRow->addWidget(radioPlus_);
  polarityButtons_ = new QButtonGroup(this);
  polarityButtons_->addButton(radioMinus_, 0);
  polarityButtons_->addButton(radioPlus_, 1);
  connect(polarityButtons_, &QButtonGroup::idClicked, this,
          [this](int id) { RadioGroupPolarityClick(id); });
  grid->addWidget(radioGroupPolarity_, 0, 0, 2, 1);

  editFieldIndicator_ = new SSpinEdit(central);
  editFieldIndicator_->setObjectName(QStringLiteral("EditFieldIndicator"));
  editFieldIndicator_->setReadOnly(true);
  editFieldIndicator_->SetValueType(vtFloat);
  {
    QPalette info = editFieldIndicator_->palette();
    info.setColor(QPalette::Base, QApplication::palette().color(QPalette::ToolTipBase));
    editFieldIndicator_->setPalette(info);
  }
  grid->addWidget(editFieldIndicator_, 0, 1, 1, 2);
  comboBoxChargeRate_ = new QComboBox(central);
  comboBoxChargeRate_->setObjectName(QStringLiteral("ComboBoxChargeRate"));
  comboBoxChargeRate_->setMaxVisibleItems(10);
  connect(comboBoxChargeRate_, &QComboBox::activated, this, [this] { ComboBoxChargeRateChange(); });
  grid->addWidget(comboBoxChargeRate_, 0, 3, 1, 2);

  auto button = [central](const char* name, const char* text, bool checkable) {
    auto* b = new QToolButton(central);
    b->setObjectName(QString::fromLatin1(name));
    b->setText(QString::fromLatin1(text));
    b->setCheckable(checkable);
    return b;
  };
  buttonLeft_ = button("ButtonLeft", "<-", true);
  buttonRight_ = button("ButtonRight", "->", true);
  buttonSetField_ = button("ButtonSetField", "Set Field", true);
  buttonCenter_ = button("ButtonCenter", "Center", true);
  spButMonitor_ = button("SpButMonitor", "Monitor", true);
  speedButtonUnits_ = button("SpeedButtonUnits", "T", false);
  buttonHeater_ = button("ButtonHeater", "H", true);
  buttonHeater_->setToolTip(QStringLiteral("Change heater state"));
  checkBoxLock_ = new QCheckBox(QStringLiteral("Lock"), central);
  checkBoxLock_->setObjectName(QStringLiteral("CheckBoxLock"));
  editSetField_ = new SSpinEdit(central);
  editSetField_->setObjectName(QStringLiteral("EditSetField"));
  editSetField_->SetValueType(vtFloat);
  editSetField_->SetLastSignificantDigit(kSetFieldDigit);
  editSetField_->SetMinValue(kSetFieldMin);
  editSetField_->SetMaxValue(kSetFieldMax);
  editSetField_->SetIncrement(1);
  editSetField_->SetConfirmedValue(0);
  // Enter takes only a field in range: the editor never shows a clamped
  // value that Set Field would then send.
  GuardSpinField(*editSetField_, kSetFieldName);
  // A field with its prefix and unit, and the spin button beside it.
  editSetField_->setMinimumWidth(
      editSetField_->fontMetrics().horizontalAdvance(QStringLiteral("-50.0000 kG")) + 28);
  // The controller's unit until it tells its own (0, tesla).
  SetFieldUnit(*editFieldIndicator_, Form::kUnitT);
  SetFieldUnit(*editSetField_, Form::kUnitT);
  shownUnit_ = Form::kUnitT;
  editFieldIndicator_->clear();  // no reading before the controller's first

  for (const bool right : {false, true}) {
    QToolButton* b = right ? buttonRight_ : buttonLeft_;
    connect(b, &QToolButton::pressed, this, [this, right] { ArrowMouseDown(right); });
    connect(b, &QToolButton::released, this, [this, right] { ArrowMouseUp(right); });
    connect(b, &QToolButton::clicked, this, [this, right] { ArrowClick(right); });
  }
  connect(buttonCenter_, &QToolButton::clicked, this, [this] { ButtonCenterClick(); });
  connect(buttonSetField_, &QToolButton::clicked, this, [this] { ButtonSetFieldClick(); });
  connect(spButMonitor_, &QToolButton::clicked, this, [this] { SpButMonitorClick(); });
  connect(speedButtonUnits_, &QToolButton::clicked, this, [this] { SpeedButtonUnitsClick(); });

  grid->addWidget(buttonLeft_, 1, 1);
  grid->addWidget(buttonRight_, 1, 2);
  grid->addWidget(buttonSetField_, 1, 3);
  grid->addWidget(editSetField_, 1, 4);
  grid->addWidget(buttonCenter_, 2, 1);
  grid->addWidget(spButMonitor_, 2, 2);
  grid->addWidget(speedButtonUnits_, 2, 3);
  grid->addWidget(buttonHeater_, 2, 4);
  grid->addWidget(checkBoxLock_, 2, 0);

  auto* pictures = new QGroupBox(central);
  auto* row = new QHBoxLayout(pictures);
  auto picture = [pictures, row](const char* name) {
    auto* label = new QLabel(pictures);
    label->setObjectName(QString::fromLatin1(name));
    label->setFixedSize(16, 16);
    row->addWidget(label);
    return label;
  };
  imageLeft_ = picture("ImageLeft");
  imageZero_ = picture("ImageZero");
  imageRun_ = picture("ImageRun");
  imageRight_ = picture("ImageRight");
  shapeBlink_ = picture("ShapeBlink");
  shapeBlink_->setAutoFillBackground(true);
  SetColour(shapeBlink_, ButtonFace());
  grid->addWidget(pictures, 3, 0, 1, 5);
  setCentralWidget(central);

  timerPolarity_.setObjectName(QStringLiteral("TimerPolarity"));
  connect(&timerPolarity_, &QTimer::timeout, this, [this] { TimerPolarityTimer(); });
}

void TFormField::ShowImage(QLabel* label, int index) {
  label->setPixmap(images_[static_cast<size_t>(index)]);
  label->setProperty("ImageIndex", index);
}

void TFormField::SetColour(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, colour);
  widget->setPalette(palette);
}

void TFormField::SetAccessLevel(uint8_t level) { centralWidget()->setEnabled(level > 0); }

bool TFormField::PolarityMissing() const {
  const SFieldFormValues v = options_.Values();
  return v.Polarity == 0 && (v.Capabilities & Form::kCapabilityPolarity) != 0;
}

// --- sending -------------------------------------------------------------------

void TFormField::SendFieldCommand(const SItemList& commands) {
  session_.Send(DeviceCommandsBlock(deviceIndex_, commands));
}

void TFormField::Unregister() {
  if (!registered_) return;
  registered_ = false;
  session_.Send(FormUnregisterBlock(FormId()));
}

void TFormField::closeEvent(QCloseEvent* event) {
  Unregister();
  session_.PostWindowClose(kMsgDirectControls);
  event->accept();
}

void TFormField::GroupDown(QToolButton* down) {
  for (QToolButton* b : {buttonRight_, buttonLeft_, buttonSetField_, buttonCenter_})
    if (b != down && b->isChecked()) b->setChecked(false);
}

void TFormField::RadioGroupPolarityClick(int index) {
  radioGroupPolarity_->setEnabled(false);
  SetColour(radioGroupPolarity_, ButtonFace());
  timerPolarity_.stop();
  SendOne(IntItem(Form::kCommandPolarity, index == 1 ? 1 : -1));
}

void TFormField::ButtonCenterClick() {
  if (buttonCenter_->isChecked()) GroupDown(buttonCenter_);
  SendOne(SSerialBlock(buttonCenter_->isChecked() ? Form::kCommandZero : Form::kCommandStop));
}

void TFormField::ArrowMouseDown(bool right) {
  if (checkBoxLock_->isChecked() || PolarityMissing()) return;
  SendOne(SSerialBlock(right ? Form::kCommandMoveRight : Form::kCommandMoveLeft));
}

void TFormField::ArrowMouseUp(bool) { SendOne(SSerialBlock(Form::kCommandStop)); }

void TFormField::ArrowClick(bool right) {
  QToolButton* b = right ? buttonRight_ : buttonLeft_;
  if (!checkBoxLock_->isChecked()) {
    // Held, not latched: the button comes up with the mouse.
    b->setChecked(false);
    return;
  }
  if (PolarityMissing()) {
    b->setChecked(false);
    return;
  }
  if (b->isChecked()) {
    GroupDown(b);
    SendOne(SSerialBlock(right ? Form::kCommandMoveRight : Form::kCommandMoveLeft));
  } else {
    SendOne(SSerialBlock(Form::kCommandStop));
  }
}

void TFormField::ButtonSetFieldClick() {
  if (!buttonSetField_->isChecked()) {
    SendOne(SSerialBlock(Form::kCommandStop));
    return;
  }
  double value = 0;
  if (!CheckSpinField(*editSetField_, kSetFieldName, value)) {
    buttonSetField_->setChecked(false);
    return;
  }
  editSetField_->SetConfirmedValue(value);
  GroupDown(buttonSetField_);
  SendOne(DoubleItem(Form::kCommandGoToField, value));
}

void TFormField::SpButMonitorClick() {
  if (!Ready()) {
    // Nothing was sent: the button shows what the controller holds.
    spButMonitor_->setChecked(!spButMonitor_->isChecked());
    return;
  }
  SendOne(SSerialBlock(spButMonitor_->isChecked() ? Form::kCommandMonitorOn
                                                  : Form::kCommandMonitorOff));
}

void TFormField::SpeedButtonUnitsClick() {
  const uint8_t unit = options_.Values().DisplayUnit;
  const int32_t next = unit == Form::kUnitT   ? Form::kUnitA
                       : unit == Form::kUnitA ? Form::kUnitG
                                              : Form::kUnitT;
  SendOne(IntItem(Form::kCommandDisplayUnit, next));
}

void TFormField::ComboBoxChargeRateChange() {
  const std::string text = comboBoxChargeRate_->currentText().toStdString();
  const uint8_t unit = options_.Values().RateUnit;
  const std::string rateUnit = std::string(kUnitNames[unit < Form::kUnitCount ? unit : 0]) + "/s";
  double rate = 0;
  try {
    rate = static_cast<double>(ParseValueWithUnit(text, rateUnit));
  } catch (const std::exception& e) {
    // A magnet told to ramp at 0 would stop where it is: nothing goes out.
    const std::string reason =
        "Charge rate: \"" + text + "\" is not a rate in " + rateUnit + ". " + e.what();
    SMailBox::Print(session_.Link(), kFormFieldSource, mlWarning, reason);
    Prompts().ShowMessage(this, reason);
    return;
  }
  SendOne(DoubleItem(Form::kCommandRate, rate));
}

void TFormField::TimerPolarityTimer() {
  blink_ = !blink_;
  SetColour(radioGroupPolarity_, blink_ ? QColor(Qt::white) : ButtonFace());
}

// --- the controller's answers ----------------------------------------------------

void TFormField::ProcessBlock(SDataBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(std::string_view(block.Payload(), block.PayloadLength()), items);
  for (const SSerialBlock& item : items) options_.ApplySerialItem(item);
  const SFieldFormValues v = options_.Values();
  auto changed = [this](int32_t id) { return options_.GetMark(id) == Form::kMarkChanged; };
  const bool switchable = (v.Capabilities & Form::kCapabilityPolarity) != 0;

  if (changed(Form::kItemCapabilities)) {
    radioGroupPolarity_->setEnabled(switchable);
    buttonHeater_->setEnabled((v.Capabilities & Form::kCapabilityHeater) != 0);
    spButMonitor_->setEnabled((v.Capabilities & Form::kCapabilityMonitoring) != 0);
  }
  if (changed(Form::kItemCaption)) setWindowTitle(QString::fromStdString(v.Caption));
  if (changed(Form::kItemState) || changed(Form::kItemControlsEnabled)) {
    uint8_t state = v.State;
    if (v.Polarity == 0 && switchable) state = Form::kStatePolarity;
    UpdateState(state);
  }
  if (changed(Form::kItemStatus)) {
    const bool monitoring = (v.Status & Form::kStatusMonitoring) != 0;
    if (monitoring && !spButMonitor_->isChecked()) {
      spButMonitor_->setChecked(true);
      SetColour(shapeBlink_, QColor(kGreen));
    } else if (!monitoring && spButMonitor_->isChecked()) {
      spButMonitor_->setChecked(false);
      SetColour(shapeBlink_, ButtonFace());
    }
    const bool down = (v.Status & Form::kStatusMovingDown) != 0;
    const bool up = (v.Status & Form::kStatusMovingUp) != 0;
    int left = -1, right = -1;
    if (down && arrowState_ != Form::kStatusMovingDown) {
      left = kImageLeftActive, right = kImageRight, arrowState_ = Form::kStatusMovingDown;
    }
    if (up && arrowState_ != Form::kStatusMovingUp) {
      left = kImageLeft, right = kImageRightActive, arrowState_ = Form::kStatusMovingUp;
    }
    if (!down && !up && arrowState_ != 0) left = kImageLeft, right = kImageRight, arrowState_ = 0;
    if (left >= 0) {
      ShowImage(imageLeft_, left);
      ShowImage(imageRight_, right);
    }
  }
  if (changed(Form::kItemDisplayUnit)) {
    speedButtonUnits_->setText(QString::fromLatin1(FieldUnitName(v.DisplayUnit)));
    // The set field keeps its field in the new unit (a current has no field).
    const double factor = FieldUnitFactor(shownUnit_, v.DisplayUnit);
    const double kept = editSetField_->ConfirmedValue() * factor;
    const uint8_t unit = v.DisplayUnit < Form::kUnitCount ? v.DisplayUnit : uint8_t{Form::kUnitG};
    SetFieldUnit(*editFieldIndicator_, unit);
    SetFieldUnit(*editSetField_, unit);
    editSetField_->SetConfirmedValue(kept);
    editFieldIndicator_->SetValue(v.PresentField);
    shownUnit_ = unit;
  }
  if (changed(Form::kItemLowerLimit) || changed(Form::kItemUpperLimit)) {
    editSetField_->SetMinValue(v.LowerLimit);
    editSetField_->SetMaxValue(v.UpperLimit);
  }
  if (changed(Form::kItemPresentField)) {
    const int32_t digits = v.Digits[v.DisplayUnit < Form::kUnitCount ? v.DisplayUnit : 0];
    editFieldIndicator_->SetLastSignificantDigit(digits);
    editFieldIndicator_->SetValue(v.PresentField);
    editFieldIndicator_->SetCorrectColor(PolarityMissing() ? QColor(kRed) : QColor(Qt::black));
    const QColor now = shapeBlink_->palette().color(QPalette::Window);
    if (now == ButtonFace())
      SetColour(shapeBlink_, (v.Status & Form::kStatusNotValid) ? QColor(kRed) : QColor(kGreen));
    else
      SetColour(shapeBlink_, ButtonFace());
  }
  if (changed(Form::kItemPolarity) && switchable) {
    polarityButtons_->setExclusive(false);
    radioMinus_->setChecked(v.Polarity < 0);
    radioPlus_->setChecked(v.Polarity > 0);
    polarityButtons_->setExclusive(true);
    SetColour(radioGroupPolarity_, ButtonFace());
    radioGroupPolarity_->setEnabled(true);
  }
  if (changed(Form::kItemRates)) {
    int selected = comboBoxChargeRate_->currentIndex();
    if (selected < 0) selected = 0;
    const std::string unit =
        std::string(kUnitNames[v.RateUnit < Form::kUnitCount ? v.RateUnit : 0]) + "/s";
    comboBoxChargeRate_->clear();
    for (double rate : v.Rates)
      comboBoxChargeRate_->addItem(
          QString::fromStdString(FormatWithPrefix(rate, unit, 1, kRateDigits, true)));
    if (selected >= comboBoxChargeRate_->count()) selected = comboBoxChargeRate_->count() - 1;
    comboBoxChargeRate_->setCurrentIndex(selected);
    if (!v.Rates.empty() && v.Rates.front() * 0.5 > v.Rate && selected >= 0)
      ComboBoxChargeRateChange();
  }
  options_.ClearChangeFlags();
}

void TFormField::UpdateState(uint8_t state) {
  const SFieldFormValues v = options_.Values();
  const bool switchable = (v.Capabilities & Form::kCapabilityPolarity) != 0;
  if (v.Polarity == 0 && switchable && state == Form::kStatePolarity) {
    if (!timerPolarity_.isActive()) timerPolarity_.start();
  } else {
    timerPolarity_.stop();
  }
  radioGroupPolarity_->setEnabled(switchable && (Ready() || v.Polarity == 0));
  const bool lock = checkBoxLock_->isChecked();
  auto setDown = [](QToolButton* b, bool down) {
    if (b->isChecked() != down) b->setChecked(down);
  };
  switch (state) {
    case Form::kStateIdle:
      ShowImage(imageZero_, kImageZero);
      ShowImage(imageRun_, kImageRunIdle);
      for (QToolButton* b : {buttonSetField_, buttonCenter_, buttonLeft_, buttonRight_}) {
        setDown(b, false);
        b->setEnabled(Ready());
      }
      break;
    case Form::kStatePolarity:
      if (isHidden()) show();
      for (QToolButton* b : {buttonSetField_, buttonCenter_, buttonLeft_, buttonRight_})
        b->setEnabled(false);
      break;
    case Form::kStateZeroing:
      ShowImage(imageZero_, kImageZeroing);
      for (QToolButton* b : {buttonSetField_, buttonLeft_, buttonRight_}) b->setEnabled(false);
      buttonCenter_->setEnabled(true);
      setDown(buttonCenter_, true);
      break;
    case Form::kStateMovingUp:
      if (lock) setDown(buttonRight_, true);
      setDown(buttonLeft_, false);
      for (QToolButton* b : {buttonSetField_, buttonCenter_, buttonLeft_}) b->setEnabled(false);
      break;
    case Form::kStateMovingDown:
      if (lock) setDown(buttonLeft_, true);
      setDown(buttonRight_, false);
      for (QToolButton* b : {buttonSetField_, buttonCenter_, buttonRight_}) b->setEnabled(false);
      break;
    case kStateAutoSetting: ShowImage(imageRun_, kImageRunAuto); break;
    case Form::kStateSetting:
      ShowImage(imageRun_, kImageRunSetting);
      for (QToolButton* b : {buttonCenter_, buttonLeft_, buttonRight_}) b->setEnabled(false);
      buttonSetField_->setEnabled(true);
      setDown(buttonSetField_, true);
      break;
    default: break;
  }
}
