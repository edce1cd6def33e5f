/*
 * Builds the main window's menus and run buttons, keeps them in step with the runner and turns
 * clicks into requests to the session. BuildMenus and BuildButtons must both have run before
 * Update, which writes to actions and buttons alike. A click on a run switch sends a request, and
 * the runner's answer comes back through ApplyRunnerReport, which sets the marks. Update derives
 * from runner state, experiment state, access level and link what is enabled and which action the
 * run and tune buttons trigger. The chosen storing delay and auto-save period are remembered here
 * between clicks.
 */
#include "forms/main/action_bar.h"

#include <QAction>
#include <QActionGroup>
#include <QBoxLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QToolButton>

#include <algorithm>
#include <tuple>

#include "core/stopwatch.h"
#include "core/tcpip_serial_block.h"
#include "experiment/experiment.h"
#include "forms/session/client_session.h"
#include "forms/session/command_guard.h"
#include "forms/session/gui_client_interface.h"
#include "framework/demon_image.h"

namespace {

const char* const kActionBarSource = "Morvask";
// Runner states that allow each run action (bits: finish, run, tune, pause,
// terminate), indexed by state.
enum : uint8_t {
  kAllowFinish = 1,
  kAllowRun = 2,
  kAllowTune = 4,
  kAllowPause = 8,
  kAllowTerminate = 16
};
// Indexed directly by runner state, so the order of the entries must follow the state numbers.
// Entry 5, for example, is 1 + 8 + 16 = 25: finish, pause and terminate are allowed, run and tune
// are not. A 0 entry allows none of them.
constexpr std::array<uint8_t, 8> kRunActionTable = {0,
                                                    0,
                                                    0,
                                                    kAllowRun | kAllowTune,
                                                    kAllowTerminate,
                                                    kAllowFinish | kAllowPause | kAllowTerminate,
                                                    0,
                                                    kAllowPause | kAllowTerminate};
// The tune picture beside the run button's three.
constexpr int kGlyphTune = 3;
// The runner takes the auto-save period in milliseconds while the menu offers minutes: 5 minutes
// travel as 300000.
constexpr int kMinuteMs = 60000;
// Image indices of the switches.
constexpr int kImageAutoSaveOn = 36;
constexpr int kImageAutoSaveOff = 12;
// The reported store delay picks one of these three: 0 gives 14, a negative delay 34 and a
// positive one 35.
constexpr int kImageStoringOn = 14;
constexpr int kImageStoringSuppressed = 34;
constexpr int kImageStoringWaits = 35;

// The button pictures: run (a triangle), stop (a square), reset (a ring),
// tune (a wave).
QIcon Glyph(int kind) {
  QPixmap pixmap(24, 24);
  // A new pixmap has undefined contents, so it is cleared before the shape is drawn.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  switch (kind) {
    case TMainActionBar::kPictureRun:
      painter.setBrush(QColor(0, 150, 0));
      painter.drawPolygon(QPolygon({QPoint(6, 4), QPoint(20, 12), QPoint(6, 20)}));
      break;
    case TMainActionBar::kPictureStop:
      painter.setBrush(QColor(200, 0, 0));
      painter.drawRect(5, 5, 14, 14);
      break;
    case TMainActionBar::kPictureReset:
      painter.setPen(QPen(QColor(0, 0, 200), 3));
      // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock. The
      // arc starts at 60 degrees and spans 300, which leaves the ring open between 0 and 60.
      painter.drawArc(5, 5, 14, 14, 60 * 16, 300 * 16);
      break;
    // kGlyphTune lands here, as does any kind without a case of its own.
    default:
      painter.setPen(QPen(QColor(0, 120, 200), 2));
      painter.drawPolyline(QPolygon({QPoint(2, 12), QPoint(6, 5), QPoint(10, 19), QPoint(14, 5),
                                     QPoint(18, 19), QPoint(22, 12)}));
      break;
  }
  return QIcon(pixmap);
}

// The actions' commands come with their own work; the state display
// already governs them.
QAction* ActionBarAdd(QMenu* owner, const char* name, const char* caption, bool checkable = false,
                      const char* hint = nullptr) {
  // The menu owns the new action, so the pointers kept by the bar are not for deleting.
  auto* action = owner->addAction(QString::fromUtf8(caption));
  action->setObjectName(QString::fromLatin1(name));
  action->setCheckable(checkable);
  // Without a hint Qt falls back to a tooltip made from the caption.
  if (hint) action->setToolTip(QString::fromUtf8(hint));
  return action;
}
QAction* AddHinted(QMenu* owner, const char* name, const char* caption, const char* hint) {
  return ActionBarAdd(owner, name, caption, false, hint);
}

}  // namespace

// Only the references are stored, so window and session must outlive the bar. The action pointers
// are filled by BuildMenus, not here.
TMainActionBar::TMainActionBar(QMainWindow& window, SClientSession& session)
    : QObject(&window), window_(window), session_(session) {}

void TMainActionBar::BuildMenus() {
  auto* menu = window_.menuBar();
  menu->setObjectName(QStringLiteral("MainMenu1"));
  BuildFileMenu(menu);
  BuildExperimentMenu(menu);
  BuildRunAndAccessMenus(menu);
  BuildWindowMenus(menu);
  // Must come last: it sets tooltips and connections on the actions that BuildExperimentMenu
  // creates, and fills that menu's two submenus.
  BuildRunMenus();
}

// Experiments in and out of the editor and the buffer, configurations, the log.
void TMainActionBar::BuildFileMenu(QMenuBar* menu) {
  auto* file = menu->addMenu(QStringLiteral("&File"));
  fileNew = AddHinted(file, "FileNew", "&New Experiment", "Select template");
  fileNew->setShortcut(QKeySequence(QStringLiteral("Ctrl+N")));
  fileOpenExpOnly =
      AddHinted(file, "FileOpenExpOnly", "Load to Editor", "Load experiment to Editor");
  fileOpenExpOnly->setShortcut(QKeySequence(QStringLiteral("Ctrl+L")));
  fileLoadToBuffer =
      AddHinted(file, "FileLoadToBuffer", "&Load to Buffer", "Load experiment to Buffer");
  fileSaveAs =
      AddHinted(file, "FileSaveAs", "&Save Experiment As...", "Save experiment from Editor");
  fileSaveAs->setShortcut(QKeySequence(QStringLiteral("Ctrl+S")));
  fileSaveToBuffer = AddHinted(file, "FileSaveToBuffer", "Copy To Buffer",
                               "Copy experiment from Editor to Buffer");
  fileSaveToBuffer->setShortcut(QKeySequence(QStringLiteral("Ctrl+B")));
  fileRenameExp = AddHinted(file, "FileRenameExp", "Rename Experiment", "Rename experiment");
  fileSaveProgram = ActionBarAdd(file, "FileSaveProgram", "Save Template");
  file->addSeparator();
  fileLoadIni =
      AddHinted(file, "FileLoadIni", "Load Configurations", "Load pulse and device configurations");
  fileSaveIniAs = ActionBarAdd(file, "FileSaveIniAs", "Save Configuration As ...");
  file->addSeparator();
  // Enabled by two conditions, a selected buffer entry and an editor that may be changed;
  // SetBufferSelection has the last word on it.
  experimentCopyFromData = AddHinted(file, "ExperimentCopyFromData", "Copy To Editor",
                                     "Copy experiment from Buffer to Editor");
  fileRenameData = AddHinted(file, "FileRenameData", "Rename Experiment", "Rename experiment");
  fileDataSave =
      AddHinted(file, "FileDataSave", "Save Experiment As ...", "Save experiment from Buffer");
  fileBufferDelete =
      AddHinted(file, "FileBufferDelete", "&Delete Experiment", "Remove experiment from Buffer");
  dataInfoAction = AddHinted(file, "DataInfoAction", "Experiment Info", "Information");
  information = ActionBarAdd(file, "Information", "Information");
  file->addSeparator();
  fileSaveLog = ActionBarAdd(file, "FileSaveLog", "Save Log");
  errorLogClean1 = ActionBarAdd(file, "ErrorLogClean1", "Clean Log");
  file->addSeparator();
  fileExit = AddHinted(file, "FileExit", "E&xit", "Exit application");
}

// The editor's experiment, its storing and the queue.
void TMainActionBar::BuildExperimentMenu(QMenuBar* menu) {
  auto* experiment = menu->addMenu(QStringLiteral("&Experiment"));
  expRevert_ = ActionBarAdd(experiment, "ExpRevert", "Revert");
  // Reverting goes straight to the session as a text block with an empty text, unlike the switches
  // below, which are wired up in BuildRunMenus.
  connect(expRevert_, &QAction::triggered, this, [this] {
    Guarded(session_.Link(), "ExpRevert",
            [this] { session_.Send(STCPIPSerialBlock::WithText(tcpRevertTPLEXPfile, 0, "")); });
  });
  expInfiniteReps_ = ActionBarAdd(experiment, "ExpInfiniteReps", "Infinite Scans", true);
  expNoStoring_ = ActionBarAdd(experiment, "ExpNoStoring", "Suppress Storing", true);
  expAutoSave_ = ActionBarAdd(experiment, "ExpAutoSave", "Auto Save every ... min", true);
  expSaveAllExp_ = ActionBarAdd(experiment, "ExpSaveAllExp", "Auto Save All Exp", true);
  expResetHasDataFlag_ = ActionBarAdd(experiment, "ExpResetHasDataFlag", "Mark Data As Saved");
  // Both submenus start empty; BuildRunMenus adds their entries once the actions exist.
  storingMenu_ = experiment->addMenu(QStringLiteral("Storing"));
  storingMenu_->setObjectName(QStringLiteral("StoringMenu"));
  autoSaveMenu_ = experiment->addMenu(QStringLiteral("Auto Save Period"));
  autoSaveMenu_->setObjectName(QStringLiteral("AutoSaveMenu"));
  expUserTermination = ActionBarAdd(experiment, "ExpUserTermination", "Force Termination");
  experiment->addSeparator();
  expAddExpToBatch_ = AddHinted(experiment, "ExpAddExpToBatch", "Add to Queue",
                                "Add experiment from Editor to Queue");
  expRemoveFromBatch_ = AddHinted(experiment, "ExpRemoveFromBatch", "Remove from Queue",
                                  "Remove experiment from Queue");
  expRemoveAllFromBatch_ = AddHinted(experiment, "ExpRemoveAllFromBatch", "Empty the Queue",
                                     "Remove all experiment from Queue");
  expBatchUp = AddHinted(experiment, "ExpBatchUp", "Move Up", "Move experiment up in Queue");
  expBatchDn = AddHinted(experiment, "ExpBatchDn", "Move Down", "Move experiment down in Queue");
  expFromBatch_ = AddHinted(experiment, "ExpFromBatch", "Copy To Editor",
                            "Copy experiment from Queue to Editor");
  batchOptions = AddHinted(experiment, "BatchOptions", "Job Options", "Experiment options");
}

// Run control and the access levels.
void TMainActionBar::BuildRunAndAccessMenus(QMenuBar* menu) {
  auto* run = menu->addMenu(QStringLiteral("&Run"));
  actionRun = ActionBarAdd(run, "ActionRun", "Run", true);
  actionTune = ActionBarAdd(run, "ActionTune", "Tune", true);
  actionFinish = ActionBarAdd(run, "ActionFinish", "Finish", true);
  actionPause = ActionBarAdd(run, "ActionPause", "Pause", true);
  actionPause->setShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+P")));
  actionTerminate = ActionBarAdd(run, "ActionTerminate", "Terminate", true);
  actionReset = ActionBarAdd(run, "ActionReset", "Reset");
  actionQueue = ActionBarAdd(run, "ActionQueue", "Execute the queue");
  // Gives both buttons a target before the first Update, so that an early click does not go
  // through an unset pointer.
  runButtonAction_ = actionRun;
  tuneButtonAction_ = actionTune;

  auto* access = menu->addMenu(QStringLiteral("&Access"));
  accessGroup_ = new QActionGroup(this);
  // Exclusive, so checking one level clears the others, which ShowAccessLevel relies on.
  accessGroup_->setExclusive(true);
  // The row number is the access level, 0 for the observer up to 3 for the expert. ShowAccessLevel
  // and AccessLevelOf use the same numbering, so rows cannot be reordered alone, and there must be
  // a row for each slot of accessActions.
  const char* accessNames[][2] = {
      {"AccessObserver", "Observer Mode"},
      {"AccessGreen", "Bacic Access"},  // the caption's spelling is kept
      {"AccessYellow", "Advanced Access"},
      {"AccessRed", "Expert Access"}};
  for (size_t level = 0; level < accessActions.size(); ++level) {
    QAction* action = ActionBarAdd(access, accessNames[level][0], accessNames[level][1], true);
    accessGroup_->addAction(action);
    accessActions[level] = action;
  }
}

// The link, the options and the windows.
void TMainActionBar::BuildWindowMenus(QMenuBar* menu) {
  auto* network = menu->addMenu(QStringLiteral("Network"));
  netUpdateClient =
      AddHinted(network, "NETUpdateClient", "Update client", "Reload info from server");
  connect(netUpdateClient, &QAction::triggered, this, [this] {
    Guarded(session_.Link(), "NETUpdateClient", [this] { session_.UpdateClient(); });
  });
  // The object name ends in 1 but the name passed to Guarded does not, so a lookup by object name
  // needs the longer form. The disconnect entry follows the same pattern, and both end in
  // RequestLink with opposite flags.
  netConnectClient = ActionBarAdd(network, "NETConnectClient1", "Connect Client");
  connect(netConnectClient, &QAction::triggered, this, [this] {
    Guarded(session_.Link(), "NETConnectClient", [this] { session_.RequestLink(true); });
  });
  netDisconnectClient = ActionBarAdd(network, "NETDisconnectClient1", "Disconnect Client");
  connect(netDisconnectClient, &QAction::triggered, this, [this] {
    Guarded(session_.Link(), "NETDisconnectClient", [this] { session_.RequestLink(false); });
  });

  auto* options = menu->addMenu(QStringLiteral("&Options"));
  options->setObjectName(QStringLiteral("MenuOptions"));
  optionsDialog = ActionBarAdd(options, "OptionsDialog", "&Options");

  auto* window = menu->addMenu(QStringLiteral("&Window"));
  window->setObjectName(QStringLiteral("MenuWindow"));
  windowAddSecondView = ActionBarAdd(window, "WindowAddSecondView", "Second View", true);
  windowAddSecondView->setToolTip(QStringLiteral("Add second viewport"));
  windowLink = ActionBarAdd(window, "WindowLink", "Link Scale", true);
  windowLink->setToolTip(QStringLiteral("Link scales of first and second viewports"));
  // Update does not touch this entry, so it stays disabled until other code enables it.
  windowLink->setEnabled(false);
  deviceConfig =
      ActionBarAdd(window, "DeviceConfig", "Edit &Device Config", true, "Configuration of devices");
  pulseConfig = ActionBarAdd(window, "PulseConfig", "Edit &Pulse Config", true,
                             "Configuration of Pulse Engine");
  scopeWindow = ActionBarAdd(window, "ScopeWindow", "Scope", true, "Scope window");
  ddiMenu = menu->addMenu(QStringLiteral("DDI"));
  ddiMenu->setObjectName(QStringLiteral("DDI"));
  ddiMenu->setToolTip(QStringLiteral("Direct Device Control Interfaces"));

  auto* help = menu->addMenu(QStringLiteral("Help"));
  auto* logShow = ActionBarAdd(help, "PerformanceLogShow", "Performance log");
  // Runs without Guarded, unlike the network commands, as does the counter reset below.
  connect(logShow, &QAction::triggered, this, [this] { PerformanceLogShowExecute(); });
  auto* reset = ActionBarAdd(help, "PerformanceResetCounters", "Reset performance counters");
  connect(reset, &QAction::triggered, this, [] { ResetPerformanceCounters(); });
}

void TMainActionBar::BuildRunMenus() {
  expInfiniteReps_->setToolTip(
      QStringLiteral("Experiment will continue unless Finish button pressed"));
  expNoStoring_->setToolTip(
      QStringLiteral("Suspend transfer of data to final storage (right click to configure)"));
  expAutoSave_->setToolTip(
      QStringLiteral("Save current experiment with defined period (right click)"));
  expSaveAllExp_->setToolTip(QStringLiteral("Backup (save) all experiments done"));
  // Connects an action to a member function run through Guarded. The connection keeps the name as
  // a bare pointer and uses it at each click, so callers must pass a string literal and not a
  // temporary buffer.
  auto guarded = [this](QAction* action, const char* name, void (TMainActionBar::*handler)()) {
    connect(action, &QAction::triggered, this,
            [this, name, handler] { Guarded(session_.Link(), name, [&] { (this->*handler)(); }); });
  };
  // Qt flips a checkable action before it emits triggered, so the handlers connected this way read
  // the state the user asked for.
  guarded(expInfiniteReps_, "ExpInfiniteReps", &TMainActionBar::ExpInfiniteRepsExecute);
  // Suppress Storing takes its checked state from the next report only.
  connect(expNoStoring_, &QAction::triggered, this, [this] {
    // Undoes the flip that Qt made on the click. ExpNoStoringExecute therefore sees the state from
    // before the click, the opposite of what the handlers connected through guarded see.
    expNoStoring_->setChecked(!expNoStoring_->isChecked());
    Guarded(session_.Link(), "ExpNoStoring", [this] { ExpNoStoringExecute(); });
  });
  guarded(expAutoSave_, "ExpAutoSave", &TMainActionBar::ExpAutoSaveExecute);
  guarded(expSaveAllExp_, "ExpSaveAllExp", &TMainActionBar::ExpSaveAllExpExecute);
  guarded(expResetHasDataFlag_, "ExpResetHasDataFlag", &TMainActionBar::ExpResetHasDataFlagExecute);

  // An action group is exclusive by default, so at most one storing entry is marked at a time.
  auto* group = new QActionGroup(this);
  const std::pair<int8_t, const char*> storing[] = {
      {-1, "Suppress storing"}, {1, "Wait 1 scan"},    {2, "Wait 2 scans"}, {3, "Wait 3 scans"},
      {5, "Wait 5 scans"},      {10, "Wait 10 scans"}, {-2, "Restart scan"}};
  for (const auto& [value, caption] : storing) {
    // The restart entry is a one-time command and not a delay, hence the line above it.
    // ApplyRunnerReport never marks it.
    if (value == -2) storingMenu_->addSeparator();
    QAction* entry = storingMenu_->addAction(QString::fromLatin1(caption));
    entry->setCheckable(true);
    group->addAction(entry);
    // Kept with its value so that a report can find the entry to mark.
    storingEntries_.emplace_back(value, entry);
    // Copied because a structured binding cannot be captured by a lambda in C++17; the copy also
    // stays valid after the loop.
    const int8_t v = value;
    connect(entry, &QAction::triggered, this,
            [this, v] { Guarded(session_.Link(), "SuppressWait", [&] { SuppressWaitClick(v); }); });
  }
  // Marks Suppress storing until a click or a report says otherwise. setChecked does not emit
  // triggered, so nothing is sent while the menu is being built.
  storingEntries_.front().second->setChecked(true);

  group = new QActionGroup(this);
  const std::pair<int, const char*> periods[] = {
      {5, "Save every 5 min"},   {10, "Save every 10 min"}, {20, "Save every 20 min"},
      {30, "Save every 30 min"}, {60, "Save every 1 h"},    {120, "Save every 2 h"}};
  // Built like the storing entries, with the value in minutes, but none is marked until a click or
  // a report chooses one.
  for (const auto& [minutes, caption] : periods) {
    QAction* entry = autoSaveMenu_->addAction(QString::fromLatin1(caption));
    entry->setCheckable(true);
    group->addAction(entry);
    autoSaveEntries_.emplace_back(minutes, entry);
    const int m = minutes;
    connect(entry, &QAction::triggered, this,
            [this, m] { Guarded(session_.Link(), "AutoSave", [&] { AutoSaveClick(m); }); });
  }
}

void TMainActionBar::BuildButtons(QWidget* panel, QBoxLayout* row) {
  // The order must match the kPicture constants, since Update uses them as indices into this
  // array.
  runPictures_ = {Glyph(kPictureRun), Glyph(kPictureStop), Glyph(kPictureReset)};
  // Shares the run and stop indices: the wave sits in the run place and the square in the stop
  // place. There is no reset picture, so tunePicture_ may only be one of those two.
  tunePictures_ = {Glyph(kGlyphTune), Glyph(kPictureStop)};
  // The panel owns each button, and the row shows them in the order of these calls.
  auto button = [panel, row](const char* name, const char* hint) {
    auto* b = new QToolButton(panel);
    b->setObjectName(QString::fromLatin1(name));
    b->setToolTip(QString::fromLatin1(hint));
    b->setIconSize(QSize(24, 24));
    row->addWidget(b);
    return b;
  };
  // The run and tune buttons execute whatever action the state display
  // stored for them.
  buttonRun_ = button("ButtonRun", "Run/Stop");
  buttonRun_->setIcon(runPictures_[kPictureRun]);
  // The action is looked up at the click, so Update can point the button at run, terminate or
  // reset without reconnecting it.
  connect(buttonRun_, &QToolButton::clicked, this, [this] { runButtonAction_->trigger(); });
  buttonTune_ = button("ButtonTune", "Tune");
  buttonTune_->setCheckable(true);
  buttonTune_->setIcon(tunePictures_[kPictureRun]);
  connect(buttonTune_, &QToolButton::clicked, this, [this] {
    buttonTune_->setChecked(!buttonTune_->isChecked());  // the runner's report sets it
    tuneButtonAction_->trigger();
  });
  // A checked state that only the runner's report changes: a click asks.
  auto reportButton = [&](const char* name, const char* text, QAction* TMainActionBar::*action) {
    QToolButton* b = button(name, text);
    b->setText(QString::fromLatin1(text));
    b->setCheckable(true);
    // The button and the member pointer are captured by value because the connection outlives this
    // helper call. The action itself is read through the bar at the click.
    connect(b, &QToolButton::clicked, this, [this, b, action] {
      // Takes back the flip made by the click, so the button keeps showing the last reported state
      // while the request is on its way.
      b->setChecked(!b->isChecked());
      (this->*action)->trigger();
    });
    return b;
  };
  buttonFinish_ = reportButton("ButtonFinish", "Finish", &TMainActionBar::actionFinish);
  buttonPause_ = reportButton("ButtonPause", "Pause", &TMainActionBar::actionPause);
  buttonBatch_ = button("ButtonBatch", "Execute the queue");
  buttonBatch_->setText(QStringLiteral("Queue"));
  connect(buttonBatch_, &QToolButton::clicked, this, [this] { actionQueue->trigger(); });
}

// Recomputes the whole display from its arguments, the session and the stored buffer selection, so
// it can be called again at any time after the build. The comparisons with kReady, kStopped and
// kTuning depend on the numeric order of the states and would change meaning if that order did.
void TMainActionBar::Update(int8_t runnerState, uint8_t expState, uint8_t accessLevel,
                            bool queueAllowed) {
  const int8_t s = runnerState;
  const bool busy = s > SDemonImage::kReady;
  // Changing the editor's experiment or the queue takes a state no higher than kReady and at least
  // level 1.
  const bool editing = s <= SDemonImage::kReady && accessLevel > 0;
  const bool access = accessLevel > 0;

  // Loading over the editor's experiment changes it like a new one.
  for (QAction* action :
       {fileNew, fileOpenExpOnly, experimentCopyFromData, expAddExpToBatch_, expRemoveFromBatch_,
        expRemoveAllFromBatch_, expFromBatch_, expRevert_, expBatchUp, expBatchDn})
    action->setEnabled(editing);
  // Job Options opens while the queue runs too; its OK waits for the runner.
  batchOptions->setEnabled(access);
  // Stored before the next call, which reads it. That call must also follow the loop above: the
  // loop enables experimentCopyFromData on editing alone, and SetBufferSelection then narrows it
  // to editing with a selected buffer entry.
  editing_ = editing;
  SetBufferSelection(bufferSelected_);
  // Configurations need level 2 or higher. Saving one is possible in any state, loading one only
  // below kTuning.
  fileSaveIniAs->setEnabled(accessLevel > 1);
  fileLoadIni->setEnabled(s < SDemonImage::kTuning && accessLevel > 1);
  // Marking data as saved changes the experiment like its switches do.
  for (QAction* action : {fileRenameExp, expInfiniteReps_, expNoStoring_, expAutoSave_,
                          expSaveAllExp_, expResetHasDataFlag_})
    action->setEnabled(access);
  fileSaveAs->setEnabled(s > SDemonImage::kStopped);

  // The range check comes before the lookup, so a state outside the table, such as -1 or 8, allows
  // nothing instead of reading past its ends.
  const uint8_t allowed =
      (s >= 0 && static_cast<size_t>(s) < kRunActionTable.size()) ? kRunActionTable[s] : 0;
  // A hidden action reads as disabled, so the buttons take these values and
  // not the actions'.
  const bool finish = access && (allowed & kAllowFinish);
  const bool pause = access && (allowed & kAllowPause);
  const bool terminate = access && (allowed & kAllowTerminate);
  // Depends on the state alone: neither an access level nor a link is required to reset.
  const bool reset = s < SDemonImage::kReady;
  // A client without its server cannot start anything.
  const bool linked =
      session_.LocalServer() != nullptr || (session_.Link() && session_.Link()->IsConnected());
  // queueAllowed: jobs in the mirror, or the current experiment may be added.
  const bool queue = s <= SDemonImage::kReady && access && queueAllowed;
  actionFinish->setEnabled(finish);
  // Only starting, by run or tune, asks for a link. Finish, pause and terminate stay available
  // without one when state and access allow them.
  actionRun->setEnabled(linked && access && (allowed & kAllowRun));
  actionTune->setEnabled(linked && access && (allowed & kAllowTune));
  actionPause->setEnabled(pause);
  actionTerminate->setEnabled(terminate);
  actionReset->setEnabled(reset);
  actionQueue->setEnabled(queue);
  // The emergency stop is a run command: a right of level 1, in any state.
  expUserTermination->setEnabled(access);
  // The finish request is shown only while the runner is busy, so a flag still set in an idle
  // state leaves no mark.
  actionFinish->setChecked(busy && session_.Runner().FinishRequest);
  ShowRunnerChecks(s);
  // Experiment state 0 hides five of the run actions; terminate and the queue entry stay visible.
  const bool ready = expState != 0;
  for (QAction* action : {actionFinish, actionRun, actionTune, actionPause, actionReset})
    action->setVisible(ready);

  // Picks the run button's action, picture and enabled state together, so that they cannot
  // disagree. Below kReady it resets, while tuning, running or paused it terminates, and otherwise
  // it runs. Paused, for example, gives the square and actionTerminate.
  bool runButton = false;
  if (s < SDemonImage::kReady) {
    runButtonAction_ = actionReset;
    runPicture_ = kPictureReset;
    runButton = reset;
  } else if (s == SDemonImage::kTuning || s == SDemonImage::kRunning || s == SDemonImage::kPaused) {
    runButtonAction_ = actionTerminate;
    runPicture_ = kPictureStop;
    runButton = terminate;
  } else {
    runButtonAction_ = actionRun;
    runPicture_ = kPictureRun;
    // Any state not caught above ends here too, and the table keeps the button disabled unless the
    // state has kAllowRun.
    runButton = linked && access && (allowed & kAllowRun);
  }
  buttonRun_->setIcon(runPictures_[runPicture_]);
  buttonRun_->setEnabled(runButton);
  const bool tuning = s == SDemonImage::kTuning;
  // While tuning, the same button stops the tune, so action and picture change as a pair.
  tuneButtonAction_ = tuning ? actionTerminate : actionTune;
  tunePicture_ = tuning ? kPictureStop : kPictureRun;
  buttonTune_->setIcon(tunePictures_[tunePicture_]);
  buttonBatch_->setEnabled(queue);
  // Starting a tune needs kReady, access and a link. A tune already in progress needs access only,
  // so it can still be stopped after the link is gone.
  buttonTune_->setEnabled((s == SDemonImage::kReady || tuning) && access && (linked || tuning));
  buttonTune_->setChecked(tuning);
  // Only the enabled state is set here; the mark on the finish button comes from
  // ApplyRunnerReport.
  buttonFinish_->setEnabled(finish);
  buttonPause_->setEnabled(pause);
  buttonPause_->setChecked(s == SDemonImage::kPaused);
}

// Puts the marks back to the runner's real state, since a click on a checkable action flips its
// mark by itself. Terminate is marked in each state above kReady, so a paused runner shows both
// terminate and pause marked. No command results, because setChecked does not emit triggered.
void TMainActionBar::ShowRunnerChecks(int8_t s) {
  actionTerminate->setChecked(s > SDemonImage::kReady);
  actionPause->setChecked(s == SDemonImage::kPaused);
  actionRun->setChecked(s == SDemonImage::kRunning);
  actionTune->setChecked(s == SDemonImage::kTuning);
}

// The action has already flipped when this runs, so its mark is the wanted setting: marked sends
// 1, unmarked sends 0.
void TMainActionBar::ExpInfiniteRepsExecute() {
  session_.SendRunnerRequest(SDemonImage::kItemInfiniteScans,
                             expInfiniteReps_->isChecked() ? 1 : 0);
}

// The mark still shows the last state, so a marked action means storing is held back and 0 turns
// it on again. An unmarked one sends the remembered choice: with suppressStoring_ at 3 the request
// is 3, and the mark appears once the runner reports it.
void TMainActionBar::ExpNoStoringExecute() {
  session_.SendRunnerRequest(SDemonImage::kItemStoreDelay,
                             expNoStoring_->isChecked() ? 0 : suppressStoring_);
}

// Remembers the choice for later clicks on Suppress Storing and sends it at once, whether or not
// storing is currently held back.
void TMainActionBar::SuppressWaitClick(int8_t value) {
  suppressStoring_ = value;
  session_.SendRunnerRequest(SDemonImage::kItemStoreDelay, value);
}

// The period is sent before the switch, so auto-save is not turned on ahead of the period chosen
// here.
void TMainActionBar::ExpAutoSaveExecute() {
  session_.SendRunnerRequest(SDemonImage::kItemAutoSavePeriod, autoSavePeriod_);
  session_.SendRunnerRequest(SDemonImage::kItemAutoSave, expAutoSave_->isChecked() ? 1 : 0);
}

// Picking 20 minutes stores 1200000 and sends it. The switch is sent again with its present mark,
// so choosing a period does not turn auto-save on.
void TMainActionBar::AutoSaveClick(int minutes) {
  autoSavePeriod_ = minutes * kMinuteMs;
  ExpAutoSaveExecute();
}

void TMainActionBar::ExpSaveAllExpExecute() {
  session_.SendRunnerRequest(SDemonImage::kItemAutoSaveAll, expSaveAllExp_->isChecked() ? 1 : 0);
}

// Clears the flag by editing the experiment itself, with the value 0, and not through a runner
// request.
void TMainActionBar::ExpResetHasDataFlagExecute() {
  session_.Send(
      STCPIPSerialBlock::WithInt(tcpEditTPLEXPfile, SExperiment::sidContainUnsavedData, 0));
}

// Shows only the items that arrived as changed; controls for the others keep their state. Setting
// marks does not emit triggered, so a report is not sent back as a new request.
void TMainActionBar::ApplyRunnerReport(const SDemonImage& runner) {
  auto arrived = [&runner](int id) { return runner.GetItemState(id) == kItemChanged; };
  if (arrived(SDemonImage::kItemFinishRequest)) {
    // The menu action and the button are separate controls, so both have to be set.
    actionFinish->setChecked(runner.FinishRequest);
    buttonFinish_->setChecked(runner.FinishRequest);
  }
  if (arrived(SDemonImage::kItemInfiniteScans)) expInfiniteReps_->setChecked(runner.InfiniteScans);
  if (arrived(SDemonImage::kItemAutoSave)) {
    expAutoSave_->setChecked(runner.AutoSave);
    // The picture number is left on the action as a dynamic property; the icon itself is not
    // changed here.
    expAutoSave_->setProperty("ImageIndex", runner.AutoSave ? kImageAutoSaveOn : kImageAutoSaveOff);
  }
  if (arrived(SDemonImage::kItemAutoSaveAll)) expSaveAllExp_->setChecked(runner.AutoSaveAll);
  if (arrived(SDemonImage::kItemStoreDelay)) {
    const int32_t m = runner.StoreDelay;
    expNoStoring_->setChecked(m != 0);
    // Values below 1 become -1, and large ones are capped to fit int8_t: 3 stays 3, 0 becomes -1
    // and 500 becomes 127. After a report of 0 the next click on Suppress Storing therefore asks
    // for full suppression, whatever wait was chosen before.
    suppressStoring_ = m < 1 ? -1 : static_cast<int8_t>(std::min<int32_t>(m, INT8_MAX));
    expNoStoring_->setProperty("ImageIndex", m == 0                   ? kImageStoringOn
                                             : suppressStoring_ == -1 ? kImageStoringSuppressed
                                                                      : kImageStoringWaits);
    // A delay without an entry of its own, such as 4, matches nothing and leaves the earlier mark
    // in place.
    for (const auto& [value, entry] : storingEntries_)
      if (value == suppressStoring_ && value != -2) entry->setChecked(true);
  }
  if (arrived(SDemonImage::kItemAutoSavePeriod)) {
    const int32_t p = runner.AutoSavePeriod;
    // Integer division drops the rest, so 90000 ms reads as 1 min.
    expAutoSave_->setToolTip(
        QString::asprintf("Save current experiment every %d min", p / kMinuteMs));
    // Rounds up to the next period on offer: 420000 ms, 7 minutes, marks the 10 minute entry.
    // Anything above an hour marks the 2 hour entry, and anything up to 5 minutes the first.
    const int minutes = p <= 300000    ? 5
                        : p <= 600000  ? 10
                        : p <= 1200000 ? 20
                        : p <= 1800000 ? 30
                        : p <= 3600000 ? 60
                                       : 120;
    for (const auto& [m, entry] : autoSaveEntries_)
      if (m == minutes) entry->setChecked(true);
  }
}

void TMainActionBar::PerformanceLogShowExecute() {
  int64_t frequency = 0;
  int64_t now = 0;
  // Called for the tick frequency, which the lines need to turn ticks into time; the start value
  // is not used.
  StartStopwatch(frequency, now);
  const auto& names = PerformanceCounterNames();
  auto& counters = PerformanceCounters();
  for (int i = 0; i < kPerformanceCounterCount; ++i) {
    // Count and ticks are loaded one after the other, so a counter still in use may give a pair
    // from slightly different moments.
    const auto line = PerformanceCounterLine(names[i], counters[i].Count.load(),
                                             counters[i].Ticks.load(), frequency);
    // An empty line means there is nothing to print for that counter.
    if (!line.empty()) SMailBox::Print(session_.Link(), kActionBarSource, mlNotice, line);
  }
}

// Called when the selection changes, and by Update with the stored value. The four buffer actions
// need only a selection, while copying to the editor also needs editing_ from the last Update.
void TMainActionBar::SetBufferSelection(bool selected) {
  bufferSelected_ = selected;
  for (QAction* action : {fileBufferDelete, fileRenameData, fileDataSave, dataInfoAction})
    action->setEnabled(selected);
  experimentCopyFromData->setEnabled(selected && editing_);
}

void TMainActionBar::ShowAccessLevel(uint8_t level) {
  // Levels above 3 are shown as 3, which keeps the index inside the array.
  accessActions[std::min<uint8_t>(level, 3)]->setChecked(true);
}

// The inverse of ShowAccessLevel: the position in accessActions is the level. The search starts at
// 1 because 0 is also the answer for an action that is not in the list, so an unknown action
// yields the lowest level.
uint8_t TMainActionBar::AccessLevelOf(const QAction* action) const {
  uint8_t level = 0;
  for (uint8_t i = 1; i < accessActions.size(); ++i)
    if (action == accessActions[i]) level = i;
  return level;
}
