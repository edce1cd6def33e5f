#pragma once
// TWindowCommands: the main window's Options, Window and Help commands that
// open tool windows, help and the about box: the network monitor (close
// code 40) and the chat window (60), the calculator, the help file, the
// about box and the printer's page set-up. A tool window opens once; its
// command, chosen again, closes it through its close code, so that a window
// closed by the user and one closed by the command end the same way.
#include <QObject>
#include <QPointer>
#include <QTextBrowser>
#include <QUrl>

#include <functional>
#include <string>

#include "forms/tools/form_chat.h"
#include "forms/tools/form_network_monitor.h"

class QAction;
class QMenu;
class TFormMorvask;

class TWindowCommands : public QObject {
  Q_OBJECT
public:
  static constexpr int kMsgNetworkMonitor = 40;
  static constexpr int kMsgChat = 60;

  explicit TWindowCommands(TFormMorvask& window);
  ~TWindowCommands() override;

  // Adds the actions to the window's menu bar (after the action bar built it).
  void BuildMenus();

  void NetworkMonitorExecute();
  // The open monitor learns whether the link goes through the network; after
  // every linking.
  void UpdateNetworkMonitor();
  void ActionChatExecute();
  void HelpInfoExecute();
  void HelpHelpExecute();
  void HelpAbout1Execute();
  void ActionPrinterSetupExecute();
  // The welcome window, modal; its choice becomes the next start's mode.
  void ShowWelcomeScreen();
  // A chat message from the server: opens the chat window when closed.
  void ShowChatMessage(const std::string& nickname, const std::string& text);

  // "Version <program> CS <server>" and "User: <name>.".
  std::string AboutVersionLine() const;
  static std::string AboutUserLine();
  // The help file: the program file with the extension ".html".
  std::string HelpFilePath() const;

  // Opens a URL (a test sees what would open); the desktop's opener unless set.
  std::function<bool(const QUrl&)> OpenUrl;

  TFormChat* Chat() const { return chat_; }
  QTextBrowser* HelpViewer() const { return help_; }
  TFormNetworkMonitor* NetworkMonitor() const { return monitor_; }
  SLinkTraffic& Traffic() { return traffic_; }

  QAction *networkMonitor = nullptr, *actionChat = nullptr, *helpInfo = nullptr;
  QAction *helpHelp = nullptr, *helpAbout1 = nullptr, *actionPrinterSetup = nullptr;
  QAction* interfaceConfig = nullptr;

private:
  void CloseNetworkMonitor();
  void CloseChat();

  TFormMorvask& window_;
  // Outlives the link it is registered with: the window's session (and its
  // link) goes before the window's children.
  SLinkTraffic traffic_;
  QPointer<TFormNetworkMonitor> monitor_;
  QPointer<TFormChat> chat_;
  QPointer<QTextBrowser> help_;  // the help page, when no viewer showed it
};
