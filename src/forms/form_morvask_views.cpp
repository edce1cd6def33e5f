// The main window's data views and parameter trees: view modes, view
// options, the data-stream combo and the show-in-window switch.
#include <QComboBox>
#include <QSignalBlocker>
#include <QToolButton>

#include "core/axis.h"
#include "experiment/experiment.h"
#include "forms/data_list_box.h"
#include "forms/form_morvask.h"
#include "forms/form_options.h"
#include "forms/frame_view.h"
#include "forms/par_tree_view.h"

// Brings the frame views, the parameter trees and the stream combo in line with the runner, the
// options and the front experiment. With no experiment loaded the trees keep what they show and
// the combo is left empty. SetViewModes treats running and paused alike as run mode and hands the
// views null streams when the list is empty.
void TFormMorvask::SetViewModes() {
  const auto s = runner_.GetState();
  const uint8_t mode = (s == SDemonImage::kRunning || s == SDemonImage::kPaused)
                           ? TFrameView::kModeRun
                       : s == SDemonImage::kTuning ? TFrameView::kModeTune
                                                   : TFrameView::kModeBrowse;
  const TFrameView::SStreams* live =
      experiments_.empty() ? nullptr : &experiments_.front()->GetStreams();
  for (auto& view : views_) view->SetMode(mode, live);
}

void TFormMorvask::ShowEditorExperiment() {
  if (experiments_.empty()) return;
  SExperiment& e = *experiments_.front();
  // Held until the function returns, so axes and streams are handed over under the experiment's
  // lock.
  const SExperimentLock lock(e);
  expTree_->ShowAxes(&e.expAxes);
  setupTree_->ShowAxes(&e.setupAxes);
  views_.front()->SetSource(e.GetTitle(), &e.GetStreams(), 0, true);
}

void TFormMorvask::UpdateViews() {
  for (auto& view : views_) view->UpdatePlot();
}

void TFormMorvask::ApplyViewOptions() {
  const auto& o = *options_;
  // Each border is a distance from both edges of a unit square: 0.1 gives 0.1 and 0.9.
  const SFloatRect box(o.PrintBorderX, 1 - o.PrintBorderX, o.PrintBorderY, 1 - o.PrintBorderY);
  for (auto& view : views_) view->ApplyOptions(o.View, &o.Print, box);
  expTree_->SetShowReps(o.ShowRepsXYZ, o.ShowRepsLast);
}

void TFormMorvask::FillDataStreamCombo(int32_t streamAxisKind) {
  // Clearing and refilling would otherwise emit index changes as if the user had picked a stream.
  const QSignalBlocker quiet(setupComboDataStream_);
  setupComboDataStream_->clear();
  if (experiments_.empty()) return;
  const SAxisVector& axes = experiments_.front()->expAxes;
  int found = -1;
  for (size_t i = 0; i < axes.Count(); ++i) {
    const SAxis* axis = axes.GetAt(i);
    setupComboDataStream_->addItem(
        QStringLiteral("%1 axis").arg(QChar::fromLatin1(axis->GetKindLetter())),
        static_cast<qlonglong>(axis->GetKind()));
    if (found < 0 && static_cast<int32_t>(axis->GetKind()) == streamAxisKind)
      found = static_cast<int>(i);
  }
  // Without a match the last axis is chosen: three axes give index 2, and no axes give -1, no
  // selection.
  setupComboDataStream_->setCurrentIndex(found >= 0 ? found : setupComboDataStream_->count() - 1);
}

void TFormMorvask::ButtonShowInWindowClick() {
  showInSecondView_ = showInSecondView_ ? 0 : 1;
  if (auto* button = findChild<QToolButton*>(QStringLiteral("ButtonShowInWindow")))
    button->setChecked(showInSecondView_ != 0);
}
