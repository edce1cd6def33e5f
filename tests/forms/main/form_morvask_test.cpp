/*
 * Starts the main window from short settings texts and checks how it picks its role, routes
 * blocks, fills its log and closes. With Server=0 the window holds the server in its own process;
 * with Server=2 it is a client and LocalServer() is null. Log lines and incoming blocks are
 * handled while events are pumped, so the tests wait with PumpUntil before they look at results. A
 * test that needs a second window resets window_ before it calls Start again.
 */
#include "forms/main/form_morvask.h"

#include <QAction>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/ini_file.h"
#include "core/tcpip_serial_block.h"
#include "forms/dialogs/form_options.h"
#include "forms/prompt_service.h"
#include "main_window_fixture.h"
#include "net/server.h"
#include "test_support.h"

namespace {

TEST(MainWindowArgs, SettingsPathFromTheCommandLine) {
  // The last -I wins, its letter is case-sensitive, and other arguments are skipped. A bare -I
  // gives an empty path and does not fall back to the default.
  struct Case {
    std::vector<std::string> args;
    std::string path;
  };
  const std::vector<Case> cases = {
      {{"-Ia.ini", "-Ib.ini"}, "b.ini"},
      {{}, "/opt/m/morvask4epr.ini"},
      {{"-I"}, ""},
      {{"-ia.ini"}, "/opt/m/morvask4epr.ini"},
      {{"x", "-I/etc/c.ini", "y"}, "/etc/c.ini"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TFormMorvask::SettingsPathFromArgs(c.args, "/opt/m/morvask4epr"), c.path);
  // The default path swaps the program's extension for .ini; a program name without one, as in the
  // cases above, gets .ini appended.
  EXPECT_EQ(TFormMorvask::SettingsPathFromArgs({}, "/opt/m/prog.exe"), "/opt/m/prog.ini");
}

TEST_F(MainWindowTest, NoNetworkRoleJoinsTheServerInProcess) {
  Start("[Network]\nServer=0\n");
  ASSERT_NE(window_->LocalServer(), nullptr);
  EXPECT_EQ(window_->LinkRole(), kRoleNoNetwork);
  EXPECT_EQ(window_->SettingsPath(), settingsPath_);
  // The introduction reached the server without a socket.
  EXPECT_EQ(window_->LocalServer()->LocalConfig().GetClientId(), window_->ClientId());
  EXPECT_EQ(window_->windowTitle().toStdString(), "Morvask4EPR (no network) [] Experiment");
  // The wait has to come before the check for "is not available.": that line could not be missed
  // before the answers are in.
  EXPECT_TRUE(PumpUntil([&] { return Logged("is loaded.") && window_->AccessLevel() == 1; }));
  // Every request of the introduction is answered.
  EXPECT_FALSE(Logged("is not available."));
  EXPECT_EQ(window_->AccessLevel(), 1);
  EXPECT_TRUE(window_->findChild<QTimer*>("RefreshTimer")->isActive());
  // Clients reach files beside the settings file, never the file as a folder.
  EXPECT_EQ(window_->LocalServer()->Directories().Owner, dir_.string());
}

TEST_F(MainWindowTest, LogLinesOfAnUnlinkedClientReachTheLogList) {
  // Port 1 on the loopback refuses at once.
  Start("[Network]\nServer=2\nHost=127.0.0.1\nPort=1\n");
  EXPECT_EQ(window_->LocalServer(), nullptr);
  EXPECT_EQ(window_->LinkRole(), kRoleNotLinked);
  EXPECT_EQ(window_->windowTitle().toStdString(), "Morvask4EPR Client (Disconnected) Experiment");
  EXPECT_TRUE(window_->findChild<QAction*>("NETConnectClient1")->isEnabled());
  EXPECT_FALSE(window_->findChild<QAction*>("NETDisconnectClient1")->isEnabled());

  // The leading :: picks the global log. Inside the fixture a plain ClientLog() is the path of the
  // log file.
  SMailBox::Printf(::ClientLog(), "TFormTest", mlError, "written by a window");
  EXPECT_TRUE(PumpUntil([&] { return Logged("written by a window"); }));
  EXPECT_TRUE(Logged("Connection Error"));
  EXPECT_TRUE(Logged("written by a window"));
  // The last line shows in the error status, an error marks it.
  EXPECT_NE(window_->findChild<QLineEdit*>("EditErrStBar")->text().toStdString().find("written"),
            std::string::npos);
  EXPECT_EQ(window_->findChild<QPushButton*>("ButtonErrStBar")->text().toStdString(), "E");
}

TEST_F(MainWindowTest, BlocksGoToTheFormTheirHeaderNames) {
  Start("[Network]\nServer=2\nPort=1\n[logging]\nPriority=1\n");
  // Blocks left from the start are drained and the list cleared, so that the line count further
  // down covers just the blocks pushed here.
  ASSERT_TRUE(PumpUntil([&] { return window_->Link()->IncomingCount() == 0; }));
  LogList()->clear();
  RecordingForm other;
  int32_t goneId = 0;
  {
    // The inner scope destroys this form, which leaves an id that was valid once and must no
    // longer be found.
    RecordingForm gone;
    goneId = gone.FormId();
  }
  ASSERT_NE(other.FormId(), 0);
  ASSERT_NE(other.FormId(), window_->FormId());
  EXPECT_EQ(TQVNetForm::FindForm(goneId), nullptr);
  EXPECT_EQ(TQVNetForm::FindForm(0), nullptr);

  window_->Link()->PushIncoming(LogBlock("to the main window", 0));
  window_->Link()->PushIncoming(LogBlock("by the main window's id", window_->FormId()));
  window_->Link()->PushIncoming(LogBlock("to the other form", other.FormId()));
  window_->Link()->PushIncoming(LogBlock("to a form that is gone", goneId));
  window_->Link()->PushIncoming(LogBlock("to no form", 0x7FFF0000));
  ASSERT_TRUE(PumpUntil([&] { return window_->Link()->IncomingCount() == 0; }));
  // Five blocks went in: ids 0 and the main window's own give the two lines, one goes to the other
  // form, and the two with unknown ids leave the queue without a line.
  EXPECT_EQ(LogLines().size(), 2u);
  EXPECT_TRUE(Logged("to the main window"));
  EXPECT_TRUE(Logged("by the main window's id"));
  EXPECT_EQ(other.codes, std::vector<int>{tcpLogMessage});
  EXPECT_EQ(window_->Link()->PopIncoming(), nullptr);

  // A code the main window has no handler for is reported.
  window_->Link()->PushIncoming(STCPIPSerialBlock::WithInt(tcpEditServer, 0, 0));
  EXPECT_TRUE(PumpUntil([&] { return Logged("Unknown command. Code 1d."); }));
}

TEST_F(MainWindowTest, CloseWritesSettingsAndTheClosingLines) {
  Start("[logging]\nLog2File=1\n[ScopeWindow]\nDevicePanel_0=kept\n");
  ASSERT_TRUE(PumpUntil([&] { return Logged("is loaded."); }));
  ASSERT_TRUE(window_->close());
  EXPECT_TRUE(window_->IsClosed());
  EXPECT_EQ(window_->Link(), nullptr);
  EXPECT_EQ(window_->LocalServer(), nullptr);
  // Closing takes down the link, the server and the global log, so from here the log can be read
  // from its file alone.
  EXPECT_EQ(::ClientLog(), nullptr);
  const std::string log = ReadFileBytes(ClientLog());
  EXPECT_NE(log.find("is loaded."), std::string::npos);
  EXPECT_NE(log.find("'Main messaging' "), std::string::npos);
  EXPECT_NE(log.find("Morvask: Morvask is closed.\n"), std::string::npos);
  EXPECT_LT(log.find("'Main messaging' "), log.find("Morvask is closed."));
  SIniFileEx ini(settingsPath_);
  // A key given in the settings text must survive the rewrite at close, even though no step here
  // touches the scope window.
  EXPECT_EQ(ini.ReadString("ScopeWindow", "DevicePanel_0", ""), "kept");
  EXPECT_EQ(ini.ReadString("Network", "Port", ""), "3128");
  EXPECT_TRUE(prompts_.errors.empty());
}

TEST_F(MainWindowTest, CloseIsRefusedWhileTheLocalRunnerIsBusy) {
  Start("[Network]\nServer=0\n");
  // State 7 blocks the close, and so does 5 below unless forced; state 3 lets it through.
  window_->SetRunnerState(7);
  EXPECT_FALSE(window_->close());
  EXPECT_FALSE(window_->IsClosed());
  ASSERT_EQ(prompts_.messages.size(), 1u);
  EXPECT_EQ(prompts_.messages[0],
            "(1) Terminate experiment.\n(2) Save data.\n(3) Close application.");
  // A refused close must leave the link and the server in place, since the experiment goes on.
  EXPECT_NE(window_->Link(), nullptr);
  EXPECT_NE(window_->LocalServer(), nullptr);

  window_->SetRunnerState(3);
  EXPECT_TRUE(window_->close());

  // The force-close flag overrides the refusal.
  window_.reset();
  Start("[Network]\nServer=0\n");
  window_->SetRunnerState(5);
  window_->SetForceClose(true);
  EXPECT_TRUE(window_->close());
}

TEST_F(MainWindowTest, AClientNeverRefusesOnTheRunnerState) {
  Start("[Network]\nServer=2\nPort=1\n");
  // The same state 7 stops the close when the server is in the process; here there is no local
  // server, and no message appears.
  window_->SetRunnerState(7);
  EXPECT_TRUE(window_->close());
  EXPECT_TRUE(prompts_.messages.empty());
}

TEST_F(MainWindowTest, OldLogFilesGoAtStartOnly) {
  WriteFileBytes(ClientLog(), "old line\n");
  Start("[logging]\nLog2File=1\nAppendFile=0\n");
  ASSERT_TRUE(PumpUntil([&] { return Logged("is loaded."); }));
  std::string log = ReadFileBytes(ClientLog());
  EXPECT_EQ(log.find("old line"), std::string::npos);
  EXPECT_NE(log.find("is loaded."), std::string::npos);
  // Applying options again with AppendFile=0 must not delete the log in use, or the lines since
  // the start would be lost.
  window_->ApplyOptions();
  log = ReadFileBytes(ClientLog());
  EXPECT_NE(log.find("is loaded."), std::string::npos);

  window_.reset();
  // The first window is gone by now, so the old line is the file's whole content when the second
  // one starts.
  WriteFileBytes(ClientLog(), "old line\n");
  Start("[logging]\nLog2File=1\nAppendFile=1\n");
  EXPECT_NE(ReadFileBytes(ClientLog()).find("old line"), std::string::npos);
}

TEST_F(MainWindowTest, AFailedSettingsSaveAtCloseIsShown) {
  Start("");
  // The settings path is made unwritable: its directory becomes a file.
  window_->Options().LoadOptions((dir_ / "settings.ini" / "x.ini").string());
  // A failed save is reported but does not hold the window open, unlike a busy runner.
  EXPECT_TRUE(window_->close());
  ASSERT_EQ(prompts_.errors.size(), 1u);
  EXPECT_NE(prompts_.errors[0].find("The settings could not be saved"), std::string::npos);
}

}  // namespace
