#pragma once
// TMainActionBar: the main window's menus, their actions and the run
// buttons. It enables, checks and pictures them from the session's state
// (runner state, the editor experiment's state, the access level) and sends
// the runner's switches (infinite scans, storing, auto save) through the
// session; the window connects the commands that open its dialogs.
#include <QIcon>
#include <QObject>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

class QAction;
class QActionGroup;
class QBoxLayout;
class QMainWindow;
class QMenu;
class QMenuBar;
class QToolButton;
class QWidget;
class SClientSession;
class SDemonImage;

class TMainActionBar : public QObject {
  Q_OBJECT
public:
  // Pictures of the run button and of the tune button.
  enum : int { kPictureRun = 0, kPictureStop = 1, kPictureReset = 2 };
  static constexpr int32_t kAutoSavePeriodMs = 300000;

  TMainActionBar(QMainWindow& window, SClientSession& session);

  // The menus, into the window's menu bar.
  void BuildMenus();
  // The run, tune, finish, pause and queue buttons, into a row of panel.
  void BuildButtons(QWidget* panel, QBoxLayout* row);
  // Enables, checks and shows the actions and buttons; queueAllowed: the
  // options let the queue run.
  void Update(int8_t runnerState, uint8_t expState, uint8_t accessLevel, bool queueAllowed);
  // Checks the run actions as the runner state has them: a click asks the
  // runner and never checks an action by itself.
  void ShowRunnerChecks(int8_t runnerState);
  // Checks the switches whose runner items arrived in the session's mirror.
  void ApplyRunnerReport(const SDemonImage& runner);
  void ShowAccessLevel(uint8_t level);
  // The buffer commands act on the data list's selected entry: without one
  // they are disabled.
  void SetBufferSelection(bool selected);
  // The access action's level (0 for an action that is none of them).
  uint8_t AccessLevelOf(const QAction* action) const;

  // The runner's switches.
  void ExpInfiniteRepsExecute();
  void ExpNoStoringExecute();
  void SuppressWaitClick(int8_t value);
  void ExpAutoSaveExecute();
  void AutoSaveClick(int minutes);
  void ExpSaveAllExpExecute();
  void ExpResetHasDataFlagExecute();
  void PerformanceLogShowExecute();
  int8_t StoringChoice() const { return suppressStoring_; }
  int32_t AutoSavePeriod() const { return autoSavePeriod_; }

  // The actions the run and the tune button execute, and their pictures.
  QAction* RunButtonAction() const { return runButtonAction_; }
  QAction* TuneButtonAction() const { return tuneButtonAction_; }
  int RunButtonPicture() const { return runPicture_; }
  int TuneButtonPicture() const { return tunePicture_; }

  // Actions whose commands are the window's.
  QAction *fileNew = nullptr, *fileOpenExpOnly = nullptr, *fileSaveAs = nullptr;
  QAction *fileRenameExp = nullptr, *fileLoadIni = nullptr, *fileSaveIniAs = nullptr;
  QAction *fileBufferDelete = nullptr, *experimentCopyFromData = nullptr;
  QAction *fileLoadToBuffer = nullptr, *fileSaveToBuffer = nullptr, *fileRenameData = nullptr;
  QAction *fileDataSave = nullptr, *fileSaveProgram = nullptr, *fileSaveLog = nullptr;
  QAction *errorLogClean1 = nullptr, *fileExit = nullptr, *dataInfoAction = nullptr;
  QAction *information = nullptr, *expUserTermination = nullptr;
  QAction *netConnectClient = nullptr, *netDisconnectClient = nullptr;
  QAction* netUpdateClient = nullptr;
  QAction *windowAddSecondView = nullptr, *windowLink = nullptr;
  QAction* deviceConfig = nullptr;
  QAction* pulseConfig = nullptr;
  QAction* scopeWindow = nullptr;
  QAction* optionsDialog = nullptr;
  // Run control.
  QAction *actionRun = nullptr, *actionTune = nullptr, *actionFinish = nullptr;
  QAction *actionPause = nullptr, *actionTerminate = nullptr, *actionReset = nullptr;
  QAction* actionQueue = nullptr;
  // The queue commands (their handlers are the window's queue commands).
  QAction* AddToBatchAction() const { return expAddExpToBatch_; }
  QAction* RemoveFromBatchAction() const { return expRemoveFromBatch_; }
  QAction* RemoveAllFromBatchAction() const { return expRemoveAllFromBatch_; }
  QAction* FromBatchAction() const { return expFromBatch_; }
  QAction *expBatchUp = nullptr, *expBatchDn = nullptr, *batchOptions = nullptr;
  // "DDI": the direct device controls of the configuration.
  QMenu* ddiMenu = nullptr;
  // Access levels 0..3.
  std::array<QAction*, 4> accessActions{};

private:
  void BuildRunMenus();
  void BuildFileMenu(QMenuBar* menu);
  void BuildExperimentMenu(QMenuBar* menu);
  void BuildRunAndAccessMenus(QMenuBar* menu);
  void BuildWindowMenus(QMenuBar* menu);

  QMainWindow& window_;
  SClientSession& session_;
  int8_t suppressStoring_ = -1;
  bool bufferSelected_ = false;
  bool editing_ = false;  // the last state display's editing condition
  int32_t autoSavePeriod_ = kAutoSavePeriodMs;
  QAction* expAddExpToBatch_ = nullptr;
  QAction* expRemoveFromBatch_ = nullptr;
  QAction* expRemoveAllFromBatch_ = nullptr;
  QAction* expFromBatch_ = nullptr;
  QAction* expRevert_ = nullptr;
  QAction* expInfiniteReps_ = nullptr;
  QAction* expNoStoring_ = nullptr;
  QAction* expAutoSave_ = nullptr;
  QAction* expSaveAllExp_ = nullptr;
  QAction* expResetHasDataFlag_ = nullptr;
  QActionGroup* accessGroup_ = nullptr;
  QMenu* storingMenu_ = nullptr;
  QMenu* autoSaveMenu_ = nullptr;
  std::vector<std::pair<int8_t, QAction*>> storingEntries_;
  std::vector<std::pair<int, QAction*>> autoSaveEntries_;
  // The run buttons (children of the run panel) and their pictures.
  std::array<QIcon, 3> runPictures_;   // ImageListRunButton
  std::array<QIcon, 2> tunePictures_;  // ImageListMainButtons
  QToolButton* buttonRun_ = nullptr;
  QToolButton* buttonTune_ = nullptr;
  QToolButton* buttonFinish_ = nullptr;
  QToolButton* buttonPause_ = nullptr;
  QToolButton* buttonBatch_ = nullptr;
  QAction* runButtonAction_ = nullptr;
  QAction* tuneButtonAction_ = nullptr;
  int runPicture_ = kPictureRun;
  int tunePicture_ = kPictureRun;
};
