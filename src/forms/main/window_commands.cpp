#include "forms/main/window_commands.h"

#include <QAction>
#include <QDesktopServices>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPageSetupDialog>
#include <QTextBrowser>

#include <filesystem>

#include "core/mail_box.h"
#include "forms/dialogs/about_box.h"
#include "forms/dialogs/form_options.h"
#include "forms/dialogs/splash_screen.h"
#include "forms/main/form_morvask.h"
#include "forms/print_setup.h"
#include "forms/prompt_service.h"
#include "forms/session/command_guard.h"
#include "forms/tools/form_chat.h"
#include "forms/tools/form_scope.h"
#include "forms/tools/form_spectrometer_info.h"
#include "forms/widget_builders.h"

#ifndef MORVASK_VERSION
#define MORVASK_VERSION "0.0.0.0"
#endif

namespace {

const char* const kWindowCommandsSource = "Morvask";

QMenu* FindMenu(QMenuBar* bar, const QString& title) {
  for (QAction* a : bar->actions())
    if (a->menu() && a->text() == title) return a->menu();
  return nullptr;
}

QAction* WindowCommandsAdd(QMenu* menu, const char* name, const char* caption, const char* hint,
                           bool checkable) {
  auto* action = menu->addAction(QString::fromLatin1(caption));
  action->setObjectName(QString::fromLatin1(name));
  if (hint) action->setToolTip(QString::fromLatin1(hint));
  action->setCheckable(checkable);
  return action;
}

}  // namespace

TWindowCommands::TWindowCommands(TFormMorvask& window)
    : QObject(&window),
      OpenUrl([](const QUrl& url) { return QDesktopServices::openUrl(url); }),
      window_(window) {}

// The window's session (and its link, which may still count into traffic_)
// is gone before the window's children: nothing to undo here.
TWindowCommands::~TWindowCommands() = default;

void TWindowCommands::BuildMenus() {
  QMenuBar* bar = window_.menuBar();
  QMenu* windowMenu = bar->findChild<QMenu*>(QStringLiteral("MenuWindow"));
  if (!windowMenu) windowMenu = bar->addMenu(QStringLiteral("&Window"));
  networkMonitor = WindowCommandsAdd(windowMenu, "NetworkMonitor", "Network Monitor",
                                     "Show Network monitor", true);
  actionChat = WindowCommandsAdd(windowMenu, "ActionChat", "QV Chat", "Show Chat window", true);

  QMenu* options = bar->findChild<QMenu*>(QStringLiteral("MenuOptions"));
  if (!options) {
    options = new QMenu(QStringLiteral("&Options"), bar);
    options->setObjectName(QStringLiteral("MenuOptions"));
    bar->insertMenu(windowMenu->menuAction(), options);
  }
  actionPrinterSetup =
      WindowCommandsAdd(options, "ActionPrinterSetup", "Print Setup", nullptr, false);
  interfaceConfig =
      WindowCommandsAdd(options, "InterfaceConfig", "&Connected Interfaces", "No function", false);
  interfaceConfig->setEnabled(false);

  QMenu* help = FindMenu(bar, QStringLiteral("Help"));
  if (!help) help = bar->addMenu(QStringLiteral("Help"));
  help->setObjectName(QStringLiteral("MenuHelp"));
  QAction* first = help->actions().isEmpty() ? nullptr : help->actions().first();
  auto insert = [help, first](const char* name, const char* caption, const char* hint,
                              const char* keys) {
    auto* action = new QAction(QString::fromLatin1(caption), help);
    action->setObjectName(QString::fromLatin1(name));
    action->setToolTip(QString::fromLatin1(hint));
    if (keys) action->setShortcut(QKeySequence(QString::fromLatin1(keys)));
    help->insertAction(first, action);
    return action;
  };
  helpInfo = insert("HelpInfo", "Reference Data", "Reference Data", "Ctrl+R");
  helpHelp = insert("HelpHelp", "Help", "Morvask4EPR help", "Ctrl+H");
  helpAbout1 = insert("HelpAbout1", "&About...", "About Morvask4EPR", nullptr);
  if (first) help->insertSeparator(first);

  const std::pair<QAction*, void (TWindowCommands::*)()> commands[] = {
      {networkMonitor, &TWindowCommands::NetworkMonitorExecute},
      {actionChat, &TWindowCommands::ActionChatExecute},
      {helpInfo, &TWindowCommands::HelpInfoExecute},
      {helpHelp, &TWindowCommands::HelpHelpExecute},
      {helpAbout1, &TWindowCommands::HelpAbout1Execute},
      {actionPrinterSetup, &TWindowCommands::ActionPrinterSetupExecute},
  };
  for (const auto& [action, command] : commands)
    connect(action, &QAction::triggered, this, [this, action = action, command = command] {
      const std::string name = action->objectName().toStdString();
      const auto run = command;
      Guarded(window_.Link(), name.c_str(), [this, run] { (this->*run)(); });
    });
}

// --- tool windows ---------------------------------------------------------------

void TWindowCommands::NetworkMonitorExecute() {
  if (monitor_) {
    networkMonitor->setChecked(true);
    window_.Session().PostWindowClose(kMsgNetworkMonitor);
    return;
  }
  traffic_.Clear();
  monitor_ = new TFormNetworkMonitor(traffic_, &window_);
  monitor_->OnClose = [this] { window_.Session().PostWindowClose(kMsgNetworkMonitor); };
  window_.Session().RegisterToolWindow(kMsgNetworkMonitor,
                                       {[this] { CloseNetworkMonitor(); }, [] {}});
  ShowInFront(*monitor_);
  // The three registrations: the network options record, the scope's copy
  // of it and the GUI link.
  window_.Options().Network.Monitor = &traffic_;
  if (window_.Scope()) window_.Scope()->SetNetworkOptions(window_.Options().Network);
  if (window_.Link()) window_.Link()->SetMonitor(&traffic_);
  UpdateNetworkMonitor();
  networkMonitor->setChecked(true);
}

void TWindowCommands::UpdateNetworkMonitor() {
  if (monitor_) monitor_->SetInProcess(window_.Session().LinkRole() == kRoleNoNetwork);
}

void TWindowCommands::CloseNetworkMonitor() {
  window_.Options().Network.Monitor = nullptr;
  if (window_.Scope()) window_.Scope()->SetNetworkOptions(window_.Options().Network);
  if (window_.Link()) window_.Link()->SetMonitor(nullptr);
  if (monitor_) {
    monitor_->hide();
    monitor_->deleteLater();
    monitor_ = nullptr;
  }
  networkMonitor->setChecked(false);
}

void TWindowCommands::ActionChatExecute() {
  if (chat_) {
    actionChat->setChecked(true);
    window_.Session().PostWindowClose(kMsgChat);
    return;
  }
  chat_ = new TFormChat(window_.Session(), &window_);
  window_.Session().RegisterToolWindow(kMsgChat, {[this] { CloseChat(); }, [] {}});
  ShowInFront(*chat_);
  actionChat->setChecked(true);
}

void TWindowCommands::CloseChat() {
  if (chat_) {
    chat_->hide();
    chat_->deleteLater();
    chat_ = nullptr;
  }
  actionChat->setChecked(false);
}

void TWindowCommands::ShowChatMessage(const std::string& nickname, const std::string& text) {
  if (!chat_) ActionChatExecute();
  if (chat_) chat_->AddMessage(nickname, text);
}

void TWindowCommands::ShowWelcomeScreen() {
  TSplashScreen splash(window_.Session(), &window_);
  splash.SetNetworkSettings(window_.Options().Network);
  for (const auto& path : window_.Options().RecentFiles) splash.AddHistoryEntry(path);
  Prompts().RunModal(splash);
  window_.Options().StartupMode = splash.StartupResult();
}

// --- help, about, page set-up ------------------------------------------------------

void TWindowCommands::HelpInfoExecute() {
  if (TFormSpecInfo* calculator = window_.Calculator()) {
    ShowInFront(*calculator);
  }
}

std::string TWindowCommands::HelpFilePath() const {
  std::filesystem::path path(window_.Options().ProgramPath());
  path.replace_extension(".html");
  return path.string();
}

void TWindowCommands::HelpHelpExecute() {
  const std::string path = HelpFilePath();
  std::error_code error;
  // At notice level: a warning would fall under the usual log threshold and
  // the command would seem to do nothing.
  if (!std::filesystem::is_regular_file(path, error)) {
    SMailBox::Printf(window_.Link(), kWindowCommandsSource, mlNotice,
                     "HelpHelpExecute: help file %s was not found", path.c_str());
    return;
  }
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(path));
  // Without a desktop viewer (a bare X server) the page is shown here.
  if (!OpenUrl || !OpenUrl(url)) {
    SMailBox::Printf(window_.Link(), kWindowCommandsSource, mlNotice,
                     "HelpHelpExecute: no viewer was found to show the help file; it is %s.",
                     path.c_str());
    if (!help_) {
      help_ = new QTextBrowser(&window_);
      help_->setObjectName(QStringLiteral("HelpViewer"));
      help_->setWindowFlag(Qt::Window);
      help_->setWindowTitle(QStringLiteral("Morvask4EPR Help"));
      help_->setOpenExternalLinks(true);
      help_->resize(720, 560);
    }
    help_->setSource(url);
    ShowInFront(*help_);
  }
  SMailBox::Printf(window_.Link(), kWindowCommandsSource, mlNotice,
                   "HelpHelpExecute: %s help file loaded.", path.c_str());
}

std::string TWindowCommands::AboutVersionLine() const {
  // Appended piece by piece: GCC 12 warns falsely (-Wstringop-overflow) on "text" + std::string.
  std::string line = "Version ";
  line += MORVASK_VERSION;
  line += " CS ";
  line += window_.Session().Runner().ServerVersion;
  return line;
}

std::string TWindowCommands::AboutUserLine() { return "User: " + LoginName() + "."; }

void TWindowCommands::HelpAbout1Execute() {
  TAboutBox box(&window_);
  box.SetVersion(AboutVersionLine());
  box.SetUser(AboutUserLine());
  Prompts().RunModal(box);
}

void TWindowCommands::ActionPrinterSetupExecute() {
  QPageSetupDialog dialog(&SharedPrinter(), &window_);
  Prompts().RunModal(dialog);
}
