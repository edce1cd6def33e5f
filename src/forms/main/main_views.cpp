// The main window's data views: the main and the second view, what they
// show, scale linking, "Select Data" and the data list of the buffer.
#include "forms/main/main_views.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <ctime>
#include <map>

#include "controls/dev_property_grid.h"
#include "controls/plot_1d.h"
#include "controls/spin_edit.h"
#include "core/axis.h"
#include "core/tcpip_serial_block.h"
#include "experiment/experiment.h"
#include "forms/main/action_bar.h"
#include "forms/program_options.h"
#include "forms/prompt_service.h"
#include "forms/session/client_session.h"
#include "forms/session/command_guard.h"
#include "forms/views/data_list_box.h"
#include "forms/views/frame_view.h"

namespace {

// Base trace id of the second view.
constexpr int32_t kSecondViewBaseId = 20;
// Images of the "Second View" action.
constexpr int kImageSecondViewShown = 5;
constexpr int kImageSecondViewHidden = 6;
// Scale modes of the views after the first.
constexpr uint8_t kScaleManual = 1;
constexpr uint8_t kScaleLinked = 3;
// Source masks of a new second view.
constexpr uint8_t kSourceVisual = TFrameView::kVisualBuffer;
constexpr uint8_t kSourceRecorded = TFrameView::kRecordedData;
// Mark colours of "Select Data": the first view shows two slots, others four.
constexpr int kMarksFirstView = 2;
constexpr int kMarksOtherView = 4;
constexpr int kSelectWidth = 260;
constexpr int kSelectHeight = 280;
constexpr int kSelectBottomHeight = 28;
// Must hold both hand-placed buttons: Cancel starts at 85 and is 70 wide, so it ends at 155.
constexpr int kSelectButtonsWidth = 156;

}  // namespace

// Running and paused share the run mode, tuning has its own, and the rest is browsing. The
// editor's streams go along by address so that a view can tell which of its sources is live;
// without an editor that is null.
void TMainViews::SetViewModes() {
  const auto s = session_.RunnerState();
  const uint8_t mode = (s == SDemonImage::kRunning || s == SDemonImage::kPaused)
                           ? TFrameView::kModeRun
                       : s == SDemonImage::kTuning ? TFrameView::kModeTune
                                                   : TFrameView::kModeBrowse;
  const SExperiment* editor = session_.Editor();
  const TFrameView::SStreams* live = editor ? &editor->GetStreams() : nullptr;
  for (auto& view : views_) view->SetMode(mode, live);
}

void TMainViews::UpdateViews() {
  for (auto& view : views_) view->UpdatePlot();
}

// Reaches just the views that exist now. A second view opened later gets the same options when
// WindowAddSecondViewExecute creates it.
void TMainViews::ApplyViewOptions() {
  const auto& o = options_;
  // Borders are fractions cut from both ends, so 0.05 leaves 0.05 to 0.95.
  const SFloatRect box(o.PrintBorderX, 1 - o.PrintBorderX, o.PrintBorderY, 1 - o.PrintBorderY);
  for (auto& view : views_) view->ApplyOptions(o.View, &o.Print, box);
}

// Flips the flag and then forces the button to agree with it. What is on screen stays until the
// next DataViewChange.
void TMainViews::ButtonShowInWindowClick() {
  showInSecondView_ = showInSecondView_ ? 0 : 1;
  buttonShowInWindow_->setChecked(showInSecondView_ != 0);
}

// The returned function holds this object's address, so a view that uses it must not outlive the
// object.
std::function<void(std::unique_ptr<SDataBlock>)> TMainViews::ViewSender() {
  // The views cancel their subscriptions when they go, which may be after the link.
  return [this](std::unique_ptr<SDataBlock> b) { session_.Send(std::move(b)); };
}

// The action's check mark is the input: unchecked removes the second view, checked creates it if
// there is none. The panel and the link action follow in both cases.
void TMainViews::WindowAddSecondViewExecute() {
  if (!bar_.windowAddSecondView->isChecked()) {
    // The view goes together with its sources; nothing of it is kept for the next time it is
    // opened.
    if (views_.size() >= 2) views_.erase(views_.begin() + 1);
    panelSecondPlot_->hide();
    secondViewImage_ = kImageSecondViewHidden;
    bar_.windowLink->setEnabled(false);
  } else {
    panelSecondPlot_->show();
    secondViewImage_ = kImageSecondViewShown;
    bar_.windowLink->setEnabled(true);
    if (views_.size() == 1) {
      const auto& o = options_;
      auto view =
          std::make_unique<TFrameView>(panelSecondPlot_, o.View, kSecondViewBaseId, ViewSender());
      view->setObjectName(QStringLiteral("SecondView"));
      panelSecondPlot_->layout()->addWidget(view.get());
      // The first view's handler: DataSelectButtonClick behind the command guard.
      view->OnDataList = views_.front()->OnDataList;
      const SFloatRect box(o.PrintBorderX, 1 - o.PrintBorderX, o.PrintBorderY, 1 - o.PrintBorderY);
      // Options are applied by hand because the view joins views_ only further down.
      view->ApplyOptions(o.View, &o.Print, box);
      const auto state = session_.RunnerState();
      // A paused run falls into the last case and starts with recorded data; only a running one
      // uses the mask from the options.
      view->SetSources(state == SDemonImage::kTuning    ? kSourceVisual
                       : state == SDemonImage::kRunning ? o.OnStartSecondaryViewPort
                                                        : kSourceRecorded);
      views_.push_back(std::move(view));
    }
  }
  // The current selection goes into slot 0, whatever showInSecondView_ and the target combo say.
  if (SExperiment* selected = SelectedBufferExperiment()) ShowSelectedDataInSecondView(selected, 0);
  SetViewModes();
  // Comes last, when the sources and the mode are in place.
  if (views_.size() >= 2) views_[1]->RefreshView();
}

// After the mode change the first view's box is pushed to the others immediately. On unlinking,
// LinkScales returns early and they keep their last range.
void TMainViews::ChangeWindowLink() {
  const bool linked = bar_.windowLink->isChecked();
  for (size_t i = 1; i < views_.size(); ++i)
    views_[i]->SetScaleMode(linked ? kScaleLinked : kScaleManual);
  LinkScales(views_.front()->Plot()->PrimaryBoundBox());
}

// Also the target of the main view's scale signal, so it runs on each scale change there and has
// to check the link itself.
void TMainViews::LinkScales(const SFloatRect& box) {
  if (!bar_.windowLink || !bar_.windowLink->isChecked()) return;
  for (size_t i = 1; i < views_.size(); ++i) views_[i]->Plot()->SetScreenBoundBox(box);
}

void TMainViews::DataViewChange() {
  // Done before the early return, so the action bar follows the selection even when nothing is
  // sent to the second view.
  bar_.SetBufferSelection(SelectedBufferExperiment() != nullptr);
  if (!showInSecondView_) return;
  ShowSelectedDataInSecondView(SelectedBufferExperiment(),
                               std::max(comboTraceInWindow_->currentIndex(), 0));
}

// Fills the device grid from the experiment and then one slot of the second view. A null
// experiment leaves both alone and only refreshes the modes, provided a second view exists.
void TMainViews::ShowSelectedDataInSecondView(SExperiment* experiment, int slot) {
  if (experiment) {
    for (const auto& setting : experiment->deviceSettings)
      devProperty_->AddInfo(setting.device, setting.property, setting.value);
    devProperty_->viewport()->update();
  }
  if (views_.size() < 2) return;
  if (experiment)
    views_[1]->SetSource(experiment->GetTitle(), &experiment->GetStreams(),
                         static_cast<size_t>(std::max(slot, 0)), experiment == session_.Editor());
  SetViewModes();
}

void TMainViews::ShowInMainView(SExperiment& experiment) {
  // Slot 0 stays the editor's, which a run follows.
  constexpr size_t kBufferSlot = 1;
  // There is no view before BuildMainView or after Clear.
  if (views_.empty()) return;
  views_.front()->SetSource(experiment.GetTitle(), &experiment.GetStreams(), kBufferSlot,
                            &experiment == session_.Editor());
  SetViewModes();
}

// Offers the editor's experiment and the buffered ones in a modal list whose marks stand for
// slots: slot 0 is mark 1, and 0 means not shown. OK rebuilds the view from the marks, while
// Cancel leaves its sources alone.
void TMainViews::DataSelectButtonClick(TFrameView& view) {
  const auto found = std::find_if(views_.begin(), views_.end(),
                                  [&view](const auto& v) { return v.get() == &view; });
  if (found == views_.end() || !session_.Editor()) {
    SetViewModes();
    return;
  }
  QDialog window(&window_, Qt::Tool);
  window.setObjectName(QStringLiteral("SelectData"));
  window.setWindowTitle(QStringLiteral("Select Data"));
  window.setSizeGripEnabled(true);
  window.resize(kSelectWidth, kSelectHeight);
  if (QToolButton* button = view.DataListButton()) {
    QPoint at = button->mapToGlobal(button->rect().bottomLeft());
    // Below the button, but whole on the button's screen.
    if (const QScreen* screen = button->screen()) {
      const QRect room = screen->availableGeometry();
      // With a screen from 0 to 1919, a button at 1800 puts the dialog at 1919 - 260 = 1659. The
      // inner max covers a screen narrower than the dialog, since std::clamp needs an upper bound
      // that is not below the lower one.
      at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() - kSelectWidth)));
      at.setY(std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() - kSelectHeight)));
    }
    window.move(at);
  }
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* list = new TDataListBox(&window);
  list->setObjectName(QStringLiteral("List321%1").arg(static_cast<qlonglong>(std::time(nullptr))));
  list->setAutoFillBackground(true);
  QPalette palette = list->palette();
  palette.setColor(QPalette::Window, palette.color(QPalette::ToolTipBase));
  list->setPalette(palette);
  const int marks = found == views_.begin() ? kMarksFirstView : kMarksOtherView;
  list->SetMarkCount(marks);
  // Colours come from the trace options by index, so four marks need at least four traces there.
  for (int i = 0; i < marks; ++i)
    list->SetMarkColour(i, options_.View.Traces[static_cast<size_t>(i)].Color);
  // The editor's row is the one at the head, so it has to be added first.
  list->SetFixedHeadCount(1);
  std::vector<SExperiment*> rows;
  auto addRow = [&](SExperiment* e, const std::string& name) {
    TDataListBox::SItem item;
    item.Name = name;
    item.FileName = e->GetFileName();
    item.Mark = view.FindSource(&e->GetStreams()) + 1;
    // Ties the list entry to its index in rows, which still holds after the list has been sorted.
    item.User = static_cast<int32_t>(rows.size());
    rows.push_back(e);
    list->AddItem(item);
  };
  SExperiment* editor = session_.Editor();
  addRow(editor, std::string("--[") + editor->GetName() + "]--");
  // Starts at 1, as RefreshDataList does.
  for (size_t i = 1; i < session_.BufferCount(); ++i)
    addRow(session_.BufferedExperiment(i), session_.BufferedExperiment(i)->GetName());
  list->RebuildMarkButtons();
  layout->addWidget(list, 1);

  auto* bottom = new QWidget(&window);
  bottom->setFixedHeight(kSelectBottomHeight);
  auto* bottomRow = new QHBoxLayout(bottom);
  bottomRow->setContentsMargins(0, 0, 0, 0);
  bottomRow->addStretch(1);
  auto* buttons = new QWidget(bottom);
  buttons->setFixedWidth(kSelectButtonsWidth);
  auto* ok = new QPushButton(QStringLiteral("OK"), buttons);
  ok->setObjectName(QStringLiteral("ButtonOK"));
  ok->setGeometry(10, 2, 70, 23);
  ok->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), buttons);
  cancel->setObjectName(QStringLiteral("ButtonCancel"));
  cancel->setGeometry(85, 2, 70, 23);
  QObject::connect(ok, &QPushButton::clicked, &window, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, &window, &QDialog::reject);
  bottomRow->addWidget(buttons);
  layout->addWidget(bottom);

  if (Prompts().RunModal(window)) {
    // The list may be sorted: its entries name their rows.
    std::vector<std::pair<SExperiment*, int32_t>> marked(rows.size(), {nullptr, 0});
    for (size_t pos = 0; pos < list->Count(); ++pos) {
      const auto& item = list->ShownItem(pos);
      // An entry that fails this test leaves its place in marked null, and ShowMarkedData skips
      // it.
      if (item.User >= 0 && static_cast<size_t>(item.User) < rows.size())
        marked[static_cast<size_t>(item.User)] = {rows[static_cast<size_t>(item.User)], item.Mark};
    }
    ShowMarkedData(view, marked);
  }
  SetViewModes();
}

// Resets the view and sets the marked experiments again, each in slot mark - 1. Unmarked ones are
// thereby removed.
void TMainViews::ShowMarkedData(TFrameView& view,
                                const std::vector<std::pair<SExperiment*, int32_t>>& rows) {
  view.Reset();
  for (const auto& [experiment, mark] : rows) {
    if (!experiment || mark <= 0) continue;
    view.SetSource(experiment->GetTitle(), &experiment->GetStreams(), static_cast<size_t>(mark - 1),
                   experiment == session_.Editor());
  }
  // Called after the loop so that the choice is made with all sources present.
  view.SelectLongestDimension();
  view.UpdatePlot();
}

// Becomes a Qt child of the window and keeps references to the session, options and action bar,
// which must outlive it. No widgets are made here: BuildPanels has to run before BuildMainView,
// and BuildDataPage and BuildDataList before the data list is used.
TMainViews::TMainViews(QWidget& window, SClientSession& session, SProgramOptions& options,
                       TMainActionBar& bar)
    : QObject(&window), window_(window), session_(session), options_(options), bar_(bar) {}

TMainViews::~TMainViews() = default;

// The panels are the Qt parents of the views, while views_ owns them. Call this before the panels
// are destroyed, or both sides would delete the same view. Afterwards ShowEditor and
// ChangeWindowLink must not run until a main view exists again, as they use the first view
// unchecked.
void TMainViews::Clear() { views_.clear(); }

// Creates the two panels side by side, both with an empty layout that later receives a view. The
// second stays hidden until its view is opened.
void TMainViews::BuildPanels(QSplitter* splitter) {
  // The handle between the two panels hides with the second one.
  auto* plots = new QSplitter(Qt::Horizontal, splitter);
  plots->setObjectName(QStringLiteral("SpliteViews"));
  // Keeps the user from dragging a panel down to nothing.
  plots->setChildrenCollapsible(false);
  panelMainPlot_ = new QWidget(plots);
  panelMainPlot_->setObjectName(QStringLiteral("PanelMainPlot"));
  new QVBoxLayout(panelMainPlot_);
  panelMainPlot_->layout()->setContentsMargins(0, 0, 0, 0);
  plots->addWidget(panelMainPlot_);
  panelSecondPlot_ = new QWidget(plots);
  panelSecondPlot_->setObjectName(QStringLiteral("PanelSecondPlot"));
  new QVBoxLayout(panelSecondPlot_);
  panelSecondPlot_->layout()->setContentsMargins(0, 0, 0, 0);
  plots->addWidget(panelSecondPlot_);
  panelSecondPlot_->hide();
}

// The page must already have a layout. The grid is only remembered here, for
// ShowSelectedDataInSecondView to fill.
void TMainViews::BuildDataPage(QWidget* page, SDevPropertyGrid* devices) {
  devProperty_ = devices;
  auto* dataTools = new QToolBar(page);
  dataTools->setObjectName(QStringLiteral("ToolBarData"));
  buttonShowInWindow_ = new QToolButton(dataTools);
  buttonShowInWindow_->setObjectName(QStringLiteral("ButtonShowInWindow"));
  buttonShowInWindow_->setText(QStringLiteral("2nd"));
  buttonShowInWindow_->setToolTip(QStringLiteral("Show experiment in the second viewport"));
  buttonShowInWindow_->setCheckable(true);
  connect(buttonShowInWindow_, &QToolButton::clicked, this, [this] {
    Guarded(session_.Link(), "ButtonShowInWindow", [this] { ButtonShowInWindowClick(); });
  });
  dataTools->addWidget(buttonShowInWindow_);
  comboTraceInWindow_ = new QComboBox(dataTools);
  comboTraceInWindow_->setObjectName(QStringLiteral("ComboTraceInWindow"));
  comboTraceInWindow_->setToolTip(QStringLiteral("Target Trace"));
  // The entry's index is the slot: "1" stands for slot 0 and "4" for slot 3.
  comboTraceInWindow_->addItems(
      {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4")});
  comboTraceInWindow_->setCurrentIndex(0);
  dataTools->addWidget(comboTraceInWindow_);
  page->layout()->addWidget(dataTools);
}

// SelectedBufferExperiment and RefreshDataList use the list without a null test, so this has to
// come before them.
void TMainViews::BuildDataList(QWidget* page) {
  dataList_ = new TDataListBox(page);
  dataList_->setObjectName(QStringLiteral("DataView"));
  page->layout()->addWidget(dataList_);
  dataList_->OnSelect = [this](TDataListBox&) {
    Guarded(session_.Link(), "DataViewChange", [this] { DataViewChange(); });
  };
}

// The view made here becomes the first entry of views_, a position the other methods rely on.
// Unlike the second view it gets its sender after construction.
void TMainViews::BuildMainView() {
  auto mainView = std::make_unique<TFrameView>(panelMainPlot_);
  mainView->setObjectName(QStringLiteral("MainView"));
  panelMainPlot_->layout()->addWidget(mainView.get());
  views_.push_back(std::move(mainView));
  views_.front()->SetSender(ViewSender());
  views_.front()->OnDataList = [this](TFrameView& view) {
    Guarded(session_.Link(), "DataSelectButton", [&] { DataSelectButtonClick(view); });
  };
  // The second view gets no such handler, so linking works one way, from the main view outwards.
  views_.front()->Plot()->OnScaleChange = [this](SPlot1D*, const SFloatRect& box, int) {
    LinkScales(box);
  };
}

void TMainViews::ShowEditor(SExperiment& e) {
  views_.front()->SetSource(e.GetTitle(), &e.GetStreams(), 0, true);
}

// Makes sure slot 0 of the view holds the editor's live streams, then selects what it shows by the
// mask. An unknown view number or a missing editor is ignored.
void TMainViews::FollowRun(size_t view, uint8_t mask) {
  SExperiment* editor = session_.Editor();
  if (view >= views_.size() || !editor) return;
  TFrameView& v = *views_[view];
  // Set again, the source would lose the view's subscriptions and axis.
  const auto& sources = v.Sources();
  if (sources.empty() || sources[0].Streams != &editor->GetStreams() || !sources[0].Live)
    v.SetSource(editor->GetTitle(), &editor->GetStreams(), 0, true);
  // The mask is set even if the source was already right.
  v.SetSources(mask);
}

void TMainViews::ReceiveDataUpdate(size_t view, const char* payload, uint32_t size) {
  // An update for view 1 may arrive after that view was closed; it is then dropped.
  if (view < views_.size()) views_[view]->ReceiveDataUpdate(payload, size);
}

// Views keep the address of the streams, so call this while the experiment still exists.
void TMainViews::RemoveSources(const SExperiment& experiment) {
  for (auto& view : views_) view->RemoveSource(&experiment.GetStreams());
}

void TMainViews::RefreshViews() {
  for (auto& view : views_) view->RefreshView();
}

SExperiment* TMainViews::SelectedBufferExperiment() const {
  const int row = dataList_->Selected();
  if (row < 0) return nullptr;
  // The list leaves out buffer 0, so row 0 is buffer 1 and row 4 is buffer 5.
  return session_.BufferedExperiment(static_cast<size_t>(row) + 1);
}

// Rebuilds the list and keeps the selection by row number. After a removal the same row can
// therefore stand for another experiment.
void TMainViews::RefreshDataList() {
  const int selected = dataList_->Selected();
  dataList_->Clear();
  for (size_t i = 1; i < session_.BufferCount(); ++i) {
    const SExperiment* e = session_.BufferedExperiment(i);
    TDataListBox::SItem item;
    item.Name = e->name;
    item.FileName = e->fileName;
    dataList_->AddItem(item);
  }
  // If row 4 was selected and three rows remain, row 2 is taken. An empty list gives -1, and no
  // selection stays -1.
  dataList_->SetSelected(std::min(selected, static_cast<int>(dataList_->Count()) - 1));
  // Brings the action bar, and the second view if enabled, in line with whatever the row now
  // stands for.
  DataViewChange();
  dataList_->update();
}
