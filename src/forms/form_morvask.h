#pragma once
// TFormMorvask: the main window. It owns the GUI link, the local server (none
// for a client), the client-side mirrors, the experiment buffer, the views and
// the options, builds them in a fixed order and tears them down when it closes.
#include <QTimer>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "experiment/pulse_config.h"
#include "forms/gui_client_interface.h"
#include "forms/net_form.h"
#include "framework/spec_image.h"
#include "net/remote_file_save.h"

class QCloseEvent;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTabWidget;
class QAction;
class SDevPropertyGrid;
class SExperiment;
class SServer;
class TDataListBox;
class TFormOptions;
class TFormScope;
class TFormSpecInfo;
class TFrameView;
class TParTreeView;

class TFormMorvask : public TQVNetForm {
  Q_OBJECT
public:
  // Budget of one refresh tick, and the ticks the error status stays.
  static constexpr int kPumpBudgetMs = 100;
  static constexpr int kErrorStatusTicks = 40;
  static constexpr int32_t kAutoSavePeriodMs = 300000;
  static constexpr int kMainMessagingCounter = 4;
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

  void ApplyOptions();
  void ApplyServerRole(int role);
  void ConnectLink(int role);
  void UpdateCaption(const std::string& configName);
  void PerformanceLogShowExecute();
  void PerformanceResetCountersExecute();

  SGUIClientInterface* Link() const { return link_.get(); }
  SServer* LocalServer() const { return server_.get(); }
  TFormOptions& Options() const { return *options_; }
  int32_t ClientId() const { return clientId_; }
  int LinkRole() const { return linkRole_; }
  const std::string& SettingsPath() const { return settingsPath_; }
  bool IsClosed() const { return closed_; }
  uint8_t AccessLevel() const { return accessLevel_; }
  // Set by the user-termination action just before it closes the window.
  void SetForceClose(bool on) { forceClose_ = on; }
  // The runner mirror's state (3 ready until a report says otherwise).
  int8_t RunnerState() const { return runnerState_; }
  void SetRunnerState(int8_t state) { runnerState_ = state; }

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  void BuildControls();
  void RefreshTimerTimer();
  void ShowLogMessage(SDataBlock& block);
  void ClientStateRequest(SDataBlock& block);
  void SendIntroduction();
  // Only an instance that holds the server follows Action.StartupMode.
  void FollowStartupMode(const std::string& lastConfig);
  void LogClosing();
  // Waits until every save's transfer from the server has ended.
  void WaitForRemoteSaves();
  void ShowError(const std::string& text);
  void ClearErrorStatus();

  // Members in the order they are built; FormClose frees them in its own
  // order. The link comes before the server so that, should construction
  // fail, the server (which sends into the link) still goes first.
  int32_t clientId_ = 0;
  std::unique_ptr<SGUIClientInterface> link_;
  std::optional<SClientLogScope> clientLogScope_;
  std::unique_ptr<SRemoteFileSave> remoteSave_;  // logs to the link
  std::unique_ptr<SServer> server_;
  SSpecImage spectrometer_;
  SPulseConfig pulseConfig_;
  int8_t runnerState_ = 3;
  std::unique_ptr<TFormOptions> options_;
  std::unique_ptr<TFormSpecInfo> calculator_;
  char timePanelMode_ = '+';
  int8_t suppressStoring_ = -1;
  int32_t autoSavePeriod_ = kAutoSavePeriodMs;
  int linkRole_ = 3;
  std::vector<std::unique_ptr<SExperiment>> experiments_;
  std::vector<std::unique_ptr<TFrameView>> views_;
  std::string settingsPath_;
  TParTreeView* expTree_ = nullptr;    // child of its tab
  TParTreeView* setupTree_ = nullptr;  // child of its tab
  TDataListBox* dataList_ = nullptr;   // child of its tab
  uint8_t lastRunnerState_ = 0;
  uint8_t lastExpState_ = 0;
  std::string tempDir_;
  std::unique_ptr<TFormScope> scope_;
  uint8_t patternGuard_ = 0;
  uint8_t accessLevel_ = 1;
  uint8_t showInSecondView_ = 0;
  bool forceClose_ = false;
  bool closed_ = false;
  bool inTick_ = false;
  bool optionsApplied_ = false;
  int errorStatusCountdown_ = -1;

  // Controls (children of the window).
  QTabWidget* pageControl_ = nullptr;
  QLineEdit* editErrStBar_ = nullptr;
  QPushButton* buttonErrStBar_ = nullptr;
  QListWidget* logList_ = nullptr;
  QListWidget* errorListBox_ = nullptr;
  SDevPropertyGrid* devProperty_ = nullptr;
  QWidget* panelMainPlot_ = nullptr;
  QAction* netConnectClient_ = nullptr;
  QAction* netDisconnectClient_ = nullptr;
  QTimer refreshTimer_{this};
};
