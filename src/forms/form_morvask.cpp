#include "forms/form_morvask.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cfenv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <thread>

#include "controls/dev_property_grid.h"
#include "controls/track_bar.h"
#include "core/ini_file.h"
#include "core/stopwatch.h"
#include "core/tcpip_serial_block.h"
#include "experiment/experiment.h"
#include "forms/data_list_box.h"
#include "forms/form_options.h"
#include "forms/form_scope.h"
#include "forms/form_spec_info.h"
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
constexpr int kOffsetTailMax = 500;
// Item 0 of tcpClientState: a link request; item 1: an access request.
constexpr int32_t kLinkRequestItem = 0;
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

  link_->Send(STCPIPSerialBlock::WithInt(tcpEditDemon, kAutoSavePeriodItem, autoSavePeriod_));

  auto experiment = std::make_unique<SExperiment>();
  experiment->SetAxesFlag(0);
  experiments_.push_back(std::move(experiment));
  UpdateCaption(spectrometer_.GetConfigTitle());
  accessLevel_ = 1;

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

  auto* menu = menuBar();
  menu->setObjectName(QStringLiteral("MainMenu1"));
  auto* network = menu->addMenu(QStringLiteral("Network"));
  netConnectClient_ = network->addAction(QStringLiteral("Connect Client"));
  netConnectClient_->setObjectName(QStringLiteral("NETConnectClient1"));
  connect(netConnectClient_, &QAction::triggered, this, [this] {
    link_->PushIncoming(STCPIPSerialBlock::WithInt(tcpClientState, kLinkRequestItem, 1));
  });
  netDisconnectClient_ = network->addAction(QStringLiteral("Disconnect Client"));
  netDisconnectClient_->setObjectName(QStringLiteral("NETDisconnectClient1"));
  connect(netDisconnectClient_, &QAction::triggered, this, [this] {
    link_->PushIncoming(STCPIPSerialBlock::WithInt(tcpClientState, kLinkRequestItem, 0));
  });
  auto* help = menu->addMenu(QStringLiteral("Help"));
  auto* logShow = help->addAction(QStringLiteral("Performance log"));
  logShow->setObjectName(QStringLiteral("PerformanceLogShow"));
  connect(logShow, &QAction::triggered, this, [this] { PerformanceLogShowExecute(); });
  auto* reset = help->addAction(QStringLiteral("Reset performance counters"));
  reset->setObjectName(QStringLiteral("PerformanceResetCounters"));
  connect(reset, &QAction::triggered, this, [this] { PerformanceResetCountersExecute(); });

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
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
  devProperty_ = new SDevPropertyGrid(pageControl_->widget(4));
  devProperty_->setObjectName(QStringLiteral("DevProperty"));
  pageControl_->widget(4)->layout()->addWidget(devProperty_);
  logList_ = new QListWidget(pageControl_->widget(7));
  logList_->setObjectName(QStringLiteral("LogList"));
  pageControl_->widget(7)->layout()->addWidget(logList_);
  errorListBox_ = new QListWidget(pageControl_->widget(1));
  errorListBox_->setObjectName(QStringLiteral("ErrorListBox"));
  pageControl_->widget(1)->layout()->addWidget(errorListBox_);

  auto* plots = new QWidget(splitter);
  auto* plotsLayout = new QHBoxLayout(plots);
  plotsLayout->setContentsMargins(0, 0, 0, 0);
  panelMainPlot_ = new QWidget(plots);
  panelMainPlot_->setObjectName(QStringLiteral("PanelMainPlot"));
  new QVBoxLayout(panelMainPlot_);
  panelMainPlot_->layout()->setContentsMargins(0, 0, 0, 0);
  plotsLayout->addWidget(panelMainPlot_);
  auto* secondPlot = new QWidget(plots);
  secondPlot->setObjectName(QStringLiteral("PanelSecondPlot"));
  secondPlot->hide();
  plotsLayout->addWidget(secondPlot);

  splitter->setStretchFactor(0, 1);
  splitter->setStretchFactor(1, 1);

  auto* patterns = new QWidget(central);
  patterns->setObjectName(QStringLiteral("PanelVarPatterns"));
  auto* track = new STrackBar(patterns);
  track->setObjectName(QStringLiteral("ScrollBarOffsetTail"));
  track->SetMax(kOffsetTailMax);
  patterns->hide();
  layout->addWidget(patterns);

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
    server_->SetDirectories({o.TplDir, o.CfgDir, o.DatDir, settingsPath_});
    o.Runner.ProgramVersion = MORVASK_VERSION;
    // The runner's and the data server's settings are handed on once the
    // server holds a runner.
    server_->SetTimerInterval(static_cast<int>(o.ScreenUpdate * 1000));
  }
  const int period = static_cast<int>(o.ScreenUpdate * 1000);
  refreshTimer_.setInterval(period > 0 ? period : kDefaultRefreshMs);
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
    return;
  }
  SendIntroduction();
  linkRole_ = role;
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
  if (errorStatusCountdown_ >= 0 && errorStatusCountdown_-- == 0) ClearErrorStatus();
  if (!link_) return;
  if (remoteSave_) remoteSave_->ExpireStale(std::chrono::steady_clock::now());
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
    if (block->Code == tcpLogMessage) errorStatusCountdown_ = kErrorStatusTicks;
    try {
      const int32_t handle = block->WindowHandle;
      if (handle == 0 || handle == FormId())
        ProcessBlock(*block);
      else if (auto* form = FindForm(handle))
        form->ProcessBlock(*block);
      // A block for a window that has gone is dropped unhandled.
    } catch (const std::exception& e) {
      SMailBox::Printf(link_.get(), kSource, mlNotice, "Error '%s' during '%s' command processing.",
                       e.what(), SServer::CommandName(static_cast<uint8_t>(block->Code)));
    }
    block.reset();
    if (budget.elapsed() >= kPumpBudgetMs || !link_) break;
    pop();
  }
  PerformanceCounters()[kMainMessagingCounter].Add(ElapsedTicks(start));
}

void TFormMorvask::ProcessBlock(SDataBlock& block) {
  switch (block.Code) {
    case tcpLogMessage: ShowLogMessage(block); break;
    case tcpClientState: ClientStateRequest(block); break;
    // Configuration, experiment, runner, queue, data and file replies are
    // taken by the views and mirrors that show them.
    case tcpChatMessage:
    case tcpLoadCFGCFPfile:
    case tcpInfoCFGCFPfile:
    case tcpSetParsCFG:
    case tcpSetParsCFP:
    case tcpFTPdir:
    case tcpFTPfile:
    case tcpInfoTPLEXPfile:
    case tcpFinalTPLEXPfile:
    case tcpEditTPLEXPfile:
    case tcpAllData:
      // A finished request completes its save once the save commands exist.
      if (remoteSave_) remoteSave_->HandleDataBlock(block);
      break;
    case tcpDataUpdate:
    case tcpInfoDemon:
    case tcpEditDemon:
    case tcpInfoBatch:
    case tcpEditBatch:
    case tcpInfoAcqEngine:
    case tcpGeneralInfo: break;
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

void TFormMorvask::ClientStateRequest(SDataBlock& block) {
  auto copy = STCPIPSerialBlock::FromDataBlock(block);
  int32_t request = 0;
  if (copy->ReadInt(kLinkRequestItem, request)) {
    if (link_->IsConnected() != (request != 0) || request == 0)
      ConnectLink(request != 0 ? static_cast<int>(options_->Server)
                               : static_cast<int>(kRoleNotLinked));
  }
  // Access requests come with the access levels' window.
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
  if (server_ && runnerState_ > 3 && !forceClose_) {
    Prompts().ShowMessage(this, kCloseRefusal);
    return false;
  }
  // The unsaved-data question comes with the save commands; nothing in the
  // buffer can hold data before they exist.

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
