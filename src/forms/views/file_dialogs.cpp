#include "forms/views/file_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPixmap>
#include <QResizeEvent>
#include <QScreen>
#include <QShowEvent>
#include <QSplitter>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

#include "forms/dialogs/custom_info_form.h"
#include "forms/program_options.h"
#include "forms/prompt_service.h"
#include "forms/views/frame_data_info.h"

namespace {

// The file dialog's own button that our preview toggle goes beside, and its
// list of file types.
constexpr const char* kDetailModeButton = "detailModeButton";
constexpr const char* kFileTypeCombo = "fileTypeCombo";

QString Trimmed(const std::string& s) { return QString::fromStdString(s).trimmed(); }

// The box layout (below root) that holds widget; null when none does.
QBoxLayout* LayoutHolding(QLayout* root, QWidget* widget) {
  if (!root || !widget) return nullptr;
  auto* box = qobject_cast<QBoxLayout*>(root);
  if (box && box->indexOf(widget) >= 0) return box;
  for (QLayout* child : root->findChildren<QLayout*>(Qt::FindDirectChildrenOnly))
    if (QBoxLayout* found = LayoutHolding(child, widget)) return found;
  return nullptr;
}

SFloatRect PrintBox(const SProgramOptions* options) {
  if (!options) return {};
  return {options->PrintBorderX, 1 - options->PrintBorderX, options->PrintBorderY,
          1 - options->PrintBorderY};
}

// The toggle's picture: a page with an eye.
QIcon PreviewGlyph() {
  QPixmap glyph(SOpenFileDialog::kToggleSize - 4, SOpenFileDialog::kToggleSize - 4);
  glyph.fill(Qt::transparent);
  QPainter p(&glyph);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::darkGray, 1));
  p.setBrush(Qt::white);
  p.drawRect(3, 1, 13, 17);
  p.setPen(QPen(QColor(0, 90, 170), 1.5));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(5, 7, 9, 5));
  p.setBrush(QColor(0, 90, 170));
  p.drawEllipse(QRectF(8.5, 8.5, 2, 2));
  return QIcon(glyph);
}

// The dialog's places and detail columns as wide as what they hold, never
// narrower than their titles.
void FitColumns(QFileDialog& dialog) {
  if (auto* places = dialog.findChild<QListView*>(QStringLiteral("sidebar"))) {
    constexpr int kPlacesPadding = 12;
    const int wanted = places->sizeHintForColumn(0) + 2 * places->frameWidth() + kPlacesPadding;
    places->setMinimumWidth(wanted);
    // The splitter keeps its old share unless told.
    if (auto* split = qobject_cast<QSplitter*>(places->parentWidget())) {
      QList<int> sizes = split->sizes();
      if (sizes.size() >= 2 && sizes[0] < wanted) {
        sizes[1] = std::max(0, sizes[1] - (wanted - sizes[0]));
        sizes[0] = wanted;
        split->setSizes(sizes);
      }
    }
  }
  auto* details = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
  if (!details) return;
  QHeaderView* header = details->header();
  header->setStretchLastSection(false);
  int widest = 0;
  const QAbstractItemModel* model = header->model();
  for (int i = 0; model && i < header->count(); ++i)
    widest = std::max(widest, header->fontMetrics().horizontalAdvance(
                                  model->headerData(i, Qt::Horizontal).toString()));
  constexpr int kTitlePadding = 24;
  header->setMinimumSectionSize(widest + kTitlePadding);
  header->setSectionResizeMode(QHeaderView::ResizeToContents);
  // The names take what the other columns leave.
  header->setSectionResizeMode(0, QHeaderView::Stretch);
}

}  // namespace

namespace {

void PlaceOverOwner(QWidget& dialog) {
  const QWidget* owner = dialog.parentWidget() ? dialog.parentWidget()->window() : nullptr;
  const QScreen* screen = owner ? owner->screen() : dialog.screen();
  QRect area = owner && owner->isVisible() ? owner->frameGeometry() : QRect();
  if (area.isEmpty() && screen) area = screen->availableGeometry();
  if (area.isEmpty()) return;
  QPoint at = area.center() - QPoint(dialog.width() / 2, dialog.height() / 2);
  // Its title bar stays on the screen, whatever the owner's place.
  if (screen) {
    const QRect visible = screen->availableGeometry();
    at.setX(std::max(at.x(), visible.left()));
    at.setY(std::max(at.y(), visible.top()));
  }
  dialog.move(at);
}

}  // namespace

// ---------------------------------------------------------------------------
// SFileDialogBase

SFileDialogBase::SFileDialogBase(QWidget* owner, int extraWidth, int extraHeight)
    : QFileDialog(owner), extraWidth_(extraWidth), extraHeight_(extraHeight) {
  setOption(QFileDialog::DontUseNativeDialog, true);
  // The display texts stay as the caller wrote them.
  setOption(QFileDialog::HideNameFilterDetails, true);
}

void SFileDialogBase::SetFilter(const std::string& filter) {
  filters_ = ToQtNameFilters(filter);
  displays_.clear();
  const QStringList pieces = QString::fromStdString(filter).split(QLatin1Char('|'));
  for (qsizetype i = 0; i < filters_.size(); ++i) displays_ << pieces[2 * i].trimmed();
  setNameFilters(filters_);
}

void SFileDialogBase::SetFilterIndex(int index) {
  if (filters_.isEmpty()) return;
  if (index < 1 || index > filters_.size()) index = 1;
  selectNameFilter(filters_[index - 1]);
}

int SFileDialogBase::FilterIndex() const {
  if (filters_.isEmpty()) return 0;
  // The chosen filter's text is the shown one, which two entries may share.
  if (const auto* types = findChild<QComboBox*>(QString::fromLatin1(kFileTypeCombo)))
    if (types->count() == filters_.size() && types->currentIndex() >= 0)
      return types->currentIndex() + 1;
  const QString chosen = selectedNameFilter();
  for (qsizetype i = 0; i < filters_.size(); ++i)
    if (filters_[i] == chosen || displays_[i] == chosen) return static_cast<int>(i) + 1;
  return 1;
}

void SFileDialogBase::SetInitialDir(const std::string& directory) {
  if (!directory.empty()) setDirectory(QString::fromStdString(directory));
}

void SFileDialogBase::SetDefaultExt(const std::string& extension) {
  QString ext = Trimmed(extension);
  if (ext.startsWith(QLatin1Char('.'))) ext.remove(0, 1);
  setDefaultSuffix(ext);
}

std::string SFileDialogBase::FileName() const {
  const QStringList files = selectedFiles();
  return files.isEmpty() ? std::string() : files.first().toStdString();
}

std::vector<std::string> SFileDialogBase::FileNames() const {
  std::vector<std::string> out;
  for (const QString& f : selectedFiles()) out.push_back(f.toStdString());
  return out;
}

void SFileDialogBase::showEvent(QShowEvent* event) {
  QFileDialog::showEvent(event);
  if (!placed_) DialogShow();
}

void SFileDialogBase::DialogShow() {
  systemSize_ = size();
  if (QLayout* own = layout()) {
    const QMargins m = own->contentsMargins();
    own->setContentsMargins(m.left(), m.top(), m.right() + extraWidth_, m.bottom() + extraHeight_);
  }
  placed_ = true;
  FitColumns(*this);
  resize(systemSize_.width() + extraWidth_, systemSize_.height() + extraHeight_);
  PlaceOverOwner(*this);
  raise();
  PlaceControls(QRect(QPoint(0, 0), systemSize_));
}

void SFileDialogBase::resizeEvent(QResizeEvent* event) {
  QFileDialog::resizeEvent(event);
  if (placed_) DialogResize();
}

// ---------------------------------------------------------------------------
// SOpenFileDialog

SOpenFileDialog::SOpenFileDialog(QWidget* owner, const SProgramOptions* options)
    : SFileDialogBase(owner, kExtraWidth, 0) {
  setObjectName(QStringLiteral("OpenFileDialog"));
  setAcceptMode(QFileDialog::AcceptOpen);
  setFileMode(QFileDialog::ExistingFile);
  sidePanel_ = new QWidget(this);
  sidePanel_->setObjectName(QStringLiteral("PanelPreview"));
  sidePanel_->hide();
  auto* sideLayout = new QVBoxLayout(sidePanel_);
  sideLayout->setContentsMargins(2, 2, 2, 2);
  preview_ = new TFrameDataInfo(sidePanel_, PrintBox(options), options ? &options->Print : nullptr,
                                options ? options->View : SViewOptions{});
  preview_->setObjectName(QStringLiteral("FramePreview"));
  sideLayout->addWidget(preview_);
  buttonPanel_ = new QWidget(this);
  buttonPanel_->setObjectName(QStringLiteral("PanelButton"));
  buttonPanel_->setFixedSize(kToggleSize + 2, kToggleSize + 2);
  buttonPanel_->hide();
  previewButton_ = new QToolButton(buttonPanel_);
  previewButton_->setObjectName(QStringLiteral("PreviewButton"));
  previewButton_->setCheckable(true);
  previewButton_->setAutoRaise(true);
  previewButton_->setGeometry(1, 1, kToggleSize, kToggleSize);
  connect(previewButton_, &QToolButton::clicked, this, [this] { PreviewButtonClick(); });
  connect(this, &QFileDialog::currentChanged, this, &SOpenFileDialog::DoSelectionChange);
}

SOpenFileDialog::~SOpenFileDialog() = default;

void SOpenFileDialog::SetMultiSelect(bool on) {
  setFileMode(on ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
}

void SOpenFileDialog::PreviewButtonClick() { previewToggleState_ = previewButton_->isChecked(); }

void SOpenFileDialog::DoSelectionChange(const QString& path) {
  preview_->ShowFile(path.toStdString());
}

void SOpenFileDialog::PlaceControls(const QRect&) {
  sidePanel_->show();
  previewButton_->setIcon(PreviewGlyph());
  previewButton_->setIconSize(QSize(kToggleSize - 4, kToggleSize - 4));
  // Beside the dialog's own view buttons, where it hides none of them.
  QWidget* detail = findChild<QWidget*>(QString::fromLatin1(kDetailModeButton));
  if (QBoxLayout* bar = LayoutHolding(layout(), detail))
    bar->insertWidget(bar->indexOf(detail) + 1, buttonPanel_);
  buttonPanel_->show();
  DialogResize();
}

void SOpenFileDialog::DialogResize() {
  sidePanel_->setGeometry(width() - kExtraWidth + 1, 1, kExtraWidth - 4, height());
  if (!LayoutHolding(layout(), buttonPanel_)) buttonPanel_->move(width() - kExtraWidth - 31, 6);
}

// ---------------------------------------------------------------------------
// SSaveFileDialog

SSaveFileDialog::SSaveFileDialog(QWidget* owner, const SInfoFields& experimentInfo,
                                 const SInfoFieldOptions& experimentDefs,
                                 const SInfoFields& sampleInfo, const SInfoFieldOptions& sampleDefs,
                                 const SProgramOptions* /*options*/)
    : SFileDialogBase(owner, kExtraWidth, kExtraHeight),
      sampleInfo_(sampleInfo),
      experimentInfo_(experimentInfo) {
  setObjectName(QStringLiteral("SaveFileDialog"));
  setAcceptMode(QFileDialog::AcceptSave);
  // New names are accepted; accept() asks before replacing a file.
  setFileMode(QFileDialog::AnyFile);
  setOption(QFileDialog::DontConfirmOverwrite, true);

  sidePanel_ = new QWidget(this);
  sidePanel_->setObjectName(QStringLiteral("PanelSide"));
  sidePanel_->hide();
  auto* sideLayout = new QVBoxLayout(sidePanel_);
  sideLayout->setContentsMargins(3, 3, 3, 3);
  infoFrame_ =
      new TCustomInfoFrame(sidePanel_, experimentInfo_, experimentDefs, sampleInfo_, sampleDefs);
  sideLayout->addWidget(infoFrame_, 1);
  lowerPanel_ = new QWidget(sidePanel_);
  lowerPanel_->setObjectName(QStringLiteral("PanelLower"));
  lowerPanel_->setFixedHeight(kLowerPanelHeight);
  sideLayout->addWidget(lowerPanel_);
  auto* lowerLayout = new QVBoxLayout(lowerPanel_);
  lowerLayout->setContentsMargins(0, 0, 0, 0);
  groupOptions_ = new QGroupBox(QStringLiteral("Options"), lowerPanel_);
  groupOptions_->setObjectName(QStringLiteral("GroupOptions"));
  groupOptions_->installEventFilter(this);
  lowerLayout->addWidget(groupOptions_);
  checkAscii_ = new QCheckBox(QStringLiteral("Save a copy of data to ASCII"), groupOptions_);
  checkAscii_->setObjectName(QStringLiteral("CheckBoxAsciiCopy"));
  checkCopySample_ = new QCheckBox(QStringLiteral("Copy sample description"), groupOptions_);
  checkCopySample_->setObjectName(QStringLiteral("CheckBoxCopySample"));
  checkCopySample_->setToolTip(
      QStringLiteral("Copy sample description from Save ... dialog to the experiment"));
  connect(checkAscii_, &QCheckBox::clicked, this, [this] { AsciiCopyClick(); });
  connect(checkCopySample_, &QCheckBox::clicked, this, [this] { CopySampleClick(); });

  // No caption of its own: it sits below the dialog's file name.
  nameEdit_ = new QLineEdit(this);
  nameEdit_->setObjectName(QStringLiteral("EditName"));
  nameEdit_->hide();
}

SSaveFileDialog::~SSaveFileDialog() = default;

void SSaveFileDialog::SetExperimentName(const std::string& name) {
  experimentName_ = name;
  nameEdit_->setText(QString::fromStdString(name));
}

void SSaveFileDialog::SetSaveAsciiCopy(bool on) {
  saveAsciiCopy_ = on;
  checkAscii_->setChecked(on);
}

void SSaveFileDialog::SetCopySampleDescription(bool on) {
  copySampleDescription_ = on;
  checkCopySample_->setChecked(on);
}

void SSaveFileDialog::AsciiCopyClick() { saveAsciiCopy_ = checkAscii_->isChecked(); }

void SSaveFileDialog::CopySampleClick() { copySampleDescription_ = checkCopySample_->isChecked(); }

void SSaveFileDialog::accept() {
  // A number outside its field's range is not saved, nor clamped into it.
  if (!infoFrame_->CheckNumbers()) return;
  const QStringList files = selectedFiles();
  if (!files.isEmpty()) {
    const QFileInfo info(files.first());
    if (info.exists() && !info.isDir()) {
      const std::string question =
          info.fileName().toStdString() + " already exists.\nDo you want to replace it?";
      if (Prompts().Ask(this, question, SPromptService::Buttons::kYesNo) !=
          SPromptService::Answer::kYes)
        return;
    }
  }
  SFileDialogBase::accept();
}

void SSaveFileDialog::done(int result) {
  experimentName_ = nameEdit_->text().toStdString();
  infoFrame_->ReadBack(sampleInfo_, experimentInfo_);
  SFileDialogBase::done(result);
}

void SSaveFileDialog::PlaceControls(const QRect&) {
  sidePanel_->show();
  nameEdit_->show();
  nameEdit_->raise();
  DialogResize();
}

void SSaveFileDialog::DialogResize() {
  sidePanel_->setGeometry(width() - kExtraWidth + 1, 1, kExtraWidth - 4, height());
  nameEdit_->setGeometry(100, height() - kExtraHeight - 2, std::max(0, width() - kNameEditMargin),
                         20);
}

bool SSaveFileDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == groupOptions_ && event->type() == QEvent::Resize) {
    const int w = std::max(0, groupOptions_->width() - 20);
    checkAscii_->setGeometry(10, 15, w, checkAscii_->sizeHint().height());
    checkCopySample_->setGeometry(10, 37, w, checkCopySample_->sizeHint().height());
  }
  return SFileDialogBase::eventFilter(watched, event);
}
