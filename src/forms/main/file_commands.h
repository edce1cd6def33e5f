#pragma once
// TFileCommands: the main window's File menu and the commands around it:
// new experiment from a server template, loading experiments into the
// editor or the buffer, copies between them, renaming, saving (the editor's
// experiment through the server, buffered ones here), configurations on the
// server, the log, the information windows and the configuration viewer.
// Its dialogs get the session, the options and the window as their parent.
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/info_field.h"

class QComboBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QWidget;
class SClientSession;
class SExperiment;
class SProgramOptions;
class STCPIPSerialBlock;
class TMainViews;

class TFileCommands : public QObject {
  Q_OBJECT
public:
  // window: the parent of the dialogs (closed by "Exit"); logList: the log
  // page's list.
  TFileCommands(QWidget& window, SClientSession& session, SProgramOptions& options,
                TMainViews& views, QListWidget* logList);

  // The configuration viewer, into page.
  void BuildIniPage(QWidget* page);

  void FileNewExecute();
  void FileOpenExpOnlyExecute();
  void FileLoadToBufferExecute();
  void FileSaveToBufferExecute();
  void ExperimentCopyFromDataExecute();
  void FileRenameExpExecute();
  void FileRenameDataExecute();
  void FileBufferDeleteExecute();
  void FileSaveAsExecute();
  void FileDataSaveExecute();
  void FileSaveProgramExecute();
  void ExpRevertExecute();
  void FileLoadIniExecute();
  void FileSaveIniAsExecute();
  void FileSaveLogExecute();
  void ErrorLogClean1Execute();
  void FileExitExecute();
  void DataInfoActionExecute();
  void InformationButtonClick();
  // The configuration viewer; fromUser asks the server for the file first.
  void ComboBoxIniChange(bool fromUser);
  // The interactive save of an experiment: the editor's through the server,
  // a buffered one written here. True when the save began.
  bool SaveExperimentDialog(SExperiment* experiment);
  // The sample information the program holds now, which the Information
  // window edits and the next save dialog starts from: the runner's, or the
  // settings' until the runner has told its own.
  const SInfoFields& CurrentSampleInfo() const;

  // The unsaved-data question: go on, stop, or go on once the save started
  // by "Yes" has arrived completely.
  enum class SaveAnswer { kGoOn, kStop, kAfterSave };
  SaveAnswer AskSaveUnsavedData(SExperiment& experiment);
  // Starts the interactive save of an experiment; true when a save began.
  // The save dialog unless a test puts its own in.
  void SetSaveStarter(std::function<bool(SExperiment&)> starter) {
    saveStarter_ = std::move(starter);
  }
  // The program editor's lines (the window's program page).
  std::function<std::vector<std::string>()> EditorLines;

private:
  // The file the user picks among those the server offers; empty when
  // cancelled.
  std::string ServerFileChoice(const std::string& caption, int32_t kind, bool save);
  // Sends what replaces the editor's experiment once its data are saved or
  // given up; false when the editor stays as it is (the question was
  // cancelled, or its data could not be kept).
  bool ReplaceEditor(std::vector<std::unique_ptr<STCPIPSerialBlock>> blocks);
  std::string ExperimentFilter(const char* experimentsCaption) const;
  std::string SaveFilter() const;
  // Takes sample as the runner's sample information, here and on the server.
  void SendRunnerSampleInfo(const SInfoFields& sample);

  QWidget& window_;
  SClientSession& session_;
  SProgramOptions& options_;
  TMainViews& views_;
  QListWidget* logList_;
  std::function<bool(SExperiment&)> saveStarter_;
  // The configuration viewer (children of its page).
  QComboBox* comboBoxIni_ = nullptr;
  QLineEdit* editIniFileName_ = nullptr;
  QPlainTextEdit* memoIniView_ = nullptr;
};
