#include "forms/dialogs/form_options.h"

#include <QColorDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "controls/spin_edit.h"
#include "core/mail_box.h"
#include "forms/dialogs/options_pages.h"
#include "forms/number_field.h"
#include "forms/prompt_service.h"
#include "forms/session/gui_client_interface.h"

namespace {

constexpr const char* kFormOptionsSource = "Options";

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

// WCAG's relative luminance of an sRGB colour.
double Luminance(const QColor& c) {
  auto linear = [](double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

QColor ContrastingFace(const QColor& caption) {
  // Contrast ratios (L1 + 0.05) / (L2 + 0.05) against black and white; the
  // better one is at least 4.5.
  const double l = Luminance(caption);
  return (l + 0.05) / 0.05 >= 1.05 / (l + 0.05) ? QColor(Qt::black) : QColor(Qt::white);
}

}  // namespace

TFormOptions::TFormOptions(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormOptions"));
  setWindowTitle(QStringLiteral("Options"));
  auto* layout = new QVBoxLayout(this);
  pages_ = new QTabWidget(this);
  pages_->setObjectName(QStringLiteral("PageControl1"));
  layout->addWidget(pages_);
  auto page = [this](auto* w) {
    pages_->addTab(w, w->objectName());
    pageList_.push_back(w);
    return w;
  };
  directoriesPage_ = page(new TOptionsDirectoriesPage(*this));
  page(new TOptionsViewPage(*this));
  page(new TOptionsExpViewPage(*this));
  page(new TOptionsScopePage(*this));
  page(new TOptionsDemonPage(*this));
  action_ = page(new TOptionsActionPage(*this));
  print_ = page(new TOptionsPrintPage(*this));
  network_ = page(new TOptionsNetworkPage(*this));
  page(new TOptionsLoggingPage(*this));
  information_ = page(new TOptionsInformationPage(*this));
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
  if (network_) network_->setEnabled(NetworkPageEditable());
}

// ---------------------------------------------------------------------------
// Number fields

QLineEdit* TFormOptions::AddNumber(QWidget* parent, const char* objectName, const char* name,
                                   double minimum, double maximum, const SNumberLook& look) {
  SSpinEdit* edit = NewNumberEdit(parent, objectName, minimum, maximum, look);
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
    // What the field holds: a value outside its range shows as its limit.
    if (const auto* spin = qobject_cast<const SSpinEdit*>(edit))
      value = std::clamp(value, spin->MinValue(), spin->MaxValue());
    f->shownValue = value;
    f->read = value;
  }
}

double TFormOptions::Number(const QLineEdit* edit) const {
  const auto* f = FieldOf(edit);
  return f ? f->read : 0.0;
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

std::string TFormOptions::LinkChangeText() const { return network_->LinkChangeText(); }

int TFormOptions::RoleChoice() const { return network_->RoleChoice(); }

void TFormOptions::ButtonOKClick() {
  if (!ReadNumbers()) return;
  if (const std::string change = LinkChangeText();
      !change.empty() && ConfirmLinkRestart && !ConfirmLinkRestart(change))
    return;
  Runner.ExpFileExt = "exp";
  Runner.DataFileExt = "d01";
  // A client's edit starts again from the server's settings.
  if (remote_) remoteEdit_ = *remote_;
  for (TOptionsPage* page : pageList_) page->Store();
  std::string error;
  if (!SaveOptions(&error))
    SMailBox::Printf(ClientLog(), kFormOptionsSource, mlError,
                     "The settings could not be written to '%s'. %s", SettingsPath().c_str(),
                     error.c_str());
  accept();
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
  const int32_t* value = ColorOfButton(button);
  if (!value) return;
  // The caption in the colour it holds, on a face it can be read on: white
  // or pale captions on black, dark ones on white.
  const QColor colour = ToQColor(*value, *this);
  const QColor face = ContrastingFace(colour);
  const QString edge = face == Qt::black ? QStringLiteral("#808080") : QStringLiteral("#a0a0a0");
  button->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; background-color: %2; border: 1px solid %3;"
                     " border-radius: 3px; padding: 3px 8px; }"
                     " QPushButton:focus { border-color: palette(highlight); }"
                     " QPushButton:pressed { border-width: 2px; }")
          .arg(colour.name(), face.name(), edge));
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
// FormShow

void TFormOptions::FormShow() {
  for (TOptionsPage* page : pageList_) page->Show();
  // The colour captions follow the values.
  for (auto& [button, value] : colorButtons_) PaintColorButton(button);
}
