#include "forms/dialogs/form_batch_options.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

#include "controls/spin_edit.h"
#include "forms/number_field.h"
#include "forms/prompt_service.h"
#include "runner/job_list.h"

namespace {

constexpr const char* kChooserTitle = "Experiment File";
constexpr const char* kChooserFilter = "Exp Files (*.exp)|*.exp|All Files (*.*)|*.*";
// What refusals call the number fields.
constexpr const char* kRepeatName = "Number of repetition";
constexpr const char* kDelayName = "Delay";
constexpr const char* kEveryName = "Apply settings every";

// The fields hold whole numbers only: a fraction is refused, never dropped.
int32_t Whole(double value) { return static_cast<int32_t>(value); }

// Whole seconds up to TFormBatchOptions::kMaxSeconds ("1500 ms" is no whole
// second and is refused like "1.5").
SSpinEdit* SecondsEdit(QWidget* parent, const char* name, double value) {
  auto* edit = new SSpinEdit(parent);
  edit->setObjectName(QString::fromLatin1(name));
  edit->SetValueType(vtInt);
  edit->SetUnit(QStringLiteral("s"));
  edit->SetOtherUnits({{QString(), 1.0}});  // a bare number is in seconds
  edit->SetMaxValue(TFormBatchOptions::kMaxSeconds);
  edit->SetIncrement(1);
  edit->SetRefuseOutside(true);
  edit->SetConfirmedValue(value);
  return edit;
}

}  // namespace

TFormBatchOptions::TFormBatchOptions(QWidget* parent, const SJobSettings& job) : QDialog(parent) {
  BuildControls();
  ButtonResetDateTimeClick();
  interval_ = kDefaultInterval;
  // The private copy; the job's experiment is never taken.
  job_ = job;
  FormShow();
}

void TFormBatchOptions::BuildControls() {
  setObjectName(QStringLiteral("FormBatchOptions"));
  setWindowTitle(QStringLiteral("Experiment options"));
  resize(472, 339);
  auto* layout = new QVBoxLayout(this);

  auto* timing = new QGroupBox(QStringLiteral("Timing settings"), this);
  auto* grid = new QGridLayout(timing);
  auto radio = [timing](const char* name, const char* text) {
    auto* r = new QRadioButton(QString::fromLatin1(text), timing);
    r->setObjectName(QString::fromLatin1(name));
    return r;
  };
  radioImmediately_ = radio("RadioButtonImmediately", "Start immediately");
  radioAfterStart_ = radio("RadioButtonAfterStart", "Wait from the previous experiment start");
  radioAfterEnd_ = radio("RadioButtonAfterEnd", "Wait from the previous experiment end");
  radioStartAt_ = radio("RadioButtonStartAt", "Start at");
  const std::pair<QRadioButton*, uint8_t> modes[] = {{radioImmediately_, 0},
                                                     {radioAfterStart_, SJob::kStartAfterStart},
                                                     {radioAfterEnd_, SJob::kStartAfterEnd},
                                                     {radioStartAt_, SJob::kStartAtTime}};
  for (const auto& [button, mode] : modes)
    connect(button, &QRadioButton::clicked, this,
            [this, m = mode] { RadioButtonTimeProtocolClick(m); });
  editDelay_ = SecondsEdit(timing, "EditDelay", 0);
  editWaitForTimeDate_ = new QDateEdit(timing);
  editWaitForTimeDate_->setObjectName(QStringLiteral("EditWaitForTimeDate"));
  editWaitForTimeDate_->setDisplayFormat(QStringLiteral("MMM dd, yyyy"));
  // A start time travels as int32 seconds since 1970.
  editWaitForTimeDate_->setDateRange(QDate(1970, 1, 2), QDate(2038, 1, 18));
  editWaitForTimeTime_ = new QTimeEdit(timing);
  editWaitForTimeTime_->setObjectName(QStringLiteral("EditWaitForTimeTime"));
  editWaitForTimeTime_->setDisplayFormat(QStringLiteral("HH:mm:ss"));
  connect(editWaitForTimeDate_, &QDateEdit::dateChanged, this, [this] { EditWaitForTimeChange(); });
  connect(editWaitForTimeTime_, &QTimeEdit::timeChanged, this, [this] { EditWaitForTimeChange(); });
  buttonResetDateTime_ = new QPushButton(QStringLiteral("R"), timing);
  buttonResetDateTime_->setObjectName(QStringLiteral("ButtonResetDateTime"));
  QFont bold = buttonResetDateTime_->font();
  bold.setBold(true);
  buttonResetDateTime_->setFont(bold);
  connect(buttonResetDateTime_, &QPushButton::clicked, this,
          [this] { ButtonResetDateTimeClick(); });
  grid->addWidget(radioImmediately_, 0, 0);
  grid->addWidget(radioAfterStart_, 1, 0);
  grid->addWidget(radioAfterEnd_, 2, 0);
  grid->addWidget(editDelay_, 1, 1, 2, 2);
  grid->addWidget(radioStartAt_, 3, 0);
  grid->addWidget(editWaitForTimeDate_, 3, 1);
  grid->addWidget(editWaitForTimeTime_, 3, 2);
  grid->addWidget(buttonResetDateTime_, 3, 3);
  layout->addWidget(timing);

  auto* repeat = new QGroupBox(QStringLiteral("Repeat the experiment"), this);
  auto* repeatRow = new QHBoxLayout(repeat);
  repeatRow->addWidget(new QLabel(QStringLiteral("Number of repetition (0 - infinite)"), repeat));
  editRepeat_ = new SSpinEdit(repeat);
  editRepeat_->setObjectName(QStringLiteral("EditRepeat"));
  editRepeat_->SetValueType(vtInt);
  editRepeat_->SetMaxValue(kMaxRepeats);
  editRepeat_->SetIncrement(1);
  editRepeat_->SetRefuseOutside(true);
  repeatRow->addWidget(editRepeat_);
  layout->addWidget(repeat);

  auto* others = new QGroupBox(
      QStringLiteral("Apply the same settings to other experiments down in the queue"), this);
  auto* othersRow = new QHBoxLayout(others);
  checkBoxRepeatOptions_ = new QCheckBox(QStringLiteral("Apply settings"), others);
  checkBoxRepeatOptions_->setObjectName(QStringLiteral("CheckBoxRepeatOptions"));
  connect(checkBoxRepeatOptions_, &QCheckBox::clicked, this,
          [this] { CheckBoxRepeatOptionsClick(); });
  editRepeatTimeWithDelay_ = SecondsEdit(others, "EditRepeatTimeWithDelay", kDefaultInterval);
  othersRow->addWidget(checkBoxRepeatOptions_);
  othersRow->addWidget(new QLabel(QStringLiteral("every"), others));
  othersRow->addWidget(editRepeatTimeWithDelay_);
  layout->addWidget(others);

  auto* file = new QGroupBox(
      QStringLiteral("File name (The sequential file name will be used when empty)"), this);
  auto* fileRow = new QHBoxLayout(file);
  editFileName_ = new QLineEdit(file);
  editFileName_->setObjectName(QStringLiteral("EditFileName"));
  auto* chooser = new QToolButton(file);
  chooser->setObjectName(QStringLiteral("SpeedButton1"));
  chooser->setText(QStringLiteral("..."));
  connect(chooser, &QToolButton::clicked, this, [this] { SpeedButton1Click(); });
  fileRow->addWidget(editFileName_);
  fileRow->addWidget(chooser);
  layout->addWidget(file);

  busyLabel_ = new QLabel(QString::fromLatin1(kBusyText), this);
  busyLabel_->setObjectName(QStringLiteral("LabelBusy"));
  busyLabel_->setVisible(false);
  layout->addWidget(busyLabel_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  okButton_ = buttons->button(QDialogButtonBox::Ok);
  okButton_->setObjectName(QStringLiteral("OKButton"));
  connect(buttons, &QDialogButtonBox::accepted, this, [this] { accept(); });
  connect(buttons, &QDialogButtonBox::rejected, this, [this] { reject(); });
  layout->addWidget(buttons);

  // Enter takes what the field can hold, or says why not; OK reads again.
  const std::pair<SSpinEdit*, const char*> fields[] = {
      {editRepeat_, kRepeatName}, {editDelay_, kDelayName}, {editRepeatTimeWithDelay_, kEveryName}};
  for (const auto& [edit, name] : fields)
    connect(edit, &SSpinEdit::OnValueModified, this, [edit = edit, name = name] {
      double value = 0;
      ReadSpinEdit(*edit, name, value);
    });
}

std::string TFormBatchOptions::FileNameText() const { return editFileName_->text().toStdString(); }

void TFormBatchOptions::SetRunnerBusy(bool busy) {
  okButton_->setEnabled(!busy);
  busyLabel_->setVisible(busy);
}

int64_t TFormBatchOptions::LocalSeconds(int year, int month, int day, int hour, int minute,
                                        int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Let the C library tell whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

void TFormBatchOptions::EnableByMode() {
  const uint8_t mode = job_.StartMode;
  const bool delay = mode == SJob::kStartAfterStart || mode == SJob::kStartAfterEnd;
  const bool at = mode == SJob::kStartAtTime;
  editDelay_->setEnabled(delay);
  editWaitForTimeDate_->setEnabled(at);
  editWaitForTimeTime_->setEnabled(at);
  editRepeatTimeWithDelay_->setEnabled(at);
}

void TFormBatchOptions::RadioButtonTimeProtocolClick(uint8_t mode) {
  job_.StartMode = mode;
  EnableByMode();
}

void TFormBatchOptions::EditWaitForTimeChange() {
  const QDate d = editWaitForTimeDate_->date();
  const QTime t = editWaitForTimeTime_->time();
  const int64_t seconds =
      LocalSeconds(d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second());
  if (seconds >= 0 && seconds <= INT32_MAX) job_.Time = static_cast<int32_t>(seconds);
}

void TFormBatchOptions::ButtonResetDateTimeClick() {
  const QDateTime now = QDateTime::currentDateTime();
  const QSignalBlocker blockDate(editWaitForTimeDate_);
  const QSignalBlocker blockTime(editWaitForTimeTime_);
  editWaitForTimeTime_->setTime(now.time());
  editWaitForTimeDate_->setDate(now.date());
  EditWaitForTimeChange();
}

void TFormBatchOptions::CheckBoxRepeatOptionsClick() {
  apply_ = checkBoxRepeatOptions_->isChecked();
}

void TFormBatchOptions::SpeedButton1Click() {
  const std::string chosen =
      Prompts().SaveFileName(this, kChooserTitle, directory_, kChooserFilter);
  if (chosen.empty()) return;
  editFileName_->setText(QString::fromStdString(JobFileFromChoice(chosen)));
}

void TFormBatchOptions::FormShow() {
  editRepeat_->SetConfirmedValue(job_.RepeatCount);
  editFileName_->setText(QString::fromStdString(job_.FileName));
  apply_ = false;
  checkBoxRepeatOptions_->setChecked(false);
  editDelay_->SetConfirmedValue(0);
  switch (job_.StartMode) {
    case SJob::kStartAfterStart:
      radioAfterStart_->setChecked(true);
      editDelay_->SetConfirmedValue(job_.Time);
      break;
    case SJob::kStartAfterEnd:
      radioAfterEnd_->setChecked(true);
      editDelay_->SetConfirmedValue(job_.Time);
      break;
    case SJob::kStartAtTime: {
      radioStartAt_->setChecked(true);
      const std::time_t t = job_.Time;
      std::tm tm{};
      // An earlier or unreadable time leaves the pickers at now; the time
      // value stays until a picker changes.
      if (localtime_r(&t, &tm) && tm.tm_year + 1900 >= kFirstShownYear) {
        const QSignalBlocker blockDate(editWaitForTimeDate_);
        const QSignalBlocker blockTime(editWaitForTimeTime_);
        editWaitForTimeTime_->setTime(QTime(tm.tm_hour, tm.tm_min, tm.tm_sec));
        editWaitForTimeDate_->setDate(QDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
      }
      break;
    }
    default:
      job_.StartMode = 0;
      radioImmediately_->setChecked(true);
      break;
  }
  EnableByMode();
}

bool TFormBatchOptions::ReadFields() {
  double repeats = 0;
  if (!ReadSpinEdit(*editRepeat_, kRepeatName, repeats)) return false;
  double delay = 0;
  if (editDelay_->isEnabled() && !ReadSpinEdit(*editDelay_, kDelayName, delay)) return false;
  double interval = interval_;
  if (editRepeatTimeWithDelay_->isEnabled() &&
      !ReadSpinEdit(*editRepeatTimeWithDelay_, kEveryName, interval))
    return false;
  job_.RepeatCount = Whole(repeats);
  if (editDelay_->isEnabled()) job_.Time = Whole(delay);
  interval_ = Whole(interval);
  return true;
}

void TFormBatchOptions::accept() {
  if (!okButton_->isEnabled()) return;
  if (!ReadFields()) return;
  QDialog::accept();
}
