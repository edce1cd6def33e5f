// The Options, Window and Help commands: the tool-window toggles and their
// close codes, the network monitor's samples, the chat, help, about, the
// error status bar and the welcome window.
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSysInfo>
#include <QTimer>

#include "controls/plot_1d.h"
#include "forms/dialogs/about_box.h"
#include "forms/dialogs/form_device.h"
#include "forms/dialogs/form_options.h"
#include "forms/dialogs/splash_screen.h"
#include "forms/main/main_window_fixture.h"
#include "forms/main/window_commands.h"
#include "forms/tools/form_chat.h"
#include "forms/tools/form_network_monitor.h"
#include "forms/tools/form_scope.h"
#include "forms/tools/form_spectrometer_info.h"

namespace {

class WindowCommandsTest : public RecordingMainWindowTest {
protected:
  void SetUp() override {
    RecordingMainWindowTest::SetUp();
    StartRecording();
  }
  TWindowCommands& Commands() { return window_->Commands(); }
  std::unique_ptr<STCPIPSerialBlock> Chat(const std::string& nick, const std::string& text) {
    return Block(tcpChatMessage, {TextItem(0, nick), TextItem(1, text)});
  }
};

TEST_F(WindowCommandsTest, ToggleOpensAndTheSameCommandClosesThroughItsCode) {
  struct Case {
    const char* action;
    std::function<QWidget*()> window;
  };
  const Case cases[] = {
      {"NetworkMonitor", [this] { return Commands().NetworkMonitor(); }},
      {"ActionChat", [this] { return Commands().Chat(); }},
      {"DeviceConfig", [this] { return static_cast<QWidget*>(window_->DeviceWindow()); }},
  };
  for (const auto& c : cases) {
    QAction* action = Action(c.action);
    ASSERT_NE(action, nullptr) << c.action;
    window_->show();
    action->trigger();
    ASSERT_NE(c.window(), nullptr) << c.action;
    EXPECT_TRUE(c.window()->isVisible()) << c.action;
    EXPECT_TRUE(action->isChecked()) << c.action;
    // In front of the main window, with the keyboard.
    QApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), c.window()) << c.action;
    action->trigger();
    // Closing is queued: the window goes with the next pump.
    EXPECT_NE(c.window(), nullptr) << c.action;
    window_->PumpBlocks();
    EXPECT_EQ(c.window(), nullptr) << c.action;
    EXPECT_FALSE(action->isChecked()) << c.action;
    // The window's own close box ends it the same way.
    action->trigger();
    ASSERT_NE(c.window(), nullptr) << c.action;
    c.window()->close();
    window_->PumpBlocks();
    EXPECT_EQ(c.window(), nullptr) << c.action;
    EXPECT_FALSE(action->isChecked()) << c.action;
  }
}

TEST_F(WindowCommandsTest, MonitorRegistersWithTheLinkTheOptionsAndTheScopeUntilClosed) {
  Action("NetworkMonitor")->trigger();
  SLinkMonitor* traffic = &Commands().Traffic();
  EXPECT_EQ(window_->Link()->Monitor(), traffic);
  EXPECT_EQ(window_->Options().Network.Monitor, traffic);
  EXPECT_EQ(window_->Scope()->NetworkOptions().Monitor, traffic);

  // What the link counts reaches the monitor (only a TCP link counts bytes).
  window_->Link()->CountSent(1000);
  auto* monitor = Commands().NetworkMonitor();
  monitor->Timer1Timer();
  EXPECT_DOUBLE_EQ(monitor->Newest(0), 500);

  Action("NetworkMonitor")->trigger();
  window_->PumpBlocks();
  EXPECT_EQ(window_->Link()->Monitor(), nullptr);
  EXPECT_EQ(window_->Options().Network.Monitor, nullptr);
  EXPECT_EQ(window_->Scope()->NetworkOptions().Monitor, nullptr);
}

TEST(NetworkMonitorTest, SamplesInBytesPerSecondOrBlocks) {
  SLinkTraffic traffic;
  TFormNetworkMonitor monitor(traffic, nullptr);
  EXPECT_EQ(monitor.Trace(0).YUnit, "bytes/s");
  monitor.AddWrittenBytes(600);
  monitor.AddWrittenBytes(400);
  monitor.AddReadBytes(10);
  monitor.Timer1Timer();
  EXPECT_DOUBLE_EQ(monitor.Newest(0), 500);
  EXPECT_DOUBLE_EQ(monitor.Newest(1), 5);
  // The older end holds zeros until 256 samples were taken.
  EXPECT_DOUBLE_EQ(monitor.Trace(0).Y[TFormNetworkMonitor::kSamples - 1], 0);
  // Seconds before now, two between samples.
  EXPECT_DOUBLE_EQ(monitor.Trace(0).X[0], 0);
  EXPECT_DOUBLE_EQ(monitor.Trace(0).X[1], -2);
  // The sample is inside the plot's y range, whatever the empty plot showed.
  const auto* plot = monitor.findChild<SPlot1D*>(QStringLiteral("Monitor"));
  ASSERT_NE(plot, nullptr);
  EXPECT_GE(plot->GetScreenBoundBox(0).YTo, 500);
  EXPECT_LT(plot->GetScreenBoundBox(0).YTo, 1000);

  monitor.ButtonMonitorInfoClick();
  EXPECT_EQ(monitor.DisplayMode(), TFormNetworkMonitor::kModeBlocks);
  EXPECT_EQ(monitor.Trace(0).YUnit, "#/s");
  EXPECT_DOUBLE_EQ(monitor.Newest(0), 2);  // blocks, not divided by the interval
  EXPECT_DOUBLE_EQ(monitor.Newest(1), 1);

  // The next sample starts from empty lists and shifts the last one.
  monitor.Timer1Timer();
  EXPECT_DOUBLE_EQ(monitor.Newest(0), 0);
  EXPECT_DOUBLE_EQ(monitor.Trace(0).Y[1], 2);
  EXPECT_DOUBLE_EQ(monitor.Trace(0).X[0], 0);
}

// As a user watches it: quiet at first, then a burst, then less: the scale
// follows the traffic and the time axis ends at now, with no room after it.
TEST(NetworkMonitorTest, TheScaleFollowsTheTrafficAndTimeEndsNow) {
  SLinkTraffic traffic;
  TFormNetworkMonitor monitor(traffic, nullptr);
  monitor.show();
  QApplication::processEvents();
  const auto* plot = monitor.Monitor();
  struct Step {
    const char* what;
    uint32_t bytes;    // written in the interval
    double low, high;  // the y range must hold the peak and stay near it
  };
  const Step steps[] = {
      {"quiet", 0, 0, 10},
      {"a burst", 2'000'000, 1'000'000, 2'000'000},
      {"less after it", 20'000, 1'000'000, 2'000'000},  // the burst is still in the window
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    for (int i = 0; i < 3; ++i) {
      if (s.bytes) monitor.AddWrittenBytes(static_cast<int32_t>(s.bytes));
      monitor.Timer1Timer();
    }
    const SFloatRect& box = plot->PrimaryBoundBox();
    EXPECT_DOUBLE_EQ(box.XTo, 0);
    EXPECT_DOUBLE_EQ(box.XFrom, -2.0 * (TFormNetworkMonitor::kSamples - 1));
    EXPECT_GE(box.YTo, s.bytes / 2.0);
    EXPECT_LE(box.YTo, 1.5 * s.high + 1);
    EXPECT_GE(box.YTo, s.low / 2.0);
    // What the window shows is drawn from these samples: with the burst in
    // view, the quiet traces lie on the zero line near the bottom, not in the
    // middle of the empty plot's scale.
    if (s.bytes < 1'000'000) continue;
    QApplication::processEvents();
    const QImage shown = monitor.Monitor()->grab().toImage();
    int zeroRow = -1, most = 0;
    for (int y = 0; y < shown.height(); ++y) {
      int coloured = 0;
      for (int x = 0; x < shown.width() * 2 / 3; ++x) {
        const QColor c = shown.pixelColor(x, y);
        if (c.red() > 200 &&
            (c.green() > 200 || c.blue() > 200) != (c.green() > 200 && c.blue() > 200))
          ++coloured;  // yellow or fuchsia, not white
      }
      if (coloured > most) most = coloured, zeroRow = y;
    }
    EXPECT_GT(zeroRow, shown.height() * 3 / 4) << "the picture is not of these samples";
  }
}

TEST_F(WindowCommandsTest, ChatSendsNicknameAndTextAndShowsWhatComesBack) {
  // A message to a closed chat window opens it first.
  ASSERT_EQ(Commands().Chat(), nullptr);
  Feed(Chat("ann", "hi"));
  TFormChat* chat = Commands().Chat();
  ASSERT_NE(chat, nullptr);
  EXPECT_TRUE(Action("ActionChat")->isChecked());
  EXPECT_EQ(chat->Received()->toPlainText(), "ann: hi");
  // Before one is typed, the nickname is the user's (or the computer's) name.
  const std::string login = LoginName();
  EXPECT_EQ(chat->Nickname()->text().toStdString(),
            login.empty() ? QSysInfo::machineHostName().toStdString() : login);
  EXPECT_NE(chat->Nickname()->text(), QStringLiteral("Nickname"));

  const struct {
    const char* nick;
    const char* text;
  } sends[] = {{"bob", "hello there"}, {"", "no name"}, {"bob", ""}};
  for (const auto& s : sends) {
    sent_.blocks.clear();
    chat->Nickname()->setText(s.nick);
    chat->SendBox()->setPlainText(s.text);
    chat->MemoSendEnter();
    ASSERT_EQ(Codes(), std::vector<int>{tcpChatMessage});
    EXPECT_EQ(Item(*sent_.blocks[0], 0)->GetText(), s.nick);
    EXPECT_EQ(Item(*sent_.blocks[0], 1)->GetText(), s.text);
    EXPECT_TRUE(chat->SendBox()->toPlainText().isEmpty());
    // Not shown until the server passes it back.
    EXPECT_EQ(chat->Received()->toPlainText(), "ann: hi");
  }

  // Closed by the user, it goes through its close code like the command.
  chat->close();
  window_->PumpBlocks();
  EXPECT_EQ(Commands().Chat(), nullptr);
  EXPECT_FALSE(Action("ActionChat")->isChecked());
}

// A 1 MiB message once held the GUI thread for a minute laying out one
// line: what is shown is cut and broken into short lines, and the window
// keeps a bounded number of lines.
TEST_F(WindowCommandsTest, ChatShowsALongMessageCutAndInShortLines) {
  const std::string huge(1u << 20, 'x');
  Feed(Chat("eve", huge));
  TFormChat* chat = Commands().Chat();
  ASSERT_NE(chat, nullptr);
  const QString shown = chat->Received()->toPlainText();
  EXPECT_TRUE(shown.startsWith("eve: xxx"));
  EXPECT_LE(shown.size(), 4096 + 64);
  EXPECT_TRUE(shown.endsWith(QStringLiteral("(%1 bytes not shown)").arg((1u << 20) + 5 - 4096)))
      << shown.right(60).toStdString();
  for (const QString& line : shown.split('\n')) EXPECT_LE(line.size(), 160 + 40);

  // Multi-byte text is cut between characters, and short text is unchanged.
  chat->Received()->clear();
  Feed(Chat("ann", std::string(3000, 'a') + "\xC3\xA9\xC3\xA9" + std::string(3000, 'b')));
  EXPECT_FALSE(chat->Received()->toPlainText().contains(QChar::ReplacementCharacter));
  chat->Received()->clear();
  Feed(Chat("ann", "two\nlines"));
  EXPECT_EQ(chat->Received()->toPlainText(), "ann: two\nlines");

  for (int i = 0; i < 6000; ++i) chat->AddMessage("n", "m");
  EXPECT_LE(chat->Received()->blockCount(), 5000);
}

TEST_F(WindowCommandsTest, HelpOpensTheFileBesideTheProgramOrSaysItIsMissing) {
  std::vector<QUrl> opened;
  Commands().OpenUrl = [&opened](const QUrl& url) {
    opened.push_back(url);
    return true;
  };
  const std::string path = Commands().HelpFilePath();
  EXPECT_EQ(path, (dir_ / "morvask4epr.html").string());
  Action("HelpHelp")->trigger();
  EXPECT_TRUE(
      PumpUntil([&] { return Logged("HelpHelpExecute: help file " + path + " was not found"); }));
  EXPECT_TRUE(opened.empty());

  WriteFileBytes(path, "<html></html>");
  Action("HelpHelp")->trigger();
  EXPECT_TRUE(PumpUntil([&] { return Logged("HelpHelpExecute: " + path + " help file loaded."); }));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString(path)));
  EXPECT_FALSE(Logged("no viewer"));
  EXPECT_TRUE(Logged("HelpHelpExecute: " + path + " help file loaded."));

  // A system without a viewer: the log says so and where the file is, and
  // the page is shown in a window of the program's own.
  LogList()->clear();
  WriteFileBytes(path, "<html><body><h1>Morvask help</h1></body></html>");
  Commands().OpenUrl = [](const QUrl&) { return false; };
  Action("HelpHelp")->trigger();
  EXPECT_TRUE(PumpUntil([&] {
    return Logged("HelpHelpExecute: no viewer was found to show the help file; it is " + path +
                  ".");
  }));
  ASSERT_NE(Commands().HelpViewer(), nullptr);
  EXPECT_TRUE(Commands().HelpViewer()->isVisible());
  EXPECT_TRUE(Commands().HelpViewer()->toPlainText().contains("Morvask help"));
}

TEST_F(WindowCommandsTest, AboutShowsVersionsAndUser) {
  window_->Session().Runner().ServerVersion = "server 9.8";
  std::string version, user;
  prompts_.modal = [&](QDialog& dialog) {
    if (auto* box = qobject_cast<TAboutBox*>(&dialog)) {
      version = box->findChild<QLabel*>("Version")->text().toStdString();
      user = box->findChild<QLabel*>("User")->text().toStdString();
    }
    dialog.reject();
    return false;
  };
  Action("HelpAbout1")->trigger();
  EXPECT_EQ(version, std::string("Version ") + MORVASK_VERSION_FOR_TESTS + " CS server 9.8");
  EXPECT_EQ(user.rfind("User: ", 0), 0u);
  EXPECT_EQ(user.back(), '.');
  EXPECT_GT(user.size(), std::string("User: .").size());
}

TEST_F(WindowCommandsTest, InertAndSimpleCommands) {
  QAction* interfaces = Action("InterfaceConfig");
  ASSERT_NE(interfaces, nullptr);
  EXPECT_FALSE(interfaces->isEnabled());
  EXPECT_EQ(interfaces->toolTip(), "No function");
  EXPECT_EQ(interfaces->text(), "&Connected Interfaces");

  // Print Setup offers the page set-up as a modal window.
  std::string shown;
  prompts_.modal = [&shown](QDialog& dialog) {
    shown = dialog.metaObject()->className();
    dialog.reject();
    return false;
  };
  Action("ActionPrinterSetup")->trigger();
  EXPECT_EQ(shown, "QPageSetupDialog");

  Action("HelpInfo")->trigger();
  ASSERT_NE(window_->Calculator(), nullptr);
  EXPECT_TRUE(window_->Calculator()->isVisible());

  // The error status bar empties with its button.
  SMailBox::Print(window_->Link(), "Test", mlError, "something failed");
  ASSERT_TRUE(PumpUntil([&] { return Logged("something failed"); }));
  auto* edit = window_->findChild<QLineEdit*>("EditErrStBar");
  auto* button = window_->findChild<QPushButton*>("ButtonErrStBar");
  ASSERT_FALSE(edit->text().isEmpty());
  button->click();
  EXPECT_TRUE(edit->text().isEmpty());
  EXPECT_TRUE(button->text().isEmpty());
}

TEST_F(WindowCommandsTest, WelcomeChoicesDecideWhatIsSentAndTheNextStart) {
  struct Case {
    const char* name;
    std::vector<std::string> history;
    std::function<void(TSplashScreen&)> play;
    bool showAgain;
    int32_t result;
    std::string sentPath;  // empty: nothing sent
  };
  const Case cases[] = {
      {"empty, box cleared",
       {"a.cfg"},
       [](TSplashScreen& s) { s.SpeedButton1Click(0); },
       false,
       kStartupEmpty,
       ""},
      {"empty, box checked", {}, [](TSplashScreen& s) { s.SpeedButton1Click(0); }, true, 0, ""},
      // Kept as it always was: a cancelled browser still asks for the last
      // configuration next time.
      {"load, browser cancelled",
       {},
       [](TSplashScreen& s) { s.SpeedButton1Click(1); },
       false,
       kStartupLastConfig,
       ""},
      {"history click",
       {"a.cfg", "b.cfg"},
       [](TSplashScreen& s) {
         s.History()->setCurrentRow(1);
         s.ListBox1Click();
       },
       true,
       0,
       "b.cfg"},
      {"load last, first row",
       {"a.cfg", "b.cfg"},
       [](TSplashScreen& s) { s.SpeedButton1Click(2); },
       false,
       kStartupLastConfig,
       "a.cfg"},
      {"load last, empty history",
       {},
       [](TSplashScreen& s) { s.SpeedButton1Click(2); },
       false,
       0,
       ""},
  };
  for (const auto& c : cases) {
    sent_.blocks.clear();
    TSplashScreen splash(window_->Session(), window_.get());
    for (const auto& path : c.history) splash.AddHistoryEntry(path);
    splash.ShowAtStartup()->setChecked(c.showAgain);
    c.play(splash);
    splash.BitBtn1Click();
    EXPECT_EQ(splash.StartupResult(), c.result) << c.name;
    EXPECT_EQ(splash.result(), QDialog::Accepted) << c.name;
    if (c.sentPath.empty()) {
      EXPECT_TRUE(sent_.blocks.empty()) << c.name;
    } else {
      ASSERT_EQ(Codes(), std::vector<int>{tcpLoadCFGCFPfile}) << c.name;
      EXPECT_EQ(IntOf(*sent_.blocks[0], 0), TSplashScreen::kLoadConfigAndPulses) << c.name;
      EXPECT_EQ(Item(*sent_.blocks[0], 1)->GetText(), c.sentPath) << c.name;
    }
  }
}

// "Load (last) configuration" opens the experiment the settings name with the
// last configuration, as a start that loads the last configuration does; an
// older configuration of the history comes alone.
TEST_F(WindowCommandsTest, LoadLastOpensTheExperimentNamedWithIt) {
  WriteFileBytes(settingsPath_, ReadFileBytes(settingsPath_) + "\n[lastsetup]\nexpfile=echo.exp\n");
  for (int row : {0, 1}) {
    SCOPED_TRACE(row);
    sent_.blocks.clear();
    TSplashScreen splash(window_->Session(), window_.get());
    for (const char* path : {"a.cfg", "b.cfg"}) splash.AddHistoryEntry(path);
    splash.History()->setCurrentRow(row);
    splash.ListBox1Click();
    splash.BitBtn1Click();
    if (row == 0) {
      ASSERT_EQ(Codes(), (std::vector<int>{tcpLoadCFGCFPfile, tcpLoadTPLEXPfile}));
      EXPECT_EQ(Item(*sent_.blocks[1], 1)->GetText(), "echo.exp");
    } else {
      EXPECT_EQ(Codes(), std::vector<int>{tcpLoadCFGCFPfile});
    }
  }
}

class WelcomeAtStartTest : public MainWindowTest {};

TEST_F(WelcomeAtStartTest, ClearedBoxWithEmptyChoiceMakesTheNextStartEmpty) {
  int shown = 0;
  prompts_.modal = [&shown](QDialog& dialog) {
    auto* splash = qobject_cast<TSplashScreen*>(&dialog);
    if (!splash) {
      dialog.reject();
      return false;
    }
    ++shown;
    splash->ShowAtStartup()->setChecked(false);
    splash->BitBtn1Click();
    return true;
  };
  Start("[Network]\nServer=0\n[Action]\nStartupMode=0\n");
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(window_->Options().StartupMode, kStartupEmpty);
  EXPECT_FALSE(Logged("not available yet"));
  ASSERT_TRUE(window_->FormClose());
  EXPECT_NE(ReadFileBytes(settingsPath_).find("StartupMode=1"), std::string::npos);
}

// In the role "No network" the window and its server share the process and
// nothing goes through the network: the monitor says so instead of showing
// a flat plot without a word; linked over TCP it counts and the notice goes.
class NetworkMonitorRoleTest : public ServerWindowTest {};

TEST_F(NetworkMonitorRoleTest, SaysThereIsNoTrafficInProcessAndCountsOverTcp) {
  Start(SettingsFor(kRoleNoNetwork, ExampleDir()));
  window_->SetAccessLevel(3);
  window_->show();
  window_->findChild<QAction*>(QStringLiteral("NetworkMonitor"))->trigger();
  TFormNetworkMonitor* monitor = window_->Commands().NetworkMonitor();
  ASSERT_NE(monitor, nullptr);
  QLabel* notice = monitor->InProcessNotice();
  EXPECT_TRUE(notice->isVisible());
  EXPECT_TRUE(notice->text().startsWith("No network traffic to show"))
      << notice->text().toStdString();
  // A request answered in process: nothing counted, the notice stays.
  window_->Session().Send(STCPIPSerialBlock::WithRawInt(tcpInfoDemon, 0));
  window_->PumpBlocks();
  monitor->Timer1Timer();
  EXPECT_DOUBLE_EQ(monitor->Newest(0), 0);
  EXPECT_TRUE(notice->isVisible());

  // The role becomes "Server": the link goes over TCP and is counted.
  prompts_.modal = [](QDialog& dialog) {
    auto* o = qobject_cast<TFormOptions*>(&dialog);
    if (!o) return false;
    o->findChild<QComboBox*>(QStringLiteral("ComboServer"))->setCurrentIndex(kRoleServer);
    o->findChild<QLineEdit*>(QStringLiteral("EditHost"))->setText(QStringLiteral("127.0.0.1"));
    o->findChild<QLineEdit*>(QStringLiteral("EditPort"))->setText(QStringLiteral("0"));
    o->findChild<QPushButton*>(QStringLiteral("ButtonOK"))->click();
    return o->result() == QDialog::Accepted;
  };
  window_->findChild<QAction*>(QStringLiteral("OptionsDialog"))->trigger();
  prompts_.modal = nullptr;
  ASSERT_TRUE(window_->Link()->IsConnected()) << LogOf(*window_);
  EXPECT_FALSE(notice->isVisible());
  // Only the test ticks: a tick of the monitor's own timer between two of the
  // test's would take the sample the test looks for.
  for (QTimer* timer : monitor->findChildren<QTimer*>()) timer->stop();
  window_->Session().Send(STCPIPSerialBlock::WithRawInt(tcpInfoDemon, 0));
  double written = 0, read = 0;
  EXPECT_TRUE(PumpUntil(*window_, [&] {
    monitor->Timer1Timer();
    written += monitor->Newest(0);
    read += monitor->Newest(1);
    return written > 0 && read > 0;
  }));

  // And back: the notice again.
  prompts_.modal = [](QDialog& dialog) {
    auto* o = qobject_cast<TFormOptions*>(&dialog);
    if (!o) return false;
    o->findChild<QComboBox*>(QStringLiteral("ComboServer"))->setCurrentIndex(kRoleNoNetwork);
    o->findChild<QPushButton*>(QStringLiteral("ButtonOK"))->click();
    return o->result() == QDialog::Accepted;
  };
  window_->findChild<QAction*>(QStringLiteral("OptionsDialog"))->trigger();
  prompts_.modal = nullptr;
  EXPECT_TRUE(notice->isVisible());
}

}  // namespace
