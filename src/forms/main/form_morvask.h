#pragma once
// TFormMorvask: the main window. It owns the options, the client session
// (which holds the link, the local server, the mirrors and the experiment
// buffer) and the views, and renders the session; it builds them in a fixed
// order and tears them down when it closes.
#include <QIcon>
#include <QTimer>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "forms/main/action_bar.h"
#include "forms/main/file_commands.h"
#include "forms/main/main_views.h"
#include "forms/main/program_page.h"
#include "forms/main/run_panel.h"
#include "forms/main/setup_page.h"
#include "forms/net_form.h"
#include "forms/session/client_session.h"

class QCloseEvent;
class QMenu;
class QPlainTextEdit;
class STrackBar;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSplitter;
class QTabWidget;
class QAction;
class QActionGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QRadioButton;
class QToolButton;
class SSpinEdit;
class TFormDevice;
class TFormPulseConfig;
class TFormPassword;
class SDevPropertyGrid;
struct SFloatRect;
class SExperiment;
class SServer;
class TDataListBox;
class TDirectControls;
class TQueueActions;
class TFormOptions;
class TFormScope;
class TFormSpecInfo;
class TFrameView;
class TParTreeView;
class TWindowCommands;

class TFormMorvask : public TQVNetForm, private SSessionListener {
  Q_OBJECT
public:
  // The ticks the error status stays.
  static constexpr int kErrorStatusTicks = 40;
  static constexpr int32_t kAutoSavePeriodMs = 300000;
  // Codes of the child-window message.
  static constexpr int kMsgDeviceConfig = 10;
  static constexpr int kMsgPulseConfig = 20;
  static constexpr int kMsgScope = 30;
  static constexpr int kMsgAccessLevel = 50;
  // Pictures of the run button and of the tune button.
  enum : int {
    kPictureRun = TMainActionBar::kPictureRun,
    kPictureStop = TMainActionBar::kPictureStop,
    kPictureReset = TMainActionBar::kPictureReset
  };
  static constexpr const char* kCloseRefusal =
      "(1) Terminate experiment.\n(2) Save data.\n(3) Close application.";

  // args: the command-line arguments after the program's name;
  // programPath: the program file. Throws when the window cannot be built.
  TFormMorvask(const std::vector<std::string>& args, const std::string& programPath,
               QWidget* parent = nullptr);
  ~TFormMorvask() override;

  // The settings file named by the last argument that begins "-I", else the
  // program file with the extension ".ini".
  static std::string SettingsPathFromArgs(const std::vector<std::string>& args,
                                          const std::string& programPath);

  void ProcessBlock(SDataBlock& block) override;
  // One refresh tick's work: hands the waiting blocks to their windows.
  void PumpBlocks();
  // The close sequence; false when the window stays open.
  bool FormClose();
  // The close a signal asks for (SIGTERM, SIGINT, SIGHUP): nobody may be
  // there to answer, so nothing is asked. Unsaved data go to a recovery copy
  // in the auto-save folder (the log names it), the settings are written,
  // a run under way ends with the program. Returns the recovery copy's path
  // (empty when none was needed or it failed).
  std::string CloseOnSignal(int signal);
  // The same close for another reason that leaves nobody to ask (a lost
  // display); why begins the log's line.
  std::string CloseWithoutQuestions(const std::string& why);
  // What the close on a signal could not save (empty: nothing measured lost).
  const std::string& LostData() const { return lostData_; }

  void ApplyOptions();
  // The options window, modal; the options are applied when it changed any.
  void OptionsDialogExecute();
  void ApplyServerRole(int role) { session_->ApplyServerRole(role); }
  void ConnectLink(int role) { session_->ConnectLink(role); }
  void UpdateCaption(const std::string& configName);
  void NETUpdateClientExecute();
  void NETConnectClientExecute();
  void NETDisconnectClientExecute();

  // The state display: enables, checks and shows the actions and controls
  // by runner state, experiment state and access level.
  void UpdateControls(int8_t runnerState, uint8_t expState, uint8_t accessLevel);
  // UpdateControls after the runner mirror or the current experiment
  // changed; a repeated state is not applied again.
  void RefreshRunState();
  // The source mask of data view 0 or 1.
  int GetViewMode(int view) const;
  void SetAccessLevel(uint8_t level);
  // The four access actions: request that action's level.
  void AccessChangeExecute(QAction* sender);
  // The private message of the child windows (always queued).
  void ChildWindowMessage(int code, int32_t param);
  void PerformanceLogShowExecute() { bar_->PerformanceLogShowExecute(); }
  void PerformanceResetCountersExecute();
  // Opens the device configuration window, or closes it (queued) when open.
  void DeviceConfigExecute();
  void ScopeWindowExecute();
  TFormDevice* DeviceWindow() const { return deviceForm_; }
  // Opens the pulse configuration editor, or closes it (queued) when open.
  void PulseConfigExecute();
  TFormPulseConfig* PulseConfigWindow() const { return pulseForm_; }
  // The "DDI" entries with their windows, and the batch queue commands.
  TDirectControls& DirectControls() const { return *directControls_; }
  TQueueActions& Queue() const { return *queue_; }

  // The experiment buffer; entry 0 is the editor's experiment.
  void ShowCurrentExperiment();
  void AddExperimentToBuffer(const std::string& path, const std::string& name);
  bool RemoveBufferedExperiment(SExperiment* experiment);
  void RefreshDataList() { mainViews_->RefreshDataList(); }
  std::string MakeUniqueBufferName(const std::string& name) const {
    return session_->MakeUniqueBufferName(name);
  }
  size_t BufferCount() const { return session_->BufferCount(); }
  SExperiment* BufferedExperiment(size_t index) const {
    return session_->BufferedExperiment(index);
  }
  const std::vector<SVariablePattern>& VariablePatterns() const {
    return runPanel_->VariablePatterns();
  }

  // Run control.
  void ActionList2Execute(QAction* action);
  void ActionList1Execute(QAction* action) { runPanel_->ActionList1Execute(action); }
  void ExpUserTerminationExecute();
  using SaveAnswer = TFileCommands::SaveAnswer;
  SaveAnswer AskSaveUnsavedData(SExperiment& e) { return fileCommands_->AskSaveUnsavedData(e); }
  void SetSaveStarter(std::function<bool(SExperiment&)> starter) {
    fileCommands_->SetSaveStarter(std::move(starter));
  }
  char TimePanelMode() const { return runPanel_->TimePanelMode(); }
  int8_t StoringChoice() const { return bar_->StoringChoice(); }
  int32_t AutoSavePeriod() const { return bar_->AutoSavePeriod(); }
  // A run or tune request held back until a save has arrived; 0 none.
  int32_t PendingRunRequest() const { return session_->PendingRunRequest(); }

  // Experiment and file commands.
  TFileCommands& Files() const { return *fileCommands_; }
  void FileNewExecute() { fileCommands_->FileNewExecute(); }
  void FileOpenExpOnlyExecute() { fileCommands_->FileOpenExpOnlyExecute(); }
  void FileLoadToBufferExecute() { fileCommands_->FileLoadToBufferExecute(); }
  void FileSaveToBufferExecute() { fileCommands_->FileSaveToBufferExecute(); }
  void FileRenameExpExecute() { fileCommands_->FileRenameExpExecute(); }
  void FileSaveAsExecute() { fileCommands_->FileSaveAsExecute(); }
  void FileDataSaveExecute() { fileCommands_->FileDataSaveExecute(); }
  void FileLoadIniExecute() { fileCommands_->FileLoadIniExecute(); }
  void FileSaveIniAsExecute() { fileCommands_->FileSaveIniAsExecute(); }
  void FileSaveLogExecute() { fileCommands_->FileSaveLogExecute(); }
  void ErrorLogClean1Execute() { fileCommands_->ErrorLogClean1Execute(); }
  void InformationButtonClick() { fileCommands_->InformationButtonClick(); }
  void ComboBoxIniChange(bool fromUser) { fileCommands_->ComboBoxIniChange(fromUser); }
  SExperiment* SelectedBufferExperiment() const { return mainViews_->SelectedBufferExperiment(); }
  bool SaveExperimentDialog(SExperiment* e) { return fileCommands_->SaveExperimentDialog(e); }
  // Where copies for the buffer arrive; empty before the first.
  std::string ClientTempPath() const { return session_->ClientTempPath(); }
  const SInfoFields& CurrentSampleInfo() const { return fileCommands_->CurrentSampleInfo(); }

  // Program editing.
  void ButtonCompileClick() { programPage_->ButtonCompileClick(); }
  void ScrollBarOffsetTailChange(int position) { runPanel_->ScrollBarOffsetTailChange(position); }

  // The session the window renders; tool windows and dialogs take it too.
  SClientSession& Session() const { return *session_; }
  SGUIClientInterface* Link() const { return session_ ? session_->Link() : nullptr; }
  SServer* LocalServer() const { return session_->LocalServer(); }
  TFormOptions& Options() const { return *options_; }
  int32_t ClientId() const { return session_->ClientId(); }
  int LinkRole() const { return session_->LinkRole(); }
  const std::string& SettingsPath() const { return settingsPath_; }
  bool IsClosed() const { return closed_; }
  uint8_t AccessLevel() const { return session_->AccessLevel(); }
  TFormPassword* PasswordWindow() const { return password_; }
  // The saves into client files still arriving from the server.
  SRemoteFileSave* RemoteSave() const { return session_->RemoteSave(); }
  TFormScope* Scope() const { return scope_.get(); }
  TFormSpecInfo* Calculator() const { return calculator_.get(); }
  // The Options, Window and Help commands and their tool windows.
  TWindowCommands& Commands() const { return *commands_; }
  // The data views, the parameter trees and the setup page.
  TMainViews& Views() const { return *mainViews_; }
  void SetViewModes() { mainViews_->SetViewModes(); }
  void FillDataStreamCombo(int32_t kind) { setupPage_->FillDataStreamCombo(kind); }
  void ButtonShowInWindowClick() { mainViews_->ButtonShowInWindowClick(); }
  void WindowAddSecondViewExecute() { mainViews_->WindowAddSecondViewExecute(); }
  void ChangeWindowLink() { mainViews_->ChangeWindowLink(); }
  void DataViewChange() { mainViews_->DataViewChange(); }
  void ShowMarkedData(TFrameView& view, const std::vector<std::pair<SExperiment*, int32_t>>& rows) {
    mainViews_->ShowMarkedData(view, rows);
  }
  void SetupComboAcqFormatChange() { setupPage_->SetupComboAcqFormatChange(); }
  void PageControlChange();
  void ApplyViewOptions();
  // Shows the editor experiment's streams in the main view and its axes in
  // the trees; called again whenever an update rebuilt them.
  void ShowEditorExperiment();
  void UpdateViews();
  TParTreeView* ExpTree() const { return expTree_; }
  TParTreeView* SetupTree() const { return setupTree_; }
  TDataListBox* DataList() const { return mainViews_->DataList(); }
  bool ShowInSecondView() const { return mainViews_->ShowInSecondView(); }
  int SecondViewImage() const { return mainViews_->SecondViewImage(); }
  TFrameView* View(size_t index) const { return mainViews_->View(index); }
  // The actions the run and the tune button execute, and their pictures.
  QAction* RunButtonAction() const { return bar_->RunButtonAction(); }
  QAction* TuneButtonAction() const { return bar_->TuneButtonAction(); }
  int RunButtonPicture() const { return bar_->RunButtonPicture(); }
  int TuneButtonPicture() const { return bar_->TuneButtonPicture(); }
  // The remote files of the "ini" page (slots 0..2).
  const std::string& RemoteFileText(size_t slot) const { return session_->RemoteFileText(slot); }
  // Set by the user-termination action just before it closes the window.
  void SetForceClose(bool on) { forceClose_ = on; }
  // The runner mirror's state (3 ready until a report says otherwise).
  int8_t RunnerState() const { return session_->RunnerState(); }
  void SetRunnerState(int8_t state) { session_->Runner().SetState(state); }

protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

private:
  void BuildControls();
  // The window's own commands behind the action bar's actions.
  void ConnectCommands();
  void BuildPages();
  void RefreshTimerTimer();
  // What the session tells (SSessionListener).
  void OnLogMessage(const SMessage& message) override;
  void OnConfiguration(STCPIPSerialBlock& block) override;
  void OnSpectrometerChanges(STCPIPSerialBlock& block) override;
  void OnPulseConfigChanges(uint32_t changes) override;
  void OnExperimentRead(SExperiment& experiment) override;
  void OnExperimentChanges(SExperiment& experiment, uint32_t flags) override;
  void OnRunnerReport(uint32_t changes) override;
  void OnViewDataUpdate(size_t view, const char* payload, uint32_t size) override;
  void OnScopeTrace(const char* payload, uint32_t size) override;
  void OnScopeData(const char* payload, uint32_t size) override;
  void OnRemoteFile(size_t slot) override;
  void OnBufferChanged(SExperiment* added) override;
  void OnLinkChanged() override;
  void OnAccessRequest(int32_t level) override;
  void OnAccessLevel(uint8_t level) override;
  void OnDeviceDescription(const std::string& text) override;
  void OnQueueReport() override;
  void OnChatMessage(const std::string& nickname, const std::string& text) override;
  void OpenPasswordWindow(uint8_t level);
  void ClosePasswordWindow();
  uint8_t CurrentExperimentState() const;
  // Why the server would refuse a start, as far as the mirrors tell; empty
  // when they tell of nothing.
  std::string KnownStartRefusal() const;
  void ShowError(const std::string& text);
  void ClearErrorStatus();
  void SendRunnerRequest(int32_t item, int32_t value) { session_->SendRunnerRequest(item, value); }
  // Closing: the sample information (kept, or erased when the settings say
  // so) and both lists of field definitions go into the settings.
  void HandInfoFieldsToOptions();

  // Members in the order they are built; FormClose frees them in its own
  // order.
  std::unique_ptr<TFormOptions> options_;
  std::unique_ptr<SClientSession> session_;
  std::unique_ptr<TFormSpecInfo> calculator_;
  TMainActionBar* bar_ = nullptr;          // child
  TWindowCommands* commands_ = nullptr;    // child
  TRunPanel* runPanel_ = nullptr;          // child
  TMainViews* mainViews_ = nullptr;        // child
  TSetupPage* setupPage_ = nullptr;        // child of its page
  TFileCommands* fileCommands_ = nullptr;  // child
  TProgramPage* programPage_ = nullptr;    // child of its page
  TDirectControls* directControls_ = nullptr;  // child
  TQueueActions* queue_ = nullptr;             // child
  std::string settingsPath_;
  TParTreeView* expTree_ = nullptr;    // child of its tab
  TParTreeView* setupTree_ = nullptr;  // child of its tab
  int8_t lastRunnerState_ = 0;
  uint8_t lastExpState_ = 0;
  std::unique_ptr<TFormScope> scope_;
  TFormPassword* password_ = nullptr;  // child window while a request is open
  TFormDevice* deviceForm_ = nullptr;  // child window while open
  TFormPulseConfig* pulseForm_ = nullptr;  // child window while open
  bool forceClose_ = false;
  bool signalled_ = false;  // closing on a signal: no window may ask anything
  bool closed_ = false;
  std::string lostData_;  // what a close on a signal could not save
  bool inTick_ = false;
  int errorStatusCountdown_ = -1;

  // Controls (children of the window).
  QTabWidget* pageControl_ = nullptr;
  QSplitter* mainSplitter_ = nullptr;  // the pages above the data view
  bool splitSet_ = false;              // kept from the settings, or shared at the first show
  QLineEdit* editErrStBar_ = nullptr;
  QPushButton* buttonErrStBar_ = nullptr;
  QListWidget* logList_ = nullptr;
  SDevPropertyGrid* devProperty_ = nullptr;
  QTimer refreshTimer_{this};
};
