#include "forms/form_morvask.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <thread>

#include "controls/dev_property_grid.h"
#include "controls/plot_1d.h"
#include "controls/spin_edit.h"
#include "controls/track_bar.h"
#include "core/byte_order.h"
#include "core/data_transfer.h"
#include "core/ftp_dir.h"
#include "core/ini_file.h"
#include "core/private_temp_dir.h"
#include "core/stopwatch.h"
#include "core/tcpip_serial_block.h"
#include "core/text_utils.h"
#include "core/units.h"
#include "experiment/experiment.h"
#include "forms/access_password.h"
#include "forms/data_list_box.h"
#include "forms/form_options.h"
#include "forms/form_password.h"
#include "forms/form_scope.h"
#include "forms/form_spectrometer_info.h"
#include "forms/frame_view.h"
#include "forms/par_tree_view.h"
#include "forms/prompt_service.h"
#include "net/server.h"

#ifndef MORVASK_VERSION
#define MORVASK_VERSION "0.0.0.0"
#endif

namespace {

const char* const kSource = "Morvask";
constexpr const char* kScopeSection = "ScopeWindow";
constexpr int kDefaultRefreshMs = 200;
// How long closing waits for saves still coming from the server.
constexpr auto kRemoteSaveWait = std::chrono::seconds(10);
constexpr auto kRemoteSavePoll = std::chrono::milliseconds(50);
// Colours of the device property grid, 0x00BBGGRR.
constexpr int32_t kDeviceColor = 0x77EEFF;
constexpr int32_t kPropertyColor = 0xDDF0FF;
constexpr int kOffsetTailStartMax = 100;
// Item 0 of tcpClientState: a link request; item 1: an access request.
constexpr int32_t kLinkRequestItem = 0;
constexpr int32_t kAccessRequestItem = 1;
// tcpGeneralInfo codes: a device's description, the experiment has ended,
// the queue has run empty.
constexpr int32_t kInfoDeviceDescription = 2;
constexpr int32_t kInfoExperimentFinished = 4;
constexpr int32_t kInfoQueueEmpty = 7;
// Item 1 of tcpEditBatch: the job count (0 empties the queue).
constexpr int32_t kBatchCountItem = 1;
constexpr uint8_t kTransferScopeChannel = 1;
// Trace ids: the data views' (20 a view), then the scope's.
constexpr int32_t kLastViewTraceId = 39;
constexpr int32_t kFirstScopeTraceId = 40;
constexpr int32_t kLastScopeTraceId = 49;
// Directory bit of a listing entry's attributes.
constexpr uint32_t kListedDirectory = SFTPData::kDirectory;
constexpr const char* kListSource = "LIST";
constexpr int kProgressMaximum = 200;
// Runner states that allow each run action (bits: finish, run, tune, pause,
// terminate), indexed by state.
enum : uint8_t {
  kAllowFinish = 1,
  kAllowRun = 2,
  kAllowTune = 4,
  kAllowPause = 8,
  kAllowTerminate = 16
};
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
// Bit of SDemonImage::Deserialize's result: the runner state changed.
constexpr uint32_t kRunnerStateChanged = 0x20000;
// Source masks of the data views: the visual buffer, the recorded data.
constexpr int kViewVisualBuffer = 2;
constexpr int kViewRecordedData = 16;
constexpr int kTabPpl = 1;
// Limits of the setup page's number fields.
constexpr double kMaxPackedAxes = 3;
constexpr double kMaxSequencesPerShot = 10000000;
// Item 12 of tcpEditDemon: the auto-save period.
constexpr int32_t kAutoSavePeriodItem = 12;
// tcpLoadCFGCFPfile kind: configuration with its pulse configuration, from the
// configuration folder.
constexpr int32_t kLoadConfigAndPulses = 0x200;

// The pseudo-random 15-bit id of this instance.
int32_t DrawClientId() {
  uint32_t state = static_cast<uint32_t>(std::time(nullptr));
  state = state * 22695477u + 1u;
  return static_cast<int32_t>((state >> 16) & 0x7FFF);
}

std::string TempDirectory() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec || dir.empty()) dir = "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir;
}

// The button pictures: run (a triangle), stop (a square), reset (a ring),
// tune (a wave).
QIcon Glyph(int kind) {
  QPixmap pixmap(24, 24);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  switch (kind) {
    case TFormMorvask::kPictureRun:
      painter.setBrush(QColor(0, 150, 0));
      painter.drawPolygon(QPolygon({QPoint(6, 4), QPoint(20, 12), QPoint(6, 20)}));
      break;
    case TFormMorvask::kPictureStop:
      painter.setBrush(QColor(200, 0, 0));
      painter.drawRect(5, 5, 14, 14);
      break;
    case TFormMorvask::kPictureReset:
      painter.setPen(QPen(QColor(0, 0, 200), 3));
      painter.drawArc(5, 5, 14, 14, 60 * 16, 300 * 16);
      break;
    default:
      painter.setPen(QPen(QColor(0, 120, 200), 2));
      painter.drawPolyline(QPolygon({QPoint(2, 12), QPoint(6, 5), QPoint(10, 19), QPoint(14, 5),
                                     QPoint(18, 19), QPoint(22, 12)}));
      break;
  }
  return QIcon(pixmap);
}

// Runs a command of a menu, a button or a queued message: nothing it throws
// may reach the event loop.
template <class F>
void Guarded(SMailBox* log, const char* command, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    SMailBox::Printf(log, kSource, mlError, "Error '%s' during '%s' command processing.", e.what(),
                     command);
  }
}

QColor ColorOf(int32_t value) {
  return QColor(value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF);
}

}  // namespace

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
  // The runner mirror reads ready until the server reports.
  runner_.SetState(SDemonImage::kReady);
  runner_.ResetChanged();
  BuildControls();
  experiments_.reserve(1);

  fedisableexcept(FE_ALL_EXCEPT);
  clientId_ = DrawClientId();
  tempDir_ = TempDirectory();
  PerformanceResetCountersExecute();

  timePanelMode_ = '+';
  suppressStoring_ = -1;
  autoSavePeriod_ = kAutoSavePeriodMs;
  linkRole_ = kRoleNotLinked;
  patternGuard_ = 0;

  settingsPath_ = SettingsPathFromArgs(args, programPath);

  options_ = std::make_unique<TFormOptions>(this);
  options_->SetProgramPath(programPath);
  options_->LoadOptions(settingsPath_);
  const std::string lastConfig = options_->CfgFile;
  sampleInfo_ = options_->Runner.SampleInfo;
  saveStarter_ = [this](SExperiment& experiment) { return SaveExperimentDialog(&experiment); };

  expTree_ = new TParTreeView(pageControl_->widget(0), &spectrometer_, 0);
  expTree_->setObjectName(QStringLiteral("ExpParTreeView"));
  pageControl_->widget(0)->layout()->addWidget(expTree_);
  setupTree_ = new TParTreeView(pageControl_->widget(2), &spectrometer_, 1);
  setupTree_->setObjectName(QStringLiteral("SetupParTreeView"));
  pageControl_->widget(2)->layout()->addWidget(setupTree_);

  devProperty_->SetDeviceColor(ColorOf(kDeviceColor));
  devProperty_->SetPropertyColor(ColorOf(kPropertyColor));

  dataList_ = new TDataListBox(pageControl_->widget(5));
  dataList_->setObjectName(QStringLiteral("DataView"));
  pageControl_->widget(5)->layout()->addWidget(dataList_);

  pageControl_->setCurrentIndex(0);

  auto mainView = std::make_unique<TFrameView>(panelMainPlot_);
  mainView->setObjectName(QStringLiteral("MainView"));
  panelMainPlot_->layout()->addWidget(mainView.get());
  views_.push_back(std::move(mainView));

  link_ = std::make_unique<SGUIClientInterface>();
  clientLogScope_.emplace(link_.get());
  // The views cancel their subscriptions when they go, which may be after the link.
  auto send = [this](std::unique_ptr<SDataBlock> b) {
    if (link_) link_->Send(std::move(b));
  };
  views_.front()->SetSender(send);
  views_.front()->OnDataList = [this](TFrameView& view) {
    Guarded(link_.get(), "DataSelectButton", [&] { DataSelectButtonClick(view); });
  };
  views_.front()->Plot()->OnScaleChange = [this](SPlot1D*, const SFloatRect& box, int) {
    LinkScales(box);
  };
  dataList_->OnSelect = [this](TDataListBox&) {
    Guarded(link_.get(), "DataViewChange", [this] { DataViewChange(); });
  };
  expTree_->SetSender(send);
  setupTree_->SetSender(send);
  remoteSave_ = std::make_unique<SRemoteFileSave>(link_.get());
  SMailBox::Printf(link_.get(), kSource, mlNotice, "Ver. %s %s is loaded.", MORVASK_VERSION, "");

  forceClose_ = false;
  lastRunnerState_ = 0;
  lastExpState_ = 0;

  calculator_ = std::make_unique<TFormSpecInfo>(this);
  scope_ = std::make_unique<TFormScope>(this);

  ApplyOptions();

  logList_->clear();
  link_->SetWindowLog(true);

  {
    SIniFileEx ini(settingsPath_);
    scope_->LoadDevicePanel(ini, kScopeSection);
  }
  showInSecondView_ = 0;
  ButtonShowInWindowClick();

  link_->Send(STCPIPSerialBlock::WithInt(tcpEditDemon, kAutoSavePeriodItem, autoSavePeriod_));

  auto experiment = std::make_unique<SExperiment>();
  experiment->SetAxesFlag(0);
  experiments_.push_back(std::move(experiment));
  ShowEditorExperiment();
  UpdateCaption(spectrometer_.GetConfigTitle());
  SetAccessLevel(1);

  FollowStartupMode(lastConfig);

  auto& names = PerformanceCounterNames();
  names = {"Scope update",
           "View update",
           "Scope data supply",
           "Exp visual supply",
           "Main messaging",
           "PulseBlaster Programming",
           "PulseBlaster 1",
           "PulseBlaster 2",
           "",
           "AWG prep",
           "NI 60xx Check DAQ",
           "NI 60xx SetupACquire",
           "NI 60xx ClearDAQ",
           "NI 60xx DoCommand",
           "NI 60xx Arm to trigger",
           "",
           "",
           "",
           "",
           ""};

  connect(&refreshTimer_, &QTimer::timeout, this, [this] { RefreshTimerTimer(); });
  refreshTimer_.start();
}

TFormMorvask::~TFormMorvask() {
  // Normally FormClose has freed all of this; a window destroyed without a
  // close still frees the server before the link it sends into.
  refreshTimer_.stop();
  scope_.reset();
  server_.reset();
  clientLogScope_.reset();
  link_.reset();
}

void TFormMorvask::BuildControls() {
  setObjectName(QStringLiteral("FormMorvask"));
  setWindowTitle(QStringLiteral("Morvask"));
  move(397, 32);
  resize(883, 678);
  refreshTimer_.setObjectName(QStringLiteral("RefreshTimer"));
  refreshTimer_.setInterval(kDefaultRefreshMs);

  BuildActions();

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  BuildRunPanel(central);
  auto* splitter = new QSplitter(Qt::Vertical, central);
  layout->addWidget(splitter);

  pageControl_ = new QTabWidget(splitter);
  pageControl_->setObjectName(QStringLiteral("PageControl"));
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
  connect(pageControl_, &QTabWidget::currentChanged, this,
          [this] { Guarded(link_.get(), "PageControl", [this] { PageControlChange(); }); });

  // The handle between the two panels hides with the second one.
  auto* plots = new QSplitter(Qt::Horizontal, splitter);
  plots->setObjectName(QStringLiteral("SpliteViews"));
  plots->setChildrenCollapsible(false);
  panelMainPlot_ = new QWidget(plots);
  panelMainPlot_->setObjectName(QStringLiteral("PanelMainPlot"));
  new QVBoxLayout(panelMainPlot_);
  panelMainPlot_->layout()->setContentsMargins(0, 0, 0, 0);
  plots->addWidget(panelMainPlot_);
  panelSecondPlot_ = new QWidget(plots);
  panelSecondPlot_->setObjectName(QStringLiteral("PanelSecondPlot"));
  new QVBoxLayout(panelSecondPlot_);
  panelSecondPlot_->layout()->setContentsMargins(0, 0, 0, 0);
  plots->addWidget(panelSecondPlot_);
  panelSecondPlot_->hide();

  splitter->setStretchFactor(0, 1);
  splitter->setStretchFactor(1, 1);

  panelVarPatterns_ = new QWidget(central);
  panelVarPatterns_->setObjectName(QStringLiteral("PanelVarPatterns"));
  auto* patternsLayout = new QHBoxLayout(panelVarPatterns_);
  patternsLayout->setContentsMargins(0, 0, 0, 0);
  comboVarPatterns_ = new QComboBox(panelVarPatterns_);
  comboVarPatterns_->setObjectName(QStringLiteral("ComboVarPatterns"));
  patternsLayout->addWidget(comboVarPatterns_);
  comboTailOffset_ = new QComboBox(panelVarPatterns_);
  comboTailOffset_->setObjectName(QStringLiteral("ComboTailOffset"));
  comboTailOffset_->addItems({QStringLiteral("Offset"), QStringLiteral("Tail")});
  patternsLayout->addWidget(comboTailOffset_);
  editOffsetTail_ = new QLineEdit(panelVarPatterns_);
  editOffsetTail_->setObjectName(QStringLiteral("EditOffsetTail"));
  editOffsetTail_->setReadOnly(true);
  patternsLayout->addWidget(editOffsetTail_);
  auto* track = new STrackBar(panelVarPatterns_);
  track->setObjectName(QStringLiteral("ScrollBarOffsetTail"));
  track->SetMax(kOffsetTailStartMax);
  patternsLayout->addWidget(track, 1);
  scrollBarOffsetTail_ = track;
  connect(comboVarPatterns_, &QComboBox::activated, this, [this] {
    Guarded(link_.get(), "ComboVarPatternsChange", [this] { ComboVarPatternsChange(); });
  });
  connect(comboTailOffset_, &QComboBox::activated, this, [this] {
    Guarded(link_.get(), "ComboTailOffsetChange", [this] { ComboTailOffsetChange(); });
  });
  connect(track, &STrackBar::OnChangedValue, this, [this](int position) {
    Guarded(link_.get(), "ScrollBarOffsetTailChange", [&] { ScrollBarOffsetTailChange(position); });
  });
  panelVarPatterns_->hide();
  layout->addWidget(panelVarPatterns_);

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
  timePanelMenu_ = new QMenu(this);
  timePanelMenu_->setObjectName(QStringLiteral("TimePanelMenu"));
  BuildRunMenus();
}

void TFormMorvask::BuildActions() {
  auto* menu = menuBar();
  menu->setObjectName(QStringLiteral("MainMenu1"));
  // The actions' commands come with their own work; the state display
  // already governs them.
  auto add = [this](QMenu* owner, const char* name, const char* caption, bool checkable = false,
                    const char* hint = nullptr) {
    auto* action = owner->addAction(QString::fromUtf8(caption));
    action->setObjectName(QString::fromLatin1(name));
    action->setCheckable(checkable);
    if (hint) action->setToolTip(QString::fromUtf8(hint));
    return action;
  };
  auto addHinted = [&add](QMenu* owner, const char* name, const char* caption, const char* hint) {
    return add(owner, name, caption, false, hint);
  };

  auto* file = menu->addMenu(QStringLiteral("&File"));
  fileNew_ = addHinted(file, "FileNew", "&New Experiment", "Select template");
  fileNew_->setShortcut(QKeySequence(QStringLiteral("Ctrl+N")));
  fileOpenExpOnly_ =
      addHinted(file, "FileOpenExpOnly", "Load to Editor", "Load experiment to Editor");
  fileOpenExpOnly_->setShortcut(QKeySequence(QStringLiteral("Ctrl+L")));
  fileLoadToBuffer_ =
      addHinted(file, "FileLoadToBuffer", "&Load to Buffer", "Load experiment to Buffer");
  fileSaveAs_ =
      addHinted(file, "FileSaveAs", "&Save Experiment As...", "Save experiment from Editor");
  fileSaveAs_->setShortcut(QKeySequence(QStringLiteral("Ctrl+S")));
  fileSaveToBuffer_ = addHinted(file, "FileSaveToBuffer", "Copy To Buffer",
                                "Copy experiment from Editor to Buffer");
  fileSaveToBuffer_->setShortcut(QKeySequence(QStringLiteral("Ctrl+B")));
  fileRenameExp_ = addHinted(file, "FileRenameExp", "Rename Experiment", "Rename experiment");
  fileSaveProgram_ = add(file, "FileSaveProgram", "Save Template");
  file->addSeparator();
  fileLoadIni_ =
      addHinted(file, "FileLoadIni", "Load Configurations", "Load pulse and device configurations");
  fileSaveIniAs_ = add(file, "FileSaveIniAs", "Save Configuration As ...");
  file->addSeparator();
  experimentCopyFromData_ = addHinted(file, "ExperimentCopyFromData", "Copy To Editor",
                                      "Copy experiment from Buffer to Editor");
  fileRenameData_ = addHinted(file, "FileRenameData", "Rename Experiment", "Rename experiment");
  fileDataSave_ =
      addHinted(file, "FileDataSave", "Save Experiment As ...", "Save experiment from Buffer");
  fileBufferDelete_ =
      addHinted(file, "FileBufferDelete", "&Delete Experiment", "Remove experiment from Buffer");
  dataInfoAction_ = addHinted(file, "DataInfoAction", "Experiment Info", "Information");
  information_ = add(file, "Information", "Information");
  file->addSeparator();
  fileSaveLog_ = add(file, "FileSaveLog", "Save Log");
  errorLogClean1_ = add(file, "ErrorLogClean1", "Clean Log");
  file->addSeparator();
  fileExit_ = addHinted(file, "FileExit", "E&xit", "Exit application");
  const std::pair<QAction*, void (TFormMorvask::*)()> fileCommands[] = {
      {fileNew_, &TFormMorvask::FileNewExecute},
      {fileOpenExpOnly_, &TFormMorvask::FileOpenExpOnlyExecute},
      {fileLoadToBuffer_, &TFormMorvask::FileLoadToBufferExecute},
      {fileSaveAs_, &TFormMorvask::FileSaveAsExecute},
      {fileSaveToBuffer_, &TFormMorvask::FileSaveToBufferExecute},
      {fileRenameExp_, &TFormMorvask::FileRenameExpExecute},
      {fileSaveProgram_, &TFormMorvask::FileSaveProgramExecute},
      {fileLoadIni_, &TFormMorvask::FileLoadIniExecute},
      {fileSaveIniAs_, &TFormMorvask::FileSaveIniAsExecute},
      {experimentCopyFromData_, &TFormMorvask::ExperimentCopyFromDataExecute},
      {fileRenameData_, &TFormMorvask::FileRenameDataExecute},
      {fileDataSave_, &TFormMorvask::FileDataSaveExecute},
      {fileBufferDelete_, &TFormMorvask::FileBufferDeleteExecute},
      {dataInfoAction_, &TFormMorvask::DataInfoActionExecute},
      {information_, &TFormMorvask::InformationButtonClick},
      {fileSaveLog_, &TFormMorvask::FileSaveLogExecute},
      {errorLogClean1_, &TFormMorvask::ErrorLogClean1Execute},
      {fileExit_, &TFormMorvask::FileExitExecute},
  };
  for (const auto& [action, command] : fileCommands) {
    connect(action, &QAction::triggered, this, [this, action = action, command = command] {
      const std::string name = action->objectName().toStdString();
      Guarded(link_.get(), name.c_str(), [&] { (this->*command)(); });
    });
  }

  auto* experiment = menu->addMenu(QStringLiteral("&Experiment"));
  expRevert_ = add(experiment, "ExpRevert", "Revert");
  connect(expRevert_, &QAction::triggered, this,
          [this] { Guarded(link_.get(), "ExpRevert", [this] { ExpRevertExecute(); }); });
  expInfiniteReps_ = add(experiment, "ExpInfiniteReps", "Infinite Scans", true);
  expNoStoring_ = add(experiment, "ExpNoStoring", "Suppress Storing", true);
  expAutoSave_ = add(experiment, "ExpAutoSave", "Auto Save every ... min", true);
  expSaveAllExp_ = add(experiment, "ExpSaveAllExp", "Auto Save All Exp", true);
  expResetHasDataFlag_ = add(experiment, "ExpResetHasDataFlag", "Mark Data As Saved");
  storingMenu_ = experiment->addMenu(QStringLiteral("Storing"));
  storingMenu_->setObjectName(QStringLiteral("StoringMenu"));
  autoSaveMenu_ = experiment->addMenu(QStringLiteral("Auto Save Period"));
  autoSaveMenu_->setObjectName(QStringLiteral("AutoSaveMenu"));
  expUserTermination_ = add(experiment, "ExpUserTermination", "Force Termination");
  experiment->addSeparator();
  expAddExpToBatch_ = add(experiment, "ExpAddExpToBatch", "Add to Queue");
  expRemoveFromBatch_ = add(experiment, "ExpRemoveFromBatch", "Remove from Queue");
  expRemoveAllFromBatch_ = add(experiment, "ExpRemoveAllFromBatch", "Empty the Queue");
  expFromBatch_ = add(experiment, "ExpFromBatch", "Copy To Editor");

  auto* run = menu->addMenu(QStringLiteral("&Run"));
  actionRun_ = add(run, "ActionRun", "Run", true);
  actionTune_ = add(run, "ActionTune", "Tune", true);
  actionFinish_ = add(run, "ActionFinish", "Finish", true);
  actionPause_ = add(run, "ActionPause", "Pause", true);
  actionPause_->setShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+P")));
  actionTerminate_ = add(run, "ActionTerminate", "Terminate", true);
  actionReset_ = add(run, "ActionReset", "Reset");
  actionQueue_ = add(run, "ActionQueue", "Execute the queue");
  runButtonAction_ = actionRun_;
  tuneButtonAction_ = actionTune_;

  auto* access = menu->addMenu(QStringLiteral("&Access"));
  accessGroup_ = new QActionGroup(this);
  accessGroup_->setExclusive(true);
  const char* accessNames[][2] = {
      {"AccessObserver", "Observer Mode"},
      {"AccessGreen", "Bacic Access"},  // the caption's spelling is kept
      {"AccessYellow", "Advanced Access"},
      {"AccessRed", "Expert Access"}};
  for (size_t level = 0; level < accessActions_.size(); ++level) {
    QAction* action = add(access, accessNames[level][0], accessNames[level][1], true);
    accessGroup_->addAction(action);
    accessActions_[level] = action;
    connect(action, &QAction::triggered, this, [this, action] {
      Guarded(link_.get(), "AccessChange", [&] { AccessChangeExecute(action); });
    });
  }

  auto* network = menu->addMenu(QStringLiteral("Network"));
  netUpdateClient_ = addHinted(network, "NETUpdateClient", "Update client", "Reload info from server");
  connect(netUpdateClient_, &QAction::triggered, this, [this] {
    Guarded(link_.get(), "NETUpdateClient", [this] { NETUpdateClientExecute(); });
  });
  netConnectClient_ = add(network, "NETConnectClient1", "Connect Client");
  connect(netConnectClient_, &QAction::triggered, this, [this] {
    Guarded(link_.get(), "NETConnectClient", [this] { NETConnectClientExecute(); });
  });
  netDisconnectClient_ = add(network, "NETDisconnectClient1", "Disconnect Client");
  connect(netDisconnectClient_, &QAction::triggered, this, [this] {
    Guarded(link_.get(), "NETDisconnectClient", [this] { NETDisconnectClientExecute(); });
  });

  auto* window = menu->addMenu(QStringLiteral("&Window"));
  window->setObjectName(QStringLiteral("MenuWindow"));
  windowAddSecondView_ = add(window, "WindowAddSecondView", "Second View", true);
  windowAddSecondView_->setToolTip(QStringLiteral("Add second viewport"));
  connect(windowAddSecondView_, &QAction::triggered, this, [this] {
    Guarded(link_.get(), "WindowAddSecondView", [this] { WindowAddSecondViewExecute(); });
  });
  windowLink_ = add(window, "WindowLink", "Link Scale", true);
  windowLink_->setToolTip(QStringLiteral("Link scales of first and second viewports"));
  windowLink_->setEnabled(false);
  connect(windowLink_, &QAction::triggered, this,
          [this] { Guarded(link_.get(), "WindowLink", [this] { ChangeWindowLink(); }); });

  auto* help = menu->addMenu(QStringLiteral("Help"));
  auto* logShow = add(help, "PerformanceLogShow", "Performance log");
  connect(logShow, &QAction::triggered, this, [this] { PerformanceLogShowExecute(); });
  auto* reset = add(help, "PerformanceResetCounters", "Reset performance counters");
  connect(reset, &QAction::triggered, this, [this] { PerformanceResetCountersExecute(); });
}

void TFormMorvask::BuildRunPanel(QWidget* parent) {
  runPictures_ = {Glyph(kPictureRun), Glyph(kPictureStop), Glyph(kPictureReset)};
  tunePictures_ = {Glyph(kGlyphTune), Glyph(kPictureStop)};

  auto* panel = new QWidget(parent);
  panel->setObjectName(QStringLiteral("PanelRun"));
  auto* row = new QHBoxLayout(panel);
  row->setContentsMargins(0, 0, 0, 0);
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
  connect(buttonRun_, &QToolButton::clicked, this, [this] { runButtonAction_->trigger(); });
  buttonTune_ = button("ButtonTune", "Tune");
  buttonTune_->setCheckable(true);
  buttonTune_->setIcon(tunePictures_[kPictureRun]);
  connect(buttonTune_, &QToolButton::clicked, this, [this] {
    buttonTune_->setChecked(!buttonTune_->isChecked());  // the runner's report sets it
    tuneButtonAction_->trigger();
  });
  // A checked state that only the runner's report changes: a click asks.
  auto reportButton = [&](const char* name, const char* text, QAction* TFormMorvask::*action) {
    QToolButton* b = button(name, text);
    b->setText(QString::fromLatin1(text));
    b->setCheckable(true);
    connect(b, &QToolButton::clicked, this, [this, b, action] {
      b->setChecked(!b->isChecked());
      (this->*action)->trigger();
    });
    return b;
  };
  buttonFinish_ = reportButton("ButtonFinish", "Finish", &TFormMorvask::actionFinish_);
  buttonPause_ = reportButton("ButtonPause", "Pause", &TFormMorvask::actionPause_);
  buttonBatch_ = button("ButtonBatch", "Execute the queue");
  buttonBatch_->setText(QStringLiteral("Queue"));
  connect(buttonBatch_, &QToolButton::clicked, this, [this] { actionQueue_->trigger(); });
  bitBtn1_ = new QPushButton(QStringLiteral("Information"), panel);
  bitBtn1_->setObjectName(QStringLiteral("BitBtn1"));
  bitBtn1_->setToolTip(QStringLiteral("Sample and experiment information"));
  connect(bitBtn1_, &QPushButton::clicked, this, [this] {
    Guarded(link_.get(), "InformationButton", [this] { InformationButtonClick(); });
  });
  row->addWidget(bitBtn1_);

  timePanel_ = new QLabel(panel);
  timePanel_->setObjectName(QStringLiteral("TimePanel"));
  row->addWidget(timePanel_);
  progressGauge_ = new QProgressBar(panel);
  progressGauge_->setObjectName(QStringLiteral("ProgressGauge"));
  progressGauge_->setToolTip(QStringLiteral("Overall progress"));
  progressGauge_->setMaximum(kProgressMaximum);
  row->addWidget(progressGauge_);
  imageQVlogo_ = new QLabel(QStringLiteral("Morvask"), panel);
  imageQVlogo_->setObjectName(QStringLiteral("ImageQVlogo"));
  row->addWidget(imageQVlogo_);

  panelScope_ = new QWidget(panel);
  panelScope_->setObjectName(QStringLiteral("PanelScope"));
  auto* scopeRow = new QHBoxLayout(panelScope_);
  scopeRow->setContentsMargins(0, 0, 0, 0);
  editTrigger_ = new SSpinEdit(panelScope_);
  editTrigger_->setObjectName(QStringLiteral("EditTrigger"));
  scopeRow->addWidget(editTrigger_);
  radioBScopeStart_ = new QRadioButton(QStringLiteral("Start"), panelScope_);
  radioBScopeStart_->setObjectName(QStringLiteral("RadioBScopeStart"));
  scopeRow->addWidget(radioBScopeStart_);
  radioBScopeEnd_ = new QRadioButton(QStringLiteral("End"), panelScope_);
  radioBScopeEnd_->setObjectName(QStringLiteral("RadioBScopeEnd"));
  scopeRow->addWidget(radioBScopeEnd_);
  editTrigger_->SetValueType(vtInt);
  editTrigger_->SetMinValue(0);
  editTrigger_->SetMaxValue(1000);
  editTrigger_->SetIncrement(1);
  connect(editTrigger_, &SSpinEdit::OnValueModified, this,
          [this] { Guarded(link_.get(), "EditTrigger", [this] { EditTriggerChange(); }); });
  // clicked comes from the user only; a report checks the buttons silently.
  connect(radioBScopeStart_, &QRadioButton::clicked, this, [this] {
    Guarded(link_.get(), "RadioBScopeStart", [this] { RadioBScopeStartClick(); });
  });
  connect(radioBScopeEnd_, &QRadioButton::clicked, this,
          [this] { Guarded(link_.get(), "RadioBScopeEnd", [this] { RadioBScopeEndClick(); }); });
  row->addWidget(panelScope_);
  row->addStretch(1);
  parent->layout()->addWidget(panel);
}

void TFormMorvask::BuildPages() {
  auto page = [this](int index) { return pageControl_->widget(index); };
  errorListBox_ = new QListWidget(page(1));
  errorListBox_->setObjectName(QStringLiteral("ErrorListBox"));
  page(1)->layout()->addWidget(errorListBox_);
  richEditPPL_ = new QPlainTextEdit(page(1));
  richEditPPL_->setObjectName(QStringLiteral("RichEditPPL"));
  richEditPPL_->setLineWrapMode(QPlainTextEdit::NoWrap);
  page(1)->layout()->addWidget(richEditPPL_);
  connect(richEditPPL_, &QPlainTextEdit::cursorPositionChanged, this,
          [this] { RichEditPPLSelectionChange(); });
  auto* pplRow = new QHBoxLayout();
  buttonCompile_ = new QPushButton(QStringLiteral("Compile"), page(1));
  buttonCompile_->setObjectName(QStringLiteral("ButtonCompile"));
  buttonCompile_->setToolTip(QStringLiteral("Compile PPL program"));
  connect(buttonCompile_, &QPushButton::clicked, this,
          [this] { Guarded(link_.get(), "ButtonCompile", [this] { ButtonCompileClick(); }); });
  pplRow->addWidget(buttonCompile_);
  editTriggers_ = new SSpinEdit(page(1));
  editTriggers_->setObjectName(QStringLiteral("EditTriggers"));
  editTriggers_->setToolTip(
      QStringLiteral("Number of triggers in PPL program and here HAS to be the same"));
  editTriggers_->SetValueType(vtInt);
  editTriggers_->SetMinValue(1);
  editTriggers_->SetMaxValue(10000);
  editTriggers_->SetIncrement(1);
  editTriggers_->SetValue(1);
  connect(editTriggers_, &SSpinEdit::OnValueModified, this,
          [this] { Guarded(link_.get(), "EditTriggers", [this] { ButtonCompileClick(); }); });
  pplRow->addWidget(editTriggers_);
  editPPLline_ = new QLineEdit(page(1));
  editPPLline_->setObjectName(QStringLiteral("EditPPLline"));
  editPPLline_->setReadOnly(true);
  pplRow->addWidget(editPPLline_);
  static_cast<QVBoxLayout*>(page(1)->layout())->addLayout(pplRow);

  QWidget* setup = page(2);
  auto* form = new QFormLayout();
  auto spin = [setup](const char* name) {
    auto* edit = new SSpinEdit(setup);
    edit->setObjectName(QString::fromLatin1(name));
    return edit;
  };
  auto integer = [](SSpinEdit* edit, double low, double high) {
    edit->SetValueType(vtInt);
    edit->SetMinValue(low);
    edit->SetMaxValue(high);
    edit->SetIncrement(1);
  };
  editPackAxis_ = spin("EditPackAxis");
  editPackAxis_->setToolTip(
      QStringLiteral("Maximum number of axis that can be packed in final sequence"));
  integer(editPackAxis_, 0, kMaxPackedAxes);
  form->addRow(QStringLiteral("Packed axes"), editPackAxis_);
  editMaxSequence_ = spin("EditMaxSequence");
  // "sequencies" is the message as users know it.
  editMaxSequence_->setToolTip(
      QStringLiteral("Maximum number of sequencies that can be packed in final sequence"));
  integer(editMaxSequence_, 1, kMaxSequencesPerShot);
  form->addRow(QStringLiteral("Sequences per shot"), editMaxSequence_);
  setupComboAcqFormat_ = new QComboBox(setup);
  setupComboAcqFormat_->setObjectName(QStringLiteral("SetupComboAcqFormat"));
  setupComboAcqFormat_->setToolTip(QStringLiteral("Select data acquisition format"));
  setupComboAcqFormat_->addItems({QStringLiteral("integer (4 bytes, highest speed)"),
                                  QStringLiteral("floating point (8 bytes, highest precision)"),
                                  QStringLiteral("floating point (4 bytes)")});
  form->addRow(QStringLiteral("Data format"), setupComboAcqFormat_);
  setupComboDataStream_ = new QComboBox(setup);
  setupComboDataStream_->setObjectName(QStringLiteral("SetupComboDataStream"));
  form->addRow(QStringLiteral("Data stream"), setupComboDataStream_);
  auto check = [setup, form](const char* name, const char* caption) {
    auto* box = new QCheckBox(QString::fromLatin1(caption), setup);
    box->setObjectName(QString::fromLatin1(name));
    form->addRow(box);
    return box;
  };
  setupCheckStreamFile_ = check("SetupCheckStreamFile", "File");
  setupCheckStreamTCPIP_ = check("SetupCheckStreamTCPIP", "Network");
  setupCheckSaveAfter_ = check("SetupCheckSaveAfter", "Save");
  setupCheckSaveAfter_->setToolTip(QStringLiteral("Save in the end of experiment"));
  const char* warmUp[][2] = {{"SetupWarmUpOption1", "None"},
                             {"SetupWarmUpOption2", "Wait scans"},
                             {"SetupWarmUpOption3", "Wait time"}};
  for (size_t i = 0; i < setupWarmUpOptions_.size(); ++i) {
    auto* option = new QRadioButton(QString::fromLatin1(warmUp[i][1]), setup);
    option->setObjectName(QString::fromLatin1(warmUp[i][0]));
    form->addRow(option);
    setupWarmUpOptions_[i] = option;
  }
  setupWarmUpOptions_[0]->setChecked(true);
  setupWarmUpEditScans_ = spin("SetupWarmUpEditScans");
  setupWarmUpEditScans_->SetValueType(vtInt);
  setupWarmUpEditScans_->SetIncrement(1);
  form->addRow(QStringLiteral("Warm-up scans"), setupWarmUpEditScans_);
  setupWarmUpEditTime_ = spin("SetupWarmUpEditTime");
  setupWarmUpEditTime_->SetValueType(vtFloat);
  setupWarmUpEditTime_->SetUnit(QStringLiteral("s"));
  form->addRow(QStringLiteral("Warm-up time"), setupWarmUpEditTime_);
  // Only the user's own changes send: reports set these controls silently.
  const std::pair<SSpinEdit*, void (TFormMorvask::*)()> spins[] = {
      {editPackAxis_, &TFormMorvask::EditPackAxisValueModified},
      {editMaxSequence_, &TFormMorvask::EditPackAxisValueModified},
      {setupWarmUpEditScans_, &TFormMorvask::SetupWarmUpEditScansValueModified},
      {setupWarmUpEditTime_, &TFormMorvask::SetupWarmUpEditTimeValueModified}};
  for (const auto& [edit, handler] : spins)
    connect(edit, &SSpinEdit::OnValueModified, this, [this, handler = handler] {
      Guarded(link_.get(), "Setup", [&] { (this->*handler)(); });
    });
  connect(setupComboAcqFormat_, &QComboBox::activated, this, [this] {
    Guarded(link_.get(), "SetupComboAcqFormat", [this] { SetupComboAcqFormatChange(); });
  });
  connect(setupComboDataStream_, &QComboBox::activated, this, [this] {
    Guarded(link_.get(), "SetupComboDataStream", [this] { SetupComboDataStreamChange(); });
  });
  for (QCheckBox* box : {setupCheckStreamFile_, setupCheckStreamTCPIP_, setupCheckSaveAfter_})
    connect(box, &QCheckBox::clicked, this, [this] {
      Guarded(link_.get(), "SetupCheckStreamType", [this] { SetupCheckStreamType(); });
    });
  for (QRadioButton* option : setupWarmUpOptions_)
    connect(option, &QRadioButton::clicked, this, [this] {
      Guarded(link_.get(), "SetupWarmUpOption", [this] { SetupWarmUpOptionClick(); });
    });
  static_cast<QVBoxLayout*>(setup->layout())->addLayout(form);

  auto* dataTools = new QToolBar(page(5));
  dataTools->setObjectName(QStringLiteral("ToolBarData"));
  buttonShowInWindow_ = new QToolButton(dataTools);
  buttonShowInWindow_->setObjectName(QStringLiteral("ButtonShowInWindow"));
  buttonShowInWindow_->setText(QStringLiteral("2nd"));
  buttonShowInWindow_->setToolTip(QStringLiteral("Show experiment in the second viewport"));
  buttonShowInWindow_->setCheckable(true);
  connect(buttonShowInWindow_, &QToolButton::clicked, this, [this] {
    Guarded(link_.get(), "ButtonShowInWindow", [this] { ButtonShowInWindowClick(); });
  });
  dataTools->addWidget(buttonShowInWindow_);
  comboTraceInWindow_ = new QComboBox(dataTools);
  comboTraceInWindow_->setObjectName(QStringLiteral("ComboTraceInWindow"));
  comboTraceInWindow_->setToolTip(QStringLiteral("Target Trace"));
  comboTraceInWindow_->addItems(
      {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4")});
  comboTraceInWindow_->setCurrentIndex(0);
  dataTools->addWidget(comboTraceInWindow_);
  page(5)->layout()->addWidget(dataTools);

  devProperty_ = new SDevPropertyGrid(page(4));
  devProperty_->setObjectName(QStringLiteral("DevProperty"));
  page(4)->layout()->addWidget(devProperty_);
  logList_ = new QListWidget(page(7));
  logList_->setObjectName(QStringLiteral("LogList"));
  page(7)->layout()->addWidget(logList_);

  QWidget* ini = page(6);
  auto* iniRow = new QHBoxLayout();
  comboBoxIni_ = new QComboBox(ini);
  comboBoxIni_->setObjectName(QStringLiteral("ComboBoxIni"));
  comboBoxIni_->addItems({QStringLiteral("Device"), QStringLiteral("Pulse"), QStringLiteral("Server"),
                          QStringLiteral("Client")});
  comboBoxIni_->setCurrentIndex(-1);
  connect(comboBoxIni_, &QComboBox::activated, this,
          [this] { Guarded(link_.get(), "ComboBoxIni", [this] { ComboBoxIniChange(true); }); });
  iniRow->addWidget(comboBoxIni_);
  editIniFileName_ = new QLineEdit(ini);
  editIniFileName_->setObjectName(QStringLiteral("EditIniFileName"));
  editIniFileName_->setReadOnly(true);
  iniRow->addWidget(editIniFileName_, 1);
  static_cast<QVBoxLayout*>(ini->layout())->addLayout(iniRow);
  memoIniView_ = new QPlainTextEdit(ini);
  memoIniView_->setObjectName(QStringLiteral("MemoIniView"));
  memoIniView_->setReadOnly(true);
  memoIniView_->setLineWrapMode(QPlainTextEdit::NoWrap);
  ini->layout()->addWidget(memoIniView_);
}

void TFormMorvask::FollowStartupMode(const std::string& lastConfig) {
  if (!server_) return;
  switch (options_->StartupMode) {
    case kStartupWelcome:
      SMailBox::Print(link_.get(), kSource, mlNotice,
                      "The welcome window is not available yet; started without a configuration.");
      break;
    case kStartupLastConfig:
      link_->Send(STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, kLoadConfigAndPulses, 1,
                                                    lastConfig));
      break;
    default: break;
  }
}

void TFormMorvask::ApplyOptions() {
  auto& o = *options_;
  auto applyLogging = [&o](SMailBox& box, const std::string& file) {
    box.SetLogFile(o.Log2File ? file : std::string());
    box.SetPostAll(o.Log2Window ? 1 : 0);
    box.SetThreshold(static_cast<uint8_t>(o.Priority));
    box.SetLineFormat(o.ShowFlags);
    box.SetWindowQueueSize(o.QueueSize);
    box.SetAlertOnError(o.StopOnError ? 1 : 0);
    box.SetFilter(o.Filter);
  };
  // Old log files go once, at start; applying the options again keeps what
  // this run has logged.
  const bool atStart = !optionsApplied_;
  optionsApplied_ = true;
  auto removeOldLog = [&o, atStart](const std::string& file) {
    std::error_code ec;
    if (atStart && !o.AppendFile && !file.empty()) std::filesystem::remove(file, ec);
  };
  removeOldLog(o.ClientLogFile);
  applyLogging(*link_, o.ClientLogFile);

  if (o.Server != linkRole_) ConnectLink(kRoleNotLinked);
  ApplyServerRole(o.Server);
  ConnectLink(o.Server);

  if (server_) {
    removeOldLog(o.ServerLogFile);
    applyLogging(*server_, o.ServerLogFile);
    // The owner's kind is the folder of the settings file, not the file.
    std::string ownerDir = std::filesystem::path(settingsPath_).parent_path().string();
    if (ownerDir.empty()) ownerDir = ".";
    server_->SetDirectories({o.TplDir, o.CfgDir, o.DatDir, ownerDir});
    o.Runner.ProgramVersion = MORVASK_VERSION;
    // The runner's and the data server's settings are handed on once the
    // server holds a runner.
    server_->SetTimerInterval(static_cast<int>(o.ScreenUpdate * 1000));
  }
  const int period = static_cast<int>(o.ScreenUpdate * 1000);
  refreshTimer_.setInterval(period > 0 ? period : kDefaultRefreshMs);
  ApplyViewOptions();
}

void TFormMorvask::ApplyServerRole(int role) {
  auto& o = *options_;
  switch (role) {
    case kRoleNoNetwork:
      if (!server_)
        server_ = std::make_unique<SServer>(tempDir_, clientId_);
      else
        server_->Disconnect();
      server_->SetForwardTarget(link_.get());
      break;
    case kRoleServer:
      if (!server_) server_ = std::make_unique<SServer>(tempDir_, clientId_);
      server_->SetAddress(o.Network.Host, o.Network.Port);
      server_->Connect();
      break;
    case kRoleClient:
    case kRoleNotLinked: server_.reset(); break;
    default: break;
  }
}

void TFormMorvask::ConnectLink(int role) {
  auto& o = *options_;
  switch (role) {
    case kRoleNoNetwork:
      if (server_) link_->SetForwardTarget(server_.get());
      break;
    case kRoleServer:
    case kRoleClient:
      link_->SetAddress(o.Network.Host, o.Network.Port);
      link_->Connect();
      break;
    case kRoleNotLinked: link_->Disconnect(); break;
    default: break;
  }
  const bool connected = link_->IsConnected();
  netConnectClient_->setEnabled(!connected);
  netDisconnectClient_->setEnabled(connected);
  UpdateCaption(spectrometer_.GetConfigTitle());
  if (!connected && role != kRoleNoNetwork) {
    linkRole_ = kRoleNotLinked;
  } else {
    SendIntroduction();
    linkRole_ = role;
  }
  if (scope_) scope_->SetNetworkOptions(o.Network);
}

void TFormMorvask::SendIntroduction() {
  const auto& o = *options_;
  auto config = [this](int32_t item, int32_t value) {
    link_->Send(STCPIPSerialBlock::WithInt(tcpPeerThreadConfig, item, value));
  };
  config(0, -1);
  config(1, clientId_);
  config(15, o.CompressionFlags[kCompressScope]);
  config(16, o.CompressionFlags[kCompressVB]);
  config(17, o.CompressionFlags[kCompressSB]);
  config(18, o.CompressionFlags[kCompressArray]);
  config(19, o.CompressionLength[kCompressScope]);
  config(21, o.CompressionLength[kCompressSB]);
  config(20, o.CompressionLength[kCompressVB]);
  config(22, o.CompressionLength[kCompressArray]);
  for (int code : {tcpInfoCFGCFPfile, tcpInfoTPLEXPfile, tcpInfoDemon, tcpInfoBatch})
    link_->Send(STCPIPSerialBlock::WithRawInt(code, 0));
}

void TFormMorvask::UpdateCaption(const std::string& configName) {
  std::string caption;
  if (server_)
    caption = "Morvask4EPR Server [" + configName + "]";
  else
    caption = std::string("Morvask4EPR Client ") +
              (link_ && link_->IsConnected() ? "[" + configName + "]" : "(Disconnected)");
  if (!experiments_.empty()) caption += std::string(" ") + experiments_.front()->GetName();
  setWindowTitle(QString::fromStdString(caption));
}

void TFormMorvask::RefreshTimerTimer() {
  if (inTick_) return;
  inTick_ = true;
  try {
    PumpBlocks();
  } catch (const std::exception& e) {
    SMailBox::Printf(link_.get(), kSource, mlNotice, "Error '%s' during command processing.",
                     e.what());
  } catch (...) {
    SMailBox::Printf(link_.get(), kSource, mlNotice, "Error '%s' during command processing.", "");
  }
  inTick_ = false;
}

void TFormMorvask::PumpBlocks() {
  // Cleared on the 40th tick after the last log line; the count ends at -1.
  if (errorStatusCountdown_ >= 0 && --errorStatusCountdown_ == 0) ClearErrorStatus();
  if (!link_) return;
  if (remoteSave_ && remoteSave_->ExpireStale(std::chrono::steady_clock::now()) > 0)
    DropPendingRun();
  SendPendingRun();
  QElapsedTimer budget;
  budget.start();
  std::unique_ptr<SDataBlock> block;
  auto pop = [&] {
    try {
      block = link_->PopIncoming();
    } catch (const std::exception& e) {
      SMailBox::Printf(link_.get(), kSource, mlNotice, "Error '%s' during message withdrawing.",
                       e.what());
      block.reset();
    }
  };
  pop();
  int64_t frequency = 0;
  int64_t start = 0;
  StartStopwatch(frequency, start);
  while (block) {
    const bool overloaded = link_->IncomingCount() > kOverloadThreshold;
    if (block->Code == tcpLogMessage) errorStatusCountdown_ = kErrorStatusTicks;
    // Under load only data updates give way: the next one replaces them.
    if (block->Code != tcpDataUpdate || !overloaded) {
      try {
        const int32_t handle = block->WindowHandle;
        if (handle == 0 || handle == FormId())
          ProcessBlock(*block);
        else if (auto* form = FindForm(handle))
          form->ProcessBlock(*block);
        // A block for a window that has gone is dropped unhandled.
      } catch (const std::exception& e) {
        SMailBox::Printf(link_.get(), kSource, mlNotice,
                         "Error '%s' during '%s' command processing.", e.what(),
                         SServer::CommandName(static_cast<uint8_t>(block->Code)));
      }
    }
    block.reset();
    if (budget.elapsed() >= kPumpBudgetMs || !link_) break;
    pop();
  }
  UpdateViews();
  PerformanceCounters()[kMainMessagingCounter].Add(ElapsedTicks(start));
}

void TFormMorvask::ProcessBlock(SDataBlock& block) {
  switch (block.Code) {
    case tcpLogMessage: ShowLogMessage(block); break;
    case tcpChatMessage: ShowChatMessage(block); break;
    case tcpLoadCFGCFPfile:
    case tcpInfoCFGCFPfile: ApplyConfigurationReport(block); break;
    case tcpSetParsCFG: ApplySpectrometerChanges(block); break;
    case tcpSetParsCFP: ApplyPulseConfigChanges(block); break;
    case tcpFTPdir: ShowDirectoryListing(block); break;
    case tcpFTPfile: StoreRemoteFile(block); break;
    case tcpInfoTPLEXPfile:
    case tcpFinalTPLEXPfile:
    case tcpEditTPLEXPfile: ApplyExperimentChanges(block); break;
    case tcpDataUpdate: RouteDataUpdate(block); break;
    case tcpAllData: ApplySavedFilePart(block); break;
    case tcpInfoDemon:
    case tcpEditDemon: ApplyRunnerReport(block); break;
    case tcpInfoBatch:
    case tcpEditBatch: ApplyQueueReport(block); break;
    case tcpInfoAcqEngine:
      if (scope_) scope_->ReceiveScopeData(block.Payload(), block.PayloadLength());
      break;
    case tcpGeneralInfo: ApplyGeneralInfo(block); break;
    case tcpClientState: ClientStateRequest(block); break;
    default:
      SMailBox::Printf(link_.get(), kSource, mlWarning, "Unknown command. Code %x. Length %d.",
                       static_cast<unsigned>(static_cast<uint8_t>(block.Code)),
                       static_cast<int>(block.PayloadLength()));
      break;
  }
}

void TFormMorvask::ShowLogMessage(SDataBlock& block) {
  auto copy = STCPIPSerialBlock::FromDataBlock(block);
  SMessage message;
  message.Deserialize(*copy);
  if ((message.Level & 7) == mlError) buttonErrStBar_->setText(QStringLiteral("E"));
  const QString line = QString::fromStdString(link_->FormatLine(message));
  editErrStBar_->setText(line);
  if (link_->LogToFile()) link_->AppendToFile(message);
  if (link_->WindowLog()) {
    const int limit = link_->WindowQueueSize() - 1;
    if (logList_->count() >= limit && logList_->count() >= 1) logList_->clear();
    logList_->addItem(line);
  }
}

void TFormMorvask::ShowDirectoryListing(SDataBlock& block) {
  auto copy = STCPIPSerialBlock::FromDataBlock(block);
  SFTPDir listing;
  listing.Deserialize(*copy);
  for (const auto& entry : listing.Entries)
    SMailBox::Printf(link_.get(), kListSource, mlNotice,
                     (entry.Attributes & kListedDirectory) ? "[%s]" : "%s", entry.Name.c_str());
}

void TFormMorvask::StoreRemoteFile(SDataBlock& block) {
  if (block.Tag < 0 || static_cast<size_t>(block.Tag) >= remoteFiles_.size()) return;
  remoteFiles_[block.Tag].assign(block.Payload() ? block.Payload() : "", block.PayloadLength());
  ComboBoxIniChange(false);
}

void TFormMorvask::RouteDataUpdate(SDataBlock& block) {
  // A peer's record shorter than its fixed size is not read.
  SDataTransferRequest record;
  if (!ReadTransferRecord(block.Payload(), block.PayloadLength(), record)) return;
  const char* payload = block.Payload();
  const uint8_t kind = record.kind;
  const int32_t id = record.key;
  if (id >= 0 && id <= kLastViewTraceId) {
    const auto view = static_cast<size_t>(id / TFrameView::kTraceIdsPerView);
    if (view < views_.size()) views_[view]->ReceiveDataUpdate(payload, block.PayloadLength());
  } else if (id >= kFirstScopeTraceId && id <= kLastScopeTraceId && kind == kTransferScopeChannel) {
    if (scope_)
      scope_->ReceiveTrace(payload + kTransferRecordSize, block.PayloadLength() - kTransferRecordSize);
  }
}

void TFormMorvask::ApplyGeneralInfo(SDataBlock& block) {
  auto copy = STCPIPSerialBlock::FromDataBlock(block);
  int32_t code = 0;
  std::string text;
  if (!copy->ReadIntAndText(0, code, 1, text)) return;
  switch (code) {
    case kInfoDeviceDescription:
      // Shown by the device window, which comes with its own work.
      break;
    case kInfoExperimentFinished: SMailBox::Print(link_.get(), kSource, mlNotice, text); break;
    case kInfoQueueEmpty:
      SMailBox::Print(link_.get(), kSource, mlNotice, text);
      if (options_->FinishQueueEmpty)
        link_->Send(STCPIPSerialBlock::WithInt(tcpEditBatch, kBatchCountItem, 0));
      break;
    default: break;
  }
}

void TFormMorvask::ShowChatMessage(SDataBlock&) {}
void TFormMorvask::ApplyQueueReport(SDataBlock&) {}

void TFormMorvask::ApplySavedFilePart(SDataBlock& block) {
  if (!remoteSave_) return;
  const SFileSaveData part = remoteSave_->HandleDataBlock(block);
  if (part.Ticket == 0 || (!part.Finished && !part.Failed)) return;
  std::error_code ec;
  if (part.Failed) {
    // The list said why; the user's file is as it was.
    SMailBox::Printf(link_.get(), kSource, mlError, "File '%s' is not saved.",
                     part.FileName.c_str());
    if (part.Named) {
      // The other half of a copy for the buffer is of no use alone.
      std::filesystem::remove(part.FileName, ec);
      std::filesystem::remove(ChangeExtension(part.FileName, "exp"), ec);
    }
    DropPendingRun();
    return;
  }
  SMailBox::Printf(link_.get(), kSource, mlNotice, "File '%s'is saved.", part.FileName.c_str());
  if (part.PartKind == SExperiment::fpBinary) {
    const std::string header = ChangeExtension(part.FileName, "exp");
    if (part.Named) {
      // A "Copy To Buffer" save into temporary files.
      Guarded(link_.get(), "Copy To Buffer", [&] { AddExperimentToBuffer(header, part.SecondName); });
      std::filesystem::remove(part.FileName, ec);
      std::filesystem::remove(header, ec);
    } else if (options_->ExpSaveCopyToMemory) {
      bool copy = true;
      if (options_->ExpSaveCopyToMemorySize) {
        const auto size = std::filesystem::file_size(part.FileName, ec);
        copy = !ec && size <= static_cast<uintmax_t>(std::max(0, options_->ExpSaveCopyExpSize));
      }
      if (copy)
        Guarded(link_.get(), "Save copy", [&] { AddExperimentToBuffer(header, std::string()); });
    }
  }
  SendPendingRun();
}

void TFormMorvask::ClientStateRequest(SDataBlock& block) {
  auto copy = STCPIPSerialBlock::FromDataBlock(block);
  int32_t request = 0;
  if (copy->ReadInt(kLinkRequestItem, request)) {
    if (link_->IsConnected() != (request != 0) || request == 0)
      ConnectLink(request != 0 ? static_cast<int>(options_->Server)
                               : static_cast<int>(kRoleNotLinked));
    return;
  }
  int32_t level = 0;
  if (!copy->ReadInt(kAccessRequestItem, level)) return;
  if (level == 0 || level == 1) {
    // Granted without a password, on the same road as a confirmed one.
    QMetaObject::invokeMethod(
        this,
        [this, level] {
          Guarded(link_.get(), "ChildWindowMessage",
                  [&] { ChildWindowMessage(kMsgAccessLevel, level); });
        },
        Qt::QueuedConnection);
    return;
  }
  // Only 2 and 3 can be granted; any other level asked for ends as observer.
  OpenPasswordWindow(level >= 0 && level <= UINT8_MAX ? static_cast<uint8_t>(level) : 0);
}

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
  connect(
      window, &TFormPassword::ChildWindowMessage, this,
      [this](int32_t param, int code) {
        Guarded(link_.get(), "ChildWindowMessage", [&] { ChildWindowMessage(code, param); });
      },
      Qt::QueuedConnection);
  // A close without OK withdraws the request; the level stays.
  connect(
      window, &TFormPassword::Cancelled, this,
      [this, window] {
        if (password_ == window) ClosePasswordWindow();
      },
      Qt::QueuedConnection);
  window->show();
}

void TFormMorvask::ClosePasswordWindow() {
  if (!password_) return;
  password_->hide();
  password_->deleteLater();
  password_ = nullptr;
  // The access menu showed the requested level while the window was open.
  SetAccessLevel(accessLevel_);
}

void TFormMorvask::ChildWindowMessage(int code, int32_t param) {
  switch (code) {
    case kMsgAccessLevel: {
      uint8_t granted = param != 0 ? 1 : 0;
      if (password_) {
        const uint8_t requested = password_->RequestedLevel();
        if (password_->ModalResultOk() && (requested == 2 || requested == 3) &&
            CheckAccessPassword(options_->AccessPasswordHash, password_->EnteredText()))
          granted = requested;
        password_->hide();
        password_->deleteLater();
        password_ = nullptr;
      }
      SetAccessLevel(granted);
      break;
    }
    // The other codes come with the windows that send them.
    default: break;
  }
}

void TFormMorvask::AccessChangeExecute(QAction* sender) {
  uint8_t level = 0;
  for (uint8_t i = 1; i < accessActions_.size(); ++i)
    if (sender == accessActions_[i]) level = i;
  link_->PushIncoming(STCPIPSerialBlock::WithInt(tcpClientState, kAccessRequestItem, level));
  // Nothing is granted yet: the menu keeps showing the level held.
  accessActions_[accessLevel_]->setChecked(true);
}

void TFormMorvask::SetAccessLevel(uint8_t level) {
  accessLevel_ = std::min<uint8_t>(level, 3);
  accessActions_[accessLevel_]->setChecked(true);
  options_->SetAccessLevel(accessLevel_);
  UpdateControls(RunnerState(), CurrentExperimentState(), accessLevel_);
}

uint8_t TFormMorvask::CurrentExperimentState() const {
  return experiments_.empty() ? 0 : experiments_.front()->state;
}

void TFormMorvask::UpdateControls(int8_t runnerState, uint8_t expState, uint8_t accessLevel) {
  const int8_t s = runnerState;
  const bool busy = s > SDemonImage::kReady;
  const bool editing = s <= SDemonImage::kReady && accessLevel > 0;
  const bool access = accessLevel > 0;

  // Loading over the editor's experiment changes it like a new one.
  for (QAction* action : {fileNew_, fileOpenExpOnly_, experimentCopyFromData_, expAddExpToBatch_,
                          expRemoveFromBatch_, expRemoveAllFromBatch_, expFromBatch_, expRevert_})
    action->setEnabled(editing);
  fileSaveIniAs_->setEnabled(accessLevel > 1);
  fileLoadIni_->setEnabled(s < SDemonImage::kTuning && accessLevel > 1);
  // Marking data as saved changes the experiment like its switches do.
  for (QAction* action : {fileRenameExp_, expInfiniteReps_, expNoStoring_, expAutoSave_,
                          expSaveAllExp_, expResetHasDataFlag_})
    action->setEnabled(access);
  fileSaveAs_->setEnabled(s > SDemonImage::kStopped);

  const uint8_t allowed =
      (s >= 0 && static_cast<size_t>(s) < kRunActionTable.size()) ? kRunActionTable[s] : 0;
  // A hidden action reads as disabled, so the buttons take these values and
  // not the actions'.
  const bool finish = access && (allowed & kAllowFinish);
  const bool pause = access && (allowed & kAllowPause);
  const bool terminate = access && (allowed & kAllowTerminate);
  const bool reset = s < SDemonImage::kReady;
  // No queue mirror yet: the queue counts as empty.
  const bool queue = s <= SDemonImage::kReady && access && options_->RunQueueAddExp;
  actionFinish_->setEnabled(finish);
  actionRun_->setEnabled(access && (allowed & kAllowRun));
  actionTune_->setEnabled(access && (allowed & kAllowTune));
  actionPause_->setEnabled(pause);
  actionTerminate_->setEnabled(terminate);
  actionReset_->setEnabled(reset);
  actionQueue_->setEnabled(queue);
  actionFinish_->setChecked(busy && runner_.FinishRequest);
  actionTerminate_->setChecked(busy);
  actionPause_->setChecked(s == SDemonImage::kPaused);
  actionRun_->setChecked(s == SDemonImage::kRunning);
  const bool ready = expState != 0;
  for (QAction* action : {actionFinish_, actionRun_, actionTune_, actionPause_, actionReset_})
    action->setVisible(ready);
  errorListBox_->setVisible(!ready);

  bool runButton = false;
  if (s < SDemonImage::kReady) {
    runButtonAction_ = actionReset_;
    runPicture_ = kPictureReset;
    runButton = reset;
  } else if (s == SDemonImage::kTuning || s == SDemonImage::kRunning || s == SDemonImage::kPaused) {
    runButtonAction_ = actionTerminate_;
    runPicture_ = kPictureStop;
    runButton = terminate;
  } else {
    runButtonAction_ = actionRun_;
    runPicture_ = kPictureRun;
    runButton = access && (allowed & kAllowRun);
  }
  buttonRun_->setIcon(runPictures_[runPicture_]);
  buttonRun_->setEnabled(runButton);
  const bool tuning = s == SDemonImage::kTuning;
  tuneButtonAction_ = tuning ? actionTerminate_ : actionTune_;
  tunePicture_ = tuning ? kPictureStop : kPictureRun;
  buttonTune_->setIcon(tunePictures_[tunePicture_]);
  buttonBatch_->setEnabled(queue);
  buttonTune_->setEnabled((s == SDemonImage::kReady || tuning) && access);
  buttonTune_->setChecked(tuning);
  buttonFinish_->setEnabled(finish);
  buttonPause_->setEnabled(pause);
  buttonPause_->setChecked(s == SDemonImage::kPaused);

  const bool timeShown = s == SDemonImage::kRunning || s == SDemonImage::kPaused;
  timePanel_->setVisible(timeShown);
  progressGauge_->setVisible(timeShown);
  imageQVlogo_->setVisible(!timeShown);
  panelVarPatterns_->setVisible(s == SDemonImage::kReady || tuning);
  panelScope_->setVisible(s != SDemonImage::kStopped && s != SDemonImage::kReady);

  expTree_->SetMode(s <= SDemonImage::kReady ? tmEdit : tuning ? tmTune : tmRun);
  expTree_->setEnabled(access);
  for (QWidget* control :
       {static_cast<QWidget*>(editTrigger_), static_cast<QWidget*>(radioBScopeStart_),
        static_cast<QWidget*>(radioBScopeEnd_), static_cast<QWidget*>(comboVarPatterns_),
        static_cast<QWidget*>(scrollBarOffsetTail_), static_cast<QWidget*>(comboTailOffset_),
        static_cast<QWidget*>(editOffsetTail_)})
    control->setEnabled(access);
  pageControl_->widget(kTabPpl)->setEnabled(editing);
  buttonCompile_->setEnabled(editing);
  setupTree_->SetMode(busy ? tmRun : tmEdit);
  SetViewModes();
  setupTree_->setEnabled(access);
  for (QWidget* control :
       {static_cast<QWidget*>(editPackAxis_), static_cast<QWidget*>(editMaxSequence_),
        static_cast<QWidget*>(setupComboAcqFormat_), static_cast<QWidget*>(setupComboDataStream_),
        static_cast<QWidget*>(setupCheckStreamFile_), static_cast<QWidget*>(setupCheckStreamTCPIP_),
        static_cast<QWidget*>(setupCheckSaveAfter_), static_cast<QWidget*>(setupWarmUpOptions_[0]),
        static_cast<QWidget*>(setupWarmUpOptions_[1]),
        static_cast<QWidget*>(setupWarmUpOptions_[2]), static_cast<QWidget*>(setupWarmUpEditScans_),
        static_cast<QWidget*>(setupWarmUpEditTime_)})
    control->setEnabled(editing);
  const bool devicesLocked = s == SDemonImage::kRunning || accessLevel == 0;
  devProperty_->SetReadOnly(devicesLocked);
  // The scope's acquisition edits follow the Exp page, its device panel the
  // property grid.
  if (scope_) scope_->SetEditRights(access, !devicesLocked);
}

void TFormMorvask::RefreshRunState() {
  if (experiments_.empty()) {
    UpdateControls(SDemonImage::kReady, 0, accessLevel_);
    lastExpState_ = 0;
    lastRunnerState_ = SDemonImage::kReady;
    return;
  }
  const int8_t s = RunnerState();
  const uint8_t e = CurrentExperimentState();
  if (s == lastRunnerState_ && s != 0 && e == lastExpState_ && e != 0) return;
  if (s == SDemonImage::kTuning || s == SDemonImage::kRunning) {
    progressGauge_->setMinimum(0);
    progressGauge_->setValue(0);
    // The views take the current experiment as their source once they show data.
  }
  lastExpState_ = e;
  UpdateControls(s, e, accessLevel_);
  lastRunnerState_ = s;
}

int TFormMorvask::GetViewMode(int view) const {
  const int8_t s = RunnerState();
  if (s == SDemonImage::kTuning) return kViewVisualBuffer;
  if (s != SDemonImage::kRunning) return kViewRecordedData;
  return view == 1 ? options_->OnStartSecondaryViewPort : options_->OnStartMainViewPort;
}

void TFormMorvask::NETUpdateClientExecute() {
  for (int code : {tcpInfoCFGCFPfile, tcpInfoTPLEXPfile, tcpInfoDemon})
    link_->Send(STCPIPSerialBlock::WithRawInt(code, 0));
}

void TFormMorvask::NETConnectClientExecute() {
  link_->PushIncoming(STCPIPSerialBlock::WithInt(tcpClientState, kLinkRequestItem, 1));
}

void TFormMorvask::NETDisconnectClientExecute() {
  link_->PushIncoming(STCPIPSerialBlock::WithInt(tcpClientState, kLinkRequestItem, 0));
}

void TFormMorvask::ClearErrorStatus() {
  buttonErrStBar_->setText(QString());
  editErrStBar_->clear();
}

void TFormMorvask::PerformanceResetCountersExecute() { ResetPerformanceCounters(); }

void TFormMorvask::PerformanceLogShowExecute() {
  int64_t frequency = 0;
  int64_t now = 0;
  StartStopwatch(frequency, now);
  const auto& names = PerformanceCounterNames();
  auto& counters = PerformanceCounters();
  for (int i = 0; i < kPerformanceCounterCount; ++i) {
    const auto line = PerformanceCounterLine(names[i], counters[i].Count.load(),
                                             counters[i].Ticks.load(), frequency);
    if (!line.empty()) SMailBox::Print(link_.get(), kSource, mlNotice, line);
  }
}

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

void TFormMorvask::ShowError(const std::string& text) {
  SMailBox::Print(link_.get(), kSource, mlError, text);
  Prompts().ShowError(this, text);
}

bool TFormMorvask::FormClose() {
  if (closed_) return true;
  if (server_ && RunnerState() > SDemonImage::kReady && !forceClose_) {
    Prompts().ShowMessage(this, kCloseRefusal);
    return false;
  }
  // A save that "Yes" starts is awaited below with the other saves.
  if (!forceClose_ && !experiments_.empty() &&
      AskSaveUnsavedData(*experiments_.front()) == SaveAnswer::kStop)
    return false;

  try {
    try {
      SIniFileEx ini(settingsPath_);
      scope_->SaveDevicePanel(ini, kScopeSection);
      ini.UpdateFile();
    } catch (const std::exception& e) {
      SMailBox::Printf(link_.get(), kSource, mlError, "The scope window's panel was not saved. %s",
                       e.what());
    }
    refreshTimer_.stop();
    scope_.reset();
    delete password_;
    password_ = nullptr;
    std::string error;
    if (!options_->SaveOptions(&error))
      ShowError("The settings could not be saved to '" + settingsPath_ + "'. " + error);
    devProperty_->Clear();
    while (!views_.empty()) views_.pop_back();
    experiments_.clear();
    WaitForRemoteSaves();
    LogClosing();
  } catch (const std::exception& e) {
    // A failing step never keeps the program from ending.
    std::fprintf(stderr, "Morvask: closing: %s\n", e.what());
  } catch (...) {}
  server_.reset();
  clientLogScope_.reset();
  link_.reset();
  calculator_.reset();
  closed_ = true;
  return true;
}

void TFormMorvask::LogClosing() {
  SMessage message;
  message.Source = kSource;
  message.Level = mlNotice;
  message.Time = static_cast<int32_t>(std::time(nullptr));
  int64_t frequency = 0;
  int64_t now = 0;
  StartStopwatch(frequency, now);
  const auto& names = PerformanceCounterNames();
  auto& counters = PerformanceCounters();
  for (int i = 0; i < kPerformanceCounterCount; ++i) {
    message.Text = PerformanceCounterLine(names[i], counters[i].Count.load(),
                                          counters[i].Ticks.load(), frequency);
    if (!message.Text.empty()) link_->AppendToFile(message);
  }
  message.Text = "Morvask is closed.\n";
  link_->AppendToFile(message);
}

void TFormMorvask::WaitForRemoteSaves() {
  // Saves into client files travel from the server in chunks through the
  // link's queue, which only this thread empties.
  if (!remoteSave_ || !link_) return;
  const auto end = std::chrono::steady_clock::now() + kRemoteSaveWait;
  while (!remoteSave_->Empty() && std::chrono::steady_clock::now() < end) {
    PumpBlocks();
    std::this_thread::sleep_for(kRemoteSavePoll);
  }
  if (remoteSave_->Empty()) return;
  SMailBox::Printf(link_.get(), kSource, mlError,
                   "%d file(s) from the server were not saved completely.",
                   static_cast<int>(remoteSave_->Count()));
  remoteSave_->Clear();
}

// --- Experiment buffer and configuration mirrors -----------------------------

void TFormMorvask::ShowCurrentExperiment() {
  if (experiments_.empty()) return;
  ShowEditorExperiment();
  RefreshRunState();
}

std::string TFormMorvask::MakeUniqueBufferName(const std::string& name) const {
  auto taken = [this](const std::string& candidate) {
    return std::any_of(experiments_.begin(), experiments_.end(),
                       [&](const auto& e) { return candidate == e->GetName(); });
  };
  const std::string stem = name.substr(0, name.find("::"));
  if (!taken(stem)) return stem;
  for (int i = 1;; ++i) {
    std::string candidate = stem + "::" + std::to_string(i);
    if (!taken(candidate)) return candidate;
  }
}

void TFormMorvask::AddExperimentToBuffer(const std::string& path, const std::string& name) {
  std::vector<std::string> devices;
  spectrometer_.GetDeviceNames(devices);
  auto experiment = SExperiment::LoadExperiment(path, options_->DatExt, devices, true);
  experiment->RefreshAxisParameters();
  experiment->name = MakeUniqueBufferName(name.empty() ? std::string(experiment->GetName()) : name);
  SExperiment* added = experiment.get();
  experiments_.push_back(std::move(experiment));
  RefreshDataList();
  if (showInSecondView_) ShowSelectedDataInSecondView(added, 0);
}

bool TFormMorvask::RemoveBufferedExperiment(SExperiment* experiment) {
  if (experiment)
    for (auto& view : views_) view->RemoveSource(&experiment->GetStreams());
  auto it = std::find_if(experiments_.begin() + (experiments_.empty() ? 0 : 1), experiments_.end(),
                         [experiment](const auto& e) { return e.get() == experiment; });
  if (it == experiments_.end()) return false;
  experiments_.erase(it);
  RefreshDataList();
  return true;
}

void TFormMorvask::RefreshDataList() {
  const int selected = dataList_->Selected();
  dataList_->Clear();
  for (size_t i = 1; i < experiments_.size(); ++i) {
    TDataListBox::SItem item;
    item.Name = experiments_[i]->name;
    item.FileName = experiments_[i]->fileName;
    dataList_->AddItem(item);
  }
  dataList_->SetSelected(std::min(selected, static_cast<int>(dataList_->Count()) - 1));
  DataViewChange();
  dataList_->update();
}

void TFormMorvask::ApplyConfigurationReport(SDataBlock& block) {
  ApplyConfiguration(block);
  spectrometer_.ResetChanged();
  pulseConfig_.ClearChanges();
}

void TFormMorvask::ApplyConfiguration(SDataBlock& block) {
  auto copy = STCPIPSerialBlock::FromDataBlock(block);
  spectrometer_.Deserialize(*copy);
  pulseConfig_.Deserialize(*copy);
  // The pulse configuration window refreshes here once it exists.
  UpdateCaption(spectrometer_.GetConfigTitle());
  devProperty_->Deserialize(*copy);
  // The direct controls are rebuilt here once they exist.
  if (!spectrometer_.GetDeviceConfigName().empty())
    options_->AddRecentFile(spectrometer_.GetDeviceConfigName());
  RebuildVariablePatterns();
}

void TFormMorvask::RebuildVariablePatterns() {
  comboVarPatterns_->clear();
  varPatterns_.clear();
  for (const auto& command : pulseConfig_.commands)
    for (const auto& pattern : command.patterns) {
      if (!pattern.movable) continue;
      varPatterns_.push_back({command.name, pattern.name, pattern.tailMin, pattern.tailMax,
                              pattern.tail, pattern.offsetMin, pattern.offsetMax, pattern.offset});
      comboVarPatterns_->addItem(QString::fromStdString(pattern.name));
    }
  comboTailOffset_->setCurrentIndex(0);
  SelectVariablePattern(0);
  panelVarPatterns_->setVisible(!varPatterns_.empty());
}

void TFormMorvask::ApplySpectrometerChanges(SDataBlock& block) {
  auto copy = STCPIPSerialBlock::FromDataBlock(block);
  spectrometer_.Deserialize(*copy);
  devProperty_->Deserialize(*copy);
  // The device window rebuilds its tree here once it exists.
  spectrometer_.ResetChanged();
}

void TFormMorvask::ApplyPulseConfigChanges(SDataBlock& block) {
  auto copy = STCPIPSerialBlock::FromDataBlock(block);
  uint32_t changes = pulseConfig_.Deserialize(*copy);
  if (changes & pcMovable) {
    RebuildVariablePatterns();
    changes &= ~static_cast<uint32_t>(pcTailOffset);
  }
  if ((changes & pcTailOffset) && comboVarPatterns_->currentIndex() >= 0) ApplyPatternValues();
  pulseConfig_.ClearChanges();
}

void TFormMorvask::ApplyPatternValues() {
  const int index = comboVarPatterns_->currentIndex();
  if (index < 0 || static_cast<size_t>(index) >= varPatterns_.size()) return;
  SVariablePattern& record = varPatterns_[index];
  SPulseCommand* command = pulseConfig_.FindCommand(record.CommandName);
  SPattern* pattern = command ? command->FindPattern(record.PatternName) : nullptr;
  patternGuard_ = 1;
  struct GuardReset {
    uint8_t& guard;
    ~GuardReset() { guard = 0; }
  } reset{patternGuard_};
  if (!pattern) return;
  // Items of the pattern: 8 tail min, 9 tail max, 10 tail, 11 offset min,
  // 12 offset max, 13 offset.
  auto changed = [pattern](int id) { return pattern->itemChanges.Get(id) != kItemUnchanged; };
  if (changed(8) || changed(9) || changed(11) || changed(12)) {
    if (changed(8)) record.TailMin = pattern->tailMin;
    if (changed(9)) record.TailMax = pattern->tailMax;
    if (changed(11)) record.OffsetMin = pattern->offsetMin;
    if (changed(12)) record.OffsetMax = pattern->offsetMax;
    SelectVariablePattern(index);
    return;
  }
  auto show = [this](double value, double min, double max) {
    const double step = (max - min) / scrollBarOffsetTail_->Max();
    editOffsetTail_->setText(QString::fromStdString(
        FormatWithPrefix(value, "s", 1, pulseConfig_.significantDigit, true)));
    if (std::fabs(step) <= 1e-30) return;
    const int position = static_cast<int>(std::floor((value - min) / step + 0.5));
    if (position != scrollBarOffsetTail_->Value()) scrollBarOffsetTail_->SetPos(position);
  };
  const int choice = comboTailOffset_->currentIndex();
  if (changed(10)) {
    record.Tail = pattern->tail;
    if (choice == 1) show(record.Tail, record.TailMin, record.TailMax);
  }
  if (changed(13)) {
    record.Offset = pattern->offset;
    if (choice == 0) show(record.Offset, record.OffsetMin, record.OffsetMax);
  }
}

void TFormMorvask::ApplyExperimentChanges(SDataBlock& block) {
  if (experiments_.empty()) return;
  SExperiment& e = *experiments_.front();
  auto copy = STCPIPSerialBlock::FromDataBlock(block);
  e.SetAxesFlag(0);
  uint32_t flags = e.Deserialize(*copy);
  {
    // A received block may have rebuilt the axes the trees' rows point into,
    // also when some of its items failed.
    const SExperimentLock lock(e);
    expTree_->ShowAxes(&e.expAxes);
    setupTree_->ShowAxes(&e.setupAxes);
  }
  auto marked = [&e](int id) { return e.itemStates.Get(id) != kItemUnchanged; };
  if (flags & kChangeFailed) {
    SMailBox::Printf(link_.get(), kSource, mlWarning, "Transfer error: %s",
                     e.FailedItemsText().c_str());
    e.ClearChanges();
    return;
  }
  if (flags & (static_cast<uint32_t>(kExpChangeLayout) | kChangeStructure)) {
    ShowCurrentExperiment();
    flags &= ~0x208D0u;
  }
  // The trees refresh their values from these bits once they show values.
  flags &= ~0x18D0u;
  if (marked(SExperiment::sidExpName)) UpdateCaption(spectrometer_.GetConfigTitle());
  if (flags & kExpChangePacking) {
    editPackAxis_->SetValueExt(e.packAxis);
    editMaxSequence_->SetValueExt(e.maxSeqPerShot);
  }
  if (flags & kExpChangeWarmUp) {
    patternGuard_ = 1;
    setupWarmUpEditScans_->SetValueExt(e.warmUpScans);
    setupWarmUpEditTime_->SetValueExt(e.warmUpTime);
    setupWarmUpOptions_[e.warmUp == 1 ? 1 : e.warmUp == 2 ? 2 : 0]->setChecked(true);
    patternGuard_ = 0;
  }
  if (flags & kExpChangeScope) {
    editTrigger_->SetValueExt(e.scopePosition);
    (e.scopeOnStart ? radioBScopeStart_ : radioBScopeEnd_)->setChecked(true);
  }
  // The scope window takes the integration windows once it shows them.
  if (marked(SExperiment::sidExpState)) {
    lastExpState_ = e.state;
    UpdateControls(RunnerState(), e.state, accessLevel_);
  }
  if (marked(SExperiment::sidProgText) || marked(SExperiment::sidTriggerCount)) {
    std::string text;
    for (const auto& line : e.programText) text += line + "\n";
    richEditPPL_->setPlainText(QString::fromStdString(text));
    richEditPPL_->document()->setModified(false);
    editTriggers_->SetValueExt(e.GetTriggers());
  }
  if (marked(SExperiment::sidDataFormat))
    setupComboAcqFormat_->setCurrentIndex(e.tformat < 3 ? e.tformat : 1);
  if (marked(SExperiment::sidStreamAxis)) FillDataStreamCombo(e.streamAxis);
  if (marked(SExperiment::sidStreamType)) {
    setupCheckStreamFile_->setChecked(e.streamType & 1);
    setupCheckStreamTCPIP_->setChecked(e.streamType & 2);
    setupCheckSaveAfter_->setChecked(e.streamType & 4);
  }
  if (marked(SExperiment::sidStreams)) e.SetTransientAxisFromStream();
  if (marked(SExperiment::sidErrorEx)) {
    errorListBox_->clear();
    std::string_view rest = e.errorText;
    constexpr size_t kLineLimit = 1024;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      errorListBox_->addItem(QString::fromStdString(std::string(line.substr(0, kLineLimit))));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  e.ClearChanges();
}

// --- Run control ---------------------------------------------------------------

namespace {

// Runner requests (item 0 of tcpEditDemon).
constexpr int32_t kRequestTerminate = 2;
constexpr int32_t kRequestReset = 3;
constexpr int32_t kRequestTune = 4;
constexpr int32_t kRequestRun = 5;
constexpr int32_t kRequestQueue = 6;
constexpr int32_t kRequestPause = 7;
// Runner report bits: time items arrived.
constexpr uint32_t kRunnerTimesArrived = 0x40000;
// Data states of an experiment: unsaved data, data no longer asked about.
constexpr uint8_t kUnsavedData = 1;
constexpr uint8_t kDataKept = 2;
constexpr int kMinuteMs = 60000;
// Image indices of the switches.
constexpr int kImageAutoSaveOn = 36;
constexpr int kImageAutoSaveOff = 12;
constexpr int kImageStoringOn = 14;
constexpr int kImageStoringSuppressed = 34;
constexpr int kImageStoringWaits = 35;

std::string Clock(char mode, int64_t t) {
  char text[16];
  std::snprintf(text, sizeof text, "%c%02d:%02d:%02d", mode, static_cast<int>((t / 3600) % 24),
                static_cast<int>((t / 60) % 60), static_cast<int>(t % 60));
  return text;
}

}  // namespace

int32_t LocalUtcOffset(int64_t t) {
  const auto time = static_cast<std::time_t>(t);
  std::tm local{};
  if (!localtime_r(&time, &local)) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

std::string TimePanelText(char mode, const SDemonImage& runner, bool startOrCurrent, int gaugeMax,
                          int* gauge, int32_t (*utcOffset)(int64_t)) {
  const int64_t s = runner.StartTime;
  const int64_t c = runner.ReportTime;
  const int64_t n = runner.RunTime;
  const int64_t x = runner.AcquisitionTime;
  const int64_t d = runner.PointsDone;
  const int64_t e = runner.PointsPlanned;
  int64_t t = 0;
  std::string text;
  if (mode == '+' && startOrCurrent) t = c - s;
  if (x < 1 || e < 1) {
    text = "?";
  } else {
    const double p = std::fmod(std::fabs(static_cast<double>(d) / static_cast<double>(e)), 1.0);
    const double f = p > 0.001 ? 1.0 / p : 1000.0;
    if (gauge) *gauge = static_cast<int>(p * gaugeMax);
    switch (mode) {
      case '-': t = static_cast<int64_t>(n * (f - 1)); break;
      case '>': {
        // A clock time of the local time in force then, daylight saving
        // included.
        const auto finish = static_cast<int64_t>(s + n * f);
        t = finish + (utcOffset ? utcOffset(finish) : 0);
        break;
      }
      case 't': t = p != 0 ? static_cast<int64_t>(n * f) : 0; break;
      case 'e': t = x; break;
      case 'o': {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "ov %.1f%%",
                      (static_cast<double>(n) / static_cast<double>(x) - 1.0) * 100.0);
        text = buffer;
        break;
      }
      default: break;
    }
  }
  if (t > 0 && mode != 'o') text = Clock(mode, t);
  return text;
}

void TFormMorvask::BuildRunMenus() {
  auto run = [this](QAction* action) {
    connect(action, &QAction::triggered, this, [this, action] {
      Guarded(link_.get(), action->objectName().toLatin1().constData(),
              [&] { ActionList2Execute(action); });
    });
  };
  for (QAction* action : {actionRun_, actionTune_, actionFinish_, actionPause_, actionTerminate_,
                          actionReset_, actionQueue_})
    run(action);
  expInfiniteReps_->setToolTip(
      QStringLiteral("Experiment will continue unless Finish button pressed"));
  expNoStoring_->setToolTip(
      QStringLiteral("Suspend transfer of data to final storage (right click to configure)"));
  expAutoSave_->setToolTip(
      QStringLiteral("Save current experiment with defined period (right click)"));
  expSaveAllExp_->setToolTip(QStringLiteral("Backup (save) all experiments done"));
  auto guarded = [this](QAction* action, const char* name, void (TFormMorvask::*handler)()) {
    connect(action, &QAction::triggered, this,
            [this, name, handler] { Guarded(link_.get(), name, [&] { (this->*handler)(); }); });
  };
  guarded(expInfiniteReps_, "ExpInfiniteReps", &TFormMorvask::ExpInfiniteRepsExecute);
  // Suppress Storing takes its checked state from the next report only.
  connect(expNoStoring_, &QAction::triggered, this, [this] {
    expNoStoring_->setChecked(!expNoStoring_->isChecked());
    Guarded(link_.get(), "ExpNoStoring", [this] { ExpNoStoringExecute(); });
  });
  guarded(expAutoSave_, "ExpAutoSave", &TFormMorvask::ExpAutoSaveExecute);
  guarded(expSaveAllExp_, "ExpSaveAllExp", &TFormMorvask::ExpSaveAllExpExecute);
  guarded(expResetHasDataFlag_, "ExpResetHasDataFlag", &TFormMorvask::ExpResetHasDataFlagExecute);
  guarded(expUserTermination_, "ExpUserTermination", &TFormMorvask::ExpUserTerminationExecute);

  auto* group = new QActionGroup(this);
  const std::pair<int8_t, const char*> storing[] = {
      {-1, "Suppress storing"}, {1, "Wait 1 scan"},    {2, "Wait 2 scans"}, {3, "Wait 3 scans"},
      {5, "Wait 5 scans"},      {10, "Wait 10 scans"}, {-2, "Restart scan"}};
  for (const auto& [value, caption] : storing) {
    if (value == -2) storingMenu_->addSeparator();
    QAction* entry = storingMenu_->addAction(QString::fromLatin1(caption));
    entry->setCheckable(true);
    group->addAction(entry);
    storingEntries_.emplace_back(value, entry);
    const int8_t v = value;
    connect(entry, &QAction::triggered, this,
            [this, v] { Guarded(link_.get(), "SuppressWait", [&] { SuppressWaitClick(v); }); });
  }
  storingEntries_.front().second->setChecked(true);

  group = new QActionGroup(this);
  const std::pair<int, const char*> periods[] = {
      {5, "Save every 5 min"},   {10, "Save every 10 min"}, {20, "Save every 20 min"},
      {30, "Save every 30 min"}, {60, "Save every 1 h"},    {120, "Save every 2 h"}};
  for (const auto& [minutes, caption] : periods) {
    QAction* entry = autoSaveMenu_->addAction(QString::fromLatin1(caption));
    entry->setCheckable(true);
    group->addAction(entry);
    autoSaveEntries_.emplace_back(minutes, entry);
    const int m = minutes;
    connect(entry, &QAction::triggered, this,
            [this, m] { Guarded(link_.get(), "AutoSave", [&] { AutoSaveClick(m); }); });
  }

  group = new QActionGroup(this);
  const std::tuple<char, const char*, const char*> panels[] = {
      {'+', "TimePanelElapsed", "Time elapsed from start"},
      {'-', "TimePanelRemain", "Remaining time"},
      {'>', "TimePanelFinish", "Finish time"},
      {'t', "TimePanelTotal", "Total time"},
      {'o', "TimePanelOverhead", "Overhead"},
      {'e', "TimePanelExpElapsed", "Pure experiment time"}};
  for (const auto& [mode, name, caption] : panels) {
    QAction* action = timePanelMenu_->addAction(QString::fromLatin1(caption));
    action->setObjectName(QString::fromLatin1(name));
    action->setCheckable(true);
    group->addAction(action);
    timePanelActions_.emplace_back(mode, action);
    connect(action, &QAction::triggered, this, [this, action] {
      Guarded(link_.get(), "TimePanel", [&] { ActionList1Execute(action); });
    });
  }
  timePanelActions_.front().second->setChecked(true);
  timePanel_->setToolTip(timePanelActions_.front().second->text());
  timePanel_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(timePanel_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { timePanelMenu_->popup(timePanel_->mapToGlobal(at)); });
}

void TFormMorvask::SendRunnerRequest(int32_t item, int32_t value) {
  link_->Send(STCPIPSerialBlock::WithInt(tcpEditDemon, item, value));
}

void TFormMorvask::ActionList2Execute(QAction* action) {
  if (action == actionRun_ || action == actionTune_) {
    const int32_t request = action == actionRun_ ? kRequestRun : kRequestTune;
    // The runner would run what it has, not what the editor shows.
    if (richEditPPL_->document()->isModified()) ButtonCompileClick();
    if (experiments_.empty()) return;
    switch (AskSaveUnsavedData(*experiments_.front())) {
      case SaveAnswer::kStop: return;
      case SaveAnswer::kAfterSave:
        // Run would overwrite the data still streaming to the file.
        pendingRun_ = request;
        SendPendingRun();
        return;
      case SaveAnswer::kGoOn: SendRunnerRequest(SDemonImage::kItemState, request); return;
    }
  } else if (action == actionFinish_) {
    const bool finish = !runner_.FinishRequest;
    SendRunnerRequest(SDemonImage::kItemFinishRequest, finish ? 1 : 0);
    actionFinish_->setChecked(finish);
  } else if (action == actionTerminate_) {
    SendRunnerRequest(SDemonImage::kItemState, kRequestTerminate);
  } else if (action == actionReset_) {
    SendRunnerRequest(SDemonImage::kItemState, kRequestReset);
  } else if (action == actionPause_) {
    SendRunnerRequest(SDemonImage::kItemState, kRequestPause);
  } else if (action == actionQueue_) {
    // The queue file dialog, "Add to Queue" and the queue's file template
    // join here with the queue commands.
    SendRunnerRequest(SDemonImage::kItemState, kRequestQueue);
  }
}

void TFormMorvask::DropPendingRun() {
  if (pendingRun_ == 0) return;
  pendingRun_ = 0;
  // The data it would overwrite were not saved.
  SMailBox::Print(link_.get(), kSource, mlWarning,
                  "The run was not started: the data were not saved.");
}

void TFormMorvask::SendPendingRun() {
  if (pendingRun_ == 0 || !remoteSave_ || !remoteSave_->Empty()) return;
  const int32_t request = pendingRun_;
  pendingRun_ = 0;
  SendRunnerRequest(SDemonImage::kItemState, request);
}

TFormMorvask::SaveAnswer TFormMorvask::AskSaveUnsavedData(SExperiment& experiment) {
  if (experiment.dataState != kUnsavedData) return SaveAnswer::kGoOn;
  const auto answer = Prompts().Ask(this,
                                    std::string("Experiment '") + experiment.GetName() +
                                        "' contains unsaved data.\nDo you want to save them ?",
                                    SPromptService::Buttons::kYesNoCancel);
  switch (answer) {
    case SPromptService::Answer::kYes:
      if (!saveStarter_ || !saveStarter_(experiment)) return SaveAnswer::kStop;
      return SaveAnswer::kAfterSave;
    case SPromptService::Answer::kNo:
      // Not marked changed: the server's state stays as it is.
      experiment.dataState = kDataKept;
      return SaveAnswer::kGoOn;
    default: return SaveAnswer::kStop;
  }
}

void TFormMorvask::ExpInfiniteRepsExecute() {
  SendRunnerRequest(SDemonImage::kItemInfiniteScans, expInfiniteReps_->isChecked() ? 1 : 0);
}

void TFormMorvask::ExpNoStoringExecute() {
  SendRunnerRequest(SDemonImage::kItemStoreDelay,
                    expNoStoring_->isChecked() ? 0 : suppressStoring_);
}

void TFormMorvask::SuppressWaitClick(int8_t value) {
  suppressStoring_ = value;
  SendRunnerRequest(SDemonImage::kItemStoreDelay, value);
}

void TFormMorvask::ExpAutoSaveExecute() {
  SendRunnerRequest(SDemonImage::kItemAutoSavePeriod, autoSavePeriod_);
  SendRunnerRequest(SDemonImage::kItemAutoSave, expAutoSave_->isChecked() ? 1 : 0);
}

void TFormMorvask::AutoSaveClick(int minutes) {
  autoSavePeriod_ = minutes * kMinuteMs;
  ExpAutoSaveExecute();
}

void TFormMorvask::ExpSaveAllExpExecute() {
  SendRunnerRequest(SDemonImage::kItemAutoSaveAll, expSaveAllExp_->isChecked() ? 1 : 0);
}

void TFormMorvask::ExpResetHasDataFlagExecute() {
  link_->Send(STCPIPSerialBlock::WithInt(tcpEditTPLEXPfile, SExperiment::sidContainUnsavedData, 0));
}

void TFormMorvask::ExpUserTerminationExecute() {
  link_->SetAlertBits(1);
  SMailBox::Print(link_.get(), kSource, mlError, "User termination");
  forceClose_ = true;
  close();
}

void TFormMorvask::ActionList1Execute(QAction* action) {
  for (const auto& [mode, entry] : timePanelActions_) {
    if (entry != action) continue;
    timePanelMode_ = mode;
    timePanel_->setToolTip(action->text());
    entry->setChecked(true);
    return;
  }
}

void TFormMorvask::ApplyRunnerReport(SDataBlock& block) {
  auto copy = STCPIPSerialBlock::FromDataBlock(block);
  const uint32_t changes = runner_.Deserialize(*copy);
  auto arrived = [this](int id) { return runner_.GetItemState(id) == kItemChanged; };
  if (arrived(SDemonImage::kItemFinishRequest)) {
    actionFinish_->setChecked(runner_.FinishRequest);
    buttonFinish_->setChecked(runner_.FinishRequest);
  }
  if (arrived(SDemonImage::kItemInfiniteScans)) expInfiniteReps_->setChecked(runner_.InfiniteScans);
  if (arrived(SDemonImage::kItemAutoSave)) {
    expAutoSave_->setChecked(runner_.AutoSave);
    expAutoSave_->setProperty("ImageIndex",
                              runner_.AutoSave ? kImageAutoSaveOn : kImageAutoSaveOff);
  }
  if (arrived(SDemonImage::kItemAutoSaveAll)) expSaveAllExp_->setChecked(runner_.AutoSaveAll);
  if (arrived(SDemonImage::kItemStoreDelay)) {
    const int32_t m = runner_.StoreDelay;
    expNoStoring_->setChecked(m != 0);
    suppressStoring_ = m < 1 ? -1 : static_cast<int8_t>(std::min<int32_t>(m, INT8_MAX));
    expNoStoring_->setProperty("ImageIndex", m == 0                   ? kImageStoringOn
                                             : suppressStoring_ == -1 ? kImageStoringSuppressed
                                                                      : kImageStoringWaits);
    for (const auto& [value, entry] : storingEntries_)
      if (value == suppressStoring_ && value != -2) entry->setChecked(true);
  }
  if (arrived(SDemonImage::kItemAutoSavePeriod)) {
    const int32_t p = runner_.AutoSavePeriod;
    expAutoSave_->setToolTip(
        QString::asprintf("Save current experiment every %d min", p / kMinuteMs));
    const int minutes = p <= 300000    ? 5
                        : p <= 600000  ? 10
                        : p <= 1200000 ? 20
                        : p <= 1800000 ? 30
                        : p <= 3600000 ? 60
                                       : 120;
    for (const auto& [m, entry] : autoSaveEntries_)
      if (m == minutes) entry->setChecked(true);
  }
  if (changes & kRunnerStateChanged) {
    RefreshRunState();
    const int8_t s = RunnerState();
    if ((s == SDemonImage::kStopped || s == SDemonImage::kReady) && !experiments_.empty())
      experiments_.front()->ResetAcquisitionMode();
    // The scope window locks its integration controls here once it has them.
  }
  if ((changes & kRunnerTimesArrived) && timePanel_->isVisibleTo(this)) {
    int gauge = -1;
    const bool startOrCurrent =
        arrived(SDemonImage::kItemStartTime) || arrived(SDemonImage::kItemReportTime);
    timePanel_->setText(
        QString::fromStdString(TimePanelText(timePanelMode_, runner_, startOrCurrent,
                                             progressGauge_->maximum(), &gauge, &LocalUtcOffset)));
    if (gauge >= 0) progressGauge_->setValue(gauge);
  }
  runner_.ResetChanged();
}

// --- Program editing -----------------------------------------------------------

std::vector<std::string> TFormMorvask::EditorLines() const {
  std::vector<std::string> lines;
  const QString text = richEditPPL_->toPlainText();
  if (!text.isEmpty())
    for (const QString& line : text.split(QLatin1Char('\n'))) lines.push_back(line.toStdString());
  // The editor ends its last line with a newline that makes no line.
  if (!lines.empty() && lines.back().empty() && text.endsWith(QLatin1Char('\n'))) lines.pop_back();
  return lines;
}

void TFormMorvask::ButtonCompileClick() {
  const std::vector<std::string> lines = EditorLines();
  auto block = std::make_unique<STCPIPSerialBlock>(tcpEditTPLEXPfile);
  SSerialBlock program(SExperiment::sidProgText);
  STCPIPSerialBlock::PackStrings(program, lines);
  block->Items.push_back(std::move(program));
  block->Items.push_back(IntItem(SExperiment::sidTriggerCount,
                                 static_cast<int32_t>(std::trunc(editTriggers_->GetValue()))));
  block->PackItems();
  block->BuildDataBlock();
  link_->Send(std::move(block));
  richEditPPL_->document()->setModified(false);
}

void TFormMorvask::RichEditPPLSelectionChange() {
  editPPLline_->setText(QString::number(richEditPPL_->textCursor().blockNumber() + 1));
}

void TFormMorvask::RadioBScopeStartClick() {
  link_->Send(STCPIPSerialBlock::WithInt(tcpEditTPLEXPfile, SExperiment::sidScopeOnStart, 1));
}

void TFormMorvask::RadioBScopeEndClick() {
  link_->Send(STCPIPSerialBlock::WithInt(tcpEditTPLEXPfile, SExperiment::sidScopeOnStart, 0));
}

void TFormMorvask::EditTriggerChange() {
  link_->Send(
      STCPIPSerialBlock::WithInt(tcpEditTPLEXPfile, SExperiment::sidScopePosition,
                                 static_cast<int32_t>(std::trunc(editTrigger_->GetValue()))));
}

void TFormMorvask::ComboVarPatternsChange() {
  patternGuard_ = 1;
  ShowVariablePattern(comboTailOffset_->currentIndex());
  patternGuard_ = 0;
}

void TFormMorvask::ComboTailOffsetChange() { ComboVarPatternsChange(); }

void TFormMorvask::SelectVariablePattern(int index) {
  if (index < 0 || static_cast<size_t>(index) >= varPatterns_.size() ||
      index >= comboVarPatterns_->count())
    return;
  comboVarPatterns_->setCurrentIndex(index);
  ShowVariablePattern(comboTailOffset_->currentIndex());
}

void TFormMorvask::ShowVariablePattern(int choice) {
  const int index = comboVarPatterns_->currentIndex();
  if (index < 0 || static_cast<size_t>(index) >= varPatterns_.size() ||
      (choice != 0 && choice != 1)) {
    editOffsetTail_->setText(QStringLiteral("-"));
    return;
  }
  const SVariablePattern& p = varPatterns_[index];
  const double min = choice == 0 ? p.OffsetMin : p.TailMin;
  const double max = choice == 0 ? p.OffsetMax : p.TailMax;
  const double current = choice == 0 ? p.Offset : p.Tail;
  editOffsetTail_->setText(QString::fromStdString(
      FormatWithPrefix(current, "s", 1, pulseConfig_.significantDigit, false)));
  constexpr double kFinestStep = 1e-9;
  constexpr double kMaxSteps = 500;
  constexpr int kMinSteps = 10;
  const double r =
      pulseConfig_.keepDwellTime ? static_cast<double>(pulseConfig_.dwellTime) : kFinestStep;
  double range = std::fabs(max - min) / (r > 0 ? r : kFinestStep);
  if (!std::isfinite(range)) range = 0;
  // Start at the divisor that can reach 500 steps, so a huge range does not
  // count up one by one.
  double i = std::max(1.0, std::floor(range / (kMaxSteps + 0.5)));
  double steps = std::floor(range / i + 0.5);
  while (steps > kMaxSteps) {
    i += 1;
    steps = std::floor(range / i + 0.5);
  }
  if (i > 1)
    SMailBox::Print(link_.get(), kSource, mlNotice,
                    "Movable patterns track bar resolution is reduced. Decrease the range of the "
                    "pattern's Offset or Tail.");
  const int maximum = std::max(kMinSteps, static_cast<int>(steps));
  scrollBarOffsetTail_->SetMax(maximum);
  const double step = (max - min) / maximum;
  if (std::fabs(step) > 1e-30)
    scrollBarOffsetTail_->SetPos(static_cast<int>(std::floor((current - min) / step + 0.5)));
}

void TFormMorvask::ScrollBarOffsetTailChange(int position) {
  const int index = comboVarPatterns_->currentIndex();
  if (index < 0 || static_cast<size_t>(index) >= varPatterns_.size() || patternGuard_) return;
  const SVariablePattern& p = varPatterns_[index];
  const bool tail = comboTailOffset_->currentIndex() == 1;
  const double min = tail ? p.TailMin : p.OffsetMin;
  const double max = tail ? p.TailMax : p.OffsetMax;
  const double value = min + (max - min) / scrollBarOffsetTail_->Max() * position;
  // Items of a pattern: 10 tail, 13 offset; of a command: 3 pattern name,
  // 4 pattern items; of the configuration: 79 command name, 80 its items.
  SSerialBlock inner(4);
  STCPIPSerialBlock::PackItems(inner, {DoubleItem(tail ? 10 : 13, value)});
  SSerialBlock middle(80);
  STCPIPSerialBlock::PackItems(middle, {TextItem(3, p.PatternName), std::move(inner)});
  auto block = std::make_unique<STCPIPSerialBlock>(tcpSetParsCFP);
  block->Items = {TextItem(79, p.CommandName), std::move(middle)};
  block->PackItems();
  block->BuildDataBlock();
  block->SetHeaderWord18(FormId());
  link_->Send(std::move(block));
}
