// The main window's experiment and file commands: new experiment, loading
// and copying between editor and buffer, renaming, saving (through the
// server for the editor's experiment, locally for buffered ones),
// configurations on the server, the log and the configuration viewer.
#include "forms/main/file_commands.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>

#include "controls/take_on_leave.h"
#include "core/atomic_file.h"
#include "core/ini_file.h"
#include "core/mail_box.h"
#include "core/private_temp_dir.h"
#include "core/tcpip_serial_block.h"
#include "core/text_utils.h"
#include "experiment/experiment.h"
#include "forms/dialogs/custom_info_form.h"
#include "forms/dialogs/rename_form.h"
#include "forms/dialogs/simple_ftp_browser.h"
#include "forms/main/main_views.h"
#include "forms/program_options.h"
#include "forms/prompt_service.h"
#include "forms/session/client_session.h"
#include "forms/session/command_guard.h"
#include "forms/views/data_list_box.h"
#include "forms/views/file_dialogs.h"
#include "forms/views/form_data_info.h"

namespace {

const char* const kFileCommandsSource = "Morvask";
// Data states of an experiment: unsaved data; data no longer asked about, a
// mark of this window's own that the server's states never take.
constexpr uint8_t kUnsavedData = SExperiment::kDataUnsaved;
constexpr uint8_t kDataKept = 3;

// Listing kinds of the server's file browser (the low byte of a
// configuration request's item 0); the high byte says what is loaded or saved.
constexpr int32_t kListConfigurations = 0;
constexpr int32_t kListTemplates = 2;
constexpr int32_t kSaveConfigAndPulses = 0x200;
// tcpEditTPLEXPfile item of the transient stream format.
constexpr int32_t kStreamFormatItem = 19;
// TransientStreamFormat that keeps the format stored in the experiment.
constexpr int8_t kKeepStreamFormat = 3;
// tcpEditDemon item of the sample information.
constexpr int32_t kRunnerSampleInfoItem = 15;
// Save formats: the 1-based filter entries of the save dialog.
constexpr int kSaveWithData = 1;
constexpr int kSaveWithText = 2;
constexpr int kSaveHeaderOnly = 3;
// Entries of the configuration viewer.
enum : int { kViewDevice = 0, kViewPulse = 1, kViewServer = 2, kViewClient = 3 };
// File kinds of tcpFTPfile_request.
constexpr int32_t kFileDeviceConfig = 0;
constexpr int32_t kFilePulseConfig = 1;
constexpr int32_t kFileServerSettings = 4;

std::string DirectoryOf(const std::string& path) {
  const std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

std::unique_ptr<STCPIPSerialBlock> InfoBlock(const SInfoFields& sample,
                                             const SInfoFields& experiment) {
  auto block = std::make_unique<STCPIPSerialBlock>(tcpEditTPLEXPfile);
  sample.Serialize(block->Items.emplace_back(SExperiment::sidSampleInfo), false);
  experiment.Serialize(block->Items.emplace_back(SExperiment::sidExperimentInfo), false);
  block->PackItems();
  block->BuildDataBlock();
  return block;
}

std::unique_ptr<STCPIPSerialBlock> ExperimentBlock(SExperiment& experiment) {
  auto block = std::make_unique<STCPIPSerialBlock>(tcpSendTPLEXPfile);
  {
    const SExperimentLock lock(experiment);
    experiment.Serialize(*block, 0);
  }
  block->BuildDataBlock();
  return block;
}

}  // namespace

// --- buffer helpers --------------------------------------------------------------

std::string TFileCommands::ServerFileChoice(const std::string& caption, int32_t kind, bool save) {
  TSimpleFTPBrowser browser(&window_);
  browser.SetConnection(options_.Network.Host, options_.Network.Port);
  browser.SetPeerSource(session_.Link());
  browser.setWindowTitle(QString::fromStdString(caption));
  browser.SetSaveMode(save);
  browser.SetListingKind(kind);
  if (!Prompts().RunModal(browser)) return {};
  return browser.ChosenPath();
}

TFileCommands::TFileCommands(QWidget& window, SClientSession& session, SProgramOptions& options,
                             TMainViews& views, QListWidget* logList)
    : QObject(&window),
      window_(window),
      session_(session),
      options_(options),
      views_(views),
      logList_(logList),
      saveStarter_([this](SExperiment& experiment) { return SaveExperimentDialog(&experiment); }) {}

void TFileCommands::BuildIniPage(QWidget* page) {
  QWidget* ini = page;
  auto* iniRow = new QHBoxLayout();
  comboBoxIni_ = new QComboBox(ini);
  comboBoxIni_->setObjectName(QStringLiteral("ComboBoxIni"));
  comboBoxIni_->addItems({QStringLiteral("Device"), QStringLiteral("Pulse"),
                          QStringLiteral("Server"), QStringLiteral("Client")});
  comboBoxIni_->setCurrentIndex(-1);
  connect(comboBoxIni_, &QComboBox::activated, this,
          [this] { Guarded(session_.Link(), "ComboBoxIni", [this] { ComboBoxIniChange(true); }); });
  iniRow->addWidget(comboBoxIni_);
  editIniFileName_ = new QLineEdit(ini);
  editIniFileName_->setObjectName(QStringLiteral("EditIniFileName"));
  editIniFileName_->setReadOnly(true);
  iniRow->addWidget(editIniFileName_, 1);
  static_cast<QVBoxLayout*>(ini->layout())->addLayout(iniRow);
  memoIniView_ = new QPlainTextEdit(ini);
  memoIniView_->setObjectName(QStringLiteral("MemoIniView"));
  memoIniView_->setReadOnly(true);
  memoIniView_->setLineWrapMode(QPlainTextEdit::NoWrap);
  ini->layout()->addWidget(memoIniView_);
}

// --- experiment commands -----------------------------------------------------------

void TFileCommands::FileNewExecute() {
  const std::string path = ServerFileChoice("Select experiment template", kListTemplates, false);
  if (path.empty()) return;
  std::vector<std::unique_ptr<STCPIPSerialBlock>> blocks;
  blocks.push_back(
      STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, kListTemplates, 1, path));
  if (options_.TransientStreamFormat != kKeepStreamFormat) {
    SMailBox::Print(session_.Link(), kFileCommandsSource, mlWarning,
                    "The stream format was modified. See Options/Action/Experiment load/Data "
                    "format.");
    blocks.push_back(STCPIPSerialBlock::WithInt(tcpEditTPLEXPfile, kStreamFormatItem,
                                                options_.TransientStreamFormat));
  }
  ReplaceEditor(std::move(blocks));
}

bool TFileCommands::ReplaceEditor(std::vector<std::unique_ptr<STCPIPSerialBlock>> blocks) {
  // Whatever replaces the editor's experiment asks about its data as a run does.
  SExperiment* editor = session_.Editor();
  const bool unsaved = editor && editor->dataState == kUnsavedData;
  if (editor && AskSaveUnsavedData(*editor) == SaveAnswer::kStop) return false;
  // "No" gives up the file, not the data: they go to the buffer first, and a
  // copy that fails leaves the editor as it is.
  if (unsaved && editor->dataState == kDataKept &&
      !session_.RequestExperimentFiles(std::string(), kSaveWithData, true,
                                       session_.MakeUniqueBufferName(editor->GetName()))) {
    editor->dataState = kUnsavedData;
    SMailBox::Print(session_.Link(), kFileCommandsSource, mlWarning,
                    "The experiment was not replaced: the data were not saved.");
    return false;
  }
  session_.SendAfterSaves(std::move(blocks));
  return true;
}

std::string TFileCommands::ExperimentFilter(const char* experimentsCaption) const {
  const std::string& e = options_.ExpExt;
  const std::string& t = options_.TplExt;
  return std::string(experimentsCaption) + " (*." + e + ")|*." + e + "|Template Files (*." + t +
         ")|*." + t + "|All Files (*.*)|*.*";
}

void TFileCommands::FileOpenExpOnlyExecute() {
  SOpenFileDialog dialog(&window_, &options_);
  dialog.setWindowTitle(QStringLiteral("Open Experiment File"));
  dialog.SetFilter(ExperimentFilter("Experiment files"));
  dialog.SetInitialDir(options_.LastDirectory);
  if (!Prompts().RunModal(dialog)) return;
  const std::string file = dialog.FileName();
  if (file.empty()) return;
  options_.LastDirectory = DirectoryOf(file);
  std::string refusal;
  auto experiment = session_.LoadClientExperiment(file, &refusal);
  // Refused whole, as over the link, before anything is asked: the editor
  // and its unsaved data stay as they are.
  if (!experiment) return Prompts().ShowError(&window_, refusal);
  experiment->sampleInfo.MergeDefinitions(options_.Runner.SubjectInfo, true);
  experiment->expInfo.MergeDefinitions(options_.Runner.ExperimentInfo, true);
  const bool withData = experiment->HoldsMeasuredData();
  std::vector<std::unique_ptr<STCPIPSerialBlock>> blocks;
  blocks.push_back(ExperimentBlock(*experiment));
  // The experiment the editor takes carries no values: none of its items does.
  if (ReplaceEditor(std::move(blocks)) && withData)
    SMailBox::Printf(session_.Link(), kFileCommandsSource, mlNotice,
                     "Load to Editor takes the settings of '%s' only: its data stay in the file "
                     "(Load to Buffer shows them).",
                     file.c_str());
}

void TFileCommands::FileLoadToBufferExecute() {
  SOpenFileDialog dialog(&window_, &options_);
  dialog.setWindowTitle(QStringLiteral("Open Experiment File"));
  dialog.SetFilter(ExperimentFilter("Exp Files"));
  dialog.SetInitialDir(options_.LastDirectory);
  dialog.SetMultiSelect(true);
  if (!Prompts().RunModal(dialog)) return;
  const std::vector<std::string> files = dialog.FileNames();
  if (files.empty()) return;
  // A file that cannot be read adds nothing (the log says why); the others load.
  SExperiment* last = nullptr;
  for (const std::string& file : files)
    if (SExperiment* added = session_.AddExperimentToBuffer(file, std::string())) last = added;
  options_.LastDirectory = DirectoryOf(files.back());
  if (dialog.PreviewToggleState() && last) session_.Send(ExperimentBlock(*last));
}

void TFileCommands::FileSaveToBufferExecute() {
  // What the window shows is what is copied: a value typed is taken first.
  if (!session_.Editor() || !TakeTypedIn(window_)) return;
  TFormRename rename(&window_);
  rename.SetTexts("Copy Experiment to Buffer", "The name of Data", "Create", "Cancel",
                  session_.Editor()->GetName());
  if (!Prompts().RunModal(rename)) return;
  // Copied as what it is: an editor without data gives its settings alone.
  const bool withData = session_.Editor()->HoldsMeasuredData();
  session_.RequestExperimentFiles(std::string(), withData ? kSaveWithData : kSaveHeaderOnly, true,
                                  session_.MakeUniqueBufferName(rename.Name()));
}

void TFileCommands::ExperimentCopyFromDataExecute() {
  SExperiment* selected = views_.SelectedBufferExperiment();
  if (!selected || !session_.Editor()) return;
  const bool withData = selected->HoldsMeasuredData();
  const std::string name = selected->GetName();
  std::vector<std::unique_ptr<STCPIPSerialBlock>> blocks;
  blocks.push_back(ExperimentBlock(*selected));
  // As Load to Editor: the editor takes no values, and says so.
  if (ReplaceEditor(std::move(blocks)) && withData)
    SMailBox::Printf(session_.Link(), kFileCommandsSource, mlNotice,
                     "Copy To Editor takes the settings of '%s' only: its data stay in the buffer.",
                     name.c_str());
}

void TFileCommands::FileRenameExpExecute() {
  if (!session_.Editor()) return;
  TFormRename rename(&window_);
  rename.SetTexts("Rename Experiment", "Experiment name", "Rename", "Cancel",
                  session_.Editor()->GetName());
  if (!Prompts().RunModal(rename)) return;
  session_.Send(
      STCPIPSerialBlock::WithText(tcpEditTPLEXPfile, SExperiment::sidExpName, rename.Name()));
}

void TFileCommands::FileRenameDataExecute() {
  SExperiment* selected = views_.SelectedBufferExperiment();
  if (!selected) return;
  TFormRename rename(&window_);
  rename.SetTexts("Rename Data", "Data name", "Rename", "Cancel", selected->GetName());
  if (!Prompts().RunModal(rename)) return;
  selected->name = rename.Name();
  views_.RefreshDataList();
  views_.RefreshViews();
}

void TFileCommands::FileBufferDeleteExecute() {
  SExperiment* selected = views_.SelectedBufferExperiment();
  if (!selected) return;
  views_.RemoveSources(*selected);
  session_.RemoveBufferedExperiment(selected);
}

void TFileCommands::FileSaveAsExecute() {
  // What the window shows is what is saved: a value typed is taken first.
  if (!!session_.Editor() && TakeTypedIn(window_)) SaveExperimentDialog(session_.Editor());
}

void TFileCommands::FileDataSaveExecute() {
  if (SExperiment* selected = views_.SelectedBufferExperiment()) SaveExperimentDialog(selected);
}

void TFileCommands::FileSaveProgramExecute() {
  if (!session_.Editor()) return;
  SExperiment& editor = *session_.Editor();
  {
    const SExperimentLock lock(editor);
    editor.programText = EditorLines ? EditorLines() : editor.programText;
  }
  const std::string& t = options_.TplExt;
  const std::string path =
      Prompts().SaveFileName(&window_, "Save template", options_.TplDir,
                             "Template files (*." + t + ")|*." + t + "|All files (*.*)|*.*");
  if (path.empty()) return;
  const std::string target = std::filesystem::path(path).has_extension() ? path : path + "." + t;
  std::string error;
  if (!editor.SaveToFiles(target, SaveFormatOf(options_.Runner), options_.Runner.NormalizeData,
                          options_.Runner.ProgramVersion, true, &error))
    Prompts().ShowError(&window_, error);
}

void TFileCommands::ExpRevertExecute() {
  session_.Send(STCPIPSerialBlock::WithText(tcpRevertTPLEXPfile, 0, ""));
}

void TFileCommands::FileLoadIniExecute() {
  const std::string path =
      ServerFileChoice("Select configuration file", kListConfigurations, false);
  if (path.empty()) return;
  session_.Send(
      STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, kListConfigurations, 1, path));
}

void TFileCommands::FileSaveIniAsExecute() {
  const std::string path = ServerFileChoice("Save All Configs as ...", kListConfigurations, true);
  if (path.empty()) return;
  session_.Send(
      STCPIPSerialBlock::WithIntAndText(tcpSaveCFGCFPfile, 0, kSaveConfigAndPulses, 1, path));
}

void TFileCommands::FileSaveLogExecute() {
  const std::string& l = options_.LogExt;
  std::string path =
      Prompts().SaveFileName(&window_, "Save error log", options_.LastDirectory,
                             "Log files (*." + l + ")|*." + l + "|All files (*.*)|*.*");
  if (path.empty()) return;
  if (!std::filesystem::path(path).has_extension()) path += "." + l;
  std::string text;
  for (int i = 0; i < logList_->count(); ++i)
    text += logList_->item(i)->text().toStdString() + "\n";
  std::string reason;
  if (!WriteFileAtomically(path, text, &reason))
    return Prompts().ShowError(&window_, "Can't write " + path + ": " + reason);
  options_.LastDirectory = DirectoryOf(path);
}

void TFileCommands::ErrorLogClean1Execute() { logList_->clear(); }

void TFileCommands::FileExitExecute() { window_.close(); }

void TFileCommands::DataInfoActionExecute() {
  SExperiment* selected = views_.SelectedBufferExperiment();
  if (!selected) return;
  const auto& o = options_;
  const SFloatRect box(o.PrintBorderX, 1 - o.PrintBorderX, o.PrintBorderY, 1 - o.PrintBorderY);
  TFormDataInfo info(&window_, box, &o.Print, o.View, selected);
  Prompts().RunModal(info);
}

void TFileCommands::InformationButtonClick() {
  if (!session_.Editor()) return;
  SExperiment& editor = *session_.Editor();
  SDemonImage& runner = session_.Runner();
  SInfoFields& sample = runner.SampleInfo;
  SInfoFields experimentInfo;
  {
    const SExperimentLock lock(editor);
    experimentInfo = editor.expInfo;
  }
  TCustomInfoForm info(&window_, experimentInfo, runner.ExperimentInfo, sample, runner.SubjectInfo);
  if (!Prompts().RunModal(info)) return;
  info.GetInfoFields(sample, experimentInfo);
  SInfoFields sampleOfEditor;
  {
    const SExperimentLock lock(editor);
    editor.expInfo = experimentInfo;
    sampleOfEditor = editor.sampleInfo;
  }
  SendRunnerSampleInfo(sample);
  session_.Send(InfoBlock(sampleOfEditor, experimentInfo));
}

const SInfoFields& TFileCommands::CurrentSampleInfo() const {
  const SInfoFields& runner = session_.Runner().SampleInfo;
  return runner.fields.empty() ? options_.Runner.SampleInfo : runner;
}

void TFileCommands::SendRunnerSampleInfo(const SInfoFields& sample) {
  if (&session_.Runner().SampleInfo != &sample) session_.Runner().SampleInfo = sample;
  auto runnerBlock = std::make_unique<STCPIPSerialBlock>(tcpEditDemon);
  sample.Serialize(runnerBlock->Items.emplace_back(kRunnerSampleInfoItem), false);
  runnerBlock->PackItems();
  runnerBlock->BuildDataBlock();
  session_.Send(std::move(runnerBlock));
}

// --- saving -------------------------------------------------------------------------

std::string TFileCommands::SaveFilter() const {
  const std::string& e = options_.ExpExt;
  const std::string& a = options_.Runner.ASCIIFileExt;
  return "Experiment and data (*." + e + "/*.d01)|*." + e +
         "|Experiment and data in ASCII format (*." + e + "/*." + a + ")|*." + a +
         "|Experiment only (*." + e + ")|*." + e +
         "|Experiment and data in TDMS format (*.tdms)|*.tdms";
}

bool TFileCommands::SaveExperimentDialog(SExperiment* experiment) {
  if (!experiment) return false;
  SInfoFields experimentInfo;
  std::string name;
  {
    const SExperimentLock lock(*experiment);
    experimentInfo = experiment->expInfo;
    name = experiment->GetName();
  }
  // One sample: the dialog starts from what the Information window and the
  // runner hold now.
  SSaveFileDialog dialog(&window_, experimentInfo, options_.Runner.ExperimentInfo,
                         CurrentSampleInfo(), options_.Runner.SubjectInfo, &options_);
  dialog.setWindowTitle(QStringLiteral("Save experiment"));
  dialog.SetFilter(SaveFilter());
  dialog.SetDefaultExt(options_.ExpExt);
  dialog.SetInitialDir(options_.LastDirectory);
  dialog.SetExperimentName(name);
  dialog.SetSaveAsciiCopy(options_.SaveToASCII);
  dialog.SetCopySampleDescription(options_.CopySampleDsc);
  if (!Prompts().RunModal(dialog)) return false;
  const std::string chosen = dialog.FileName();
  if (chosen.empty()) return false;
  const std::string path = ChangeExtension(chosen, options_.ExpExt);
  int format = dialog.FilterIndex();
  options_.LastDirectory = DirectoryOf(chosen);
  // Saved as what it is: values nobody measured make no data file.
  if ((format == kSaveWithData || format == kSaveWithText) && !experiment->HoldsMeasuredData()) {
    format = kSaveHeaderOnly;
    SMailBox::Printf(session_.Link(), kFileCommandsSource, mlNotice,
                     "Experiment '%s' holds no measured data: it is saved as a header that "
                     "records no data file.",
                     dialog.ExperimentName().c_str());
  }

  bool saved = false;
  if (experiment == session_.Editor()) {
    // The editor's experiment is the server's: it writes the files.
    session_.Send(STCPIPSerialBlock::WithText(tcpEditTPLEXPfile, SExperiment::sidExpName,
                                              dialog.ExperimentName()));
    session_.Send(STCPIPSerialBlock::WithText(tcpEditTPLEXPfile, SExperiment::sidFileName, path));
    session_.Send(InfoBlock(dialog.SampleInfo(), dialog.ExperimentInfo()));
    saved = session_.RequestExperimentFiles(path, format, false, std::string());
  } else {
    // A buffered experiment lives only here: it is written here.
    {
      const SExperimentLock lock(*experiment);
      experiment->name = dialog.ExperimentName();
      experiment->fileName = path;
      experiment->sampleInfo = dialog.SampleInfo();
      experiment->expInfo = dialog.ExperimentInfo();
    }
    saved = session_.SaveBufferedExperiment(*experiment, path, format);
    views_.RefreshDataList();
  }
  if (!saved) {
    Prompts().ShowMessage(&window_, "Can not open the file for saving.");
    return false;
  }
  if (dialog.CopySampleDescription()) SendRunnerSampleInfo(dialog.SampleInfo());
  return true;
}

// --- configuration viewer ------------------------------------------------------------

void TFileCommands::ComboBoxIniChange(bool fromUser) {
  const int entry = comboBoxIni_->currentIndex();
  if (fromUser && entry >= kViewDevice && entry <= kViewServer) {
    int32_t kind = kFileServerSettings;
    std::string path;
    if (entry == kViewDevice) {
      kind = kFileDeviceConfig;
      path = session_.Spectrometer().GetDeviceConfigName();
    } else if (entry == kViewPulse) {
      kind = kFilePulseConfig;
      path = session_.PulseConfig().fileName;
    }
    session_.RequestRemoteFile(static_cast<size_t>(entry), kind, path);
    memoIniView_->clear();
    return;
  }
  std::string name, text;
  switch (entry) {
    case kViewDevice:
      name = session_.Spectrometer().GetDeviceConfigName();
      text = session_.RemoteFileText(kViewDevice);
      break;
    case kViewPulse:
      name = session_.PulseConfig().fileName;
      text = session_.RemoteFileText(kViewPulse);
      break;
    case kViewServer: text = session_.RemoteFileText(kViewServer); break;
    case kViewClient: {
      name = session_.SettingsPath();
      std::ifstream in(session_.SettingsPath(), std::ios::binary);
      if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      break;
    }
    default: return;
  }
  editIniFileName_->setText(QString::fromStdString(name));
  memoIniView_->setPlainText(QString::fromStdString(text));
}

// --- the unsaved-data question ---------------------------------------------------

TFileCommands::SaveAnswer TFileCommands::AskSaveUnsavedData(SExperiment& experiment) {
  if (experiment.dataState != kUnsavedData) return SaveAnswer::kGoOn;
  const auto answer = Prompts().Ask(&window_,
                                    std::string("Experiment '") + experiment.GetName() +
                                        "' contains unsaved data.\nDo you want to save them ?",
                                    SPromptService::Buttons::kYesNoCancel);
  switch (answer) {
    case SPromptService::Answer::kYes:
      if (!saveStarter_ || !saveStarter_(experiment)) return SaveAnswer::kStop;
      return SaveAnswer::kAfterSave;
    case SPromptService::Answer::kNo:
      // Not marked changed: the server's state stays as it is.
      experiment.dataState = kDataKept;
      return SaveAnswer::kGoOn;
    default: return SaveAnswer::kStop;
  }
}
