// The road a user takes, through the windows' own commands: load a
// configuration, open an experiment, run it, save it, copy it into the
// buffer, and read the saved files back; once with the server in the same
// process and once with the client talking to a server window over TCP.
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QToolButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

#include "controls/plot_1d.h"
#include "core/data_stream.h"
#include "experiment/experiment.h"
#include "forms/dialogs/form_password.h"
#include "forms/dialogs/rename_form.h"
#include "forms/dialogs/simple_ftp_browser.h"
#include "forms/main/window_commands.h"
#include "forms/tools/form_network_monitor.h"
#include "forms/views/data_list_box.h"
#include "forms/views/file_dialogs.h"
#include "forms/views/frame_view.h"
#include "main_window_fixture.h"
#include "net/server.h"

namespace fs = std::filesystem;

namespace {

// Where the walk keeps its pictures; empty: none are taken.
std::string gShotDir;

// A picture of the widget, kept for whoever looks at the build.
void Shot(QWidget& widget, const char* name) {
  if (gShotDir.empty()) return;
  fs::create_directories(gShotDir);
  widget.grab().save(QString::fromStdString(gShotDir + "/" + name));
}

// The user in each window the road opens.
bool PlayUser(QDialog& dialog, const std::string& openPath, const std::string& savePath,
              int saveFilter, const std::string& copyName) {
  if (auto* browser = dynamic_cast<TSimpleFTPBrowser*>(&dialog)) {
    browser->show();
    auto* tree = browser->findChild<QTreeWidget*>("TreeView");
    const auto found = tree->findItems(QStringLiteral("Dummy spectrometer"), Qt::MatchExactly);
    if (found.isEmpty()) {
      browser->reject();
      return false;
    }
    tree->setCurrentItem(found.front());
    browser->accept();
    return browser->result() == QDialog::Accepted;
  }
  if (auto* open = dynamic_cast<SOpenFileDialog*>(&dialog)) {
    open->selectFile(QString::fromStdString(openPath));
    open->accept();
    return open->result() == QDialog::Accepted;
  }
  if (auto* save = dynamic_cast<SSaveFileDialog*>(&dialog)) {
    save->SetFilterIndex(saveFilter);
    save->selectFile(QString::fromStdString(savePath));
    save->show();
    Shot(*save, "save_dialog.png");
    save->accept();
    return save->result() == QDialog::Accepted;
  }
  if (dialog.objectName() == QStringLiteral("SelectData")) {
    dialog.show();
    Shot(dialog, "select_data_dialog.png");
    dialog.reject();
    return false;
  }
  if (auto* rename = dynamic_cast<TFormRename*>(&dialog)) {
    rename->findChild<QLineEdit*>("EditName")->setText(QString::fromStdString(copyName));
    rename->accept();
    return true;
  }
  dialog.reject();
  return false;
}

class MainRoadTest : public ServerWindowTest {
protected:
  // Settings of a window whose server serves the examples' configurations.
  std::string ServerSettings(int role) const {
    return SettingsFor(role, ExampleDir(), "[Action]\nStartupMode=1\n");
  }

  static QListWidget* LogList(TFormMorvask& w) { return w.findChild<QListWidget*>("LogList"); }

  // The whole road in the user's window.
  void WalkTheRoad(TFormMorvask& w) {
    const fs::path echo = ExampleFile("echo.exp");
    const fs::path out = dir_ / "out.exp";
    std::string copyName = "Scan";
    int saveFilter = 1;
    fs::path savePath = out;
    prompts_.modal = [&](QDialog& d) {
      return PlayUser(d, echo.string(), savePath.string(), saveFilter, copyName);
    };

    w.FileLoadIniExecute();
    ASSERT_TRUE(PumpUntil(w, [&] { return w.windowTitle().contains("[Dummy"); }))
        << w.windowTitle().toStdString() << "\n"
        << LogOf(w);
    w.FileOpenExpOnlyExecute();
    ASSERT_TRUE(PumpUntil(w, [&] {
      return w.findChild<QPlainTextEdit*>("RichEditPPL")->toPlainText().contains("pulse");
    })) << LogOf(w);
    w.ButtonCompileClick();
    ASSERT_TRUE(PumpUntil(w, [&] { return LoggedIn(w, "Program compiled"); })) << LogOf(w);
    Shot(w, "main_idle.png");
    const uint32_t updatesBefore = w.View(0)->DataUpdatesReceived();
    w.findChild<QAction*>("ActionRun")->trigger();
    if (!gShotDir.empty()) {
      // Running, then paused for a picture, then on again. The run may end
      // before the pause reaches it; a pause that does reach it, however
      // late, is taken back, or the run would wait for ever.
      const auto ended = [&] { return LoggedIn(w, "Experiment execution is finished."); };
      PumpUntil(w, [&] { return w.RunnerState() == SDemonImage::kRunning || ended(); });
      Shot(w, "main_running.png");
      w.findChild<QAction*>("ActionPause")->trigger();
      PumpUntil(w, [&] { return w.RunnerState() == SDemonImage::kPaused || ended(); });
      if (w.RunnerState() == SDemonImage::kPaused) {
        Shot(w, "main_paused.png");
        w.findChild<QAction*>("ActionPause")->trigger();
      }
    }
    ASSERT_TRUE(PumpUntil(w, [&] {
      return LoggedIn(w, "Experiment execution is finished.") &&
             w.RunnerState() == SDemonImage::kReady;
    })) << LogOf(w);
    // The view shows the recorded data the server sends after the run.
    ASSERT_TRUE(PumpUntil(w, [&] {
      const TFrameView* v = w.View(0);
      return v->DataUpdatesReceived() > updatesBefore && !v->Traces().empty() &&
             v->Traces()[0]->Trace.Used && v->Traces()[0]->Trace.Count > 0;
    })) << LogOf(w);
    const SPlotTrace& shown = w.View(0)->Traces()[0]->Trace;
    const std::vector<double> shownY(shown.Y, shown.Y + shown.Count);

    w.FileSaveAsExecute();
    // The notice of the last part comes through the link with a later pump.
    PumpUntil(w, [&] { return w.RemoteSave()->Empty() && LoggedIn(w, "out.d01' is saved."); });
    ASSERT_TRUE(w.RemoteSave()->Empty()) << LogOf(w);
    EXPECT_TRUE(LoggedIn(w, "out.d01' is saved.")) << LogOf(w);

    // The saved files read back in a program of their own hold what the view showed.
    auto saved = SExperiment::LoadExperiment(out.string(), "d01", {}, true);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->programText.empty(), false);
    const SDataStream* set = saved->GetStream(0);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->GetSize(0), shownY.size());
    std::vector<double> fileY(shownY.size());
    const int32_t at[4] = {0, 0, 0, 0};
    set->CopySlice(SDataStream::kSumBuffer, fileY.data(), static_cast<uint32_t>(fileY.size()), 0,
                   at, true);
    const auto [low, high] = std::minmax_element(fileY.begin(), fileY.end());
    ASSERT_GT(*high - *low, 0) << "the saved data are flat";
    // The view's copy may have travelled packed into 16 bits.
    const double tolerance = (*high - *low) * 1e-3;
    for (size_t i = 0; i < fileY.size(); ++i)
      ASSERT_NEAR(shownY[i], fileY[i], tolerance) << "point " << i;

    // A dotted name keeps its stem; both files are complete and read back.
    savePath = dir_ / "run.1.txt";
    w.FileSaveAsExecute();
    ASSERT_TRUE(PumpUntil(w, [&] { return w.RemoteSave()->Empty(); })) << LogOf(w);
    EXPECT_GT(fs::file_size(dir_ / "run.1.exp"), 0u);
    EXPECT_GT(fs::file_size(dir_ / "run.1.d01"), 0u);
    EXPECT_NE(SExperiment::LoadExperiment((dir_ / "run.1.exp").string(), "d01", {}, true), nullptr);

    // Two copies into the buffer under one name; no temporary file stays.
    w.FileSaveToBufferExecute();
    w.FileSaveToBufferExecute();
    ASSERT_TRUE(PumpUntil(w, [&] { return w.BufferCount() == 3; })) << LogOf(w);
    EXPECT_EQ(std::string(w.BufferedExperiment(1)->GetName()), "Scan");
    EXPECT_EQ(std::string(w.BufferedExperiment(2)->GetName()), "Scan::1");
    // Named by itself in views and prints, not by the temporary files it came through.
    EXPECT_EQ(w.BufferedExperiment(1)->GetTitle(), "Scan");
    EXPECT_EQ(w.BufferedExperiment(1)->GetStream(0)->GetSize(0), shownY.size());
    ASSERT_FALSE(w.ClientTempPath().empty());
    EXPECT_TRUE(fs::is_empty(w.ClientTempPath()));

    // A buffered experiment is saved here, as itself.
    w.DataList()->SetSelected(1);
    savePath = dir_ / "copy.exp";
    w.FileDataSaveExecute();
    auto copy = SExperiment::LoadExperiment((dir_ / "copy.exp").string(), "d01", {}, true);
    EXPECT_EQ(copy->GetStream(0)->GetSize(0), shownY.size());

    // A saved file loaded into the buffer shows in the main view, with its data.
    {
      const fs::path reload = dir_ / "copy.exp";
      prompts_.modal = [&](QDialog& d) {
        return PlayUser(d, reload.string(), savePath.string(), saveFilter, copyName);
      };
      w.Files().FileLoadToBufferExecute();
      ASSERT_EQ(w.BufferCount(), 4u) << LogOf(w);
      const auto* loaded = &w.BufferedExperiment(3)->GetStreams();
      const auto& traces = w.View(0)->Traces();
      const auto reopened = std::find_if(traces.begin(), traces.end(), [&](const auto& t) {
        return t->Source.Streams == loaded && t->Trace.Count == shownY.size();
      });
      std::string seen;
      for (const auto& t : traces)
        seen += t->Trace.Name + " " + std::to_string(t->Trace.Count) +
                (t->Source.Streams == loaded ? " loaded" : "") + "; ";
      ASSERT_NE(reopened, traces.end()) << "the loaded data are not in the main view: " << seen;
      Shot(w, "main_loaded_to_buffer.png");
    }
    if (!gShotDir.empty()) {
      // The saved file opened again in the editor, and the windows met on the way.
      const fs::path reopen = out;
      prompts_.modal = [&](QDialog& d) {
        return PlayUser(d, reopen.string(), savePath.string(), saveFilter, copyName);
      };
      LogList(w)->clear();
      w.FileOpenExpOnlyExecute();
      // The server's report of the loaded experiment, and the data it sends after.
      const uint32_t before = w.View(0)->DataUpdatesReceived();
      PumpUntil(w, [&] { return w.View(0)->DataUpdatesReceived() > before; });
      Shot(w, "main_reopened.png");
      w.View(0)->DataListButton()->click();
      w.findChild<QAction*>("AccessRed")->trigger();
      PumpUntil(w, [&] { return w.PasswordWindow() != nullptr; });
      if (TFormPassword* password = w.PasswordWindow()) {
        password->show();
        Shot(*password, "password_dialog.png");
        password->close();
      }
    }
    prompts_.modal = nullptr;
  }

  // A program that does not compile, with stop on errors on (the default): an
  // editing slip, not an error of a run. The runner stays ready, Run stays
  // Run, and its click says at once why nothing starts; the corrected program
  // compiles and runs.
  void CompileAFaultyProgram(TFormMorvask& w) {
    const fs::path echo = ExampleFile("echo.exp");
    prompts_.modal = [&](QDialog& d) { return PlayUser(d, echo.string(), "", 1, ""); };
    w.FileLoadIniExecute();
    ASSERT_TRUE(PumpUntil(w, [&] { return w.windowTitle().contains("[Dummy"); })) << LogOf(w);
    w.FileOpenExpOnlyExecute();
    auto* editor = w.findChild<QPlainTextEdit*>("RichEditPPL");
    ASSERT_TRUE(PumpUntil(w, [&] { return editor->toPlainText().contains("pulse"); })) << LogOf(w);
    const QString good = editor->toPlainText();
    auto* run = w.findChild<QAction*>("ActionRun");
    auto* runButton = w.findChild<QToolButton*>("ButtonRun");
    ASSERT_TRUE(PumpUntil(w, [&] { return run->isEnabled(); })) << LogOf(w);

    editor->setPlainText(good + QStringLiteral("\nnosuchcommand 12 ??\n"));
    w.ButtonCompileClick();
    ASSERT_TRUE(PumpUntil(w, [&] { return !w.Session().Editor()->errorText.empty(); })) << LogOf(w);
    // The error was logged before the answer came: a stop would be under
    // way (the alert raised) or done (the runner stopped).
    ASSERT_NE(window_->LocalServer(), nullptr);
    EXPECT_FALSE(ServerLog->TestAlertBits(alertStopOnError));
    EXPECT_EQ(window_->LocalServer()->Runner().GetState(), SDemonImage::kReady);
    LogList(w)->clear();
    runButton->click();
    EXPECT_TRUE(PumpUntil(w, [&] {
      return LoggedIn(w, "Start refused. The experiment is not ready to run");
    })) << LogOf(w);
    EXPECT_EQ(w.RunnerState(), SDemonImage::kReady);

    editor->setPlainText(good);
    LogList(w)->clear();
    w.ButtonCompileClick();
    ASSERT_TRUE(PumpUntil(w, [&] { return LoggedIn(w, "Program compiled"); })) << LogOf(w);
    EXPECT_EQ(w.RunnerState(), SDemonImage::kReady);
    EXPECT_TRUE(PumpUntil(w, [&] { return run->isEnabled(); }));
    prompts_.modal = nullptr;
  }
};

// A run's pair opened for its settings and saved over itself as a header
// alone: the old data file goes in the same save, so no reader pairs it
// with the new header; a copy of that editor into the buffer, and that
// copy's save, are settings alone too, and a load back says so.
TEST_F(MainRoadTest, AHeaderSavedAloneOverAPairLeavesNoDataBesideIt) {
  Start(ServerSettings(kRoleServer));
  ASSERT_NO_FATAL_FAILURE(StartClient());
  TFormMorvask& w = *client_;
  const fs::path h = dir_ / "h.exp", data = dir_ / "h.d01";
  {
    auto pair = SExperiment::LoadExperiment(ExampleFile("echo.exp").string(), "d01", {}, false);
    ASSERT_TRUE(pair->SaveToFiles(h.string(), SSaveFormat{}, true, "", false));
  }
  ASSERT_TRUE(fs::exists(data));
  fs::path openPath = ExampleFile("echo.exp"), savePath = h;
  prompts_.modal = [&](QDialog& d) {
    return PlayUser(d, openPath.string(), savePath.string(), 1, "Copy");
  };
  w.FileLoadIniExecute();
  ASSERT_TRUE(PumpUntil(w, [&] { return w.windowTitle().contains("[Dummy"); })) << LogOf(w);
  openPath = h;
  w.FileOpenExpOnlyExecute();
  ASSERT_TRUE(PumpUntil(w, [&] {
    return w.findChild<QPlainTextEdit*>("RichEditPPL")->toPlainText().contains("pulse");
  })) << LogOf(w);
  ASSERT_FALSE(w.Session().Editor()->HoldsMeasuredData());

  prompts_.answer = SPromptService::Answer::kYes;  // replace h.exp
  w.FileSaveAsExecute();
  ASSERT_TRUE(PumpUntil(w, [&] { return w.RemoteSave()->Empty() && LoggedIn(w, "is removed"); }))
      << LogOf(w);
  EXPECT_FALSE(fs::exists(data)) << LogOf(w);
  const std::string header = ReadFileBytes(h);
  for (const char* line : {"datasize", "datacrc", "starttime", "finishtime", "totaltime"})
    EXPECT_EQ(header.find(std::string("\n") + line + " = "), std::string::npos) << line;
  EXPECT_TRUE(LoggedIn(w, "h.d01' is removed: it held the data of an earlier save")) << LogOf(w);

  // The buffer takes the header for what it is.
  const size_t before = w.BufferCount();
  w.Files().FileLoadToBufferExecute();
  ASSERT_EQ(w.BufferCount(), before + 1) << LogOf(w);
  EXPECT_FALSE(w.BufferedExperiment(before)->HoldsMeasuredData());
  ASSERT_TRUE(PumpUntil(w, [&] { return LoggedIn(w, "h.exp' holds settings only"); })) << LogOf(w);

  // Copy To Buffer of the editor without data, then that copy's own save.
  w.FileSaveToBufferExecute();
  ASSERT_TRUE(PumpUntil(w, [&] { return w.BufferCount() == before + 2; })) << LogOf(w);
  SExperiment* copy = w.BufferedExperiment(before + 1);
  EXPECT_EQ(std::string(copy->GetName()), "Copy");
  EXPECT_FALSE(copy->HoldsMeasuredData());
  EXPECT_TRUE(fs::is_empty(w.ClientTempPath()));
  savePath = dir_ / "c.exp";
  ASSERT_TRUE(w.SaveExperimentDialog(copy)) << LogOf(w);
  EXPECT_TRUE(fs::exists(dir_ / "c.exp")) << LogOf(w);
  EXPECT_FALSE(fs::exists(dir_ / "c.d01")) << LogOf(w);
  EXPECT_EQ(ReadFileBytes(dir_ / "c.exp").find("\ndatasize = "), std::string::npos);
  openPath = dir_ / "c.exp";
  w.Files().FileLoadToBufferExecute();
  ASSERT_TRUE(PumpUntil(w, [&] { return LoggedIn(w, "c.exp' holds settings only"); })) << LogOf(w);
  prompts_.modal = nullptr;
}

TEST_F(MainRoadTest, AFailedCompileLeavesTheRunnerReadyInOneProcess) {
  Start(ServerSettings(kRoleNoNetwork));
  CompileAFaultyProgram(*window_);
}

TEST_F(MainRoadTest, AFailedCompileLeavesTheRunnerReadyForAClientOverTcp) {
  Start(ServerSettings(kRoleServer));
  ASSERT_NO_FATAL_FAILURE(StartClient());
  CompileAFaultyProgram(*client_);
  // The server's own window shows the same.
  EXPECT_TRUE(PumpUntil(*window_, [&] { return window_->RunnerState() == SDemonImage::kReady; }));
}

TEST_F(MainRoadTest, InOneProcess) {
  Start(ServerSettings(kRoleNoNetwork));
  window_->resize(1200, 800);
  gShotDir = MORVASK_ARTIFACT_DIR;
  WalkTheRoad(*window_);
  gShotDir.clear();
}

TEST_F(MainRoadTest, AClientOverTcp) {
  Start(ServerSettings(kRoleServer));
  ASSERT_NO_FATAL_FAILURE(StartClient());
  // The client's link counts its traffic into the network monitor meanwhile.
  client_->findChild<QAction*>("NetworkMonitor")->trigger();
  TFormNetworkMonitor* monitor = client_->Commands().NetworkMonitor();
  ASSERT_NE(monitor, nullptr);
  double peak = 0;
  monitor->Monitor()->OnScaleChange = [&](SPlot1D*, const SFloatRect&, int) {
    peak = std::max(peak, monitor->Newest(1));
  };
  WalkTheRoad(*client_);
  monitor->Timer1Timer();
  peak = std::max(peak, monitor->Newest(1));
  EXPECT_GT(peak, 0) << "no traffic was counted";
  // The time axis ends now; the scale holds what was read.
  EXPECT_DOUBLE_EQ(monitor->Monitor()->PrimaryBoundBox().XTo, 0);
  EXPECT_GE(monitor->Monitor()->PrimaryBoundBox().YTo, monitor->Newest(1));
  fs::create_directories(MORVASK_ARTIFACT_DIR);
  monitor->grab().save(QStringLiteral(MORVASK_ARTIFACT_DIR "/network_monitor_run.png"));
}

}  // namespace
