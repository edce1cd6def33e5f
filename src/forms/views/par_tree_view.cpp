/*
 * Shows axes and their variables as a two-column grid and turns the user's input into edit blocks.
 * ShowAxes flattens the axis vector into rows_, plain pointers into that vector, so it must run
 * again when the vector is rebuilt; SelectCell then fits menu, track bar and editors to the
 * current row and mode. Input runs from eventFilter and the editors' signals through SpinKey,
 * TextKey or TrackChanged to SendAxisItems, which hands the packed block to the sender. Painting
 * runs from the delegate to DrawCell, which asks ValueTexts and ValueTextLefts. filling_ silences
 * signals caused by the code's own changes.
 */
#include "forms/views/par_tree_view.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "controls/spin_edit.h"
#include "controls/take_on_leave.h"
#include "controls/track_bar.h"
#include "core/axis.h"
#include "core/axis_vector.h"
#include "core/data_block.h"
#include "core/mail_box.h"
#include "core/object.h"
#include "core/tcpip_serial_block.h"
#include "core/variable.h"
#include "forms/dialogs/editor_fields.h"
#include "forms/prompt_service.h"
#include "forms/session/gui_client_interface.h"
#include "framework/prop_image.h"
#include "framework/spectrometer_image.h"

namespace {

const char* const kParTreeViewSource = "Morvask";

// Experiment edit items holding the axes and the setup axes.
constexpr int32_t kSidExpAxis = 8;
constexpr int32_t kSidSetupAxis = 9;
// Axis-vector items: select by kind, the axis list.
constexpr int32_t kParTreeViewItemSelectAxis = 2;
constexpr int32_t kParTreeViewItemAxis = 3;
// Axis items.
constexpr int32_t kParTreeViewItemSelectVariable = 18;
constexpr int32_t kParTreeViewItemVariable = 22;
constexpr int32_t kItemPointCount = 28;
constexpr int32_t kItemGoToPoint = 29;
constexpr int32_t kItemRepeats = 31;
// Variable items.
constexpr int32_t kParTreeViewItemDefinition = 56;
// Kind bits.
constexpr uint32_t kSignal = kAxisSignal;
constexpr uint32_t kParameterAxis = kAxisP;
constexpr uint32_t kNoSize = kAxisV;
constexpr uint32_t kXYZ = kAxisX | kAxisY | kAxisZ;
// Option flags.
constexpr uint8_t kPacked = kAxisInBlock;
// Layout.
constexpr int kRowHeight = 20;
constexpr int kNameColumnWidth = 90;
constexpr int kRepeatsOffset = 100;
constexpr int kRepeatsClickX = kNameColumnWidth + kRepeatsOffset;
constexpr int kMagicButtonWidth = 20;
constexpr int kSpinWidth = 58;
constexpr int kDefinitionShown = 128;
constexpr int kKeyEnter = 13;
constexpr int kKeyEsc = 27;

QColor ParTreeViewRgb(int r, int g, int b) { return QColor(r, g, b); }

// Short texts only: a longer one is cut.
__attribute__((format(printf, 1, 2))) std::string Printf(const char* format, ...) {
  // vsnprintf ends the text within the buffer, so at most 47 characters survive.
  char buffer[48];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// The table holds no items of its own: its cells are painted by the tree from rows_, with the
// model index giving just the row and column.
class SCellDelegate : public QStyledItemDelegate {
public:
  explicit SCellDelegate(TParTreeView* tree) : QStyledItemDelegate(tree), tree_(tree) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    tree_->DrawCell(*painter, index.column(), index.row(), option.rect,
                    (option.state & QStyle::State_Selected) != 0);
  }

private:
  TParTreeView* tree_;
};

}  // namespace

// Builds the grid and the hidden editors, which are children of the tree and not of the grid, then
// the actions. The tree starts in run mode with no axes.
TParTreeView::TParTreeView(QWidget* parent, SSpecImage* spectrometer, int tag)
    : QWidget(parent), spectrometer_(spectrometer), tag_(tag) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  grid_ = new QTableWidget(this);
  grid_->setObjectName(QStringLiteral("DrawGrid"));
  grid_->setColumnCount(2);
  grid_->horizontalHeader()->hide();
  grid_->verticalHeader()->hide();
  grid_->setShowGrid(false);
  grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid_->setSelectionMode(QAbstractItemView::SingleSelection);
  grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid_->verticalHeader()->setDefaultSectionSize(kRowHeight);
  grid_->setColumnWidth(0, kNameColumnWidth);
  grid_->horizontalHeader()->setStretchLastSection(true);
  grid_->setItemDelegate(new SCellDelegate(this));
  grid_->setContextMenuPolicy(Qt::CustomContextMenu);
  // Mouse events arrive at the viewport and key presses at the grid itself, so both need the
  // filter.
  grid_->viewport()->installEventFilter(this);
  grid_->installEventFilter(this);
  layout->addWidget(grid_);
  connect(grid_, &QTableWidget::currentCellChanged, this, [this](int row, int, int previous, int) {
    // ShowAxes changes the current cell while the rows are being rebuilt; it calls SelectCell
    // itself when they are complete.
    if (filling_) return;
    lastRow_ = previous;
    SelectCell(row);
  });
  connect(grid_, &QTableWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    const int row = grid_->rowAt(at.y());
    // A right click first selects the row under the pointer, so that SelectCell has set up the
    // menu for that row. Below the last row rowAt gives -1 and the menu opens for the row already
    // selected.
    if (row >= 0) grid_->setCurrentCell(row, 0);
    menu_->popup(grid_->viewport()->mapToGlobal(at));
  });

  spinEdit_ = new SSpinEdit(this);
  spinEdit_->setObjectName(QStringLiteral("SpinEditInGrid"));
  spinEdit_->hide();
  GuardSpinField(*spinEdit_, "Points");
  connect(spinEdit_, &SSpinEdit::OnValueModified, this, [this] { SpinValueModified(); });
  connect(spinEdit_, &SSpinEdit::OnEnterPress, this, [this](int key) { SpinKey(key); });
  textEdit_ = new QLineEdit(this);
  textEdit_->setObjectName(QStringLiteral("EditInGrid"));
  textEdit_->setFrame(false);
  textEdit_->hide();
  textEdit_->installEventFilter(this);
  // Coloured as the spin editor: a text typed there never looks like the row.
  QPalette editing = textEdit_->palette();
  editing.setColor(QPalette::Base, ParTreeViewRgb(255, 255, 215));
  textEdit_->setPalette(editing);
  TakeOnLeave(*spinEdit_, [this] { return TakeSpinEditor(); });
  TakeOnLeave(*textEdit_, [this] { return TakeTextEditor(); });
  trackBar_ = new STrackBar(this);
  trackBar_->setObjectName(QStringLiteral("TrackBar"));
  trackBar_->SetLeftBackColor(ParTreeViewRgb(238, 187, 68));
  trackBar_->SetRightBackColor(ParTreeViewRgb(255, 238, 119));
  trackBar_->SetTrackColor(Qt::black);
  trackBar_->SetTrackBorder(0);
  trackBar_->SetThumbColor(palette().color(QPalette::Button));
  trackBar_->hide();
  connect(trackBar_, &STrackBar::OnChangedValue, this, [this](int v) { TrackChanged(v); });
  // Up and Down leave the track bar and move through the rows instead. The grid takes the focus
  // afterwards, even if SelectCell has just given it to the bar for the new row. At the first or
  // last row the selection stays, but the key is still used up.
  trackBar_->OnKeyDown = [this](STrackBar&, int& key, Qt::KeyboardModifiers) {
    if (!axes_ || (key != Qt::Key_Up && key != Qt::Key_Down)) return;
    const int row = CurrentRow() + (key == Qt::Key_Up ? -1 : 1);
    if (row >= 0 && row < RowCount()) grid_->setCurrentCell(row, 0);
    grid_->setFocus();
    key = 0;
  };
  const QFontMetrics metrics(font());
  // The label widths, with a gap of 4 pixels, place the numbers behind their labels in
  // ValueTextLefts. They depend on the font at construction.
  traceLabelWidth_ = metrics.horizontalAdvance(QStringLiteral("trace")) + 4;
  scansLabelWidth_ = metrics.horizontalAdvance(QStringLiteral("scans")) + 4;
  BuildActions();
  mode_ = tmRun;
  ShowAxes(nullptr);
}

TParTreeView::~TParTreeView() = default;

// Creates the actions from one table whose order is the order of the menu; an entry without a name
// becomes a separator. The names are the keys of actions_, and SelectCell looks actions up by them
// without testing for null, so a renamed entry must be renamed there too.
void TParTreeView::BuildActions() {
  menu_ = new QMenu(this);
  menu_->setObjectName(QStringLiteral("MenuExp"));
  struct SEntry {
    const char* name;
    const char* caption;
    std::function<void()> run;
  };
  // The lambda keeps just the pointer to the name, which is enough because string literals live as
  // long as the program.
  auto kindAction = [this](const char* name) { return [this, name] { AxisTypeExecute(name); }; };
  const std::vector<SEntry> entries = {
      {"AxisRandom", "Random axis", [this] { AxisRandomExecute(); }},
      {"AxisFlyBack", "Fly back", [this] { AxisFlyBackExecute(); }},
      {"AxisForce2Pause", "Pause before each point", [this] { AxisForce2PauseExecute(); }},
      {nullptr, nullptr, {}},
      {"AxisExpand", "Expand", [this] { AxisExpandExecute(); }},
      {"AxisCollapse", "Collapse", [this] { AxisCollapseExecute(); }},
      {"AxisEditSize", "Edit size", [this] { AxisEditSizeExecute(); }},
      {"AxisEditRepeats", "Edit repeats", [this] { AxisEditRepeatsExecute(); }},
      {nullptr, nullptr, {}},
      {"AxisSum", "Sum axis", kindAction("AxisSum")},
      {"AxisSum1", "Second sum axis", kindAction("AxisSum1")},
      {"AxisX", "&X axis", kindAction("AxisX")},
      {"AxisY", "&Y axis", kindAction("AxisY")},
      {"AxisZ", "&Z axis", kindAction("AxisZ")},
      {"AxisTransient", "Transient axis", kindAction("AxisTransient")},
      {"AxisIntegrate", "Integrate signal", kindAction("AxisIntegrate")},
      {"AxisPar", "Parameter axis", kindAction("AxisPar")},
      {"AxisDFT", "Absolute FFT axis", kindAction("AxisDFT")},
      {"AxisAmp", "Peak-to-peak amplitude", kindAction("AxisAmp")},
      {"AxisAmpRMS", "Amplitude RMS", kindAction("AxisAmpRMS")},
      {nullptr, nullptr, {}},
      {"ParamMoveUp", "Move &up", [this] { ParamMoveUpExecute(); }},
      {"ParamMoveDn", "Move d&own", [this] { ParamMoveDnExecute(); }},
      {nullptr, nullptr, {}},
      {"ParamAdd", "&Add variable", [this] { ParamAddExecute(); }},
      {"ParamEdit", "&Edit variable", [this] { ParamEditExecute(); }},
      {"ParamListEdit", "Table loader", [this] { ParamListEditExecute(); }},
      {"ParamDelete", "&Delete variable", [this] { ParamDeleteExecute(); }},
      {nullptr, nullptr, {}},
      {"MagicButton", "Change &value", [this] { MagicButtonExecute(); }},
      {"ParamChangeValue", "Change &value", [this] { ParamChangeValueExecute(); }},
  };
  for (const auto& e : entries) {
    if (!e.name) {
      menu_->addSeparator();
      continue;
    }
    auto* action = new QAction(QString::fromUtf8(e.caption), this);
    action->setObjectName(QString::fromLatin1(e.name));
    // The function is copied into the connection, since the table is gone when the action fires.
    const auto run = e.run;
    connect(action, &QAction::triggered, this, [run] { run(); });
    // This action stays out of the menu, where MagicButton has the same caption.
    if (std::string(e.name) != "ParamChangeValue") menu_->addAction(action);
    actions_[e.name] = action;
  }
  for (const char* name : {"AxisRandom", "AxisFlyBack", "AxisForce2Pause"})
    actions_[name]->setCheckable(true);
  // The two trees share these keys: each acts only while it has the focus.
  const std::pair<const char*, QKeySequence> keys[] = {
      {"ParamMoveUp", QKeySequence(Qt::CTRL | Qt::Key_U)},
      {"ParamMoveDn", QKeySequence(Qt::CTRL | Qt::Key_D)},
      {"ParamAdd", QKeySequence(Qt::CTRL | Qt::Key_Insert)},
      {"ParamEdit", QKeySequence(Qt::CTRL | Qt::Key_E)},
      {"ParamDelete", QKeySequence(Qt::CTRL | Qt::Key_Delete)}};
  for (const auto& [name, key] : keys) {
    actions_[name]->setShortcut(key);
    actions_[name]->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    // Qt judges this shortcut context by the widgets an action was added to, so the action must be
    // added to the tree as well as to the menu.
    addAction(actions_[name]);
  }
  // Hidden until SelectCell finds a row and a vector for which a second sum axis can be offered.
  actions_["AxisSum1"]->setVisible(false);
}

QAction* TParTreeView::Action(const char* name) const {
  // A find, not the index operator, so that asking for an unknown name gives null and adds no
  // empty entry.
  const auto it = actions_.find(name);
  return it == actions_.end() ? nullptr : it->second;
}

// Picks the edit item that addresses this tree's vector: tag 0 stands for the experiment axes, any
// other tag for the setup axes.
int32_t TParTreeView::VectorId() const { return tag_ == 0 ? kSidExpAxis : kSidSetupAxis; }

int TParTreeView::CurrentRow() const { return grid_->currentRow(); }

void TParTreeView::SelectRow(int row) { grid_->setCurrentCell(row, 0); }

bool TParTreeView::IsAxisRow(int row) const {
  return row >= 0 && row < RowCount() &&
         rows_[static_cast<size_t>(row)]->GetObjectType() == SObject::otAxis;
}

// For an axis row this is the axis itself, for a variable row the axis it belongs to. The casts
// rely on rows_ holding nothing but axes and variables, which is how ShowAxes fills it.
SAxis* TParTreeView::AxisOfRow(int row) const {
  if (row < 0 || row >= RowCount()) return nullptr;
  SObject* o = rows_[static_cast<size_t>(row)];
  if (o->GetObjectType() == SObject::otAxis) return static_cast<SAxis*>(o);
  return static_cast<SVariable*>(o)->GetAxis();
}

SVariable* TParTreeView::VariableOfRow(int row) const {
  if (row < 0 || row >= RowCount() || IsAxisRow(row)) return nullptr;
  return static_cast<SVariable*>(rows_[static_cast<size_t>(row)]);
}

// The axis meant is the second from the end, index 3 of 5, and with fewer than four axes none
// qualifies. It decides whether repeats are shown and edited.
bool TParTreeView::IsLastAxis(const SAxis* axis) const {
  return axes_ && axes_->Count() >= 4 && axes_->GetAt(axes_->Count() - 2) == axis;
}

// True for an axis row whose kind has none of the signal, parameter and no-size bits.
bool TParTreeView::IsSweepAxisRow(int row) const {
  if (!IsAxisRow(row)) return false;
  const uint32_t k = AxisOfRow(row)->GetKind();
  return (k & kSignal) == 0 && (k & (kParameterAxis | kNoSize)) == 0;
}

// Leaving tune mode hides the track bar. Entering run mode also closes an open editor, and what
// was typed there is not sent.
void TParTreeView::SetMode(STreeMode mode) {
  mode_ = mode;
  if (mode != tmTune) trackBar_->hide();
  if (mode == tmRun) {
    editedRow_ = -1;
    if (!spinEdit_->isHidden()) CloseSpinEditor();
    // A value editor left open would send nothing; it closes too.
    if (!textEdit_->isHidden()) CloseTextEditor();
  }
  FrameResize();
}

// Rebuilds the rows from a vector, or empties the grid for null or an empty vector. Open edits are
// dropped first, because the row numbers they refer to are about to change.
void TParTreeView::ShowAxes(SAxisVector* axes) {
  editState_ = kEditNone;
  trackRow_ = -1;
  editedRow_ = -1;
  // This reads the old vector, which therefore must still exist when a new one is passed in. While
  // the old one is empty, lastRow_ keeps its value, so the selection survives an empty vector in
  // between.
  if (axes_ && axes_->Count() > 0) lastRow_ = CurrentRow();
  if (!spinEdit_->isHidden()) {
    spinEdit_->hide();
    grid_->setFocus();
  }
  // A rebuilt vector brings every axis back expanded.
  if (axes != axes_) collapsed_.clear();
  rows_.clear();
  axes_ = axes;
  filling_ = true;
  if (!axes_ || axes_->Count() == 0) {
    grid_->setRowCount(0);
    filling_ = false;
    textEdit_->hide();
    grid_->viewport()->update();
    return;
  }
  for (size_t i = 0; i < axes_->Count(); ++i) {
    SAxis* axis = axes_->GetAt(i);
    rows_.push_back(axis);
    // A collapsed axis keeps its own row and hides those of its variables. An axis not met before
    // gets a false entry here and so starts expanded.
    if (collapsed_[axis]) continue;
    for (size_t v = 0; v < axis->VariableCount(); ++v) rows_.push_back(axis->GetVariable(v));
  }
  grid_->setRowCount(RowCount());
  // The remembered row is cut to the new length: row 7 of a tree that now has 5 rows becomes row
  // 4.
  const int row = lastRow_ > 0 ? std::min(lastRow_, RowCount() - 1) : 0;
  grid_->setCurrentCell(row, 0);
  filling_ = false;
  // The signal was silenced during the rebuild, so the selection has to be applied by hand, after
  // filling_ is cleared.
  SelectCell(row);
  FrameResize();
  grid_->viewport()->update();
}

// Repaints the value cell of rows whose object has change flags set. The flags are read here but
// not cleared.
void TParTreeView::RepaintChangedRows() {
  for (int row = 0; row < RowCount(); ++row)
    if (rows_[static_cast<size_t>(row)]->GetChangeFlags() != 0)
      grid_->viewport()->update(grid_->visualRect(grid_->model()->index(row, 1)));
}

void TParTreeView::FrameResize() {
  grid_->setColumnWidth(0, kNameColumnWidth);
  grid_->viewport()->update();
}

// Brings the whole view in line with the selected row: closes the editors, shows or hides the
// track bar and sets the menu. It depends on the row, the axis kind and the mode, and runs after a
// change of row and after a rebuild.
void TParTreeView::SelectCell(int row) {
  textEdit_->hide();
  spinEdit_->hide();
  editState_ = kEditNone;
  if (!axes_ || row < 0 || row >= RowCount()) {
    trackBar_->hide();
    return;
  }
  editedRow_ = -1;
  const bool a = IsAxisRow(row);
  SAxis* axis = AxisOfRow(row);
  const uint32_t k = axis->GetKind();
  const bool s = axis->IsSignalAxis();
  const bool w = IsSweepAxisRow(row);
  const bool edit = mode_ == tmEdit, run = mode_ == tmRun;
  // The track bar covers the value cell of an axis in tune mode, except for signal axes and the
  // plain parameter axis.
  if (a && mode_ == tmTune && k != kParameterAxis && !s) {
    trackRow_ = row;
    const QRect cell = grid_->visualRect(grid_->model()->index(row, 1));
    const QPoint at = grid_->viewport()->mapTo(this, cell.topLeft());
    trackBar_->setGeometry(at.x(), at.y() + 1, cell.width(), cell.height() - 2);
    // Setting range and position could look like a move by the user; filling_ makes TrackChanged
    // ignore it, so that no go-to command is sent.
    filling_ = true;
    trackBar_->SetMin(1);
    trackBar_->SetMax(axis->GetPointCount());
    // The bar counts points from 1 and the axis from 0: index 4 is shown as 5, and TrackChanged
    // turns 5 back into 4.
    trackBar_->SetPos(axis->GetIndex() + 1);
    filling_ = false;
    trackBar_->show();
    trackBar_->setFocus();
  } else {
    trackRow_ = -1;
    trackBar_->hide();
  }
  PlaceEditors(row);
  // Visibility and enabling are set apart, as an entry may be shown but greyed: the repeats entry
  // appears on any axis row but is disabled for a no-size axis.
  auto set = [this](const char* name, bool visible, bool enabled) {
    actions_[name]->setVisible(visible);
    actions_[name]->setEnabled(enabled);
  };
  actions_["AxisRandom"]->setVisible(w && edit);
  actions_["AxisFlyBack"]->setVisible(w && !run);
  actions_["AxisForce2Pause"]->setVisible(w && !run);
  // An axis with the no-size bit can't be turned into another kind, so the kind entries below are
  // withheld for it.
  const bool noV = (k & kNoSize) != 0;
  set("AxisX", edit && !s && !(k & kAxisX) && !noV, edit && !s && !(k & kAxisX) && !noV);
  set("AxisY", edit && !s && !(k & kAxisY) && !noV, edit && !s && !(k & kAxisY) && !noV);
  set("AxisZ", edit && !s && !(k & kAxisZ) && !noV, edit && !s && !(k & kAxisZ) && !noV);
  // The second sum axis shares this condition and in addition is visible only if the vector's
  // count of kind 200 axes is above zero.
  const bool sum = edit && !s && !(k & kAxisS) && !noV;
  set("AxisSum", sum, sum);
  set("AxisSum1", sum && axes_->CountKind200Axes() > 0, sum);
  set("AxisPar", edit && !s && !(k & kParameterAxis) && !noV,
      edit && !s && !(k & kParameterAxis) && !noV);
  const std::pair<const char*, uint32_t> signalKinds[] = {{"AxisIntegrate", kAxisI},
                                                          {"AxisAmp", kAxisA},
                                                          {"AxisAmpRMS", kAxisR},
                                                          {"AxisTransient", kAxisT},
                                                          {"AxisDFT", kAxisF}};
  // On a signal axis in edit mode the menu offers the kinds other than the present one.
  for (const auto& [name, kind] : signalKinds)
    set(name, a && s && edit && k != kind, a && s && !run);
  set("AxisExpand", a, a);
  set("AxisCollapse", a, a);
  set("AxisEditSize", a && edit, a && !(k & (kParameterAxis | kNoSize)));
  set("AxisEditRepeats", a, a && !(k & kNoSize));
  set("ParamChangeValue", !a && !run, !a && !run);
  // In edit mode a variable can be moved, and so can a sweep axis. For axes of the setup tree
  // MoveRow still does nothing.
  const bool moves = edit && (!a || w);
  set("ParamMoveUp", moves, moves);
  set("ParamMoveDn", moves, moves);
  set("ParamEdit", edit && !a, edit && !a);
  set("ParamDelete", edit && !a, edit && !a);
  actions_["ParamAdd"]->setVisible(edit && !s);
  actions_["ParamListEdit"]->setVisible(edit && a && !s);
  const bool parameter = !a && VariableOfRow(row)->GetObjectType() == SObject::otParameter;
  set("MagicButton", parameter && !run, parameter && !run);
  // A click toggles a tick at once, before the server has answered; setting the ticks from the
  // axis flags brings them back to the real state.
  if (a) {
    actions_["AxisRandom"]->setChecked(axis->GetFlags() & kAxisRandom);
    actions_["AxisFlyBack"]->setChecked(axis->GetFlags() & kAxisFlyBack);
    actions_["AxisForce2Pause"]->setChecked(axis->GetFlags() & kAxisPause);
  }
}

// Puts open editors over the value cell of a row. The cell is given in viewport coordinates and
// the editors belong to the tree, hence the mapping. Hidden editors are skipped, so an editor has
// to be shown before this call.
void TParTreeView::PlaceEditors(int row) {
  if (row < 0) return;
  const QRect cell = grid_->visualRect(grid_->model()->index(row, 1));
  const QPoint at = grid_->viewport()->mapTo(this, cell.topLeft());
  if (!textEdit_->isHidden())
    textEdit_->setGeometry(at.x(), at.y() + 2, cell.width(), cell.height() - 4);
  if (!spinEdit_->isHidden()) {
    const int left = spinTag_ == kEditRepeats ? kRepeatsOffset : 5;
    spinEdit_->setGeometry(at.x() + left, at.y() + 2, kSpinWidth, cell.height() - 4);
  }
}

void TParTreeView::CloseSpinEditor() {
  editedRow_ = -1;
  editState_ = kEditNone;
  // An editor left for another widget leaves the focus there.
  const bool focused = spinEdit_->hasFocus();
  // The focus was read before hiding, because a hidden widget can't keep it.
  spinEdit_->hide();
  if (focused) grid_->setFocus();
}

void TParTreeView::CloseTextEditor() {
  editedRow_ = -1;
  editState_ = kEditNone;
  const bool focused = textEdit_->hasFocus();
  textEdit_->hide();
  if (focused) grid_->setFocus();
}

// Takes what stands in the spin editor and closes it. The result is the field's verdict on its
// text, and true when no editor is open.
bool TParTreeView::TakeSpinEditor() {
  if (spinEdit_->isHidden()) return true;
  // A size stepped with the arrows is chosen as much as a typed one.
  const int row = CurrentRow();
  // A stepped size counts as pending once it differs from the axis' own count. Repeats need no
  // such step, since SpinValueModified sends them as they change.
  if (!spinEdit_->Pending() && spinTag_ == kEditSize && axes_ && IsAxisRow(row) &&
      spinEdit_->GetAsInteger() != AxisOfRow(row)->GetPointCount())
    spinEdit_->setModified(true);
  const bool taken = spinEdit_->TakePending();
  // Taking the value may already have closed the editor, hence the second test.
  if (!spinEdit_->isHidden()) CloseSpinEditor();
  return taken;
}

bool TParTreeView::TakeTextEditor() {
  if (textEdit_->isHidden()) return true;
  // An unchanged text, or one without a row, is closed without an edit; otherwise leaving the
  // editor has the same effect as Enter.
  if (!textEdit_->isModified() || editedRow_ == -1) {
    CloseTextEditor();
    return true;
  }
  return TextKey(kKeyEnter);
}

// Opens the one spin editor for either a size or the repeats, with left as the offset in the value
// cell. Limits and steps are set anew on opening because the two uses differ.
void TParTreeView::OpenSpinEditor(int row, int left, int tag, int value) {
  editState_ = tag;
  // editState_ falls back to kEditNone on closing, while spinTag_ keeps the last use; SpinKey and
  // PlaceEditors go by spinTag_.
  spinTag_ = tag;
  SetSpinFieldName(*spinEdit_, tag == kEditSize ? "Points" : "Repeats");
  const QRect cell = grid_->visualRect(grid_->model()->index(row, 1));
  const QPoint at = grid_->viewport()->mapTo(this, cell.topLeft());
  // Two pixels stay free above and below: a cell of 20 pixels gives an editor of 16. A very low
  // cell still gets 12.
  spinEdit_->setGeometry(at.x() + left, at.y() + 2, kSpinWidth, std::max(cell.height() - 4, 12));
  spinEdit_->SetValueType(vtInt);
  spinEdit_->SetMinValue(1);
  // A size beyond what an axis holds is refused by the field, which names the
  // limit and brings the size back; the server would refuse it without a word.
  spinEdit_->SetMaxValue(tag == kEditSize ? SAxis::kMaxPoints : 100000000);
  spinEdit_->SetIncrement(tag == kEditSize ? 10 : 1);
  if (tag == kEditRepeats) spinEdit_->SetMinIncrement(1);
  spinEdit_->SetLastSignificantDigit(0);
  QPalette p = spinEdit_->palette();
  p.setColor(QPalette::Base, ParTreeViewRgb(255, 255, 215));
  spinEdit_->setPalette(p);
  // A refused text brings back the axis' own value, not one typed before.
  spinEdit_->SetConfirmedValue(value);
  spinEdit_->show();
  spinEdit_->setFocus();
}

void TParTreeView::AxisEditSizeExecute() {
  // A size or repeats editor that is already open blocks a second one until it is closed and
  // editState_ is back to kEditNone.
  if (editState_ != kEditNone || mode_ == tmRun || !axes_) return;
  const int row = CurrentRow();
  editedRow_ = row;
  if (!IsAxisRow(row)) return;
  const SAxisVectorLock lock(*axes_);
  OpenSpinEditor(row, 5, kEditSize, AxisOfRow(row)->GetPointCount());
}

void TParTreeView::AxisEditRepeatsExecute() {
  if (editState_ != kEditNone || !axes_) return;
  const int row = CurrentRow();
  editedRow_ = row;
  if (!IsAxisRow(row)) return;
  const SAxisVectorLock lock(*axes_);
  const SAxis* axis = AxisOfRow(row);
  const uint32_t k = axis->GetKind();
  // Repeats that ValueTexts hides in edit mode can't be edited either: those of X, Y and Z axes
  // and of the axis IsLastAxis names, unless their show flags are set.
  if ((k & kXYZ) && !showRepsXYZ_) return;
  if (IsLastAxis(axis) && !showRepsLast_) return;
  // In tune mode repeats can be changed on signal and parameter axes, in run mode on parameter
  // axes alone.
  if (mode_ == tmTune && !(k & (kSignal | kParameterAxis))) return;
  if (mode_ == tmRun && !(k & kParameterAxis)) return;
  OpenSpinEditor(row, kRepeatsOffset, kEditRepeats, axis->GetRepeats());
}

void TParTreeView::ParamChangeValueExecute() {
  if (mode_ == tmRun || !axes_) return;
  const int row = CurrentRow();
  if (row < 0) return;
  const SAxisVectorLock lock(*axes_);
  SVariable* v = VariableOfRow(row);
  if (!v || v->GetObjectType() != SObject::otParameter) return;
  // TextKey sends the edit for this row and takes -1 to mean that nothing is being edited.
  editedRow_ = row;
  // setText clears the line edit's modified mark, so a text left untouched is not sent by
  // TakeTextEditor.
  textEdit_->setText(QString::fromStdString(v->GetDefinition(0)));
  // Shown before it is placed, since PlaceEditors passes over a hidden editor.
  textEdit_->show();
  PlaceEditors(row);
  textEdit_->setFocus();
}

void TParTreeView::AxisExpandExecute() {
  const int row = CurrentRow();
  if (!IsAxisRow(row)) return;
  // Set before ShowAxes, which reads collapsed_ to build the rows. Passing the same vector keeps
  // the state of the other axes.
  collapsed_[AxisOfRow(row)] = false;
  ShowAxes(axes_);
}

void TParTreeView::AxisCollapseExecute() {
  const int row = CurrentRow();
  if (!IsAxisRow(row)) return;
  collapsed_[AxisOfRow(row)] = true;
  ShowAxes(axes_);
}

// Opens the editor that belongs to the clicked part of the row; x is in viewport coordinates.
void TParTreeView::GridDoubleClick(int x) {
  const int row = CurrentRow();
  if (row < 0 || row >= RowCount()) return;
  if (!IsAxisRow(row)) {
    ParamChangeValueExecute();
    return;
  }
  const SAxis* axis = AxisOfRow(row);
  const uint32_t k = axis->GetKind();
  if (k & kNoSize) return;
  // The repeats begin 100 pixels into the value column, which itself begins at 90: a click at 200
  // edits the repeats, one at 150 the size.
  if (x >= kRepeatsClickX) {
    if (mode_ == tmEdit || (k & kParameterAxis) || (mode_ == tmTune && axis->IsSignalAxis()))
      AxisEditRepeatsExecute();
  } else if (mode_ == tmEdit && !(k & kParameterAxis)) {
    AxisEditSizeExecute();
  }
}

// Plain Enter edits a variable's value, or in edit mode an axis size; the repeats are reached with
// Ctrl+Enter in eventFilter.
void TParTreeView::GridEnter() {
  const int row = CurrentRow();
  if (row < 0 || row >= RowCount()) return;
  if (!IsAxisRow(row))
    ParamChangeValueExecute();
  else if (AxisOfRow(row)->GetKind() != kParameterAxis && mode_ == tmEdit)
    AxisEditSizeExecute();
}

// Repeats are sent with each value event, whereas a size waits for Enter. After closing,
// editState_ is kEditNone, so a late event sends nothing.
void TParTreeView::SpinValueModified() {
  const int row = CurrentRow();
  if (editState_ != kEditRepeats || !IsAxisRow(row)) return;
  SendAxisItems(VectorId(), AxisOfRow(row)->GetKind(),
                {IntItem(kItemRepeats, spinEdit_->GetAsInteger())});
}

// Enter sends the value and closes the editor, Esc closes it without sending; other keys are left
// alone.
void TParTreeView::SpinKey(int key) {
  if (key != kKeyEnter && key != kKeyEsc) return;
  const int row = CurrentRow();
  // A typed count goes out with Enter: the editor closes before the field's
  // own value event, which then finds nothing to send.
  if (key == kKeyEnter && editState_ == kEditRepeats) SpinValueModified();
  if (key == kKeyEnter && spinTag_ == kEditSize && IsAxisRow(row)) {
    const int32_t size = spinEdit_->GetAsInteger();
    // The server would refuse it without a word: say why here.
    if (size > SAxis::kMaxPoints)
      SMailBox::Printf(ClientLog(), kParTreeViewSource, mlWarning,
                       "The size %d of axis '%s' is refused: an axis holds at most %d points.",
                       size, AxisOfRow(row)->GetName().c_str(), SAxis::kMaxPoints);
    else
      SendAxisItems(VectorId(), AxisOfRow(row)->GetKind(), {IntItem(kItemPointCount, size)});
  }
  CloseSpinEditor();
}

// Enter sends the text as the parameter's new definition, and any other key closes the editor
// without sending. False is returned in one case, an empty value that was refused, so that
// TakeTextEditor can report it.
bool TParTreeView::TextKey(int key) {
  if (key == kKeyEnter) {
    if (editedRow_ == -1) return true;
    // Goes by the row the editor was opened on, not by the current row. A row that no longer holds
    // a parameter sends nothing.
    SVariable* v = VariableOfRow(editedRow_);
    // The text is trimmed for this test, so blanks alone count as empty too; a text that passes is
    // sent untrimmed.
    if (v && v->GetObjectType() == SObject::otParameter && textEdit_->text().trimmed().isEmpty()) {
      // An empty definition would run on whatever the device holds and be
      // saved as an empty value: refused as a value out of range is.
      CloseTextEditor();
      // By now the editor is hidden, so if the message box takes the focus, TakeTextEditor finds
      // nothing left to take.
      Prompts().ShowMessage(this, v->GetName() +
                                      ": an empty value is refused; the parameter keeps its "
                                      "value.");
      return false;
    }
    if (v && v->GetObjectType() == SObject::otParameter) {
      std::vector<SSerialBlock> variable = {
          TextItem(kParTreeViewItemDefinition, textEdit_->text().toStdString())};
      SSerialBlock nested(kParTreeViewItemVariable);
      STCPIPSerialBlock::PackItems(nested, variable);
      // The variable is selected by name first, and the nested item after it carries the new
      // definition.
      SendAxisItems(VectorId(), v->GetAxis()->GetKind(),
                    {TextItem(kParTreeViewItemSelectVariable, v->GetName()), nested});
    }
  }
  CloseTextEditor();
  return true;
}

void TParTreeView::TrackChanged(int position) {
  // trackRow_ is -1 while no bar is shown, and filling_ is set while SelectCell loads it; neither
  // case is a move by the user.
  if (filling_ || trackRow_ < 0 || !IsAxisRow(trackRow_)) return;
  // Only the experiment tree is ever tuned.
  SendAxisItems(kSidExpAxis, AxisOfRow(trackRow_)->GetKind(),
                {IntItem(kItemGoToPoint, position - 1)});
}

// Wraps axis items in the levels the server expects: a block holding the vector item, in it the
// axis selected by kind, then the axis item with axisItems. A new size of 50 thus travels as
// "select kind, axis { point count 50 }".
void TParTreeView::SendAxisItems(int32_t vectorId, uint32_t kind,
                                 std::vector<SSerialBlock> axisItems) {
  if (!sender_) return;
  // A failure in packing or in the sender is logged here, so that it doesn't escape into a Qt
  // event handler, and the edit is dropped.
  try {
    SSerialBlock axis(kParTreeViewItemAxis);
    STCPIPSerialBlock::PackItems(axis, axisItems);
    std::vector<SSerialBlock> vector = {
        IntItem(kParTreeViewItemSelectAxis, static_cast<int32_t>(kind)), axis};
    auto block = std::make_unique<STCPIPSerialBlock>(tcpEditTPLEXPfile);
    // Nested items are packed from the inside out: the axis before the vector, the vector before
    // the block. The block's own items are packed before the data block is built from them.
    STCPIPSerialBlock::PackItems(block->Items.emplace_back(vectorId), vector);
    block->PackItems();
    block->BuildDataBlock();
    sender_(std::move(block));
  } catch (const std::exception& e) {
    SMailBox::Printf(ClientLog(), kParTreeViewSource, mlError,
                     "Error '%s' during '%s' command processing.", e.what(), "axis edit");
  }
}

// Handles the keys of the text editor and of the grid, and the mouse on the grid's viewport.
// Returning true keeps the event from the widget; what isn't handled goes on to QWidget.
bool TParTreeView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == textEdit_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      // Read before TextKey, which sets editedRow_ back to -1 when it closes the editor.
      const bool open = editedRow_ != -1;
      TextKey(kKeyEnter);
      return open;
    }
    if (key == Qt::Key_Escape) {
      TextKey(kKeyEsc);
      return true;
    }
  } else if (watched == grid_ && event->type() == QEvent::KeyPress) {
    const auto* k = static_cast<QKeyEvent*>(event);
    if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
      // With Ctrl an axis row opens its repeats; a variable row opens its value, as it does
      // without Ctrl.
      if (k->modifiers() & Qt::ControlModifier) {
        if (IsAxisRow(CurrentRow()))
          AxisEditRepeatsExecute();
        else
          ParamChangeValueExecute();
      } else {
        GridEnter();
      }
      return true;
    }
  } else if (watched == grid_->viewport()) {
    if (event->type() == QEvent::MouseButtonPress) {
      const auto* m = static_cast<QMouseEvent*>(event);
      mouseX_ = m->position().toPoint().x();
      const int row = grid_->rowAt(m->position().toPoint().y());
      // The last 20 pixels of a row act as its button: in a viewport 300 wide, a left click beyond
      // x = 280. Run mode has no such button.
      if (m->button() == Qt::LeftButton && mode_ != tmRun && row >= 0 &&
          mouseX_ > grid_->viewport()->width() - kMagicButtonWidth) {
        // MagicButtonExecute works on the current row, so the clicked one must be selected first.
        grid_->setCurrentCell(row, 0);
        MagicButtonExecute();
        return true;
      }
    } else if (event->type() == QEvent::MouseButtonDblClick) {
      GridDoubleClick(static_cast<QMouseEvent*>(event)->position().toPoint().x());
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Gives the pieces of text for a row's value cell according to the mode. ValueTextLefts places
// them by their index, so the number and order of the pieces must change in both methods together.
std::vector<std::string> TParTreeView::ValueTexts(int row) const {
  std::vector<std::string> texts;
  if (!axes_ || row < 0 || row >= RowCount()) return texts;
  if (SVariable* v = VariableOfRow(row)) {
    SPropImage* prop = spectrometer_
                           ? spectrometer_->GetPropImage(v->GetDeviceIndex(), v->GetParamIndex())
                           : nullptr;
    if (!prop) {
      // Without a property image the value can't be formatted, so the variable's source text
      // stands in for it.
      texts.push_back(v->GetSource());
    } else if (v->GetObjectType() != SObject::otParameter) {
      texts.push_back(mode_ == tmEdit ? v->GetDeviceText() : v->GetValueText(prop));
    } else if (mode_ == tmEdit) {
      std::string text = prop->IsList() ? v->GetValuesText(prop, kDefinitionShown)
                                        : v->GetDefinition(kDefinitionShown);
      // A text that reaches the limit of 128 characters is taken as cut and gets the dots.
      if (text.size() >= static_cast<size_t>(kDefinitionShown)) text += "...";
      texts.push_back(text);
    } else {
      texts.push_back(v->GetValueText(prop));
    }
    return texts;
  }
  const SAxis* axis = AxisOfRow(row);
  const uint32_t k = axis->GetKind();
  const int points = axis->GetPointCount(), reps = axis->GetRepeats(),
            done = axis->GetRepeatsDone();
  const int triggers = axes_->GetTriggers();
  if (k & kNoSize) return texts;
  if (mode_ == tmEdit) {
    std::string p = Printf("%-6d", points);
    const std::string n = Printf("%d", reps);
    if (k == kParameterAxis) {
      texts = {"scans", n};
      if (done >= 2) texts.push_back(Printf("(acquired %d)", done));
    } else if (axis->IsSignalAxis()) {
      // From two triggers on the count is shown with the points: 1000 points and 4 triggers read
      // "1000x4".
      if (triggers >= 2) p = Printf("%dx%d", points, triggers);
      texts = {"trace", p, "shots", n};
    } else {
      texts = {"size", p};
      // The same rule as in AxisEditRepeatsExecute, so that repeats which can't be edited aren't
      // shown here.
      const bool hideReps = ((k & kXYZ) && !showRepsXYZ_) || (IsLastAxis(axis) && !showRepsLast_);
      if (!hideReps) {
        texts.push_back("reps");
        texts.push_back(n);
      }
    }
    return texts;
  }
  if (k == kParameterAxis) return {"scans", Printf("%d/%d", done, reps)};
  if (axis->IsSignalAxis())
    return {triggers < 2 ? Printf("trace  %d", points) : Printf("trace  %dx%d", points, triggers),
            Printf("shots  %d", reps)};
  // For a packed axis the size is shown without a current position, and no progress bar is drawn.
  if (axis->GetFlags() & kPacked) {
    texts.push_back(Printf("size %d", points));
    if (reps >= 2) texts.push_back(Printf("reps %d", reps));
    return texts;
  }
  // Index and finished repeats count from 0 and are shown from 1: index 4 of 50 points reads
  // "5/50", and no finished repeat of 3 reads "1/3".
  texts.push_back(Printf("%d/%d", axis->GetIndex() + 1, points));
  if (reps >= 2) texts.push_back(Printf("%d/%d", done + 1, reps));
  return texts;
}

// Gives the left offset of each piece from ValueTexts, measured from the cell's left edge. A
// variable has a single piece at 0.
std::vector<int> TParTreeView::ValueTextLefts(int row) const {
  const size_t count = ValueTexts(row).size();
  std::vector<int> lefts(count, 0);
  if (!IsAxisRow(row)) return lefts;
  const bool scans = AxisOfRow(row)->GetKind() == kParameterAxis;
  for (size_t i = 0; i < count; ++i) {
    if (scans) {
      // "scans" and its count at the repeats column, "(acquired %d)" before.
      lefts[i] = i == 0 ? kRepeatsOffset : i == 1 ? kRepeatsOffset + scansLabelWidth_ : 5;
    } else if (mode_ == tmEdit) {
      // Label and number pairs: "size"/"trace" first, "reps"/"shots" second.
      lefts[i] = i < 2 ? 5 + (i == 1 ? traceLabelWidth_ : 0)
                       : kRepeatsOffset + (i == 3 ? scansLabelWidth_ : 0);
    } else {
      // Outside edit mode label and number form one text, so two positions are enough.
      lefts[i] = i == 0 ? 5 : kRepeatsOffset;
    }
  }
  return lefts;
}

std::string TParTreeView::CellText(int row, int column) const {
  if (!axes_ || row < 0 || row >= RowCount()) return {};
  if (column == 0) return rows_[static_cast<size_t>(row)]->GetName();
  std::string joined;
  // The separator goes in only once something stands before it, so the joined text doesn't begin
  // with "|".
  for (const auto& t : ValueTexts(row)) joined += (joined.empty() ? "" : "|") + t;
  return joined;
}

void TParTreeView::DrawCell(QPainter& painter, int column, int row, const QRect& rect,
                            bool selected) {
  const QColor window = palette().color(QPalette::Base);
  if (!axes_ || row < 0 || row >= RowCount()) {
    painter.fillRect(rect, window);
    return;
  }
  // Painting reads kinds, flags and counts of the axes, so the vector stays locked until the cell
  // is finished.
  const SAxisVectorLock lock(*axes_);
  const bool isAxis = IsAxisRow(row);
  const SAxis* axis = AxisOfRow(row);
  const uint32_t k = axis->GetKind();
  QColor background = window;
  QColor text = palette().color(QPalette::ButtonText);
  QFont font = painter.font();
  font.setBold(false);
  if (const SVariable* v = VariableOfRow(row)) {
    font.setBold(column == 0);
    if (!v->IsBound())
      text = ParTreeViewRgb(248, 80, 80);
    else if (v->GetObjectType() == SObject::otVariable)
      text = ParTreeViewRgb(16, 144, 16);
    else if (v->GetObjectType() == SObject::otDecision)
      text = ParTreeViewRgb(176, 15, 5);
    else
      text = Qt::black;
    // The value has its own colours: black or, if invalid, red for a parameter, and green for
    // other variables. They replace the name's colour chosen above.
    if (column == 1)
      text = v->GetObjectType() == SObject::otParameter
                 ? (v->IsValid() ? QColor(Qt::black) : ParTreeViewRgb(248, 80, 80))
                 : ParTreeViewRgb(16, 144, 16);
  } else if ((axis->GetFlags() & kPacked) && mode_ == tmRun) {
    // This test comes first among the axis backgrounds, so in run mode a packed axis gets this
    // colour whatever its kind.
    background = ParTreeViewRgb(233, 245, 254);
  } else if (k & kNoSize) {
    background = ParTreeViewRgb(239, 239, 239);
  } else if (axis->IsSignalAxis()) {
    background = ParTreeViewRgb(233, 245, 254);
  } else if (k == kParameterAxis) {
    background = ParTreeViewRgb(239, 239, 239);
  } else {
    background = ParTreeViewRgb(255, 238, 119);
  }
  // The font and pens set below are undone by restore at the end, so they don't leak into the next
  // cell.
  painter.save();
  painter.fillRect(rect, background);
  painter.setFont(font);
  if (column == 0) {
    painter.setPen(text);
    painter.drawText(rect.adjusted(22, 2, 0, 0), Qt::AlignLeft | Qt::AlignTop,
                     QString::fromStdString(rows_[static_cast<size_t>(row)]->GetName()));
    painter.drawText(
        rect.adjusted(3, 2, 0, 0), Qt::AlignLeft | Qt::AlignTop,
        isAxis ? QString(QChar::fromLatin1(axis->GetKindLetter())) : QStringLiteral("-"));
  } else {
    const auto texts = ValueTexts(row);
    painter.setPen(isAxis ? QColor(Qt::black) : text);
    if (isAxis && mode_ != tmEdit && k != kParameterAxis && !axis->IsSignalAxis() &&
        !(axis->GetFlags() & kPacked) && !(k & kNoSize)) {
      const int points = axis->GetPointCount();
      // The filled part shows the position between first and last point: index 5 of 11 points in a
      // cell 200 wide gives 200 * 5 / 10 = 100. A single point divides by 1 instead of 0.
      const int x = rect.width() * axis->GetIndex() / (points < 2 ? 1 : points - 1);
      painter.fillRect(QRect(rect.left(), rect.top(), x, rect.height()),
                       ParTreeViewRgb(238, 187, 68));
    }
    const auto lefts = ValueTextLefts(row);
    for (size_t i = 0; i < texts.size() && i < lefts.size(); ++i) {
      const int x = rect.left() + lefts[i];
      // A long text is cut where the next one begins, never written over it.
      int right = rect.right();
      // The nearest piece to the right sets the limit, less a gap of 2 pixels: with pieces at 5
      // and 100, the first ends at 98.
      for (const int other : lefts)
        if (other > lefts[i]) right = std::min(right, rect.left() + other - 2);
      painter.drawText(QRect(x, rect.top() + 2, right - x, rect.height() - 2),
                       Qt::AlignLeft | Qt::AlignTop, QString::fromStdString(texts[i]));
    }
  }
  if (isAxis) {
    painter.setPen(Qt::black);
    painter.drawLine(rect.left(), rect.top(), rect.right(), rect.top());
    painter.drawLine(rect.left(), rect.bottom(), rect.right(), rect.bottom());
  }
  // Run mode shows no selection. In tune mode a sweep axis isn't framed, as the track bar marks it
  // there.
  if (selected && mode_ != tmRun &&
      (mode_ == tmEdit || !isAxis || k == kParameterAxis || axis->IsSignalAxis())) {
    painter.setPen(Qt::black);
    // Two lines at the top and two at the bottom make a frame two pixels thick; the sides stay
    // open, so both cells of the row look like one.
    for (int y : {rect.top(), rect.bottom(), rect.top() + 1, rect.bottom() - 1})
      painter.drawLine(rect.left(), y, rect.right(), y);
  }
  painter.restore();
}
