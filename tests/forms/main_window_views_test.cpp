/*
 * Checks what a freshly started main window shows while it holds no data: the browse view, both
 * trees, the data stream combo and the switch to the second view.
 */
#include <gtest/gtest.h>
#include <QComboBox>

#include <string>

#include "controls/plot_1d.h"
#include "core/axis.h"
#include "forms/frame_view.h"
#include "forms/par_tree_view.h"
#include "main_window_fixture.h"

namespace {

using MainWindowViewsTest = MainWindowTest;

TEST_F(MainWindowViewsTest, TheEmptyExperimentShowsInTheViewAndTheTrees) {
  Start("[Network]\nServer=0\n[ExpView]\nShowRepsXYZ=0\n");
  TFrameView* view = window_->View(0);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->Mode(), TFrameView::kModeBrowse);
  EXPECT_EQ(view->Plot()->Title, "No data");
  EXPECT_EQ(view->BaseId(), 0);
  EXPECT_EQ(window_->ExpTree()->Tag(), 0);
  EXPECT_EQ(window_->SetupTree()->Tag(), 1);
  EXPECT_EQ(window_->ExpTree()->Mode(), tmEdit);

  auto* combo = window_->findChild<QComboBox*>("SetupComboDataStream");
  // The combo is filled for the parameter axis here, so the text checked below comes from this
  // call and not from what Start left selected.
  window_->FillDataStreamCombo(static_cast<int32_t>(kAxisP));
  // One entry per axis of the experiment, the parameter axis chosen.
  ASSERT_GT(combo->count(), 0);
  EXPECT_EQ(combo->currentText().toStdString(), "P axis");

  EXPECT_TRUE(window_->ShowInSecondView() == false);
  window_->ButtonShowInWindowClick();
  EXPECT_TRUE(window_->ShowInSecondView());
}

}  // namespace
