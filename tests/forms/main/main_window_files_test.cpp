// The main window's experiment and file commands.
#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QTreeWidget>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "controls/spin_edit.h"
#include "core/byte_order.h"
#include "core/info_field.h"
#include "core/ini_file.h"
#include "core/text_utils.h"
#include "experiment/experiment.h"
#include "forms/dialogs/custom_info_form.h"
#include "forms/dialogs/form_options.h"
#include "forms/dialogs/rename_form.h"
#include "forms/dialogs/simple_ftp_browser.h"
#include "forms/views/data_list_box.h"
#include "forms/views/file_dialogs.h"
#include "main_window_fixture.h"
#include "net/remote_file_save.h"
#include "runner/demon.h"

namespace fs = std::filesystem;

namespace {

std::string TextOf(const STCPIPSerialBlock& block, int32_t id) {
  const SSerialBlock* item = Item(block, id);
  return item ? item->GetText() : std::string("<none>");
}

// Plays the user in the save dialog: picks filter entry `filter` and types
// `path`.
std::function<bool(QDialog&)> SaveAs(const std::string& path, int filter) {
  // The path and filter are captured by value because the returned function runs later, when the
  // dialog opens, and the caller's arguments may be gone by then.
  return [path, filter](QDialog& dialog) {
    auto* save = dynamic_cast<SSaveFileDialog*>(&dialog);
    if (!save) return false;
    save->SetFilterIndex(filter);
    save->selectFile(QString::fromStdString(path));
    save->accept();
    // The dialog can refuse accept() and stay open, for instance over a bad number in its
    // information fields, so the answer is taken from its result and not assumed.
    return save->result() == QDialog::Accepted;
  };
}

// Plays the user in the rename dialog. A dialog of another type is answered with false and left
// untouched.
std::function<bool(QDialog&)> Rename(const std::string& name) {
  return [name](QDialog& dialog) {
    auto* rename = dynamic_cast<TFormRename*>(&dialog);
    if (!rename) return false;
    rename->findChild<QLineEdit*>("EditName")->setText(QString::fromStdString(name));
    rename->accept();
    return true;
  };
}

class FileCommandsTest : public RecordingMainWindowTest {
protected:
  // Picks the recorded blocks with this code, in the order they were sent. The pointers borrow
  // from sent_.blocks: they may be used only until that list is cleared, so the tests call this
  // again after each clear.
  std::vector<const STCPIPSerialBlock*> Sent(int code) const {
    std::vector<const STCPIPSerialBlock*> found;
    for (const auto& b : sent_.blocks)
      if (b->Code == code) found.push_back(b.get());
    return found;
  }
};

TEST_F(FileCommandsTest, NewExperimentSendsTheStreamFormatUnlessKept) {
  // With format 1, loading the template must be followed by one edit that carries 1 in item 19,
  // and by the log message. With format 3, neither may appear.
  struct Case {
    int format;
    bool warned;
  };
  for (const Case c : {Case{1, true}, Case{3, false}}) {
    SCOPED_TRACE(c.format);
    StartRecording();
    window_->Options().TransientStreamFormat = static_cast<int8_t>(c.format);
    // The log is emptied so that a message found below can only come from this case's command.
    LogList()->clear();
    prompts_.modal = [](QDialog& d) { return ChooseInBrowser(d, "echo.tpl"); };
    window_->FileNewExecute();
    window_->PumpBlocks();
    auto loads = Sent(tcpLoadTPLEXPfile);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(IntOf(*loads[0], 0), 2);
    EXPECT_EQ(TextOf(*loads[0], 1), "echo.tpl");
    auto edits = Sent(tcpEditTPLEXPfile);
    EXPECT_EQ(Logged("The stream format was modified. See Options/Action/Experiment load/Data "
                     "format."),
              c.warned);
    if (c.warned) {
      ASSERT_EQ(edits.size(), 1u);
      EXPECT_EQ(IntOf(*edits[0], 19), 1);
    } else {
      EXPECT_TRUE(edits.empty());
    }
    prompts_.modal = nullptr;
    // The next case starts from a new window and an empty recording. Otherwise its count of
    // exactly one load would include the load of this case.
    window_.reset();
    sent_.blocks.clear();
  }
}

// Every command that replaces the editor's experiment guards its unsaved data
// as a run does: Cancel keeps everything, Yes replaces only after the save
// has arrived, No only after a copy went to the buffer.
TEST_F(FileCommandsTest, ReplacingTheEditorAsksAboutUnsavedData) {
  const std::string echo = ExampleFile("echo.exp").string();
  // The code is that of the block which carries out the replacement. Counting blocks with it shows
  // whether the command has gone ahead or is still held back.
  struct Case {
    const char* name;
    int code;
    std::function<void(TFormMorvask&)> run;
  };
  const std::vector<Case> cases = {
      {"New Experiment", tcpLoadTPLEXPfile, [](TFormMorvask& w) { w.FileNewExecute(); }},
      {"Load to Editor", tcpSendTPLEXPfile, [](TFormMorvask& w) { w.FileOpenExpOnlyExecute(); }},
      {"Copy To Editor", tcpSendTPLEXPfile,
       [](TFormMorvask& w) {
         // The action is enabled by hand so that the trigger does not depend on the state the
         // window has given it.
         auto* copy = w.findChild<QAction*>("ExperimentCopyFromData");
         copy->setEnabled(true);
         copy->trigger();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartRecording();
    window_->Options().TransientStreamFormat = 3;
    // A buffered experiment and a selected list row are prepared for every case, so that the copy
    // command has something to work on.
    window_->AddExperimentToBuffer(echo, "");
    window_->findChild<TDataListBox*>("DataView")->SetSelected(0);
    // One handler serves the different commands: a file dialog gets the example's path, and
    // anything else is treated as the template browser.
    prompts_.modal = [&echo](QDialog& d) {
      if (auto* open = dynamic_cast<SOpenFileDialog*>(&d)) {
        open->selectFile(QString::fromStdString(echo));
        open->accept();
        return open->result() == QDialog::Accepted;
      }
      return ChooseInBrowser(d, "echo.tpl");
    };
    SExperiment& editor = *window_->BufferedExperiment(0);
    // Nothing has been measured here, so the unsaved state is set directly. It is what makes the
    // commands ask their question.
    editor.dataState = 1;

    prompts_.answer = SPromptService::Answer::kCancel;
    c.run(*window_);
    window_->PumpBlocks();
    EXPECT_EQ(prompts_.messages.size(), 1u);
    EXPECT_TRUE(Sent(c.code).empty());
    EXPECT_EQ(editor.dataState, 1);

    prompts_.answer = SPromptService::Answer::kYes;
    // The starter below captures this request by reference and is held by the window, so the
    // request has to live until the window is reset at the end of the case.
    SFileSaveData request;
    // The starter takes the place of the save dialog. It opens a request whose ticket the test
    // keeps, which lets the test decide when the save ends and how. Its return value says whether
    // the save could begin.
    window_->SetSaveStarter([&](SExperiment&) {
      request =
          window_->RemoteSave()->AddRequest(SExperiment::fpHeader, (dir_ / "kept.exp").string());
      return request.Opened;
    });
    c.run(*window_);
    window_->PumpBlocks();
    // The save is still open at this point, so even after pumping the replacement must not have
    // been sent.
    EXPECT_TRUE(Sent(c.code).empty());
    // Ending the request with true reports the save as complete. The pump that follows then lets
    // the waiting replacement go out, exactly once.
    window_->RemoteSave()->RemoveRequest(request.Ticket, true);
    window_->PumpBlocks();
    EXPECT_EQ(Sent(c.code).size(), 1u);

    // A save that fails leaves the experiment where it is.
    sent_.blocks.clear();
    // The answer is still Yes, so the starter runs again and overwrites the request. The ticket
    // used on the next line is therefore the one of this second save, not of the finished one.
    c.run(*window_);
    AnswerSaveFailed(request.Ticket);
    EXPECT_TRUE(Sent(c.code).empty());
    EXPECT_TRUE(Logged("The experiment was not replaced: the data were not saved."));

    // No: the data go to the buffer first, then the editor is replaced.
    prompts_.answer = SPromptService::Answer::kNo;
    sent_.blocks.clear();
    c.run(*window_);
    window_->PumpBlocks();
    // The messages are counted over the whole case, with one question for each run: Cancel makes
    // 1, Yes 2, Yes with the failed save 3 and No 4.
    EXPECT_EQ(prompts_.messages.size(), 4u);
    EXPECT_FALSE(Sent(tcpAllData).empty());
    // The copy has been requested but has not arrived, so the editor must not be replaced yet.
    EXPECT_TRUE(Sent(c.code).empty());
    // Takes the waiting copies out of the queue until none is left; the loop needs no body because
    // taking them is the whole step. Only then does the next pump send the replacement.
    for (SFileSaveData copy; window_->RemoteSave()->TakeNext(copy);) {}
    window_->PumpBlocks();
    EXPECT_EQ(Sent(c.code).size(), 1u);
    prompts_.modal = nullptr;
    // The next case expects a single message after its Cancel, so the four of this case must not
    // carry over.
    prompts_.messages.clear();
    window_.reset();
    sent_.blocks.clear();
  }
}

TEST_F(FileCommandsTest, ConfigurationChoicesAreSentWithWhatTheyLoadOrSave) {
  StartRecording();
  // The same choice answers both commands, so the two blocks carry the same path and differ in
  // their code and in item 0, which is 0 for the load and 512 for the save.
  prompts_.modal = [](QDialog& d) { return ChooseInBrowser(d, "\\cfg2\\a.cfg"); };
  window_->FileLoadIniExecute();
  window_->FileSaveIniAsExecute();
  auto loads = Sent(tcpLoadCFGCFPfile);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(IntOf(*loads[0], 0), 0);
  EXPECT_EQ(TextOf(*loads[0], 1), "\\cfg2\\a.cfg");
  auto saves = Sent(tcpSaveCFGCFPfile);
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(IntOf(*saves[0], 0), 512);
  EXPECT_EQ(TextOf(*saves[0], 1), "\\cfg2\\a.cfg");
}

TEST_F(FileCommandsTest, CancelledChoicesSendNothing) {
  // No dialog handler is set, so no choice is made in any of the dialogs. The final check covers
  // the whole recording, which means that starting it must not leave a block behind either.
  StartRecording();
  window_->FileNewExecute();
  window_->FileLoadIniExecute();
  window_->FileSaveIniAsExecute();
  window_->FileRenameExpExecute();
  window_->FileSaveToBufferExecute();
  EXPECT_FALSE(window_->SaveExperimentDialog(window_->BufferedExperiment(0)));
  EXPECT_TRUE(sent_.blocks.empty()) << ::testing::PrintToString(Codes());
}

TEST_F(FileCommandsTest, RenamingTheEditorAsksTheServer) {
  StartRecording();
  prompts_.modal = Rename("Nutation");
  window_->FileRenameExpExecute();
  auto edits = Sent(tcpEditTPLEXPfile);
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(TextOf(*edits[0], SExperiment::sidExpName), "Nutation");
}

TEST_F(FileCommandsTest, SavingTheEditorSendsNameInformationAndOneRequestPerPart) {
  StartRecording();
  // Without this state the editor would count as holding no measured data, and the formats that
  // ask for data would be reduced to a header alone.
  window_->BufferedExperiment(0)->dataState = SExperiment::kDataUnsaved;  // after a run
  // Each request is a file name with the part kind expected in it. Only the last extension typed
  // is replaced: "run.1.txt" with filter 1 becomes "run.1.exp" for part 0 and "run.1.d01" for part
  // 1. Filter 4 asks for a single file, "report.tdms", while the name given to the experiment is
  // still "report.exp".
  struct Case {
    std::string typed;
    int filter;
    std::string fileName;
    std::vector<std::pair<std::string, int>> requests;
  };
  const fs::path d = dir_;
  const Case cases[] = {
      {"report", 4, "report.exp", {{"report.tdms", 3}}},
      {"run.1.txt", 1, "run.1.exp", {{"run.1.exp", 0}, {"run.1.d01", 1}}},
      {"table", 2, "table.exp", {{"table.exp", 0}, {"table.dat", 4}}},
      {"head", 3, "head.exp", {{"head.exp", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    sent_.blocks.clear();
    prompts_.modal = SaveAs((d / c.typed).string(), c.filter);
    ASSERT_TRUE(window_->SaveExperimentDialog(window_->BufferedExperiment(0)));
    auto edits = Sent(tcpEditTPLEXPfile);
    // The position of the edits matters: the second carries the file name and the third both kinds
    // of information. An edit added or moved in the save path breaks the indexes used here.
    ASSERT_EQ(edits.size(), 3u);
    EXPECT_EQ(TextOf(*edits[1], SExperiment::sidFileName), (d / c.fileName).string());
    EXPECT_NE(Item(*edits[2], SExperiment::sidSampleInfo), nullptr);
    EXPECT_NE(Item(*edits[2], SExperiment::sidExperimentInfo), nullptr);
    auto requests = Sent(tcpAllData);
    ASSERT_EQ(requests.size(), c.requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      SFileSaveData r;
      // Deserialize returns 0 on success. The block is read back into a request, so the check
      // covers what was really sent.
      ASSERT_EQ(r.Deserialize(*requests[i]), 0);
      EXPECT_EQ(r.FileName, (d / c.requests[i].first).string());
      EXPECT_EQ(r.PartKind, c.requests[i].second);
    }
    // The folder is remembered with a slash at its end.
    EXPECT_EQ(window_->Options().LastDirectory, d.string() + "/");
  }
  // Nothing has arrived yet: no file was touched.
  window_->RemoteSave()->Clear();
  EXPECT_FALSE(fs::exists(d / "report.tdms"));
  EXPECT_FALSE(fs::exists(d / "run.1.exp"));
}

// An editor that holds no measured data (a new experiment, a template, one
// loaded for its settings) is saved as a header that records no data file,
// whatever format asked for data, and the log says so.
TEST_F(FileCommandsTest, AnEditorWithoutDataIsSavedAsAHeaderAlone) {
  StartRecording();
  // The precondition of the test: if a new editor held data, the header fallback would never be
  // reached.
  ASSERT_FALSE(window_->BufferedExperiment(0)->HoldsMeasuredData());
  for (const int filter : {1, 2, 3}) {
    SCOPED_TRACE(filter);
    sent_.blocks.clear();
    LogList()->clear();
    prompts_.modal = SaveAs((dir_ / "empty").string(), filter);
    ASSERT_TRUE(window_->SaveExperimentDialog(window_->BufferedExperiment(0)));
    window_->PumpBlocks();
    auto requests = Sent(tcpAllData);
    ASSERT_EQ(requests.size(), 1u);
    SFileSaveData r;
    ASSERT_EQ(r.Deserialize(*requests[0]), 0);
    EXPECT_EQ(r.FileName, (dir_ / "empty.exp").string());
    EXPECT_EQ(r.PartKind, SExperiment::fpHeader);
    // Filter 3 asks for a header in the first place, so nothing is taken away from the user's
    // choice and the log stays silent. With filters 1 and 2 data were asked for, and the message
    // must appear.
    EXPECT_EQ(Logged("holds no measured data: it is saved as a header that records no data file."),
              filter != 3);
    // All three rounds save to the same "empty.exp", so the open request is dropped before the
    // next one asks for that file again.
    window_->RemoteSave()->Clear();
  }
}

TEST_F(FileCommandsTest, SavingUnsavedDataGoesThroughTheSaveDialog) {
  StartRecording();
  SExperiment& editor = *window_->BufferedExperiment(0);
  editor.dataState = 1;  // unsaved data
  prompts_.answer = SPromptService::Answer::kYes;
  prompts_.modal = SaveAs((dir_ / "kept").string(), 3);
  // The answer means that the save has only been started: the caller has to wait for it. Filter 3
  // saves the header alone, hence the single request below.
  EXPECT_EQ(window_->AskSaveUnsavedData(editor), TFormMorvask::SaveAnswer::kAfterSave);
  ASSERT_EQ(Sent(tcpAllData).size(), 1u);
  // Cancelled, the question stops what asked it.
  prompts_.modal = nullptr;
  // The prompt still answers Yes, but no handler plays the save dialog any more, so no file is
  // chosen. That has to stop the caller just as Cancel would.
  EXPECT_EQ(window_->AskSaveUnsavedData(editor), TFormMorvask::SaveAnswer::kStop);
}

TEST_F(FileCommandsTest, ASaveIntoAMissingFolderIsRefusedBeforeAnyRequest) {
  StartRecording();
  // The folder goes away after the user chose it, before the files are opened.
  fs::create_directories(dir_ / "gone");
  // The real choice is wrapped: the dialog accepts the path while the folder still exists, and the
  // folder is removed before control returns to the save. Removing it earlier would test the
  // dialog instead of the opening of the files.
  prompts_.modal = [this, choose = SaveAs((dir_ / "gone" / "x.exp").string(), 1)](QDialog& d) {
    const bool ok = choose(d);
    fs::remove_all(dir_ / "gone");
    return ok;
  };
  EXPECT_FALSE(window_->SaveExperimentDialog(window_->BufferedExperiment(0)));
  EXPECT_TRUE(Sent(tcpAllData).empty());
  EXPECT_EQ(prompts_.messages, std::vector<std::string>{"Can not open the file for saving."});
  // The failed opening must not leave a request behind that would wait for data nobody has asked
  // for.
  EXPECT_TRUE(window_->RemoteSave()->Empty());
}

TEST_F(FileCommandsTest, TheConfigurationViewerAsksForFilesAndShowsTheClientsOwn) {
  StartRecording();
  auto* combo = window_->findChild<QComboBox*>("ComboBoxIni");
  ASSERT_NE(combo, nullptr);
  combo->setCurrentIndex(2);
  window_->ComboBoxIniChange(true);
  auto requests = Sent(tcpFTPfile_request);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(IntOf(*requests[0], 0), 4);
  EXPECT_EQ(TextOf(*requests[0], 1), "");
  EXPECT_EQ(requests[0]->Tag, 2);

  // The answer comes back with the tag and is shown.
  auto answer = std::make_unique<SDataBlock>(tcpFTPfile);
  // The length counts the text without its closing zero: 10 bytes for the first line and 9 for the
  // second, line ends included.
  answer->SetPayload("[Network]\nServer=0\n", 19);
  answer->Tag = 2;
  answer->WriteHeader();
  window_->ProcessBlock(*answer);
  auto* memo = window_->findChild<QPlainTextEdit*>("MemoIniView");
  EXPECT_EQ(memo->toPlainText().toStdString(), "[Network]\nServer=0\n");

  sent_.blocks.clear();
  // This entry shows the client's own settings, so the text comes from the local file and no block
  // may be sent. The memo is checked for a key because it still held the previous answer until
  // now.
  combo->setCurrentIndex(3);
  window_->ComboBoxIniChange(true);
  EXPECT_TRUE(sent_.blocks.empty());
  EXPECT_NE(memo->toPlainText().toStdString().find("ClientLogFile="), std::string::npos);
  EXPECT_EQ(window_->findChild<QLineEdit*>("EditIniFileName")->text().toStdString(), settingsPath_);
}

TEST_F(FileCommandsTest, TheInformationWindowSendsSampleAndExperimentInformation) {
  StartRecording();
  prompts_.modal = [](QDialog& dialog) {
    if (!dynamic_cast<TCustomInfoForm*>(&dialog)) return false;
    dialog.accept();
    return true;
  };
  window_->InformationButtonClick();
  auto runner = Sent(tcpEditDemon);
  ASSERT_EQ(runner.size(), 1u);
  // Item 15 of the runner's edit holds the sample information. The sample goes out twice, once to
  // the runner and once with the experiment, while the experiment's own information goes only with
  // the latter.
  EXPECT_NE(Item(*runner[0], 15), nullptr);
  auto edits = Sent(tcpEditTPLEXPfile);
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_NE(Item(*edits[0], SExperiment::sidSampleInfo), nullptr);
  EXPECT_NE(Item(*edits[0], SExperiment::sidExperimentInfo), nullptr);
}

// One sample: what the Information window edits is what the runner holds and
// what the next save dialog starts from and saves; a change made in the save
// dialog with "Copy sample description" reaches the runner too.
TEST_F(FileCommandsTest, TheInformationWindowAndTheSaveDialogShowOneSample) {
  StartRecording();
  SInfoFieldOptions defs;
  // The definition and the value below are joined by the name "concentration". The definition goes
  // both to the runner's image and to the settings, so the two differ only in the sample they
  // hold.
  defs.options.emplace_back().FromIniText("128,0,1000,mM");
  defs.options.back().name = "concentration";
  SDemonImage& runner = window_->Session().Runner();
  runner.SubjectInfo = defs;
  window_->Options().Runner.SubjectInfo = defs;
  runner.SampleInfo.fields.emplace_back("concentration", kInfoNumber).number = 0.7;
  window_->Options().Runner.SampleInfo = SInfoFields();  // the settings' copy is older

  // The concentration's spin edit of the information frame a dialog holds.
  auto concentration = [](QDialog& dialog) -> SSpinEdit* {
    auto* frame = dialog.findChild<TCustomInfoFrame*>();
    return frame && !frame->Rows().empty() ? qobject_cast<SSpinEdit*>(frame->Rows()[0].Control)
                                           : nullptr;
  };
  // The concentration a block carries in its sample information item.
  auto sentConcentration = [](const STCPIPSerialBlock& block, int32_t id) {
    SInfoFields sample;
    const SSerialBlock* item = Item(block, id);
    if (!item) return -1.0;
    sample.Deserialize(*item);
    if (sample.fields.empty()) return -1.0;
    return sample.fields[0].number;
  };

  std::vector<std::string> shown;
  std::vector<std::string> refusals;
  prompts_.modal = [&](QDialog& dialog) {
    SSpinEdit* edit = concentration(dialog);
    if (!dynamic_cast<TCustomInfoForm*>(&dialog) || !edit) return false;
    shown.push_back(edit->text().toStdString());
    // A decimal comma is refused by name, never taken as 3: the window stays.
    edit->setText(QStringLiteral("3,5"));
    dialog.accept();
    // The messages are copied between the two accepts, so they show what the refusal alone said.
    // The second accept then has to succeed in the same window with the corrected text.
    refusals = prompts_.messages;
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    edit->setText(QStringLiteral("0.6 mM"));
    dialog.accept();
    return true;
  };
  window_->InformationButtonClick();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0],
            "S1. Concentration: \"3,5\" is not a number in mM. It has a decimal comma: numbers "
            "are "
            "written with a point (\"3.5\").");
  // No blocks are pumped before this check: the runner's image takes the new value at once, along
  // with the block that is sent.
  ASSERT_EQ(runner.SampleInfo.fields.size(), 1u);
  EXPECT_DOUBLE_EQ(runner.SampleInfo.fields[0].number, 0.6);
  auto runnerEdits = Sent(tcpEditDemon);
  ASSERT_EQ(runnerEdits.size(), 1u);
  EXPECT_DOUBLE_EQ(sentConcentration(*runnerEdits[0], 15), 0.6);

  // The save dialog refuses "3,5" the same way: nothing is saved.
  {
    prompts_.messages.clear();
    sent_.blocks.clear();
    const auto save = SaveAs((dir_ / "comma").string(), 3);
    prompts_.modal = [&, save](QDialog& dialog) {
      SSpinEdit* edit = concentration(dialog);
      if (!edit) return false;
      edit->setText(QStringLiteral("3,5"));
      save(dialog);
      const bool refused = dialog.result() != QDialog::Accepted;
      EXPECT_TRUE(refused);
      // A refused dialog is still open, so it is rejected here to end it without saving.
      if (refused) dialog.reject();
      return false;
    };
    window_->SaveExperimentDialog(window_->BufferedExperiment(0));
    ASSERT_FALSE(prompts_.messages.empty());
    EXPECT_NE(prompts_.messages[0].find("It has a decimal comma"), std::string::npos)
        << prompts_.messages[0];
    EXPECT_TRUE(Sent(tcpEditTPLEXPfile).empty());
    EXPECT_DOUBLE_EQ(runner.SampleInfo.fields[0].number, 0.6);
    window_->RemoteSave()->Clear();
  }

  // The cases build on each other and must keep their order, because what the runner holds after
  // one is what the next dialog shows. The Information window left 0.6. The second case saves 0.5
  // without copying, so the third still starts from 0.6; that one copies 0.4, and the fourth
  // starts from 0.4 with nothing typed.
  struct Case {
    bool copy;
    const char* typed;  // nullptr: as shown
    const char* dialogShows;
    double saved, runnerHolds;
  };
  const Case cases[] = {
      {false, nullptr, "0.6 mM", 0.6, 0.6},
      {false, "0.5", "0.6 mM", 0.5, 0.6},  // saved so, the sample stays
      {true, "0.4", "0.6 mM", 0.4, 0.4},   // copied: the sample changes
      {false, nullptr, "0.4 mM", 0.4, 0.4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dialogShows + std::string(c.typed ? c.typed : ""));
    sent_.blocks.clear();
    shown.clear();
    window_->Options().CopySampleDsc = c.copy;
    prompts_.modal = [&, save = SaveAs((dir_ / "run1").string(), 3)](QDialog& dialog) {
      SSpinEdit* edit = concentration(dialog);
      if (!edit) return false;
      shown.push_back(edit->text().toStdString());
      if (c.typed) edit->setText(QString::fromLatin1(c.typed));
      return save(dialog);
    };
    ASSERT_TRUE(window_->SaveExperimentDialog(window_->BufferedExperiment(0)));
    EXPECT_EQ(shown, std::vector<std::string>{c.dialogShows});
    auto edits = Sent(tcpEditTPLEXPfile);
    ASSERT_EQ(edits.size(), 3u);
    EXPECT_DOUBLE_EQ(sentConcentration(*edits[2], SExperiment::sidSampleInfo), c.saved);
    EXPECT_DOUBLE_EQ(runner.SampleInfo.fields[0].number, c.runnerHolds);
    // The runner gets an edit only when the sample is copied, exactly one in that case.
    EXPECT_EQ(Sent(tcpEditDemon).size(), c.copy ? 1u : 0u);
    window_->RemoteSave()->Clear();
  }
}

TEST_F(FileCommandsTest, TheLogIsSavedAndCleaned) {
  StartRecording();
  window_->ProcessBlock(*LogBlock("first line", 0));
  // Answers the request for a file name with a fixed path and ignores the arguments. The path has
  // no extension, so finding "session.log" shows that the command adds it.
  struct SavePrompts : ScriptedPrompts {
    std::string SaveFileName(QWidget*, const std::string&, const std::string&,
                             const std::string&) override {
      return path;
    }
    std::string path;
  } prompts;
  prompts.path = (dir_ / "session").string();
  // Declared after the prompts it refers to, so it is destroyed before them.
  SPromptScope scope(prompts);
  window_->FileSaveLogExecute();
  EXPECT_NE(ReadFileBytes(dir_ / "session.log").find("first line"), std::string::npos);
  window_->ErrorLogClean1Execute();
  EXPECT_EQ(LogList()->count(), 0);
}

// The example's settings show their information fields in the Information
// window; what is edited there reaches the settings file at close, unless
// the settings say to erase the sample description.
TEST_F(FileCommandsTest, TheExampleSettingsInformationFieldsAreShownAndKeptAtClose) {
  for (const bool erase : {false, true}) {
    SCOPED_TRACE(erase);
    // Each round works on a fresh copy, "dummy0.ini" and then "dummy1.ini", because closing the
    // window writes to the settings file.
    settingsPath_ = (dir_ / ("dummy" + std::to_string(erase) + ".ini")).string();
    WriteFileBytes(settingsPath_, ReadFileBytes(ExampleFile("dummy.ini")));
    {
      // Folders and logs of the test's own, and no configuration to load.
      SIniFileEx ini(settingsPath_);
      const std::string examples = ExampleFile("dummy.ini").parent_path().string();
      for (const char* key : {"tpldir", "cfgdir", "datdir"}) ini.WriteString("dir", key, examples);
      ini.WriteString("dir", "asavedir", (dir_ / "autosave").string());
      ini.WriteString("logging", "ClientLogFile", ClientLog());
      ini.WriteString("logging", "ServerLogFile", (dir_ / "server.log").string());
      ini.WriteString("Action", "StartupMode", "1");
      ini.WriteString("Action", "EraseSampleDsc", erase ? "1" : "0");
      // The changes have to be in the file before the window below is created, since it reads its
      // settings from this same path.
      ini.UpdateFile();
    }
    window_ = std::make_unique<TFormMorvask>(std::vector<std::string>{"-I" + settingsPath_},
                                             (dir_ / "morvask4epr").string());
    // The sample field definitions of the settings reach the runner and come
    // back in its report.
    ASSERT_TRUE(PumpUntil([&] {
      return window_->Session().Runner().SubjectInfo.options.size() == 4;
    })) << window_->Session().Runner().SubjectInfo.options.size();

    int sampleRows = 0, experimentRows = 0;
    std::string shownSample;
    prompts_.modal = [&](QDialog& dialog) {
      auto* info = dynamic_cast<TCustomInfoForm*>(&dialog);
      if (!info) return false;
      for (const auto& row : info->Frame()->Rows()) {
        ++(row.Sample ? sampleRows : experimentRows);
        auto* edit = qobject_cast<QLineEdit*>(row.Control);
        // Only the first sample row is read and edited; the others are just counted. The control
        // is checked because a row need not hold a line edit.
        if (row.Sample && row.Index == 0 && edit) {
          shownSample = edit->text().toStdString();
          edit->setText(QStringLiteral("edited sample"));
        }
      }
      dialog.accept();
      return true;
    };
    window_->InformationButtonClick();
    prompts_.modal = nullptr;
    EXPECT_EQ(sampleRows, 4);
    EXPECT_EQ(experimentRows, 3);
    EXPECT_EQ(shownSample, "DPPH powder");

    ASSERT_TRUE(window_->FormClose());
    window_.reset();
    // The file is opened again after the window is gone, so the values come from what was written
    // at close and not from memory.
    SIniFileEx saved(settingsPath_);
    EXPECT_EQ(saved.ReadString("sample_info", "sample", "<none>"),
              erase ? "<none>" : "edited sample");
    // The definitions stay either way.
    EXPECT_NE(saved.ReadString("subject_info_opt", "sample", "<none>"), "<none>");
  }
}

}  // namespace

// The lab's buffer may take a saved header alone: when its data file is
// missing, the log says so and the buffer's name shows it; a whole pair
// loads with its values and no such word.
TEST_F(FileCommandsTest, ABufferedHeaderWhoseDataAreMissingSaysSo) {
  StartRecording();
  const std::string path = (dir_ / "lost.exp").string();
  {
    // The example is saved under a new name in the test's own folder, so that its data file can be
    // removed without touching the example.
    auto pair = SExperiment::LoadExperiment(ExampleFile("echo.exp").string(), "d01", {}, false);
    ASSERT_TRUE(pair->SaveToFiles(path, SSaveFormat{}, true, "", false));
  }
  SExperiment* whole = window_->Session().AddExperimentToBuffer(path, "");
  ASSERT_NE(whole, nullptr);
  // The same path is loaded twice, first with its data file and then without. This first load
  // shows that the mark in the name depends on the missing file alone.
  EXPECT_EQ(std::string(whole->GetName()).find("(data missing)"), std::string::npos);
  window_->PumpBlocks();
  EXPECT_FALSE(Logged("its data are missing"));
  fs::remove(ChangeExtension(path, "d01"));
  SExperiment* alone = window_->Session().AddExperimentToBuffer(path, "");
  ASSERT_NE(alone, nullptr);
  EXPECT_NE(std::string(alone->GetName()).find("(data missing)"), std::string::npos)
      << alone->GetName();
  window_->PumpBlocks();
  // One thing said: the header is taken alone, with no advice on doing so.
  EXPECT_TRUE(Logged("does not exist. Its header is taken alone: its data are missing."));
  EXPECT_FALSE(Logged("To load its header alone"));
}

// A Load to Buffer whose file cannot be read adds nothing: the buffer list
// stays as it was and the log says why at the default level.
TEST_F(FileCommandsTest, ALoadToBufferThatCannotReadItsFileAddsNothing) {
  StartRecording();
  // The dialog offers only files it can see: each file is a sound header
  // when it is chosen and becomes the case right after.
  struct Case {
    std::string what;
    std::string name;
    // Turns the sound header into the faulty file after the dialog has accepted it.
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"a missing file", "gone.exp", [](const fs::path& f) { fs::remove(f); }, "does not exist."},
      {"a text file that is no header", "notes.exp",
       [](const fs::path& f) { WriteFileBytes(f, "a text file, not a header\n"); },
       "is not an experiment header"},
  };
  // A link another user made is not followed; only root can make one here.
  if (::geteuid() == 0) {
    // The target is a sound header, so the refusal can only be due to the link itself.
    fs::copy_file(ExampleFile("echo.exp"), dir_ / "theirs.exp");
    cases.push_back({"a header behind another user's link", "link.exp",
                     [this](const fs::path& f) {
                       fs::remove(f);
                       fs::create_symlink(dir_ / "theirs.exp", f);
                       constexpr uid_t kNobody = 65534;
                       // lchown changes the owner of the link, whereas chown would follow it and
                       // change the target.
                       ASSERT_EQ(::lchown(f.c_str(), kNobody, kNobody), 0);
                     },
                     "link.exp' is a link another user made: it is not followed."});
  }
  window_->AddExperimentToBuffer(ExampleFile("echo.exp").string(), "kept");
  // Counted after one experiment has been added, so the check also shows that a refused load does
  // not remove what is already there.
  const size_t before = window_->BufferCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir_ / c.name;
    fs::copy_file(ExampleFile("echo.exp"), file);
    LogList()->clear();
    prompts_.modal = [&](QDialog& d) {
      auto* open = dynamic_cast<SOpenFileDialog*>(&d);
      if (!open) return false;
      open->selectFile(QString::fromStdString(file.string()));
      open->accept();
      // This must come after accept(), which needs the file to be visible and sound. The command
      // reads the file only after this handler returns, and so meets the faulty one.
      c.make(file);
      return true;
    };
    window_->FileLoadToBufferExecute();
    window_->PumpBlocks();
    EXPECT_EQ(window_->BufferCount(), before);
    std::string line;
    for (const auto& l : LogLines())
      if (l.find("Experiment load refused: ") != std::string::npos) line = l;
    EXPECT_NE(line.find(c.reason), std::string::npos) << ::testing::PrintToString(LogLines());
    // rfind from position 0 finds the text only at the very start, so this tests that the line
    // begins with "E ".
    EXPECT_EQ(line.rfind("E ", 0), 0u) << line;
    EXPECT_TRUE(Sent(tcpSendTPLEXPfile).empty());
  }
  // The refusals are reported in the log alone; no error box may appear in any case.
  EXPECT_TRUE(prompts_.errors.empty());
}
