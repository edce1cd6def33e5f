// The main window's experiment and file commands: new experiment, loading
// and copying between editor and buffer, renaming, saving (through the
// server for the editor's experiment, locally for buffered ones),
// configurations on the server, the log and the configuration viewer.
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>

#include <filesystem>
#include <fstream>

#include "core/atomic_file.h"
#include "core/ini_file.h"
#include "core/mail_box.h"
#include "core/private_temp_dir.h"
#include "core/tcpip_serial_block.h"
#include "core/text_utils.h"
#include "experiment/experiment.h"
#include "forms/custom_info_form.h"
#include "forms/data_list_box.h"
#include "forms/file_dialogs.h"
#include "forms/form_data_info.h"
#include "forms/form_morvask.h"
#include "forms/form_options.h"
#include "forms/frame_view.h"
#include "forms/prompt_service.h"
#include "forms/rename_form.h"
#include "forms/simple_ftp_browser.h"

namespace {

// Given as the source of the log messages that this file's commands print through the link.
const char* const kSource = "Morvask";

// Listing kinds of the server's file browser (the low byte of a
// configuration request's item 0); the high byte says what is loaded or saved.
constexpr int32_t kListConfigurations = 0;
constexpr int32_t kListTemplates = 2;
// The low byte is 0, the same as kListConfigurations, and the high byte is 2. FileSaveIniAsExecute
// therefore browses with the plain listing kind and sends this combined value only in the save
// request.
constexpr int32_t kSaveConfigAndPulses = 0x200;
// tcpEditTPLEXPfile item of the transient stream format.
constexpr int32_t kStreamFormatItem = 19;
// TransientStreamFormat that keeps the format stored in the experiment.
constexpr int8_t kKeepStreamFormat = 3;
// tcpEditDemon item of the sample information.
constexpr int32_t kRunnerSampleInfoItem = 15;
// Save formats: the 1-based filter entries of the save dialog.
enum : int { kSaveWithData = 1, kSaveWithText = 2, kSaveHeaderOnly = 3, kSaveTdms = 4 };
// Entries of the configuration viewer.
enum : int { kViewDevice = 0, kViewPulse = 1, kViewServer = 2, kViewClient = 3 };
// File kinds of tcpFTPfile_request.
constexpr int32_t kFileDeviceConfig = 0;
constexpr int32_t kFilePulseConfig = 1;
constexpr int32_t kFileServerSettings = 4;

// One file per part of a save: format 1..4 as the save dialog's filter
// entries; path is the header's name. Empty for an unknown format.
std::vector<std::pair<uint8_t, std::string>> SaveParts(const std::string& path, int format,
                                                       const std::string& asciiExtension) {
  // The result decides how many files a save has, and both SaveBufferedExperiment and
  // RequestExperimentFiles treat an empty list as failure. With path "run.exp", format 1 gives
  // "run.exp" and "run.d01", while format 3 gives "run.exp" alone.
  switch (format) {
    case kSaveWithData:
      return {{SExperiment::fpHeader, path}, {SExperiment::fpBinary, ChangeExtension(path, "d01")}};
    case kSaveWithText:
      return {{SExperiment::fpHeader, path},
              {SExperiment::fpText, ChangeExtension(path, asciiExtension)}};
    case kSaveHeaderOnly: return {{SExperiment::fpHeader, path}};
    // TDMS is a single part with no separate header, so the path's own extension is replaced:
    // "run.exp" is written as "run.tdms" only.
    case kSaveTdms: return {{SExperiment::fpTdms, ChangeExtension(path, "tdms")}};
    default: return {};
  }
}

// Keeps a trailing slash, so "/data/a.exp" gives "/data/" and "/a.exp" gives "/" without doubling
// it. A bare "a.exp" has no parent and gives an empty string.
std::string DirectoryOf(const std::string& path) {
  const std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// Puts both sets of fields into one edit block, so a caller that changes only one must still
// supply the other. Each item is filled in the statement that adds it, and no reference is held
// across the next emplace_back. The items are packed before the block is built.
std::unique_ptr<STCPIPSerialBlock> InfoBlock(const SInfoFields& sample,
                                             const SInfoFields& experiment) {
  auto block = std::make_unique<STCPIPSerialBlock>(tcpEditTPLEXPfile);
  sample.Serialize(block->Items.emplace_back(SExperiment::sidSampleInfo), false);
  experiment.Serialize(block->Items.emplace_back(SExperiment::sidExperimentInfo), false);
  block->PackItems();
  block->BuildDataBlock();
  return block;
}

// Turns a whole experiment into a block that the caller owns and hands to the link. The experiment
// stays with its owner, so a buffered one is still in the buffer after it has been sent to the
// editor.
std::unique_ptr<STCPIPSerialBlock> ExperimentBlock(SExperiment& experiment) {
  auto block = std::make_unique<STCPIPSerialBlock>(tcpSendTPLEXPfile);
  {
    // The lock covers just the reading of the experiment. It is released before the block is built
    // and sent, so it is not held during link work.
    const SExperimentLock lock(experiment);
    experiment.Serialize(*block, 0);
  }
  block->BuildDataBlock();
  return block;
}

}  // namespace

// --- buffer helpers --------------------------------------------------------------

std::string TFormMorvask::ClientTempPath() const {
  // Empty until the first temporary save, because RequestExperimentFiles creates the directory on
  // demand.
  return clientTemp_ ? clientTemp_->Path() : std::string();
}

// The list shows buffered experiments only, while slot 0 of experiments_ is the editor's, so list
// row 0 means index 1 and row 2 means index 3. Returns null when no row is selected. The pointer
// does not own the experiment and must not be used after the entry is removed.
SExperiment* TFormMorvask::SelectedBufferExperiment() const {
  const int row = dataList_->Selected();
  if (row < 0) return nullptr;
  return BufferedExperiment(static_cast<size_t>(row) + 1);
}

// Runs the server's file browser modally and returns the chosen path. A cancelled dialog gives an
// empty string, which the callers take as "do nothing", so no request is sent.
std::string TFormMorvask::ServerFileChoice(const std::string& caption, int32_t kind, bool save) {
  TSimpleFTPBrowser browser(this);
  browser.SetConnection(options_->Network.Host, options_->Network.Port);
  browser.SetPeerSource(link_.get());
  browser.setWindowTitle(QString::fromStdString(caption));
  browser.SetSaveMode(save);
  browser.SetListingKind(kind);
  if (!Prompts().RunModal(browser)) return {};
  return browser.ChosenPath();
}

// --- experiment commands -----------------------------------------------------------

void TFormMorvask::FileNewExecute() {
  const std::string path = ServerFileChoice("Select experiment template", kListTemplates, false);
  if (path.empty()) return;
  link_->Send(STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, kListTemplates, 1, path));
  // The load request goes first because this edit is meant for the experiment it brings in; sent
  // earlier, it would address the one being replaced. With kKeepStreamFormat neither the warning
  // nor the edit is sent.
  if (options_->TransientStreamFormat != kKeepStreamFormat) {
    SMailBox::Print(link_.get(), kSource, mlWarning,
                    "The stream format was modified. See Options/Action/Experiment load/Data "
                    "format.");
    link_->Send(STCPIPSerialBlock::WithInt(tcpEditTPLEXPfile, kStreamFormatItem,
                                           options_->TransientStreamFormat));
  }
}

// Builds caption and pattern pairs separated by bars. With the extensions "exp" and "tpl" and the
// caption "Exp Files" the result is "Exp Files (*.exp)|*.exp|Template Files (*.tpl)|*.tpl|All
// Files (*.*)|*.*".
std::string TFormMorvask::ExperimentFilter(const char* experimentsCaption) const {
  const std::string& e = options_->ExpExt;
  const std::string& t = options_->TplExt;
  return std::string(experimentsCaption) + " (*." + e + ")|*." + e + "|Template Files (*." + t +
         ")|*." + t + "|All Files (*.*)|*.*";
}

// Reads the file on this side, passing the device names of the window's own spectrometer image,
// and refreshes the axis parameters before the caller sees the experiment.
std::unique_ptr<SExperiment> TFormMorvask::LoadClientExperiment(const std::string& path) const {
  std::vector<std::string> devices;
  spectrometer_.GetDeviceNames(devices);
  auto experiment = SExperiment::LoadExperiment(path, options_->DatExt, devices, true);
  experiment->RefreshAxisParameters();
  return experiment;
}

// The file is read here and the complete experiment is sent over the link. The local object is
// only a carrier and is destroyed on return; the editor's entry in experiments_ is not changed
// here.
void TFormMorvask::FileOpenExpOnlyExecute() {
  SOpenFileDialog dialog(this, options_.get());
  dialog.setWindowTitle(QStringLiteral("Open Experiment File"));
  dialog.SetFilter(ExperimentFilter("Experiment files"));
  dialog.SetInitialDir(options_->LastDirectory);
  if (!Prompts().RunModal(dialog)) return;
  const std::string file = dialog.FileName();
  if (file.empty()) return;
  options_->LastDirectory = DirectoryOf(file);
  auto experiment = LoadClientExperiment(file);
  // The definitions from the options are merged before ExperimentBlock serializes the experiment,
  // so that the block carries them too.
  experiment->sampleInfo.MergeDefinitions(options_->Runner.SubjectInfo, true);
  experiment->expInfo.MergeDefinitions(options_->Runner.ExperimentInfo, true);
  link_->Send(ExperimentBlock(*experiment));
}

void TFormMorvask::FileLoadToBufferExecute() {
  SOpenFileDialog dialog(this, options_.get());
  dialog.setWindowTitle(QStringLiteral("Open Experiment File"));
  dialog.SetFilter(ExperimentFilter("Exp Files"));
  dialog.SetInitialDir(options_->LastDirectory);
  dialog.SetMultiSelect(true);
  if (!Prompts().RunModal(dialog)) return;
  const std::vector<std::string> files = dialog.FileNames();
  if (files.empty()) return;
  // A file that cannot be read stops here; those before it stay.
  for (const std::string& file : files) AddExperimentToBuffer(file, std::string());
  // Reached only when every chosen file has been added, so a load that stops midway leaves the
  // remembered directory unchanged.
  options_->LastDirectory = DirectoryOf(files.back());
  // Slot 0 belongs to the editor, so back() is a buffered experiment only when there are at least
  // two entries. With several files chosen, just the last one is sent to the editor.
  if (dialog.PreviewToggleState() && experiments_.size() > 1)
    link_->Send(ExperimentBlock(*experiments_.back()));
}

void TFormMorvask::FileSaveToBufferExecute() {
  if (experiments_.empty()) return;
  TFormRename rename(this);
  rename.SetTexts("Copy Experiment to Buffer", "The name of Data", "Create", "Cancel",
                  experiments_.front()->GetName());
  if (!Prompts().RunModal(rename)) return;
  // The copy is not made from the local mirror: the server is asked for header and data as
  // temporary files, and the buffer name travels with the requests. The empty path is replaced
  // inside RequestExperimentFiles.
  RequestExperimentFiles(std::string(), kSaveWithData, true, MakeUniqueBufferName(rename.Name()));
}

void TFormMorvask::ExperimentCopyFromDataExecute() {
  SExperiment* selected = SelectedBufferExperiment();
  if (!selected || experiments_.empty()) return;
  // Sending the selected experiment replaces the editor's, so the user is first asked about its
  // unsaved data, and kStop abandons the copy.
  if (AskSaveUnsavedData(*experiments_.front()) == SaveAnswer::kStop) return;
  link_->Send(ExperimentBlock(*selected));
}

// Only sends the new name as an edit; the local mirror is not touched here. FileRenameDataExecute
// differs because buffered experiments have no counterpart on the server: it changes the name
// directly and refreshes the list and views itself.
void TFormMorvask::FileRenameExpExecute() {
  if (experiments_.empty()) return;
  TFormRename rename(this);
  rename.SetTexts("Rename Experiment", "Experiment name", "Rename", "Cancel",
                  experiments_.front()->GetName());
  if (!Prompts().RunModal(rename)) return;
  link_->Send(
      STCPIPSerialBlock::WithText(tcpEditTPLEXPfile, SExperiment::sidExpName, rename.Name()));
}

void TFormMorvask::FileRenameDataExecute() {
  SExperiment* selected = SelectedBufferExperiment();
  if (!selected) return;
  TFormRename rename(this);
  rename.SetTexts("Rename Data", "Data name", "Rename", "Cancel", selected->GetName());
  if (!Prompts().RunModal(rename)) return;
  selected->name = rename.Name();
  RefreshDataList();
  for (auto& view : views_) view->RefreshView();
}

void TFormMorvask::FileBufferDeleteExecute() {
  SExperiment* selected = SelectedBufferExperiment();
  if (!selected) return;
  // The views must drop the streams first, since they belong to the experiment that the next call
  // removes. In the opposite order a view could keep a pointer to freed streams.
  for (auto& view : views_) view->RemoveSource(&selected->GetStreams());
  RemoveBufferedExperiment(selected);
}

void TFormMorvask::FileSaveAsExecute() {
  if (!experiments_.empty()) SaveExperimentDialog(experiments_.front().get());
}

void TFormMorvask::FileDataSaveExecute() {
  if (SExperiment* selected = SelectedBufferExperiment()) SaveExperimentDialog(selected);
}

void TFormMorvask::FileSaveProgramExecute() {
  if (experiments_.empty()) return;
  SExperiment& editor = *experiments_.front();
  {
    // The scope ends before the file dialog opens. Holding the lock while the user decides would
    // block whoever else needs the experiment.
    const SExperimentLock lock(editor);
    editor.programText = EditorLines();
  }
  const std::string& t = options_->TplExt;
  const std::string path =
      Prompts().SaveFileName(this, "Save template", options_->TplDir,
                             "Template files (*." + t + ")|*." + t + "|All files (*.*)|*.*");
  if (path.empty()) return;
  // The template extension is added only when the name has none: with "tpl", "seq" becomes
  // "seq.tpl" and "seq.txt" stays.
  const std::string target = std::filesystem::path(path).has_extension() ? path : path + "." + t;
  std::string error;
  if (!editor.SaveToFiles(target, SaveFormatOf(options_->Runner), options_->Runner.NormalizeData,
                          options_->Runner.ProgramVersion, true, &error))
    Prompts().ShowError(this, error);
}

void TFormMorvask::ExpRevertExecute() {
  link_->Send(STCPIPSerialBlock::WithText(tcpRevertTPLEXPfile, 0, ""));
}

void TFormMorvask::FileLoadIniExecute() {
  const std::string path =
      ServerFileChoice("Select configuration file", kListConfigurations, false);
  if (path.empty()) return;
  link_->Send(
      STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, kListConfigurations, 1, path));
}

void TFormMorvask::FileSaveIniAsExecute() {
  const std::string path = ServerFileChoice("Save All Configs as ...", kListConfigurations, true);
  if (path.empty()) return;
  link_->Send(
      STCPIPSerialBlock::WithIntAndText(tcpSaveCFGCFPfile, 0, kSaveConfigAndPulses, 1, path));
}

void TFormMorvask::FileSaveLogExecute() {
  const std::string& l = options_->LogExt;
  std::string path =
      Prompts().SaveFileName(this, "Save error log", options_->LastDirectory,
                             "Log files (*." + l + ")|*." + l + "|All files (*.*)|*.*");
  if (path.empty()) return;
  if (!std::filesystem::path(path).has_extension()) path += "." + l;
  std::string text;
  // Writes the list as it stands, one row per line from top to bottom. Rows already cleared by
  // ErrorLogClean1Execute are not in the file.
  for (int i = 0; i < logList_->count(); ++i) text += logList_->item(i)->text().toStdString() + "\n";
  std::string reason;
  if (!WriteFileAtomically(path, text, &reason))
    return Prompts().ShowError(this, "Can't write " + path + ": " + reason);
  options_->LastDirectory = DirectoryOf(path);
}

void TFormMorvask::ErrorLogClean1Execute() { logList_->clear(); }

// close() raises the window's close event, so this command goes through closeEvent and does not
// end the program directly.
void TFormMorvask::FileExitExecute() { close(); }

void TFormMorvask::DataInfoActionExecute() {
  SExperiment* selected = SelectedBufferExperiment();
  if (!selected) return;
  const auto& o = *options_;
  // The arguments are a horizontal pair followed by a vertical pair, as fractions of the page. A
  // PrintBorderX of 0.05 gives a horizontal range from 0.05 to 0.95.
  const SFloatRect box(o.PrintBorderX, 1 - o.PrintBorderX, o.PrintBorderY, 1 - o.PrintBorderY);
  TFormDataInfo info(this, box, &o.Print, o.View, selected);
  Prompts().RunModal(info);
}

void TFormMorvask::InformationButtonClick() {
  if (experiments_.empty()) return;
  SExperiment& editor = *experiments_.front();
  // This is a reference, so GetInfoFields below writes the accepted sample fields straight into
  // runner_. The experiment fields are a copy instead, taken and later stored under the lock, so
  // the lock is not held while the dialog is open.
  SInfoFields& sample = runner_.SampleInfo;
  SInfoFields experimentInfo;
  {
    const SExperimentLock lock(editor);
    experimentInfo = editor.expInfo;
  }
  TCustomInfoForm info(this, experimentInfo, runner_.ExperimentInfo, sample, runner_.SubjectInfo);
  if (!Prompts().RunModal(info)) return;
  info.GetInfoFields(sample, experimentInfo);
  SInfoFields sampleOfEditor;
  {
    const SExperimentLock lock(editor);
    editor.expInfo = experimentInfo;
    // InfoBlock needs both sets, so the editor's own sample information is sent back unchanged
    // beside the new experiment information. The sample fields edited in the dialog go to the
    // runner in a separate block.
    sampleOfEditor = editor.sampleInfo;
  }
  auto runnerBlock = std::make_unique<STCPIPSerialBlock>(tcpEditDemon);
  sample.Serialize(runnerBlock->Items.emplace_back(kRunnerSampleInfoItem), false);
  runnerBlock->PackItems();
  runnerBlock->BuildDataBlock();
  link_->Send(std::move(runnerBlock));
  link_->Send(InfoBlock(sampleOfEditor, experimentInfo));
}

// --- saving -------------------------------------------------------------------------

std::string TFormMorvask::SaveFilter() const {
  // The order of the entries is a contract: the dialog's 1-based filter index is passed unchanged
  // to SaveParts as the format. Choosing the third entry gives 3, kSaveHeaderOnly. A new or moved
  // entry needs the same change in the enum and in SaveParts.
  const std::string& e = options_->ExpExt;
  const std::string& a = options_->Runner.ASCIIFileExt;
  return "Experiment and data (*." + e + "/*.d01)|*." + e +
         "|Experiment and data in ASCII format (*." + e + "/*." + a + ")|*." + a +
         "|Experiment only (*." + e + ")|*." + e +
         "|Experiment and data in TDMS format (*.tdms)|*.tdms";
}

// Returns false on cancel, on an empty name and on failure. For a buffered experiment true means
// the files are in place; for the editor's it means only that the requests were sent, as the
// transfers end later.
bool TFormMorvask::SaveExperimentDialog(SExperiment* experiment) {
  if (!experiment) return false;
  SInfoFields experimentInfo;
  std::string name;
  {
    const SExperimentLock lock(*experiment);
    experimentInfo = experiment->expInfo;
    name = experiment->GetName();
  }
  SSaveFileDialog dialog(this, experimentInfo, options_->Runner.ExperimentInfo, sampleInfo_,
                         options_->Runner.SubjectInfo, options_.get());
  dialog.setWindowTitle(QStringLiteral("Save experiment"));
  dialog.SetFilter(SaveFilter());
  dialog.SetDefaultExt(options_->ExpExt);
  dialog.SetInitialDir(options_->LastDirectory);
  dialog.SetExperimentName(name);
  dialog.SetSaveAsciiCopy(options_->SaveToASCII);
  dialog.SetCopySampleDescription(options_->CopySampleDsc);
  if (!Prompts().RunModal(dialog)) return false;
  const std::string chosen = dialog.FileName();
  if (chosen.empty()) return false;
  // The path always gets the experiment extension, whichever filter was chosen, and SaveParts
  // derives the other names from it. Choosing "run.tdms" stores "run.exp" as the path and still
  // writes "run.tdms".
  const std::string path = ChangeExtension(chosen, options_->ExpExt);
  const int format = dialog.FilterIndex();
  options_->LastDirectory = DirectoryOf(chosen);

  bool saved = false;
  // Ownership is decided by comparing pointers, which requires experiments_ to be non-empty; the
  // callers in this file ensure that.
  if (experiment == experiments_.front().get()) {
    // The editor's experiment is the server's: it writes the files.
    link_->Send(STCPIPSerialBlock::WithText(tcpEditTPLEXPfile, SExperiment::sidExpName,
                                            dialog.ExperimentName()));
    // Name, file name and information are sent ahead of the save requests, so that the server has
    // them when it writes the header. Moving RequestExperimentFiles up could produce files with
    // the old values.
    link_->Send(STCPIPSerialBlock::WithText(tcpEditTPLEXPfile, SExperiment::sidFileName, path));
    link_->Send(InfoBlock(dialog.SampleInfo(), dialog.ExperimentInfo()));
    saved = RequestExperimentFiles(path, format, false, std::string());
  } else {
    // A buffered experiment lives only here: it is written here.
    {
      const SExperimentLock lock(*experiment);
      experiment->name = dialog.ExperimentName();
      experiment->fileName = path;
      experiment->sampleInfo = dialog.SampleInfo();
      experiment->expInfo = dialog.ExperimentInfo();
    }
    saved = SaveBufferedExperiment(*experiment, path, format);
    RefreshDataList();
  }
  if (!saved) {
    Prompts().ShowMessage(this, "Can not open the file for saving.");
    return false;
  }
  // Done only after a successful save. The dialog is filled from sampleInfo_, so this makes the
  // description the starting point of the next save.
  if (dialog.CopySampleDescription()) sampleInfo_ = dialog.SampleInfo();
  return true;
}

bool TFormMorvask::SaveBufferedExperiment(SExperiment& experiment, const std::string& path,
                                          int format) {
  const auto parts = SaveParts(path, format, options_->Runner.ASCIIFileExt);
  // An unknown format fails here, before any file is opened.
  if (parts.empty()) return false;
  const SSaveFormat saveFormat = SaveFormatOf(options_->Runner);
  // Every part is written before any replaces its file, and all replace
  // theirs together: a failure leaves the old files as they were.
  const uint32_t tag = SAtomicFile::NewTag();
  // This vector owns the files, and the one below holds plain pointers to them for the joint
  // commit. The objects are allocated separately, so the pointers stay valid while the vector
  // grows.
  std::vector<std::unique_ptr<SAtomicFile>> files;
  std::vector<SAtomicFile*> commit;
  for (const auto& [part, file] : parts) {
    auto& out =
        *files.emplace_back(std::make_unique<SAtomicFile>(file, SAtomicFile::kLargeBuffer, tag));
    commit.push_back(&out);
    if (!out.IsOpen()) {
      SMailBox::Printf(link_.get(), kSource, mlError, "Can't open '%s'. %s", file.c_str(),
                       out.Reason().c_str());
      return false;
    }
    if (!experiment.WriteFilePart(part, out.Stream(), saveFormat, options_->Runner.NormalizeData,
                                  options_->Runner.ProgramVersion)) {
      // The file is marked as failed before its error is read for the message. Returning here
      // skips the commit for every part, including those already written.
      out.FailWrite();
      SMailBox::Printf(link_.get(), kSource, mlError, "File '%s' is not saved. %s", file.c_str(),
                       out.Error().c_str());
      return false;
    }
  }
  std::string error;
  if (!CommitTogether(commit, &error)) {
    SMailBox::Printf(link_.get(), kSource, mlError, "File '%s' is not saved. %s",
                     parts.front().second.c_str(), error.c_str());
    return false;
  }
  // The notices wait until the joint commit has succeeded, so no part is reported as saved when
  // another one stopped the save.
  for (const auto& [part, file] : parts)
    SMailBox::Printf(link_.get(), kSource, mlNotice, "File '%s'is saved.", file.c_str());
  return true;
}

// Asks the server for the files of its experiment, one request per part. It returns true once all
// requests are sent, not when the data has arrived. The path is taken by value because a temporary
// save replaces it.
bool TFormMorvask::RequestExperimentFiles(std::string path, int format, bool temporary,
                                          const std::string& bufferName) {
  if (temporary) {
    // A private directory of this program: nobody else can place or read
    // files under these names.
    if (!clientTemp_) clientTemp_ = std::make_unique<SPrivateTempDir>("morvask-client");
    // The counter is raised before use, so each temporary save has its own names. Going from 4 to
    // 5 gives "QVCLtmp5.exp", and with kSaveWithData also "QVCLtmp5.d01".
    path = clientTemp_->Path() + "QVCLtmp" + std::to_string(++tempCounter_) + ".exp";
  }
  const auto parts = SaveParts(path, format, options_->Runner.ASCIIFileExt);
  std::vector<SFileSaveData> requests;
  // An unknown format has no parts, so it starts as not opened and returns false without sending
  // anything.
  bool opened = !parts.empty();
  for (const auto& [kind, file] : parts) {
    SFileSaveData request = remoteSave_->AddRequest(kind, file);
    if (!request.Opened) {
      opened = false;
      break;
    }
    requests.push_back(std::move(request));
  }
  if (!opened) {
    // All or nothing: if one part cannot be opened, the requests already accepted are withdrawn.
    // No block has been sent at this point, so the server knows nothing of them.
    for (const SFileSaveData& request : requests) remoteSave_->RemoveRequest(request.Ticket, true);
    return false;
  }
  // The parts replace the user's files together, once all have arrived.
  remoteSave_->GroupRequests(requests);
  // Sending starts only after every part is open and grouped, so no part can arrive before its
  // group exists.
  for (SFileSaveData& request : requests) {
    // Must come before Serialize, which writes the request into the block.
    if (temporary) remoteSave_->SetRemoteName(request, bufferName);
    auto block = std::make_unique<STCPIPSerialBlock>(tcpAllData);
    request.Serialize(*block);
    block->BuildDataBlock();
    link_->Send(std::move(block));
  }
  return true;
}

// --- configuration viewer ------------------------------------------------------------

void TFormMorvask::ComboBoxIniChange(bool fromUser) {
  // Works in two steps for files held by the server. A user's choice sends a request, clears the
  // text and returns; a later call with fromUser false shows what remoteFiles_ then holds for the
  // entry. The client's own settings need no request and are shown at once in either case.
  const int entry = comboBoxIni_->currentIndex();
  if (fromUser && entry >= kViewDevice && entry <= kViewServer) {
    int32_t kind = kFileServerSettings;
    std::string path;
    if (entry == kViewDevice) {
      kind = kFileDeviceConfig;
      path = spectrometer_.GetDeviceConfigName();
    } else if (entry == kViewPulse) {
      kind = kFilePulseConfig;
      path = pulseConfig_.fileName;
    }
    auto block = STCPIPSerialBlock::WithIntAndText(tcpFTPfile_request, 0, kind, 1, path);
    // The viewer entry travels as the block's tag. The tag is set after the block was made, so the
    // header is written again before sending.
    block->Tag = entry;
    block->WriteHeader();
    link_->Send(std::move(block));
    memoIniView_->clear();
    return;
  }
  std::string name, text;
  switch (entry) {
    case kViewDevice:
      name = spectrometer_.GetDeviceConfigName();
      text = remoteFiles_[kViewDevice];
      break;
    case kViewPulse:
      name = pulseConfig_.fileName;
      text = remoteFiles_[kViewPulse];
      break;
    case kViewServer: text = remoteFiles_[kViewServer]; break;
    case kViewClient: {
      name = settingsPath_;
      // Read anew each time the entry is shown. If the file cannot be opened, the text stays empty
      // and only its name appears.
      std::ifstream in(settingsPath_, std::ios::binary);
      if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      break;
    }
    // With nothing selected the index is -1, which ends here and leaves the shown name and text as
    // they are.
    default: return;
  }
  editIniFileName_->setText(QString::fromStdString(name));
  memoIniView_->setPlainText(QString::fromStdString(text));
}
