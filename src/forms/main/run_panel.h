#pragma once
// TRunPanel: the main window's run panel (the run buttons of the action bar,
// the information button, the time panel and progress gauge, the scope
// trigger) and its movable-pattern panel. It shows the session's runner
// mirror and pulse configuration and sends the user's changes through the
// session.
#include <QWidget>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QToolButton;
class QMenu;
class QProgressBar;
class QPushButton;
class QRadioButton;
class SClientSession;
class SDemonImage;
class SExperiment;
class SSpinEdit;
class STrackBar;
class TMainActionBar;

// One movable pattern of the pulse configuration mirror, in seconds.
struct SVariablePattern {
  std::string CommandName;
  std::string PatternName;
  double TailMin = 0, TailMax = 0, Tail = 0;
  double OffsetMin = 0, OffsetMax = 0, Offset = 0;
};

// The time panel's text for a runner report: mode is '+', '-', '>', 't',
// 'o' or 'e'; startOrCurrent tells whether the report carried the start or
// the current time. gauge receives the progress in 0..gaugeMax when the
// progress is known. utcOffset(t) gives local time minus UTC at t in seconds.
// planned: the points planned, in place of the runner's (points up to the
// end of the running scan).
std::string TimePanelText(char mode, const SDemonImage& runner, bool startOrCurrent, int gaugeMax,
                          int* gauge, int32_t (*utcOffset)(int64_t), int64_t planned);
std::string TimePanelText(char mode, const SDemonImage& runner, bool startOrCurrent, int gaugeMax,
                          int* gauge, int32_t (*utcOffset)(int64_t));
// The size of a run as the runner counts its points: points per scan and
// the scans asked for (0 when the axes do not say).
struct SRunSize {
  double PerScan = 0;
  int32_t Scans = 0;
};
SRunSize RunSizeOf(const SExperiment& experiment);
// What the progress gauge shows for a runner report.
struct SRunProgress {
  int64_t Planned = 0;  // points of the whole run; of the running scan when infinite
  int32_t Scan = 0;     // the running scan, counted from 1; 0 when unknown
};
SRunProgress RunProgressOf(const SDemonImage& runner, const SRunSize& size);
// The runner state in a word, shown beside the run buttons.
const char* RunnerStateWord(int8_t state);
// The same, where a run that warms up says so.
const char* RunnerStateWord(const SDemonImage& runner);
// Local time minus UTC at t, daylight saving included.
int32_t LocalUtcOffset(int64_t t);

class TRunPanel : public QWidget {
  Q_OBJECT
public:
  // formId: the window whose id pattern changes carry.
  TRunPanel(QWidget* parent, SClientSession& session, TMainActionBar& bar, int32_t formId);

  // The movable-pattern panel, a sibling of the run panel in parent.
  QWidget* BuildPatternsPanel(QWidget* parent);
  // What the runner state and the access level show and allow.
  void Update(int8_t runnerState, uint8_t accessLevel);
  void ResetProgress();
  // The time panel after a runner report with these change bits.
  void ApplyRunnerReport(uint32_t changes, const SDemonImage& runner);
  // The scope trigger of the editor's experiment.
  void ShowScope(const SExperiment& experiment);
  // The pulse configuration mirror changed (its change bits).
  void ApplyPulseConfigChanges(uint32_t changes);

  void ActionList1Execute(QAction* action);
  char TimePanelMode() const { return timePanelMode_; }
  void RadioBScopeStartClick();
  void RadioBScopeEndClick();
  void EditTriggerChange();
  void ComboVarPatternsChange();
  void ComboTailOffsetChange();
  void ScrollBarOffsetTailChange(int position);
  void SelectVariablePattern(int index);
  void ShowVariablePattern(int choice);
  const std::vector<SVariablePattern>& VariablePatterns() const { return varPatterns_; }
  // The queue page: ListBoxQueue, the file template and its browse button.
  void BuildQueuePage(QWidget* page);
  // The rows of the queue list, from the server's report.
  void ShowQueueRows(const std::vector<std::string>& rows);
  QListWidget* ListBoxQueue() const { return listBoxQueue_; }
  QLineEdit* EditQueueTemplate() const { return editQueueTemplate_; }
  QToolButton* SpeedButtonQueueBrowse() const { return speedButtonQueueBrowse_; }
  // The information button's command (the window's dialog).
  std::function<void()> OnInformation;

private:
  void BuildTimePanelMenu();
  void RebuildVariablePatterns();
  void ApplyPatternValues();

  SClientSession& session_;
  int32_t formId_;
  char timePanelMode_ = '+';
  uint8_t patternGuard_ = 0;
  // The patterns and ranges whose reduced track bar was said: once each.
  std::set<std::string> reducedSaid_;
  std::vector<SVariablePattern> varPatterns_;
  // Children.
  QPushButton* bitBtn1_ = nullptr;
  QLabel* stateWord_ = nullptr;
  QLabel* timePanel_ = nullptr;
  QProgressBar* progressGauge_ = nullptr;
  QLabel* imageQVlogo_ = nullptr;
  QWidget* panelScope_ = nullptr;
  SSpinEdit* editTrigger_ = nullptr;
  QRadioButton* radioBScopeStart_ = nullptr;
  QRadioButton* radioBScopeEnd_ = nullptr;
  QMenu* timePanelMenu_ = nullptr;
  std::vector<std::pair<char, QAction*>> timePanelActions_;
  // The pattern panel and its children.
  QWidget* panelVarPatterns_ = nullptr;
  QComboBox* comboVarPatterns_ = nullptr;
  QComboBox* comboTailOffset_ = nullptr;
  STrackBar* scrollBarOffsetTail_ = nullptr;
  QLineEdit* editOffsetTail_ = nullptr;
  // The queue page's children.
  QListWidget* listBoxQueue_ = nullptr;
  QLineEdit* editQueueTemplate_ = nullptr;
  QToolButton* speedButtonQueueBrowse_ = nullptr;
};
