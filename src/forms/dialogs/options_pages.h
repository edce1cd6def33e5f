#pragma once
// The pages of the options window, one class each. A page builds its
// controls, shows the window's option values in them and stores them back
// after OK, once the window has read every number field of every page.
#include <QWidget>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "forms/number_field.h"
#include "forms/program_options.h"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QToolButton;
class TFormOptions;
class SInfoFieldOptions;

class TOptionsPage : public QWidget {
public:
  // title: the tab's caption and the page's object name.
  TOptionsPage(TFormOptions& form, const char* title);

  // The window's option values into the controls.
  virtual void Show() = 0;
  // The controls into the option values (after OK, every number read).
  virtual void Store() = 0;

  // A control bound to one row of the settings file.
  struct SBound {
    enum class Kind : uint8_t { kFlag, kText, kNumber, kChoice, kColor };
    QWidget* control = nullptr;
    const SOptionRow* row = nullptr;
    Kind kind = Kind::kFlag;
    double scale = 1;
    // Choices only: the entry that shows a value (-1 none) and the value of
    // an entry; null: entry i is value i. A list that shows no entry keeps
    // the value, or stores the first entry's when noneIsFirst.
    int (*entry)(int64_t value) = nullptr;
    int64_t (*value)(int entry) = nullptr;
    bool noneIsFirst = false;
  };
  const std::vector<SBound>& Bound() const { return bound_; }

protected:
  // The window's number fields (read together by OK) and colour buttons.
  QLineEdit* AddNumber(QWidget* parent, const char* objectName, const char* name, double minimum,
                       double maximum, const SNumberLook& look = {});
  void ShowNumber(QLineEdit* edit, double value);
  double Number(const QLineEdit* edit) const;
  int32_t Whole(const QLineEdit* edit) const;
  QPushButton* AddColorButton(QWidget* parent, const char* objectName, const char* caption,
                              const char* hint, int32_t* value);
  // A colour button that edits its row's value at once (Cancel keeps it).
  QPushButton* AddColorButton(QWidget* parent, const char* objectName, const char* caption,
                              const char* hint, const char* section, const char* key);
  // Moves count colour buttons from position from to the head of the list.
  void ListColorButtonsFirst(size_t from, size_t count);
  // A control that shows and stores one row of the settings file: a check
  // box a flag (or an integer, checked when not 0), a line edit a text or
  // (made by AddNumber) a number shown as value / scale, a list an entry.
  // The row must name this page. For example the role list of the network
  // page, entry i role i: Bind(role_, "Network", "Server").
  void Bind(QAbstractButton* check, const char* section, const char* key);
  void Bind(QLineEdit* edit, const char* section, const char* key, double scale = 1);
  void Bind(QComboBox* list, const char* section, const char* key, bool noneIsFirst = false,
            int (*entry)(int64_t) = nullptr, int64_t (*value)(int) = nullptr);
  // A number field of a setting the runner serves, with the runner's range,
  // bound to its row.
  QLineEdit* AddServedNumber(QWidget* parent, const char* objectName, const char* name,
                             const char* key, const SNumberLook& look = {});
  void ShowBound();
  void StoreBound();
  // The member a bound row's control shows, or (storing) the one OK stores
  // into: a served setting is the shown runner's, or the edited one's.
  virtual SOptionField FieldOf(const SOptionRow& row, bool storing);

  TFormOptions& form_;

private:
  SBound& BindRow(QWidget* control, const char* section, const char* key, SBound::Kind kind);

  std::vector<SBound> bound_;
};

class TOptionsDirectoriesPage : public TOptionsPage {
public:
  explicit TOptionsDirectoriesPage(TFormOptions& form);
  void Show() override;
  void Store() override;
  // The "..." button of field tag: 0 configuration, 1 template, 2 autosave, 3 data.
  void SetDirClick(int tag);

private:
  QLineEdit *dirTpl_ = nullptr, *dirCfg_ = nullptr, *dirAutoSave_ = nullptr, *dirData_ = nullptr;
  QLineEdit *bckupPrefix_ = nullptr, *tmpPrefix_ = nullptr;
  QCheckBox* deleteAutoSave_ = nullptr;
};

class TOptionsViewPage : public TOptionsPage {
public:
  explicit TOptionsViewPage(TFormOptions& form);
  void Show() override;
  void Store() override;

protected:
  // The page shows the view options and stores into their working copy,
  // which its colour buttons edit at once.
  SOptionField FieldOf(const SOptionRow& row, bool storing) override;

private:
  QLineEdit *hintX_ = nullptr, *hintY_ = nullptr, *viewBorder_ = nullptr;
  QComboBox *showGrid_ = nullptr, *showZero_ = nullptr, *showLabel_ = nullptr;
  QCheckBox *points_ = nullptr, *lines_ = nullptr, *progressMarker_ = nullptr;
  QComboBox *pointSize_ = nullptr, *lineWidth_ = nullptr;
  QCheckBox *allowXSh_ = nullptr, *allowYSh_ = nullptr, *allowXSc_ = nullptr, *allowYSc_ = nullptr;
};

class TOptionsExpViewPage : public TOptionsPage {
public:
  explicit TOptionsExpViewPage(TFormOptions& form);
  void Show() override;
  void Store() override;

private:
  QCheckBox *showRepsXYZ_ = nullptr, *showRepsLast_ = nullptr;
};

class TOptionsScopePage : public TOptionsPage {
public:
  explicit TOptionsScopePage(TFormOptions& form);
  void Show() override;
  void Store() override;

private:
  QComboBox *scopeGrid_ = nullptr, *scopeZero_ = nullptr, *scopeLabel_ = nullptr;
  QLineEdit *scopeMax_ = nullptr, *scopeMin_ = nullptr, *scopeBorder_ = nullptr;
  QLineEdit *scopeHintX_ = nullptr, *scopeHintY_ = nullptr;
  QLineEdit *lineWidthCh_ = nullptr, *lineWidthMath_ = nullptr;
};

// The runner's settings: this instance's own, or the server's on a client.
class TOptionsDemonPage : public TOptionsPage {
public:
  explicit TOptionsDemonPage(TFormOptions& form);
  void Show() override;
  void Store() override;

private:
  QLineEdit *screenUpdate_ = nullptr, *waitTime_ = nullptr, *armDelay_ = nullptr;
  QComboBox *demonPrioRun_ = nullptr, *demonPrioTune_ = nullptr;
  QComboBox *devicePrioRun_ = nullptr, *devicePrioTune_ = nullptr;
  QCheckBox *forceSeq_ = nullptr, *dataBuffering_ = nullptr;
  QComboBox *deviceThread_ = nullptr, *dataFormat_ = nullptr;
  QLineEdit* asciiExt_ = nullptr;
  QCheckBox *normalize_ = nullptr, *asciiX_ = nullptr, *asciiHeader_ = nullptr;
};

class TOptionsActionPage : public TOptionsPage {
public:
  explicit TOptionsActionPage(TFormOptions& form);
  void Show() override;
  void Store() override;

  enum class ListButton { kMoveUp, kMoveDown, kRemove, kRemoveAll };
  // The buttons under the recent configuration list; they act at once.
  void Misc_ButtonConfigList(ListButton which);
  void RefreshRecentList();
  // A view-state toggle flips its bit (at once); null only redraws.
  void Act_ExpRunViewClick(QAbstractButton* sender);
  void Act_RunQueueAddExpClick();

private:
  void BuildStartTab(QWidget* w);
  void BuildRunTab(QWidget* w);

  QComboBox* startup_ = nullptr;
  QListWidget* recentList_ = nullptr;
  QCheckBox* eraseSampleDsc_ = nullptr;
  QComboBox* acqFormat_ = nullptr;
  std::vector<std::pair<QToolButton*, std::pair<uint8_t*, uint8_t>>> viewToggles_;
  QCheckBox *runFileDialog_ = nullptr, *finishSaveCopy_ = nullptr;
  QCheckBox *copyExpMemory_ = nullptr, *copyExpMemorySize_ = nullptr;
  QLineEdit* expCopySize_ = nullptr;
  QCheckBox *saveToASCII_ = nullptr, *copySampleDsc_ = nullptr;
  QLineEdit* vbLength_ = nullptr;
  QCheckBox *finishQueueEmpty_ = nullptr, *queueFileDialog_ = nullptr, *queueAddExp_ = nullptr;
  QRadioButton *queueOne_ = nullptr, *queueInf_ = nullptr;
};

// Borders and fonts change the options at once.
class TOptionsPrintPage : public TOptionsPage {
public:
  explicit TOptionsPrintPage(TFormOptions& form);
  void Show() override;
  void Store() override;

  void EditPrintBorderValueModified();
  void ChangeFontClick(bool axis);

private:
  void RedrawPrintPreview();

  QLineEdit *borderX_ = nullptr, *borderY_ = nullptr, *printLineWidth_ = nullptr;
  QLineEdit *tickX_ = nullptr, *tickY_ = nullptr;
  QLabel* preview_ = nullptr;
};

class TOptionsNetworkPage : public TOptionsPage {
public:
  explicit TOptionsNetworkPage(TFormOptions& form);
  void Show() override;
  void Store() override;

  // What OK does to the link with what the page shows; empty when nothing.
  std::string LinkChangeText() const;
  // The role the page shows (the stored one below the page's level).
  int RoleChoice() const;

private:
  void UpdateLinkNotice();

  QComboBox* role_ = nullptr;
  QLineEdit *host_ = nullptr, *port_ = nullptr, *timeout_ = nullptr;
  QLineEdit* compLength_[4] = {};
  QCheckBox* compReduce_[4] = {};
  QComboBox* compResolution_[4] = {};
  QLineEdit *dsHost_ = nullptr, *dsPort_ = nullptr, *dsId_ = nullptr, *dsHeader_ = nullptr;
  QLabel* linkNotice_ = nullptr;
};

class TOptionsLoggingPage : public TOptionsPage {
public:
  explicit TOptionsLoggingPage(TFormOptions& form);
  void Show() override;
  void Store() override;

  void ButtonLogFileClick(bool client);
  void ButtonAddFilterClick();
  void ButtonRemoveFilterClick();

private:
  QComboBox* priority_ = nullptr;
  QListWidget* filter_ = nullptr;
  QComboBox* exception_ = nullptr;
  QLineEdit *clientLog_ = nullptr, *serverLog_ = nullptr;
  QCheckBox *log2File_ = nullptr, *log2Window_ = nullptr, *append_ = nullptr;
  QCheckBox* stopOnError_ = nullptr;
  QLineEdit* queueSize_ = nullptr;
  QCheckBox *showTime_ = nullptr, *showDate_ = nullptr, *showSender_ = nullptr;
};

// The info-field definitions change at once.
class TOptionsInformationPage : public TOptionsPage {
public:
  explicit TOptionsInformationPage(TFormOptions& form);
  void Show() override;
  void Store() override;

  void Info_ComboInfoChange();
  void Info_ListFieldsClick();
  void Info_ComboTypeChange();
  void Info_ApplyButtonClick();
  enum class InfoButton { kAdd, kRemove, kMoveUp, kMoveDown };
  void Info_ButtonClick(InfoButton which);

private:
  void ShowInfoFieldOption();
  SInfoFieldOptions& ChosenInfoList();

  QComboBox* infoCombo_ = nullptr;
  QListWidget* infoFields_ = nullptr;
  QLineEdit* infoName_ = nullptr;
  QComboBox* infoType_ = nullptr;
  QCheckBox* infoRequired_ = nullptr;
  QLabel* infoOptionsText_ = nullptr;
  QLineEdit* infoSettings_ = nullptr;
};
