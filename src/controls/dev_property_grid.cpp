/*
 * Shows a spectrometer's settable properties as table rows and edits them in place. Blocks fill
 * the mirror, RebuildIndex flattens the mirror into index_, and drawing and editing both look up
 * their row there through RowEntry. An edit opens in StartEditValue, is read in
 * OnValueModifiedEvent and leaves as a signal; the mirror is not touched on that path. Whatever
 * changes the mirror's devices or a fold must rebuild the index, since it holds plain pointers
 * into the mirror. One editor is open at a time, and it follows its cell through scrolling and
 * column changes.
 */
#include "controls/dev_property_grid.h"

#include "controls/not_known.h"
#include "controls/spin_edit.h"
#include "core/serial_block.h"
#include "core/units.h"

#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

#include <cmath>

namespace {

constexpr int kColumns = 3;
constexpr int kValueColumn = 1;
constexpr int kInfoColumn = 2;
constexpr int kComboItemsShown = 6;
// An editor opened on a row reaches 2 pixels below its cell.
constexpr int kEditorExtraHeight = 2;
const QColor kFoldBoxColour(0x80, 0x80, 0x80);
const QColor kInfoDiffersColour(0xFF, 0x00, 0xFF);

QString Text(const std::string& s) { return QString::fromStdString(s); }

// Every data cell is drawn by the grid itself.
class SGridCellDelegate final : public QStyledItemDelegate {
public:
  explicit SGridCellDelegate(SDevPropertyGrid& grid) : QStyledItemDelegate(&grid), grid_(grid) {}
  // The base class is not called, so the style draws no text or highlight of its own; the
  // selection reaches DrawCell as a flag.
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    grid_.DrawCell(*painter, index.column(), index.row(), option.rect,
                   option.state & QStyle::State_Selected);
  }

private:
  SDevPropertyGrid& grid_;
};

}  // namespace

std::unique_ptr<SPropImage> SDeviceNodeInfo::NewPropImage() {
  return std::make_unique<SPropertyNodeInfo>();
}

// Property images made by NewPropImage have this type, so the cast succeeds for them; a null image
// stays null.
SPropertyNodeInfo* SDeviceNodeInfo::GetPropNode(int32_t index) const {
  return dynamic_cast<SPropertyNodeInfo*>(GetPropImage(index));
}

std::unique_ptr<SDeviceImage> SSpecInfo::NewDeviceImage(std::string_view, std::string_view) {
  return std::make_unique<SDeviceNodeInfo>();
}

// Reads the block as the base class does, then drops the devices left without properties, so that
// they get no row in the grid.
uint32_t SSpecInfo::Deserialize(const SSerialBlock& block) {
  const uint32_t bits = SSpecImage::Deserialize(block);
  // Counting down means that a removal cannot shift a device that is still to be checked.
  for (int32_t i = GetDeviceCount() - 1; i >= 0; --i)
    if (GetDevice(i)->GetPropCount() == 0) RemoveDevice(i);
  return bits;
}

SDeviceNodeInfo* SSpecInfo::GetDeviceNode(int32_t index) const {
  return dynamic_cast<SDeviceNodeInfo*>(GetDevice(index));
}

SDevPropertyGrid::SDevPropertyGrid(QWidget* parent)
    : QTableWidget(parent), mirror_(std::make_unique<SSpecInfo>()), menu_(new QMenu(this)) {
  setColumnCount(kColumns);
  setHorizontalHeaderLabels({"Property", "Value", "Exp Info"});
  verticalHeader()->hide();
  verticalHeader()->setMinimumSectionSize(1);
  verticalHeader()->setDefaultSectionSize(defaultRowHeight_);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  horizontalHeader()->setHighlightSections(false);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Tab leaves the grid (and an open editor, which takes its value then):
  // rows are chosen whole, never a cell of one.
  setTabKeyNavigation(false);
  setShowGrid(true);
  setWordWrap(false);
  // The view does not own its delegate; the grid passed to the constructor becomes its parent and
  // frees it.
  setItemDelegate(new SGridCellDelegate(*this));
  // This also fires for widths set by the code itself, which is why ColWidthsChanged guards
  // against being entered again.
  connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this] { ColWidthsChanged(); });

  menu_->addAction("Update", this, [this] { UpdateAllNodes(); });
  menu_->addSeparator();
  menu_->addAction("Show Exp Info", this, [this] { ShowExpInfo(); });
  menu_->addAction("Hide Exp Info", this, [this] { HideExpInfo(); });
  RebuildIndex();
}

// The index goes before the devices it points to, and the editor first of all, so that no late
// signal from it reaches a half-destroyed grid.
SDevPropertyGrid::~SDevPropertyGrid() {
  FreeEditor();
  index_.clear();
  mirror_->ClearDevices();
}

void SDevPropertyGrid::Deserialize(const SSerialBlock& block) {
  mirror_->Deserialize(block);
  // The index points into the mirror; rebuilt after every block, it never
  // holds a device or property that the block replaced.
  RebuildIndex();
  mirror_->ResetChanged();
}

void SDevPropertyGrid::Clear() {
  // RebuildIndex has to follow at once: until it runs, index_ still points to the devices cleared
  // here.
  mirror_->ClearDevices();
  RebuildIndex();
}

// Lists each device followed, unless it is folded, by its properties that can be written and are
// not hidden. An unfolded device with three writable properties, one of them hidden, and a folded
// device give 1 + 2 + 1 = 4 rows. Pointers returned by RowEntry before this call are invalid after
// it.
void SDevPropertyGrid::RebuildIndex() {
  index_.clear();
  for (int32_t i = 0; i < mirror_->GetDeviceCount(); ++i) {
    SDeviceNodeInfo* device = mirror_->GetDeviceNode(i);
    if (!device) continue;
    index_.push_back({device, nullptr});
    if (device->Collapsed) continue;
    for (int32_t k = 0; k < device->GetPropCount(); ++k) {
      SPropertyNodeInfo* prop = device->GetPropNode(k);
      if (prop && (prop->GetAccess() & SPropImage::kAccessWrite) &&
          !(prop->GetFlagWord() & SPropImage::kFlagHidden))
        index_.push_back({device, prop});
    }
  }
  // Without rows the grid keeps one empty row under its header.
  setRowCount(index_.empty() ? 1 : static_cast<int>(index_.size()));
  // The single empty row has no index entry; disabling the grid keeps it from being chosen.
  setEnabled(!index_.empty());
  viewport()->update();
}

SDeviceNodeInfo* SDevPropertyGrid::GetDeviceNode(int32_t device) const {
  return mirror_->GetDeviceNode(device);
}

// Searches by the property's own index, which need not be its position k in the device. Returns
// null for a null device or an index not found.
SPropertyNodeInfo* SDevPropertyGrid::GetPropertyNode(const SDeviceNodeInfo* device,
                                                     int32_t propIndex) const {
  if (!device) return nullptr;
  for (int32_t k = 0; k < device->GetPropCount(); ++k) {
    SPropertyNodeInfo* prop = device->GetPropNode(k);
    if (prop && prop->GetIndex() == propIndex) return prop;
  }
  return nullptr;
}

// A name the mirror does not hold is passed over silently, so an experiment may record settings
// this spectrometer lacks.
void SDevPropertyGrid::AddInfo(std::string_view deviceName, std::string_view propName,
                               std::string_view text) {
  if (auto* prop = dynamic_cast<SPropertyNodeInfo*>(mirror_->FindPropImage(deviceName, propName)))
    prop->ExpInfo = text;
}

// Walks the mirror rather than index_, so that folded and hidden properties lose their text too.
void SDevPropertyGrid::RemoveAllInfo() {
  for (int32_t i = 0; i < mirror_->GetDeviceCount(); ++i)
    if (SDeviceNodeInfo* device = mirror_->GetDeviceNode(i))
      for (int32_t k = 0; k < device->GetPropCount(); ++k)
        if (SPropertyNodeInfo* prop = device->GetPropNode(k)) prop->ExpInfo.clear();
  viewport()->update();
}

void SDevPropertyGrid::EnableAllNodes() {
  for (int32_t i = 0; i < mirror_->GetDeviceCount(); ++i)
    if (SDeviceNodeInfo* device = mirror_->GetDeviceNode(i))
      for (int32_t k = 0; k < device->GetPropCount(); ++k)
        if (SPropertyNodeInfo* prop = device->GetPropNode(k)) prop->Enabled = true;
  viewport()->update();
}

// Hands UpdateValue a copy of each value and stores it back only if the callback changed it.
// Folded devices are skipped, but hidden and read-only properties of unfolded ones are asked too.
// Without a callback this only repaints.
void SDevPropertyGrid::UpdateAllNodes() {
  if (UpdateValue) {
    for (int32_t i = 0; i < mirror_->GetDeviceCount(); ++i) {
      SDeviceNodeInfo* device = mirror_->GetDeviceNode(i);
      if (!device || device->Collapsed) continue;
      for (int32_t k = 0; k < device->GetPropCount(); ++k) {
        SPropImage* prop = device->GetPropImage(k);
        double value = prop->GetValue();
        UpdateValue(*this, device->GetDeviceNumber(), prop->GetIndex(), value);
        // NaN differs from itself, so a value not known is set again even when the callback left
        // it alone.
        if (value != prop->GetValue()) prop->SetValue(value);
      }
    }
  }
  viewport()->update();
}

// Splits the space right of the names in half. With a viewport of 500 and names of 100, the value
// column gets 200 and ColWidthsChanged gives the info column 500 - 302 = 198.
void SDevPropertyGrid::ShowExpInfo() {
  setColumnWidth(kValueColumn, (viewport()->width() - columnWidth(0)) / 2);
  // Called directly because setting an unchanged width sends no resize signal.
  ColWidthsChanged();
}

// The value column takes all the remaining width and pushes the info column past the right edge.
// The rest computed in ColWidthsChanged is then -2, so the info column keeps its old width there.
void SDevPropertyGrid::HideExpInfo() {
  setColumnWidth(kValueColumn, viewport()->width() - columnWidth(0));
}

// An open editor is dropped in either direction, and a value typed but not yet taken is not sent.
void SDevPropertyGrid::SetReadOnly(bool on) {
  readOnly_ = on;
  FreeEditor();
}

void SDevPropertyGrid::SetDefaultRowHeight(int h) {
  defaultRowHeight_ = h;
  verticalHeader()->setDefaultSectionSize(h);
}

void SDevPropertyGrid::SetDevIndent(int v) {
  devIndent_ = v;
  viewport()->update();
}

void SDevPropertyGrid::SetPropIndent(int v) {
  propIndent_ = v;
  viewport()->update();
}

void SDevPropertyGrid::SetDeviceColor(const QColor& c) {
  deviceColor_ = c;
  viewport()->update();
}

void SDevPropertyGrid::SetPropertyColor(const QColor& c) {
  propertyColor_ = c;
  viewport()->update();
}

void SDevPropertyGrid::SetHiddenPropColor(const QColor& c) {
  hiddenPropColor_ = c;
  viewport()->update();
}

// Null for a row outside the index, which covers both the empty placeholder row and a current row
// of -1. The pointer holds until the next RebuildIndex.
const SDevPropertyGrid::SIndex* SDevPropertyGrid::RowEntry(int row) const {
  if (row < 0 || row >= static_cast<int>(index_.size())) return nullptr;
  return &index_[static_cast<size_t>(row)];
}

std::string SDevPropertyGrid::CellText(int column, int row) const {
  const SIndex* entry = RowEntry(row);
  if (!entry) return {};
  const SPropertyNodeInfo* prop = entry->Property;
  if (column == 0) return prop ? prop->GetName() : entry->Device->GetName();
  if (!prop) return {};
  if (column == kValueColumn)
    return IsNotKnown(prop->GetValue()) ? kNotKnownText.toStdString() : prop->FormatShownValue();
  if (column == kInfoColumn)
    return IsNotKnownText(prop->ExpInfo) ? kNotKnownText.toStdString() : prop->ExpInfo;
  return {};
}

void SDevPropertyGrid::DrawCell(QPainter& painter, int column, int row, const QRect& rect,
                                bool selected) const {
  const SIndex* entry = RowEntry(row);
  if (!entry) return;
  const SPropertyNodeInfo* prop = entry->Property;
  painter.save();
  painter.setClipRect(rect);
  painter.fillRect(rect, prop ? propertyColor_ : deviceColor_);
  painter.setFont(font());
  const int th = painter.fontMetrics().height();
  // Centres the text line: a height of 15 in a row of 19 leaves 2 pixels above it.
  const int o = (rect.height() - th) / 2;
  auto drawText = [&](int x, const QColor& colour, const std::string& text) {
    painter.setPen(colour);
    painter.drawText(QRect(x, rect.top() + o, std::max(0, rect.right() + 1 - x), th),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, Text(text));
  };

  const std::string text = CellText(column, row);
  if (column == 0) {
    const QColor colour = prop && !prop->Enabled ? QColor(Qt::red) : QColor(Qt::black);
    const int x = rect.left() + devIndent_ + (prop ? propIndent_ : 0);
    drawText(x, colour, text);
    if (!prop) {
      // A fold box: minus when unfolded, plus when collapsed.
      const int s = devIndent_ < 14 ? devIndent_ - 5 : 9;
      // The box side s is 9 at the default indent of 14 and 7 at an indent of 12, so the box stays
      // left of the name. In a 19-pixel row a side of 9 gives v = 5.
      const int v = (rect.height() - s) / 2;
      const int left = rect.left(), top = rect.top();
      painter.setPen(kFoldBoxColour);
      painter.setBrush(Qt::NoBrush);
      painter.drawRect(left + 2, top + v, s - 1, s - 1);
      painter.setPen(Qt::black);
      // For a side of 9 the box spans 2 to 10 from the left and this bar 4 to 8; the upright
      // stroke at 6 turns it into a plus.
      painter.drawLine(left + 4, top + v + s / 2, left + s - 1, top + v + s / 2);
      if (entry->Device->Collapsed)
        painter.drawLine(left + 2 + s / 2, top + v + 2, left + 2 + s / 2, top + v + s - 3);
    }
  } else if (prop && column == kValueColumn) {
    const bool hidden = prop->GetFlagWord() & SPropImage::kFlagHidden;
    const QColor colour = IsNotKnown(prop->GetValue()) ? kNotKnownColour
                          : hidden                     ? hiddenPropColor_
                                                       : QColor(Qt::black);
    drawText(rect.left() + 2, colour, text);
  } else if (prop && column == kInfoColumn) {
    // A run records the property's display text: that one is the same value too.
    const bool same = IsNotKnown(prop->GetValue()) ? IsNotKnownText(prop->ExpInfo)
                                                   : prop->ExpInfo == prop->FormatHeldValue() ||
                                                         prop->ExpInfo == prop->FormatValue();
    drawText(rect.left() + 2, same ? QColor(Qt::black) : kInfoDiffersColour, text);
  }

  // Two lines at the top and two at the bottom mark the row, leaving the text colours readable as
  // they carry meaning.
  if (selected) {
    painter.setPen(Qt::black);
    for (int y : {rect.top(), rect.top() + 1, rect.bottom(), rect.bottom() - 1})
      painter.drawLine(rect.left(), y, rect.right(), y);
  }
  painter.restore();
}

void SDevPropertyGrid::ActivateRow(int row) {
  const SIndex* entry = RowEntry(row);
  if (!entry) return;
  if (!entry->Property) {
    entry->Device->Collapsed = !entry->Device->Collapsed;
    // This empties index_, so entry must not be used afterwards.
    RebuildIndex();
    return;
  }
  // Works on the current row, not on the row argument; both callers have made that row current by
  // now.
  StartEditValue();
}

// Closes the previous editor first, even when no new one may open. A list property gets a combo
// box whose index is the value, any other a spin edit limited and formatted from the property.
void SDevPropertyGrid::StartEditValue() {
  FreeEditor();
  if (readOnly_) return;
  const SIndex* entry = RowEntry(currentRow());
  if (!entry || !entry->Property) return;
  const SPropertyNodeInfo& prop = *entry->Property;
  // Number, index and name are copied because the editor can outlive the index entry: a new block
  // rebuilds index_ while the user is still typing.
  editDevice_ = entry->Device->GetDeviceNumber();
  editProperty_ = prop.GetIndex();
  editName_ = prop.GetName();

  if (prop.IsList()) {
    auto* combo = new QComboBox(viewport());
    for (const std::string& option : prop.GetOptions()) combo->addItem(Text(option));
    ShowListChoice(*combo, prop.GetValue());
    combo->setFrame(false);
    combo->setMaxVisibleItems(kComboItemsShown);
    // activated comes from the user only, never from the index set above.
    connect(combo, &QComboBox::activated, this, [this] { OnValueModifiedEvent(); });
    combo->installEventFilter(this);
    comboEditor_ = combo;
    editor_ = combo;
  } else {
    auto* edit = new SSpinEdit(viewport());
    edit->SetValueType(vtFloat);
    edit->SetLastSignificantDigit(prop.GetDigits());
    edit->SetMinIncrement(prop.GetMinStep());
    edit->SetUnit(Text(prop.GetUnit()));
    // A bare number is in the unit shown, as in every other window.
    if (!prop.GetUnit().empty()) edit->SetOtherUnits({{QString(), 1.0}});
    edit->SetMaxValue(prop.GetUpperLimit());
    edit->SetMinValue(prop.GetLowerLimit());
    edit->SetIncrement(prop.GetStep());
    edit->setFrame(false);
    // A typed value outside the instrument's range stays as typed: refused
    // below, never brought to a limit nobody chose.
    edit->SetRefuseOutside(true);
    QPalette pal = edit->palette();
    pal.setColor(QPalette::Base, propertyColor_);
    edit->setPalette(pal);
    // Taken as confirmed: refused text brings back this value (or "not known"), not 0.
    edit->SetConfirmedValue(prop.GetValue());
    edit->selectAll();
    connect(edit, &SSpinEdit::OnValueModified, this, [this] { OnValueModifiedEvent(); });
    connect(edit, &SSpinEdit::OnEnterPress, this, [this](int key) { OnEditKeyPress(key); });
    // Left with a click on another row, Tab or a click elsewhere, the value
    // goes out as with Enter, or the refusal says it did not.
    edit->SetTakeOnLeave();
    spinEditor_ = edit;
    editor_ = edit;
  }
  // Opens 2 pixels taller than the cell; the next scroll or column change fits it to the cell
  // exactly.
  PlaceEditor(false);
  editor_->show();
  editor_->setFocus(Qt::OtherFocusReason);
}

// Reads whichever editor is open and sends its value. A refused text has already been reported by
// ReadTypedValue, so this just returns; with no editor left, nothing is sent.
void SDevPropertyGrid::OnValueModifiedEvent() {
  double value = 0;
  if (comboEditor_)
    value = comboEditor_->currentIndex();
  else if (spinEditor_ && !ReadTypedValue(*spinEditor_, value))
    return;
  else if (!spinEditor_)
    return;
  emit OnPropertyChanged(editDevice_, editProperty_, value);
}

bool SDevPropertyGrid::ReadTypedValue(SSpinEdit& edit, double& value) {
  // A text that does not read, or reads outside the range, is no value:
  // nothing is sent, the reason is told and the editor shows the value held.
  const std::string text = edit.text().trimmed().toStdString();
  const std::string unit = edit.Unit().toStdString();
  std::string reason;
  // Two limits of 0 mean no range: |hi - lo| + hi is then 0, below 1e-30, and any number passes.
  // Limits of 0 and 10 give 20, so 12 is refused.
  if (!edit.TextValue(value)) {
    reason = NotANumberReason(editName_, text, unit);
  } else if (const double lo = edit.MinValue(), hi = edit.MaxValue();
             std::fabs(hi - lo) + hi >= 1e-30 && (value < lo || value > hi)) {
    // The ends as the field writes them (prefix and unit), every digit kept.
    reason = editName_ + ": " + edit.QuoteTyped(edit.text()).toStdString() + " is outside " +
             RangeText(edit.ExactText(lo).toStdString(), edit.ExactText(hi).toStdString()) + ".";
  }
  if (reason.empty()) return true;
  // The reason already quotes the typed text, which this call replaces with the value held.
  edit.ShowConfirmed();
  edit.MarkRefused();
  emit OnPropertyRefused(editDevice_, editProperty_, QString::fromStdString(reason));
  return false;
}

// The editor is hidden, not freed: FreeEditor would cut its connection before the value is
// reported.
void SDevPropertyGrid::OnEditKeyPress(int) {
  // On Enter the spin edit reports its value right after this.
  HideEditor();
}

// Enter in the combo box sends the shown option even if it did not change, then closes the editor.
// Returning true keeps the key from the combo box itself.
bool SDevPropertyGrid::eventFilter(QObject* watched, QEvent* event) {
  if (watched == comboEditor_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      OnValueModifiedEvent();
      HideEditor();
      return true;
    }
  }
  return QTableWidget::eventFilter(watched, event);
}

// The editor stays alive and connected, unlike after FreeEditor. The focus has to be read before
// hiding, because hiding takes it away.
void SDevPropertyGrid::HideEditor() {
  if (!editor_) return;
  // An editor left for another widget leaves the focus there.
  const bool focused = editor_->hasFocus();
  editor_->hide();
  if (focused) setFocus(Qt::OtherFocusReason);
}

void SDevPropertyGrid::FreeEditor() {
  if (!editor_) return;
  QWidget* editor = editor_;
  // The pointers are cleared first, so a call that comes back here while the editor is being
  // hidden returns at once.
  editor_ = nullptr;
  spinEditor_ = nullptr;
  comboEditor_ = nullptr;
  // Its own signal may be what led here, so it goes when control returns to the loop.
  editor->removeEventFilter(this);
  // Must come before hide: losing the focus makes a spin edit take its text, and that value would
  // otherwise still go out.
  disconnect(editor, nullptr, this, nullptr);
  editor->hide();
  editor->deleteLater();
}

void SDevPropertyGrid::PlaceEditor(bool fullCell) {
  if (!editor_) return;
  QRect r = visualRect(model()->index(std::max(0, currentRow()), kValueColumn));
  if (!fullCell) r.setHeight(r.height() + kEditorExtraHeight);
  editor_->setGeometry(r);
}

// Gives the info column what the other two leave, less 2 pixels. Setting that width sends another
// resize signal, and adjustingColumns_ stops it from running this again. With no more than 1 pixel
// left the column is not changed.
void SDevPropertyGrid::ColWidthsChanged() {
  if (adjustingColumns_) return;
  if (columnCount() >= 2) {
    const int w = viewport()->width() - (columnWidth(kValueColumn) + columnWidth(0) + 2);
    if (w > 1) {
      adjustingColumns_ = true;
      setColumnWidth(kInfoColumn, w);
      adjustingColumns_ = false;
    }
  }
  PlaceEditor(true);
}

void SDevPropertyGrid::mouseDoubleClickEvent(QMouseEvent* event) {
  QTableWidget::mouseDoubleClickEvent(event);
  if (event->button() != Qt::LeftButton) return;
  const QModelIndex at = indexAt(event->position().toPoint());
  if (at.isValid()) ActivateRow(at.row());
}

// The right button opens the menu without reaching the table, so the current row and an open
// editor stay as they are.
void SDevPropertyGrid::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton) {
    menu_->popup(event->globalPosition().toPoint());
    return;
  }
  QTableWidget::mousePressEvent(event);
}

void SDevPropertyGrid::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    ActivateRow(currentRow());
    event->accept();
    return;
  }
  QTableWidget::keyPressEvent(event);
}

void SDevPropertyGrid::resizeEvent(QResizeEvent* event) {
  QTableWidget::resizeEvent(event);
  ColWidthsChanged();
}

void SDevPropertyGrid::scrollContentsBy(int dx, int dy) {
  QTableWidget::scrollContentsBy(dx, dy);
  PlaceEditor(true);
}

// Moving to another column of the same row keeps the editor; only a change of row closes it.
void SDevPropertyGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  if (current.row() != previous.row()) FreeEditor();
  QTableWidget::currentChanged(current, previous);
}
