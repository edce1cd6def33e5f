/*
 * Shows data sets of one or more streams as traces in a one-dimensional plot, with a combo for the
 * abscissa and up to three track bars for the position along the other dimensions. RebuildTraces
 * turns the sources into a list of traces, and Refresh then fills them: recorded data are copied
 * from the stream at once, while live traces send a request through the sender and get their
 * points later in ReceiveDataUpdate. A trace id and a request number tie each reply to its trace.
 * When the sources change, UpdateDimensions has to run first, because RebuildTraces and SetAxis
 * read the counts, sizes and switches it leaves behind. The plot works on the traces' own arrays,
 * so data sets leave the plot before their traces are freed.
 */
#include "forms/views/frame_view.h"

#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string_view>

#include "controls/plot_1d.h"
#include "controls/track_bar.h"
#include "core/axis.h"
#include "core/byte_order.h"
#include "core/data_block.h"
#include "core/data_stream.h"
#include "core/data_transfer.h"
#include "core/mail_box.h"
#include "core/parameter.h"
#include "core/tcpip_serial_block.h"
#include "core/units.h"
#include "forms/print_setup.h"
#include "forms/prompt_service.h"
#include "forms/session/gui_client_interface.h"

namespace {

// Passed as the source of the log entry when sending a block fails.
const char* const kFrameViewSource = "Morvask";

// Items of tcpDataUpdateRequest: subscribe (trace id), cancel (trace id), the
// request record.
constexpr int32_t kFrameViewItemSubscribe = 5;
constexpr int32_t kFrameViewItemCancel = 6;
constexpr int32_t kFrameViewItemRequest = 8;
// Auto-range byte: y range from the points.
constexpr uint8_t kAutoRangeY = kBoxModeAutoY;
constexpr const char* kFrameViewPrintLabel = "Morvask";
constexpr const char* kFrameViewPrintFont = "Arial Black";
constexpr int kFrameViewPrintFontSize = 12;
constexpr int kTrackColumnWidth = 20;
constexpr int kFrameViewMinimumWidth = 250;
// The plot asks for no size of its own; without this a splitter squeezes it away.
constexpr int kMinimumPlotHeight = 120;
// Accumulated data of a stream.
constexpr int kSumBuffer = SDataStream::kSumBuffer;

int32_t requestCounter = 0;  // GUI thread only

constexpr int kComboItemHeight = 18;
constexpr int32_t kComboGrey = 0x808080;
constexpr int32_t kBlack = 0x000000;
constexpr int32_t kWhite = 0xFFFFFF;
// Negated dimension numbers of the icons past a stream's own dimensions.
constexpr int32_t kDimension2 = -1;
constexpr int32_t kDimension3 = -2;
constexpr int32_t kDimension4 = -3;
constexpr int kPanel2Height = 33;

// The abscissa combo, drawn by its view in the box as in the list.
class SComboPar : public QComboBox {
public:
  using SDraw = std::function<void(QPainter&, int, const QRect&, bool)>;
  SComboPar(QWidget* parent, SDraw draw) : QComboBox(parent), draw_(std::move(draw)) {}

protected:
  // The style draws the frame and arrow, then the callback fills the edit field, so the closed box
  // looks like a row of the list.
  void paintEvent(QPaintEvent*) override {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // Text and icon come from the callback, so the option handed to the style carries neither.
    option.currentText.clear();
    option.currentIcon = QIcon();
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // currentIndex is -1 while the combo is empty; the callback has to accept that, and
    // ComboItemLook answers it with "-". The closed box is drawn as not selected.
    draw_(painter, currentIndex(), field, false);
  }

private:
  SDraw draw_;
};

// Draws the rows of the open list with the same callback as the box, so that both follow one set
// of rules.
class SComboParDelegate : public QStyledItemDelegate {
public:
  SComboParDelegate(QObject* parent, SComboPar::SDraw draw)
      : QStyledItemDelegate(parent), draw_(std::move(draw)) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    draw_(*painter, index.row(), option.rect, (option.state & QStyle::State_Selected) != 0);
  }
  // The items have empty texts, so a height derived from their content would mean nothing; each
  // row gets a fixed one instead.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return QSize(option.rect.width(), kComboItemHeight);
  }

private:
  SComboPar::SDraw draw_;
};

// Kinds other than X, Y and Z, including the 0 that ComboItemLook passes for a missing axis, give
// the signal picture.
int AxisKindImage(uint32_t kind) {
  switch (kind) {
    case kAxisX: return TFrameView::kImageXAxis;
    case kAxisY: return TFrameView::kImageYAxis;
    case kAxisZ: return TFrameView::kImageZAxis;
    default: return TFrameView::kImageSignalAxis;
  }
}

// Used for the source buttons and for trace names. Recorded data give an empty string, so such a
// trace of the second data set ends in "(2)", while one of the scan buffer ends in "(B2)".
const char* TypeLetter(uint8_t type) {
  switch (type) {
    case TFrameView::kVisualBuffer: return "V";
    case TFrameView::kScanBuffer: return "B";
    case TFrameView::kLastBuffer: return "L";
    default: return "";
  }
}

}  // namespace

// The counter is shared by all views and raised before use: the first number is 1, and two views
// do not get the same one. ReceiveDataUpdate relies on this to tell a current reply from an
// outdated one.
int32_t TFrameView::NextRequestNumber() { return ++requestCounter; }

// baseId is the first trace id the view may use for live data. A negative one marks a view that
// sends no requests at all and hides its source buttons. The controls must be built first, since
// the later steps write to the plot, the buttons and the combo.
TFrameView::TFrameView(QWidget* parent, const SViewOptions& options, int32_t baseId,
                       SBlockSender sender)
    : QWidget(parent), sender_(std::move(sender)), baseId_(baseId) {
  setMinimumWidth(kFrameViewMinimumWidth);
  BuildControls();
  mode_ = kModeBrowse;
  // A view of the run keeps its source buttons in place, usable only while a
  // run goes on: vanishing, they moved the buttons beside them under the mouse.
  for (auto* b : sourceButtons_) {
    b->setVisible(baseId_ >= 0);
    b->setEnabled(false);
  }
  // Index 3 is the button of recorded data. setChecked does not emit clicked, so no rebuild starts
  // here.
  sourceButtons_[3]->setChecked(true);
  // One entry without streams, which SetSource fills when called with index 0. UpdateDimensions
  // and GetTraceStream skip such entries.
  sources_.resize(1);
  // Full scale, so that live data that move stay in sight.
  SetScaleMode(0);
  ApplyOptions(options, nullptr, SFloatRect(0.1, 0.9, 0.1, 0.9));
  UpdateDimensions();
  UpdateTitle();
  plot_->DrawAll(true);
}

// The data sets leave the plot before CancelAll frees the traces behind them. If live traces
// remain, CancelAll calls the sender, so whatever the sender uses has to outlive the view.
TFrameView::~TFrameView() {
  plot_->Acquire();
  plot_->DeleteAllDataset();
  CancelAll(true);
  plot_->DeleteAllMarkers();
  plot_->Release();
}

void TFrameView::BuildControls() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // A row of its own rather than a QToolBar: buttons come and go with the
  // mode and the data sets, and a tool bar ignores a widget's own visibility.
  auto* toolBar = new QWidget(this);
  toolBar->setObjectName(QStringLiteral("ToolBar"));
  auto* toolRow = new QHBoxLayout(toolBar);
  toolRow->setContentsMargins(0, 0, 0, 0);
  toolRow->setSpacing(1);
  layout->addWidget(toolBar);
  // Buttons are appended to the row, so the order of the calls is the order on screen.
  auto addButton = [&](const char* name, const QString& text, const QString& hint) {
    auto* b = new QToolButton(toolBar);
    b->setObjectName(QString::fromLatin1(name));
    b->setText(text);
    b->setToolTip(hint);
    b->setAutoRaise(true);
    toolRow->addWidget(b);
    return b;
  };
  buttonDataList_ =
      addButton("ButtonDataList", QStringLiteral("D"), QStringLiteral("Data selection"));
  connect(buttonDataList_, &QToolButton::clicked, this, [this] {
    if (OnDataList) OnDataList(*this);
  });
  buttonScale_ =
      addButton("ButtonScale", QStringLiteral("S"), QStringLiteral("Viewport scale options"));
  // Has to run before the setMenu and connect calls below, which need the menus and the scaling
  // action it creates.
  BuildActions(toolBar);
  buttonScale_->setPopupMode(QToolButton::MenuButtonPopup);
  buttonScale_->setMenu(menuScale_);
  // With MenuButtonPopup a click on the button itself switches the scaling, and the arrow beside
  // it opens the menu.
  connect(buttonScale_, &QToolButton::clicked, setScalingStyle_, &QAction::trigger);
  auto* style = addButton("ButtonPlotStyle", QStringLiteral("P"), QStringLiteral("Plot style"));
  style->setPopupMode(QToolButton::InstantPopup);
  style->setMenu(menuPlotStyle_);
  const char* sourceNames[4] = {"ToolButtonVisual", "ToolButtonBuffer", "ToolButtonLastBuffer",
                                "ToolButtonArray"};
  const uint8_t sourceBits[4] = {kVisualBuffer, kScanBuffer, kLastBuffer, kRecordedData};
  for (int i = 0; i < 4; ++i) {
    sourceButtons_[i] =
        addButton(sourceNames[i], QString::fromLatin1(TypeLetter(sourceBits[i])), {});
    // TypeLetter has no letter for recorded data, so this button gets its own.
    if (sourceBits[i] == kRecordedData) sourceButtons_[i]->setText(QStringLiteral("A"));
    sourceButtons_[i]->setCheckable(true);
    const uint8_t bit = sourceBits[i];
    connect(sourceButtons_[i], &QToolButton::clicked, this,
            [this, bit] { SourceButtonClicked(bit); });
  }
  for (int i = 0; i < kMaxDataSets; ++i) {
    const std::string name = "ToolButtonDSet" + std::to_string(i + 1);
    dataSetButtons_[i] = addButton(name.c_str(), QString::number(i + 1), {});
    dataSetButtons_[i]->setCheckable(true);
    connect(dataSetButtons_[i], &QToolButton::clicked, this, [this, i] {
      if (filling_) return;
      // From now on UpdateDimensions keeps the user's choice as long as one of the chosen sets
      // still exists.
      switchesChosen_ = true;
      // The new state comes from switches_, not from the button, which Qt has already toggled;
      // SetDataSetSwitch then brings the button in line.
      SetDataSetSwitch(i, !switches_[i]);
      RebuildTraces();
      RefreshView();
    });
  }
  auto draw = [this](QPainter& p, int index, const QRect& rect, bool selected) {
    ComboDrawItems(p, index, rect, selected);
  };
  comboPar_ = new SComboPar(toolBar, draw);
  comboPar_->setItemDelegate(new SComboParDelegate(comboPar_, draw));
  comboPar_->setMinimumContentsLength(8);
  comboPar_->setObjectName(QStringLiteral("ComboPar"));
  comboPar_->setToolTip(QStringLiteral("Abscissa dimension"));
  comboPar_->setEnabled(false);
  toolRow->addWidget(comboPar_);
  connect(comboPar_, &QComboBox::currentIndexChanged, this, [this](int index) {
    // Refilling the combo and SetAxis both change the index under filling_. Without the test they
    // would call SetAxis again from inside, partly with unfinished dimensions. Clearing the combo
    // reports -1.
    if (filling_ || index < 0) return;
    SetAxis(index, GetTrackPosition(0), GetTrackPosition(1), GetTrackPosition(2));
  });
  auto* print = addButton("ToolButton1", QStringLiteral("Print"), QStringLiteral("Print viewport"));
  connect(print, &QToolButton::clicked, this, [this] { PrintClicked(); });
  toolRow->addStretch(1);

  auto* body = new QHBoxLayout();
  layout->addLayout(body, 1);
  plot_ = new SPlot1D(this);
  plot_->setObjectName(QStringLiteral("Plot1D"));
  plot_->AutoScaleMargin = 0.1;
  plot_->HintPrecX = 0;
  plot_->HintPrecY = 0;
  plot_->PlotRescale = prFullScaleX;
  plot_->ShowLabel = gpNone;
  plot_->ShowGridZero = gpNone;
  // A zoom by mouse goes over to the fixed scale, so that the next refresh keeps the chosen window
  // instead of fitting the data again.
  plot_->OnMouseZoom = [this](SPlot1D*) { SetScaleMode(1); };
  plot_->OnDeleteDataset = [this](SPlot1D*, int index) { Plot1DDeleteDataset(index); };
  // The selected trace becomes the one whose stream supplies the names and values of the title.
  plot_->OnSelectDataset = [this](SPlot1D*, int index) {
    referenceTrace_ =
        static_cast<size_t>(std::clamp<int>(index, 0, static_cast<int>(traces_.size())));
    UpdateTitle();
    comboPar_->update();
  };
  plot_->setMinimumHeight(kMinimumPlotHeight);
  body->addWidget(plot_, 1);
  panelTrackBar_ = new QWidget(this);
  panelTrackBar_->setObjectName(QStringLiteral("PanelTrackBar"));
  auto* column = new QVBoxLayout(panelTrackBar_);
  column->setContentsMargins(0, 0, 0, 0);
  auto* panel2 = new QWidget(panelTrackBar_);
  panel2->setObjectName(QStringLiteral("Panel2"));
  panel2->setFixedHeight(kPanel2Height);
  auto* iconRow = new QHBoxLayout(panel2);
  iconRow->setContentsMargins(0, 0, 0, 0);
  // Icon and gap together make one track bar column of 20 pixels, whatever the icon size.
  iconRow->setSpacing(kTrackColumnWidth - kIconSize);
  const char* iconNames[3] = {"ImageX", "ImageY", "ImageZ"};
  for (int i = 0; i < 3; ++i) {
    icons_[i] = new QLabel(panel2);
    icons_[i]->setObjectName(QString::fromLatin1(iconNames[i]));
    icons_[i]->setFixedSize(kIconSize, kIconSize);
    icons_[i]->hide();
    iconRow->addWidget(icons_[i], 0, Qt::AlignTop);
  }
  iconRow->addStretch(1);
  column->addWidget(panel2);
  auto* bars = new QHBoxLayout();
  bars->setContentsMargins(0, 0, 0, 0);
  column->addLayout(bars, 1);
  const char* barNames[3] = {"TrackBar2D", "TrackBar3D", "TrackBar4D"};
  for (int i = 0; i < 3; ++i) {
    trackBars_[i] = new STrackBar(panelTrackBar_);
    trackBars_[i]->setObjectName(QString::fromLatin1(barNames[i]));
    trackBars_[i]->SetOrientation(trVertical);
    trackBars_[i]->SetMax(100);
    // A bar at its maximum stands for position 0, because GetTrackPosition returns Max minus
    // Value.
    trackBars_[i]->SetPos(100);
    trackBars_[i]->setEnabled(false);
    bars->addWidget(trackBars_[i]);
    connect(trackBars_[i], &STrackBar::OnChangedValue, this, [this](int) {
      // Bars moved by the code under filling_ do not refresh; SetTrackPositions does that once,
      // after it has set them all.
      if (!filling_) RefreshView();
    });
  }
  body->addWidget(panelTrackBar_);
}

// Actions made with add all end in TBActionListExecute, which tells them apart by pointer, so a
// new one needs a branch there. The menus are built last because they hold these actions.
void TFrameView::BuildActions(QWidget* toolBar) {
  auto add = [this](const char* name, const QString& caption, const QString& hint = {}) {
    auto* a = new QAction(caption, this);
    a->setObjectName(QString::fromLatin1(name));
    a->setToolTip(hint.isEmpty() ? caption : hint);
    connect(a, &QAction::triggered, this, [this, a] { TBActionListExecute(a); });
    return a;
  };
  setStyleGrid_ = add("SetStyleGrid", QStringLiteral("Grid"));
  setStyleGrid_->setCheckable(true);
  setStyleGrid_->setChecked(true);
  setFullScale_ = add("SetFullScale", QStringLiteral("Full scale"));
  setFixedScale_ = add("SetFixedScale", QStringLiteral("Fixed scale"));
  setScalingStyle_ = add("SetScalingStyle", QStringLiteral("Switch between scaling styles"));
  freeHint_ = add("FreeHint", QStringLiteral("&Free hint"));
  clipHint_ = add("ClipHint", QStringLiteral("Clip to points"));
  noHint_ = add("NoHint", QStringLiteral("No hint"));
  // An action group is exclusive by default, so checking one hint unchecks the other two.
  auto* hints = new QActionGroup(this);
  for (auto* a : {noHint_, freeHint_, clipHint_}) {
    a->setCheckable(true);
    hints->addAction(a);
  }
  noHint_->setChecked(true);
  actionPrint_ = add("ActionPrint", QStringLiteral("Print"), QStringLiteral("Print This Viewport"));

  menuScale_ = new QMenu(toolBar);
  menuScale_->setObjectName(QStringLiteral("MenuScale"));
  menuScale_->addAction(setFullScale_);
  menuScale_->addAction(setFixedScale_);

  // Line, Dots and the point sizes only show what the trace styles do.
  menuPlotStyle_ = new QMenu(toolBar);
  menuPlotStyle_->setObjectName(QStringLiteral("MenuPlotStyle"));
  QMenu* draw = menuPlotStyle_->addMenu(QStringLiteral("Draw"));
  QAction* line = draw->addAction(QStringLiteral("Line"));
  line->setCheckable(true);
  line->setChecked(true);
  draw->addAction(QStringLiteral("Dots"));
  draw->addSeparator();
  draw->addAction(setStyleGrid_);
  QMenu* hint = menuPlotStyle_->addMenu(QStringLiteral("Hint"));
  hint->addActions({noHint_, freeHint_, clipHint_});
  QMenu* point = menuPlotStyle_->addMenu(QStringLiteral("Point"));
  for (const char* size : {"Small", "Medium", "Large"}) point->addAction(QString::fromLatin1(size));
}

// Runs the action and then refreshes the view, whichever action it was. Setting a check mark from
// here is harmless, as setChecked emits toggled but not triggered.
void TFrameView::TBActionListExecute(QAction* action) {
  if (action == setFullScale_) {
    SetScaleMode(0);
  } else if (action == setFixedScale_) {
    SetScaleMode(1);
  } else if (action == setScalingStyle_) {
    // Any mode other than 0 goes back to 0, so the two manual modes both switch to full scale.
    SetScaleMode(scaleMode_ == 0 ? 1 : 0);
  } else if (action == setStyleGrid_) {
    // The plot's own state decides, not the check mark, which Qt has already flipped; the mark is
    // then set from the plot.
    plot_->ShowGrid = plot_->ShowGrid == gpNone ? gpBoth : gpNone;
    setStyleGrid_->setChecked(plot_->ShowGrid != gpNone);
  } else if (action == freeHint_ || action == clipHint_) {
    plot_->SetFreeMouseAction(1);
  } else if (action == noHint_) {
    plot_->SetFreeMouseAction(0);
  } else if (action == actionPrint_) {
    PrintClicked();
  }
  RefreshView();
}

// Called by the plot with its own data set number, which equals the index in traces_. Numbers
// outside the list are ignored.
void TFrameView::Plot1DDeleteDataset(int index) {
  if (index < 0 || static_cast<size_t>(index) >= traces_.size()) return;
  plot_->Acquire();
  // The plot lets go of every data set before the trace's points are freed.
  plot_->DeleteAllDataset();
  traces_.erase(traces_.begin() + index);
  // The remaining traces are registered again under their new indices, to keep plot slot and trace
  // index equal: with traces 0, 1 and 2, deleting 1 puts the former trace 2 into slot 1.
  for (size_t k = 0; k < traces_.size(); ++k)
    plot_->SetData(traces_[k]->Trace, static_cast<int>(k));
  plot_->Release();
  plot_->DrawAll(true);
}

// The view options are copied, but of the print options just the pointer is kept: they must live
// as long as the view may print, or be replaced by another call. Null means default print options.
// The background follows the current mode, so the call is good in any mode.
void TFrameView::ApplyOptions(const SViewOptions& options, const SPrintOptions* print,
                              const SFloatRect& box) {
  options_ = options;
  printOptions_ = print;
  printBox_ = box;
  plot_->SetOptions(options_.Plot);
  const int32_t colour = mode_ == kModeRun    ? options_.BackRun
                         : mode_ == kModeTune ? options_.BackTune
                                              : options_.BackBrowse;
  plot_->Color = PlotColor(colour);
  // SetOptions may change the grid, so the check mark is read back from the plot.
  setStyleGrid_->setChecked(plot_->ShowGrid != gpNone);
  if (!options_.ProgressMarker && plot_->MarkerCount() > 0) plot_->DeleteMarker(0);
}

// Mode decides which buffers a live source shows, so the traces are built anew. A call with the
// current mode returns at once and does not look at liveStreams.
void TFrameView::SetMode(uint8_t mode, const SStreams* liveStreams) {
  if (mode == mode_) return;
  mode_ = mode;
  const int32_t colour = mode == kModeRun    ? options_.BackRun
                         : mode == kModeTune ? options_.BackTune
                                             : options_.BackBrowse;
  plot_->Color = PlotColor(colour);
  for (auto* b : sourceButtons_) b->setEnabled(mode == kModeRun);
  // Live is worked out again for every source by comparing pointers. The null test keeps an empty
  // entry from counting as live when liveStreams is null too.
  for (auto& s : sources_) s.Live = s.Streams != nullptr && s.Streams == liveStreams;
  RebuildTraces();
  // Again, for the axis label: a tuned transient keeps its own.
  SetAxis(std::max(comboPar_->currentIndex(), 0), GetTrackPosition(0), GetTrackPosition(1),
          GetTrackPosition(2));
}

// A mask of 0 keeps the current selection and just rebuilds the traces. If no known source bit is
// left, recorded data are added, so at least one of the four stays selected.
void TFrameView::SetSources(uint8_t mask) {
  if (mask != 0) sourceMask_ = mask;
  if ((sourceMask_ & (kVisualBuffer | kScanBuffer | kLastBuffer | kRecordedData)) == 0)
    sourceMask_ |= kRecordedData;
  const uint8_t bits[4] = {kVisualBuffer, kScanBuffer, kLastBuffer, kRecordedData};
  filling_ = true;
  for (int i = 0; i < 4; ++i) sourceButtons_[i]->setChecked((sourceMask_ & bits[i]) != 0);
  filling_ = false;
  RebuildTraces();
  RefreshView();
}

void TFrameView::SourceButtonClicked(uint8_t bit) {
  if (filling_) return;
  // Flips just the clicked source: with visual and scan buffer on, a click on scan buffer leaves
  // visual.
  auto mask = static_cast<uint8_t>(sourceMask_ ^ bit);
  // SetSources(0) keeps the mask: the last button turned off means recorded data.
  if ((mask & (kVisualBuffer | kScanBuffer | kLastBuffer | kRecordedData)) == 0)
    mask |= kRecordedData;
  SetSources(mask);
}

// Mode 0 fits the data, 1 and 2 keep the window, and 3 leaves the plot's rescaling as it was and
// locks the button. Nothing is drawn here; RefreshTrace and ReceiveDataUpdate look at scaleMode_
// when they next hand data to the plot.
void TFrameView::SetScaleMode(uint8_t mode) {
  scaleMode_ = mode;
  if (mode == 0) {
    plot_->PlotRescale = prFullRescale;
    buttonScale_->setText(QStringLiteral("F"));
  } else if (mode == 1 || mode == 2) {
    plot_->PlotRescale = prManualScale;
    buttonScale_->setText(QStringLiteral("M"));
  } else if (mode == 3) {
    buttonScale_->setText(QStringLiteral("L"));
  }
  buttonScale_->setEnabled(mode != 3);
}

// The view keeps the streams pointer and does not copy the data, so the owner has to call
// RemoveSource or Reset before the streams go away. An index past the end grows the list with
// empty entries: index 2 in a list of one makes it three long.
void TFrameView::SetSource(const std::string& name, const SStreams* streams, size_t index,
                           bool live) {
  if (sources_.size() <= index) sources_.resize(index + 1);
  auto& s = sources_[index];
  s.Name = name;
  s.Streams = streams;
  s.Live = live;
  UpdateDimensions();
  // The order matters: the new traces depend on the counts and switches from UpdateDimensions, and
  // SetAxis takes names and icons from the first trace before it refreshes.
  RebuildTraces();
  SetAxis(comboPar_->currentIndex() < 0 ? 0 : comboPar_->currentIndex(), GetTrackPosition(0),
          GetTrackPosition(1), GetTrackPosition(2));
}

// Takes out every entry with this pointer. Later entries move down, so an index used earlier with
// SetSource may no longer fit; FindSource gives the current one.
void TFrameView::RemoveSource(const SStreams* streams) {
  std::erase_if(sources_, [streams](const STraceDescriptor& s) { return s.Streams == streams; });
  UpdateDimensions();
  RebuildTraces();
  SetAxis(std::max(comboPar_->currentIndex(), 0), GetTrackPosition(0), GetTrackPosition(1),
          GetTrackPosition(2));
}

// Returns the first match or -1. A null pointer finds the first entry without streams.
int TFrameView::FindSource(const SStreams* streams) const {
  for (size_t i = 0; i < sources_.size(); ++i)
    if (sources_[i].Streams == streams) return static_cast<int>(i);
  return -1;
}

void TFrameView::Reset() {
  plot_->Acquire();
  plot_->DeleteAllDataset();
  // The traces go without CancelAll, so no cancel is sent here; the loop at the end covers all ids
  // at once.
  traces_.clear();
  sources_.clear();
  plot_->Release();
  UpdateDimensions();
  SetAxis(std::max(comboPar_->currentIndex(), 0), GetTrackPosition(0), GetTrackPosition(1),
          GetTrackPosition(2));
  // Every id of the view, whatever the traces were.
  if (baseId_ < 0) return;
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < kTraceIdsPerView; ++i) ids.push_back(baseId_ + i);
  SendCancel(ids);
}

// Of equal sizes the lowest dimension wins: 128, 1, 512, 512 selects index 2. When the abscissa
// changes, the track positions start at 0 again; otherwise nothing happens.
void TFrameView::SelectLongestDimension() {
  int best = 0;
  for (int d = 1; d < 4; ++d)
    if (sizes_[d] > sizes_[best]) best = d;
  if (best != comboPar_->currentIndex()) SetAxis(best, 0, 0, 0);
}

// Sets the switch and its button but leaves the traces alone, so the caller has to rebuild them.
// Numbers out of range are ignored.
void TFrameView::SetDataSetSwitch(int i, bool on) {
  if (i < 0 || i >= kMaxDataSets) return;
  switches_[i] = on;
  filling_ = true;
  dataSetButtons_[i]->setChecked(on);
  filling_ = false;
}

// Derives counts, switches, sizes and the combo's items from all sources together. The data set
// count is that of the largest source: one with three sets and one with a single set give 3. The
// size of a dimension is the largest among the sets switched on, so 256 and 512 points give 512.
void TFrameView::UpdateDimensions() {
  dataSetCount_ = 0;
  for (const auto& s : sources_)
    if (s.Streams)
      dataSetCount_ = std::max<uint32_t>(dataSetCount_, static_cast<uint32_t>(s.Streams->size()));
  const uint32_t shown = std::min<uint32_t>(dataSetCount_, kMaxDataSets);
  // Switches beyond the existing sets are cleared, so a set that vanishes and comes back does not
  // turn itself on through an old choice.
  for (uint32_t i = shown; i < kMaxDataSets; ++i) switches_[i] = false;
  // Until the user picks data sets, the first two follow the data: a source
  // whose second set appears after the first shows both, as one that came
  // with both does.
  if (!switchesChosen_ || std::none_of(switches_, switches_ + shown, [](bool b) { return b; })) {
    // Also reached when none of the user's sets is left: if just set 3 was chosen and the new data
    // have two sets, sets 1 and 2 come on.
    std::fill(std::begin(switches_), std::end(switches_), false);
    if (dataSetCount_ >= 1) switches_[0] = true;
    if (dataSetCount_ > 1) switches_[1] = true;
  }
  dimensionCount_ = 0;
  // A size of 1 is the neutral value: a dimension no stream fills gets a track bar running from 0
  // to 0.
  std::fill(std::begin(sizes_), std::end(sizes_), 1u);
  for (const auto& s : sources_) {
    if (!s.Streams) continue;
    for (uint32_t i = 0; i < shown && i < s.Streams->size(); ++i) {
      if (!switches_[i]) continue;
      const SDataStream* stream = (*s.Streams)[i];
      // The number of dimensions comes from the axis definitions, the sizes from the stream's own
      // dimensions. A stream with three definitions but two dimensions counts as three, and the
      // size of the third stays 1. Four is the limit for both.
      const auto n = std::min<uint32_t>(static_cast<uint32_t>(stream->axisDefinitions.size()), 4);
      dimensionCount_ = std::max(dimensionCount_, n);
      for (uint32_t d = 0; d < std::min(stream->dimensions, 4u); ++d)
        sizes_[d] = std::max(sizes_[d], stream->GetSize(d));
    }
  }
  // Clearing and filling the combo changes its index; the flag keeps the handler from calling
  // SetAxis halfway. The previous choice is lost with the old items, so SetSource, RemoveSource
  // and Reset call SetAxis afterwards.
  filling_ = true;
  comboPar_->setEnabled(false);
  comboPar_->clear();
  // The items are drawn from the trace streams.
  for (uint32_t d = 0; d < dimensionCount_; ++d) comboPar_->addItem(QString());
  // SetAxis takes an enabled combo as the sign that there are dimensions to choose from.
  comboPar_->setEnabled(comboPar_->count() > 0);
  for (int i = 0; i < kMaxDataSets; ++i) {
    dataSetButtons_[i]->setVisible(static_cast<uint32_t>(i) < shown);
    dataSetButtons_[i]->setChecked(switches_[i]);
  }
  filling_ = false;
  // Without dimensions the width is 0. One dimension needs no bar and leaves 1 pixel; each further
  // one adds a column of 20, which gives 21, 41 and 61.
  panelTrackBar_->setFixedWidth(
      std::max(0, kTrackColumnWidth * static_cast<int>(dimensionCount_) - 19));
}

// Finds the stream behind a trace. Index 0 also works without traces: it falls back to the first
// set of the first source that has streams, so that names are available early. Returns null if
// there is nothing to show.
const SDataStream* TFrameView::GetTraceStream(size_t index) const {
  const SStreams* streams = nullptr;
  int set = 0;
  if (index < traces_.size()) {
    streams = traces_[index]->Source.Streams;
    set = traces_[index]->DataSet;
  } else if (index == 0) {
    for (const auto& s : sources_)
      if (s.Streams && !s.Streams->empty()) {
        streams = s.Streams;
        break;
      }
  }
  if (!streams || streams->empty()) return nullptr;
  // A data set number beyond this source's sets is held to its last stream, as RefreshTrace does,
  // so title and trace speak of the same data.
  return (*streams)[std::min<size_t>(static_cast<size_t>(std::max(set, 0)), streams->size() - 1)];
}

// Makes one dimension the abscissa and deals out the others to the track bars in rising order. p0
// to p2 belong to the bars, not to fixed dimensions: with abscissa 2 the order is 2, 0, 1, 3, so
// p0 moves dimension 0, p1 dimension 1 and p2 dimension 3. An abscissa the combo does not have
// becomes 0. The call ends in a refresh, even when the combo is disabled.
void TFrameView::SetAxis(int abscissa, int p0, int p1, int p2) {
  if (comboPar_->isEnabled()) {
    if (abscissa < 0 || abscissa >= comboPar_->count()) abscissa = 0;
    filling_ = true;
    comboPar_->setCurrentIndex(abscissa);
    filling_ = false;
    order_[0] = abscissa;
    for (int d = 0, k = 1; d < 4; ++d)
      if (d != abscissa) order_[k++] = d;
    // All bars go off first; SetTrackPositions turns on those that have a dimension to move.
    for (auto* b : trackBars_) b->setEnabled(false);
    const SDataStream* s = GetTraceStream(0);
    if (dataSetCount_ > 0 && dimensionCount_ >= 2 && s) {
      ShowDimensionIcons(*s);
      filling_ = true;
      // Bar k - 1 belongs to order_[k], since order_[0] is the abscissa and has no bar. A size of
      // 128 gives the range 0 to 127.
      for (uint32_t k = 1; k < dimensionCount_ && k < 4; ++k) {
        trackBars_[k - 1]->SetMin(0);
        trackBars_[k - 1]->SetMax(static_cast<int>(sizes_[order_[k]]) - 1);
      }
      filling_ = false;
      const bool live = !traces_.empty() && traces_[0]->Source.Live;
      // The label has to name the axis that is really drawn, which for a tuned live transient is
      // dimension 0 and not the chosen abscissa.
      const auto a = static_cast<size_t>(
          live ? LiveTraceDimension(*s, traces_[0]->Source.SourceType, abscissa) : abscissa);
      if (a < s->axisDefinitions.size() && s->axisDefinitions[a].object)
        plot_->LabelX = s->axisDefinitions[a].object->GetName();
    } else {
      // Icons of a set shown before would name dimensions that are gone.
      for (int slot = 0; slot < 3; ++slot) SetDimensionIcon(slot, 0);
    }
  }
  SetTrackPositions(p0, p1, p2);
}

// An unused bar has no icon, a dimension with a known axis shows that axis, and others show their
// number: dimension index 2 without an axis gives the 3. Index 0 has no number here, so without an
// axis it gives no icon.
void TFrameView::ShowDimensionIcons(const SDataStream& s) {
  const uint32_t n = std::max<uint32_t>(s.dimensions, 1);
  const int32_t negated[4] = {0, kDimension2, kDimension3, kDimension4};
  for (uint32_t k = 1; k < 4; ++k) {
    const int slot = static_cast<int>(k) - 1;
    const auto dim = static_cast<size_t>(order_[k]);
    if (k >= dimensionCount_) {
      SetDimensionIcon(slot, 0);
    } else if (k < n && dim < s.axisDefinitions.size() && s.axisDefinitions[dim].axis) {
      SetDimensionIcon(slot, static_cast<int32_t>(s.axisDefinitions[dim].axis->GetKind()));
    } else {
      SetDimensionIcon(slot, negated[dim]);
    }
  }
}

// One argument carries either an axis kind or a negated dimension number, with 0 for no icon.
// Values that match none of these get the question mark.
void TFrameView::SetDimensionIcon(int slot, int32_t kind) {
  if (slot < 0 || slot > 2) return;
  int image = kImageOtherAxis;
  switch (kind) {
    case 0: image = kImageNone; break;
    case static_cast<int32_t>(kAxisX): image = kImageXAxis; break;
    case static_cast<int32_t>(kAxisY): image = kImageYAxis; break;
    case static_cast<int32_t>(kAxisZ): image = kImageZAxis; break;
    case static_cast<int32_t>(kAxisT): image = kImageSignalAxis; break;
    case kDimension2: image = kImageDimension2; break;
    case kDimension3: image = kImageDimension3; break;
    case kDimension4: image = kImageDimension4; break;
    default: break;
  }
  // Kept apart from the label so that DimensionImage can tell which icon is set without looking at
  // the pixmap.
  iconImages_[slot] = image;
  QLabel* icon = icons_[slot];
  if (image == kImageNone) {
    icon->hide();
    return;
  }
  icon->setPixmap(Picture(image));
  icon->show();
  icon->update();
}

int TFrameView::DimensionImage(int slot) const {
  return slot >= 0 && slot <= 2 ? iconImages_[slot] : kImageNone;
}

// Draws the icon anew at each call. The ground is transparent, so the row colour that
// ComboDrawItems has filled in shows through.
QPixmap TFrameView::Picture(int image) {
  QPixmap pixmap(kIconSize, kIconSize);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  auto letter = [&p](const char* text, const QColor& colour) {
    QFont font;
    // A size in pixels, not points, keeps the letter in proportion to the icon at any screen
    // resolution.
    font.setPixelSize(13);
    font.setBold(true);
    p.setFont(font);
    p.setPen(colour);
    p.drawText(QRect(0, 0, kIconSize, kIconSize), Qt::AlignCenter, QString::fromLatin1(text));
  };
  switch (image) {
    case kImageSignalAxis:
      // A decaying echo.
      p.setPen(QPen(QColor(160, 0, 0), 1.5));
      p.drawPolyline(QPolygon({QPoint(1, 8), QPoint(3, 2), QPoint(5, 13), QPoint(7, 4),
                               QPoint(9, 11), QPoint(11, 6), QPoint(13, 9), QPoint(15, 8)}));
      break;
    case kImageXAxis: letter("X", QColor(0, 0, 170)); break;
    case kImageYAxis: letter("Y", QColor(0, 0, 170)); break;
    case kImageZAxis: letter("Z", QColor(0, 0, 170)); break;
    case kImageDimension2: letter("2", QColor(0, 120, 0)); break;
    case kImageDimension3: letter("3", QColor(0, 120, 0)); break;
    case kImageDimension4: letter("4", QColor(0, 120, 0)); break;
    default: letter("?", QColor(90, 90, 90)); break;
  }
  return pixmap;
}

// Decides text, icon and colour of a combo item without drawing it. With a stream the item shows
// the name of the axis object and the icon of the axis; without one it shows its number in grey,
// so index 1 reads "2".
TFrameView::SComboItemLook TFrameView::ComboItemLook(int index, bool selected) const {
  // Built, not assigned: GCC 12 warns falsely (-Wstringop-overflow) on assigning "-".
  if (sources_.empty() || index < 0) return {"-", kImageNone, kBlack};
  SComboItemLook look;
  if (const SDataStream* s = GetTraceStream(0)) {
    look.Colour = selected ? kWhite : kBlack;
    const auto d = static_cast<size_t>(index);
    const SAxisDefinition* def = d < s->axisDefinitions.size() ? &s->axisDefinitions[d] : nullptr;
    if (def && def->object) look.Text = def->object->GetName();
    look.Image = AxisKindImage(def && def->axis ? def->axis->GetKind() : 0);
    return look;
  }
  look.Text = std::to_string(index + 1);
  look.Colour = kComboGrey;
  return look;
}

// Serves both the closed box and the list. The painter belongs to the caller, so its state is
// saved and restored around the changes.
void TFrameView::ComboDrawItems(QPainter& painter, int index, const QRect& rect,
                                bool selected) const {
  const SComboItemLook look = ComboItemLook(index, selected);
  painter.save();
  painter.fillRect(rect, selected ? palette().highlight() : palette().toolTipBase());
  QFont font = painter.font();
  font.setBold(false);
  font.setItalic(false);
  painter.setFont(font);
  painter.setPen(PlotColor(look.Colour));
  int left = rect.left() + 1;
  if (look.Image != kImageNone) {
    painter.drawPixmap(rect.left() + 1, rect.top() + 1, Picture(look.Image));
    // The icon starts one pixel inside the row, and one more pixel separates it from the text.
    left = rect.left() + kIconSize + 2;
  }
  painter.drawText(QRect(left, rect.top(), rect.right() - left, rect.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(look.Text));
  painter.restore();
}

// The bars run backwards: position p is set as Max - p, so with a maximum of 127 position 0 puts
// the value at 127. Three dimensions use two bars. The ranges must be right beforehand, which is
// why SetAxis sets them before it calls this.
void TFrameView::SetTrackPositions(int p0, int p1, int p2) {
  if (dataSetCount_ > 0 && dimensionCount_ >= 2) {
    const int p[3] = {p0, p1, p2};
    filling_ = true;
    for (uint32_t k = 0; k + 1 < dimensionCount_ && k < 3; ++k) {
      trackBars_[k]->SetPos(trackBars_[k]->Max() - p[k]);
      trackBars_[k]->setEnabled(true);
    }
    filling_ = false;
  }
  Refresh(true);
}

// The inverse of SetTrackPositions: a value of 127 with a maximum of 127 reads as 0. A bar number
// out of range gives 0.
int TFrameView::GetTrackPosition(int i) const {
  if (i < 0 || i > 2) return 0;
  return trackBars_[i]->Max() - trackBars_[i]->Value();
}

// Lists the position on each dimension other than the abscissa, counted from 1: bar position 4
// reads "name(5)=value". Where the stream has too few axis definitions, the ordinal takes the
// place of the name, as in "3(5)".
void TFrameView::UpdateTitle() {
  const SDataStream* s = GetTraceStream(referenceTrace_);
  if (!s) {
    plot_->Title = "No data";
    return;
  }
  std::string title;
  try {
    for (uint32_t q = 1; q < dimensionCount_ && q < 4; ++q) {
      const int i = GetTrackPosition(static_cast<int>(q) - 1);
      const auto dim = static_cast<size_t>(order_[q]);
      if (q < s->axisDefinitions.size()) {
        const SParameter* v =
            dim < s->axisDefinitions.size() ? s->axisDefinitions[dim].object : nullptr;
        if (!v) continue;
        title += v->GetName() + "(" + std::to_string(i + 1) + ")";
        // The sizes are the largest of several sets, so a bar may stand beyond the values of this
        // axis. Then name and position appear without a value.
        if (static_cast<uint32_t>(i) < sizes_[dim] && static_cast<size_t>(i) < v->GetValueCount())
          title += "=" + FormatWithPrefix(v->GetValueAt(i), v->GetUnit(), 1, -12, true) + " ";
      } else {
        title += std::to_string(q + 1) + "(" + std::to_string(i + 1) + ")";
      }
    }
  } catch (const std::exception&) {
    // An entry that cannot be built ends the list.
  }
  plot_->Title = title;
}

// Replaces all traces, giving ids in sequence from baseId_. Ids are used again, but each trace
// gets a fresh request number, so a late reply for its predecessor is ignored. The new traces hold
// no points until a refresh follows.
void TFrameView::RebuildTraces() {
  plot_->Acquire();
  plot_->DeleteAllDataset();
  CancelAll(true);
  // Without a base id the numbers start at 0 and serve to pick the styles.
  int32_t id = baseId_ < 0 ? 0 : baseId_;
  const int32_t lastId = id + kTraceIdsPerView;
  const int shown = static_cast<int>(std::min<uint32_t>(dataSetCount_, kMaxDataSets));
  for (const auto& s : sources_) {
    auto addAll = [&](uint8_t type) {
      for (int i = 0; i < shown; ++i) {
        // Once the view's ids are used up, the remaining traces are left out.
        if (!switches_[i] || id >= lastId) continue;
        AddTrace(s, id++, NextRequestNumber(), i, type);
      }
    };
    // In a run a live source gets a trace for every selected buffer and data set: two sets with
    // visual and scan buffer make four. While tuning it shows the visual buffer alone, and in all
    // other cases recorded data.
    if (mode_ != kModeBrowse && s.Live) {
      if (mode_ == kModeRun && (sourceMask_ & kRecordedData)) addAll(kRecordedData);
      if (mode_ == kModeRun && (sourceMask_ & kScanBuffer)) addAll(kScanBuffer);
      if (mode_ == kModeRun && (sourceMask_ & kLastBuffer)) addAll(kLastBuffer);
      if (mode_ == kModeTune || (mode_ == kModeRun && (sourceMask_ & kVisualBuffer)))
        addAll(kVisualBuffer);
    } else {
      addAll(kRecordedData);
    }
  }
  plot_->Release();
}

void TFrameView::AddTrace(const STraceDescriptor& source, int32_t id, int32_t request, int dataSet,
                          uint8_t type) {
  auto t = std::make_unique<SViewTrace>();
  t->Source = source;
  t->Source.SourceType = type;
  t->Source.RequestNumber = request;
  t->Id = id;
  t->DataSet = dataSet;
  t->Trace.Name = source.Name + " (" + TypeLetter(type) + std::to_string(dataSet + 1) + ")";
  // The style follows the offset from the base id and repeats after four: base 40 and id 45 give 5
  // % 4 = 1, the second style. Views with different base ids thus use the same sequence.
  const auto& style = options_.Traces[static_cast<size_t>((id - std::max(baseId_, 0)) % 4)];
  // The cast assigns just the style part of the trace and leaves the members that the derived type
  // adds.
  static_cast<SPlot1DTrace&>(t->Trace) = style;
  t->Trace.BoxMode = kAutoRangeY;
  traces_.push_back(std::move(t));
}

// Frees the traces, so the plot must have given up their data sets before. With cancel false the
// server is not told.
void TFrameView::CancelAll(bool cancel) {
  std::vector<int32_t> ids;
  // Recorded traces never subscribed, so there is nothing to cancel for them. The ids are gathered
  // before the traces go.
  for (const auto& t : traces_)
    if (t->Source.Live) ids.push_back(t->Id);
  traces_.clear();
  if (cancel && !ids.empty()) SendCancel(ids);
}

void TFrameView::SendCancel(const std::vector<int32_t>& ids) {
  if (baseId_ < 0 || ids.empty()) return;
  auto block = std::make_unique<STCPIPSerialBlock>(tcpDataUpdateRequest);
  // Twenty ints at most: the block always fits.
  for (int32_t id : ids) block->Items.emplace_back(kFrameViewItemCancel).SetInt(id);
  block->PackItems();
  block->BuildDataBlock();
  Send(std::move(block));
}

// A failing sender ends up in the log and does not stop the caller, which may be a refresh or the
// destructor. Without a sender the block is dropped silently.
void TFrameView::Send(std::unique_ptr<SDataBlock> block) {
  if (!sender_) return;
  try {
    sender_(std::move(block));
  } catch (const std::exception& e) {
    SMailBox::Printf(ClientLog(), kFrameViewSource, mlError,
                     "Error '%s' during '%s' command processing.", e.what(), "data update request");
  }
}

int TFrameView::LiveTraceDimension(const SDataStream& s, uint8_t type, int abscissa) const {
  // The visual buffer of a transient set holds the newest transient while
  // tuning: its x values are the transient's own, whatever the axis box says.
  return mode_ == kModeTune && type == kVisualBuffer && s.transient ? 0 : abscissa;
}

// Fills a recorded trace at once, or asks for the data of a live one. False makes Refresh take the
// data set out of the plot; true leaves the slot alone, also for a live trace still waiting for
// its reply.
bool TFrameView::RefreshTrace(size_t k, SViewTrace& t) {
  t.Trace.Used = false;
  SDataTransfer record;
  record.Reset();
  const SStreams* streams = t.Source.Streams;
  if (!streams || streams->empty()) return false;
  const size_t set =
      std::min<size_t>(static_cast<size_t>(std::max(t.DataSet, 0)), streams->size() - 1);
  const SDataStream* s = (*streams)[set];
  int32_t positions[4] = {0, 0, 0, 0};
  const int abscissa = order_[0];
  record.traceDimension = static_cast<uint32_t>(
      t.Source.Live ? LiveTraceDimension(*s, t.Source.SourceType, abscissa) : abscissa);
  for (uint32_t j = 1; j < s->dimensions && j < 4; ++j) {
    // Bar j - 1 moves dimension order_[j], but the record wants positions by storage slot. With
    // abscissa 1 the order starts 1, 0, 2, so the first bar goes to the slot of dimension 0 and
    // the second to that of dimension 2. The abscissa's own slot stays 0. A slot outside 0 to 3
    // cannot be stored and ends the attempt.
    const int32_t slot = s->axisSlots[order_[j]];
    if (slot < 0 || slot >= 4) return false;
    positions[slot] = GetTrackPosition(static_cast<int>(j) - 1);
  }
  std::copy(positions, positions + 4, record.position);
  if (t.Source.Live) {
    if (baseId_ < 0) return true;
    record.kind = t.Source.SourceType;
    record.dataIndex = static_cast<int32_t>(set);
    // Trace id and request number travel with the record; ReceiveDataUpdate compares both with the
    // traces it has.
    record.key = t.Id;
    record.clientWord = t.Source.RequestNumber;
    auto block = std::make_unique<STCPIPSerialBlock>(tcpDataUpdateRequest);
    block->Items.emplace_back(kFrameViewItemSubscribe).SetInt(t.Id);
    record.Serialize(block->Items.emplace_back(kFrameViewItemRequest));
    block->PackItems();
    block->BuildDataBlock();
    Send(std::move(block));
    return true;
  }
  const uint32_t n = s->GetSize(static_cast<uint32_t>(abscissa));
  if (n == 0) return true;
  const SParameter* axis = s->GetAxisDefinition(static_cast<uint32_t>(abscissa));
  if (!axis) return false;
  // Allocation comes before the copy, as CopySlice writes n points straight into the trace's
  // array.
  if (!t.Trace.Allocate(n)) return false;
  s->CopySlice(kSumBuffer, t.Trace.Y, n, static_cast<uint32_t>(abscissa), positions, true);
  const auto& values = axis->GetValues();
  // Points beyond the axis values get their index as x: values 10 and 20 with four points give 10,
  // 20, 2, 3.
  for (uint32_t i = 0; i < n; ++i) t.Trace.X[i] = i < values.size() ? values[i] : i;
  t.Trace.BoxMode = kAutoRangeY;
  t.Trace.XUnit = axis->GetUnit();
  t.Trace.YUnit = s->unit;
  t.Trace.Count = n;
  double low = 0, high = 0;
  axis->GetEndValues(low, high);
  t.Trace.DataBox.XFrom = low;
  t.Trace.DataBox.XTo = high;
  // With a fixed scale the slot's present window goes along with the new data, so a zoom survives
  // the refresh.
  if (scaleMode_ != 0) t.Trace.ScreenBox = plot_->GetScreenBoundBox(static_cast<int>(k));
  t.Trace.Used = true;
  plot_->SetData(t.Trace, static_cast<int>(k));
  return true;
}

void TFrameView::DropDataSet(size_t k, SViewTrace& t) {
  const int slot = static_cast<int>(k);
  // A trace that never reached the plot has no slot to clear.
  if (slot >= plot_->DatasetCount()) return;
  // The plot holds the trace's arrays, which may have moved: it gets them
  // again before the set is taken out.
  t.Trace.Used = false;
  plot_->SetData(t.Trace, slot);
  plot_->DeleteDataset(slot);
}

// Refreshes every trace at the current axis order and bar positions. Each one has its own try
// block, so a trace that fails is dropped and the others are still shown. Drawing waits until the
// plot has been released.
void TFrameView::Refresh(bool force) {
  UpdateTitle();
  plot_->Acquire();
  for (size_t k = 0; k < traces_.size(); ++k) {
    auto& t = *traces_[k];
    bool ok = false;
    try {
      ok = RefreshTrace(k, t);
    } catch (const std::exception&) {
      // Data that cannot be shown leave the plot; the user sees no error.
    }
    if (!ok) DropDataSet(k, t);
  }
  plot_->Release();
  plot_->DrawAll(force);
}

// ReceiveDataUpdate makes no DrawAll call of its own; drawing here, and just when the plot asks
// for it, lets several replies share one redraw.
void TFrameView::UpdatePlot() {
  if (plot_->isUpdateRequired()) plot_->DrawAll(false);
}

// Takes one reply: a transfer record followed by the packed points. The record's key has to match
// a trace id and its client word that trace's latest request number; other replies change nothing
// but the counter.
void TFrameView::ReceiveDataUpdate(const char* payload, uint32_t size) {
  ++updates_;
  SDataTransferRequest record;
  if (!ReadTransferRecord(payload, size, record)) return;
  const int32_t id = record.key;
  const int32_t request = record.clientWord;
  plot_->Acquire();
  for (size_t k = 0; k < traces_.size(); ++k) {
    auto& t = *traces_[k];
    if (t.Id != id) continue;
    // The id fits but the request is an older one, so the points belong to a trace since replaced.
    // Ids are unique within the view, so the search can stop.
    if (t.Source.RequestNumber != request) break;
    SCompressionParameters info;
    // Every reply carries a whole trace on its own axis, the last scan's too:
    // appended, the scans would run end to end on an axis shifted below zero.
    if (!ReadPackedTrace(payload + kTransferRecordSize, size - kTransferRecordSize, t.Trace, info,
                         false)) {
      DropDataSet(k, t);
      break;
    }
    t.Trace.Used = true;
    t.Trace.XUnit = info.XText;
    t.Trace.YUnit = info.YText;
    // Packed data bring their own y range in the header, which goes into the data box below;
    // otherwise the plot finds it from the points.
    t.Trace.BoxMode = info.Packed ? 0 : kAutoRangeY;
    // The box takes its x range from the first and last point, which an empty trace does not have.
    if (t.Trace.Count > 0)
      t.Trace.DataBox =
          SFloatRect(t.Trace.X[0], t.Trace.X[t.Trace.Count - 1], info.Minimum, info.Maximum);
    if (scaleMode_ != 0) t.Trace.ScreenBox = plot_->GetScreenBoundBox(static_cast<int>(k));
    plot_->SetData(t.Trace, static_cast<int>(k));
    break;
  }
  plot_->Release();
}

// Mode 0 shows the two buttons and mode 1 hides them; other values leave them as they are.
void TFrameView::ShowSelectionButtons(int mode) {
  if (mode != 0 && mode != 1) return;
  buttonDataList_->setVisible(mode == 0);
  buttonScale_->setVisible(mode == 0);
}

namespace {

// Measurements shared by PrintTo and PrintLabelRect, so that the label and its rectangle come from
// the same figures.
struct SPrintLayout {
  SPrintOptions Options;
  QFont Font;
  int Cx = 0;
  int Cy = 0;
  int Ascent = 0;
};

// The box holds fractions of the device: 0.1 to 0.9 on a width of 2000 gives 200 to 1800, with
// fractions of a pixel cut off. The area replaces the one in the print options.
SPrintLayout LayOut(QPaintDevice& device, const SPrintOptions* print, const SFloatRect& box) {
  SPrintLayout l;
  l.Options = print ? *print : SPrintOptions{};
  const int w = device.width(), h = device.height();
  l.Options.Area.Left = static_cast<int>(w * box.XFrom);
  l.Options.Area.Top = static_cast<int>(h * box.YFrom);
  l.Options.Area.Right = static_cast<int>(w * box.XTo);
  l.Options.Area.Bottom = static_cast<int>(h * box.YTo);
  l.Font = QFont(QString::fromLatin1(kFrameViewPrintFont));
  l.Font.setPointSize(kFrameViewPrintFontSize);
  // Measured for the target device, as a printer's resolution differs from the screen's and the
  // same point size covers more pixels there.
  const QFontMetrics metrics(l.Font, &device);
  l.Cx =
      static_cast<int>(metrics.horizontalAdvance(QString::fromLatin1(kFrameViewPrintLabel)) * 1.2);
  l.Cy = static_cast<int>(metrics.height() * 1.2);
  l.Ascent = metrics.ascent();
  // Tells the plot how much room the label takes.
  l.Options.ReservedWidth = l.Cx;
  l.Options.ReservedHeight = l.Cy;
  return l;
}

}  // namespace

QRect TFrameView::PrintLabelRect(QPaintDevice& device) const {
  const auto l = LayOut(device, printOptions_, printBox_);
  return QRect(l.Options.Area.Left, l.Options.Area.Top + 2, l.Cx, l.Cy);
}

// The plot prints first and the label goes on top, clipped to its own rectangle. If the painter
// cannot start on the device, nothing is printed.
void TFrameView::PrintTo(QPaintDevice& device) {
  const auto l = LayOut(device, printOptions_, printBox_);
  QPainter painter;
  if (!painter.begin(&device)) return;
  plot_->Print(painter, l.Options);
  painter.setFont(l.Font);
  painter.setPen(Qt::black);
  painter.setBrush(PlotColor(l.Options.BackgroundColor));
  const int left = l.Options.Area.Left, top = l.Options.Area.Top;
  painter.setClipRect(PrintLabelRect(device));
  // Cx and Cy are 1.2 times the text size, and a twelfth of that is half the margin, which centres
  // the text: a width of 100 reserves 120 and starts 10 in. drawText places the baseline at the
  // point, so the ascent is added.
  painter.drawText(QPoint(left + l.Cx / 12, top + l.Cy / 12 + l.Ascent),
                   QString::fromLatin1(kFrameViewPrintLabel));
  painter.end();
}

void TFrameView::PrintClicked() {
  QPrinter& printer = SharedPrinter();
  // The dialog writes the user's choices into the printer it is given, so PrintTo must receive the
  // same object. Cancelling prints nothing.
  QPrintDialog dialog(&printer, this);
  if (!Prompts().RunModal(dialog)) return;
  PrintTo(printer);
}
