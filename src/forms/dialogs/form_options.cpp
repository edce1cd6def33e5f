#include "forms/dialogs/form_options.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "core/mail_box.h"
#include "forms/number_field.h"
#include "forms/prompt_service.h"
#include "forms/session/gui_client_interface.h"
#include "framework/device_control_line.h"

namespace {

constexpr const char* kSource = "Options";
constexpr const char* kRoleNames[] = {"No network", "Server", "Client"};

// 0x00BBGGRR; a desktop-scheme colour (top bit set) shows as the window colour.
QColor ToQColor(int32_t value, const QWidget& w) {
  if (value < 0) return w.palette().color(QPalette::Window);
  const auto v = static_cast<uint32_t>(value);
  return QColor(static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                static_cast<int>((v >> 16) & 0xFF));
}
int32_t FromQColor(const QColor& c) {
  return static_cast<int32_t>(static_cast<uint32_t>(c.red()) |
                              (static_cast<uint32_t>(c.green()) << 8) |
                              (static_cast<uint32_t>(c.blue()) << 16));
}

std::string RoleName(int role) { return role >= 0 && role <= 2 ? kRoleNames[role] : "?"; }

}  // namespace

TFormOptions::TFormOptions(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormOptions"));
  setWindowTitle(QStringLiteral("Options"));
  auto* layout = new QVBoxLayout(this);
  pages_ = new QTabWidget(this);
  pages_->setObjectName(QStringLiteral("PageControl1"));
  layout->addWidget(pages_);
  auto page = [this](const char* title, void (TFormOptions::*build)(QWidget*)) {
    auto* w = new QWidget(pages_);
    w->setObjectName(QString::fromLatin1(title));
    pages_->addTab(w, QString::fromLatin1(title));
    (this->*build)(w);
    return w;
  };
  directoriesPage_ = page("Directories", &TFormOptions::BuildDirectoriesPage);
  page("1D View", &TFormOptions::BuildViewPage);
  page("Exp View", &TFormOptions::BuildExpViewPage);
  page("Scope", &TFormOptions::BuildScopePage);
  page("Demon", &TFormOptions::BuildDemonPage);
  page("Action", &TFormOptions::BuildActionPage);
  page("Print", &TFormOptions::BuildPrintPage);
  networkPage_ = page("Network", &TFormOptions::BuildNetworkPage);
  page("Logging", &TFormOptions::BuildLoggingPage);
  page("Information", &TFormOptions::BuildInformationPage);
  pages_->setCurrentIndex(0);

  auto* buttons = new QHBoxLayout();
  auto button = [&](const char* name, const char* caption) {
    auto* b = new QPushButton(QString::fromLatin1(caption), this);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    buttons->addWidget(b);
    return b;
  };
  auto* defaults = button("ButtonDefault", "Default");
  buttons->addStretch();
  auto* ok = button("ButtonOK", "OK");
  auto* cancel = button("ButtonCancel", "Cancel");
  layout->addLayout(buttons);
  connect(defaults, &QPushButton::clicked, this, [this] { ButtonDefaultClick(); });
  connect(ok, &QPushButton::clicked, this, [this] { ButtonOKClick(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  ApplyAccessLevel();
}

TFormOptions::~TFormOptions() = default;

void TFormOptions::SetAccessLevel(uint8_t level) {
  accessLevel_ = level;
  ApplyAccessLevel();
}

void TFormOptions::ApplyAccessLevel() {
  if (directoriesPage_) directoriesPage_->setEnabled(DirectoryPageEditable());
  if (networkPage_) networkPage_->setEnabled(NetworkPageEditable());
}

// ---------------------------------------------------------------------------
// Number fields

QLineEdit* TFormOptions::AddNumber(QWidget* parent, const char* objectName, const char* name,
                                   double minimum, double maximum) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromLatin1(objectName));
  SNumberField field;
  field.edit = edit;
  field.name = name;
  field.minimum = minimum;
  field.maximum = maximum;
  numbers_.push_back(std::move(field));
  return edit;
}

TFormOptions::SNumberField* TFormOptions::FieldOf(const QLineEdit* edit) {
  for (auto& f : numbers_)
    if (f.edit == edit) return &f;
  return nullptr;
}
const TFormOptions::SNumberField* TFormOptions::FieldOf(const QLineEdit* edit) const {
  for (const auto& f : numbers_)
    if (f.edit == edit) return &f;
  return nullptr;
}

void TFormOptions::ShowNumber(QLineEdit* edit, double value) {
  ShowFieldNumber(*edit, value);
  if (auto* f = FieldOf(edit)) {
    f->shown = edit->text();
    f->shownValue = value;
    f->read = value;
  }
}

double TFormOptions::Number(const QLineEdit* edit) const {
  const auto* f = FieldOf(edit);
  return f ? f->read : 0.0;
}

int32_t TFormOptions::Whole(const QLineEdit* edit) const {
  return static_cast<int32_t>(std::trunc(Number(edit)));
}

bool TFormOptions::ReadNumbers() {
  for (auto& f : numbers_) {
    if (!f.edit->isEnabled()) continue;
    // An untouched field keeps the value behind its text, digits the text
    // does not show included.
    if (!f.shown.isEmpty() && f.edit->text() == f.shown) {
      f.read = f.shownValue;
      continue;
    }
    double value = 0;
    if (!ReadNumberField(*f.edit, f.name, f.minimum, f.maximum, value)) {
      // The refusing field's page (and sub-page) comes to the front.
      for (QTabWidget* tabs : findChildren<QTabWidget*>())
        for (int i = 0; i < tabs->count(); ++i)
          if (tabs->widget(i)->isAncestorOf(f.edit)) tabs->setCurrentIndex(i);
      f.edit->setFocus();
      return false;
    }
    f.read = value;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Showing, OK, Cancel, Default

void TFormOptions::SetRemoteRunner(const SRunnerSettings* settings) {
  if (settings) {
    remote_ = *settings;
    remoteEdit_ = *settings;
  } else {
    remote_.reset();
  }
}

bool TFormOptions::Execute() {
  snapshot_.emplace(static_cast<const SProgramOptions&>(*this));
  defaultPressed_ = false;
  ApplyAccessLevel();
  FormShow();
  const bool ok = Prompts().RunModal(*this);
  snapshot_.reset();
  return ok;
}

std::string TFormOptions::Fingerprint() const {
  std::string text = ToSettingsText();
  // The print fonts are no settings but reach the views with the options.
  text += Print.LabelFontName + '\n' + std::to_string(Print.LabelFontSize) + '\n' +
          Print.CaptionFontName + '\n' + std::to_string(Print.CaptionFontSize) + '\n';
  return text;
}

void TFormOptions::CopyLiveEdits(const SProgramOptions& from) {
  Scope.ChannelColor1 = from.Scope.ChannelColor1;
  Scope.ChannelColor2 = from.Scope.ChannelColor2;
  Scope.ChannelMath = from.Scope.ChannelMath;
  Scope.Plot.BackgroundColor = from.Scope.Plot.BackgroundColor;
  Scope.Plot.GridColor = from.Scope.Plot.GridColor;
  Scope.Plot.ZeroGridColor = from.Scope.Plot.ZeroGridColor;
  Scope.Plot.LabelColor = from.Scope.Plot.LabelColor;
  Scope.Plot.HintColor = from.Scope.Plot.HintColor;
  Scope.MarkerColor = from.Scope.MarkerColor;
  Scope.LimitsColor = from.Scope.LimitsColor;
  OnStartMainViewPort = from.OnStartMainViewPort;
  OnStartSecondaryViewPort = from.OnStartSecondaryViewPort;
  RecentFiles = from.RecentFiles;
  PrintBorderX = from.PrintBorderX;
  PrintBorderY = from.PrintBorderY;
  Print.LabelFontName = from.Print.LabelFontName;
  Print.LabelFontSize = from.Print.LabelFontSize;
  Print.CaptionFontName = from.Print.CaptionFontName;
  Print.CaptionFontSize = from.Print.CaptionFontSize;
  Runner.SubjectInfo = from.Runner.SubjectInfo;
  Runner.ExperimentInfo = from.Runner.ExperimentInfo;
  ViewWorkingCopy = from.ViewWorkingCopy;
}

void TFormOptions::done(int result) {
  if (result != QDialog::Accepted && snapshot_) {
    // What the window found comes back; the edits that act at once stay,
    // unless "Default" was pressed: then the whole showing is undone.
    const SProgramOptions now = *this;
    static_cast<SProgramOptions&>(*this) = *snapshot_;
    if (!defaultPressed_) CopyLiveEdits(now);
  }
  QDialog::done(result);
}

void TFormOptions::ButtonDefaultClick() {
  defaultPressed_ = true;
  // What this level may not change stays as it is.
  const SProgramOptions before = *this;
  ResetToDefaults();
  if (!DirectoryPageEditable()) {
    TplDir = before.TplDir;
    CfgDir = before.CfgDir;
    DatDir = before.DatDir;
    Runner.AutoSaveDir = before.Runner.AutoSaveDir;
    Runner.BackupPrefix = before.Runner.BackupPrefix;
    Runner.TempPrefix = before.Runner.TempPrefix;
    Runner.RemoveAutoSaveFiles = before.Runner.RemoveAutoSaveFiles;
  }
  if (!NetworkPageEditable()) {
    Server = before.Server;
    Network = before.Network;
    CompressionLength = before.CompressionLength;
    CompressionFlags = before.CompressionFlags;
    DataServerIP = before.DataServerIP;
    DataServerPort = before.DataServerPort;
    StationID = before.StationID;
    DataServerHeader = before.DataServerHeader;
  }
  FormShow();
}

std::string TFormOptions::LinkChangeText() const {
  if (!role_ || !NetworkPageEditable()) return {};
  const int role = role_->currentIndex();
  const std::string host = host_->text().toStdString();
  double port = Network.Port;
  ParseFieldNumber(port_->text(), port);
  const bool roleChanged = role != Server;
  const bool addressChanged = role != kRoleNoNetwork &&
                              (host != Network.Host || static_cast<int32_t>(port) != Network.Port);
  if (!roleChanged && !addressChanged) return {};
  std::string text = "After OK the link restarts";
  if (roleChanged)
    text += ": the role \"" + RoleName(Server) + "\" becomes \"" + RoleName(role) + "\"";
  if (role == kRoleServer)
    text += "; this instance serves on port " + std::to_string(static_cast<int32_t>(port));
  if (role == kRoleClient)
    text +=
        "; this instance connects to " + host + ":" + std::to_string(static_cast<int32_t>(port));
  if (Server != kRoleClient && role == kRoleClient)
    text += "; the local server and its clients are closed";
  return text + ".";
}

int TFormOptions::RoleChoice() const {
  return role_ && NetworkPageEditable() && role_->currentIndex() >= 0 ? role_->currentIndex()
                                                                      : Server;
}

void TFormOptions::UpdateLinkNotice() {
  if (linkNotice_) linkNotice_->setText(QString::fromStdString(LinkChangeText()));
}

void TFormOptions::ButtonOKClick() {
  if (!ReadNumbers()) return;
  if (const std::string change = LinkChangeText();
      !change.empty() && ConfirmLinkRestart && !ConfirmLinkRestart(change))
    return;

  // 1, 2: the view group.
  View = ViewWorkingCopy;
  View.Plot.ShowGrid = static_cast<uint8_t>(std::max(0, showGrid_->currentIndex()));
  View.Plot.ShowGridZero = static_cast<uint8_t>(std::max(0, showZero_->currentIndex()));
  View.Plot.ShowLabel = static_cast<uint8_t>(std::max(0, showLabel_->currentIndex()));
  View.PointSizeIndex = std::max(0, pointSize_->currentIndex());
  View.LineWidthIndex = std::max(0, lineWidth_->currentIndex());
  auto& trace = View.Traces[0];
  trace.PointSize = 2 * View.PointSizeIndex + 2;
  trace.LineWidth = View.LineWidthIndex + 1;
  int style =
      (points_->isChecked() ? kTraceStylePoints : 0) | (lines_->isChecked() ? kTraceStyleLines : 0);
  if (style == 0) style = kTraceStyleLines;
  trace.Style = static_cast<uint8_t>(style);
  for (int i = 1; i < 4; ++i) {
    View.Traces[i].Style = trace.Style;
    View.Traces[i].LineWidth = trace.LineWidth;
    View.Traces[i].PointSize = trace.PointSize;
  }
  // 3
  View.Plot.HintPrecX = Whole(hintX_);
  View.Plot.HintPrecY = Whole(hintY_);
  View.ProgressMarker = progressMarker_->isChecked();
  View.Plot.AutoScaleMargin = Number(viewBorder_);
  View.Plot.ScalePermission =
      static_cast<uint8_t>((allowXSh_->isChecked() ? 1 : 0) | (allowYSh_->isChecked() ? 2 : 0) |
                           (allowXSc_->isChecked() ? 4 : 0) | (allowYSc_->isChecked() ? 8 : 0));
  Scope.Plot.ScalePermission = View.Plot.ScalePermission;
  ViewWorkingCopy = View;
  // 4
  Runner.ExpFileExt = "exp";
  Runner.DataFileExt = "d01";
  if (DirectoryPageEditable()) {
    Runner.AutoSaveDir = dirAutoSave_->text().toStdString();
    Runner.TempPrefix = tmpPrefix_->text().toStdString();
    Runner.BackupPrefix = bckupPrefix_->text().toStdString();
    if (Runner.TempPrefix == Runner.BackupPrefix) {
      SMailBox::Printf(ClientLog(), kSource, mlWarning,
                       "Prefixes of backup and temporary files have to be different.");
      Runner.TempPrefix = "tmp_" + Runner.BackupPrefix;
    }
  }
  // 5
  Scope.MinValue = Number(scopeMin_);
  Scope.MaxValue = Number(scopeMax_);
  Scope.Plot.ShowGrid = static_cast<uint8_t>(std::max(0, scopeGrid_->currentIndex()));
  Scope.Plot.ShowGridZero = static_cast<uint8_t>(std::max(0, scopeZero_->currentIndex()));
  Scope.Plot.ShowLabel = static_cast<uint8_t>(std::max(0, scopeLabel_->currentIndex()));
  Scope.Plot.AutoScaleMargin = Number(scopeBorder_);
  Scope.Plot.HintPrecX = Whole(scopeHintX_);
  Scope.Plot.HintPrecY = Whole(scopeHintY_);
  Scope.LineWidthChannel = Whole(lineWidthCh_);
  Scope.LineWidthMath = Whole(lineWidthMath_);
  // 6
  PrintBorderX = static_cast<float>(Number(borderX_));
  PrintBorderY = static_cast<float>(Number(borderY_));
  Print.XTickHeight = Number(tickX_);
  Print.YTickHeight = Number(tickY_);
  Print.DataLineWidth = Whole(printLineWidth_);
  // 7
  if (NetworkPageEditable()) {
    for (size_t i = 0; i < 4; ++i) {
      CompressionLength[i] = Whole(compLength_[i]);
      static constexpr int32_t kResolution[] = {kCompress32Bit, kCompress8Bit, kCompress16Bit};
      const int entry = std::clamp(compResolution_[i]->currentIndex(), 0, 2);
      CompressionFlags[i] =
          (compReduce_[i]->isChecked() ? kCompressReduceX : 0) | kResolution[entry];
    }
  }
  StoreRemaining();
  accept();
}

void TFormOptions::StoreRemaining() {
  auto text = [](const QLineEdit* e) { return e->text().toStdString(); };
  if (DirectoryPageEditable()) {
    TplDir = text(dirTpl_);
    CfgDir = text(dirCfg_);
    DatDir = text(dirData_);
    Runner.RemoveAutoSaveFiles = deleteAutoSave_->isChecked();
  }
  ClientLogFile = text(clientLog_);
  ServerLogFile = text(serverLog_);
  Log2Window = log2Window_->isChecked();
  Log2File = log2File_->isChecked();
  AppendFile = append_->isChecked();
  if (priority_->currentIndex() >= 0) Priority = static_cast<int8_t>(priority_->currentIndex());
  ShowFlags =
      static_cast<uint8_t>((showTime_->isChecked() ? 1 : 0) | (showDate_->isChecked() ? 2 : 0) |
                           (showSender_->isChecked() ? 4 : 0));
  StopOnError = stopOnError_->isChecked();
  QueueSize = Whole(queueSize_);
  Filter.clear();
  for (int i = 0; i < filter_->count(); ++i)
    Filter.push_back(filter_->item(i)->text().toStdString());
  ShowRepsXYZ = showRepsXYZ_->isChecked();
  ShowRepsLast = showRepsLast_->isChecked();
  ScreenUpdate = Number(screenUpdate_);
  // The runner's settings: this instance's own, or the server's for sending.
  SRunnerSettings rs = remote_ ? *remote_ : static_cast<const SRunnerSettings&>(Runner);
  auto priority = [](const QComboBox* c, int8_t& value) {
    if (c->currentIndex() >= 0) value = static_cast<int8_t>(c->currentIndex());
  };
  priority(demonPrioRun_, rs.DemonPriorityRun);
  priority(demonPrioTune_, rs.DemonPriorityTune);
  priority(devicePrioRun_, rs.DevicePriorityRun);
  priority(devicePrioTune_, rs.DevicePriorityTune);
  priority(deviceThread_, rs.DeviceThreadType);
  rs.DemonWaitTime = Number(waitTime_);
  rs.ForceSequenceProgramming = forceSeq_->isChecked();
  rs.ArmDelay = Number(armDelay_);
  rs.DataFormat = std::max(0, dataFormat_->currentIndex());
  rs.NormalizeData = normalize_->isChecked();
  rs.ASCIIFileExt = text(asciiExt_);
  rs.ASCIIPrintHeader = asciiHeader_->isChecked();
  rs.ASCIIPrintX = asciiX_->isChecked();
  rs.DataBuffering = dataBuffering_->isChecked();
  rs.TuneVBLength = Whole(vbLength_);
  if (remote_)
    remoteEdit_ = rs;
  else
    static_cast<SRunnerSettings&>(Runner) = rs;
  if (NetworkPageEditable()) {
    Network.Port = Whole(port_);
    if (role_->currentIndex() >= 0) Server = static_cast<int8_t>(role_->currentIndex());
    Network.Host = text(host_);
    Network.TCPIPTimeOut = static_cast<int32_t>(std::trunc(Number(timeout_) * 1000));
    DataServerIP = text(dsHost_);
    DataServerPort = Whole(dsPort_);
    StationID = Whole(dsId_);
    DataServerHeader = text(dsHeader_);
  }
  Runner.ExpFinishSaveCopy = finishSaveCopy_->isChecked();
  if (startup_->currentIndex() >= 0) StartupMode = startup_->currentIndex();
  ExpSaveCopyToMemory = copyExpMemory_->isChecked();
  ExpSaveCopyToMemorySize = copyExpMemorySize_->isChecked();
  ExpSaveCopyExpSize = Whole(expCopySize_);
  SaveToASCII = saveToASCII_->isChecked();
  CopySampleDsc = copySampleDsc_->isChecked();
  EraseSampleDsc = eraseSampleDsc_->isChecked();
  RunFileDialog = runFileDialog_->isChecked();
  RunQueueFileDialog = queueFileDialog_->isChecked();
  RunQueueAddExp = queueAddExp_->isChecked();
  FinishQueueEmpty = finishQueueEmpty_->isChecked();
  RunQueueAddExpRep = queueOne_->isChecked() ? 1 : 0;
  if (const int entry = acqFormat_->currentIndex(); entry >= 0)
    TransientStreamFormat = static_cast<int8_t>(entry == 0 ? 3 : entry - 1);

  std::string error;
  if (!SaveOptions(&error))
    SMailBox::Printf(ClientLog(), kSource, mlError, "The settings could not be written to '%s'. %s",
                     SettingsPath().c_str(), error.c_str());
}

// ---------------------------------------------------------------------------
// Colour buttons

QPushButton* TFormOptions::AddColorButton(QWidget* parent, const char* objectName,
                                          const char* caption, const char* hint, int32_t* value) {
  auto* b = new QPushButton(QString::fromUtf8(caption), parent);
  b->setObjectName(QString::fromLatin1(objectName));
  if (hint) b->setToolTip(QString::fromLatin1(hint));
  colorButtons_.emplace_back(b, value);
  connect(b, &QPushButton::clicked, this, [this, b] { ButtonColors(b); });
  PaintColorButton(b);
  return b;
}

int32_t* TFormOptions::ColorOfButton(const QObject* button) {
  for (auto& [b, value] : colorButtons_)
    if (b == button) return value;
  return nullptr;
}

void TFormOptions::PaintColorButton(QPushButton* button) {
  if (const int32_t* value = ColorOfButton(button))
    button->setStyleSheet(QStringLiteral("color: %1").arg(ToQColor(*value, *this).name()));
}

void TFormOptions::ButtonColors(QPushButton* button) {
  int32_t* value = ColorOfButton(button);
  if (!value) return;
  QColorDialog dialog(ToQColor(*value, *this), this);
  dialog.setObjectName(QStringLiteral("ColorDialog"));
  dialog.setOption(QColorDialog::DontUseNativeDialog);
  if (!Prompts().RunModal(dialog)) return;
  *value = FromQColor(dialog.selectedColor());
  PaintColorButton(button);
}

// ---------------------------------------------------------------------------
// Buttons of the pages "Directories", "Logging" and "Action"

void TFormOptions::SetDirClick(int tag) {
  static constexpr const char* kTitles[] = {
      "Select Configuration directory", "Select Template directory", "Select Autosave directory",
      "Select Data Root directory"};
  QLineEdit* fields[] = {dirCfg_, dirTpl_, dirAutoSave_, dirData_};
  if (tag < 0 || tag > 3) return;
  QLineEdit* field = fields[tag];
  const std::string chosen =
      Prompts().ChooseDirectory(this, kTitles[tag], field->text().toStdString());
  if (!chosen.empty()) field->setText(QString::fromStdString(chosen));
}

void TFormOptions::ButtonLogFileClick(bool client) {
  const std::string filter = "Log Files (*." + LogExt + ")|*." + LogExt + "|All Files (*.*)|*.*";
  const std::string chosen = Prompts().OpenFileName(this, "Select Log File", LastDirectory, filter);
  if (chosen.empty()) return;
  (client ? clientLog_ : serverLog_)->setText(QString::fromStdString(chosen));
}

void TFormOptions::ButtonAddFilterClick() {
  const QString text = exception_->currentText();
  if (!text.isEmpty()) filter_->addItem(text);
}

void TFormOptions::ButtonRemoveFilterClick() {
  const int row = filter_->currentRow();
  if (row >= 0) delete filter_->takeItem(row);
}

void TFormOptions::Misc_ButtonConfigList(ListButton which) {
  const int row = recentList_->currentRow();
  const int count = static_cast<int>(RecentFiles.size());
  const bool selected = row >= 0 && row < count;
  auto at = [this](int i) { return RecentFiles.begin() + i; };
  int select = row;
  switch (which) {
    case ListButton::kRemoveAll: RecentFiles.clear(); break;
    case ListButton::kRemove:
      if (selected) RecentFiles.erase(at(row));
      break;
    case ListButton::kMoveUp:
      if (selected && row > 0) {
        std::iter_swap(at(row), at(row - 1));
        select = row - 1;
      }
      break;
    case ListButton::kMoveDown:
      if (selected && row + 1 < count) {
        std::iter_swap(at(row), at(row + 1));
        select = row + 1;
      }
      break;
  }
  recentList_->setCurrentRow(select);
  RefreshRecentList();
}

void TFormOptions::RefreshRecentList() {
  const int row = recentList_->currentRow();
  recentList_->clear();
  for (const auto& name : RecentFiles) recentList_->addItem(QString::fromStdString(name));
  if (row >= 0 && row < recentList_->count()) recentList_->setCurrentRow(row);
}

void TFormOptions::Act_ExpRunViewClick(QAbstractButton* sender) {
  for (auto& [button, bit] : viewToggles_)
    if (button == sender) *bit.first = static_cast<uint8_t>(*bit.first ^ bit.second);
  for (auto& [button, bit] : viewToggles_) button->setChecked((*bit.first & bit.second) != 0);
}

void TFormOptions::Act_RunQueueAddExpClick() {
  queueOne_->setEnabled(queueAddExp_->isChecked());
  queueInf_->setEnabled(queueAddExp_->isChecked());
}

// ---------------------------------------------------------------------------
// FormShow

void TFormOptions::FormShow() {
  auto setText = [](QLineEdit* e, const std::string& s) { e->setText(QString::fromStdString(s)); };
  auto setIndex = [](QComboBox* c, int index) {
    c->setCurrentIndex(index >= 0 && index < c->count() ? index : -1);
  };
  // Directories
  setText(dirTpl_, TplDir);
  setText(dirCfg_, CfgDir);
  setText(dirAutoSave_, Runner.AutoSaveDir);
  setText(dirData_, DatDir);
  setText(bckupPrefix_, Runner.BackupPrefix);
  setText(tmpPrefix_, Runner.TempPrefix);
  deleteAutoSave_->setChecked(Runner.RemoveAutoSaveFiles);
  // 1D View (colours from the working copy)
  ShowNumber(hintX_, View.Plot.HintPrecX);
  ShowNumber(hintY_, View.Plot.HintPrecY);
  setIndex(showGrid_, View.Plot.ShowGrid);
  setIndex(showZero_, View.Plot.ShowGridZero);
  setIndex(showLabel_, View.Plot.ShowLabel);
  points_->setChecked((View.Traces[0].Style & kTraceStylePoints) != 0);
  lines_->setChecked((View.Traces[0].Style & kTraceStyleLines) != 0);
  setIndex(pointSize_, View.PointSizeIndex);
  setIndex(lineWidth_, View.LineWidthIndex);
  ShowNumber(viewBorder_, View.Plot.AutoScaleMargin);
  progressMarker_->setChecked(View.ProgressMarker);
  allowXSh_->setChecked(View.Plot.ScalePermission & 1);
  allowYSh_->setChecked(View.Plot.ScalePermission & 2);
  allowXSc_->setChecked(View.Plot.ScalePermission & 4);
  allowYSc_->setChecked(View.Plot.ScalePermission & 8);
  // Exp View
  showRepsXYZ_->setChecked(ShowRepsXYZ);
  showRepsLast_->setChecked(ShowRepsLast);
  // Scope
  setIndex(scopeGrid_, Scope.Plot.ShowGrid);
  setIndex(scopeZero_, Scope.Plot.ShowGridZero);
  setIndex(scopeLabel_, Scope.Plot.ShowLabel);
  ShowNumber(scopeMax_, Scope.MaxValue);
  ShowNumber(scopeMin_, Scope.MinValue);
  ShowNumber(scopeBorder_, Scope.Plot.AutoScaleMargin);
  ShowNumber(scopeHintX_, Scope.Plot.HintPrecX);
  ShowNumber(scopeHintY_, Scope.Plot.HintPrecY);
  ShowNumber(lineWidthCh_, Scope.LineWidthChannel);
  ShowNumber(lineWidthMath_, Scope.LineWidthMath);
  // Demon
  ShowNumber(screenUpdate_, ScreenUpdate);
  const SRunnerSettings& rs = remote_ ? *remote_ : Runner;
  setIndex(demonPrioRun_, rs.DemonPriorityRun);
  setIndex(demonPrioTune_, rs.DemonPriorityTune);
  setIndex(devicePrioRun_, rs.DevicePriorityRun);
  setIndex(devicePrioTune_, rs.DevicePriorityTune);
  ShowNumber(waitTime_, rs.DemonWaitTime);
  ShowNumber(armDelay_, rs.ArmDelay);
  forceSeq_->setChecked(rs.ForceSequenceProgramming);
  dataBuffering_->setChecked(rs.DataBuffering);
  setIndex(deviceThread_, rs.DeviceThreadType);
  dataFormat_->setCurrentIndex(rs.DataFormat != 0 ? 1 : 0);
  setText(asciiExt_, rs.ASCIIFileExt);
  normalize_->setChecked(rs.NormalizeData);
  asciiX_->setChecked(rs.ASCIIPrintX);
  asciiHeader_->setChecked(rs.ASCIIPrintHeader);
  ShowNumber(vbLength_, rs.TuneVBLength);
  // Action
  setIndex(startup_, StartupMode);
  eraseSampleDsc_->setChecked(EraseSampleDsc);
  setIndex(acqFormat_, TransientStreamFormat == 3 ? 0 : TransientStreamFormat + 1);
  runFileDialog_->setChecked(RunFileDialog);
  finishSaveCopy_->setChecked(Runner.ExpFinishSaveCopy);
  copyExpMemory_->setChecked(ExpSaveCopyToMemory);
  copyExpMemorySize_->setChecked(ExpSaveCopyToMemorySize);
  ShowNumber(expCopySize_, ExpSaveCopyExpSize);
  saveToASCII_->setChecked(SaveToASCII);
  copySampleDsc_->setChecked(CopySampleDsc);
  finishQueueEmpty_->setChecked(FinishQueueEmpty);
  queueFileDialog_->setChecked(RunQueueFileDialog);
  queueAddExp_->setChecked(RunQueueAddExp);
  queueOne_->setChecked(RunQueueAddExpRep != 0);
  queueInf_->setChecked(RunQueueAddExpRep == 0);
  Act_RunQueueAddExpClick();
  // Network
  setIndex(role_, Server);
  setText(host_, Network.Host);
  ShowNumber(port_, Network.Port);
  ShowNumber(timeout_, Network.TCPIPTimeOut / 1000.0);
  for (size_t i = 0; i < 4; ++i) {
    ShowNumber(compLength_[i], CompressionLength[i]);
    compReduce_[i]->setChecked(CompressionFlags[i] & kCompressReduceX);
    compResolution_[i]->setCurrentIndex((CompressionFlags[i] & kCompress8Bit)    ? 1
                                        : (CompressionFlags[i] & kCompress16Bit) ? 2
                                                                                 : 0);
  }
  setText(dsHost_, DataServerIP);
  ShowNumber(dsPort_, DataServerPort);
  ShowNumber(dsId_, StationID);
  setText(dsHeader_, DataServerHeader);
  // Logging
  setIndex(priority_, Priority);
  filter_->clear();
  for (const auto& f : Filter) filter_->addItem(QString::fromStdString(f));
  setText(clientLog_, ClientLogFile);
  setText(serverLog_, ServerLogFile);
  log2File_->setChecked(Log2File);
  log2Window_->setChecked(Log2Window);
  append_->setChecked(AppendFile);
  stopOnError_->setChecked(StopOnError);
  ShowNumber(queueSize_, QueueSize);
  showTime_->setChecked(ShowFlags & 1);
  showDate_->setChecked(ShowFlags & 2);
  showSender_->setChecked(ShowFlags & 4);
  // The toggles, the colour captions and the recent list follow the values.
  Act_ExpRunViewClick(nullptr);
  for (auto& [button, value] : colorButtons_) PaintColorButton(button);
  RefreshRecentList();
  UpdateLinkNotice();
  // Print and Information
  ShowNumber(borderX_, PrintBorderX);
  ShowNumber(borderY_, PrintBorderY);
  ShowNumber(tickX_, Print.XTickHeight);
  ShowNumber(tickY_, Print.YTickHeight);
  ShowNumber(printLineWidth_, Print.DataLineWidth);
  EditPrintBorderValueModified();
  Info_ComboInfoChange();
}
