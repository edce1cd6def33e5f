/*
 * Runs the main window: it builds the controls, passes user commands to the session and shows what
 * the session reports back. A timer tick pumps the session's queue, the On... handlers update the
 * panels, and the views are redrawn at the end of the tick. UpdateControls decides from runner
 * state, experiment state and access level what may be edited. The session must outlive the scope,
 * the views and the tool windows, so the constructor builds it before them and the closing steps
 * free it after them.
 */
#include "forms/main/form_morvask.h"

#include "forms/dialogs/form_device.h"
#include "forms/tools/form_pulse_config.h"

#include <QAction>
#include <QCloseEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cfenv>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "controls/dev_property_grid.h"
#include "controls/take_on_leave.h"
#include "core/ini_file.h"
#include "core/stopwatch.h"
#include "core/tcpip_serial_block.h"
#include "experiment/experiment.h"
#include "forms/dialogs/access_password.h"
#include "forms/dialogs/form_options.h"
#include "forms/dialogs/form_password.h"
#include "forms/main/direct_controls.h"
#include "forms/main/queue_actions.h"
#include "forms/main/window_commands.h"
#include "forms/main/window_layout.h"
#include "forms/prompt_service.h"
#include "forms/session/command_guard.h"
#include "forms/tools/form_scope.h"
#include "forms/tools/form_spectrometer_info.h"
#include "forms/tools/gpib_command_form.h"
#include "forms/views/par_tree_view.h"
#include "forms/widget_builders.h"
#include "framework/text_session.h"
#include "net/server.h"
#include "runner/demon.h"

namespace {

const char* const kFormMorvaskSource = "Morvask";
constexpr const char* kScopeSection = "ScopeWindow";
constexpr int kDefaultRefreshMs = 200;
// Colours of the device property grid, 0x00BBGGRR.
constexpr int32_t kDeviceColor = 0x77EEFF;
constexpr int32_t kPropertyColor = 0xDDF0FF;
// Bit of SDemonImage::Deserialize's result: the runner state changed.
constexpr uint32_t kFormMorvaskRunnerStateChanged = 0x20000;
// Source masks of the data views: the visual buffer, the recorded data.
constexpr int kViewVisualBuffer = 2;
constexpr int kViewRecordedData = 16;
constexpr int kTabExp = 0;
constexpr int kTabPpl = 1;
constexpr int kTabSetup = 2;
// Item 12 of tcpEditDemon: the auto-save period.
constexpr int32_t kAutoSavePeriodItem = 12;

// Takes the colour apart from the low byte up: 0x77EEFF becomes red 0xFF, green 0xEE and blue
// 0x77.
QColor ColorOf(int32_t value) {
  return QColor(value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF);
}

}  // namespace

// The path must follow -I without a space, and the last such argument wins. Without one the
// program's own path gets the extension .ini, so /opt/morvask gives /opt/morvask.ini. A bare -I
// still counts as given and yields an empty path.
std::string TFormMorvask::SettingsPathFromArgs(const std::vector<std::string>& args,
                                               const std::string& programPath) {
  std::optional<std::string> path;
  for (const auto& arg : args)
    if (arg.starts_with("-I")) path = arg.substr(2);
  if (path) return *path;
  std::filesystem::path p(programPath);
  p.replace_extension(".ini");
  return p.string();
}

TFormMorvask::TFormMorvask(const std::vector<std::string>& args, const std::string& programPath,
                           QWidget* parent)
    : TQVNetForm(parent) {
  // Floating-point traps are masked, so a division by zero or an invalid operation yields infinity
  // or NaN instead of ending the program with a signal.
  fedisableexcept(FE_ALL_EXCEPT);
  PerformanceResetCountersExecute();

  settingsPath_ = SettingsPathFromArgs(args, programPath);

  options_ = std::make_unique<TFormOptions>(this);
  options_->SetProgramPath(programPath);
  options_->LoadOptions(settingsPath_);
  // Copied here so that FollowStartupMode at the end gets the name as the settings file had it,
  // whatever the steps between do to the options.
  const std::string lastConfig = options_->CfgFile;

  // This program holds the devices where it runs the server: their text
  // sessions open their terminals here.
  STextBasedInterfaceSession::SetCommandWindowFactory(&MakeCommandWindow);
  session_ = std::make_unique<SClientSession>(*options_, settingsPath_);
  session_->SetListener(this);
  // Blocks for this window or none go to the session; those for another
  // open window to that window; those for a window that has gone nowhere.
  session_->SetWindowRouter([this](SDataBlock& block) {
    const int32_t handle = block.WindowHandle;
    if (handle == 0 || handle == FormId()) return false;
    if (auto* form = FindForm(handle)) form->ProcessBlock(block);
    return true;
  });
  // The pages must exist before the two trees below, which are placed on them.
  BuildControls();

  // UpdateControls, ShowEditorExperiment and ApplyViewOptions use both trees without a null check,
  // so nothing that leads there may run before this point.
  expTree_ = new TParTreeView(pageControl_->widget(0), &session_->Spectrometer(), 0);
  expTree_->setObjectName(QStringLiteral("ExpParTreeView"));
  pageControl_->widget(0)->layout()->addWidget(expTree_);
  setupTree_ = new TParTreeView(pageControl_->widget(2), &session_->Spectrometer(), 1);
  setupTree_->setObjectName(QStringLiteral("SetupParTreeView"));
  pageControl_->widget(2)->layout()->addWidget(setupTree_);

  devProperty_->SetDeviceColor(ColorOf(kDeviceColor));
  devProperty_->SetPropertyColor(ColorOf(kPropertyColor));

  mainViews_->BuildDataList(pageControl_->widget(5));
  pageControl_->setCurrentIndex(0);
  mainViews_->BuildMainView();
  const auto send = mainViews_->ViewSender();
  expTree_->SetSender(send);
  setupTree_->SetSender(send);
  expTree_->SetSession(session_.get());
  setupTree_->SetSession(session_.get());

  forceClose_ = false;
  // Zero for both states keeps RefreshRunState from taking its early return, so the first report
  // brings the controls up to date.
  lastRunnerState_ = 0;
  lastExpState_ = 0;

  calculator_ = std::make_unique<TFormSpecInfo>(this);
  scope_ = std::make_unique<TFormScope>(*session_, this);

  // Comes after the scope is made: ApplyViewOptions skips a missing scope, which would then start
  // without its view and print options.
  ApplyOptions();

  logList_->clear();
  // OnLogMessage adds lines to the list only while this flag is set; the status line below the
  // views is written either way.
  Link()->SetWindowLog(true);

  {
    SIniFileEx ini(settingsPath_);
    scope_->LoadDevicePanel(ini, kScopeSection);
    // False when no stored layout was restored; showEvent then shares out the splitter once.
    splitSet_ = RestoreWindowLayout(ini, *this, *mainSplitter_);
  }
  ButtonShowInWindowClick();

  session_->Send(
      STCPIPSerialBlock::WithInt(tcpEditDemon, kAutoSavePeriodItem, bar_->AutoSavePeriod()));

  ShowEditorExperiment();
  UpdateCaption(session_->Spectrometer().GetConfigTitle());
  // Level 1 is the starting level. UpdateControls treats everything above 0 as access, so the
  // pages can be edited without a password.
  SetAccessLevel(1);

  session_->FollowStartupMode(lastConfig, [this] { commands_->ShowWelcomeScreen(); });

  // The timer starts last, because a tick goes through the views, the trees and the scope, and
  // even a dialog opened during construction would let it fire.
  connect(&refreshTimer_, &QTimer::timeout, this, [this] { RefreshTimerTimer(); });
  refreshTimer_.start();
}

TFormMorvask::~TFormMorvask() {
  // Normally FormClose has freed all of this; a window destroyed without a
  // close still frees the scope before the session it shows.
  refreshTimer_.stop();
  if (session_) session_->UnregisterToolWindow(kMsgScope);
  scope_.reset();
  // Deleted by hand, not left to the Qt parent: children go in the base class destructor, by which
  // time session_ is destroyed, and this form holds a reference to it. The same holds for the
  // pulse form.
  delete deviceForm_;
  deviceForm_ = nullptr;
  delete pulseForm_;
  pulseForm_ = nullptr;
  if (directControls_) directControls_->ClearDirectControls();
  // The views cancel their subscriptions through the link as they go.
  if (mainViews_) mainViews_->Clear();
  // The session must not call back into a window whose panels are already gone while it shuts down
  // itself.
  if (session_) session_->SetListener(nullptr);
  session_.reset();
  // The factory is static state shared by all text sessions, so what the constructor set is taken
  // back here.
  STextBasedInterfaceSession::SetCommandWindowFactory(nullptr);
}

// The order follows who needs whom: the action bar comes first because the views, the run panel,
// the queue and the direct controls take a reference to it. BuildPages needs the empty tabs and
// the run panel, and ConnectCommands comes last because it uses nearly everything made before.
void TFormMorvask::BuildControls() {
  setObjectName(QStringLiteral("FormMorvask"));
  setWindowTitle(QStringLiteral("Morvask"));
  move(397, 32);
  resize(883, 678);
  refreshTimer_.setObjectName(QStringLiteral("RefreshTimer"));
  refreshTimer_.setInterval(kDefaultRefreshMs);

  bar_ = new TMainActionBar(*this, *session_);
  bar_->BuildMenus();
  commands_ = new TWindowCommands(*this);
  commands_->BuildMenus();

  mainViews_ = new TMainViews(*this, *session_, *options_, *bar_);
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  runPanel_ = new TRunPanel(central, *session_, *bar_, FormId());
  runPanel_->OnInformation = [this] { InformationButtonClick(); };
  layout->addWidget(runPanel_);
  auto* splitter = new QSplitter(Qt::Vertical, central);
  splitter->setObjectName(QStringLiteral("SplitterPages"));
  layout->addWidget(splitter);

  pageControl_ = new QTabWidget(splitter);
  pageControl_->setObjectName(QStringLiteral("PageControl"));
  // The order of this table is a contract: BuildPages, the constructor and the kTab constants
  // address pages by index, from 0 for exp to 7 for log. A tab inserted in the middle shifts the
  // numbers after it in all those places.
  const char* tabs[][2] = {{"TabExp", "exp"},     {"TabPpl", "ppl"},     {"TabSetup", "setup"},
                           {"TabQueue", "queue"}, {"TabDevPars", "dev"}, {"TabData", "buffer"},
                           {"TabIni", "ini"},     {"TabLog", "log"}};
  for (const auto& tab : tabs) {
    auto* page = new QWidget(pageControl_);
    page->setObjectName(QString::fromLatin1(tab[0]));
    new QVBoxLayout(page);
    pageControl_->addTab(page, QString::fromLatin1(tab[1]));
  }
  BuildPages();
  // Connected only after the tabs are added, since adding the first page to an empty tab widget
  // already emits currentChanged.
  connect(pageControl_, &QTabWidget::currentChanged, this,
          [this] { Guarded(Link(), "PageControl", [this] { PageControlChange(); }); });

  mainViews_->BuildPanels(splitter);

  splitter->setStretchFactor(0, 1);
  splitter->setStretchFactor(1, 1);
  // The first start's shares are set at the first show: before it, the
  // splitter has no height to share (see showEvent).
  mainSplitter_ = splitter;

  layout->addWidget(runPanel_->BuildPatternsPanel(central));

  auto* status = new QWidget(central);
  auto* statusLayout = new QHBoxLayout(status);
  statusLayout->setContentsMargins(0, 0, 0, 0);
  buttonErrStBar_ = new QPushButton(status);
  buttonErrStBar_->setObjectName(QStringLiteral("ButtonErrStBar"));
  buttonErrStBar_->setFixedWidth(24);
  connect(buttonErrStBar_, &QPushButton::clicked, this, [this] { ClearErrorStatus(); });
  editErrStBar_ = new QLineEdit(status);
  editErrStBar_->setObjectName(QStringLiteral("EditErrStBar"));
  editErrStBar_->setReadOnly(true);
  statusLayout->addWidget(buttonErrStBar_);
  statusLayout->addWidget(editErrStBar_);
  layout->addWidget(status);

  setCentralWidget(central);
  queue_ = new TQueueActions(*this, *session_, *options_, *bar_, *runPanel_);
  directControls_ = new TDirectControls(*this, *session_, *bar_->ddiMenu);
  // The signal carries device, property, value, while the handler takes device, value, property.
  // Both numbers convert silently, so a swapped call would still compile.
  connect(devProperty_, &SDevPropertyGrid::OnPropertyChanged, this,
          [this](int device, int property, double value) {
            Guarded(Link(), "DevPropertyPropertyChanged",
                    [&] { directControls_->DevPropertyPropertyChanged(device, value, property); });
          });
  // The user learns of a refused value twice: as a notice in the log, which stays, and as a
  // message box.
  connect(devProperty_, &SDevPropertyGrid::OnPropertyRefused, this,
          [this](int, int, const QString& reason) {
            SMailBox::Print(Link(), kFormMorvaskSource, mlNotice, reason.toStdString());
            Prompts().ShowMessage(this, reason.toStdString());
          });
  ConnectCommands();
}

void TFormMorvask::ConnectCommands() {
  // One row ties a menu action to a TFileCommands method; the loop below gives every row the same
  // guarded call. A new file command needs its action in the bar, its method and a row here.
  const std::pair<QAction*, void (TFileCommands::*)()> fileCommands[] = {
      {bar_->fileNew, &TFileCommands::FileNewExecute},
      {bar_->fileOpenExpOnly, &TFileCommands::FileOpenExpOnlyExecute},
      {bar_->fileLoadToBuffer, &TFileCommands::FileLoadToBufferExecute},
      {bar_->fileSaveAs, &TFileCommands::FileSaveAsExecute},
      {bar_->fileSaveToBuffer, &TFileCommands::FileSaveToBufferExecute},
      {bar_->fileRenameExp, &TFileCommands::FileRenameExpExecute},
      {bar_->fileSaveProgram, &TFileCommands::FileSaveProgramExecute},
      {bar_->fileLoadIni, &TFileCommands::FileLoadIniExecute},
      {bar_->fileSaveIniAs, &TFileCommands::FileSaveIniAsExecute},
      {bar_->experimentCopyFromData, &TFileCommands::ExperimentCopyFromDataExecute},
      {bar_->fileRenameData, &TFileCommands::FileRenameDataExecute},
      {bar_->fileDataSave, &TFileCommands::FileDataSaveExecute},
      {bar_->fileBufferDelete, &TFileCommands::FileBufferDeleteExecute},
      {bar_->dataInfoAction, &TFileCommands::DataInfoActionExecute},
      {bar_->information, &TFileCommands::InformationButtonClick},
      {bar_->fileSaveLog, &TFileCommands::FileSaveLogExecute},
      {bar_->errorLogClean1, &TFileCommands::ErrorLogClean1Execute},
      {bar_->fileExit, &TFileCommands::FileExitExecute},
  };
  for (const auto& [action, command] : fileCommands) {
    // The init-captures copy the action and the method pointer, since the structured bindings they
    // come from end with each pass of the loop.
    connect(action, &QAction::triggered, this, [this, action = action, command = command] {
      const std::string name = action->objectName().toStdString();
      // By value: a reference to the enclosing lambda's captures read a
      // stale stack slot here.
      TFileCommands* files = fileCommands_;
      const auto run = command;
      Guarded(Link(), name.c_str(), [files, run] { (files->*run)(); });
    });
  }

  connect(bar_->optionsDialog, &QAction::triggered, this,
          [this] { Guarded(Link(), "OptionsDialog", [&] { OptionsDialogExecute(); }); });
  connect(bar_->deviceConfig, &QAction::triggered, this,
          [this] { Guarded(Link(), "DeviceConfig", [&] { DeviceConfigExecute(); }); });
  connect(bar_->pulseConfig, &QAction::triggered, this,
          [this] { Guarded(Link(), "PulseConfig", [&] { PulseConfigExecute(); }); });
  connect(bar_->scopeWindow, &QAction::triggered, this,
          [this] { Guarded(Link(), "ScopeWindow", [&] { ScopeWindowExecute(); }); });
  for (QAction* action : bar_->accessActions)
    connect(action, &QAction::triggered, this, [this, action] {
      Guarded(Link(), "AccessChange", [&] { AccessChangeExecute(action); });
    });
  connect(bar_->windowAddSecondView, &QAction::triggered, this, [this] {
    Guarded(Link(), "WindowAddSecondView", [this] { WindowAddSecondViewExecute(); });
  });
  connect(bar_->windowLink, &QAction::triggered, this,
          [this] { Guarded(Link(), "WindowLink", [this] { ChangeWindowLink(); }); });
  for (QAction* action : {bar_->actionRun, bar_->actionTune, bar_->actionFinish, bar_->actionPause,
                          bar_->actionTerminate, bar_->actionReset, bar_->actionQueue})
    connect(action, &QAction::triggered, this, [this, action] {
      // The temporary byte array behind the name lives until the end of the whole call expression,
      // so the pointer stays valid while Guarded runs.
      Guarded(Link(), action->objectName().toLatin1().constData(),
              [&] { ActionList2Execute(action); });
      // The runner's next report checks what it took on; a refused request
      // leaves nothing checked.
      bar_->ShowRunnerChecks(RunnerState());
    });
  connect(bar_->expUserTermination, &QAction::triggered, this, [this] {
    Guarded(Link(), "ExpUserTermination", [this] { ExpUserTerminationExecute(); });
  });
}

// Fills the empty tabs. The property grid must exist before BuildDataPage and the log list before
// TFileCommands, because both are passed on as plain pointers.
void TFormMorvask::BuildPages() {
  auto page = [this](int index) { return pageControl_->widget(index); };
  programPage_ = new TProgramPage(page(1), *session_);

  setupPage_ = new TSetupPage(page(2), *session_);
  devProperty_ = new SDevPropertyGrid(page(4));
  devProperty_->setObjectName(QStringLiteral("DevProperty"));
  page(4)->layout()->addWidget(devProperty_);
  runPanel_->BuildQueuePage(page(3));
  mainViews_->BuildDataPage(page(5), devProperty_);
  logList_ = new QListWidget(page(7));
  logList_->setObjectName(QStringLiteral("LogList"));
  page(7)->layout()->addWidget(logList_);

  fileCommands_ = new TFileCommands(*this, *session_, *options_, *mainViews_, logList_);
  // Asks the program page at the moment of the call, so a save gets the lines as they are then,
  // not as they were when the window was built.
  fileCommands_->EditorLines = [this] { return programPage_->EditorLines(); };
  fileCommands_->BuildIniPage(page(6));
}

// Applies the options to the session, the refresh timer and the views. It has to run again after
// the options change, as none of these is shown to follow them by itself.
void TFormMorvask::ApplyOptions() {
  session_->ApplyOptions();
  // ScreenUpdate is in seconds and the timer in milliseconds: 0.5 gives 500. Anything that
  // truncates to 0 or less, such as 0.0004, falls back to the default, since an interval of 0
  // would fire on every pass of the event loop.
  const int period = static_cast<int>(options_->ScreenUpdate * 1000);
  refreshTimer_.setInterval(period > 0 ? period : kDefaultRefreshMs);
  ApplyViewOptions();
}

// At most one of the connect and disconnect actions is enabled, and neither when the program has
// no network. The caption follows because a client without a link shows no configuration name.
void TFormMorvask::OnLinkChanged() {
  const bool connected = Link()->IsConnected();
  // Without a network there is nothing to connect to or from.
  const bool network = session_->LinkRole() != kRoleNoNetwork;
  bar_->netConnectClient->setEnabled(network && !connected);
  bar_->netDisconnectClient->setEnabled(network && connected);
  UpdateCaption(session_->Spectrometer().GetConfigTitle());
  // Run and Tune wait for a server to start.
  UpdateControls(RunnerState(), CurrentExperimentState(), AccessLevel());
  if (scope_) scope_->SetNetworkOptions(options_->Network);
  if (commands_) commands_->UpdateNetworkMonitor();
}

// For a configuration X and an editor experiment T2, a server shows "Morvask4EPR Server [X] T2"
// and a client without a link "Morvask4EPR Client (Disconnected) T2". Whatever changes the
// configuration title, the link or the experiment's name has to call this again.
void TFormMorvask::UpdateCaption(const std::string& configName) {
  std::string caption;
  if (session_->LocalServer())
    caption = std::string(session_->LinkRole() == kRoleNoNetwork ? "Morvask4EPR (no network) ["
                                                                 : "Morvask4EPR Server [") +
              configName + "]";
  else
    caption = std::string("Morvask4EPR Client ") +
              (Link() && Link()->IsConnected() ? "[" + configName + "]" : "(Disconnected)");
  if (const SExperiment* editor = session_->Editor())
    caption += std::string(" ") + editor->GetName();
  setWindowTitle(QString::fromStdString(caption));
}

// A handler that opens a dialog runs a nested event loop, in which this timer fires again. The
// flag drops those inner ticks, so blocks are never dispatched in the middle of another one; it
// also means no block is taken until such a dialog closes.
void TFormMorvask::RefreshTimerTimer() {
  if (inTick_) return;
  inTick_ = true;
  try {
    PumpBlocks();
  } catch (const std::exception& e) {
    SMailBox::Printf(Link(), kFormMorvaskSource, mlNotice, "Error '%s' during command processing.",
                     e.what());
  } catch (...) {
    SMailBox::Printf(Link(), kFormMorvaskSource, mlNotice, "Error '%s' during command processing.",
                     "");
  }
  // Reached on every path because both catch clauses swallow the exception; a flag left set would
  // stop the pumping for good.
  inTick_ = false;
}

// Takes the waiting blocks first and redraws afterwards, so several blocks in one tick cost one
// redraw. An exception from Pump goes up to RefreshTimerTimer and skips this tick's redraw; one
// from the redraw is caught here and reported with its own text.
void TFormMorvask::PumpBlocks() {
  // Cleared on the 40th tick after the last log line; the count ends at -1.
  if (errorStatusCountdown_ >= 0 && --errorStatusCountdown_ == 0) ClearErrorStatus();
  if (!Link()) return;
  session_->Pump();
  try {
    UpdateViews();
  } catch (const std::exception& e) {
    SMailBox::Printf(Link(), kFormMorvaskSource, mlNotice,
                     "Error '%s' during command visual updating.", e.what());
  } catch (...) {
    SMailBox::Printf(Link(), kFormMorvaskSource, mlNotice,
                     "Error '%s' during command visual updating.", "");
  }
}

// The way in for blocks that reach this form by its handle and not through the timer; they join
// the session's normal dispatch.
void TFormMorvask::ProcessBlock(SDataBlock& block) { session_->Dispatch(block); }

// Shows the line in the status bar and restarts its countdown, then adds it to the log page. At
// 200 ms a tick, a countdown of 40 ticks keeps the text for 8 s after the last message.
void TFormMorvask::OnLogMessage(const SMessage& message) {
  errorStatusCountdown_ = kErrorStatusTicks;
  // The low three bits of the level are compared with the error severity. A later notice replaces
  // the text but leaves the "E", which goes only with ClearErrorStatus.
  if ((message.Level & 7) == mlError) buttonErrStBar_->setText(QStringLiteral("E"));
  const QString line = QString::fromStdString(Link()->FormatLine(message));
  editErrStBar_->setText(line);
  // A long line shows its start, where it says what happened.
  editErrStBar_->setCursorPosition(0);
  if (Link()->WindowLog()) {
    // The list is emptied as a whole when full: with a queue size of 1000, the line arriving at
    // 999 entries clears it and becomes the first. With a size of 1 the limit is 0, and the second
    // test avoids clearing an already empty list.
    const int limit = Link()->WindowQueueSize() - 1;
    if (logList_->count() >= limit && logList_->count() >= 1) logList_->clear();
    logList_->addItem(line);
  }
}

void TFormMorvask::OnViewDataUpdate(size_t view, const char* payload, uint32_t size) {
  mainViews_->ReceiveDataUpdate(view, payload, size);
}

// FormClose frees the scope before it closes the session, so a late trace can find none. The scope
// gets its data whether its window is active or not.
void TFormMorvask::OnScopeTrace(const char* payload, uint32_t size) {
  if (scope_) scope_->ReceiveTrace(payload, size);
}

void TFormMorvask::OnScopeData(const char* payload, uint32_t size) {
  if (scope_) scope_->ReceiveScopeData(payload, size);
}

// Passes false because the file has just arrived; true would ask the server for it again.
void TFormMorvask::OnRemoteFile(size_t) { ComboBoxIniChange(false); }

// Levels 0 and 1 are granted through the event loop, after the session's call has returned; others
// need the password window. A value that does not fit a byte is turned into 0 before the cast: 258
// would otherwise wrap to 2, a level that can be granted.
void TFormMorvask::OnAccessRequest(int32_t level) {
  if (level == 0 || level == 1) {
    // Granted without a password, on the same road as a confirmed one.
    QMetaObject::invokeMethod(
        this,
        [this, level] {
          Guarded(Link(), "ChildWindowMessage",
                  [&] { ChildWindowMessage(kMsgAccessLevel, level); });
        },
        Qt::QueuedConnection);
    return;
  }
  // Only 2 and 3 can be granted; any other level asked for ends as observer.
  OpenPasswordWindow(level >= 0 && level <= UINT8_MAX ? static_cast<uint8_t>(level) : 0);
}

// At most one password window exists. A second request changes the level asked for in the open one
// and brings it to the front, so the last request counts.
void TFormMorvask::OpenPasswordWindow(uint8_t level) {
  if (password_) {
    password_->SetRequestedLevel(level);
    password_->show();
    password_->raise();
    password_->activateWindow();
    return;
  }
  auto* window = new TFormPassword(this, level);
  password_ = window;
  // Queued, because ChildWindowMessage disposes of the window that sent the signal and must not do
  // so while that window's own code is still running. The signal gives the parameter first and the
  // code second; the handler takes them the other way round.
  connect(
      window, &TFormPassword::ChildWindowMessage, this,
      [this](int32_t param, int code) {
        Guarded(Link(), "ChildWindowMessage", [&] { ChildWindowMessage(code, param); });
      },
      Qt::QueuedConnection);
  // A close without OK withdraws the request; the level stays.
  connect(
      window, &TFormPassword::Cancelled, this,
      [this, window] {
        // The queued signal may arrive after this window was replaced or dropped; comparing the
        // pointers keeps it from closing a newer one.
        if (password_ == window) ClosePasswordWindow();
      },
      Qt::QueuedConnection);
  window->show();
}

// Uses deleteLater, so the window can still finish the events it is handling. The pointer is
// cleared at once, and the next request then builds a new window.
void TFormMorvask::ClosePasswordWindow() {
  if (!password_) return;
  password_->hide();
  password_->deleteLater();
  password_ = nullptr;
  // The access menu showed the requested level while the window was open.
  SetAccessLevel(AccessLevel());
}

// Settles an access request, with or without a password. For a requested level of 2 or 3 confirmed
// by OK, the right password grants it and a wrong one keeps the current level.
void TFormMorvask::ChildWindowMessage(int code, int32_t param) {
  switch (code) {
    case kMsgAccessLevel: {
      // Decides when no password window is open, when the window was not confirmed, or when the
      // level asked for is neither 2 nor 3. Choosing level 0 or 1 while the window waits therefore
      // ends that request and closes the window.
      uint8_t granted = param != 0 ? 1 : 0;
      if (password_) {
        const uint8_t requested = password_->RequestedLevel();
        const bool higher = password_->ModalResultOk() && (requested == 2 || requested == 3);
        // The password is checked only for a confirmed request for level 2 or 3. It must be read
        // here, before the window is let go below.
        const bool right =
            higher && CheckAccessPassword(options_->AccessPasswordHash, password_->EnteredText());
        // A window on another PC that is given the expert level counts as
        // the operator's once it has proved the password to the server too.
        if (right && requested == 3 && session_->LinkRole() == kRoleClient)
          session_->ProveOperator(password_->EnteredText());
        // Gone before any message, which would otherwise open behind it.
        password_->hide();
        password_->deleteLater();
        password_ = nullptr;
        if (right) {
          granted = requested;
        } else if (higher) {
          // A typing slip should not cost the level already held.
          granted = AccessLevel();
          Prompts().ShowMessage(this, "Wrong password: the access level stays as it was.");
        }
      }
      SetAccessLevel(granted);
      break;
    }
    // The other codes come with the windows that send them.
    default: break;
  }
}

// Works as a switch: the first call opens the window, a call while it is open asks the session to
// close it.
void TFormMorvask::DeviceConfigExecute() {
  if (deviceForm_) {
    // Closed the way the window's own buttons close it.
    bar_->deviceConfig->setChecked(true);
    session_->PostWindowClose(kMsgDeviceConfig);
    return;
  }
  auto* window = new TFormDevice(*session_, &session_->Spectrometer(), this);
  window->setWindowFlag(Qt::Window);
  window->SetMode(dmBrowse);
  window->FVariableName.clear();
  window->FPropertyText.clear();
  deviceForm_ = window;
  // The session gets two callbacks: the first closes the window, the second runs for a new
  // configuration. Both test the pointer, so a call after the window has gone does nothing.
  session_->RegisterToolWindow(kMsgDeviceConfig,
                               {[this] {
                                  if (!deviceForm_) return;
                                  deviceForm_->hide();
                                  deviceForm_->deleteLater();
                                  deviceForm_ = nullptr;
                                  bar_->deviceConfig->setChecked(false);
                                },
                                // It loads configurations itself: it rebuilds instead.
                                [this] {
                                  if (deviceForm_) deviceForm_->RebuildFromImage();
                                }});
  ShowInFront(*window);
  // OnAccessLevel reaches only forms that are already open, so a new one has to be told the
  // current level here.
  window->SetAccessLevel(AccessLevel());
  bar_->deviceConfig->setChecked(true);
}

void TFormMorvask::PulseConfigExecute() {
  if (pulseForm_) {
    // The window is still open at this point, so its menu item stays checked; the close callback
    // below unchecks it when the window really goes.
    bar_->pulseConfig->setChecked(true);
    session_->PostWindowClose(kMsgPulseConfig);
    return;
  }
  auto* window = new TFormPulseConfig(*session_, this);
  window->setWindowFlag(Qt::Window);
  pulseForm_ = window;
  // Also the callback for PostWindowClose. Hiding gives the visible effect at once, deleteLater
  // leaves the form alive until its pending events are done, and the cleared pointer lets the next
  // click build a new one.
  const auto close = [this] {
    if (!pulseForm_) return;
    pulseForm_->hide();
    pulseForm_->deleteLater();
    pulseForm_ = nullptr;
    bar_->pulseConfig->setChecked(false);
  };
  // Its tree points into the mirror of one configuration: a new one closes it.
  session_->RegisterToolWindow(kMsgPulseConfig, {close, {}});
  ShowInFront(*window);
  window->SetAccessLevel(AccessLevel());
  bar_->pulseConfig->setChecked(true);
}

// Unlike the device and pulse windows, the scope object lives from the constructor to the close.
// This command only switches it on and off, so its settings survive while it is hidden.
void TFormMorvask::ScopeWindowExecute() {
  if (scope_->IsActive()) {
    bar_->scopeWindow->setChecked(true);
    session_->PostWindowClose(kMsgScope);
    return;
  }
  session_->RegisterToolWindow(kMsgScope, {[this] {
                                             if (scope_) scope_->SetActive(false);
                                             bar_->scopeWindow->setChecked(false);
                                           },
                                           // The window stays; it asks for the channels again.
                                           [this] {
                                             if (scope_) scope_->NewConfiguration();
                                           }});
  scope_->SetActive(true);
  bar_->scopeWindow->setChecked(true);
}

void TFormMorvask::OnChatMessage(const std::string& nickname, const std::string& text) {
  commands_->ShowChatMessage(nickname, text);
}

void TFormMorvask::OnDeviceDescription(const std::string& text) {
  if (deviceForm_) deviceForm_->SetDeviceDescription(text);
}

// Sends only a request. The answer comes back through OnAccessRequest, and a level takes effect
// when OnAccessLevel reports it.
void TFormMorvask::AccessChangeExecute(QAction* sender) {
  session_->RequestAccess(bar_->AccessLevelOf(sender));
  // Nothing is granted yet: the menu keeps showing the level held.
  bar_->ShowAccessLevel(AccessLevel());
}

void TFormMorvask::SetAccessLevel(uint8_t level) { session_->SetAccessLevel(level); }

// Spreads the level to everything that depends on it: the menu, the options, the open tool windows
// and the controls. A new window with access rules needs a line here as well as its own call when
// it opens.
void TFormMorvask::OnAccessLevel(uint8_t level) {
  bar_->ShowAccessLevel(level);
  options_->SetAccessLevel(level);
  if (deviceForm_) deviceForm_->SetAccessLevel(level);
  if (pulseForm_) pulseForm_->SetAccessLevel(level);
  UpdateControls(RunnerState(), CurrentExperimentState(), level);
}

// Without an editor experiment the state is 0, which UpdateControls also treats as having no
// program to work on.
uint8_t TFormMorvask::CurrentExperimentState() const {
  const SExperiment* editor = session_->Editor();
  return editor ? editor->state : 0;
}

// Derives all edit rights from the three arguments and keeps none of them, so it can be called at
// any time and as often as needed. Callers pass the values they know to be current. During tuning
// at level 1, for example, the program page is off, the setup tree is in run mode and the exp tree
// in tune mode, but device properties can be changed.
void TFormMorvask::UpdateControls(int8_t runnerState, uint8_t expState, uint8_t accessLevel) {
  const int8_t s = runnerState;
  const bool busy = s > SDemonImage::kReady;
  const bool editing = s <= SDemonImage::kReady && accessLevel > 0;
  const bool access = accessLevel > 0;
  const bool tuning = s == SDemonImage::kTuning;
  bar_->Update(s, expState, accessLevel, queue_->QueueAllowed());
  queue_->SetRunnerBusy(busy);
  directControls_->SetAccessLevel(accessLevel);
  runPanel_->Update(s, accessLevel);
  programPage_->Update(expState != 0, editing);
  expTree_->SetMode(s <= SDemonImage::kReady ? tmEdit : tuning ? tmTune : tmRun);
  expTree_->setEnabled(access);
  pageControl_->widget(kTabPpl)->setEnabled(editing);
  setupTree_->SetMode(busy ? tmRun : tmEdit);
  SetViewModes();
  setupTree_->setEnabled(access);
  setupPage_->SetEditing(editing);
  // Devices are locked only while running, not while tuning, since adjusting them is part of
  // tuning; without access they are locked in any state.
  const bool devicesLocked = s == SDemonImage::kRunning || accessLevel == 0;
  devProperty_->SetReadOnly(devicesLocked);
  // The scope's acquisition edits follow the Exp page, its device panel the
  // property grid.
  if (scope_) scope_->SetEditRights(access, !devicesLocked);
  if (scope_) scope_->SetRunLock(s == SDemonImage::kRunning);
}

// Compares the runner and experiment states with those last shown and updates the controls on a
// difference. When tuning or running it also resets the progress and lets the views follow the
// run.
void TFormMorvask::RefreshRunState() {
  if (!session_->Editor()) {
    UpdateControls(SDemonImage::kReady, 0, AccessLevel());
    lastExpState_ = 0;
    lastRunnerState_ = SDemonImage::kReady;
    return;
  }
  const int8_t s = RunnerState();
  const uint8_t e = CurrentExperimentState();
  // Skips the work only if both states are unchanged and neither is 0. State 0 is also the value
  // before the first report, so it is always shown again.
  if (s == lastRunnerState_ && s != 0 && e == lastExpState_ && e != 0) return;
  if (s == SDemonImage::kTuning || s == SDemonImage::kRunning) {
    runPanel_->ResetProgress();
    // kKeepViewPort means that the user's choice of data stays in that view; the two views are
    // decided separately.
    if (options_->OnStartMainViewPort != kKeepViewPort) mainViews_->FollowRun(0, GetViewMode(0));
    if (options_->OnStartSecondaryViewPort != kKeepViewPort)
      mainViews_->FollowRun(1, GetViewMode(1));
  }
  lastExpState_ = e;
  UpdateControls(s, e, AccessLevel());
  lastRunnerState_ = s;
}

// Gives the source mask for a view: the visual buffer while tuning, the option chosen for that
// view while running, and the recorded data at all other times. View 1 is the second view; any
// other number gets the main view's option.
int TFormMorvask::GetViewMode(int view) const {
  const int8_t s = RunnerState();
  if (s == SDemonImage::kTuning) return kViewVisualBuffer;
  if (s != SDemonImage::kRunning) return kViewRecordedData;
  return view == 1 ? options_->OnStartSecondaryViewPort : options_->OnStartMainViewPort;
}

void TFormMorvask::NETUpdateClientExecute() { session_->UpdateClient(); }

void TFormMorvask::NETConnectClientExecute() { session_->RequestLink(true); }

void TFormMorvask::NETDisconnectClientExecute() { session_->RequestLink(false); }

void TFormMorvask::ClearErrorStatus() {
  buttonErrStBar_->setText(QString());
  editErrStBar_->clear();
}

void TFormMorvask::PerformanceResetCountersExecute() { ResetPerformanceCounters(); }

void TFormMorvask::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Show events come again whenever the window is hidden and shown, so the flag keeps a later one
  // from undoing the user's own division.
  if (splitSet_ || !mainSplitter_) return;
  splitSet_ = true;
  ShareSplitterFirstTime(*mainSplitter_);
}

// Ignoring the event keeps the window open when FormClose is refused or cancelled. Once closed_ is
// set, a further close event is accepted without running the sequence again.
void TFormMorvask::closeEvent(QCloseEvent* event) {
  bool close = closed_;
  if (!close) {
    try {
      close = FormClose();
    } catch (...) {
      close = true;  // the sequence swallows its own errors; this is a last guard
    }
  }
  if (close)
    event->accept();
  else
    event->ignore();
}

// Logged before the box opens, so the text is on record while the box still waits for an answer.
void TFormMorvask::ShowError(const std::string& text) {
  SMailBox::Print(Link(), kFormMorvaskSource, mlError, text);
  Prompts().ShowError(this, text);
}

// Returns false only from the two questions at the start; once the teardown begins, the close goes
// through whatever fails. The order is: save the layout, stop the timer, free the windows, save
// the settings, clear the views and close the session last.
bool TFormMorvask::FormClose() {
  if (closed_) return true;
  // Only a window with the server inside refuses to close during a run, because the run would end
  // with it. A client can leave, as the run goes on elsewhere.
  if (session_->LocalServer() && RunnerState() > SDemonImage::kReady && !forceClose_) {
    Prompts().ShowMessage(this, kCloseRefusal);
    return false;
  }
  // A save that "Yes" starts is awaited below with the other saves.
  if (!forceClose_ && session_->Editor() &&
      AskSaveUnsavedData(*session_->Editor()) == SaveAnswer::kStop)
    return false;

  try {
    // Has its own handler, so that an unwritable layout does not skip the teardown and the saving
    // of the settings below.
    try {
      SIniFileEx ini(settingsPath_);
      scope_->SaveDevicePanel(ini, kScopeSection);
      SaveWindowLayout(ini, *this, *mainSplitter_);
      ini.UpdateFile();
    } catch (const std::exception& e) {
      SMailBox::Printf(Link(), kFormMorvaskSource, mlError,
                       "The scope window's panel was not saved. %s", e.what());
    }
    // Stopped before anything is freed, so that no tick, not even one from an error box further
    // down, reaches a window that is gone.
    refreshTimer_.stop();
    // Each tool window is unregistered before it is deleted, so the session no longer holds a
    // callback for it.
    session_->UnregisterToolWindow(kMsgScope);
    scope_.reset();
    delete password_;
    password_ = nullptr;
    session_->UnregisterToolWindow(kMsgDeviceConfig);
    delete deviceForm_;
    deviceForm_ = nullptr;
    session_->UnregisterToolWindow(kMsgPulseConfig);
    delete pulseForm_;
    pulseForm_ = nullptr;
    directControls_->ClearDirectControls();
    // Must come before SaveOptions, which would otherwise write the old sample, subject and
    // experiment fields.
    HandInfoFieldsToOptions();
    std::string error;
    if (!options_->SaveOptions(&error)) {
      const std::string text =
          "The settings could not be saved to '" + settingsPath_ + "'. " + error;
      // After a signal nobody may be there to answer a box, which would hold up the end of the
      // program; the log has to do.
      if (signalled_)
        SMailBox::Print(Link(), kFormMorvaskSource, mlError, text);
      else
        ShowError(text);
    }
    devProperty_->Clear();
    mainViews_->Clear();
  } catch (const std::exception& e) {
    // A failing step never keeps the program from ending.
    std::fprintf(stderr, "Morvask: closing: %s\n", e.what());
  } catch (...) {}
  // Stands outside the try block, so the session is closed even if a step above threw. By then the
  // views have normally given up their subscriptions.
  session_->Close();
  calculator_.reset();
  closed_ = true;
  return true;
}

// Copies the runner's description fields into the settings. The erase option empties the sample
// fields only; subject and experiment fields are kept in any case, and an empty mirror never
// overwrites stored ones.
void TFormMorvask::HandInfoFieldsToOptions() {
  SRunnerOptions& o = options_->Runner;
  const SDemonImage& mirror = session_->Runner();
  // A mirror that never heard from a server holds nothing to hand on; the
  // settings then keep their own fields.
  if (options_->EraseSampleDsc)
    o.SampleInfo = SInfoFields();
  else if (!mirror.SampleInfo.fields.empty())
    o.SampleInfo = mirror.SampleInfo;
  if (!mirror.SubjectInfo.options.empty()) o.SubjectInfo = mirror.SubjectInfo;
  if (!mirror.ExperimentInfo.options.empty()) o.ExperimentInfo = mirror.ExperimentInfo;
}

// --- Experiment buffer and configuration mirrors -----------------------------

void TFormMorvask::ShowEditorExperiment() {
  // The window can be without an editor experiment; the controls then keep what they show.
  if (!session_->Editor()) return;
  SExperiment& e = *session_->Editor();
  // Held while the parts are read. The trees keep the axes' addresses beyond the lock, which is
  // why OnExperimentRead hands them over again after each received block.
  const SExperimentLock lock(e);
  expTree_->ShowAxes(&e.expAxes);
  setupTree_->ShowAxes(&e.setupAxes);
  mainViews_->ShowEditor(e);
  setupPage_->FillDataStreamCombo(e.streamAxis);
  if (scope_) scope_->ShowIntegration(e.scope);
}

// Passes the view options on to the views, the scope and the exp tree.
void TFormMorvask::ApplyViewOptions() {
  mainViews_->ApplyViewOptions();
  if (scope_) {
    const auto& o = *options_;
    // The borders are fractions of the page, given as left, right and then the two vertical
    // limits: borders of 0.1 and 0.05 make 0.1 to 0.9 across and 0.05 to 0.95 along the other
    // axis.
    const SFloatRect box(o.PrintBorderX, 1 - o.PrintBorderX, o.PrintBorderY, 1 - o.PrintBorderY);
    scope_->ApplyViewOptions(o.Scope, &o.Print, box);
  }
  expTree_->SetShowReps(options_->ShowRepsXYZ, options_->ShowRepsLast);
}

// Fits a tree's frame when its page comes to the front. The pointers are tested because the signal
// is connected before the constructor has made the trees.
void TFormMorvask::PageControlChange() {
  const int page = pageControl_->currentIndex();
  if (page == kTabSetup && setupTree_) setupTree_->FrameResize();
  if (page == kTabExp && expTree_) expTree_->FrameResize();
}

void TFormMorvask::ShowCurrentExperiment() {
  if (!session_->Editor()) return;
  ShowEditorExperiment();
  RefreshRunState();
}

void TFormMorvask::AddExperimentToBuffer(const std::string& path, const std::string& name) {
  session_->AddExperimentToBuffer(path, name);
}

// A null argument only refreshes the list. An added experiment is shown in the second view if that
// is both chosen and present, else in the main one.
void TFormMorvask::OnBufferChanged(SExperiment* added) {
  RefreshDataList();
  // Without a second view the main one shows it: loaded data are seen.
  if (added && mainViews_->ShowInSecondView() && mainViews_->View(1))
    mainViews_->ShowSelectedDataInSecondView(added, 0);
  else if (added)
    mainViews_->ShowInMainView(*added);
}

// The views drop the experiment before the session removes it; the other way round they could draw
// from an object that no longer exists.
bool TFormMorvask::RemoveBufferedExperiment(SExperiment* experiment) {
  if (experiment) mainViews_->RemoveSources(*experiment);
  return session_->RemoveBufferedExperiment(experiment);
}

void TFormMorvask::UpdateViews() {
  mainViews_->UpdateViews();
  if (scope_) scope_->UpdatePlot();
}

// A new configuration reaches everything built from the device list: caption, device tree,
// property grid and direct controls.
void TFormMorvask::OnConfiguration(STCPIPSerialBlock& block) {
  UpdateCaption(session_->Spectrometer().GetConfigTitle());
  if (deviceForm_) deviceForm_->UpdateDeviceTree(false);
  devProperty_->Deserialize(block);
  directControls_->RebuildDirectControls(session_->ConfigurationAnswersRequest());
}

// The report is applied first because UpdateControls asks the queue whether queueing is allowed
// and would otherwise use the old answer.
void TFormMorvask::OnQueueReport() {
  queue_->ApplyQueueReport();
  UpdateControls(RunnerState(), CurrentExperimentState(), AccessLevel());
}

// Changes within the same configuration: the device tree and the grid follow, while the caption
// and the direct controls stay as OnConfiguration left them.
void TFormMorvask::OnSpectrometerChanges(STCPIPSerialBlock& block) {
  if (deviceForm_) deviceForm_->UpdateDeviceTree(false);
  devProperty_->Deserialize(block);
}

// The run panel sees every report. The pulse window rebuilds only for a change of the
// configuration itself or while the session's mirror still marks changes.
void TFormMorvask::OnPulseConfigChanges(uint32_t changes) {
  runPanel_->ApplyPulseConfigChanges(changes);
  if (pulseForm_ && ((changes & pcChanged) || session_->PulseConfig().HasChanges()))
    pulseForm_->RefreshFromConfig();
}

void TFormMorvask::OnExperimentRead(SExperiment& e) {
  // A received block may have rebuilt the axes the trees' rows point into.
  const SExperimentLock lock(e);
  expTree_->ShowAxes(&e.expAxes);
  setupTree_->ShowAxes(&e.setupAxes);
}

// Turns a set of change flags and per-item marks into the smallest update that shows them. The
// flags choose between a full refresh and single parts; the marks tell which values of the
// experiment differ.
void TFormMorvask::OnExperimentChanges(SExperiment& e, uint32_t flags) {
  auto marked = [&e](int id) { return e.itemStates.Get(id) != kItemUnchanged; };
  if (flags & (static_cast<uint32_t>(kExpChangeLayout) | kChangeStructure)) {
    ShowCurrentExperiment();
    // The full refresh has just shown these parts, so their bits are cleared before the flags go
    // on to the setup page.
    flags &= ~0x208D0u;
  }
  // During a run the server reports the axes' positions: the live counts.
  if (RunnerState() > SDemonImage::kReady) expTree_->RepaintChangedRows();
  // The trees refresh their values from these bits once they show values.
  flags &= ~0x18D0u;
  if (marked(SExperiment::sidExpName)) UpdateCaption(session_->Spectrometer().GetConfigTitle());
  setupPage_->ShowChanges(e, flags);
  if (flags & kExpChangeScope) runPanel_->ShowScope(e);
  if (marked(SExperiment::sidStreamProcPars) && scope_) scope_->ShowIntegration(e.scope);
  if (marked(SExperiment::sidExpState)) {
    // Recorded here because the controls are updated at once; the next runner report with the same
    // nonzero states then finds nothing new to do.
    lastExpState_ = e.state;
    UpdateControls(RunnerState(), e.state, AccessLevel());
  }
  programPage_->ShowChanges(e);
}

// --- Run control ---------------------------------------------------------------

namespace {

// Runner requests (item 0 of tcpEditDemon).
constexpr int32_t kRequestTerminate = 2;
constexpr int32_t kRequestReset = 3;
constexpr int32_t kRequestTune = 4;
constexpr int32_t kRequestRun = 5;
constexpr int32_t kRequestPause = 7;

constexpr const char* kResetAfterStop =
    "The runner was stopped; it is reset to Idle. Click Run again to start.";

}  // namespace

// Returns the reason a start would be refused, or an empty string when none is known. Empty is no
// promise that the start succeeds, since the server still decides.
std::string TFormMorvask::KnownStartRefusal() const {
  // Tested before the editor, because instruments that are still opening block a start whatever
  // the experiment is.
  if (session_->Runner().InstrumentsOpening) return SDemon::kOpeningRefusal;
  SExperiment* editor = session_->Editor();
  if (!editor) return {};
  const SExperimentLock lock(*editor);
  // Only a reason the server named: a mirror that has not heard of the
  // experiment's state leaves the start to the server.
  if (editor->errorText.empty()) return {};
  return SDemon::ExperimentRefusal(*editor);
}

// Handles the seven run actions. Run and Tune pass several checks in order: typed values, the
// compiled program, an editor experiment, a known refusal and unsaved data; the first that fails
// ends the command without a request to the runner.
void TFormMorvask::ActionList2Execute(QAction* action) {
  // A run takes what the window shows: a value typed is taken first.
  const bool reads =
      action == bar_->actionRun || action == bar_->actionTune || action == bar_->actionQueue;
  // False means that a typed value could not be taken, so nothing starts with a value other than
  // the one on the screen.
  if (reads && !TakeTypedIn(*this)) return;
  if (action == bar_->actionRun || action == bar_->actionTune) {
    const int32_t request = action == bar_->actionRun ? kRequestRun : kRequestTune;
    // The runner would run what it has, not what the editor shows.
    if (programPage_->IsModified() && !programPage_->ButtonCompileClick()) return;
    if (!session_->Editor()) return;
    // A start the server would refuse is not asked about data: why is told
    // at once, once.
    if (const std::string why = KnownStartRefusal(); !why.empty()) {
      // Goes to the log, whose last line also stands in the status bar, so a refused start opens
      // no box.
      SMailBox::Print(Link(), kFormMorvaskSource, mlNotice, "Start refused. " + why);
      return;
    }
    // The start is dropped, held until the save has arrived, or sent now. The held request carries
    // its number, so a Tune stays a Tune.
    switch (AskSaveUnsavedData(*session_->Editor())) {
      case SaveAnswer::kStop: return;
      case SaveAnswer::kAfterSave:
        // Run would overwrite the data still streaming to the file.
        session_->HoldRunRequest(request);
        return;
      case SaveAnswer::kGoOn: SendRunnerRequest(SDemonImage::kItemState, request); return;
    }
  } else if (action == bar_->actionFinish) {
    // A second click takes the finish request back. The new value is the opposite of what the
    // runner last reported, not of the menu's check mark, which the click itself may have changed.
    const bool finish = !session_->Runner().FinishRequest;
    SendRunnerRequest(SDemonImage::kItemFinishRequest, finish ? 1 : 0);
    bar_->actionFinish->setChecked(finish);
  } else if (action == bar_->actionTerminate) {
    SendRunnerRequest(SDemonImage::kItemState, kRequestTerminate);
  } else if (action == bar_->actionReset) {
    // A stopped runner turns the Run button into Reset: the click says what
    // it did, or the user sees nothing start and nothing said.
    if (session_->Runner().GetState() == SDemonImage::kStopped)
      SMailBox::Print(Link(), kFormMorvaskSource, mlNotice, kResetAfterStop);
    SendRunnerRequest(SDemonImage::kItemState, kRequestReset);
  } else if (action == bar_->actionPause) {
    SendRunnerRequest(SDemonImage::kItemState, kRequestPause);
  } else if (action == bar_->actionQueue) {
    queue_->StartQueue();
  }
}

std::string TFormMorvask::CloseOnSignal(int signal) {
  return CloseWithoutQuestions("Signal " + std::to_string(signal));
}

// Ends the program without a dialog and returns the name SaveForTermination gave. An empty result
// means that nothing was unsaved, that saving failed or that the window was already closed;
// lostData_ is filled only in the failed case.
std::string TFormMorvask::CloseWithoutQuestions(const std::string& why) {
  if (closed_) return {};
  if (!signalled_)
    SMailBox::Print(Link(), kFormMorvaskSource, mlNotice,
                    why + ": the program ends without questions.");
  // The two flags do different things in FormClose: this one sends a settings error to the log
  // only, while forceClose_ skips the refusal during a run and the question about unsaved data.
  signalled_ = true;
  forceClose_ = true;
  // Data first: whatever the steps after it meet, the run is kept. The run
  // ends before: its own copies may already hold everything it measured.
  session_->EndRunForTermination();
  std::string copy;
  // Asked only after the run has ended, so that data written by its own last copies are not saved
  // a second time.
  if (session_->HasUnsavedData()) {
    std::string failure;
    copy = session_->SaveForTermination(&failure);
    // Measured data in no file: the exit code says so, whoever reads no log.
    if (copy.empty()) {
      lostData_ = failure.empty() ? std::string("the run's data could not be saved") : failure;
      std::fprintf(stderr, "Morvask: %s; they are lost.\n", lostData_.c_str());
    }
  }
  // Leads through closeEvent to FormClose, which closes the session; the data therefore have to be
  // saved before this call.
  close();
  return copy;
}

void TFormMorvask::ExpUserTerminationExecute() {
  Link()->SetAlertBits(1);
  SMailBox::Print(Link(), kFormMorvaskSource, mlError, "User termination");
  // An emergency stop, but the data so far are kept.
  session_->SaveForTermination();
  // The user has already decided, so FormClose neither refuses because of the run nor asks about
  // the data. signalled_ is not set here, and a failed save of the settings still opens a box.
  forceClose_ = true;
  close();
}

// The action bar takes every report; the costlier refresh of the controls follows only if the
// runner's state is among the changes.
void TFormMorvask::OnRunnerReport(uint32_t changes) {
  const SDemonImage& runner = session_->Runner();
  bar_->ApplyRunnerReport(runner);
  // The scope window locks its integration controls here once it has them.
  if (changes & kFormMorvaskRunnerStateChanged) RefreshRunState();
  // Comes after RefreshRunState, which resets the progress when a run or a tune starts; in the
  // other order that reset would wipe what this report has just shown.
  runPanel_->ApplyRunnerReport(changes, runner);
}
