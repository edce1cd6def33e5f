#include "forms/views/frame_data_info.h"

#include <QAction>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QVBoxLayout>

#include <exception>
#include <filesystem>
#include <fstream>

#include "core/ini_file.h"
#include "core/text_utils.h"
#include "experiment/experiment.h"
#include "forms/prompt_service.h"
#include "forms/views/frame_view.h"

namespace {

constexpr const char* kNotSaved = "This experiment is not saved.";
constexpr const char* kDataExtension = "d01";
constexpr const char* kUnknownName = "unknown";
constexpr int kPanelNameHeight = 26;

// Lines of a text as a memo shows them: a CR before a line feed dropped.
std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  SplitIntoLines(text, lines);
  for (std::string& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  return lines;
}

// At most limit bytes of the file; false when it cannot be read.
bool ReadFileText(const std::string& path, std::size_t limit, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return !in.bad();
}

QPlainTextEdit* MakeMemo(QWidget* parent, const char* name) {
  auto* memo = new QPlainTextEdit(parent);
  memo->setObjectName(QString::fromLatin1(name));
  memo->setReadOnly(true);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The info colour of read-only fields.
  memo->setBackgroundRole(QPalette::ToolTipBase);
  return memo;
}

}  // namespace

TFrameDataInfo::TFrameDataInfo(QWidget* owner, const SFloatRect& printBox,
                               const SPrintOptions* print, const SViewOptions& view)
    : QWidget(owner) {
  setObjectName(QStringLiteral("FrameDataInfo"));
  setMinimumHeight(kMinimumHeight);
  BuildControls();
  view_->ApplyOptions(view, print, printBox);
  view_->ShowSelectionButtons(1);
}

TFrameDataInfo::~TFrameDataInfo() {
  // The view's traces point into the owned experiment's streams.
  if (owned_) view_->RemoveSource(&owned_->GetStreams());
}

void TFrameDataInfo::BuildControls() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  panelName_ = new QWidget(this);
  panelName_->setObjectName(QStringLiteral("PanelName"));
  panelName_->setFixedHeight(kPanelNameHeight);
  panelName_->installEventFilter(this);
  editName_ = new QLineEdit(panelName_);
  editName_->setObjectName(QStringLiteral("EditName"));
  editName_->setReadOnly(true);
  editName_->setBackgroundRole(QPalette::ToolTipBase);
  layout->addWidget(panelName_);

  pageControl_ = new QTabWidget(this);
  pageControl_->setObjectName(QStringLiteral("PageControl"));
  pageControl_->setTabPosition(QTabWidget::South);
  layout->addWidget(pageControl_, 1);

  summaryPage_ = new QWidget;
  summaryPage_->setObjectName(QStringLiteral("TabSheetSummary"));
  summaryPage_->installEventFilter(this);
  labelFileName_ = new QLabel(QStringLiteral(">"), summaryPage_);
  labelFileName_->setObjectName(QStringLiteral("LabelFileName"));
  labelSample_ = new QLabel(QStringLiteral("Sample description"), summaryPage_);
  labelExp_ = new QLabel(QStringLiteral("Experiment description"), summaryPage_);
  labelPpl_ = new QLabel(QStringLiteral("Pulse program"), summaryPage_);
  memoSampleDescription_ = MakeMemo(summaryPage_, "MemoSampleDescription");
  memoExpDescription_ = MakeMemo(summaryPage_, "MemoExpDescription");
  memoPpl_ = MakeMemo(summaryPage_, "MemoPPL");
  pageControl_->addTab(summaryPage_, QStringLiteral("Summary"));

  auto* textPage = new QWidget;
  textPage->setObjectName(QStringLiteral("TabSheetText"));
  auto* textLayout = new QVBoxLayout(textPage);
  textLayout->setContentsMargins(0, 0, 0, 0);
  memoFullText_ = MakeMemo(textPage, "MemoFullText");
  memoFullText_->setLineWrapMode(QPlainTextEdit::NoWrap);
  textLayout->addWidget(memoFullText_);
  pageControl_->addTab(textPage, QStringLiteral("Text"));

  auto* plotPage = new QWidget;
  plotPage->setObjectName(QStringLiteral("TabSheetPlot"));
  auto* plotLayout = new QVBoxLayout(plotPage);
  plotLayout->setContentsMargins(0, 0, 0, 0);
  // Never subscribes: its data are the shown experiment's own.
  view_ = new TFrameView(plotPage, {}, TFrameView::kNoSubscriptions);
  plotLayout->addWidget(view_);
  pageControl_->addTab(plotPage, QStringLiteral("Plot"));

  auto* popup = new QAction(QStringLiteral("?"), this);
  addAction(popup);
  setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(pageControl_, &QTabWidget::currentChanged, this, [this] { PageControlChange(); });
}

bool TFrameDataInfo::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    if (watched == panelName_)
      editName_->setGeometry(2, 2, std::max(0, panelName_->width() - 4), kPanelNameHeight - 4);
    if (watched == summaryPage_) ArrangeSummary();
  }
  return QWidget::eventFilter(watched, event);
}

void TFrameDataInfo::ArrangeSummary() {
  const int w = summaryPage_->width();
  constexpr int kLabel = 16;
  const int memoHeight = std::max(20, (summaryPage_->height() - 4 - 4 * (kLabel + 4)) / 3);
  int top = 4;
  labelFileName_->setGeometry(5, top, std::max(0, w - 10), kLabel);
  top += kLabel + 4;
  const std::pair<QLabel*, QPlainTextEdit*> parts[] = {{labelSample_, memoSampleDescription_},
                                                       {labelExp_, memoExpDescription_},
                                                       {labelPpl_, memoPpl_}};
  for (const auto& [label, memo] : parts) {
    label->setGeometry(10, top, std::max(0, w - 20), kLabel);
    top += kLabel + 4;
    memo->setGeometry(10, top, std::max(0, w - 20), memoHeight);
    top += memoHeight;
  }
}

void TFrameDataInfo::SetFullText(const std::string& text) {
  memoFullText_->setPlainText(QString::fromStdString(text));
  fullTextLines_ = TextLines(text);
}

void TFrameDataInfo::DropOwnedExperiment() {
  if (!owned_) return;
  view_->RemoveSource(&owned_->GetStreams());
  if (experiment_ == owned_.get()) experiment_ = nullptr;
  owned_.reset();
}

void TFrameDataInfo::ShowExperiment(SExperiment* experiment) {
  DropOwnedExperiment();
  experiment_ = experiment;
  ownsContent_ = false;
  if (!experiment) return;
  editName_->setText(QString::fromStdString(experiment->GetName()));
  labelFileName_->setText(QString::fromStdString(experiment->GetFileName()));
  memoSampleDescription_->clear();
  memoPpl_->clear();
  for (const auto& line : experiment->programText)
    memoPpl_->appendPlainText(QString::fromStdString(line));
  std::string text;
  std::error_code ec;
  const std::string file = experiment->GetFileName();
  if (!file.empty() && std::filesystem::is_regular_file(file, ec) &&
      ReadFileText(file, kMaxFileText, text)) {
    SetFullText(text);
    memoExpDescription_->setPlainText(
        QString::fromStdString(SectionLines(fullTextLines_, "[sweep]", false)));
  } else {
    SetFullText(kNotSaved);
    // The description of an experiment shown before is not this one's.
    memoExpDescription_->clear();
  }
}

void TFrameDataInfo::ShowFile(const std::string& fileName) {
  std::error_code ec;
  if (fileName.empty() || !std::filesystem::is_regular_file(fileName, ec)) return;
  std::string text;
  if (!ReadFileText(fileName, kMaxFileText, text)) return;
  fileName_ = fileName;
  labelFileName_->setText(QString::fromStdString(fileName));
  SetFullText(text);
  SIniFileEx ini("");  // held in memory only
  ini.LoadFromText(text);
  editName_->setText(QString::fromStdString(ini.ReadString("general", "name", kUnknownName)));
  memoSampleDescription_->setPlainText(
      QString::fromStdString(std::string(Trim(SectionLines(fullTextLines_, "[text]", false)))));
  memoExpDescription_->setPlainText(
      QString::fromStdString(SectionLines(fullTextLines_, "[sweep]", false)));
  memoPpl_->setPlainText(QString::fromStdString(SectionLines(fullTextLines_, "[program]", true)));
  view_->Reset();
  DropOwnedExperiment();
  experiment_ = nullptr;
  ownsContent_ = true;
  PageControlChange();
}

void TFrameDataInfo::PageControlChange() {
  if (pageControl_->currentIndex() != kPagePlot) return;
  if (!experiment_ && ownsContent_) {
    try {
      owned_ = SExperiment::LoadExperiment(fileName_, kDataExtension, {}, true);
      owned_->RefreshAxisParameters();
      experiment_ = owned_.get();
    } catch (const std::exception& e) {
      owned_.reset();
      Prompts().ShowError(this, e.what());
    }
  }
  if (experiment_) {
    const auto* streams = &experiment_->GetStreams();
    view_->SetSource(experiment_->GetName(), streams, 0, false);
    view_->SetMode(TFrameView::kModeBrowse, streams);
    view_->SetSources(TFrameView::kRecordedData);
  }
  view_->SelectLongestDimension();
}

std::string TFrameDataInfo::SectionLines(const std::vector<std::string>& lines,
                                         std::string_view header, bool keepEmpty) {
  size_t i = 0;
  while (i < lines.size() && lines[i] != header) ++i;
  std::string out;
  bool first = true;
  for (++i; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (Trim(line).empty()) {
      if (!keepEmpty) continue;
    } else if (line.front() == '[') {
      break;
    }
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

// ---------------------------------------------------------------------------
// TDirDialog

bool TDirDialog::Execute(QWidget* owner) {
  const std::string chosen = Prompts().ChooseDirectory(owner, Title, Directory);
  if (chosen.empty()) return false;
  Directory = chosen;
  return true;
}
