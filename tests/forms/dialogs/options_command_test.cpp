// The options window run from the main window: what its closing does to the
// role, the link, the local server and the log.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>
#include <asio.hpp>

#include <chrono>
#include <thread>

#include "forms/dialogs/form_options.h"
#include "forms/main/main_window_fixture.h"
#include "net/server.h"
#include "runner/demon.h"

namespace {

class OptionsCommandTest : public MainWindowTest {
protected:
  // Plays the user in the options window (colour dialogs are cancelled).
  // A modal handler that plays the script in the options window and leaves
  // it cancelled unless the script closed it.
  static std::function<bool(QDialog&)> PlayOptions(
      const std::function<void(TFormOptions&)>& script) {
    return [script](QDialog& dialog) {
      auto* options = qobject_cast<TFormOptions*>(&dialog);
      if (!options) return false;
      dialog.setResult(-1);
      script(*options);
      if (dialog.result() == -1) dialog.reject();
      return dialog.result() == QDialog::Accepted;
    };
  }
  void RunOptions(const std::function<void(TFormOptions&)>& script) {
    prompts_.modal = PlayOptions(script);
    // Through the menu, as the user opens it.
    auto* action = window_->findChild<QAction*>(QStringLiteral("OptionsDialog"));
    ASSERT_NE(action, nullptr);
    action->trigger();
    prompts_.modal = nullptr;
  }
  static void Click(TFormOptions& o, const char* name) {
    o.findChild<QPushButton*>(QString::fromLatin1(name))->click();
  }
  static void SetText(TFormOptions& o, const char* name, const char* text) {
    o.findChild<QLineEdit*>(QString::fromLatin1(name))->setText(QString::fromLatin1(text));
  }
  // A client of the local server, as another program would connect.
  void ConnectClient(uint16_t port) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
};

TEST_F(OptionsCommandTest, DefaultThenCancelKeepsTheServerAndItsClients) {
  Start("[Network]\nServer=1\nHost=127.0.0.1\nPort=0\n[dir]\ncfgdir=/lab/cfg\n");
  window_->SetAccessLevel(3);
  SServer* server = window_->LocalServer();
  ASSERT_NE(server, nullptr);
  ConnectClient(server->ListeningPort());
  ASSERT_TRUE(PumpUntil([&] { return server->PeerCount() >= 2; }));  // our link and the client
  const std::size_t peers = server->PeerCount();

  RunOptions([](TFormOptions& o) {
    Click(o, "ButtonDefault");
    Click(o, "ButtonCancel");
  });
  EXPECT_EQ(window_->Options().Server, kRoleServer);
  EXPECT_EQ(window_->Options().CfgDir, "/lab/cfg");
  EXPECT_EQ(window_->LocalServer(), server);
  EXPECT_TRUE(server->IsOnline());
  window_->PumpBlocks();
  EXPECT_EQ(server->PeerCount(), peers);
  EXPECT_TRUE(window_->Link()->IsConnected());
}

TEST_F(OptionsCommandTest, ChoosingServerStartsAListener) {
  Start("[Network]\nServer=0\n");
  window_->SetAccessLevel(3);
  ASSERT_NE(window_->LocalServer(), nullptr);
  EXPECT_FALSE(window_->LocalServer()->IsOnline());
  std::string notice;
  RunOptions([&](TFormOptions& o) {
    o.findChild<QComboBox*>(QStringLiteral("ComboServer"))->setCurrentIndex(kRoleServer);
    SetText(o, "EditHost", "127.0.0.1");
    SetText(o, "EditPort", "0");  // where the system puts it
    notice = o.LinkChangeText();
    Click(o, "ButtonOK");
  });
  EXPECT_NE(notice.find("\"No network\" becomes \"Server\""), std::string::npos) << notice;
  SServer* server = window_->LocalServer();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->IsOnline());
  ConnectClient(server->ListeningPort());
  EXPECT_TRUE(PumpUntil([&] { return server->PeerCount() >= 2; }));
  EXPECT_TRUE(window_->Link()->IsConnected());
  EXPECT_EQ(window_->LinkRole(), kRoleServer);
}

TEST_F(OptionsCommandTest, BelowTheLevelTheRoleCannotChange) {
  Start("[Network]\nServer=0\n");
  window_->SetAccessLevel(1);
  RunOptions([&](TFormOptions& o) {
    o.findChild<QComboBox*>(QStringLiteral("ComboServer"))->setCurrentIndex(kRoleClient);
    Click(o, "ButtonOK");
  });
  EXPECT_EQ(window_->Options().Server, kRoleNoNetwork);
  EXPECT_NE(window_->LocalServer(), nullptr);
}

TEST_F(OptionsCommandTest, OkKeepsTheLogFileAndWarnsOfEqualPrefixes) {
  Start("Priority=0\nLog2File=1\n");
  window_->SetAccessLevel(3);
  ASSERT_TRUE(PumpUntil([&] { return !ReadFileBytes(ClientLog()).empty(); }));
  const std::string logBefore = ReadFileBytes(ClientLog());
  RunOptions([](TFormOptions& o) {
    SetText(o, "Dir_EditBkupFilePrefix", "same");
    SetText(o, "Dir_EditTmpFilePrefix", "same");
    SetText(o, "EditScreenUpdate", "300 ms");
    Click(o, "ButtonOK");
  });
  EXPECT_EQ(window_->Options().Runner.TempPrefix, "tmp_same");
  EXPECT_TRUE(PumpUntil(
      [&] { return Logged("Prefixes of backup and temporary files have to be different."); }));
  const std::string logAfter = ReadFileBytes(ClientLog());
  EXPECT_EQ(logAfter.rfind(logBefore, 0), 0u) << "the log file was started again";
  EXPECT_NE(logAfter.find("Options"), std::string::npos);
}

TEST_F(OptionsCommandTest, CancelWithoutChangesAppliesNothing) {
  Start("[Network]\nServer=0\n");
  SServer* server = window_->LocalServer();
  const std::string settings = ReadFileBytes(settingsPath_);
  RunOptions([](TFormOptions& o) { Click(o, "ButtonCancel"); });
  EXPECT_EQ(window_->LocalServer(), server);
  EXPECT_EQ(ReadFileBytes(settingsPath_), settings);
}

// A run on this instance's server: becoming a client (which holds no server)
// is refused; another change is asked about, and "No" keeps the window open
// and the link as it was.
TEST_F(OptionsCommandTest, ARunningExperimentIsAskedAboutFirst) {
  Start("[Network]\nServer=0\n");
  window_->SetAccessLevel(3);
  SServer* server = window_->LocalServer();
  window_->ProcessBlock(*Block(tcpInfoDemon, {IntItem(0, SDemonImage::kRunning)}));
  ASSERT_EQ(window_->RunnerState(), SDemonImage::kRunning);
  struct SCase {
    int role;
    SPromptService::Answer answer;
    bool asked;
  };
  for (const auto& c : {SCase{kRoleClient, SPromptService::Answer::kYes, false},
                        SCase{kRoleServer, SPromptService::Answer::kNo, true}}) {
    SCOPED_TRACE(c.role);
    prompts_.messages.clear();
    prompts_.answer = c.answer;
    bool stayedOpen = false;
    RunOptions([&](TFormOptions& o) {
      o.findChild<QComboBox*>(QStringLiteral("ComboServer"))->setCurrentIndex(c.role);
      SetText(o, "EditPort", "0");
      Click(o, "ButtonOK");
      stayedOpen = o.result() != QDialog::Accepted;
      Click(o, "ButtonCancel");
    });
    EXPECT_TRUE(stayedOpen);
    ASSERT_EQ(prompts_.messages.size(), 1u);
    EXPECT_NE(prompts_.messages[0].find(c.asked ? "Go on?" : "finish or stop it first"),
              std::string::npos)
        << prompts_.messages[0];
    EXPECT_EQ(window_->Options().Server, kRoleNoNetwork);
    EXPECT_EQ(window_->LocalServer(), server);
    EXPECT_FALSE(server->IsOnline());
  }
}

// A client over TCP shows the server runner's settings on the Demon page and
// sends its edits; it shows what the server answers, never what it sent.
TEST_F(OptionsCommandTest, AClientEditsTheServerRunnersSettings) {
  Start("[Network]\nServer=1\nHost=127.0.0.1\nPort=0\n[Demon]\nTuneVBLength=321\n");
  SServer* server = window_->LocalServer();
  ASSERT_NE(server, nullptr);
  const std::string clientSettings = (dir_ / "client.ini").string();
  WriteFileBytes(clientSettings, "[logging]\nClientLogFile=" + (dir_ / "client2.log").string() +
                                     "\nServerLogFile=" + (dir_ / "server2.log").string() +
                                     "\n[Network]\nServer=2\nHost=127.0.0.1\nPort=" +
                                     std::to_string(server->ListeningPort()) + "\n");
  TFormMorvask client({"-I" + clientSettings}, (dir_ / "morvask4epr").string());
  const auto pumpBoth = [&](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < end) {
      window_->PumpBlocks();
      client.PumpBlocks();
      QApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  const SDemonImage& mirror = client.Session().Runner();
  ASSERT_TRUE(pumpBoth([&] { return mirror.HasSettings; }));
  EXPECT_EQ(mirror.Settings.TuneVBLength, 321);

  const auto runClientOptions = [&](const std::function<void(TFormOptions&)>& script) {
    prompts_.modal = PlayOptions(script);
    client.OptionsDialogExecute();
    prompts_.modal = nullptr;
  };
  auto text = [](TFormOptions& o, const char* name) {
    return o.findChild<QLineEdit*>(QString::fromLatin1(name))->text().toStdString();
  };
  std::string shownLength;
  runClientOptions([&](TFormOptions& o) {
    shownLength = text(o, "Act_EditVBLength");
    SetText(o, "Act_EditVBLength", "500");
    SetText(o, "Demon_EditASCIIExt", "x/y");  // the server refuses the whole edit
    Click(o, "ButtonOK");
  });
  EXPECT_EQ(shownLength, "321");
  // Nothing of the edit is taken here: the mirror waits for the server.
  EXPECT_EQ(mirror.Settings.TuneVBLength, 321);
  EXPECT_EQ(client.Options().Runner.TuneVBLength, 200);

  runClientOptions([&](TFormOptions& o) {
    shownLength = text(o, "Act_EditVBLength");
    SetText(o, "Act_EditVBLength", "600");
    Click(o, "ButtonOK");
  });
  ASSERT_TRUE(pumpBoth([&] { return mirror.Settings.TuneVBLength == 600; }));
  EXPECT_EQ(server->Runner().GetOptions().TuneVBLength, 600);
  EXPECT_EQ(server->Runner().GetOptions().ASCIIFileExt, "dat");
  std::string shownExt;
  runClientOptions([&](TFormOptions& o) {
    shownLength = text(o, "Act_EditVBLength");
    shownExt = text(o, "Demon_EditASCIIExt");
    Click(o, "ButtonCancel");
  });
  EXPECT_EQ(shownLength, "600");
  EXPECT_EQ(shownExt, "dat");
  // The client's own settings file keeps its own value.
  EXPECT_EQ(client.Options().Runner.TuneVBLength, 200);

  // The server's user changes another option: the client's edit stays.
  RunOptions([](TFormOptions& o) {
    SetText(o, "EditScreenUpdate", "300 ms");
    Click(o, "ButtonOK");
  });
  EXPECT_EQ(server->Runner().GetOptions().TuneVBLength, 600);
}

}  // namespace
