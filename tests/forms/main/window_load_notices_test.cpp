// What a window's own loads (read in the window's process) drop or do not
// apply is said in that window's log, and its saves keep what was not applied.
#include <QApplication>
#include <QListWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/mail_box.h"
#include "experiment/experiment.h"
#include "forms/program_options.h"
#include "forms/views/file_dialogs.h"
#include "main_window_fixture.h"
#include "net/server.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kStray = "stray = 200 ns step 10 ns;p;PPL variable";

class WindowLoadNoticesTest : public ServerWindowTest {
protected:
  // A client over TCP whose settings name no Priority: its log shows what
  // the default report level shows.
  void StartDefaultClient() {
    const int32_t port = window_->LocalServer()->ListeningPort();
    ASSERT_NE(port, 0);
    const std::string settings = (dir_ / "client.ini").string();
    WriteFileBytes(
        settings, "[logging]\nClientLogFile=" + (dir_ / "client2.log").string() +
                      "\nServerLogFile=" + (dir_ / "server2.log").string() +
                      "\n[Network]\nServer=2\nHost=127.0.0.1\nPort=" + std::to_string(port) + "\n");
    client_ = std::make_unique<TFormMorvask>(std::vector<std::string>{"-I" + settings},
                                             (dir_ / "morvask4epr").string());
    others_ = {window_.get()};
    ASSERT_TRUE(PumpUntil(*client_, [&] { return client_->Link()->IsConnected(); }));
  }

  // The user opens openPath and saves as savePath ("header and data").
  void PlayUser() {
    prompts_.modal = [this](QDialog& d) {
      if (auto* open = dynamic_cast<SOpenFileDialog*>(&d)) {
        open->selectFile(QString::fromStdString(openPath_.string()));
        open->accept();
        return open->result() == QDialog::Accepted;
      }
      if (auto* save = dynamic_cast<SSaveFileDialog*>(&d)) {
        save->SetFilterIndex(1);
        save->selectFile(QString::fromStdString(savePath_.string()));
        save->accept();
        return save->result() == QDialog::Accepted;
      }
      d.reject();
      return false;
    };
  }

  // Both notices, each once since the log was cleared, at the notice level.
  void ExpectBothSaid(TFormMorvask& w) {
    const std::string dropped =
        "\"starttime = Mon Feb 30 10:00:00 2026\" names no moment that a local clock shows; the "
        "line is dropped.";
    const std::string unapplied = std::string("\"") + kStray + "\" in [params] is not applied";
    ASSERT_TRUE(PumpUntil(w, [&] { return LoggedIn(w, dropped) && LoggedIn(w, unapplied); }))
        << LogOf(w);
    auto* list = w.findChild<QListWidget*>("LogList");
    for (const std::string& said : {dropped, unapplied}) {
      int count = 0;
      for (int i = 0; i < list->count(); ++i) {
        const std::string line = list->item(i)->text().toStdString();
        if (line.find(said) == std::string::npos) continue;
        ++count;
        EXPECT_EQ(line.rfind("N ", 0), 0u) << line;
      }
      EXPECT_EQ(count, 1) << said << "\n" << LogOf(w);
    }
  }

  fs::path openPath_, savePath_;
};

// The example with a start no clock shows, a readable total and a [params]
// line that no axis names.
std::string OddHeader() {
  std::string text = ReadFileBytes(ExampleFile("echo.exp"));
  text.insert(text.find("[general]\n") + 10,
              "starttime = Mon Feb 30 10:00:00 2026\ntotaltime = 0h 0min 12s\n");
  text.insert(text.find("[params]\n") + 9, std::string(kStray) + "\n");
  return text;
}

}  // namespace

// A client's Load to Buffer and Load to Editor of a header with a start of
// Feb 30 and an unapplied [params] line: both said in the client's own log at
// the default Priority; Save As of the buffer, and of the editor through the
// server, writes the unapplied line back as it was read.
TEST_F(WindowLoadNoticesTest, AClientsLoadsSayWhatTheyDropAndItsSavesKeepTheUnappliedLine) {
  Start(SettingsFor(kRoleServer, ExampleDir(), "[Action]\nStartupMode=1\n"));
  ASSERT_NO_FATAL_FAILURE(StartDefaultClient());
  TFormMorvask& w = *client_;
  // A client's window runs in a process of its own, which has no server log:
  // nothing its loads say may depend on one.
  const SServerLogScope clientsProcess(nullptr);
  auto* list = w.findChild<QListWidget*>("LogList");
  openPath_ = dir_ / "odd.exp";
  WriteFileBytes(openPath_, OddHeader());
  PlayUser();

  list->clear();
  const size_t before = w.BufferCount();
  w.Files().FileLoadToBufferExecute();
  ASSERT_EQ(w.BufferCount(), before + 1) << LogOf(w);
  ExpectBothSaid(w);
  savePath_ = dir_ / "buffer.exp";
  ASSERT_TRUE(w.SaveExperimentDialog(w.BufferedExperiment(before))) << LogOf(w);
  EXPECT_NE(ReadFileBytes(savePath_).find(std::string("\n") + kStray + "\n"), std::string::npos)
      << ReadFileBytes(savePath_);

  list->clear();
  w.FileOpenExpOnlyExecute();
  ExpectBothSaid(w);
  // The server's editor holds the line, as its echo shows.
  ASSERT_TRUE(PumpUntil(w, [&] { return !w.Session().Editor()->unappliedVariables.empty(); }))
      << LogOf(w);
  savePath_ = dir_ / "editor.exp";
  w.FileSaveAsExecute();
  ASSERT_TRUE(PumpUntil(w, [&] { return w.RemoteSave()->Empty() && fs::exists(savePath_); }))
      << LogOf(w);
  EXPECT_NE(ReadFileBytes(savePath_).find(std::string("\n") + kStray + "\n"), std::string::npos)
      << ReadFileBytes(savePath_);
  prompts_.modal = nullptr;
}
