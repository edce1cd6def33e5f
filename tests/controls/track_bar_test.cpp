/*
 * Checks STrackBar as a user and as calling code meet it: geometry, keys, dragging, setter rules
 * and painting. Every test builds its own bar and leans on the defaults, a range of 0 to 100 with
 * the value at 45. Input goes straight to the widget through QTest, and a QSignalSpy on
 * OnChangedValue separates changes made by keys or dragging, which are reported, from those made
 * by setters, which are not. Being a widget, the bar needs a QApplication to exist first.
 */
#include "controls/track_bar.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(TrackBar, ThumbFollowsTheValue) {
  STrackBar t;
  EXPECT_EQ(t.size(), QSize(150, 24));
  t.resize(150, 20);
  t.SetThumbWidth(20);
  t.SetTrackBorder(10);
  // Border 10 plus half the thumb's width gives 20; the far end mirrors it, 150 - 20 = 130. These
  // limits and ThumbPos are centres, so the thumb at 70 starts at x = 60.
  EXPECT_EQ(t.ThumbMin(), 20);
  EXPECT_EQ(t.ThumbMax(), 130);
  EXPECT_EQ(t.Value(), 45);
  EXPECT_EQ(t.ThumbPos(), 70);  // floor(110 * 0.45 + 0.5) + 20
  EXPECT_EQ(t.ThumbRect(), QRect(60, 1, 20, 18));
  EXPECT_EQ(t.TrackRect().left(), 20);
  // QRect::right() is left + width - 1, so a track 110 long from 20 ends at 129.
  EXPECT_EQ(t.TrackRect().right(), 129);
  t.SetPos(100);
  EXPECT_EQ(t.ThumbPos(), 130);
  t.SetPos(-7);  // clamped
  EXPECT_EQ(t.Value(), 0);
  EXPECT_EQ(t.ThumbPos(), 20);
}

TEST(TrackBar, KeysStepAndReportTheValue) {
  struct Case {
    TTrackBarOrientation orientation;
    int start;
    Qt::Key key;
    int value;
  };
  // The step of 3 set below moves only the horizontal arrows; the vertical bar's arrows still move
  // by 1. Page keys move by the default fast step of 10, so 5 - 10 stops at 0.
  const std::vector<Case> cases = {
      {trHorizontal, 95, Qt::Key_PageDown, 100},  // clamped at Max
      {trHorizontal, 50, Qt::Key_PageUp, 40},
      {trHorizontal, 5, Qt::Key_PageUp, 0},
      {trHorizontal, 50, Qt::Key_End, 100},
      {trHorizontal, 50, Qt::Key_Home, 0},
      {trHorizontal, 50, Qt::Key_Left, 47},
      {trHorizontal, 50, Qt::Key_Right, 53},
      {trVertical, 50, Qt::Key_Up, 49},
      {trVertical, 50, Qt::Key_Down, 51},
  };
  for (const Case& c : cases) {
    STrackBar t;
    t.SetOrientation(c.orientation);
    t.SetStep(3);
    t.SetPos(c.start);
    QSignalSpy changed(&t, &STrackBar::OnChangedValue);
    QTest::keyClick(&t, c.key);
    EXPECT_EQ(t.Value(), c.value) << c.key;
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toInt(), c.value);
  }
}

TEST(TrackBar, OtherKeysGoToOnKeyDown) {
  STrackBar t;
  QSignalSpy changed(&t, &STrackBar::OnChangedValue);
  std::vector<int> keys;
  t.OnKeyDown = [&](STrackBar&, int& key, Qt::KeyboardModifiers) { keys.push_back(key); };
  QTest::keyClick(&t, Qt::Key_Up);  // not a key of the horizontal bar
  QTest::keyClick(&t, Qt::Key_Right);
  // Right was used up by the bar itself, so the handler saw Up alone.
  EXPECT_EQ(keys, std::vector<int>{Qt::Key_Up});
  EXPECT_EQ(t.Value(), 46);
  EXPECT_EQ(changed.count(), 1);
}

TEST(TrackBar, SettersKeepTheirRules) {
  STrackBar t;
  QSignalSpy changed(&t, &STrackBar::OnChangedValue);
  t.SetMax(0);  // not above Min
  EXPECT_EQ(t.Max(), 100);
  t.SetMin(100);  // not below Max
  EXPECT_EQ(t.Min(), 0);
  // Raising Min above the current 45 pulls the value up with it.
  t.SetMin(50);
  EXPECT_EQ(t.Value(), 50);
  t.SetMax(60);
  t.SetPos(70);
  EXPECT_EQ(t.Value(), 60);
  t.SetStep(0);
  EXPECT_EQ(t.Step(), 1);
  t.SetFastStep(-4);
  EXPECT_EQ(t.FastStep(), 1);
  t.SetThumbHeight(t.height());  // would not fit
  EXPECT_EQ(t.ThumbHeight(), 18);
  t.SetThumbHeight(t.height() - 1);
  EXPECT_EQ(t.ThumbHeight(), t.height() - 1);
  EXPECT_EQ(changed.count(), 0);  // nothing set from code is reported
}

TEST(TrackBar, WideMaximumWidensTheThumb) {
  STrackBar t;
  const int before = t.ThumbWidth();
  t.SetMax(1000000000);
  const int text = t.fontMetrics().horizontalAdvance("1000000000");
  // Makes sure the new maximum really outgrows the old thumb, or the width check below would prove
  // nothing.
  EXPECT_GT(text, before);
  EXPECT_EQ(t.ThumbWidth(), text + 8);
}

TEST(TrackBar, ThumbStaysAtTheStartWhenTheTrackHasNoLength) {
  STrackBar t;
  t.resize(40, 24);  // pmin = pmax = 20
  t.SetPos(80);
  EXPECT_EQ(t.ThumbMin(), t.ThumbMax());
  EXPECT_EQ(t.ThumbPos(), 20);
  QSignalSpy changed(&t, &STrackBar::OnChangedValue);
  QTest::mousePress(&t, Qt::LeftButton, {}, {20, 12});
  QTest::mouseMove(&t, {35, 12});
  // With no length to map the mouse onto, a drag gives Min, even from 80.
  EXPECT_EQ(t.Value(), 0);
  EXPECT_EQ(t.ThumbPos(), 20);
  QTest::mouseRelease(&t, Qt::LeftButton, {}, {35, 12});
  (void)t.grab();  // paints without dividing by zero
}

TEST(TrackBar, DraggingTheThumbClampsAtTheEnds) {
  STrackBar t;
  t.resize(150, 24);
  QSignalSpy changed(&t, &STrackBar::OnChangedValue);
  QTest::mousePress(&t, Qt::LeftButton, {}, {t.ThumbPos(), 12});
  QTest::mouseMove(&t, {75, 12});
  EXPECT_EQ(t.Value(), 50);  // floor(55 * 100 / 110 + 0.5)
  EXPECT_EQ(t.ThumbPos(), 75);
  QTest::mouseMove(&t, {400, 12});
  EXPECT_EQ(t.Value(), 100);
  EXPECT_EQ(t.ThumbPos(), 130);
  QTest::mouseMove(&t, {-300, 12});
  EXPECT_EQ(t.Value(), 0);
  QTest::mouseRelease(&t, Qt::LeftButton, {}, {-300, 12});
  // One report per move, 50, 100 and 0; the press and the release add none.
  ASSERT_EQ(changed.count(), 3);
  EXPECT_EQ(changed[1][0].toInt(), 100);

  // A press beside the thumb drags nothing.
  QTest::mousePress(&t, Qt::LeftButton, {}, {120, 12});
  // The thumb is back at centre 20, so the press at 120 missed it.
  QTest::mouseMove(&t, {100, 12});
  QTest::mouseRelease(&t, Qt::LeftButton, {}, {100, 12});
  EXPECT_EQ(t.Value(), 0);
  EXPECT_EQ(changed.count(), 3);
}

TEST(TrackBar, BackgroundColoursMeetAtTheThumb) {
  STrackBar t;
  t.SetLeftBackColor(Qt::red);
  t.SetRightBackColor(Qt::blue);
  t.SetThumbColor(Qt::green);
  const QImage image = t.grab().toImage();
  const QRect thumb = t.ThumbRect();
  // Widget coordinates index the image directly, which holds at a device pixel ratio of 1.
  EXPECT_EQ(image.pixelColor(2, 2), QColor(Qt::red));
  EXPECT_EQ(image.pixelColor(t.width() - 2, 2), QColor(Qt::blue));
  EXPECT_EQ(image.pixelColor(thumb.left() + 1, thumb.center().y()), QColor(Qt::green));
}

}  // namespace
