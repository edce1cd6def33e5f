#pragma once
// TFormBatchOptions ("Experiment options"): the timing, repeat count and
// file name of one job of the batch queue, on a private copy of the job.
// The window sends nothing; its caller reads the settings after OK.
#include <QDialog>

#include <cstdint>
#include <ctime>
#include <string>

#include "forms/session/queue_commands.h"

class QCheckBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTimeEdit;
class SSpinEdit;

class TFormBatchOptions : public QDialog {
  Q_OBJECT
public:
  static constexpr int32_t kDefaultInterval = 60;
  static constexpr double kMaxSeconds = 1000000;
  static constexpr double kMaxRepeats = 10000;
  // The first year a stored start time is shown in the pickers.
  static constexpr int kFirstShownYear = 2001;
  static constexpr const char* kBusyText =
      "The queue is running: job options can be changed once it has stopped.";

  TFormBatchOptions(QWidget* parent, const SJobSettings& job);

  // The private job, the apply-to-following-jobs flag, the every-interval
  // and the chooser's folder, as the caller reads them after OK.
  const SJobSettings& Job() const { return job_; }
  bool ApplyToFollowing() const { return apply_; }
  int32_t Interval() const { return interval_; }
  std::string FileNameText() const;
  std::string Directory() const { return directory_; }
  void SetDirectory(std::string directory) { directory_ = std::move(directory); }
  // While the runner runs nothing may be sent: OK is off and says why.
  void SetRunnerBusy(bool busy);

  // Local date and time to calendar seconds, daylight saving as the date has it.
  static int64_t LocalSeconds(int year, int month, int day, int hour, int minute, int second);

  // The handlers, as the user reaches them.
  void RadioButtonTimeProtocolClick(uint8_t mode);
  void EditWaitForTimeChange();
  void ButtonResetDateTimeClick();
  void CheckBoxRepeatOptionsClick();
  void SpeedButton1Click();
  void FormShow();

  void accept() override;

private:
  void BuildControls();
  void EnableByMode();
  // Reads the enabled numeric fields into the job; false (after a message
  // naming the field) when one refuses.
  bool ReadFields();

  SJobSettings job_;
  bool apply_ = false;
  int32_t interval_ = kDefaultInterval;
  std::string directory_;
  // Children.
  QRadioButton* radioImmediately_ = nullptr;
  QRadioButton* radioAfterStart_ = nullptr;
  QRadioButton* radioAfterEnd_ = nullptr;
  QRadioButton* radioStartAt_ = nullptr;
  SSpinEdit* editDelay_ = nullptr;
  QDateEdit* editWaitForTimeDate_ = nullptr;
  QTimeEdit* editWaitForTimeTime_ = nullptr;
  QPushButton* buttonResetDateTime_ = nullptr;
  SSpinEdit* editRepeat_ = nullptr;
  QCheckBox* checkBoxRepeatOptions_ = nullptr;
  SSpinEdit* editRepeatTimeWithDelay_ = nullptr;
  QLineEdit* editFileName_ = nullptr;
  QPushButton* okButton_ = nullptr;
  QLabel* busyLabel_ = nullptr;
};
