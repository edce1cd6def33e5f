#include "forms/dialogs/edit_parameter_dialog.h"

#include <QFile>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "controls/spin_edit.h"
#include "core/axis.h"
#include "core/parameter.h"
#include "core/units.h"
#include "core/variable.h"
#include "forms/dialogs/par_text.h"
#include "forms/prompt_service.h"
#include "framework/prop_image.h"

namespace {

constexpr int32_t kEditParameterDialogItemDefinition = 56;
constexpr int32_t kEditParameterDialogItemBeforeFaster = 55;
constexpr double kEditLimit = 1000000000;
constexpr double kEditResolution = 1e-09;
// Largest definition file read.
constexpr std::streamsize kMaxFileBytes = 64 << 20;
const QColor kCream(255, 251, 240);

}  // namespace

// The three-part view of the array: previous value, the editor, next value.
class SArrayView : public QWidget {
public:
  explicit SArrayView(TEditParameterDialog* dialog) : QWidget(dialog), dialog_(dialog) {
    setObjectName(QStringLiteral("ArrayImage"));
    setFixedSize(281, 23);
    setToolTip(QStringLiteral("Step by one element (use Ctrl and Ctrl+Shift to accelerate)"));
  }

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), kCream);
    p.setPen(Qt::black);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    const int w = dialog_->ArrayViewThird();
    p.drawLine(w, 0, w, height());
    p.drawLine(2 * w, 0, 2 * w, height());
    const auto& values = dialog_->FValues;
    const int index = dialog_->FArrayIndex;
    if (index > 0 && values.size() >= 2)
      p.drawText(
          10, 3 + fontMetrics().ascent(),
          QString::fromStdString(dialog_->FormatValue(values[static_cast<size_t>(index - 1)])));
    if (static_cast<size_t>(index) + 1 < values.size())
      p.drawText(
          2 * w + 10, 3 + fontMetrics().ascent(),
          QString::fromStdString(dialog_->FormatValue(values[static_cast<size_t>(index + 1)])));
  }
  void mousePressEvent(QMouseEvent* event) override {
    dialog_->ArrayImageMouseDown(event->position().toPoint().x(), event->modifiers());
  }

private:
  TEditParameterDialog* dialog_;
};

TEditParameterDialog::TEditParameterDialog(QWidget* owner, SEditSender sender)
    : QDialog(owner), sender_(std::move(sender)), FParameter(std::make_unique<SParameter>("")) {
  setObjectName(QStringLiteral("EditParameterDialog"));
  BuildControls();
  arrayTimer_ = new QTimer(this);
  arrayTimer_->setSingleShot(true);
  arrayTimer_->setInterval(kArraySendDelayMs);
  connect(arrayTimer_, &QTimer::timeout, this, [this] { SendArrayNow(); });
  DrawArrayView();
}

TEditParameterDialog::~TEditParameterDialog() = default;

void TEditParameterDialog::BuildControls() {
  setMinimumSize(351, 224);
  setMaximumWidth(352 + 100);
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel(QStringLiteral("Set parameter:"), this));
  SequenceButtonBefore = new QRadioButton(QStringLiteral("Before faster axes"), this);
  SequenceButtonBefore->setObjectName(QStringLiteral("SequenceButtonBefore"));
  SequenceButtonAfter = new QRadioButton(QStringLiteral("After faster axes"), this);
  SequenceButtonAfter->setObjectName(QStringLiteral("SequenceButtonAfter"));
  SequenceButtonBefore->setChecked(true);
  SequenceButtonBefore->setAutoExclusive(false);
  SequenceButtonAfter->setAutoExclusive(false);
  top->addWidget(SequenceButtonBefore);
  top->addWidget(SequenceButtonAfter);
  layout->addLayout(top);
  connect(SequenceButtonBefore, &QRadioButton::clicked, this,
          [this] { SequenceButtonClick(true); });
  connect(SequenceButtonAfter, &QRadioButton::clicked, this,
          [this] { SequenceButtonClick(false); });

  MemoArray = new QPlainTextEdit(this);
  MemoArray->setObjectName(QStringLiteral("MemoArray"));
  MemoArray->setReadOnly(true);
  QPalette pal = MemoArray->palette();
  pal.setColor(QPalette::Base, kCream);
  MemoArray->setPalette(pal);
  layout->addWidget(MemoArray, 1);

  auto makeSpin = [this](const char* name) {
    auto* spin = new SSpinEdit(this);
    spin->setObjectName(QString::fromLatin1(name));
    spin->SetValueType(vtFloat);
    spin->SetMinValue(-kEditLimit);
    spin->SetMaxValue(kEditLimit);
    spin->SetMinIncrement(kEditResolution);
    return spin;
  };
  auto* grid = new QGridLayout;
  RadioButtonStep = new QRadioButton(QStringLiteral("From"), this);
  RadioButtonStep->setObjectName(QStringLiteral("RadioButtonStep"));
  EditFromStep = makeSpin("EditFromStep");
  EditStep = makeSpin("EditStep");
  grid->addWidget(RadioButtonStep, 0, 0);
  grid->addWidget(EditFromStep, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("step"), this), 0, 2);
  grid->addWidget(EditStep, 0, 3);
  RadioButtonTo = new QRadioButton(QStringLiteral("From"), this);
  RadioButtonTo->setObjectName(QStringLiteral("RadioButtonTo"));
  EditFromTo = makeSpin("EditFromTo");
  ButtonLogTo = new QToolButton(this);
  ButtonLogTo->setObjectName(QStringLiteral("ButtonLogTo"));
  ButtonLogTo->setText(QStringLiteral("log"));
  ButtonLogTo->setCheckable(true);
  EditTo = makeSpin("EditTo");
  grid->addWidget(RadioButtonTo, 1, 0);
  grid->addWidget(EditFromTo, 1, 1);
  grid->addWidget(ButtonLogTo, 1, 2);
  grid->addWidget(EditTo, 1, 3);
  RadioButtonArray = new QRadioButton(QStringLiteral("Array"), this);
  RadioButtonArray->setObjectName(QStringLiteral("RadioButtonArray"));
  EditSize = new QLineEdit(this);
  EditSize->setObjectName(QStringLiteral("EditSize"));
  EditSize->setReadOnly(true);
  ButtonLoadFromFile = new QPushButton(QStringLiteral("Load from file"), this);
  ButtonLoadFromFile->setObjectName(QStringLiteral("ButtonLoadFromFile"));
  grid->addWidget(RadioButtonArray, 2, 0);
  grid->addWidget(EditSize, 2, 1);
  grid->addWidget(ButtonLoadFromFile, 2, 3);
  auto* walk = new QHBoxLayout;
  SpeedButtonDecrease = new QToolButton(this);
  SpeedButtonDecrease->setObjectName(QStringLiteral("SpeedButtonDecrease"));
  SpeedButtonDecrease->setText(QStringLiteral("<<"));
  SpeedButtonDecrease->setToolTip(
      QStringLiteral("Decrement array index by 10 (use Ctrl and Ctrl+Shift to accelerate)"));
  SpeedButtonIncrease = new QToolButton(this);
  SpeedButtonIncrease->setObjectName(QStringLiteral("SpeedButtonIncrease"));
  SpeedButtonIncrease->setText(QStringLiteral(">>"));
  SpeedButtonIncrease->setToolTip(
      QStringLiteral("Increment array index by 10 (use Ctrl and Ctrl+Shift to accelerate)"));
  ArrayImage = new SArrayView(this);
  EditArray = makeSpin("EditArray");
  EditArray->setParent(ArrayImage);
  const int w = ArrayViewThird();
  EditArray->setGeometry(w + 1, 1, w - 1, ArrayImage->height() - 3);
  walk->addWidget(SpeedButtonDecrease);
  walk->addWidget(ArrayImage);
  walk->addWidget(SpeedButtonIncrease);
  grid->addLayout(walk, 3, 0, 1, 4);
  layout->addLayout(grid);

  auto* buttons = new QHBoxLayout;
  ButtonOk = new QPushButton(QStringLiteral("OK"), this);
  ButtonOk->setObjectName(QStringLiteral("ButtonOk"));
  ButtonCancel = new QPushButton(QStringLiteral("Cancel"), this);
  ButtonCancel->setObjectName(QStringLiteral("ButtonCancel"));
  buttons->addStretch();
  buttons->addWidget(ButtonOk);
  buttons->addWidget(ButtonCancel);
  layout->addLayout(buttons);

  GuardSpinField(*EditFromStep, "From");
  GuardSpinField(*EditStep, "Step");
  GuardSpinField(*EditFromTo, "From");
  GuardSpinField(*EditTo, "To");
  GuardSpinField(*EditArray, "Array value");
  connect(EditFromStep, &SSpinEdit::OnValueModified, this, [this] { EditFromStepChange(); });
  connect(EditStep, &SSpinEdit::OnValueModified, this, [this] { EditStepChange(); });
  connect(EditFromTo, &SSpinEdit::OnValueModified, this, [this] { OnToChange(); });
  connect(EditTo, &SSpinEdit::OnValueModified, this, [this] { OnToChange(); });
  connect(ButtonLogTo, &QToolButton::clicked, this, [this] { OnToChange(); });
  connect(EditArray, &SSpinEdit::OnValueModified, this, [this] { EditArrayValueModified(); });
  connect(RadioButtonStep, &QRadioButton::clicked, this, [this] { RadioButtonStepClick(); });
  connect(RadioButtonTo, &QRadioButton::clicked, this, [this] { RadioButtonToClick(); });
  connect(RadioButtonArray, &QRadioButton::clicked, this, [this] { RadioButtonArrayClick(); });
  connect(SpeedButtonDecrease, &QToolButton::pressed, this,
          [this] { ArrayButtonMouseDown(false, QGuiApplication::keyboardModifiers()); });
  connect(SpeedButtonIncrease, &QToolButton::pressed, this,
          [this] { ArrayButtonMouseDown(true, QGuiApplication::keyboardModifiers()); });
  connect(ButtonLoadFromFile, &QPushButton::clicked, this, [this] { ButtonLoadFromFileClick(); });
  connect(ButtonOk, &QPushButton::clicked, this, [this] { accept(); });
  connect(ButtonCancel, &QPushButton::clicked, this, [this] { ButtonCancelClick(); });
  ButtonOk->setDefault(false);
  ButtonOk->setAutoDefault(false);
  ButtonCancel->setAutoDefault(false);
  ButtonLoadFromFile->setAutoDefault(false);
}

int TEditParameterDialog::ArrayViewThird() const {
  return ArrayImage ? ArrayImage->width() / 3 : 0;
}

std::string TEditParameterDialog::FormatValue(double v) const {
  // Every digit of a value typed or held, never the display's rounded ones.
  return FormatKeepingDigits(v, FUnit, digits_);
}

void TEditParameterDialog::Hold(SSpinEdit& field, double v) const {
  // A value the lab did not type, shown with the digits it has.
  field.SetHeldText(QString::fromStdString(FormatValue(v)));
}

void TEditParameterDialog::LoadFromVariable(SVariable& parameter, const SPropImage& prop) {
  SSerialBlock copy(0);
  parameter.Serialize(copy, false);
  FParameter->Deserialize(copy);
  FName = parameter.GetName();
  FUnit = prop.GetUnit();
  FAxisKind = parameter.GetAxis() ? parameter.GetAxis()->GetKind() : 0;
  FPointCount = parameter.GetAxis() ? parameter.GetAxis()->GetPointCount() : 1;
  digits_ = parameter.GetDigits();
  setWindowTitle(
      QString::fromStdString("Variable: " + FName + " (" + parameter.GetDeviceText() + ")"));
  for (SSpinEdit* e : {EditFromTo, EditFromStep, EditStep, EditTo, EditArray}) {
    e->SetLastSignificantDigit(prop.GetDigits());
    e->SetIncrement(prop.GetStep());
    e->SetMinIncrement(prop.GetMinStep());
    e->SetUnit(QString::fromStdString(FUnit));
    e->SetMaxValue(prop.GetUpperLimit());
    e->SetMinValue(e == EditStep && prop.GetUpperLimit() != prop.GetLowerLimit()
                       ? prop.GetMinStep()
                       : prop.GetLowerLimit());
  }
  FOpeningDefinition = parameter.GetDefinition(0);
  ShowDefinition(FOpeningDefinition);
  if (prop.IsList()) {
    if (!RadioButtonTo->isChecked()) RadioButtonTo->setEnabled(false);
    EditStep->SetMinIncrement(1);
    if (!RadioButtonStep->isChecked()) RadioButtonStep->setEnabled(false);
  }
  const bool before = parameter.IsBeforeFasterAxes();
  SequenceButtonBefore->setChecked(before);
  SequenceButtonAfter->setChecked(!before);
  const bool bound = parameter.GetDeviceIndex() >= 0;
  SequenceButtonBefore->setEnabled(bound);
  SequenceButtonAfter->setEnabled(bound);
  FLoaded = true;
}

void TEditParameterDialog::ShowDefinition(const std::string& text) {
  const SDefinitionSplit split = SplitDefinition(text, FUnit, FPointCount);
  if (!split.error.empty()) Prompts().ShowMessage(this, split.error);
  FValues.assign(static_cast<size_t>(std::max(FPointCount, 0)), 0.0);
  FArrayIndex = 0;
  // Each value shows as stored, off the field's resolution too: only what
  // the lab types is held to it.
  switch (split.form) {
    case SDefinitionForm::kLogTo:
    case SDefinitionForm::kTo:
      EditFromTo->SetHeldText(QString::fromStdString(split.first));
      EditTo->SetHeldText(QString::fromStdString(split.second));
      ButtonLogTo->setChecked(split.form == SDefinitionForm::kLogTo);
      SetMode(RadioButtonTo);
      break;
    case SDefinitionForm::kStep:
      stepFromRange_ = false;
      EditFromStep->SetHeldText(QString::fromStdString(split.first));
      EditStep->SetHeldText(QString::fromStdString(split.second));
      SetMode(RadioButtonStep);
      break;
    case SDefinitionForm::kArray:
      FValues = split.values;
      texts_.clear();
      for (double v : FValues) texts_.push_back(FormatValue(v));
      Hold(*EditArray, FValues.empty() ? 0.0 : FValues[0]);
      SetMode(RadioButtonArray);
      break;
  }
}

void TEditParameterDialog::SetMode(QRadioButton* button) {
  button->setChecked(true);
  if (button == RadioButtonStep) RadioButtonStepClick();
  if (button == RadioButtonTo) RadioButtonToClick();
  if (button == RadioButtonArray) RadioButtonArrayClick();
}

// Only the edits of the chosen way of giving the values take input.
void TEditParameterDialog::EnableModeEdits(bool step, bool to, bool array) {
  EditFromStep->setEnabled(step);
  EditStep->setEnabled(step);
  EditFromTo->setEnabled(to);
  EditTo->setEnabled(to);
  EditArray->setEnabled(array);
}

void TEditParameterDialog::RadioButtonStepClick() {
  if (!RadioButtonStep->isChecked()) return;
  EnableModeEdits(true, false, false);
  if (FLoaded && stepFromRange_) {
    TakeRangeStep();
    return;
  }
  UpdateStep();
}

// A step form written from a range keeps the lab's end: its step is the
// range's quotient when that ends in a few digits on the property's
// resolution. Otherwise the range stays, the lab is told why, and the step
// field waits for a step typed (it shows the quotient, greyed).
void TEditParameterDialog::TakeRangeStep() {
  stepFromRange_ = false;
  const double from = EditFromTo->GetValue(), to = EditTo->GetValue();
  const int n = static_cast<int>(FValues.size());
  const QString end = EditTo->text();
  double step = 0;
  const bool exact = ExactRangeStep(from, to, n, step);
  if (exact && EditStep->OnResolution(step)) {
    Hold(*EditStep, step);
    UpdateStep();
    if (std::fabs(FTo - to) <= 1e-12 * std::fabs(to)) EditTo->SetHeldText(end);
    return;
  }
  const std::string range = EditFromTo->text().toStdString() +
                            (ButtonLogTo->isChecked() ? " logto " : " to ") +
                            EditTo->text().toStdString();
  const std::string quotient = FormatValue(RangeStep(from, to, n));
  std::string reason =
      "The step of " + range + " over " + std::to_string(n) + " points, " + quotient;
  reason += exact ? ", is not a multiple of " + FormatValue(EditStep->MinIncrement()) + ": "
                  : ", has no end in decimals: ";
  reason += "the definition stays " + range + " until a step is typed.";
  EditStep->ClearConfirmed();
  EditStep->setPlaceholderText(QString::fromStdString(quotient));
  Prompts().ShowMessage(this, reason);
}

void TEditParameterDialog::RadioButtonToClick() {
  if (!RadioButtonTo->isChecked()) return;
  EnableModeEdits(false, true, false);
  UpdateTo();
}

void TEditParameterDialog::RadioButtonArrayClick() {
  if (!RadioButtonArray->isChecked()) return;
  EnableModeEdits(false, false, true);
  UpdateArray();
}

void TEditParameterDialog::EditFromStepChange() { UpdateStep(); }
void TEditParameterDialog::EditStepChange() {
  stepFromRange_ = false;
  UpdateStep();
}
void TEditParameterDialog::OnToChange() { UpdateTo(); }

void TEditParameterDialog::UpdateStep() {
  if (!RadioButtonStep->isChecked()) return;
  // No step yet (a range's quotient that was not taken): nothing to send.
  if (EditStep->text().trimmed().isEmpty()) return;
  arrayTimer_->stop();
  FFrom = EditFromStep->GetValue();
  FStep = EditStep->GetValue();
  const int n = static_cast<int>(FValues.size());
  EditFromTo->SetHeldText(EditFromStep->text());
  FTo = StepEnd(FFrom, FStep, n);
  Hold(*EditTo, FTo);
  FValues = StepPoints(FFrom, FStep, n);
  if (!FValues.empty()) Hold(*EditArray, FValues[static_cast<size_t>(FArrayIndex)]);
  DrawArrayView();
  MemoArray->setPlainText(EditFromStep->text() + QStringLiteral(" step ") + EditStep->text());
  if (FLoaded) SendDefinition(MemoText());
}

void TEditParameterDialog::UpdateTo() {
  if (!RadioButtonTo->isChecked()) return;
  arrayTimer_->stop();
  FFrom = EditFromTo->GetValue();
  FTo = EditTo->GetValue();
  EditFromStep->SetHeldText(EditFromTo->text());
  const int n = static_cast<int>(FValues.size());
  FStep = RangeStep(FFrom, FTo, n);
  Hold(*EditStep, FStep);
  EditStep->setPlaceholderText({});
  stepFromRange_ = true;
  const bool log = ButtonLogTo->isChecked();
  if (log) FStep = n < 2 ? FTo - FFrom : (std::log10(FTo) - std::log10(FFrom)) / (n - 1);
  FValues = RangePoints(FFrom, FTo, log, n);
  if (!FValues.empty()) Hold(*EditArray, FValues[static_cast<size_t>(FArrayIndex)]);
  DrawArrayView();
  MemoArray->setPlainText(EditFromTo->text() +
                          (log ? QStringLiteral(" logto ") : QStringLiteral(" to ")) +
                          EditTo->text());
  if (FLoaded) SendDefinition(MemoText());
}

void TEditParameterDialog::UpdateArray() {
  if (!RadioButtonArray->isChecked()) return;
  if (texts_.size() != FValues.size()) {
    texts_.clear();
    for (double v : FValues) texts_.push_back(FormatValue(v));
  }
  EditTo->SetConfirmedValue(0);
  EditStep->SetConfirmedValue(0);
  Hold(*EditFromStep, FValues.empty() ? 0.0 : FValues[0]);
  Hold(*EditFromTo, FValues.empty() ? 0.0 : FValues[0]);
  DrawArrayView();
  if (FLoaded) {
    // A burst of edits sends the last text once.
    arrayTimer_->start();
  } else {
    SendArrayNow();
  }
}

void TEditParameterDialog::SendArrayNow() {
  arrayTimer_->stop();
  std::string text;
  text.reserve(texts_.size() * 12);
  for (size_t i = 0; i < texts_.size(); ++i) {
    if (i > 0) text += ',';
    text += texts_[i];
  }
  // One value a line: the memo lays out only the lines it shows, where one
  // long line of 10^4 values would be laid out whole on every change.
  QString shown = QString::fromStdString(text);
  shown.replace(QLatin1Char(','), QStringLiteral(",\n"));
  MemoArray->setPlainText(shown);
  if (FLoaded) SendDefinition(text);
}

bool TEditParameterDialog::ArrayPending() const { return arrayTimer_->isActive(); }

void TEditParameterDialog::FlushPendingArray() {
  if (arrayTimer_->isActive()) SendArrayNow();
}

void TEditParameterDialog::EditArrayValueModified() {
  if (FValues.empty() || !RadioButtonArray->isChecked()) return;
  const auto i = static_cast<size_t>(FArrayIndex);
  FValues[i] = EditArray->GetValue();
  if (texts_.size() == FValues.size()) texts_[i] = FormatValue(FValues[i]);
  UpdateArray();
}

void TEditParameterDialog::DrawArrayView() {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%4i/%4i", FArrayIndex + 1,
                static_cast<int>(FValues.size()));
  EditSize->setText(QString::fromLatin1(buffer));
  ArrayImage->update();
}

void TEditParameterDialog::MoveArrayIndex(int delta) {
  if (FValues.empty()) return;
  const long long last = static_cast<long long>(FValues.size()) - 1;
  FArrayIndex =
      static_cast<int>(std::clamp<long long>(FArrayIndex + static_cast<long long>(delta), 0, last));
  Hold(*EditArray, FValues[static_cast<size_t>(FArrayIndex)]);
  DrawArrayView();
}

namespace {
int EditParameterDialogStepOf(Qt::KeyboardModifiers modifiers) {
  if (!(modifiers & Qt::ControlModifier)) return 1;
  return (modifiers & Qt::ShiftModifier) ? 100 : 10;
}
}  // namespace

void TEditParameterDialog::ArrayImageMouseDown(int x, Qt::KeyboardModifiers modifiers) {
  const int w = ArrayViewThird();
  if (x < w)
    MoveArrayIndex(-EditParameterDialogStepOf(modifiers));
  else if (x > 2 * w)
    MoveArrayIndex(EditParameterDialogStepOf(modifiers));
}

void TEditParameterDialog::ArrayButtonMouseDown(bool increase, Qt::KeyboardModifiers modifiers) {
  MoveArrayIndex((increase ? 10 : -10) * EditParameterDialogStepOf(modifiers));
}

void TEditParameterDialog::ButtonLoadFromFileClick() {
  const std::string path = Prompts().OpenFileName(
      this, "Open", "", "Text files (*.txt)|*.txt|ASCII files (*.dat)|*.dat|All files (*.*)|*.*");
  if (path.empty()) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Prompts().ShowMessage(this, "Can't open " + path + ".");
    return;
  }
  std::string text(static_cast<size_t>(kMaxFileBytes) + 1, '\0');
  in.read(text.data(), kMaxFileBytes + 1);
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > static_cast<size_t>(kMaxFileBytes)) {
    Prompts().ShowMessage(this, path + " is too long for a definition.");
    return;
  }
  // A bad value is reported and nothing changes, so nothing wrong is sent.
  const SDefinitionSplit split = SplitDefinition(text, FUnit, FPointCount);
  if (!split.error.empty()) {
    Prompts().ShowMessage(this, path + ": " + split.error);
    return;
  }
  ShowDefinition(text);
  FlushPendingArray();
}

void TEditParameterDialog::SequenceButtonClick(bool before) {
  SequenceButtonBefore->setChecked(before);
  SequenceButtonAfter->setChecked(!before);
  SendVariableItems({IntItem(kEditParameterDialogItemBeforeFaster, before ? 1 : 0)});
}

void TEditParameterDialog::SendVariableItems(const SItemList& items) {
  if (!sender_) return;
  sender_(MakeAxisEdit(Tag, FAxisKind, VariableEditItems(FName, items)));
}

void TEditParameterDialog::SendDefinition(const std::string& text) {
  SendVariableItems({TextItem(kEditParameterDialogItemDefinition, text)});
}

void TEditParameterDialog::ButtonCancelClick() {
  arrayTimer_->stop();
  if (FLoaded) SendDefinition(FOpeningDefinition);
  QDialog::done(Rejected);
}

void TEditParameterDialog::done(int result) {
  // A waiting array edit is the user's last change: it still goes out.
  FlushPendingArray();
  QDialog::done(result);
}

std::string TEditParameterDialog::MemoText() const {
  return MemoArray->toPlainText().toStdString();
}

std::string TEditParameterDialog::SizeText() const { return EditSize->text().toStdString(); }
