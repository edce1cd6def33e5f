#include "forms/views/data_list_box.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

#include "controls/plot_1d.h"

namespace {

constexpr int kDataListBoxMinimumWidth = 230;
constexpr int kNavigationHeight = 24;
constexpr int kToolsWidth = 24;
constexpr int kMarkButtonSize = 20;
constexpr int32_t kMarkedBackground = 0x77EEFF;
constexpr int kLabelHead = 40;

bool IsSeparatorText(const std::string& text) { return text == TDataListBox::kSeparator; }

}  // namespace

TDataListBox::TDataListBox(QWidget* parent) : QWidget(parent) {
  setMinimumWidth(kDataListBoxMinimumWidth);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* body = new QHBoxLayout();
  layout->addLayout(body, 1);
  panelTools_ = new QWidget(this);
  panelTools_->setObjectName(QStringLiteral("PanelTools"));
  panelTools_->setFixedWidth(kToolsWidth);
  panelTools_->hide();
  body->addWidget(panelTools_);
  grid_ = new SSpecialGrid(this, shown_, colours_);
  grid_->setObjectName(QStringLiteral("Grid"));
  body->addWidget(grid_, 1);
  grid_->OnSelection = [this](int cell) { GridSelected(cell); };
  grid_->OnClick = [this] { GridClicked(); };

  auto* navigation = new QWidget(this);
  navigation->setObjectName(QStringLiteral("PanelNavigation"));
  navigation->setFixedHeight(kNavigationHeight);
  auto* nav = new QHBoxLayout(navigation);
  nav->setContentsMargins(2, 1, 2, 1);
  auto button = [&](const char* name, const char* text, const char* hint) {
    auto* b = new QToolButton(navigation);
    b->setObjectName(QString::fromLatin1(name));
    b->setText(QString::fromLatin1(text));
    b->setToolTip(QString::fromLatin1(hint));
    nav->addWidget(b);
    return b;
  };
  button("ButtonPin", "P", "Pin");
  const char* sortNames[4] = {"ButtonSortNone", "ButtonSortFNone", "ButtonSortName",
                              "ButtonSortFileName"};
  const char* sortHints[4] = {"Name. Not sorted", "Filename. Not sorted", "Sorted by name",
                              "Sorted by filename"};
  const char* sortTexts[4] = {"N", "F", "n", "f"};
  for (int i = 0; i < 4; ++i) {
    auto* b = button(sortNames[i], sortTexts[i], sortHints[i]);
    b->setCheckable(true);
    b->setAutoExclusive(true);
    b->setChecked(i == 0);
    connect(b, &QToolButton::clicked, this, [this, i] { SetSortMode(static_cast<uint8_t>(i)); });
  }
  nav->addStretch(1);
  connect(button("ButtonHome", "|<", "First page"), &QToolButton::clicked, this,
          [this] { FirstPage(); });
  connect(button("ButtonLeft", "<", "Previous page"), &QToolButton::clicked, this,
          [this] { PreviousPage(); });
  editPage_ = new QLineEdit(QStringLiteral("1"), navigation);
  editPage_->setObjectName(QStringLiteral("EditPage"));
  editPage_->setReadOnly(true);
  editPage_->setFixedWidth(40);
  nav->addWidget(editPage_);
  connect(button("ButtonRight", ">", "Next page"), &QToolButton::clicked, this,
          [this] { NextPage(); });
  connect(button("ButtonEnd", ">|", "Last page"), &QToolButton::clicked, this,
          [this] { LastPage(); });
  layout->addWidget(navigation);
}

TDataListBox::~TDataListBox() { Clear(); }

int TDataListBox::AddItem(const SItem& item) {
  {
    const std::lock_guard guard(lock_);
    items_.push_back(std::make_unique<SItem>(item));
  }
  RebuildView();
  if (grid_->Chosen() < 0 && !items_.empty()) grid_->Select(0);
  grid_->update();
  RebuildMarkButtons();
  return static_cast<int>(items_.size()) - 1;
}

void TDataListBox::Clear() {
  {
    const std::lock_guard guard(lock_);
    shown_.clear();
    items_.clear();
  }
  RebuildView();
  grid_->update();
}

int TDataListBox::FirstMarked() const { return NextMarked(-1); }

int TDataListBox::NextMarked(int position) const {
  for (size_t i = static_cast<size_t>(position + 1); i < items_.size(); ++i)
    if (items_[i]->Mark != 0) return static_cast<int>(i);
  return -1;
}

void TDataListBox::SetMarkCount(int n) {
  colours_.resize(static_cast<size_t>(std::max(n, 0)) + 1, 0);
  panelTools_->setVisible(n > 0);
}

void TDataListBox::SetMarkColour(int i, int32_t colour) {
  if (i < 0 || static_cast<size_t>(i) + 1 >= colours_.size()) return;
  colours_[static_cast<size_t>(i) + 1] = colour;
}

void TDataListBox::RebuildMarkButtons() {
  for (auto* b : markButtons_) delete b;
  markButtons_.clear();
  for (size_t j = 0; j < colours_.size(); ++j) {
    auto* b = new QToolButton(panelTools_);
    b->setObjectName(QStringLiteral("MarkButton%1").arg(j));
    b->setGeometry(2, kRowHeight * static_cast<int>(j) + 2, kMarkButtonSize, kMarkButtonSize);
    b->setCheckable(true);
    QPixmap glyph(kMarkButtonSize, kMarkButtonSize);
    glyph.fill(palette().color(QPalette::Base));
    QPainter p(&glyph);
    if (j + 1 < colours_.size()) {
      p.fillRect(QRect(QPoint(4, 4), QPoint(12, 12)), PlotColor(colours_[j + 1]));
    } else {
      p.setPen(QPen(Qt::black, 2));
      p.drawLine(4, 4, 12, 12);
      p.drawLine(4, 12, 12, 4);
    }
    p.end();
    b->setIcon(QIcon(glyph));
    const int index = static_cast<int>(j);
    connect(b, &QToolButton::clicked, this, [this, index] { ClickMarkButton(index); });
    b->show();
    markButtons_.push_back(b);
  }
  panelTools_->setVisible(markButtons_.size() > 1);
  panelTools_->setMinimumHeight(kRowHeight * static_cast<int>(markButtons_.size()) + 20);
  UpdateMarkButtons();
  grid_->update();
}

void TDataListBox::ClickMarkButton(int j) {
  if (j < 0 || static_cast<size_t>(j) >= markButtons_.size()) return;
  if (static_cast<size_t>(j) + 1 == markButtons_.size()) {
    for (auto& item : items_) item->Mark = 0;
  } else {
    const int32_t m = j + 1;
    auto owner =
        std::find_if(shown_.begin(), shown_.end(), [m](const SItem* i) { return i->Mark == m; });
    if (owner != shown_.end()) {
      (*owner)->Mark = 0;
    } else if (grid_->Chosen() >= 0) {
      const size_t at = static_cast<size_t>(grid_->First() + grid_->Chosen());
      if (at < shown_.size()) shown_[at]->Mark = m;
    }
  }
  grid_->update();
  UpdateMarkButtons();
}

void TDataListBox::UpdateMarkButtons() {
  for (size_t j = 0; j < markButtons_.size(); ++j) {
    const auto m = static_cast<int32_t>(j + 1);
    markButtons_[j]->setChecked(
        std::any_of(items_.begin(), items_.end(), [m](const auto& i) { return i->Mark == m; }));
  }
}

void TDataListBox::SetSortMode(uint8_t mode) {
  sortMode_ = mode;
  RebuildView();
  grid_->SetDisplayMode(mode);
  grid_->update();
}

void TDataListBox::RebuildView() {
  shown_.clear();
  for (size_t i = 0; i < items_.size(); ++i) {
    items_[i]->Index = static_cast<int32_t>(i);
    shown_.push_back(items_[i].get());
  }
  if (sortMode_ != kNamesSorted && sortMode_ != kFileNamesSorted) return;
  const auto head = std::min(shown_.size(), static_cast<size_t>(std::max(fixedHead_, 0)));
  const bool byName = sortMode_ == kNamesSorted;
  std::stable_sort(shown_.begin() + static_cast<std::ptrdiff_t>(head), shown_.end(),
                   [byName](const SItem* a, const SItem* b) {
                     return byName ? a->Name < b->Name : a->FileName < b->FileName;
                   });
}

void TDataListBox::SetSelected(int index) {
  selected_ = index;
  int cell = -1;
  for (size_t at = 0; at < shown_.size(); ++at) {
    if (shown_[at]->Index != index) continue;
    const int relative = static_cast<int>(at) - grid_->First();
    if (relative >= 0 && relative < grid_->PageSize()) cell = relative;
    break;
  }
  grid_->ShowChosen(cell);
}

void TDataListBox::GridSelected(int cell) {
  const size_t at = static_cast<size_t>(grid_->First() + cell);
  if (cell >= 0 && at < shown_.size()) selected_ = shown_[at]->Index;
  if (OnSelect) OnSelect(*this);
}

void TDataListBox::GridClicked() {
  if (selected_ < 0 || static_cast<size_t>(selected_) >= items_.size()) return;
  grid_->setToolTip(QString::fromStdString(items_[static_cast<size_t>(selected_)]->Hint));
}

int TDataListBox::PageSize() const { return std::max(grid_->PageSize(), 1); }

int TDataListBox::LastPageIndex() const {
  return items_.empty() ? 0 : (static_cast<int>(items_.size()) - 1) / PageSize();
}

int TDataListBox::FirstShown() const { return grid_->First(); }

std::string TDataListBox::PageText() const { return editPage_->text().toStdString(); }

void TDataListBox::ShowPage(int page) {
  grid_->SetFirst(page * PageSize());
  editPage_->setText(QString::number(page + 1));
  grid_->update();
}

void TDataListBox::FirstPage() { ShowPage(0); }

void TDataListBox::PreviousPage() {
  ShowPage(std::max(grid_->First() - PageSize(), 0) / PageSize());
}

void TDataListBox::NextPage() {
  ShowPage(std::min(grid_->First() / PageSize() + 1, LastPageIndex()));
}

void TDataListBox::LastPage() { ShowPage(LastPageIndex()); }

// --- the grid ------------------------------------------------------------------

TDataListBox::SSpecialGrid::SSpecialGrid(QWidget* parent, const std::vector<SItem*>& shown,
                                         const std::vector<int32_t>& colours)
    : QWidget(parent), shown_(shown), colours_(colours) {
  setFocusPolicy(Qt::StrongFocus);
  setAutoFillBackground(true);
}

int TDataListBox::SSpecialGrid::RowsPerColumn() const { return std::max(height() / kRowHeight, 1); }

QRect TDataListBox::SSpecialGrid::CellRect(int cell) const {
  const int rows = RowsPerColumn();
  const int column = cell / rows, row = cell % rows;
  if (column >= columns_) return {};
  const int width = this->width() / columns_;
  return QRect(QPoint(column * width, row * kRowHeight),
               QPoint((column + 1) * width - 1, (row + 1) * kRowHeight - 1));
}

std::string TDataListBox::SSpecialGrid::Label(int number, const SItem& item) const {
  const std::string& text =
      (mode_ == kFileNamesUnsorted || mode_ == kFileNamesSorted) ? item.FileName : item.Name;
  char head[16];
  std::snprintf(head, sizeof head, "%-2d ", number);
  return head + text;
}

int TDataListBox::SSpecialGrid::EntriesOnPage() const {
  return std::clamp(static_cast<int>(shown_.size()) - first_, 0, PageSize());
}

bool TDataListBox::SSpecialGrid::IsSeparator(int cell) const {
  const size_t at = static_cast<size_t>(first_ + cell);
  return at < shown_.size() && IsSeparatorText(shown_[at]->Name);
}

void TDataListBox::SSpecialGrid::Select(int cell) {
  chosen_ = cell;
  if (OnSelection) OnSelection(cell);
  update();
}

void TDataListBox::SSpecialGrid::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().color(QPalette::Base));
  const QFontMetrics metrics(font());
  for (int c = 0; c < PageSize(); ++c) {
    const size_t at = static_cast<size_t>(first_ + c);
    if (at >= shown_.size()) break;
    const QRect r = CellRect(c);
    if (r.isEmpty()) continue;
    const SItem& item = *shown_[at];
    if (IsSeparatorText(item.Name)) {
      p.setPen(Qt::DashLine);
      const int mid = r.center().y();
      p.drawLine(r.left() - 5, mid, r.right() - 5, mid);
      p.drawLine(r.left() - 5, mid + 1, r.right() - 5, mid + 1);
      continue;
    }
    QFont f = font();
    f.setBold(item.Mark != 0);
    p.setFont(f);
    if (item.Mark != 0) p.fillRect(r, PlotColor(kMarkedBackground));
    const auto mark = static_cast<size_t>(item.Mark);
    p.setPen(mark < colours_.size() ? PlotColor(colours_[mark]) : QColor(Qt::black));
    const QString label = QString::fromStdString(Label(first_ + c + 1, item));
    if (QFontMetrics(f).horizontalAdvance(label) > r.width() - 4) {
      p.drawText(QRect(r.left() + 2, r.top() + 5, kLabelHead - 2, r.height() - 5), Qt::AlignLeft,
                 label);
      p.drawText(QPoint(r.left() + kLabelHead + 2, r.top() + 5 + metrics.ascent()),
                 QStringLiteral("..."));
      const int rest = r.left() + kLabelHead + 2 + metrics.horizontalAdvance(QStringLiteral("..."));
      p.drawText(QRect(rest, r.top() + 5, r.right() - 2 - rest, r.height() - 5), Qt::AlignRight,
                 label);
    } else {
      p.drawText(QPoint(r.left() + 2, r.top() + 5 + metrics.ascent()), label);
    }
    if (c == chosen_) p.drawRect(r.adjusted(0, 0, -1, -1));
  }
}

void TDataListBox::SSpecialGrid::mousePressEvent(QMouseEvent* event) {
  if (!hasFocus()) setFocus();
  if (event->button() != Qt::LeftButton || shown_.empty()) return;
  const int rows = RowsPerColumn();
  const int width = std::max(this->width() / columns_, 1);
  const QPoint at = event->position().toPoint();
  int cell = std::min(at.y() / kRowHeight, rows - 1) + (at.x() / width) * rows;
  cell = std::min(cell, EntriesOnPage() - 1);
  if (cell < 0 || IsSeparator(cell)) return;
  if (cell != chosen_) Select(cell);
  if (OnClick) OnClick();
}

void TDataListBox::SSpecialGrid::StepBack() {
  int cell = chosen_;
  while (cell > 0) {
    --cell;
    if (!IsSeparator(cell)) {
      Select(cell);
      break;
    }
  }
  if (OnClick) OnClick();
}

void TDataListBox::SSpecialGrid::StepForward() {
  int cell = chosen_;
  while (cell + 1 < EntriesOnPage()) {
    ++cell;
    if (!IsSeparator(cell)) {
      Select(cell);
      break;
    }
  }
  if (OnClick) OnClick();
}

void TDataListBox::SSpecialGrid::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up: StepBack(); break;
    case Qt::Key_Right:
    case Qt::Key_Down: StepForward(); break;
    default: QWidget::keyPressEvent(event);
  }
}
