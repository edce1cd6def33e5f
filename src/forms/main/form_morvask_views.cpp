// The main window's data views and parameter trees: view modes, view
// options, the second view, "Select Data", and the setup page's commands.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <ctime>
#include <map>

#include "controls/dev_property_grid.h"
#include "controls/plot_1d.h"
#include "controls/spin_edit.h"
#include "core/axis.h"
#include "core/tcpip_serial_block.h"
#include "experiment/experiment.h"
#include "forms/dialogs/form_options.h"
#include "forms/main/action_bar.h"
#include "forms/main/form_morvask.h"
#include "forms/prompt_service.h"
#include "forms/views/data_list_box.h"
#include "forms/views/frame_view.h"
#include "forms/views/par_tree_view.h"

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
// The buttons are placed by hand inside this width: OK spans 10 to 80 and Cancel 85 to 155, which
// leaves one pixel.
constexpr int kSelectButtonsWidth = 156;
// Warm-up items of an experiment edit, and the modes of item 15.
constexpr int32_t kItemWarmUpMode = 15;
constexpr int32_t kItemWarmUpScans = 16;
constexpr int32_t kItemWarmUpTime = 17;
constexpr int32_t kWarmUpNone = 0;
constexpr int32_t kWarmUpScans = 1;
constexpr int32_t kWarmUpTime = 2;
// Stream type bits of item 21.
constexpr int32_t kStreamFile = 1;
constexpr int32_t kStreamNetwork = 2;
// The values are separate bits, so the three check boxes can be summed without clashing: file plus
// save-after gives 5.
constexpr int32_t kStreamSaveAfter = 4;
constexpr int kTabExp = 0;
// The tab numbers are positions in pageControl_, so reordering its pages means changing them too.
constexpr int kTabSetup = 2;

}  // namespace

// One runner state decides the mode of all views, and anything other than running, paused or
// tuning counts as browsing. Without an editor the views get null for the live streams.
void TFormMorvask::SetViewModes() {
  const auto s = RunnerState();
  const uint8_t mode = (s == SDemonImage::kRunning || s == SDemonImage::kPaused)
                           ? TFrameView::kModeRun
                       : s == SDemonImage::kTuning ? TFrameView::kModeTune
                                                   : TFrameView::kModeBrowse;
  const SExperiment* editor = session_->Editor();
  const TFrameView::SStreams* live = editor ? &editor->GetStreams() : nullptr;
  for (auto& view : views_) view->SetMode(mode, live);
}

// Reloads both trees, slot 0 of the first view and the stream combo from the editor's experiment.
// It needs the first view and both trees to exist; without an editor it leaves everything as it
// was.
void TFormMorvask::ShowEditorExperiment() {
  if (!session_->Editor()) return;
  SExperiment& e = *session_->Editor();
  // The lock object lives until the method returns, so it spans all the reads of the experiment
  // below.
  const SExperimentLock lock(e);
  expTree_->ShowAxes(&e.expAxes);
  setupTree_->ShowAxes(&e.setupAxes);
  views_.front()->SetSource(e.GetTitle(), &e.GetStreams(), 0, true);
  FillDataStreamCombo(e.streamAxis);
}

void TFormMorvask::UpdateViews() {
  for (auto& view : views_) view->UpdatePlot();
}

void TFormMorvask::ApplyViewOptions() {
  const auto& o = *options_;
  // A border is a fraction taken off both sides: 0.1 gives the range 0.1 to 0.9.
  const SFloatRect box(o.PrintBorderX, 1 - o.PrintBorderX, o.PrintBorderY, 1 - o.PrintBorderY);
  for (auto& view : views_) view->ApplyOptions(o.View, &o.Print, box);
  expTree_->SetShowReps(o.ShowRepsXYZ, o.ShowRepsLast);
}

// Lists the editor's experiment axes and selects the one whose kind matches the argument. The kind
// is stored as item data, which SetupComboDataStreamChange later sends, so the position in the
// list carries no meaning of its own.
void TFormMorvask::FillDataStreamCombo(int32_t streamAxisKind) {
  // Clearing and refilling would otherwise emit index changes that look like a choice made by the
  // user.
  const QSignalBlocker quiet(setupComboDataStream_);
  setupComboDataStream_->clear();
  if (!session_->Editor()) return;
  const SAxisVector& axes = session_->Editor()->expAxes;
  int found = -1;
  for (size_t i = 0; i < axes.Count(); ++i) {
    const SAxis* axis = axes.GetAt(i);
    setupComboDataStream_->addItem(
        QStringLiteral("%1 axis").arg(QChar::fromLatin1(axis->GetKindLetter())),
        static_cast<qlonglong>(axis->GetKind()));
    // The first axis of the wanted kind wins; later ones of the same kind are listed but not
    // selected.
    if (found < 0 && static_cast<int32_t>(axis->GetKind()) == streamAxisKind)
      found = static_cast<int>(i);
  }
  // With no match the last axis is shown: three axes give index 2. With no axes the index is -1,
  // so nothing is selected.
  setupComboDataStream_->setCurrentIndex(found >= 0 ? found : setupComboDataStream_->count() - 1);
}

// The flag is the master and the button's check mark follows it. The second view does not change
// here; DataViewChange reads the flag the next time it runs.
void TFormMorvask::ButtonShowInWindowClick() {
  showInSecondView_ = showInSecondView_ ? 0 : 1;
  buttonShowInWindow_->setChecked(showInSecondView_ != 0);
}

std::function<void(std::unique_ptr<SDataBlock>)> TFormMorvask::ViewSender() {
  // The views cancel their subscriptions when they go, which may be after the link.
  return [this](std::unique_ptr<SDataBlock> b) {
    // Once the session is gone, the block is dropped when b goes out of scope.
    if (session_) session_->Send(std::move(b));
  };
}

// Brings the second panel and view in line with the action's check mark. Switching off destroys
// the view with its sources, so switching on again builds a fresh one.
void TFormMorvask::WindowAddSecondViewExecute() {
  if (!bar_->windowAddSecondView->isChecked()) {
    // Deleting the widget also takes it out of the panel's layout; the panel itself stays for the
    // next view.
    if (views_.size() >= 2) views_.erase(views_.begin() + 1);
    panelSecondPlot_->hide();
    secondViewImage_ = kImageSecondViewHidden;
    bar_->windowLink->setEnabled(false);
  } else {
    panelSecondPlot_->show();
    secondViewImage_ = kImageSecondViewShown;
    bar_->windowLink->setEnabled(true);
    // A second view that already exists is kept, so running this again while checked adds no third
    // one.
    if (views_.size() == 1) {
      const auto& o = *options_;
      auto view =
          std::make_unique<TFrameView>(panelSecondPlot_, o.View, kSecondViewBaseId, ViewSender());
      view->setObjectName(QStringLiteral("SecondView"));
      panelSecondPlot_->layout()->addWidget(view.get());
      // The first view's handler: DataSelectButtonClick behind the command guard.
      view->OnDataList = views_.front()->OnDataList;
      const SFloatRect box(o.PrintBorderX, 1 - o.PrintBorderX, o.PrintBorderY, 1 - o.PrintBorderY);
      // The view is not in views_ yet, so ApplyViewOptions could not have reached it.
      view->ApplyOptions(o.View, &o.Print, box);
      const auto state = RunnerState();
      // Tuning shows the visual buffer and a running experiment uses the mask from the options.
      // All other states, paused included, get recorded data.
      view->SetSources(state == SDemonImage::kTuning    ? kSourceVisual
                       : state == SDemonImage::kRunning ? o.OnStartSecondaryViewPort
                                                        : kSourceRecorded);
      views_.push_back(std::move(view));
    }
  }
  // This ignores showInSecondView_. After switching off it still copies the device settings to the
  // grid, because the callee stops only after that step.
  if (SExperiment* selected = SelectedBufferExperiment()) ShowSelectedDataInSecondView(selected, 0);
  // A new view has no mode yet, and the call above sets one only if an experiment is selected.
  SetViewModes();
  if (views_.size() >= 2) views_[1]->RefreshView();
}

// Switches the later views between linked and manual scaling, then hands them the first view's
// present box at once. Without that last step they would keep their old range until the first
// view's scale changed again.
void TFormMorvask::ChangeWindowLink() {
  const bool linked = bar_->windowLink->isChecked();
  for (size_t i = 1; i < views_.size(); ++i)
    views_[i]->SetScaleMode(linked ? kScaleLinked : kScaleManual);
  LinkScales(views_.front()->Plot()->PrimaryBoundBox());
}

// Copies the box to the views after the first, which is where ChangeWindowLink takes it from.
// While the link is unchecked this does nothing, so unlinked views keep the range they had.
void TFormMorvask::LinkScales(const SFloatRect& box) {
  if (!bar_->windowLink || !bar_->windowLink->isChecked()) return;
  for (size_t i = 1; i < views_.size(); ++i) views_[i]->Plot()->SetScreenBoundBox(box);
}

void TFormMorvask::DataViewChange() {
  if (!showInSecondView_) return;
  // A combo without a selection reports -1, which becomes slot 0. A null experiment is allowed and
  // then only the modes are set.
  ShowSelectedDataInSecondView(SelectedBufferExperiment(),
                               std::max(comboTraceInWindow_->currentIndex(), 0));
}

// Works in two stages: the device settings go to the property grid, then the streams go into the
// given slot of the second view. Without a second view the first stage still takes place.
void TFormMorvask::ShowSelectedDataInSecondView(SExperiment* experiment, int slot) {
  if (experiment) {
    for (const auto& setting : experiment->deviceSettings)
      devProperty_->AddInfo(setting.device, setting.property, setting.value);
    devProperty_->viewport()->update();
  }
  if (views_.size() < 2) return;
  if (experiment)
    views_[1]->SetSource(experiment->GetTitle(), &experiment->GetStreams(),
                         static_cast<size_t>(std::max(slot, 0)), experiment == session_->Editor());
  SetViewModes();
}

// Lets the user assign experiments to the slots of one view. A mark is the slot number plus one,
// with 0 for not shown; the marks are read from the view, edited in a modal dialog and applied by
// ShowMarkedData on OK.
void TFormMorvask::DataSelectButtonClick(TFrameView& view) {
  const auto found = std::find_if(views_.begin(), views_.end(),
                                  [&view](const auto& v) { return v.get() == &view; });
  // The view's position is needed later as well, since it decides how many marks are offered.
  if (found == views_.end() || !session_->Editor()) {
    SetViewModes();
    return;
  }
  // The dialog lives on the stack and owns the widgets created below, so they go when this method
  // returns.
  QDialog window(this, Qt::Tool);
  window.setObjectName(QStringLiteral("SelectData"));
  window.setWindowTitle(QStringLiteral("Select Data"));
  window.setSizeGripEnabled(true);
  window.resize(kSelectWidth, kSelectHeight);
  if (QToolButton* button = view.DataListButton())
    window.move(button->mapToGlobal(button->rect().bottomLeft()));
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
  // Mark i takes the colour of trace i, so the options must hold at least as many traces as there
  // are marks.
  for (int i = 0; i < marks; ++i)
    list->SetMarkColour(i, options_->View.Traces[static_cast<size_t>(i)].Color);
  list->SetFixedHeadCount(1);
  std::vector<SExperiment*> rows;
  auto addRow = [&](SExperiment* e, const std::string& name) {
    TDataListBox::SItem item;
    item.Name = name;
    item.FileName = e->GetFileName();
    item.Mark = view.FindSource(&e->GetStreams()) + 1;
    // Read before push_back, so the number is the index this experiment is about to get in rows.
    item.User = static_cast<int32_t>(rows.size());
    rows.push_back(e);
    list->AddItem(item);
  };
  SExperiment* editor = session_->Editor();
  addRow(editor, std::string("--[") + editor->GetName() + "]--");
  // Buffer index 0 is left out; the editor's row already stands first.
  for (size_t i = 1; i < BufferCount(); ++i)
    addRow(BufferedExperiment(i), BufferedExperiment(i)->GetName());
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
    // Results are filed by User instead of by screen position: an entry shown first with User 2
    // lands in marked[2].
    for (size_t pos = 0; pos < list->Count(); ++pos) {
      const auto& item = list->ShownItem(pos);
      if (item.User >= 0 && static_cast<size_t>(item.User) < rows.size())
        marked[static_cast<size_t>(item.User)] = {rows[static_cast<size_t>(item.User)], item.Mark};
    }
    ShowMarkedData(view, marked);
  }
  SetViewModes();
}

// Rebuilds the view from nothing, so rows without a mark disappear from it. If no row is marked,
// the view stays without sources.
void TFormMorvask::ShowMarkedData(TFrameView& view,
                                  const std::vector<std::pair<SExperiment*, int32_t>>& rows) {
  view.Reset();
  for (const auto& [experiment, mark] : rows) {
    // Mark 1 is slot 0. A mark of 0 must not get through, because 0 - 1 cast to size_t is a huge
    // slot number.
    if (!experiment || mark <= 0) continue;
    view.SetSource(experiment->GetTitle(), &experiment->GetStreams(), static_cast<size_t>(mark - 1),
                   experiment == session_->Editor());
  }
  view.SelectLongestDimension();
  view.UpdatePlot();
}

// --- The setup page ----------------------------------------------------------

void TFormMorvask::EditPackAxisValueModified() {
  if (patternGuard_) return;
  auto block = std::make_unique<STCPIPSerialBlock>(tcpEditTPLEXPfile);
  block->Items.emplace_back(SExperiment::sidPackAxis).SetInt(editPackAxis_->GetAsInteger());
  block->Items.emplace_back(SExperiment::sidMaxSeqPerShot).SetInt(editMaxSequence_->GetAsInteger());
  // The items are packed before the block is built, and both steps come before ownership passes to
  // the session.
  block->PackItems();
  block->BuildDataBlock();
  session_->Send(std::move(block));
}

// The combo index itself is sent as the format, so the order of its entries matters.
void TFormMorvask::SetupComboAcqFormatChange() {
  if (patternGuard_ || setupComboAcqFormat_->currentIndex() < 0) return;
  session_->Send(STCPIPSerialBlock::WithInt(tcpEditTPLEXPfile, SExperiment::sidDataFormat,
                                            setupComboAcqFormat_->currentIndex()));
}

void TFormMorvask::SetupComboDataStreamChange() {
  if (patternGuard_ || setupComboDataStream_->currentIndex() < 0) return;
  const auto kind = static_cast<int32_t>(setupComboDataStream_->currentData().toLongLong());
  session_->Send(STCPIPSerialBlock::WithInt(tcpEditTPLEXPfile, SExperiment::sidStreamAxis, kind));
}

void TFormMorvask::SetupCheckStreamType() {
  if (patternGuard_) return;
  const int32_t bits = (setupCheckStreamFile_->isChecked() ? kStreamFile : 0) +
                       (setupCheckStreamTCPIP_->isChecked() ? kStreamNetwork : 0) +
                       (setupCheckSaveAfter_->isChecked() ? kStreamSaveAfter : 0);
  session_->Send(STCPIPSerialBlock::WithInt(tcpEditTPLEXPfile, SExperiment::sidStreamType, bits));
  // The stream axis is sent along with the type, unless the combo has no selection.
  SetupComboDataStreamChange();
}

void TFormMorvask::SetupWarmUpOptionClick() {
  if (patternGuard_) return;
  const int32_t mode = setupWarmUpOptions_[1]->isChecked()   ? kWarmUpScans
                       : setupWarmUpOptions_[2]->isChecked() ? kWarmUpTime
                                                             : kWarmUpNone;
  session_->Send(STCPIPSerialBlock::WithInt(tcpEditTPLEXPfile, kItemWarmUpMode, mode));
}

// Sends the count first, then switches the mode to scans if it was not selected. In scans mode
// already, the count alone is sent.
void TFormMorvask::SetupWarmUpEditScansValueModified() {
  if (patternGuard_) return;
  session_->Send(STCPIPSerialBlock::WithInt(tcpEditTPLEXPfile, kItemWarmUpScans,
                                            setupWarmUpEditScans_->GetAsInteger()));
  if (setupWarmUpOptions_[1]->isChecked()) return;
  // In Qt setChecked does not emit clicked, so the new mode is sent by the direct call that
  // follows.
  setupWarmUpOptions_[1]->setChecked(true);
  SetupWarmUpOptionClick();
}

void TFormMorvask::SetupWarmUpEditTimeValueModified() {
  if (patternGuard_) return;
  session_->Send(STCPIPSerialBlock::WithDouble(tcpEditTPLEXPfile, kItemWarmUpTime,
                                               setupWarmUpEditTime_->GetValue()));
  if (setupWarmUpOptions_[2]->isChecked()) return;
  setupWarmUpOptions_[2]->setChecked(true);
  SetupWarmUpOptionClick();
}

// Refits the tree of the page that has just come up. The null tests allow a page change before the
// trees are built.
void TFormMorvask::PageControlChange() {
  const int page = pageControl_->currentIndex();
  if (page == kTabSetup && setupTree_) setupTree_->FrameResize();
  if (page == kTabExp && expTree_) expTree_->FrameResize();
}
