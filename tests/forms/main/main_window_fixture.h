#pragma once
// The main window on a settings file of the test's own, with scripted prompts.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controls/track_bar.h"
#include "core/byte_order.h"
#include "core/tcpip_serial_block.h"
#include "experiment/experiment.h"
#include "forms/dialogs/simple_ftp_browser.h"
#include "forms/main/form_morvask.h"
#include "forms/prompt_service.h"
#include "forms/views/par_tree_view.h"
#include "net/communication_interface.h"
#include "net/remote_file_save.h"
#include "net/server.h"
#include "test_support.h"

// Answers every question from a script and keeps what was shown.
class ScriptedPrompts : public SPromptService {
public:
  void ShowMessage(QWidget*, const std::string& text) override { messages.push_back(text); }
  void ShowError(QWidget*, const std::string& text) override { errors.push_back(text); }
  Answer Ask(QWidget*, const std::string& text, Buttons) override {
    messages.push_back(text);
    return answer;
  }
  std::string OpenFileName(QWidget*, const std::string&, const std::string&,
                           const std::string&) override {
    return {};
  }
  std::string SaveFileName(QWidget*, const std::string&, const std::string&,
                           const std::string&) override {
    return {};
  }
  // Plays the user in a modal window: fills it in and closes it. Without a
  // script every window is cancelled.
  bool RunModal(QDialog& dialog) override {
    if (modal) return modal(dialog);
    dialog.reject();
    return false;
  }
  std::function<bool(QDialog&)> modal;
  std::vector<std::string> messages;
  std::vector<std::string> errors;
  Answer answer = Answer::kCancel;  // what every question gets
};

// A window of another kind that takes blocks (as a direct-control window does).
class RecordingForm : public TQVNetForm {
public:
  void ProcessBlock(SDataBlock& block) override { codes.push_back(block.Code); }
  std::vector<int> codes;
};

// The server browser's answer: the name the user typed (or picked) in it.
// The tree's row that names the variable or axis (-1: none).
inline int RowOf(TParTreeView& tree, const std::string& name) {
  for (int row = 0; row < tree.RowCount(); ++row)
    if (tree.CellText(row, 0) == name) return row;
  return -1;
}

inline bool ChooseInBrowser(QDialog& dialog, const char* name) {
  auto* browser = dynamic_cast<TSimpleFTPBrowser*>(&dialog);
  if (!browser) return false;
  browser->SetSaveMode(true);
  browser->findChild<QLineEdit*>("MemoFileName")->setText(QString::fromLatin1(name));
  browser->accept();
  return true;
}

class MainWindowTest : public ::testing::Test {
protected:
  void SetUp() override { dir_ = TestScratchDir(); }

  // Writes the settings (with the log files in the scratch directory) and
  // builds the window on them.
  void Start(const std::string& settings) {
    settingsPath_ = (dir_ / "settings.ini").string();
    WriteFileBytes(settingsPath_, "[logging]\nClientLogFile=" + ClientLog() +
                                      "\nServerLogFile=" + (dir_ / "server.log").string() + "\n" +
                                      WithScratchAutoSaves(settings));
    window_ = std::make_unique<TFormMorvask>(std::vector<std::string>{"-I" + settingsPath_},
                                             (dir_ / "morvask4epr").string());
  }
  // Auto-saves stay in the scratch folder unless the test names a folder.
  std::string WithScratchAutoSaves(std::string settings) const {
    if (settings.find("asavedir=") != std::string::npos) return settings;
    const std::string line = "asavedir=" + (dir_ / "autosave").string() + "\n";
    const std::size_t at = settings.find("[dir]\n");
    if (at == std::string::npos) return settings + "\n[dir]\n" + line;
    return settings.insert(at + 6, line);
  }
  std::string ClientLog() const { return (dir_ / "client.log").string(); }
  // The server answers that the save with this ticket failed.
  void AnswerSaveFailed(int32_t ticket) {
    std::string failed(8, '\0');
    PutLE32(failed.data(), static_cast<uint32_t>(ticket));
    PutLE32(failed.data() + 4, static_cast<uint32_t>(SRemoteFileSave::kDataFailed));
    failed += "Disk full.";
    SDataBlock answer(tcpAllData);
    answer.SetPayload(failed.data(), failed.size());
    answer.WriteHeader();
    window_->ProcessBlock(answer);
    ASSERT_TRUE(PumpUntil([&] { return window_->Link()->IncomingCount() == 0; }));
  }
  // Pumps the window's blocks and events until done or the time-out.
  bool PumpUntil(const std::function<bool()>& done,
                 std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < end) {
      window_->PumpBlocks();
      QApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // The window in role "No network" on the example configuration, with echo
  // (the example's text, edited) loaded into the editor.
  void StartOnExample(const std::string& echo) {
    const auto examples = ExampleFile("echo.exp").parent_path();
    WriteFileBytes(dir_ / "echo.exp", echo);
    Start("Priority=0\n[dir]\ncfgdir=" + examples.string() + "\ntpldir=" + dir_.string() +
          "\ndatdir=" + dir_.string() + "\n[Network]\nServer=0\n[Action]\nStartupMode=1\n");
    window_->resize(1200, 800);
    window_->Link()->Send(
        STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0x200, 1, "dummy.cfg"));
    ASSERT_TRUE(PumpUntil([&] { return window_->windowTitle().contains("[Dummy"); }));
    window_->Link()->Send(
        STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, 3, 1, "echo.exp"));
    ASSERT_TRUE(PumpUntil([&] {
      return window_->findChild<QPlainTextEdit*>("RichEditPPL")->toPlainText().contains("pulse");
    }));
  }

  QListWidget* LogList() const { return window_->findChild<QListWidget*>("LogList"); }
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    for (int i = 0; i < LogList()->count(); ++i)
      lines.push_back(LogList()->item(i)->text().toStdString());
    return lines;
  }
  bool Logged(const std::string& text) const {
    for (const auto& line : LogLines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::unique_ptr<SDataBlock> LogBlock(const std::string& text, int32_t handle) {
    SMessage m;
    m.Text = text;
    m.Source = "Test";
    m.Level = mlNotice;
    auto block = std::make_unique<STCPIPSerialBlock>(tcpLogMessage);
    m.Serialize(*block);
    block->BuildDataBlock();
    block->WindowHandle = handle;
    return block;
  }

  std::filesystem::path dir_;
  std::string settingsPath_;
  ScriptedPrompts prompts_;
  SPromptScope promptScope_{prompts_};
  std::unique_ptr<TFormMorvask> window_;
};

// Stands in for the server: keeps what the GUI link sends it.
class SentBlocks : public SCommunicationInterface {
public:
  void PushIncoming(std::unique_ptr<SDataBlock> block) override {
    auto copy = STCPIPSerialBlock::FromDataBlock(*block);
    copy->UnpackItems();
    blocks.push_back(std::move(copy));
  }
  std::vector<std::unique_ptr<STCPIPSerialBlock>> blocks;
};

inline std::unique_ptr<STCPIPSerialBlock> Block(int code, SItemList items) {
  auto block = std::make_unique<STCPIPSerialBlock>(code);
  block->Items = std::move(items);
  block->PackItems();
  block->BuildDataBlock();
  return block;
}

inline const SSerialBlock* Item(const STCPIPSerialBlock& block, int32_t id) {
  for (const auto& item : block.Items)
    if (item.Id == id) return &item;
  return nullptr;
}

inline int32_t IntOf(const STCPIPSerialBlock& block, int32_t id) {
  int32_t value = -12345;
  if (const auto* item = Item(block, id)) item->GetInt(value);
  return value;
}

// A window in the role "No network" whose blocks reach a recorder instead of
// the server.
class RecordingMainWindowTest : public MainWindowTest {
protected:
  // The window's views cancel their subscriptions through the link as they
  // go: the window goes before the recorder it forwards to.
  void TearDown() override { window_.reset(); }
  // A window in the role "No network" whose blocks reach the recorder.
  void StartRecording() {
    // Priority 0: warnings reach the log list too.
    Start("Priority=0\n[Network]\nServer=0\n");
    window_->Link()->SetForwardTarget(&sent_);
    // The server's answers to the introduction are taken in first.
    ASSERT_TRUE(PumpUntil([&] { return window_->Link()->IncomingCount() == 0; }));
    sent_.blocks.clear();
  }
  QAction* Action(const char* name) const { return window_->findChild<QAction*>(name); }
  QPlainTextEdit* Editor() const { return window_->findChild<QPlainTextEdit*>("RichEditPPL"); }
  STrackBar* Track() const { return window_->findChild<STrackBar*>("ScrollBarOffsetTail"); }
  void Feed(std::unique_ptr<STCPIPSerialBlock> block) { window_->ProcessBlock(*block); }
  // The server's report of its whole experiment.
  void FeedExperimentReport(SExperiment& experiment) {
    auto report = std::make_unique<STCPIPSerialBlock>(tcpInfoTPLEXPfile);
    experiment.Serialize(*report, 0);
    report->BuildDataBlock();
    Feed(std::move(report));
  }
  std::vector<int> Codes() const {
    std::vector<int> codes;
    for (const auto& b : sent_.blocks) codes.push_back(b->Code);
    return codes;
  }
  SentBlocks sent_;
};

// The main window with a server of its own (in one process or listening on
// TCP), and a second window as its client over TCP.
class ServerWindowTest : public MainWindowTest {
protected:
  // Settings of a window whose server reads configurations from cfgDir and
  // keeps experiments in the scratch directory; a listening server picks its
  // own port, so parallel runs never race for one.
  std::string SettingsFor(int role, const std::filesystem::path& cfgDir,
                          const std::string& more = "") const {
    return "Priority=0\n[dir]\ncfgdir=" + cfgDir.string() + "\ntpldir=" + dir_.string() +
           "\ndatdir=" + dir_.string() + "\nasavedir=" + (dir_ / "autosave").string() +
           "\n[Network]\nServer=" + std::to_string(role) + "\nHost=127.0.0.1\nPort=0\n" + more;
  }
  static std::filesystem::path ExampleDir() { return ExampleFile("dummy.cfg").parent_path(); }

  // Pumps the user's window and the others until done or the time-out.
  bool PumpUntil(TFormMorvask& user, const std::function<bool()>& done,
                 std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < end) {
      user.PumpBlocks();
      for (TFormMorvask* w : others_) w->PumpBlocks();
      QApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  bool PumpUntil(TFormMorvask& user, const std::function<bool()>& done) {
    return PumpUntil(user, done, pumpTimeout_);
  }

  // The example's configuration and echo.exp loaded into the window's server,
  // pumped until the window shows the experiment's program.
  void LoadExampleExperiment() {
    window_->Link()->Send(
        STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0x200, 1, "dummy.cfg"));
    ASSERT_TRUE(PumpUntil(*window_, [&] { return window_->windowTitle().contains("[Dummy"); }))
        << LogOf(*window_);
    window_->Link()->Send(
        STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, 3, 1, "echo.exp"));
    ASSERT_TRUE(PumpUntil(*window_, [&] {
      return window_->findChild<QPlainTextEdit*>("RichEditPPL")->toPlainText().contains("pulse");
    })) << LogOf(*window_);
  }

  // A second window as a client over TCP of the window's listening server,
  // pumped until its link is up; the server's window is pumped with it.
  void StartClient(const std::string& more = "") {
    ASSERT_NE(window_->LocalServer(), nullptr);
    const int32_t port = window_->LocalServer()->ListeningPort();
    ASSERT_NE(port, 0);
    const std::string settings = (dir_ / "client.ini").string();
    WriteFileBytes(settings, "[logging]\nClientLogFile=" + (dir_ / "client2.log").string() +
                                 "\nServerLogFile=" + (dir_ / "server2.log").string() +
                                 "\nPriority=0\n[Network]\nServer=2\nHost=127.0.0.1\nPort=" +
                                 std::to_string(port) + "\n" + more);
    client_ = std::make_unique<TFormMorvask>(std::vector<std::string>{"-I" + settings},
                                             (dir_ / "morvask4epr").string());
    others_ = {window_.get()};
    ASSERT_TRUE(PumpUntil(*client_, [&] { return client_->Link()->IsConnected(); }));
  }

  static bool LoggedIn(TFormMorvask& w, const std::string& text) {
    auto* list = w.findChild<QListWidget*>("LogList");
    for (int i = 0; i < list->count(); ++i)
      if (list->item(i)->text().toStdString().find(text) != std::string::npos) return true;
    return false;
  }
  // The window's whole log, for a failure's message.
  static std::string LogOf(TFormMorvask& w) {
    std::string text;
    auto* list = w.findChild<QListWidget*>("LogList");
    for (int i = 0; i < list->count(); ++i) text += list->item(i)->text().toStdString() + "\n";
    return text;
  }

  std::chrono::seconds pumpTimeout_{30};
  std::vector<TFormMorvask*> others_;  // pumped beside the user's window
  std::unique_ptr<TFormMorvask> client_;
};
